// Framing of command lines: every complete line in order, lines in pieces,
// the bound on an unfinished line, malformed lines; splitting into command
// word and argument, and the lines refused for control characters or length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/CommandLine.h"

namespace {

// Feeds the chunks in order and collects what comes out: lines as they are,
// a line dropped for a bare CR as "<bad>", one dropped for its length as
// "<long>".
std::vector<std::string> Frame(const std::vector<std::string>& chunks) {
    CCommandLineBuffer buffer;
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        buffer.Append(chunk.data(), chunk.size());
        std::string line;
        for (;;) {
            // Next is called until it returns None after every Append, so each line comes out as
            // soon as its CR LF arrives and a partial line waits for the next chunk.
            auto result = buffer.Next(line);
            if (result == CCommandLineBuffer::Result::None) break;
            out.push_back(result == CCommandLineBuffer::Result::Line      ? line
                          : result == CCommandLineBuffer::Result::TooLong ? "<long>"
                                                                          : "<bad>");
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

TEST(CommandLineBufferTest, FramesLinesAcrossAndWithinReads) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        Lines expected;
    };
    // The longest line body: kReceiveBufferSize less CR LF.
    const size_t longest = kReceiveBufferSize - 2;
    // Three of these after "X " pass the line bound before any CR arrives, so TooLong has to be
    // decided across reads.
    const std::string longArg(kReceiveBufferSize - 10, 'a');
    // Only CR LF ends a line: a bare LF stays in the body, while a CR followed by any byte other
    // than LF, NUL included, drops that line and framing resumes with the next. The explicit
    // length 16 keeps the embedded NUL. With longest = kReceiveBufferSize - 2, "X " plus longest -
    // 2 letters is a body of exactly longest bytes, which with CR LF fills the buffer; one more
    // letter gives TooLong.
    const Case cases[] = {
        {"two lines in one read", {"NOOP\r\nSYST\r\n"}, {"NOOP", "SYST"}},
        {"line in two reads", {"US", "ER bob\r\n"}, {"USER bob"}},
        {"CR and LF in different reads", {"USER bob\r", "\nNOOP\r\n"}, {"USER bob", "NOOP"}},
        {"unfinished line waits", {"NOOP\r\nSY"}, {"NOOP"}},
        {"empty line", {"\r\n"}, {""}},
        {"bare LF is no line end", {"NO\nOP\r\n"}, {"NO\nOP"}},
        {"bare CR drops its line only", {"NO\rOP\r\nSYST\r\n"}, {"<bad>", "SYST"}},
        {"CR NUL drops its line only", {std::string("MKD a\r\0b\r\nSYST\r\n", 16)}, {"<bad>", "SYST"}},
        {"longest line that fits", {"X " + std::string(longest - 2, 'a') + "\r\n"}, {"X " + std::string(longest - 2, 'a')}},
        {"one byte too long", {"X " + std::string(longest - 1, 'a') + "\r\nNOOP\r\n"}, {"<long>", "NOOP"}},
        {"too long in pieces, then a good line",
         {"X " + longArg, longArg, longArg + "\r", "\nNOOP\r\n"},
         {"<long>", "NOOP"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Frame(c.chunks), c.expected) << c.name;
}

// Each chunk is a full buffer of A with no line end, appended 2000 times; Pending must stay below
// two buffers throughout, and the whole run must report a single TooLong.
TEST(CommandLineBufferTest, EndlessBytesWithoutLineEndStayBounded) {
    CCommandLineBuffer buffer;
    std::string chunk(kReceiveBufferSize, 'A');
    size_t tooLong = 0;
    std::string line;
    for (int i = 0; i < 2000; ++i) {  // 8.4 MB
        buffer.Append(chunk.data(), chunk.size());
        for (CCommandLineBuffer::Result r; (r = buffer.Next(line)) != CCommandLineBuffer::Result::None;)
            if (r == CCommandLineBuffer::Result::TooLong) ++tooLong;
        ASSERT_LT(buffer.Pending(), 2 * kReceiveBufferSize);
    }
    EXPECT_EQ(tooLong, 1u) << "one overlong line, reported once";
    // The CR LF ends the overlong line, whose rest is discarded, so NOOP is the first line Next
    // returns.
    std::string tail = "\r\nNOOP\r\n";
    buffer.Append(tail.data(), tail.size());
    ASSERT_EQ(buffer.Next(line), CCommandLineBuffer::Result::Line);
    EXPECT_EQ(line, "NOOP") << "the rest of the long line never passes for a command";
}

TEST(CommandLineBufferTest, ClearForgetsBufferedLines) {
    CCommandLineBuffer buffer;
    std::string bytes = "AUTH TLS\r\nUSER x\r\n";
    buffer.Append(bytes.data(), bytes.size());
    std::string line;
    ASSERT_EQ(buffer.Next(line), CCommandLineBuffer::Result::Line);
    // Clear drops the unread USER line along with any partial input.
    buffer.Clear();
    EXPECT_EQ(buffer.Next(line), CCommandLineBuffer::Result::None);
    EXPECT_EQ(buffer.Pending(), 0u);
}

TEST(SplitCommandLineTest, SplitsWordAndArgument) {
    struct Case {
        std::string line;
        LineFault fault;
        std::string command, argument;
    };
    // An 80-letter word comes back as 63 upper-case letters; an argument of kArgumentBufferSize -
    // 1 bytes is the longest accepted, and one more byte is TooLong.
    const std::string word80(80, 'q');
    const std::string longest(kArgumentBufferSize - 1, 'x');
    // The command word is upper-cased and ends at the first space; everything after that single
    // space is the argument, leading and trailing blanks included. Bytes above 0x7f pass through
    // unchanged, while a control character anywhere in the line (tab, LF, NUL, 0x1f, 0x7f or ESC)
    // is a Syntax fault.
    const Case cases[] = {
        {"noop", LineFault::None, "NOOP", ""},
        {"user Bob Smith ", LineFault::None, "USER", "Bob Smith "},
        {"CWD  two spaces", LineFault::None, "CWD", " two spaces"},
        {"retr", LineFault::None, "RETR", ""},
        {word80, LineFault::None, std::string(63, 'Q'), ""},
        {"\xff\xf4\xff\xf2" "abor", LineFault::None, "\xff\xf4\xff\xf2" "ABOR", ""},
        {"stor Gr\xc3\xbc\xc3\x9f" "e 1.txt", LineFault::None, "STOR", "Gr\xc3\xbc\xc3\x9f" "e 1.txt"},
        {"stor " + longest, LineFault::None, "STOR", longest},
        {"stor " + longest + "x", LineFault::TooLong, "", ""},
        {"", LineFault::None, "", ""},
        // Control characters, in the argument or in the word.
        {"MKD x\ny", LineFault::Syntax, "", ""},
        {"USER a\nb 230 injected", LineFault::Syntax, "", ""},
        {std::string("NO\0OP x\0y", 9), LineFault::Syntax, "", ""},
        {"RETR a\tb", LineFault::Syntax, "", ""},
        {"RETR a\x1f", LineFault::Syntax, "", ""},
        {"USER \x7f", LineFault::Syntax, "", ""},
        {"NO\nOP", LineFault::Syntax, "", ""},
        {"\x1b[2J", LineFault::Syntax, "", ""},
    };
    for (const auto& c : cases) {
        // Both outputs start as junk, so each case shows they are overwritten; on any fault both
        // come back empty.
        std::string command = "junk", argument = "junk";
        EXPECT_EQ(SplitCommandLine(c.line, command, argument), c.fault) << testing::PrintToString(c.line);
        EXPECT_EQ(command, c.command) << testing::PrintToString(c.line);
        EXPECT_EQ(argument, c.argument) << testing::PrintToString(c.line);
    }
}

TEST(SplitCommandLineTest, TheLongestPathFitsALine) {
    // The longest path, after the longest thing that precedes one (SITE
    // CHMOD's mode), fits the argument and the whole line the buffer.
    const std::string argument = "CHMOD 0755 /" + std::string(kMaxPathLength - 1, 'p');
    // The 12 bytes of "CHMOD 0755 /" plus kMaxPathLength - 1 path bytes must stay below
    // kArgumentBufferSize, and with "SITE " in front the line must still frame as one.
    EXPECT_LT(argument.size(), kArgumentBufferSize);
    const std::string line = "SITE " + argument;
    EXPECT_EQ(Frame({line + "\r\n"}), Lines{line});
    std::string command, argument2;
    EXPECT_EQ(SplitCommandLine(line, command, argument2), LineFault::None);
    EXPECT_EQ(argument2, argument);
}

}  // namespace
