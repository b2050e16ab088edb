// The file commands and the data channel commands of the control connection.
// They answer as unsupported until the data connection serves them.
#include "ftp/ReplyText.h"
#include "ftp/User.h"

int CUser::HandleRETRCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSTORCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleAppendCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSTOUCommand() { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleLISTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleNLSTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleDELECommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleMKDCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleRMDCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleRNFRCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleRNTOCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSIZECommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleMDTMCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSITECommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandlePORTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleEPRTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandlePASVCommand() { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleEPSVCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
