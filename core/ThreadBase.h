// The base of the server's long-lived threads (listener, connection, admin).
//
// A thread object exists before its thread: construct it, Create it (the
// thread starts suspended and runs nothing of the object's until Resume), set
// it up, Resume it. The thread runs Run and ends when Run returns; Run's
// result becomes the exit code. Each thread also gets a CWorkQueue, installed
// as its current queue before Run, so that other threads can QueueApc work to
// it; the work runs on that thread, in queue order, whenever it waits
// alertably (WaitAlertable or the socket wait loop).
//
// Ownership: the object belongs to whoever created it, who deletes it only
// after its thread has ended (WaitForExit returned true) and never from the
// thread itself. The destructor releases a thread that was never resumed;
// meeting a thread that still runs, it logs the fault and waits for the end,
// because destroying the object under a running thread would be worse (see
// ReleaseThread).
//
// Threads: Create and the destructor from the owner's thread; Resume,
// IsRunning, WaitForExit, the getters and QueueApc from any thread; Run,
// Finish and SetExitCode on the object's own thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/WorkQueue.h"

class CThreadBase {
public:
    // Priorities are accepted for the callers' sake; threads on Linux all run
    // at the normal priority.
    enum : int { kPriorityNormal = 0 };
    // What Resume returns when there is no suspended or running thread.
    static constexpr int kResumeFailed = -1;

    CThreadBase();
    virtual ~CThreadBase();
    CThreadBase(const CThreadBase&) = delete;
    CThreadBase& operator=(const CThreadBase&) = delete;

    // Starts a suspended thread that will call Run once resumed. An earlier
    // thread of this object that has ended is released first and the exit
    // code returns to 0. Returns false when no thread was created (also while
    // an earlier thread has not ended yet).
    virtual bool Create(int priority = kPriorityNormal);
    // The end of a run: returns the exit code. Subclasses release their own
    // resources first.
    virtual int Finish();
    // The thread's body. The base version returns Finish().
    virtual int Run();

    // Lets a suspended thread run. Returns the previous suspend count: 1 when
    // the thread was suspended, 0 when it already ran, kResumeFailed when
    // there is no live thread.
    int Resume();
    // The thread exists and has not ended (a suspended thread counts).
    bool IsRunning() const;
    // Waits up to `timeoutMs` (-1: no limit) for the thread to end. Returns
    // whether it has ended (true when there is no thread).
    bool WaitForExit(int timeoutMs);

    // The pthread handle; 0 when there is no thread (none created yet, or the
    // ended thread has been joined by WaitForExit).
    pthread_t GetHandle() const;
    // The kernel thread id, 0 when no thread was created.
    uint32_t GetThreadId() const { return m_threadId.load(); }
    int GetExitCode() const { return m_exitCode.load(); }

    // Queues `work` to run on this object's thread while it waits alertably.
    // Returns false (destroying `work`) when there is no thread or it has
    // ended; work still queued when the thread ends is destroyed unrun.
    bool QueueApc(CWorkQueue::Work work);

    // Names the calling thread for debuggers (cut to 15 characters).
    static void SetCurrentThreadName(const char* name);

protected:
    void SetExitCode(int code) { m_exitCode.store(code); }
    // Lets a thread that was never resumed end without running, waits for a
    // running one (logging the owner's fault) and joins. A subclass whose Run
    // uses the subclass's members calls it first thing in its destructor, so
    // that those members outlive the thread.
    void ReleaseThread();

private:
    enum class State { None, Suspended, Running, Ended };

    void ThreadMain(std::shared_ptr<CWorkQueue> queue);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    State m_state = State::None;             // guarded by m_lock
    bool m_cancelled = false;                // guarded by m_lock: release without running
    std::thread m_thread;                    // guarded by m_lock
    std::shared_ptr<CWorkQueue> m_queue;     // guarded by m_lock
    std::atomic<uint32_t> m_threadId{0};
    std::atomic<int> m_exitCode{0};
};
