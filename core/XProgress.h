// A transfer-rate meter: how far a transfer (or all transfers of one
// direction) has come, how fast it moves and how long it has left.
//
// Positions are byte counts; times come from a millisecond tick source (the
// monotonic clock unless one is given, so that tests can drive time). The
// sampled rate moves at most once every kSampleMs, so that a display fed
// every second does not jitter; the average rate counts from the reset.
//
// Not locked: a meter belongs to the thread that feeds it (the console's
// GUI thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

class CXProgress {
public:
    // Milliseconds of a clock that never goes back.
    using TickSource = std::function<int64_t()>;
    // The least time between two samples of the rate.
    static constexpr int64_t kSampleMs = 2000;

    explicit CXProgress(TickSource tick = {});

    // Everything starts now: the position and the sample point are `start`,
    // the total `total`, the sampled rate 0.
    void Reset(uint64_t start, uint64_t total);
    // The position is now `position`; the rate is sampled when kSampleMs have
    // passed since the last sample.
    void Update(uint64_t position);
    // The position moves on by `bytes`, then as Update.
    void Add(uint64_t bytes);
    // An upload's size is not known in advance: its total follows it.
    void SetTotal(uint64_t total) { m_total = total; }

    uint64_t GetPosition() const { return m_position; }
    uint64_t GetTotal() const { return m_total; }
    uint64_t GetStartPosition() const { return m_startPosition; }
    // Wall-clock seconds since 1970 of the last reset.
    std::time_t GetStartTime() const { return m_startTime; }
    // Position × 100 ÷ total (whole percent, 0 without a total). A file that
    // grew while it was sent may read above 100.
    int GetPercent() const;
    // Bytes per second over the last sample interval.
    uint64_t GetSampledRate() const { return m_sampledRate; }
    // Bytes per second since the reset; 0 in the first second.
    uint64_t GetAverageRate() const;
    // What is left at the average rate; 0 while that rate is 0.
    uint64_t GetSecondsRemaining() const;
    // GetSecondsRemaining as "hh:mm:ss" (RemainingText).
    std::string GetRemainingText() const;

    // "hh:mm:ss", each part at least two digits; the hours have no limit
    // ("100:00:00"); 0 reads "00:00:00".
    static std::string RemainingText(uint64_t seconds);

private:
    int64_t Now() const;
    void Sample();

    TickSource m_tick;
    int64_t m_startTick = 0;
    std::time_t m_startTime = 0;
    uint64_t m_startPosition = 0;
    uint64_t m_total = 0;
    uint64_t m_position = 0;
    int64_t m_sampleTick = 0;
    uint64_t m_samplePosition = 0;
    uint64_t m_sampledRate = 0;
};
