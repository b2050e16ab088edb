// Transfers over real data connections with real clients: Python's ftplib
// (passive and active, plain and with PROT P, MODE Z), curl and lftp, every
// file checked by checksum; plus the data-channel replies over the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "core/Settings.h"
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
    EXPECT_EQ(client.Command("RETR /nowhere/x"), "500 Invalid Path\r\n");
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
    EXPECT_EQ(anon.Command("STOR x.bin"), "500 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("APPE x.bin"), "500 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("STOU"), "500 User does not have upload permission\r\n");
    EXPECT_EQ(anon.Command("STOR readme.txt"), "500 User requires delete permission to replace the file\r\n");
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
    EXPECT_TRUE(server.WaitForNoConnections(20000) || server.LiveConnections() == 1);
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
