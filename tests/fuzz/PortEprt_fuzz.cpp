// PORT and EPRT arguments, with the endpoint check as the dispatcher runs it.
//
// Input: one byte choosing the command and the client's address, then the
// argument. With the settings' defaults (server-to-server transfers and
// reserved ports refused) an accepted endpoint is always a port above 1024
// on the client's own address, and every EPRT answer is one reply line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ftp/DataChannel.h"

namespace {

const char* const kClients[] = {"127.0.0.1", "::1", "10.1.2.3", "192.168.0.1", "::ffff:127.0.0.1", "fe80::1"};

bool OneReplyLine(const std::string& reply) {
    return reply.size() >= 6 && reply.compare(reply.size() - 2, 2, "\r\n") == 0 &&
           reply.find_first_of("\r\n") == reply.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const uint8_t choice = input.Byte();
    const CIPAddress client(kClients[(choice >> 1) % (sizeof(kClients) / sizeof(kClients[0]))]);
    const std::string argument = input.Rest();

    CConnectionEndpoint endpoint;
    bool accepted;
    const std::string detail = "client " + client.GetText() + " argument \"" + argument + "\"";
    if (choice & 1) {
        std::string reply;
        accepted = getEndpointFromEPRTCommand(argument, client, endpoint, reply);
        fuzz::Check(OneReplyLine(reply), "EPRT answers with one reply line", detail + " reply " + reply);
        fuzz::Check(accepted == (reply.compare(0, 4, "200 ") == 0), "EPRT says 200 exactly when it accepts",
                    detail + " reply " + reply);
    } else {
        CConnectionEndpoint parsed;
        if (ParsePORTArgument(argument, parsed)) {
            fuzz::Check(parsed.port >= 0 && parsed.port <= 65535 && parsed.ipv6 == 0, "PORT gives an IPv4 port",
                        detail);
            fuzz::Check(CIPAddress::IsIPv4Text(parsed.address.GetText()), "PORT gives an IPv4 address",
                        detail + " address " + parsed.address.GetText());
        }
        accepted = getEndpointFromPORTCommand(argument, client, endpoint);
    }
    if (accepted) {
        fuzz::Check(endpoint.port > 1024 && endpoint.port <= 65535, "an accepted endpoint is an unreserved port",
                    detail + " port " + std::to_string(endpoint.port));
        fuzz::Check(endpoint.address.GetText() == client.GetText(), "an accepted endpoint is the client's address",
                    detail + " address " + endpoint.address.GetText());
    }
    return 0;
}
