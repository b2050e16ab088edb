#include "transfer/RateLimiter.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "net/BlockingSocket.h"
#include "platform/Event.h"

namespace {

// The bucket: an eighth of a second at the rate, and never less than one
// buffer of the transfer loops, so that every step fits into it.
constexpr double kBucketSeconds = 0.125;
constexpr double kMinBucketBytes = 65536;

}  // namespace

CRateLimiter::CRateLimiter(uint64_t bytesPerSecond, Clock::time_point now)
    : m_rate(bytesPerSecond),
      m_capacity(std::max(static_cast<double>(bytesPerSecond) * kBucketSeconds, kMinBucketBytes)),
      m_tokens(m_capacity),
      m_last(now) {}

uint64_t CRateLimiter::FromKiBPerSecond(int32_t kibPerSecond) {
    return kibPerSecond > 0 ? static_cast<uint64_t>(kibPerSecond) * 1024 : 0;
}

uint64_t CRateLimiter::StepLimit(uint64_t wanted) const {
    if (!m_rate) return wanted;
    return std::min<uint64_t>(wanted, static_cast<uint64_t>(m_capacity));
}

CRateLimiter::Clock::duration CRateLimiter::Take(uint64_t bytes, Clock::time_point now) {
    if (!m_rate) return Clock::duration::zero();
    if (now > m_last) {
        const double elapsed = std::chrono::duration<double>(now - m_last).count();
        m_tokens = std::min(m_capacity, m_tokens + elapsed * static_cast<double>(m_rate));
        m_last = now;
    }
    m_tokens -= static_cast<double>(bytes);
    if (m_tokens >= 0) return Clock::duration::zero();
    // The debt is paid by waiting: the next Take refills the bucket by the
    // time waited.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(-m_tokens / static_cast<double>(m_rate)));
}

bool CRateLimiter::Pace(uint64_t bytes, const CEvent& stop, IWaitWatch* watch) {
    const Clock::duration wait = Take(bytes, Clock::now());
    if (wait <= Clock::duration::zero()) return true;
    const Clock::time_point until = Clock::now() + wait;
    // Each pass waits for the rest of the time or for the stop event or the
    // control connection, whichever comes first; the loop ends at the time.
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return true;
        const int watched = watch ? watch->WatchedFd() : -1;
        pollfd waits[2] = {{stop.Fd(), POLLIN, 0}, {watched, POLLIN, 0}};
        const int ready = ::poll(waits, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno != EINTR) return !stop.IsSet();
        if (stop.IsSet()) return false;
        if (ready > 0 && waits[1].revents != 0 && watch->Interrupts(true)) return false;
    }
}
