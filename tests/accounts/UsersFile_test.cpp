// Conversion of the older users file versions (4 to 8) to version 9, the
// backup it leaves, and the versions it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "UsersFileBytes.h"
#include "accounts/Profiles.h"
#include "accounts/UsersFile.h"
#include "support/Sandbox.h"

namespace fs = std::filesystem;
using namespace bytes;

namespace {

// The exact text that GetErrorText must return after a refused conversion; it is compared in full.
const char kTooOld[] =
    "Unable to convert old profile file. Conversion failed. Your version of Vantrell may be to old to convert the "
    "profiles file.";

// Sorted, so in a folder holding the users file and its backup, "users.pro" comes first, because
// it is a prefix of the backup's name, and the backup is at index 1.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the conversion with another folder as the current one, to show that
// nothing is written there.
class Conversion : public ::testing::Test {
protected:
    // The sandbox becomes the current folder, so any file written relative to it would show up in
    // TearDown's check.
    void SetUp() override {
        m_oldCwd = fs::current_path();
        fs::current_path(m_elsewhere.Path());
    }
    // The current folder is restored before the check, and the sandbox it pointed to must still be
    // empty.
    void TearDown() override {
        fs::current_path(m_oldCwd);
        EXPECT_TRUE(FilesIn(m_elsewhere.Path()).empty()) << "the current folder is not the users file's folder";
    }
    std::string UsersPath() const { return m_box.File("users.pro"); }

    // Converts `content`, checks the result against `expected` and the backup
    // against the original.
    void ExpectConversion(const std::string& content, const std::string& expected) {
        m_box.Write("users.pro", content);
        // ConvertUsersFile returns 0 on success; any other code stops this case and prints the
        // stored error text.
        ASSERT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();
        EXPECT_EQ(m_box.Read("users.pro"), expected);
        auto names = FilesIn(m_box.Path());
        // Exactly two names means the temporary file was removed or renamed away, and only one
        // backup was made.
        ASSERT_EQ(names.size(), 2u) << "the users file and its backup, no temporary file";
        EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(users\.pro\.\d{4}_\d{2}_\d{2}_\d{6}\.backup)")))
            << names[1];
        EXPECT_EQ(m_box.Read(names[1]), content) << "the backup is the old file as it was";
        // The backup is deleted so that the next call in a loop again finds only two files.
        fs::remove(m_box.File(names[1]));
    }

    CSandbox m_box;
    CSandbox m_elsewhere;
    fs::path m_oldCwd;
    CProfiles m_profiles;
};

}  // namespace

TEST(UsersFile, BackupNameCarriesTheLocalTime) {
    // With TZ set to UTC and tzset called, local time equals UTC, so the expected names do not
    // depend on the machine's zone.
    CScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(usersfile::BackupName("/srv/vantrell/users.pro", 1700000000),
              "/srv/vantrell/users.pro.2023_11_14_221320.backup");
    // 3600 * 9 + 60 * 5 + 7 = 32707 seconds past midnight, which shows up as 090507 in the name.
    EXPECT_EQ(usersfile::BackupName("users.pro", 946684800 + 3600 * 9 + 60 * 5 + 7),
              "users.pro.2000_01_01_090507.backup");
}

TEST_F(Conversion, Version4TakesTheAccountPermissionsIntoEveryDirectory) {
    // 1 and 0x100 are both nonzero, so upload and delete count as granted; version 4 kept these
    // per account, and the converted file writes the same word, 0x0A, on every directory of that
    // account.
    const uint32_t uploadAndDelete[5] = {1, 0, 0, 0x100, 0};
    const std::string oldFile = Version(4) +
                                Header4("olduser", "pw4", 0, 2, uploadAndDelete) + Dir4("pub", "/srv/pub") +
                                Dir4("incoming", "/srv/in") + Header4("anon4", "", 1, 0, uploadAndDelete);
    // Versions without a max-logins field come out with -1, and the plain-text passwords, even the
    // empty one, become SHA-1 digests.
    const std::string expected = Version(9) + Header9("olduser", DigestOf("pw4"), 0, 2, -1, 0, 0) +
                                 Dir("pub", "/srv/pub", 0x0A) + Dir("incoming", "/srv/in", 0x0A) +
                                 Header9("anon4", DigestOf(""), 1, 0, -1, 0, 0);
    ExpectConversion(oldFile, expected);

    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0);
    UserProfile out;
    EXPECT_TRUE(m_profiles.ValidatePassword("olduser", "pw4", out)) << "the plain password was hashed";
}

TEST_F(Conversion, Version4FlagsMapOneByOne) {
    struct Case {
        int slot;  // position in the five values: upload, download, rename, delete, create
        uint32_t bit;
    } const cases[] = {{0, AllowUpload}, {1, AllowDownload}, {2, AllowRename}, {3, AllowDelete},
                       {4, AllowDirectoryCreation}};
    std::string oldFile = Version(4);
    std::string expected = Version(9);
    for (const auto& c : cases) {
        uint32_t flags[5] = {0, 0, 0, 0, 0};
        // Only the top bit is set, which shows that any nonzero value counts as granted; each slot
        // must turn on exactly its own permission bit and no other.
        flags[c.slot] = 0x80000000u;
        std::string name = "user" + std::to_string(c.slot);
        oldFile += Header4(name, "abc", 0, 1, flags) + Dir4("d", "/d");
        expected += Header9(name, DigestOf("abc"), 0, 1, -1, 0, 0) + Dir("d", "/d", c.bit);
    }
    ExpectConversion(oldFile, expected);
}

TEST_F(Conversion, Version6HasOneVersionWordAndNothingAfterTheLastAccount) {
    // Version 6 headers carry two trailing bytes that the conversion drops, and the file ends
    // right after the last header.
    const std::string oldFile = Version(6) + Header6("one", "abc", 0, 1) + Dir("/", "/home/one", 0x1F) +
                                Header6("two", "", 1, 0);
    const std::string expected = Version(9) + Header9("one", DigestOf("abc"), 0, 1, -1, 0, 0) +
                                 Dir("/", "/home/one", 0x1F) + Header9("two", DigestOf(""), 1, 0, -1, 0, 0);
    ExpectConversion(oldFile, expected);
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0);
    EXPECT_EQ(m_profiles.GetProfileList().size(), 2u);
}

TEST_F(Conversion, OtherOldVersionsKeepTheirFields) {
    // A 128-byte name fills version 7's whole field; version 9 keeps 127 bytes and a terminating
    // NUL, so one character is lost.
    const std::string name128(128, 'n');
    struct Case {
        const char* what;
        std::string oldFile;
        std::string expected;
    } const cases[] = {
        {"version 5", Version(5) + Header5("five", "secret", 1, 1) + Dir("d", "/d", 0x83),
         Version(9) + Header9("five", DigestOf("secret"), 1, 1, -1, 0, 0) + Dir("d", "/d", 0x83)},
        {"version 7, 128-byte name", Version(7) + Header7(name128, DigestOf("abc"), 0, 1, 4) + Dir("d", "/d", 1),
         Version(9) + Header9(std::string(127, 'n'), DigestOf("abc"), 0, 1, 4, 0, 0) + Dir("d", "/d", 1)},
        {"version 8", Version(8) + Header8("eight", DigestOf("abc"), 1, 0, -1, 1) + Header8("x", "", 0, 0, 2, 0),
         Version(9) + Header9("eight", DigestOf("abc"), 1, 0, -1, 1, 0) + Header9("x", "", 0, 0, 2, 0, 0)},
        {"no accounts", Version(8), Version(9)},
        {"trailing fragment", Version(7) + Header7("a", "", 0, 0, 1) + std::string(100, 'z'),
         Version(9) + Header9("a", "", 0, 0, 1, 0, 0)},
        {"missing directory record",  // the count is kept; the load then reports the file as corrupt
         Version(6) + Header6("cut", "", 0, 2) + Dir("only", "/only", 1),
         Version(9) + Header9("cut", DigestOf(""), 0, 2, -1, 0, 0) + Dir("only", "/only", 1)},
    };
    // Versions 7 and 8 already hold digests, which are copied unchanged (the empty digest of "x"
    // stays 20 zero bytes); bytes after the last account are dropped; a directory count larger
    // than the records present is copied as it stands.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectConversion(c.oldFile, c.expected);
    }
}

TEST_F(Conversion, CurrentOrMissingFilesAreLeftAlone) {
    // A missing file counts as nothing to convert: the result is 0 and no file is created.
    EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 0);
    EXPECT_FALSE(fs::exists(UsersPath())) << "conversion does not create the file";

    const std::string current = Version(9) + Header9("a", "", 0, 0, -1, 0, 0);
    m_box.Write("users.pro", current);
    // A version 9 file is left byte for byte unchanged and gets no backup.
    EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 0);
    EXPECT_EQ(m_box.Read("users.pro"), current);
    EXPECT_EQ(FilesIn(m_box.Path()), std::vector<std::string>{"users.pro"});
}

TEST_F(Conversion, UnknownVersionsAreRefusedAndLoadRefusesThemToo) {
    struct Case {
        const char* what;
        std::string content;
    } const cases[] = {
        {"version 3", Version(3) + std::string(300, 'a')},
        {"version 10", Version(10) + Header9("a", "", 0, 0, -1, 0, 0)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_box.Write("users.pro", c.content);
        // Conversion refuses with 32, and ReadUsersFile then refuses the same file with 8; the
        // file itself is left untouched.
        EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 32);
        EXPECT_EQ(m_profiles.GetErrorText(), kTooOld);
        EXPECT_EQ(m_box.Read("users.pro"), c.content);
        EXPECT_EQ(FilesIn(m_box.Path()), std::vector<std::string>{"users.pro"}) << "no backup, no temporary file";
        EXPECT_EQ(m_profiles.ReadUsersFile(UsersPath()), 8);
    }
}

TEST_F(Conversion, FailuresLeaveTheOldFileInPlace) {
    const std::string oldFile = Version(6) + Header6("one", "abc", 0, 1) + Dir("/", "/home/one", 0x1F);
    m_box.Write("users.pro", oldFile);
    // The temporary file is created in the users file's folder, not in the current one.
    const std::string tempPath = m_box.File("filepro.tmp");

    // The temporary file cannot be created (a folder holds its name).
    ASSERT_EQ(::mkdir(tempPath.c_str(), 0700), 0);
    // A folder blocking the temporary name gives code 1, not 32.
    EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 1);
    EXPECT_EQ(m_profiles.GetErrorText(), "Unable to create temporary profile file. Conversion failed.");
    EXPECT_EQ(m_box.Read("users.pro"), oldFile);
    ASSERT_EQ(::rmdir(tempPath.c_str()), 0);

    // Writing the new file fails (the disk is full).
    if (fs::exists("/dev/full")) {
        // Writes through the link fail with ENOSPC; the file list afterwards shows that the failed
        // conversion also removed the link at the temporary name.
        ASSERT_EQ(::symlink("/dev/full", tempPath.c_str()), 0);
        EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 32);
        EXPECT_EQ(m_profiles.GetErrorText(), std::string("Error Converting old profile : ") + std::strerror(ENOSPC));
        EXPECT_EQ(m_box.Read("users.pro"), oldFile);
        EXPECT_EQ(FilesIn(m_box.Path()), std::vector<std::string>{"users.pro"});
    }

    // The backup name is taken (for every second the conversion may run in).
    const time_t now = std::time(nullptr);
    std::vector<std::string> taken;
    // Seven folders, covering one second before to five seconds after `now`, so the backup name is
    // taken whichever second the conversion reads; the rename then fails with 32, and the
    // temporary file is removed.
    for (time_t t = now - 1; t <= now + 5; ++t) {
        taken.push_back(usersfile::BackupName(UsersPath(), t));
        ASSERT_EQ(::mkdir(taken.back().c_str(), 0700), 0);
    }
    EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 32);
    EXPECT_EQ(m_profiles.GetErrorText(), "Unable to rename old profile file. Conversion failed.");
    EXPECT_EQ(m_box.Read("users.pro"), oldFile);
    EXPECT_FALSE(fs::exists(tempPath));
    for (const auto& name : taken) fs::remove(name);

    // Once the blocking folders are gone, the same file converts and then loads with 0.
    EXPECT_EQ(m_profiles.ConvertUsersFile(UsersPath()), 0) << "and works once the obstacles are gone";
    EXPECT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0);
}
