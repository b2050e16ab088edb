// The machine's own addresses and host name.
//
// Used by the listener to find the addresses it serves. For this machine's
// own name (or none) the addresses come from the configured interfaces (name
// resolution would give only a loopback alias); any other name is resolved.
// Plain functions without state; safe on every thread.
#pragma once

#include <cstddef>
#include <vector>

#include "net/IPAddress.h"

// Appends the addresses of `host` in `family` (AF_INET or AF_INET6) to
// `list`. For this machine: the addresses of interfaces that are up, loopback
// included; for AF_INET6 without link-local addresses. Returns 1 on success;
// 0 when nothing of that family was found or the lookup failed (logged at WARN
// on "Socket", the list left as it was).
int DiscoverInterfaces(std::vector<CIPAddress>& list, const char* host, int family);

// IPv4 discovery, then, when `includeIPv6` is set, IPv6 discovery; 1 when
// either succeeded.
int DiscoverAllInterfaces(std::vector<CIPAddress>& list, const char* host, int includeIPv6);

// The machine's host name (at most 79 characters), copied into `buffer` up to
// size - 1 characters and terminated. 1 on success, 0 on failure.
int GetHostName(char* buffer, size_t size);
