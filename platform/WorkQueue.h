// Cross-thread work for a thread that waits: the counterpart of queued
// asynchronous procedure calls.
//
// A CWorkQueue belongs to one thread (its owner), which runs the queued work,
// in the order it was posted, whenever it waits "alertably" (WaitAlertable, or
// the socket wait loop, which watches Fd()). Any thread may Post. A thread
// becomes the owner of a queue with SetCurrent; the thread objects of the
// program do that at the top of their run routine, so work may be posted to a
// thread before it has started.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Event.h"

class CWorkQueue {
public:
    using Work = std::function<void()>;

    CWorkQueue() = default;
    CWorkQueue(const CWorkQueue&) = delete;
    CWorkQueue& operator=(const CWorkQueue&) = delete;

    // Queues work for the owner thread. Never blocks for long. Returns false
    // (and destroys `work`) when the queue has been closed.
    bool Post(Work work);

    // Runs every queued item, oldest first, including items posted while it
    // runs. Owner thread only. Returns how many items ran.
    size_t RunPending();

    // Readable while work is pending.
    int Fd() const { return m_signal.Fd(); }

    // Refuses further posts and destroys the items still queued.
    void Close();

    // The calling thread's queue, or null when it has none.
    static CWorkQueue* Current();
    // Makes `queue` the calling thread's queue (held until replaced or the
    // thread ends); null removes it.
    static void SetCurrent(std::shared_ptr<CWorkQueue> queue);

private:
    std::mutex m_lock;
    std::deque<Work> m_items;  // guarded by m_lock
    bool m_closed = false;     // guarded by m_lock
    CEvent m_signal;           // set while m_items is not empty
};

// Waits until one of `fds` is readable or the time-out (milliseconds, -1 for
// none) passes. Work queued to the calling thread's CWorkQueue runs inside the
// wait, in order, after which the wait resumes (the time-out is not restarted).
// Returns the index of a readable descriptor, -1 on time-out, -2 on failure.
int WaitAlertable(const int* fds, size_t count, int timeoutMs);
