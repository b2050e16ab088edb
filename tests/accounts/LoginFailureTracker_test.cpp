// Automatic blocking: the failure count, its reset, both list modes, the
// window, and reports arriving from many connection threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "core/Metrics.h"

namespace {

// Fixed base time for every report and sweep, so no result depends on the real clock.
const int64_t kNow = 1700000000;

// Each test gets its own list and tracker: blocking on, limit 5, a 120-minute reset window and a
// 180-minute block. The minute units are the ones the window and sweep tests below turn into
// seconds.
class LoginFailureTrackerTest : public ::testing::Test {
protected:
    // The tracker is handed the address of m_list, and m_list is declared before m_tracker, so the
    // list is built first and destroyed last. Swapping the two fields would give the tracker a
    // list that is not yet constructed.
    LoginFailureTrackerTest() : m_tracker(&m_list) {
        m_tracker.SetAllowAutoBlocking(1);
        m_tracker.SetFailedAttempLimit(5);
        m_tracker.SetTimeBeforeReset(120);
        m_tracker.SetBlockTime(180);
    }

    // Reports `count` failures of `address`; returns how many of them blocked.
    int Fail(const char* address, int count, int64_t now = kNow) {
        int blocked = 0;
        // Each true result means that failure blocked the address, so the sum is the number of
        // blocking failures.
        for (int i = 0; i < count; ++i) blocked += m_tracker.RegisterLoginResult(CIPAddress(address), false, now);
        return blocked;
    }

    int32_t CountOf(const char* address) {
        // The lock is held for the whole walk over the records, because other threads report
        // failures and purge while the count is read.
        std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
        for (const auto& record : m_tracker.GetRecords())
            if (record.Address.GetText() == address) return record.FailureCount;
        // Zero covers both a record dropped by blocking and an address never reported.
        return 0;
    }

    // A single-address entry: an empty second address and a range flag of 0.
    BlockListEntry SingleFor(const char* address) { return BlockListEntry(CIPAddress(address), CIPAddress(), 0); }

    CIPBlockList m_list;
    CLoginFailureTracker m_tracker;
};

// Without the setters, all four settings read zero, and failures neither block nor create records.
TEST(LoginFailureTracker, StartsWithBlockingOff) {
    CIPBlockList list;
    CLoginFailureTracker tracker(&list);
    EXPECT_EQ(tracker.GetAllowAutoBlocking(), 0);
    EXPECT_EQ(tracker.GetFailedAttempLimit(), 0);
    EXPECT_EQ(tracker.GetTimeBeforeReset(), 0);
    EXPECT_EQ(tracker.GetBlockTime(), 0);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(tracker.RegisterLoginResult(CIPAddress("1.2.3.4"), false, kNow));
    EXPECT_TRUE(tracker.GetRecords().empty()) << "nothing is counted while blocking is off";
    EXPECT_TRUE(list.GetEntries().empty());
}

// With a limit of 5, failures one to five admit and the sixth blocks. The entry's start is the
// time of that sixth report (kNow + 30), not the first failure.
TEST_F(LoginFailureTrackerTest, TheFailureAfterTheLimitBlocks) {
    EXPECT_EQ(Fail("10.0.0.7", 5), 0);
    EXPECT_TRUE(m_list.IsAllowed(CIPAddress("10.0.0.7"))) << "five failures with a limit of 5 still admit";
    EXPECT_EQ(CountOf("10.0.0.7"), 5);

    EXPECT_TRUE(m_tracker.RegisterLoginResult(CIPAddress("10.0.0.7"), false, kNow + 30));
    EXPECT_FALSE(m_list.IsAllowed(CIPAddress("10.0.0.7")));
    ASSERT_EQ(m_list.GetEntries().size(), 1u);
    const BlockListEntry& entry = m_list.GetEntries()[0];
    EXPECT_EQ(entry.IsRange, 0);
    EXPECT_EQ(entry.Address.GetText(), "10.0.0.7");
    EXPECT_EQ(entry.BlockedSince, kNow + 30);
    // BlockFor is the configured block time as set, 180, and not a value already turned into
    // seconds.
    EXPECT_EQ(entry.BlockFor, 180);
    // Blocking removes the record, so a later failure from this address starts a fresh count.
    EXPECT_EQ(CountOf("10.0.0.7"), 0) << "a blocked address's record is dropped";
    EXPECT_TRUE(m_list.IsAllowed(CIPAddress("10.0.0.8")));
}

TEST_F(LoginFailureTrackerTest, LimitTable) {
    // limit -> the failure (1-based) that blocks
    const std::pair<int32_t, int> cases[] = {{0, 1}, {1, 2}, {5, 6}, {12, 13}};
    for (auto [limit, blockingFailure] : cases) {
        // A fresh list and tracker per case keep counts from carrying over. Reset and block times
        // stay zero here.
        CIPBlockList list;
        CLoginFailureTracker tracker(&list);
        tracker.SetAllowAutoBlocking(1);
        tracker.SetFailedAttempLimit(limit);
        int blockedAt = 0;
        // The loop stops three failures past the expected one, so a tracker that never blocks
        // leaves blockedAt at 0 and fails the check.
        for (int i = 1; i <= blockingFailure + 3 && !blockedAt; ++i)
            if (tracker.RegisterLoginResult(CIPAddress("1.1.1.1"), false, kNow)) blockedAt = i;
        EXPECT_EQ(blockedAt, blockingFailure) << "limit " << limit;
    }
}

TEST_F(LoginFailureTrackerTest, SuccessResetsTheCount) {
    EXPECT_EQ(Fail("10.0.0.7", 5), 0);
    // A success returns false and zeroes the count, so five more failures admit again and only the
    // sixth blocks.
    EXPECT_FALSE(m_tracker.RegisterLoginResult(CIPAddress("10.0.0.7"), true, kNow));
    EXPECT_EQ(CountOf("10.0.0.7"), 0);
    EXPECT_EQ(Fail("10.0.0.7", 5), 0);
    EXPECT_TRUE(m_list.IsAllowed(CIPAddress("10.0.0.7")));
    EXPECT_EQ(Fail("10.0.0.7", 1), 1);
}

TEST_F(LoginFailureTrackerTest, AddressesAreCountedApartAndCanBeReset) {
    Fail("10.0.0.1", 4);
    Fail("10.0.0.2", 2);
    Fail("010.0.0.1", 1);  // another text, another record
    EXPECT_EQ(CountOf("10.0.0.1"), 4);
    EXPECT_EQ(CountOf("10.0.0.2"), 2);
    EXPECT_EQ(CountOf("010.0.0.1"), 1);
    m_tracker.RemoveRecord(CIPAddress("10.0.0.1"));
    EXPECT_EQ(CountOf("10.0.0.1"), 0);
    EXPECT_EQ(Fail("10.0.0.1", 5), 0);
    EXPECT_EQ(CountOf("10.0.0.2"), 2);
}

TEST_F(LoginFailureTrackerTest, WindowEndsAfterTimeBeforeReset) {
    Fail("10.0.0.7", 5, kNow);
    // The 120-minute reset window in seconds: 7200.
    const int64_t window = 120 * 60;
    {
        std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
        // At exactly kNow + 7200 the record is kept; one second later it is purged. The window is
        // inclusive at its end.
        m_tracker.PurgeExpiredRecords(kNow + window);
    }
    EXPECT_EQ(CountOf("10.0.0.7"), 5) << "exactly the window's length: still counted";
    m_tracker.PurgeExpiredRecords(kNow + window + 1);
    EXPECT_EQ(CountOf("10.0.0.7"), 0);

    // The first failure after the purge opens a new record, whose FirstFailure is the time of that
    // report.
    EXPECT_FALSE(m_tracker.RegisterLoginResult(CIPAddress("10.0.0.7"), false, kNow + window + 2));
    EXPECT_EQ(CountOf("10.0.0.7"), 1) << "the count starts again from 1";
    std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
    EXPECT_EQ(m_tracker.GetRecords().at(0).FirstFailure, kNow + window + 2);
}

TEST_F(LoginFailureTrackerTest, ForeverBlocksSurviveTheSweep) {
    // A block time of -1 marks a block that RemoveExpired never ends, here even a hundred years
    // on.
    m_tracker.SetBlockTime(-1);
    EXPECT_EQ(Fail("10.0.0.7", 6), 1);
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    m_list.RemoveExpired(kNow + 100LL * 365 * 24 * 3600);
    ASSERT_EQ(m_list.GetEntries().size(), 1u);
    EXPECT_EQ(m_list.GetEntries()[0].BlockFor, -1);
}

TEST_F(LoginFailureTrackerTest, TimedBlocksEndWithTheSweep) {
    EXPECT_EQ(Fail("10.0.0.7", 6), 1);
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    // 180 minutes is 10800 seconds. The entry survives a sweep at exactly BlockedSince + 10800 and
    // is gone one second later.
    m_list.RemoveExpired(kNow + 180 * 60);
    EXPECT_FALSE(m_list.IsAllowed(CIPAddress("10.0.0.7")));
    m_list.RemoveExpired(kNow + 180 * 60 + 1);
    EXPECT_TRUE(m_list.IsAllowed(CIPAddress("10.0.0.7")));
}

TEST_F(LoginFailureTrackerTest, ExistingEntryKeepsItsStartTime) {
    BlockListEntry existing = SingleFor("10.0.0.7");
    existing.BlockedSince = 1000;
    existing.BlockFor = 30;
    m_list.AddEntry(existing);
    // An entry already present for the address is left as it is, with its own start and length.
    // The report still returns true.
    EXPECT_EQ(Fail("10.0.0.7", 6), 1) << "the caller still closes the connection";
    ASSERT_EQ(m_list.GetEntries().size(), 1u);
    EXPECT_EQ(m_list.GetEntries()[0].BlockedSince, 1000);
    EXPECT_EQ(m_list.GetEntries()[0].BlockFor, 30);
}

TEST_F(LoginFailureTrackerTest, AllowListedAddressLosesItsSingleEntryOnly) {
    // Mode false is the allow-list mode, where blocking takes away an address's own single entry
    // instead of adding one.
    m_list.SetMode(false);
    m_list.AddEntry(SingleFor("10.0.0.7"));
    m_list.AddEntry(BlockListEntry(CIPAddress("192.168.0.1"), CIPAddress("192.168.0.9"), 1));
    m_list.AddEntry(SingleFor("192.168.0.5"));

    EXPECT_EQ(Fail("10.0.0.7", 6), 1);
    EXPECT_FALSE(m_list.IsAllowed(CIPAddress("10.0.0.7")));

    EXPECT_EQ(Fail("192.168.0.5", 6), 1);
    EXPECT_FALSE(m_list.ContainsEntry(SingleFor("192.168.0.5")));
    EXPECT_EQ(m_list.GetEntries().size(), 1u);
    EXPECT_TRUE(m_list.IsAllowed(CIPAddress("192.168.0.5"))) << "ranges are not touched";
}

// Phase one: 8 threads × 60 = 480 failures under an unreachable limit. The count reaches 480 only
// if no concurrent increment is lost.
TEST_F(LoginFailureTrackerTest, ConcurrentReportsLoseNoCount) {
    const int threads = 8;
    const int perThread = 60;

    // Under a limit no one reaches, every failure must be counted.
    m_tracker.SetFailedAttempLimit(1000000);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] { Fail("10.9.9.9", perThread); });
        for (auto& w : workers) w.join();
    }
    EXPECT_EQ(CountOf("10.9.9.9"), threads * perThread);
    m_tracker.RemoveRecord(CIPAddress("10.9.9.9"));

    // With a limit of 4 every fifth failure blocks, exactly once each, while
    // other threads keep asking the list and sweeping.
    m_tracker.SetFailedAttempLimit(4);
    // Phase two, limit 4: every fifth failure blocks and drops the record, so 480 failures give
    // 480 / 5 = 96 blocks and leave the count at 0.
    std::atomic<int> blocked{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            m_list.IsAllowed(CIPAddress("10.9.9.9"));
            std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
            // The purge uses kNow, the same time as the reports, so it removes nothing still
            // inside the window. It only contends for the lock.
            m_tracker.PurgeExpiredRecords(kNow);
        }
    });
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] { blocked += Fail("10.9.9.9", perThread); });
        for (auto& w : workers) w.join();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(blocked.load(), threads * perThread / 5);
    EXPECT_EQ(CountOf("10.9.9.9"), 0);
    // Every block after the first finds the existing entry and leaves it, as in
    // ExistingEntryKeepsItsStartTime, so one entry remains.
    EXPECT_EQ(m_list.GetEntries().size(), 1u);
    EXPECT_FALSE(m_list.IsAllowed(CIPAddress("10.9.9.9")));
}

// The metrics page counts every automatic block once, in both list modes,
// and no failure that does not block.
TEST_F(LoginFailureTrackerTest, EveryAutomaticBlockIsCountedOnce) {
    // With a limit of 2, the third failure blocks. Two failures give no block; four more give
    // blocks at the 3rd and 6th overall failure.
    m_tracker.SetFailedAttempLimit(2);
    for (bool denyListed : {true, false}) {
        m_list.SetMode(denyListed);
        // The counter is read as a difference from this value, so blocks counted before this test
        // do not matter.
        const uint64_t before = metrics::Counters().AutomaticBlocks();
        EXPECT_EQ(Fail("10.0.0.7", 2), 0);
        EXPECT_EQ(metrics::Counters().AutomaticBlocks(), before) << "denyListed=" << denyListed;
        EXPECT_EQ(Fail("10.0.0.7", 4), 2);
        // In deny mode the second block finds the first one's entry already present, yet it still
        // adds one to the counter.
        EXPECT_EQ(metrics::Counters().AutomaticBlocks(), before + 2) << "denyListed=" << denyListed;
        // Both modes then start from an empty count.
        m_tracker.RemoveRecord(CIPAddress("10.0.0.7"));
    }
}

}  // namespace
