/*
 * Finds the IP addresses of this machine or of a named host. For this machine it reads the
 * interface list with getifaddrs; for another host it resolves the name with getaddrinfo. Every
 * result is turned into numeric text with getnameinfo, and the addresses are appended to the
 * caller's list only when discovery succeeds. Failures are logged, and the caller gets 0.
 */
#include "net/Interfaces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Log.h"
#include "net/WinsockBase.h"
#include "platform/Paths.h"

namespace {

// Matches the 79-character limit stated for GetHostName.
constexpr size_t kHostNameLength = 80;  // 79 characters and the terminator

std::string ResolverErrorText(int rc) {
    // EAI_SYSTEM means the real cause is in errno, not in the resolver code.
    if (rc == EAI_SYSTEM) return platform::ErrorText(errno);
    return ::gai_strerror(rc);
}

// A null or empty host counts as this machine. The name is compared ignoring case, and if
// gethostname fails the host is resolved like any other name.
bool IsThisMachine(const char* host) {
    if (!host || !*host) return true;
    char name[kHostNameLength] = {};
    // Passing size - 1 to a zeroed array keeps a terminator even when the name is cut short.
    if (::gethostname(name, sizeof(name) - 1) != 0) return false;
    return ::strcasecmp(host, name) == 0;
}

bool NumericText(const struct sockaddr* address, socklen_t length, CIPAddress& out) {
    char text[128];
    // NI_NUMERICHOST prevents a reverse lookup; 128 bytes fits any numeric IPv6 text, including a
    // scope suffix.
    if (::getnameinfo(address, length, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) return false;
    return out.Set(text) != 0;
}

// The addresses configured on this machine's interfaces that are up.
bool LocalAddresses(int family, std::vector<CIPAddress>& found, std::string& failure) {
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) {
        failure = platform::ErrorText(errno);
        return false;
    }
    // The guard frees the interface list on every return path.
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> guard(all, ::freeifaddrs);
    for (const struct ifaddrs* entry = all; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || !(entry->ifa_flags & IFF_UP)) continue;
        // getnameinfo needs the length that matches the family, so the IPv6 size replaces the IPv4
        // default below.
        socklen_t length = sizeof(struct sockaddr_in);
        if (family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const struct sockaddr_in6*>(entry->ifa_addr);
            // Link-local addresses need a scope to be reached; no client can use them.
            if (IN6_IS_ADDR_LINKLOCAL(&v6->sin6_addr)) continue;
            length = sizeof(struct sockaddr_in6);
        }
        CIPAddress address;
        if (NumericText(entry->ifa_addr, length, address)) found.push_back(address);
    }
    // When no interface matches, the reason is given as the resolver's no-data text so the caller
    // logs it like a lookup failure.
    if (found.empty()) {
        failure = ResolverErrorText(EAI_NODATA);
        return false;
    }
    return true;
}

bool ResolvedAddresses(const char* host, int family, std::vector<CIPAddress>& found, std::string& failure) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* result = nullptr;
    // No service is asked for, only addresses. The stream and TCP hints keep getaddrinfo from
    // repeating each address once per socket type.
    int rc = ::getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) {
        failure = ResolverErrorText(rc);
        return false;
    }
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> guard(result, ::freeaddrinfo);
    for (const struct addrinfo* entry = result; entry; entry = entry->ai_next) {
        CIPAddress address;
        if (NumericText(entry->ai_addr, entry->ai_addrlen, address)) found.push_back(address);
    }
    // Returns true even when no entry converts to text.
    return true;
}

}  // namespace

int DiscoverInterfaces(std::vector<CIPAddress>& list, const char* host, int family) {
    try {
        // Results are collected in a local vector so the caller's list stays as it was when
        // discovery fails.
        std::vector<CIPAddress> found;
        std::string failure;
        bool ok;
        if (family != AF_INET && family != AF_INET6) {
            failure = platform::ErrorText(EAFNOSUPPORT);
            ok = false;
        } else if (IsThisMachine(host)) {
            ok = LocalAddresses(family, found, failure);
        } else {
            ok = ResolvedAddresses(host, family, found, failure);
        }
        if (!ok) {
            std::string message = family == AF_INET6 ? "Unable to discover IPv6 addresses: "
                                                     : "Unable to discover IPv4 addresses: ";
            message += failure;
            // The empty SYSTEM lines set the warning apart in the log.
            VLOG_SYSTEM("Socket", "");
            VLOG_WARN("Socket", message);
            VLOG_SYSTEM("Socket", "");
            return 0;
        }
        list.insert(list.end(), found.begin(), found.end());
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

int DiscoverAllInterfaces(std::vector<CIPAddress>& list, const char* host, int includeIPv6) {
    int result = DiscoverInterfaces(list, host, AF_INET);
    // IPv6 runs only when asked and after IPv4, so IPv4 addresses come first in the list; the
    // results are OR-ed together.
    if (includeIPv6) result |= DiscoverInterfaces(list, host, AF_INET6);
    return result;
}

int GetHostName(char* buffer, size_t size) {
    if (!buffer || size == 0) return 0;
    char name[kHostNameLength] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0) {
        // The errno from gethostname is passed to SetLastSocketError before 0 is returned.
        SetLastSocketError(errno);
        return 0;
    }
    // The name is cut to fit the buffer: with size 4, "server" becomes "ser".
    size_t length = std::min(std::strlen(name), size - 1);
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
    return 1;
}
