// File and directory commands and PORT/EPRT over a real control connection.
#include <gtest/gtest.h>

#include "core/Settings.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

// Starts a fresh test server for each test, logs one session in and compares each reply byte for
// byte, CRLF included. Login builds the server itself, so it has to run before anything uses
// m_server. Step tables run in order on one session, and each step relies on the state that the
// steps before it left.
class UserFileCommandsTest : public ::testing::Test {
protected:
    void Login(const char* user, const char* password) {
        m_server = std::make_unique<CFtpTestServer>();
        ASSERT_TRUE(m_server->Started());
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server->Address(), m_server->Port()));
        ASSERT_TRUE(m_client.Login(user, password));
    }
    std::unique_ptr<CFtpTestServer> m_server;
    CFtpTestClient m_client;
};

TEST_F(UserFileCommandsTest, DirectoryAndFileCommands) {
    Login(CFtpTestServer::kUser, CFtpTestServer::kPassword);
    // After CWD /pub, relative names resolve under /pub. MKD new succeeds, so XMKD new is refused.
    // The MDTM that carries a timestamp sets the time the next MDTM reads back. Then readme.txt is
    // moved into new, sized there and deleted, so XRMD finds new empty.
    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"CWD /pub", "250 Change directory ok\r\n"},
        {"MKD new", "257 \"/pub/new\"directory created\r\n"},
        {"XMKD new", "550 Access denied\r\n"},
        {"SIZE readme.txt", "213 6\r\n"},
        {"SIZE *.txt", "213 6\r\n"},
        {"MDTM 20080102030405 readme.txt", "213 Date/Time set\r\n"},
        {"MDTM readme.txt", "213 20080102030405\r\n"},
        {"RNTO x", "400 RNTO requires a valid previous RNFR\r\n"},
        {"RNFR readme.txt", "350 Rename from accepted. Waiting for RNTO\r\n"},
        {"RNTO new/moved.txt", "250 file renamed\r\n"},
        {"SIZE new/moved.txt", "213 6\r\n"},
        {"DELE new/moved.txt", "250 File successfully deleted\r\n"},
        {"XRMD new", "250 Directory successfully removed\r\n"},
        {"DELE /", "550 User does not have permission\r\n"},
        {"RNFR /pub", "550 User does not have permission\r\n"},
        {"RMD /Incoming", "550 User does not have permission\r\n"},
        {"SIZE /pub/sub", "550 Size failed: Invalid path\r\n"},
        {"RNFR /pub/ghost", "550 File not found\r\n"},
        {"SITE CHMOD abc /pub/readme.txt", "501 Permissions not changed\r\n"},
        {"MKD /newdir", "550 Invalid Path\r\n"},
        {"SITE HELP",
         "214-The following SITE commands are recognized:\r\n CHMOD <sp> mode <sp> pathname\r\n"
         " PSWD <sp> old-password <sp> new-password\r\n HELP\r\n214 Help OK.\r\n"},
        {"SITE WHO", "502 Unknown site command\r\n"},
        {"SITE PSWD secret changed", "200 Password changed\r\n"},
    };
    for (const auto& step : steps) EXPECT_EQ(m_client.Command(step.line), step.reply) << step.line;
}

TEST_F(UserFileCommandsTest, AnonymousCannotChangeAnything) {
    Login(CFtpTestServer::kAnonymous, "guest@example.com");
    EXPECT_EQ(m_client.Command("DELE readme.txt"), "550 User does not have permission\r\n");
    EXPECT_EQ(m_client.Command("MKD x"), "550 User does not have permission\r\n");
    EXPECT_EQ(m_client.Command("RNFR readme.txt"), "550 User does not have permission\r\n");
    EXPECT_EQ(m_client.Command("SITE CHMOD 000 readme.txt"), "550 Permissions not changed\r\n");
    EXPECT_EQ(m_client.Command("MDTM 20080102030405 readme.txt"), "550 User does not have permission\r\n");
    // Even knowing the shared account's stored password, an anonymous
    // session cannot change it.
    UserProfile anonymous;
    // The anonymous account gets a known password and is stored again. The old password given to
    // SITE PSWD is therefore right, and only the session's rights can refuse the change.
    ASSERT_TRUE(m_server->GetAccount(CFtpTestServer::kAnonymous, anonymous));
    anonymous.SetPassword("stored");
    m_server->AddAccount(anonymous);
    EXPECT_EQ(m_client.Command("SITE PSWD stored other"), "550 Password not changed\r\n");
    UserProfile check;
    // Asking the profile store shows that the stored password stayed. The SIZE after it shows the
    // session still answers read commands.
    EXPECT_TRUE(CProfiles::GetInstance().ValidatePassword(CFtpTestServer::kAnonymous, "stored", check));
    EXPECT_EQ(m_client.Command("SIZE readme.txt"), "213 6\r\n");
}

TEST_F(UserFileCommandsTest, PortAndEprtFollowTheEndpointCheck) {
    Login(CFtpTestServer::kUser, CFtpTestServer::kPassword);
    // PORT gives the port as two bytes, p1*256 + p2. So 4,1 is 1025 and passes, while 4,0 is 1024
    // and falls to the reserved-port rule turned on here.
    GetSettings()->SetDenyFXP(1);
    GetSettings()->SetDenyReservedPorts(1);
    EXPECT_EQ(m_client.Command("PORT 127,0,0,1,4,1"), "200 Port command received\r\n");
    EXPECT_EQ(m_client.Command("PORT 127,0,0,1,4,0"), "500 Port command invalid\r\n") << "1024 is reserved";
    EXPECT_EQ(m_client.Command("PORT 10,0,0,9,40,1"), "500 Port command invalid\r\n") << "FXP denied";
    EXPECT_EQ(m_client.Command("PORT 1,2,3"), "500 Port command invalid\r\n");
    EXPECT_EQ(m_client.Command("EPRT |1|127.0.0.1|6000|"), "200 EPRT command okay\r\n");
    // Protocol 3 is neither 1 nor 2, so it gets 522. A foreign address under protocol 1 fails the
    // same endpoint check as PORT, with 501.
    EXPECT_EQ(m_client.Command("EPRT |3|x|1|"), "522 Network protocol is unsupported (1,2)\r\n");
    EXPECT_EQ(m_client.Command("EPRT |1|10.0.0.9|6000|"), "501 Requested endpoint failed security check\r\n");
}

}  // namespace
