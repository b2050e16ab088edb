/*
 * Implements the meter. Reset fixes the start tick, wall time and position, and Update and Add
 * move the position and then call Sample. Sample recomputes the sampled rate only once kSampleMs
 * have passed since the last sample point. GetAverageRate divides the distance from the start
 * position by the time since the reset, and GetSecondsRemaining and GetRemainingText build on that
 * average.
 */
#include "core/XProgress.h"

#include <climits>
#include <cstdio>
#include <utility>

#include "platform/Time.h"

// Reset(0, 0) gives every tick and position one common starting point, so the first Sample
// measures from construction.
CXProgress::CXProgress(TickSource tick) : m_tick(std::move(tick)) { Reset(0, 0); }

// An empty tick source falls back to the platform's monotonic clock.
int64_t CXProgress::Now() const { return m_tick ? m_tick() : platform::MonotonicMs(); }

void CXProgress::Reset(uint64_t start, uint64_t total) {
    m_startTick = m_sampleTick = Now();
    m_startTime = std::time(nullptr);
    m_startPosition = m_position = m_samplePosition = start;
    m_total = total;
    m_sampledRate = 0;
}

void CXProgress::Update(uint64_t position) {
    m_position = position;
    Sample();
}

void CXProgress::Add(uint64_t bytes) {
    m_position += bytes;
    Sample();
}

void CXProgress::Sample() {
    const int64_t now = Now();
    const int64_t elapsed = now - m_sampleTick;
    if (elapsed < kSampleMs) return;
    // A position that went back (a transfer restarted lower) has no rate.
    const uint64_t moved = m_position > m_samplePosition ? m_position - m_samplePosition : 0;
    // Example: 3,000,000 bytes over 2500 ms gives 3,000,000 / 2500 × 1000 = 1,200,000 bytes per
    // second.
    m_sampledRate = static_cast<uint64_t>(static_cast<double>(moved) / static_cast<double>(elapsed) * 1000.0);
    m_sampleTick = now;
    m_samplePosition = m_position;
}

int CXProgress::GetPercent() const {
    if (m_total == 0) return 0;
    // Wide enough for any 64-bit position times 100.
    const unsigned __int128 percent = static_cast<unsigned __int128>(m_position) * 100u / m_total;
    // Clamped so that a position far above a small total cannot overflow the int result.
    return percent > static_cast<unsigned __int128>(INT_MAX) ? INT_MAX : static_cast<int>(percent);
}

uint64_t CXProgress::GetAverageRate() const {
    const int64_t elapsed = Now() - m_startTick;
    // Under one second since the reset the average reads 0, which also makes GetSecondsRemaining
    // return 0.
    if (elapsed < 1000) return 0;
    const uint64_t moved = m_position > m_startPosition ? m_position - m_startPosition : 0;
    return static_cast<uint64_t>(static_cast<double>(moved) / (static_cast<double>(elapsed) / 1000.0));
}

uint64_t CXProgress::GetSecondsRemaining() const {
    const uint64_t rate = GetAverageRate();
    // With a total of 0 the position is never below it, so an unknown size yields 0 rather than a
    // subtraction that wraps.
    if (rate == 0 || m_position >= m_total) return 0;
    // Example: 10,000,000 bytes left at 1,000,000 bytes per second gives 10 seconds; the division
    // truncates.
    return (m_total - m_position) / rate;
}

std::string CXProgress::GetRemainingText() const { return RemainingText(GetSecondsRemaining()); }

std::string CXProgress::RemainingText(uint64_t seconds) {
    if (seconds == 0) return "00:00:00";
    char text[48];
    // Example: 3725 seconds gives "01:02:05"; the hours are not wrapped at 24.
    std::snprintf(text, sizeof(text), "%02llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
    return text;
}
