// A transfer's speed limit: a token bucket that holds the bytes a transfer
// moves to a rate.
//
// A transfer loop makes one CRateLimiter for the transfer (through its
// CTransferRecord) and calls Pace once per step with the bytes the step
// moved. The bucket holds an eighth of a second's worth of bytes and starts
// full; a step that takes more than the bucket holds waits until the rate
// has caught up with it. Over a transfer of a few seconds the average speed
// is the rate, within the one bucket's worth the transfer began with.
//
// Threads: the object belongs to the transfer's thread.
#pragma once

#include <chrono>
#include <cstdint>

class CEvent;
class IWaitWatch;

class CRateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `bytesPerSecond` 0: no limit.
    explicit CRateLimiter(uint64_t bytesPerSecond, Clock::time_point now = Clock::now());

    bool IsLimited() const { return m_rate != 0; }
    uint64_t GetRate() const { return m_rate; }
    // The most bytes one step should move so that the transfer goes evenly:
    // the bucket's size, or `wanted` when that is less or there is no limit.
    uint64_t StepLimit(uint64_t wanted) const;

    // Takes `bytes` moved at `now` from the bucket and returns how long the
    // transfer must wait before its next step (zero while the bucket holds
    // them).
    Clock::duration Take(uint64_t bytes, Clock::time_point now);
    // Take at the current time, then waits as long as it says. The wait ends
    // early, with false, when `stop` is set or `watch` (may be null)
    // interrupts; true otherwise, also at once without a limit.
    bool Pace(uint64_t bytes, const CEvent& stop, IWaitWatch* watch);

    // Bytes per second of a limit given in KiB/s (0: none).
    static uint64_t FromKiBPerSecond(int32_t kibPerSecond);

private:
    uint64_t m_rate;
    double m_capacity;
    double m_tokens;
    Clock::time_point m_last;
};
