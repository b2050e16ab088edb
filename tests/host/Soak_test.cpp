// The real daemon under many sessions at once: tests/host/fixtures/
// soak_client.py logs them all in from 127.0.0.1 .. 127.0.0.20 (plain and
// TLS), then moves files both ways over PASV and EPSV with every file checked
// by SHA-256, resets some transfers and whole sessions in the middle (RST),
// and leaves some sessions silent until the idle time-out closes them.
// Between the rounds and after the last one the daemon must be back where it
// was: as many descriptors and threads as before the first session, memory
// not growing from one round to the next, and a fresh login still answered.
//
// The short form runs in CI. VANTRELL_SOAK_SESSIONS sets the number of
// sessions per round (500 for the long form), VANTRELL_SOAK_ROUNDS the number
// of rounds (at least 2), VANTRELL_SOAK_IDLE_SECONDS the idle time-out of the
// run and VANTRELL_SOAK_SEED repeats a run's choices.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "soak";
constexpr const char* kPassword = "Soak-pass1";
constexpr int kShortFormSessions = 60;
constexpr int kShortFormIdleSeconds = 8;
constexpr int kLongFormIdleSeconds = 20;
// What the allocator may keep after the first round: glibc keeps up to eight
// arenas per core for the connection threads, with what they once held, and
// gives it back to the system only in part. A later round reuses it.
constexpr long kFirstRoundKeptKb = 64 * 1024;
// A later round may leave a little more than the first (fragmentation), not
// a share of what the sessions used.
constexpr long kLaterRoundGrowthKb = 8 * 1024;

int SoakEnvNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

struct CProcessFigures {
    size_t descriptors = 0;
    size_t threads = 0;
    long rssKb = 0;

    std::string Text() const {
        return std::to_string(descriptors) + " descriptors, " + std::to_string(threads) + " threads, " +
               std::to_string(rssKb) + " kB resident";
    }
};

CProcessFigures FiguresOf(pid_t pid) {
    CProcessFigures figures;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++figures.descriptors;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++figures.threads;
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) figures.rssKb = std::atol(line.c_str() + 6);
    return figures;
}

class SoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every session holds a control and a data connection in the daemon
        // and in the clients: raise the descriptor limit the daemon inherits.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        PrepareQuietHome(m_home);
        Ctl({"cert", "create", "--cn", "localhost"});
        Ctl({"user", "add", kUser, "--password", "-"}, std::string(kPassword) + "\n");
        Ctl({"root", "add", kUser, "files", m_files.Path(), "DURXC"});
    }
    void TearDown() override {
        if (m_daemon) {
            m_daemon->Signal(SIGTERM);
            EXPECT_TRUE(m_daemon->Wait(30s)) << "the daemon did not stop after the soak";
            m_daemon.reset();
        }
        if (HasFailure()) {
            const std::string log = m_home.Read("Log/vantrell.log");
            std::cerr << "The daemon's log, its end:\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
        }
    }

    void Ctl(const std::vector<std::string>& args, const std::string& input = "") {
        std::vector<std::string> full{"--home", m_home.Path()};
        full.insert(full.end(), args.begin(), args.end());
        CChildProcess ctl(m_run, "ctl", BuiltExecutable("vantrellctl"), full, {}, input);
        ASSERT_TRUE(ctl.Wait(20s));
        ASSERT_EQ(ctl.ExitCode(), 0) << ctl.Err();
    }

    // Starts the daemon; with `softFileLimit` its soft limit of open
    // descriptors starts there (the hard one as this process has it).
    void Start(int softFileLimit = 0) {
        const std::string notifyPath = m_run.File("notify");
        CNotifySocket notify(notifyPath);
        ASSERT_TRUE(notify.Bound());
        std::string program = BuiltExecutable("vantrell");
        std::vector<std::string> args{"-Service"};
        if (softFileLimit > 0) {
            args.insert(args.begin(), {"--nofile=" + std::to_string(softFileLimit) + ":", program});
            program = "/usr/bin/prlimit";
        }
        m_daemon = std::make_unique<CChildProcess>(
            m_run, "daemon", program, args,
            std::map<std::string, std::string>{{"VANTRELL_HOME", m_home.Path()}, {"NOTIFY_SOCKET", notifyPath}});
        std::string ready;
        ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &ready)) << m_daemon->Err();
        m_port = ListeningPortIn(ready, "127.0.0.1");
        ASSERT_NE(m_port, 0u) << ready;
    }

    // Waits (bounded) until the daemon holds as many descriptors and threads
    // as `before`: ended connections are reaped by its housekeeping tick.
    CProcessFigures Settled(const CProcessFigures& before) {
        CProcessFigures now;
        WaitFor(
            [&] {
                now = FiguresOf(m_daemon->Pid());
                return now.descriptors == before.descriptors && now.threads == before.threads;
            },
            60s);
        return now;
    }

    // One round of the clients; their summary line.
    std::string Round(int round, int sessions, int idleSeconds, unsigned seed) {
        const int seconds = 120 + sessions * 6 / 10 + idleSeconds;
        CChildProcess clients(m_run, "clients" + std::to_string(round), "/usr/bin/python3",
                              {SourceDir() + "/tests/host/fixtures/soak_client.py", "--port", std::to_string(m_port),
                               "--user", kUser, "--password", kPassword, "--dir", "/files", "--root", m_files.Path(),
                               "--round", std::to_string(round), "--sessions", std::to_string(sessions), "--idle",
                               std::to_string(idleSeconds), "--seconds", std::to_string(seconds), "--seed",
                               std::to_string(seed), "--server-pid", std::to_string(m_daemon->Pid())},
                              {{"PYTHONDONTWRITEBYTECODE", "1"}});
        const bool ended = clients.Wait(std::chrono::seconds(seconds + 60));
        EXPECT_TRUE(ended) << "the clients did not end";
        const std::string out = clients.Out();
        EXPECT_EQ(clients.ExitCode(), 0) << out << clients.Err();
        const size_t summary = out.find("summary ");
        return summary == std::string::npos ? "" : out.substr(summary, out.find('\n', summary) - summary);
    }

    CSandbox m_home, m_files, m_run;
    std::unique_ptr<CChildProcess> m_daemon;
    unsigned m_port = 0;
};

TEST_F(SoakTest, ManySessionsAtOnceLoseNothingAndLeaveNothingBehind) {
    const int sessions = SoakEnvNumber("VANTRELL_SOAK_SESSIONS", kShortFormSessions);
    const int rounds = std::max(2, SoakEnvNumber("VANTRELL_SOAK_ROUNDS", 2));
    const int idleSeconds = SoakEnvNumber("VANTRELL_SOAK_IDLE_SECONDS",
                                      sessions <= kShortFormSessions ? kShortFormIdleSeconds : kLongFormIdleSeconds);
    const unsigned seed = static_cast<unsigned>(SoakEnvNumber("VANTRELL_SOAK_SEED", static_cast<int>(std::random_device{}() % 1000000)));
    std::cout << "soak: " << rounds << " rounds of " << sessions << " sessions, idle time-out " << idleSeconds
              << " s, seed " << seed << std::endl;
    // A short idle time-out for the silent sessions (milliseconds).
    Ctl({"setting", "set", "Settings", "Timeout", std::to_string(idleSeconds * 1000)});
    ASSERT_NO_FATAL_FAILURE(Start());

    // The daemon before any session: its threads and descriptors once it
    // has started listening.
    ASSERT_TRUE(WaitFor([&] {
        return m_home.Read("Log/vantrell.log").find("Listening on 127.0.0.1 port " + std::to_string(m_port)) !=
               std::string::npos;
    }));
    CProcessFigures before = FiguresOf(m_daemon->Pid());
    WaitFor([&] {
        std::this_thread::sleep_for(250ms);
        const CProcessFigures now = FiguresOf(m_daemon->Pid());
        const bool steady = now.descriptors == before.descriptors && now.threads == before.threads;
        before = now;
        return steady;
    });
    std::cout << "before: " << before.Text() << std::endl;

    long firstRoundKb = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        const std::string summary = Round(round, sessions, idleSeconds, seed);
        std::cout << "round " << round << ": " << summary << std::endl;
        const CProcessFigures after = Settled(before);
        std::cout << "after round " << round << ": " << after.Text() << std::endl;
        EXPECT_EQ(after.descriptors, before.descriptors) << "descriptors left open by the sessions";
        EXPECT_EQ(after.threads, before.threads) << "threads left running by the sessions";
        if (round == 1) {
            firstRoundKb = after.rssKb;
            EXPECT_LE(after.rssKb, before.rssKb + kFirstRoundKeptKb) << "memory kept after the first round";
        } else {
            EXPECT_LE(after.rssKb, firstRoundKb + kLaterRoundGrowthKb) << "memory grew from round 1 to " << round;
        }
        if (HasFailure()) break;
    }

    // The daemon still serves a newcomer.
    CFtpTestClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", m_port));
    EXPECT_EQ(client.ReadReply(10000).substr(0, 3), "220");
    EXPECT_TRUE(client.Login(kUser, kPassword));
    EXPECT_EQ(client.Command("QUIT", 10000).substr(0, 4), "221 ");
}

// Started with a soft limit of open descriptors far below what its
// connections need (each holds its socket and a few event descriptors), the
// daemon still serves them all: it raises the soft limit to the hard one.
TEST_F(SoakTest, ALowSoftDescriptorLimitDoesNotLimitTheConnections) {
    constexpr int kSoftLimit = 64;
    constexpr int kSessions = 40;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 4 * kSoftLimit) GTEST_SKIP() << "the hard descriptor limit is too low for this test";
    ASSERT_NO_FATAL_FAILURE(Start(kSoftLimit));
    std::vector<std::unique_ptr<CFtpTestClient>> clients;
    for (int i = 0; i < kSessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        auto client = std::make_unique<CFtpTestClient>();
        ASSERT_TRUE(client->Connect("127.0.0.1", m_port));
        ASSERT_EQ(client->ReadReply(10000).substr(0, 3), "220");
        ASSERT_TRUE(client->Login(kUser, kPassword));
        clients.push_back(std::move(client));
    }
    EXPECT_GT(FiguresOf(m_daemon->Pid()).descriptors, static_cast<size_t>(kSoftLimit));
}

// A connection the server cannot give a thread (out of descriptors) is
// closed at once, and its socket is not kept: the client is not left waiting
// for a greeting that never comes.
TEST(ConnectionStartTest, AConnectionThatCannotGetItsThreadIsClosed) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int client = pair[0];

    // Room for exactly one more descriptor in this process: the connection's
    // shutdown event gets it, its thread's work queue does not.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(client);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    CInsertUserMsg insert(90001, 0, CIPAddress("127.0.0.1"), CIPAddress(), CIPAddress("127.0.0.1"), pair[1]);
    const bool posted = GetCommandQueue()->Post(insert);
    const bool handled = server.WaitForLog(
        [](const FtpTestLogLine& line) { return line.text.find("90001") != std::string::npos; }, 10000);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(posted);
    EXPECT_TRUE(handled) << "nothing logged about the connection";

    // The server's end is closed: the client reads the end of the stream.
    pollfd wait{client, POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 10000), 1) << "the server kept the connection's socket";
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
}

}  // namespace
