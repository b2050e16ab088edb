// The text helpers every layer shares: case-insensitive comparison of ASCII
// letters only, hex digits, UTF-8 sequence lengths and the UTF-8 conversion
// pair that the resolved authentication domain goes through.
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Narrow;
using platform::Widen;

TEST(Utf8, ANonAsciiDomainComesBackAsItWent) {
    // What the controller stores (widened) and the login reads back
    // (narrowed) must be the bytes the settings hold.
    const std::string domains[] = {
        "corp.example",
        "b\xC3\xBC" "cher.example",                   // two-byte sequence
        "\xE4\xBE\x8B\xE3\x81\x88.test",              // three-byte sequences
        "\xF0\x9F\x90\xA7.example",                   // a four-byte sequence
        "",
    };
    // Each domain must survive the round trip unchanged; the empty string covers zero length.
    for (const auto& domain : domains) {
        SCOPED_TRACE(domain);
        EXPECT_EQ(Narrow(Widen(domain)), domain);
    }
    // Two bytes forming one sequence must yield one wide character, so Widen decodes UTF-8 rather
    // than copying bytes.
    EXPECT_EQ(Widen("b\xC3\xBC" "cher"), L"b\u00FCcher") << "one wide character per letter, not per byte";
    // A four-byte sequence becomes one character above U+FFFF, which relies on a 32-bit wchar_t.
    EXPECT_EQ(Widen("\xF0\x9F\x90\xA7"), std::wstring(1, static_cast<wchar_t>(0x1F427)));
    EXPECT_EQ(Narrow(L"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
}

TEST(Utf8, BytesThatAreNoUtf8BecomeReplacementCharacters) {
    const struct {
        const char* name;
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"a Latin-1 byte", "caf\xE9", L"caf\uFFFD"},
        {"a lone continuation byte", "a\x80z", L"a\uFFFDz"},
        {"a sequence cut short", "x\xE4\xBE", L"x\uFFFD\uFFFD"},
        {"an overlong form", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"a surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    // Each offending byte becomes its own U+FFFD: the cut-short, overlong, surrogate and
    // out-of-range cases give one replacement per byte, not one per sequence.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Widen(c.bytes), c.wide);
    }
}

TEST(Utf8, SequenceLengths) {
    const struct {
        std::string text;
        size_t pos;
        size_t length;
    } cases[] = {
        {"a", 0, 0},          {"\xC3\xBC", 0, 2},     {"\xC3\xBC", 1, 0},  {"\xE4\xBE\x8B", 0, 3},
        {"\xE4\xBE", 0, 0},   {"\xF0\x9F\x90\xA7", 0, 4}, {"\xC1\xBF", 0, 0}, {"", 0, 0},
        {"ab", 5, 0},
    };
    // A length of 0 means no complete valid sequence starts at pos; ASCII, a continuation byte, a
    // truncated or overlong lead, the empty string and a position past the end all give 0.
    for (const auto& c : cases) EXPECT_EQ(platform::Utf8SequenceLength(c.text, c.pos), c.length) << c.pos;
}

TEST(NoCase, ComparesAsciiLettersWithoutTheirCaseOnly) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Service", "service", true},      {"SERVICE", "Service", true},  {"Service", "Servic", false},
        {"", "", true},                    {"a1-_", "A1-_", true},        {"[", "{", false},
        {"\xC3\x9C", "\xC3\xBC", false},   // Ü and ü: only ASCII letters fold
        {"HKEY_LOCAL_MACHINE", "hkey_local_machine", true},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // The position is where the prefix check starts: index 4 of "x = DWORD:0a" is the D; in "x =
    // DWORD" the text ends before the colon.
    EXPECT_TRUE(platform::StartsWithNoCase("x = DWORD:0a", 4, "dword:"));
    EXPECT_FALSE(platform::StartsWithNoCase("x = DWORD", 4, "dword:"));
    EXPECT_FALSE(platform::StartsWithNoCase("abc", 7, "a")) << "a position past the end begins with nothing";
    EXPECT_EQ(platform::LowerAscii("HTTPS \xC3\x9C"), "https \xC3\x9C");
}

TEST(Hex, DigitsBothWays) {
    const std::string digits = "0123456789abcdef";
    for (unsigned v = 0; v < 16; ++v) {
        EXPECT_EQ(platform::HexDigit(v), digits[v]);
        EXPECT_EQ(platform::HexDigitValue(digits[v]), static_cast<int>(v));
        // Upper-case digit letters decode to the same values as lower-case ones.
        EXPECT_EQ(platform::HexDigitValue(static_cast<char>(std::toupper(digits[v]))), static_cast<int>(v));
    }
    // 0x3A keeps only its low four bits, 0xA, giving 'a'.
    EXPECT_EQ(platform::HexDigit(0x3A), 'a') << "only the low four bits count";
    // Characters next to the digit and letter ranges, letters past f, a space and a high byte all
    // give -1.
    for (char c : std::string("gG/:@` \x80")) EXPECT_EQ(platform::HexDigitValue(c), -1) << c;
}

}  // namespace
