/*
 * Parses the data endpoints a client names and vets them against the client's address and the
 * settings; it also opens passive sockets and announces them. The PORT and EPRT paths both end in
 * checkEndPoint: the PORT path only reports success, while the EPRT path also writes the reply for
 * each outcome. Settings are read through GetSettings under the recursive settings lock, which is
 * held only around each read, so no socket call runs while it is taken.
 */
#include "ftp/DataChannel.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/Settings.h"
#include "platform/Log.h"
#include "net/BlockingSocket.h"

const char kPASVOverIPv6Reply[] = "522 PASV cannot announce an IPv6 address, use EPSV\r\n";

namespace {

std::vector<std::string> SplitDroppingEmpty(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// A decimal number as the C library reads it (leading blanks skipped, stops
// at the first non-digit, no digits give 0), kept within an int.
long ReadNumber(const std::string& piece) {
    errno = 0;
    // strtol itself clamps values beyond long; where long is wider than int, the two checks below
    // narrow the value to the int range.
    long value = std::strtol(piece.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

}  // namespace

bool ParsePORTArgument(const std::string& argument, CConnectionEndpoint& endpoint) {
    // Only the first 259 bytes are split, and pieces after the sixth are ignored.
    std::vector<std::string> pieces = SplitDroppingEmpty(argument.substr(0, 259), ',');
    if (pieces.size() < 6) {
        VLOG_ERROR("User", "Invalid number of arguments supplied to PORT command");
        return false;
    }
    long v[6];
    for (int i = 0; i < 6; ++i) v[i] = ReadNumber(pieces[i]);
    CConnectionEndpoint result;
    // Example: 300 & 0xFF = 44, so an octet given as 300 becomes 44, and -1 becomes 255.
    result.address.SetOctets(static_cast<int>(v[0] & 0xFF), static_cast<int>(v[1] & 0xFF),
                             static_cast<int>(v[2] & 0xFF), static_cast<int>(v[3] & 0xFF));
    // Example: p1 = 4 and p2 = 210 give 4 × 256 + 210 = 1234; p1 = 256 and p2 = 0 give 65536 &
    // 0xFFFF = 0.
    result.port = static_cast<int>((static_cast<unsigned long>(v[4]) * 256 + (static_cast<unsigned long>(v[5]) & 0xFF)) &
                                   0xFFFF);
    result.ipv6 = 0;
    endpoint = result;
    return true;
}

bool getEndpointFromPORTCommand(const std::string& argument, const CIPAddress& clientAddress,
                                CConnectionEndpoint& endpoint) {
    CConnectionEndpoint parsed;
    if (!ParsePORTArgument(argument, parsed)) return false;
    if (!checkEndPoint(parsed, clientAddress)) return false;
    endpoint = parsed;
    return true;
}

bool getEndpointFromEPRTCommand(const std::string& argument, const CIPAddress& clientAddress,
                                CConnectionEndpoint& endpoint, std::string& reply) {
    std::vector<std::string> pieces = SplitDroppingEmpty(argument, '|');
    if (pieces.size() < 3) {
        VLOG_ERROR("User", "Invalid number of arguments for address in EPRT command");
        reply = "501 Syntax error in parameters or arguments\r\n";
        return false;
    }
    // The number stops at the first non-digit, so a protocol piece such as "1x" reads as 1.
    long protocol = ReadNumber(pieces[0]);
    if (protocol != 1 && protocol != 2) {
        VLOG_ERROR("User", "Invalid protocol requested for address in EPRT command");
        reply = "522 Network protocol is unsupported (1,2)\r\n";
        return false;
    }
    // SECURITY: the address must be a numeric address of the named family.
    // A host name here would make the server resolve and connect to whatever
    // the client names.
    if (!(protocol == 1 ? CIPAddress::IsIPv4Text(pieces[1]) : CIPAddress::IsIPv6Text(pieces[1]))) {
        VLOG_ERROR("User", "Invalid address in EPRT command");
        reply = "501 Syntax error in parameters or arguments\r\n";
        return false;
    }
    // Example: "70000" is refused, while "21abc" reads as 21 and passes this check.
    long port = ReadNumber(pieces[2]);
    if (port <= 0 || port > 65535) {
        VLOG_ERROR("User", "Invalid port in EPRT command");
        reply = "501 Syntax error in parameters or arguments\r\n";
        return false;
    }
    CConnectionEndpoint parsed;
    // Set receives text that has already passed the numeric check for its family.
    parsed.address.Set(pieces[1].c_str());
    parsed.port = static_cast<int>(port);
    // The family flag comes from the protocol number, not from the address text.
    parsed.ipv6 = protocol == 2 ? 1 : 0;
    if (!checkEndPoint(parsed, clientAddress)) {
        reply = "501 Requested endpoint failed security check\r\n";
        return false;
    }
    endpoint = parsed;
    reply = "200 EPRT command okay\r\n";
    return true;
}

bool checkEndPoint(const CConnectionEndpoint& endpoint, const CIPAddress& clientAddress) {
    const bool sameAddress = endpoint.address.GetText() == clientAddress.GetText();
    // A port above 1024 on the client's own address passes without reading the settings; port 1024
    // counts as reserved below.
    if (endpoint.port > 1024 && sameAddress) return true;

    int denyFXP, denyReservedPorts;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        denyFXP = GetSettings()->GetDenyFXP();
        denyReservedPorts = GetSettings()->GetDenyReservedPorts();
    }
    // SECURITY: a data connection to a privileged port or to another host is
    // the classic bounce attack; both are refused when the operator says so.
    if (endpoint.port <= 1024 && denyReservedPorts) {
        VLOG_ERROR("User", "Denying data request on reserved port");
        return false;
    }
    if (!sameAddress && denyFXP) {
        VLOG_ERROR("User", "Data request is not for client and server-to-server transfers are disabled");
        return false;
    }
    return true;
}

CIPAddress ChoosePassiveAddress(const CIPAddress& localAddress, const CIPAddress& passiveAddress,
                                const CIPAddress& clientAddress, bool dontUseExternalIPForLocal) {
    // An unset passive address always falls back to the interface address, whatever the client's
    // network.
    if (!passiveAddress.IsSet()) return localAddress;
    if (dontUseExternalIPForLocal && clientAddress.IsPrivate()) return localAddress;
    return passiveAddress;
}

unsigned OpenPassiveSocket(CBlockingSocket& socket, const CIPAddress& localAddress, int& error) {
    // Closing first drops any socket left from an earlier request. The error starts as
    // EADDRNOTAVAIL, so it is still set when every port the settings yield lies outside 1 to
    // 65535.
    socket.Close();
    error = EADDRNOTAVAIL;
    int first, last;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        first = GetSettings()->GetStartPASVPort();
        last = GetSettings()->GetEndPASVPort();
    }
    // Walk the range at most once: a port held by another program (or by
    // another connection's passive socket) is no reason to fail while free
    // ports remain.
    long attempts = last >= first ? static_cast<long>(last) - first + 1 : 1;
    for (long i = 0; i < attempts; ++i) {
        int port;
        {
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            // Each attempt takes the next port from the shared settings cursor, so attempts from
            // several connections interleave on one sequence.
            port = GetSettings()->NextPASVPort();
        }
        if (port <= 0 || port > 65535) continue;
        if (socket.CreateSocket(static_cast<unsigned>(port), localAddress.c_str()) && socket.Listen(5))
            return static_cast<unsigned>(port);
        error = socket.GetLastError();
        socket.Close();
        // Only a port that is occupied or forbidden moves on to the next one; any other error ends
        // the walk and is kept in `error`.
        if (error != EADDRINUSE && error != EACCES) break;
    }
    return 0;
}

std::string FormatPASVReply(const CIPAddress& address, unsigned port) {
    std::string text = address.GetText().substr(0, 127);
    for (char& c : text)
        if (c == '.') c = ',';
    char reply[255];
    std::snprintf(reply, sizeof(reply), "227 Entering Passive Mode (%s,%u,%u)\r\n", text.c_str(), port / 256,
                  port % 256);
    return reply;
}

std::string FormatEPSVReply(unsigned port) {
    return "229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)\r\n";
}
