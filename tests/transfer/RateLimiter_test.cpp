// The token bucket of the speed limits, on a clock the test moves: how long a
// transfer waits after each step, and that a wait ends when the transfer is
// stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Event.h"
#include "transfer/RateLimiter.h"

namespace {

using namespace std::chrono_literals;
using Clock = CRateLimiter::Clock;

constexpr uint64_t kRate = 1 << 20;  // 1 MiB/s: the bucket holds 128 KiB

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

// Steps of (time since the start, bytes moved) and the wait each must end
// with, in whole milliseconds.
TEST(RateLimiterTest, WaitsOnlyForWhatWentAheadOfTheRate) {
    struct Step {
        int64_t atMs;
        uint64_t bytes;
        int64_t waitMs;
    };
    struct Case {
        const char* name;
        uint64_t rate;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no limit", 0, {{0, 100u << 20, 0}, {0, 100u << 20, 0}}},
        {"within the full bucket", kRate, {{0, 64 << 10, 0}, {0, 64 << 10, 0}}},
        {"beyond the bucket", kRate, {{0, 128 << 10, 0}, {0, 512 << 10, 500}}},
        {"a wait refills what it owed", kRate, {{0, 640 << 10, 500}, {500, 1 << 20, 1000}}},
        {"idle time refills only the bucket", kRate, {{0, 128 << 10, 0}, {10000, 256 << 10, 125}}},
        {"one second at the rate", kRate,
         {{0, 128 << 10, 0}, {0, 256 << 10, 250}, {250, 256 << 10, 250}, {500, 256 << 10, 250}, {750, 256 << 10, 250}}},
    };
    for (const Case& c : cases) {
        const Clock::time_point start{};
        CRateLimiter limiter(c.rate, start);
        EXPECT_EQ(limiter.IsLimited(), c.rate != 0) << c.name;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            const int64_t wait = Ms(limiter.Take(step.bytes, start + std::chrono::milliseconds(step.atMs)));
            EXPECT_NEAR(wait, step.waitMs, 1) << c.name << ", step " << i;
        }
    }
}

TEST(RateLimiterTest, StepsFitTheBucket) {
    EXPECT_EQ(CRateLimiter(0).StepLimit(4u << 20), 4u << 20) << "no limit";
    EXPECT_EQ(CRateLimiter(kRate).StepLimit(4u << 20), 128u << 10);
    EXPECT_EQ(CRateLimiter(kRate).StepLimit(1000), 1000u);
    EXPECT_EQ(CRateLimiter(1024).StepLimit(1u << 20), 64u << 10) << "never less than one loop buffer";
    EXPECT_EQ(CRateLimiter::FromKiBPerSecond(2048), 2u << 20);
    EXPECT_EQ(CRateLimiter::FromKiBPerSecond(0), 0u);
    EXPECT_EQ(CRateLimiter::FromKiBPerSecond(-5), 0u) << "a negative value is no limit";
}

// A transfer that waits for its limit still ends at once when stopped. The
// wait would last some 100 s; the stop comes after 50 ms.
TEST(RateLimiterTest, AStopEndsTheWait) {
    CEvent stop(false);
    CRateLimiter limiter(1024);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.Set();
    });
    const auto started = Clock::now();
    EXPECT_FALSE(limiter.Pace(100u << 10, stop, nullptr)) << "the wait was cut short";
    stopper.join();
    EXPECT_LT(Clock::now() - started, 60s) << "it did not wait for the limit";

    CEvent never(false);
    CRateLimiter unlimited(0);
    EXPECT_TRUE(unlimited.Pace(100u << 20, never, nullptr));
}
