// Implicit TLS and the TLS session reuse of data connections, with real
// clients: Python's ssl and ftplib (TLS 1.3 and 1.2), curl, lftp and openssl
// s_client; and the limits, the block list and the login switch on the
// implicit TLS port as on the interface's own port.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "accounts/IPBlockList.h"
#include "core/Interfaces.h"
#include "core/Settings.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

// How the Python client holds its TLS sessions.
struct ClientTls {
    bool tls12 = false;
    // TLS 1.2 without session tickets: sessions resume by their id from the
    // server's session cache.
    bool noTickets = false;
    std::string Name() const { return noTickets ? "TLS 1.2 by session id" : tls12 ? "TLS 1.2" : "TLS 1.3"; }
};

std::vector<std::string> SessionsArgs(const CFtpTestServer& server, unsigned port, bool implicit, ClientTls tls,
                                      const std::vector<std::string>& cases) {
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/ftps_sessions.py",
                                     "--host",  server.Address(), "--port", std::to_string(port),
                                     "--file",  "/pub/readme.txt"};
    if (implicit) argv.push_back("--implicit");
    if (tls.tls12) argv.push_back("--tls12");
    if (tls.noTickets) argv.push_back("--no-tickets");
    for (const std::string& c : cases) argv.insert(argv.end(), {"--case", c});
    return argv;
}

// Runs `cases` and checks each printed line against its expectation.
void ExpectCases(const CFtpTestServer& server, unsigned port, bool implicit, ClientTls tls,
                 const std::vector<std::pair<std::string, std::string>>& cases) {
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.first);
    auto result = nettest::RunProgram(SessionsArgs(server, port, implicit, tls, names), 120000);
    EXPECT_EQ(result.status, 0) << result.output;
    const std::vector<std::string> lines = nettest::Lines(result.output);
    ASSERT_EQ(lines.size(), cases.size()) << result.output;
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].first + " => " + cases[i].second) << tls.Name();
}

void ExpectCases(const CFtpTestServer& server, unsigned port, bool implicit, bool tls12,
                 const std::vector<std::pair<std::string, std::string>>& cases) {
    ClientTls tls;
    tls.tls12 = tls12;
    ExpectCases(server, port, implicit, tls, cases);
}

// Changes the values of every interface of the test server, as the console
// does while the server runs.
void ChangeInterfaces(const std::function<void(CInterface&)>& change) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) change(*interfaces->GetAt(i));
}

constexpr char kResumeRefused[] = "150 Opening data connection;425 TLS session of data connection not resumed.";
constexpr char kResumeAccepted[] = "150 Opening data connection;got:hello;226 Transfer complete";

FtpTestServerOptions ImplicitOptions() {
    FtpTestServerOptions options;
    options.tls = true;
    options.implicitTls = true;
    return options;
}

}  // namespace

// ftplib over implicit TLS: the welcome comes inside TLS, AUTH is refused as
// the connection is secured already, data connections are protected from the
// start, and PROT C turns that off. With both TLS versions.
TEST(FtpsSessionsTest, FtplibOverImplicitTls) {
    CFtpTestServer server(ImplicitOptions());
    ASSERT_TRUE(server.Started());
    ASSERT_NE(server.ImplicitPort(), server.Port());
    for (bool tls12 : {false, true}) {
        ExpectCases(server, server.ImplicitPort(), true, tls12,
                    {{"greet", "220 Ready"},
                     {"implicit",
                      "220;503 Already using TLS;230 Password Ok, User logged in;200 PBSZ=0;got:hello;listed;"
                      "226 Transfer complete;200 Clearing data channel;clear:hello"}});
        EXPECT_EQ(server.Sandbox().Read("ftp/incoming/up.txt"), "over implicit TLS");
    }
    // The interface's own port still speaks in clear first.
    ExpectCases(server, server.Port(), false, false, {{"greet", "220 Ready"}});
}

// A TLS data connection must resume a session issued to a control
// connection of its own client: its own, or another open one logged in to
// the same account from the same address (clients that keep one session
// cache for all their connections offer any of them). A fresh session, a
// session made on a data connection, and sessions of another account,
// another address, a connection not logged in or one that has ended are
// refused. An anonymous login takes another anonymous login's session only
// when both are of the same TLS client (its control connection resumed the
// other's session). The control connection goes on serving. TLS 1.3 and 1.2
// tickets and TLS 1.2 session ids from the server's cache alike.
// With the setting off, all pass.
TEST(FtpsSessionsTest, DataConnectionsMustResumeASessionOfTheirOwnClient) {
    FtpTestServerOptions options;
    options.tls = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(GetSettings()->GetRequireTLSSessionReuse(), 1) << "on by default";
    const std::string refused = kResumeRefused;
    const std::string accepted = kResumeAccepted;
    struct Case {
        const char* name;
        std::string outcome;
        const char* logged;  // the refusal's reason in the log
    };
    const Case cases[] = {
        {"resumed", "got:hello", nullptr},
        {"fresh", refused + ";then got:hello",
         "The data connection did not resume a TLS session of its client's control connections"},
        {"same-account", accepted + ";own got:hello", nullptr},
        {"other-account", refused + ";own got:hello", "The data connection resumed the TLS session of another login"},
        {"other-address", refused + ";own got:hello",
         "The data connection resumed the TLS session of a login from another address"},
        {"before-login", refused + ";own got:hello",
         "The data connection resumed the TLS session of a control connection that has not logged in"},
        {"closed", refused + ";own got:hello",
         "The data connection resumed the TLS session of a control connection that has ended"},
        {"anonymous-own", accepted, nullptr},
        {"anonymous-other", refused + ";own got:hello",
         "The data connection of an anonymous login resumed the TLS session of another TLS client"},
        {"anonymous-same-client", accepted + ";own got:hello", nullptr},
        {"data-made", refused + ";" + refused + ";then got:hello",
         "The data connection did not resume a TLS session of its client's control connections"},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    for (const Case& c : cases) expected.emplace_back(c.name, c.outcome);
    ClientTls tls13, tls12, sessionIds;
    tls12.tls12 = true;
    sessionIds.tls12 = true;
    sessionIds.noTickets = true;
    for (const ClientTls& tls : {tls13, tls12, sessionIds}) ExpectCases(server, server.Port(), false, tls, expected);
    for (const Case& c : cases) {
        if (!c.logged) continue;
        const std::string line = c.logged;
        EXPECT_TRUE(server.WaitForLog([&](const FtpTestLogLine& l) { return l.text == line; })) << c.name;
    }

    GetSettings()->SetRequireTLSSessionReuse(0);
    ExpectCases(server, server.Port(), false, false,
                {{"fresh", accepted + ";then got:hello"}, {"other-account", accepted + ";own got:hello"}});
    GetSettings()->SetRequireTLSSessionReuse(1);
}

// curl (explicit with --ssl-reqd, implicit with ftps://), lftp (explicit
// with ftp:ssl-force, implicit with ftps://) and openssl s_client, with
// session reuse required.
TEST(FtpsSessionsTest, RealClientsOverExplicitAndImplicitTls) {
    CFtpTestServer server(ImplicitOptions());
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/pub/data.bin", std::string(300000, 'x') + "end");
    const std::string explicitUrl = "ftp://127.0.0.1:" + std::to_string(server.Port());
    const std::string implicitUrl = "ftps://127.0.0.1:" + std::to_string(server.ImplicitPort());
    const std::string local = server.Sandbox().File("local.txt");
    server.Sandbox().Write("local.txt", "uploaded by a real client");

    struct Case {
        const char* name;
        std::string url;
        bool explicitTls;
    };
    const Case cases[] = {{"explicit", explicitUrl, true}, {"implicit", implicitUrl, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> curl = {"curl", "-sS", "--max-time", "30", "-k", "-u", "alice:secret"};
        if (c.explicitTls) curl.push_back("--ssl-reqd");
        auto get = curl;
        get.push_back(c.url + "/pub/data.bin");
        auto result = nettest::RunProgram(get, 60000);
        EXPECT_EQ(result.status, 0) << "curl download";
        EXPECT_EQ(result.output, std::string(300000, 'x') + "end") << "curl download";
        auto put = curl;
        put.insert(put.end(), {"-T", local, c.url + "/Incoming/curl-" + std::string(c.name) + ".txt"});
        EXPECT_EQ(nettest::RunProgram(put, 60000).status, 0) << "curl upload";
        EXPECT_EQ(server.Sandbox().Read("ftp/incoming/curl-" + std::string(c.name) + ".txt"),
                  "uploaded by a real client");

        const std::string settings =
            std::string("set net:max-retries 1; set net:timeout 20; set ssl:verify-certificate no; ") +
            (c.explicitTls ? "set ftp:ssl-force true; set ftp:ssl-protect-data true; " : "");
        result = nettest::RunProgram(
            {"lftp", "-c",
             settings + "open -u alice,secret " + c.url + "; cat /pub/readme.txt; put " + local +
                 " -o /Incoming/lftp-" + c.name + ".txt"},
            60000);
        EXPECT_EQ(result.status, 0) << "lftp: " << result.output;
        EXPECT_EQ(result.output, "hello\n") << "lftp";
        EXPECT_EQ(server.Sandbox().Read("ftp/incoming/lftp-" + std::string(c.name) + ".txt"),
                  "uploaded by a real client");
    }

    // s_client: the welcome arrives inside TLS on the implicit port.
    auto result = nettest::RunProgram({"sh", "-c",
                                       "(sleep 2; printf 'QUIT\\r\\n'; sleep 1) | openssl s_client -quiet -connect "
                                       "127.0.0.1:" +
                                           std::to_string(server.ImplicitPort()) + " 2>/dev/null"},
                                      30000);
    EXPECT_NE(result.output.find("220 Ready"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("221 Goodbye"), std::string::npos) << result.output;
}

// The login switch, the block list and the connection limits hold on the
// implicit TLS port as on the interface's own port. There a refused client is
// closed without the refusal text, which it could not read before its
// handshake.
TEST(FtpsSessionsTest, LimitsAndBlockingHoldOnBothPorts) {
    CFtpTestServer server(ImplicitOptions());
    ASSERT_TRUE(server.Started());
    struct Case {
        const char* name;
        std::function<void()> apply;
        std::function<void()> undo;
        const char* explicitGreeting;  // the first line on the interface's own port
    };
    const Case cases[] = {
        {"served", [] {}, [] {}, "220 Ready"},
        {"logins off", [] { ChangeInterfaces([](CInterface& e) { e.allowLogin = 0; }); },
         [] { ChangeInterfaces([](CInterface& e) { e.allowLogin = 1; }); },
         "421 Not currently accepting logins at this address. Try back later."},
        {"connection limit", [] { ChangeInterfaces([](CInterface& e) { e.connectionLimit = 0; }); },
         [] { ChangeInterfaces([](CInterface& e) { e.connectionLimit = 700; }); },
         "421 Max connections reached. Try again later."},
        {"blocked address",
         [] { CIPBlockList::GetInstance().AddAddress(CIPAddress("127.0.0.1"), CIPAddress(), 0); },
         [] { CIPBlockList::GetInstance().Clear(); }, "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.apply();
        const bool served = std::string(c.explicitGreeting) == "220 Ready";
        ExpectCases(server, server.Port(), false, false, {{"greet", c.explicitGreeting}});
        ExpectCases(server, server.ImplicitPort(), true, false, {{"greet", served ? "220 Ready" : "closed"}});
        c.undo();
    }
}

// The implicit port listens only when set, and a server without TLS closes
// its clients there.
TEST(FtpsSessionsTest, ImplicitPortWithoutTlsClosesItsClients) {
    {
        FtpTestServerOptions plain;
        plain.implicitTls = true;
        CFtpTestServer server(plain);
        ASSERT_TRUE(server.Started());
        ExpectCases(server, server.ImplicitPort(), true, false, {{"greet", "closed"}});
        EXPECT_TRUE(server.WaitForLog([](const FtpTestLogLine& l) {
            return l.text == "Implicit TLS connection closed: the server is not accepting secure connections";
        }));
    }

    CFtpTestServer none;
    ASSERT_TRUE(none.Started());
    EXPECT_EQ(none.ImplicitPort(), 0u);
}
