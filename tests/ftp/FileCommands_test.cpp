// File and directory commands on a real folder: permissions per command,
// replies, RNFR/RNTO pairing, SIZE with wildcards, MDTM reading and setting,
// SITE CHMOD/PSWD and unique names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "accounts/Profiles.h"
#include "core/Settings.h"
#include "ftp/FileCommands.h"
#include "support/Sandbox.h"

using namespace filecommands;

namespace {

// Each test gets a fresh sandbox with two roots, "all" and "ro". The fixture also saves the global
// settings, because several tests change MDTM flags that would otherwise leak into later tests.
class FileCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown writes this copy back, so a test that changes MDTM settings leaves them as it
        // found them.
        m_saved = *GetSettings();
        m_box.Write("all/a.txt", "hello");
        m_box.Write("all/sub/b.txt", "12345678");
        m_box.Write("ro/r.txt", "read only");
        // Root "all" gets the mask 0x9F and root "ro" gets only AllowDownload. Write commands
        // against /ro are therefore expected to fail with the permission reply, while SIZE and
        // MDTM reads there still succeed.
        m_roots = {{"all", m_box.File("all"), 0x9F}, {"ro", m_box.File("ro"), AllowDownload}};
    }
    void TearDown() override { *GetSettings() = m_saved; }

    CPathContext Context() { return CPathContext{m_roots, false, m_current}; }

    CSandbox m_box;
    std::vector<VirtualDirectory> m_roots;
    // Relative arguments such as "a.txt" resolve against this folder, so they land in the "all"
    // root.
    std::string m_current = "/all";
    CRegistrySettings m_saved;
};

// Checks the disk directly, so a test can confirm a command's effect independently of its reply
// text.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The order matters: "new" is created, then refused on a second create, then removed, and a.txt is
// deleted last.
TEST_F(FileCommandsTest, PermissionsAndRepliesPerCommand) {
    EXPECT_EQ(HandleMKD(Context(), "new"), "257 \"/all/new\"directory created\r\n");
    EXPECT_TRUE(Exists(m_box.File("all/new")));
    // The root allows creation, as the first MKD showed, so an existing folder gets the generic
    // refusal rather than the permission reply.
    EXPECT_EQ(HandleMKD(Context(), "new"), "550 Access denied\r\n") << "already there";
    EXPECT_EQ(HandleMKD(Context(), "/ro/x"), "550 User does not have permission\r\n");
    // "/newdir" sits at the virtual top, above every root, so it is rejected as a path rather than
    // for lack of permission.
    EXPECT_EQ(HandleMKD(Context(), "/newdir"), "550 Invalid Path\r\n") << "names no root";
    // Starting from /all, two levels up climbs above the virtual top.
    EXPECT_EQ(HandleMKD(Context(), "../../x"), "550 Invalid Path\r\n");

    EXPECT_EQ(HandleRMD(Context(), "new"), "250 Directory successfully removed\r\n");
    // sub still holds b.txt, so the removal itself fails.
    EXPECT_EQ(HandleRMD(Context(), "sub"), "550 Access denied\r\n") << "not empty";
    EXPECT_EQ(HandleRMD(Context(), "/ro"), "550 User does not have permission\r\n");

    EXPECT_EQ(HandleDELE(Context(), "/ro/r.txt"), "550 User does not have permission\r\n");
    EXPECT_TRUE(Exists(m_box.File("ro/r.txt")));
    // The virtual top "/" counts as a permission refusal, not a path error.
    EXPECT_EQ(HandleDELE(Context(), "/"), "550 User does not have permission\r\n");
    EXPECT_EQ(HandleDELE(Context(), "missing.txt"), "550 Access denied\r\n");
    EXPECT_EQ(HandleDELE(Context(), "a.txt"), "250 File successfully deleted\r\n");
    EXPECT_FALSE(Exists(m_box.File("all/a.txt")));
}

// from carries the RNFR source to the following RNTO. The test shows a refused RNFR leaves it
// empty and a successful RNTO consumes it.
TEST_F(FileCommandsTest, RenamePairs) {
    std::string from;
    EXPECT_EQ(HandleRNTO(Context(), "x", from), "400 RNTO requires a valid previous RNFR\r\n");
    EXPECT_EQ(HandleRNFR(Context(), "/ro/r.txt", from), "550 User does not have permission\r\n");
    EXPECT_TRUE(from.empty());

    EXPECT_EQ(HandleRNFR(Context(), "a.txt", from), "350 Rename from accepted. Waiting for RNTO\r\n");
    EXPECT_EQ(HandleRNTO(Context(), "c.txt", from), "250 file renamed\r\n");
    EXPECT_EQ(m_box.Read("all/c.txt"), "hello");
    EXPECT_EQ(HandleRNTO(Context(), "d.txt", from), "400 RNTO requires a valid previous RNFR\r\n")
        << "each RNTO needs its own RNFR";

    EXPECT_EQ(HandleRNFR(Context(), "ghost.txt", from), "550 File not found\r\n") << "nothing to rename";
    EXPECT_EQ(HandleRNTO(Context(), "e.txt", from), "400 RNTO requires a valid previous RNFR\r\n");
    EXPECT_EQ(HandleRNFR(Context(), "c.txt", from), "350 Rename from accepted. Waiting for RNTO\r\n");
    EXPECT_EQ(HandleRNTO(Context(), "/newroot", from), "553 Invalid Path\r\n") << "names no root";
    // The refused RNTO left c.txt where it was.
    EXPECT_EQ(m_box.Read("all/c.txt"), "hello");

    // Replacing an existing file needs the delete permission of the target.
    m_roots[0].Permissions = AllowRename;
    EXPECT_EQ(HandleRNFR(Context(), "c.txt", from), "350 Rename from accepted. Waiting for RNTO\r\n");
    // With AllowRename alone, an existing target blocks the rename, and b.txt keeps its 8 bytes.
    EXPECT_EQ(HandleRNTO(Context(), "sub/b.txt", from), "550 User requires delete permission to replace the file\r\n");
    EXPECT_EQ(m_box.Read("all/sub/b.txt"), "12345678");
    m_roots[0].Permissions = AllowRename | AllowDelete;
    EXPECT_EQ(HandleRNFR(Context(), "c.txt", from), "350 Rename from accepted. Waiting for RNTO\r\n");
    // Once AllowDelete is added, the rename overwrites b.txt, which now holds "hello".
    EXPECT_EQ(HandleRNTO(Context(), "sub/b.txt", from), "250 file renamed\r\n");
    EXPECT_EQ(m_box.Read("all/sub/b.txt"), "hello");
}

// The reply is the byte count: "hello" gives 5, and "read only" gives 9.
TEST_F(FileCommandsTest, Size) {
    EXPECT_EQ(HandleSIZE(Context(), "a.txt"), "213 5\r\n");
    EXPECT_EQ(HandleSIZE(Context(), "/ro/r.txt"), "213 9\r\n") << "no permission needed";
    // Only b.txt matches in sub, so its 8 bytes are reported.
    EXPECT_EQ(HandleSIZE(Context(), "sub/*.txt"), "213 8\r\n") << "a wildcard matches the first entry";
    EXPECT_EQ(HandleSIZE(Context(), "sub/*.bin"), "550 Size failed: Invalid path\r\n");
    EXPECT_EQ(HandleSIZE(Context(), "/"), "550 Size failed: Invalid path\r\n") << "the top holds folders only";
    EXPECT_EQ(HandleSIZE(Context(), "sub"), "550 Size failed: Invalid path\r\n") << "a folder has no size";
    EXPECT_EQ(HandleSIZE(Context(), "/ro"), "550 Size failed: Invalid path\r\n");
    EXPECT_EQ(HandleSIZE(Context(), "nothing"), "550 Size failed: Invalid path\r\n");
    // Escaping above the top gets the same reply as a missing file.
    EXPECT_EQ(HandleSIZE(Context(), "/../x"), "550 Size failed: Invalid path\r\n");
}

// UTC is on so stamps read back exactly as sent whatever the local zone is. Access-time setting is
// off, so only the modification time changes.
TEST_F(FileCommandsTest, MdtmReadsAndSetsTimes) {
    GetSettings()->SetMDTMUsesUTC(1);
    GetSettings()->SetMDTMSetModifyTime(1);
    GetSettings()->SetMDTMSetAccessTime(0);
    // A 14-digit YYYYMMDDHHMMSS stamp followed by a space means set, and the next call reads the
    // same stamp back.
    EXPECT_EQ(HandleMDTM(Context(), "20080102030405 a.txt"), "213 Date/Time set\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "a.txt"), "213 20080102030405\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "20090101 a.txt"), "213 Date/Time set\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "a.txt"), "213 20090101000000\r\n") << "8 digits mean midnight";

    // Month 13 is refused.
    EXPECT_EQ(HandleMDTM(Context(), "20081301 a.txt"), "550 MDTM failed: Invalid argument\r\n");
    // April has 30 days, so the day is checked against its month.
    EXPECT_EQ(HandleMDTM(Context(), "20080431 a.txt"), "550 MDTM failed: Invalid argument\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "a.txt"), "213 20090101000000\r\n") << "a refused stamp changes nothing";

    // 9 digits before the space: the whole argument is a path.
    EXPECT_EQ(HandleMDTM(Context(), "200801020 a.txt"), "550 MDTM failed: Invalid path\r\n");
    // The virtual top reports a fixed stamp instead of a file time.
    EXPECT_EQ(HandleMDTM(Context(), "/"), "213 19790101000000\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "20080102 /"), "553 Setting the date/time on the root not allowed\r\n");

    // Without MDTMSetModifyTime the modification time stays.
    GetSettings()->SetMDTMSetModifyTime(0);
    // The reply still says the time was set, yet the read-back shows the 2009 stamp kept.
    EXPECT_EQ(HandleMDTM(Context(), "20100101 a.txt"), "213 Date/Time set\r\n");
    EXPECT_EQ(HandleMDTM(Context(), "a.txt"), "213 20090101000000\r\n");
}

// Every case on a.txt starts from mode 0604. A refused case must leave 0604 in place, so any
// partial change would show up.
TEST_F(FileCommandsTest, SiteChmodTakesStrictOctalModesAndWholeNames) {
    m_box.Write("all/name with spaces.txt", "s");
    m_box.Write("all/quoted name.txt", "q");
    // Masking with 07777 keeps the set-id and sticky bits in the comparison. If stat fails, the
    // zeroed struct yields 0.
    auto mode = [&](const std::string& name) {
        struct stat st {};
        ::stat(m_box.File(name).c_str(), &st);
        return st.st_mode & 07777;
    };
    ASSERT_EQ(::chmod(m_box.File("all/a.txt").c_str(), 0604), 0);
    // Each row gives the text after SITE, the expected reply, and the file whose mode is checked
    // afterwards with the expected mode. 501 marks a malformed mode or a missing path; 550 marks a
    // target that is missing, lacks the upload right, or is the top. Names with spaces are taken
    // whole, and quotes are stripped.
    const struct {
        const char* argument;
        const char* reply;
        const char* file;  // checked afterwards, when set
        unsigned mode;
    } cases[] = {
        {"chmod abc a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},
        {"chmod 12 a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},
        {"chmod 8888 a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},
        {"chmod 4755 a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},  // no set-id from outside
        {"chmod 01777 a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},
        {"chmod 64a a.txt", "501 Permissions not changed\r\n", "all/a.txt", 0604},
        {"chmod 644", "501 Permissions not changed\r\n", nullptr, 0},
        {"chmod", "501 Permissions not changed\r\n", nullptr, 0},
        {"chmod 0644 a.txt", "200 Permissions changed\r\n", "all/a.txt", 0644},
        {"CHMOD 640 a.txt", "200 Permissions changed\r\n", "all/a.txt", 0640},
        {"chmod 600 name with spaces.txt", "200 Permissions changed\r\n", "all/name with spaces.txt", 0600},
        {"chmod 604 \"quoted name.txt\"", "200 Permissions changed\r\n", "all/quoted name.txt", 0604},
        {"chmod 0751 sub", "200 Permissions changed\r\n", "all/sub", 0751},
        {"chmod 644 missing", "550 Permissions not changed\r\n", nullptr, 0},
        {"chmod 644 /ro/r.txt", "550 Permissions not changed\r\n", nullptr, 0},  // no upload right
        {"chmod 755 /", "550 Permissions not changed\r\n", nullptr, 0},
        {"help",
         "214-The following SITE commands are recognized:\r\n CHMOD <sp> mode <sp> pathname\r\n"
         " PSWD <sp> old-password <sp> new-password\r\n HELP\r\n214 Help OK.\r\n",
         nullptr, 0},
        {"helpme", "502 Unknown site command\r\n", nullptr, 0},
    };
    for (const auto& c : cases) {
        // The account name is "u" and both flags are off, as for the local account in the PSWD
        // test.
        EXPECT_EQ(HandleSITE(Context(), "u", false, false, c.argument), c.reply) << c.argument;
        if (c.file) {
            EXPECT_EQ(mode(c.file), c.mode) << c.argument;
        }
    }
}

// Changing times takes the upload right, and the roots of an account are
// neither renamed, moved over nor removed.
TEST_F(FileCommandsTest, TimesAndRootsNeedTheirRights) {
    GetSettings()->SetMDTMUsesUTC(1);
    GetSettings()->SetMDTMSetModifyTime(1);
    // An empty reply marks a case where only the "213 " prefix is checked.
    const struct {
        const char* command;
        const char* argument;
        const char* reply;
    } cases[] = {
        {"MDTM", "20080102030405 /ro/r.txt", "550 User does not have permission\r\n"},
        {"MDTM", "20080102030405 /ro", "553 Setting the date/time on the root not allowed\r\n"},
        {"MDTM", "20080102030405 /all", "553 Setting the date/time on the root not allowed\r\n"},
        {"MDTM", "20080102030405 /", "553 Setting the date/time on the root not allowed\r\n"},
        {"MDTM", "20080102030405 a.txt", "213 Date/Time set\r\n"},
        {"MDTM", "/ro/r.txt", ""},  // reading needs no right
        {"RNFR", "/all", "550 User does not have permission\r\n"},
        {"RNFR", "/", "550 User does not have permission\r\n"},
        {"RMD", "/all", "550 User does not have permission\r\n"},
        {"DELE", "/all", "550 User does not have permission\r\n"},
        {"RNTO", "/all", "550 User does not have permission\r\n"},
        {"RNTO", "/", "550 User does not have permission\r\n"},
        {"RNTO", "/ro", "550 User does not have permission\r\n"},
    };
    // Each case gets a fresh from, so every RNTO case first needs its own RNFR.
    for (const auto& c : cases) {
        std::string from, reply;
        const std::string command = c.command;
        if (command == "MDTM") {
            reply = HandleMDTM(Context(), c.argument);
            // The stamp of r.txt depends on when the sandbox wrote it, so only the success prefix
            // is checked.
            if (*c.reply == '\0') {
                // rfind at position 0 works as a starts-with test.
                EXPECT_EQ(reply.rfind("213 ", 0), 0u) << reply;
                continue;
            }
        } else if (command == "RNFR") {
            reply = HandleRNFR(Context(), c.argument, from);
        } else if (command == "RMD") {
            reply = HandleRMD(Context(), c.argument);
        } else if (command == "DELE") {
            reply = HandleDELE(Context(), c.argument);
        } else {
            // ASSERT stops the test here, since without a pending source RNTO would only return
            // the 400 reply and test nothing.
            ASSERT_EQ(HandleRNFR(Context(), "a.txt", from), "350 Rename from accepted. Waiting for RNTO\r\n");
            reply = HandleRNTO(Context(), c.argument, from);
        }
        EXPECT_EQ(reply, c.reply) << c.command << " " << c.argument;
    }
    // All refusals left the tree intact, and the accepted MDTM only changed a.txt's time.
    EXPECT_TRUE(Exists(m_box.File("all/a.txt")));
    EXPECT_TRUE(Exists(m_box.File("all/sub/b.txt")));
    EXPECT_TRUE(Exists(m_box.File("ro/r.txt")));

    // In single-root mode "/" is the root folder itself.
    const std::string top = "/";
    std::vector<VirtualDirectory> one = {m_roots[0]};
    // With only "all" in single-root mode, "/" maps onto that root folder, which stays protected.
    CPathContext single{one, true, top};
    std::string from;
    EXPECT_EQ(HandleRNFR(single, "/", from), "550 User does not have permission\r\n");
    EXPECT_EQ(HandleRMD(single, "/"), "550 User does not have permission\r\n");
    EXPECT_EQ(HandleMDTM(single, "20080102030405 /"), "553 Setting the date/time on the root not allowed\r\n");
    EXPECT_TRUE(Exists(m_box.File("all")));
}

TEST_F(FileCommandsTest, SitePswdChangesOnlyLocalAccounts) {
    // The profile store is a shared singleton, so it is cleared before and after the test.
    CProfiles& profiles = CProfiles::GetInstance();
    profiles.ClearProfiles();
    // bob's password is "old"; the remaining constructor arguments are not relied on here.
    profiles.AddProfile(UserProfile("bob", "old", false, -1, false, false));
    // A wrong old password is refused.
    EXPECT_EQ(HandleSITE(Context(), "bob", false, false, "pswd wrong new"), "550 Password not changed\r\n");
    // With the third argument set, even the correct pair is refused.
    EXPECT_EQ(HandleSITE(Context(), "bob", true, false, "pswd old new"), "550 Password not changed\r\n");
    EXPECT_EQ(HandleSITE(Context(), "bob", false, true, "pswd old new"), "550 Password not changed\r\n")
        << "an anonymous session changes no password";
    // The verb is matched case-insensitively, and the change is confirmed by validating "new".
    EXPECT_EQ(HandleSITE(Context(), "bob", false, false, "PSWD old new"), "200 Password changed\r\n");
    UserProfile changed;
    EXPECT_TRUE(profiles.ValidatePassword("bob", "new", changed));
    profiles.ClearProfiles();
}

// Two calls in a row must give different names, and each created file must exist on disk.
TEST_F(FileCommandsTest, UniqueNamesAreNeverReused) {
    std::string first, second;
    ASSERT_TRUE(CreateUniqueFile(m_box.File("all"), first));
    ASSERT_TRUE(CreateUniqueFile(m_box.File("all"), second));
    EXPECT_NE(first, second);
    const std::regex shape(".*/unq[0-9A-F]{4}\\.TMP");
    EXPECT_TRUE(std::regex_match(first, shape)) << first;
    EXPECT_TRUE(Exists(first));
    // A folder that does not exist makes creation fail.
    EXPECT_FALSE(CreateUniqueFile(m_box.File("no/such/folder"), first));
}

}  // namespace
