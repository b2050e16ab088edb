// Machine-readable listings and modification times: the fact formatting and
// time stamps on their own, then MLST, OPTS MLST, MLSD's refusals, MFMT and
// MFCT over a real control connection.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "ftp/MachineListing.h"
#include "platform/SystemAccounts.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

TEST(MachineListingTest, TimeStamps) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
        long nanos;
    } cases[] = {
        {"20200102030405", true, 1577934245, 0},
        {"20200102030405.5", true, 1577934245, 500000000},
        {"20200102030405.250", true, 1577934245, 250000000},
        {"20200102030405.123456789", true, 1577934245, 123456789},
        {"19700101000000", true, 0, 0},
        {"20240229235959", true, 1709251199, 0},
        {"20230229000000", false, 0, 0},  // no 29 February that year
        {"20201301000000", false, 0, 0},
        {"20200431000000", false, 0, 0},
        {"20200102240000", false, 0, 0},
        {"20200102030460", false, 0, 0},
        {"2020010203040", false, 0, 0},
        {"202001020304050", false, 0, 0},
        {"20200102030405.", false, 0, 0},
        {"20200102030405.1234567890", false, 0, 0},
        {"20200102030405,5", false, 0, 0},
        {"2020-1-02030405", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        timespec when{};
        EXPECT_EQ(mlsx::ParseTime(c.text, when), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(when.tv_sec, c.seconds) << c.text;
        EXPECT_EQ(when.tv_nsec, c.nanos) << c.text;
    }
    EXPECT_EQ(mlsx::FormatTime(1577934245, 0), "20200102030405");
    EXPECT_EQ(mlsx::FormatTime(1577934245, 999999), "20200102030405") << "under a millisecond";
    EXPECT_EQ(mlsx::FormatTime(1577934245, 250000000), "20200102030405.250");
    EXPECT_EQ(mlsx::FormatTime(1577934245, 7000000), "20200102030405.007");
}

TEST(MachineListingTest, PermissionLettersFollowTheMask) {
    using mlsx::EntryKind;
    struct Case {
        EntryKind kind;
        uint32_t mask;
        bool removable;
        const char* letters;
    } cases[] = {
        {EntryKind::File, 0x9F, true, "adfrw"},
        {EntryKind::File, AllowDownload, true, "r"},
        {EntryKind::File, AllowUpload, true, ""},  // replacing or appending also deletes
        {EntryKind::File, AllowUpload | AllowDelete, true, "adw"},
        {EntryKind::File, AllowRename, true, "f"},
        {EntryKind::File, 0x9F, false, "arw"},
        {EntryKind::Directory, 0x9F, true, "cdeflmp"},
        {EntryKind::Directory, 0, true, "el"},
        {EntryKind::Directory, 0x9F, false, "celmp"},  // a root folder stays
        {EntryKind::Directory, AllowDirectoryCreation, true, "elm"},
        {EntryKind::CurrentDirectory, AllowUpload, true, "cel"},
        {EntryKind::ParentDirectory, AllowDelete, true, "delp"},
        {EntryKind::Link, 0x9F, true, "df"},
        {EntryKind::Link, AllowDownload, true, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mlsx::PermissionLetters(c.kind, c.mask, c.removable), c.letters)
            << static_cast<int>(c.kind) << " mask " << c.mask << (c.removable ? "" : " root");
}

TEST(MachineListingTest, FactsAndTheirSelection) {
    FileFindData entry;
    entry.name = "a.txt";
    entry.mode = S_IFREG | 0640;
    entry.size = 1234;
    entry.lastWrite = 1577934245;
    entry.device = 0x801;
    entry.inode = 0xabc;
    mlsx::CFactSubject file{mlsx::EntryKind::File, &entry, AllowDownload, true};
    EXPECT_EQ(mlsx::FormatFacts(file, mlsx::SupportedFacts(false), false),
              "type=file;size=1234;modify=20200102030405;perm=r;unique=801Uabc;unix.mode=0640;");
    EXPECT_EQ(mlsx::FormatFacts(file, mlsx::FactSize | mlsx::FactPerm, false), "size=1234;perm=r;");
    // Owner facts only while owner look-ups are on; an id with no name gives
    // its number.
    entry.uid = 0;
    entry.gid = 4294967290u;
    EXPECT_EQ(mlsx::FormatFacts(file, mlsx::FactUnixOwner | mlsx::FactUnixGroup, false), "");
    EXPECT_EQ(mlsx::FormatFacts(file, mlsx::FactUnixOwner | mlsx::FactUnixGroup, true),
              "unix.owner=root;unix.group=4294967290;");
    // The virtual root: a type and rights, nothing from a disk.
    mlsx::CFactSubject top{mlsx::EntryKind::Directory, nullptr, 0, false};
    EXPECT_EQ(mlsx::FormatFacts(top, mlsx::SupportedFacts(true), true), "type=dir;perm=el;");

    struct Selection {
        const char* list;
        bool ownerInfo;
        const char* names;
    } selections[] = {
        {"type;size;", false, "type;size;"},
        {"SIZE;Type", false, "type;size;"},
        {"modify;bogus;;perm;", false, "modify;perm;"},
        {"unix.owner;unix.group;unix.mode;", false, "unix.mode;"},
        {"unix.owner;unix.group;", true, "unix.owner;unix.group;"},
        {"", false, ""},
        {"typ;sizes;", false, ""},
    };
    for (const Selection& s : selections)
        EXPECT_EQ(mlsx::FactNames(mlsx::ParseFactSelection(s.list, mlsx::SupportedFacts(s.ownerInfo))), s.names)
            << s.list;
    EXPECT_EQ(mlsx::FeatureLine(mlsx::FactType | mlsx::FactSize, false),
              " MLST type*;size*;modify;perm;unique;unix.mode;\r\n");
    EXPECT_EQ(mlsx::FeatureLine(0xFFFFFFFFu, true),
              " MLST type*;size*;modify*;perm*;unique*;unix.mode*;unix.owner*;unix.group*;\r\n");
}

// The facts of an MLST reply's one entry line, and its name; empty when the
// reply is not "250-...", one line with a leading space, "250 End".
struct MlstReply {
    std::map<std::string, std::string> facts;
    std::string name;
    bool ok = false;
};

MlstReply ParseMlst(const std::string& reply) {
    MlstReply parsed;
    const size_t first = reply.find("\r\n");
    if (reply.rfind("250-", 0) != 0 || first == std::string::npos) return parsed;
    const size_t second = reply.find("\r\n", first + 2);
    if (second == std::string::npos || reply.substr(second + 2) != "250 End\r\n") return parsed;
    const std::string line = reply.substr(first + 2, second - first - 2);
    if (line.empty() || line[0] != ' ') return parsed;
    const size_t space = line.find(' ', 1);
    if (space == std::string::npos) return parsed;
    parsed.name = line.substr(space + 1);
    const std::string facts = line.substr(1, space - 1);
    size_t start = 0;
    while (start < facts.size()) {
        const size_t end = facts.find(';', start);
        if (end == std::string::npos) return parsed;  // every fact ends with ';'
        const std::string fact = facts.substr(start, end - start);
        const size_t eq = fact.find('=');
        if (eq == std::string::npos) return parsed;
        parsed.facts[fact.substr(0, eq)] = fact.substr(eq + 1);
        start = end + 1;
    }
    parsed.ok = true;
    return parsed;
}

std::string ModifyOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "no such file";
    return mlsx::FormatTime(st.st_mtime, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

class MachineListingCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Started());
        const CSandbox& box = m_server.Sandbox();
        box.Write("ftp/pub/.hidden", "secret\n");
        box.Write("ftp/pub/sub/inner.txt", "inner\n");
        std::filesystem::create_symlink("/etc/hostname", box.File("ftp/pub/outside"));
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server.Address(), m_server.Port()));
    }
    std::string Pub(const std::string& name) const { return m_server.FtpRoot() + "/pub/" + name; }

    CFtpTestServer m_server;
    CFtpTestClient m_client;
};

TEST_F(MachineListingCommandsTest, MlstDescribesOneEntry) {
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    struct Case {
        const char* command;
        const char* name;  // the entry line's name
        const char* type;
        const char* perm;
        std::string onDisk;  // "" for the virtual root
    } cases[] = {
        {"MLST /pub/readme.txt", "/pub/readme.txt", "file", "adfrw", Pub("readme.txt")},
        {"MLST /pub/sub", "/pub/sub", "dir", "cdeflmp", Pub("sub")},
        {"MLST /pub/sub/../sub/inner.txt", "/pub/sub/inner.txt", "file", "adfrw", Pub("sub/inner.txt")},
        {"MLST /pub", "/pub", "dir", "celmp", Pub("")},  // a root folder cannot go
        {"MLST /pub/.hidden", "/pub/.hidden", "file", "adfrw", Pub(".hidden")},
        {"MLST /pub/outside", "/pub/outside", "OS.unix=symlink", "df", ""},
        {"MLST /", "/", "dir", "el", ""},
        {"MLST", "/", "dir", "el", ""},
    };
    for (const Case& c : cases) {
        const std::string reply = m_client.Command(c.command);
        const MlstReply parsed = ParseMlst(reply);
        ASSERT_TRUE(parsed.ok) << c.command << ": " << reply;
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), std::string("250-Listing ") + c.name) << c.command;
        EXPECT_EQ(parsed.name, c.name) << c.command;
        EXPECT_EQ(parsed.facts.at("type"), c.type) << c.command;
        EXPECT_EQ(parsed.facts.at("perm"), c.perm) << c.command;
        if (c.onDisk.empty()) continue;
        struct stat st {};
        ASSERT_EQ(::stat(c.onDisk.c_str(), &st), 0) << c.onDisk;
        EXPECT_EQ(parsed.facts.at("modify"), ModifyOf(c.onDisk)) << c.command;
        EXPECT_EQ(parsed.facts.count("size"), S_ISREG(st.st_mode) ? 1u : 0u) << c.command;
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(parsed.facts.at("size"), std::to_string(st.st_size)) << c.command;
        }
    }
    for (const char* missing : {"MLST /pub/nothing.txt", "MLST /nowhere", "MLST /pub/sub/inner.txt/x"})
        EXPECT_EQ(m_client.Command(missing), "550 Path does not exist\r\n") << missing;

    // After CWD a relative name is taken from there; the reply names the
    // whole path.
    EXPECT_EQ(m_client.Command("CWD /pub/sub"), "250 Change directory ok\r\n");
    EXPECT_EQ(ParseMlst(m_client.Command("MLST inner.txt")).name, "/pub/sub/inner.txt");
    EXPECT_EQ(ParseMlst(m_client.Command("MLST")).facts["type"], "dir");
}

// The anonymous account (single root "pub", download only) may not see
// hidden entries nor change times.
TEST_F(MachineListingCommandsTest, RightsOfADownloadOnlyAccount) {
    ASSERT_TRUE(m_client.Login("anonymous", "guest@"));
    EXPECT_EQ(ParseMlst(m_client.Command("MLST /readme.txt")).facts["perm"], "r");
    EXPECT_EQ(ParseMlst(m_client.Command("MLST /sub")).facts["perm"], "el");
    EXPECT_EQ(ParseMlst(m_client.Command("MLST /")).facts["perm"], "el");
    EXPECT_EQ(m_client.Command("MLST /.hidden"), "550 Path does not exist\r\n");

    const std::string before = ModifyOf(Pub("readme.txt"));
    EXPECT_EQ(m_client.Command("MFMT 20200102030405 /readme.txt"), "550 User does not have permission\r\n");
    EXPECT_EQ(m_client.Command("MFMT 20200102030405 /sub"), "550 User does not have permission\r\n");
    EXPECT_EQ(ModifyOf(Pub("readme.txt")), before) << "nothing changed";
}

TEST_F(MachineListingCommandsTest, OptsMlstChoosesTheFacts) {
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    const std::string all = " MLST type*;size*;modify*;perm*;unique*;unix.mode*;\r\n MFMT\r\n211 End\r\n";
    std::string feat = m_client.Command("FEAT");
    EXPECT_EQ(feat.substr(feat.size() - all.size()), all) << feat;

    struct Case {
        const char* command;
        const char* reply;
        const char* mlstLine;  // the entry line of "MLST /pub/readme.txt" after it
    } cases[] = {
        {"OPTS MLST type;size;", "200 MLST OPTS type;size;\r\n", " type=file;size=6; /pub/readme.txt"},
        {"opts mlst Perm;bogus;TYPE;", "200 MLST OPTS type;perm;\r\n", " type=file;perm=adfrw; /pub/readme.txt"},
        {"OPTS MLST unix.owner;size;", "200 MLST OPTS size;\r\n", " size=6; /pub/readme.txt"},
        {"OPTS MLST", "200 MLST OPTS\r\n", "  /pub/readme.txt"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_client.Command(c.command), c.reply);
        EXPECT_EQ(m_client.Command("MLST /pub/readme.txt"),
                  std::string("250-Listing /pub/readme.txt\r\n") + c.mlstLine + "\r\n250 End\r\n")
            << "after " << c.command;
    }
    EXPECT_EQ(m_client.Command("OPTS MLST size;modify;"), "200 MLST OPTS size;modify;\r\n");
    feat = m_client.Command("FEAT");
    EXPECT_NE(feat.find(" MLST type;size*;modify*;perm;unique;unix.mode;\r\n"), std::string::npos) << feat;

    // A new login starts with every fact again.
    EXPECT_EQ(m_client.Command("REIN"), "220 User information flushed\r\n");
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    feat = m_client.Command("FEAT");
    EXPECT_EQ(feat.substr(feat.size() - all.size()), all) << feat;

    // With owner look-ups on, the owner and group are offered too.
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        GetSettings()->SetGetOwnerGroupInfo(1);
    }
    feat = m_client.Command("FEAT");
    EXPECT_NE(feat.find(" MLST type*;size*;modify*;perm*;unique*;unix.mode*;unix.owner*;unix.group*;\r\n"),
              std::string::npos)
        << feat;
    const MlstReply parsed = ParseMlst(m_client.Command("MLST /pub/readme.txt"));
    std::string owner, group;
    ASSERT_TRUE(platform::FileOwnerGroup(Pub("readme.txt"), owner, group));
    EXPECT_EQ(parsed.facts.at("unix.owner"), owner);
    EXPECT_EQ(parsed.facts.at("unix.group"), group);
}

TEST_F(MachineListingCommandsTest, MlsdRefusalsComeBeforeTheDataConnection) {
    struct Case {
        const char* command;
        const char* reply;
    } beforeLogin[] = {
        {"MLSD", "500 Not logged in\r\n"},
        {"MLST", "500 Not logged in\r\n"},
        {"OPTS MLST type;", "500 Not logged in\r\n"},
        {"MFMT 20200102030405 /pub/readme.txt", "500 Not logged in\r\n"},
    };
    for (const Case& c : beforeLogin) EXPECT_EQ(m_client.Command(c.command), c.reply) << c.command;
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    const Case cases[] = {
        {"MLSD /pub/readme.txt", "501 Path is not a directory\r\n"},
        {"MLSD /pub/nothing", "550 Path does not exist\r\n"},
        {"MLSD /nowhere", "550 Path does not exist\r\n"},
        {"MLSD /pub/outside", "550 Path does not exist\r\n"},  // a link out of the root
        {"MLSD /pub", "425 Use PORT, EPRT, PASV or EPSV first.\r\n"},
        {"MLSD", "425 Use PORT, EPRT, PASV or EPSV first.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(m_client.Command(c.command), c.reply) << c.command;
}

TEST_F(MachineListingCommandsTest, MfmtSetsTheModificationTime) {
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    struct Case {
        const char* command;
        const char* reply;
        std::string onDisk;       // whose time it sets ("" when refused)
        const char* modify;       // what MLST then says
    } cases[] = {
        {"MFMT 20200102030405 /pub/readme.txt", "213 Modify=20200102030405; /pub/readme.txt\r\n", Pub("readme.txt"),
         "20200102030405"},
        {"MFMT 20210304050607.250 sub/inner.txt", "213 Modify=20210304050607.250; sub/inner.txt\r\n",
         Pub("sub/inner.txt"), "20210304050607.250"},
        {"MFMT 19991231235959 /pub/sub", "213 Modify=19991231235959; /pub/sub\r\n", Pub("sub"), "19991231235959"},
        {"MFMT 20200102030405 /pub/with space.txt", "213 Modify=20200102030405; /pub/with space.txt\r\n",
         Pub("with space.txt"), "20200102030405"},
    };
    m_server.Sandbox().Write("ftp/pub/with space.txt", "x");
    EXPECT_EQ(m_client.Command("CWD /pub"), "250 Change directory ok\r\n");
    for (const Case& c : cases) {
        EXPECT_EQ(m_client.Command(c.command), c.reply);
        EXPECT_EQ(ModifyOf(c.onDisk), c.modify) << c.command;
    }
    EXPECT_EQ(ParseMlst(m_client.Command("MLST sub/inner.txt")).facts["modify"], "20210304050607.250");

    // Bad input is refused and changes nothing.
    const std::string before = ModifyOf(Pub("readme.txt"));
    const Case refused[] = {
        {"MFMT 20201301000000 /pub/readme.txt", "501 Invalid time value\r\n", "", ""},
        {"MFMT 2020010203040 /pub/readme.txt", "501 Invalid time value\r\n", "", ""},
        {"MFMT 20200102030405. /pub/readme.txt", "501 Invalid time value\r\n", "", ""},
        {"MFMT yesterday /pub/readme.txt", "501 Invalid time value\r\n", "", ""},
        {"MFMT 20200102030405", "501 Syntax error in parameters or arguments.\r\n", "", ""},
        {"MFMT", "501 Syntax error in parameters or arguments.\r\n", "", ""},
        {"MFMT 20200102030405 /pub/nothing.txt", "550 MFMT failed: Invalid path\r\n", "", ""},
        {"MFMT 20200102030405 /pub/outside", "550 MFMT failed: Invalid path\r\n", "", ""},
        {"MFMT 20200102030405 /pub", "553 Setting the date/time on the root not allowed\r\n", "", ""},
        {"MFMT 20200102030405 /", "553 Setting the date/time on the root not allowed\r\n", "", ""},
        {"MFCT 20200102030405 /pub/readme.txt", "502 Creation times cannot be set on this system\r\n", "", ""},
    };
    for (const Case& c : refused) EXPECT_EQ(m_client.Command(c.command), c.reply);
    EXPECT_EQ(ModifyOf(Pub("readme.txt")), before);
    EXPECT_EQ(m_client.Command("NOOP"), "200 NOOP command received\r\n");
}

}  // namespace
