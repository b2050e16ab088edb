// The main loop of the desktop console: IMainLoop over the toolkit's event
// loop, so that the window and the controller share the GUI thread.
//
// Posted messages wait in a queue of their own and are drained by a queued
// call on the GUI thread, so they run in the order they were posted whatever
// thread posted them. The timer is a QTimer on the GUI thread; set or cancelled
// from another thread, the change is queued to the GUI thread. The loop owns
// each message until its handler (and then the observer, the window's view of
// the message) has run; whatever is still queued when the loop is destroyed
// is destroyed with it. Exceptions of the handlers are logged and do not end
// the loop.
//
// A loop runs once: after Quit, Run returns at once and PostMessage refuses.
//
// Threads: construct, run and destroy on the GUI thread (a QApplication must
// exist); PostMessage, SetTimer, CancelTimer and Quit from any thread.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/MainLoop.h"

class CQtMainLoop : public QObject, public IMainLoop {
public:
    // Runs on the GUI thread after the message handler, with the same message.
    using MessageObserver = std::function<void(const CComMsg& message)>;

    explicit CQtMainLoop(MessageHandler handler = nullptr);
    ~CQtMainLoop() override;
    CQtMainLoop(const CQtMainLoop&) = delete;
    CQtMainLoop& operator=(const CQtMainLoop&) = delete;

    void SetMessageHandler(MessageHandler handler) override;
    void SetMessageObserver(MessageObserver observer);
    bool SetTimer(int firstMs, int intervalMs, TimerCallback callback) override;
    void CancelTimer() override;
    int Run() override;
    void Quit() override;

    // Messages waiting to be handled (for tests and diagnostics).
    size_t PendingCount();

    // Whether a loop of this process has been asked to quit and still
    // exists: the program is ending, and nothing should wait for the
    // operator any more (message boxes answer by themselves).
    static bool Quitting();

protected:
    bool Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) override;

private:
    struct Queued {
        std::unique_ptr<CLoopMessage> owner;
        CComMsg* message = nullptr;  // the same object, as the handler takes it
    };

    void DispatchMessages();
    void DispatchTimer();
    void ArmTimer(int firstMs, int intervalMs, TimerCallback callback);
    bool OnGuiThread() const;
    // While the loop quits: a modal dialog that is open (the loop cannot end
    // before it does) is cancelled.
    void CloseModalDialogs();

    std::mutex m_lock;
    std::deque<Queued> m_messages;  // guarded by m_lock
    bool m_drainQueued = false;     // guarded by m_lock: a drain call is on its way
    MessageHandler m_handler;       // GUI thread, or guarded by m_lock
    MessageObserver m_observer;     // guarded by m_lock
    TimerCallback m_timerCallback;  // GUI thread only
    QTimer m_firstTick;
    QTimer m_timer;
    QTimer m_closeModals;
    int m_intervalMs = 0;
    QEventLoop m_loop;
    std::atomic<bool> m_quit{false};
};
