/*
 * Thin wrappers over the POSIX clocks: a monotonic millisecond count for measuring intervals,
 * wall-clock seconds, and UTC text for those seconds.
 */
#include "platform/Time.h"

#include <ctime>

namespace platform {

int64_t MonotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t NowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

std::string IsoUtcTime(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm utc {};
    char text[32] = "";
    // Any failure gives an empty string; 0 gives 1970-01-01T00:00:00Z.
    if (!::gmtime_r(&when, &utc) || std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
    return text;
}

}  // namespace platform
