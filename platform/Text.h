// Small text helpers shared by every layer: comparisons that ignore the case
// of ASCII letters (protocol words, header names, settings names), hex
// digits, and the UTF-8 conversions between the server's byte texts and the
// wide texts some values are kept in. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Whether `a` and `b` are equal when ASCII letters are compared without
// their case; other bytes (UTF-8 included) must be equal.
bool EqualsNoCase(std::string_view a, std::string_view b);
// Whether `text` from `pos` begins with `prefix` in that sense.
bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view prefix);
// `text` with ASCII capitals made small.
std::string LowerAscii(std::string text);

// The value of a hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);
// The small hex digit of the low four bits of `value`.
char HexDigit(unsigned value);

// The length of the well-formed UTF-8 sequence of two or more bytes that
// starts at `pos`, or 0 when none does (ASCII, a stray or a cut sequence).
size_t Utf8SequenceLength(std::string_view text, size_t pos);
// The wide text of UTF-8 bytes; a byte that starts no well-formed sequence
// becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// The UTF-8 bytes of a wide text. Widen(Narrow(w)) == w for every text of
// Unicode scalar values.
std::string Narrow(std::wstring_view text);

}  // namespace platform
