// Conversion of the old fixed-record "block.lst" into "blockList.xml".
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <vector>

#include "accounts/IPBlockList.h"
#include "accounts/UpgradeConverter.h"
#include "platform/Log.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;

// Appends `value` as four bytes, lowest first, matching the little-endian words of the old file;
// for example 3 becomes the bytes 03 00 00 00.
void PutLE32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct OldEntry {
    uint32_t isRange, from, to;
};

// Builds an old block.lst: an 8-byte header (version, then mode) and a 24-byte record per entry,
// whose last 12 bytes are filler. `fragment` appends that many extra bytes so the size no longer
// ends on a record boundary; two entries with a fragment of 10 give 8 + 48 + 10 = 66 bytes.
std::string OldFile(uint32_t version, uint32_t mode, const std::vector<OldEntry>& entries, size_t fragment = 0) {
    std::string out;
    PutLE32(out, version);
    PutLE32(out, mode);
    for (const OldEntry& e : entries) {
        PutLE32(out, e.isRange);
        PutLE32(out, e.from);
        PutLE32(out, e.to);
        out.append("\xAA\xBB\xCC\xDD\x11\x22\x33\x44\x55\x66\x77\x88", 12);  // ignored
    }
    out.append(fragment, '\x7F');
    return out;
}

class UpgradeConverterTest : public ::testing::Test {
protected:
    std::string OldPath() const { return m_sandbox.File("block.lst"); }
    std::string NewPath() const { return m_sandbox.File("blockList.xml"); }

    // The one file named block.lst.YYYY_MM_DD_hhmmss.backup, or "".
    std::string Backup() const {
        // Four, two, two and six digits joined by underscores, so neither block.lst nor
        // blockList.xml can match.
        static const std::regex name(R"(block\.lst\.\d{4}_\d{2}_\d{2}_\d{6}\.backup)");
        std::string found;
        for (const auto& item : fs::directory_iterator(m_sandbox.Path())) {
            std::string file = item.path().filename().string();
            if (std::regex_match(file, name)) {
                // A second match fails the test, but the loop goes on and the last match found is
                // the one returned.
                EXPECT_TRUE(found.empty()) << "more than one backup";
                found = file;
            }
        }
        return found;
    }

    bool Logged(const std::string& level, const std::string& message) const { return m_log.Has(level, message); }
    size_t LogCount() const { return m_log.Lines().size(); }

    CSandbox m_sandbox;
    // Captures what is logged to the "Server" log, so the tests below can check each message by
    // its level and text.
    CLogCapture m_log{{"Server"}};
};

TEST_F(UpgradeConverterTest, ConvertsADenyListAndKeepsABackup) {
    // A single address, an ordinary range, and a range reaching the top of the address space,
    // which shows that values with the top bit set survive the conversion; mode 1 comes back as a
    // deny list.
    const std::string old = OldFile(3, 1,
                                    {{0, 0x0A010203, 0}, {1, 0xC0A80001, 0xC0A800FE}, {1, 0x7FFFFFFF, 0xFFFFFFFF}});
    m_sandbox.Write("block.lst", old);
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());

    EXPECT_TRUE(Logged("SYSTEM", "IP block list upgraded to new format"));
    EXPECT_FALSE(fs::exists(OldPath()));
    const std::string backup = Backup();
    ASSERT_FALSE(backup.empty());
    // The backup holds the old bytes exactly as they were, not a rewritten copy.
    EXPECT_EQ(m_sandbox.Read(backup), old);

    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    ASSERT_TRUE(list.Load(NewPath())) << list.GetErrorText();
    EXPECT_TRUE(list.GetMode());
    ASSERT_EQ(list.GetEntries().size(), 3u);
    const auto& e = list.GetEntries();
    EXPECT_EQ(e[0].IsRange, 0);
    EXPECT_EQ(e[0].Address.GetText(), "10.1.2.3");
    EXPECT_EQ(e[1].IsRange, 1);
    EXPECT_EQ(e[1].Address.GetText(), "192.168.0.1");
    EXPECT_EQ(e[1].AddressTo.GetText(), "192.168.0.254");
    EXPECT_EQ(e[2].Address.GetText(), "127.255.255.255");
    EXPECT_EQ(e[2].AddressTo.GetText(), "255.255.255.255");
    for (const auto& entry : e) EXPECT_EQ(entry.BlockFor, -1) << "converted entries are permanent";
    EXPECT_FALSE(list.IsAllowed(CIPAddress("200.1.1.1")));
    EXPECT_TRUE(list.IsAllowed(CIPAddress("10.1.2.4")));
}

TEST_F(UpgradeConverterTest, ModeZeroBecomesAllowListed) {
    m_sandbox.Write("block.lst", OldFile(3, 0, {{0, 0x01020304, 0}}));
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    // Only fills `list` in memory and writes no file; like every load here, it runs with the
    // block-list lock held.
    EXPECT_TRUE(CUpgradeConverter::loadOldIpBlockList(list, OldPath()));
    EXPECT_FALSE(list.GetMode());
    ASSERT_EQ(list.GetEntries().size(), 1u);
    EXPECT_EQ(list.GetEntries()[0].Address.GetText(), "1.2.3.4");
}

TEST_F(UpgradeConverterTest, TrailingFragmentImportsNoAddresses) {
    // The two whole records are still readable, but the 10 extra bytes make the converter drop
    // every address, while the upgrade itself goes ahead.
    const std::string old = OldFile(3, 1, {{0, 0x0A000001, 0}, {0, 0x0A000002, 0}}, 10);
    m_sandbox.Write("block.lst", old);
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());

    EXPECT_TRUE(Logged("WARN", "The old IP block list may be corrupt - no addresses will be imported"));
    EXPECT_TRUE(Logged("SYSTEM", "IP block list upgraded to new format"));
    const std::string backup = Backup();
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(m_sandbox.Read(backup), old) << "the addresses survive in the backup";

    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    ASSERT_TRUE(list.Load(NewPath()));
    EXPECT_TRUE(list.GetMode()) << "the mode read before the fragment stays";
    EXPECT_TRUE(list.GetEntries().empty());
}

TEST_F(UpgradeConverterTest, UnknownOrShortFilesAreLeftAlone) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"version 2", OldFile(2, 1, {{0, 0x0A000001, 0}})},
        {"version 0x03000000", OldFile(0x03000000, 1, {})},
        {"header cut short", std::string("\x03\x00\x00\x00\x01\x00", 6)},
        {"empty", ""},
    };
    // Version 2 is older than the converter accepts; 0x03000000 is the word for 3 with its bytes
    // reversed and must not pass as 3; six bytes end inside the 8-byte header; an empty file has
    // no header at all. In every case block.lst keeps its exact bytes, and neither a new file nor
    // a backup appears.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Take();
        m_sandbox.Write("block.lst", c.content);
        CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());
        EXPECT_TRUE(Logged("ERROR",
                           "Unable to read old IP block file. Obsolete version or unrecognized file format."));
        EXPECT_FALSE(fs::exists(NewPath()));
        EXPECT_EQ(m_sandbox.Read("block.lst"), c.content);
        EXPECT_TRUE(Backup().empty());
    }
}

// An existing blockList.xml takes precedence: the old file is neither read nor moved, and nothing
// at all is logged.
TEST_F(UpgradeConverterTest, NothingHappensWhenTheNewFileExists) {
    const std::string old = OldFile(3, 1, {{0, 0x0A000001, 0}});
    m_sandbox.Write("block.lst", old);
    m_sandbox.Write("blockList.xml", "anything");
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());
    EXPECT_EQ(m_sandbox.Read("blockList.xml"), "anything");
    EXPECT_EQ(m_sandbox.Read("block.lst"), old);
    EXPECT_EQ(LogCount(), 0u);
}

TEST_F(UpgradeConverterTest, NoOldFileIsSilent) {
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());
    EXPECT_FALSE(fs::exists(NewPath()));
    EXPECT_EQ(LogCount(), 0u);
}

// The new file's folder does not exist, so the save fails, yet the old list has already gone into
// its backup.
TEST_F(UpgradeConverterTest, FailedSaveIsReported) {
    m_sandbox.Write("block.lst", OldFile(3, 1, {{0, 0x0A000001, 0}}));
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), m_sandbox.File("missing/blockList.xml"));
    EXPECT_TRUE(Logged("ERROR", "Unable to convert to new IP block list format"));
    EXPECT_FALSE(Backup().empty()) << "the old list is still kept in its backup";
}

TEST_F(UpgradeConverterTest, ReadFailureIsReported) {
    // Reading a process's memory at address 0 fails with EIO after a good open.
    CIPBlockList list;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    EXPECT_FALSE(CUpgradeConverter::loadOldIpBlockList(list, "/proc/self/mem"));
    EXPECT_TRUE(Logged("ERROR", "Error loading old IP block file : Input/output error"));
    // A failed read leaves the source path where it was.
    EXPECT_TRUE(fs::exists("/proc/self/mem"));
}

// A folder named block.lst is treated like a missing old file: nothing is converted or logged, and
// the folder stays.
TEST_F(UpgradeConverterTest, FolderInPlaceOfTheOldFileIsSilent) {
    fs::create_directories(OldPath());
    CUpgradeConverter::checkIPBlockListForUpgrades(OldPath(), NewPath());
    EXPECT_FALSE(fs::exists(NewPath()));
    EXPECT_TRUE(fs::is_directory(OldPath()));
    EXPECT_EQ(LogCount(), 0u);
}

}  // namespace
