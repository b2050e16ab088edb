// Fixtures of the data connection tests: a fake control connection (owner),
// the messages a transfer posts, the "User" log lines, a loopback TCP pair
// with a CDataConnection on the server end, and peers for the client end.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/Settings.h"
#include "ftp/VirtualPath.h"
#include "platform/Log.h"
#include "net/BlockingSocket.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Time.h"
#include "support/LogCapture.h"
#include "transfer/DataConnection.h"

namespace transfertest {

// A control connection for a transfer's waits to watch: the test writes the
// client's lines to Client(); a line "ABOR" among them stops the transfer.
class CFakeWatch : public IWaitWatch {
public:
    CFakeWatch() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_server = fds[0];
        m_client = fds[1];
    }
    ~CFakeWatch() override {
        ::close(m_server);
        ::close(m_client);
    }
    CFakeWatch(const CFakeWatch&) = delete;
    CFakeWatch& operator=(const CFakeWatch&) = delete;

    int Client() const { return m_client; }
    // What the transfer read of the control connection (read it after the
    // transfer has ended).
    const std::string& Received() const { return m_received; }

    int WatchedFd() const override { return m_aborted ? -1 : m_server; }
    bool Interrupts(bool readable) override {
        if (readable && !m_aborted) {
            char buffer[256];
            const ssize_t n = ::recv(m_server, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) m_received.append(buffer, static_cast<size_t>(n));
            m_aborted = m_received.find("ABOR\r\n") != std::string::npos;
        }
        return m_aborted;
    }

private:
    int m_server = -1;
    int m_client = -1;
    std::string m_received;
    bool m_aborted = false;
};

class CFakeOwner : public IDataConnectionOwner {
public:
    int32_t connectionId = 42;
    std::string userName = "alice";
    bool secureData = false;
    uint32_t transferMode = kTransferModeStream;
    int32_t compressionLevel = 8;
    CEvent shutdown;
    std::atomic<int> touches{0};
    std::string currentDirectory = "/";
    std::vector<VirtualDirectory> roots;
    bool singleRootMode = false;
    bool followLinksOutsideRoots = false;
    IWaitWatch* watch = nullptr;

    int32_t GetConnectionId() const override { return connectionId; }
    std::string GetUserName() const override { return userName; }
    bool GetSecureData() const override { return secureData; }
    uint32_t GetTransferMode() const override { return transferMode; }
    int32_t GetCompressionLevel() const override { return compressionLevel; }
    const CEvent* GetShutdownEvent() const override { return &shutdown; }
    void Touch() override { ++touches; }
    IWaitWatch* GetWaitWatch() override { return watch; }
    std::string GetCurrentDirectory() const override { return currentDirectory; }
    const std::vector<VirtualDirectory>& GetRoots() const override { return roots; }
    bool GetSingleRootMode() const override { return singleRootMode; }
    bool ResolvePath(std::string& path, std::string& physical, uint32_t& permissions,
                     platform::CRootedPath& rooted) override {
        CPathContext context{roots, singleRootMode, currentDirectory, followLinksOutsideRoots};
        return ::ResolvePath(context, path, physical, permissions, rooted);
    }
};

// One posted message, flattened.
struct CPosted {
    int32_t kind = 0;
    int32_t connectionId = 0;
    uint64_t position = 0;     // progress
    int32_t statistic = -1;    // statistics
    int64_t amount = 0;
    std::string userName;      // new transfer
    std::string filePath;
    uint64_t fileSize = 0;
    uint64_t startOffset = 0;
    int32_t flag = 0;
    int32_t direction = -1;
};

// Receives what the command queue delivers on the test's thread (the queue
// calls its handler directly when the poster is the "main" thread).
class CMessageRecorder {
public:
    CMessageRecorder() {
        GetCommandQueue()->Initialize(nullptr, std::this_thread::get_id(), [this](const CComMsg& message) {
            CPosted p;
            p.kind = message.GetKind();
            p.connectionId = message.GetConnectionId();
            if (auto* m = dynamic_cast<const CUpdateProgressMsg*>(&message)) p.position = m->position;
            if (auto* m = dynamic_cast<const CModifyStatMsg*>(&message)) {
                p.statistic = m->statistic;
                p.amount = m->amount;
            }
            if (auto* m = dynamic_cast<const CNewTransferMsg*>(&message)) {
                p.userName = m->userName;
                p.filePath = m->filePath;
                p.fileSize = m->fileSize;
                p.startOffset = m->startOffset;
                p.flag = m->flag;
                p.direction = m->direction;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_posted.push_back(p);
        });
    }
    ~CMessageRecorder() { GetCommandQueue()->Initialize(nullptr, std::thread::id(), nullptr); }
    CMessageRecorder(const CMessageRecorder&) = delete;
    CMessageRecorder& operator=(const CMessageRecorder&) = delete;

    std::vector<CPosted> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<CPosted> out;
        out.swap(m_posted);
        return out;
    }
    static std::vector<CPosted> OfKind(const std::vector<CPosted>& all, int32_t kind) {
        std::vector<CPosted> out;
        for (const auto& p : all)
            if (p.kind == kind) out.push_back(p);
        return out;
    }

private:
    std::mutex m_lock;
    std::vector<CPosted> m_posted;
};

// Collects the "User" logger's lines (all levels) while alive.
class CUserLog : public CLogCapture {
public:
    CUserLog() : CLogCapture({"User"}) {}
};

// An owned descriptor.
using CFd = platform::CUniqueFd;

// Connects a client socket to `server` over 127.0.0.1 and returns the
// client's end.
inline CFd ConnectPair(CBlockingSocket& server) {
    CFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener.Get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    CFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    int accepted = ::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    EXPECT_TRUE(server.Attach(accepted));
    return client;
}

// Reads everything from `fd` until the peer closes (or 60 s pass).
inline std::string ReadAll(int fd) {
    std::string data;
    char buffer[65536];
    const int64_t deadline = platform::MonotonicMs() + 60000;
    while (platform::MonotonicMs() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

inline bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes the next close of `fd` send a reset instead of a FIN.
inline void ResetOnClose(int fd) {
    linger option{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

inline std::string RandomBytes(size_t n, unsigned seed = 7) {
    std::mt19937 generator(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(generator() & 0xff);
    return out;
}

// Inflates a zlib stream; `complete` tells whether it ended properly.
inline std::string Inflate(const std::string& compressed, bool* complete = nullptr) {
    z_stream stream{};
    inflateInit(&stream);
    std::string out;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    char buffer[65536];
    do {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof(buffer);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof(buffer) - stream.avail_out);
    } while (rc == Z_OK && (stream.avail_in > 0 || stream.avail_out == 0));
    if (complete) *complete = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return out;
}

// Restores the buffer and listing settings a test changes.
class CSettingsGuard {
public:
    CSettingsGuard()
        : m_snd(GetSettings()->GetSndBuffers()),
          m_rcv(GetSettings()->GetRcvBuffers()),
          m_utc(GetSettings()->GetListUsesUTC()),
          m_owner(GetSettings()->GetGetOwnerGroupInfo()) {}
    ~CSettingsGuard() {
        GetSettings()->SetSndBuffers(m_snd);
        GetSettings()->SetRcvBuffers(m_rcv);
        GetSettings()->SetListUsesUTC(m_utc);
        GetSettings()->SetGetOwnerGroupInfo(m_owner);
    }
    CSettingsGuard(const CSettingsGuard&) = delete;
    CSettingsGuard& operator=(const CSettingsGuard&) = delete;

private:
    int32_t m_snd, m_rcv, m_utc, m_owner;
};

}  // namespace transfertest
