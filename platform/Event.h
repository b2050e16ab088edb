// A manual-reset event that can be waited on together with sockets.
//
// Backed by an eventfd: the descriptor is readable exactly while the event is
// set, so it can sit in a poll or epoll set next to sockets. Set and Reset may
// be called from any thread.
#pragma once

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
};
