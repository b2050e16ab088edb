// Logins over a real socket: local, anonymous and disabled accounts, the
// delay of a failed login, login slots, automatic blocking, the welcome text
// and system accounts through PAM.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/Profiles.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "platform/SystemAccounts.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"
#include "support/ThrowawayAccount.h"

namespace {

constexpr char kLoggedIn[] = "230 Password Ok, User logged in\r\n";
constexpr char kRefused[] =
    "530 Not logged in. Username/password incorrect, user disabled, or user logged in too many times\r\n";

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class UserLoginTest : public ::testing::Test {
protected:
    void Start(FtpTestServerOptions options = {}) {
        m_server = std::make_unique<CFtpTestServer>(options);
        ASSERT_TRUE(m_server->Started());
    }
    // A connected, greeted client.
    std::unique_ptr<CFtpTestClient> Connect() {
        auto client = std::make_unique<CFtpTestClient>();
        EXPECT_TRUE(client->ConnectAndGreet(m_server->Address(), m_server->Port()));
        return client;
    }
    // USER and PASS; returns the reply to PASS.
    static std::string LogIn(CFtpTestClient& client, const std::string& user, const std::string& password) {
        client.Command("USER " + user);
        return client.Command(password.empty() ? "PASS" : "PASS " + password, 10000);
    }
    int CurrentLogins(const std::string& name) {
        UserProfile profile;
        EXPECT_TRUE(m_server->GetAccount(name, profile));
        return profile.GetCurrentLogins();
    }

    std::unique_ptr<CFtpTestServer> m_server;
};

TEST_F(UserLoginTest, RightPasswordAtOnceWrongPasswordAfterTheDelay) {
    Start();
    auto client = Connect();
    EXPECT_EQ(client->Command("USER alice"), "331 User alice, password please\r\n");
    auto start = Clock::now();
    EXPECT_EQ(client->Command("PASS wrong", 10000), kRefused);
    EXPECT_GE(SecondsSince(start), 3.5);
    EXPECT_EQ(client->Command("PWD"), "500 Not logged in\r\n");

    start = Clock::now();
    EXPECT_EQ(client->Command("PASS secret"), kLoggedIn);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is the current directory\r\n");

    // A wrong password later leaves the login in place, and is reported as
    // the failure it is.
    EXPECT_EQ(client->Command("PASS wrong", 10000), kRefused);
    EXPECT_EQ(client->Command("PWD"), "257 \"/\" is the current directory\r\n");

    EXPECT_TRUE(m_server->WaitForMessage([](const CComMsg& m) {
        auto* name = dynamic_cast<const CModifyUserNameMsg*>(&m);
        return name && name->userName == "alice" && name->GetConnectionId() == 0;
    }));
    ASSERT_TRUE(m_server->WaitForMessage([](const CComMsg& m) {
        auto* status = dynamic_cast<const CLoginStatusMsg*>(&m);
        return status && status->success == 1;
    }));
    // Messages reach the main loop asynchronously: wait for all three.
    std::vector<int> results;
    WaitFor([&] {
        results.clear();
        for (const auto& m : m_server->Messages())
            if (auto* status = dynamic_cast<const CLoginStatusMsg*>(m.get())) results.push_back(status->success);
        return results.size() >= 3;
    });
    EXPECT_EQ(results, (std::vector<int>{0, 1, 0}));
}

TEST_F(UserLoginTest, RefusedLogins) {
    Start();
    struct Case {
        const char* name;
        std::string user, password;
    };
    const Case cases[] = {
        {"unknown account", "mallory", "secret"},
        {"disabled account", CFtpTestServer::kDisabled, CFtpTestServer::kPassword},
        {"empty password", CFtpTestServer::kUser, ""},
    };
    for (const auto& c : cases) {
        auto client = Connect();
        EXPECT_EQ(LogIn(*client, c.user, c.password), kRefused) << c.name;
        EXPECT_EQ(client->Command("PWD"), "500 Not logged in\r\n") << c.name;
    }
    // PASS without USER checks the empty name.
    auto client = Connect();
    EXPECT_EQ(client->Command("PASS secret", 10000), kRefused);
}

TEST_F(UserLoginTest, AnonymousAcceptsAnyPasswordAndLogsIt) {
    Start();
    for (const std::string password : {"someone@example.org", ""}) {
        auto client = Connect();
        EXPECT_EQ(LogIn(*client, "ANONYMOUS", password), kLoggedIn) << password;
        EXPECT_EQ(client->Command("CWD /sub"), "250 Change directory ok\r\n") << "single root: pub itself";
    }
    EXPECT_TRUE(m_server->WaitForLog([](const FtpTestLogLine& l) {
        return l.category == CLogInfoMsg::kSystem &&
               l.text == "Anonymous user \"ANONYMOUS\" logged in with password \"someone@example.org\"";
    }));

    // A disabled anonymous account refuses everybody.
    UserProfile guest("guest", "", 1, -1, 1, 1);
    m_server->AddAccount(guest);
    auto client = Connect();
    EXPECT_EQ(LogIn(*client, "guest", "x"), kRefused);
}

TEST_F(UserLoginTest, LoginSlotsLimitSimultaneousLogins) {
    Start();
    UserProfile limited("lim", "pw", 0, 1, 0, 0);
    limited.AddDirectory("pub", m_server->FtpRoot() + "/pub", 0x9F);
    m_server->AddAccount(limited);

    auto first = Connect();
    EXPECT_EQ(LogIn(*first, "lim", "pw"), kLoggedIn);
    EXPECT_EQ(CurrentLogins("lim"), 1);

    auto second = Connect();
    EXPECT_EQ(LogIn(*second, "lim", "pw"), kRefused) << "the one slot is taken";

    EXPECT_EQ(first->Command("QUIT"), "221 Goodbye\r\n");
    EXPECT_TRUE(WaitFor([&] { return CurrentLogins("lim") == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(LogIn(*second, "lim", "pw"), kLoggedIn) << "QUIT gave the slot back";

    EXPECT_EQ(second->Command("REIN"), "220 User information flushed\r\n");
    EXPECT_EQ(CurrentLogins("lim"), 0) << "REIN gives the slot back";
    auto third = Connect();
    EXPECT_EQ(LogIn(*third, "lim", "pw"), kLoggedIn);

    // A client that just drops the connection gives its slot back too.
    third->Close();
    EXPECT_TRUE(WaitFor([&] { return CurrentLogins("lim") == 0; }, std::chrono::seconds(5)));

    // No logins at all with a limit of 0.
    limited.SetMaxLogins(0);
    m_server->AddAccount(limited);
    auto fourth = Connect();
    EXPECT_EQ(LogIn(*fourth, "lim", "pw"), kRefused);
}

TEST_F(UserLoginTest, SlotCountsAcrossRetriesAndAccountChanges) {
    Start();
    auto client = Connect();
    client->Command("USER alice");
    EXPECT_EQ(client->Command("PASS wrong", 10000), kRefused);
    EXPECT_EQ(client->Command("PASS secret"), kLoggedIn);
    EXPECT_EQ(CurrentLogins("alice"), 1) << "a connection holds at most one slot";

    EXPECT_EQ(LogIn(*client, CFtpTestServer::kSingleUser, "wrong"), kRefused);
    EXPECT_EQ(CurrentLogins("alice"), 0) << "USER gave alice's slot back";
    EXPECT_EQ(CurrentLogins(CFtpTestServer::kSingleUser), 1) << "the slot is taken before the password check";
    client->Command("QUIT");
    EXPECT_TRUE(m_server->WaitForNoConnections());
    EXPECT_EQ(CurrentLogins(CFtpTestServer::kSingleUser), 0);
}

TEST_F(UserLoginTest, AutomaticBlockingClosesTheConnection) {
    Start();
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(1);
    tracker.SetFailedAttempLimit(1);
    tracker.SetTimeBeforeReset(10);
    tracker.SetBlockTime(5);

    auto client = Connect();
    EXPECT_EQ(LogIn(*client, "alice", "guess1"), kRefused);
    EXPECT_EQ(client->Command("PWD"), "500 Not logged in\r\n") << "one failure is allowed";
    EXPECT_EQ(client->Command("PASS guess2", 10000), kRefused);
    EXPECT_TRUE(client->WaitForClose()) << "the failure that blocks the address ends the connection";
    EXPECT_FALSE(CIPBlockList::GetInstance().IsAllowed(CIPAddress("127.0.0.1")));
    EXPECT_TRUE(m_server->WaitForNoConnections());
}

// What a client (or the console) is told is done is in the program folder's
// files by the time it is told: the lists the next start would load from
// there hold it.
TEST_F(UserLoginTest, ChangesAreOnDiskWhenTheirReplyArrives) {
    Start();
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(1);
    tracker.SetFailedAttempLimit(0);
    tracker.SetTimeBeforeReset(10);
    tracker.SetBlockTime(-1);
    const std::string usersFile = m_server->Sandbox().File("users.pro");
    const std::string blockListFile = m_server->Sandbox().File("blockList.xml");
    const auto blockedOnDisk = [&](const char* address) {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList loaded;
        return loaded.Load(blockListFile) && !loaded.IsAllowed(CIPAddress(address));
    };
    struct Case {
        const char* label;
        std::function<void()> change;
        std::function<bool()> onDisk;
    } cases[] = {
        {"SITE PSWD",
         [&] {
             auto client = Connect();
             EXPECT_EQ(LogIn(*client, "alice", "secret"), kLoggedIn);
             EXPECT_EQ(client->Command("SITE PSWD secret changed"), "200 Password changed\r\n");
         },
         [&] {
             CProfiles loaded;
             UserProfile alice;
             return loaded.ReadUsersFile(usersFile) == PROFILES_OK && loaded.ValidatePassword("alice", "changed", alice);
         }},
        // The failure that blocks is answered (and the connection closed)
        // only once the block is saved.
        {"automatic block",
         [&] {
             auto client = Connect();
             EXPECT_EQ(LogIn(*client, "alice", "wrong"), kRefused);
         },
         [&] { return blockedOnDisk("127.0.0.1"); }},
        {"the console's Block Address",
         [&] { EXPECT_TRUE(GetServer().BlockAddress("192.0.2.7")); },
         [&] { return blockedOnDisk("192.0.2.7"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.onDisk()) << "before the change";
        c.change();
        EXPECT_TRUE(c.onDisk());
    }
}

TEST_F(UserLoginTest, EmptyWelcomeSendsNothing) {
    FtpTestServerOptions options;
    options.welcome = "";
    Start(options);
    CFtpTestClient client;
    ASSERT_TRUE(client.Connect(m_server->Address(), m_server->Port()));
    EXPECT_TRUE(client.Quiet(300));
    EXPECT_EQ(client.Command("USER alice"), "331 User alice, password please\r\n");
}

TEST_F(UserLoginTest, WorksOverIPv6) {
    if (!CFtpTestServer::IPv6Available()) GTEST_SKIP() << "no IPv6 loopback";
    FtpTestServerOptions options;
    options.address = "::1";
    Start(options);
    auto client = Connect();
    EXPECT_EQ(LogIn(*client, "alice", "secret"), kLoggedIn);
    EXPECT_EQ(client->Command("CWD pub"), "250 Change directory ok\r\n");
}

// A real system account, validated through PAM; the connection's file
// operations then run with that account's rights.
TEST_F(UserLoginTest, SystemAccountLogsInUnderItsOwnIdentity) {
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
    GetSettings()->SetNTUserDirectoryMappingMode(2);  // the account's home

    // A folder the account may not search, readable for the server itself.
    const std::string locked = account.Home() + "/locked";
    std::filesystem::create_directories(locked + "/inner");
    ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
    ASSERT_EQ(::chown(locked.c_str(), 0, 0), 0);
    std::filesystem::create_directories(account.Home() + "/open");

    auto client = Connect();
    EXPECT_EQ(LogIn(*client, account.Name(), "not-" + account.Password()), kRefused);
    EXPECT_EQ(LogIn(*client, account.Name(), account.Password()), kLoggedIn);
    EXPECT_EQ(client->Command("CWD /open"), "250 Change directory ok\r\n");
    EXPECT_EQ(client->Command("CWD /locked/inner"), "550 Path does not exist\r\n")
        << "the server could enter it, the account cannot";
    // A wrong password on the logged-in connection keeps its identity.
    EXPECT_EQ(client->Command("PASS wrong", 10000), kRefused);
    EXPECT_EQ(client->Command("CWD /locked/inner"), "550 Path does not exist\r\n");

    // REIN ends the identity; a local account then runs as the server.
    EXPECT_EQ(client->Command("REIN"), "220 User information flushed\r\n");
    UserProfile local("loc", "pw", 0, -1, 1, 0);
    local.AddDirectory("home", account.Home(), 0x9F);
    m_server->AddAccount(local);
    EXPECT_EQ(LogIn(*client, "loc", "pw"), kLoggedIn);
    EXPECT_EQ(client->Command("CWD /locked/inner"), "250 Change directory ok\r\n");
    client->Command("QUIT");
    EXPECT_TRUE(m_server->WaitForNoConnections());
}

// Root and the system's service accounts (uid below UID_MIN) are refused
// with the usual reply unless AllowPrivilegedSystemAccounts is set; the log
// says why. A password for root is never even tried.
TEST_F(UserLoginTest, PrivilegedSystemAccountsAreRefusedUnlessAllowed) {
    const std::string why = CThrowawayAccount::WhyUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    CThrowawayAccount service(CThrowawayAccount::Kind::System);
    ASSERT_TRUE(service.Created()) << service.Problem();
    ASSERT_LT(service.Uid(), platform::SystemUidMin()) << "a system account, uid " << service.Uid();
    CThrowawayAccount ordinary;
    ASSERT_TRUE(ordinary.Created()) << ordinary.Problem();

    Start();
    ASSERT_EQ(CExternalLib::InitializeAuthentication(), 1);
    struct Reset {
        ~Reset() { CExternalLib::WindowsAccountsAvailable = false; }
    } reset;
    GetSettings()->SetEnableNTAuthentication(1);
    GetSettings()->SetNTUserDirectoryMappingMode(2);

    struct Case {
        const char* what;
        std::string user, password;
        int32_t allow;
        const char* reply;
        bool refusalLogged;
    } cases[] = {
        {"service account", service.Name(), service.Password(), 0, kRefused, true},
        {"root", "root", "any-password", 0, kRefused, true},
        {"ordinary account", ordinary.Name(), ordinary.Password(), 0, kLoggedIn, false},
        {"service account, allowed", service.Name(), service.Password(), 1, kLoggedIn, false},
        {"ordinary account, allowed", ordinary.Name(), ordinary.Password(), 1, kLoggedIn, false},
    };
    for (const Case& c : cases) {
        GetSettings()->SetAllowPrivilegedSystemAccounts(c.allow);
        const size_t before = m_server->LogLines().size();
        auto client = Connect();
        EXPECT_EQ(LogIn(*client, c.user, c.password), c.reply) << c.what;
        const auto lines = m_server->LogLines();
        const bool logged = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                                        [&](const FtpTestLogLine& line) {
                                            return line.text.find("\"" + c.user + "\" is a privileged system account") !=
                                                   std::string::npos;
                                        });
        EXPECT_EQ(logged, c.refusalLogged) << c.what;
        client->Command("QUIT");
    }
    EXPECT_TRUE(m_server->WaitForNoConnections());
}

}  // namespace
