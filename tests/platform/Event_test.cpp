// The event's two faces, the in-memory answer of IsSet and the descriptor a
// poll set watches, agree after every Set and Reset, also when other threads
// set and reset it.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/Event.h"

namespace {

bool Readable(const CEvent& event) {
    pollfd p = {event.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(EventTest, IsSetAndTheDescriptorAgree) {
    struct Case {
        bool initiallySet;
        std::string steps;  // S: Set, R: Reset
        bool set;
    } cases[] = {{false, "", false}, {true, "", true},     {false, "S", true},   {false, "SS", true},
                 {true, "R", false}, {false, "SR", false}, {false, "SRS", true}, {true, "RR", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.initiallySet ? "set, then " : "clear, then ") + c.steps);
        CEvent event(c.initiallySet);
        for (char step : c.steps) step == 'S' ? event.Set() : event.Reset();
        EXPECT_EQ(event.IsSet(), c.set);
        EXPECT_EQ(Readable(event), c.set);
        EXPECT_EQ(event.Wait(0), c.set);
    }
}

TEST(EventTest, AThreadThatSeesTheDescriptorReadableFindsItSet) {
    CEvent event;
    std::atomic<bool> mismatch{false};
    std::thread watcher([&] {
        pollfd p = {event.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1 && !event.IsSet()) mismatch = true;
    });
    event.Set();
    watcher.join();
    EXPECT_FALSE(mismatch.load());

    // Threads setting and resetting at once leave both faces in agreement.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&event, t] {
            for (int i = 0; i < 2000; ++i) (i + t) % 2 ? event.Set() : event.Reset();
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(event.IsSet(), Readable(event));
}

}  // namespace
