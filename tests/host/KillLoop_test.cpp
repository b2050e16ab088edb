// Nothing answered as done is lost in a crash: the real daemon is killed
// (SIGKILL) at random moments while clients add and change accounts (SOAP,
// the web account form, SITE PSWD) and failed logins from many loopback
// addresses get them blocked; after every kill the program folder must load
// whole (no file kept aside as corrupt) and hold every change whose answer
// arrived before the kill, and the next start must load it without an error.
//
// The clients and the check of the files are tests/host/fixtures/
// kill_workload.py. VANTRELL_KILL_ROUNDS sets the number of kills (the short
// form by default; a few hundred for the long form) and VANTRELL_KILL_SEED
// repeats a run's moments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPassword = "Adm1n-pass";
constexpr int kShortFormRounds = 20;
// The kill comes this long after the clients start: up to past the moment
// the first automatic blocks are answered (a failed login is answered after
// about 4 seconds).
constexpr int kEarliestKillMs = 100;
constexpr int kLatestKillMs = 5500;

int EnvNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

class KillLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareQuietHome(m_home, true);
        std::filesystem::copy(std::filesystem::path(BuiltExecutable("webadmin")), m_home.File("webadmin"),
                              std::filesystem::copy_options::recursive);
        std::filesystem::create_directories(m_home.File("ftproot"));
        Ctl({"admin", "password", "-"}, std::string(kAdminPassword) + "\n");
        Ctl({"admin", "enable"});
        Ctl({"setting", "set", "Settings", "EnableWebAccess", "1"});
        // The first failed login of an address blocks it, for good.
        Ctl({"setting", "set", "Settings", "AllowAutoBlocking", "1"});
        Ctl({"setting", "set", "Settings", "FailedAttempLimit", "0"});
        Ctl({"setting", "set", "Settings", "BlockTime", "-1"});
        Ctl({"user", "add", "alice", "--password", "-"}, "secret\n");
        Ctl({"user", "add", "ftpuser", "--password", "-"}, "start\n");
        Ctl({"root", "add", "ftpuser", "files", m_home.File("ftproot"), "DURXC"});
    }
    void TearDown() override {
        m_daemon.reset();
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

    // Starts the daemon and waits for both of its ports. The log of this
    // start (what it added to the log file) goes to `log`.
    void Start(int round, std::string& log) {
        const size_t logBefore = m_home.Read("Log/vantrell.log").size();
        const std::string notifyPath = m_run.File("notify" + std::to_string(round));
        CNotifySocket notify(notifyPath);
        ASSERT_TRUE(notify.Bound());
        m_daemon = std::make_unique<CChildProcess>(
            m_run, "daemon", BuiltExecutable("vantrell"), std::vector<std::string>{"-Service"},
            std::map<std::string, std::string>{{"VANTRELL_HOME", m_home.Path()}, {"NOTIFY_SOCKET", notifyPath}});
        std::string ready;
        ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &ready)) << m_daemon->Err();
        ::unlink(notifyPath.c_str());
        m_ftpPort = ListeningPortIn(ready, "127.0.0.1");
        ASSERT_NE(m_ftpPort, 0u) << ready;
        m_adminPort = 0;
        WaitFor(
            [&] {
                log = m_home.Read("Log/vantrell.log").substr(logBefore);
                m_adminPort = ListeningPortIn(log, "Administration service listening on");
                return m_adminPort != 0;
            },
            20s);
        ASSERT_NE(m_adminPort, 0u) << "no service port in the log of this start:\n" << log;
    }

    CSandbox m_home, m_run;
    std::unique_ptr<CChildProcess> m_daemon;
    unsigned m_ftpPort = 0, m_adminPort = 0;
};

// What the log of a start must not hold: a store that did not load whole.
const char* const kLoadFailures[] = {
    "Profile Load Error",
    "Profile Conversion Error",
    "Block list load error",
    "could not be read and was kept as",
    "is not changed, because it cannot be read",
};

TEST_F(KillLoopTest, EveryChangeAnsweredBeforeAKillIsThereAfterIt) {
    const int rounds = EnvNumber("VANTRELL_KILL_ROUNDS", kShortFormRounds);
    const unsigned seed = static_cast<unsigned>(EnvNumber("VANTRELL_KILL_SEED", static_cast<int>(std::random_device{}())));
    std::cout << "kill loop: " << rounds << " rounds, seed " << seed << std::endl;
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> killAfterMs(kEarliestKillMs, kLatestKillMs);
    const std::string script = SourceDir() + "/tests/host/fixtures/kill_workload.py";
    const std::string journal = m_run.File("journal.jsonl");
    const std::string state = m_run.File("state.json");
    std::string verified;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
        std::string log;
        ASSERT_NO_FATAL_FAILURE(Start(round, log));
        for (const char* failure : kLoadFailures)
            ASSERT_EQ(log.find(failure), std::string::npos) << "the start after a kill logged:\n" << log;

        CChildProcess work(m_run, "work", "/usr/bin/python3",
                           {script, "work", "--ftp-port", std::to_string(m_ftpPort), "--admin-port",
                            std::to_string(m_adminPort), "--admin-password", kAdminPassword, "--journal", journal,
                            "--state", state, "--round", std::to_string(round), "--seconds", "30"},
                           {{"PYTHONDONTWRITEBYTECODE", "1"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        m_daemon->Signal(SIGKILL);
        ASSERT_TRUE(m_daemon->Wait(20s)) << "the killed daemon did not end";
        m_daemon.reset();
        ASSERT_TRUE(work.Wait(60s)) << "the clients did not end after the kill";
        ASSERT_EQ(work.ExitCode(), 0) << work.Out() << work.Err();

        CChildProcess verify(m_run, "verify", "/usr/bin/python3",
                             {script, "verify", "--home", m_home.Path(), "--journal", journal, "--state", state},
                             {{"PYTHONDONTWRITEBYTECODE", "1"}});
        ASSERT_TRUE(verify.Wait(60s));
        ASSERT_EQ(verify.ExitCode(), 0) << "after the kill:\n" << verify.Out() << verify.Err()
                                        << "\nthe clients:\n" << work.Out() << work.Err();
        verified = verify.Out();
    }
    // A last start: what the kills left loads without an error.
    std::string log;
    ASSERT_NO_FATAL_FAILURE(Start(rounds, log));
    for (const char* failure : kLoadFailures) EXPECT_EQ(log.find(failure), std::string::npos) << log;
    std::cout << "after " << rounds << " kills: " << verified << std::flush;
}

}  // namespace
