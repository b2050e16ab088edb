// Transfers over real data connections with real clients: Python's ftplib
// (passive and active, plain and with PROT P, MODE Z), curl and lftp, every
// file checked by checksum; ABOR during transfers with ftplib; plus the
// data-channel replies over the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

std::vector<std::string> TransfersArgs(const CFtpTestServer& server, bool tls, bool active) {
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/ftp_transfers.py",
                                     "--host", server.Address(), "--port", std::to_string(server.Port()),
                                     "--user", "alice", "--password", "secret", "--dir", "/Incoming"};
    if (tls) argv.push_back("--tls");
    if (active) argv.push_back("--active");
    return argv;
}

std::string RandomBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

TEST(UserTransfersTest, FtplibPassivePlain) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(TransfersArgs(server, false, false));
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(UserTransfersTest, FtplibActivePlain) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(TransfersArgs(server, false, true));
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(UserTransfersTest, FtplibPassiveTls) {
    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureData = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(TransfersArgs(server, true, false));
    EXPECT_EQ(result.status, 0) << result.output;
}

// Under PROT P, clients begin the data connection's handshake at different
// times: curl as soon as it has connected, before it sends the transfer
// command (and it waits for the server's answer before it goes on), ftplib
// only after the 150. Every order is served, the session keeps answering
// while a handshake is half done, and a multi-line reply leaves in one TLS
// record. A case that waits for an answer that never comes ends after the
// script's bounded wait as "timed out".
TEST(UserTransfersTest, DataHandshakeBeforeOrAfterTheTransferCommand) {
    FtpTestServerOptions options;
    options.tls = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/pub/six.bin", "sixsix");
    const std::string served = "150 Opening data connection;ok:sixsix;226 Transfer complete";
    struct Case {
        const char* name;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"feat-records", "1 record(s): 211- Additional features supported include:"},
        {"hello-before-retr", served},
        {"connect-then-retr", "200 NOOP command received;" + served},
        {"hello-then-epsv", "first closed;" + served},
        {"partial-hello", "200 NOOP command received;150 Opening data connection;522 Unable to secure data connection"},
        {"hello-then-prot-c", "200 Clearing data channel;425 Unable to open the data connection;200 NOOP command received"},
        {"intruder-first", "intruder closed;" + served},
    };
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/ftp_tls_wire.py",
                                     "--host", server.Address(), "--port", std::to_string(server.Port()),
                                     "--user", "alice", "--password", "secret", "--file", "/pub/six.bin"};
    for (const Case& c : cases) argv.insert(argv.end(), {"--case", c.name});
    auto result = nettest::RunProgram(argv, 120000);
    EXPECT_EQ(result.status, 0) << result.output;
    const std::vector<std::string> lines = nettest::Lines(result.output);
    ASSERT_EQ(lines.size(), cases.size()) << result.output;
    for (size_t i = 0; i < cases.size(); ++i) {
        if (lines[i] == std::string(cases[i].name) + " => skipped: cannot send from 127.0.0.2") continue;
        EXPECT_EQ(lines[i], std::string(cases[i].name) + " => " + cases[i].expected);
    }
}

TEST(UserTransfersTest, FtplibOverIPv6UsesEpsv) {
    if (!CFtpTestServer::IPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
    FtpTestServerOptions options;
    options.address = "::1";
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(TransfersArgs(server, false, false));
    EXPECT_EQ(result.status, 0) << result.output;
}

TEST(UserTransfersTest, CurlDownloadAndUpload) {
    for (bool tls : {false, true}) {
        FtpTestServerOptions options;
        options.tls = tls;
        CFtpTestServer server(options);
        ASSERT_TRUE(server.Started());
        const std::string data = RandomBytes(1 << 20, 7);
        server.Sandbox().Write("upload.bin", data);
        const std::string base = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/Incoming/";
        std::vector<std::string> common = {"curl", "-sS", "--max-time", "60", "-u", "alice:secret"};
        if (tls) common.insert(common.end(), {"--ssl-reqd", "-k"});

        auto upload = common;
        upload.insert(upload.end(), {"-T", server.Sandbox().File("upload.bin"), base + "up.bin"});
        auto result = nettest::RunProgram(upload);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(server.Sandbox().Read("ftp/incoming/up.bin") == data) << (tls ? "TLS" : "plain") << " upload, " << server.Sandbox().Read("ftp/incoming/up.bin").size() << " bytes";

        auto download = common;
        download.insert(download.end(), {"-o", server.Sandbox().File("down.bin"), base + "up.bin"});
        result = nettest::RunProgram(download);
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_TRUE(server.Sandbox().Read("down.bin") == data) << (tls ? "TLS" : "plain") << " download";
    }
}

TEST(UserTransfersTest, LftpMirrorsBothWays) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    const CSandbox& box = server.Sandbox();
    for (int i = 0; i < 5; ++i) box.Write("local/dir" + std::to_string(i % 2) + "/f" + std::to_string(i), RandomBytes(10000 * i + 1, i));
    const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(server.Port());
    const std::string settings = "set net:max-retries 1; set net:timeout 20; set ftp:ssl-allow no; ";
    auto result = nettest::RunProgram(
        {"lftp", "-c", settings + "open " + url + "; mirror -R " + box.File("local") + " /Incoming/tree"});
    ASSERT_EQ(result.status, 0) << result.output;
    result = nettest::RunProgram(
        {"lftp", "-c", settings + "open " + url + "; mirror /Incoming/tree " + box.File("back")});
    ASSERT_EQ(result.status, 0) << result.output;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "dir" + std::to_string(i % 2) + "/f" + std::to_string(i);
        EXPECT_EQ(box.Read("back/" + name), box.Read("local/" + name)) << name;
        EXPECT_EQ(box.Read("ftp/incoming/tree/" + name), box.Read("local/" + name)) << name;
    }
}

TEST(UserTransfersTest, DataChannelReplies) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    EXPECT_EQ(client.Command("CWD /pub"), "250 Change directory ok\r\n");
    EXPECT_EQ(client.Command("RETR nothing.txt"), "550 Invalid file path\r\n");
    EXPECT_EQ(client.Command("RETR /nowhere/x"), "550 Invalid Path\r\n");
    EXPECT_EQ(client.Command("EPSV ALL"), "200 EPSV ALL command okay\r\n");
    EXPECT_EQ(client.Command("EPSV 2"), "522 Network protocol not supported, use (1)\r\n");
    const std::string pasv = client.Command("PASV");
    EXPECT_EQ(pasv.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u) << pasv;
    // A passive connection left unused: the next transfer fails after the
    // client gives up, here simulated by asking for protection it lacks.
    GetSettings()->SetDenyFXP(1);
    client.Command("QUIT");

    // Anonymous downloads, but cannot upload.
    CFtpTestClient anon;
    ASSERT_TRUE(anon.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(anon.Login("anonymous", "me@example.com"));
    EXPECT_EQ(anon.Command("STOR x.bin"), "550 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("APPE x.bin"), "550 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("STOU"), "550 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("STOR readme.txt"), "550 User requires delete permission to replace the file\r\n");
    anon.Command("QUIT");

    // An account that may only upload new files.
    UserProfile writer("wendy", "pw", 0, -1, 0, 0);
    writer.AddDirectory("drop", server.FtpRoot() + "/incoming", AllowUpload);
    server.AddAccount(writer);
    server.Sandbox().Write("ftp/incoming/in.txt", "x");
    CFtpTestClient drop;
    ASSERT_TRUE(drop.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(drop.Login("wendy", "pw"));
    EXPECT_EQ(drop.Command("RETR /drop/in.txt"), "550 User does not have download permission\r\n");
    EXPECT_EQ(drop.Command("APPE /drop/in.txt"), "550 User requires delete permission to append to a file\r\n");
    EXPECT_EQ(drop.Command("STOR /drop/in.txt"), "550 User requires delete permission to replace the file\r\n");
}

TEST(UserTransfersTest, SecureDataRequired) {
    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureData = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    EXPECT_EQ(client.Command("AUTH TLS"), "234 Authentication method accepted\r\n");
    ASSERT_TRUE(client.StartTls());
    ASSERT_TRUE(client.Login("alice", "secret"));
    EXPECT_EQ(client.Command("PROT C"), "200 Clearing data channel\r\n");
    EXPECT_EQ(client.Command("LIST"), "521 data connection cannot be opened with this PROT setting\r\n");
}

}  // namespace

namespace {

// Connects to 127.0.0.1:`port`, leaving from `source`; -1 on failure.
int ConnectFrom(const char* source, unsigned port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned PassivePort(const std::string& reply) {
    unsigned h1, h2, h3, h4, p1, p2;
    if (std::sscanf(reply.c_str(), "227 Entering Passive Mode (%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return 0;
    return p1 * 256 + p2;
}

}  // namespace

TEST(UserTransfersTest, PassivePortServesOnlyTheClient) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    GetSettings()->SetDenyFXP(1);
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    const unsigned port = PassivePort(client.Command("PASV"));
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(client.SendLine("NLST /pub"));

    // Another host (here another loopback address) takes the port first: it
    // is closed without data, and the client's own connection is served.
    int intruder = ConnectFrom("127.0.0.2", port);
    if (intruder < 0) GTEST_SKIP() << "cannot send from 127.0.0.2";
    char byte;
    EXPECT_EQ(::recv(intruder, &byte, 1, 0), 0) << "the foreign peer is closed without data";
    ::close(intruder);
    int data = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(data, 0);
    EXPECT_EQ(client.ReadReply(), "150 Opening data connection\r\n");
    std::string listing;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(data, buffer, sizeof(buffer), 0)) > 0;) listing.append(buffer, static_cast<size_t>(n));
    ::close(data);
    EXPECT_NE(listing.find("readme.txt\r\n"), std::string::npos) << listing;
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete\r\n");
}

TEST(UserTransfersTest, ClientVanishingMidTransferLeavesOthersServed) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/pub/big.bin", RandomBytes(32 << 20, 3));
    {
        CFtpTestClient client;
        ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
        ASSERT_TRUE(client.Login("alice", "secret"));
        const unsigned port = PassivePort(client.Command("PASV"));
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(client.SendLine("RETR /pub/big.bin"));
        int data = ConnectFrom("127.0.0.1", port);
        ASSERT_GE(data, 0);
        char buffer[4096];
        ASSERT_GT(::recv(data, buffer, sizeof(buffer), 0), 0);
        // Vanish: reset the data connection and drop the control connection.
        linger reset{1, 0};
        ::setsockopt(data, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(data);
    }
    EXPECT_TRUE(server.WaitForMessage([](const CComMsg& m) {
        auto* stat = dynamic_cast<const CModifyStatMsg*>(&m);
        return stat && stat->statistic == 4;
    }, 20000)) << "the download is counted as failed";

    CFtpTestClient other;
    ASSERT_TRUE(other.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(other.Login("alice", "secret"));
    EXPECT_EQ(other.Command("SIZE /pub/big.bin"), "213 33554432\r\n");
    // The vanished client's control connection is reaped; `other` stays.
    EXPECT_TRUE(WaitFor([&] { return server.LiveConnections() <= 1; }, std::chrono::seconds(20)))
        << server.LiveConnections() << " connections";
}

TEST(UserTransfersTest, PasvOnIPv6PointsToEpsv) {
    if (!CFtpTestServer::IPv6Available()) GTEST_SKIP() << "no ::1 on this machine";
    FtpTestServerOptions options;
    options.address = "::1";
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    EXPECT_EQ(client.Command("PASV"), "522 PASV cannot announce an IPv6 address, use EPSV\r\n");
    EXPECT_EQ(client.Command("EPSV 1"), "522 Network protocol not supported, use (2)\r\n");
    EXPECT_EQ(client.Command("EPSV").rfind("229 Entering Extended Passive Mode (|||", 0), 0u);
}

namespace {

constexpr char kNoDataChannel[] = "425 Use PORT, EPRT, PASV or EPSV first.\r\n";

// A listening socket on 127.0.0.1 for the server's active connections.
class CActiveListener {
public:
    CActiveListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 1);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~CActiveListener() { ::close(m_fd); }
    std::string PortArgument() const {
        return "127,0,0,1," + std::to_string(m_port / 256) + "," + std::to_string(m_port % 256);
    }
    // The server's data connection, or -1 when none comes within 10 s.
    int Accept() const {
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    unsigned m_port = 0;
};

std::string ReadToEnd(int fd) {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) data.append(buffer, static_cast<size_t>(n));
    return data;
}

// One NLST over a passive (or active) data connection, read to its end.
void ListOnce(CFtpTestClient& client, bool passive) {
    CActiveListener listener;
    int data = -1;
    if (passive) {
        const unsigned port = PassivePort(client.Command("PASV"));
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(client.SendLine("NLST"));
        data = ConnectFrom("127.0.0.1", port);
    } else {
        ASSERT_EQ(client.Command("PORT " + listener.PortArgument()), "200 Port command received\r\n");
        ASSERT_TRUE(client.SendLine("NLST"));
        data = listener.Accept();
    }
    ASSERT_GE(data, 0);
    EXPECT_EQ(client.ReadReply(), "150 Opening data connection\r\n");
    ReadToEnd(data);
    ::close(data);
    EXPECT_EQ(client.ReadReply(), "226 Transfer complete\r\n");
}

struct SetupCase {
    const char* name;
    std::function<void(CFtpTestClient&)> setup;
};

}  // namespace

// Every transfer command needs a data channel set up for it; without one it
// is refused before any file is touched, whatever came before.
TEST(UserTransfersTest, TransfersWithoutADataChannelAreRefusedAndTouchNoFile) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    const CSandbox& box = server.Sandbox();
    box.Write("ftp/incoming/old.bin", "keep");

    const std::vector<SetupCase> setups = {
        {"nothing", [](CFtpTestClient&) {}},
        {"a refused PORT after a good one",
         [](CFtpTestClient& c) {
             EXPECT_EQ(c.Command("PORT 127,0,0,1,40,1"), "200 Port command received\r\n");
             EXPECT_EQ(c.Command("PORT 10,0,0,9,40,1"), "500 Port command invalid\r\n");
         }},
        {"a PORT to a reserved port",
         [](CFtpTestClient& c) { EXPECT_EQ(c.Command("PORT 127,0,0,1,0,21"), "500 Port command invalid\r\n"); }},
        {"a refused EPRT after PASV",
         [](CFtpTestClient& c) {
             EXPECT_NE(PassivePort(c.Command("PASV")), 0u);
             EXPECT_EQ(c.Command("EPRT |1|10.0.0.9|6000|"), "501 Requested endpoint failed security check\r\n");
         }},
        {"a refused EPRT after a good one",
         [](CFtpTestClient& c) {
             EXPECT_EQ(c.Command("EPRT |1|127.0.0.1|6000|"), "200 EPRT command okay\r\n");
             EXPECT_EQ(c.Command("EPRT |1|127.0.0.1|80|"), "501 Requested endpoint failed security check\r\n");
         }},
        {"a transfer that used the PASV", [](CFtpTestClient& c) { ListOnce(c, true); }},
        {"a transfer that used the PORT", [](CFtpTestClient& c) { ListOnce(c, false); }},
    };
    const std::vector<std::string> commands = {"RETR /pub/readme.txt", "STOR /Incoming/new.bin",
                                               "STOR /Incoming/old.bin", "APPE /Incoming/old.bin",
                                               "APPE /Incoming/new.bin", "STOU", "LIST", "NLST /pub"};

    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    ASSERT_EQ(client.Command("CWD /Incoming"), "250 Change directory ok\r\n");
    for (const SetupCase& setup : setups) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(command + " after " + setup.name);
            setup.setup(client);
            EXPECT_EQ(client.Command(command), kNoDataChannel);
        }
    }
    EXPECT_EQ(box.Read("ftp/incoming/old.bin"), "keep");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(box.File("ftp/incoming")))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"old.bin"}) << "no file made";
    EXPECT_EQ(client.Command("NOOP"), "200 NOOP command received\r\n");
}

// A client that gives up before it opens the passive data connection: the
// wait for it ends with the ABOR, not after the data time-out.
TEST(UserTransfersTest, AborEndsTheWaitForThePassiveConnection) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    const unsigned port = PassivePort(client.Command("PASV"));
    ASSERT_NE(port, 0u);
    ASSERT_TRUE(client.SendLine("RETR /pub/readme.txt"));
    EXPECT_TRUE(client.Quiet(300)) << "waiting for the data connection";
    ASSERT_TRUE(client.SendLine("ABOR"));
    EXPECT_EQ(client.ReadReply(), "426 Connection closed; transfer aborted.\r\n");
    EXPECT_EQ(client.ReadReply(), "226 Abort command received\r\n");
    const int late = ConnectFrom("127.0.0.1", port);
    EXPECT_LT(late, 0) << "the passive port is closed";
    if (late >= 0) ::close(late);
    EXPECT_EQ(client.Command("RETR /pub/readme.txt"), kNoDataChannel);
    EXPECT_EQ(client.Command("ABOR"), "226 Abort command received\r\n") << "nothing left to abort";
}

namespace {

// The client aborts a running transfer with ftplib's abort(); the server
// answers 426 and 226 at once, closes the data connection and counts the
// transfer as failed. Commands sent during a transfer are answered after it.
struct AbortCase {
    const char* name;
    bool tls;
    bool sendfile;  // the kernel path for plain downloads
    std::vector<std::string> extra;  // the script's action and options
    int32_t failedStatistic;
};

void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class UserAbortTest : public ::testing::TestWithParam<AbortCase> {};

TEST_P(UserAbortTest, AborEndsTheTransferAtOnce) {
    const AbortCase& c = GetParam();
    const bool transmit = CExternalLib::TransmitFileAvailable;
    CExternalLib::TransmitFileAvailable = c.sendfile;
    FtpTestServerOptions options;
    options.tls = c.tls;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/incoming/big.bin", RandomBytes(20 << 20, 5));

    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/ftp_abort.py", "--host",
                                     server.Address(), "--port", std::to_string(server.Port()), "--user", "sam",
                                     "--password", "s4m"};
    if (c.tls) argv.push_back("--tls");
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto result = nettest::RunProgram(argv, 90000);
    CExternalLib::TransmitFileAvailable = transmit;
    EXPECT_EQ(result.status, 0) << result.output;

    if (c.failedStatistic) {
        EXPECT_TRUE(server.WaitForMessage([&](const CComMsg& m) {
            auto* stat = dynamic_cast<const CModifyStatMsg*>(&m);
            return stat && stat->statistic == c.failedStatistic;
        })) << "counted as a failed transfer";
        for (const auto& m : server.Messages()) {
            auto* stat = dynamic_cast<const CModifyStatMsg*>(m.get());
            EXPECT_FALSE(stat && (stat->statistic == 2 || stat->statistic == 3)) << "nothing counted as complete";
        }
    }
    if (c.extra[0] == "upload") {
        const size_t kept = server.Sandbox().Read("ftp/incoming/part.bin").size();
        EXPECT_GT(kept, 0u) << "what arrived before the ABOR is kept";
        EXPECT_LE(kept, 1u << 20);
    }
    if (c.extra[0] == "noop") {
        EXPECT_NE(result.output.find("bytes " + std::to_string(20 << 20) + "\n"), std::string::npos)
            << "the whole file: " << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, UserAbortTest,
    ::testing::Values(
        AbortCase{"DownloadSendfile", false, true, {"--file", "incoming/big.bin", "download"}, 4},
        AbortCase{"DownloadCopying", false, false, {"--file", "incoming/big.bin", "download"}, 4},
        AbortCase{"DownloadTls", true, true, {"--file", "incoming/big.bin", "download"}, 4},
        AbortCase{"DownloadModeZ", false, true, {"--modez", "--file", "incoming/big.bin", "download"}, 4},
        AbortCase{"DownloadTelnetSynch", false, true, {"--file", "incoming/big.bin", "synch"}, 4},
        AbortCase{"Upload", false, true, {"--file", "incoming/part.bin", "upload"}, 5},
        AbortCase{"UploadTls", true, true, {"--file", "incoming/part.bin", "upload"}, 5},
        AbortCase{"CommandDuringADownloadAnsweredAfterIt", false, true, {"--file", "incoming/big.bin", "noop"}, 0},
        AbortCase{"CommandBeforeAbortAnsweredAfterIt", false, true, {"--file", "incoming/big.bin", "noop-abort"}, 4},
        AbortCase{"CommandDuringATlsDownloadAnsweredAfterIt", true, true, {"--file", "incoming/big.bin", "noop"}, 0}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace

namespace {

// Whether this process (the server runs in it) holds `path` open; waits at
// most 10 s for it.
bool WaitUntilHeldOpen(const std::string& path) {
    const std::string wanted = std::filesystem::canonical(path).string();
    return WaitFor(
        [&] {
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
                std::error_code ignored;
                if (std::filesystem::read_symlink(entry.path(), ignored).string() == wanted) return true;
            }
            return false;
        },
        std::chrono::seconds(10));
}

}  // namespace

// RETR opens its file when it is answered; what happens to the name while
// the server waits for the data connection changes nothing about what is
// sent: the whole file as it was, never what a link put in its place points
// at, and the transfer counts as complete.
TEST(UserTransfersTest, TheFileRetrOpenedIsTheFileSent) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    const CSandbox& box = server.Sandbox();
    box.Write("outside/secret.txt", "SECRET");
    const std::string path = box.File("ftp/pub/held.bin");
    const std::string content = RandomBytes(300000, 9);
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"removed", [&] { std::filesystem::remove(path); }},
        {"replaced",
         [&] {
             std::filesystem::remove(path);
             box.Write("ftp/pub/held.bin", "another file");
         }},
        {"replaced by a link leading out of the root",
         [&] {
             std::filesystem::remove(path);
             std::filesystem::create_symlink(box.File("outside/secret.txt"), path);
         }},
    };
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_TRUE(client.Login("alice", "secret"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path);
        box.Write("ftp/pub/held.bin", content);
        const unsigned port = PassivePort(client.Command("PASV"));
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(client.SendLine("RETR /pub/held.bin"));
        ASSERT_TRUE(WaitUntilHeldOpen(path)) << "the server never opened the file";
        c.change();
        const int data = ConnectFrom("127.0.0.1", port);
        ASSERT_GE(data, 0);
        EXPECT_EQ(client.ReadReply(), "150 Opening data connection\r\n");
        const std::string received = ReadToEnd(data);
        ::close(data);
        EXPECT_EQ(client.ReadReply(), "226 Transfer complete\r\n");
        EXPECT_TRUE(received == content) << "received " << received.size() << " bytes";
    }
    // What cannot be opened ahead is answered as before.
    std::filesystem::remove(path);
    EXPECT_EQ(client.Command("RETR /pub/held.bin"), "550 Invalid file path\r\n");
    EXPECT_EQ(client.Command("RETR /pub"), "550 Invalid file path\r\n");
    EXPECT_EQ(box.Read("outside/secret.txt"), "SECRET");
}
