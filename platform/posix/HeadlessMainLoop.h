// The main loop of the headless daemon: posted messages and the timer,
// without any window.
//
// Run waits with WaitAlertable on an eventfd for posted messages, a timerfd
// for the timer, a timerfd for messages that can wait (CLoopMessage::CanWait:
// they are handled at the latest kGatherMs after the first of them was posted,
// or at once with any message that cannot wait) and an eventfd for Quit, so work queued to the main thread's
// CWorkQueue (if it has one) runs inside the wait as well. The loop owns the
// messages posted to it until it has handled them; whatever is still queued
// when it is destroyed is destroyed with it. Exceptions thrown by the handler
// or the timer callback are logged and do not end the loop.
//
// A loop runs once: after Quit, Run returns at once and PostMessage refuses.
//
// Threads: see IMainLoop. Quit is async-signal-safe (an atomic store and an
// eventfd write).
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/Event.h"
#include "platform/MainLoop.h"

class CHeadlessMainLoop : public IMainLoop {
public:
    explicit CHeadlessMainLoop(MessageHandler handler = nullptr);
    ~CHeadlessMainLoop() override;
    CHeadlessMainLoop(const CHeadlessMainLoop&) = delete;
    CHeadlessMainLoop& operator=(const CHeadlessMainLoop&) = delete;

    // How long a message that can wait may wait for the loop to wake.
    static constexpr int kGatherMs = 20;

    void SetMessageHandler(MessageHandler handler) override;
    bool SetTimer(int firstMs, int intervalMs, TimerCallback callback) override;
    void CancelTimer() override;
    int Run() override;
    void Quit() override;

protected:
    bool Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) override;

private:
    struct Queued {
        std::unique_ptr<CLoopMessage> owner;
        CComMsg* message = nullptr;  // the same object, as the handler takes it
    };

    void DispatchMessages();
    void DispatchTimer();

    std::mutex m_lock;
    std::deque<Queued> m_messages;  // guarded by m_lock
    MessageHandler m_handler;       // guarded by m_lock
    TimerCallback m_timerCallback;  // guarded by m_lock
    CEvent m_pending;               // set while a message that cannot wait is queued
    bool m_woken = false;           // m_pending set and not yet served; guarded by m_lock
    bool m_gathering = false;       // m_gatherFd armed for messages that can wait; guarded by m_lock
    int m_gatherFd;                 // one-shot timer: when gathered messages are handled
    CEvent m_quitEvent;
    std::atomic<bool> m_quit{false};
    int m_timerFd;
};
