// Framing of command lines: every complete line in order, lines in pieces,
// the bound on an unfinished line, malformed lines; splitting into command
// word and argument.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/CommandLine.h"

namespace {

// Feeds the chunks in order and collects what comes out: lines as they are,
// a malformed line as "<bad>".
std::vector<std::string> Frame(const std::vector<std::string>& chunks) {
    CCommandLineBuffer buffer;
    std::vector<std::string> out;
    for (const auto& chunk : chunks) {
        buffer.Append(chunk.data(), chunk.size());
        std::string line;
        for (;;) {
            auto result = buffer.Next(line);
            if (result == CCommandLineBuffer::Result::None) break;
            out.push_back(result == CCommandLineBuffer::Result::Line ? line : "<bad>");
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
    const std::string longArg(330, 'a');
    const Case cases[] = {
        {"two lines in one read", {"NOOP\r\nSYST\r\n"}, {"NOOP", "SYST"}},
        {"line in two reads", {"US", "ER bob\r\n"}, {"USER bob"}},
        {"CR and LF in different reads", {"USER bob\r", "\nNOOP\r\n"}, {"USER bob", "NOOP"}},
        {"unfinished line waits", {"NOOP\r\nSY"}, {"NOOP"}},
        {"empty line", {"\r\n"}, {""}},
        {"bare LF is no line end", {"NO\nOP\r\n"}, {"NO\nOP"}},
        {"bare CR drops its line only", {"NO\rOP\r\nSYST\r\n"}, {"<bad>", "SYST"}},
        {"longest line that fits", {"X " + std::string(336, 'a') + "\r\n"}, {"X " + std::string(336, 'a')}},
        {"one byte too long", {"X " + std::string(337, 'a') + "\r\nNOOP\r\n"}, {"<bad>", "NOOP"}},
        {"too long in pieces, then a good line",
         {"X " + longArg, longArg, longArg + "\r", "\nNOOP\r\n"},
         {"<bad>", "NOOP"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Frame(c.chunks), c.expected) << c.name;
}

TEST(CommandLineBufferTest, EndlessBytesWithoutLineEndStayBounded) {
    CCommandLineBuffer buffer;
    std::string chunk(kReceiveBufferSize, 'A');
    size_t malformed = 0;
    std::string line;
    for (int i = 0; i < 20000; ++i) {  // 6.8 MB
        buffer.Append(chunk.data(), chunk.size());
        for (CCommandLineBuffer::Result r; (r = buffer.Next(line)) != CCommandLineBuffer::Result::None;)
            if (r == CCommandLineBuffer::Result::Malformed) ++malformed;
        ASSERT_LT(buffer.Pending(), 2 * kReceiveBufferSize);
    }
    EXPECT_EQ(malformed, 1u) << "one overlong line, reported once";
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
    buffer.Clear();
    EXPECT_EQ(buffer.Next(line), CCommandLineBuffer::Result::None);
    EXPECT_EQ(buffer.Pending(), 0u);
}

TEST(SplitCommandLineTest, SplitsWordAndArgument) {
    struct Case {
        std::string line;
        bool ok;
        std::string command, argument;
    };
    const std::string word80(80, 'q');
    const Case cases[] = {
        {"noop", true, "NOOP", ""},
        {"user Bob Smith ", true, "USER", "Bob Smith "},
        {"CWD  two spaces", true, "CWD", " two spaces"},
        {"retr", true, "RETR", ""},
        {word80, true, std::string(63, 'Q'), ""},
        {"\xff\xf4\xff\xf2" "abor", true, "\xff\xf4\xff\xf2" "ABOR", ""},
        {"stor " + std::string(259, 'x'), true, "STOR", std::string(259, 'x')},
        {"stor " + std::string(260, 'x'), false, "", ""},
        {std::string("NO\0OP x\0y", 9), true, "NO", "x"},
        {"", true, "", ""},
    };
    for (const auto& c : cases) {
        std::string command = "junk", argument = "junk";
        EXPECT_EQ(SplitCommandLine(c.line, command, argument), c.ok) << c.line;
        EXPECT_EQ(command, c.command) << c.line;
        EXPECT_EQ(argument, c.argument) << c.line;
    }
}

}  // namespace
