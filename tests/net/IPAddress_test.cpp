// Address values: trimming, the dotted-quad number, private ranges, copying.
#include <gtest/gtest.h>

#include <cstring>

#include "net/IPAddress.h"

namespace {

TEST(IPAddress, SetTrimsSpacesOnly) {
    struct {
        const char* input;
        const char* stored;
    } cases[] = {
        {"  10.0.0.1  ", "10.0.0.1"},
        {"   ", ""},
        {"", ""},
        {"10.0.0.1", "10.0.0.1"},
        {" fe80::1 ", "fe80::1"},
        {"\t10.0.0.1", "\t10.0.0.1"},  // only spaces are trimmed
    };
    for (const auto& c : cases) {
        CIPAddress address;
        EXPECT_EQ(address.Set(c.input), 1) << c.input;
        EXPECT_EQ(address.GetText(), c.stored) << "'" << c.input << "'";
        EXPECT_EQ(address.IsSet(), *c.stored != '\0') << "'" << c.input << "'";
    }

    CIPAddress kept("1.2.3.4");
    EXPECT_EQ(kept.Set(nullptr), 0);
    EXPECT_EQ(kept.GetText(), "1.2.3.4") << "a null text leaves the value alone";
}

TEST(IPAddress, GetNumberParsesOnlyDottedQuads) {
    struct {
        const char* text;
        uint32_t number;
    } cases[] = {
        {"10.0.0.1", 0x0A000001u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"0.0.0.0", 0u},
        {"192.168.1.20", 0xC0A80114u},
        {"1234.1.1.1", 0u},  // first part too long
        {"1.1234.1.1", 0u},
        {"10.1.1", 0u},      // only three parts
        {"", 0u},
        {"::1", 0u},
        {"1.2.3.260", 0x01020304u},  // the last part keeps its low 8 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CIPAddress(c.text).GetNumber(), c.number) << c.text;
    }
}

TEST(IPAddress, PrivateRangesAndTheirBorders) {
    struct {
        const char* text;
        bool isPrivate;
    } cases[] = {
        {"9.255.255.255", false},   {"10.0.0.0", true},         {"10.255.255.255", true},
        {"11.0.0.0", false},        {"172.15.255.255", false},  {"172.16.0.0", true},
        {"172.31.255.255", true},   {"172.32.0.1", false},      {"192.167.255.255", false},
        {"192.168.0.0", true},      {"192.168.255.255", true},  {"192.169.0.0", false},
        {"8.8.8.8", false},         {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CIPAddress(c.text).IsPrivate(), c.isPrivate) << c.text;
    }
}

TEST(IPAddress, SetNumberAndSetOctetsWriteDottedQuads) {
    CIPAddress address;
    address.SetNumber(0x0A000001u);
    EXPECT_EQ(address.GetText(), "10.0.0.1");
    address.SetNumber(0xFFFFFFFFu);
    EXPECT_EQ(address.GetText(), "255.255.255.255");
    address.SetNumber(0xC0A80114u);
    EXPECT_EQ(address.GetNumber(), 0xC0A80114u) << "round trip";

    address.SetOctets(256, -1, 300, 1);
    EXPECT_EQ(address.GetText(), "0.255.44.1") << "each octet keeps its low 8 bits";
    address.SetOctets(127, 0, 0, 1);
    EXPECT_EQ(address.GetText(), "127.0.0.1");
}

TEST(IPAddress, CopyToTruncatesAndTerminates) {
    CIPAddress address("10.20.30.40");
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    address.CopyTo(buffer, 5);
    EXPECT_STREQ(buffer, "10.2");
    EXPECT_EQ(buffer[5], 'x') << "nothing written past the given size";

    char full[32];
    address.CopyTo(full, sizeof(full));
    EXPECT_STREQ(full, "10.20.30.40");
    address.CopyTo(full, 0);  // nothing to write into; must not touch memory
    address.CopyTo(nullptr, 10);
}

TEST(IPAddress, EqualityIsTextEquality) {
    EXPECT_EQ(CIPAddress(" 10.0.0.1"), CIPAddress("10.0.0.1 "));
    EXPECT_NE(CIPAddress("10.0.0.1"), CIPAddress("010.0.0.1"));

    CConnectionEndpoint endpoint;
    EXPECT_FALSE(endpoint.address.IsSet());
    EXPECT_EQ(endpoint.port, 0);
    EXPECT_EQ(endpoint.ipv6, 0);
}

}  // namespace
