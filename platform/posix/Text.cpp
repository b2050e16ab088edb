/*
 * ASCII-only case folding and comparison, hex digit conversion, and conversion between UTF-8 bytes
 * and 32-bit wide strings. The case helpers change only the bytes A to Z, so multi-byte UTF-8
 * sequences pass through untouched. Widen uses Utf8SequenceLength so that it decodes only
 * well-formed sequences, and it puts one U+FFFD for each byte that does not start one. Narrow
 * encodes each wide character back to one to four bytes.
 */
#include "platform/Text.h"

#include <cstdint>

namespace platform {

namespace {

// Bytes outside 'A'..'Z' come back unchanged, and that includes every byte of a multi-byte UTF-8
// sequence.
char LowerAsciiChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // Folding maps each byte to exactly one byte, so strings of different lengths can never match.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAsciiChar(a[i]) != LowerAsciiChar(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view prefix) {
    // Checking pos against the size first keeps text.size() - pos from wrapping around and keeps
    // substr from throwing. A prefix longer than the rest of the text gives false.
    return pos <= text.size() && text.size() - pos >= prefix.size() &&
           EqualsNoCase(text.substr(pos, prefix.size()), prefix);
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerAsciiChar(c);
    return text;
}

// Returns 0..15 for a hex digit of either case and -1 for anything else, so callers can test for a
// negative result.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the low four bits are used, so 0x2A gives 'a', and the output is always lower case.
char HexDigit(unsigned value) { return "0123456789abcdef"[value & 15]; }

// Returns the byte length (2 to 4) of the well-formed sequence at pos. It returns 0 when pos is
// past the end, when the byte is ASCII, a continuation byte or an invalid lead, when the sequence
// is cut off, or when a continuation byte is out of range. For example, 0xC3 0xA9 gives 2.
size_t Utf8SequenceLength(std::string_view text, size_t pos) {
    if (pos >= text.size()) return 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(pos);
    size_t length;
    // low and high bound only the second byte; the lead byte narrows them to exclude the forms
    // named below.
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) low = 0xa0;   // no overlong forms
        if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (pos + length > text.size()) return 0;
    if (at(pos + 1) < low || at(pos + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if (at(pos + k) < 0x80 || at(pos + k) > 0xbf) return 0;
    return length;
}

std::wstring Widen(std::string_view utf8) {
    static_assert(sizeof(wchar_t) == 4, "a wide character holds one Unicode scalar value");
    std::wstring out;
    // A UTF-8 sequence never yields more wide characters than it has bytes, so the byte count is
    // an upper bound.
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<wchar_t>(c);
            ++i;
            continue;
        }
        const size_t length = Utf8SequenceLength(utf8, i);
        if (length == 0) {
            // Decoding resumes at the very next byte, so a cut-off sequence such as 0xE2 0x82
            // yields one replacement for each of its bytes.
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three and
        // 0x07 for four. For 0xC3 0xA9 this gives 3, and then (3 << 6) | 0x29 = 0xE9.
        uint32_t value = c & (0xFFu >> (length + 1));
        for (size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        out += static_cast<wchar_t>(value);
        i += length;
    }
    return out;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        const auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // For 0xE9, 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9, which reverses Widen's example.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace platform
