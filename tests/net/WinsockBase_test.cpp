// Event-driven sockets on real loopback connections: socket creation and its
// failures, the per-thread registry, dispatch to the owning objects, work run
// inside the wait, stop and time-out, write and close semantics, SIGPIPE.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/WinsockBase.h"
#include "net/WinsockBaseTestHook.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "platform/WorkQueue.h"
#include "support/Sandbox.h"
#include "support/LogCapture.h"

namespace {

using Hook = CSocketRegistryTestHook;

// A blocking client socket.
class CClient {
public:
    // The connect is blocking and its outcome is only recorded, not asserted, so tests can also
    // check that a connection is refused; family chooses how the address text is parsed.
    explicit CClient(int port, const char* address = "127.0.0.1", int family = AF_INET) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_storage target;
        std::memset(&target, 0, sizeof(target));
        socklen_t length;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<struct sockaddr_in*>(&target);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &v4->sin_addr);
            length = sizeof(*v4);
        } else {
            auto* v6 = reinterpret_cast<struct sockaddr_in6*>(&target);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET6, address, &v6->sin6_addr);
            length = sizeof(*v6);
        }
        // A successful connect to a listener completes once the connection is queued in its
        // backlog, before the server side accepts it.
        m_connected = ::connect(m_fd, reinterpret_cast<struct sockaddr*>(&target), length) == 0;
    }
    ~CClient() { Close(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool Connected() const { return m_connected; }
    int Fd() const { return m_fd; }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal; the
    // ASSERT only leaves Send, not the calling test.
    void Send(const std::string& text) { ASSERT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
    void Close() {
        // m_fd is set to -1 after closing, so calling Close again, or the destructor after Reset,
        // does nothing.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly shutdown.
    void Reset() {
        // A linger time of zero makes close() send a reset and drop unsent data instead of doing
        // an orderly shutdown.
        struct linger hard = {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        Close();
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// Reads the port back from the bound address in host byte order, picking the IPv6 or IPv4 field by
// family; -1 if getsockname fails.
int LocalPort(int fd) {
    struct sockaddr_storage local;
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &length) != 0) return -1;
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port);
    return ntohs(reinterpret_cast<struct sockaddr_in*>(&local)->sin_port);
}

// A port on 127.0.0.1 nobody listens on (bound once, then released).
int UnusedPort() {
    // Binding to port 0 lets the kernel pick a free port; once the socket is closed that port is
    // left with no listener, so connecting to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    int port = LocalPort(fd);
    ::close(fd);
    return port;
}

// The count includes ".", ".." and the descriptor of the directory itself, but tests only compare
// two counts, so that fixed offset cancels out; 0 if the directory cannot be opened.
size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir)) ++count;
        ::closedir(dir);
    }
    return count;
}

// Records every handler call as "<name> <event> <error>".
class CRecorder : public CWinsockBase {
public:
    CRecorder(std::string name, std::vector<std::string>& journal) : m_name(std::move(name)), m_journal(journal) {}

    // Every handler notes the call and then runs the base handler, so the base class's state (for
    // example IsOpen cleared on close) is kept up to date.
    void OnConnect(int error) override {
        Note("connect", error);
        CWinsockBase::OnConnect(error);
    }
    void OnAccept(int error) override {
        Note("accept", error);
        // With acceptInto set, the pending connection is accepted into that object and, when
        // acceptedMask is non-zero, events are selected on it; without it the connection stays
        // queued.
        if (acceptInto) {
            EXPECT_EQ(Accept(*acceptInto), 1);
            if (acceptedMask) {
                EXPECT_EQ(acceptInto->EventSelect(acceptedMask), 1);
            }
        }
    }
    void OnReceive(int error) override {
        Note("read", error);
        char buffer[256];
        // MSG_DONTWAIT keeps the handler from blocking the dispatch loop; each read event takes at
        // most 256 bytes.
        ssize_t n = ::recv(GetSocket(), buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) received.append(buffer, static_cast<size_t>(n));
        CWinsockBase::OnReceive(error);
        // delete this comes last, so nothing after it touches the object's members.
        if (deleteOnReceive) delete this;
    }
    void OnSend(int error) override {
        Note("write", error);
        CWinsockBase::OnSend(error);
    }
    void OnClose(int error) override {
        Note("close", error);
        CWinsockBase::OnClose(error);
    }

    CWinsockBase* acceptInto = nullptr;
    long acceptedMask = 0;
    bool deleteOnReceive = false;
    std::string received;

private:
    void Note(const char* event, int error) { m_journal.push_back(m_name + " " + event + " " + std::to_string(error)); }

    std::string m_name;
    // Held by reference: the journal must outlive every recorder that writes to it.
    std::vector<std::string>& m_journal;
};

// A listening recorder on 127.0.0.1 with an ephemeral port.
int StartListening(CWinsockBase& socket, long mask = FD_ACCEPT | FD_READ | FD_CLOSE) {
    EXPECT_EQ(socket.CreateSocket(0, "127.0.0.1"), 1);
    EXPECT_EQ(socket.EventSelect(mask), 1);
    EXPECT_EQ(socket.Listen(5), 1);
    return LocalPort(socket.GetSocket());
}

// Runs `body` on a fresh thread, so that it starts with a new registry.
template <class Body>
void OnFreshThread(Body body) {
    std::thread worker(body);
    worker.join();
}

TEST(WinsockBase, CreateSocketTwiceFailsWithEISCONNAndKeepsTheSocket) {
    CWinsockBase socket;
    ASSERT_EQ(socket.CreateSocket(0, "127.0.0.1"), 1);
    const int fd = socket.GetSocket();
    const SocketEventHandle key = socket.GetEventHandle();
    ASSERT_NE(fd, kInvalidSocket);
    ASSERT_NE(key, 0u);
    const int port = LocalPort(fd);

    // Cleared first, so the EISCONN seen afterwards can only come from the second CreateSocket.
    SetLastSocketError(0);
    EXPECT_EQ(socket.CreateSocket(0, "127.0.0.1"), 0);
    EXPECT_EQ(GetLastSocketError(), EISCONN);
    EXPECT_EQ(socket.GetSocket(), fd);
    EXPECT_EQ(socket.GetEventHandle(), key);
    // F_GETFD succeeds only on an open descriptor.
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the existing socket is still open";
    EXPECT_EQ(LocalPort(fd), port);
    // The registry still maps the original key to this object.
    EXPECT_EQ(Hook::Owner(key), &socket);
    EXPECT_EQ(socket.Listen(5), 1) << "and still usable";
}

TEST(WinsockBase, BindFailuresAreLoggedAndLeaveNoSocket) {
    // The holder keeps a port bound and listening, so binding that port again fails with
    // EADDRINUSE.
    CWinsockBase holder;  // keeps a port busy for the second case
    ASSERT_EQ(holder.CreateSocket(0, "127.0.0.1"), 1);
    ASSERT_EQ(holder.Listen(5), 1);
    const unsigned busyPort = static_cast<unsigned>(LocalPort(holder.GetSocket()));

    struct {
        const char* address;
        unsigned port;
        int error;
    } cases[] = {
        {"192.0.2.1", 0, EADDRNOTAVAIL},  // documentation range: on no machine
        {"127.0.0.1", busyPort, EADDRINUSE},
    };
    for (const auto& c : cases) {
        CLogCapture log({"Socket"});
        CWinsockBase socket;
        // Snapshots taken before each attempt, so a failed bind that leaked a registry slot or a
        // descriptor would show up as a difference.
        const int handles = Hook::HandleCount();
        const size_t descriptors = OpenDescriptorCount();

        EXPECT_EQ(socket.CreateSocket(c.port, c.address), 0) << c.address;
        EXPECT_EQ(GetLastSocketError(), c.error) << c.address;
        EXPECT_EQ(socket.GetSocket(), kInvalidSocket);
        EXPECT_EQ(socket.GetEventHandle(), 0u) << "not registered";
        EXPECT_EQ(Hook::HandleCount(), handles);
        EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the failed socket was closed";
        EXPECT_TRUE(log.Has("TRACE", "bind failed")) << c.address;

        // A failed CreateSocket leaves the object reusable with new arguments.
        ASSERT_EQ(socket.CreateSocket(0, "127.0.0.1"), 1) << "the object can be used again";
    }
}

TEST(WinsockBase, RegistryReferenceCountAndLifetime) {
    OnFreshThread([] {
        // On a fresh thread no registry exists until the first scope or socket acquires one.
        EXPECT_EQ(Hook::ReferenceCount(), 0);
        EXPECT_FALSE(Hook::IsAllocated());
        {
            CSocketRegistryScope scope;
            // The scope holds one reference; each CWinsockBase object holds another, so the scope
            // plus a and b give 3.
            EXPECT_EQ(Hook::ReferenceCount(), 1);
            EXPECT_TRUE(Hook::IsAllocated());
            EXPECT_EQ(Hook::HandleCount(), 1) << "slot 0 is reserved";
            // Capacity starts at 5, one slot of which is the reserved slot 0.
            EXPECT_EQ(Hook::HandleCapacity(), 5);
            {
                CWinsockBase a, b;
                EXPECT_EQ(Hook::ReferenceCount(), 3);
            }
            EXPECT_EQ(Hook::ReferenceCount(), 1);
            EXPECT_TRUE(Hook::IsAllocated());
        }
        EXPECT_EQ(Hook::ReferenceCount(), 0);
        EXPECT_FALSE(Hook::IsAllocated()) << "freed with the last reference";

        struct sigaction current;
        ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_IGN) << "acquiring a registry ignores SIGPIPE process-wide";
    });
}

// Slot 0 plus four sockets fill the 5 slots; the fifth socket (i = 4) needs a sixth slot, and
// capacity doubles from 5 to 10.
TEST(WinsockBase, HandleTableGrowsByDoublingAndKeepsItsSlots) {
    OnFreshThread([] {
        CSocketRegistryScope scope;
        std::vector<std::unique_ptr<CWinsockBase>> sockets;
        for (int i = 0; i < 5; ++i) {
            sockets.push_back(std::make_unique<CWinsockBase>());
            ASSERT_EQ(sockets.back()->CreateSocket(0, "127.0.0.1"), 1);
            EXPECT_EQ(Hook::HandleCapacity(), i < 4 ? 5 : 10) << "after socket " << i;
        }
        // Six slots in use: the reserved slot 0 plus five sockets.
        EXPECT_EQ(Hook::HandleCount(), 6);
        // Growing the table keeps each socket in the slot it already had.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Hook::Slot(i + 1), sockets[static_cast<size_t>(i)]->GetEventHandle());
        EXPECT_EQ(Hook::Slot(6), 0u) << "the grown part is zeroed";
        // The map counts registered owners only, so slot 0 is not included.
        EXPECT_EQ(Hook::MapSize(), 5u);
    });
}

TEST(WinsockBase, EventsReachTheirOwnersAfterSocketsComeAndGo) {
    OnFreshThread([] {
        CSocketRegistryScope scope;
        CEvent stop;
        std::vector<std::string> journal;
        auto a = std::make_unique<CRecorder>("A", journal);
        CRecorder b("B", journal), c("C", journal), d("D", journal);
        const int portA = StartListening(*a);
        const int portB = StartListening(b);
        const int portC = StartListening(c);
        ASSERT_EQ(Hook::HandleCount(), 4);
        EXPECT_EQ(Hook::Slot(1), a->GetEventHandle());
        EXPECT_EQ(Hook::Slot(2), b.GetEventHandle());
        EXPECT_EQ(Hook::Slot(3), c.GetEventHandle());

        const SocketEventHandle keyA = a->GetEventHandle();
        // Destroying A frees slot 1, and the last used slot (C's, slot 3) is moved into it,
        // keeping the used slots contiguous.
        a.reset();
        EXPECT_EQ(Hook::HandleCount(), 3);
        EXPECT_EQ(Hook::Slot(1), c.GetEventHandle()) << "the last slot moved into the freed one";
        EXPECT_EQ(Hook::Slot(2), b.GetEventHandle());
        EXPECT_EQ(Hook::Slot(3), 0u);
        // A's key no longer resolves to an owner after destruction, so later events for it go
        // nowhere.
        EXPECT_EQ(Hook::Owner(keyA), nullptr);
        EXPECT_FALSE(CClient(portA).Connected()) << "A's socket is closed";

        // C accepts into D, which then reads and sees the close.
        c.acceptInto = &d;
        c.acceptedMask = FD_READ | FD_CLOSE;
        CClient first(portC);
        ASSERT_TRUE(first.Connected());
        // WaitForEvents returns 1 once an event in the given mask has been dispatched.
        ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);
        EXPECT_EQ(journal, std::vector<std::string>({"C accept 0"}));
        // The free slot 3 is handed to the newly registered accepted socket.
        EXPECT_EQ(Hook::Slot(3), d.GetEventHandle()) << "the accepted socket takes the free slot";
        EXPECT_TRUE(d.IsConnected());
        EXPECT_TRUE(d.IsOpen());

        first.Send("hello");
        ASSERT_EQ(WaitForEvents(stop, FD_READ, 2000), 1);
        EXPECT_EQ(d.received, "hello");
        // The base read handler sets the read-ready state.
        EXPECT_TRUE(d.IsReadReady());
        first.Close();
        ASSERT_EQ(WaitForEvents(stop, FD_CLOSE, 2000), 1);
        EXPECT_FALSE(d.IsOpen()) << "the base close handler clears open";

        CClient second(portB);
        ASSERT_TRUE(second.Connected());
        ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);
        // B's listener was never touched by the slot moves, yet its accept still reaches B.
        EXPECT_EQ(journal, std::vector<std::string>({"C accept 0", "D read 0", "D close 0", "B accept 0"}));

        b.Close();
        c.Close();
        d.Close();
        // Closing, not only destroying, unregisters a socket; only the reserved slot 0 is left.
        EXPECT_EQ(Hook::HandleCount(), 1);
        EXPECT_EQ(Hook::MapSize(), 0u);
        CWinsockBase next;
        ASSERT_EQ(next.CreateSocket(0, "127.0.0.1"), 1);
        EXPECT_EQ(Hook::Slot(1), next.GetEventHandle()) << "slot 0 stays reserved: the next socket is in slot 1";
    });
}

TEST(WinsockBase, EventsOutsideTheMaskAreDispatchedWithoutReturning) {
    CEvent stop;
    std::vector<std::string> journal;
    CRecorder listener("L", journal);
    const int port = StartListening(listener);
    CClient client(port);
    ASSERT_TRUE(client.Connected());

    const int64_t start = platform::MonotonicMs();
    // The handler does not accept, so the connection stays queued through the whole wait; the
    // journal still holding only one entry shows it is not reported again until an accept.
    EXPECT_EQ(WaitForEvents(stop, 0, 300), 0) << "a mask of 0 returns only for stop, time-out or failure";
    EXPECT_GE(platform::MonotonicMs() - start, 250);
    EXPECT_EQ(journal, std::vector<std::string>({"L accept 0"})) << "one event per arrival, not a stream of them";
}

TEST(WinsockBase, PendingConnectionsAreReportedAgainAfterAccept) {
    CEvent stop;
    std::vector<std::string> journal;
    CRecorder listener("L", journal), first("1", journal), second("2", journal);
    const int port = StartListening(listener);
    CClient one(port), two(port);
    ASSERT_TRUE(one.Connected() && two.Connected());

    listener.acceptInto = &first;
    ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);
    listener.acceptInto = &second;
    // After the first accept, the listener is reported again for the second connection still in
    // its queue.
    ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1) << "the second queued connection is not lost";
    EXPECT_TRUE(first.IsConnected());
    EXPECT_TRUE(second.IsConnected());
}

TEST(WinsockBase, StopEndsTheWaitWithOneAndTimeOutReturnsZero) {
    CWinsockBase listener;
    StartListening(listener);
    CEvent stop;

    int64_t start = platform::MonotonicMs();
    // A time-out returns 0; 140 ms rather than 150 allows for clock granularity, and 2000 ms
    // bounds a wait that overran.
    EXPECT_EQ(WaitForEvents(stop, FD_ALL_EVENTS, 150), 0);
    int64_t elapsed = platform::MonotonicMs() - start;
    EXPECT_GE(elapsed, 140);
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(Hook::Slot(0), static_cast<uint64_t>(stop.Fd())) << "slot 0 holds the stop handle";

    stop.Set();
    // A stop event that is already set ends even an infinite wait at once.
    EXPECT_EQ(WaitForEvents(stop, FD_ALL_EVENTS, kWaitInfinite), 1) << "already signalled";

    stop.Reset();
    // Set from another thread after 100 ms; the wait must wake on it even with a mask of 0 and a
    // limit of 10000 ms.
    std::thread setter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.Set();
    });
    start = platform::MonotonicMs();
    EXPECT_EQ(WaitForEvents(stop, 0, 10000), 1);
    EXPECT_LT(platform::MonotonicMs() - start, 2000);
    setter.join();
}

TEST(WinsockBase, QueuedWorkRunsInsideTheWaitInOrder) {
    auto queue = std::make_shared<CWorkQueue>();
    CEvent stop;
    std::atomic<bool> waiting{false};
    std::atomic<int> returns{0};
    std::atomic<int> result{-1};
    std::thread::id waiterId;
    std::mutex lock;
    std::vector<std::pair<int, bool>> ran;  // (item, ran on the waiter inside the wait)

    std::thread waiter([&] {
        // The waiter thread installs the queue as its current one, so work posted to it runs on
        // that thread inside WaitForEvents.
        CWorkQueue::SetCurrent(queue);
        CSocketRegistryScope scope;
        CWinsockBase listener;
        StartListening(listener);
        waiterId = std::this_thread::get_id();
        waiting = true;
        result = WaitForEvents(stop, FD_ALL_EVENTS, 10000);
        waiting = false;
        ++returns;
        CWorkQueue::SetCurrent(nullptr);
    });
    // Posting only after waiting is true means each item sees the flag set when it runs on the
    // waiter.
    ASSERT_TRUE(WaitFor([&] { return waiting.load(); }));
    for (int i = 1; i <= 3; ++i) {
        queue->Post([&, i] {
            std::lock_guard<std::mutex> guard(lock);
            ran.emplace_back(i, waiting.load() && std::this_thread::get_id() == waiterId);
        });
    }
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return ran.size() == 3;
    }));
    // A fourth item, posted after the first three have run, checks that the wait went back to
    // waiting for sockets instead of returning.
    queue->Post([&] {
        std::lock_guard<std::mutex> guard(lock);
        ran.emplace_back(4, waiting.load());
    });
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> guard(lock);
        return ran.size() == 4;
    }));
    // No return yet: running work did not end the wait; only the stop event below does.
    EXPECT_EQ(returns.load(), 0) << "the wait resumed after the work";
    stop.Set();
    waiter.join();
    EXPECT_EQ(result.load(), 1) << "ended by the stop handle";
    EXPECT_EQ(returns.load(), 1);
    // Every item ran on the waiter during the wait, in the order posted.
    const std::vector<std::pair<int, bool>> expected = {{1, true}, {2, true}, {3, true}, {4, true}};
    EXPECT_EQ(ran, expected);
}

TEST(WinsockBase, NonBlockingConnectReportsItsOutcome) {
    CEvent stop;
    std::vector<std::string> journal;
    CWinsockBase listener;
    const int port = StartListening(listener);
    const int closedPort = UnusedPort();

    struct {
        int port;
        std::string expected;
        bool accepted;
    } cases[] = {
        {port, "S connect 0", true},
        {closedPort, "S connect " + std::to_string(ECONNREFUSED), false},
    };
    for (const auto& c : cases) {
        journal.clear();
        CRecorder socket("S", journal);
        ASSERT_EQ(socket.CreateSocket(0, "127.0.0.1"), 1);
        ASSERT_EQ(socket.EventSelect(FD_CONNECT | FD_CLOSE | FD_READ), 1);
        struct sockaddr_in target = {};
        target.sin_family = AF_INET;
        target.sin_port = htons(static_cast<uint16_t>(c.port));
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(socket.GetSocket(), reinterpret_cast<struct sockaddr*>(&target), sizeof(target));
        // EventSelect switched the socket to non-blocking, so connect returns at once with
        // EINPROGRESS unless it completes immediately.
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << "EventSelect made the socket non-blocking";

        ASSERT_EQ(WaitForEvents(stop, FD_CONNECT, 2000), 1) << c.port;
        EXPECT_EQ(journal, std::vector<std::string>({c.expected}));
        // Nothing more within 150 ms: the connect outcome is reported once, not again as a further
        // event.
        EXPECT_EQ(WaitForEvents(stop, FD_ALL_EVENTS, 150), 0) << "reported once";
        // Take the accepted connection off the listener's queue between cases.
        if (c.accepted) {
            CWinsockBase accepted;
            EXPECT_EQ(listener.Accept(accepted), 1);
        }
    }
}

TEST(WinsockBase, WriteIsReportedOnceAndAgainOnlyAfterASendWouldBlock) {
    CEvent stop;
    std::vector<std::string> journal;
    CRecorder listener("L", journal), server("S", journal);
    const int port = StartListening(listener);
    CClient client(port);
    ASSERT_TRUE(client.Connected());
    // Small buffers on both ends make the send side fill up after far fewer bytes; the client's
    // receive buffer is set before the accept, the server's send buffer after.
    int small = 4096;
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    listener.acceptInto = &server;
    listener.acceptedMask = FD_WRITE | FD_CLOSE;
    ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);
    ::setsockopt(server.GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    ASSERT_EQ(WaitForEvents(stop, FD_WRITE, 2000), 1);
    EXPECT_TRUE(server.IsWriteReady());
    // Writability is reported when it begins, not on every wait while it lasts.
    EXPECT_EQ(WaitForEvents(stop, FD_WRITE, 200), 0) << "still writable, but already reported";

    std::vector<char> chunk(16384, 'x');
    size_t total = 0;
    int sent = 0;
    // Sends 16384-byte chunks until one would block, with up to 10000 tries; the last result must
    // be -1 with EWOULDBLOCK.
    for (int i = 0; i < 10000; ++i) {
        sent = server.Send(chunk.data(), static_cast<int>(chunk.size()));
        if (sent < 0) break;
        total += static_cast<size_t>(sent);
    }
    ASSERT_EQ(sent, -1);
    ASSERT_EQ(GetLastSocketError(), EWOULDBLOCK);

    // Draining the client side frees buffer space, which is what makes the server writable again;
    // the reader gives up after 5 s or on end of stream.
    std::thread reader([&client, total] {
        std::vector<char> buffer(65536);
        size_t got = 0;
        const int64_t deadline = platform::MonotonicMs() + 5000;
        while (got < total && platform::MonotonicMs() < deadline) {
            struct pollfd p = {client.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::recv(client.Fd(), buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(WaitForEvents(stop, FD_WRITE, 5000), 1) << "writable again after the would-block";
    reader.join();
    // Exactly two write events: one at the start and one after the would-block, none in between.
    EXPECT_EQ(journal, std::vector<std::string>({"L accept 0", "S write 0", "S write 0"}));
}

TEST(WinsockBase, PeerResetIsAClosedEventWithItsErrorAndSendingDoesNotRaiseSigpipe) {
    CEvent stop;
    std::vector<std::string> journal;
    CRecorder listener("L", journal), server("S", journal);
    const int port = StartListening(listener);
    CClient client(port);
    ASSERT_TRUE(client.Connected());
    listener.acceptInto = &server;
    listener.acceptedMask = FD_READ | FD_CLOSE;
    ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);

    client.Reset();
    ASSERT_EQ(WaitForEvents(stop, FD_CLOSE, 2000), 1);
    // A reset reaches the close handler with ECONNRESET as its error.
    EXPECT_EQ(journal.back(), "S close " + std::to_string(ECONNRESET));

    // SIGPIPE is ignored process-wide by now; block it on this thread so that
    // one raised by a send would stay pending where we can see it.
    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous), 0);
    int sent = 0;
    // Up to three sends, stopping at the first failure; a send after the reset must fail with
    // EPIPE or ECONNRESET.
    for (int i = 0; i < 3 && sent >= 0; ++i) sent = server.Send("late", 4);
    EXPECT_EQ(sent, -1);
    EXPECT_TRUE(GetLastSocketError() == EPIPE || GetLastSocketError() == ECONNRESET) << GetLastSocketError();
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "send raised SIGPIPE";
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// After an orderly close the first send can still succeed; the peer answers it with a reset, and
// later sends fail.
TEST(WinsockBase, SendToAnOrderlyClosedPeerFailsWithoutSigpipe) {
    CWinsockBase listener, server;
    const int port = StartListening(listener);
    CClient client(port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(WaitFor([&] { return listener.Accept(server) == 1; }, std::chrono::seconds(2)));
    client.Close();

    sigset_t pipeOnly, previous, pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous), 0);
    int sent = 0;
    // Up to 50 tries with 10 ms between them, about half a second, for the reset to arrive.
    for (int i = 0; i < 50 && sent >= 0; ++i) {
        sent = server.Send("data", 4);  // the first lands, the peer answers with a reset
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(sent, -1);
    sigemptyset(&pending);
    ::sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(WinsockBase, AHandlerMayDeleteItsOwnObject) {
    CEvent stop;
    std::vector<std::string> journal;
    CRecorder listener("L", journal);
    auto* server = new CRecorder("S", journal);
    const int port = StartListening(listener);
    CClient client(port);
    ASSERT_TRUE(client.Connected());
    listener.acceptInto = server;
    listener.acceptedMask = FD_READ | FD_CLOSE;
    ASSERT_EQ(WaitForEvents(stop, FD_ACCEPT, 2000), 1);
    server->deleteOnReceive = true;
    // The deleted object held one registry reference; its destructor must release it.
    const int refs = Hook::ReferenceCount();

    // Data and the orderly close arrive before the wait: one round with read
    // and close, and the read handler deletes the object.
    client.Send("bye");
    client.Close();
    // POLLRDHUP waits until the peer's FIN has arrived, so both read and close are pending
    // together in the next wait.
    struct pollfd p = {server->GetSocket(), POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(WaitForEvents(stop, FD_READ | FD_CLOSE, 2000), 1);
    // The close handler never runs: dispatch stops for an object deleted in its own read handler.
    EXPECT_EQ(journal, std::vector<std::string>({"L accept 0", "S read 0"})) << "no handler ran on the deleted object";
    EXPECT_EQ(Hook::ReferenceCount(), refs - 1);
}

TEST(WinsockBase, AttachDetachAndClose) {
    CWinsockBase listener, holder;
    const int port = StartListening(listener, FD_ACCEPT);
    CClient client(port);
    ASSERT_TRUE(client.Connected());

    SetLastSocketError(0);
    // Attaching an invalid socket fails and sets ENOTSOCK.
    EXPECT_EQ(holder.Attach(kInvalidSocket), 0);
    EXPECT_EQ(GetLastSocketError(), ENOTSOCK);

    ASSERT_TRUE(WaitFor([&] { return listener.Accept(holder) == 1; }, std::chrono::seconds(2)));
    EXPECT_TRUE(holder.IsConnected());
    EXPECT_TRUE(holder.IsOpen());
    EXPECT_EQ(holder.Listen(5), 0) << "a connected object cannot listen";
    EXPECT_EQ(GetLastSocketError(), EISCONN);
    ASSERT_EQ(holder.EventSelect(FD_READ | FD_WRITE | FD_CLOSE), 1);
    const int before = Hook::HandleCount();
    const SocketEventHandle key = holder.GetEventHandle();

    // Detach hands back the descriptor and unregisters it, but keeps the event key until Close;
    // the descriptor is returned to blocking mode and left open.
    const int fd = holder.Detach();
    ASSERT_NE(fd, kInvalidSocket);
    EXPECT_EQ(holder.GetSocket(), kInvalidSocket);
    EXPECT_FALSE(holder.IsConnected());
    EXPECT_FALSE(holder.IsOpen());
    EXPECT_EQ(holder.GetEventHandle(), key) << "the event key lives until Close";
    EXPECT_EQ(Hook::Owner(key), nullptr);
    EXPECT_EQ(Hook::HandleCount(), before - 1);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "handed over in blocking mode";
    EXPECT_EQ(::send(fd, "x", 1, MSG_NOSIGNAL), 1) << "the descriptor is still open";
    // A second Detach has nothing to give and returns kInvalidSocket.
    EXPECT_EQ(holder.Detach(), kInvalidSocket);
    holder.Close();
    // Close after Detach only drops the key; the count does not drop again.
    EXPECT_EQ(holder.GetEventHandle(), 0u);
    EXPECT_EQ(Hook::HandleCount(), before - 1);

    ASSERT_EQ(holder.Attach(fd), 1);
    // Re-attaching registers afresh under a different key.
    EXPECT_NE(holder.GetEventHandle(), key) << "a new registration gets a new key";
    EXPECT_EQ(holder.Shutdown(SHUT_WR), 1);
    char byte;
    // The client first reads the "x" sent while detached, then end of stream from the write
    // shutdown.
    EXPECT_EQ(::recv(client.Fd(), &byte, 1, 0), 1);
    EXPECT_EQ(::recv(client.Fd(), &byte, 1, 0), 0) << "the shutdown reached the peer";
    holder.Close();
    // Shutdown fails with ENOTCONN once the object is closed.
    EXPECT_EQ(holder.Shutdown(SHUT_WR), 0) << "only while open";
    EXPECT_EQ(GetLastSocketError(), ENOTCONN);
}

TEST(WinsockBase, EventSelectAndIOCtl) {
    CWinsockBase empty;
    // With no socket, EventSelect fails and sets ENOTSOCK.
    EXPECT_EQ(empty.EventSelect(FD_READ), 0);
    EXPECT_EQ(GetLastSocketError(), ENOTSOCK);

    CWinsockBase listener, server;
    const int port = StartListening(listener, FD_ACCEPT | FD_ADDRESS_LIST_CHANGE);
    // 99 is a marker: a call that writes the returned size replaces it.
    unsigned long returned = 99;
    SetLastSocketError(0);
    // Arming the address-list change notification reports success and sets EWOULDBLOCK to show
    // that it is still pending.
    EXPECT_EQ(listener.IOCtl(SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &returned), 1)
        << "armed; completes later (never, here)";
    EXPECT_EQ(GetLastSocketError(), EWOULDBLOCK);
    // An unrecognised control code fails with EOPNOTSUPP.
    EXPECT_EQ(listener.IOCtl(0x12345678UL, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(GetLastSocketError(), EOPNOTSUPP);

    CClient client(port);
    ASSERT_TRUE(WaitFor([&] { return listener.Accept(server) == 1; }, std::chrono::seconds(2)));
    client.Send("12345");
    unsigned long available = 0;
    // FIONREAD can report fewer bytes until all five have arrived, so it is polled until it
    // reports 5; the returned size is that of an unsigned long.
    ASSERT_TRUE(WaitFor([&] {
        return server.IOCtl(FIONREAD, nullptr, 0, &available, sizeof(available), &returned) == 1 && available == 5;
    }, std::chrono::seconds(2)));
    EXPECT_EQ(returned, sizeof(unsigned long));

    unsigned long on = 1, off = 0;
    // FIONBIO switches O_NONBLOCK on and off according to the value passed in.
    ASSERT_EQ(server.IOCtl(FIONBIO, &on, sizeof(on), nullptr, 0, nullptr), 1);
    EXPECT_NE(::fcntl(server.GetSocket(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(server.IOCtl(FIONBIO, &off, sizeof(off), nullptr, 0, nullptr), 1);
    EXPECT_EQ(::fcntl(server.GetSocket(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_EQ(server.EventSelect(FD_READ), 1);
    EXPECT_NE(::fcntl(server.GetSocket(), F_GETFL) & O_NONBLOCK, 0) << "selecting events makes it non-blocking";
}

TEST(WinsockBase, GetPeerAddressGivesNumericText) {
    struct {
        const char* address;
        int family;
    } cases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
    for (const auto& c : cases) {
        CWinsockBase listener, server;
        // The IPv6 case is skipped when no ::1 loopback exists; IPv4 loopback must always bind.
        if (!listener.CreateSocket(0, c.address)) {
            ASSERT_EQ(c.family, AF_INET6) << "IPv4 loopback must exist";
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(listener.Listen(5), 1);
        CClient client(LocalPort(listener.GetSocket()), c.address, c.family);
        ASSERT_TRUE(client.Connected()) << c.address;
        ASSERT_TRUE(WaitFor([&] { return listener.Accept(server) == 1; }, std::chrono::seconds(2)));
        CIPAddress peer;
        ASSERT_EQ(server.GetPeerAddress(peer), 1);
        // The peer address comes back as numeric text in the form the client connected to.
        EXPECT_EQ(peer.GetText(), c.address);
    }
    CWinsockBase none;
    CIPAddress untouched("1.2.3.4");
    // With no socket the call fails and leaves the address object unchanged.
    EXPECT_EQ(none.GetPeerAddress(untouched), 0);
    EXPECT_EQ(untouched.GetText(), "1.2.3.4");
}

TEST(WinsockBaseException, ErrorTextIsTheSystemMessageTruncated) {
    CWinsockBaseException error(ECONNRESET);
    EXPECT_EQ(error.GetError(), ECONNRESET);
    // The text is the system's message for the error code.
    EXPECT_EQ(error.GetErrorText(), "Connection reset by peer");

    char buffer[16];
    std::memset(buffer, 'x', sizeof(buffer));
    // With a size of 8, seven characters and a terminating NUL are written and buffer[8] is left
    // as it was.
    error.GetErrorText(buffer, 8);
    EXPECT_STREQ(buffer, "Connect");
    for (int i = 7; i < 8; ++i) EXPECT_EQ(buffer[i], '\0');
    EXPECT_EQ(buffer[8], 'x') << "nothing written past the given size";

    char large[64];
    std::memset(large, 'x', sizeof(large));
    error.GetErrorText(large, sizeof(large));
    EXPECT_STREQ(large, "Connection reset by peer");
    // A large buffer gets the whole message, and every byte after it is zeroed, up to the last
    // one.
    EXPECT_EQ(large[63], '\0') << "the rest is zero-filled";
    error.GetErrorText(large, 0);  // no room: nothing written
}

}  // namespace
