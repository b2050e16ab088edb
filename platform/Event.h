// A manual-reset event that can be waited on together with sockets.
//
// Backed by an eventfd: the descriptor is readable exactly while the event is
// set, so it can sit in a poll or epoll set next to sockets. Set and Reset may
// be called from any thread.
//
// Whether the event is set is also kept in memory, so that IsSet, which
// sessions ask after every command and reply, costs no system call. The
// flag is raised before the descriptor becomes readable and lowered after it
// has been read, under one lock with them: a thread that saw the descriptor
// readable finds the flag raised, and the two never disagree once Set and
// Reset have returned.
#pragma once

#include <atomic>
#include <mutex>

class CEvent {
public:
    explicit CEvent(bool initiallySet = false);
    ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    // Signals the event; it stays signalled until Reset.
    void Set();
    // Clears the event.
    void Reset();
    // Whether the event is signalled now.
    bool IsSet() const;
    // Waits until the event is signalled or the time-out (milliseconds, -1 for
    // none) passes. Returns whether the event is signalled.
    bool Wait(int timeoutMs) const;
    // The descriptor to add to a poll or epoll set (readable while signalled).
    int Fd() const { return m_fd; }

private:
    int m_fd;
    std::atomic<bool> m_set;
    std::mutex m_change;  // one Set or Reset at a time, flag and descriptor together
};
