// The live view's bookkeeping of one connection on a clock the test drives:
// a transfer's extent and position as its record reports them, its rate
// from the meter (the average since the start until the meter's first
// sample), a rate of 0 once it stands still, a listing's bytes passed on at
// most once a second, and nothing left of a transfer once it has ended.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ConnectionActivity.h"

namespace {

TEST(ConnectionActivityTest, ATransferMovesAndIsGoneOnceEnded) {
    int64_t now = 0;
    CConnectionActivity activity([&] { return now; });
    CActivitySnapshot idle = activity.Snapshot();
    EXPECT_GT(idle.connectedSince, 0);
    EXPECT_TRUE(idle.command.empty());
    EXPECT_FALSE(idle.transfer);

    activity.SetCommand("RETR /pub/f.bin");
    activity.BeginTransfer(TransferDirection::Download, "/pub/f.bin", true, false);
    // What a step does, and where the transfer stands after it (rate in
    // bytes per second).
    struct Step {
        const char* what;
        std::function<void()> step;
        uint64_t done;
        bool totalKnown;
        uint64_t rate;
    };
    const std::vector<Step> steps = {
        {"begun, its data connection on the way", [] {}, 0, false, 0},
        {"opened at a REST offset", [&] { activity.SetExtent(1000, 11000, true); }, 1000, true, 0},
        {"first second: the average", [&] { now = 1000; activity.Progress(3000); }, 3000, true, 2000},
        {"the meter's first sample", [&] { now = 2000; activity.Progress(7000); }, 7000, true, 3000},
        {"the next sample", [&] { now = 4000; activity.Progress(9000); }, 9000, true, 1000},
        {"standing still, not yet for long", [&] { now = 4000 + CConnectionActivity::kStandstillMs; }, 9000, true,
         1000},
        {"standing still for long", [&] { now = 4001 + CConnectionActivity::kStandstillMs; }, 9000, true, 0},
        // Sampled over the whole time since the last sample.
        {"moving again", [&] { now = 14000; activity.Progress(11000); }, 11000, true, 200},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.step();
        const CActivitySnapshot seen = activity.Snapshot();
        EXPECT_EQ(seen.command, "RETR /pub/f.bin");
        ASSERT_TRUE(seen.transfer);
        EXPECT_EQ(seen.transfer->file, "/pub/f.bin");
        EXPECT_TRUE(seen.transfer->secure);
        EXPECT_FALSE(seen.transfer->compressed);
        EXPECT_EQ(seen.transfer->bytesDone, s.done);
        EXPECT_EQ(seen.transfer->totalKnown, s.totalKnown);
        EXPECT_EQ(seen.transfer->bytesTotal, s.totalKnown ? 11000u : 0u);
        EXPECT_EQ(seen.transfer->rate, s.rate);
    }

    activity.EndTransfer();
    EXPECT_FALSE(activity.Snapshot().transfer);
    // What a record reports after the end changes nothing.
    activity.SetExtent(0, 5, true);
    activity.Progress(5);
    EXPECT_FALSE(activity.Snapshot().transfer);
    activity.EndTransfer();
    EXPECT_EQ(activity.Snapshot().command, "RETR /pub/f.bin");
}

TEST(ConnectionActivityTest, AListingPassesItsBytesOnAtMostOnceASecond) {
    int64_t now = 50000;
    CConnectionActivity activity([&] { return now; });
    activity.BeginTransfer(TransferDirection::Listing, "/pub", false, true);
    struct Step {
        int64_t at;
        uint64_t sent;
        uint64_t shown;
    } steps[] = {
        {50000, 100, 0},
        {50999, 100, 0},
        {51000, 50, 250},
        {51500, 4000, 250},
        {52000, 1, 4251},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        now = s.at;
        activity.Advance(s.sent);
        const CActivitySnapshot seen = activity.Snapshot();
        ASSERT_TRUE(seen.transfer);
        EXPECT_EQ(seen.transfer->direction, TransferDirection::Listing);
        EXPECT_TRUE(seen.transfer->compressed);
        EXPECT_FALSE(seen.transfer->totalKnown);
        EXPECT_EQ(seen.transfer->bytesDone, s.shown);
    }
    // The next transfer starts from nothing.
    activity.EndTransfer();
    activity.BeginTransfer(TransferDirection::Upload, "/in/u.bin", false, false);
    now += 1000;
    activity.Advance(10);
    ASSERT_TRUE(activity.Snapshot().transfer);
    EXPECT_EQ(activity.Snapshot().transfer->bytesDone, 10u);
}

}  // namespace
