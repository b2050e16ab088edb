// What the live view reads of a real session, as the administration service
// reads it (the controller's connection list, from another thread): the
// command line with a password masked, and each transfer while it runs —
// downloads and an upload held to a speed limit so that they are seen
// moving, listings whose data connection the client has not yet taken —
// with its direction, virtual path, extent and protection, gone from the
// list by the time its 226 has arrived.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/Interfaces.h"
#include "core/Server.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

using namespace std::chrono_literals;

// Small enough that each transfer takes a few seconds at the limit.
constexpr int32_t kLimitKiB = 512;
constexpr uint64_t kSize = 2u << 20;
constexpr uint64_t kRestOffset = 1u << 20;

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

void ChangeLiveInterfaces(const std::function<void(CInterface&)>& change) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) change(*interfaces->GetAt(i));
}

unsigned PassivePort(const std::string& reply) {
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    return p1 * 256 + p2;
}

int ConnectData(unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    return fd;
}

// The activity of the one connection of `user`, as the administration
// service gets it.
std::optional<CActivitySnapshot> ActivityOf(const std::string& user) {
    std::vector<CConnectedUser> users;
    GetServer().GetConnectedUserList(users);
    for (const CConnectedUser& entry : users)
        if (entry.userName == user) return entry.activity;
    return std::nullopt;
}

// Waits (at most `limit`) until the activity satisfies `condition`; the
// last one looked at.
CActivitySnapshot WaitForActivity(const std::function<bool(const CActivitySnapshot&)>& condition,
                                  std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    CActivitySnapshot last;
    for (;;) {
        if (auto found = ActivityOf(CFtpTestServer::kUser)) last = *found;
        if (condition(last) || std::chrono::steady_clock::now() > deadline) return last;
        std::this_thread::sleep_for(50ms);
    }
}

const char* Name(TransferDirection direction) {
    switch (direction) {
    case TransferDirection::Download: return "download";
    case TransferDirection::Upload: return "upload";
    case TransferDirection::Listing: return "listing";
    }
    return "?";
}

class LiveActivityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Started());
        m_server.Sandbox().Write("ftp/pub/big.bin", RandomBytes(kSize, 7));
        ChangeLiveInterfaces([](CInterface& e) {
            e.downloadRateLimit = kLimitKiB;
            e.uploadRateLimit = kLimitKiB;
        });
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server.Address(), m_server.Port()));
        ASSERT_TRUE(m_client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    }

    CFtpTestServer m_server;
    CFtpTestClient m_client;
};

TEST_F(LiveActivityTest, CommandLinesAreShownAsTheLogHasThemWithPasswordsMasked) {
    const CActivitySnapshot login = WaitForActivity([](const CActivitySnapshot& a) { return !a.command.empty(); });
    EXPECT_EQ(login.command, "PASS ***********");
    EXPECT_GT(login.connectedSince, 0);
    EXPECT_FALSE(login.transfer) << "no transfer before the first";
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"CWD /pub", "CWD /pub"},
        // A wrong old password: the account keeps its own.
        {"SITE PSWD wrong other", "SITE PSWD ***********"},
        {"site pswd wrong other", "SITE PSWD ***********"},
        {"NOOP", "NOOP"},
    };
    for (const Case& c : cases) {
        m_client.Command(c.line);
        // The reply has come: the line was recorded before it was served.
        const std::optional<CActivitySnapshot> now = ActivityOf(CFtpTestServer::kUser);
        ASSERT_TRUE(now) << c.line;
        EXPECT_EQ(now->command, c.shown) << c.line;
    }
}

TEST_F(LiveActivityTest, TransfersAreSeenWhileTheyRunAndGoneByTheirReply) {
    const std::string upload = RandomBytes(kSize, 9);
    struct Case {
        const char* name;
        std::vector<std::string> before;  // commands ahead of PASV
        std::string command;
        TransferDirection direction;
        std::string file;
        bool moves;        // held to the speed limit: seen moving
        uint64_t start;    // the position it starts at
        bool totalKnown;   // with the total kSize
        bool compressed;
    };
    const Case cases[] = {
        {"download", {}, "RETR /pub/big.bin", TransferDirection::Download, "/pub/big.bin", true, 0, true, false},
        {"download after REST", {"REST " + std::to_string(kRestOffset)}, "RETR big.bin", TransferDirection::Download,
         "/pub/big.bin", true, kRestOffset, true, false},
        {"upload", {}, "STOR /Incoming/up.bin", TransferDirection::Upload, "/Incoming/up.bin", true, 0, false, false},
        {"LIST", {}, "LIST -la /pub", TransferDirection::Listing, "/pub", false, 0, false, false},
        {"NLST of the current folder", {}, "NLST", TransferDirection::Listing, "/pub", false, 0, false, false},
        {"MLSD under MODE Z", {"MODE Z"}, "MLSD ..", TransferDirection::Listing, "/", false, 0, false, true},
    };
    ASSERT_EQ(m_client.Command("CWD /pub").substr(0, 3), "250");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& line : c.before) {
            const std::string reply = m_client.Command(line);
            ASSERT_TRUE(reply[0] == '2' || reply[0] == '3') << line << ": " << reply;
        }
        const unsigned port = PassivePort(m_client.Command("PASV"));
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(m_client.SendLine(c.command));

        // Shown from its command on, before the data connection is made.
        CActivitySnapshot seen = WaitForActivity([](const CActivitySnapshot& a) { return a.transfer.has_value(); });
        ASSERT_TRUE(seen.transfer) << "the transfer is not shown";
        EXPECT_EQ(seen.command, c.command);
        EXPECT_STREQ(Name(seen.transfer->direction), Name(c.direction));
        EXPECT_EQ(seen.transfer->file, c.file);
        EXPECT_FALSE(seen.transfer->secure);
        EXPECT_EQ(seen.transfer->compressed, c.compressed);
        EXPECT_GT(seen.transfer->started, 0);

        const int data = ConnectData(port);
        ASSERT_GE(data, 0);
        std::atomic<uint64_t> pumped{0};
        std::thread pump([&] {
            if (c.direction == TransferDirection::Upload) {
                for (size_t at = 0; at < upload.size();) {
                    const ssize_t n = ::send(data, upload.data() + at, std::min<size_t>(65536, upload.size() - at),
                                             MSG_NOSIGNAL);
                    if (n <= 0) break;
                    at += static_cast<size_t>(n);
                    pumped += static_cast<uint64_t>(n);
                }
                ::shutdown(data, SHUT_WR);
            }
            char buffer[65536];
            for (ssize_t n; (n = ::recv(data, buffer, sizeof(buffer), 0)) > 0;) pumped += static_cast<uint64_t>(n);
        });

        if (c.moves) {
            // Two looks, the second one further on than the first.
            const CActivitySnapshot first = WaitForActivity([&](const CActivitySnapshot& a) {
                return a.transfer && a.transfer->bytesDone > c.start;
            });
            ASSERT_TRUE(first.transfer);
            EXPECT_GE(first.transfer->bytesDone, c.start);
            const CActivitySnapshot second = WaitForActivity([&](const CActivitySnapshot& a) {
                return a.transfer && a.transfer->bytesDone > first.transfer->bytesDone;
            });
            ASSERT_TRUE(second.transfer) << "the transfer ended before it was seen moving";
            EXPECT_GT(second.transfer->bytesDone, first.transfer->bytesDone) << "bytes done did not grow";
            EXPECT_LE(second.transfer->bytesDone, kSize);
            EXPECT_GT(second.transfer->rate, 0u);
            EXPECT_EQ(second.transfer->totalKnown, c.totalKnown);
            if (c.totalKnown) {
                EXPECT_EQ(second.transfer->bytesTotal, kSize);
            }
        } else {
            EXPECT_FALSE(seen.transfer->totalKnown);
        }

        pump.join();
        ::close(data);
        EXPECT_EQ(m_client.ReadReply(), "150 Opening data connection\r\n");
        EXPECT_EQ(m_client.ReadReply(30000), "226 Transfer complete\r\n");
        // The 226 is here: the transfer has left the list already.
        const std::optional<CActivitySnapshot> after = ActivityOf(CFtpTestServer::kUser);
        ASSERT_TRUE(after);
        EXPECT_FALSE(after->transfer) << "still shown after its 226";
        EXPECT_EQ(after->command, c.command);
        if (c.direction == TransferDirection::Download) {
            EXPECT_EQ(pumped.load(), kSize - c.start);
        } else if (c.direction == TransferDirection::Upload) {
            EXPECT_TRUE(m_server.Sandbox().Read("ftp/incoming/up.bin") == upload) << "the upload arrived whole";
        }
        if (c.compressed) {
            ASSERT_EQ(m_client.Command("MODE S").substr(0, 3), "200");
        }
    }
}

// A transfer the client aborts, and one whose data connection never comes,
// leave nothing behind in the list.
TEST_F(LiveActivityTest, AbortedAndFailedTransfersAreNotLeftBehind) {
    unsigned port = PassivePort(m_client.Command("PASV"));
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(m_client.SendLine("RETR /pub/big.bin"));
    const int data = ConnectData(port);
    ASSERT_GE(data, 0);
    EXPECT_EQ(m_client.ReadReply(), "150 Opening data connection\r\n");
    WaitForActivity([](const CActivitySnapshot& a) { return a.transfer && a.transfer->bytesDone > 0; });
    ASSERT_TRUE(m_client.SendLine("ABOR"));
    EXPECT_EQ(m_client.ReadReply(10000), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(m_client.ReadReply(), "226 Abort command received\r\n");
    ::close(data);
    std::optional<CActivitySnapshot> after = ActivityOf(CFtpTestServer::kUser);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->transfer);
    EXPECT_EQ(after->command, "ABOR");

    // Without a data channel: refused, and not shown once refused.
    EXPECT_EQ(m_client.Command("RETR /pub/big.bin"), "425 Use PORT, EPRT, PASV or EPSV first.\r\n");
    after = ActivityOf(CFtpTestServer::kUser);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->transfer);
}

}  // namespace
