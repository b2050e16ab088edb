// The block list: matching, modes, expiry, entry equality, and the
// "blockList.xml" file (structure, round trip, damaged files, failed saves).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sys/resource.h>

#include "accounts/IPBlockList.h"
#include "platform/Time.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Builds a single-address entry with an unset AddressTo. blockFor is in minutes, with -1 meaning
// permanent, and since is in seconds; both replace the constructor's defaults.
BlockListEntry Single(const char* address, int32_t blockFor = -1, int64_t since = 0) {
    BlockListEntry entry(CIPAddress(address), CIPAddress(), 0);
    entry.BlockFor = blockFor;
    entry.BlockedSince = since;
    return entry;
}

// Builds a range entry; the matching table shows that both bounds are inclusive.
BlockListEntry Range(const char* from, const char* to, int32_t blockFor = -1, int64_t since = 0) {
    BlockListEntry entry(CIPAddress(from), CIPAddress(to), 1);
    entry.BlockFor = blockFor;
    entry.BlockedSince = since;
    return entry;
}

// The names are sorted so that comparisons against expected lists do not depend on directory
// order.
std::vector<std::string> BlockListFiles(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BlockListEntry, DefaultsAndEquality) {
    // The default constructor stamps BlockedSince with the current time, so the value must fall
    // between the two clock readings.
    const int64_t before = platform::NowSeconds();
    BlockListEntry plain;
    EXPECT_EQ(plain.IsRange, 0);
    EXPECT_FALSE(plain.Address.IsSet());
    EXPECT_EQ(plain.BlockFor, -1);
    EXPECT_GE(plain.BlockedSince, before);
    EXPECT_LE(plain.BlockedSince, platform::NowSeconds());

    // The address text comes back without its surrounding spaces, and BlockFor stays at -1.
    BlockListEntry made(CIPAddress(" 10.0.0.1 "), CIPAddress("10.0.0.9"), 1);
    EXPECT_EQ(made.Address.GetText(), "10.0.0.1");
    EXPECT_EQ(made.BlockFor, -1);

    // Equality looks only at IsRange and the address texts, which is also why AddEntry treats
    // entries that differ only in times as duplicates.
    EXPECT_EQ(Single("1.2.3.4", 5, 100), Single("1.2.3.4", -1, 999)) << "times take no part in equality";
    EXPECT_NE(Single("1.2.3.4"), Single("1.2.3.5"));
    EXPECT_NE(Single("1.2.3.4"), Range("1.2.3.4", ""));
    EXPECT_NE(Range("1.2.3.4", "1.2.3.5"), Range("1.2.3.4", "1.2.3.6"));
    EXPECT_NE(Single("10.0.0.1"), Single("010.0.0.1")) << "address texts compare byte for byte";
}

// Which entry (by index) each address falls under, first match winning.
TEST(IPBlockList, MatchingTable) {
    // AddEntry is called here with BlockListLock held.
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    list.AddEntry(Single("90.168.1.20", 1));
    list.AddEntry(Range("10.0.0.1", "10.0.0.9", 2));
    list.AddEntry(Range("100.0.0.0", "200.0.0.0", 3));
    list.AddEntry(Range("0.0.0.0", "0.255.255.255", 4));
    list.AddEntry(Single("2001:db8::7", 5));
    list.AddEntry(Range("10.0.0.5", "10.0.0.5", 6));  // shadowed by entry 2
    list.AddEntry(Single("70.16.0.1", 7));
    list.AddEntry(Range("250.0.0.0", "255.255.255.255", 8));

    struct Case {
        const char* address;
        int entry;  // BlockFor of the expected entry, 0 for no match
    } cases[] = {
        {"90.168.1.20", 1},     {"90.168.1.2", 0},      {"90.168.1.200", 0},    {" 90.168.1.20 ", 1},
        {"10.0.0.1", 2},         {"10.0.0.9", 2},         {"10.0.0.0", 0},         {"10.0.0.10", 0},
        {"10.0.0.5", 2},         {"010.0.0.5", 2},        {"10.0.0.05", 2},        {"0010.0.0.5", 4},
        {"70.16.0.1", 7},       {"70.016.0.1", 0},      {"150.1.2.3", 3},        {"127.255.255.255", 3},
        {"128.0.0.0", 3},        {"100.0.0.0", 3},        {"200.0.0.0", 3},        {"200.0.0.1", 0},
        {"99.255.255.255", 0},   {"255.255.255.255", 8},  {"250.0.0.0", 8},        {"249.255.255.255", 0},
        {"2001:db8::7", 5},      {"2001:db8::8", 0},      {"::1", 0},              {"::ffff:10.0.0.5", 0},
    };
    for (const Case& c : cases) {
        // found starts with BlockFor 0, which no expected entry uses, so a match that leaves it
        // unfilled fails the check.
        BlockListEntry found = Single("unset", 0);
        bool matched = list.FindMatch(CIPAddress(c.address), found);
        EXPECT_EQ(matched, c.entry != 0) << c.address;
        if (matched) {
            EXPECT_EQ(found.BlockFor, c.entry) << c.address;
        }
    }
}

TEST(IPBlockList, DenyAndAllowListedModes) {
    CIPBlockList list;
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // true is deny-listed mode, where listed addresses are refused and all others admitted;
        // false turns that around.
        EXPECT_TRUE(list.GetMode()) << "a new list is deny-listed";
        list.AddAddress(CIPAddress("10.0.0.1"), CIPAddress("10.0.0.9"), 1);
    }
    // IsAllowed is called here without the test holding the lock.
    EXPECT_FALSE(list.IsAllowed(CIPAddress("10.0.0.5")));
    EXPECT_TRUE(list.IsAllowed(CIPAddress("10.0.0.10")));

    list.SetMode(false);
    EXPECT_TRUE(list.IsAllowed(CIPAddress("10.0.0.5")));
    EXPECT_FALSE(list.IsAllowed(CIPAddress("10.0.0.10")));

    list.Clear();
    EXPECT_FALSE(list.IsAllowed(CIPAddress("10.0.0.5"))) << "an empty allow-list admits no one";
    list.SetMode(true);
    EXPECT_TRUE(list.IsAllowed(CIPAddress("10.0.0.5")));
}

// The lock is a recursive_mutex, so IsAllowed also works on a thread that already holds it.
TEST(IPBlockList, IsAllowedMayBeCalledWhileHoldingTheLock) {
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    list.AddEntry(Single("1.2.3.4"));
    EXPECT_FALSE(list.IsAllowed(CIPAddress("1.2.3.4")));
}

TEST(IPBlockList, AddRemoveAndDuplicates) {
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    EXPECT_TRUE(list.AddEntry(Single("1.1.1.1", 10, 100)));
    EXPECT_TRUE(list.AddEntry(Range("1.1.1.1", "1.1.1.9")));
    // This entry differs from the first only in its times, so it is refused, and the first entry
    // keeps since 100 and 10 minutes.
    EXPECT_FALSE(list.AddEntry(Single("1.1.1.1", -1, 5))) << "an equal entry is not added twice";
    EXPECT_FALSE(list.AddAddress(CIPAddress("1.1.1.1"), CIPAddress("1.1.1.9"), 1));
    ASSERT_EQ(list.GetEntries().size(), 2u);
    EXPECT_EQ(list.GetEntries()[0].BlockedSince, 100) << "the first entry keeps its times";

    EXPECT_TRUE(list.ContainsEntry(Single("1.1.1.1")));
    // The times given here do not matter, because removal matches by equality.
    list.RemoveEntry(Single("1.1.1.1", 0, 0));
    EXPECT_FALSE(list.ContainsEntry(Single("1.1.1.1")));
    ASSERT_EQ(list.GetEntries().size(), 1u);
    EXPECT_EQ(list.GetEntries()[0].IsRange, 1) << "removing a single entry leaves the range alone";
}

TEST(IPBlockList, ExpiryBoundary) {
    // An entry with a non-negative BlockFor goes once now - BlockedSince exceeds BlockFor * 60.
    // 180 minutes is 10800 seconds, so 10800 elapsed keeps the entry and 10801 drops it.
    const int64_t now = 1700000000;
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    list.AddEntry(Single("1.0.0.1", 180, now - 10800));      // exactly its duration: stays
    list.AddEntry(Single("1.0.0.2", 180, now - 10801));      // one second more: goes
    list.AddEntry(Single("1.0.0.3", -1, 0));                 // permanent
    list.AddEntry(Single("1.0.0.4", -7, 0));                 // any negative is permanent
    list.AddEntry(Single("1.0.0.5", 0, now));                // zero minutes: stays this second
    list.AddEntry(Single("1.0.0.6", 0, now - 1));            // ...and goes the next
    list.AddEntry(Range("2.0.0.0", "2.0.0.9", 1, now - 61)); // ranges expire alike
    list.AddEntry(Single("1.0.0.8", 40000000, 0));           // minutes * 60 beyond 31 bits
    // 40000000 minutes is 2400000000 seconds, which is beyond 31 bits and more than the 1700000000
    // seconds since 0, so that entry must stay.
    list.RemoveExpired(now);

    std::vector<std::string> left;
    for (const auto& entry : list.GetEntries()) left.push_back(entry.Address.GetText());
    EXPECT_EQ(left, (std::vector<std::string>{"1.0.0.1", "1.0.0.3", "1.0.0.4", "1.0.0.5", "1.0.0.8"}));

    // A one-minute entry stamped an hour ago is expired by any real clock reading.
    list.AddEntry(Single("3.0.0.1", 1, platform::NowSeconds() - 3600));
    list.RemoveExpired();
    EXPECT_FALSE(list.ContainsEntry(Single("3.0.0.1"))) << "the clock-reading sweep uses the current time";
}

// ---------------------------------------------------------------------------
// The file

class BlockListFile : public ::testing::Test {
protected:
    // Every file test works on blockList.xml inside its own sandbox folder.
    std::string Path() const { return m_sandbox.File("blockList.xml"); }
    // This member is declared first, so the lock is taken before the sandbox and list are built
    // and is released only after both are destroyed.
    std::lock_guard<std::recursive_mutex> m_guard{BlockListLock()};
    CSandbox m_sandbox;
    CIPBlockList m_list;
};

// Every saved file begins with this declaration.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

TEST_F(BlockListFile, WrittenStructureMatchesGoldenText) {
    // An empty list still saves its version and mode on a self-closing blockList element, and Save
    // puts no whitespace between elements.
    ASSERT_TRUE(m_list.Save(Path())) << m_list.GetErrorText();
    EXPECT_EQ(m_sandbox.Read("blockList.xml"),
              std::string(kDeclaration) + "<vantrell><blockList version=\"1.0\" mode=\"denyListed\"/></vantrell>");

    m_list.SetMode(false);
    m_list.AddEntry(Single("192.168.7.7", -1, 1700000000));
    // 5000000000 does not fit in 32 bits and must be written in full.
    m_list.AddEntry(Range("10.0.0.1", "10.0.0.9", 180, 5000000000));
    ASSERT_TRUE(m_list.Save(Path())) << m_list.GetErrorText();
    // Items keep list order. A single entry has one address element, a range has addressFrom and
    // addressTo, and each item carries its time in seconds and its duration in minutes.
    EXPECT_EQ(m_sandbox.Read("blockList.xml"),
              std::string(kDeclaration) +
                  "<vantrell><blockList version=\"1.0\" mode=\"allowListed\">"
                  "<item type=\"single\"><address>192.168.7.7</address>"
                  "<blockedSince time=\"1700000000\"/><blockFor minutes=\"-1\"/></item>"
                  "<item type=\"range\"><addressFrom>10.0.0.1</addressFrom><addressTo>10.0.0.9</addressTo>"
                  "<blockedSince time=\"5000000000\"/><blockFor minutes=\"180\"/></item>"
                  "</blockList></vantrell>");
}

TEST_F(BlockListFile, SaveThenLoadReproducesTheList) {
    // The entries include a negative BlockedSince, a zero duration, a one-address range and times
    // past 32 bits, and all of them must survive the round trip.
    const std::vector<BlockListEntry> entries = {
        Range("200.0.0.1", "200.0.0.255", 30, 1700000123), Single("10.1.1.1", -1, 0),
        Single("2001:db8::1", 2000000, 9000000000LL),       Range("1.0.0.0", "1.0.0.0", 0, -5),
        Single("9.9.9.9", 45, 1),
    };
    for (bool denyListed : {true, false}) {
        SCOPED_TRACE(denyListed ? "deny-listed" : "allow-listed");
        m_list.Clear();
        m_list.SetMode(denyListed);
        for (const auto& entry : entries) m_list.AddEntry(entry);
        ASSERT_TRUE(m_list.Save(Path())) << m_list.GetErrorText();

        // The loaded list starts in the opposite mode and holds an unrelated entry, so the checks
        // prove that Load replaces both.
        CIPBlockList loaded;
        loaded.SetMode(!denyListed);
        loaded.AddEntry(Single("5.5.5.5"));
        ASSERT_TRUE(loaded.Load(Path())) << loaded.GetErrorText();
        EXPECT_EQ(loaded.GetMode(), denyListed);
        ASSERT_EQ(loaded.GetEntries().size(), entries.size()) << "loading replaces what was there";
        for (size_t i = 0; i < entries.size(); ++i) {
            const BlockListEntry& got = loaded.GetEntries()[i];
            EXPECT_EQ(got, entries[i]) << i;
            EXPECT_EQ(got.AddressTo.GetText(), entries[i].AddressTo.GetText()) << i;
            // Times are compared one by one because equality ignores them.
            EXPECT_EQ(got.BlockFor, entries[i].BlockFor) << i;
            EXPECT_EQ(got.BlockedSince, entries[i].BlockedSince) << i;
        }
    }
    // After repeated saves, only the target file may remain in the folder.
    EXPECT_EQ(BlockListFiles(m_sandbox.Path()), std::vector<std::string>{"blockList.xml"}) << "no temporary file is left";
}

TEST_F(BlockListFile, LoadsHandWrittenFilesLeniently) {
    // This is a hand-edited form with CRLF line ends, indentation, a comment, a padded address, a
    // duplicate item, a range without times, and an item of type SINGLE that carries range
    // elements.
    m_sandbox.Write("blockList.xml",
                    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                    "<vantrell>\r\n  <blockList version=\"1.0\" mode=\"denyListed\">\r\n"
                    "    <item type=\"single\"><address> 1.2.3.4 </address>"
                    "<blockedSince time=\"77\"/><blockFor minutes=\"5\"/></item>\r\n"
                    "    <!-- a note -->\r\n"
                    "    <item type=\"single\"><address>1.2.3.4</address>"
                    "<blockedSince time=\"88\"/><blockFor minutes=\"6\"/></item>\r\n"
                    "    <item type=\"range\"><addressFrom>5.0.0.0</addressFrom><addressTo>5.0.0.9</addressTo></item>\r\n"
                    "    <item type=\"SINGLE\"><addressFrom>6.0.0.0</addressFrom><addressTo>6.0.0.1</addressTo>"
                    "<blockedSince/><blockFor minutes=\"x\"/></item>\r\n"
                    "  </blockList>\r\n</vantrell>\r\n");
    ASSERT_TRUE(m_list.Load(Path())) << m_list.GetErrorText();
    EXPECT_TRUE(m_list.GetMode());
    const auto& entries = m_list.GetEntries();
    ASSERT_EQ(entries.size(), 3u) << "the duplicate item is dropped, whitespace and comments are no items";
    EXPECT_EQ(entries[0].Address.GetText(), "1.2.3.4");
    EXPECT_EQ(entries[0].BlockedSince, 77) << "the first of two equal items is kept";
    EXPECT_EQ(entries[0].BlockFor, 5);
    EXPECT_EQ(entries[1].IsRange, 1);
    EXPECT_EQ(entries[1].BlockedSince, 0) << "missing times read as 0";
    EXPECT_EQ(entries[1].BlockFor, 0);
    // The type test is case-sensitive, so SINGLE is read as a range with its from and to
    // addresses.
    EXPECT_EQ(entries[2].IsRange, 1) << "any type other than \"single\" is a range";
    EXPECT_EQ(entries[2].AddressTo.GetText(), "6.0.0.1");
}

TEST_F(BlockListFile, ModeIsDenyListedOnlyForTheExactWord) {
    struct Case {
        const char* blockList;
        bool denyListed;
    } cases[] = {
        {"<blockList mode=\"denyListed\"/>", true},
        {"<blockList mode=\"allowListed\"/>", false},
        {"<blockList mode=\"DenyListed\"/>", false},
        {"<blockList/>", false},
    };
    for (const Case& c : cases) {
        m_sandbox.Write("blockList.xml", std::string("<vantrell>") + c.blockList + "</vantrell>");
        // The opposite mode is set first, so each case shows Load setting the mode even when there
        // is no declaration and no version.
        m_list.SetMode(!c.denyListed);
        ASSERT_TRUE(m_list.Load(Path())) << c.blockList << ": " << m_list.GetErrorText();
        EXPECT_EQ(m_list.GetMode(), c.denyListed) << c.blockList;
    }
}

TEST_F(BlockListFile, MissingFileGivesAnEmptyDenyListedList) {
    // Non-default mode and entries are set first, so the reset to an empty deny-listed list can be
    // seen.
    m_list.SetMode(false);
    m_list.AddEntry(Single("1.2.3.4"));
    ASSERT_TRUE(m_list.Load(Path()));
    EXPECT_TRUE(m_list.GetMode());
    EXPECT_TRUE(m_list.GetEntries().empty());
    EXPECT_TRUE(BlockListFiles(m_sandbox.Path()).empty()) << "loading creates nothing";
}

TEST_F(BlockListFile, DamagedFileIsKeptAsideAndTheListUntouched) {
    const std::string damaged =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><vantrell><blockList mode=\"allowListed\">"
        "<item type=\"single\"><address>7.7.7.7</address>";
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {{"truncated", damaged}, {"empty", ""}, {"not XML", "block 1.2.3.4\n"}};
    // Each case uses a fresh sandbox and list, so the kept-aside files of different cases cannot
    // be confused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSandbox sandbox;
        const std::string path = sandbox.File("blockList.xml");
        sandbox.Write("blockList.xml", c.content);
        CIPBlockList list;
        // The list's single entry and its default deny-listed mode must both survive the failed
        // Load.
        list.AddEntry(Single("1.2.3.4", 60, 100));

        EXPECT_FALSE(list.Load(path));
        EXPECT_NE(list.GetErrorText().find("blockList.xml"), std::string::npos) << list.GetErrorText();
        EXPECT_NE(list.GetErrorText().find(".corrupt"), std::string::npos) << list.GetErrorText();
        EXPECT_TRUE(list.GetMode()) << "the mode is untouched";
        ASSERT_EQ(list.GetEntries().size(), 1u) << "the entries are untouched";
        EXPECT_EQ(list.GetEntries()[0].Address.GetText(), "1.2.3.4");

        auto files = BlockListFiles(sandbox.Path());
        ASSERT_EQ(files.size(), 1u);
        // rfind at position 0 checks that the kept name starts with "blockList.xml.".
        EXPECT_EQ(files[0].rfind("blockList.xml.", 0), 0u) << files[0];
        EXPECT_EQ(sandbox.Read(files[0]), c.content) << "the damaged file keeps every byte";

        // The move frees the name, so Save creates a new file beside the kept one.
        ASSERT_TRUE(list.Save(path)) << list.GetErrorText();
        EXPECT_EQ(BlockListFiles(sandbox.Path()).size(), 2u) << "saving leaves the kept file alone";
        EXPECT_EQ(sandbox.Read(files[0]), c.content);
    }
}

TEST_F(BlockListFile, FileWithoutBlockListElementRefusesEveryoneAndIsKept) {
    // The element is spelt blocklist, differing only in case, and that does not count as a
    // blockList element.
    const std::string content = "<vantrell><blocklist mode=\"denyListed\"><item type=\"single\">"
                                "<address>1.2.3.4</address></item></blocklist></vantrell>";
    m_sandbox.Write("blockList.xml", content);
    m_list.AddEntry(Single("9.9.9.9"));
    // Unlike a damaged file, this failure clears the list and switches it to allow-listed, so with
    // no entries every address is refused.
    EXPECT_FALSE(m_list.Load(Path()));
    EXPECT_NE(m_list.GetErrorText().find("no blockList element"), std::string::npos) << m_list.GetErrorText();
    EXPECT_FALSE(m_list.GetMode());
    EXPECT_TRUE(m_list.GetEntries().empty());
    EXPECT_FALSE(m_list.IsAllowed(CIPAddress("9.9.9.9")));

    // The file is still moved aside with its content intact.
    auto files = BlockListFiles(m_sandbox.Path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0], "blockList.xml");
    EXPECT_EQ(m_sandbox.Read(files[0]), content);
}

TEST_F(BlockListFile, UnreadablePathIsMovedAsideLikeADamagedFile) {
    // Writing a file beneath blockList.xml makes that path a folder, which cannot be read as a
    // file.
    m_sandbox.Write("blockList.xml/keep/data", "precious");
    EXPECT_FALSE(m_list.Load(Path()));
    EXPECT_NE(m_list.GetErrorText().find("Unable to read"), std::string::npos) << m_list.GetErrorText();
    EXPECT_NE(m_list.GetErrorText().find("kept as"), std::string::npos) << m_list.GetErrorText();
    // With the folder moved aside, Save writes a fresh file under the same name.
    ASSERT_TRUE(m_list.Save(Path())) << m_list.GetErrorText();
    int kept = 0;
    for (const auto& name : BlockListFiles(m_sandbox.Path()))
        if (name != "blockList.xml" && m_sandbox.Read(name + "/keep/data") == "precious") ++kept;
    EXPECT_EQ(kept, 1);
}

TEST_F(BlockListFile, DamagedFileThatCannotBeMovedAsideIsNeverOverwritten) {
    // A name so long that the kept-aside name would pass the file system's
    // limit makes the move fail (the temporary name of a save still fits).
    const std::string name = std::string(236, 'b') + ".xml";
    const std::string path = m_sandbox.File(name);
    m_sandbox.Write(name, "<vantrell><blockList");
    // The move fails, so Load reports that the file will not be overwritten.
    EXPECT_FALSE(m_list.Load(path));
    EXPECT_NE(m_list.GetErrorText().find("will not be overwritten"), std::string::npos) << m_list.GetErrorText();

    // Save to that path is refused, and both the damaged bytes and the folder's contents stay as
    // they were.
    EXPECT_FALSE(m_list.Save(path));
    EXPECT_EQ(m_sandbox.Read(name), "<vantrell><blockList");
    EXPECT_EQ(BlockListFiles(m_sandbox.Path()), std::vector<std::string>{name});
    EXPECT_TRUE(m_list.Save(Path())) << "other paths are still written";

    m_sandbox.Write(name, "<vantrell><blockList mode=\"denyListed\"/></vantrell>");
    // A successful Load of the repaired file lifts the refusal for that path.
    ASSERT_TRUE(m_list.Load(path)) << m_list.GetErrorText();
    EXPECT_TRUE(m_list.Save(path)) << "a repaired file may be replaced again";
}

// Runs `body` with the largest file the process may write limited to `bytes`.
template <typename Body>
void WithFileSizeLimit(rlim_t bytes, Body body) {
    // The current limits are saved so they can be restored after body runs.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = old;
    // Only the soft limit is lowered and the hard limit is kept, which lets the old value be set
    // back afterwards.
    limited.rlim_cur = bytes;
    // If this ASSERT fails it returns from this void function, and body never runs.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    body();
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The handler comes back only after the limit has been lifted, so no oversize write can end
    // the process in between.
    std::signal(SIGXFSZ, oldHandler);
}

TEST_F(BlockListFile, FailedSaveLeavesTheOldFileWhole) {
    // A one-entry file is saved first; this is the copy that must survive.
    m_list.AddEntry(Single("1.1.1.1", -1, 1));
    ASSERT_TRUE(m_list.Save(Path()));
    const std::string before = m_sandbox.Read("blockList.xml");

    // Fifty more entries make the new file far longer than the old size plus 16 bytes, so the
    // write hits the limit.
    for (int i = 0; i < 50; ++i) m_list.AddAddress(CIPAddress("10.0.0." + std::to_string(i)), CIPAddress(), 0);
    WithFileSizeLimit(before.size() + 16, [&] {
        EXPECT_FALSE(m_list.Save(Path()));
    });
    EXPECT_NE(m_list.GetErrorText().find("Unable to write"), std::string::npos) << m_list.GetErrorText();
    // The failed save must leave the existing file as it was and remove its temporary file.
    EXPECT_EQ(m_sandbox.Read("blockList.xml"), before);
    EXPECT_EQ(BlockListFiles(m_sandbox.Path()), std::vector<std::string>{"blockList.xml"}) << "the temporary file is removed";

    // With the limit lifted, the same list saves, and loading it back gives all 51 entries.
    ASSERT_TRUE(m_list.Save(Path())) << "the list itself was not harmed";
    CIPBlockList loaded;
    ASSERT_TRUE(loaded.Load(Path()));
    EXPECT_EQ(loaded.GetEntries().size(), 51u);
}

TEST_F(BlockListFile, SaveIntoAMissingFolderFails) {
    // Save does not create folders that do not exist.
    EXPECT_FALSE(m_list.Save(m_sandbox.File("no/such/folder/blockList.xml")));
    // The error text includes the system's message for the failure.
    EXPECT_NE(m_list.GetErrorText().find("No such file or directory"), std::string::npos) << m_list.GetErrorText();
}

TEST_F(BlockListFile, SaveKeepsTheFilePermissions) {
    // The file starts with owner read-write and group read only.
    m_sandbox.Write("blockList.xml", "<vantrell><blockList mode=\"denyListed\"/></vantrell>");
    fs::permissions(Path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Save replaces the file, yet those permissions must come through unchanged.
    ASSERT_TRUE(m_list.Save(Path())) << m_list.GetErrorText();
    EXPECT_EQ(fs::status(Path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
