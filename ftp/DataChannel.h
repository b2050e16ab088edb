// The pieces of data-channel negotiation that do not depend on the state of a
// connection: parsing the endpoints of PORT and EPRT, the security check of a
// client-supplied endpoint, the address a passive reply announces, opening a
// passive listening socket on a free port of the configured range, and the
// texts of the 227/229 replies.
//
// Pure functions or functions on the caller's socket; the settings are read
// under the settings lock where needed. Safe on any connection thread.
#pragma once

#include <string>

#include "net/IPAddress.h"

class CBlockingSocket;

// PORT h1,h2,h3,h4,p1,p2. Pieces are split at commas (empty pieces dropped),
// each read as a decimal number; the address takes each of the first four
// modulo 256, the port is (p1 * 256 + p2 mod 256) mod 65536. Fewer than six
// pieces fail (logged). The endpoint is not checked here.
bool ParsePORTArgument(const std::string& argument, CConnectionEndpoint& endpoint);

// PORT as the dispatcher runs it: parse, then checkEndPoint.
bool getEndpointFromPORTCommand(const std::string& argument, const CIPAddress& clientAddress,
                                CConnectionEndpoint& endpoint);

// EPRT |protocol|address|port|. Fills `reply` with the reply to send in every
// case; true when the endpoint was accepted.
bool getEndpointFromEPRTCommand(const std::string& argument, const CIPAddress& clientAddress,
                                CConnectionEndpoint& endpoint, std::string& reply);

// Whether a data connection may go to `endpoint`: a port above 1024 on the
// client's own address always may; otherwise DenyReservedPorts refuses ports
// up to 1024 and DenyFXP refuses other addresses (each refusal logged).
bool checkEndPoint(const CConnectionEndpoint& endpoint, const CIPAddress& clientAddress);

// The address a passive reply announces: the interface's own address when no
// passive address is configured, or when the client is on a private IPv4
// network and the interface gives local clients its own address.
CIPAddress ChoosePassiveAddress(const CIPAddress& localAddress, const CIPAddress& passiveAddress,
                                const CIPAddress& clientAddress, bool dontUseExternalIPForLocal);

// Makes `socket` listen (backlog 5) on `localAddress` and the next passive
// port of the configured range. A port that cannot be bound (in use) is
// skipped for the following one, walking the range at most once around.
// Returns the port, or 0 when no port could be opened, with the errno value
// of the last attempt in `error`; the socket is then left closed.
unsigned OpenPassiveSocket(CBlockingSocket& socket, const CIPAddress& localAddress, int& error);

// "227 Entering Passive Mode (a,b,c,d,p1,p2)\r\n"
std::string FormatPASVReply(const CIPAddress& address, unsigned port);
// "229 Entering Extended Passive Mode (|||port|)\r\n"
std::string FormatEPSVReply(unsigned port);
// The reply to PASV on a connection whose addresses are IPv6: a 227 reply
// cannot carry them.
extern const char kPASVOverIPv6Reply[];
