// Logins on the metrics page: every answer to PASS counts once, by the kind
// of account it named (local, anonymous, system) and its result, before the
// client has the reply.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Metrics.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"
#include "support/ThrowawayAccount.h"

namespace {

using metrics::LoginKind;

constexpr char kLoggedIn[] = "230 Password Ok, User logged in\r\n";

struct LoginCase {
    const char* what;
    std::string user, password;
    LoginKind kind;
    bool succeeds;
};

using Counts = std::map<std::pair<LoginKind, bool>, uint64_t>;

Counts Now() {
    Counts counts;
    for (LoginKind kind : {LoginKind::Local, LoginKind::Anonymous, LoginKind::System})
        for (bool ok : {true, false}) counts[{kind, ok}] = metrics::Counters().Logins(kind, ok);
    return counts;
}

class LoginMetricsTest : public ::testing::Test {
protected:
    void Start() {
        m_server = std::make_unique<CFtpTestServer>();
        ASSERT_TRUE(m_server->Started());
    }

    // Runs every case on a connection of its own, all at once (a refusal
    // takes its delay on its own connection only), and checks that the
    // counters moved by exactly what the cases add up to, and that each
    // count was there when the client had its reply.
    void Check(const std::vector<LoginCase>& cases) {
        const Counts before = Now();
        std::vector<std::string> replies(cases.size());
        std::vector<uint64_t> countAtReply(cases.size());
        std::vector<std::thread> clients;
        for (size_t i = 0; i < cases.size(); ++i) {
            clients.emplace_back([&, i] {
                CFtpTestClient client;
                if (!client.ConnectAndGreet(m_server->Address(), m_server->Port())) return;
                client.Command("USER " + cases[i].user);
                replies[i] = client.Command("PASS " + cases[i].password, 15000);
                countAtReply[i] = metrics::Counters().Logins(cases[i].kind, cases[i].succeeds);
                client.Command("QUIT");
            });
        }
        for (std::thread& client : clients) client.join();

        Counts expected = before;
        for (size_t i = 0; i < cases.size(); ++i) {
            const LoginCase& c = cases[i];
            EXPECT_EQ(replies[i] == kLoggedIn, c.succeeds) << c.what << ": " << replies[i];
            EXPECT_GT(countAtReply[i], before.at({c.kind, c.succeeds})) << c.what << ": counted before the reply";
            ++expected[{c.kind, c.succeeds}];
        }
        const Counts after = Now();
        for (const auto& [key, count] : expected)
            EXPECT_EQ(after.at(key), count) << metrics::LoginKindName(key.first) << (key.second ? " ok" : " failed");
    }

    std::unique_ptr<CFtpTestServer> m_server;
};

TEST_F(LoginMetricsTest, LocalAndAnonymousLoginsCountByKindAndResult) {
    Start();
    m_server->AddAccount(UserProfile("guest", "", 1, -1, 1, 1));  // anonymous, disabled
    Check({
        {"local account", CFtpTestServer::kUser, CFtpTestServer::kPassword, LoginKind::Local, true},
        {"local account, wrong password", CFtpTestServer::kUser, "wrong", LoginKind::Local, false},
        {"disabled local account", CFtpTestServer::kDisabled, "secret", LoginKind::Local, false},
        {"a name nobody has", "mallory", "secret", LoginKind::Local, false},
        {"anonymous account", CFtpTestServer::kAnonymous, "me@example.org", LoginKind::Anonymous, true},
        {"disabled anonymous account", "guest", "me@example.org", LoginKind::Anonymous, false},
    });
}

// With system accounts on, a name no local account has goes to the system:
// its failures and successes are the system's.
TEST_F(LoginMetricsTest, SystemAccountLoginsCountAsSystem) {
    const std::string why = CThrowawayAccount::WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    CThrowawayAccount account;
    ASSERT_TRUE(account.Created()) << account.Problem();
    Start();
    ASSERT_EQ(CExternalLib::InitializeAuthentication(), 1);
    struct Reset {
        ~Reset() { CExternalLib::WindowsAccountsAvailable = false; }
    } reset;
    GetSettings()->SetEnableNTAuthentication(1);
    GetSettings()->SetNTUserDirectoryMappingMode(2);
    Check({
        {"system account", account.Name(), account.Password(), LoginKind::System, true},
        {"system account, wrong password", account.Name(), "not-" + account.Password(), LoginKind::System, false},
        {"a name nobody has", "mallory", "secret", LoginKind::System, false},
        {"local account beside them", CFtpTestServer::kUser, CFtpTestServer::kPassword, LoginKind::Local, true},
    });
}

}  // namespace
