// The real CServer run in this process the way the process entry runs it
// (host/ServerRun.h): process-wide instances made and destroyed around each
// run, a program folder and listen options passed in, the bound port reported
// back. Two runs one after the other on one folder, each serving Python's
// ftplib; and starts that cannot listen, which say so and lose nothing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "core/Server.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "net/fixtures/TlsTestSupport.h"
#include "platform/Paths.h"
#include "platform/posix/HeadlessMainLoop.h"
#include "support/Sandbox.h"

namespace {

// One run on a main-loop thread of its own: instances, start, loop, stop,
// instances gone. What the start reported is kept for the test.
class CServerRunThread {
public:
    CServerRunThread(const std::string& folder, CServerStartOptions options) {
        m_thread = std::thread([this, folder, options] { Main(folder, options); });
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_ready; });
    }
    ~CServerRunThread() { Stop(); }

    // Stops the server and waits until the run has ended.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_quit = true;
            if (m_loop) m_loop->Quit();
        }
        if (m_thread.joinable()) m_thread.join();
    }

    bool Started() const { return m_started; }
    const std::string& Status() const { return m_status; }
    const std::vector<CListeningPort>& Ports() const { return m_ports; }
    std::vector<std::string> LogLines() const {
        std::lock_guard<std::mutex> guard(Lines().first);
        return Lines().second;
    }

private:
    static std::pair<std::mutex, std::vector<std::string>>& Lines() {
        static std::pair<std::mutex, std::vector<std::string>> lines;
        return lines;
    }

    void Main(const std::string& folder, const CServerStartOptions& options) {
        {
            std::lock_guard<std::mutex> guard(Lines().first);
            Lines().second.clear();
        }
        CServerInstances instances(folder, &OnLogEvent, 60000);
        SetLogCallback([](std::unique_ptr<CLogInfoMsg> line) {
            std::lock_guard<std::mutex> guard(Lines().first);
            Lines().second.push_back(line->text);
        });
        CHeadlessMainLoop loop;
        CFtpServerHost host(options);
        const bool started = host.Start(loop);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_started = started;
            m_status = host.ReadyStatus();
            m_ports = GetServer().GetListeningPorts();
            m_loop = &loop;
            if (m_quit) loop.Quit();
            m_ready = true;
        }
        m_changed.notify_all();
        loop.Run();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_loop = nullptr;
        }
        host.Stop();
        SetLogCallback(nullptr);
    }

    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_quit = false;
    CHeadlessMainLoop* m_loop = nullptr;
    bool m_started = false;
    std::string m_status;
    std::vector<CListeningPort> m_ports;
};

bool Accepts(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// ftplib logs in as alice and moves one file up and down (checksummed).
nettest::ProcessResult RoundTrip(unsigned port) {
    return nettest::RunProgram({"python3", SourceDir() + "/tests/host/fixtures/e2e_client.py", "--port",
                                std::to_string(port), "--user", "alice", "--password", "secret", "--dir", "/files",
                                "concurrent", "--sessions", "1"},
                               90000);
}

TEST(ServerRunTest, StartsAndStopsTwiceInOneProcessServingAClientEachTime) {
    CSandbox home, files;
    PrepareQuietHome(home);  // no WAN detection
    struct Run {
        const char* what;
        int32_t listenPort;  // the option; the store says 0 (the system chooses)
    } runs[] = {{"first run, the stored port", -1}, {"second run, port 0 asked for", 0}};
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        CServerStartOptions options;
        options.programFolder = home.Path();
        options.interfaceAddresses = {"127.0.0.1"};
        options.listenPort = run.listenPort;
        unsigned port = 0;
        {
            CServerRunThread server(home.Path(), options);
            ASSERT_TRUE(server.Started());
            EXPECT_EQ(platform::GetProgramFolder(), home.Path()) << "no environment variable needed";
            ASSERT_EQ(server.Ports().size(), 1u) << "only the address asked for: " << server.Status();
            EXPECT_EQ(server.Ports()[0].address, "127.0.0.1");
            port = server.Ports()[0].port;
            ASSERT_NE(port, 0u);
            EXPECT_EQ(server.Status(), "Listening on 127.0.0.1 port " + std::to_string(port));
            const auto lines = server.LogLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), "Listening on 127.0.0.1 port " + std::to_string(port)),
                      lines.end());

            if (run.listenPort == -1) {
                // Added through the administration operations; the stop
                // writes it to the users file, and the second run reads it.
                ASSERT_EQ(GetServer().AddUser("alice", "secret", 0, -1, 0, 0), 1);
                ASSERT_EQ(GetServer().AddRoot("alice", "files", files.Path(), 0x1F), 1);
            }
            const auto result = RoundTrip(port);
            EXPECT_EQ(result.status, 0) << result.output;
        }
        EXPECT_FALSE(Accepts(port)) << "the stopped server's port is closed";
        EXPECT_NE(home.Read("users.pro").find("alice"), std::string::npos);
    }
    EXPECT_NE(platform::GetProgramFolder(), home.Path()) << "the end of the run gives the folder back";
}

// A start that cannot listen still starts, reports that it listens nowhere,
// logs why, and stops cleanly; the folder's accounts survive it.
TEST(ServerRunTest, StartsThatCannotListenSaySoAndLoseNothing) {
    // A port that is taken for the whole test.
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int32_t takenPort = ntohs(address.sin_port);

    struct Case {
        const char* what;
        std::string address;
        int32_t port;
        std::string logged;
    } cases[] = {
        {"not an address", "not-an-address", 0, "Unable to add interface not-an-address"},
        {"port in use", "127.0.0.1", takenPort, "Unable to initialize interface 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSandbox home;
        PrepareQuietHome(home);
        {
            CServerRunThread server(home.Path(), {home.Path(), {c.address}, c.port});
            ASSERT_TRUE(server.Started());
            EXPECT_TRUE(server.Ports().empty());
            EXPECT_EQ(server.Status(), "Listening on no interface");
            const auto lines = server.LogLines();
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end());
            ASSERT_EQ(GetServer().AddUser("bob", "pw", 0, -1, 0, 0), 1);
        }
        EXPECT_NE(home.Read("users.pro").find("bob"), std::string::npos) << "the stop saved the accounts";
    }
    ::close(taken);
}

// A users file that cannot be read is kept aside before the first account
// change writes a new one: the accounts it holds are never overwritten.
TEST(ServerRunTest, AnUnreadableUsersFileIsKeptAsideBeforeTheFirstChange) {
    CSandbox home;
    PrepareQuietHome(home);
    const std::string garbage = "this is not a users file";
    home.Write("users.pro", garbage);
    {
        CServerRunThread server(home.Path(), {home.Path(), {"127.0.0.1"}, 0});
        ASSERT_TRUE(server.Started());
        ASSERT_EQ(GetServer().AddUser("carol", "pw", 0, -1, 0, 0), 1);
        const auto lines = server.LogLines();
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.rfind("The users file was kept as ", 0) == 0; }),
                  lines.end());
    }
    EXPECT_NE(home.Read("users.pro").find("carol"), std::string::npos) << "the change was saved";
    std::string kept;
    for (const auto& entry : std::filesystem::directory_iterator(home.Path())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("users.pro.", 0) == 0 && name.size() > 8 && name.substr(name.size() - 8) == ".corrupt")
            kept = home.Read(name);
    }
    EXPECT_EQ(kept, garbage) << "the unreadable file is kept as it was";
}

}  // namespace
