// Address value types shared by the whole server.
//
// CIPAddress holds one IP address as trimmed text: an IPv4 dotted quad or a
// numeric IPv6 address. Empty text means "no address". Equality is text
// equality. CConnectionEndpoint is the far end of an active-mode data
// connection. Both are plain values, safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CIPAddress {
public:
    CIPAddress() = default;
    explicit CIPAddress(const char* text) { Set(text); }
    explicit CIPAddress(const std::string& text) { Set(text.c_str()); }

    // Stores `text` with trailing, then leading spaces removed. Fails (returns
    // 0, leaving the value unchanged) for a null pointer.
    int Set(const char* text);
    // Stores "a.b.c.d", each value masked to its low 8 bits.
    void SetOctets(int a, int b, int c, int d);
    // Stores the dotted quad of `value`, most significant byte first.
    void SetNumber(uint32_t value);
    // The dotted quad as a number; 0 when the first three parts are not each
    // at most 3 characters long and ended by '.'.
    uint32_t GetNumber() const;
    // In 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16.
    bool IsPrivate() const;
    bool IsSet() const { return !m_text.empty(); }
    // Copies the text into `buffer` (at most size - 1 characters, terminated).
    void CopyTo(char* buffer, size_t size) const;

    const std::string& GetText() const { return m_text; }
    const char* c_str() const { return m_text.c_str(); }

    // Whether a text is a numeric address, exactly as written (no spaces, no
    // host names): IPv4 as a dotted quad, IPv6 in any of its numeric forms.
    static bool IsIPv4Text(const std::string& text);
    static bool IsIPv6Text(const std::string& text);
    static bool IsAddressText(const std::string& text);
    // The normal form of a numeric address ("::1" for "0:0::1"); false when
    // `text` is none.
    static bool CanonicalText(const std::string& text, std::string& canonical);
    // The 16 bytes of a numeric address, an IPv4 address in its IPv4-mapped
    // IPv6 form (::ffff:a.b.c.d), so that both families compare alike; false
    // when `text` is none.
    static bool ToMappedBytes(const std::string& text, unsigned char (&bytes)[16]);

    bool operator==(const CIPAddress& other) const { return m_text == other.m_text; }
    bool operator!=(const CIPAddress& other) const { return m_text != other.m_text; }

private:
    std::string m_text;
};

struct CConnectionEndpoint {
    CIPAddress address;
    int port = 0;
    int ipv6 = 0;  // 0 for an IPv4 endpoint, 1 for IPv6
};
