// Address values: trimming, the dotted-quad number, private ranges, copying,
// and which texts are numeric addresses.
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

TEST(IPAddress, TellsNumericAddressTextsFromEverythingElse) {
    const struct {
        const char* text;
        bool v4;
        bool v6;
        const char* canonical;  // nullptr: no address
    } cases[] = {
        {"192.168.1.20", true, false, "192.168.1.20"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"::1", false, true, "::1"},
        {"FE80:0:0::0001", false, true, "fe80::1"},
        {"::ffff:10.0.0.1", false, true, "::ffff:10.0.0.1"},
        {"256.1.1.1", false, false, nullptr},
        {"1.2.3", false, false, nullptr},
        {" 10.0.0.1", false, false, nullptr},  // exactly as written: no spaces
        {"localhost", false, false, nullptr},
        {"10.0.0.1\\x", false, false, nullptr},
        {"", false, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CIPAddress::IsIPv4Text(c.text), c.v4);
        EXPECT_EQ(CIPAddress::IsIPv6Text(c.text), c.v6);
        EXPECT_EQ(CIPAddress::IsAddressText(c.text), c.v4 || c.v6);
        std::string canonical = "unchanged";
        EXPECT_EQ(CIPAddress::CanonicalText(c.text, canonical), c.canonical != nullptr);
        EXPECT_EQ(canonical, c.canonical ? c.canonical : "unchanged");
    }
}

TEST(IPAddress, MappedBytesCompareBothFamiliesAlike) {
    unsigned char v4[16], mapped[16], v6[16];
    ASSERT_TRUE(CIPAddress::ToMappedBytes("10.1.2.3", v4));
    ASSERT_TRUE(CIPAddress::ToMappedBytes("::ffff:10.1.2.3", mapped));
    EXPECT_EQ(std::memcmp(v4, mapped, 16), 0);
    const unsigned char expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    EXPECT_EQ(std::memcmp(v4, expected, 16), 0);
    ASSERT_TRUE(CIPAddress::ToMappedBytes("2001:db8::7", v6));
    EXPECT_EQ(v6[0], 0x20);
    EXPECT_EQ(v6[15], 7);
    EXPECT_FALSE(CIPAddress::ToMappedBytes("example.com", v6));
}

}  // namespace
