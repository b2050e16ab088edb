/*
 * Keeps the server's statistics three ways: atomic in-memory counters, a one-hour ring of
 * per-minute transfer totals, and an append-only file of fixed-size little-endian records after a
 * four-byte version. AddStatistic feeds all three, but writes to the file only while OpenStatsFile
 * has it open; CheckStatsFileVersion closes it again after its check. Reports re-read the whole
 * file: CreateStatsReport reopens the member file and writes an HTML page beside it, ReportText
 * uses its own handle, and the static ReadTotals summarises the file without a CStatistics in use.
 * CTransferHistory guards its ring with a mutex.
 */
#include "core/Statistics.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// Writes the low `bytes` bytes of value, least significant first: 0x0102 over 4 bytes gives 02 01
// 00 00.
void PutLE(unsigned char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Starts from the last byte so the first byte ends up least significant, the inverse of PutLE.
uint64_t GetLE(const unsigned char* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

// A file holding only the four-byte version is an empty statistics file; false if it cannot be
// opened or the write throws.
bool WriteNewFile(const std::string& path) {
    CFileWrapper file;
    if (!file.Open(path.c_str(), FILE_ACCESS_WRITE | FILE_CREATE)) return false;
    unsigned char version[4];
    PutLE(version, CStatistics::kVersion, 4);
    try {
        file.Write(version, sizeof(version));
    } catch (const CFileWrapperException&) {
        return false;
    }
    return true;
}

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January) as localtime_r fills them.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// Every timestamp of records, history and reports comes through m_clock, here the system time.
CStatistics::CStatistics(std::string folder)
    : m_folder(std::move(folder)), m_clock([] { return ::time(nullptr); }) {}

std::string CStatistics::StatsFolder() const { return platform::JoinPath(m_folder, "Stats"); }

std::string CStatistics::StatsFilePath() const { return platform::JoinPath(StatsFolder(), "stats.dat"); }

// Returns at once when already open. Otherwise creates the folder and opens read-write; only when
// the file does not exist is a fresh one written and opened again, and any other open error fails.
bool CStatistics::OpenStatsFile() {
    if (m_file.IsOpen()) return true;
    platform::MakeFolders(StatsFolder());
    const std::string path = StatsFilePath();
    if (!m_file.Open(path.c_str(), FILE_ACCESS_READWRITE)) {
        if (m_file.GetLastError() != ENOENT || !WriteNewFile(path) ||
            !m_file.Open(path.c_str(), FILE_ACCESS_READWRITE)) {
            VLOG_ERROR("Server", "Stats File Initialization Error : Unable to open stats file");
            return false;
        }
    }
    try {
        // A record cut short by a crash or a full disk would shift every
        // record appended after it; cut the file back to whole records.
        uint64_t size = m_file.GetSize();
        // Example: two whole records and ten stray bytes after the version give a remainder of 10,
        // and the file is cut by those ten bytes; a file shorter than the version is left alone.
        if (size >= 4 && (size - 4) % kRecordSize != 0) {
            uint64_t whole = size - (size - 4) % kRecordSize;
            VLOG_WARN("Server", "Statistics file " << path << " ends with a partial record; it is cut back to "
                                                   << whole << " bytes");
            m_file.SetLength(whole);
        }
    } catch (const CFileWrapperException& e) {
        VLOG_ERROR("Server", "Stats File Initialization Error : " << e.GetErrorText());
    }
    return true;
}

void CStatistics::CheckStatsFileVersion() {
    if (!OpenStatsFile()) return;
    unsigned char version[4];
    size_t n = 0;
    try {
        // Seeks to the start because a file that was already open may sit anywhere.
        m_file.Seek(0, SeekOrigin::Begin);
        n = m_file.Read(version, sizeof(version));
    } catch (const CFileWrapperException&) {
        n = 0;
    }
    // Closed whatever the outcome, so recording needs another OpenStatsFile afterwards.
    m_file.Close();
    // Only a full four-byte version that differs restarts the file; a shorter file or a failed
    // read leaves it as is.
    if (n == sizeof(version) && GetLE(version, 4) != kVersion) {
        VLOG_SYSTEM("Server", "Statistics file " << StatsFilePath() << " has another version and is started anew");
        ::unlink(StatsFilePath().c_str());
        WriteNewFile(StatsFilePath());
    }
}

void CStatistics::CloseStatsFile() { m_file.Close(); }

void CStatistics::AddStatistic(int number, int64_t amount) {
    // Numbers outside 0..Count-1 are ignored entirely.
    if (number < 0 || number >= Count) return;
    // CurrentConnections moves by the signed amount; every other counter counts events and ignores
    // the amount.
    m_counters[number] += number == CurrentConnections ? amount : 1;
    // Numbers from FilesDownloaded up are transfers: an upload for FilesUploaded and
    // FailedUploads, failed for the two Failed numbers; a negative amount counts as 0 bytes.
    if (number >= FilesDownloaded)
        m_history.Add(static_cast<int64_t>(m_clock()), number == FilesUploaded || number == FailedUploads,
                      number >= FailedDownloads, static_cast<uint64_t>(std::max<int64_t>(amount, 0)));
    // TotalConnections is never written, and neither is a connection leaving; the file readers
    // count connections from CurrentConnections records instead.
    if (!m_file.IsOpen() || number == TotalConnections) return;
    if (number == CurrentConnections && amount < 0) return;
    // Layout: kind in bytes 0-3, bytes 4-7 zero, time in 8-15, amount in 16-23, all little-endian;
    // any rest of kRecordSize stays zero.
    unsigned char record[kRecordSize] = {};
    PutLE(record, static_cast<uint32_t>(number), 4);
    PutLE(record + 8, static_cast<uint64_t>(static_cast<int64_t>(m_clock())), 8);
    PutLE(record + 16, static_cast<uint64_t>(amount), 8);
    try {
        // Seeks to the end each time, because a report may have moved the position by reading.
        m_file.Seek(0, SeekOrigin::End);
        m_file.Write(record, sizeof(record));
    } catch (const CFileWrapperException& e) {
        VLOG_ERROR("Server", "Unable to write statistics record: " << e.GetErrorText());
    }
}

// Numbers outside the range read as 0.
int64_t CStatistics::GetStatistic(int number) const {
    return number >= 0 && number < Count ? m_counters[number].load() : 0;
}

struct CStatistics::CTotals {
    uint32_t connectionsByDay[7] = {}, connectionsByMonth[12] = {};
    uint64_t bytesByDay[7] = {}, bytesByMonth[12] = {};
    uint64_t downloads = 0, uploads = 0, failedDownloads = 0, failedUploads = 0;
};

// Reads records from the current position until a short read, dropping a partial record at the
// end, and adds them into `totals`.
void CStatistics::ReadTotals(CFileWrapper& file, CTotals& totals) {
    try {
        unsigned char record[kRecordSize];
        for (;;) {
            size_t got = 0;
            // Read may return fewer bytes than asked, so it loops until a whole record or end of
            // file.
            while (got < sizeof(record)) {
                size_t n = file.Read(record + got, sizeof(record) - got);
                if (n == 0) break;
                got += n;
            }
            if (got < sizeof(record)) break;
            const int kind = static_cast<int32_t>(GetLE(record, 4));
            const time_t when = static_cast<time_t>(static_cast<int64_t>(GetLE(record + 8, 8)));
            const uint64_t amount = GetLE(record + 16, 8);
            struct tm at {};
            // Records whose time localtime_r cannot convert are skipped.
            if (!::localtime_r(&when, &at)) continue;
            switch (kind) {
            // Connections count per day and month but add no bytes, hence continue rather than
            // break.
            case CurrentConnections:
                ++totals.connectionsByDay[at.tm_wday];
                ++totals.connectionsByMonth[at.tm_mon];
                continue;
            case FilesDownloaded: ++totals.downloads; break;
            case FilesUploaded: ++totals.uploads; break;
            // A failed transfer also counts in its direction's total, and its bytes are added
            // below like any transfer's.
            case FailedDownloads: ++totals.failedDownloads, ++totals.downloads; break;
            case FailedUploads: ++totals.failedUploads, ++totals.uploads; break;
            // Unknown kinds are skipped without adding bytes.
            default: continue;
            }
            totals.bytesByDay[at.tm_wday] += amount;
            totals.bytesByMonth[at.tm_mon] += amount;
        }
    } catch (const CFileWrapperException& e) {
        VLOG_ERROR("Server", "Unable to read statistics file: " << e.GetErrorText());
    }
}

namespace {

// Appends printf-formatted text (one line of the report) to `out`.
__attribute__((format(printf, 2, 3))) void Put(std::string& out, const char* format, ...) {
    // One call yields at most 255 characters; vsnprintf returns the untruncated length, so the min
    // keeps the append inside the buffer.
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof(line) - 1));
}

}  // namespace

std::string CStatistics::FormatReport(CTotals& totals, const struct tm& local) {
    uint64_t bandwidth = 0;
    // The byte totals are turned into whole KiB in place, rounding down, so `totals` is changed;
    // bandwidth is the sum of the rounded day values. Example: 1536 bytes on a Monday show as 1
    // KB.
    for (auto& kb : totals.bytesByDay) bandwidth += (kb /= 1024);
    for (auto& kb : totals.bytesByMonth) kb /= 1024;

    std::string report;
    report += "<html>\n<head>\n<title>Vantrell FTP Server Statistics</title>\n</head>\n\n<body>\n";
    report += "<h2>Vantrell FTP Server Statistics</h2>\n";
    char generated[64];
    // Month/day/year; tm_mon counts from 0 and tm_year from 1900.
    std::snprintf(generated, sizeof(generated), "%02d/%02d/%d at %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    Put(report, "<h4>Generated on %s</h4>\n", generated);
    report += "<br><br>\n";
    report += "<a href='#ConnectionByDay'>Connections by Day</a><br>\n";
    report += "<a href='#ConnectionByMonth'>Connections by Month</a><br>\n";
    report += "<a href='#TransferByDay'>Transfers by Day</a><br>\n";
    report += "<a href='#TransferByMonth'>Transfers by Month</a><br>\n";
    report += "<a href='#Summary'>Summary</a><br>\n";
    report += "<br><br>\n<a name='#ConnectionByDay'></a>\n<h3>Connections by Day</h3>\n\n<table>\n";
    for (int d = 0; d < 7; ++d)
        Put(report, "<tr><td>%s</td><td>%u</td></tr>\n", kDays[d], totals.connectionsByDay[d]);
    report += "</table>\n\n<br><br>";
    report += "<a name='#ConnectionByMonth'></a>\n<h3>Connections by Month</h3>\n\n<table>\n";
    for (int m = 0; m < 12; ++m)
        Put(report, "<tr><td>%s</td><td>%u</td></tr>\n", kMonths[m], totals.connectionsByMonth[m]);
    report += "</table>\n\n<br><br>";
    report += "<a name='#TransferByDay'></a>\n<h3>Transfers by Day</h3>\n\n<table>\n";
    for (int d = 0; d < 7; ++d)
        Put(report, "<tr><td>%s</td><td>%" PRIu64 " KB</td></tr>\n", kDays[d], totals.bytesByDay[d]);
    report += "</table>\n\n<br><br>";
    report += "<a name='#TransferByMonth'></a>\n<h3>Transfers by Month</h3>\n\n<table>\n";
    for (int m = 0; m < 12; ++m)
        Put(report, "<tr><td>%s</td><td>%" PRIu64 " KB</td></tr>\n", kMonths[m], totals.bytesByMonth[m]);
    report += "</table>\n<br><br>\n\n";
    report += "<a name='#Summary'></a>\n<h3>Summary</h3>\n";
    Put(report, "Total Failed File Downloads:&nbsp;&nbsp;%" PRIu64 "<br>\n\n", totals.failedDownloads);
    Put(report, "Total Failed File Uploads:&nbsp;&nbsp;%" PRIu64 "<br><br>\n\n", totals.failedUploads);
    Put(report, "Total File Downloads:&nbsp;&nbsp;%" PRIu64 "<br>\n\n", totals.downloads);
    Put(report, "Total File Uploads:&nbsp;&nbsp;%" PRIu64 "<br><br>\n\n", totals.uploads);
    Put(report, "<h3>Bandwidth Used:&nbsp;&nbsp;%" PRIu64 " KB</h3>\n\n", bandwidth);
    report += "</body>\n</html>";
    return report;
}

// Opens its own stream, so any open server handle is not disturbed. A missing file or one without
// a full version gives zero totals and true; a different version is an error.
bool CStatistics::ReadTotals(const std::string& folder, CStatisticsTotals& totals, std::string& error) {
    totals = {};
    // A temporary CStatistics yields the same path the server uses for `folder`.
    const std::string path = CStatistics(folder).StatsFilePath();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // Depends on errno as the failed open left it; ENOENT means nothing has been recorded yet.
        if (errno == ENOENT) return true;
        error = "cannot read " + path + ": " + platform::ErrorText(errno);
        return false;
    }
    unsigned char version[4];
    if (!file.read(reinterpret_cast<char*>(version), sizeof(version))) return true;  // not even a version yet
    if (GetLE(version, 4) != kVersion) {
        error = path + " is of version " + std::to_string(GetLE(version, 4)) + ", not " + std::to_string(kVersion) +
                " (the server starts it anew)";
        return false;
    }
    unsigned char record[kRecordSize];
    // A record cut short at the end is left out, as the server cuts it off.
    while (file.read(reinterpret_cast<char*>(record), sizeof(record))) {
        const int kind = static_cast<int32_t>(GetLE(record, 4));
        const int64_t when = static_cast<int64_t>(GetLE(record + 8, 8));
        const uint64_t amount = GetLE(record + 16, 8);
        switch (kind) {
        // Unlike the report totals, failed transfers add only to their failed count and to the
        // bytes, not to the file counts.
        case CurrentConnections: ++totals.connections; break;
        case FilesDownloaded: ++totals.filesDownloaded, totals.bytesDownloaded += amount; break;
        case FilesUploaded: ++totals.filesUploaded, totals.bytesUploaded += amount; break;
        case FailedDownloads: ++totals.failedDownloads, totals.bytesDownloaded += amount; break;
        case FailedUploads: ++totals.failedUploads, totals.bytesUploaded += amount; break;
        default: continue;
        }
        // firstRecord stays 0 until a record is seen, so 0 also stands for none.
        if (totals.firstRecord == 0 || when < totals.firstRecord) totals.firstRecord = when;
        if (when > totals.lastRecord) totals.lastRecord = when;
    }
    // bad() marks a read error; reaching the end sets only eof and fail, the normal way out of the
    // loop.
    if (file.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// Writes an HTML page named by the local time into the Stats folder; `result` gets its path, or an
// error text on failure.
bool CStatistics::CreateStatsReport(std::string& result) {
    const time_t now = m_clock();
    struct tm local {};
    ::localtime_r(&now, &local);
    platform::MakeFolders(StatsFolder());
    char name[64];
    std::snprintf(name, sizeof(name), "STATS_%04d_%02d_%02d_%02d%02d%02d.htm", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string reportPath = platform::JoinPath(StatsFolder(), name);
    FILE* report = std::fopen(reportPath.c_str(), "w");
    if (!report) {
        result = "File Creation Failed";
        return false;
    }

    CTotals totals;
    // Closes and reopens the member file so OpenStatsFile trims any partial record first; the file
    // stays open afterwards, so recording goes on.
    CloseStatsFile();
    if (OpenStatsFile()) {
        try {
            // Skips the four version bytes.
            m_file.Seek(4, SeekOrigin::Begin);
            ReadTotals(m_file, totals);
        } catch (const CFileWrapperException& e) {
            VLOG_ERROR("Server", "Unable to read statistics file: " << e.GetErrorText());
        }
    }
    const std::string text = FormatReport(totals, local);
    std::fwrite(text.data(), 1, text.size(), report);
    // Write errors are checked once here, after the whole text, through the stream's flush and
    // error state.
    const bool ok = std::fflush(report) == 0 && !std::ferror(report);
    std::fclose(report);
    if (!ok) {
        result = "File Creation Failed";
        return false;
    }
    result = reportPath;
    return true;
}

// Builds the same report without writing a file, through a separate read-only handle, so m_file
// and its position are left alone.
bool CStatistics::ReportText(std::string& html) const {
    const time_t now = m_clock();
    struct tm local {};
    ::localtime_r(&now, &local);
    CTotals totals;
    CFileWrapper file;
    const std::string path = StatsFilePath();
    if (file.Open(path.c_str(), FILE_ACCESS_READ | FILE_SEQUENTIAL)) {
        try {
            file.Seek(4, SeekOrigin::Begin);
            ReadTotals(file, totals);
        } catch (const CFileWrapperException& e) {
            VLOG_ERROR("Server", "Unable to read statistics file: " << e.GetErrorText());
            return false;
        }
    } else if (file.GetLastError() != ENOENT) {
        return false;
    }
    // No file yet: nothing has been recorded, the report shows zeros.
    html = FormatReport(totals, local);
    return true;
}

CStatisticsView CStatistics::View() const {
    CStatisticsView view;
    // Each counter is loaded separately, so the copies need not come from one instant.
    for (int i = 0; i < Count; ++i) view.counters[i] = m_counters[i].load();
    view.lastHour = m_history.LastHour(static_cast<int64_t>(m_clock()));
    return view;
}

// ---------------------------------------------------------------------------
// CTransferHistory

namespace {

// The start of the minute holding `seconds`.
int64_t MinuteStart(int64_t seconds) { return seconds - ((seconds % 60) + 60) % 60; }

// The ring slot of the minute starting at `start`.
size_t SlotOf(int64_t start) {
    // The double modulo keeps the slot in 0..kMinutes-1 for negative times too, and consecutive
    // minutes take consecutive slots. MinuteStart does the same for seconds: -1 gives -60.
    const int64_t count = static_cast<int64_t>(CTransferHistory::kMinutes);
    return static_cast<size_t>(((start / 60) % count + count) % count);
}

}  // namespace

// Adds one transfer to the minute of `now` under the lock; a slot still holding an older minute is
// reset first.
void CTransferHistory::Add(int64_t now, bool upload, bool failed, uint64_t bytes) {
    const int64_t start = MinuteStart(now);
    std::lock_guard<std::mutex> guard(m_lock);
    CTransferMinute& slot = m_slots[SlotOf(start)];
    // The slot holds a minute an hour or more later: this one has left the
    // hour already (the clock was set back).
    if (slot.start > start) return;
    if (slot.start != start) slot = CTransferMinute{start};
    if (upload) {
        ++slot.uploads;
        slot.uploadBytes += bytes;
    } else {
        ++slot.downloads;
        slot.downloadBytes += bytes;
    }
    if (failed) ++slot.failed;
}

// Returns kMinutes entries, oldest first and ending with the current minute; a slot holding
// another minute shows as an empty minute with the expected start.
std::vector<CTransferMinute> CTransferHistory::LastHour(int64_t now) const {
    const int64_t current = MinuteStart(now);
    std::vector<CTransferMinute> minutes;
    minutes.reserve(kMinutes);
    std::lock_guard<std::mutex> guard(m_lock);
    // i counts down, so starts run from kMinutes-1 minutes before the current minute up to the
    // current one.
    for (int64_t i = static_cast<int64_t>(kMinutes) - 1; i >= 0; --i) {
        const int64_t start = current - i * 60;
        const CTransferMinute& slot = m_slots[SlotOf(start)];
        minutes.push_back(slot.start == start ? slot : CTransferMinute{start});
    }
    return minutes;
}
