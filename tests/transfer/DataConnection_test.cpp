// Downloads (copying and sendfile paths), uploads and appends over real
// loopback sockets: bytes compared end to end, REST offsets, MODE Z streams
// inflated by the test, the messages and statistics each transfer posts,
// peers that vanish or stall, cancellation through the shutdown event and
// through ABOR on the control connection, and a TLS data connection against
// an OpenSSL client.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "net/Certificate.h"
#include "net/SSLContext.h"
#include "platform/Paths.h"
#include "support/Sandbox.h"
#include "transfer/TransferTestSupport.h"

using namespace transfertest;

namespace {

// m_conn is declared last, so it is destroyed first, while the owner, log and sandbox it relies on
// still exist.
class DataConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A client that closes mid-download must show up as a failed send, not end the test
        // process with SIGPIPE.
        CBlockingSocket::IgnoreBrokenPipeSignal();
        // Tests steer each transfer through fields of this fake owner: the transfer mode, the
        // shutdown event, the control watch and data protection.
        m_conn.SetOwner(&m_owner);
    }

    std::string Path(const std::string& name) const { return m_box.File(name); }

    // Runs one download to a client that reads everything.
    std::string Download(bool kernelPath, const std::string& path, uint64_t offset, int& result) {
        // The reader thread drains the client until end of file. The server's Shutdown and Close
        // produce that end of file, so the join must come after them.
        CFd client = ConnectPair(m_conn);
        std::string received;
        std::thread reader([&] { received = ReadAll(client.Get()); });
        result = kernelPath ? m_conn.SendFileEx(path.c_str(), offset) : m_conn.SendFile(path.c_str(), offset);
        m_conn.Shutdown(SHUT_WR);
        m_conn.Close();
        reader.join();
        return received;
    }

    // Runs one upload from a client that sends `data` and closes.
    int Upload(const std::string& path, uint64_t offset, const std::string& data, bool append = false) {
        // The writer half-closes after sending, which lets the server's receive loop see end of
        // input and StoreFile return.
        CFd client = ConnectPair(m_conn);
        std::thread writer([&] {
            WriteAll(client.Get(), data);
            ::shutdown(client.Get(), SHUT_WR);
        });
        int result = append ? m_conn.AppendFile(path.c_str()) : m_conn.StoreFile(path.c_str(), offset);
        // The join comes before Close because the writer thread still uses the client socket until
        // it finishes.
        writer.join();
        m_conn.Close();
        return result;
    }

    // The messages of one transfer: the new-transfer message first (when
    // any), the statistic last, the end message right before it.
    struct CTransferMessages {
        std::vector<CPosted> all, news, progress, ends, stats;
    };
    // Take empties the recorder, so each call sees only the messages of the transfer just run.
    // Every message must carry connection id 42, and exactly one statistic must be posted, as the
    // last message whenever there are any.
    CTransferMessages TakeMessages() {
        CTransferMessages m;
        m.all = m_messages.Take();
        m.news = CMessageRecorder::OfKind(m.all, CNewTransferMsg::kKind);
        m.progress = CMessageRecorder::OfKind(m.all, CUpdateProgressMsg::kKind);
        m.ends = CMessageRecorder::OfKind(m.all, CEndTransferMsg::kKind);
        m.stats = CMessageRecorder::OfKind(m.all, CModifyStatMsg::kKind);
        for (const auto& p : m.all) EXPECT_EQ(p.connectionId, 42);
        EXPECT_EQ(m.stats.size(), 1u);
        if (!m.all.empty()) {
            EXPECT_EQ(m.all.back().kind, CModifyStatMsg::kKind) << "the statistic comes last";
        }
        return m;
    }

    CSettingsGuard m_settings;
    CMessageRecorder m_messages;
    CUserLog m_log;
    CSandbox m_box;
    CFakeOwner m_owner;
    CDataConnection m_conn;
};

// --- Downloads -------------------------------------------------------------

struct SizeCase {
    size_t size;
    bool kernelPath;
};

// gtest prints the parameter with this in failure messages.
void PrintTo(const SizeCase& c, std::ostream* out) {
    *out << c.size << " bytes, " << (c.kernelPath ? "SendFileEx" : "SendFile");
}

class DownloadSizeTest : public DataConnectionTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DownloadSizeTest, SendsTheWholeFileAndReportsIt) {
    const SizeCase& c = GetParam();
    const std::string content = RandomBytes(c.size, static_cast<unsigned>(c.size));
    m_box.Write("file.bin", content);
    int result = -1;
    std::string received = Download(c.kernelPath, Path("file.bin"), 0, result);
    // On failure, the log dump shows what the transfer reported.
    EXPECT_EQ(result, 1) << m_log.Dump();
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Complete);
    EXPECT_TRUE(received == content) << "received " << received.size() << " of " << content.size() << " bytes";
    EXPECT_TRUE(m_log.Has("SYSTEM", "File transfer complete"));

    auto m = TakeMessages();
    ASSERT_EQ(m.news.size(), 1u);
    EXPECT_EQ(m.all.front().kind, CNewTransferMsg::kKind);
    EXPECT_EQ(m.news[0].userName, "alice");
    EXPECT_EQ(m.news[0].filePath, Path("file.bin"));
    // fileSize is the whole file's length and startOffset the REST position; a download without
    // REST starts at 0.
    EXPECT_EQ(m.news[0].fileSize, c.size);
    EXPECT_EQ(m.news[0].startOffset, 0u);
    EXPECT_EQ(m.news[0].direction, CNewTransferMsg::kDownload);
    EXPECT_EQ(m.news[0].flag, 0);
    EXPECT_EQ(m.ends.size(), 1u);
    // The end message sits right before the statistic, which TakeMessages already checked comes
    // last.
    EXPECT_EQ(m.all[m.all.size() - 2].kind, CEndTransferMsg::kKind);
    // Across this file, statistic 2 goes with a complete download, 3 with a complete upload, 4
    // with a failed download and 5 with a failed upload.
    EXPECT_EQ(m.stats[0].statistic, 2);
    EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(c.size));
}

std::vector<SizeCase> DownloadCases() {
    std::vector<SizeCase> cases;
    // The sizes are 0, 1, the 65536 and 131072 boundaries and one past the latter, and 3 MiB plus
    // 7 for many chunks. Each runs on both paths, twelve cases in all.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{131072}, size_t{131073}, size_t{3 << 20} + 7})
        for (bool kernel : {false, true}) cases.push_back({size, kernel});
    return cases;
}

// Names come out as, for example, SendFile_65536 or SendFileEx_131073.
INSTANTIATE_TEST_SUITE_P(Sizes, DownloadSizeTest, ::testing::ValuesIn(DownloadCases()), [](const auto& testCase) {
    return (testCase.param.kernelPath ? std::string("SendFileEx_") : std::string("SendFile_")) +
           std::to_string(testCase.param.size);
});

TEST_F(DataConnectionTest, RestOffsetsSendTheTailAndCountAsEachPathCounts) {
    const std::string content = RandomBytes(5000);
    m_box.Write("file.bin", content);
    for (bool kernel : {false, true}) {
        int result = -1;
        // REST 1000 on a 5000-byte file sends bytes 1000 to 4999, 4000 in all.
        EXPECT_EQ(Download(kernel, Path("file.bin"), 1000, result), content.substr(1000));
        EXPECT_EQ(result, 1);
        auto m = TakeMessages();
        ASSERT_EQ(m.news.size(), 1u);
        EXPECT_EQ(m.news[0].startOffset, 1000u);
        EXPECT_EQ(m.news[0].fileSize, 5000u);
        // The copying path counts the bytes it moved, the kernel path the
        // position it reached.
        EXPECT_EQ(m.stats[0].amount, kernel ? 5000 : 4000);

        // REST exactly at the end succeeds with no bytes and still counts as a complete download.
        EXPECT_EQ(Download(kernel, Path("file.bin"), 5000, result), "") << "REST at the end sends nothing";
        EXPECT_EQ(result, 1);
        EXPECT_EQ(TakeMessages().stats[0].statistic, 2);
    }

    int result = -1;
    // REST 6000 on a 5000-byte file is past the end, so the transfer fails with amount 0.
    EXPECT_EQ(Download(false, Path("file.bin"), 6000, result), "");
    EXPECT_EQ(result, 0) << "REST past the end";
    EXPECT_TRUE(m_log.Has("ERROR", "No more bytes available from file - Ending transfer")) << m_log.Dump();
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 4);
    EXPECT_EQ(m.stats[0].amount, 0);
}

TEST_F(DataConnectionTest, ModeZDownloadIsOneStreamOfFileBytesCounted) {
    m_owner.transferMode = kTransferModeZ;
    // A 4096-byte send buffer setting keeps the compressor's output area far smaller than what the
    // 300000 random bytes compress to.
    GetSettings()->SetSndBuffers(4096);
    // Random bytes (larger than any output area) followed by text.
    std::string content = RandomBytes(300000, 3);
    for (int i = 0; i < 5000; ++i) content += "compressible line " + std::to_string(i % 10) + "\r\n";
    m_box.Write("mixed.bin", content);

    for (bool kernel : {false, true}) {
        int result = -1;
        std::string received = Download(kernel, Path("mixed.bin"), 1000, result);
        EXPECT_EQ(result, 1) << m_log.Dump();
        bool complete = false;
        EXPECT_TRUE(Inflate(received, &complete) == content.substr(1000))
            << (kernel ? "SendFileEx hands MODE Z over to the compressing path" : "SendFile");
        EXPECT_TRUE(complete) << "the stream is finished";
        auto m = TakeMessages();
        EXPECT_EQ(m.stats[0].statistic, 2);
        // The count is file bytes from the offset, content.size() - 1000, not the compressed bytes
        // on the wire.
        EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(content.size() - 1000)) << "file bytes, not compressed";
    }

    m_box.Write("empty.bin", "");
    int result = -1;
    std::string received = Download(false, Path("empty.bin"), 0, result);
    EXPECT_EQ(result, 1);
    // In MODE Z, even an empty file sends a stream header and trailer.
    EXPECT_FALSE(received.empty()) << "an empty file still gets its finished stream";
    bool complete = false;
    EXPECT_EQ(Inflate(received, &complete), "");
    EXPECT_TRUE(complete);
}

TEST_F(DataConnectionTest, AFileThatCannotBeOpenedPostsOnlyTheStatistic) {
    int result = -1;
    // A download of a missing file posts only the failed-download statistic, with no new-transfer
    // or end message.
    Download(false, Path("missing.bin"), 0, result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::OpenFailed);
    EXPECT_TRUE(m_log.Has("ERROR", "Unable to open file: No such file or directory")) << m_log.Dump();
    auto m = TakeMessages();
    ASSERT_EQ(m.all.size(), 1u);
    EXPECT_EQ(m.stats[0].statistic, 4);

    Download(true, Path("missing.bin"), 700, result);
    EXPECT_EQ(result, 0);
    m = TakeMessages();
    ASSERT_EQ(m.all.size(), 1u);
    EXPECT_EQ(m.stats[0].statistic, 4);
    EXPECT_EQ(m.stats[0].amount, 700) << "the kernel path reports the position it stood at";

    // A missing folder fails the upload's open the same way, with statistic 5 and amount 0.
    EXPECT_EQ(Upload(Path("no/such/folder/up.bin"), 0, "data"), 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::OpenFailed);
    m = TakeMessages();
    ASSERT_EQ(m.all.size(), 1u);
    EXPECT_EQ(m.stats[0].statistic, 5);
    EXPECT_EQ(m.stats[0].amount, 0);

    // With no owner set, SendFile returns 0 and no transfer happens.
    CDataConnection orphan;
    EXPECT_EQ(orphan.SendFile(Path("missing.bin").c_str(), 0), 0) << "no owner, no transfer";
}

// --- Downloads from a file opened before the transfer ----------------------

// What a download from an opened file and one by path give: the same bytes,
// the same result and end, the same messages (the path shown too) and the
// same statistic, on both paths, from the first byte, the middle, the end and
// past the end of the file.
TEST_F(DataConnectionTest, AnOpenedFileDownloadsAsTheSameFileByPath) {
    const std::string content = RandomBytes(300000, 5);
    m_box.Write("root/file.bin", content);
    // The root is the sandbox folder "root" and the rest is "file.bin". Full() gives the joined
    // path that the by-path download uses.
    const platform::CRootedPath rooted{m_box.File("root"), "file.bin"};
    // A clock that moves a second per look: a progress message per step.
    int64_t now = 0;
    // Each reading advances 1001 ms, so every step passes the progress throttle and both runs post
    // comparable progress messages.
    m_conn.SetTickClock([&] { return now += 1001; });
    struct Case {
        uint64_t offset;
        const char* what;
    } cases[] = {{0, "whole"}, {1000, "REST inside"}, {content.size(), "REST at the end"},
                 {content.size() + 1, "REST past the end"}};
    for (const Case& c : cases) {
        for (bool kernel : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << (kernel ? "SendFileEx" : "SendFile"));
            int byPathResult = -1;
            // The by-path run comes first, and its messages become the reference for the
            // opened-file run.
            const std::string byPath = Download(kernel, rooted.Full(), c.offset, byPathResult);
            const TransferEnd byPathEnd = m_conn.GetLastTransferEnd();
            const auto expected = TakeMessages();

            CDataConnection::COpenedDownload opened;
            // OpenDownload fills opened with a descriptor and the file's size at opening; on
            // failure, errno explains why.
            ASSERT_TRUE(CDataConnection::OpenDownload(rooted, opened)) << platform::ErrorText(errno);
            EXPECT_EQ(opened.size, content.size());
            CFd client = ConnectPair(m_conn);
            std::string received;
            std::thread reader([&] { received = ReadAll(client.Get()); });
            const int result = kernel ? m_conn.SendFileEx(opened, c.offset) : m_conn.SendFile(opened, c.offset);
            m_conn.Shutdown(SHUT_WR);
            m_conn.Close();
            reader.join();

            EXPECT_TRUE(received == byPath) << received.size() << " bytes against " << byPath.size();
            EXPECT_EQ(result, byPathResult);
            EXPECT_EQ(m_conn.GetLastTransferEnd(), byPathEnd);
            // After the send, opened no longer holds the descriptor because the transfer took it
            // over.
            EXPECT_LT(opened.fd.Get(), 0) << "the transfer took the descriptor";
            const auto m = TakeMessages();
            // Messages must match in number and order. Kind, path, sizes, offsets, position,
            // statistic and amount are compared one by one.
            ASSERT_EQ(m.all.size(), expected.all.size());
            for (size_t i = 0; i < m.all.size(); ++i) {
                EXPECT_EQ(m.all[i].kind, expected.all[i].kind) << "message " << i;
                EXPECT_EQ(m.all[i].filePath, expected.all[i].filePath) << "message " << i;
                EXPECT_EQ(m.all[i].fileSize, expected.all[i].fileSize) << "message " << i;
                EXPECT_EQ(m.all[i].startOffset, expected.all[i].startOffset) << "message " << i;
                EXPECT_EQ(m.all[i].position, expected.all[i].position) << "message " << i;
                EXPECT_EQ(m.all[i].statistic, expected.all[i].statistic) << "message " << i;
                EXPECT_EQ(m.all[i].amount, expected.all[i].amount) << "message " << i;
            }
        }
    }
}

// The file opened is the one sent, whatever happens to its name meanwhile,
// and at the size it had when it was opened.
TEST_F(DataConnectionTest, AnOpenedFileIsSentAsItWasWhenOpened) {
    const std::string content = RandomBytes(200000, 6);
    // This file outside the root is the target of the link case, and it must stay unsent and
    // unchanged.
    m_box.Write("outside/secret.txt", "SECRET");
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
    } cases[] = {
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }},
        {"replaced",
         [&](const std::string& path) {
             std::filesystem::remove(path);
             m_box.Write("root/file.bin", "another file");
         }},
        {"replaced by a link leading out of the root",
         [&](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink(m_box.File("outside/secret.txt"), path);
         }},
        {"grown", [&](const std::string& path) {
             std::ofstream(path, std::ios::app | std::ios::binary) << "more bytes";
         }},
    };
    for (const Case& c : cases) {
        for (bool kernel : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << (kernel ? "SendFileEx" : "SendFile"));
            // Removing the file first means the write creates a fresh regular file, rather than
            // going through a link left by the previous case.
            std::filesystem::remove(m_box.File("root/file.bin"));
            m_box.Write("root/file.bin", content);
            const platform::CRootedPath rooted{m_box.File("root"), "file.bin"};
            CDataConnection::COpenedDownload opened;
            ASSERT_TRUE(CDataConnection::OpenDownload(rooted, opened)) << platform::ErrorText(errno);
            // The name changes after the descriptor is open and before the send, so only the
            // descriptor can still reach the original bytes.
            c.change(rooted.Full());

            CFd client = ConnectPair(m_conn);
            std::string received;
            std::thread reader([&] { received = ReadAll(client.Get()); });
            const int result = kernel ? m_conn.SendFileEx(opened, 0) : m_conn.SendFile(opened, 0);
            m_conn.Shutdown(SHUT_WR);
            m_conn.Close();
            reader.join();
            EXPECT_EQ(result, 1) << m_log.Dump();
            // For "grown", the bytes appended after opening are not sent, because the size fixed
            // at opening bounds the transfer.
            EXPECT_TRUE(received == content) << "received " << received.size() << " bytes";
            // The new-transfer message also reports the size at opening.
            EXPECT_EQ(TakeMessages().news.at(0).fileSize, content.size());
        }
    }
    EXPECT_EQ(m_box.Read("outside/secret.txt"), "SECRET");
}

// Only a regular file is opened ahead; everything else is left to the
// path-based way, which answers each as before. A pipe must not make the
// open wait for a writer.
TEST(OpenDownloadTest, OpensOnlyRegularFilesAndNeverWaits) {
    CSandbox box;
    box.Write("root/file.txt", "file");
    box.Write("root/folder/inner.txt", "inner");
    box.Write("outside.txt", "outside");
    const std::string root = box.File("root");
    std::filesystem::create_symlink("file.txt", root + "/inside_link");
    std::filesystem::create_symlink(box.File("outside.txt"), root + "/outside_link");
    // Opening a FIFO for reading would block until a writer appears, so this entry tests that
    // OpenDownload never waits.
    ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
    struct Case {
        const char* rest;
        bool opened;
    } cases[] = {{"file.txt", true},    {"folder/inner.txt", true}, {"missing.txt", false}, {"folder", false},
                 {"inside_link", false}, {"outside_link", false},    {"pipe", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const platform::CRootedPath rooted{root, c.rest};
        // The open runs on its own thread, so a blocked open shows up as a time-out instead of
        // hanging the test.
        auto attempt = std::async(std::launch::async, [rooted] {
            CDataConnection::COpenedDownload file;
            const bool ok = CDataConnection::OpenDownload(rooted, file);
            // Both the return value and whether a descriptor is held are reported, so a false
            // result must also leave no descriptor.
            return std::make_pair(ok, file.fd.Get() >= 0);
        });
        // An open with no answer after 10 seconds counts as having waited.
        if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Let a waiting open of the pipe go before failing.
            const int writer = ::open((root + "/pipe").c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << "the open waited";
            attempt.wait();
            if (writer >= 0) ::close(writer);
            continue;
        }
        const auto [ok, holds] = attempt.get();
        EXPECT_EQ(ok, c.opened);
        EXPECT_EQ(holds, c.opened);
    }
    const platform::CRootedPath unrooted{"", "file.txt"};
    CDataConnection::COpenedDownload file;
    // An empty root refuses the open.
    EXPECT_FALSE(CDataConnection::OpenDownload(unrooted, file)) << "no root, nothing opened";
}

// --- Progress and activity -------------------------------------------------

TEST_F(DataConnectionTest, ProgressIsThrottledByTheTickCounter) {
    // With REST 1000, exactly 16 * 65536 bytes remain, which the copying path sends as 16 chunks
    // of 65536.
    const std::string content = RandomBytes(1000 + 16 * 65536);
    m_box.Write("file.bin", content);
    int result = -1;

    // A clock that never moves: no progress message, no activity refresh.
    m_conn.SetTickClock([] { return int64_t{5000}; });
    Download(false, Path("file.bin"), 1000, result);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(TakeMessages().progress.empty());
    EXPECT_EQ(m_owner.touches.load(), 0);

    // A clock that moves 1001 ms per reading: one message per chunk.
    int64_t now = 0;
    // Each reading moves 1001 ms, so every 65536-byte chunk passes the throttle once and refreshes
    // the activity once.
    m_conn.SetTickClock([&] { return now += 1001; });
    Download(false, Path("file.bin"), 1000, result);
    EXPECT_EQ(result, 1);
    auto m = TakeMessages();
    ASSERT_EQ(m.progress.size(), 16u);
    for (size_t i = 0; i < m.progress.size(); ++i)
        EXPECT_EQ(m.progress[i].position, 1000 + 65536 * (i + 1)) << "absolute position after chunk " << i;
    EXPECT_EQ(m_owner.touches.load(), 16);

    // The kernel path: 131072-byte chunks; REST 1000 on a 70000-byte file is
    // one chunk of 69000 bytes.
    m_box.Write("small.bin", content.substr(0, 70000));
    m_owner.touches = 0;
    EXPECT_EQ(Download(true, Path("small.bin"), 1000, result), content.substr(1000, 69000));
    EXPECT_EQ(result, 1);
    m = TakeMessages();
    ASSERT_EQ(m.progress.size(), 1u);
    // The single chunk ends at the file's end, so the position is 70000 rather than the 69000
    // bytes sent.
    EXPECT_EQ(m.progress[0].position, 70000u);
    EXPECT_GE(m_owner.touches.load(), 1);

    // Chunks start at 131072 bytes and grow up to 4 MiB while they go fast
    // (a slow client may take part of one): no step is larger.
    std::string large;
    while (large.size() < 13 * 1024 * 1024 + 5) large += content;
    // 13 MiB + 5 = 13631493 bytes, built by repeating content, which is enough for several growing
    // chunks.
    large.resize(13 * 1024 * 1024 + 5);
    m_box.Write("large.bin", large);
    EXPECT_EQ(Download(true, Path("large.bin"), 0, result), large);
    EXPECT_EQ(result, 1);
    m = TakeMessages();
    ASSERT_GE(m.progress.size(), 4u);
    // The first step covers at most the initial 131072-byte chunk.
    EXPECT_LE(m.progress[0].position, 131072u);
    EXPECT_EQ(m.progress.back().position, large.size());
    for (size_t i = 1; i < m.progress.size(); ++i) {
        const uint64_t step = m.progress[i].position - m.progress[i - 1].position;
        // No step may exceed 4 MiB, the largest chunk.
        EXPECT_TRUE(step > 0 && step <= 4 * 1024 * 1024) << "step " << i << ": " << step;
    }

    // Uploads: positions grow to the end; each tick refreshes the activity.
    m_owner.touches = 0;
    ASSERT_EQ(Upload(Path("up.bin"), 0, content), 1);
    m = TakeMessages();
    ASSERT_FALSE(m.progress.empty());
    for (size_t i = 1; i < m.progress.size(); ++i) EXPECT_GT(m.progress[i].position, m.progress[i - 1].position);
    EXPECT_EQ(m.progress.back().position, content.size());
    // Uploads refresh the activity exactly once per progress message.
    EXPECT_EQ(m_owner.touches.load(), static_cast<int>(m.progress.size()));
}

TEST(TransmitChunkTest, GrowsOnFastLinksAndShrinksOnSlowOnes) {
    using std::chrono::milliseconds;
    struct Case {
        uint64_t last;
        milliseconds took;
        uint64_t next;
    } cases[] = {
        {0x20000, milliseconds(1), 0x40000},     {0x200000, milliseconds(49), 0x400000},
        {0x400000, milliseconds(1), 0x400000},   {0x80000, milliseconds(100), 0x80000},
        {0x80000, milliseconds(251), 0x40000},   {0x20000, milliseconds(5000), 0x20000},
    };
    // In these cases, a chunk sent in 1 or 49 ms doubles and 4 MiB stays the cap. At 100 ms the
    // size is kept, at 251 ms it halves, and 131072 bytes stays the floor even at 5000 ms.
    for (const Case& c : cases)
        EXPECT_EQ(CDataConnection::NextTransmitChunk(c.last, c.took), c.next) << c.last << " in " << c.took.count();
}

// --- Uploads ---------------------------------------------------------------

class UploadSizeTest : public DataConnectionTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(UploadSizeTest, WritesEverythingTheClientSends) {
    const std::string content = RandomBytes(GetParam(), 99);
    // This old content is longer than the 0- and 1-byte uploads, so a leftover tail would show if
    // the file were not cut.
    m_box.Write("up.bin", "old content that must go");
    EXPECT_EQ(Upload(Path("up.bin"), 0, content), 1) << m_log.Dump();
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Complete);
    EXPECT_TRUE(m_box.Read("up.bin") == content) << "STOR without REST replaces the file";
    auto m = TakeMessages();
    ASSERT_EQ(m.news.size(), 1u);
    EXPECT_EQ(m.news[0].direction, CNewTransferMsg::kUpload);
    // A STOR without REST reports fileSize 0, its start offset.
    EXPECT_EQ(m.news[0].fileSize, 0u);
    EXPECT_EQ(m.stats[0].statistic, 3);
    EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(content.size()));
    EXPECT_EQ(m.ends.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadSizeTest,
                         ::testing::Values(size_t{0}, size_t{1}, size_t{65536}, size_t{131073}, size_t{3 << 20} + 7));

TEST_F(DataConnectionTest, RestCutsTheFileThenWritesFromThere) {
    const std::string old = RandomBytes(1000, 1);
    const std::string fresh = RandomBytes(50, 2);
    m_box.Write("file.bin", old);
    ASSERT_EQ(Upload(Path("file.bin"), 100, fresh), 1);
    // The file is cut at 100 and then 50 fresh bytes are written: 150 bytes, the first 100 of them
    // old.
    EXPECT_EQ(m_box.Read("file.bin"), old.substr(0, 100) + fresh);
    auto m = TakeMessages();
    ASSERT_EQ(m.news.size(), 1u);
    EXPECT_EQ(m.news[0].startOffset, 100u);
    EXPECT_EQ(m.news[0].fileSize, 100u) << "an upload's total is its start offset";
    EXPECT_EQ(m.stats[0].amount, 50);
}

TEST_F(DataConnectionTest, AppendWritesAfterTheLastByte) {
    m_box.Write("log.txt", "hello ");
    uint64_t offset = 99;
    // GetAppendOffset returns 1 and sets offset to the file's size, 6 here, replacing the 99.
    EXPECT_EQ(CDataConnection::GetAppendOffset(Path("log.txt").c_str(), offset), 1);
    EXPECT_EQ(offset, 6u);
    ASSERT_EQ(Upload(Path("log.txt"), 0, "world", true), 1);
    EXPECT_EQ(m_box.Read("log.txt"), "hello world");
    auto m = TakeMessages();
    EXPECT_EQ(m.news[0].startOffset, 6u);
    EXPECT_EQ(m.stats[0].amount, 5);

    EXPECT_EQ(CDataConnection::GetAppendOffset(Path("new.txt").c_str(), offset), 1);
    EXPECT_EQ(offset, 0u) << "a missing file appends from 0";
    ASSERT_EQ(Upload(Path("new.txt"), 0, "first", true), 1);
    EXPECT_EQ(m_box.Read("new.txt"), "first");
    TakeMessages();

    // A size that cannot be read must refuse the append, never start at 0.
    ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);
    EXPECT_EQ(CDataConnection::GetAppendOffset(Path("loop").c_str(), offset), 0);
    EXPECT_EQ(CDataConnection::GetAppendOffset(Path("log.txt/below").c_str(), offset), 0);
    EXPECT_EQ(Upload(Path("loop"), 0, "data", true), 0);
    // The refused append counts as a failed upload.
    EXPECT_EQ(TakeMessages().stats[0].statistic, 5);
}

// --- Peers that vanish or stall --------------------------------------------

TEST_F(DataConnectionTest, AClientResetMidUploadIsAFailedUploadThatKeepsItsBytes) {
    CFd client = ConnectPair(m_conn);
    const std::string path = Path("up.bin");
    std::thread writer([&] {
        // 100000 bytes are sent, then the writer waits until the server has put some of them in
        // the file, so the reset arrives mid-upload.
        WriteAll(client.Get(), RandomBytes(100000));
        WaitFor([&] {
            struct stat st;
            return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
        });
        ResetOnClose(client.Get());
        client.Reset();
    });
    int result = m_conn.StoreFile(path.c_str(), 0);
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::ConnectionLost);
    EXPECT_TRUE(m_log.Has("ERROR", "Connection reset by peer")) << m_log.Dump();
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 5);
    EXPECT_GT(m.stats[0].amount, 0);
    // The statistic counts the bytes written, and the file keeps exactly those bytes.
    EXPECT_EQ(static_cast<int64_t>(m_box.Read("up.bin").size()), m.stats[0].amount) << "what came is kept";
    EXPECT_EQ(m.ends.size(), 1u);
}

TEST_F(DataConnectionTest, AStalledUploadTimesOutAsAFailure) {
    CFd client = ConnectPair(m_conn);
    // The receive time-out is 300 ms. The client sends 10 bytes and then stays connected and
    // silent.
    timeval timeout{0, 300000};
    ASSERT_TRUE(m_conn.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)));
    CEvent done;
    std::thread writer([&] {
        WriteAll(client.Get(), "0123456789");
        // The writer waits up to 10 s, keeping the connection open until StoreFile has returned
        // and done is set.
        done.Wait(10000);
    });
    int result = m_conn.StoreFile(Path("up.bin").c_str(), 0);
    done.Set();
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::ConnectionLost);
    EXPECT_TRUE(m_log.Has("ERROR", "Connection timed out")) << m_log.Dump();
    EXPECT_EQ(m_box.Read("up.bin"), "0123456789");
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 5);
    EXPECT_EQ(m.stats[0].amount, 10);
}

class VanishingReaderTest : public DataConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishingReaderTest, AClientResetMidDownloadFailsTheDownload) {
    // 16 MiB is far more than the 200000 bytes the client reads before resetting, so the send is
    // still running when the reset arrives.
    const std::string content = RandomBytes(16 << 20);
    m_box.Write("big.bin", content);
    CFd client = ConnectPair(m_conn);
    std::thread reader([&] {
        char buffer[65536];
        size_t got = 0;
        while (got < 200000) {
            ssize_t n = ::recv(client.Get(), buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ResetOnClose(client.Get());
        client.Reset();
    });
    const std::string path = Path("big.bin");
    // true selects the kernel path.
    int result = GetParam() ? m_conn.SendFileEx(path.c_str(), 0) : m_conn.SendFile(path.c_str(), 0);
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::ConnectionLost);
    EXPECT_GE(m_log.Count("ERROR"), 1u) << "the system text of the socket error is logged";
    auto m = TakeMessages();
    // The cut download posts the failed-download statistic with an amount below the file's size.
    EXPECT_EQ(m.stats[0].statistic, 4);
    EXPECT_LT(m.stats[0].amount, static_cast<int64_t>(content.size()));
}

INSTANTIATE_TEST_SUITE_P(Paths, VanishingReaderTest, ::testing::Bool(),
                         [](const auto& testCase) { return testCase.param ? "SendFileEx" : "SendFile"; });

// --- Cancellation ----------------------------------------------------------

class CancelDownloadTest : public DataConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelDownloadTest, TheShutdownEventEndsADownloadToAClientThatStoppedReading) {
    m_box.Write("big.bin", RandomBytes(32 << 20));
    CFd client = ConnectPair(m_conn);  // never read
    std::thread canceller([&] {
        // The 300 ms delay lets the send fill the socket buffers and block before the event is
        // set.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_owner.shutdown.Set();
    });
    const int64_t start = platform::MonotonicMs();
    const std::string path = Path("big.bin");
    int result = GetParam() ? m_conn.SendFileEx(path.c_str(), 0) : m_conn.SendFile(path.c_str(), 0);
    const int64_t elapsed = platform::MonotonicMs() - start;
    canceller.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, 3000) << "ends within about a second of the signal";
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Cancelled);
    // The copying and kernel paths log different texts for the same cancellation.
    EXPECT_TRUE(m_log.Has("ERROR", GetParam() ? "File Transfer cancelled" : "The administrator terminated the connection"))
        << m_log.Dump();
    EXPECT_EQ(TakeMessages().stats[0].statistic, 4);
}

INSTANTIATE_TEST_SUITE_P(Paths, CancelDownloadTest, ::testing::Bool(),
                         [](const auto& testCase) { return testCase.param ? "SendFileEx" : "SendFile"; });

// The client goes on sending, or goes quiet with the upload open: either
// way the stop ends the upload at once, not at the receive time-out.
class CancelUploadTest : public DataConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelUploadTest, TheShutdownEventEndsTheUpload) {
    const bool quiet = GetParam();
    CFd client = ConnectPair(m_conn);
    timeval timeout{60, 0};  // far longer than the test may take
    ASSERT_TRUE(m_conn.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        if (quiet) {
            WriteAll(client.Get(), "sent before the client went quiet");
            return;
        }
        const std::string piece(1024, 'u');
        const int64_t deadline = platform::MonotonicMs() + 10000;
        // The sending client writes 1 KiB every 20 ms for up to 10 s. It stops early when stop is
        // set or a write fails after the server closes.
        while (!stop && platform::MonotonicMs() < deadline) {
            if (!WriteAll(client.Get(), piece)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        m_owner.shutdown.Set();
    });
    const int64_t start = platform::MonotonicMs();
    int result = m_conn.StoreFile(Path("up.bin").c_str(), 0);
    const int64_t elapsed = platform::MonotonicMs() - start;
    // stop is set only after StoreFile returns, so the client is still sending when the
    // cancellation lands.
    stop = true;
    canceller.join();
    writer.join();
    EXPECT_EQ(result, 0);
    // With a 60 s receive time-out, only the shutdown event can end the upload within 3 s.
    EXPECT_LT(elapsed, 3000);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Cancelled);
    EXPECT_TRUE(m_log.Has("ERROR", "File transfer cancelled")) << m_log.Dump();
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 5);
    EXPECT_EQ(static_cast<int64_t>(m_box.Read("up.bin").size()), m.stats[0].amount) << "what arrived is kept";
    if (quiet) {
        EXPECT_EQ(m_box.Read("up.bin"), "sent before the client went quiet");
    }
}

INSTANTIATE_TEST_SUITE_P(Clients, CancelUploadTest, ::testing::Bool(),
                         [](const auto& testCase) { return testCase.param ? "QuietClient" : "SendingClient"; });

// --- ABOR on the control connection ----------------------------------------

struct AbortCase {
    const char* name;
    bool kernelPath;  // SendFileEx (which hands MODE Z over to SendFile)
    // compressed selects MODE Z instead of stream mode.
    bool compressed;
};

void PrintTo(const AbortCase& c, std::ostream* out) { *out << c.name; }

class AbortDownloadTest : public DataConnectionTest, public ::testing::WithParamInterface<AbortCase> {
protected:
    void SetUp() override {
        DataConnectionTest::SetUp();
        // With a watch attached, the transfer reads the control connection while it runs.
        m_owner.watch = &m_watch;
        m_owner.transferMode = GetParam().compressed ? kTransferModeZ : kTransferModeStream;
    }
    int Send(const std::string& path) {
        return GetParam().kernelPath ? m_conn.SendFileEx(path.c_str(), 0) : m_conn.SendFile(path.c_str(), 0);
    }
    CFakeWatch m_watch;
};

// The client has stopped reading, so the transfer waits on a full socket:
// the wait itself must see the ABOR, and a command before it must not stop
// anything.
TEST_P(AbortDownloadTest, AborOnTheControlConnectionEndsADownloadToAClientThatStoppedReading) {
    m_box.Write("big.bin", RandomBytes(32 << 20));
    CFd client = ConnectPair(m_conn);  // never read
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // NOOP comes first and ABOR 100 ms later, so the transfer must read NOOP and keep going.
        WriteAll(m_watch.Client(), "NOOP\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        WriteAll(m_watch.Client(), "ABOR\r\n");
    });
    const int64_t start = platform::MonotonicMs();
    const int result = Send(Path("big.bin"));
    const int64_t elapsed = platform::MonotonicMs() - start;
    aborter.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, 5000) << "ends soon after the ABOR, long before the socket's time-out";
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Aborted);
    // Both commands were read from the control connection, in order.
    EXPECT_EQ(m_watch.Received(), "NOOP\r\nABOR\r\n");
    EXPECT_TRUE(m_log.Has("ERROR", "The client aborted the file transfer")) << m_log.Dump();
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 4) << "a failed download";
}

// A client that reads as fast as the server sends: the control connection
// is read on the way, and only ABOR stops the transfer.
TEST_P(AbortDownloadTest, OtherCommandsLeaveTheDownloadRunning) {
    const std::string content = RandomBytes(8 << 20, 11);
    m_box.Write("file.bin", content);
    // NOOP is queued before the transfer starts, so it can only be read during the transfer.
    WriteAll(m_watch.Client(), "NOOP\r\n");
    CFd client = ConnectPair(m_conn);
    std::string received;
    std::thread reader([&] { received = ReadAll(client.Get()); });
    const int result = Send(Path("file.bin"));
    m_conn.Shutdown(SHUT_WR);
    m_conn.Close();
    reader.join();
    EXPECT_EQ(result, 1) << m_log.Dump();
    EXPECT_EQ(m_watch.Received(), "NOOP\r\n") << "the control connection was read during the transfer";
    // In MODE Z the client receives a deflate stream, so the bytes are compared only for
    // uncompressed cases.
    if (!GetParam().compressed) {
        EXPECT_TRUE(received == content) << received.size() << " bytes";
    }
    EXPECT_EQ(TakeMessages().stats[0].statistic, 2);
}

INSTANTIATE_TEST_SUITE_P(Paths, AbortDownloadTest,
                         ::testing::Values(AbortCase{"SendFile", false, false}, AbortCase{"SendFileEx", true, false},
                                           AbortCase{"ModeZ", true, true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DataConnectionTest, AborOnTheControlConnectionEndsAnUploadAndKeepsWhatArrived) {
    CFakeWatch watch;
    m_owner.watch = &watch;
    CFd client = ConnectPair(m_conn);
    timeval timeout{60, 0};  // far longer than the test may take
    ASSERT_TRUE(m_conn.SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)));
    // The 28 bytes here are sent before the abort.
    WriteAll(client.Get(), "the first part of the upload");
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The bytes ahead of ABOR arrive in the same write, and the transfer must still end as
        // aborted.
        WriteAll(watch.Client(), "\xff\xf4\xff\xf2" "ABOR\r\n");
    });
    const int64_t start = platform::MonotonicMs();
    const int result = m_conn.StoreFile(Path("up.bin").c_str(), 0);
    const int64_t elapsed = platform::MonotonicMs() - start;
    aborter.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(m_conn.GetLastTransferEnd(), TransferEnd::Aborted);
    EXPECT_EQ(m_box.Read("up.bin"), "the first part of the upload");
    auto m = TakeMessages();
    EXPECT_EQ(m.stats[0].statistic, 5) << "a failed upload";
    // 28 is the length of "the first part of the upload".
    EXPECT_EQ(m.stats[0].amount, 28);
}

// --- TLS -------------------------------------------------------------------

// The client end of a TLS data connection, made with OpenSSL's client.
class CTlsClient {
public:
    // Verification is off because SetUp gives the server a self-signed certificate.
    explicit CTlsClient(int fd) : m_context(SSL_CTX_new(TLS_client_method())) {
        SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
        m_ssl = SSL_new(m_context);
        SSL_set_fd(m_ssl, fd);
    }
    ~CTlsClient() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_context);
    }
    CTlsClient(const CTlsClient&) = delete;
    CTlsClient& operator=(const CTlsClient&) = delete;

    bool Connect() { return SSL_connect(m_ssl) == 1; }
    // Reads until SSL_read returns 0 or less, which ends the read on either a close or an error.
    std::string ReadAll() {
        std::string data;
        char buffer[16384];
        for (;;) {
            int n = SSL_read(m_ssl, buffer, sizeof(buffer));
            if (n <= 0) break;
            data.append(buffer, static_cast<size_t>(n));
        }
        return data;
    }
    bool WriteAll(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            // Each write is capped at 1 MiB, which keeps the length within SSL_write's int.
            int n = SSL_write(m_ssl, data.data() + done, static_cast<int>(std::min<size_t>(data.size() - done, 1 << 20)));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends close_notify once, without waiting for the peer's reply.
    void CloseNotify() { SSL_shutdown(m_ssl); }

private:
    SSL_CTX* m_context;
    SSL* m_ssl = nullptr;
};

class TlsDataConnectionTest : public DataConnectionTest {
protected:
    void SetUp() override {
        DataConnectionTest::SetUp();
        // Clears any server TLS setup an earlier test left before installing this one.
        CBlockingSocket::ShutdownSSL();
        // The same file serves as both certificate and key in InitializeSSL below.
        const std::string cert = m_box.File("server.pem");
        ASSERT_EQ(CreateSelfSignedCertificate(cert.c_str(), nullptr, "", 2048, 1, "localhost", "", "", "Vantrell",
                                              "", "", "US"),
                  1);
        ASSERT_TRUE(CBlockingSocket::InitializeSSL(cert.c_str(), cert.c_str(), nullptr, nullptr));
        // secureData makes the new-transfer message carry flag 1.
        m_owner.secureData = true;
    }
    void TearDown() override { CBlockingSocket::ShutdownSSL(); }

    // Connects, runs the handshake with `client` on its own thread and
    // leaves `client` connected.
    CFd SecurePair(std::unique_ptr<CTlsClient>& client) {
        // SSL_connect and SecureAccept each wait for the other, so the client side of the
        // handshake runs on a second thread.
        CFd fd = ConnectPair(m_conn);
        client = std::make_unique<CTlsClient>(fd.Get());
        bool connected = false;
        std::thread handshake([&] { connected = client->Connect(); });
        m_conn.SetUseSSL(true);
        EXPECT_EQ(m_conn.SecureAccept(), 1);
        handshake.join();
        EXPECT_TRUE(connected);
        // The returned CFd keeps the socket open for the client, which uses that descriptor.
        return fd;
    }
};

TEST_F(TlsDataConnectionTest, DownloadsArriveDecryptedOnBothPaths) {
    const std::string content = RandomBytes((1 << 20) + 17);
    m_box.Write("file.bin", content);
    for (bool kernel : {false, true}) {
        std::unique_ptr<CTlsClient> client;
        CFd fd = SecurePair(client);
        std::string received;
        std::thread reader([&] { received = client->ReadAll(); });
        const std::string path = Path("file.bin");
        int result = kernel ? m_conn.SendFileEx(path.c_str(), 0) : m_conn.SendFile(path.c_str(), 0);
        m_conn.Shutdown(SHUT_WR);
        m_conn.Close();
        reader.join();
        EXPECT_EQ(result, 1) << m_log.Dump();
        EXPECT_TRUE(received == content) << (kernel ? "SendFileEx" : "SendFile") << " gave " << received.size();
        auto m = TakeMessages();
        ASSERT_EQ(m.news.size(), 1u);
        EXPECT_EQ(m.news[0].flag, 1) << "the data protection flag";
    }
}

// Sizes around the TLS record (16 KiB), the buffer setting (64 KiB) and the
// block a TLS download reads (256 KiB), with REST offsets, on both paths. The kernel path sends through TLS only where the
// kernel encrypts (kernel TLS); anywhere else it falls back to SendFile,
// whose statistic counts the bytes sent rather than the position reached.
TEST_F(TlsDataConnectionTest, DownloadsOfOddSizesAndOffsetsArriveWholeOnBothPaths) {
    struct Case {
        size_t size;
        uint64_t offset;
    } cases[] = {{0, 0},           {1, 0},         {16383, 0},           {16385, 1},
                 {65535, 0},       {65537, 65536}, {3 * 65536 + 7, 70000}, {(1 << 20) + 3, 1},
                 {262143, 0},      {262145, 1},    {2 * 262144 + 1, 262143}};
    unsigned seed = 11;
    for (const Case& c : cases) {
        const std::string content = RandomBytes(c.size, ++seed);
        m_box.Write("odd.bin", content);
        for (bool kernel : {false, true}) {
            SCOPED_TRACE(testing::Message() << (kernel ? "SendFileEx" : "SendFile") << ", " << c.size
                                            << " bytes from " << c.offset);
            std::unique_ptr<CTlsClient> client;
            CFd fd = SecurePair(client);
            std::string received;
            std::thread reader([&] { received = client->ReadAll(); });
            const std::string path = Path("odd.bin");
            const int result = kernel ? m_conn.SendFileEx(path.c_str(), c.offset) : m_conn.SendFile(path.c_str(), c.offset);
            // Read before Close, this tells whether the send went through kernel TLS.
            const bool offloaded = m_conn.KernelTlsSend();
            if (!tls::KernelTlsOffered()) {
                EXPECT_FALSE(offloaded) << "no kernel TLS where the kernel has none";
            }
            m_conn.Shutdown(SHUT_WR);
            m_conn.Close();
            reader.join();
            EXPECT_EQ(result, 1) << m_log.Dump();
            EXPECT_TRUE(received == content.substr(c.offset)) << "received " << received.size();
            auto m = TakeMessages();
            ASSERT_EQ(m.stats.size(), 1u);
            EXPECT_EQ(m.stats[0].statistic, 2);
            // An offloaded kernel send counts the position reached, the file size; otherwise the
            // count is the bytes sent, size - offset. For example, 65537 bytes from 65536 counts 1
            // byte on that path.
            EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(kernel && offloaded ? c.size : c.size - c.offset));
        }
    }
}

// Uploads of several blocks through TLS, cut at a REST offset first.
TEST_F(TlsDataConnectionTest, UploadsOfSeveralBlocksKeepTheFileBeforeTheOffset) {
    struct Case {
        size_t size;
        uint64_t offset;
    } cases[] = {{65537, 0}, {3 * 65536 + 1, 65536}, {(1 << 20) + 5, 100}};
    const std::string old = RandomBytes(70000, 21);
    unsigned seed = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes from " << c.offset);
        // 70000 old bytes: offset 65536 keeps 65536 of them, and offset 100 keeps 100.
        m_box.Write("up.bin", old);
        const std::string content = RandomBytes(c.size, ++seed);
        std::unique_ptr<CTlsClient> client;
        CFd fd = SecurePair(client);
        std::thread writer([&] {
            client->WriteAll(content);
            // close_notify followed by a half-close marks the end of the upload.
            client->CloseNotify();
            ::shutdown(fd.Get(), SHUT_WR);
        });
        const int result = m_conn.StoreFile(Path("up.bin").c_str(), c.offset);
        writer.join();
        m_conn.Close();
        EXPECT_EQ(result, 1) << m_log.Dump();
        // The file keeps its first offset bytes and then holds only the new content.
        EXPECT_TRUE(m_box.Read("up.bin") == old.substr(0, c.offset) + content);
        auto m = TakeMessages();
        ASSERT_EQ(m.stats.size(), 1u);
        EXPECT_EQ(m.stats[0].statistic, 3);
        EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(c.size));
    }
}

TEST_F(TlsDataConnectionTest, UploadsEndWithOrWithoutTheClosingAlert) {
    const std::string content = RandomBytes((1 << 20) + 5, 5);
    for (bool closeNotify : {true, false}) {
        std::unique_ptr<CTlsClient> client;
        CFd fd = SecurePair(client);
        std::thread writer([&] {
            client->WriteAll(content);
            if (closeNotify) client->CloseNotify();
            ::shutdown(fd.Get(), SHUT_WR);
        });
        int result = m_conn.StoreFile(Path("up.bin").c_str(), 0);
        writer.join();
        m_conn.Close();
        // Without close_notify, the plain end of file after the data still counts as a complete
        // upload.
        EXPECT_EQ(result, 1) << (closeNotify ? "with" : "without") << " close_notify\n" << m_log.Dump();
        EXPECT_TRUE(m_box.Read("up.bin") == content);
        auto m = TakeMessages();
        EXPECT_EQ(m.stats[0].statistic, 3);
        EXPECT_EQ(m.stats[0].amount, static_cast<int64_t>(content.size()));
    }
}

}  // namespace
