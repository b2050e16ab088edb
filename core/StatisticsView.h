// The statistics as a front door other than the console shows them: the six
// counters and the transfers of the last hour, minute by minute. Plain
// values, copied out of the controller's CStatistics (core/Statistics.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/StatisticNumber.h"

// The transfers that ended within one minute. Failed transfers count among
// the downloads or uploads too (as the report counts them), with the bytes
// they moved.
struct CTransferMinute {
    int64_t start = 0;  // seconds since 1970 (UTC), a multiple of 60
    uint32_t downloads = 0;
    uint32_t uploads = 0;
    uint32_t failed = 0;
    uint64_t downloadBytes = 0;
    uint64_t uploadBytes = 0;
};

struct CStatisticsView {
    int64_t counters[statistic::Count] = {};
    // The last hour, oldest minute first, the current minute last.
    std::vector<CTransferMinute> lastHour;
};
