// Plain blocking sockets on loopback: the waits that must notice the
// shutdown event, accepting with a time-out and a peer check, socket set-up
// errors, bulk sending, shutdown, and peers that reset the connection.
#include "net/BlockingSocket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net/fixtures/TlsTestSupport.h"
#include "platform/Event.h"
#include "platform/Time.h"

using namespace nettest;

namespace {

// A listening socket on 127.0.0.1 and an ephemeral port.
struct Listener {
    CBlockingSocket socket;
    unsigned port = 0;
    // Port 0 lets the system pick an ephemeral port, and `port` is read back only after `Listen`.
    // The EXPECTs do not stop construction, so a failed set-up leaves `port` at whatever
    // `GetLocalPort` gives and the test goes on to fail later.
    explicit Listener(const char* address = "127.0.0.1") {
        EXPECT_TRUE(socket.CreateSocket(0, address));
        EXPECT_TRUE(socket.Listen(5));
        port = socket.GetLocalPort();
    }
};

// A connected pair: `client` connected to `server` through a listener.
struct Pair {
    // Declared first so the listener exists before `client` connects. Members are built in
    // declaration order, not in the order the constructor uses them.
    Listener listener;
    CBlockingSocket client;
    CBlockingSocket server;
    // Never set: the accept in the constructor ends only on a connection or on its 5000 ms
    // time-out.
    CEvent never;
    Pair() {
        // The connect completes against the listen backlog before anyone accepts, so one thread
        // can both connect and then accept.
        EXPECT_TRUE(client.Connect("127.0.0.1", listener.port));
        EXPECT_TRUE(listener.socket.AcceptWithTimeout(server, never, 5000));
    }
};

// 16 KiB buffers fill after little data, so a peer that stops reading soon makes `SendAll` wait on
// a full send buffer. The `SetSockOpt` results are not checked.
void SetSmallBuffers(CBlockingSocket& sender, CBlockingSocket& receiver) {
    int size = 16 * 1024;
    sender.SetSockOpt(SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    receiver.SetSockOpt(SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// Restores the SIGPIPE disposition a test changed.
struct SigpipeDisposition {
    // Filled by the constructor, which queries the current disposition without changing it. The
    // destructor puts it back however the test ends.
    struct sigaction saved {};
    SigpipeDisposition() { ::sigaction(SIGPIPE, nullptr, &saved); }
    ~SigpipeDisposition() { ::sigaction(SIGPIPE, &saved, nullptr); }
};

TEST(BlockingSocketWait, SendAllEndsSoonAfterTheShutdownEvent) {
    CSocketLog log;
    Pair pair;
    SetSmallBuffers(pair.server, pair.client);
    // Bounds the test should a send block instead of waiting in steps.
    timeval bound{5, 0};
    pair.server.SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    CEvent shutdown;
    std::string big(64 * 1024 * 1024, 'x');  // far more than the peer, which never reads, can take
    // Stamped just before `Set`, so `endedAt - setAt` measures only how long `SendAll` took to
    // notice the event. It does not include the 700 ms it spent blocked before.
    std::atomic<int64_t> setAt{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        setAt = platform::MonotonicMs();
        shutdown.Set();
    });
    // The client never reads, so after about 32 KiB of buffers the send can go no further. Only
    // the event can end it, and `SendAll` then returns 0 with `ECANCELED`.
    int result = pair.server.SendAll(big.data(), static_cast<int>(big.size()), shutdown);
    int64_t endedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pair.server.GetLastError(), ECANCELED);
    EXPECT_LT(endedAt - setAt, 1500) << "the shutdown event is noticed within a step";
}

TEST(BlockingSocketWait, SendAllWithTheEventAlreadySetSendsAtMostOneStep) {
    Pair pair;
    // Built already set, so even one byte, which the empty buffer could take at once, is expected
    // to end in 0 rather than completion.
    CEvent shutdown(true);
    const char data[] = "x";
    EXPECT_EQ(pair.server.SendAll(data, 1, shutdown), 0);
}

TEST(BlockingSocketWait, AcceptEndsSoonAfterTheShutdownEvent) {
    CSocketLog log;
    Listener listener;
    CBlockingSocket target;
    CEvent shutdown;
    std::atomic<int64_t> setAt{0};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        setAt = platform::MonotonicMs();
        shutdown.Set();
    });
    // 90000 ms is far beyond the 700 ms stopper, so within the 1500 ms bound only the event can
    // have ended the wait.
    int result = listener.socket.AcceptWithTimeout(target, shutdown, 90000);
    int64_t endedAt = platform::MonotonicMs();
    stopper.join();
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(target.IsConnected());
    EXPECT_LT(endedAt - setAt, 1500);
    EXPECT_TRUE(log.HasPrefix("WARN", "Terminate command received while waiting for connection")) << log.Dump();
}

TEST(BlockingSocketWait, AcceptTimesOutInWholeSeconds) {
    CSocketLog log;
    Listener listener;
    CBlockingSocket target;
    CEvent shutdown;
    int64_t start = platform::MonotonicMs();
    // Nobody connects, so this returns 0 after the time-out. The 5000 ms upper bound leaves room
    // for the wait to run in steps that overshoot 1000 ms.
    EXPECT_EQ(listener.socket.AcceptWithTimeout(target, shutdown, 1000), 0);
    int64_t elapsed = platform::MonotonicMs() - start;
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(listener.socket.GetLastError(), ETIMEDOUT);
    EXPECT_TRUE(log.HasPrefix("WARN", "Timeout while waiting for connection")) << log.Dump();
}

TEST(BlockingSocketWait, AcceptWithoutListeningSocketFailsAtOnce) {
    CSocketLog log;
    CBlockingSocket notListening;
    CBlockingSocket target;
    CEvent shutdown;
    // `notListening` never got a socket. The 60000 ms time-out would make any waiting visible, and
    // the ERROR log shows it failed without waiting.
    EXPECT_EQ(notListening.AcceptWithTimeout(target, shutdown, 60000), 0);
    EXPECT_TRUE(log.HasPrefix("ERROR", "Error AcceptWithTimeout: ")) << log.Dump();
}

TEST(BlockingSocketAccept, AttachesTheConnectionWithItsAddresses) {
    Pair pair;
    ASSERT_TRUE(pair.server.IsConnected());
    CIPAddress peer, local;
    ASSERT_TRUE(pair.server.GetPeerAddress(peer));
    ASSERT_TRUE(pair.server.GetLocalAddress(local));
    EXPECT_EQ(peer.GetText(), "127.0.0.1");
    EXPECT_EQ(local.GetText(), "127.0.0.1");
    // The accepted connection reports the listener's own port as its local port.
    EXPECT_EQ(pair.server.GetLocalPort(), pair.listener.port);

    const char hello[] = "hello";
    EXPECT_EQ(pair.client.Send(hello, 5), 5);
    char buffer[16] = {};
    EXPECT_EQ(pair.server.Receive(buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "hello");
}

TEST(BlockingSocketAccept, RefusesConnectionsFromAnotherAddressThanTheClient) {
    CSocketLog log;
    Listener listener;
    // Another host (any 127/8 address is this machine) gets there first.
    CBlockingSocket intruder;
    ASSERT_TRUE(intruder.CreateSocket(0, "127.0.0.2"));
    ASSERT_TRUE(intruder.Connect("127.0.0.1", listener.port));
    // The real client connects 300 ms later, so the intruder's connection is first in the backlog.
    // The accept must refuse it, close it and keep waiting for 127.0.0.1.
    CBlockingSocket client;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.Connect("127.0.0.1", listener.port);
    });
    CBlockingSocket target;
    CEvent shutdown;
    CIPAddress expected("127.0.0.1");
    // 1 means a connection from the expected address was attached to `target`.
    int result = listener.socket.AcceptWithTimeout(target, shutdown, 10000, &expected);
    late.join();
    ASSERT_EQ(result, 1);
    CIPAddress peer;
    ASSERT_TRUE(target.GetPeerAddress(peer));
    EXPECT_EQ(peer.GetText(), "127.0.0.1");
    EXPECT_TRUE(log.HasPrefix("WARN", "Refused data connection from 127.0.0.2")) << log.Dump();
    char byte;
    EXPECT_LE(intruder.Receive(&byte, 1), 0) << "the intruder's connection was closed";
}

TEST(BlockingSocketSetUp, CreateOnASocketThatHasOneFailsAndKeepsIt) {
    CBlockingSocket socket;
    ASSERT_TRUE(socket.CreateSocket(0, "127.0.0.1"));
    int fd = socket.GetSocket();
    unsigned port = socket.GetLocalPort();
    // A second `CreateSocket` fails with `EISCONN` and leaves the first descriptor and its bound
    // port as they were.
    EXPECT_EQ(socket.CreateSocket(0, "127.0.0.1"), 0);
    EXPECT_EQ(socket.GetLastError(), EISCONN);
    EXPECT_EQ(socket.GetSocket(), fd);
    EXPECT_EQ(socket.GetLocalPort(), port);
}

TEST(BlockingSocketSetUp, BindFailureLeavesNoSocket) {
    CSocketLog log;
    CBlockingSocket socket;
    // Binding fails, so the socket is closed again and the handle goes back to `kInvalidSocket`.
    EXPECT_EQ(socket.CreateSocket(0, "192.0.2.1"), 0) << "an address of no interface here";
    EXPECT_EQ(socket.GetSocket(), CBlockingSocket::kInvalidSocket);
    EXPECT_EQ(socket.GetLastError(), EADDRNOTAVAIL);
    EXPECT_TRUE(log.HasPrefix("TRACE", "bind failed")) << log.Dump();
}

TEST(BlockingSocketSetUp, PortInUseByAListenerCannotBeBoundAgain) {
    Listener listener;
    CBlockingSocket second;
    // The port is still held by `listener`, so the bind fails with `EADDRINUSE` and no descriptor
    // is left behind.
    EXPECT_EQ(second.CreateSocket(listener.port, "127.0.0.1"), 0);
    EXPECT_EQ(second.GetLastError(), EADDRINUSE);
    EXPECT_EQ(second.GetSocket(), CBlockingSocket::kInvalidSocket);
}

TEST(BlockingSocketSetUp, ConnectFailuresCloseTheSocket) {
    CSocketLog log;
    unsigned freePort;
    {
        Listener gone;  // a port nobody listens on once this closes
        freePort = gone.port;
    }
    CBlockingSocket socket;
    ASSERT_TRUE(socket.CreateSocket(0, "127.0.0.1"));
    // A refused connect also closes the socket, so the next `Connect` below starts without one.
    // `Connect` makes its own socket when none exists, as `Pair`'s client shows.
    EXPECT_EQ(socket.Connect("127.0.0.1", freePort), 0);
    EXPECT_EQ(socket.GetLastError(), ECONNREFUSED);
    EXPECT_EQ(socket.GetSocket(), CBlockingSocket::kInvalidSocket);
    EXPECT_TRUE(log.HasPrefix("TRACE", "connect failed")) << log.Dump();

    // The `.invalid` name never resolves, so the failure comes from the name lookup, before any
    // socket is used.
    EXPECT_EQ(socket.Connect("no-such-host.invalid", 21), 0);
    EXPECT_TRUE(log.HasPrefix("TRACE", "getaddrinfo failed")) << log.Dump();
}

TEST(BlockingSocketSetUp, ConnectedSocketRefusesConnectAndListen) {
    Pair pair;
    EXPECT_EQ(pair.client.Connect("127.0.0.1", pair.listener.port), 0);
    EXPECT_EQ(pair.client.GetLastError(), EISCONN);
    EXPECT_EQ(pair.client.Listen(5), 0);
    EXPECT_EQ(pair.client.GetLastError(), EISCONN);
    EXPECT_TRUE(pair.client.IsConnected()) << "a refused call leaves the connection alone";
}

TEST(BlockingSocketSetUp, ConnectLeavesFromTheBoundAddress) {
    Listener listener;
    CBlockingSocket client;
    ASSERT_TRUE(client.CreateSocket(0, "127.0.0.3"));
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port));
    CBlockingSocket server;
    CEvent never;
    ASSERT_TRUE(listener.socket.AcceptWithTimeout(server, never, 5000));
    CIPAddress peer;
    ASSERT_TRUE(server.GetPeerAddress(peer));
    EXPECT_EQ(peer.GetText(), "127.0.0.3");
}

TEST(BlockingSocketSetUp, IPv6Loopback) {
    CBlockingSocket listener;
    // No socket can be bound to ::1 on a host without IPv6 loopback, so the test is skipped.
    if (!listener.CreateSocket(0, "::1")) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener.Listen(5));
    CBlockingSocket client;
    ASSERT_TRUE(client.Connect("::1", listener.GetLocalPort()));
    CBlockingSocket server;
    CEvent never;
    CIPAddress expected("::1");
    // The peer check also compares IPv6 addresses. ::1 matches the expected ::1.
    ASSERT_TRUE(listener.AcceptWithTimeout(server, never, 5000, &expected));
    CIPAddress peer;
    ASSERT_TRUE(server.GetPeerAddress(peer));
    EXPECT_EQ(peer.GetText(), "::1");
}

TEST(BlockingSocketData, SendAllDeliversEverythingInOrder) {
    Pair pair;
    SetSmallBuffers(pair.server, pair.client);
    // 8 MiB + 7 bytes, so the last piece is shorter than any buffer.
    std::string data(8 * 1024 * 1024 + 7, '\0');
    // Each byte depends on its position, so a lost, doubled or reordered piece changes the
    // content. For example, i=1 gives 7, and i=4096 gives 4096*7+1 = 28673, which is 1 as a char.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 12));
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        // Reads until `Receive` returns 0, which happens only after the server's
        // `Shutdown(SHUT_WR)` below. `received` is read only after the join.
        for (int n; (n = pair.client.Receive(buffer, sizeof(buffer))) > 0;) received.append(buffer, n);
    });
    CEvent shutdown;
    int result = pair.server.SendAll(data.data(), static_cast<int>(data.size()), shutdown);
    EXPECT_TRUE(pair.server.Shutdown(SHUT_WR));
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(received.size(), data.size());
    // `EXPECT_TRUE` on the comparison rather than `EXPECT_EQ` keeps a failure from printing 8 MiB
    // of data.
    EXPECT_TRUE(received == data);
}

TEST(BlockingSocketData, ShutdownNeedsAnOpenConnection) {
    CBlockingSocket none;
    // `Shutdown` returns 0 when there is no socket at all, 1 on an open connection, and 0 again
    // after `Close`.
    EXPECT_EQ(none.Shutdown(SHUT_RDWR), 0);
    Pair pair;
    EXPECT_EQ(pair.server.Shutdown(SHUT_WR), 1);
    char byte;
    EXPECT_EQ(pair.client.Receive(&byte, 1), 0) << "the peer sees the end of the stream";
    pair.server.Close();
    EXPECT_FALSE(pair.server.IsConnected());
    EXPECT_EQ(pair.server.Shutdown(SHUT_RDWR), 0);
}

TEST(BlockingSocketData, TlsFlagWithoutHandshakeFailsInsteadOfSendingInClear) {
    Pair pair;
    // With TLS flagged but no handshake done, `Send` and `Receive` return negative values instead
    // of moving plain bytes.
    pair.server.SetUseSSL(true);
    const char data[] = "secret";
    EXPECT_LT(pair.server.Send(data, 6), 0);
    char buffer[8];
    EXPECT_LT(pair.server.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(pair.server.SecureAccept(), 0) << "no TLS context in this process";
}

// Run with SIGPIPE at its default action: if anything wrote to the dead
// connection without MSG_NOSIGNAL the test process would die.
TEST(BlockingSocketData, PeerResetDuringSendDoesNotKillTheProcess) {
    // Declared before the disposition changes, so its destructor restores the saved action on
    // every way out of the test.
    SigpipeDisposition restore;
    ::signal(SIGPIPE, SIG_DFL);
    Pair pair;
    SetSmallBuffers(pair.server, pair.client);
    std::thread resetter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Linger on with a zero time makes `Close` reset the connection instead of ending it in
        // order.
        linger hard{1, 0};
        pair.client.SetSockOpt(SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        pair.client.Close();  // RST
    });
    // 32 MiB cannot fit into the 16 KiB buffers, so `SendAll` is still sending when the reset
    // arrives at 300 ms.
    std::string big(32 * 1024 * 1024, 'x');
    CEvent shutdown;
    int result = pair.server.SendAll(big.data(), static_cast<int>(big.size()), shutdown);
    resetter.join();
    EXPECT_EQ(result, 0);
    int error = pair.server.GetLastError();
    // Which error comes depends on whether the reset is seen by a send in progress or by the next
    // one.
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << error;
    // Writing again to the dead connection fails quietly as well.
    EXPECT_LT(pair.server.Send("x", 1), 0);
    EXPECT_LT(pair.server.Send("x", 1), 0);
}

TEST(BlockingSocketException, TextOfTheErrorCode) {
    CBlockingSocketException e(ECONNRESET);
    EXPECT_EQ(e.GetError(), ECONNRESET);
    EXPECT_EQ(e.GetErrorText(), std::string(std::strerror(ECONNRESET)));
    // Pre-filled with 'z' so any byte the call does not write stays visible. With 6 bytes, 5
    // characters of the text fit and the sixth is its terminating zero.
    char small[6];
    std::memset(small, 'z', sizeof(small));
    e.GetErrorText(small, sizeof(small));
    EXPECT_EQ(std::string(small), std::string(std::strerror(ECONNRESET)).substr(0, 5));
    char buffer[128];
    std::memset(buffer, 'z', sizeof(buffer));
    // 128 bytes are more than the text needs. The last byte being zero shows that the bytes after
    // the text are cleared, not left as 'z'.
    e.GetErrorText(buffer, sizeof(buffer));
    EXPECT_EQ(buffer[sizeof(buffer) - 1], '\0') << "the rest of the buffer is zero-filled";
}

}  // namespace
