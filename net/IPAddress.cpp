/*
 * Holds one IP address as trimmed text and converts between that text and a 32-bit IPv4 number by
 * parsing and formatting dotted quads. The static helpers use inet_pton and inet_ntop to check
 * text as an exact numeric address, to give its normal form, or to give the 16 bytes in which IPv4
 * and IPv6 compare alike.
 */
#include "net/IPAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int CIPAddress::Set(const char* text) {
    if (!text) return 0;
    std::string value(text);
    size_t end = value.find_last_not_of(' ');
    if (end == std::string::npos) {
        m_text.clear();
        return 1;
    }
    value.erase(end + 1);
    value.erase(0, value.find_first_not_of(' '));
    m_text = std::move(value);
    return 1;
}

void CIPAddress::SetOctets(int a, int b, int c, int d) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%d.%d.%d.%d", a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF);
    m_text = buffer;
}

void CIPAddress::SetNumber(uint32_t value) {
    SetOctets(static_cast<int>(value >> 24), static_cast<int>(value >> 16), static_cast<int>(value >> 8),
              static_cast<int>(value));
}

uint32_t CIPAddress::GetNumber() const {
    uint32_t parts[3];
    size_t pos = 0;
    for (uint32_t& part : parts) {
        size_t dot = m_text.find('.', pos);
        if (dot == std::string::npos || dot - pos > 3) return 0;
        part = static_cast<uint32_t>(std::atoi(m_text.substr(pos, dot - pos).c_str()));
        pos = dot + 1;
    }
    uint32_t last = static_cast<uint32_t>(std::atoi(m_text.c_str() + pos));
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | (last & 0xFF);
}

bool CIPAddress::IsPrivate() const {
    uint32_t n = GetNumber();
    return (n & 0xFF000000u) == 0x0A000000u || (n & 0xFFF00000u) == 0xAC100000u ||
           (n & 0xFFFF0000u) == 0xC0A80000u;
}

void CIPAddress::CopyTo(char* buffer, size_t size) const {
    if (!buffer || size == 0) return;
    size_t n = std::min(size - 1, m_text.size());
    std::memcpy(buffer, m_text.data(), n);
    buffer[n] = '\0';
}

bool CIPAddress::IsIPv4Text(const std::string& text) {
    in_addr parsed;
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool CIPAddress::IsIPv6Text(const std::string& text) {
    in6_addr parsed;
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

bool CIPAddress::IsAddressText(const std::string& text) { return IsIPv4Text(text) || IsIPv6Text(text); }

bool CIPAddress::CanonicalText(const std::string& text, std::string& canonical) {
    unsigned char buffer[sizeof(in6_addr)];
    char out[INET6_ADDRSTRLEN];
    for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), buffer) == 1 && ::inet_ntop(family, buffer, out, sizeof(out))) {
            canonical = out;
            return true;
        }
    }
    return false;
}

bool CIPAddress::ToMappedBytes(const std::string& text, unsigned char (&bytes)[16]) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::memset(bytes, 0, sizeof(bytes));
        // Builds the ::ffff:a.b.c.d layout: ten zero bytes, two 0xFF bytes, then the four address
        // bytes in network order.
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        std::memcpy(&bytes[12], &v4, 4);
        return true;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    std::memcpy(bytes, &v6, sizeof(bytes));
    return true;
}
