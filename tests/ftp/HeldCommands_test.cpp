// What a client sends while a transfer runs: ABOR recognised in its forms and
// taken out, every other byte held in order, the bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/HeldCommands.h"

namespace {

// IsAbortLine judges a single line without its line end: ABOR in any case, optionally behind the
// Telnet bytes shown, optionally with an argument, matches; a longer or shorter word, ABOR as
// another command's argument, only Telnet bytes, or an empty line does not.
TEST(HeldCommandsTest, RecognisesAborInItsForms) {
    const struct {
        const char* name;
        std::string line;
        bool abort;
    } cases[] = {
        {"plain", "ABOR", true},
        {"lower case", "abor", true},
        {"Telnet IP and Synch in front", "\xff\xf4\xff\xf2" "ABOR", true},
        {"a lone DM in front", "\xf2" "ABOR", true},
        {"with an argument", "ABOR now", true},
        {"another command", "NOOP", false},
        {"a longer word", "ABORT", false},
        {"a shorter word", "ABO", false},
        {"only Telnet bytes", "\xff\xf4\xff\xf2", false},
        {"a name argument", "RETR ABOR", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsAbortLine(c.line), c.abort) << c.name;
}

TEST(HeldCommandsTest, TakesOutTheAborAndHoldsEverythingElseInOrder) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        int abortAt;  // index of the chunk that completes the ABOR, -1 none
        // What Take returns once every chunk has been appended: the input with each complete ABOR
        // line removed.
        std::string held;
    } cases[] = {
        {"other commands only", {"NOOP\r\n", "PWD\r\nSY"}, -1, "NOOP\r\nPWD\r\nSY"},
        {"ABOR alone", {"ABOR\r\n"}, 0, ""},
        {"commands around the ABOR", {"NOOP\r\nABOR\r\nPWD\r\n"}, 0, "NOOP\r\nPWD\r\n"},
        {"ABOR in pieces", {"AB", "OR\r", "\n"}, 2, ""},
        {"Telnet synch, then the line", {"\xff\xf4\xff", "\xf2" "ABOR\r\n"}, 1, ""},
        {"an unfinished line is not yet an ABOR", {"ABOR"}, -1, "ABOR"},
    };
    for (const auto& c : cases) {
        CHeldCommands held;
        int abortAt = -1;
        // Append returns true only when a chunk ends an ABOR line. For "AB", "OR\r", "\n" the line
        // first ends in the third chunk, so abortAt is 2; a bare "ABOR" with no line end never
        // reports and stays held as bytes.
        for (size_t i = 0; i < c.chunks.size(); ++i)
            if (held.Append(c.chunks[i].data(), c.chunks[i].size()) && abortAt < 0) abortAt = static_cast<int>(i);
        EXPECT_EQ(abortAt, c.abortAt) << c.name;
        EXPECT_EQ(held.Take(), c.held) << c.name;
        // Take hands over the held bytes and leaves the holder empty.
        EXPECT_TRUE(held.Empty()) << c.name;
    }
}

TEST(HeldCommandsTest, ASecondAborStaysForAfterTheTransfer) {
    CHeldCommands held;
    const std::string bytes = "ABOR\r\nNOOP\r\nABOR\r\n";
    // Append reports the first ABOR and removes only that one; the second ABOR stays queued behind
    // NOOP.
    EXPECT_TRUE(held.Append(bytes.data(), bytes.size()));
    EXPECT_EQ(held.Take(), "NOOP\r\nABOR\r\n");
}

TEST(HeldCommandsTest, HoldsABoundedAmount) {
    CHeldCommands held;
    // An empty holder has the whole bound kMaxHeld as room.
    EXPECT_EQ(held.Room(), CHeldCommands::kMaxHeld);
    const std::string line = "NOOP\r\n";
    while (held.Room() >= line.size()) EXPECT_FALSE(held.Append(line.data(), line.size()));
    EXPECT_LT(held.Room(), line.size());
    // Filling the leftover room brings it to exactly zero; after Take, all kMaxHeld bytes come out
    // and the full room is back.
    const std::string rest(held.Room(), 'x');
    held.Append(rest.data(), rest.size());
    EXPECT_EQ(held.Room(), 0u);
    EXPECT_EQ(held.Take().size(), CHeldCommands::kMaxHeld);
    EXPECT_EQ(held.Room(), CHeldCommands::kMaxHeld);
}

// A long command that is not a transfer (HASH) ends early for a held QUIT.
TEST(HeldCommandsTest, TellsWhetherACommandIsHeld) {
    const struct {
        const char* name;
        std::string bytes;
        bool quit;
    } cases[] = {
        {"QUIT alone", "QUIT\r\n", true},
        {"lower case behind others", "NOOP\r\nquit\r\n", true},
        {"with an argument", "QUIT now\r\n", true},
        {"unfinished line", "QUIT", false},
        {"a longer word", "QUITTING\r\n", false},
        {"as an argument", "RETR QUIT\r\n", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        CHeldCommands held;
        held.Append(c.bytes.data(), c.bytes.size());
        // HoldsCommand matches only complete lines whose first word is QUIT in any case, and
        // leaves them held, as the unchanged Take shows.
        EXPECT_EQ(held.HoldsCommand("QUIT"), c.quit) << c.name;
        EXPECT_EQ(held.Take(), c.bytes) << c.name << ": nothing taken out";
    }
}

}  // namespace
