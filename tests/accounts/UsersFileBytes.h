// Byte builders for users files of every version, written from the record
// layouts alone (not from the code under test), so that the tests notice a
// field at the wrong offset even when reading and writing agree with each
// other.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace bytes {

inline std::string Le16(int value) {
    auto v = static_cast<uint16_t>(value);
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// `text` NUL-padded (or cut) to `width` bytes.
inline std::string Field(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, '\0');
    return s;
}

inline std::string FromHex(const char* hex) {
    std::string s;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) s += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    return s;
}

// SHA-1 digests of a few passwords (FIPS 180-1 test vector and precomputed
// values), as raw bytes.
inline std::string DigestOf(const std::string& password) {
    if (password == "abc") return FromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
    if (password == "secret") return FromHex("e5e9fa1ba31ecd1ae84f75caaa474f3a663f05f4");
    if (password == "pw4") return FromHex("ab136697f8f6577d82e3cd5077effd5d23b199fa");
    if (password == "") return FromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    return std::string(20, '\0');
}

inline std::string Version(int v) { return Le32(static_cast<uint32_t>(v)); }

// Version 9: 158-byte account header.
inline std::string Header9(const std::string& name, const std::string& digest, int anonymous, int count,
                           int maxLogins, int simple, int disabled) {
    return Field(name, 127) + '\0' + Field(digest, 20) + Le16(anonymous) + Le16(count) + Le16(maxLogins) +
           Le16(simple) + Le16(disabled);
}

// Versions 5 to 9: 524-byte directory record.
inline std::string Dir(const std::string& name, const std::string& path, uint32_t permissions) {
    return Field(name, 259) + '\0' + Field(path, 259) + '\0' + Le32(permissions);
}

// Version 4: 284-byte header; `flags` are the five permission values in file
// order (upload, download, rename, delete, create).
inline std::string Header4(const std::string& name, const std::string& password, int anonymous, int count,
                           const uint32_t (&flags)[5]) {
    return Field(name, 128) + Field(password, 128) + Le32(flags[0]) + Le32(flags[1]) + Le32(flags[2]) +
           Le32(flags[3]) + Le16(anonymous) + Le16(0x7777) + Le32(flags[4]) + Le16(count) + Le16(0x5555);
}

// Version 4 directory: 260 name, 260 path, 4 discarded bytes.
inline std::string Dir4(const std::string& name, const std::string& path) {
    return Field(name, 260) + Field(path, 260) + "\xde\xad\xbe\xef";
}

// Version 5: 260 bytes; version 6: 262 bytes (the last two ignored).
inline std::string Header5(const std::string& name, const std::string& password, int anonymous, int count) {
    return Field(name, 128) + Field(password, 128) + Le16(anonymous) + Le16(count);
}
inline std::string Header6(const std::string& name, const std::string& password, int anonymous, int count) {
    return Header5(name, password, anonymous, count) + "\x11\x22";
}

// Version 7: 154 bytes; version 8: 156 bytes.
inline std::string Header7(const std::string& name, const std::string& digest, int anonymous, int count,
                           int maxLogins) {
    return Field(name, 128) + Field(digest, 20) + Le16(anonymous) + Le16(count) + Le16(maxLogins);
}
inline std::string Header8(const std::string& name, const std::string& digest, int anonymous, int count,
                           int maxLogins, int simple) {
    return Header7(name, digest, anonymous, count, maxLogins) + Le16(simple);
}

}  // namespace bytes
