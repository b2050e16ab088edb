// Interface entries and their collection: ids, records, lookups, counters.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/Interfaces.h"

namespace {

// Each call builds a new CInterface, which takes the next id.
std::unique_ptr<CInterface> Entry(const std::string& address) {
    auto entry = std::make_unique<CInterface>();
    entry->address = address;
    return entry;
}

}  // namespace

TEST(Interface, IdsCountUpAndCopiesKeepEverythingButTheSocket) {
    CInterface first;
    CInterface second;
    // Each construction takes the next id, one above the last.
    EXPECT_EQ(second.interfaceId, first.interfaceId + 1);
    EXPECT_EQ(first.allowLogin, 1);
    EXPECT_TRUE(first.dontUseExternalIPForLocal);
    EXPECT_EQ(first.listening, 0);

    first.address = "192.0.2.1";
    first.passiveAddress = CIPAddress("203.0.113.1");
    first.passiveHostName = "ftp.example.org";
    first.listenPort = 2121;
    first.currentConnections = 3;
    // The copy keeps the id and every value, so it compares equal, but its listener is null.
    CInterface copy(first);
    EXPECT_EQ(copy.interfaceId, first.interfaceId);
    EXPECT_EQ(copy, first);
    EXPECT_EQ(copy.listener, nullptr);
    copy.currentConnections = 4;
    // Comparison covers currentConnections too, so a copy differing only in the counter is
    // unequal.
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
    entry.connectionLimitPerAddress = 4;
    entry.currentConnections = 5;

    CInterfaceMsg record = entry.ToRecord();
    EXPECT_EQ(record.interfaceId, entry.interfaceId);
    // listening is carried into the record as active.
    EXPECT_EQ(record.active, 1);
    EXPECT_EQ(record.currentConnections, 5);
    EXPECT_EQ(record.connectionLimitPerAddress, 4);
    EXPECT_EQ(record.address.GetText(), "fe80::1");

    CInterface other;
    const int32_t otherId = other.interfaceId;
    other.SetFromRecord(record);
    // SetFromRecord keeps the entry's own id and leaves the counter at 0.
    EXPECT_EQ(other.interfaceId, otherId) << "the id is the entry's own";
    EXPECT_EQ(other.currentConnections.load(), 0) << "the counter is the controller's";
    other.interfaceId = entry.interfaceId;
    other.currentConnections = 5;
    // Once the id and counter are matched by hand, the entries compare equal, so every other value
    // survived the round trip.
    EXPECT_EQ(other, entry);
}

TEST(Interfaces, LookupsEraseAndLockedHelpers) {
    CInterfaces interfaces;
    interfaces.Append(Entry("192.0.2.1"));
    interfaces.Append(Entry("2001:DB8::1"));
    interfaces.Append(Entry("192.0.2.3"));
    const int32_t id0 = interfaces.GetAt(0)->interfaceId;
    const int32_t id1 = interfaces.GetAt(1)->interfaceId;

    // The address was added in upper case and found in lower case.
    EXPECT_EQ(interfaces.IndexOf("2001:db8::1"), 1) << "addresses compare without case";
    EXPECT_EQ(interfaces.FindByAddress("2001:db8::1")->interfaceId, id1);
    EXPECT_EQ(interfaces.IndexOf("192.0.2.9"), -1);
    EXPECT_EQ(interfaces.Find(id0)->address, "192.0.2.1");
    EXPECT_EQ(interfaces.Find(-5), nullptr);

    // AdjustConnections adds the delta: +1, +1, -1 leaves 1; an unknown id gives false, and
    // GetConnections gives -1 for one.
    EXPECT_TRUE(interfaces.AdjustConnections(id1, 1));
    EXPECT_TRUE(interfaces.AdjustConnections(id1, 1));
    EXPECT_TRUE(interfaces.AdjustConnections(id1, -1));
    EXPECT_EQ(interfaces.GetConnections(id1), 1);
    EXPECT_FALSE(interfaces.AdjustConnections(-5, 1));
    EXPECT_EQ(interfaces.GetConnections(-5), -1);

    CInterfaceMsg record;
    // GetRecord fills the record with the live counter and returns false for an unknown id.
    ASSERT_TRUE(interfaces.GetRecord(id1, record));
    EXPECT_EQ(record.currentConnections, 1);
    EXPECT_FALSE(interfaces.GetRecord(-5, record));

    EXPECT_TRUE(interfaces.Erase(id1));
    // A second Erase of the same id finds nothing and returns false.
    EXPECT_FALSE(interfaces.Erase(id1));
    auto records = interfaces.GetRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].address.GetText(), "192.0.2.1");
    EXPECT_EQ(records[1].address.GetText(), "192.0.2.3") << "insertion order is kept";

    interfaces.DeleteAll();
    EXPECT_EQ(interfaces.GetCount(), 0u);
    // GetAt returns nullptr for an index past the end.
    EXPECT_EQ(interfaces.GetAt(0), nullptr);
}

// The console switches an interface's logins while the server runs; the
// listener reads the switch when it accepts a connection.
TEST(Interfaces, TheAllowLoginSwitchIsReadAndWrittenByInterfaceId) {
    CInterfaces interfaces;
    interfaces.Append(Entry("192.0.2.1"));
    const int32_t id = interfaces.GetAt(0)->interfaceId;
    EXPECT_TRUE(interfaces.GetAllowLogin(id)) << "a new interface admits logins";
    // The repeated false shows that setting the value it already holds still returns true.
    const bool steps[] = {false, false, true, false};
    for (const bool allow : steps) {
        EXPECT_TRUE(interfaces.SetAllowLogin(id, allow)) << allow;
        EXPECT_EQ(interfaces.GetAllowLogin(id), allow);
        CInterfaceMsg record;
        ASSERT_TRUE(interfaces.GetRecord(id, record));
        EXPECT_EQ(record.allowLogin, allow ? 1 : 0) << "the record carries the switch";
    }
    EXPECT_FALSE(interfaces.SetAllowLogin(-5, true)) << "an unknown interface";
    EXPECT_FALSE(interfaces.GetAllowLogin(-5));
}

TEST(Interfaces, CountersAreSafeAgainstAConcurrentWriter) {
    CInterfaces interfaces;
    interfaces.Append(Entry("192.0.2.1"));
    const int32_t id = interfaces.GetAt(0)->interfaceId;
    // The listener thread appends and erases while the controller counts.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            interfaces.Append(Entry("192.0.2.2"));
            // Only this thread changes the list and index 0 is never erased, so GetAt(1) is always
            // the entry just appended.
            interfaces.Erase(interfaces.GetAt(1)->interfaceId);
        }
    });
    for (int i = 0; i < 2000; ++i) interfaces.AdjustConnections(id, 1);
    writer.join();
    // All 2000 increments must survive the writer's 2000 appends and erases, leaving one entry.
    EXPECT_EQ(interfaces.GetConnections(id), 2000);
    EXPECT_EQ(interfaces.GetCount(), 1u);
}

// One address may hold at most the interface's limit; others keep getting
// in, and every release gives a place back (once).
TEST(Interfaces, ClientAddressesAreCountedUpToTheLimitPerAddress) {
    CInterfaces interfaces;
    auto limited = Entry("192.0.2.1");
    limited->connectionLimitPerAddress = 2;
    // Ids are read before the entries are moved into the collection, which empties these pointers.
    const int32_t id = limited->interfaceId;
    auto unlimited = Entry("192.0.2.2");
    // This entry keeps the default per-address limit, which the "0 means no limit" row relies on.
    const int32_t openId = unlimited->interfaceId;
    interfaces.Append(std::move(limited));
    interfaces.Append(std::move(unlimited));

    struct Step {
        const char* what;
        bool admit;  // else release
        int32_t interfaceId;
        int32_t connectionId;
        const char* client;
        bool admitted;         // AdmitClient's answer
        int32_t heldAfterward; // connections of `client` on the interface
    } steps[] = {
        {"first", true, id, 1, "10.0.0.5", true, 1},
        {"second", true, id, 2, "10.0.0.5", true, 2},
        {"third is over the limit", true, id, 3, "10.0.0.5", false, 2},
        {"another address", true, id, 4, "10.0.0.6", true, 1},
        {"IPv6 client", true, id, 5, "2001:db8::5", true, 1},
        {"a release frees a place", false, id, 1, "10.0.0.5", true, 1},
        {"released twice", false, id, 1, "10.0.0.5", true, 1},
        {"unknown id released", false, id, 99, "10.0.0.5", true, 1},
        {"the freed place is taken", true, id, 6, "10.0.0.5", true, 2},
        {"full again", true, id, 7, "10.0.0.5", false, 2},
        {"0 means no limit", true, openId, 8, "10.0.0.5", true, 1},
        {"unknown interface", true, 12345, 9, "10.0.0.5", false, 0},
    };
    // Admissions check AdmitClient's answer; releases return nothing, so each step checks only the
    // count the address holds afterward. A second release of connection 1 and a release of the
    // unknown connection 99 leave the count at 1, and an unknown interface refuses with a count of
    // 0.
    for (const Step& step : steps) {
        if (step.admit)
            EXPECT_EQ(interfaces.AdmitClient(step.interfaceId, step.connectionId, step.client), step.admitted)
                << step.what;
        else
            interfaces.ReleaseClient(step.interfaceId, step.connectionId);
        EXPECT_EQ(interfaces.GetClientConnections(step.interfaceId, step.client), step.heldAfterward) << step.what;
    }
    // Releases the four connections still held (2 and 6 from one address, 4 and 5 from the
    // others), leaving nothing held.
    for (int32_t connection : {2, 6, 4, 5}) interfaces.ReleaseClient(id, connection);
    EXPECT_EQ(interfaces.GetClientConnections(id, "10.0.0.5"), 0);
    // An address is dropped from connectionsOfClient once its count reaches zero, not kept with a
    // count of 0.
    EXPECT_TRUE(interfaces.Find(id)->connectionsOfClient.empty()) << "no address is kept once it holds nothing";
}
