// Clocks.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds of a monotonic clock (for time-outs and intervals).
int64_t MonotonicMs();

// Seconds since 1970 (UTC), the program's time stamps.
int64_t NowSeconds();

}  // namespace platform
