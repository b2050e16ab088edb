// The command queue and the headless main loop: direct calls on the main
// thread, copies delivered in order from other threads, the timer, Quit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "platform/WorkQueue.h"
#include "platform/posix/HeadlessMainLoop.h"

namespace {

// Ends a main loop that has not ended by itself within the time given, so a
// broken delivery fails the test instead of hanging it.
class CWatchdog {
public:
    // The lambda waits on m_done for up to timeoutMs; a false return means the time ran out, so it
    // records that in m_fired before calling Quit. The loop passed in must outlive the watchdog,
    // which is why each test puts the watchdog in an inner block that ends before the loop goes
    // away.
    CWatchdog(IMainLoop& loop, int timeoutMs)
        : m_thread([this, &loop, timeoutMs] {
              if (!m_done.Wait(timeoutMs)) {
                  m_fired = true;
                  loop.Quit();
              }
          }) {}
    // Setting m_done wakes a thread that is still waiting, so the join returns at once when the
    // loop ended in time instead of waiting out the full timeout.
    ~CWatchdog() {
        m_done.Set();
        m_thread.join();
    }
    bool Fired() const { return m_fired; }

private:
    CEvent m_done;
    std::atomic<bool> m_fired{false};
    // Declared after m_done and m_fired, so both exist before the thread starts and uses them;
    // moving this member above them would let the thread touch unbuilt members.
    std::thread m_thread;
};

// A message that counts the live objects of its class.
class CCountedMsg : public CTimerMsg {
public:
    // Rises with every construction, copies included, and falls with every destruction, so it
    // gives the number of these messages still alive; the handler-failure test reads it.
    static std::atomic<int> s_alive;
    CCountedMsg() { ++s_alive; }
    // Copies count too, so any copy made on the way to delivery keeps the tally balanced.
    CCountedMsg(const CCountedMsg& other) : CTimerMsg(other) { ++s_alive; }
    ~CCountedMsg() override { --s_alive; }
};
std::atomic<int> CCountedMsg::s_alive{0};

TEST(CommandQueue, PostOnTheMainThreadCallsTheHandlerWithTheOriginal) {
    CHeadlessMainLoop loop;
    std::vector<const CComMsg*> delivered;
    loop.SetMessageHandler([&](CComMsg& m) { delivered.push_back(&m); });

    CCommandQueue queue;
    std::vector<const CComMsg*> handled;
    // The thread id given here is the one the queue treats as the main thread; Post on that thread
    // calls the last argument directly.
    ASSERT_TRUE(queue.Initialize(&loop, std::this_thread::get_id(), [&](const CComMsg& m) { handled.push_back(&m); }));

    CRemoveUserMsg message(5, 2);
    EXPECT_TRUE(queue.Post(message));
    ASSERT_EQ(handled.size(), 1u) << "the handler ran before Post returned";
    // Pointer equality is what proves the handler got the caller's object itself.
    EXPECT_EQ(handled[0], &message) << "no copy is made on the main thread";

    // Even a kind that has no copy reaches the handler on the main thread.
    CLogInfoMsg line(1, "text", 1);
    // Contrast with KindWithoutACopyIsNotDelivered, where the same kind posted from another thread
    // is refused.
    EXPECT_TRUE(queue.Post(line));
    EXPECT_EQ(handled.size(), 2u);

    // Nothing went through the main loop.
    loop.Quit();
    // Quit before Run makes Run return promptly (see QuitFromAnotherThreadAndBeforeRun), so the
    // loop gets its turn without the test hanging.
    loop.Run();
    EXPECT_TRUE(delivered.empty());
}

TEST(CommandQueue, OtherThreadsDeliverCopiesOnTheMainThreadInOrderPerSender) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 250;
    CHeadlessMainLoop loop;
    const std::thread::id mainThread = std::this_thread::get_id();

    std::vector<CLastCommandMsg> received;
    bool offMainThread = false;
    loop.SetMessageHandler([&](CComMsg& m) {
        // The result is recorded rather than asserted here and checked after Run returns.
        if (std::this_thread::get_id() != mainThread) offMainThread = true;
        auto* command = dynamic_cast<CLastCommandMsg*>(&m);
        // An ASSERT inside the lambda only returns from the lambda; the test goes on, and the
        // final counts report the failure.
        ASSERT_NE(command, nullptr);
        // A copy is kept because the loop owns the delivered message and destroys it after
        // handling, as the handler-failure test shows.
        received.push_back(*command);
        // Quits on the last message: 4 senders times 250 gives 1000.
        if (received.size() == size_t(kSenders * kPerSender)) loop.Quit();
    });

    CCommandQueue queue;
    bool directCall = false;
    // Every post here comes from another thread, so this handler must stay unused.
    queue.Initialize(&loop, mainThread, [&](const CComMsg&) { directCall = true; });

    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kPerSender; ++i) {
                // The message lives on the sender's stack only for the call:
                // what arrives must be a copy.
                CLastCommandMsg message(s, std::to_string(i));
                // Post reports a refusal by returning false; any refusal would also leave the
                // receive count short, and the watchdog would end the loop.
                if (!queue.Post(message)) ++refused;
            }
        });
    }
    {
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        EXPECT_FALSE(watchdog.Fired()) << "only " << received.size() << " messages arrived";
    }
    // The senders have finished posting once all 1000 messages arrived, but each std::thread must
    // still be joined before it is destroyed.
    for (auto& t : senders) t.join();

    EXPECT_EQ(refused.load(), 0);
    EXPECT_FALSE(directCall) << "the direct handler is for the main thread's own posts";
    EXPECT_FALSE(offMainThread);
    ASSERT_EQ(received.size(), size_t(kSenders * kPerSender));
    // next maps each connection id to the number it must see next, so order is checked per sender
    // while interleaving between senders is free; sender 2, for example, must deliver "0", "1",
    // "2" and so on in that order.
    std::map<int, int> next;
    for (const auto& m : received) {
        EXPECT_EQ(m.command, std::to_string(next[m.GetConnectionId()])) << "sender " << m.GetConnectionId();
        ++next[m.GetConnectionId()];
    }
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kPerSender);
}

// Reporting messages (a connection's last command, a statistic) may be
// gathered before the loop wakes, but none is left behind: a lone one still
// arrives, the loop gathers again after it went back to sleep, and a message
// that cannot wait brings the gathered ones with it, in posting order.
TEST(CommandQueue, GatheredReportsArriveAloneAndAheadOfStateChanges) {
    CHeadlessMainLoop loop;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<int32_t> kinds;
    // The lock guards kinds, which the sender thread reads through waitFor while the handler
    // appends on the main thread.
    loop.SetMessageHandler([&](CComMsg& m) {
        std::lock_guard<std::mutex> guard(lock);
        kinds.push_back(m.GetKind());
        arrived.notify_all();
        if (m.GetKind() == CRemoveUserMsg::kKind) loop.Quit();
    });
    CCommandQueue queue;
    // With a null direct handler the test relies on every post coming from the sender thread.
    queue.Initialize(&loop, std::this_thread::get_id(), nullptr);
    // These checks pin down which kinds the queue may gather (a last command, a statistic) and
    // which it may not (removing or inserting a user).
    ASSERT_TRUE(CLastCommandMsg(1, "NOOP").CanWait());
    ASSERT_TRUE(CModifyStatMsg(1, 0, 1).CanWait());
    ASSERT_FALSE(CRemoveUserMsg(1, 1).CanWait());
    ASSERT_FALSE(CInsertUserMsg().CanWait());

    // Blocks the sender until count messages have arrived, for at most 5 seconds; on a timeout it
    // returns false, the sender gives up, and the watchdog ends the loop.
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(5), [&] { return kinds.size() >= count; });
    };
    std::thread sender([&] {
        // Alone, twice: each must arrive although nothing else wakes the loop.
        queue.Post(CLastCommandMsg(1, "NOOP"));
        // Waiting for delivery lets the loop go back to sleep, so the next lone report tests
        // gathering after a sleep and not within the same wake-up.
        if (!waitFor(1)) return;
        queue.Post(CModifyStatMsg(1, 0, 1));
        if (!waitFor(2)) return;
        // Gathered, then a message that cannot wait.
        queue.Post(CLastCommandMsg(1, "RETR a"));
        queue.Post(CEndTransferMsg(1));
        queue.Post(CRemoveUserMsg(1, 1));
    });
    {
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        EXPECT_FALSE(watchdog.Fired()) << "only " << kinds.size() << " messages arrived";
    }
    sender.join();
    // The expected order is the posting order: the gathered command arrives ahead of the transfer
    // end and the user removal.
    EXPECT_EQ(kinds, (std::vector<int32_t>{CLastCommandMsg::kKind, CModifyStatMsg::kKind, CLastCommandMsg::kKind,
                                           CEndTransferMsg::kKind, CRemoveUserMsg::kKind}));
}

TEST(CommandQueue, KindWithoutACopyIsNotDelivered) {
    CHeadlessMainLoop loop;
    std::vector<int32_t> kinds;
    loop.SetMessageHandler([&](CComMsg& m) {
        kinds.push_back(m.GetKind());
        if (m.GetKind() == CTimerMsg::kKind) loop.Quit();
    });
    CCommandQueue queue;
    queue.Initialize(&loop, std::this_thread::get_id(), nullptr);

    // Only the sender thread writes results; it is read after join.
    std::vector<bool> results;
    std::thread sender([&] {
        results.push_back(queue.Post(CLogInfoMsg(1, "line", 1)));
        results.push_back(queue.Post(CNewWANAddressMsg("203.0.113.9", 0)));
        results.push_back(queue.Post(CListenerThreadMsg(3, 0, nullptr)));
        // Messages from one sender arrive in order, so when the timer message arrives alone, the
        // earlier ones were refused, not merely late.
        results.push_back(queue.Post(CTimerMsg()));  // marks the end
    });
    {
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        EXPECT_FALSE(watchdog.Fired());
    }
    sender.join();
    EXPECT_EQ(kinds, std::vector<int32_t>{CTimerMsg::kKind});
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, true}));
}

TEST(CommandQueue, UninitialisedQueueDropsMessages) {
    CCommandQueue queue;
    bool result = true;
    // Before Initialize there is no loop to deliver through, so a post from another thread returns
    // false.
    std::thread sender([&] { result = queue.Post(CRemoveUserMsg(1, 1)); });
    sender.join();
    EXPECT_FALSE(result);
    // The posting thread gets false too, since no main thread or direct handler has been set.
    EXPECT_FALSE(queue.Post(CRemoveUserMsg(1, 1)));

    EXPECT_EQ(GetCommandQueue(), GetCommandQueue()) << "one queue per process";
}

TEST(HeadlessMainLoop, TimerTicksOnTheMainThreadUntilCancelled) {
    CHeadlessMainLoop loop;
    const std::thread::id mainThread = std::this_thread::get_id();
    int ticks = 0;
    bool offMainThread = false;
    const int64_t start = platform::MonotonicMs();
    int64_t firstTick = 0;
    // The check further down allows the first tick 5 ms less than the 50 given here, since the
    // test reads its 45 ms floor off the same monotonic clock.
    ASSERT_TRUE(loop.SetTimer(50, 10, [&] {
        if (std::this_thread::get_id() != mainThread) offMainThread = true;
        // ticks++ == 0 holds only on the first call, so firstTick is the time of the first tick.
        if (ticks++ == 0) firstTick = platform::MonotonicMs();
        // Cancelling before quitting stops any further tick, which keeps the final count at
        // exactly 3.
        if (ticks == 3) {
            loop.CancelTimer();
            loop.Quit();
        }
    }));
    {
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        EXPECT_FALSE(watchdog.Fired());
    }
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(offMainThread);
    EXPECT_GE(firstTick - start, 45) << "the first tick waits for the first interval";
}

TEST(HeadlessMainLoop, QuitFromAnotherThreadAndBeforeRun) {
    {
        CHeadlessMainLoop loop;
        loop.Quit();
        const int64_t start = platform::MonotonicMs();
        EXPECT_EQ(loop.Run(), 0);
        EXPECT_LT(platform::MonotonicMs() - start, 2000) << "a Quit before Run is not lost";
    }
    {
        CHeadlessMainLoop loop;
        std::thread quitter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Quit from a thread other than the one in Run must wake the loop; the 50 ms sleep
            // lets Run start first.
            loop.Quit();
        });
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        quitter.join();
        EXPECT_FALSE(watchdog.Fired());
    }
}

TEST(HeadlessMainLoop, HandlerFailureDoesNotEndTheLoopAndNoMessageLeaks) {
    // Starting from zero means every later count belongs to this test alone.
    ASSERT_EQ(CCountedMsg::s_alive.load(), 0);
    {
        CHeadlessMainLoop loop;
        int handled = 0;
        loop.SetMessageHandler([&](CComMsg&) {
            // The first call throws; the loop must survive it and go on to the second message.
            if (++handled == 1) throw std::runtime_error("bad message");
            // The second call quits, so the third message is still queued when Run returns.
            loop.Quit();
        });
        EXPECT_TRUE(loop.PostMessage(std::make_unique<CCountedMsg>()));
        EXPECT_TRUE(loop.PostMessage(std::make_unique<CCountedMsg>()));
        EXPECT_TRUE(loop.PostMessage(std::make_unique<CCountedMsg>()));  // never handled: Quit comes first
        {
            CWatchdog watchdog(loop, 10000);
            loop.Run();
            EXPECT_FALSE(watchdog.Fired());
        }
        EXPECT_EQ(handled, 2);
        // The one survivor is the unhandled third message; the first two, including the one whose
        // handler threw, are already gone.
        EXPECT_EQ(CCountedMsg::s_alive.load(), 1) << "handled messages are destroyed after handling";
        EXPECT_FALSE(loop.PostMessage(std::make_unique<CCountedMsg>())) << "a loop that quit takes no more";
        EXPECT_EQ(CCountedMsg::s_alive.load(), 1) << "a refused message is destroyed";
    }
    // Destroying the loop destroys the third message it still held.
    EXPECT_EQ(CCountedMsg::s_alive.load(), 0) << "messages left in the loop die with it";
}

TEST(HeadlessMainLoop, WorkQueuedToTheMainThreadRunsInsideRun) {
    auto mainQueue = std::make_shared<CWorkQueue>();
    // The main thread's work queue is set before the loop is built and cleared at the end, so no
    // later test sees it.
    CWorkQueue::SetCurrent(mainQueue);
    CHeadlessMainLoop loop;
    const std::thread::id mainThread = std::this_thread::get_id();
    bool ranOnMain = false;
    std::thread poster([&] {
        // Work posted from another thread must run on the main thread while Run is active; it also
        // ends the loop.
        mainQueue->Post([&] {
            ranOnMain = std::this_thread::get_id() == mainThread;
            loop.Quit();
        });
    });
    {
        CWatchdog watchdog(loop, 10000);
        loop.Run();
        EXPECT_FALSE(watchdog.Fired());
    }
    poster.join();
    CWorkQueue::SetCurrent(nullptr);
    EXPECT_TRUE(ranOnMain);
}

}  // namespace
