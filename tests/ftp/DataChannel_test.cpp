// Data-channel negotiation: PORT/EPRT parsing, the endpoint check under the
// two settings, the announced passive address, passive ports and replies.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/Settings.h"
#include "ftp/DataChannel.h"
#include "net/BlockingSocket.h"

namespace {

// The tests change the global settings, so the fixture copies them in SetUp and writes them back
// in TearDown; each test starts with DenyFXP and DenyReservedPorts off.
class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = *GetSettings();
        GetSettings()->SetDenyFXP(0);
        GetSettings()->SetDenyReservedPorts(0);
    }
    void TearDown() override { *GetSettings() = m_saved; }

    CRegistrySettings m_saved;
    const CIPAddress m_client{"10.0.0.5"};
};

TEST_F(DataChannelTest, PortArguments) {
    struct Case {
        const char* argument;
        const char* address;  // nullptr: malformed
        int port;
    } cases[] = {
        {"10,0,0,5,4,1", "10.0.0.5", 1025},
        {"300,0,0,1,0,21", "44.0.0.1", 21},
        {" 10, 0,0,5,4,1", "10.0.0.5", 1025},  // leading blanks skipped
        {"10,,0,0,5,4,1", "10.0.0.5", 1025},   // empty pieces dropped
        {"10,0,0,5,255,511", "10.0.0.5", 65535},
        {"10,0,0,5,256,0", "10.0.0.5", 0},     // port taken modulo 65536
        {"10,0,0,5,4,1,99", "10.0.0.5", 1025}, // extra pieces ignored
        {"x,0,0,5,4,1", "0.0.0.5", 1025},      // no digits reads 0
        {"1,2,3", nullptr, 0},
        {"", nullptr, 0},
    };
    // PORT pieces are h1,h2,h3,h4,p1,p2, and the port is p1 shifted left 8 bits ORed with p2, kept
    // to 16 bits: 4 and 1 give 1025, 255 and 511 give 0xFF00 | 0x1FF = 65535, and 256 and 0 give
    // 0. An address piece of 300 reads as 44, and fewer than six pieces fail.
    for (const auto& c : cases) {
        CConnectionEndpoint endpoint;
        bool ok = ParsePORTArgument(c.argument, endpoint);
        ASSERT_EQ(ok, c.address != nullptr) << c.argument;
        if (!ok) continue;
        EXPECT_EQ(endpoint.address.GetText(), c.address) << c.argument;
        EXPECT_EQ(endpoint.port, c.port) << c.argument;
        EXPECT_EQ(endpoint.ipv6, 0);
    }
}

TEST_F(DataChannelTest, EndpointCheckFollowsTheSettings) {
    struct Case {
        int denyFXP, denyReserved;
        const char* address;
        int port;
        bool accepted;
    } cases[] = {
        {1, 1, "10.0.0.5", 1025, true},   // the client's own address above 1024: always
        {1, 1, "10.0.0.5", 1024, false},  // 1024 counts as reserved
        {1, 0, "10.0.0.5", 1024, true},
        {1, 0, "10.0.0.6", 2000, false},  // another host with FXP denied
        {0, 0, "10.0.0.6", 2000, true},
        {0, 1, "10.0.0.6", 21, false},
        {0, 0, "10.0.0.6", 21, true},
    };
    // The cases show the rules: the client's own address with a port above 1024 passes even with
    // both settings on; DenyReservedPorts refuses ports up to 1024 from any host, and DenyFXP
    // refuses any host other than the client.
    for (const auto& c : cases) {
        GetSettings()->SetDenyFXP(c.denyFXP);
        GetSettings()->SetDenyReservedPorts(c.denyReserved);
        CConnectionEndpoint endpoint;
        endpoint.address.Set(c.address);
        endpoint.port = c.port;
        EXPECT_EQ(checkEndPoint(endpoint, m_client), c.accepted)
            << c.address << ":" << c.port << " fxp=" << c.denyFXP << " reserved=" << c.denyReserved;
    }

    // getEndpointFromPORTCommand parses and checks in one step; a refused command leaves the
    // endpoint as it was, and 8,0 gives 8 * 256 = 2048.
    GetSettings()->SetDenyFXP(1);
    CConnectionEndpoint endpoint;
    endpoint.port = 99;
    EXPECT_FALSE(getEndpointFromPORTCommand("10,0,0,6,8,0", m_client, endpoint));
    EXPECT_EQ(endpoint.port, 99) << "a refused PORT changes nothing";
    EXPECT_TRUE(getEndpointFromPORTCommand("10,0,0,5,8,0", m_client, endpoint));
    EXPECT_EQ(endpoint.port, 2048);
}

TEST_F(DataChannelTest, EprtArguments) {
    GetSettings()->SetDenyFXP(1);
    struct Case {
        const char* argument;
        const char* client;
        bool accepted;
        const char* reply;
        int ipv6;
    } cases[] = {
        {"|1|10.0.0.5|6000|", "10.0.0.5", true, "200 EPRT command okay\r\n", 0},
        {"|2|::1|6000|", "::1", true, "200 EPRT command okay\r\n", 1},
        {"|1|10.0.0.9|6000|", "10.0.0.5", false, "501 Requested endpoint failed security check\r\n", 0},
        {"|3|x|1|", "10.0.0.5", false, "522 Network protocol is unsupported (1,2)\r\n", 0},
        {"|1|10.0.0.5|", "10.0.0.5", false, "501 Syntax error in parameters or arguments\r\n", 0},
        {"|1|ftp.example.com|6000|", "10.0.0.5", false, "501 Syntax error in parameters or arguments\r\n", 0},
        {"|2|10.0.0.5|6000|", "10.0.0.5", false, "501 Syntax error in parameters or arguments\r\n", 0},
        {"|1|10.0.0.5|0|", "10.0.0.5", false, "501 Syntax error in parameters or arguments\r\n", 0},
    };
    // EPRT is |protocol|address|port|. Protocol 1 needs an IPv4 literal and 2 an IPv6 one; any
    // other protocol gets 522. A host name, a mismatched family, a missing port or port 0 get the
    // 501 syntax reply, and with DenyFXP on another host gets the 501 security reply. A reply is
    // set on success too.
    for (const auto& c : cases) {
        CConnectionEndpoint endpoint;
        std::string reply;
        bool ok = getEndpointFromEPRTCommand(c.argument, CIPAddress(c.client), endpoint, reply);
        EXPECT_EQ(ok, c.accepted) << c.argument;
        EXPECT_EQ(reply, c.reply) << c.argument;
        if (ok) {
            EXPECT_EQ(endpoint.ipv6, c.ipv6) << c.argument;
            EXPECT_EQ(endpoint.port, 6000);
        }
    }
}

TEST_F(DataChannelTest, AnnouncedPassiveAddress) {
    const CIPAddress local("192.168.1.2"), external("203.0.113.7");
    EXPECT_EQ(ChoosePassiveAddress(local, CIPAddress(), CIPAddress("198.51.100.1"), true), local);
    EXPECT_EQ(ChoosePassiveAddress(local, external, CIPAddress("192.168.1.7"), true), local);
    EXPECT_EQ(ChoosePassiveAddress(local, external, CIPAddress("192.168.1.7"), false), external);
    EXPECT_EQ(ChoosePassiveAddress(local, external, CIPAddress("127.0.0.1"), true), external)
        << "loopback is not a private network by this rule";
    // PASV splits the port into two bytes: 1026 = 4 * 256 + 2.
    EXPECT_EQ(FormatPASVReply(CIPAddress("10.0.0.1"), 1026), "227 Entering Passive Mode (10,0,0,1,4,2)\r\n");
    EXPECT_EQ(FormatEPSVReply(1026), "229 Entering Extended Passive Mode (|||1026|)\r\n");
}

TEST_F(DataChannelTest, PassivePortSkipsBusyPortsAndWraps) {
    // Find three consecutive free ports for a private range.
    CBlockingSocket probe;
    // Binding port 0 lets the system pick a free port, which becomes the start of the three-port
    // range base to base + 2; above 65000 a fixed 40000 is used so base + 2 stays below 65536.
    ASSERT_TRUE(probe.CreateSocket(0, "127.0.0.1"));
    unsigned base = probe.GetLocalPort();
    probe.Close();
    if (base > 65000) base = 40000;
    GetSettings()->SetStartPASVPort(static_cast<int32_t>(base));
    GetSettings()->SetEndPASVPort(static_cast<int32_t>(base + 2));
    GetSettings()->SetPASVPortCursor(static_cast<int32_t>(base));  // the next port handed out is base + 1

    CBlockingSocket busy;
    // The middle port is held by a listening socket; if it cannot be bound the skip cannot be
    // forced, so the test is skipped.
    if (!busy.CreateSocket(base + 1, "127.0.0.1") || !busy.Listen(5)) GTEST_SKIP() << "port " << base + 1 << " in use";

    CBlockingSocket passive;
    int error = 0;
    // Each passive socket stays open until the end, so its port stays taken: base + 2 comes first,
    // then base after the wrap, then nothing is left.
    unsigned port = OpenPassiveSocket(passive, CIPAddress("127.0.0.1"), error);
    EXPECT_EQ(port, base + 2) << "the busy port is skipped";

    CBlockingSocket second;
    port = OpenPassiveSocket(second, CIPAddress("127.0.0.1"), error);
    EXPECT_EQ(port, base) << "the cursor wraps to the start of the range";

    CBlockingSocket third;
    port = OpenPassiveSocket(third, CIPAddress("127.0.0.1"), error);
    EXPECT_EQ(port, 0u) << "every port of the range is taken: one walk around, then failure";
    EXPECT_EQ(error, EADDRINUSE);
}

}  // namespace
