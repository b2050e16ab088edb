// Interface entries and their collection: ids, records, lookups, counters.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/Interfaces.h"

namespace {

std::unique_ptr<CInterface> Entry(const std::string& address) {
    auto entry = std::make_unique<CInterface>();
    entry->address = address;
    return entry;
}

}  // namespace

TEST(Interface, IdsCountUpAndCopiesKeepEverythingButTheSocket) {
    CInterface first;
    CInterface second;
    EXPECT_EQ(second.interfaceId, first.interfaceId + 1);
    EXPECT_EQ(first.allowLogin, 1);
    EXPECT_TRUE(first.dontUseExternalIPForLocal);
    EXPECT_EQ(first.listening, 0);

    first.address = "192.0.2.1";
    first.passiveAddress = CIPAddress("203.0.113.1");
    first.passiveHostName = "ftp.example.org";
    first.listenPort = 2121;
    first.currentConnections = 3;
    CInterface copy(first);
    EXPECT_EQ(copy.interfaceId, first.interfaceId);
    EXPECT_EQ(copy, first);
    EXPECT_EQ(copy.listener, nullptr);
    copy.currentConnections = 4;
    EXPECT_NE(copy, first) << "comparisons take every value, the counter included";
}

TEST(Interface, RecordRoundTripCarriesListeningAsActive) {
    CInterface entry;
    entry.address = "fe80::1";
    entry.passiveAddress = CIPAddress("203.0.113.9");
    entry.passiveHostName = "host";
    entry.passiveMode = 2;
    entry.listening = 1;
    entry.requiresSecureControl = 1;
    entry.requiresSecureData = 1;
    entry.userSpecified = 1;
    entry.allowLogin = 0;
    entry.dontUseExternalIPForLocal = false;
    entry.listenPort = 990;
    entry.connectionLimit = 12;
    entry.currentConnections = 5;

    CInterfaceMsg record = entry.ToRecord();
    EXPECT_EQ(record.interfaceId, entry.interfaceId);
    EXPECT_EQ(record.active, 1);
    EXPECT_EQ(record.currentConnections, 5);
    EXPECT_EQ(record.address.GetText(), "fe80::1");

    CInterface other;
    const int32_t otherId = other.interfaceId;
    other.SetFromRecord(record);
    EXPECT_EQ(other.interfaceId, otherId) << "the id is the entry's own";
    EXPECT_EQ(other.currentConnections.load(), 0) << "the counter is the controller's";
    other.interfaceId = entry.interfaceId;
    other.currentConnections = 5;
    EXPECT_EQ(other, entry);
}

TEST(Interfaces, LookupsEraseAndLockedHelpers) {
    CInterfaces interfaces;
    interfaces.Append(Entry("192.0.2.1"));
    interfaces.Append(Entry("2001:DB8::1"));
    interfaces.Append(Entry("192.0.2.3"));
    const int32_t id0 = interfaces.GetAt(0)->interfaceId;
    const int32_t id1 = interfaces.GetAt(1)->interfaceId;

    EXPECT_EQ(interfaces.IndexOf("2001:db8::1"), 1) << "addresses compare without case";
    EXPECT_EQ(interfaces.FindByAddress("2001:db8::1")->interfaceId, id1);
    EXPECT_EQ(interfaces.IndexOf("192.0.2.9"), -1);
    EXPECT_EQ(interfaces.Find(id0)->address, "192.0.2.1");
    EXPECT_EQ(interfaces.Find(-5), nullptr);

    EXPECT_TRUE(interfaces.AdjustConnections(id1, 1));
    EXPECT_TRUE(interfaces.AdjustConnections(id1, 1));
    EXPECT_TRUE(interfaces.AdjustConnections(id1, -1));
    EXPECT_EQ(interfaces.GetConnections(id1), 1);
    EXPECT_FALSE(interfaces.AdjustConnections(-5, 1));
    EXPECT_EQ(interfaces.GetConnections(-5), -1);

    CInterfaceMsg record;
    ASSERT_TRUE(interfaces.GetRecord(id1, record));
    EXPECT_EQ(record.currentConnections, 1);
    EXPECT_FALSE(interfaces.GetRecord(-5, record));

    EXPECT_TRUE(interfaces.Erase(id1));
    EXPECT_FALSE(interfaces.Erase(id1));
    auto records = interfaces.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address.GetText(), "192.0.2.1");
    EXPECT_EQ(records[1].address.GetText(), "192.0.2.3") << "insertion order is kept";

    interfaces.DeleteAll();
    EXPECT_EQ(interfaces.GetCount(), 0u);
    EXPECT_EQ(interfaces.GetAt(0), nullptr);
}

TEST(Interfaces, CountersAreSafeAgainstAConcurrentWriter) {
    CInterfaces interfaces;
    interfaces.Append(Entry("192.0.2.1"));
    const int32_t id = interfaces.GetAt(0)->interfaceId;
    // The listener thread appends and erases while the controller counts.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            interfaces.Append(Entry("192.0.2.2"));
            interfaces.Erase(interfaces.GetAt(1)->interfaceId);
        }
    });
    for (int i = 0; i < 2000; ++i) interfaces.AdjustConnections(id, 1);
    writer.join();
    EXPECT_EQ(interfaces.GetConnections(id), 2000);
    EXPECT_EQ(interfaces.GetCount(), 1u);
}
