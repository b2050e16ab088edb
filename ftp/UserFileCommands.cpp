// The file and directory commands that need no data connection, and the
// commands that name the far end of an active data connection.
#include "ftp/DataChannel.h"
#include "ftp/FileCommands.h"
#include "ftp/User.h"

int CUser::HandleDELECommand(std::string& argument) {
    return SendReply(filecommands::HandleDELE(PathContext(), argument));
}

int CUser::HandleMKDCommand(std::string& argument) {
    return SendReply(filecommands::HandleMKD(PathContext(), argument));
}

int CUser::HandleRMDCommand(std::string& argument) {
    return SendReply(filecommands::HandleRMD(PathContext(), argument));
}

int CUser::HandleRNFRCommand(std::string& argument) {
    return SendReply(
        filecommands::HandleRNFR(PathContext(), argument, renameFrom));
}

int CUser::HandleRNTOCommand(std::string& argument) {
    return SendReply(
        filecommands::HandleRNTO(PathContext(), argument, renameFrom));
}

int CUser::HandleSIZECommand(std::string& argument) {
    return SendReply(filecommands::HandleSIZE(PathContext(), argument));
}

int CUser::HandleMDTMCommand(std::string& argument) {
    return SendReply(filecommands::HandleMDTM(PathContext(), argument));
}

int CUser::HandleSITECommand(std::string& argument) {
    const bool systemAccount = authSequence.haveContext != 0;
    return SendReply(filecommands::HandleSITE(PathContext(), userName, systemAccount, anonymousLogin, argument));
}

// Each PORT or EPRT replaces the data channel set up before, also when it is
// refused: the client has given up on that one, and a transfer after a
// refusal must not use it.
int CUser::HandlePORTCommand(std::string& argument) {
    ClearDataChannel();
    passiveMode = 0;
    CConnectionEndpoint endpoint;
    if (!getEndpointFromPORTCommand(argument, clientAddress, endpoint))
        return SendReply("500 Port command invalid\r\n"), 0;
    dataEndpoint = endpoint;
    activeEndpointSet = true;
    return SendReply("200 Port command received\r\n");
}

int CUser::HandleEPRTCommand(std::string& argument) {
    ClearDataChannel();
    passiveMode = 0;
    CConnectionEndpoint endpoint;
    std::string reply;
    const bool accepted = getEndpointFromEPRTCommand(argument, clientAddress, endpoint, reply);
    if (accepted) {
        dataEndpoint = endpoint;
        activeEndpointSet = true;
    }
    SendReply(reply);
    return accepted ? 1 : 0;
}
