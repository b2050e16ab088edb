// The thread base: suspended start, exit codes, waiting, re-creation, work
// queued to a thread, release of a thread that never ran.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ThreadBase.h"
#include "platform/Event.h"
#include "platform/Time.h"
#include "platform/WorkQueue.h"

namespace {

// A thread whose body is given by the test.
class CTestThread : public CThreadBase {
public:
    // Run counts itself, then hands over to the body the test supplies.
    explicit CTestThread(std::function<int(CTestThread&)> body) : m_body(std::move(body)) {}
    // Releasing here deals with the thread before runs and m_body, which Run uses, are destroyed.
    // The base destructor would run only after those members are gone.
    ~CTestThread() override { ReleaseThread(); }
    int Run() override {
        runs++;
        return m_body(*this);
    }
    using CThreadBase::Finish;
    using CThreadBase::SetExitCode;

    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> runs{0};

private:
    std::function<int(CTestThread&)> m_body;
};

TEST(ThreadBase, CreatedSuspendedAndResumedOnce) {
    std::atomic<uint32_t> seenId{0};
    CTestThread thread([&](CTestThread& self) {
        seenId = self.GetThreadId();
        self.SetExitCode(7);
        return self.Finish();
    });
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetHandle(), pthread_t(0));
    // Before Create there is no thread, so Resume reports failure.
    EXPECT_EQ(thread.Resume(), CThreadBase::kResumeFailed) << "nothing to resume before Create";

    ASSERT_TRUE(thread.Create(CThreadBase::kPriorityNormal));
    EXPECT_NE(thread.GetThreadId(), 0u) << "the id is known when Create returns";
    EXPECT_NE(thread.GetHandle(), pthread_t(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Fifty milliseconds give a wrongly started body time to show itself.
    EXPECT_EQ(thread.runs.load(), 0) << "nothing runs before Resume";
    EXPECT_TRUE(thread.IsRunning()) << "a suspended thread is still active";
    EXPECT_FALSE(thread.WaitForExit(20));

    // Resume returns the suspend count held before the call, 1 here. A second call on a running
    // thread returns 0, as the next test checks.
    EXPECT_EQ(thread.Resume(), 1);
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.runs.load(), 1);
    EXPECT_EQ(thread.GetExitCode(), 7);
    // The id seen inside Run matches the id the creator got from Create.
    EXPECT_EQ(seenId.load(), thread.GetThreadId());
    EXPECT_EQ(thread.Resume(), CThreadBase::kResumeFailed) << "an ended thread cannot be resumed";
    // Waiting on an ended thread returns at once.
    EXPECT_TRUE(thread.WaitForExit(0));
}

TEST(ThreadBase, WaitForExitTimesOutWhileTheThreadRuns) {
    CEvent release;
    CTestThread thread([&](CTestThread& self) {
        // The body blocks on the event until the test sets it.
        release.Wait(10000);
        return self.Finish();
    });
    ASSERT_TRUE(thread.Create());
    ASSERT_EQ(thread.Resume(), 1);
    EXPECT_EQ(thread.Resume(), 0) << "a running thread has no suspend count left";
    const int64_t start = platform::MonotonicMs();
    EXPECT_FALSE(thread.WaitForExit(100));
    // Ten milliseconds below the timeout are allowed for clock rounding.
    EXPECT_GE(platform::MonotonicMs() - start, 90);
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.Create()) << "no second thread while the first runs";

    release.Set();
    // -1 waits without limit. The body never sets a code, so the exit code stays 0.
    EXPECT_TRUE(thread.WaitForExit(-1));
    EXPECT_EQ(thread.GetExitCode(), 0);
}

TEST(ThreadBase, CreateAfterTheEndStartsAFreshThreadWithExitCodeZero) {
    // These vectors are written only on the worker and read after WaitForExit returns.
    std::vector<int> codesAtStart;
    std::vector<uint32_t> ids;
    CTestThread thread([&](CTestThread& self) {
        codesAtStart.push_back(self.GetExitCode());
        ids.push_back(self.GetThreadId());
        // The first run ends with -6 and the second with 3, which tells the runs apart.
        self.SetExitCode(static_cast<int>(codesAtStart.size()) == 1 ? -6 : 3);
        return self.Finish();
    });
    ASSERT_TRUE(thread.Create());
    ASSERT_EQ(thread.Resume(), 1);
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_EQ(thread.GetExitCode(), -6);

    ASSERT_TRUE(thread.Create());
    EXPECT_EQ(thread.GetExitCode(), 0) << "re-creation resets the exit code";
    EXPECT_TRUE(thread.IsRunning());
    ASSERT_EQ(thread.Resume(), 1) << "the new thread starts suspended too";
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_EQ(thread.GetExitCode(), 3);
    // Both runs saw 0 at their start, so the first run's -6 did not carry into the second.
    EXPECT_EQ(codesAtStart, (std::vector<int>{0, 0}));
    ASSERT_EQ(ids.size(), 2u);
}

TEST(ThreadBase, ExceptionInRunEndsTheThreadWithMinusOne) {
    // An exception escaping Run ends only that thread, with exit code -1, and the test process
    // goes on.
    CTestThread thread([](CTestThread&) -> int { throw std::runtime_error("boom"); });
    ASSERT_TRUE(thread.Create());
    ASSERT_EQ(thread.Resume(), 1);
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_EQ(thread.GetExitCode(), -1);
}

TEST(ThreadBase, QueuedWorkRunsOnTheThreadInOrderWhileItWaits) {
    CEvent stop;
    std::thread::id workerId;
    std::vector<std::pair<int, std::thread::id>> ran;  // touched on the worker only, read after join
    CTestThread thread([&](CTestThread& self) {
        workerId = std::this_thread::get_id();
        // The worker waits on the event's descriptor, and queued items run on the worker during
        // this wait.
        const int fds[] = {stop.Fd()};
        // Every queued item runs inside this wait.
        if (WaitAlertable(fds, 1, 10000) != 0) self.SetExitCode(-1);
        return self.Finish();
    });
    EXPECT_FALSE(thread.QueueApc([] {})) << "no thread, no queue";
    ASSERT_TRUE(thread.Create());
    // Work may be queued before the thread is resumed.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(thread.QueueApc([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); }));
    ASSERT_EQ(thread.Resume(), 1);
    // A second thread queues items 50 to 99 and then one that sets the event. The wait therefore
    // ends only after every earlier item has run.
    std::thread other([&] {
        for (int i = 50; i < 100; ++i) thread.QueueApc([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
        thread.QueueApc([&] { stop.Set(); });
    });
    other.join();
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_EQ(thread.GetExitCode(), 0);

    // Ordering by index shows first-in, first-out across both queuing threads, and the recorded id
    // shows every item ran on the worker.
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(ran[i].first, i);
        EXPECT_EQ(ran[i].second, workerId);
    }
    EXPECT_FALSE(thread.QueueApc([] {})) << "an ended thread takes no more work";
}

TEST(ThreadBase, WorkLeftWhenTheThreadEndsIsDestroyedUnrun) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool ran = false;
    // Finish is reached without any alertable wait, so queued work never gets a turn.
    CTestThread thread([](CTestThread& self) { return self.Finish(); });  // never waits alertably
    ASSERT_TRUE(thread.Create());
    // Moving the token in leaves the queued item as its only owner.
    ASSERT_TRUE(thread.QueueApc([token = std::move(token), &ran] { ran = true; }));
    ASSERT_EQ(thread.Resume(), 1);
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired()) << "what the work held is released";
}

// The thread is created but never resumed.
TEST(ThreadBase, DeletingANeverResumedThreadReleasesItWithoutRunning) {
    std::atomic<int> runs{0};
    const int64_t start = platform::MonotonicMs();
    {
        CTestThread thread([&](CTestThread& self) {
            ++runs;
            return self.Finish();
        });
        // Leaving the scope destroys the object while its thread is still suspended.
        ASSERT_TRUE(thread.Create());
    }
    EXPECT_EQ(runs.load(), 0);
    // The two-second bound shows release does not wait for a run that never comes.
    EXPECT_LT(platform::MonotonicMs() - start, 2000);
}

TEST(ThreadBase, ThreadNamesAreCutToFifteenCharacters) {
    std::string seen;
    CTestThread thread([&](CTestThread& self) {
        // Linux holds thread names in 16 bytes including the terminator, so 15 characters remain.
        CThreadBase::SetCurrentThreadName("Listener Thread and more");
        char name[32] = {};
        // The name is read back from the system, so the check sees the cut the kernel actually
        // holds.
        pthread_getname_np(pthread_self(), name, sizeof(name));
        seen = name;
        return self.Finish();
    });
    ASSERT_TRUE(thread.Create());
    ASSERT_EQ(thread.Resume(), 1);
    ASSERT_TRUE(thread.WaitForExit(5000));
    EXPECT_EQ(seen, "Listener Thread");
}

}  // namespace
