// Statistics: counters, the binary file, its version check, a cut-off
// record, and the report's figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/Statistics.h"
#include "support/Sandbox.h"

namespace {

// Reads the whole file in binary mode so the zero bytes in the stats header and records come back
// intact. A file that cannot be opened yields an empty string.
std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own sandbox folder and a CStatistics rooted there. The zone is forced to UTC
// and the clock pinned, so file names, timestamps and the weekday and month tables come out the
// same on any host.
class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // tzset follows the change to TZ because the C time functions reread the variable only
        // when it is called.
        m_tz = std::make_unique<CScopedEnv>("TZ", "UTC");
        ::tzset();
        // Tuesday 2026-03-10 12:00:00 UTC.
        m_stats.SetClock([] { return static_cast<time_t>(1773144000); });
    }
    void TearDown() override {
        // The variable is restored before tzset so later tests and the host see their own zone
        // again.
        m_tz.reset();
        ::tzset();
    }
    CSandbox m_box;
    // Members start in declaration order, so the sandbox exists before the statistics object takes
    // its path.
    CStatistics m_stats{m_box.Path()};
    std::unique_ptr<CScopedEnv> m_tz;
};

TEST_F(StatisticsTest, NewFileHoldsOnlyTheVersion) {
    ASSERT_TRUE(m_stats.OpenStatsFile());
    // A fresh file holds just the four-byte version header and no records.
    EXPECT_EQ(ReadBytes(m_stats.StatsFilePath()), std::string("\x66\0\0\0", 4));
}

TEST_F(StatisticsTest, CountersAndRecords) {
    ASSERT_TRUE(m_stats.OpenStatsFile());
    // Every call moves a counter, but not every call becomes a record: as the size check below
    // shows, kind 0, the decrease on kind 1 and the unknown kind 9 leave the file untouched.
    m_stats.AddStatistic(0, 1);
    m_stats.AddStatistic(1, 1);
    m_stats.AddStatistic(2, 2048);
    m_stats.AddStatistic(5, 100);
    m_stats.AddStatistic(1, -1);
    m_stats.AddStatistic(9, 7);
    m_stats.AddStatistic(2, 5LL << 30);  // more than 4 GiB keeps its full count
    EXPECT_EQ(m_stats.GetStatistic(0), 1);
    EXPECT_EQ(m_stats.GetStatistic(1), 0);
    EXPECT_EQ(m_stats.GetStatistic(2), 2) << "every transfer counts one, whatever its bytes";
    EXPECT_EQ(m_stats.GetStatistic(5), 1);
    m_stats.CloseStatsFile();

    std::string bytes = ReadBytes(m_stats.StatsFilePath());
    // Four records of 24 bytes each follow the header: 4 + 96 = 100 bytes.
    ASSERT_EQ(bytes.size(), 4u + 4 * 24) << "kinds 1, 2, 5, 2; nothing for 0, the decrease or 9";
    // Reads size bytes at offset as a little-endian unsigned number, walking from the last byte to
    // the first.
    auto field = [&](size_t offset, int size) {
        uint64_t v = 0;
        for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[offset + i]);
        return v;
    };
    // The first record starts at offset 4. It holds the kind in four bytes, then four zero bytes,
    // then the clock value in eight bytes at offset 12 and the amount in eight bytes at offset 20.
    EXPECT_EQ(field(4, 4), 1u);
    EXPECT_EQ(field(8, 4), 0u);
    EXPECT_EQ(field(12, 8), 1773144000u);
    EXPECT_EQ(field(20, 8), 1u);
    EXPECT_EQ(field(28, 4), 2u);
    // The second record starts at 28, so its amount lies at 28 + 16 = 44.
    EXPECT_EQ(field(44, 8), 2048u);
    EXPECT_EQ(field(52, 4), 5u);
    // The fourth record starts at 76. Its amount at 92 holds the full 5 GiB, so the eight-byte
    // field is not cut to 32 bits.
    EXPECT_EQ(field(76, 4), 2u);
    EXPECT_EQ(field(92, 8), 5ull << 30);

    // While the file is closed the counters still move but nothing is written.
    m_stats.AddStatistic(3, 10);
    EXPECT_EQ(m_stats.GetStatistic(3), 1);
    EXPECT_EQ(ReadBytes(m_stats.StatsFilePath()).size(), bytes.size());
}

TEST_F(StatisticsTest, OtherVersionIsReplacedAndPartialRecordCut) {
    // A header with a different version, followed by one 24-byte record.
    m_box.Write("Stats/stats.dat", std::string("\x65\0\0\0", 4) + std::string(24, 'x'));
    // The mismatching file is replaced by a bare current header and left closed.
    m_stats.CheckStatsFileVersion();
    EXPECT_FALSE(m_stats.IsOpen());
    EXPECT_EQ(ReadBytes(m_stats.StatsFilePath()), std::string("\x66\0\0\0", 4));

    // One whole zero record plus seven stray bytes of a cut-off record.
    m_box.Write("Stats/stats.dat", std::string("\x66\0\0\0", 4) + std::string(24, '\0') + "partial");
    ASSERT_TRUE(m_stats.OpenStatsFile());
    m_stats.AddStatistic(3, 42);
    m_stats.CloseStatsFile();
    std::string bytes = ReadBytes(m_stats.StatsFilePath());
    ASSERT_EQ(bytes.size(), 4u + 2 * 24) << "the partial record is cut so the new one stays aligned";
    // Offset 28 is where the appended record begins, and its low kind byte is 3.
    EXPECT_EQ(static_cast<unsigned char>(bytes[28]), 3);
}

TEST_F(StatisticsTest, ReportFigures) {
    ASSERT_TRUE(m_stats.OpenStatsFile());
    m_stats.AddStatistic(1, 1);
    m_stats.AddStatistic(2, 2048);
    m_stats.AddStatistic(5, 100);
    std::string path;
    ASSERT_TRUE(m_stats.CreateStatsReport(path));
    // The report name is built from the pinned clock as year, month, day and hhmmss.
    EXPECT_EQ(std::filesystem::path(path).filename(), "STATS_2026_03_10_120000.htm");
    EXPECT_TRUE(m_stats.IsOpen()) << "the statistics file stays open";
    std::string html = ReadBytes(path);
    // The stamp is written as month/day/year with a 24-hour time.
    EXPECT_NE(html.find("<h4>Generated on 03/10/2026 at 12:00:00</h4>\n"), std::string::npos);
    // The weekday and month tables each count one for the pinned day and month.
    EXPECT_NE(html.find("<tr><td>Tuesday</td><td>1</td></tr>\n"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>March</td><td>1</td></tr>\n"), std::string::npos);
    // Bandwidth adds the bytes of kinds 2 and 5: 2048 + 100 = 2148. Then 2148 / 1024 shows as 2 KB
    // once the fraction is dropped.
    EXPECT_NE(html.find("<tr><td>Tuesday</td><td>2 KB</td></tr>\n"), std::string::npos) << "2148 bytes, rounded down";
    // In these totals kind 2 counts as a download, and kind 5 counts as both an upload and a
    // failed upload.
    EXPECT_NE(html.find("Total Failed File Downloads:&nbsp;&nbsp;0<br>\n\n"), std::string::npos);
    EXPECT_NE(html.find("Total Failed File Uploads:&nbsp;&nbsp;1<br><br>\n\n"), std::string::npos);
    EXPECT_NE(html.find("Total File Downloads:&nbsp;&nbsp;1<br>\n\n"), std::string::npos);
    EXPECT_NE(html.find("Total File Uploads:&nbsp;&nbsp;1<br><br>\n\n"), std::string::npos);
    EXPECT_NE(html.find("<h3>Bandwidth Used:&nbsp;&nbsp;2 KB</h3>\n\n</body>\n</html>"), std::string::npos);
    // The document ends exactly at the closing html tag, with nothing after it.
    EXPECT_EQ(html.rfind("</html>"), html.size() - 7);

    // Rooting a second object at an ordinary file means no folder it needs under that path can be
    // made.
    m_box.Write("Stats/blocked", "");
    CStatistics broken(m_box.File("Stats/blocked"));
    std::string failure;
    EXPECT_FALSE(broken.CreateStatsReport(failure)) << "a report folder that cannot be made";
    // On failure the out parameter carries an error text instead of a path.
    EXPECT_EQ(failure, "File Creation Failed");
}

TEST_F(StatisticsTest, ReportTextIsTheReportFilesTextAndLeavesTheFileAlone) {
    std::string html;
    ASSERT_TRUE(m_stats.ReportText(html)) << "no statistics file yet: a report of zeros";
    EXPECT_NE(html.find("Total File Downloads:&nbsp;&nbsp;0<br>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_box.File("Stats"))) << "reading makes no folder";

    ASSERT_TRUE(m_stats.OpenStatsFile());
    m_stats.AddStatistic(1, 1);
    // Kinds 2 and 4 both count toward total downloads, and kind 4 also counts as a failed one.
    m_stats.AddStatistic(2, 4096);
    m_stats.AddStatistic(4, 100);
    ASSERT_TRUE(m_stats.ReportText(html));
    EXPECT_TRUE(m_stats.IsOpen());
    EXPECT_NE(html.find("Total File Downloads:&nbsp;&nbsp;2<br>"), std::string::npos);
    EXPECT_NE(html.find("Total Failed File Downloads:&nbsp;&nbsp;1<br>"), std::string::npos);
    std::string path;
    ASSERT_TRUE(m_stats.CreateStatsReport(path));
    // Both calls read the same pinned clock, so the generated-on line matches and the texts are
    // equal byte for byte.
    EXPECT_EQ(ReadBytes(path), html);
    size_t reports = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_box.File("Stats")))
        reports += entry.path().extension() == ".htm";
    EXPECT_EQ(reports, 1u) << "only CreateStatsReport writes a report file";
}

TEST_F(StatisticsTest, TheLastHourHoldsSixtyMinutesOfTransfers) {
    time_t now = 1773144000 + 30;  // 12:00:30
    // The clock lambda reads now by reference, so each later change moves the time seen by both
    // AddStatistic and View. 12:00:30 lies in the minute starting at the pinned time.
    m_stats.SetClock([&] { return now; });
    m_stats.AddStatistic(0, 1);  // connections are not transfers
    m_stats.AddStatistic(1, 1);
    m_stats.AddStatistic(2, 1000);
    m_stats.AddStatistic(4, 10);  // a failed download counts with the bytes it moved
    m_stats.AddStatistic(3, 500);
    now += 60 * 59;  // 12:59:30: 12:00 is the oldest minute shown
    m_stats.AddStatistic(5, 7);

    // View takes its window from the clock, so lastHour runs from 59 minutes before the current
    // minute up to the current minute.
    std::vector<CTransferMinute> hour = m_stats.View().lastHour;
    ASSERT_EQ(hour.size(), CTransferHistory::kMinutes);
    EXPECT_EQ(hour.front().start, 1773144000);
    EXPECT_EQ(hour.back().start, 1773144000 + 59 * 60);
    for (size_t i = 1; i < hour.size(); ++i) EXPECT_EQ(hour[i].start, hour[i - 1].start + 60) << i;
    // The first minute gathers kinds 2 and 4 as two downloads of 1000 + 10 bytes, kind 3 as one
    // upload of 500 bytes, and kind 4 as the single failure. Kinds 0 and 1 add nothing.
    EXPECT_EQ(hour.front().downloads, 2u);
    EXPECT_EQ(hour.front().downloadBytes, 1010u);
    EXPECT_EQ(hour.front().uploads, 1u);
    EXPECT_EQ(hour.front().uploadBytes, 500u);
    EXPECT_EQ(hour.front().failed, 1u);
    // Kind 5 is an upload that also counts as failed.
    EXPECT_EQ(hour.back().uploads, 1u);
    EXPECT_EQ(hour.back().failed, 1u);
    for (size_t i = 1; i + 1 < hour.size(); ++i) EXPECT_EQ(hour[i].downloads + hour[i].uploads, 0u) << i;

    // A minute later 12:00 has left the hour; its slot serves 13:00 afresh.
    now += 60;
    m_stats.AddStatistic(2, 3);
    hour = m_stats.View().lastHour;
    ASSERT_EQ(hour.size(), CTransferHistory::kMinutes);
    // The window now runs from 12:01 to 13:00.
    EXPECT_EQ(hour.front().start, 1773144000 + 60);
    EXPECT_EQ(hour.front().downloads, 0u);
    EXPECT_EQ(hour.back().downloads, 1u);
    EXPECT_EQ(hour.back().downloadBytes, 3u) << "the reused slot starts from nothing";
    // The counter ignores the window: two kind-2 additions so far.
    EXPECT_EQ(m_stats.View().counters[CStatistics::FilesDownloaded], 2);
    // A transfer stamped more than an hour before the newest (a clock set
    // back) does not wipe the newer minute sharing its slot.
    const time_t later = now;
    // 12:00:30 falls outside the 12:01 to 13:00 window but maps to the same slot as 13:00.
    now = 1773144000 + 30;
    m_stats.AddStatistic(2, 99);
    // Restored so that View reads from 13:00:30 again.
    now = later;
    EXPECT_EQ(m_stats.View().lastHour.back().downloads, 1u);

    // Nothing for more than an hour: every minute shown is empty.
    now += 3 * 3600;
    // Three hours on, no stored minute falls inside the window.
    for (const CTransferMinute& minute : m_stats.View().lastHour)
        EXPECT_EQ(minute.downloads + minute.uploads, 0u) << minute.start;
}

TEST(TransferHistoryTest, TransfersCountedFromManyThreadsAtOnceAreAllThere) {
    CTransferHistory history;
    const int64_t now = 1773144000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&history, now, t] {
            // Odd-numbered threads add uploads and even ones add downloads. i % 60 spreads each
            // thread's 2000 additions over all sixty minutes.
            for (int i = 0; i < 2000; ++i) history.Add(now + (i % 60) * 60, t % 2 == 1, false, 3);
        });
    for (std::thread& thread : threads) thread.join();
    uint64_t downloads = 0, uploads = 0, bytes = 0;
    // LastHour ending 59 minutes after now covers exactly the sixty minutes used above.
    for (const CTransferMinute& minute : history.LastHour(now + 59 * 60)) {
        downloads += minute.downloads;
        uploads += minute.uploads;
        bytes += minute.downloadBytes + minute.uploadBytes;
    }
    // Two threads of 2000 additions go to each direction, so any update lost to contention would
    // show here.
    EXPECT_EQ(downloads, 4000u);
    EXPECT_EQ(uploads, 4000u);
    // 8000 additions of 3 bytes each make 24000.
    EXPECT_EQ(bytes, 8000u * 3);
}

}  // namespace
