// The console's main loop: posted messages reach the GUI thread in posting
// order from any thread and are freed, the timer ticks on the GUI thread,
// and Quit ends Run (also before it).
#include "console/QtMainLoop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "console/ConsolePrompts.h"
#include "core/ComMsg.h"

namespace {

std::atomic<int> g_alive{0};

// A message that counts the instances alive.
class CCountedMsg : public CLogInfoMsg {
public:
    CCountedMsg(int32_t id, int32_t position) : CLogInfoMsg(id, "", 0), sequence(position) { ++g_alive; }
    ~CCountedMsg() override { --g_alive; }
    int32_t sequence;
};

// Quits `loop` after `ms` at the latest, so that no test can hang. The loop
// is the timer's context: a loop that is gone by then is not touched (a later
// test may still be running events).
void QuitAfter(CQtMainLoop& loop, int ms) {
    QTimer::singleShot(ms, &loop, [&loop] { loop.Quit(); });
}

TEST(QtMainLoop, MessagesFromManyThreadsArriveOnTheGuiThreadInPostingOrder) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    g_alive = 0;
    CQtMainLoop loop;
    std::vector<int> lastSeen(kThreads, -1);
    int handled = 0;
    bool outOfOrder = false;
    bool wrongThread = false;
    const auto guiThread = std::this_thread::get_id();
    loop.SetMessageHandler([&](CComMsg& message) {
        auto& counted = static_cast<CCountedMsg&>(message);
        const int thread = counted.GetConnectionId();
        if (counted.sequence != lastSeen[thread] + 1) outOfOrder = true;
        lastSeen[thread] = counted.sequence;
        if (std::this_thread::get_id() != guiThread) wrongThread = true;
        if (++handled == kThreads * kPerThread) loop.Quit();
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&loop, t] {
            for (int i = 0; i < kPerThread; ++i) loop.PostMessage(std::make_unique<CCountedMsg>(t, i));
        });
    }
    QuitAfter(loop, 20000);
    loop.Run();
    for (auto& poster : posters) poster.join();
    EXPECT_EQ(handled, kThreads * kPerThread);
    EXPECT_FALSE(outOfOrder);
    EXPECT_FALSE(wrongThread);
    EXPECT_EQ(g_alive.load(), 0) << "handled messages are freed";
}

TEST(QtMainLoop, TheObserverSeesEachMessageAfterTheHandler) {
    CQtMainLoop loop;
    std::vector<std::string> events;
    loop.SetMessageHandler([&](CComMsg& m) { events.push_back("handler " + std::to_string(m.GetConnectionId())); });
    loop.SetMessageObserver([&](const CComMsg& m) {
        events.push_back("observer " + std::to_string(m.GetConnectionId()));
        if (m.GetConnectionId() == 2) loop.Quit();
    });
    loop.PostMessage(std::make_unique<CCountedMsg>(1, 0));
    loop.PostMessage(std::make_unique<CCountedMsg>(2, 0));
    QuitAfter(loop, 10000);
    loop.Run();
    EXPECT_EQ(events, (std::vector<std::string>{"handler 1", "observer 1", "handler 2", "observer 2"}));
}

TEST(QtMainLoop, AThrowingHandlerDoesNotEndTheLoopOrLeakTheMessage) {
    g_alive = 0;
    CQtMainLoop loop;
    int handled = 0;
    loop.SetMessageHandler([&](CComMsg& m) {
        ++handled;
        if (m.GetConnectionId() == 1) throw std::runtime_error("bad message");
        loop.Quit();
    });
    loop.PostMessage(std::make_unique<CCountedMsg>(1, 0));
    loop.PostMessage(std::make_unique<CCountedMsg>(2, 0));
    QuitAfter(loop, 10000);
    loop.Run();
    EXPECT_EQ(handled, 2);
    EXPECT_EQ(g_alive.load(), 0);
}

TEST(QtMainLoop, MessagesStillQueuedAreFreedWithTheLoopAndPostsAfterQuitAreRefused) {
    g_alive = 0;
    {
        CQtMainLoop loop;
        loop.SetMessageHandler([](CComMsg&) {});
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(loop.PostMessage(std::make_unique<CCountedMsg>(0, i)));
        EXPECT_EQ(loop.PendingCount(), 5u);
        EXPECT_EQ(g_alive.load(), 5);
        loop.Quit();
        EXPECT_FALSE(loop.PostMessage(std::make_unique<CCountedMsg>(0, 5)));
        EXPECT_EQ(g_alive.load(), 5) << "a refused message is freed at once";
    }
    EXPECT_EQ(g_alive.load(), 0);
    // The queued drain call of the destroyed loop must not run.
    QCoreApplication::processEvents();
}

TEST(QtMainLoop, QuitBeforeRunMakesRunReturnAtOnce) {
    CQtMainLoop loop;
    loop.Quit();
    EXPECT_EQ(loop.Run(), 0);
}

TEST(QtMainLoop, TheTimerTicksOnTheGuiThreadUntilCancelled) {
    CQtMainLoop loop;
    const auto guiThread = std::this_thread::get_id();
    int ticks = 0;
    bool wrongThread = false;
    ASSERT_TRUE(loop.SetTimer(0, 10, [&] {
        if (std::this_thread::get_id() != guiThread) wrongThread = true;
        if (++ticks == 3) {
            loop.CancelTimer();
            // A tick after the cancel would show up before this quit.
            QTimer::singleShot(100, &loop, [&loop] { loop.Quit(); });
        }
    }));
    QuitAfter(loop, 10000);
    loop.Run();
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(wrongThread);
}

TEST(QtMainLoop, ATimerSetFromAnotherThreadRunsOnTheGuiThread) {
    CQtMainLoop loop;
    const auto guiThread = std::this_thread::get_id();
    bool ranOnGui = false;
    std::thread other([&] {
        EXPECT_TRUE(loop.SetTimer(0, 0, [&] {
            ranOnGui = std::this_thread::get_id() == guiThread;
            loop.Quit();
        }));
    });
    other.join();
    QuitAfter(loop, 10000);
    loop.Run();
    EXPECT_TRUE(ranOnGui);
}

TEST(QtMainLoop, AOneShotTimerRunsOnceAndNegativeTimesAreRefused) {
    CQtMainLoop loop;
    int ticks = 0;
    EXPECT_FALSE(loop.SetTimer(-1, 10, [] {}));
    EXPECT_FALSE(loop.SetTimer(0, -1, [] {}));
    ASSERT_TRUE(loop.SetTimer(5, 0, [&] { ++ticks; }));
    QuitAfter(loop, 200);
    loop.Run();
    EXPECT_EQ(ticks, 1);
}

// A stop request (SIGTERM) while a dialog waits for the operator: the dialog
// is cancelled so that the program can end, and later boxes answer by
// themselves with the answer that changes nothing - until the loop is gone.
TEST(QtMainLoop, QuittingCancelsTheOpenDialogAndLaterBoxesAnswerThemselves) {
    {
        CQtMainLoop loop;
        EXPECT_FALSE(CQtMainLoop::Quitting());
        QDialog dialog;
        QTimer::singleShot(50, &loop, [&loop] { loop.Quit(); });
        // Bounded: a dialog that is not cancelled is closed after 10 s and
        // the test fails on its result.
        QTimer::singleShot(10000, &dialog, [&dialog] { dialog.done(42); });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_TRUE(CQtMainLoop::Quitting());
        EXPECT_EQ(ShowMessage(nullptr, QMessageBox::Question, "Question", "Go on?", QMessageBox::Yes | QMessageBox::No),
                  QMessageBox::No);
        EXPECT_EQ(ShowMessage(nullptr, QMessageBox::Information, "Note", "Done."), QMessageBox::Ok);
        EXPECT_TRUE(AskForFile(nullptr, CFilePrompt{}).isEmpty());
        EXPECT_EQ(loop.Run(), 0);
    }
    EXPECT_FALSE(CQtMainLoop::Quitting());
}

}  // namespace
