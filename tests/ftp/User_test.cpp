// The control connection over a real socket: exact-word dispatch and its
// refusals, the two gates, framing of lines across reads, the line limits,
// the masked PASS log line, QUIT, AUTH with bytes queued behind it, the
// parameter commands and their state, and directory navigation.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/ComMsg.h"
#include "core/UIThread.h"
#include "ftp/User.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

// Drives the FTP control connection end to end. Each UserTest starts a CFtpTestServer and connects
// a CFtpTestClient that reads the greeting and may log in. The test then sends lines, compares
// every reply byte for byte, and checks the server's log lines, log file, posted messages and
// files under its FTP root. Converse runs a script of Exchange pairs in order on one connection,
// so each step sees the state that earlier steps left. UserStateTest instead builds a CUser on one
// end of a socket pair, calls HandleRequest directly, reads the reply off the other end and then
// checks the user's getters.
constexpr char kUnsupported[] = "502 Unrecognized or unsupported command\r\n";
// The whole multi-line FEAT reply: a 211- first line, one feature per line each led by a space,
// and a closing 211 End line, compared as one string, so any added, dropped or reordered feature
// fails every test that sends FEAT.
constexpr char kFeatures[] =
    "211- Additional features supported include:\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n AUTH TLS\r\n AUTH SSL\r\n"
    " PBSZ\r\n PROT\r\n LANG EN*\r\n SITE CHMOD\r\n SITE PSWD\r\n UTF8\r\n MODE Z\r\n EPSV\r\n"
    " HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32\r\n HOST\r\n AVBL\r\n CLNT\r\n"
    " MLST type*;size*;modify*;perm*;unique*;unix.mode*;\r\n MFMT\r\n211 End\r\n";

// One scripted step: the command line to send and the complete reply expected for it, including
// the CRLF that ends each reply line.
struct Exchange {
    std::string line;
    std::string reply;
};

// Sends each line in order on the same connection and compares the whole reply; EXPECT_EQ lets the
// script go on after a mismatch, and the failure message names the line sent so the failing step
// can be found in a long script.
void Converse(CFtpTestClient& client, const std::vector<Exchange>& script) {
    for (const auto& step : script) EXPECT_EQ(client.Command(step.line), step.reply) << "after " << step.line;
}

class UserTest : public ::testing::Test {
protected:
    // Builds a fresh server with the given options and connects the client only once the server
    // reports it started; ConnectAndGreet must succeed before any command is sent.
    void Start(FtpTestServerOptions options = {}) {
        m_server = std::make_unique<CFtpTestServer>(options);
        ASSERT_TRUE(m_server->Started());
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server->Address(), m_server->Port()));
    }
    // Starts a default server and logs in, by default with the multi-root account; the single-root
    // tests pass the other account's name and password.
    void StartLoggedIn(const char* user = CFtpTestServer::kUser, const char* password = CFtpTestServer::kPassword) {
        Start();
        ASSERT_TRUE(m_client.Login(user, password));
    }
    // Collects, in log order, the text of every server log line in the error category; tests use
    // it to count warnings and to show that a close was clean.
    std::vector<std::string> ErrorLines() const {
        std::vector<std::string> errors;
        for (const auto& line : m_server->LogLines())
            if (line.category == CLogInfoMsg::kError) errors.push_back(line.text);
        return errors;
    }

    // Held through a pointer so that Start can build it with per-test options after the fixture
    // itself is constructed.
    std::unique_ptr<CFtpTestServer> m_server;
    CFtpTestClient m_client;
};

TEST_F(UserTest, OnlyExactCommandWordsRunTheirHandlers) {
    StartLoggedIn();
    // Command words are matched whole and without regard to case: a known word with letters added
    // or removed is refused and never runs as the shorter command. The refusal text varies by
    // word, so each expected 502 line is pinned byte for byte, including the doubled space in the
    // replies to PROX and PR. The raw byte line is answered the same as ABOR.
    Converse(m_client, {
                           {"NOOP", "200 NOOP command received\r\n"},
                           {"noop", "200 NOOP command received\r\n"},
                           {"NOOPS", kUnsupported},
                           {"NO", kUnsupported},
                           {"SYST", "215 UNIX Type: L8\r\n"},
                           {"SYSTEM", kUnsupported},
                           {"STAT /pub/none*", "213-Status of /pub/none*:\r\n213 End of status\r\n"},
                           {"STAX", "502 Unrecognized command\r\n"},
                           {"STXX", "502 Unrecognized command\r\n"},
                           {"ST", "502 Unrecognized command\r\n"},
                           {"STOX", kUnsupported},
                           {"STRX", kUnsupported},
                           {"PROX", "502  Unrecognized or unsupported command\r\n"},
                           {"PR", "502  Unrecognized or unsupported command\r\n"},
                           {"AUTHX", kUnsupported},
                           {"AUX", kUnsupported},
                           {"DXYZ readme.txt", kUnsupported},
                           {"HELP NOOP", "214 Syntax: NOOP\r\n"},
                           {"HELPS", kUnsupported},
                           {"ALLO 10", "202 ALLO command ignored.\r\n"},
                           {"ALLOC 10", kUnsupported},
                           {"ABOR", "226 Abort command received\r\n"},
                           {"\xff\xf4\xff\xf2", "226 Abort command received\r\n"},
                           {"ACCT x", "526 Account command unsupported\r\n"},
                           {"RETR readme.txt", "550 Invalid Path\r\n"},  // "/" holds only root names
                           {"EPSV 3", "522 Network protocol not supported, use (1)\r\n"},
                           // Words that once began a handler's letters: the
                           // connection must still be logged in and open.
                           {"UX", kUnsupported},
                           {"QUITTING", kUnsupported},
                           {"REINX", kUnsupported},
                           {"PWD", "257 \"/\" is the current directory\r\n"},
                       });
}

TEST_F(UserTest, ParameterCommandsAnswerByTheirArgument) {
    StartLoggedIn();
    // The reply depends on the argument. TYPE and MODE with no argument give their default reply,
    // and extra words after a known type are ignored. A REST value that is not a number is taken
    // as offset 0, while a negative one is refused. PROT is case-sensitive: lowercase p is refused
    // and uppercase P is accepted.
    Converse(m_client, {
                           {"TYPE A", "200 Type ASCII\r\n"},
                           {"TYPE", "200 Type ASCII\r\n"},
                           {"type a n", "200 Type ASCII\r\n"},
                           {"TYPE L 8", "200 Type ASCII Local Byte size 8\r\n"},
                           {"TYPE i", "200 Type Binary\r\n"},
                           {"TYPE E", "500 Type E unknown\r\n"},
                           {"MODE S", "200 Mode is Stream\r\n"},
                           {"MODE", "200 Mode is Stream\r\n"},
                           {"MODE z", "200 MODE Z ok\r\n"},
                           {"MODE B", "504 Mode B unsupported\r\n"},
                           {"STRU F", "200 File structure set\r\n"},
                           {"STRU r", "500 Record structure not implimented\r\n"},
                           {"STRU P", "500 Page structure not implimented\r\n"},
                           {"STRU X", "500 Structure unknown\r\n"},
                           {"REST 100", "350 Restarting at byte offset 100. Send STOR or RETR to initiate transfer\r\n"},
                           {"REST abc", "350 Restarting at byte offset 0. Send STOR or RETR to initiate transfer\r\n"},
                           {"REST -1", "500 Invalid parameter passed to REST\r\n"},
                           {"OPTS mode z level 5", "200 MODE Z LEVEL set to 5.\r\n"},
                           {"OPTS MODE Z BLOCKSIZE 9", "501 MODE Z BLOCKSIZE is not available.\r\n"},
                           {"OPTS MODE Z LEVEL", "501 Unsupported feature\r\n"},
                           {"OPTS UTF8 ON", "200 UTF8 set to on\r\n"},
                           {"opts utf8 off", "200 UTF8 set to off\r\n"},
                           {"OPTS UTF8 MAYBE", "501 Unsupported feature\r\n"},
                           {"LANG en-US", "200 EN\r\n"},
                           {"LANG fr", "501 Unsupported feature\r\n"},
                           {"PBSZ 1024", "200 PBSZ=0\r\n"},
                           {"PROT p", "504 PROT setting not recognized\r\n"},
                           {"PROT P", "200 PROT P OK, data channel will be secured\r\n"},
                           {"PROT C", "200 Clearing data channel\r\n"},
                           {"FEAT", kFeatures},
                       });
    // A reply that echoes a long argument keeps its line end.
    std::string reply = m_client.Command("TYPE " + std::string(200, 'x'));
    // The 200-byte argument would make the echoing reply longer than this; it is cut to exactly
    // 127 bytes, keeping the 9-byte prefix and still ending in CRLF rather than in argument bytes.
    EXPECT_EQ(reply.size(), 127u);
    EXPECT_EQ(reply.substr(0, 9), "500 Type ");
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
}

TEST_F(UserTest, LoginGateBeforeLogin) {
    // Before login an unknown word such as NOOPS gets the login refusal, not the 502, so the gate
    // acts before the word is looked up. OPTS is gated or passed by its argument: bare OPTS and
    // OPTS MODE Z are refused, while OPTS UTF8 passes.
    Start();
    // What clients send before USER to set up the session passes; anything
    // that reaches files or transfer state waits for the login.
    Converse(m_client, {
                           {"LIST", "500 Not logged in\r\n"},
                           {"\xff\xf4", "500 Not logged in\r\n"},
                           {"CWD /pub", "500 Not logged in\r\n"},
                           {"PWD", "500 Not logged in\r\n"},
                           {"TYPE I", "500 Not logged in\r\n"},
                           {"OPTS MODE Z LEVEL 5", "500 Not logged in\r\n"},
                           {"OPTS", "500 Not logged in\r\n"},
                           {"NOOPS", "500 Not logged in\r\n"},
                           {"NOOP", "200 NOOP command received\r\n"},
                           {"noop", "200 NOOP command received\r\n"},
                           {"SYST", "215 UNIX Type: L8\r\n"},
                           {"LANG", "501 Unsupported feature\r\n"},
                           {"LANG en", "200 EN\r\n"},
                           {"OPTS UTF8 ON", "200 UTF8 set to on\r\n"},
                           {"opts utf8 off", "200 UTF8 set to off\r\n"},
                           {"FEAT", kFeatures},
                           {"PBSZ 0", "200 PBSZ=0\r\n"},
                           {"PROT P", "200 PROT P OK, data channel will be secured\r\n"},
                           {"QUIT", "221 Goodbye\r\n"},
                       });
    // QUIT is served before login too, and the server then closes the socket from its side.
    EXPECT_TRUE(m_client.WaitForClose());
}

// The order lftp opens a session in: LANG and OPTS UTF8 ON before USER.
TEST_F(UserTest, SessionSetUpBeforeLoginThenLogin) {
    Start();
    // FEAT, a bare LANG and OPTS UTF8 all pass before USER, and the UTF8 setting made then does
    // not get in the way of the login that follows.
    Converse(m_client, {
                           {"FEAT", kFeatures},
                           {"LANG", "501 Unsupported feature\r\n"},
                           {"OPTS UTF8 ON", "200 UTF8 set to on\r\n"},
                           {"USER alice", "331 User alice, password please\r\n"},
                           {"PASS secret", "230 Password Ok, User logged in\r\n"},
                           {"PWD", "257 \"/\" is the current directory\r\n"},
                       });
}

TEST_F(UserTest, SecureGateOnASecureOnlyInterface) {
    FtpTestServerOptions options;
    options.requiresSecureControl = true;
    Start(options);
    // With secure control required and no TLS configured, every login step and even NOOP gets 521,
    // and only setup commands such as PBSZ and FEAT pass. AUTH TLS is then refused with 431, which
    // leaves no way to log in, while QUIT still ends the session.
    Converse(m_client, {
                           {"USER alice", "521 Not logged in - Secure authentication required\r\n"},
                           {"PASS secret", "521 Not logged in - Secure authentication required\r\n"},
                           {"NOOP", "521 Not logged in - Secure authentication required\r\n"},
                           {"PBSZ 0", "200 PBSZ=0\r\n"},
                           {"FEAT", kFeatures},
                           {"AUTH TLS", "431 The server is currently not accepting secure connections\r\n"},
                           {"QUIT", "221 Goodbye\r\n"},
                       });
}

TEST_F(UserTest, EveryLineOfARead) {
    StartLoggedIn();
    // Three commands in one send must each be answered, in order, from the one stream of bytes.
    ASSERT_TRUE(m_client.SendRaw("NOOP\r\nSYST\r\nPWD\r\n"));
    EXPECT_EQ(m_client.ReadReply(), "200 NOOP command received\r\n");
    EXPECT_EQ(m_client.ReadReply(), "215 UNIX Type: L8\r\n");
    EXPECT_EQ(m_client.ReadReply(), "257 \"/\" is the current directory\r\n");

    // A line in two reads, the second one well after the first.
    ASSERT_TRUE(m_client.SendRaw("SY"));
    // A fragment with no CRLF is held; Quiet(300) expects that no reply arrives for the partial
    // word.
    EXPECT_TRUE(m_client.Quiet(300));
    ASSERT_TRUE(m_client.SendRaw("ST\r"));
    // A CR alone does not end the line either; the command waits for the LF.
    EXPECT_TRUE(m_client.Quiet(300));
    ASSERT_TRUE(m_client.SendRaw("\n"));
    EXPECT_EQ(m_client.ReadReply(), "215 UNIX Type: L8\r\n");
    // The joined SYST is answered exactly once, so the held pieces must not produce a second
    // reply.
    EXPECT_TRUE(m_client.Quiet(300)) << "answered once";
}

TEST_F(UserTest, LineLimits) {
    Start();
    // A command word of 80 letters is cut to 63 before dispatch.
    const std::string word(80, 'Z');
    // Before login the long word gets the login refusal, yet the CLastCommandMsg that
    // WaitForMessage looks for shows the word was first cut from 80 letters to 63.
    EXPECT_EQ(m_client.Command(word), "500 Not logged in\r\n");
    EXPECT_TRUE(m_server->WaitForMessage([](const CComMsg& m) {
        auto* last = dynamic_cast<const CLastCommandMsg*>(&m);
        return last && last->command == std::string(63, 'Z');
    }));

    // The longest argument is served; the reply that echoes it is cut but
    // keeps its line end.
    const std::string reply = m_client.Command("USER " + std::string(kArgumentBufferSize - 1, 'u'));
    EXPECT_EQ(reply.substr(0, 12), "331 User uuu");
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
    // The echo is bounded at 259 bytes, however long the accepted argument is, and the reply still
    // starts with its code and ends with CRLF.
    EXPECT_LE(reply.size(), 259u);

    // One byte more is answered and dropped with a warning; the connection
    // goes on.
    EXPECT_EQ(m_client.Command("USER " + std::string(kArgumentBufferSize, 'u')), "500 Command line too long.\r\n");
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& l) {
        return l.category == CLogInfoMsg::kError && l.text == "Warning: Improperly formatted FTP message received";
    }));
    EXPECT_EQ(m_client.Command("FEAT"), kFeatures);
}

// Every line that is not served is answered once, the next line is served,
// and nothing of the refused line reaches a reply or the log.
TEST_F(UserTest, RefusedLinesAreAnsweredAndTheNextLineServed) {
    StartLoggedIn();
    const std::string tooLong = "500 Command line too long.\r\n";
    const std::string syntax = "501 Syntax error in parameters or arguments.\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        std::string reply;
    };
    // Any byte below space other than the CRLF ending, and also DEL, makes the line a syntax
    // error. A lone LF ends nothing, so the forged reply text after it stays inside the refused
    // line and is never served as a login.
    const Case cases[] = {
        {"argument too long", "STOR " + std::string(kArgumentBufferSize, 'a') + "\r\n", tooLong},
        {"no line end within the limit", std::string(kReceiveBufferSize + 100, 'A') + "\r\n", tooLong},
        {"bare CR", "CWD a\rb\r\n", syntax},
        {"CR NUL", std::string("MKD a\r\0b\r\n", 10), syntax},
        {"bare LF in the argument", "MKD x\ny\r\n", syntax},
        {"forged reply line", "USER a\nb 230 injected\r\n", syntax},
        {"bare LF in the word", "NO\nOP\r\n", syntax},
        {"NUL", std::string("RETR a\0b\r\n", 10), syntax},
        {"TAB", "DELE a\tb\r\n", syntax},
        {"DEL", "MKD \x7f\r\n", syntax},
        {"escape sequence", "RETR \x1b[2J\r\n", syntax},
    };
    // Each refused line is sent with a NOOP right behind it, so the loop checks that the refusal
    // covers exactly the bad line: one reply for it, then the NOOP reply, with nothing of the bad
    // line carried into the next.
    for (const Case& c : cases) {
        ASSERT_TRUE(m_client.SendRaw(c.bytes + "NOOP\r\n")) << c.name;
        EXPECT_EQ(m_client.ReadReply(), c.reply) << c.name;
        EXPECT_EQ(m_client.ReadReply(), "200 NOOP command received\r\n") << c.name << ": the next line is served";
    }
    // No reply may be left over after all the cases; Unread shows any extra bytes if one is.
    EXPECT_TRUE(m_client.Quiet(200)) << "one answer per line: " << m_client.Unread();
    // The refusals neither logged the session out nor moved the current directory.
    EXPECT_EQ(m_client.Command("PWD"), "257 \"/\" is the current directory\r\n") << "still logged in as alice";

    // Nothing was made of the refused names, and the log never carries them.
    EXPECT_FALSE(std::filesystem::exists(m_server->FtpRoot() + "/pub/x\ny"));
    size_t warnings = 0;
    for (const auto& line : m_server->LogLines()) {
        // The forged reply text must appear in no log line.
        EXPECT_EQ(line.text.find("injected"), std::string::npos) << line.text;
        if (line.text == "Warning: Improperly formatted FTP message received") ++warnings;
    }
    // Exactly one warning per refused line, 11 in all, so no case logs twice or stays silent.
    EXPECT_EQ(warnings, std::size(cases));
}

TEST_F(UserTest, QuotesInPathsAreDoubledIn257Replies) {
    StartLoggedIn();
    // In a 257 reply each quote in the path is doubled, and for MKD the text after the closing
    // quote follows it with no space. The last MKD makes a folder, relative to the current
    // directory, whose name is one quote character; it comes back as a doubled quote just before
    // the closing one.
    Converse(m_client, {
                           {"MKD /pub/say \"hi\"", "257 \"/pub/say \"\"hi\"\"\"directory created\r\n"},
                           {"CWD /pub/say \"hi\"", "250 Change directory ok\r\n"},
                           {"PWD", "257 \"/pub/say \"\"hi\"\"\" is the current directory\r\n"},
                           {"MKD \"", "257 \"/pub/say \"\"hi\"\"/\"\"\"directory created\r\n"},
                       });
    EXPECT_TRUE(std::filesystem::is_directory(m_server->FtpRoot() + "/pub/say \"hi\"/\""));
}

TEST_F(UserTest, BackslashIsPartOfAName) {
    StartLoggedIn();
    // A backslash is kept as a byte of the name and not taken as a separator: the folder is
    // created with it on disk, and PWD echoes it unchanged.
    Converse(m_client, {
                           {"MKD /pub/back\\slash", "257 \"/pub/back\\slash\"directory created\r\n"},
                           {"CWD pub\\..", "550 Path does not exist\r\n"},  // no folder "pub\.." at the top
                           {"CWD /pub/back\\slash", "250 Change directory ok\r\n"},
                           {"PWD", "257 \"/pub/back\\slash\" is the current directory\r\n"},
                           {"CDUP", "250 Change directory ok\r\n"},
                           {"PWD", "257 \"/pub\" is the current directory\r\n"},
                       });
    EXPECT_TRUE(std::filesystem::is_directory(m_server->FtpRoot() + "/pub/back\\slash"));
    // No split into separate back and slash names happened on disk.
    EXPECT_FALSE(std::filesystem::exists(m_server->FtpRoot() + "/pub/back/slash"));
}

// Names up to 255 bytes and paths far beyond 260 bytes work; a longer name
// is refused with a clear answer and makes nothing.
TEST_F(UserTest, LongNamesAndDeepFolders) {
    StartLoggedIn();
    const std::string longest(255, 'n');
    // 255 bytes is the longest single name accepted; one byte more gets a 5xx Invalid Path reply
    // and creates nothing.
    const std::string reply255 = m_client.Command("MKD /pub/" + longest);
    EXPECT_EQ(reply255, "257 \"/pub/" + longest + "\"directory created\r\n");
    const std::string reply256 = m_client.Command("MKD /pub/" + longest + "x");
    EXPECT_EQ(reply256.substr(0, 1), "5") << reply256;
    EXPECT_NE(reply256.find("Invalid Path"), std::string::npos) << reply256;
    // The error_code overload of exists does not throw, so a file system error on the over-long
    // name cannot abort the test.
    std::error_code unused;
    EXPECT_FALSE(std::filesystem::exists(m_server->FtpRoot() + "/pub/" + longest + "x", unused));

    // Down through folders of 200 bytes each until the path on disk is past
    // 1000 bytes; every step is entered and PWD names it whole.
    std::string virtualPath = "/pub";
    ASSERT_EQ(m_client.Command("CWD /pub"), "250 Change directory ok\r\n");
    const std::string folder(200, 'd');
    // Five levels of 200-byte names: the virtual path grows by 201 bytes per level, to 4 + 5 × 201
    // = 1009 bytes, and the physical path adds the FTP root in front, so it passes 1000 bytes.
    for (int depth = 0; depth < 5; ++depth) {
        // MKD is relative to the current directory, and its reply names the full virtual path.
        EXPECT_EQ(m_client.Command("MKD " + folder), "257 \"" + virtualPath + "/" + folder + "\"directory created\r\n");
        EXPECT_EQ(m_client.Command("CWD " + folder), "250 Change directory ok\r\n") << depth;
        virtualPath += "/" + folder;
    }
    EXPECT_GT((m_server->FtpRoot() + virtualPath).size(), 1000u);
    EXPECT_EQ(m_client.Command("PWD"), "257 \"" + virtualPath + "\" is the current directory\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(m_server->FtpRoot() + virtualPath));
    // Leaving the deepest level works at this length too.
    EXPECT_EQ(m_client.Command("CDUP"), "250 Change directory ok\r\n");
}

TEST_F(UserTest, UtfEightNamesAreOrdinaryCharacters) {
    StartLoggedIn();
    // Multi-byte characters pass through MKD unchanged: the reply echoes the same bytes, and the
    // directory on disk carries them.
    EXPECT_EQ(m_client.Command("MKD /pub/Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"),
              "257 \"/pub/Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac\"directory created\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(m_server->FtpRoot() + "/pub/Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"));
}

TEST_F(UserTest, EndlessBytesWithoutLineEndAreDropped) {
    StartLoggedIn();
    const std::string junk(64 * 1024, 'A');
    // 32 sends of 64 KiB each, 2 MiB in all, with no line end anywhere.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(m_client.SendRaw(junk));  // 2 MB
    ASSERT_TRUE(m_client.SendRaw("DELE x\r\nNOOP\r\n"));
    // Because no CRLF comes before it, DELE x belongs to the long line and is never run.
    EXPECT_EQ(m_client.ReadReply(), "500 Command line too long.\r\n") << "answered once, as soon as it is too long";
    EXPECT_EQ(m_client.ReadReply(), "200 NOOP command received\r\n")
        << "the tail of the long line is dropped with it, the next line is served";
    EXPECT_TRUE(m_client.Quiet(200));
    size_t warnings = 0;
    for (const auto& line : ErrorLines())
        if (line == "Warning: Improperly formatted FTP message received") ++warnings;
    // One warning for the whole run, not one per buffer filled.
    EXPECT_EQ(warnings, 1u);
}

TEST_F(UserTest, PasswordsAreMaskedInTheLog) {
    Start();
    EXPECT_EQ(m_client.Command("USER alice"), "331 User alice, password please\r\n");
    // The command words here use mixed case, which shows that masking does not depend on how PASS
    // is spelled.
    EXPECT_EQ(m_client.Command("pass secret"), "230 Password Ok, User logged in\r\n");
    // SITE PSWD carries the old and the new password.
    EXPECT_EQ(m_client.Command("site pswd secret N3wSecret77"), "200 Password changed\r\n");
    EXPECT_EQ(m_client.Command("USER nobody"), "331 User nobody, password please\r\n");
    // A wrong password for another account fails with 530; the longer timeout allows for a slow
    // answer to a failed login.
    EXPECT_EQ(m_client.Command("PaSs TopSecret99", 10000).substr(0, 4), "530 ");
    // Polls until the masked line shows up in the log file, since the file may lag behind the
    // reply.
    ASSERT_TRUE(WaitFor([&] { return m_server->LogFile().find("PASS ***********") != std::string::npos; }));
    const std::string log = m_server->LogFile();
    EXPECT_EQ(log.find("TopSecret99"), std::string::npos) << log;
    // The old password must appear neither at a line end, as in PASS, nor followed by a space, as
    // in SITE PSWD.
    EXPECT_EQ(log.find("secret\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret "), std::string::npos) << log;
    EXPECT_EQ(log.find("N3wSecret77"), std::string::npos) << log;
    EXPECT_NE(log.find("COMMAND [0] SITE PSWD ***********"), std::string::npos) << log;
    EXPECT_NE(log.find("COMMAND [0] PASS ***********"), std::string::npos) << log;
    // The user name is logged in clear; only the password commands are masked.
    EXPECT_NE(log.find("COMMAND [0] USER alice"), std::string::npos) << log;
}

TEST_F(UserTest, QuitSaysGoodbyeAndClosesWithoutError) {
    StartLoggedIn();
    EXPECT_EQ(m_client.Command("QUIT"), "221 Goodbye\r\n");
    EXPECT_TRUE(m_client.WaitForClose());
    // CRemoveUserMsg shows that the server dropped the user after the close.
    EXPECT_TRUE(m_server->WaitForMessage([](const CComMsg& m) { return m.GetKind() == CRemoveUserMsg::kKind; }));
    // gtest builds the streamed message only when the check fails, so front() is called only on a
    // non-empty list.
    EXPECT_TRUE(ErrorLines().empty()) << ErrorLines().front();
    size_t updates = 0;
    // Counts the command updates with status 1 among all posted messages, which includes the USER
    // and PASS that the login sent.
    for (const auto& m : m_server->Messages())
        if (auto* u = dynamic_cast<const CCommandUpdateMsg*>(m.get()); u && u->status == 1) ++updates;
    EXPECT_EQ(updates, 3u) << "USER, PASS and QUIT each report completion";
}

TEST_F(UserTest, PeerCloseIsLoggedAsSystemLine) {
    StartLoggedIn();
    // A close from the client must be logged as an ordinary line for connection 0, not as an
    // error, and the server must then drop the connection.
    m_client.Close();
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& l) {
        return l.text == "The connection was closed by the remote socket" && l.connectionId == 0;
    }));
    EXPECT_TRUE(m_server->WaitForNoConnections());
    EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(UserTest, BytesQueuedBehindAuthAreDiscarded) {
    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureControl = true;
    Start(options);
    // A plaintext command sent along with AUTH must not run inside TLS.
    ASSERT_TRUE(m_client.SendRaw("AUTH TLS\r\nUSER alice\r\n"));
    EXPECT_EQ(m_client.ReadReply(), "234 Authentication method accepted\r\n");
    ASSERT_TRUE(m_client.StartTls());
    // PWD over TLS is still refused, so the queued USER never ran.
    EXPECT_EQ(m_client.Command("PWD"), "500 Not logged in\r\n") << "no USER was accepted";
    // PASS without an accepted USER fails with 530.
    EXPECT_EQ(m_client.Command("PASS secret", 10000).substr(0, 4), "530 ");
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    EXPECT_TRUE(m_server->WaitForMessage([](const CComMsg& m) {
        auto* change = dynamic_cast<const CConnectionChangeMsg*>(&m);
        // A connection-change message reports the control connection as secure.
        return change && change->secure == 1;
    }));
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& l) { return l.text == "SSL connection established"; }));

    // REIN logs out but keeps the connection encrypted; an unsupported AUTH
    // now leaves TLS in place.
    EXPECT_EQ(m_client.Command("REIN"), "220 User information flushed\r\n");
    EXPECT_EQ(m_client.Command("PWD"), "500 Not logged in\r\n");
    EXPECT_EQ(m_client.Command("AUTH KERBEROS"), "532 Authentication protocol unsupported\r\n");
    EXPECT_EQ(m_client.Command("PBSZ 0"), "200 PBSZ=0\r\n");
    EXPECT_EQ(m_client.Command("QUIT"), "221 Goodbye\r\n");
}

TEST_F(UserTest, SecondAuthLeavesTheSessionAlone) {
    FtpTestServerOptions options;
    options.tls = true;
    Start(options);
    EXPECT_EQ(m_client.Command("AUTH TLS"), "234 Authentication method accepted\r\n");
    ASSERT_TRUE(m_client.StartTls());
    // Every AUTH once TLS is up gets 503, whatever the mechanism text or its case; the checks
    // after login show the session still works.
    for (const char* again : {"AUTH TLS", "AUTH SSL", "auth tls-p"})
        EXPECT_EQ(m_client.Command(again), "503 Already using TLS\r\n") << again << " before login";
    ASSERT_TRUE(m_client.Login("alice", "secret"));
    EXPECT_EQ(m_client.Command("AUTH TLS"), "503 Already using TLS\r\n") << "after login";
    Converse(m_client, {
                           {"NOOP", "200 NOOP command received\r\n"},
                           {"CWD pub", "250 Change directory ok\r\n"},
                           {"PWD", "257 \"/pub\" is the current directory\r\n"},
                       });
}

TEST_F(UserTest, FailedHandshakeEndsTheConnection) {
    FtpTestServerOptions options;
    options.tls = true;
    Start(options);
    EXPECT_EQ(m_client.Command("AUTH ssl"), "234 Authentication method accepted\r\n");
    // Plain text arrives where the handshake should be: the 421 is read without TLS, then the
    // server closes and logs an error.
    ASSERT_TRUE(m_client.SendRaw("this is not a TLS client hello\r\n\r\n"));
    EXPECT_EQ(m_client.ReadReply(10000), "421 Unable to negotiate secure connection\r\n");
    EXPECT_TRUE(m_client.WaitForClose());
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& l) {
        return l.category == CLogInfoMsg::kError && l.text == "Unable to establish SSL connection";
    }));
}

TEST_F(UserTest, AuthWithoutTlsOrWithAnUnknownMechanism) {
    Start();
    // With no TLS configured, an unknown mechanism gets 532 and TLS or SSL get 431, and none of
    // these stops a plain login afterward.
    Converse(m_client, {
                           {"AUTH GSSAPI", "532 Authentication protocol unsupported\r\n"},
                           {"AUTH TLS", "431 The server is currently not accepting secure connections\r\n"},
                           {"AUTH SSL", "431 The server is currently not accepting secure connections\r\n"},
                           {"USER alice", "331 User alice, password please\r\n"},
                           {"PASS secret", "230 Password Ok, User logged in\r\n"},
                           {"PWD", "257 \"/\" is the current directory\r\n"},
                       });
}

// Navigation, in the multi-root tree of alice (pub, Incoming) and the
// single-root tree of sam (the whole ftp folder).
TEST_F(UserTest, NavigationInMultiRootMode) {
    StartLoggedIn();
    // Extra folders under pub give CWD and CDUP levels to climb through.
    std::filesystem::create_directories(m_server->FtpRoot() + "/pub/sub/deeper");
    const std::string cwdOk = "250 Change directory ok\r\n";
    const std::string missing = "550 Path does not exist\r\n";
    auto pwd = [](const std::string& path) { return "257 \"" + path + "\" is the current directory\r\n"; };
    // At the top only the account's roots exist: CDUP is refused with 400 and CWD .. with 550.
    // Root names match without regard to case, and PWD keeps the spelling typed. A three-dot part
    // goes up two levels: from /pub that leaves the top, so it is missing, and .../../Incoming
    // from /pub/sub/deeper gives /pub, then /, then /Incoming. X-prefixed forms act like their
    // plain commands.
    Converse(m_client, {
                           {"PWD", pwd("/")},
                           {"CWD INCOMING", cwdOk},
                           {"PWD", pwd("/INCOMING")},
                           {"CWD /", cwdOk},
                           {"CDUP", "400 You are already at the root\r\n"},
                           {"CWD ..", missing},
                           {"CWD /nosuchroot", missing},
                           {"CWD pub\\sub", missing},  // a backslash is part of the name
                           {"CWD pub/sub", cwdOk},
                           {"XPWD", pwd("/pub/sub")},
                           {"CDUP", cwdOk},
                           {"PWD", pwd("/pub")},
                           {"CWD ...", missing},
                           {"XCWD sub/deeper/", cwdOk},
                           {"PWD", pwd("/pub/sub/deeper")},
                           {"CWD .../../Incoming", cwdOk},
                           {"PWD", pwd("/Incoming")},
                           {"CWD /pub/readme.txt", "550 Path is not a directory\r\n"},
                           {"CWD /pub/missing", missing},
                           {"XCUP", cwdOk},
                           {"PWD", pwd("/")},
                           {"CWD /pub/sub/deeper", cwdOk},
                       });
    // The directory goes away under the client: CDUP names the missing parent.
    std::filesystem::remove_all(m_server->FtpRoot() + "/pub/sub");
    // A failed CDUP leaves the current directory as it was, even though that directory is gone.
    Converse(m_client, {
                           {"CDUP", "550 Path does not exist\r\n"},
                           {"PWD", pwd("/pub/sub/deeper")},
                       });
}

TEST_F(UserTest, NavigationInSingleRootMode) {
    StartLoggedIn(CFtpTestServer::kSingleUser, CFtpTestServer::kSinglePassword);
    const std::string cwdOk = "250 Change directory ok\r\n";
    auto pwd = [](const std::string& path) { return "257 \"" + path + "\" is the current directory\r\n"; };
    // In single-root mode /pub/sub is reached by its full path and takes two CDUPs to get back to
    // /; /files and a climb above the root both fail and leave the directory at /incoming.
    Converse(m_client, {
                           {"CDUP", "400 You are already at the root\r\n"},
                           {"CWD /pub/sub", cwdOk},
                           {"PWD", pwd("/pub/sub")},
                           {"CDUP", cwdOk},
                           {"CDUP", cwdOk},
                           {"PWD", pwd("/")},
                           {"CWD incoming", cwdOk},
                           {"CWD /files", "550 Path does not exist\r\n"},
                           {"CWD ../..", "550 Path does not exist\r\n"},
                           {"PWD", pwd("/incoming")},
                       });
}

// A CUser driven directly, on a socket pair, to look at the state that the
// commands leave behind.
class UserStateTest : public ::testing::Test {
protected:
    // The server must start first; the paths the user resolves land under its FTP root.
    void SetUp() override {
        ASSERT_TRUE(m_server.Started());
        int pair[2];
        // pair[0] goes to the user as its control socket, and pair[1] stays with the test for
        // reading replies.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_peer = pair[1];
        ASSERT_TRUE(m_thread.Create());  // never resumed: only its shutdown event is used
        m_user = std::make_unique<CUser>(m_thread);
        ASSERT_TRUE(m_user->Attach(pair[0]));
        // The local address given here is the one GetLocalAddress reports later.
        m_user->Initialize(7, CIPAddress(), CIPAddress("127.0.0.1"), false, false, true);
    }
    void TearDown() override {
        m_user.reset();
        ::close(m_peer);
    }
    // Runs one command and returns the reply it sent.
    std::string Run(std::string command, std::string argument = "") {
        m_user->HandleRequest(command, argument);
        std::string reply;
        char buffer[4096];
        // Reads without blocking until the text ends in CRLF and stops at the first empty read, so
        // a reply that was not yet written, or none at all, comes back short or empty.
        while (reply.size() < 2 || reply.substr(reply.size() - 2) != "\r\n") {
            ssize_t n = ::recv(m_peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        return reply;
    }

    CFtpTestServer m_server;
    CUIThread m_thread{nullptr};
    std::unique_ptr<CUser> m_user;
    int m_peer = -1;
};

TEST_F(UserStateTest, ParametersHoldUntilTheLoginIsReset) {
    Run("USER", "alice");
    ASSERT_EQ(Run("PASS", "secret"), "230 Password Ok, User logged in\r\n");
    EXPECT_TRUE(m_user->GetLoggedIn());
    EXPECT_EQ(m_user->GetRoots().size(), 2u);
    EXPECT_FALSE(m_user->GetSingleRootMode());

    Run("MODE", "Z");
    // Level 99 is stored as given.
    Run("OPTS", "mode z level 99");
    Run("TYPE", "I");
    // 12345678901 is above 2^32 = 4294967296, so the restart offset must hold 64 bits to keep it.
    Run("REST", "12345678901");
    Run("PROT", "P");
    Run("CWD", "pub");
    EXPECT_EQ(m_user->GetTransferMode(), CUser::ModeCompressed);
    EXPECT_EQ(m_user->GetCompressionLevel(), 99);
    EXPECT_EQ(m_user->GetTransferType(), CUser::TypeImage);
    EXPECT_EQ(m_user->GetRestartOffset(), 12345678901ull);
    EXPECT_TRUE(m_user->GetSecureData());
    EXPECT_EQ(m_user->GetCurrentDirectory(), "/pub");

    // Unknown arguments change nothing.
    Run("MODE", "B");
    Run("TYPE", "X");
    EXPECT_EQ(m_user->GetTransferMode(), CUser::ModeCompressed);
    EXPECT_EQ(m_user->GetTransferType(), CUser::TypeImage);

    // REIN resets the login, mode, compression level (back to 8), type, offset, directory, roots
    // and user name.
    EXPECT_EQ(Run("REIN"), "220 User information flushed\r\n");
    EXPECT_FALSE(m_user->GetLoggedIn());
    EXPECT_EQ(m_user->GetTransferMode(), CUser::ModeStream);
    EXPECT_EQ(m_user->GetCompressionLevel(), 8);
    EXPECT_EQ(m_user->GetTransferType(), CUser::TypeASCII);
    EXPECT_EQ(m_user->GetRestartOffset(), 0u);
    EXPECT_EQ(m_user->GetCurrentDirectory(), "/");
    EXPECT_TRUE(m_user->GetRoots().empty());
    EXPECT_EQ(m_user->GetUserName(), "");
    EXPECT_TRUE(m_user->GetSecureData()) << "REIN keeps the protection";
}

TEST_F(UserStateTest, ConnectionDefaultsAndResolvePath) {
    // Before any command, the data endpoint port defaults to 20.
    EXPECT_EQ(m_user->GetDataEndpoint().port, 20);
    EXPECT_EQ(m_user->GetLocalAddress().GetText(), "127.0.0.1");
    EXPECT_EQ(m_user->GetCurrentDirectory(), "/");
    Run("USER", "sam");
    Run("PASS", "s4m");
    // The relative path, with a .. and a trailing slash, is rewritten in place to the clean
    // virtual path, and the physical path under the FTP root is filled in.
    std::string path = "pub/../pub/sub/", physical;
    uint32_t permissions = 0;
    ASSERT_TRUE(m_user->ResolvePath(path, physical, permissions));
    EXPECT_EQ(path, "/pub/sub");
    EXPECT_EQ(physical, m_server.FtpRoot() + "/pub/sub");
    // The entry resolved for the single-root account carries mask 0x9F.
    EXPECT_EQ(permissions, 0x9Fu);
}

TEST_F(UserStateTest, PermissionCodes) {
    struct Case {
        int code;
        uint32_t mask;
        int expected;
    };
    // Each check code tests its own bit of the mask: 0x10 grants directory creation, and 0x8F,
    // which is 0x9F without 0x10, does not. Codes 9 and 12 grant nothing even with every bit set.
    const Case cases[] = {
        {CUser::CheckDownload, AllowDownload, 1},   {CUser::CheckDownload, 0x9F & ~AllowDownload, 0},
        {CUser::CheckUpload, AllowUpload, 1},       {CUser::CheckUpload, AllowDownload, 0},
        {CUser::CheckRename, AllowRename, 1},       {CUser::CheckRename, 0, 0},
        {CUser::CheckDelete, AllowDelete, 1},       {CUser::CheckDelete, AllowRename, 0},
        {CUser::CheckCreateDirectory, 0x10, 1},     {CUser::CheckCreateDirectory, 0x8F, 0},
        {9, 0xFFFFFFFF, 0},                         {12, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m_user->CheckPermission(c.code, "alice", "", c.mask), c.expected) << c.code << " " << c.mask;
    // The user-exists check ignores case in the name.
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckUserExists, "ALICE", "", 0), 1);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckUserExists, "mallory", "", 0), 0);
    // The disabled check is true only for the disabled account, and the anonymous check only for
    // the anonymous name.
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckDisabled, "dora", "", 0), 1);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckDisabled, "alice", "", 0), 0);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckAnonymous, "alice", "", 0), 0);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckAnonymous, "anonymous", "", 0), 1);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckPassword, "alice", "wrong", 0), 0);
    EXPECT_EQ(m_user->CheckPermission(CUser::CheckPassword, "alice", "secret", 0), 1);
}

}  // namespace
