/*
 * Wraps a nonblocking eventfd as a manual-reset event. Set writes to the counter so the descriptor
 * polls readable, Reset drains the counter, and Wait polls for readability with an optional
 * timeout. m_set mirrors the state for IsSet, and Set and Reset update it under m_change so the
 * flag and the counter change together.
 */
#include "platform/Event.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/Time.h"

CEvent::CEvent(bool initiallySet)
    : m_fd(::eventfd(initiallySet ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)), m_set(initiallySet) {
    if (m_fd < 0) throw std::runtime_error("eventfd: " + platform::ErrorText(errno));
}

CEvent::~CEvent() {
    if (m_fd >= 0) ::close(m_fd);
}

void CEvent::Set() {
    std::lock_guard<std::mutex> guard(m_change);
    m_set.store(true);
    uint64_t one = 1;
    // Can only fail when the counter would overflow, which leaves it set anyway.
    ssize_t n = ::write(m_fd, &one, sizeof(one));
    (void)n;
}

void CEvent::Reset() {
    uint64_t value;
    // A non-semaphore eventfd read returns and clears the whole counter.
    std::lock_guard<std::mutex> guard(m_change);
    ssize_t n = ::read(m_fd, &value, sizeof(value));
    (void)n;
    m_set.store(false);
}

bool CEvent::IsSet() const { return m_set.load(); }

bool CEvent::Wait(int timeoutMs) const {
    struct pollfd p = {m_fd, POLLIN, 0};
    // A negative timeout waits without limit. Otherwise the deadline is fixed once, so a poll
    // restarted after EINTR waits only the remaining time: for example, 100 ms with 30 ms already
    // spent polls for 70 ms.
    int64_t deadline = timeoutMs < 0 ? -1 : platform::MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, deadline - platform::MonotonicMs()));
        int rc = ::poll(&p, 1, wait);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}
