// The metrics page: the text format (escaping, HELP and TYPE of every
// family, counter names), the counters, and the snapshot read from the
// interfaces, the block list and the statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "accounts/IPBlockList.h"
#include "core/Interfaces.h"
#include "core/Metrics.h"
#include "core/StatisticNumber.h"

namespace {

using metrics::CExposition;

// Splits the page at line feeds and drops the terminators. For a text ending in "\n", std::getline
// yields no empty last element, so back() is the final sample line rather than an empty string.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The metric name of a sample line.
std::string SampleName(const std::string& line) { return line.substr(0, line.find_first_of("{ ")); }

// Each case pairs one input with its two escaped forms. Label values escape backslash, double
// quote and line feed. HELP text escapes only backslash and line feed, so quotes stay as they are
// in the help column. Bytes above 0x7f pass through unchanged in both.
TEST(MetricsFormatTest, LabelValuesAndHelpTextsAreEscaped) {
    struct Case {
        const char* what;
        std::string value, label, help;
    } cases[] = {
        {"plain", "127.0.0.1:21", "127.0.0.1:21", "127.0.0.1:21"},
        {"backslash", "a\\b", "a\\\\b", "a\\\\b"},
        {"quotes", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
        {"line feed", "two\nlines", "two\\nlines", "two\\nlines"},
        {"all at once", "\\\"\n", "\\\\\\\"\\n", "\\\\\"\\n"},
        {"UTF-8 as it is", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CExposition::EscapeLabelValue(c.value), c.label) << c.what;
        EXPECT_EQ(CExposition::EscapeHelp(c.value), c.help) << c.what;
        // Through a whole family, as the page writes it.
        CExposition page;
        page.Family("vantrell_x", CExposition::Type::Gauge, c.value);
        // Labels come out in the order given, joined by commas without spaces. The int64_t
        // overload keeps the sign, so the line ends in -3.
        page.Sample({{"interface", c.value}, {"kind", "local"}}, int64_t{-3});
        EXPECT_EQ(page.Text(), "# HELP vantrell_x " + c.help + "\n# TYPE vantrell_x gauge\nvantrell_x{interface=\"" +
                                   c.label + "\",kind=\"local\"} -3\n")
            << c.what;
    }
}

// Whole doubles lose any fractional part: 0.0 becomes "0" and -2.0 becomes "-2". A value with ten
// integer digits and a fraction keeps every digit, with no switch to exponent notation.
TEST(MetricsFormatTest, NumbersAreWrittenAsTheFormatReadsThem) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{0.0, "0"}, {1.5, "1.5"}, {1765670400.25, "1765670400.25"}, {-2.0, "-2"}};
    for (const Case& c : cases) {
        CExposition page;
        page.Family("vantrell_x_seconds", CExposition::Type::Gauge, "x");
        // An empty label set writes the bare name, one space and the value, with no braces.
        page.Sample({}, c.value);
        EXPECT_EQ(Lines(page.Text()).back(), std::string("vantrell_x_seconds ") + c.text);
    }
    CExposition page;
    page.Family("vantrell_x_total", CExposition::Type::Counter, "x");
    // The uint64_t overload must print the whole unsigned range. Passing 18446744073709551615
    // through a double or an int64_t would round or wrap it.
    page.Sample({}, UINT64_MAX);
    EXPECT_EQ(Lines(page.Text()).back(), "vantrell_x_total 18446744073709551615");
}

// Every family of the page is introduced by its HELP and TYPE lines before
// its samples, appears once, and is named by the conventions: the
// "vantrell_" namespace, counters ending in "_total", units in the name.
TEST(MetricsFormatTest, EveryFamilyHasHelpAndTypeAndCountersEndInTotal) {
    // A snapshot filled by hand, so Render is checked apart from the live interfaces, block list
    // and statistics.
    metrics::CSnapshot snapshot;
    snapshot.version = "1.2.3";
    // Each row is {interface, open, total}, as the expectations below show. The first row should
    // give open 2; the second should give total 1.
    snapshot.interfaces = {{"127.0.0.1:2121", 2, 7}, {"[::1]:2121", 0, 1}};
    // The logins index is kind, then result. Index 1 shows up as result="ok" in the expected
    // anonymous series with 4.
    snapshot.logins[static_cast<int>(metrics::LoginKind::Anonymous)][1] = 4;
    // Read against the expectations, transfers is indexed by direction, protection and mode. Here
    // 1 is upload, 1 is tls and 0 is stream.
    snapshot.transfers[1][1][0] = 9;
    // The same direction index as transfers: 0 is download, so 12345 lands on
    // direction="download",protection="tls".
    snapshot.bytes[0][1] = 12345;
    snapshot.failedTransfers[1] = 2;
    snapshot.blockedAddresses = 3;
    snapshot.automaticBlocks = 1;
    snapshot.startTime = 1765670400.5;
    snapshot.uptime = 12.25;
    // The page must be non-empty before back() is read. It must end in a line feed so its last
    // sample line is terminated like the others.
    const std::string page = metrics::Render(snapshot);
    ASSERT_FALSE(page.empty());
    ASSERT_EQ(page.back(), '\n');

    // types records each family once its TYPE line is seen. help holds the name from the latest
    // HELP line. current is the family whose samples may follow.
    std::map<std::string, std::string> types;  // family -> type
    std::string help, current;
    std::set<std::string> series;
    for (const std::string& line : Lines(page)) {
        SCOPED_TRACE(line);
        // rfind(prefix, 0) == 0 is a starts-with check that only looks at position 0.
        if (line.rfind("# HELP ", 0) == 0) {
            // The name runs from column 7 up to the next space. For example, "# HELP vantrell_x
            // text" gives "vantrell_x".
            help = line.substr(7, line.find(' ', 7) - 7);
            // A family that already has a type and is introduced again counts as a duplicate.
            EXPECT_EQ(types.count(help), 0u) << "a family twice";
            // The line must be longer than "# HELP ", the name and one space, so at least one
            // character of help text follows.
            EXPECT_GT(line.size(), 7 + help.size() + 1) << "an empty help text";
            continue;
        }
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream fields(line.substr(7));
            std::string name, type;
            fields >> name >> type;
            // TYPE must come straight after the HELP of the same family, with no other line in
            // between.
            EXPECT_EQ(name, help) << "TYPE right after its HELP";
            EXPECT_TRUE(type == "counter" || type == "gauge") << type;
            // Checked both ways: a family is a counter exactly when its name ends in "_total".
            EXPECT_EQ(name.ends_with("_total"), type == "counter") << name;
            EXPECT_TRUE(name.rfind("vantrell_", 0) == 0) << name;
            types[name] = type;
            current = name;
            continue;
        }
        // Every line that is not HELP or TYPE must be a sample. A blank line or any other '#' line
        // fails here.
        ASSERT_FALSE(line.empty() || line[0] == '#') << "no other lines";
        // SampleName cuts at the first '{' or space, so labelled and unlabelled samples both yield
        // the bare family name.
        EXPECT_EQ(SampleName(line), current) << "a sample of the family just introduced";
        // A series is the line up to its last space, meaning name plus labels without the value.
        // set::insert returns false on a repeat.
        EXPECT_TRUE(series.insert(line.substr(0, line.rfind(' '))).second) << "a series twice";
        char* end = nullptr;
        const std::string value = line.substr(line.rfind(' ') + 1);
        // strtod must consume the whole value text. If end points at anything but the terminator,
        // there are trailing characters that are not part of a number.
        std::strtod(value.c_str(), &end);
        EXPECT_TRUE(!value.empty() && *end == '\0') << value;
    }
    // Every expected family must have been seen with its TYPE line, and exactly once.
    for (const char* family :
         {"vantrell_build_info", "vantrell_start_time_seconds", "vantrell_uptime_seconds", "vantrell_open_connections",
          "vantrell_connections_total", "vantrell_logins_total", "vantrell_transfers_total",
          "vantrell_transfer_bytes_total", "vantrell_failed_transfers_total", "vantrell_blocked_addresses",
          "vantrell_automatic_blocks_total"})
        EXPECT_EQ(types.count(family), 1u) << family;

    // The values land on their series.
    for (const char* expected : {
             "vantrell_build_info{version=\"1.2.3\"} 1",
             "vantrell_start_time_seconds 1765670400.5",
             "vantrell_uptime_seconds 12.25",
             "vantrell_open_connections{interface=\"127.0.0.1:2121\"} 2",
             "vantrell_connections_total{interface=\"[::1]:2121\"} 1",
             "vantrell_logins_total{kind=\"anonymous\",result=\"ok\"} 4",
             "vantrell_logins_total{kind=\"system\",result=\"failed\"} 0",
             "vantrell_transfers_total{direction=\"upload\",protection=\"tls\",mode=\"stream\"} 9",
             "vantrell_transfers_total{direction=\"download\",protection=\"plain\",mode=\"z\"} 0",
             "vantrell_transfer_bytes_total{direction=\"download\",protection=\"tls\"} 12345",
             "vantrell_failed_transfers_total{direction=\"upload\"} 2",
             "vantrell_blocked_addresses 3",
             "vantrell_automatic_blocks_total 1",
         })
        EXPECT_EQ(series.count(std::string(expected).substr(0, std::string(expected).rfind(' '))), 1u) << expected;
    // The loop above compares only series names. That is why zero rows such as system/failed still
    // show that each label combination is written even with no count. These two lines also check
    // the value and the closing line feed.
    for (const char* expected : {"vantrell_logins_total{kind=\"anonymous\",result=\"ok\"} 4\n",
                                 "vantrell_failed_transfers_total{direction=\"upload\"} 2\n"})
        EXPECT_NE(page.find(expected), std::string::npos) << expected;
}

// CountTransfer always adds the bytes to the series for direction and protection. It counts a
// transfer only when complete, on the series for direction, tls and mode Z. Download plain stream
// gets 2 transfers and 150 bytes. The failed tls upload adds 30 bytes but no transfer. The failed
// mode Z download with 0 bytes changes nothing.
TEST(MetricsCountersTest, EachEventCountsOnceOnItsOwnSeries) {
    using metrics::Direction;
    metrics::CCounters counters;
    struct Event {
        Direction direction;
        bool tls, modeZ, complete;
        uint64_t bytes;
    } events[] = {
        {Direction::Download, false, false, true, 100}, {Direction::Download, false, false, true, 50},
        {Direction::Download, true, false, true, 7},    {Direction::Upload, false, true, true, 1000},
        {Direction::Upload, true, false, false, 30},    // failed after 30 bytes: bytes only
        {Direction::Download, false, true, false, 0},  // failed before any byte
    };
    for (const Event& e : events) counters.CountTransfer(e.direction, e.tls, e.modeZ, e.complete, e.bytes);
    struct Expected {
        Direction direction;
        bool tls, modeZ;
        uint64_t transfers;
    } transfers[] = {
        {Direction::Download, false, false, 2}, {Direction::Download, true, false, 1},
        {Direction::Download, false, true, 0},  {Direction::Download, true, true, 0},
        {Direction::Upload, false, true, 1},    {Direction::Upload, true, false, 0},
        {Direction::Upload, false, false, 0},   {Direction::Upload, true, true, 0},
    };
    // All eight combinations of direction, tls and mode Z are listed, so a count landing on the
    // wrong series shows up as a nonzero where 0 is expected.
    for (const Expected& e : transfers)
        EXPECT_EQ(counters.Transfers(e.direction, e.tls, e.modeZ), e.transfers)
            << metrics::DirectionName(e.direction) << " tls=" << e.tls << " z=" << e.modeZ;
    EXPECT_EQ(counters.Bytes(Direction::Download, false), 150u);
    EXPECT_EQ(counters.Bytes(Direction::Download, true), 7u);
    // Bytes ignore the mode: the 1000 bytes uploaded with mode Z land on upload plain.
    EXPECT_EQ(counters.Bytes(Direction::Upload, false), 1000u);
    EXPECT_EQ(counters.Bytes(Direction::Upload, true), 30u);

    // Logins are kept per kind and result. Two failed system logins give 2 on (System, false) and
    // leave (System, true) at 0.
    counters.CountLogin(metrics::LoginKind::System, false);
    counters.CountLogin(metrics::LoginKind::System, false);
    counters.CountLogin(metrics::LoginKind::Local, true);
    EXPECT_EQ(counters.Logins(metrics::LoginKind::System, false), 2u);
    EXPECT_EQ(counters.Logins(metrics::LoginKind::System, true), 0u);
    EXPECT_EQ(counters.Logins(metrics::LoginKind::Local, true), 1u);
    EXPECT_EQ(counters.Logins(metrics::LoginKind::Anonymous, true), 0u);
    counters.CountAutomaticBlock();
    EXPECT_EQ(counters.AutomaticBlocks(), 1u);
}

// The snapshot reads the interfaces (the bound port, an IPv6 address in
// brackets), the block list (entries in force, none while it allows) and the
// statistics it is handed.
TEST(MetricsSnapshotTest, ReadsInterfacesBlockListAndStatistics) {
    // interfaceId is read before the unique_ptr is moved into the process-wide list. After the
    // move, entry no longer points at the interface.
    auto entry = std::make_unique<CInterface>();
    entry->address = "::1";
    entry->listenPort = 2121;
    const int32_t id = entry->interfaceId;
    GetInterfaces()->Append(std::move(entry));
    // Two increments and one decrement. The snapshot expects open 1 and total 2, so the total is
    // raised by increments and not lowered by decrements.
    ASSERT_TRUE(GetInterfaces()->AdjustConnections(id, +1));
    ASSERT_TRUE(GetInterfaces()->AdjustConnections(id, +1));
    ASSERT_TRUE(GetInterfaces()->AdjustConnections(id, -1));
    {
        // The block list is a process-wide singleton. All changes to it here are made while
        // BlockListLock is held.
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList& list = CIPBlockList::GetInstance();
        list.Clear();
        // SetMode(true) makes the list block its entries. Later, with SetMode(false), the snapshot
        // must report 0.
        list.SetMode(true);
        list.AddAddress(CIPAddress("192.0.2.7"), CIPAddress(), 0);
        // A single address and a range, which should count once, plus an entry whose block has
        // ended. That gives the 2 expected below.
        list.AddAddress(CIPAddress("198.51.100.1"), CIPAddress("198.51.100.9"), 1);
        BlockListEntry expired(CIPAddress("203.0.113.5"), CIPAddress(), 0);
        // A block of length 1 starting at 1000 ended long before now, so the snapshot must leave
        // it out.
        expired.BlockFor = 1;
        expired.BlockedSince = 1000;  // long over
        list.AddEntry(expired);
    }

    // startTime must lie at or before this moment, which is taken before the snapshot.
    const auto before = std::chrono::system_clock::now();
    // TakeSnapshot asks this function for statistics by number. It answers 5 for failed downloads,
    // 6 for failed uploads and -1 for anything else.
    metrics::CSnapshot snapshot = metrics::TakeSnapshot([](int number) -> int64_t {
        return number == statistic::FailedDownloads ? 5 : number == statistic::FailedUploads ? 6 : -1;
    });
    EXPECT_EQ(snapshot.failedTransfers[0], 5);
    EXPECT_EQ(snapshot.failedTransfers[1], 6);
    const metrics::CInterfaceConnections* found = nullptr;
    for (const auto& row : snapshot.interfaces)
        if (row.interface == "[::1]:2121") found = &row;
    ASSERT_TRUE(found) << "the interface as [address]:port";
    EXPECT_EQ(found->open, 1);
    EXPECT_EQ(found->total, 2u);
    EXPECT_EQ(snapshot.blockedAddresses, 2) << "the range counts once, the expired entry not at all";
    EXPECT_FALSE(snapshot.version.empty());
    EXPECT_LE(snapshot.startTime, std::chrono::duration<double>(before.time_since_epoch()).count());
    EXPECT_GT(snapshot.startTime, 1.7e9);
    EXPECT_GE(snapshot.uptime, 0.0);

    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().SetMode(false);
    }
    // nullptr is accepted as the statistics function here. Only blockedAddresses is checked.
    EXPECT_EQ(metrics::TakeSnapshot(nullptr).blockedAddresses, 0) << "an allow list blocks nobody by name";
    {
        // Leaves an empty list in block mode and removes the interface, so the process-wide state
        // is as it was before.
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().Clear();
        CIPBlockList::GetInstance().SetMode(true);
    }
    GetInterfaces()->Erase(id);
}

}  // namespace
