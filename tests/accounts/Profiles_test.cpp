// Accounts: the profile value, the account list, and loading and saving the
// users file (version 9).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "accounts/Profiles.h"
#include "support/Sandbox.h"
#include "UsersFileBytes.h"

namespace {

std::string DigestString(const UserProfile& p) {
    // The digest is 20 raw bytes. Copying them into a string lets them be compared with
    // bytes::DigestOf.
    return std::string(reinterpret_cast<const char*>(p.GetPasswordDigest().data()), 20);
}

// Three accounts: an anonymous one in simple mode, a local one with two
// directories (one with bits beyond the known flags), and a disabled one
// without directories.
std::string SampleFile() {
    using namespace bytes;
    // Each account is a Header9, followed by exactly as many Dir records as its directory count.
    // Header9's arguments are name, digest, anonymous, directory count, max logins, simple,
    // disabled, as the constructor checks below confirm.
    return Version(9) +
           Header9("anonymous", DigestOf(""), 1, 1, -1, 1, 0) + Dir("/", "/srv/ftp/pub", 0x81) +
           Header9("Alice", DigestOf("secret"), 0, 2, 3, 0, 0) + Dir("/", "/home/alice", 0x9F) +
           Dir("Data", "/srv/data dir/ü", 0x0A | 0x100) +
           Header9("bob", DigestOf("abc"), 0, 0, 0, 0, 1);
}

// Each test works on its own sandbox folder and an initially empty account list.
class ProfilesFile : public ::testing::Test {
protected:
    std::string UsersPath() const { return m_box.File("users.pro"); }
    CSandbox m_box;
    CProfiles m_profiles;
};

}  // namespace

TEST(UserProfile, FreshRecordsAndPasswordDigest) {
    UserProfile empty;
    EXPECT_EQ(empty.GetName(), "");
    EXPECT_EQ(DigestString(empty), std::string(20, '\0'));
    EXPECT_EQ(empty.GetMaxLogins(), -1);
    EXPECT_EQ(empty.GetAnonymous() | empty.GetSimpleDirectories() | empty.GetDisabled() | empty.GetCurrentLogins(), 0);

    // Constructor arguments here: name, password, anonymous, max logins, simple directories,
    // disabled. The password itself is kept only as its digest.
    UserProfile p("carol", "abc", 0, 5, 1, 1);
    EXPECT_EQ(DigestString(p), bytes::DigestOf("abc")) << "SHA-1 of the password bytes, nothing added";
    EXPECT_TRUE(p.PasswordMatches("abc"));
    EXPECT_FALSE(p.PasswordMatches("ABC"));
    EXPECT_FALSE(p.PasswordMatches(""));
    EXPECT_EQ(p.GetMaxLogins(), 5);
    EXPECT_EQ(p.GetSimpleDirectories(), 1);
    EXPECT_EQ(p.GetDisabled(), 1);
    EXPECT_TRUE(p.GetRoots().empty());

    // At zero, DecrementLogins stays at zero. Two increments and one decrement then give 1.
    p.DecrementLogins();
    EXPECT_EQ(p.GetCurrentLogins(), 0) << "a release after a reload must not go negative";
    p.IncrementLogins();
    p.IncrementLogins();
    p.DecrementLogins();
    EXPECT_EQ(p.GetCurrentLogins(), 1);
}

TEST(UserProfile, DirectoriesCollapseByNameCaseInsensitively) {
    UserProfile p;
    p.AddDirectory("Music", "/a", AllowDownload);
    p.AddDirectory("Video", "/b", 0);
    // The name matches "Music" without regard to case. The entry keeps position 0 but takes the
    // new spelling, path and every permission bit, including 0x400.
    p.AddDirectory("MUSIC", "/c", AllowUpload | 0x400);
    ASSERT_EQ(p.GetRoots().size(), 2u);
    EXPECT_EQ(p.GetRoots()[0].Name, "MUSIC") << "replaced in place";
    EXPECT_EQ(p.GetRoots()[0].Path, "/c");
    EXPECT_EQ(p.GetRoots()[0].Permissions, AllowUpload | 0x400u) << "unknown bits are kept";

    VirtualDirectory d;
    EXPECT_TRUE(p.GetDirectory("video", d));
    EXPECT_EQ(d.Path, "/b");
    // Lookup compares whole names: a prefix such as "Vide" does not match.
    EXPECT_FALSE(p.GetDirectory("Vide", d));

    p.RemoveDirectory("music");
    ASSERT_EQ(p.GetRoots().size(), 1u);
    EXPECT_EQ(p.GetRoots()[0].Name, "Video");

    // The copy's directory list is separate, so adding to the copy leaves p with one root.
    UserProfile copy = p;
    copy.AddDirectory("extra", "/x", 0);
    EXPECT_EQ(p.GetRoots().size(), 1u) << "a copy owns its own directories";
    copy.ClearDirectories();
    EXPECT_TRUE(copy.GetRoots().empty());
}

// Only ASCII letters are folded. "\xC9"/"\xE9", "["/"{" and "@"/"`" each differ only in bit 0x20,
// yet none compare equal, so folding that bit alone is not enough. A trailing space or a missing
// last letter also makes names differ.
TEST(Profiles, NamesCompareCaseInsensitivelyForAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } const cases[] = {
        {"alice", "ALICE", true},   {"Alice", "alice", true},   {"alice", "alice ", false},
        {"alic", "alice", false},   {"a1_-z", "A1_-Z", true},   {"\xC9", "\xE9", false},
        {"", "", true},             {"[", "{", false},          {"@", "`", false},
    };
    for (const auto& c : cases) EXPECT_EQ(accounts::NamesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Profiles, AddingAnEqualNameOverwritesInPlace) {
    CProfiles list;
    UserProfile alice("alice", "one", 0, 2, 0, 0);
    alice.AddDirectory("old", "/old", AllowDownload);
    list.AddProfile(alice);
    list.AddProfile(UserProfile("zed", "z", 0, -1, 0, 0));

    UserProfile upper("Alice", "two", 1, 7, 0, 0);
    upper.AddDirectory("new", "/new", AllowUpload);
    // "Alice" equals "alice", so the stored account is replaced at index 0. Its password, limit
    // and directories all come from the new one; the old "old" directory is gone.
    list.AddProfile(upper);

    ASSERT_EQ(list.GetProfileList().size(), 2u);
    const UserProfile& stored = list.GetProfileList()[0];
    EXPECT_EQ(stored.GetName(), "Alice") << "position kept, new spelling taken";
    EXPECT_EQ(stored.GetMaxLogins(), 7);
    ASSERT_EQ(stored.GetRoots().size(), 1u);
    EXPECT_EQ(stored.GetRoots()[0].Name, "new");
    // Equality holds despite a different password, limit and flags. In this case it depends on the
    // name alone, compared without case.
    EXPECT_TRUE(stored == UserProfile("ALICE", "", 0, 0, 0, 0));

    EXPECT_TRUE(list.ProfileExists("aLiCe"));
    UserProfile out;
    EXPECT_TRUE(list.GetProfile("ALICE", out));
    // Comparing with an account named "x" shows the digest depends only on the password.
    EXPECT_EQ(DigestString(out), DigestString(UserProfile("x", "two", 0, 0, 0, 0)));
    EXPECT_FALSE(list.GetProfile("alic", out));

    // Deletion matches without case. An unknown name changes nothing.
    list.DeleteProfile("ZED");
    EXPECT_FALSE(list.ProfileExists("zed"));
    list.DeleteProfile("nobody");
    EXPECT_EQ(list.GetProfileList().size(), 1u);
    list.ClearProfiles();
    EXPECT_TRUE(list.GetProfileList().empty());
}

TEST(Profiles, ValidatePassword) {
    CProfiles list;
    list.AddProfile(UserProfile("alice", "secret", 0, -1, 0, 0));
    list.AddProfile(UserProfile("guest", "whatever", 1, -1, 0, 0));
    UserProfile out;
    // Lookup ignores case, and out receives the stored account with the stored spelling "alice".
    EXPECT_TRUE(list.ValidatePassword("ALICE", "secret", out));
    EXPECT_EQ(out.GetName(), "alice");
    EXPECT_FALSE(list.ValidatePassword("alice", "Secret", out));
    EXPECT_FALSE(list.ValidatePassword("alice", "", out));
    EXPECT_EQ(out.GetName(), "alice") << "the account is copied out even when the password is wrong";
    // An anonymous account is accepted with any password, including an empty one.
    EXPECT_TRUE(list.ValidatePassword("guest", "wrong", out)) << "an anonymous account takes any password";
    EXPECT_TRUE(list.ValidatePassword("guest", "", out));
    UserProfile untouched("keep", "", 0, 0, 0, 0);
    // When no account matches, out is not written.
    EXPECT_FALSE(list.ValidatePassword("nobody", "secret", untouched));
    EXPECT_EQ(untouched.GetName(), "keep");
}

// Loading the sample and saving it gives back the same bytes, including the bit beyond the known
// flags and the non-ASCII path.
TEST_F(ProfilesFile, RoundTripIsByteForByte) {
    const std::string original = SampleFile();
    m_box.Write("users.pro", original);
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();

    const auto& list = m_profiles.GetProfileList();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].GetName(), "anonymous");
    EXPECT_EQ(list[0].GetAnonymous(), 1);
    EXPECT_EQ(list[0].GetSimpleDirectories(), 1);
    EXPECT_EQ(list[0].GetMaxLogins(), -1);
    ASSERT_EQ(list[0].GetRoots().size(), 1u);
    EXPECT_EQ(list[0].GetRoots()[0].Path, "/srv/ftp/pub");
    EXPECT_EQ(list[0].GetRoots()[0].Permissions, AllowDownload | AllowDisplayHidden);

    EXPECT_EQ(list[1].GetName(), "Alice");
    EXPECT_EQ(DigestString(list[1]), bytes::DigestOf("secret"));
    EXPECT_EQ(list[1].GetMaxLogins(), 3);
    ASSERT_EQ(list[1].GetRoots().size(), 2u);
    EXPECT_EQ(list[1].GetRoots()[1].Name, "Data");
    EXPECT_EQ(list[1].GetRoots()[1].Path, "/srv/data dir/ü");
    // 0x0A | 0x100 = 0x10A: the unknown bit survives loading.
    EXPECT_EQ(list[1].GetRoots()[1].Permissions, 0x10Au);

    EXPECT_EQ(list[2].GetName(), "bob");
    EXPECT_EQ(list[2].GetDisabled(), 1);
    EXPECT_EQ(list[2].GetMaxLogins(), 0);
    EXPECT_TRUE(list[2].GetRoots().empty());

    UserProfile out;
    EXPECT_TRUE(m_profiles.ValidatePassword("alice", "secret", out));
    EXPECT_TRUE(m_profiles.ValidatePassword("BOB", "abc", out));

    // The save goes through a ".tmp" file next to the target, which must be gone once the save
    // succeeds.
    ASSERT_EQ(m_profiles.WriteUsersFile(m_box.File("copy.pro")), 0) << m_profiles.GetErrorText();
    EXPECT_EQ(m_box.Read("copy.pro"), original);
    EXPECT_FALSE(std::filesystem::exists(m_box.File("copy.pro.tmp"))) << "no temporary file is left behind";
}

TEST_F(ProfilesFile, SavedRecordsHaveTheirFieldsAtTheirOffsets) {
    UserProfile p("dave", "abc", 1, -1, 1, 1);
    p.AddDirectory("Root", "/data", AllowDownload | AllowDelete);
    m_profiles.AddProfile(p);
    // 40000 does not fit in the two bytes the file keeps for the login limit.
    m_profiles.AddProfile(UserProfile("big", "", 0, 40000, 0, 0));
    ASSERT_EQ(m_profiles.WriteUsersFile(UsersPath()), 0);

    using namespace bytes;
    const std::string expected = Version(9) + Header9("dave", DigestOf("abc"), 1, 1, -1, 1, 1) +
                                 Dir("Root", "/data", 0x09) + Header9("big", DigestOf(""), 0, 0, 32767, 0, 0);
    const std::string written = m_box.Read("users.pro");
    EXPECT_EQ(written, expected);
    ASSERT_GE(written.size(), 4u + 154u);
    // Offset 4 skips the version field. Byte 152 of the first header is the two-byte login limit,
    // so -1 is stored as 0xFFFF.
    EXPECT_EQ(written.substr(4 + 152, 2), "\xFF\xFF") << "unlimited logins are stored as 0xFFFF";

    struct stat st {};
    ASSERT_EQ(::stat(UsersPath().c_str(), &st), 0);
    // Masking with 0777 keeps only permission bits. The saved file is readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "password digests are not for other accounts to read";

    CProfiles reread;
    ASSERT_EQ(reread.ReadUsersFile(UsersPath()), 0);
    UserProfile out;
    ASSERT_TRUE(reread.GetProfile("dave", out));
    EXPECT_EQ(out.GetMaxLogins(), -1);
    ASSERT_TRUE(reread.GetProfile("big", out));
    EXPECT_EQ(out.GetMaxLogins(), 32767) << "a limit beyond 16 bits keeps meaning 'many', not negative";
}

TEST_F(ProfilesFile, LongNamesAndPathsAreCutOnSave) {
    const std::string longName(200, 'n');
    const std::string longDir(300, 'd');
    const std::string longPath = "/" + std::string(299, 'p');
    UserProfile p(longName, "pw", 0, -1, 0, 0);
    p.AddDirectory(longDir, longPath, AllowUpload);
    m_profiles.AddProfile(p);
    ASSERT_EQ(m_profiles.WriteUsersFile(UsersPath()), 0);

    const std::string file = m_box.Read("users.pro");
    // One account with one directory: 4 version bytes + a 158-byte header + a 524-byte directory
    // record.
    ASSERT_EQ(file.size(), 4u + 158u + 524u);
    // The name field is 128 bytes: 127 bytes of name, then a NUL.
    EXPECT_EQ(file.substr(4, 128), std::string(127, 'n') + '\0');
    // A directory record holds a 260-byte name field, then a 260-byte path field. Each keeps at
    // most 259 bytes plus a NUL.
    EXPECT_EQ(file.substr(4 + 158, 260), std::string(259, 'd') + '\0');
    EXPECT_EQ(file.substr(4 + 158 + 260, 260), longPath.substr(0, 259) + '\0');

    CProfiles reread;
    ASSERT_EQ(reread.ReadUsersFile(UsersPath()), 0);
    // The cut name is found even in upper case, while the full 200-byte name no longer exists.
    EXPECT_TRUE(reread.ProfileExists(std::string(127, 'N')));
    EXPECT_FALSE(reread.ProfileExists(longName)) << "only the cut name survives";
    UserProfile out;
    ASSERT_TRUE(reread.GetProfile(std::string(127, 'n'), out));
    ASSERT_EQ(out.GetRoots().size(), 1u);
    EXPECT_EQ(out.GetRoots()[0].Name, std::string(259, 'd'));
    EXPECT_EQ(out.GetRoots()[0].Path.size(), 259u);
}

// A file written by something else may fill a text field to its last byte.
// It reads as what a save writes back: the name's first 127 bytes, a
// folder's first 259, so the accounts in memory are the accounts on disk.
TEST_F(ProfilesFile, FieldsFilledToTheEndReadAsASaveKeepsThem) {
    using namespace bytes;
    // Records whose text fields have no terminating NUL.
    auto fullHeader = [](char last, const std::string& digest, int directories) {
        // The header is built with a 127-byte name, then its NUL slot at byte 127 is overwritten,
        // so the name field holds 128 bytes with no terminator.
        std::string header = Header9(std::string(127, 'n'), digest, 0, directories, -1, 0, 0);
        header[127] = last;
        return header;
    };
    std::string fullDir = Dir(std::string(259, 'd'), "/" + std::string(258, 'p'), AllowDownload);
    // Byte 259 closes the name field and byte 519 the path field. Overwriting both leaves the
    // directory record with no NUL in either field.
    fullDir[259] = 'd';
    fullDir[260 + 259] = 'q';

    // The two names differ only in their 128th byte ('n' against 'm'). Once cut to 127 bytes they
    // are equal.
    m_box.Write("users.pro", Version(9) + fullHeader('n', DigestOf("a"), 1) + fullDir +
                                 fullHeader('m', DigestOf("b"), 0));
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();
    const auto& list = m_profiles.GetProfileList();
    // As with any duplicate, the second record replaces the first, so only one account remains,
    // with digest "b".
    ASSERT_EQ(list.size(), 1u) << "two names equal in what the file can keep are one account";
    EXPECT_EQ(list[0].GetName(), std::string(127, 'n'));
    EXPECT_EQ(DigestString(list[0]), DigestOf("b")) << "the later record wins, as for any duplicate";

    m_box.Write("users.pro", Version(9) + fullHeader('n', DigestOf("a"), 1) + fullDir);
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();
    ASSERT_EQ(m_profiles.GetProfileList().size(), 1u);
    const UserProfile read = m_profiles.GetProfileList()[0];
    ASSERT_EQ(read.GetRoots().size(), 1u);
    EXPECT_EQ(read.GetRoots()[0].Name, std::string(259, 'd'));
    // The path reads as its first 259 bytes. The overwritten 'q' in the last byte of the field is
    // dropped.
    EXPECT_EQ(read.GetRoots()[0].Path, "/" + std::string(258, 'p'));

    // Saved and read again: the same account, the same folder.
    ASSERT_EQ(m_profiles.WriteUsersFile(m_box.File("copy.pro")), 0) << m_profiles.GetErrorText();
    // Reading the saved copy gives the same account and path, so the cut made on load is stable
    // across a save.
    CProfiles reread;
    ASSERT_EQ(reread.ReadUsersFile(m_box.File("copy.pro")), 0) << reread.GetErrorText();
    ASSERT_EQ(reread.GetProfileList().size(), 1u);
    EXPECT_EQ(reread.GetProfileList()[0].GetName(), read.GetName());
    ASSERT_EQ(reread.GetProfileList()[0].GetRoots().size(), 1u);
    EXPECT_EQ(reread.GetProfileList()[0].GetRoots()[0].Path, read.GetRoots()[0].Path);
}

TEST_F(ProfilesFile, MissingFileIsCreatedAndEmptyFileRoundTrips) {
    m_profiles.AddProfile(UserProfile("stale", "", 0, -1, 0, 0));
    // A missing file is created holding only the version field, and the load succeeds. The list is
    // still replaced, so "stale" is gone.
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();
    EXPECT_EQ(m_box.Read("users.pro"), bytes::Version(9));
    EXPECT_TRUE(m_profiles.GetProfileList().empty()) << "a load replaces the list";
    ASSERT_EQ(m_profiles.WriteUsersFile(UsersPath()), 0);
    // Saving an empty list writes only the version field.
    EXPECT_EQ(m_box.Read("users.pro"), bytes::Version(9));
}

TEST_F(ProfilesFile, LoadResetsLoginCountsAndCollapsesDuplicates) {
    using namespace bytes;
    m_box.Write("users.pro", Version(9) + Header9("amy", DigestOf(""), 0, 2, 1, 0, 0) + Dir("a", "/1", 1) +
                                 Dir("A", "/2", 2) + Header9("zoe", DigestOf(""), 0, 0, -1, 0, 0) +
                                 Header9("AMY", DigestOf("abc"), 0, 0, 5, 0, 0));
    // An in-memory "amy" with three current logins, which the load must not carry over.
    UserProfile busy("amy", "", 0, -1, 0, 0);
    busy.SetCurrentLogins(3);
    m_profiles.AddProfile(busy);
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0);
    const auto& list = m_profiles.GetProfileList();
    // "amy" and "AMY" collapse to one account. The later record takes the earlier one's place at
    // index 0, and zoe stays at 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].GetName(), "AMY") << "a later duplicate replaces the earlier one in place";
    EXPECT_EQ(list[0].GetMaxLogins(), 5);
    EXPECT_EQ(list[0].GetCurrentLogins(), 0);
    EXPECT_EQ(list[1].GetName(), "zoe");
}

TEST_F(ProfilesFile, TrailingFragmentIsIgnored) {
    // 100 trailing bytes are shorter than a 158-byte header, so they are ignored.
    m_box.Write("users.pro", SampleFile() + std::string(100, '\x42'));
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0) << m_profiles.GetErrorText();
    EXPECT_EQ(m_profiles.GetProfileList().size(), 3u);
}

TEST_F(ProfilesFile, BadFilesLeaveTheListUntouched) {
    using namespace bytes;
    // The second header announces three directories, but only two follow before the file ends.
    const std::string twoOfThree = Version(9) + Header9("first", DigestOf(""), 0, 0, -1, 0, 0) +
                                   Header9("short", DigestOf(""), 0, 3, -1, 0, 0) + Dir("a", "/a", 1) +
                                   Dir("b", "/b", 1);
    const std::string corrupt =
        "Corrupt user file. Some user's will not be loaded. Recommend deleting the 'users.pro' file.";
    const std::string obsolete = "Unable to read users file. Obsolete version or unrecognized file format.";
    struct Case {
        const char* what;
        std::string content;
        const std::string& text;
    } const cases[] = {
        {"a header announces three directories, two follow", twoOfThree, corrupt},
        {"version 8", Version(8) + Header9("x", "", 0, 0, 0, 0, 0), obsolete},
        {"version 10", Version(10), obsolete},
        {"empty file", "", obsolete},
        {"two bytes", "\x09\x00", obsolete},
    };
    // For each bad file: the result is 8, the matching text is set, the account list keeps its one
    // account and its directory, and the file on disk is not rewritten.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CProfiles list;
        UserProfile kept("kept", "pw", 0, 4, 0, 0);
        kept.AddDirectory("d", "/d", AllowDownload);
        list.AddProfile(kept);
        m_box.Write("bad.pro", c.content);
        EXPECT_EQ(list.ReadUsersFile(m_box.File("bad.pro")), 8);
        EXPECT_EQ(list.GetErrorText(), c.text);
        ASSERT_EQ(list.GetProfileList().size(), 1u);
        EXPECT_EQ(list.GetProfileList()[0].GetName(), "kept");
        EXPECT_EQ(list.GetProfileList()[0].GetRoots().size(), 1u);
        EXPECT_EQ(m_box.Read("bad.pro"), c.content) << "a refused file is not changed";
    }
}

TEST_F(ProfilesFile, UnreadableFolderReportsCreateFailure) {
    // A path below a regular file fails for every user, root included.
    m_box.Write("plain", "x");
    // Creating anything below a regular file fails with ENOTDIR, whatever the privileges of the
    // process.
    const std::string path = m_box.File("plain/users.pro");
    EXPECT_EQ(m_profiles.CreateUsersFile(path), 1);
    EXPECT_EQ(m_profiles.GetErrorText(), std::string("Unable to create users file\t: ") + std::strerror(ENOTDIR));
    // A failed read of a missing file reports the create failure, 1, with the same text.
    EXPECT_EQ(m_profiles.ReadUsersFile(path), 1);
    EXPECT_EQ(m_profiles.GetErrorText(), std::string("Unable to create users file\t: ") + std::strerror(ENOTDIR));
    // A save fails to open its temporary file, giving 2 and the "open" text.
    EXPECT_EQ(m_profiles.WriteUsersFile(path), 2);
    EXPECT_EQ(m_profiles.GetErrorText(), std::string("Unable to open users file : ") + std::strerror(ENOTDIR));

    char small[8];
    // The buffer form keeps size - 1 characters and a NUL: "Unable " is seven characters.
    m_profiles.GetErrorText(small, sizeof(small));
    EXPECT_STREQ(small, "Unable ");
}

// Saving never damages the file it replaces. Each case makes one step of the
// save fail in a way that works for root too: a folder where the temporary
// file goes, a temporary name that leads to a full device, a folder in place
// of the users file.
TEST_F(ProfilesFile, FailedSaveLeavesThePreviousFileWhole) {
    const std::string original = SampleFile();
    m_box.Write("users.pro", original);
    ASSERT_EQ(m_profiles.ReadUsersFile(UsersPath()), 0);
    m_profiles.AddProfile(UserProfile("newcomer", "pw", 0, -1, 0, 0));
    const std::string tempPath = UsersPath() + ".tmp";

    // A folder at the temporary file's path makes opening it fail with EISDIR. The save returns 2,
    // and both the original and the folder stay.
    ASSERT_EQ(::mkdir(tempPath.c_str(), 0700), 0);
    EXPECT_EQ(m_profiles.WriteUsersFile(UsersPath()), 2);
    EXPECT_EQ(m_profiles.GetErrorText(), std::string("Unable to open users file : ") + std::strerror(EISDIR));
    EXPECT_EQ(m_box.Read("users.pro"), original);
    EXPECT_TRUE(std::filesystem::is_directory(tempPath)) << "what was not ours is not removed";
    ASSERT_EQ(::rmdir(tempPath.c_str()), 0);

    if (std::filesystem::exists("/dev/full")) {
        // The temporary path links to /dev/full, so the writes fail with ENOSPC. The save returns
        // 32 and removes the link.
        ASSERT_EQ(::symlink("/dev/full", tempPath.c_str()), 0);
        EXPECT_EQ(m_profiles.WriteUsersFile(UsersPath()), 32);
        EXPECT_EQ(m_profiles.GetErrorText(), std::string("Error Saving User file : ") + std::strerror(ENOSPC));
        EXPECT_EQ(m_box.Read("users.pro"), original) << "a full disk must not cost the accounts";
        // symlink_status checks the link itself. Plain exists would follow it to /dev/full, which
        // always exists.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tempPath)));
    }

    // Root ignores permission bits, so the read-only folder case runs only for other users.
    if (::geteuid() != 0) {
        // With the folder at 0500, no temporary file can be created there, so the save fails at
        // opening (2).
        ASSERT_EQ(::chmod(m_box.Path().c_str(), 0500), 0);
        EXPECT_EQ(m_profiles.WriteUsersFile(UsersPath()), 2);
        EXPECT_EQ(m_box.Read("users.pro"), original);
        ASSERT_EQ(::chmod(m_box.Path().c_str(), 0700), 0);
    }

    m_box.Write("folder.pro/inside", "x");
    // The temporary file can be written, but it cannot replace a non-empty folder, so the save
    // returns 32. The folder's contents stay and the temporary file is removed.
    EXPECT_EQ(m_profiles.WriteUsersFile(m_box.File("folder.pro")), 32);
    EXPECT_EQ(m_profiles.GetErrorText().rfind("Error Saving User file : ", 0), 0u);
    EXPECT_EQ(m_box.Read("folder.pro/inside"), "x");
    EXPECT_FALSE(std::filesystem::exists(m_box.File("folder.pro.tmp")));

    ASSERT_EQ(m_profiles.WriteUsersFile(UsersPath()), 0) << "the save works once the obstacle is gone";
    CProfiles reread;
    ASSERT_EQ(reread.ReadUsersFile(UsersPath()), 0);
    // The three sample accounts plus "newcomer".
    EXPECT_EQ(reread.GetProfileList().size(), 4u);
}

TEST_F(ProfilesFile, TooManyDirectoriesForTheFormatRefuseTheSave) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "adding 32768 directories one by one takes minutes under AddressSanitizer";
#endif
    m_box.Write("users.pro", SampleFile());
    UserProfile huge("huge", "", 0, -1, 0, 0);
    // 32768 directories are more than a save accepts.
    for (int i = 0; i < 32768; ++i) huge.AddDirectory("d" + std::to_string(i), "/x", 0);
    m_profiles.AddProfile(huge);
    // The refusal happens before the users file is replaced, so the file keeps the sample bytes.
    EXPECT_EQ(m_profiles.WriteUsersFile(UsersPath()), 32);
    EXPECT_EQ(m_profiles.GetErrorText(), "Error Saving User file : Too many directories in account huge");
    EXPECT_EQ(m_box.Read("users.pro"), SampleFile());
}

TEST(ProfilesLock, GuardsTheProcessWideList) {
    CProfiles& instance = CProfiles::GetInstance();
    // GetInstance returns the same object on every call.
    EXPECT_EQ(&instance, &CProfiles::GetInstance());
    ProfilesLock lock;
    EXPECT_TRUE(lock.owns_lock());
    // A second lock taken on the same thread succeeds instead of deadlocking, so the lock is
    // reentrant.
    ProfilesLock again;  // the same thread may take it again
    EXPECT_TRUE(again.owns_lock());
}
