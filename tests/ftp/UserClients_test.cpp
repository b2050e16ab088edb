// Real FTP clients against the control connection: Python's ftplib, plain
// and over explicit TLS, and curl for a login without data transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

std::vector<std::string> FtplibArgs(const CFtpTestServer& server, const std::string& user, const std::string& password,
                                    bool tls, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"python3",  SourceDir() + "/tests/ftp/fixtures/ftp_client.py",
                                     "--host",   server.Address(),
                                     "--port",   std::to_string(server.Port()),
                                     "--user",   user,
                                     "--password", password};
    if (tls) argv.push_back("--tls");
    for (const auto& step : steps) {
        argv.push_back("--do");
        argv.push_back(step);
    }
    return argv;
}

TEST(UserClientsTest, FtplibLogsInAndNavigates) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(
        FtplibArgs(server, "alice", "secret", false, {"pwd", "cwd:pub", "cwd:sub", "pwd", "cdup", "pwd", "noop", "quit"}));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(nettest::Lines(result.output),
              (std::vector<std::string>{"welcome 220 Ready", "login 230 Password Ok, User logged in", "pwd /",
                                        "cwd:pub 250 Change directory ok", "cwd:sub 250 Change directory ok",
                                        "pwd /pub/sub", "cdup 250 Change directory ok", "pwd /pub",
                                        "noop 200 NOOP command received", "quit 221 Goodbye"}));
    EXPECT_TRUE(server.WaitForNoConnections());

    // A wrong password surfaces as the client's login error.
    result = nettest::RunProgram(FtplibArgs(server, "alice", "nope", false, {}));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("FAIL login error_perm: 530 Not logged in."), std::string::npos) << result.output;
}

TEST(UserClientsTest, FtplibOverExplicitTls) {
    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureControl = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(FtplibArgs(server, "sam", "s4m", true, {"prot_p", "cwd:/pub", "pwd", "quit"}));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(nettest::Lines(result.output),
              (std::vector<std::string>{"welcome 220 Ready", "auth 234 Authentication method accepted",
                                        "login 230 Password Ok, User logged in",
                                        "prot_p 200 PROT P OK, data channel will be secured",
                                        "cwd:/pub 250 Change directory ok", "pwd /pub", "quit 221 Goodbye"}));
    EXPECT_TRUE(server.WaitForLog([](const FtpTestLogLine& l) { return l.text == "SSL connection established"; }));
}

TEST(UserClientsTest, CurlLogsInWithAndWithoutTls) {
    for (bool tls : {false, true}) {
        FtpTestServerOptions options;
        options.tls = tls;
        options.requiresSecureControl = tls;
        CFtpTestServer server(options);
        ASSERT_TRUE(server.Started());
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-I", "-u", "alice:secret"};
        if (tls) {
            argv.insert(argv.end(), {"--ssl-reqd", "-k"});
        }
        argv.push_back("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/");
        auto result = nettest::RunProgram(argv);
        EXPECT_EQ(result.status, 0) << (tls ? "TLS: " : "plain: ") << result.output;
        EXPECT_TRUE(server.WaitForMessage([](const CComMsg& m) {
            auto* status = dynamic_cast<const CLoginStatusMsg*>(&m);
            return status && status->success == 1 && status->userName == "alice";
        })) << (tls ? "TLS" : "plain");
        if (tls) {
            EXPECT_TRUE(
                server.WaitForMessage([](const CComMsg& m) { return m.GetKind() == CConnectionChangeMsg::kKind; }));
        }
        EXPECT_TRUE(server.WaitForNoConnections());
    }
}

}  // namespace
