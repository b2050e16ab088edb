// The whole server as an operator runs it: a program folder prepared with
// vantrellctl, the real `vantrell -Service` started with it, and real clients
// (curl, lftp, Python's ftplib, a raw control connection) against it. Then
// what the daemon leaves behind when it stops: settings, accounts, block list
// and statistics, read back by vantrellctl and by a restarted daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "ChildProcess.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestClient.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr char kLimitText[] = "421 Max connections reached. Try again later.\r\n";
// A failed login is answered after a deliberate pause of about 4 seconds.
constexpr int kFailedLoginWaitMs = 15000;
constexpr char kDeniedText[] = "421 Not currently accepting logins at this address. Try back later.\r\n";

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

// The test harness's own check that a daemon, not a neighbour, holds its
// port.
TEST(ListenerOfTest, TellsWhoListensOnAPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned port = ntohs(address.sin_port);
    EXPECT_EQ(ListenerOf(port, ::getpid()), kListenerNone) << "bound but not listening";
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(ListenerOf(port, ::getpid()), kListenerProcess);
    EXPECT_EQ(ListenerOf(port, ::getppid()), kListenerOther);
    ::close(fd);
    EXPECT_EQ(ListenerOf(port, ::getpid()), kListenerNone);
}

struct CtlResult {
    int code = -1;
    std::string out, err;
};

// One statistics record as the file holds it.
struct StatRecord {
    int32_t kind;
    int64_t time;
    uint64_t amount;
};

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No WAN detection, and every interface on a port the system chooses:
        // the daemon reports the one of 127.0.0.1 when it is ready.
        PrepareQuietHome(m_home);
        ASSERT_EQ(Ctl({"user", "add", "alice", "--password", "-"}, "secret\n").code, 0);
        ASSERT_EQ(Ctl({"root", "add", "alice", "files", m_files.Path(), "DURXC"}).code, 0);
    }
    void TearDown() override {
        if (m_daemon) Stop();
        if (HasFailure()) {
            const std::string log = m_home.Read("Log/vantrell.log");
            std::cerr << "The daemon's log (port " << m_port << "), its end:\n"
                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }

    CtlResult Ctl(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {"--home", m_home.Path()});
        CChildProcess ctl(m_run, "ctl" + std::to_string(m_runs++), BuiltExecutable("vantrellctl"), args, {}, input);
        CtlResult result;
        EXPECT_TRUE(ctl.Wait()) << "vantrellctl did not end";
        result.code = ctl.ExitCode();
        result.out = ctl.Out();
        result.err = ctl.Err();
        return result;
    }
    void MustCtl(const std::vector<std::string>& args) {
        CtlResult result = Ctl(args);
        ASSERT_EQ(result.code, 0) << result.err;
    }

    std::map<std::string, std::string> DaemonEnv(const std::string& notify) const {
        return {{"VANTRELL_HOME", m_home.Path()}, {"NOTIFY_SOCKET", notify}};
    }
    // Starts the daemon and waits until it is ready; its READY=1 report
    // names the port the system chose for 127.0.0.1, and so does its log.
    void Start() {
        ASSERT_FALSE(m_daemon) << "already running";
        const std::string tag = "daemon" + std::to_string(m_starts++);
        CNotifySocket notify(m_run.File(tag + ".notify"));
        ASSERT_TRUE(notify.Bound());
        m_daemon = std::make_unique<CChildProcess>(m_run, tag, BuiltExecutable("vantrell"),
                                                   std::vector<std::string>{"-Service"},
                                                   DaemonEnv(m_run.File(tag + ".notify")));
        std::string ready;
        ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &ready)) << m_daemon->Err();
        EXPECT_NE(ready.find("STATUS=Listening on "), std::string::npos) << ready;
        m_port = ListeningPortIn(ready, "127.0.0.1");
        ASSERT_NE(m_port, 0u) << "the daemon's report: " << ready;
        EXPECT_EQ(ListenerOf(m_port, m_daemon->Pid()), kListenerProcess) << "port " << m_port;
        const std::string line = "Listening on 127.0.0.1 port " + std::to_string(m_port) + "\n";
        EXPECT_TRUE(WaitFor([&] { return m_home.Read("Log/vantrell.log").find(line) != std::string::npos; }, 10s))
            << "no log line \"" << line << "\"";
    }
    // SIGTERM, and the daemon must be gone with status 0 within `limit`.
    void Stop(std::chrono::milliseconds limit = 10s) {
        ASSERT_TRUE(m_daemon);
        m_daemon->Signal(SIGTERM);
        const bool ended = m_daemon->Wait(limit);
        EXPECT_TRUE(ended) << "the daemon did not stop within " << limit.count() << " ms";
        if (ended) {
            EXPECT_EQ(m_daemon->ExitCode(), 0) << m_daemon->Err();
        }
        m_daemon.reset();  // kills what is left
    }

    std::string Url(const std::string& path = "") const {
        return "ftp://127.0.0.1:" + std::to_string(m_port) + "/files/" + path;
    }
    nettest::ProcessResult Curl(std::vector<std::string> args, const std::string& user = "alice:secret") {
        args.insert(args.begin(), {"curl", "-sS", "--max-time", "60", "-u", user});
        return nettest::RunProgram(args, 70000);
    }
    nettest::ProcessResult Python(const std::string& action, std::vector<std::string> extra = {},
                                  std::vector<std::string> positional = {}, int timeoutMs = 90000) {
        std::vector<std::string> argv = {"python3", SourceDir() + "/tests/host/fixtures/e2e_client.py", "--port",
                                         std::to_string(m_port), "--user", "alice", "--password", "secret",
                                         "--dir", "/files"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(action);
        argv.insert(argv.end(), positional.begin(), positional.end());
        return nettest::RunProgram(argv, timeoutMs);
    }
    // A control connection to the daemon with its first reply (or "" when it
    // was closed without one).
    std::unique_ptr<CFtpTestClient> Connect(std::string& greeting) {
        auto client = std::make_unique<CFtpTestClient>();
        EXPECT_TRUE(client->Connect("127.0.0.1", m_port));
        greeting = client->ReadReply();
        return client;
    }
    // True when a new connection is closed without a single byte: the way a
    // blocked address is refused.
    bool RefusedSilently() {
        CFtpTestClient client;
        if (!client.Connect("127.0.0.1", m_port)) return false;
        return client.WaitForClose(5000) && client.Unread().empty();
    }
    std::vector<StatRecord> StatRecords(uint32_t* version) const {
        const std::string bytes = m_home.Read("Stats/stats.dat");
        std::vector<StatRecord> records;
        *version = 0;
        if (bytes.size() < 4) return records;
        std::memcpy(version, bytes.data(), 4);
        for (size_t at = 4; at + 24 <= bytes.size(); at += 24) {
            StatRecord record{};
            std::memcpy(&record.kind, bytes.data() + at, 4);
            std::memcpy(&record.time, bytes.data() + at + 8, 8);
            std::memcpy(&record.amount, bytes.data() + at + 16, 8);
            records.push_back(record);
        }
        EXPECT_EQ((bytes.size() - 4) % 24, 0u) << "a partial record";
        return records;
    }

    CSandbox m_home, m_files, m_run;
    unsigned m_port = 0;
    std::unique_ptr<CChildProcess> m_daemon;
    int m_starts = 0, m_runs = 0;
};

TEST_F(EndToEndTest, CurlDownloadsUploadsAndRequiresTls) {
    MustCtl({"cert", "create", "--cn", "localhost"});
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string data = RandomBytes((1 << 20) + 17, 1);
    m_files.Write("served.bin", data);
    m_run.Write("upload.bin", data);

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "FTPS" : "plain FTP");
        std::vector<std::string> extra;
        if (tls) extra = {"--ssl-reqd", "-k"};
        auto args = extra;
        args.insert(args.end(), {"-o", m_run.File("down.bin"), Url("served.bin")});
        auto result = Curl(args);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(m_run.Read("down.bin") == data) << "download differs";

        const std::string name = tls ? "up-tls.bin" : "up.bin";
        args = extra;
        args.insert(args.end(), {"-T", m_run.File("upload.bin"), Url(name)});
        result = Curl(args);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(m_files.Read(name) == data) << "upload differs: " << m_files.Read(name).size() << " bytes";

        args = extra;
        args.insert(args.end(), {"-l", Url()});
        result = Curl(args);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(name), std::string::npos) << result.output;
    }

    // A wrong password is refused and changes nothing on disk.
    auto result = Curl({"-T", m_run.File("upload.bin"), Url("intruder.bin")}, "alice:wrong");
    EXPECT_EQ(result.status, 67) << "curl's \"login denied\"";
    EXPECT_FALSE(std::filesystem::exists(m_files.File("intruder.bin")));
}

// The implicit TLS port as an operator sets it up with vantrellctl: the
// daemon listens there too, curl's ftps:// URLs download and upload, and the
// interface's own port still begins in clear.
TEST_F(EndToEndTest, ImplicitTlsPortSetWithVantrellctl) {
    // A port free a moment ago; the daemon binds it by number.
    int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned implicitPort = ntohs(address.sin_port);
    ::close(probe);

    MustCtl({"cert", "create", "--cn", "localhost"});
    MustCtl({"setting", "set", "127.0.0.1", "ImplicitSSLPort", std::to_string(implicitPort)});
    EXPECT_EQ(Ctl({"setting", "get", "127.0.0.1", "ImplicitSSLPort"}).out, std::to_string(implicitPort) + "\n");
    EXPECT_EQ(Ctl({"setting", "get", "Default", "ImplicitSSLPort"}).out, "0\n") << "off unless set";
    EXPECT_EQ(Ctl({"setting", "get", "Settings", "RequireTLSSessionReuse"}).out, "1\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string line = "Listening for implicit TLS on 127.0.0.1 port " + std::to_string(implicitPort) + "\n";
    EXPECT_TRUE(WaitFor([&] { return m_home.Read("Log/vantrell.log").find(line) != std::string::npos; }, 10s))
        << "no log line \"" << line << "\"";

    const std::string data = RandomBytes((1 << 20) + 5, 3);
    m_files.Write("served.bin", data);
    m_run.Write("upload.bin", data);
    const std::string base = "ftps://127.0.0.1:" + std::to_string(implicitPort) + "/files/";
    auto result = Curl({"-k", "-o", m_run.File("down.bin"), base + "served.bin"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(m_run.Read("down.bin") == data) << "download differs";
    result = Curl({"-k", "-T", m_run.File("upload.bin"), base + "implicit.bin"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(m_files.Read("implicit.bin") == data) << "upload differs";

    CFtpTestClient plain;
    ASSERT_TRUE(plain.ConnectAndGreet("127.0.0.1", m_port)) << "the interface's own port greets in clear";
}

TEST_F(EndToEndTest, LftpMirrorsBothWaysPlainAndTls) {
    MustCtl({"cert", "create"});
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<std::string> names = {"a/one.bin", "a/b/two.bin", "three.bin", "empty.bin"};
    for (size_t i = 0; i < names.size(); ++i)
        m_run.Write("local/" + names[i], RandomBytes(names[i] == "empty.bin" ? 0 : 70000 * i + 5, 10 + i));

    const std::string open = "open ftp://alice:secret@127.0.0.1:" + std::to_string(m_port) + "; ";
    const std::string common = "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit true; ";
    struct Case {
        const char* label;
        const char* settings;
    } cases[] = {
        {"plain", "set ftp:ssl-allow no; "},
        {"tls", "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string remote = std::string("/files/") + c.label;
        const std::string back = std::string("back-") + c.label;
        auto result = nettest::RunProgram(
            {"lftp", "-c", common + c.settings + open + "mirror -R " + m_run.File("local") + " " + remote}, 60000);
        ASSERT_EQ(result.status, 0) << result.output;
        result = nettest::RunProgram(
            {"lftp", "-c", common + c.settings + open + "mirror " + remote + " " + m_run.File(back)}, 60000);
        ASSERT_EQ(result.status, 0) << result.output;
        for (const auto& name : names) {
            const std::string original = m_run.Read("local/" + name);
            EXPECT_TRUE(m_files.Read(std::string(c.label) + "/" + name) == original) << "uploaded " << name;
            EXPECT_TRUE(m_run.Read(back + "/" + name) == original) << "downloaded " << name;
            EXPECT_TRUE(std::filesystem::exists(m_run.File(back + "/" + name))) << name;
        }
    }
}

// lftp mirrors a tree of long, spaced, UTF-8 and backslash names and a deep
// folder both ways; the daemon's log (the shipped configuration) carries the
// UTF-8 names as they are.
TEST_F(EndToEndTest, LftpMirrorsLongAndUnusualNamesAndTheLogKeepsThem) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string deep = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c');
    const std::vector<std::string> names = {
        std::string(246, 'l') + ".txt",    "with spaces and more.txt", "Gr\xc3\xbc\xc3\x9f" "e.txt",
        "back\\slash.txt",                 deep + "/inside.bin",       std::string(255, 'm') + "/x.txt",
    };
    for (size_t i = 0; i < names.size(); ++i) m_run.Write("tree/" + names[i], RandomBytes(1000 * i + 3, 40 + i));

    const std::string open = "open ftp://alice:secret@127.0.0.1:" + std::to_string(m_port) + "; ";
    const std::string common = "set net:max-retries 1; set net:timeout 20; set cmd:fail-exit true; "
                               "set ftp:ssl-allow no; ";
    auto result = nettest::RunProgram(
        {"lftp", "-c", common + open + "mirror -R " + m_run.File("tree") + " /files/tree"}, 60000);
    ASSERT_EQ(result.status, 0) << result.output;
    result = nettest::RunProgram({"lftp", "-c", common + open + "mirror /files/tree " + m_run.File("back")}, 60000);
    ASSERT_EQ(result.status, 0) << result.output;
    for (const auto& name : names) {
        const std::string original = m_run.Read("tree/" + name);
        EXPECT_TRUE(m_files.Read("tree/" + name) == original) << "uploaded " << name;
        EXPECT_TRUE(m_run.Read("back/" + name) == original) << "downloaded " << name;
    }
    EXPECT_GT(m_files.File("tree/" + deep).size(), 260u);

    const std::string name = "Gr\xc3\xbc\xc3\x9f" "e.txt";
    EXPECT_TRUE(WaitFor([&] { return m_home.Read("Log/vantrell.log").find("STOR " + name) != std::string::npos; }, 10s))
        << "the log names the file as its UTF-8 bytes";
    EXPECT_EQ(m_home.Read("Log/vantrell.log").find("Gr??"), std::string::npos);
}

TEST_F(EndToEndTest, FtplibModeZAndProtectedData) {
    MustCtl({"cert", "create"});
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* action : {"modez", "tls"}) {
        auto result = Python(action);
        EXPECT_EQ(result.status, 0) << action << ":\n" << result.output;
    }
    EXPECT_TRUE(std::filesystem::exists(m_files.File("zup.bin")));
    EXPECT_TRUE(std::filesystem::exists(m_files.File("tls.bin")));
}

TEST_F(EndToEndTest, ConnectionLimitAndLoginSwitchOfAnInterface) {
    MustCtl({"setting", "set", "127.0.0.1", "ConnectionLimit", "2"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto first = Connect(greeting);
    EXPECT_EQ(greeting.substr(0, 4), "220-") << greeting;
    EXPECT_TRUE(first->Login("alice", "secret"));
    auto second = Connect(greeting);
    EXPECT_EQ(greeting.substr(0, 4), "220-") << greeting;

    auto third = Connect(greeting);
    EXPECT_EQ(greeting, kLimitText);
    EXPECT_TRUE(third->WaitForClose()) << "the refused connection is closed";
    EXPECT_EQ(first->Command("NOOP").substr(0, 3), "200") << "the admitted sessions are untouched";

    // A session that ends frees its place.
    EXPECT_EQ(second->Command("QUIT").substr(0, 3), "221");
    second->Close();
    EXPECT_TRUE(WaitFor(
        [&] {
            std::string text;
            auto next = Connect(text);
            return text.substr(0, 4) == "220-";
        },
        10s))
        << "a place freed by QUIT is never given again";
    first.reset();
    third.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());

    MustCtl({"setting", "set", "127.0.0.1", "AllowLogin", "0"});
    ASSERT_NO_FATAL_FAILURE(Start());
    auto denied = Connect(greeting);
    EXPECT_EQ(greeting, kDeniedText);
    EXPECT_TRUE(denied->WaitForClose());
    // The switch belongs to the interface: other addresses keep serving.
    EXPECT_NE(Ctl({"setting", "list", "127.0.0.1"}).out.find("AllowLogin = 0"), std::string::npos);
}

TEST_F(EndToEndTest, BlockedAddressIsRefusedUntilRemoved) {
    MustCtl({"block", "add", "127.0.0.1"});
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(RefusedSilently()) << "a blocked address gets no welcome";
    auto result = Curl({"-l", Url()});
    EXPECT_NE(result.status, 0) << result.output;
    ASSERT_NO_FATAL_FAILURE(Stop());

    EXPECT_NE(Ctl({"block", "list"}).out.find("127.0.0.1"), std::string::npos) << "the stop keeps the entry";
    MustCtl({"block", "remove", "127.0.0.1"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto client = Connect(greeting);
    EXPECT_EQ(greeting.substr(0, 4), "220-") << greeting;
    EXPECT_TRUE(client->Login("alice", "secret"));
}

// As installed, active mode never reaches a privileged port, and a transfer
// without a data channel is refused instead of connecting to the client's
// port 20 (on loopback, this very server).
TEST_F(EndToEndTest, ActiveModeAvoidsReservedPortsAndTransfersNeedADataChannel) {
    ASSERT_NO_FATAL_FAILURE(Start());
    m_files.Write("there.txt", "kept");
    std::string greeting;
    auto client = Connect(greeting);
    ASSERT_TRUE(client->Login("alice", "secret"));
    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"PORT 127,0,0,1,0,80", "500 Port command invalid\r\n"},
        {"PORT 127,0,0,1,4,0", "500 Port command invalid\r\n"},
        {"EPRT |1|127.0.0.1|21|", "501 Requested endpoint failed security check\r\n"},
        {"EPRT |1|127.0.0.1|1023|", "501 Requested endpoint failed security check\r\n"},
        {"RETR /files/there.txt", "425 Use PORT, EPRT, PASV or EPSV first.\r\n"},
        {"STOR /files/there.txt", "425 Use PORT, EPRT, PASV or EPSV first.\r\n"},
        {"STOR /files/new.txt", "425 Use PORT, EPRT, PASV or EPSV first.\r\n"},
        {"PORT 127,0,0,1,4,1", "200 Port command received\r\n"},
        {"EPRT |1|127.0.0.1|1025|", "200 EPRT command okay\r\n"},
    };
    for (const auto& step : steps) EXPECT_EQ(client->Command(step.line, 20000), step.reply) << step.line;
    EXPECT_EQ(m_files.Read("there.txt"), "kept");
    EXPECT_FALSE(std::filesystem::exists(m_files.File("new.txt")));
}

TEST_F(EndToEndTest, DamagedBlockListIsKeptAsideAndTheServerRuns) {
    const std::string damaged = "<?xml version=\"1.0\"?><vantrell><blockList mode=\"denyListed\"><item";
    m_home.Write("blockList.xml", damaged);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto client = Connect(greeting);
    EXPECT_EQ(greeting.substr(0, 4), "220-") << greeting;
    client.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());

    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(m_home.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("blockList.xml.", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".corrupt")
            keptAside = nettest::ReadFile(entry.path().string()) == damaged;
    }
    EXPECT_TRUE(keptAside) << "the damaged file is kept for repair";
    CtlResult blocks = Ctl({"block", "list"});
    EXPECT_EQ(blocks.code, 0) << "the file written at the stop parses: " << blocks.err;
}

TEST_F(EndToEndTest, AutomaticBlockClosesTheSessionAndSurvivesARestart) {
    MustCtl({"setting", "set", "Settings", "AllowAutoBlocking", "1"});
    MustCtl({"setting", "set", "Settings", "FailedAttempLimit", "2"});
    ASSERT_NO_FATAL_FAILURE(Start());

    // A success between failures starts the count again.
    std::string greeting;
    auto client = Connect(greeting);
    EXPECT_EQ(client->Command("USER alice").substr(0, 3), "331");
    EXPECT_EQ(client->Command("PASS wrong", kFailedLoginWaitMs).substr(0, 3), "530");
    EXPECT_TRUE(client->Login("alice", "secret"));
    client->Command("REIN");

    int failures = 0;
    for (int i = 0; i < 5 && !client->WaitForClose(0); ++i) {
        client->Command("USER alice");
        const std::string reply = client->Command("PASS wrong", kFailedLoginWaitMs);
        if (reply.substr(0, 3) == "530") ++failures;
        if (client->WaitForClose(1000)) break;
    }
    EXPECT_EQ(failures, 3) << "the third failure in a row (above the limit of 2) closes the connection";
    EXPECT_TRUE(client->WaitForClose(1000));
    EXPECT_TRUE(RefusedSilently()) << "the address is blocked now";
    ASSERT_NO_FATAL_FAILURE(Stop());

    const std::string xml = m_home.Read("blockList.xml");
    EXPECT_NE(xml.find("<address>127.0.0.1</address>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("minutes=\"180\""), std::string::npos) << "the default block time: " << xml;
    EXPECT_NE(Ctl({"block", "list"}).out.find("127.0.0.1"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(RefusedSilently()) << "the block outlives the restart";
}

TEST_F(EndToEndTest, BlockMadeWhileStoppingIsSaved) {
    MustCtl({"setting", "set", "Settings", "AllowAutoBlocking", "1"});
    MustCtl({"setting", "set", "Settings", "FailedAttempLimit", "0"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto client = Connect(greeting);
    EXPECT_EQ(client->Command("USER alice").substr(0, 3), "331");
    // The stop arrives while the failed login is held back: the block is
    // made after the server began stopping and must still reach the file.
    ASSERT_TRUE(client->SendLine("PASS wrong"));
    std::this_thread::sleep_for(1s);
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_TRUE(client->WaitForClose());
    const std::string xml = m_home.Read("blockList.xml");
    EXPECT_NE(xml.find("<address>127.0.0.1</address>"), std::string::npos) << xml;
}

TEST_F(EndToEndTest, IdleSessionIsDisconnectedAndABusyOneIsNot) {
    MustCtl({"setting", "set", "Settings", "Timeout", "2000"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto idle = Connect(greeting);
    ASSERT_TRUE(idle->Login("alice", "secret"));
    auto busy = Connect(greeting);
    ASSERT_TRUE(busy->Login("alice", "secret"));

    const auto start = std::chrono::steady_clock::now();
    bool idleClosed = false;
    while (std::chrono::steady_clock::now() - start < 9s) {
        EXPECT_EQ(busy->Command("NOOP").substr(0, 3), "200") << "a session in use is kept";
        if (idle->WaitForClose(700)) {
            idleClosed = true;
            break;
        }
    }
    EXPECT_TRUE(idleClosed) << "an idle session outlived a 2-second time-out by far";
    // The busy one keeps going a little longer than the limit after that.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(busy->Command("NOOP").substr(0, 3), "200");
    }
}

TEST_F(EndToEndTest, SlowTransfersOutlastTheIdleTimeout) {
    MustCtl({"setting", "set", "Settings", "Timeout", "2000"});
    ASSERT_NO_FATAL_FAILURE(Start());
    // About five seconds each way at the clients' pace: well past the limit.
    // The download is larger than what loopback socket buffers absorb, so
    // the server's sending really waits for the slow reader.
    const std::string big = RandomBytes(12000000, 5);
    m_files.Write("slow.bin", big);
    auto result = Curl({"--limit-rate", "2M", "-o", m_run.File("slow-down.bin"), Url("slow.bin")});
    EXPECT_EQ(result.status, 0) << "download: " << result.output;
    EXPECT_TRUE(m_run.Read("slow-down.bin") == big) << m_run.Read("slow-down.bin").size() << " bytes arrived";
    const std::string data = RandomBytes(1000000, 4);
    m_run.Write("slow-up.bin", data);
    result = Curl({"--limit-rate", "200k", "-T", m_run.File("slow-up.bin"), Url("slow-up.bin")});
    EXPECT_EQ(result.status, 0) << "upload: " << result.output;
    EXPECT_TRUE(m_files.Read("slow-up.bin") == data) << m_files.Read("slow-up.bin").size() << " bytes stored";
}

TEST_F(EndToEndTest, StopSavesWhatChangedWhileRunningAndRestartRestoresIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto result = Python("pswd", {}, {"secret", "changed"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(Curl({"-l", Url()}, "alice:changed").status, 0) << "the new password works at once";
    EXPECT_NE(Ctl({"setting", "list", "127.0.0.1"}).out.find("InterfaceActive = 1  (default)"), std::string::npos)
        << "interfaces are written when the server stops, not before";
    ASSERT_NO_FATAL_FAILURE(Stop());

    // The interface settings were saved, the account file holds the new
    // password and still parses.
    const std::string interfaceKey = Ctl({"setting", "list", "127.0.0.1"}).out;
    EXPECT_NE(interfaceKey.find("ListenPort = 0\n"), std::string::npos)
        << "the stored port stays the one configured, not the one the system chose: " << interfaceKey;
    EXPECT_NE(interfaceKey.find("InterfaceActive = 1\n"), std::string::npos) << interfaceKey;
    CtlResult show = Ctl({"user", "show", "alice"});
    ASSERT_EQ(show.code, 0) << show.err;
    EXPECT_EQ(show.out.find("changed"), std::string::npos) << "no password in clear";

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Curl({"-l", Url()}, "alice:changed").status, 0);
    EXPECT_EQ(Curl({"-l", Url()}, "alice:secret").status, 67) << "the old password no longer works";
}

TEST_F(EndToEndTest, StatisticsRecordConnectionsAndTransfers) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const int64_t before = std::time(nullptr);
    // Whole kilobytes, so the report's rounding does not depend on the day.
    m_run.Write("up.bin", RandomBytes(3072, 3));
    ASSERT_EQ(Curl({"-T", m_run.File("up.bin"), Url("up.bin")}).status, 0);
    ASSERT_EQ(Curl({"-o", m_run.File("down.bin"), Url("up.bin")}).status, 0);
    ASSERT_EQ(m_run.Read("down.bin").size(), 3072u);
    ASSERT_NO_FATAL_FAILURE(Stop());
    const int64_t after = std::time(nullptr);

    uint32_t version = 0;
    std::vector<StatRecord> records = StatRecords(&version);
    EXPECT_EQ(version, 102u);
    std::map<int32_t, std::vector<uint64_t>> byKind;
    for (const StatRecord& r : records) {
        byKind[r.kind].push_back(r.amount);
        EXPECT_GE(r.time, before);
        EXPECT_LE(r.time, after);
    }
    EXPECT_EQ(byKind[1], (std::vector<uint64_t>{1, 1})) << "one record per connection";
    EXPECT_EQ(byKind[3], (std::vector<uint64_t>{3072})) << "the upload";
    EXPECT_EQ(byKind[2], (std::vector<uint64_t>{3072})) << "the download";
    EXPECT_EQ(records.size(), 4u);

    CtlResult report = Ctl({"stats", "report"});
    ASSERT_EQ(report.code, 0) << report.err;
    std::string path = report.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.find('/') != std::string::npos) path = path.substr(path.find('/'));
    const std::string html = nettest::ReadFile(path);
    ASSERT_FALSE(html.empty()) << "no report at " << report.out;
    EXPECT_NE(html.find("Total File Downloads:&nbsp;&nbsp;1<br>"), std::string::npos) << html;
    EXPECT_NE(html.find("Total File Uploads:&nbsp;&nbsp;1<br>"), std::string::npos);
    EXPECT_NE(html.find("Total Failed File Downloads:&nbsp;&nbsp;0<br>"), std::string::npos);
    EXPECT_NE(html.find("<h3>Bandwidth Used:&nbsp;&nbsp;6 KB</h3>"), std::string::npos);
}

TEST_F(EndToEndTest, SecondInstanceAndChangesWhileRunningAreRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    CChildProcess second(m_run, "second", BuiltExecutable("vantrell"), {"-Service"},
                         DaemonEnv(m_run.File("second.notify")));
    ASSERT_TRUE(second.Wait(5s));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_NE(second.Err().find("already running with the program folder " + m_home.Path()), std::string::npos)
        << second.Err();

    // The administration command reads but does not write under the daemon.
    CtlResult add = Ctl({"user", "add", "bob", "--password", "-"}, "pw\n");
    EXPECT_EQ(add.code, 1);
    EXPECT_FALSE(add.err.empty());
    CtlResult bad = Ctl({"setting", "set", "Default", "ListenPort", "not-a-number"});
    EXPECT_NE(bad.code, 0);
    EXPECT_FALSE(bad.err.empty());
    EXPECT_EQ(Ctl({"user", "list"}).out, "alice\n");

    auto result = Curl({"-l", Url()});
    EXPECT_EQ(result.status, 0) << "the first instance still serves: " << result.output;
    ASSERT_NO_FATAL_FAILURE(Stop());
    EXPECT_EQ(Ctl({"setting", "get", "Default", "ListenPort"}).out, "0\n") << "the refused change left it";
    EXPECT_EQ(Ctl({"user", "list"}).out, "alice\n");
}

// HASH, RANG, HELP, STAT and AVBL as ftplib sees them on the daemon.
TEST_F(EndToEndTest, FtplibVerifiesAnUploadWithHash) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto result = Python("verify");
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST_F(EndToEndTest, FiftyConcurrentSessionsMoveTheirFiles) {
    // All fifty come from one address: the per-address limit (50 by default)
    // is not what this test is about, and a probe still being counted down
    // would take the fiftieth place.
    MustCtl({"setting", "set", "Default", "ConnectionLimitPerAddress", "0"});
    ASSERT_NO_FATAL_FAILURE(Start());
    auto result = Python("concurrent", {"--sessions", "50", "--size", "20000"});
    EXPECT_EQ(result.status, 0) << result.output;
    int stored = 0;
    for (int i = 0; i < 50; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "c%03d.bin", i);
        if (std::filesystem::exists(m_files.File(name)) &&
            std::filesystem::file_size(m_files.File(name)) == static_cast<uintmax_t>(20000 + i))
            ++stored;
    }
    EXPECT_EQ(stored, 50);
}

TEST_F(EndToEndTest, SigtermDuringTransfersEndsPromptlyAndLeavesFilesWhole) {
    for (int i = 0; i < 20; ++i) {
        const std::string name = "user" + std::to_string(i);
        MustCtl({"user", "add", name, "--password", "pw" + std::to_string(i)});
        MustCtl({"root", "add", name, "home", m_files.Path(), "DU"});
        MustCtl({"block", "add", "10.0." + std::to_string(i) + ".1", "10.0." + std::to_string(i) + ".9"});
    }
    ASSERT_NO_FATAL_FAILURE(Start());

    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/host/fixtures/e2e_client.py", "--port",
                                     std::to_string(m_port), "--user", "alice", "--password", "secret", "--dir",
                                     "/files", "--sessions", "6", "--size", "3000000", "--seconds", "30", "busy"};
    // Through env, so that python3 is found on PATH as the other clients are.
    CChildProcess clients(m_run, "busy", "/usr/bin/env", argv, {});
    ASSERT_TRUE(WaitFor([&] { return clients.Out().find("busy") != std::string::npos; }, 30s)) << clients.Out();
    std::this_thread::sleep_for(200ms);

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Stop(8s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 8s);
    EXPECT_TRUE(clients.Wait(40s)) << "the clients noticed the server going away";

    // Every saved store parses and holds all it held before.
    CtlResult users = Ctl({"user", "list"});
    ASSERT_EQ(users.code, 0) << users.err;
    EXPECT_EQ(std::count(users.out.begin(), users.out.end(), '\n'), 21) << users.out;
    CtlResult blocks = Ctl({"block", "list"});
    ASSERT_EQ(blocks.code, 0) << blocks.err;
    EXPECT_NE(blocks.out.find("10.0.19.1"), std::string::npos) << blocks.out;
    EXPECT_TRUE(Ctl({"setting", "list"}).code == 0);
    uint32_t version = 0;
    StatRecords(&version);
    EXPECT_EQ(version, 102u);

    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Curl({"-l", Url()}).status, 0) << "the restarted daemon serves with the saved accounts";
}

// --- connection security ----------------------------------------------------------

constexpr char kLoginTimeoutText[] = "421 Login time-out, closing control connection.\r\n";

// A raw control connection from the loopback address `source` to the daemon on
// 127.0.0.1: the socket, or -1.
int ConnectFrom(const std::string& source, unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first reply on a raw connection ("" when closed without one).
std::string FirstReply(int fd) {
    std::string text;
    char buffer[1024];
    for (int i = 0; i < 100; ++i) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The welcome ends with a "220 " line.
        if (text.find("\n220 ") != std::string::npos || text.rfind("220 ", 0) == 0 || text.rfind("421 ", 0) == 0)
            if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") break;
    }
    return text;
}

// When failed logins block an address, its connections that have not logged
// in end at once (they could go on guessing); logged-in ones stay.
TEST_F(EndToEndTest, AutomaticBlockEndsTheAddresssOtherSessionsThatHaveNotLoggedIn) {
    MustCtl({"setting", "set", "Settings", "AllowAutoBlocking", "1"});
    MustCtl({"setting", "set", "Settings", "FailedAttempLimit", "1"});
    MustCtl({"setting", "set", "Settings", "MaxLoginAttemptsPerConnection", "0"});
    ASSERT_NO_FATAL_FAILURE(Start());

    struct Session {
        const char* state;
        bool kept;
        std::unique_ptr<CFtpTestClient> client;
    } sessions[] = {
        {"greeted only", false, nullptr},
        {"after USER", false, nullptr},
        {"logged in, then REIN", false, nullptr},
        {"logged in", true, nullptr},
    };
    std::string greeting;
    for (Session& session : sessions) {
        session.client = Connect(greeting);
        ASSERT_EQ(greeting.substr(0, 4), "220-") << session.state;
    }
    EXPECT_EQ(sessions[1].client->Command("USER alice").substr(0, 3), "331");
    EXPECT_TRUE(sessions[2].client->Login("alice", "secret"));
    EXPECT_EQ(sessions[2].client->Command("REIN").substr(0, 3), "220");
    EXPECT_TRUE(sessions[3].client->Login("alice", "secret"));

    // The second failure in a row (above the limit of 1) blocks the address.
    auto attacker = Connect(greeting);
    EXPECT_EQ(attacker->Command("USER alice").substr(0, 3), "331");
    EXPECT_EQ(attacker->Command("PASS wrong", kFailedLoginWaitMs).substr(0, 3), "530");
    EXPECT_EQ(attacker->Command("PASS wrong", kFailedLoginWaitMs).substr(0, 3), "530");
    EXPECT_TRUE(attacker->WaitForClose(5000)) << "the connection that tripped the block";

    for (Session& session : sessions) {
        if (session.kept) {
            EXPECT_EQ(session.client->Command("NOOP").substr(0, 3), "200") << session.state;
        } else {
            EXPECT_TRUE(session.client->WaitForClose(10000)) << session.state << " is ended by the block";
        }
    }
    EXPECT_TRUE(RefusedSilently()) << "new connections are refused";
    EXPECT_EQ(sessions[3].client->Command("NOOP").substr(0, 3), "200") << "the logged-in session goes on";
    EXPECT_NE(m_home.Read("Log/vantrell.log").find("Address 127.0.0.1 is blocked - connection closed before login"),
              std::string::npos);
}

// A connection is closed after MaxLoginAttemptsPerConnection failed PASS
// commands in a row (the failure answered first); 0 takes the limit away.
TEST_F(EndToEndTest, FailedPasswordsCloseTheirConnectionAtTheLimit) {
    MustCtl({"setting", "set", "Settings", "MaxLoginAttemptsPerConnection", "2"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    auto guesser = Connect(greeting);
    auto forgetful = Connect(greeting);
    EXPECT_EQ(guesser->Command("USER alice").substr(0, 3), "331");
    EXPECT_EQ(forgetful->Command("USER alice").substr(0, 3), "331");
    // Both wait out their failed-login pauses at the same time.
    const auto bothFail = [&] {
        ASSERT_TRUE(guesser->SendLine("PASS wrong"));
        ASSERT_TRUE(forgetful->SendLine("PASS wrong"));
        EXPECT_EQ(guesser->ReadReply(kFailedLoginWaitMs).substr(0, 3), "530");
        EXPECT_EQ(forgetful->ReadReply(kFailedLoginWaitMs).substr(0, 3), "530");
    };
    bothFail();
    EXPECT_EQ(forgetful->Command("PASS secret").substr(0, 3), "230") << "a success starts the count again";
    bothFail();
    EXPECT_TRUE(guesser->WaitForClose(5000)) << "two failures in a row close the connection";
    EXPECT_EQ(forgetful->Command("NOOP").substr(0, 3), "200") << "one failure since its login";
    EXPECT_NE(m_home.Read("Log/vantrell.log").find("Too many failed logins (2) on this connection"),
              std::string::npos);
    guesser.reset();
    forgetful.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());

    MustCtl({"setting", "set", "Settings", "MaxLoginAttemptsPerConnection", "0"});
    ASSERT_NO_FATAL_FAILURE(Start());
    auto patient = Connect(greeting);
    EXPECT_EQ(patient->Command("USER alice").substr(0, 3), "331");
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(patient->Command("PASS wrong", kFailedLoginWaitMs).substr(0, 3), "530") << "attempt " << i + 1;
    EXPECT_EQ(patient->Command("PASS secret").substr(0, 3), "230") << "no limit";
}

// Idle time counts from the last whole command: bytes trickled in without a
// line end do not keep a connection. A connection that sends whole commands
// but never logs in is closed after LoginTimeout with a 421.
TEST_F(EndToEndTest, TricklingAndNeverLoggingInClientsAreClosed) {
    MustCtl({"setting", "set", "Settings", "Timeout", "2000"});
    MustCtl({"setting", "set", "Settings", "LoginTimeout", "4000"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    struct Client {
        const char* what;
        bool logIn;
        std::string each;  // sent every 400 ms
        bool closed;       // expected
        std::unique_ptr<CFtpTestClient> client;
        std::string transcript;
    } clients[] = {
        {"trickles a byte at a time", true, "N", true, nullptr, ""},
        {"trickles before login", false, "U", true, nullptr, ""},
        {"commands, never logged in", false, "NOOP\r\n", true, nullptr, ""},
        {"commands, logged in", true, "NOOP\r\n", false, nullptr, ""},
    };
    for (Client& c : clients) {
        c.client = Connect(greeting);
        if (c.logIn) {
            ASSERT_TRUE(c.client->Login("alice", "secret")) << c.what;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 14s) {
        bool open = false;
        for (Client& c : clients) {
            if (c.client->WaitForClose(20)) continue;
            open = open || c.closed;
            c.client->SendRaw(c.each);
            if (c.each.back() == '\n') c.transcript += c.client->ReadReply(1000);
        }
        if (!open) break;
        std::this_thread::sleep_for(400ms);
    }
    for (Client& c : clients) {
        EXPECT_EQ(c.client->WaitForClose(c.closed ? 5000 : 200), c.closed) << c.what;
        c.transcript += c.client->Unread();
    }
    EXPECT_NE(clients[2].transcript.find(kLoginTimeoutText), std::string::npos) << clients[2].transcript;
    EXPECT_EQ(clients[3].transcript.find("421"), std::string::npos) << clients[3].transcript;
    EXPECT_EQ(clients[3].client->Command("NOOP").substr(0, 3), "200");
    EXPECT_NE(m_home.Read("Log/vantrell.log").find("Login time-out. Closing connection..."), std::string::npos);
}

// One address may hold only ConnectionLimitPerAddress connections of an
// interface; others still get in, and a place comes back when a connection
// ends.
TEST_F(EndToEndTest, ConnectionLimitPerAddressLeavesRoomForOthers) {
    MustCtl({"setting", "set", "127.0.0.1", "ConnectionLimitPerAddress", "3"});
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string greeting;
    std::vector<std::unique_ptr<CFtpTestClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Connect(greeting));
        EXPECT_EQ(greeting.substr(0, 4), "220-") << "connection " << i + 1;
    }
    auto fourth = Connect(greeting);
    EXPECT_EQ(greeting, kLimitText) << "over the limit";
    EXPECT_TRUE(fourth->WaitForClose());

    struct Other {
        const char* source;
        int fd = -1;
    } others[] = {{"127.0.0.2"}, {"127.0.0.3"}};
    for (Other& other : others) {
        other.fd = ConnectFrom(other.source, m_port);
        ASSERT_GE(other.fd, 0) << other.source;
        EXPECT_EQ(FirstReply(other.fd).substr(0, 4), "220-") << other.source << " still gets in";
    }

    EXPECT_EQ(held[0]->Command("QUIT").substr(0, 3), "221");
    held[0]->Close();
    std::unique_ptr<CFtpTestClient> again;
    EXPECT_TRUE(WaitFor(
        [&] {
            again = Connect(greeting);
            return greeting.substr(0, 4) == "220-";
        },
        10s))
        << "the place of an ended connection comes back";
    auto over = Connect(greeting);
    EXPECT_EQ(greeting, kLimitText) << "and the count is right afterwards";
    for (Other& other : others) ::close(other.fd);
    held.clear();
    again.reset();
    over.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());

    CtlResult stored = Ctl({"setting", "get", "127.0.0.1", "ConnectionLimitPerAddress"});
    EXPECT_EQ(stored.code, 0) << stored.err;
    EXPECT_NE(stored.out.find('3'), std::string::npos) << "kept by the interface: " << stored.out;
    CtlResult fallback = Ctl({"setting", "get", "Default", "ConnectionLimitPerAddress"});
    EXPECT_NE(fallback.out.find("50"), std::string::npos) << fallback.out;
}

// FTPS offers forward-secret AEAD suites only on TLS 1.2.
TEST_F(EndToEndTest, TlsOffersOnlyForwardSecretAeadSuites) {
    MustCtl({"cert", "create", "--cn", "e2e.vantrell"});
    MustCtl({"setting", "set", "Settings", "AllowSSL", "1"});
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::vector<std::string> options;
        const char* cipher;  // agreed suite, null when refused
    } cases[] = {
        {{"-tls1_2", "-cipher", "AES128-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "AES256-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-SHA"}, nullptr},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"}, "ECDHE-RSA-AES256-GCM-SHA384"},
        {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, "ECDHE-RSA-CHACHA20-POLY1305"},
        // The server's order decides: AES-128-GCM first, though the client
        // lists AES-256-GCM before it.
        {{"-tls1_3"}, "TLS_AES_128_GCM_SHA256"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::vector<std::string> args{"s_client", "-starttls", "ftp", "-connect", "127.0.0.1:" + std::to_string(m_port)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CChildProcess client(m_run, "s_client" + std::to_string(n++), "/usr/bin/openssl", args, {}, "");
        ASSERT_TRUE(client.Wait(30s));
        const std::string out = client.Out() + client.Err();
        if (c.cipher) {
            EXPECT_NE(out.find(std::string("Cipher is ") + c.cipher), std::string::npos) << c.options.back() << ": " << out;
        } else {
            EXPECT_NE(client.ExitCode(), 0) << c.options.back() << " is refused: " << out;
            EXPECT_EQ(out.find("Cipher is " + c.options.back()), std::string::npos) << out;
        }
    }
    // ftplib over Python's ssl: its defaults work, a CBC-only client does not.
    const char* script =
        "import ftplib, ssl, sys\n"
        "def login(ciphers):\n"
        "    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "    if ciphers:\n"
        "        ctx.maximum_version = ssl.TLSVersion.TLSv1_2; ctx.set_ciphers(ciphers)\n"
        "    ftp = ftplib.FTP_TLS(context=ctx, timeout=20)\n"
        "    ftp.connect('127.0.0.1', int(sys.argv[1]))\n"
        "    try:\n"
        "        ftp.login('alice', 'secret')\n"
        "        return ftp.sock.cipher()[0]\n"
        "    except (ssl.SSLError, OSError):\n"
        "        return 'refused'\n"
        "print(login(None))\n"
        "print(login('ECDHE-RSA-AES128-GCM-SHA256'))\n"
        "print(login('AES128-SHA:ECDHE-RSA-AES128-SHA'))\n";
    CChildProcess python(m_run, "ftplib-tls", "/usr/bin/python3", {"-c", script, std::to_string(m_port)}, {});
    ASSERT_TRUE(python.Wait(60s));
    EXPECT_EQ(python.Out(), "TLS_AES_128_GCM_SHA256\nECDHE-RSA-AES128-GCM-SHA256\nrefused\n") << python.Err();
}

}  // namespace
