// The connection thread with a stand-in connection: exit codes, the removal
// message in every case, the error lines and their connection, the socket.
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/CommandQueue.h"
#include "core/ComMsg.h"
#include "core/UIThread.h"
#include "host/LogEvent.h"
#include "host/LogSetup.h"
#include "platform/Event.h"
#include "platform/posix/HeadlessMainLoop.h"
#include "support/Sandbox.h"

namespace {

// Each scripted step of the fake ends in Act: Ok returns true, Fail returns false and Throw raises
// std::runtime_error, so both the thread's return-value path and its exception path can be driven.
enum class Outcome { Ok, Fail, Throw };

// With the defaults every step succeeds; because the fields run attach, welcome, loop, a case can
// set just the leading steps in braces.
struct Script {
    Outcome attach = Outcome::Ok;
    Outcome welcome = Outcome::Ok;
    Outcome loop = Outcome::Ok;
    bool noConnection = false;  // the factory builds nothing
};

// What the stand-in saw; written on the connection thread, read after it ended.
struct Record {
    int attachedSocket = -1;
    int32_t connectionId = 0;
    std::string passiveAddress, localAddress;
    bool secureControl = false, secureData = false, dontUseExternal = false;
    bool welcomed = false, looped = false, closed = false, destroyed = false;
    bool shutdownSeen = false;
};

// The fake owns the socket once Attach succeeds and closes it in its destructor, so how far Attach
// got decides whether the thread or the connection closes the client socket.
class CFakeConnection : public IConnection {
public:
    CFakeConnection(const Script& script, Record& record) : m_script(script), m_record(record) {}
    ~CFakeConnection() override {
        if (m_socket >= 0) ::close(m_socket);
        m_record.destroyed = true;
    }
    // The socket is taken only after Act succeeds, so after a failed or throwing Attach the fake
    // holds nothing and the thread has to close the socket itself.
    bool Attach(int socket) override {
        if (!Act(m_script.attach)) return false;
        m_socket = socket;
        m_record.attachedSocket = socket;
        return true;
    }
    void Initialize(int32_t connectionId, const CIPAddress& passiveAddress, const CIPAddress& localAddress,
                    bool requiresSecureControl, bool requiresSecureData, bool dontUseExternalIPForLocal) override {
        m_record.connectionId = connectionId;
        m_record.passiveAddress = passiveAddress.GetText();
        m_record.localAddress = localAddress.GetText();
        m_record.secureControl = requiresSecureControl;
        m_record.secureData = requiresSecureData;
        m_record.dontUseExternal = dontUseExternalIPForLocal;
    }
    bool SendWelcome() override {
        m_record.welcomed = true;
        return Act(m_script.welcome);
    }
    // Waits on the shutdown event with a 10000 timeout; RunConnection sets the event right after
    // Resume, so shutdownSeen is expected true and the loop does not sit out the full wait.
    bool EventLoop(CEvent& shutdownEvent) override {
        m_record.looped = true;
        // Serve until asked to end, as a client that never leaves would.
        m_record.shutdownSeen = shutdownEvent.Wait(10000);
        return Act(m_script.loop);
    }
    void CloseConnection() override { m_record.closed = true; }

private:
    static bool Act(Outcome outcome) {
        if (outcome == Outcome::Throw) throw std::runtime_error("connection failure");
        return outcome == Outcome::Ok;
    }
    // m_record is a reference, so the Record passed in must outlive the connection, whose
    // destructor still writes destroyed.
    Script m_script;
    Record& m_record;
    int m_socket = -1;
};

// The log callback fills this list from whichever thread logs, and ErrorLines reads it, so every
// access takes g_linesLock.
std::mutex g_linesLock;
std::vector<CLogInfoMsg> g_lines;

class UIThreadTest : public ::testing::Test {
protected:
    // Logging is set up from a log4j file in the sandbox with the root level at INFO; the line
    // list is cleared, then a callback copies every delivered line into g_lines.
    void SetUp() override {
        m_sandbox.Write("log4j.xml",
                        "<?xml version=\"1.0\"?>\n"
                        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                        "  <root><level value=\"INFO\"/></root>\n"
                        "</log4j:configuration>\n");
        logsetup::InitializeLogging(m_sandbox.Path(), &OnLogEvent, 60000);
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        SetLogCallback([](std::unique_ptr<CLogInfoMsg> line) {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.push_back(*line);
        });
    }
    // Detaches the command queue from any main loop and removes the log callback before logging
    // shuts down, then clears the NDC stack and the log4cxx configuration so the next test starts
    // without them.
    void TearDown() override {
        GetCommandQueue()->Initialize(nullptr, std::thread::id(), nullptr);
        SetLogCallback(nullptr);
        logsetup::ShutdownLogging();
        log4cxx::NDC::remove();
        log4cxx::LogManager::resetConfiguration();
    }

    // Runs one connection thread to its end, with a main loop that lives
    // until the removal message arrives; returns the thread's exit code.
    int RunConnection(const Script& script, Record& record, int& peer) {
        // Records each removal message and quits on the first message of any kind, so if another
        // message came first the run would end early and the size check would fail.
        CHeadlessMainLoop loop([&](CComMsg& m) {
            if (auto* remove = dynamic_cast<CRemoveUserMsg*>(&m)) m_removed.push_back(*remove);
            loop.Quit();
        });
        // Messages posted through the command queue reach this loop, with the current thread named
        // as the main thread.
        GetCommandQueue()->Initialize(&loop, std::this_thread::get_id(), nullptr);

        int pair[2];
        // pair[0] becomes the client socket the thread serves; pair[1] stays with the caller as
        // the peer that later shows whether that socket was closed.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        peer = pair[1];

        // A null return from the factory produces the no-connection case.
        CUIThread thread([&](CUIThread&) -> std::unique_ptr<IConnection> {
            if (script.noConnection) return nullptr;
            return std::make_unique<CFakeConnection>(script, record);
        });
        thread.SetSocket(pair[0]);
        // Id 41 and interface 3 are checked again on the removal message, on the error lines and
        // in the recorded Initialize arguments.
        thread.SetConnectionId(41);
        thread.SetInterfaceId(3);
        thread.SetPassiveAddress(CIPAddress("203.0.113.7"));
        thread.SetLocalAddress(CIPAddress("192.168.0.2"));
        thread.SetRequiresSecureControl(true);
        thread.SetRequiresSecureData(false);
        thread.SetDontUseExternalIPForLocal(true);
        // The shutdown event exists only once Create has run, and it starts unset.
        EXPECT_EQ(thread.GetShutdownEvent(), nullptr);
        EXPECT_TRUE(thread.Create(CThreadBase::kPriorityNormal));
        EXPECT_NE(thread.GetShutdownEvent(), nullptr);
        EXPECT_FALSE(thread.GetShutdownEvent()->IsSet());
        EXPECT_EQ(thread.Resume(), 1);
        // The controller's idle check or stop asks the connection to end.
        thread.GetShutdownEvent()->Set();
        {
            // If the thread has not exited within the 10000 wait, the watchdog quits the loop, so
            // a missing removal message fails the size check instead of hanging the run.
            std::thread watchdog([&loop, &thread] {
                if (!thread.WaitForExit(10000)) loop.Quit();
            });
            loop.Run();  // until the removal message arrives
            watchdog.join();
        }
        // Run returns as soon as the removal is handled, so the thread is waited for again before
        // its exit code is read.
        EXPECT_TRUE(thread.WaitForExit(5000));
        // Detached here, before the loop object goes out of scope.
        GetCommandQueue()->Initialize(nullptr, std::thread::id(), nullptr);
        EXPECT_TRUE(thread.GetShutdownEvent()->IsSet()) << "the event outlives the thread";
        return thread.GetExitCode();
    }

    // Collects the text of error-category lines and checks on the way that each was logged with
    // connection id 41.
    std::vector<std::string> ErrorLines() {
        std::lock_guard<std::mutex> guard(g_linesLock);
        std::vector<std::string> out;
        for (const auto& line : g_lines)
            if (line.category == CLogInfoMsg::kError) {
                EXPECT_EQ(line.GetConnectionId(), 41) << "logged in the connection's context: " << line.text;
                out.push_back(line.text);
            }
        return out;
    }

    // With MSG_DONTWAIT, recv returns 0 only at end of stream, while an open socket with nothing
    // to read gives -1, so true means the server side was closed.
    static bool PeerSeesClose(int peer) {
        char byte;
        return ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
    }

    CSandbox m_sandbox;
    std::vector<CRemoveUserMsg> m_removed;
};

TEST_F(UIThreadTest, ExitCodesAndRemovalForEveryOutcome) {
    struct Case {
        const char* name;
        Script script;
        int exitCode;
        const char* error;  // the one error line, or null
        bool welcomed, looped, closed, socketClosedByThread;
    };
    const char* const kAttach = "Error: Unable to Attach socket to thread. Terminating connection.";
    const char* const kWelcome = "Error: Unable to send Welcome message. Terminating connection.";
    const char* const kLoop = "Error: EventLoop. Terminating connection.";
    // Exit code -2 goes with attach problems, where the thread closes the socket itself; -6 goes
    // with welcome or event-loop failures, where the fake already owns the socket and its
    // destructor closes it. CloseConnection follows only when the event loop ran, whether it
    // failed or not.
    const Case cases[] = {
        {"normal end", {}, 0, nullptr, true, true, true, false},
        {"attach fails", {Outcome::Fail}, -2, kAttach, false, false, false, true},
        {"attach throws", {Outcome::Throw}, -2, kAttach, false, false, false, true},
        {"no connection object", {.noConnection = true}, -2, kAttach, false, false, false, true},
        {"welcome fails", {Outcome::Ok, Outcome::Fail}, -6, kWelcome, true, false, false, false},
        {"welcome throws", {Outcome::Ok, Outcome::Throw}, -6, kWelcome, true, false, false, false},
        {"event loop fails", {Outcome::Ok, Outcome::Ok, Outcome::Fail}, -6, kLoop, true, true, true, false},
        {"event loop throws", {Outcome::Ok, Outcome::Ok, Outcome::Throw}, -6, kLoop, true, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both collections are reset for each case, so the counts and lines refer to this run
        // only.
        m_removed.clear();
        {
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_lines.clear();
        }
        // Declared here so it outlives the connection, whose destructor writes destroyed during
        // RunConnection.
        Record record;
        int peer = -1;
        EXPECT_EQ(RunConnection(c.script, record, peer), c.exitCode);

        ASSERT_EQ(m_removed.size(), 1u) << "the removal is posted in every case";
        EXPECT_EQ(m_removed[0].GetConnectionId(), 41);
        EXPECT_EQ(m_removed[0].interfaceId, 3);

        std::vector<std::string> errors = ErrorLines();
        if (c.error) {
            EXPECT_NE(std::find(errors.begin(), errors.end(), c.error), errors.end());
        } else {
            EXPECT_TRUE(errors.empty());
        }

        EXPECT_EQ(record.welcomed, c.welcomed);
        EXPECT_EQ(record.looped, c.looped);
        EXPECT_EQ(record.closed, c.closed);
        // With no connection object nothing sets destroyed, so that check is left out.
        if (!c.script.noConnection) {
            EXPECT_TRUE(record.destroyed) << "Finish destroys the connection";
        }
        if (c.looped) {
            EXPECT_TRUE(record.shutdownSeen) << "the loop is given the shutdown event";
        }
        // When the welcome was reached, the recorded Initialize arguments must match the values
        // RunConnection set on the thread.
        if (c.welcomed) {
            EXPECT_EQ(record.connectionId, 41);
            EXPECT_EQ(record.passiveAddress, "203.0.113.7");
            EXPECT_EQ(record.localAddress, "192.168.0.2");
            EXPECT_TRUE(record.secureControl);
            EXPECT_FALSE(record.secureData);
            EXPECT_TRUE(record.dontUseExternal);
        }
        // Whoever held the socket last closed it: the client is not left hanging.
        EXPECT_TRUE(PeerSeesClose(peer)) << (c.socketClosedByThread ? "thread" : "connection");
        ::close(peer);
    }
}

// A null factory is enough because no thread is started; GE allows for a clock that has not moved
// between the two reads.
TEST(UIThread, TouchRecordsActivity) {
    CUIThread thread(nullptr);
    const int64_t created = thread.GetLastActivity();
    EXPECT_GT(created, 0);
    // The interface id stays -1 until it is set.
    EXPECT_EQ(thread.GetInterfaceId(), -1);
    thread.Touch();
    EXPECT_GE(thread.GetLastActivity(), created);
}

}  // namespace
