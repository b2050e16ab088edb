// The listener thread on real loopback sockets: discovery, accepting and
// refusing clients, starting, stopping, adding, updating and removing
// interfaces, saving and restoring their settings, the WAN address, and WAN
// detection against a fake service on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <log4cxx/logger.h>
#include <log4cxx/ndc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/IPBlockList.h"
#include "core/CommandQueue.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/ListenerTestHook.h"
#include "core/ListenerThread.h"
#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "platform/XLogger.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/Time.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

using platform::CUniqueFd;

namespace {

const std::string kLoopback = "127.0.0.1";
const std::string kSecondLoopback = "127.0.0.2";

std::string InterfaceKey(const std::string& address) { return std::string(kSettingsPath) + "\\" + address; }
// The server-wide settings subkey under the same root. The WAN service hosts,
// UserSpecifiedInterfaces and the Timeout sentinel are written here.
std::string SettingsKey() { return std::string(kSettingsPath) + "\\Settings"; }

// Stands in for the main loop: keeps every message the command queue hands
// over, for the test to look at.
class CRecordingLoop : public IMainLoop {
public:
    // TakeConnections removes the messages it hands out, so this loop closes only sockets the test
    // never claimed, and none of them twice.
    ~CRecordingLoop() override {
        // Accepted sockets nobody took are closed, not leaked.
        for (const auto& message : m_messages)
            if (message->GetKind() == CInsertUserMsg::kKind) ::close(static_cast<CInsertUserMsg&>(*message).socket);
    }
    // The handler is ignored: messages are never dispatched, only kept for All, WaitOne and Kinds
    // to inspect.
    void SetMessageHandler(MessageHandler) override {}
    // Runs on whatever thread the command queue posts from, usually the listener thread, while the
    // test thread reads, hence the lock. It always reports success, so senders never take a
    // posting-failed path.
    bool Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.emplace_back(message);
        owner.release();  // owned as its CComMsg from here on
        return true;
    }
    // No timers are run by this loop, so any caller asking for one is told it failed.
    bool SetTimer(int, int, TimerCallback) override { return false; }
    void CancelTimer() override {}
    int Run() override { return 0; }
    void Quit() override {}

    // Copies of the messages of class T (matched by kind) that satisfy `pred`.
    template <class T>
    std::vector<T> All(const std::function<bool(const T&)>& pred = nullptr) {
        // Copies are returned because the listener thread may append to m_messages as soon as the
        // lock is released. A null pred matches every message of the kind.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<T> out;
        for (const auto& message : m_messages) {
            // The kind check is what makes the static_cast below valid: only messages whose
            // GetKind equals T::kKind are treated as a T.
            if (message->GetKind() != T::kKind) continue;
            const T& typed = static_cast<const T&>(*message);
            if (!pred || pred(typed)) out.push_back(typed);
        }
        return out;
    }
    template <class T>
    std::optional<T> WaitOne(const std::function<bool(const T&)>& pred = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // Polls All through WaitFor until a match appears or the timeout (5 s by default) passes.
        // It returns the earliest-arriving match, or nullopt on timeout.
        std::optional<T> found;
        WaitFor(
            [&] {
                auto all = All<T>(pred);
                // front() is the first match in arrival order, because All walks m_messages from
                // the start.
                if (!all.empty()) found = all.front();
                return found.has_value();
            },
            timeout);
        return found;
    }
    // Kinds in arrival order.
    std::vector<int32_t> Kinds() {
        // Used both for order checks (the host name comes first) and for "nothing was posted"
        // checks, which expect an empty vector.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<int32_t> kinds;
        for (const auto& message : m_messages) kinds.push_back(message->GetKind());
        return kinds;
    }
    // Forgets what arrived so far (closing accepted sockets).
    void Clear() {
        // Sockets of unclaimed connection messages are closed before the entries go, as in the
        // destructor, so tests can Clear between phases without leaking descriptors.
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto& message : m_messages)
            if (message->GetKind() == CInsertUserMsg::kKind) ::close(static_cast<CInsertUserMsg&>(*message).socket);
        m_messages.clear();
    }
    // Takes the accepted connections out (the test then owns the sockets).
    std::vector<CInsertUserMsg> TakeConnections() {
        // Erasing these entries means neither Clear nor the destructor will close their sockets
        // any more; the caller must close each one, for example by wrapping it in a CUniqueFd.
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<CInsertUserMsg> out;
        for (auto it = m_messages.begin(); it != m_messages.end();) {
            if ((*it)->GetKind() == CInsertUserMsg::kKind) {
                out.push_back(static_cast<CInsertUserMsg&>(**it));
                it = m_messages.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

private:
    // Guards m_messages between the posting thread and the test thread; every member that touches
    // the vector takes it.
    std::mutex m_lock;
    std::vector<std::unique_ptr<CComMsg>> m_messages;
};

// The lines of the "Server" and "User" loggers.
class CServerLog : public CLogCapture {
public:
    // Captures only lines from these two loggers. Each captured Line carries message, level and
    // context, and the tests check all three.
    CServerLog() : CLogCapture({"Server", "User"}) {}
    // The first line that reads `message`.
    std::optional<Line> Find(const std::string& message) const {
        // Matches the whole message text exactly, not a substring, and returns the earliest such
        // line.
        for (const Line& line : Lines())
            if (line.message == message) return line;
        return std::nullopt;
    }
    bool WaitForLine(const std::string& message) {
        // Log lines are written by the listener thread, so this polls for up to 5 s instead of
        // looking once.
        return WaitFor([&] { return Find(message).has_value(); }, std::chrono::seconds(5));
    }
};

int FreePort(const std::string& address) {
    // Asks the system for an unused port by binding port 0, reads back the number, then closes the
    // socket when fd goes out of scope. The port is free again for the listener, but only until
    // something else takes it.
    CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // sa.sin_port is still 0 from the memset, which requests an ephemeral port. A failed bind, for
    // example on an address this machine lacks, yields -1.
    if (::bind(fd.Get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) return -1;
    socklen_t length = sizeof(sa);
    ::getsockname(fd.Get(), reinterpret_cast<struct sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
}

// A connected client socket, or an invalid one when the connection failed.
CUniqueFd Connect(const std::string& address, int port) {
    // A blocking connect: on loopback a port with nothing listening is refused at once, which the
    // tests read as Get() < 0 meaning "nothing listens".
    CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // On failure a default CUniqueFd is returned, and fd still closes the unconnected socket as it
    // goes out of scope.
    if (::connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) return CUniqueFd();
    // Release hands the descriptor over, so fd's destructor does not close the connected socket.
    return CUniqueFd(fd.Release());
}

// Reads until the peer closes or `timeoutMs` passes; `closed` tells which.
std::string ReadUntilClosed(int fd, bool& closed, int timeoutMs = 5000) {
    std::string text;
    closed = false;
    // The deadline uses the monotonic clock, so the total wait is bounded by timeoutMs even across
    // many short reads.
    const int64_t deadline = platform::MonotonicMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - platform::MonotonicMs();
        // On timeout it returns what has arrived so far with closed still false, which lets
        // callers tell a silent peer from a closed one.
        if (left <= 0) return text;
        struct pollfd p = {fd, POLLIN, 0};
        // A poll that times out or is interrupted just goes round again to recheck the deadline.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        // 0 is an orderly close by the peer; an error such as a reset is counted as closed too.
        if (n <= 0) {
            closed = true;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

void WriteDwords(const std::string& key, const std::vector<std::pair<const char*, uint32_t>>& values) {
    CRegistryKey k;
    // Open is taken to succeed when it returns nonzero. As a gtest fatal assertion inside a void
    // helper, a failure returns from this helper only, not from the calling test.
    ASSERT_NE(k.Open(key), 0);
    // Values are written in the given order, so a later entry with the same name overwrites an
    // earlier one.
    for (const auto& [name, value] : values) k.WriteDword(name, value);
    k.Close();
}

// The string counterpart of WriteDwords, with the same open check and the same early-return
// behaviour on failure.
void WriteText(const std::string& key, const char* name, const std::string& text) {
    CRegistryKey k;
    ASSERT_NE(k.Open(key), 0);
    k.WriteString(name, text);
    k.Close();
}

class ListenerThreadTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so m_box exists before m_home and m_xdg point
    // the two environment variables into it. The variables keep those values for the fixture's
    // lifetime.
    ListenerThreadTest() : m_home("VANTRELL_HOME", m_box.Path()), m_xdg("XDG_CONFIG_HOME", m_box.File("xdg")) {}

    // Settings, interfaces, the block list, the WAN address and the command queue are all
    // process-wide, so each test starts by resetting them to a known state.
    void SetUp() override {
        *GetSettings() = CSettings();
        // No test talks to anything outside this machine, and none binds a
        // well-known port: every discovered interface takes an ephemeral one.
        GetSettings()->SetAutoDetectWAN(0);
        GetSettings()->SetListenPort(0);
        // An unset WAN address means passive addresses come from the settings until a test
        // supplies one.
        SetWANAddress(CIPAddress());
        {
            // The block list is a singleton that the listener consults on each accept, so it is
            // changed only under BlockListLock, both here and in the tests.
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList::GetInstance().Clear();
            CIPBlockList::GetInstance().SetMode(true);
        }
        GetInterfaces()->DeleteAll();
        // Connection ids start again at 0 in every test, which WaitForConnection(0) and the
        // id-counting test rely on.
        CListenerTestHook::ResetConnectionIds();
        // Everything the listener posts through the command queue now lands in m_loop.
        GetCommandQueue()->Initialize(&m_loop, std::thread::id(), nullptr);

        m_port = FreePort(kLoopback);
        ASSERT_GT(m_port, 0);
        WriteDwords(InterfaceKey(kLoopback), {{"ListenPort", static_cast<uint32_t>(m_port)}});
    }

    void TearDown() override {
        // The thread is stopped while the command queue still points at m_loop, so messages it
        // posts while shutting down still have somewhere to go.
        StopThread();
        GetCommandQueue()->Initialize(nullptr, std::thread::id(), nullptr);
        GetInterfaces()->DeleteAll();
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList::GetInstance().Clear();
        }
        SetWANAddress(CIPAddress());
        // Restores the default detection time-out, which one WAN test shortens.
        CListenerTestHook::SetWANDetectionTimeoutMs(kWANDetectionTimeoutMs);
        *GetSettings() = CSettings();
    }

    void StartThread() {
        // The new object is expected to register itself as the global listener on construction.
        m_thread = std::make_unique<CListenerThread>();
        ASSERT_EQ(GetListenerThread(), m_thread.get());
        ASSERT_TRUE(m_thread->Create());
        ASSERT_EQ(m_thread->Resume(), 1);
        // Waits up to 20 s for the started event. The WAN tests show that detection at start
        // finishes before this event fires.
        ASSERT_TRUE(m_thread->GetStartedEvent()->Wait(20000));
    }

    void StopThread() {
        if (!m_thread) return;
        // Stop-all saves and removes every interface, and cleanup is queued behind it. The stop
        // event comes last, and queued commands still run after it, as
        // CommandsQueuedBeforeTheStopStillRun shows.
        PostListenerCommand(CListenerThreadMsg::kStopAllInterfaces, 0);
        PostListenerCommand(CListenerThreadMsg::kCleanup, 0);
        m_thread->GetStopEvent()->Set();
        EXPECT_TRUE(m_thread->WaitForExit(10000));
        // Destroying the thread object is what clears the global pointer checked on the next line.
        m_thread.reset();
        EXPECT_EQ(GetListenerThread(), nullptr);
    }

    // Waits until everything queued to the listener thread so far has run.
    void Sync() {
        // Queued work runs in order on the listener thread, so when this item sets the event,
        // everything queued before it has run. The shared_ptr keeps the event alive even if the
        // wait times out and the test returns first.
        auto done = std::make_shared<CEvent>(false);
        ASSERT_TRUE(m_thread->QueueApc([done] { done->Set(); }));
        ASSERT_TRUE(done->Wait(10000));
    }
    void Command(int32_t command, int32_t parameter = 0) {
        // Posting and then syncing means the command's effects, including any messages it posts,
        // can be checked as soon as Command returns.
        ASSERT_TRUE(PostListenerCommand(command, parameter));
        Sync();
    }
    void Send(std::unique_ptr<CComMsg> message) {
        ASSERT_TRUE(PostListenerCommand(std::move(message)));
        Sync();
    }

    // Starts all interfaces; returns the id of 127.0.0.1.
    int32_t InitializeAll() {
        Command(CListenerThreadMsg::kStartAllInterfaces);
        auto added = m_loop.WaitOne<CNewInterfaceMsg>([](const auto& m) { return m.address.GetText() == kLoopback; });
        EXPECT_TRUE(added.has_value());
        return added ? added->interfaceId : -1;
    }

    CInterfaceMsg Record(int32_t id) {
        // Reads the interface list's current record. An unknown id fails the expectation and
        // yields a default-constructed record.
        CInterfaceMsg record;
        EXPECT_TRUE(GetInterfaces()->GetRecord(id, record)) << "interface " << id;
        return record;
    }

    std::optional<CInsertUserMsg> WaitForConnection(int32_t connectionId) {
        // Connection ids count accepted sockets, refused ones included, so a given id names one
        // particular accept.
        return m_loop.WaitOne<CInsertUserMsg>(
            [&](const auto& m) { return m.GetConnectionId() == connectionId; });
    }

    CSandbox m_box;
    CScopedEnv m_home;
    CScopedEnv m_xdg;
    // Declared before m_thread, so it is destroyed after the thread object and outlives anything
    // the thread might post.
    CRecordingLoop m_loop;
    CServerLog m_log;
    std::unique_ptr<CListenerThread> m_thread;
    int m_port = 0;
};

}  // namespace

TEST_F(ListenerThreadTest, InitializeInterfacesDiscoversLoopbackAndReportsIt) {
    StartThread();
    const int32_t id = InitializeAll();

    // Zeroed, with gethostname limited to size - 1, so the name stays terminated even if it is
    // truncated.
    char host[80] = {};
    ::gethostname(host, sizeof(host) - 1);
    auto hostName = m_loop.WaitOne<CNewHostnameMsg>();
    ASSERT_TRUE(hostName);
    EXPECT_EQ(hostName->hostName, host);
    // Kinds() is in arrival order, so front() is the first thing the thread posted after starting
    // its interfaces.
    EXPECT_EQ(m_loop.Kinds().front(), CNewHostnameMsg::kKind) << "the host name comes first";

    auto added = m_loop.WaitOne<CNewInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(added);
    EXPECT_EQ(added->listenPort, m_port) << "the interface's own key";
    // The key holds only ListenPort, so 700 here is the server-wide default connection limit.
    EXPECT_EQ(added->connectionLimit, 700) << "absent values take the server-wide defaults";
    EXPECT_EQ(added->active, 1);
    EXPECT_EQ(added->allowLogin, 1);
    EXPECT_EQ(added->userSpecified, 0);
    EXPECT_TRUE(added->dontUseExternalIPForLocal);

    auto listening = m_loop.WaitOne<CInterfaceMsg>(
        [&](const auto& m) { return m.interfaceId == id && m.status == CInterfaceMsg::kListening; });
    ASSERT_TRUE(listening);
    EXPECT_EQ(listening->active, 1);
    // A successful connect is the proof that the interface really listens on m_port.
    EXPECT_TRUE(Connect(kLoopback, m_port).Get() >= 0);

    CRegistryKey key;
    EXPECT_NE(key.KeyExists(InterfaceKey(kLoopback)), 0);
    // Any status other than listening, such as failed to start, for any discovered interface fails
    // the test.
    EXPECT_TRUE(m_loop.All<CInterfaceMsg>([](const auto& m) { return m.status != CInterfaceMsg::kListening; }).empty())
        << "every discovered interface listens";
}

TEST_F(ListenerThreadTest, ConnectionIdsCountEveryAcceptAlsoRefusedOnes) {
    StartThread();
    const int32_t id = InitializeAll();

    CUniqueFd first = Connect(kLoopback, m_port);
    ASSERT_GE(first.Get(), 0);
    // Id 0, because SetUp reset the connection counter.
    auto accepted = WaitForConnection(0);
    ASSERT_TRUE(accepted) << "the first connection gets id 0";
    EXPECT_EQ(accepted->interfaceId, id);
    EXPECT_EQ(accepted->clientAddress.GetText(), kLoopback);
    EXPECT_EQ(accepted->interfaceAddress.GetText(), kLoopback);
    EXPECT_GE(accepted->socket, 0);
    auto line = m_log.Find("Incoming connection request on interface 127.0.0.1");
    ASSERT_TRUE(line);
    // The log context carries the connection id while the connection is handled.
    EXPECT_EQ(line->context, "0") << "logged in the connection's context";
    EXPECT_EQ(line->level, "CONNECT");
    EXPECT_TRUE(m_log.WaitForLine("Connection request accepted from 127.0.0.1"));

    // The receiver owns a working, blocking socket.
    auto connections = m_loop.TakeConnections();
    ASSERT_EQ(connections.size(), 1u);
    // The test now owns the handed-over socket; the CUniqueFd closes it at Reset or at scope end.
    CUniqueFd server(connections[0].socket);
    const char greeting[] = "220 ready\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    ASSERT_EQ(::send(server.Get(), greeting, sizeof(greeting) - 1, MSG_NOSIGNAL), (ssize_t)(sizeof(greeting) - 1));
    ASSERT_EQ(::send(first.Get(), "USER x\r\n", 8, MSG_NOSIGNAL), 8);
    char buffer[16] = {};
    // MSG_WAITALL waits for all 8 bytes. On a non-blocking socket with no data yet it would return
    // early, so getting 8 shows the socket blocks.
    ASSERT_EQ(::recv(server.Get(), buffer, 8, MSG_WAITALL), 8) << "blocking reads work on the handed-over socket";
    EXPECT_EQ(std::string(buffer, 8), "USER x\r\n");
    // Closing the server side lets ReadUntilClosed on the client see the greeting followed by end
    // of stream.
    server.Reset();
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(first.Get(), closed), greeting);
    EXPECT_TRUE(closed);

    // A blocked address is dropped without a word, and still uses up an id.
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().AddAddress(CIPAddress(kLoopback), CIPAddress(), 0);
    }
    CUniqueFd blocked = Connect(kLoopback, m_port);
    ASSERT_GE(blocked.Get(), 0);
    // An empty text with closed true means the connection was closed before anything was sent.
    EXPECT_EQ(ReadUntilClosed(blocked.Get(), closed), "");
    EXPECT_TRUE(closed);
    auto rejected = m_log.Find("Connection request rejected from blocked address 127.0.0.1");
    ASSERT_TRUE(rejected);
    // The blocked connection was logged under id 1, so it used up an id although it was never
    // handed on.
    EXPECT_EQ(rejected->context, "1");
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().Clear();
    }

    CUniqueFd third = Connect(kLoopback, m_port);
    // The third connection gets id 2 because the refused one took 1.
    ASSERT_TRUE(WaitForConnection(2)) << "the refused connection took id 1";
    EXPECT_TRUE(m_loop.All<CInsertUserMsg>([](const auto& m) { return m.GetConnectionId() == 1; }).empty());
    // The first connection was removed by TakeConnections, so the single entry left is the third.
    EXPECT_EQ(m_loop.All<CInsertUserMsg>().size(), 1u);

    // The listener's own context is back to "Server" between connections.
    Command(CListenerThreadMsg::kStopInterface, 12345);
    auto error = m_log.Find("Error shutting down interface: Unable to locate interface");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->context, "Server");
}

// Clients that arrive together while the thread is busy (a burst of
// logins, a slow moment of the machine) are held in the system's queue, not
// dropped: a dropped client tries again only after a second or more, and
// after longer each time, so a burst of a few hundred took minutes.
TEST_F(ListenerThreadTest, ABurstOfConnectionsWaitsWhileTheThreadIsBusy) {
    constexpr int kBurst = 40;  // below the per-address limit, above the old queue of 5
    StartThread();
    InitializeAll();

    // The listener thread is held in a queued work item until released.
    auto busy = std::make_shared<CEvent>(false);
    auto release = std::make_shared<CEvent>(false);
    // This work item runs on the listener thread and blocks it. The 30 s cap stops a forgotten
    // release from holding the thread forever.
    ASSERT_TRUE(m_thread->QueueApc([busy, release] {
        busy->Set();
        release->Wait(30000);
    }));
    // Only once busy is set is the thread known to be held, so the connects below happen while it
    // cannot accept.
    ASSERT_TRUE(busy->Wait(10000));
    // The guard sets release on every way out of the test, including a fatal ASSERT return, so
    // TearDown's StopThread is never stuck behind the held work item.
    struct CRelease {
        std::shared_ptr<CEvent> event;
        ~CRelease() { event->Set(); }
    } releaseAtEnd{release};

    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m_port));
    ::inet_pton(AF_INET, kLoopback.c_str(), &sa.sin_addr);
    std::vector<CUniqueFd> clients;
    for (int i = 0; i < kBurst; ++i) {
        // Non-blocking, so connect returns EINPROGRESS at once instead of waiting, and all 40
        // handshakes can be in flight together.
        CUniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ASSERT_GE(fd.Get(), 0);
        const int result = ::connect(fd.Get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa));
        // errno is read only when connect did not return 0, because of the short-circuit.
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << "client " << i << ": " << std::strerror(errno);
        clients.push_back(std::move(fd));
    }
    // Each connection is complete once the system has queued it for the
    // thread; while the thread is held, nothing else can complete it.
    int connected = 0;
    WaitFor(
        [&] {
            std::vector<struct pollfd> fds;
            // The pollfd list is rebuilt and the count reset on every WaitFor round, so connected
            // always reflects the latest poll.
            for (const auto& client : clients) fds.push_back({client.Get(), POLLOUT, 0});
            ::poll(fds.data(), fds.size(), 100);
            connected = 0;
            for (const auto& p : fds) {
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                // POLLOUT with a zero SO_ERROR means the handshake completed. A refused or reset
                // connect shows a nonzero error and is not counted.
                if ((p.revents & POLLOUT) && error == 0) ++connected;
            }
            return connected == kBurst;
        },
        std::chrono::seconds(5));
    EXPECT_EQ(connected, kBurst) << "connections held by the system while the listener was busy";

    // Releases the thread explicitly; the guard sets the event again at scope end, which only sets
    // it once more.
    release->Set();
    // Up to 20 s for all 40 connections to be accepted and handed on once the thread runs again.
    EXPECT_TRUE(WaitFor([&] { return m_loop.All<CInsertUserMsg>().size() == static_cast<size_t>(kBurst); },
                        std::chrono::seconds(20)))
        << m_loop.All<CInsertUserMsg>().size() << " of " << kBurst << " accepted once the listener went on";
}

TEST_F(ListenerThreadTest, RefusalsSendTheirTextAndClose) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, uint32_t>> values;
        std::string text;
        const char* log;
    };
    // Each case sets one value that refuses logins. The client must receive the matching text
    // before the close, and the matching line must be logged.
    const Case cases[] = {
        {"logins disabled", {{"AllowLogin", 0}}, kDefaultWelcomeMsgDeniedMsg,
         "Logins are disabled on this interface - connection closed"},
        {"connection limit 0", {{"ConnectionLimit", 0}}, kDefaultConnectionLimitMsg,
         "Max connections on interface - connection closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one key, so both values are first reset to accepting ones. Otherwise an
        // earlier case's refusal would carry over into the next.
        WriteDwords(InterfaceKey(kLoopback), {{"AllowLogin", 1}, {"ConnectionLimit", 700}});
        WriteDwords(InterfaceKey(kLoopback), c.values);
        // A fresh thread per case, because the key is read when the interfaces are started.
        StartThread();
        InitializeAll();
        CUniqueFd client = Connect(kLoopback, m_port);
        ASSERT_GE(client.Get(), 0);
        bool closed = false;
        EXPECT_EQ(ReadUntilClosed(client.Get(), closed), c.text);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(m_log.WaitForLine(c.log));
        EXPECT_EQ(m_log.Find(c.log)->level, "CONNECT");
        // Syncing first means any connection message the refusal might have posted would already
        // be in m_loop.
        Sync();
        EXPECT_TRUE(m_loop.All<CInsertUserMsg>().empty());
        StopThread();
        // Stop and clear per case, so the next case starts with no interfaces and no recorded
        // messages.
        m_loop.Clear();
    }
}

TEST_F(ListenerThreadTest, ConnectionLimitComparesWithTheControllersCount) {
    WriteDwords(InterfaceKey(kLoopback), {{"ConnectionLimit", 1}});
    StartThread();
    const int32_t id = InitializeAll();
    GetSettings()->SetConnectionLimitMsg("421 Busy\r\n");  // read where it is used

    // Raises the interface's connection count to 1 outside the listener. With ConnectionLimit 1
    // the next client meets the limit and gets the limit text.
    ASSERT_TRUE(GetInterfaces()->AdjustConnections(id, 1));
    CUniqueFd refused = Connect(kLoopback, m_port);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(refused.Get(), closed), "421 Busy\r\n");
    EXPECT_TRUE(closed);

    // Back to a count of 0, so the next client is below the limit and admitted.
    ASSERT_TRUE(GetInterfaces()->AdjustConnections(id, -1));
    CUniqueFd admitted = Connect(kLoopback, m_port);
    // Id 1, because the refused client took id 0.
    EXPECT_TRUE(WaitForConnection(1));
}

TEST_F(ListenerThreadTest, StopAndStartOneInterfaceById) {
    StartThread();
    const int32_t id = InitializeAll();
    // Cleared so the wait below can only find the report of the stop.
    m_loop.Clear();

    Command(CListenerThreadMsg::kStopInterface, id);
    // With the log cleared, the first interface message for id must be the stop report.
    auto stopped = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, CInterfaceMsg::kStopped);
    EXPECT_EQ(stopped->active, 0);
    EXPECT_LT(Connect(kLoopback, m_port).Get(), 0) << "nothing listens any more";
    EXPECT_EQ(Record(id).active, 0);

    m_loop.Clear();
    // A second stop of the same id is checked for producing no report at all.
    Command(CListenerThreadMsg::kStopInterface, id);
    Sync();
    EXPECT_TRUE(m_loop.All<CInterfaceMsg>().empty()) << "stopping a stopped interface reports nothing";

    Command(CListenerThreadMsg::kStartInterface, id);
    auto started = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, CInterfaceMsg::kListening);
    EXPECT_GE(Connect(kLoopback, m_port).Get(), 0);

    // 99999 names no interface, so the start fails and is only logged.
    Command(CListenerThreadMsg::kStartInterface, 99999);
    EXPECT_TRUE(m_log.Find("Error initializing interface: Unable to locate interface"));
}

TEST_F(ListenerThreadTest, AFailedStartReportsStatusTwo) {
    // Someone else holds the port.
    CUniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m_port));
    ::inet_pton(AF_INET, kLoopback.c_str(), &sa.sin_addr);
    ASSERT_EQ(::bind(holder.Get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(::listen(holder.Get(), 1), 0);

    StartThread();
    const int32_t id = InitializeAll();
    auto failed = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, CInterfaceMsg::kFailedToStart);
    EXPECT_TRUE(m_log.Find("Unable to initialize interface 127.0.0.1"));

    // Once the port is free, a start command succeeds.
    holder.Reset();
    m_loop.Clear();
    Command(CListenerThreadMsg::kStartInterface, id);
    auto started = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, CInterfaceMsg::kListening);
}

TEST_F(ListenerThreadTest, ShutdownAllSavesEveryInterfaceAndInitializeRestoresThem) {
    const int secondPort = FreePort(kSecondLoopback);
    ASSERT_GT(secondPort, 0);
    StartThread();
    const int32_t id = InitializeAll();

    // Change 127.0.0.1 through an update and add 127.0.0.2 by hand.
    CInterfaceMsg changed = Record(id);
    changed.allowLogin = 0;
    changed.connectionLimit = 5;
    changed.passiveMode = 1;
    changed.passiveAddress = CIPAddress("198.51.100.7");
    changed.passiveHostName = "ftp.example.org";
    changed.requiresSecureControl = 1;
    changed.requiresSecureData = 1;
    changed.dontUseExternalIPForLocal = false;
    // A CAddInterfaceMsg carrying an existing interface's id updates that interface instead of
    // adding one.
    Send(std::make_unique<CAddInterfaceMsg>(changed));

    CAddInterfaceMsg manual;
    manual.address = CIPAddress(kSecondLoopback);
    // userSpecified makes the interface appear in the list that LoadUserSpecifiedInterfaces reads
    // back below.
    manual.userSpecified = 1;
    manual.listenPort = secondPort;
    manual.connectionLimit = 3;
    manual.passiveMode = 1;
    manual.passiveAddress = CIPAddress("198.51.100.8");
    Send(std::make_unique<CAddInterfaceMsg>(manual));
    auto manualAdded =
        m_loop.WaitOne<CNewInterfaceMsg>([](const auto& m) { return m.address.GetText() == kSecondLoopback; });
    ASSERT_TRUE(manualAdded);
    const CInterfaceMsg before1 = Record(id);
    const CInterfaceMsg before2 = Record(manualAdded->interfaceId);
    // The count covers every discovered interface as well as the manual one, not just two.
    const size_t count = GetInterfaces()->GetCount();

    m_loop.Clear();
    // Stop-all removes every record and reports each one as both deleted and stopped.
    Command(CListenerThreadMsg::kStopAllInterfaces);
    EXPECT_EQ(GetInterfaces()->GetCount(), 0u);
    EXPECT_EQ(m_loop.All<CInterfaceDeletedMsg>().size(), count);
    EXPECT_EQ(m_loop.All<CInterfaceMsg>([](const auto& m) { return m.status == CInterfaceMsg::kStopped; }).size(),
              count);
    auto deleted = m_loop.All<CInterfaceDeletedMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].active, 1) << "the record is taken before the interface is closed";
    EXPECT_LT(Connect(kLoopback, m_port).Get(), 0);
    EXPECT_LT(Connect(kSecondLoopback, secondPort).Get(), 0);

    // Every value of the key, as written.
    platform::CRegistryStore store(platform::RegistryRoot::LocalMachine);
    std::string subkey;
    // SplitPath fills subkey with the path form that CRegistryStore::GetValue expects.
    CRegistryKey::SplitPath(InterfaceKey(kLoopback), subkey);
    // Every value is compared with its exact stored type and contents, so a wrong type, such as a
    // string where a dword belongs, fails just as a wrong number does.
    const std::vector<std::pair<const char*, platform::RegValue>> expected = {
        {"ListenPort", platform::RegValue::Dword(static_cast<uint32_t>(m_port))},
        {"ConnectionLimit", platform::RegValue::Dword(5)},
        {"PASVAddress", platform::RegValue::String("198.51.100.7")},
        {"PassiveMode", platform::RegValue::Dword(1)},
        {"PassiveDNS", platform::RegValue::String("ftp.example.org")},
        {"RequiresSecureControl", platform::RegValue::Dword(1)},
        {"RequiresSecureData", platform::RegValue::Dword(1)},
        {"DontUseExternalIPForLocal", platform::RegValue::Dword(0)},
        {"InterfaceActive", platform::RegValue::Dword(1)},
        {"AllowLogin", platform::RegValue::Dword(0)},
        {"IsUserSpecified", platform::RegValue::Dword(0)},
    };
    for (const auto& [name, value] : expected) {
        auto stored = store.GetValue(subkey, name);
        ASSERT_TRUE(stored.has_value()) << name;
        EXPECT_EQ(*stored, value) << name;
    }
    // Only the manually added interface is listed, and each entry ends with a newline.
    EXPECT_EQ(CListenerThread::LoadUserSpecifiedInterfaces(), kSecondLoopback + "\n");

    // A second start brings both back as they were.
    m_loop.Clear();
    Command(CListenerThreadMsg::kStartAllInterfaces);
    auto again1 = m_loop.WaitOne<CNewInterfaceMsg>([](const auto& m) { return m.address.GetText() == kLoopback; });
    auto again2 =
        m_loop.WaitOne<CNewInterfaceMsg>([](const auto& m) { return m.address.GetText() == kSecondLoopback; });
    ASSERT_TRUE(again1);
    ASSERT_TRUE(again2);
    // The pairs are copies, so overwriting the id in again does not touch before1 or before2.
    for (auto [before, again] : {std::pair{before1, *again1}, std::pair{before2, *again2}}) {
        EXPECT_NE(again.interfaceId, before.interfaceId) << "new entries, new ids";
        // The ids differ by design, so the id is copied over before the rest of the record is
        // compared in one comparison.
        again.interfaceId = before.interfaceId;
        EXPECT_EQ(again, before) << before.address.GetText();
    }
    EXPECT_EQ(GetInterfaces()->GetCount(), count);
    EXPECT_GE(Connect(kSecondLoopback, secondPort).Get(), 0);
}

TEST_F(ListenerThreadTest, UserSpecifiedInterfaceIsAddedAndRemovedWithItsKey) {
    const int secondPort = FreePort(kSecondLoopback);
    StartThread();
    InitializeAll();
    m_loop.Clear();

    CAddInterfaceMsg manual;
    manual.address = CIPAddress(kSecondLoopback);
    manual.userSpecified = 1;
    manual.listenPort = secondPort;
    manual.connectionLimit = 10;
    Send(std::make_unique<CAddInterfaceMsg>(manual));
    // No predicate: after the Clear, the first new-interface message must be the one for the
    // manual address.
    auto added = m_loop.WaitOne<CNewInterfaceMsg>();
    ASSERT_TRUE(added);
    EXPECT_EQ(added->address.GetText(), kSecondLoopback);
    EXPECT_EQ(added->userSpecified, 1);
    ASSERT_TRUE(m_loop.WaitOne<CInterfaceMsg>(
        [&](const auto& m) { return m.interfaceId == added->interfaceId && m.status == CInterfaceMsg::kListening; }));
    CUniqueFd client = Connect(kSecondLoopback, secondPort);
    ASSERT_GE(client.Get(), 0);
    // Id 0, because this is the first connection of the test.
    auto accepted = WaitForConnection(0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->interfaceAddress.GetText(), kSecondLoopback);
    EXPECT_EQ(accepted->interfaceId, added->interfaceId);

    // Its settings are kept, then the removal deletes the key.
    CListenerThread::SaveInterfaceSettings(*GetInterfaces()->Find(added->interfaceId));
    CRegistryKey key;
    ASSERT_NE(key.KeyExists(InterfaceKey(kSecondLoopback)), 0);
    m_loop.Clear();
    CRemoveInterfaceMsg removal;
    removal.interfaceId = added->interfaceId;
    Send(std::make_unique<CRemoveInterfaceMsg>(removal));
    auto deleted = m_loop.WaitOne<CInterfaceDeletedMsg>();
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->address.GetText(), kSecondLoopback);
    EXPECT_TRUE(m_loop.WaitOne<CInterfaceMsg>([](const auto& m) { return m.status == CInterfaceMsg::kStopped; }));
    EXPECT_EQ(GetInterfaces()->Find(added->interfaceId), nullptr);
    // Removing a user-specified interface deletes its key as well as the record.
    EXPECT_EQ(key.KeyExists(InterfaceKey(kSecondLoopback)), 0);
    EXPECT_NE(key.KeyExists(InterfaceKey(kLoopback)), 0) << "other keys stay";
    EXPECT_LT(Connect(kSecondLoopback, secondPort).Get(), 0);

    // Removing an unknown interface does nothing.
    m_loop.Clear();
    // The same id again: the interface is gone, so nothing is posted at all.
    Send(std::make_unique<CRemoveInterfaceMsg>(removal));
    EXPECT_TRUE(m_loop.Kinds().empty());
}

TEST_F(ListenerThreadTest, AnAddressThatIsNoAddressIsRefusedAndNamesNoKey) {
    // A sentinel value in the Settings key; "..\\Settings" as an address would make InterfaceKey
    // build a path that leads there.
    WriteDwords(SettingsKey(), {{"Timeout", 5000}});
    StartThread();
    m_loop.Clear();
    // An empty text, two path-like texts and a host name. None is a numeric address, and each must
    // be refused without touching any key.
    for (const char* bad : {"", "..\\Settings", "\\", "ftp.example.org"}) {
        CAddInterfaceMsg manual;
        manual.address = CIPAddress(bad);
        manual.userSpecified = 1;
        // Inactive, so nothing would listen even if one of them were accepted.
        manual.active = 0;
        Send(std::make_unique<CAddInterfaceMsg>(manual));
    }
    EXPECT_EQ(GetInterfaces()->GetCount(), 0u);
    EXPECT_TRUE(m_loop.Kinds().empty());
    // Only the path-like one is checked for a log line.
    EXPECT_TRUE(m_log.Find("Unable to add interface ..\\Settings"));
    CRegistryKey key;
    ASSERT_NE(key.Open(SettingsKey()), 0);
    // The sentinel reads back unchanged, so no refused address wrote into the Settings key.
    EXPECT_EQ(key.ReadDword("Timeout", 0), 5000u) << "the settings are untouched";
}

TEST_F(ListenerThreadTest, UpdatingAListeningInterfaceKeepsItsPortUntilRestarted) {
    const int newPort = FreePort(kLoopback);
    ASSERT_NE(newPort, m_port);
    StartThread();
    const int32_t id = InitializeAll();
    m_loop.Clear();

    CInterfaceMsg update = Record(id);
    update.listenPort = newPort;
    Send(std::make_unique<CAddInterfaceMsg>(update));
    // The record takes the new port at once, but the listening socket is not rebound.
    EXPECT_EQ(Record(id).listenPort, newPort);
    EXPECT_TRUE(m_loop.Kinds().empty()) << "an update of a listening interface posts nothing";
    EXPECT_GE(Connect(kLoopback, m_port).Get(), 0) << "still on the old port";
    EXPECT_LT(Connect(kLoopback, newPort).Get(), 0);

    Command(CListenerThreadMsg::kStopInterface, id);
    // Stop then start rebinds the socket, now on the port held in the record.
    Command(CListenerThreadMsg::kStartInterface, id);
    EXPECT_GE(Connect(kLoopback, newPort).Get(), 0) << "the new port after a restart";
    EXPECT_LT(Connect(kLoopback, m_port).Get(), 0);

    // An update that makes it inactive stops it, and says so.
    m_loop.Clear();
    // Re-read so the next update carries the new port as well as the changed flag.
    update = Record(id);
    update.active = 0;
    Send(std::make_unique<CAddInterfaceMsg>(update));
    auto stopped = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, CInterfaceMsg::kStopped);
    EXPECT_LT(Connect(kLoopback, newPort).Get(), 0);

    // And one that makes it active again starts it.
    m_loop.Clear();
    update.active = 1;
    Send(std::make_unique<CAddInterfaceMsg>(update));
    auto started = m_loop.WaitOne<CInterfaceMsg>([&](const auto& m) { return m.interfaceId == id; });
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, CInterfaceMsg::kListening);
}

TEST_F(ListenerThreadTest, NewWANAddressWithAndWithoutForce) {
    const int secondPort = FreePort(kSecondLoopback);
    WriteDwords(InterfaceKey(kLoopback), {{"PassiveMode", 0}});
    WriteDwords(InterfaceKey(kSecondLoopback), {{"PassiveMode", 1}, {"ListenPort", static_cast<uint32_t>(secondPort)}});
    WriteText(InterfaceKey(kSecondLoopback), "PASVAddress", "198.51.100.20");
    WriteText(SettingsKey(), "UserSpecifiedInterfaces", kSecondLoopback + "\n");
    GetSettings()->SetPassiveMode(1);
    // The server-wide defaults start in mode 1 with their own passive address.
    GetSettings()->SetPASVAddress(CIPAddress("198.51.100.1"));
    StartThread();
    const int32_t id1 = InitializeAll();
    auto second =
        m_loop.WaitOne<CNewInterfaceMsg>([](const auto& m) { return m.address.GetText() == kSecondLoopback; });
    ASSERT_TRUE(second);
    const int32_t id2 = second->interfaceId;
    // With no WAN address known yet, the mode-0 interface shows the server-wide passive address.
    EXPECT_EQ(Record(id1).passiveAddress.GetText(), "198.51.100.1") << "the default passive address";
    EXPECT_EQ(Record(id2).passiveAddress.GetText(), "198.51.100.20");

    m_loop.Clear();
    // The second argument is the force flag; 0 changes only what follows the WAN address.
    Send(std::make_unique<CNewWANAddressMsg>("203.0.113.50", 0));
    EXPECT_EQ(GetWANAddress().GetText(), "203.0.113.50");
    EXPECT_EQ(Record(id1).passiveAddress.GetText(), "203.0.113.50") << "passive mode 0 follows the WAN address";
    EXPECT_EQ(Record(id2).passiveAddress.GetText(), "198.51.100.20") << "passive mode 1 keeps its own";
    EXPECT_EQ(Record(id2).passiveMode, 1);
    EXPECT_EQ(GetSettings()->GetPassiveMode(), 1) << "defaults in mode 1 stay without force";
    EXPECT_EQ(GetSettings()->GetPASVAddress().GetText(), "198.51.100.1");
    EXPECT_TRUE(m_loop.Kinds().empty()) << "nothing is posted";

    // A connection accepted now carries the new address.
    CUniqueFd client = Connect(kLoopback, m_port);
    auto accepted = WaitForConnection(0);
    ASSERT_TRUE(accepted);
    // The new passive address is copied into the connection message at accept time.
    EXPECT_EQ(accepted->passiveAddress.GetText(), "203.0.113.50");

    // Forced: every interface and the defaults switch to mode 0 with the new address, including
    // the mode-1 interface.
    Send(std::make_unique<CNewWANAddressMsg>("203.0.113.51", 1));
    for (int32_t id : {id1, id2}) {
        EXPECT_EQ(Record(id).passiveAddress.GetText(), "203.0.113.51");
        EXPECT_EQ(Record(id).passiveMode, 0);
    }
    EXPECT_EQ(GetSettings()->GetPassiveMode(), 0) << "force switches the defaults too";
    EXPECT_EQ(GetSettings()->GetPASVAddress().GetText(), "203.0.113.51");

    // With the defaults in mode 0 an unforced address replaces the default.
    Send(std::make_unique<CNewWANAddressMsg>("203.0.113.52", 0));
    EXPECT_EQ(GetSettings()->GetPASVAddress().GetText(), "203.0.113.52");

    // Interfaces loaded now take the WAN address (default mode 0).
    CAddInterfaceMsg loaded;
    loaded.address = CIPAddress("127.0.0.3");
    CListenerThread::LoadInterfaceSettings(loaded);
    EXPECT_EQ(loaded.passiveAddress.GetText(), "203.0.113.52");
}

// The key sets some values and leaves others out, so the test checks both: values taken from the
// key, and gaps filled from the server-wide defaults set just above.
TEST_F(ListenerThreadTest, LoadInterfaceSettingsReadsTheKeyOverTheDefaults) {
    GetSettings()->SetConnectionLimit(33);
    GetSettings()->SetPassiveMode(1);
    GetSettings()->SetPASVAddress(CIPAddress("198.51.100.1"));
    GetSettings()->SetPassiveDNS("default.example.org");
    GetSettings()->SetDontUseExternalIPForLocal(true);
    WriteDwords(InterfaceKey("192.0.2.10"), {{"ListenPort", 2121},
                                             {"PassiveMode", 2},
                                             {"RequiresSecureControl", 1},
                                             {"DontUseExternalIPForLocal", 2},
                                             {"InterfaceActive", 0},
                                             {"AllowLogin", 0},
                                             {"IsUserSpecified", 1},
                                             {"ConnectionLimitPerAddress", 7}});
    // The spaces around the address are stripped on load, as the check on record.passiveAddress
    // below shows.
    WriteText(InterfaceKey("192.0.2.10"), "PASVAddress", " 198.51.100.9 ");

    CAddInterfaceMsg record;
    record.address = CIPAddress("192.0.2.10");
    CListenerThread::LoadInterfaceSettings(record);
    EXPECT_EQ(record.listenPort, 2121);
    // No ConnectionLimit in the key, so the server-wide 33 applies.
    EXPECT_EQ(record.connectionLimit, 33);
    // A PassiveMode of 2 is kept as stored, not limited to 0 or 1.
    EXPECT_EQ(record.passiveMode, 2);
    EXPECT_EQ(record.passiveHostName, "default.example.org");
    EXPECT_EQ(record.requiresSecureControl, 1);
    // No RequiresSecureData in the key, so the value is 0.
    EXPECT_EQ(record.requiresSecureData, 0);
    EXPECT_FALSE(record.dontUseExternalIPForLocal) << "true only when stored as exactly 1";
    EXPECT_EQ(record.active, 0);
    EXPECT_EQ(record.allowLogin, 0);
    EXPECT_EQ(record.userSpecified, 1);
    EXPECT_EQ(record.passiveAddress.GetText(), "198.51.100.9");
    EXPECT_EQ(record.connectionLimitPerAddress, 7);

    CAddInterfaceMsg fresh;
    fresh.address = CIPAddress("192.0.2.11");
    CListenerThread::LoadInterfaceSettings(fresh);
    // No key at all for this address: the port is the server default, which SetUp set to 0.
    EXPECT_EQ(fresh.listenPort, 0);
    EXPECT_EQ(fresh.active, 1);
    EXPECT_EQ(fresh.allowLogin, 1);
    EXPECT_TRUE(fresh.dontUseExternalIPForLocal);
    // Mode 1 defaults with no WAN address, so the fresh record takes the server-wide passive
    // address.
    EXPECT_EQ(fresh.passiveAddress.GetText(), "198.51.100.1");
    EXPECT_EQ(fresh.connectionLimitPerAddress, 50) << "the server-wide default";
}

TEST_F(ListenerThreadTest, CommandsQueuedBeforeTheStopStillRun) {
    StartThread();
    InitializeAll();
    // Save-and-stop, then the stop event at once: the interfaces are saved.
    ASSERT_TRUE(PostListenerCommand(CListenerThreadMsg::kStopAllInterfaces, 0));
    m_thread->GetStopEvent()->Set();
    ASSERT_TRUE(m_thread->WaitForExit(10000));
    // The thread exits normally with code 0 even though the stop event came right after the
    // command.
    EXPECT_EQ(m_thread->GetExitCode(), 0);
    EXPECT_EQ(GetInterfaces()->GetCount(), 0u);
    platform::CRegistryStore store(platform::RegistryRoot::LocalMachine);
    std::string subkey;
    CRegistryKey::SplitPath(InterfaceKey(kLoopback), subkey);
    // A saved value in the key shows that stop-all ran before the thread exited.
    EXPECT_TRUE(store.GetValue(subkey, "InterfaceActive").has_value());
    // Destroying the object clears the global listener, so the next post has no thread to go to.
    m_thread.reset();

    // Without a listener thread a command is refused and logged.
    EXPECT_FALSE(PostListenerCommand(CListenerThreadMsg::kStartAllInterfaces, 0, "Unable to InitializeInterfaces() - QueueUserAPC failed"));
    EXPECT_TRUE(m_log.Find("Unable to InitializeInterfaces() - QueueUserAPC failed"));
}

// ---------------------------------------------------------------------------
// WAN address detection

TEST(WANReply, TheAddressIsTakenOnlyWhenItIsADottedIPv4Address) {
    // The parse rules the cases show: service 1 takes the text after "Address:" inside body tags,
    // service 2 the first ip element. Either way, the trimmed text must be a dotted IPv4 address
    // with nothing else, such as a line break or IPv6, and service 3 is unknown.
    const struct {
        int service;
        const char* reply;
        const char* address;  // null: no address
    } cases[] = {
        {1, "<html><body>Current IP Address: 203.0.113.5</body></html>", "203.0.113.5"},
        {1, "HTTP/1.1 200 OK\r\n\r\n<body>Address:   203.0.113.6   </body>", "203.0.113.6"},
        {1, "<body>Address:203.0.113.7</body>", "203.0.113.7"},
        {1, "<body>Current IP Address: 203.0.113.5</html>", nullptr},
        {1, "<body>Current IP: 203.0.113.5</body>", nullptr},
        {1, "</body>Address: 203.0.113.5", nullptr},
        {1, "<body>Address: 1.2.3.4\r\n230 x</body>", nullptr},
        {1, "<body>Address: </body>", nullptr},
        {1, "<body>Address: 2001:db8::1</body>", nullptr},
        {1, "<body>Address: 1.2.3.4.5</body>", nullptr},
        {2, "<?xml version=\"1.0\"?><r><ip> 198.51.100.2 </ip></r>", "198.51.100.2"},
        {2, "<ip>198.51.100.3</ip><ip>198.51.100.4</ip>", "198.51.100.3"},
        {2, "<ip>198.51.100.2", nullptr},
        {2, "</ip>198.51.100.2<ip>", nullptr},
        {2, "<ip>1.2.3.4\r\n230 x</ip>", nullptr},
        {2, "<ip>localhost</ip>", nullptr},
        {3, "<ip>198.51.100.2</ip>", nullptr},
    };
    for (const auto& c : cases) {
        // The "unchanged" sentinel shows that a failed parse leaves the output untouched.
        std::string address = "unchanged";
        bool ok = CListenerThread::ParseWANReply(c.service, c.reply, address);
        EXPECT_EQ(ok, c.address != nullptr) << c.reply;
        EXPECT_EQ(address, c.address ? c.address : "unchanged") << c.reply;
    }
}

namespace {

// A plain HTTP service on 127.0.0.1 that answers each connection with a fixed
// reply, or reads the request and then says nothing.
class CFakeWANService {
public:
    // Binds a loopback ephemeral port. If bind, listen or getsockname fails, m_port stays 0 and no
    // thread starts.
    explicit CFakeWANService(std::string reply, bool silent = false)
        : m_reply(std::move(reply)), m_silent(silent), m_listen(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(sa);
        if (::bind(m_listen.Get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0 ||
            ::listen(m_listen.Get(), 4) != 0 ||
            ::getsockname(m_listen.Get(), reinterpret_cast<struct sockaddr*>(&sa), &length) != 0)
            return;
        m_port = ntohs(sa.sin_port);
        // The thread starts only after every member it reads has been set.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CFakeWANService() {
        // Serve checks m_stop every 50 ms, except while reading a request, which ends on its own 5
        // s deadline.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

    // The host:port text the tests write into the settings as a service host.
    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::vector<std::string> Requests() {
        // A copy under the lock, since Serve appends from its own thread.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_requests;
    }

private:
    static bool WaitReadable(int fd, int ms) {
        // True only when data or end of stream is pending within ms; a time-out or an error both
        // give false.
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void Serve() {
        // A 30 s cap on the serving loop, so a test that never stops the service cannot keep its
        // thread running.
        const int64_t deadline = platform::MonotonicMs() + 30000;
        while (!m_stop && platform::MonotonicMs() < deadline) {
            if (!WaitReadable(m_listen.Get(), 50)) continue;
            CUniqueFd client(::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client.Get() < 0) continue;
            std::string request;
            const int64_t readDeadline = platform::MonotonicMs() + 5000;
            // Reads until the blank line that ends the headers, the peer closes, or 5 s pass.
            while (request.find("\r\n\r\n") == std::string::npos && platform::MonotonicMs() < readDeadline) {
                if (!WaitReadable(client.Get(), 50)) continue;
                char buffer[512];
                ssize_t n = ::recv(client.Get(), buffer, sizeof(buffer), 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Every connection's request is recorded, even an incomplete one, so
                // Requests().size() counts connections.
                m_requests.push_back(request);
            }
            if (m_silent) {
                // Hold the connection until the client gives up.
                const int64_t holdDeadline = platform::MonotonicMs() + 10000;
                while (!m_stop && platform::MonotonicMs() < holdDeadline && !WaitReadable(client.Get(), 50)) {
                }
                continue;
            }
            ::send(client.Get(), m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
        }
    }

    std::string m_reply;
    bool m_silent;
    CUniqueFd m_listen;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A full HTTP response whose HTML body has the service-1 form, with extra spaces around the
// address.
const char kPage[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><head><title>Current IP Check</title></head><body>Current IP Address:  203.0.113.77 </body></html>\r\n";
// A full HTTP response whose XML body has the service-2 form.
const char kXml[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><ip>198.51.100.66</ip></response>\n";

}  // namespace

class WANDetectionTest : public ListenerThreadTest {
protected:
    // Writes both service hosts; an empty text leaves that service without a host, and asking it
    // fails.
    void Services(const std::string& first, const std::string& second) {
        WriteText(SettingsKey(), kWANServiceHost1Value, first);
        WriteText(SettingsKey(), kWANServiceHost2Value, second);
    }
};

TEST_F(WANDetectionTest, EachServiceIsAskedInItsOwnForm) {
    CFakeWANService page(kPage);
    CFakeWANService xml(kXml);
    Services(page.Host(), xml.Host());

    std::string address;
    // The numbered form asks just that one service.
    ASSERT_TRUE(CListenerThread::DetectWANAddress(1, address));
    EXPECT_EQ(address, "203.0.113.77");
    ASSERT_TRUE(CListenerThread::DetectWANAddress(2, address));
    EXPECT_EQ(address, "198.51.100.66");

    ASSERT_EQ(page.Requests().size(), 1u);
    // The exact request text each service receives, with a Host header naming the host:port as
    // configured.
    EXPECT_EQ(page.Requests()[0], "GET / HTTP/1.1\r\nHost: " + page.Host() + "\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(xml.Requests().size(), 1u);
    EXPECT_EQ(xml.Requests()[0],
              "GET /xml/ HTTP/1.1\r\nHost: " + xml.Host() + "\r\nConnection: close\r\nAccept: */*\r\n\r\n");

    std::string both;
    // The form without a number asks the services in order and stops at the first that answers.
    ASSERT_TRUE(CListenerThread::DetectWANAddress(both));
    EXPECT_EQ(both, "203.0.113.77") << "the first service wins when it answers";
    EXPECT_EQ(xml.Requests().size(), 1u) << "the second is not asked then";
}

TEST_F(WANDetectionTest, ASilentFirstServiceTimesOutAndTheSecondIsAsked) {
    // A short time-out so the silent service costs about 400 ms. TearDown restores the default.
    CListenerTestHook::SetWANDetectionTimeoutMs(400);
    CFakeWANService silent("", true);
    CFakeWANService xml(kXml);
    Services(silent.Host(), xml.Host());

    const int64_t start = platform::MonotonicMs();
    std::string address;
    ASSERT_TRUE(CListenerThread::DetectWANAddress(address));
    const int64_t elapsed = platform::MonotonicMs() - start;
    EXPECT_EQ(address, "198.51.100.66");
    // 350 leaves a margin below the 400 ms time-out.
    EXPECT_GE(elapsed, 350) << "the first attempt waited for its time-out";
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(silent.Requests().size(), 1u);
}

TEST_F(WANDetectionTest, ForgedOrBrokenRepliesAndMissingServicesFail) {
    // The address is followed by a line break and more text, which the parse rejects.
    CFakeWANService forged("HTTP/1.1 200 OK\r\n\r\n<body>Address: 1.2.3.4\r\n230 x</body>");
    // No markers around the address, so neither form matches.
    CFakeWANService noMarkers("HTTP/1.1 200 OK\r\n\r\n<html>203.0.113.1</html>");
    Services(forged.Host(), noMarkers.Host());
    std::string address = "unchanged";
    EXPECT_FALSE(CListenerThread::DetectWANAddress(address));
    EXPECT_EQ(address, "unchanged");
    EXPECT_EQ(forged.Requests().size(), 1u);
    EXPECT_EQ(noMarkers.Requests().size(), 1u);

    // Nothing configured, nothing listening, a malformed port.
    const int closedPort = FreePort(kLoopback);
    // No host, a refused port, a non-numeric port and a port above 65535. Each must fail without
    // an answer.
    for (const std::string& host : {std::string(""), "127.0.0.1:" + std::to_string(closedPort),
                                    std::string("127.0.0.1:http"), std::string("127.0.0.1:70000")}) {
        Services(host, "");
        EXPECT_FALSE(CListenerThread::DetectWANAddress(address)) << host;
    }
}

TEST_F(WANDetectionTest, TheThreadDetectsAtStartAndAppliesTheAddress) {
    CFakeWANService page(kPage);
    Services(page.Host(), "");
    // Detection at start is turned on only in the tests that want it, since SetUp turns it off.
    GetSettings()->SetAutoDetectWAN(1);
    StartThread();
    // Find rather than WaitForLine: these lines are already logged once the started event has
    // fired.
    EXPECT_TRUE(m_log.Find("Attempting to detect WAN IP..."));
    auto detected = m_log.Find("WAN IP detected as 203.0.113.77");
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->level, "SYSTEM");
    // Sync lets anything the thread has queued run before the address is read.
    Sync();
    EXPECT_EQ(GetWANAddress().GetText(), "203.0.113.77");
    // The defaults are in mode 0 after the reset in SetUp, so the detected address also becomes
    // the default passive address.
    EXPECT_EQ(GetSettings()->GetPASVAddress().GetText(), "203.0.113.77");

    const int32_t id = InitializeAll();
    EXPECT_EQ(Record(id).passiveAddress.GetText(), "203.0.113.77");
}

TEST_F(WANDetectionTest, AFailedDetectionWarnsAndLeavesTheAddressEmpty) {
    CFakeWANService forged("HTTP/1.1 200 OK\r\n\r\n<ip>1.2.3.4\r\n230 x</ip>");
    // The first service is not configured and the second gives a reply the parse rejects, so
    // detection fails on both.
    Services("", forged.Host());
    GetSettings()->SetAutoDetectWAN(1);
    StartThread();
    auto warning = m_log.Find("Unable to detect WAN address. Please try again later.");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, "WARN");
    Sync();
    // After a failed detection the WAN address stays unset.
    EXPECT_FALSE(GetWANAddress().IsSet());
}
