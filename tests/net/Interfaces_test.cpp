// Discovery of this machine's addresses and its host name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/Interfaces.h"
#include "support/LogCapture.h"

namespace {

std::string ThisHost() {
    char name[256] = {};
    ::gethostname(name, sizeof(name) - 1);
    return name;
}

bool HasIPv6Loopback() {
    std::ifstream in("/proc/net/if_inet6");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("00000000000000000000000000000001", 0) == 0) return true;
    }
    return false;
}

bool Contains(const std::vector<CIPAddress>& list, const char* text) {
    return std::find(list.begin(), list.end(), CIPAddress(text)) != list.end();
}

TEST(Interfaces, ThisMachineIncludesLoopbackAndAppends) {
    const std::string host = ThisHost();
    for (const char* name : {host.c_str(), static_cast<const char*>(nullptr)}) {
        std::vector<CIPAddress> list = {CIPAddress("203.0.113.9")};
        ASSERT_EQ(DiscoverInterfaces(list, name, AF_INET), 1);
        ASSERT_GE(list.size(), 2u);
        EXPECT_EQ(list[0].GetText(), "203.0.113.9") << "entries already there are kept first";
        EXPECT_TRUE(Contains(list, "127.0.0.1"));
        for (size_t i = 1; i < list.size(); ++i) {
            EXPECT_NE(list[i].GetNumber(), 0u) << list[i].GetText() << " is a dotted quad";
            EXPECT_EQ(list[i].GetText(), CIPAddress(list[i].GetText()).GetText()) << "trimmed";
        }
    }
}

TEST(Interfaces, IPv6ComesAfterIPv4WithoutLinkLocal) {
    std::vector<CIPAddress> list;
    const std::string host = ThisHost();
    ASSERT_EQ(DiscoverAllInterfaces(list, host.c_str(), 1), 1);
    bool seenIPv6 = false;
    for (const CIPAddress& address : list) {
        bool isIPv6 = address.GetText().find(':') != std::string::npos;
        if (isIPv6) {
            seenIPv6 = true;
            EXPECT_NE(address.GetText().rfind("fe80", 0), 0u) << address.GetText();
            EXPECT_EQ(address.GetText().find('%'), std::string::npos) << "no scoped addresses";
        } else {
            EXPECT_FALSE(seenIPv6) << address.GetText() << " after an IPv6 address";
        }
    }
    EXPECT_EQ(Contains(list, "::1"), HasIPv6Loopback());

    std::vector<CIPAddress> v4only;
    ASSERT_EQ(DiscoverAllInterfaces(v4only, host.c_str(), 0), 1);
    for (const CIPAddress& address : v4only) EXPECT_EQ(address.GetText().find(':'), std::string::npos);
}

TEST(Interfaces, OtherNamesAreResolved) {
    std::vector<CIPAddress> list;
    ASSERT_EQ(DiscoverInterfaces(list, "127.0.0.1", AF_INET), 1);
    EXPECT_EQ(list.size(), 1u) << "a numeric name is itself, not this machine's list";
    EXPECT_EQ(list[0].GetText(), "127.0.0.1");
}

TEST(Interfaces, FailuresAreLoggedAndLeaveTheListAlone) {
    struct {
        const char* host;
        int family;
        const char* prefix;
    } cases[] = {
        {"127.0.0.1", AF_INET6, "Unable to discover IPv6 addresses: "},  // an IPv4 literal has no IPv6 address
        {nullptr, AF_UNIX, "Unable to discover IPv4 addresses: "},
    };
    for (const auto& c : cases) {
        CLogCapture log({"Socket"});
        std::vector<CIPAddress> list = {CIPAddress("10.0.0.1")};
        EXPECT_EQ(DiscoverInterfaces(list, c.host, c.family), 0) << c.prefix;
        EXPECT_EQ(list.size(), 1u);
        auto lines = log.Take();
        ASSERT_EQ(lines.size(), 3u) << c.prefix;
        EXPECT_EQ(lines[0].level, "SYSTEM");
        EXPECT_EQ(lines[0].message, "");
        EXPECT_EQ(lines[1].level, "WARN");
        EXPECT_EQ(lines[1].message.rfind(c.prefix, 0), 0u) << lines[1].message;
        EXPECT_GT(lines[1].message.size(), std::string(c.prefix).size()) << "followed by the reason";
        EXPECT_EQ(lines[2].level, "SYSTEM");
        EXPECT_EQ(lines[2].message, "");
    }

    std::vector<CIPAddress> list;
    EXPECT_EQ(DiscoverAllInterfaces(list, "127.0.0.1", 1), 1) << "IPv4 found, IPv6 failed: still success";
    EXPECT_EQ(list.size(), 1u);
}

TEST(Interfaces, GetHostNameCopiesAndTruncates) {
    const std::string host = ThisHost();
    ASSERT_FALSE(host.empty());
    char buffer[128];
    ASSERT_EQ(GetHostName(buffer, sizeof(buffer)), 1);
    EXPECT_EQ(std::string(buffer), host);

    char small[4] = {'x', 'x', 'x', 'x'};
    ASSERT_EQ(GetHostName(small, sizeof(small)), 1);
    EXPECT_EQ(std::string(small), host.substr(0, 3));
    EXPECT_EQ(GetHostName(small, 0), 0);
    EXPECT_EQ(GetHostName(nullptr, 10), 0);
}

}  // namespace
