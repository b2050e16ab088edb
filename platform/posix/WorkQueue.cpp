/*
 * A queue of callbacks that any thread may post to, and a poll-based wait that runs those
 * callbacks while it waits. Post and RunPending share the item list and the closed flag under one
 * mutex, and m_signal is set while items wait. This lets a thread blocked in WaitAlertable on the
 * queue's Fd wake when work arrives. A thread's waits service a queue only after SetCurrent has
 * been called on that thread.
 */
#include "platform/WorkQueue.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <vector>

#include "platform/Time.h"

namespace {
// Each thread has its own current queue, and the shared_ptr keeps that queue alive while it is
// current.
thread_local std::shared_ptr<CWorkQueue> t_currentQueue;
}

bool CWorkQueue::Post(Work work) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closed) return false;
    m_items.push_back(std::move(work));
    m_signal.Set();
    return true;
}

size_t CWorkQueue::RunPending() {
    size_t count = 0;
    for (;;) {
        Work work;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_items.empty()) {
                // The reset happens under the lock while the list is empty, so a later Post sets
                // the signal again and is not missed.
                m_signal.Reset();
                return count;
            }
            work = std::move(m_items.front());
            m_items.pop_front();
        }
        // The item runs outside the lock, so it may Post to this same queue, and anything it posts
        // is picked up by this same call.
        if (work) work();
        ++count;
    }
}

void CWorkQueue::Close() {
    std::deque<Work> dropped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closed = true;
        dropped.swap(m_items);
        m_signal.Reset();
    }
    // `dropped` is destroyed outside the lock: destroying an item may post.
}

CWorkQueue* CWorkQueue::Current() { return t_currentQueue.get(); }

void CWorkQueue::SetCurrent(std::shared_ptr<CWorkQueue> queue) { t_currentQueue = std::move(queue); }

int WaitAlertable(const int* fds, size_t count, int timeoutMs) {
    CWorkQueue* queue = CWorkQueue::Current();
    // The queue's descriptor, if any, goes last, so indices 0..count-1 still match fds.
    std::vector<struct pollfd> polls(count + (queue ? 1 : 0));
    for (size_t i = 0; i < count; ++i) polls[i] = {fds[i], POLLIN, 0};
    if (queue) polls[count] = {queue->Fd(), POLLIN, 0};

    // A negative timeout means wait forever. Otherwise the remaining time is recomputed from the
    // deadline on each pass, so queued work or EINTR does not lengthen the total wait; after 30 ms
    // of a 100 ms wait, 70 is left.
    const int64_t deadline = timeoutMs < 0 ? -1 : platform::MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - platform::MonotonicMs()));
        // Returns the index of the ready descriptor, -1 on timeout, and -2 when poll fails or a
        // descriptor is invalid.
        int rc = ::poll(polls.data(), polls.size(), wait);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        if (rc == 0) return -1;
        for (size_t i = 0; i < count; ++i) {
            if (polls[i].revents & (POLLIN | POLLERR | POLLHUP)) return static_cast<int>(i);
            if (polls[i].revents & POLLNVAL) return -2;
        }
        if (queue && polls[count].revents) queue->RunPending();
    }
}
