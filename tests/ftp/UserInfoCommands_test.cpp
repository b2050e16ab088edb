// HELP, STAT, ALLO, CLNT, AVBL and HOST over a real control connection:
// their replies before and after login, the session status, listings over
// the control connection (rights, hidden entries, names that would break the
// reply's lines) and the free space against the file system's own figure.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

// Tests the informational commands by sending lines over a control connection and comparing the
// replies. InfoStep pairs a command line with its full expected reply. The fixture's Run sends a
// list of them in order, so later steps see the state that earlier ones left. ReplyLines splits a
// multi-line reply at each CRLF for tests that check its first and last lines and search the lines
// between. SetUp starts a server and connects without logging in, so each test picks when to log
// in, and some tests add accounts and clients to check rights.
struct InfoStep {
    const char* line;
    std::string reply;
};

std::vector<std::string> ReplyLines(const std::string& reply) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Anything after the last CRLF is dropped. For example "214-a\r\n214 b\r\n" gives {"214-a",
    // "214 b"}, and an empty reply gives no lines.
    for (size_t end; (end = reply.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(reply.substr(start, end - start));
    return lines;
}

class UserInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CFtpTestServer>();
        ASSERT_TRUE(m_server->Started());
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server->Address(), m_server->Port()));
    }
    void Run(const std::vector<InfoStep>& steps) {
        for (const auto& step : steps) EXPECT_EQ(m_client.Command(step.line), step.reply) << step.line;
    }
    std::unique_ptr<CFtpTestServer> m_server;
    CFtpTestClient m_client;
};

TEST_F(UserInfoTest, RepliesBeforeAndAfterLogin) {
    // Before login, HELP, CLNT and HOST are answered, while STAT, ALLO, AVBL and SITE are refused.
    // HOST rejects an underscore, a leading hyphen, an empty label and an unbracketed IPv6
    // address. It accepts a bracketed IPv6 address, an IPv4 address and a name with or without a
    // trailing dot.
    Run({
        {"HELP NOOP", "214 Syntax: NOOP\r\n"},
        {"help retr", "214 Syntax: RETR <sp> pathname\r\n"},
        {"HELP XYZZY", "502 Unknown command XYZZY.\r\n"},
        {"CLNT ExampleClient 1.0", "200 Noted.\r\n"},
        {"CLNT", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST bad_name.example", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST -lead.example", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST a..b", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST ::1", "501 Syntax error in parameters or arguments.\r\n"},
        {"HOST [::1]", "220 Host accepted\r\n"},
        {"HOST 127.0.0.1", "220 Host accepted\r\n"},
        {"HOST ftp.example.com.", "220 Host accepted\r\n"},
        {"HOST ftp.example.com", "220 Host accepted\r\n"},
        {"STAT", "500 Not logged in\r\n"},
        {"STAT /pub", "500 Not logged in\r\n"},
        {"ALLO 100", "500 Not logged in\r\n"},
        {"AVBL", "500 Not logged in\r\n"},
        {"SITE HELP", "500 Not logged in\r\n"},
    });
    const std::string help = m_client.Command("HELP");
    const std::vector<std::string> lines = ReplyLines(help);
    ASSERT_GE(lines.size(), 3u) << help;
    EXPECT_EQ(lines.front(), "214-The following commands are recognized:");
    EXPECT_EQ(lines.back(), "214 Help OK.");
    // Requiring a space on both sides keeps a word from matching inside a longer command name.
    for (const char* word : {"ABOR", "ALLO", "AVBL", "CLNT", "HASH", "HELP", "HOST", "MFMT", "MLSD", "MLST", "RANG", "RETR", "STAT", "XPWD"})
        EXPECT_NE(help.find(std::string(" ") + word + " "), std::string::npos) << word << " in " << help;
    // Every line between the first and the last starts with a space, so none of them can be read
    // as a reply code line that ends the reply.
    for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i][0], ' ') << lines[i];

    ASSERT_TRUE(m_client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    Run({
        {"HOST ftp.example.com", "503 HOST is only accepted before login\r\n"},
        {"ALLO 100", "202 ALLO command ignored.\r\n"},
        {"ALLO", "202 ALLO command ignored.\r\n"},
        {"HELP STAT", "214 Syntax: STAT [<sp> pathname]\r\n"},
        {"CLNT Other", "200 Noted.\r\n"},
    });
    // A new login may name its site again.
    EXPECT_EQ(m_client.Command("REIN").substr(0, 3), "220");
    // HOST after login was refused with 503, and REIN reopens the window for it.
    EXPECT_EQ(m_client.Command("HOST other.example"), "220 Host accepted\r\n");
    // The text looked for is that of the first CLNT, sent before login, not the later CLNT Other.
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& line) {
        return line.text.find("Client software: ExampleClient 1.0") != std::string::npos;
    })) << "CLNT is logged";
}

TEST_F(UserInfoTest, StatusOfTheSession) {
    EXPECT_EQ(m_client.Command("HOST files.example"), "220 Host accepted\r\n");
    EXPECT_EQ(m_client.Command("CLNT tester"), "200 Noted.\r\n");
    ASSERT_TRUE(m_client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    EXPECT_EQ(m_client.Command("TYPE I"), "200 Type Binary\r\n");
    EXPECT_EQ(m_client.Command("OPTS HASH CRC32"), "200 CRC32\r\n");
    const std::string status = m_client.Command("STAT");
    const std::vector<std::string> lines = ReplyLines(status);
    ASSERT_GE(lines.size(), 3u) << status;
    EXPECT_EQ(lines.front(), "211-FTP server status:");
    EXPECT_EQ(lines.back(), "211 End of status");
    const std::vector<std::string> wanted = {
        " Connected from 127.0.0.1",
        " Host: files.example",
        " Logged in as alice",
        " Client: tester",
        " TYPE: BINARY, STRUcture: File, MODE: Stream",
        " Control connection is plain text",
        " Data connections are plain text (PROT C)",
        " HASH algorithm: CRC32",
    };
    // The wanted lines may appear in any order; only their presence is checked.
    for (const auto& line : wanted)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << " in " << status;
    // USER, PASS, TYPE, OPTS and STAT itself, after HOST and CLNT.
    EXPECT_NE(status.find(" Session: 7 commands, 0 data transfers completed, 0 failed, connected for "),
              std::string::npos)
        << status;
}

TEST_F(UserInfoTest, StatOfAPathListsOverTheControlConnection) {
    m_server->Sandbox().Write("ftp/pub/.hidden", "h");
    m_server->Sandbox().Write("ftp/pub/123 numbered.txt", "n");
    // A name with a line break in it must not end the reply early.
    m_server->Sandbox().Write("ftp/pub/evil\r\n213 End of status", "e");
    ASSERT_TRUE(m_client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));

    const std::string listing = m_client.Command("STAT /pub");
    const std::vector<std::string> lines = ReplyLines(listing);
    ASSERT_GE(lines.size(), 2u) << listing;
    EXPECT_EQ(lines.front(), "213-Status of /pub:");
    EXPECT_EQ(lines.back(), "213 End of status");
    // find returns the first match, so this holds only if the first "\r\n213 " is the final end
    // line. That line is 2 bytes of CRLF, 17 of "213 End of status" and 2 more of CRLF, 21 in all,
    // so the name holding a line break did not end the reply early.
    EXPECT_EQ(listing.find("\r\n213 "), listing.size() - 21) << "one end line: " << listing;
    EXPECT_TRUE(m_client.Quiet(200)) << "nothing after the end";
    // A name counts as listed when a middle line starts with - or d, a file or directory mode, and
    // ends in a space and then the name. For the name with the line break, only its first part,
    // evil, is looked for.
    auto listed = [&](const std::string& name) {
        for (size_t i = 1; i + 1 < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
                line[line.size() - name.size() - 1] == ' ' && (line[0] == '-' || line[0] == 'd'))
                return true;
        }
        return false;
    };
    for (const char* name : {"readme.txt", "sub", ".hidden", "123 numbered.txt", "evil"})
        EXPECT_TRUE(listed(name)) << name << " in " << listing;

    // The long line of one file.
    const std::vector<std::string> one = ReplyLines(m_client.Command("STAT -l /pub/readme.txt"));
    // The three lines are the header, the entry and the end line.
    ASSERT_EQ(one.size(), 3u);
    std::istringstream fields(one[1]);
    std::string mode, links, owner, group, size;
    // The fields are read like an ls long line, ending with the size, which is 6 for readme.txt.
    fields >> mode >> links >> owner >> group >> size;
    EXPECT_EQ(mode[0], '-');
    EXPECT_EQ(size, "6");
    // " readme.txt" is 11 characters, so the entry has to end in the bare name after a space.
    EXPECT_EQ(one[1].substr(one[1].size() - 11), " readme.txt");

    // A path outside the roots is refused. A pattern that matches nothing still gets a header and
    // an end line, with no entries between them.
    const std::vector<InfoStep> refusals = {
        {"STAT /nowhere", "550 Invalid Path\r\n"},
        {"STAT /pub/none*", "213-Status of /pub/none*:\r\n213 End of status\r\n"},
    };
    Run(refusals);

    // The top of a multi-root account lists its roots.
    const std::string roots = m_client.Command("STAT /");
    EXPECT_NE(roots.find(" pub\r\n"), std::string::npos) << roots;
    EXPECT_NE(roots.find(" Incoming\r\n"), std::string::npos) << roots;

    // Hidden entries need the right to see them, as in LIST.
    UserProfile viewer("viewer", "pw", 0, -1, 0, 0);
    // viewer is granted only AllowDownload on pub, so it sees readme.txt but not .hidden.
    viewer.AddDirectory("pub", m_server->FtpRoot() + "/pub", AllowDownload);
    m_server->AddAccount(viewer);
    CFtpTestClient other;
    ASSERT_TRUE(other.ConnectAndGreet(m_server->Address(), m_server->Port()));
    ASSERT_TRUE(other.Login("viewer", "pw"));
    const std::string seen = other.Command("STAT /pub");
    EXPECT_NE(seen.find(" readme.txt\r\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find(".hidden"), std::string::npos) << seen;
}

TEST_F(UserInfoTest, AvailableSpaceWhereTheAccountMayUpload) {
    ASSERT_TRUE(m_client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    struct statvfs space {};
    ASSERT_EQ(::statvfs((m_server->FtpRoot() + "/pub").c_str(), &space), 0);
    // f_bavail times f_frsize is the space, in bytes, free to unprivileged users. Doubles match
    // the strtod parse of the reply.
    const double expected = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
    // All three paths are compared with the figure for /pub, so the test expects them on the same
    // file system.
    for (const char* line : {"AVBL /pub", "AVBL /pub/sub", "AVBL /Incoming"}) {
        const std::string reply = m_client.Command(line);
        ASSERT_EQ(reply.substr(0, 4), "213 ") << line << ": " << reply;
        const double reported = std::strtod(reply.c_str() + 4, nullptr);
        // Other programs write to the same file system meanwhile.
        EXPECT_NEAR(reported, expected, 256.0 * 1024 * 1024) << line;
    }
    EXPECT_EQ(m_client.Command("CWD /pub"), "250 Change directory ok\r\n");
    EXPECT_EQ(m_client.Command("AVBL").substr(0, 4), "213 ");
    // / is the parent of the roots, so it gets Invalid Path. readme.txt and a missing name both
    // get Not a directory.
    Run({
        {"AVBL /", "550 Invalid Path\r\n"},
        {"AVBL /nowhere", "550 Invalid Path\r\n"},
        {"AVBL /pub/readme.txt", "550 Not a directory\r\n"},
        {"AVBL /pub/missing", "550 Not a directory\r\n"},
    });

    CFtpTestClient anonymous;
    ASSERT_TRUE(anonymous.ConnectAndGreet(m_server->Address(), m_server->Port()));
    ASSERT_TRUE(anonymous.Login(CFtpTestServer::kAnonymous, "guest@example.com"));
    // The anonymous session has no upload right in its current directory, so AVBL there is refused
    // on rights rather than answered.
    EXPECT_EQ(anonymous.Command("AVBL"), "550 User does not have upload permission\r\n");
}

}  // namespace
