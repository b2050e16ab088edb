#include "core/Statistics.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

void PutLE(unsigned char* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t GetLE(const unsigned char* in, int bytes) {
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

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

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

}  // namespace

CStatistics::CStatistics(std::string folder)
    : m_folder(std::move(folder)), m_clock([] { return ::time(nullptr); }) {}

std::string CStatistics::StatsFolder() const { return platform::JoinPath(m_folder, "Stats"); }

std::string CStatistics::StatsFilePath() const { return platform::JoinPath(StatsFolder(), "stats.dat"); }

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
        m_file.Seek(0, SeekOrigin::Begin);
        n = m_file.Read(version, sizeof(version));
    } catch (const CFileWrapperException&) {
        n = 0;
    }
    m_file.Close();
    if (n == sizeof(version) && GetLE(version, 4) != kVersion) {
        VLOG_SYSTEM("Server", "Statistics file " << StatsFilePath() << " has another version and is started anew");
        ::unlink(StatsFilePath().c_str());
        WriteNewFile(StatsFilePath());
    }
}

void CStatistics::CloseStatsFile() { m_file.Close(); }

void CStatistics::AddStatistic(int number, int64_t amount) {
    if (number < 0 || number >= Count) return;
    m_counters[number].fetch_add(number == CurrentConnections ? amount : 1, std::memory_order_relaxed);
    if (!m_file.IsOpen() || number == TotalConnections) return;
    if (number == CurrentConnections && amount < 0) return;
    unsigned char record[kRecordSize] = {};
    PutLE(record, static_cast<uint32_t>(number), 4);
    PutLE(record + 8, static_cast<uint64_t>(static_cast<int64_t>(m_clock())), 8);
    PutLE(record + 16, static_cast<uint64_t>(amount), 8);
    try {
        m_file.Seek(0, SeekOrigin::End);
        m_file.Write(record, sizeof(record));
    } catch (const CFileWrapperException& e) {
        VLOG_ERROR("Server", "Unable to write statistics record: " << e.GetErrorText());
    }
}

int64_t CStatistics::GetStatistic(int number) const {
    return number >= 0 && number < Count ? m_counters[number].load(std::memory_order_relaxed) : 0;
}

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

    uint32_t connectionsByDay[7] = {}, connectionsByMonth[12] = {};
    uint64_t bytesByDay[7] = {}, bytesByMonth[12] = {};
    uint64_t downloads = 0, uploads = 0, failedDownloads = 0, failedUploads = 0;

    CloseStatsFile();
    if (OpenStatsFile()) {
        try {
            m_file.Seek(4, SeekOrigin::Begin);
            unsigned char record[kRecordSize];
            for (;;) {
                size_t got = 0;
                while (got < sizeof(record)) {
                    size_t n = m_file.Read(record + got, sizeof(record) - got);
                    if (n == 0) break;
                    got += n;
                }
                if (got < sizeof(record)) break;
                const int kind = static_cast<int32_t>(GetLE(record, 4));
                const time_t when = static_cast<time_t>(static_cast<int64_t>(GetLE(record + 8, 8)));
                const uint64_t amount = GetLE(record + 16, 8);
                struct tm at {};
                if (!::localtime_r(&when, &at)) continue;
                switch (kind) {
                case CurrentConnections:
                    ++connectionsByDay[at.tm_wday];
                    ++connectionsByMonth[at.tm_mon];
                    continue;
                case FilesDownloaded: ++downloads; break;
                case FilesUploaded: ++uploads; break;
                case FailedDownloads: ++failedDownloads, ++downloads; break;
                case FailedUploads: ++failedUploads, ++uploads; break;
                default: continue;
                }
                bytesByDay[at.tm_wday] += amount;
                bytesByMonth[at.tm_mon] += amount;
            }
        } catch (const CFileWrapperException& e) {
            VLOG_ERROR("Server", "Unable to read statistics file: " << e.GetErrorText());
        }
    }
    uint64_t bandwidth = 0;
    for (auto& kb : bytesByDay) bandwidth += (kb /= 1024);
    for (auto& kb : bytesByMonth) kb /= 1024;

    std::fprintf(report, "<html>\n<head>\n<title>Vantrell FTP Server Statistics</title>\n</head>\n\n<body>\n");
    std::fprintf(report, "<h2>Vantrell FTP Server Statistics</h2>\n");
    char generated[64];
    std::snprintf(generated, sizeof(generated), "%02d/%02d/%d at %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    std::fprintf(report, "<h4>Generated on %s</h4>\n", generated);
    std::fprintf(report, "<br><br>\n");
    std::fprintf(report, "<a href='#ConnectionByDay'>Connections by Day</a><br>\n");
    std::fprintf(report, "<a href='#ConnectionByMonth'>Connections by Month</a><br>\n");
    std::fprintf(report, "<a href='#TransferByDay'>Transfers by Day</a><br>\n");
    std::fprintf(report, "<a href='#TransferByMonth'>Transfers by Month</a><br>\n");
    std::fprintf(report, "<a href='#Summary'>Summary</a><br>\n");
    std::fprintf(report, "<br><br>\n<a name='#ConnectionByDay'></a>\n<h3>Connections by Day</h3>\n\n<table>\n");
    for (int d = 0; d < 7; ++d) std::fprintf(report, "<tr><td>%s</td><td>%u</td></tr>\n", kDays[d], connectionsByDay[d]);
    std::fprintf(report, "</table>\n\n<br><br>");
    std::fprintf(report, "<a name='#ConnectionByMonth'></a>\n<h3>Connections by Month</h3>\n\n<table>\n");
    for (int m = 0; m < 12; ++m)
        std::fprintf(report, "<tr><td>%s</td><td>%u</td></tr>\n", kMonths[m], connectionsByMonth[m]);
    std::fprintf(report, "</table>\n\n<br><br>");
    std::fprintf(report, "<a name='#TransferByDay'></a>\n<h3>Transfers by Day</h3>\n\n<table>\n");
    for (int d = 0; d < 7; ++d)
        std::fprintf(report, "<tr><td>%s</td><td>%" PRIu64 " KB</td></tr>\n", kDays[d], bytesByDay[d]);
    std::fprintf(report, "</table>\n\n<br><br>");
    std::fprintf(report, "<a name='#TransferByMonth'></a>\n<h3>Transfers by Month</h3>\n\n<table>\n");
    for (int m = 0; m < 12; ++m)
        std::fprintf(report, "<tr><td>%s</td><td>%" PRIu64 " KB</td></tr>\n", kMonths[m], bytesByMonth[m]);
    std::fprintf(report, "</table>\n<br><br>\n\n");
    std::fprintf(report, "<a name='#Summary'></a>\n<h3>Summary</h3>\n");
    std::fprintf(report, "Total Failed File Downloads:&nbsp;&nbsp;%" PRIu64 "<br>\n\n", failedDownloads);
    std::fprintf(report, "Total Failed File Uploads:&nbsp;&nbsp;%" PRIu64 "<br><br>\n\n", failedUploads);
    std::fprintf(report, "Total File Downloads:&nbsp;&nbsp;%" PRIu64 "<br>\n\n", downloads);
    std::fprintf(report, "Total File Uploads:&nbsp;&nbsp;%" PRIu64 "<br><br>\n\n", uploads);
    std::fprintf(report, "<h3>Bandwidth Used:&nbsp;&nbsp;%" PRIu64 " KB</h3>\n\n", bandwidth);
    std::fprintf(report, "</body>\n</html>");
    const bool ok = std::fflush(report) == 0 && !std::ferror(report);
    std::fclose(report);
    if (!ok) {
        result = "File Creation Failed";
        return false;
    }
    result = reportPath;
    return true;
}
