// The record of one transfer: for each kind of transfer and each way it can
// end (complete, a failed socket, the client's ABOR, the server's shutdown,
// a file that cannot be opened) the messages posted, in order, the
// statistic with its byte count, and the end the connection reports.
#include "transfer/TransferRecord.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <ostream>
#include <vector>

#include "transfer/TransferTestSupport.h"

using namespace transfertest;

namespace {

// The ways a transfer in the parameterized test can end. OpenFailed skips Opened, Begin and Moved,
// so its record posts only the statistic.
enum class Outcome { Complete, SocketFailed, Aborted, Cancelled, OpenFailed };

// One row of the table. The last posted message must carry `statistic` and `amount`, and a null
// `logged` means no ERROR line is looked for.
struct RecordCase {
    const char* name;
    CTransferRecord::Kind kind;
    Outcome outcome;
    bool endMessage;     // CEndTransferMsg posted before the statistic
    int32_t statistic;   // the statistic number posted last
    int64_t amount;      // its byte count
    TransferEnd end;
    const char* logged;  // the ERROR line, if any
};

// Makes gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.name; }

class TransferRecordTest : public ::testing::TestWithParam<RecordCase> {
protected:
    // The watch gives AbortRequested a control connection to poll. Without it the Aborted case
    // would never be stopped.
    void SetUp() override {
        m_owner.watch = &m_watch;
        m_conn.SetOwner(&m_owner);
        // Every reading of the clock is 1001 ms after the one before: the
        // first Tick after the record is made posts its progress.
        m_conn.SetTickClock([this] { return m_now += 1001; });
    }

    // The recorder is declared first, so its queue handler is installed before the connection
    // exists and is removed only after the connection is destroyed.
    CMessageRecorder m_messages;
    CUserLog m_log;
    CFakeWatch m_watch;
    CFakeOwner m_owner;
    CDataConnection m_conn;
    int64_t m_now = 0;
};

// A transfer from offset 100 of a 1000-byte file that moves 300 bytes and
// then ends as the case says.
TEST_P(TransferRecordTest, PostsItsMessagesAndStatisticAndReportsHowItEnded) {
    const RecordCase& c = GetParam();
    // Starting at -1 makes both result expectations fail if Result was never read.
    int result = -1;
    {
        // The block ends the record's life before the messages are taken below.
        CTransferRecord record(m_conn, c.kind, 100);
        if (c.outcome == Outcome::OpenFailed) {
            record.OpenFailed(ENOENT);
        } else {
            record.Opened();
            record.Begin("/srv/file.bin", 100, 1000);
            record.Moved(300);
            // Tick posts progress here because the fixture's clock advances 1001 ms per reading.
            EXPECT_TRUE(record.Tick());
            try {
                switch (c.outcome) {
                case Outcome::Complete: record.Complete(); break;
                // This mimics a failed send. Fail must report ConnectionLost and log the
                // ECONNRESET text.
                case Outcome::SocketFailed: throw CBlockingSocketException(ECONNRESET);
                case Outcome::Aborted:
                    // The ABOR line goes to the client end of the watched socket pair.
                    // ThrowIfStopped polls it, Interrupts reads the line, and the record throws.
                    // ADD_FAILURE is reached only if nothing was thrown.
                    ASSERT_TRUE(WriteAll(m_watch.Client(), "ABOR\r\n"));
                    record.ThrowIfStopped();
                    ADD_FAILURE() << "the ABOR was not seen";
                    break;
                case Outcome::Cancelled:
                    // The owner's shutdown event stands for the server stopping the connection.
                    m_owner.shutdown.Set();
                    record.ThrowIfStopped();
                    ADD_FAILURE() << "the shutdown was not seen";
                    break;
                // This case never reaches the switch; it is listed so every enumerator is covered.
                case Outcome::OpenFailed: break;
                }
            } catch (const CBaseException& e) {
                record.Fail(e);
            }
        }
        result = record.Result();
    }
    // Result is 1 only for a complete transfer, whatever the kind.
    EXPECT_EQ(result, c.outcome == Outcome::Complete ? 1 : 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), c.end);

    const auto all = m_messages.Take();
    std::vector<int32_t> kinds;
    for (const auto& p : all) {
        kinds.push_back(p.kind);
        EXPECT_EQ(p.connectionId, 42);
    }
    std::vector<int32_t> expected;
    // The expected order is: new transfer and progress (from the Tick), then the end message where
    // the case has one, and the statistic always last.
    if (c.outcome != Outcome::OpenFailed) expected = {CNewTransferMsg::kKind, CUpdateProgressMsg::kKind};
    if (c.endMessage) expected.push_back(CEndTransferMsg::kKind);
    expected.push_back(CModifyStatMsg::kKind);
    ASSERT_EQ(kinds, expected);

    EXPECT_EQ(all.back().statistic, c.statistic);
    EXPECT_EQ(all.back().amount, c.amount);
    if (c.outcome != Outcome::OpenFailed) {
        const bool upload = c.kind == CTransferRecord::Kind::Upload;
        EXPECT_EQ(all[0].direction, upload ? CNewTransferMsg::kUpload : CNewTransferMsg::kDownload);
        EXPECT_EQ(all[0].filePath, "/srv/file.bin");
        EXPECT_EQ(all[0].userName, "alice");
        EXPECT_EQ(all[0].startOffset, 100u);
        EXPECT_EQ(all[0].fileSize, 1000u);
        // 400 is the start offset 100 plus the 300 bytes moved.
        EXPECT_EQ(all[1].position, 400u) << "progress is the absolute position";
        // The single successful Tick is the only Touch of the owner.
        EXPECT_EQ(m_owner.touches.load(), 1) << "a progress tick records the client's activity";
    }
    if (c.logged) {
        EXPECT_TRUE(m_log.Has("ERROR", c.logged)) << m_log.Dump();
    }
    // The SYSTEM completion line must appear exactly when the transfer completed.
    EXPECT_EQ(m_log.Has("SYSTEM", "File transfer complete"), c.outcome == Outcome::Complete);
}

using Kind = CTransferRecord::Kind;
// These are the system's error texts for ECONNRESET and, below, ENOENT, which the failures log.
const char* const kReset = "Connection reset by peer";
const char* const kAborted = "The client aborted the file transfer";
const char* const kNoFile = "Unable to open file: No such file or directory";

// Amounts differ by kind. Downloads and uploads count the 300 bytes moved. The kernel path counts
// the position 100 + 300 = 400, or just the start offset 100 when the open fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferRecordTest,
    ::testing::Values(
        // Downloads count the bytes they moved: 2 when complete, 4 failed.
        RecordCase{"DownloadComplete", Kind::Download, Outcome::Complete, true, 2, 300, TransferEnd::Complete, nullptr},
        RecordCase{"DownloadSocketFailed", Kind::Download, Outcome::SocketFailed, true, 4, 300,
                   TransferEnd::ConnectionLost, kReset},
        RecordCase{"DownloadAborted", Kind::Download, Outcome::Aborted, true, 4, 300, TransferEnd::Aborted, kAborted},
        RecordCase{"DownloadCancelled", Kind::Download, Outcome::Cancelled, true, 4, 300, TransferEnd::Cancelled,
                   "The administrator terminated the connection"},
        RecordCase{"DownloadOpenFailed", Kind::Download, Outcome::OpenFailed, false, 4, 0, TransferEnd::OpenFailed,
                   kNoFile},
        // The kernel path counts the absolute position and posts its end
        // message only after a complete transfer.
        RecordCase{"KernelDownloadComplete", Kind::KernelDownload, Outcome::Complete, true, 2, 400,
                   TransferEnd::Complete, nullptr},
        RecordCase{"KernelDownloadSocketFailed", Kind::KernelDownload, Outcome::SocketFailed, false, 4, 400,
                   TransferEnd::ConnectionLost, kReset},
        RecordCase{"KernelDownloadAborted", Kind::KernelDownload, Outcome::Aborted, false, 4, 400,
                   TransferEnd::Aborted, kAborted},
        RecordCase{"KernelDownloadCancelled", Kind::KernelDownload, Outcome::Cancelled, false, 4, 400,
                   TransferEnd::Cancelled, "File Transfer cancelled"},
        RecordCase{"KernelDownloadOpenFailed", Kind::KernelDownload, Outcome::OpenFailed, false, 4, 100,
                   TransferEnd::OpenFailed, kNoFile},
        // Uploads count the bytes written: 3 when complete, 5 failed.
        RecordCase{"UploadComplete", Kind::Upload, Outcome::Complete, true, 3, 300, TransferEnd::Complete, nullptr},
        RecordCase{"UploadSocketFailed", Kind::Upload, Outcome::SocketFailed, true, 5, 300,
                   TransferEnd::ConnectionLost, kReset},
        RecordCase{"UploadAborted", Kind::Upload, Outcome::Aborted, true, 5, 300, TransferEnd::Aborted, kAborted},
        RecordCase{"UploadCancelled", Kind::Upload, Outcome::Cancelled, true, 5, 300, TransferEnd::Cancelled,
                   "File transfer cancelled"},
        RecordCase{"UploadOpenFailed", Kind::Upload, Outcome::OpenFailed, false, 5, 0, TransferEnd::OpenFailed,
                   kNoFile}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Progress is posted only when more than 1000 ms have passed on the tick clock since the last
// post.
TEST(TransferRecordThrottle, PostsProgressOnlyOnceASecondHasPassed) {
    CMessageRecorder messages;
    CFakeOwner owner;
    CDataConnection conn;
    conn.SetOwner(&owner);
    // The clock stays fixed until the test moves it, so each Tick sees exactly the time set.
    int64_t now = 10000;
    conn.SetTickClock([&] { return now; });
    {
        CTransferRecord record(conn, CTransferRecord::Kind::Download, 0);
        record.Moved(10);
        EXPECT_FALSE(record.Tick()) << "exactly one second after the start is not yet more than one";
        // One millisecond more crosses the threshold, and the first progress (10 bytes) is posted.
        now += 1;
        EXPECT_TRUE(record.Tick());
        // Exactly 1000 ms after the last post is not enough.
        now += 1000;
        EXPECT_FALSE(record.Tick());
        // One more millisecond posts again, now with the 5 further bytes.
        now += 1;
        record.Moved(5);
        EXPECT_TRUE(record.Tick());
    }
    const auto progress = CMessageRecorder::OfKind(messages.Take(), CUpdateProgressMsg::kKind);
    ASSERT_EQ(progress.size(), 2u);
    // Progress positions are cumulative: 10, then 10 + 5 = 15.
    EXPECT_EQ(progress[0].position, 10u);
    EXPECT_EQ(progress[1].position, 15u);
    // Each posted progress touches the owner once, so there are two touches.
    EXPECT_EQ(owner.touches.load(), 2);
}

}  // namespace
