// The metrics page of the real daemon's administration service, scraped as a
// monitoring system scrapes it (Python's urllib with basic authentication,
// curl), over HTTP and HTTPS, while ftplib drives real FTP traffic whose
// every login, transfer, byte and block must show on the page exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/ChildProcess.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

class MetricsDaemonTest : public ::testing::Test {
protected:
    static constexpr const char* kPassword = "Adm1n-pass";
    // Failed logins an address may have before the next one blocks it.
    static constexpr int kBlockLimit = 2;

    // The administration service over HTTPS.
    virtual bool Secure() const { return false; }
    virtual bool WebAccess() const { return true; }

    void SetUp() override {
        // Both ports chosen by the system; the daemon logs them.
        PrepareQuietHome(m_home, true);
        std::mt19937 random(7);
        std::string served(300007, '\0');
        for (char& c : served) c = static_cast<char>(random());
        m_files.Write("served.bin", served);
        std::filesystem::create_directories(m_files.File("folder"));
        Ctl({"admin", "password", "-"}, std::string(kPassword) + "\n");
        Ctl({"admin", "enable"});
        Ctl({"setting", "set", "Settings", "EnableWebAccess", WebAccess() ? "1" : "0"});
        Ctl({"cert", "create", "--cn", "localhost"});
        if (Secure()) Ctl({"setting", "set", "Settings", "UseSecureSOAPAccess", "1"});
        Ctl({"user", "add", "alice", "--password", "-"}, "secret\n");
        Ctl({"root", "add", "alice", "files", m_files.Path(), "DURXC"});
        Ctl({"user", "add", "anonymous", "--anonymous"});
        Ctl({"root", "add", "anonymous", "files", m_files.Path(), "D"});
        Ctl({"setting", "set", "Settings", "AllowAutoBlocking", "1"});
        Ctl({"setting", "set", "Settings", "FailedAttempLimit", std::to_string(kBlockLimit)});
        ASSERT_FALSE(HasFailure());

        CNotifySocket notify(m_run.File("daemon.notify"));
        ASSERT_TRUE(notify.Bound());
        m_daemon = std::make_unique<CChildProcess>(
            m_run, "daemon", BuiltExecutable("vantrell"), std::vector<std::string>{"-Service"},
            std::map<std::string, std::string>{{"VANTRELL_HOME", m_home.Path()},
                                               {"NOTIFY_SOCKET", m_run.File("daemon.notify")}});
        std::string ready;
        ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &ready)) << m_daemon->Err();
        m_ftpPort = ListeningPortIn(ready, "127.0.0.1");
        ASSERT_NE(m_ftpPort, 0u) << "the daemon's report: " << ready;
        // The service binds on a thread of its own and logs its port.
        WaitFor([&] { return (m_servicePort = ServicePort()) != 0; }, 20s);
        ASSERT_NE(m_servicePort, 0u) << "no service port in the log: " << m_home.Read("Log/vantrell.log");
    }

    void TearDown() override {
        if (!m_daemon) return;
        m_daemon->Signal(SIGTERM);
        EXPECT_TRUE(m_daemon->Wait(20s));
        if (HasFailure()) {
            const std::string log = m_home.Read("Log/vantrell.log");
            std::cerr << "The daemon's log (FTP port " << m_ftpPort << ", service port " << m_servicePort
                      << "), its end:\n"
                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }

    unsigned ServicePort() const {
        return ListeningPortIn(m_home.Read("Log/vantrell.log"), "Administration service listening on");
    }
    std::string Base() const {
        return std::string(Secure() ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_servicePort) + "/";
    }

    void Ctl(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> full{"--home", m_home.Path()};
        full.insert(full.end(), args.begin(), args.end());
        CChildProcess ctl(m_run, "ctl", BuiltExecutable("vantrellctl"), full, {}, input);
        ASSERT_TRUE(ctl.Wait(10s));
        ASSERT_EQ(ctl.ExitCode(), 0) << ctl.Err();
    }

    // A scenario of the scraping client (tests/admin/fixtures/metrics_client.py); its output.
    std::string Client(const std::string& scenario) {
        std::vector<std::string> args{SourceDir() + "/tests/admin/fixtures/metrics_client.py",
                                      Base(),
                                      "admin",
                                      kPassword,
                                      scenario,
                                      "--ftp-port",
                                      std::to_string(m_ftpPort),
                                      "--files",
                                      m_files.Path(),
                                      "--block-limit",
                                      std::to_string(kBlockLimit)};
        CChildProcess client(m_run, "client", "/usr/bin/python3", args, {{"PYTHONDONTWRITEBYTECODE", "1"}});
        if (!client.Wait(120s)) return "the client did not finish";
        return client.Out() + client.Err();
    }

    // curl's answer to GET /metrics: "<status> <content type>" on the last
    // line, the body before it.
    std::string Curl(const std::vector<std::string>& extra) {
        std::vector<std::string> args{"-s", "-k", "-m", "20", "-w", "\n%{http_code} %{content_type}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(Base() + "metrics");
        CChildProcess curl(m_run, "curl", "/usr/bin/curl", args, {});
        if (!curl.Wait(30s)) return "curl did not finish";
        return curl.Out();
    }

    CSandbox m_home, m_files, m_run;
    std::unique_ptr<CChildProcess> m_daemon;
    unsigned m_ftpPort = 0, m_servicePort = 0;
};

// Logins of every kind and outcome, downloads and uploads in clear, over TLS
// and under MODE Z, a refused upload and an automatic block: each moves its
// counters by exactly its share, and nothing else moves.
TEST_F(MetricsDaemonTest, CountersMoveExactlyWithRealFtpTraffic) {
    const std::string output = Client("traffic");
    EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;
}

TEST_F(MetricsDaemonTest, OnlyTheAdministratorReadsThePageAndOnlyWithGet) {
    const std::string output = Client("scrape");
    EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;

    const std::string page = Curl({"-u", std::string("admin:") + kPassword});
    EXPECT_TRUE(page.ends_with(std::string("\n200 ") + kContentType)) << page;
    EXPECT_NE(page.find("\n# TYPE vantrell_logins_total counter\n"), std::string::npos) << page;
    EXPECT_NE(page.find("vantrell_build_info{version=\""), std::string::npos) << page;
    EXPECT_NE(page.find("vantrell_connections_total{interface=\"127.0.0.1:" + std::to_string(m_ftpPort) + "\"}"),
              std::string::npos)
        << page;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* status;
    } cases[] = {
        {"no credentials", {}, "401"},
        {"wrong password", {"-u", "admin:wrong"}, "401"},
        {"another user", {"-u", std::string("root:") + kPassword}, "401"},
        {"a query changes nothing", {"-u", std::string("admin:") + kPassword, "-G", "-d", "name=up"}, "200"},
        {"POST", {"-u", std::string("admin:") + kPassword, "-d", "x=1"}, "405"},
        {"PUT", {"-u", std::string("admin:") + kPassword, "-X", "PUT", "-d", "x=1"}, "405"},
        {"DELETE", {"-u", std::string("admin:") + kPassword, "-X", "DELETE"}, "405"},
    };
    for (const Case& c : cases) {
        const std::string answer = Curl(c.args);
        const std::string last = answer.substr(answer.rfind('\n') + 1);
        EXPECT_EQ(last.substr(0, 3), c.status) << c.what << ": " << answer;
        if (std::string(c.status) != "200") {
            EXPECT_EQ(answer.find("vantrell_logins_total"), std::string::npos) << c.what << ": no page";
        }
    }
    // The service still answers after the refusals.
    EXPECT_TRUE(Curl({"-u", std::string("admin:") + kPassword}).ends_with(std::string("\n200 ") + kContentType));
}

// HTTPS: the same page, behind the same credentials, over the service's TLS.
class MetricsTlsDaemonTest : public MetricsDaemonTest {
    bool Secure() const override { return true; }
};

TEST_F(MetricsTlsDaemonTest, ThePageIsServedOverTls) {
    const std::string output = Client("scrape");
    EXPECT_NE(output.find("\nOK\n"), std::string::npos) << output;
    const std::string page = Curl({"-u", std::string("admin:") + kPassword});
    EXPECT_TRUE(page.ends_with(std::string("\n200 ") + kContentType)) << page;
    // Plain HTTP to the TLS port gets no page.
    std::vector<std::string> args{"-s", "-m", "10", "-u", std::string("admin:") + kPassword,
                                  "http://127.0.0.1:" + std::to_string(m_servicePort) + "/metrics"};
    CChildProcess curl(m_run, "curl-plain", "/usr/bin/curl", args, {});
    ASSERT_TRUE(curl.Wait(30s));
    EXPECT_EQ(curl.Out().find("vantrell_"), std::string::npos) << curl.Out();
}

// The page comes with the web access, as the JSON API does: without it the
// service answers SOAP only.
class MetricsNoWebAccessTest : public MetricsDaemonTest {
    bool WebAccess() const override { return false; }
};

TEST_F(MetricsNoWebAccessTest, ThePageIsNotServed) {
    const std::string answer = Curl({"-u", std::string("admin:") + kPassword});
    EXPECT_EQ(answer.find("vantrell_"), std::string::npos) << answer;
    EXPECT_EQ(answer.find(kContentType), std::string::npos) << answer;
}

}  // namespace
