// Connection and transfer statistics: six counters shown by the console, a
// binary record per connection and per transfer in "Stats/stats.dat" of the
// program folder, and the HTML report made from that file.
//
// Owned by the controller and changed on the main thread only (the counts
// arrive as messages through the command queue). Other threads (the
// administration service) may read the counters, the last hour's transfers
// and the report's text: the counters are atomic, the last hour has its own
// lock and the report reads the file through a handle of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/StatisticNumber.h"
#include "core/StatisticsView.h"
#include "transfer/FileWrapper.h"

// What the statistics file holds in sum, for reading without a server.
struct CStatisticsTotals {
    uint64_t connections = 0;
    uint64_t filesDownloaded = 0;  // completed ones
    uint64_t filesUploaded = 0;
    uint64_t failedDownloads = 0;
    uint64_t failedUploads = 0;
    uint64_t bytesDownloaded = 0;  // failed transfers' bytes included
    uint64_t bytesUploaded = 0;
    int64_t firstRecord = 0;  // seconds since 1970 (UTC); both 0 without records
    int64_t lastRecord = 0;
};

// The transfers of the last hour, one slot per minute in a ring of 60: a slot
// is reused when its minute comes round again, so the ring never grows.
// Safe from any thread.
class CTransferHistory {
public:
    static constexpr size_t kMinutes = 60;

    // Counts one transfer that ended at `now` (seconds since 1970).
    void Add(int64_t now, bool upload, bool failed, uint64_t bytes);
    // The kMinutes minutes up to the one holding `now`, oldest first; minutes
    // without transfers are there with zero counts.
    std::vector<CTransferMinute> LastHour(int64_t now) const;

private:
    mutable std::mutex m_lock;
    std::array<CTransferMinute, kMinutes> m_slots{};  // guarded by m_lock
};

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
    // The transfers of the last hour, fed by AddStatistic (any thread).
    const CTransferHistory& History() const { return m_history; }
    // The counters and the last hour together (any thread).
    CStatisticsView View() const;

    // Writes the HTML report into "Stats"; returns true with its path, or
    // false with "File Creation Failed" in `result`.
    bool CreateStatsReport(std::string& result);
    // The same report as text, read from the statistics file through a
    // handle of its own (any thread; the file stays as it is and no report
    // file is written). False when the file cannot be read.
    bool ReportText(std::string& html) const;

    std::string StatsFilePath() const;

    // Sums the records of the statistics file of the program folder `folder`
    // without creating or changing anything: a missing file holds nothing.
    // False, with the reason in `error`, when the file cannot be read or is
    // of another version.
    static bool ReadTotals(const std::string& folder, CStatisticsTotals& totals, std::string& error);

    // Time source of records and reports (tests pin it).
    void SetClock(std::function<time_t()> clock) { m_clock = std::move(clock); }

private:
    // What the report shows, added up from the file's records.
    struct CTotals;
    std::string StatsFolder() const;
    // Reads the records of `file` (positioned after the version) into `totals`.
    static void ReadTotals(CFileWrapper& file, CTotals& totals);
    // The report's text for the local time `local`.
    static std::string FormatReport(CTotals& totals, const struct tm& local);

    std::string m_folder;
    CFileWrapper m_file;
    std::atomic<int64_t> m_counters[Count] = {};
    CTransferHistory m_history;
    std::function<time_t()> m_clock;
};
