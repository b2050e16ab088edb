// Clocks.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Milliseconds of a monotonic clock (for time-outs and intervals).
int64_t MonotonicMs();

// Seconds since 1970 (UTC), the program's time stamps.
int64_t NowSeconds();

// Seconds since 1970 as UTC in ISO 8601 ("2026-12-14T01:02:03Z"); empty when
// the time cannot be expressed.
std::string IsoUtcTime(int64_t seconds);

}  // namespace platform
