// Connection and transfer statistics: six counters shown by the console, a
// binary record per connection and per transfer in "Stats/stats.dat" of the
// program folder, and the HTML report made from that file.
//
// Owned by the controller and changed on the main thread only (the counts
// arrive as messages through the command queue), so nothing here is locked.
// The counters alone are atomic: the administration service's metrics page
// reads them from its own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "core/StatisticNumber.h"
#include "transfer/FileWrapper.h"

class CStatistics {
public:
    using Number = statistic::Number;
    using enum statistic::Number;
    static constexpr uint32_t kVersion = 102;
    static constexpr size_t kRecordSize = 24;

    // `folder` is the program folder; the file lives in its "Stats" folder.
    explicit CStatistics(std::string folder);
    CStatistics(const CStatistics&) = delete;
    CStatistics& operator=(const CStatistics&) = delete;

    // Opens (creating when missing) the statistics file for reading and
    // appending; logs and returns false when it cannot.
    bool OpenStatsFile();
    // Replaces a statistics file of another version by an empty one. The file
    // is closed afterwards.
    void CheckStatsFileVersion();
    void CloseStatsFile();
    bool IsOpen() const { return m_file.IsOpen(); }

    // Changes the counter (statistic 1 by `amount`, the others by 1) and, while
    // the file is open, appends the record of statistics 1 (non-negative
    // amounts) to 5.
    void AddStatistic(int number, int64_t amount);
    int64_t GetStatistic(int number) const;

    // Writes the HTML report into "Stats"; returns true with its path, or
    // false with "File Creation Failed" in `result`.
    bool CreateStatsReport(std::string& result);

    std::string StatsFilePath() const;

    // Time source of records and reports (tests pin it).
    void SetClock(std::function<time_t()> clock) { m_clock = std::move(clock); }

private:
    std::string StatsFolder() const;

    std::string m_folder;
    CFileWrapper m_file;
    std::atomic<int64_t> m_counters[Count];
    std::function<time_t()> m_clock;
};
