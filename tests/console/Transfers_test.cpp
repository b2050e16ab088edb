// Transfers on the console: the rate meter's arithmetic on a clock the test
// drives, the "Transfers" rows as the messages move them, the idle rule of
// the timer tick on the controller's meters, the tick reaching the window,
// and a real client's slow download seen live in the list.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "console/TransferRows.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "core/XProgress.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

using Column = CTransferRows::Column;

// A clock that moves only when told.
struct CTestClock {
    int64_t now = 100000;
    CXProgress::TickSource Source() {
        return [this] { return now; };
    }
};

// ---------------------------------------------------------------------------
// The meter

TEST(XProgress, RemainingTimeText) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "00:00:00"},     {5, "00:00:05"},        {59, "00:00:59"},       {60, "00:01:00"},
        {3725, "01:02:05"},  {86399, "23:59:59"},    {360000, "100:00:00"},  {360061, "100:01:01"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(CXProgress::RemainingText(seconds), text) << seconds;
}

TEST(XProgress, PercentOfTheTotal) {
    struct Case {
        uint64_t position, total;
        int percent;
    } cases[] = {{0, 0, 0},          {5000, 0, 0},           {0, 3000000, 0},
                 {1500000, 3000000, 50}, {2999999, 3000000, 99}, {3000000, 3000000, 100},
                 {1ull << 62, 1ull << 62, 100},  // position × 100 would not fit in 64 bits
                 {(1ull << 62) / 4, 1ull << 62, 25}};
    for (const Case& c : cases) {
        CXProgress meter;
        meter.Reset(0, c.total);
        meter.Update(c.position);
        EXPECT_EQ(meter.GetPercent(), c.percent) << c.position << " of " << c.total;
    }
}

// The sampled rate moves only once 2000 ms have passed since the last sample,
// and then over the whole interval.
TEST(XProgress, TheRateIsSampledEveryTwoSeconds) {
    struct Step {
        int64_t atMs;  // since the reset
        bool add;      // Add the value, else Update to it
        uint64_t value;
        uint64_t rate;
    } steps[] = {
        {1999, false, 1000, 0},    // too early: no sample yet
        {2000, false, 5000, 2500},  // 5000 bytes in 2000 ms
        {3000, false, 9000, 2500},  // within the next interval: unchanged
        {4500, true, 5000, 3600},   // 14000 - 5000 in 2500 ms
        {6500, false, 14000, 0},    // stood still for a whole interval
        {8500, false, 10000, 0},    // went back: no rate, not a huge one
    };
    CTestClock clock;
    CXProgress meter(clock.Source());
    const int64_t start = clock.now;
    meter.Reset(0, 0);
    for (const Step& step : steps) {
        clock.now = start + step.atMs;
        if (step.add)
            meter.Add(step.value);
        else
            meter.Update(step.value);
        EXPECT_EQ(meter.GetSampledRate(), step.rate) << "at " << step.atMs << " ms";
    }
}

TEST(XProgress, AverageRateAndTimeRemaining) {
    struct Case {
        int64_t atMs;
        uint64_t position;
        uint64_t average;
        const char* remaining;
    } cases[] = {
        {0, 100, 0, "00:00:00"},      // no rate yet
        {999, 600, 0, "00:00:00"},    // under a second: still none
        {1000, 600, 500, "00:00:18"},  // (10000 - 600) / 500 = 18.8
        {2500, 3100, 1200, "00:00:05"},
        {4000, 10000, 2475, "00:00:00"},  // done
    };
    for (const Case& c : cases) {
        CTestClock clock;
        CXProgress meter(clock.Source());
        meter.Reset(100, 10000);  // a restarted transfer counts from its offset
        clock.now += c.atMs;
        meter.Update(c.position);
        EXPECT_EQ(meter.GetAverageRate(), c.average) << "at " << c.atMs << " ms";
        EXPECT_EQ(meter.GetRemainingText(), c.remaining) << "at " << c.atMs << " ms";
    }
    // 3725 seconds left at 1000 bytes a second.
    CTestClock clock;
    CXProgress meter(clock.Source());
    meter.Reset(0, 3735000);
    clock.now += 10000;
    meter.Update(10000);
    EXPECT_EQ(meter.GetRemainingText(), "01:02:05");
}

// ---------------------------------------------------------------------------
// The rows, with the real controller of a prepared (not started) server

class TransferRowsTest : public ::testing::Test {
protected:
    TransferRowsTest() {
        PrepareQuietHome(m_home, true);
        m_instances = std::make_unique<CServerInstances>(m_home.Path(), &OnLogEvent);
        m_list.setColumnCount(8);
        m_rows = std::make_unique<CTransferRows>(&m_list, m_clock.Source());
    }
    ~TransferRowsTest() override {
        m_rows.reset();
        m_instances.reset();
    }

    QString Cell(int32_t id, int column) {
        QTreeWidgetItem* row = m_rows->FindRow(id);
        return row ? row->text(column) : QString("<no row>");
    }
    QVariant Bar(int32_t id) {
        QTreeWidgetItem* row = m_rows->FindRow(id);
        return row ? row->data(Column::kProgressColumn, CTransferRows::kBarRole) : QVariant();
    }

    CSandbox m_home;
    std::unique_ptr<CServerInstances> m_instances;
    CTestClock m_clock;
    QTreeWidget m_list;
    std::unique_ptr<CTransferRows> m_rows;
};

TEST_F(TransferRowsTest, ADownloadRowMovesWithItsProgress) {
    CServer& controller = GetServer();
    m_rows->NewTransfer(CNewTransferMsg(7, "carol", "/pub/big.bin", 3000000, 0, 0, CNewTransferMsg::kDownload));
    ASSERT_EQ(m_list.topLevelItemCount(), 1);
    const QStringList fresh{"7", "carol", "Download", "2929 KB", "", "", "", "/pub/big.bin"};
    for (int column = 0; column < 8; ++column) EXPECT_EQ(Cell(7, column), fresh[column]) << "column " << column;
    EXPECT_EQ(Bar(7), QVariant(0)) << "a bar at 0, no text";
    EXPECT_EQ(m_list.topLevelItem(0)->data(Column::kIdColumn, Qt::UserRole).toInt(), 7);
    EXPECT_FALSE(m_list.topLevelItem(0)->icon(Column::kIdColumn).isNull());

    struct Step {
        int64_t afterMs;
        uint64_t position;
        const char* size;
        int bar;
        const char* speed;
        const char* remaining;
    } steps[] = {
        {1000, 1500000, "1464 KB / 2929 KB", 50, "0.00 B/s", "00:00:01"},  // no sample before 2 s
        {1000, 2000000, "1953 KB / 2929 KB", 66, "976.56 KB/s", "00:00:01"},
        {1000, 3000000, "2929 KB / 2929 KB", 100, "976.56 KB/s", "00:00:00"},
    };
    uint64_t before = controller.GetDownloadMeter().GetPosition();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.position);
        m_clock.now += step.afterMs;
        m_rows->UpdateProgress(CUpdateProgressMsg(7, step.position), controller);
        EXPECT_EQ(Cell(7, Column::kSizeColumn), step.size);
        EXPECT_EQ(Bar(7), QVariant(step.bar));
        EXPECT_EQ(Cell(7, Column::kSpeedColumn), step.speed);
        EXPECT_EQ(Cell(7, Column::kRemainingColumn), step.remaining);
        EXPECT_EQ(Cell(7, Column::kProgressColumn), "");
        ASSERT_NE(m_rows->Meter(7), nullptr);
        EXPECT_EQ(m_rows->Meter(7)->GetPosition(), step.position);
    }
    EXPECT_EQ(controller.GetDownloadMeter().GetPosition() - before, 3000000u) << "the moves add up for all downloads";
    EXPECT_EQ(controller.GetUploadMeter().GetPosition(), 0u);

    m_rows->EndTransfer(7);
    EXPECT_EQ(m_list.topLevelItemCount(), 0);
    EXPECT_EQ(m_rows->Meter(7), nullptr);
    EXPECT_EQ(m_rows->MeterCount(), 0u);
}

TEST_F(TransferRowsTest, AnUploadRowHasNoSizeToCompareWith) {
    CServer& controller = GetServer();
    m_rows->NewTransfer(CNewTransferMsg(9, "dave", "/in/new.bin", 0, 0, 1, CNewTransferMsg::kUpload));
    const QStringList fresh{"9", "dave", "Upload", "", "", "N/A", "N/A", "/in/new.bin"};
    for (int column = 0; column < 8; ++column) EXPECT_EQ(Cell(9, column), fresh[column]) << "column " << column;
    EXPECT_FALSE(Bar(9).isValid()) << "no bar for an upload";

    m_clock.now += 2000;
    m_rows->UpdateProgress(CUpdateProgressMsg(9, 2048000), controller);
    EXPECT_EQ(Cell(9, Column::kSizeColumn), "2000 KB / Unknown");
    EXPECT_EQ(Cell(9, Column::kSpeedColumn), "1000.00 KB/s");
    EXPECT_EQ(Cell(9, Column::kProgressColumn), "N/A");
    EXPECT_EQ(Cell(9, Column::kRemainingColumn), "N/A");
    EXPECT_FALSE(Bar(9).isValid());
    EXPECT_EQ(m_rows->Meter(9)->GetTotal(), 2048000u) << "the total follows what has arrived";
    EXPECT_EQ(controller.GetUploadMeter().GetPosition(), 2048000u);
    EXPECT_EQ(controller.GetDownloadMeter().GetPosition(), 0u);
}

TEST_F(TransferRowsTest, TheRowIconSaysWhetherTheConnectionIsProtected) {
    m_rows->NewTransfer(CNewTransferMsg(1, "a", "/f", 10, 0, 0, CNewTransferMsg::kDownload));
    m_rows->NewTransfer(CNewTransferMsg(2, "b", "/g", 10, 0, 1, CNewTransferMsg::kDownload));
    const QImage plain = CTransferRows::ConnectionIcon(false).pixmap(16, 16).toImage();
    const QImage secure = CTransferRows::ConnectionIcon(true).pixmap(16, 16).toImage();
    ASSERT_FALSE(plain.isNull());
    ASSERT_FALSE(secure.isNull());
    EXPECT_NE(plain, secure);
    for (const QImage& icon : {plain, secure})
        EXPECT_GT(ColourCount(icon, 1), 2) << "a drawn icon, not an empty one";
    EXPECT_EQ(m_rows->FindRow(1)->icon(Column::kIdColumn).pixmap(16, 16).toImage(), plain);
    EXPECT_EQ(m_rows->FindRow(2)->icon(Column::kIdColumn).pixmap(16, 16).toImage(), secure);
}

// Messages for a connection without a row change nothing; a second start on
// a connection replaces its row; an end without a row does no harm.
TEST_F(TransferRowsTest, MessagesForConnectionsWithoutARowAreIgnored) {
    CServer& controller = GetServer();
    m_rows->UpdateProgress(CUpdateProgressMsg(5, 4096), controller);
    m_rows->EndTransfer(5);
    EXPECT_EQ(m_list.topLevelItemCount(), 0);
    EXPECT_EQ(controller.GetDownloadMeter().GetPosition(), 0u);
    EXPECT_EQ(controller.GetUploadMeter().GetPosition(), 0u);

    m_rows->NewTransfer(CNewTransferMsg(5, "a", "/one", 10240, 0, 0, CNewTransferMsg::kDownload));
    m_rows->NewTransfer(CNewTransferMsg(5, "a", "/two", 20480, 1024, 0, CNewTransferMsg::kDownload));
    ASSERT_EQ(m_list.topLevelItemCount(), 1);
    EXPECT_EQ(Cell(5, Column::kFileColumn), "/two");
    EXPECT_EQ(m_rows->Meter(5)->GetPosition(), 1024u) << "a restart counts from its offset";
    m_rows->UpdateProgress(CUpdateProgressMsg(5, 10240), controller);
    EXPECT_EQ(controller.GetDownloadMeter().GetPosition(), 10240u - 1024u) << "only what moved since the offset";
    m_rows->UpdateProgress(CUpdateProgressMsg(6, 4096), controller);
    EXPECT_EQ(controller.GetDownloadMeter().GetPosition(), 10240u - 1024u);
}

// ---------------------------------------------------------------------------
// The window: the timer tick

class TransfersWindowTest : public CConsoleWindowTest {};

// The window's messages: a transfer's end takes its row away, and so does
// the end of its connection (a failed download on the kernel path sends no
// end of its own); the connection's TLS icon follows the connection.
TEST_F(TransfersWindowTest, RowsGoWithTheTransferOrTheConnection) {
    QTreeWidget* list = m_window->TransfersList();
    struct Case {
        const char* what;
        std::function<void(int32_t id)> end;
    } cases[] = {
        {"end of the transfer", [&](int32_t id) { m_window->OnServerMessage(CEndTransferMsg(id)); }},
        {"end of the connection", [&](int32_t id) { m_window->OnServerMessage(CRemoveUserMsg(id, 0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_window->OnServerMessage(CNewTransferMsg(3, "a", "/x", 2048, 0, 0, CNewTransferMsg::kDownload));
        m_window->OnServerMessage(CNewTransferMsg(4, "b", "/y", 0, 0, 0, CNewTransferMsg::kUpload));
        ASSERT_EQ(list->topLevelItemCount(), 2);
        m_window->OnServerMessage(CUpdateProgressMsg(3, 1024));
        EXPECT_EQ(m_window->TransferRows().FindRow(3)->text(Column::kSizeColumn), "1 KB / 2 KB");
        c.end(3);
        ASSERT_EQ(list->topLevelItemCount(), 1);
        EXPECT_EQ(list->topLevelItem(0)->text(Column::kIdColumn), "4");
        EXPECT_EQ(m_window->TransferRows().Meter(3), nullptr);
        c.end(4);
        EXPECT_EQ(list->topLevelItemCount(), 0);
        EXPECT_EQ(m_window->TransferRows().MeterCount(), 0u);
    }
}

// A connections row shows the plain icon until its connection is protected.
TEST_F(TransfersWindowTest, AConnectionRowShowsThePadlockOnceProtected) {
    const CIPAddress client("127.0.0.1");
    m_window->OnServerMessage(CInsertUserMsg(12, 0, client, client, client, -1));
    QTreeWidget* list = m_window->ConnectionsList();
    ASSERT_EQ(list->topLevelItemCount(), 1);
    auto shown = [&] { return list->topLevelItem(0)->icon(CMainWindow::kIdColumn).pixmap(16, 16).toImage(); };
    EXPECT_EQ(shown(), CTransferRows::ConnectionIcon(false).pixmap(16, 16).toImage());
    m_window->OnServerMessage(CConnectionChangeMsg(13, 1));  // another connection: no row, no change
    EXPECT_EQ(shown(), CTransferRows::ConnectionIcon(false).pixmap(16, 16).toImage());
    m_window->OnServerMessage(CConnectionChangeMsg(12, 1));
    EXPECT_EQ(shown(), CTransferRows::ConnectionIcon(true).pixmap(16, 16).toImage());
    m_window->OnServerMessage(CRemoveUserMsg(12, 0));
    EXPECT_EQ(list->topLevelItemCount(), 0);
}

// A controller meter that stands still on five ticks is reset and its rate
// shown as 0; a move restarts nothing, so the count goes on from where it
// was. The status bar shows the rates as the tick finds them.
TEST_F(TransfersWindowTest, AMeterThatStandsStillOnFiveTicksShowsNoRate) {
    struct Case {
        const char* what;
        std::vector<uint64_t> positions;  // the meter's position at each tick
        size_t resetAtTick;               // 1-based; 0: never
    } cases[] = {
        {"still from the first tick", {1000, 1000, 1000, 1000, 1000, 1000, 1000}, 6},
        {"a move in between keeps the count", {1000, 1000, 1000, 2000, 2000, 2000, 2000, 2000}, 7},
        {"moving on every tick", {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000}, 0},
    };
    CServer& controller = GetServer();
    for (const bool upload : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(upload ? "upload: " : "download: ") + c.what);
            // A fresh window, so that the idle counts start afresh.
            m_window.reset();
            m_window = std::make_unique<CMainWindow>(m_loop);
            CXProgress& meter = upload ? controller.GetUploadMeter() : controller.GetDownloadMeter();
            auto rate = [&] { return upload ? controller.GetUploadRate() : controller.GetDownloadRate(); };
            meter.Reset(0, 0);
            controller.SetDownloadRate(upload ? 0 : 5000);
            controller.SetUploadRate(upload ? 5000 : 0);
            const int part = upload ? 3 : 4;
            const QString label = upload ? "U: " : "D: ";
            bool wasReset = false;
            for (size_t tick = 1; tick <= c.positions.size() && !wasReset; ++tick) {
                if (meter.GetPosition() != c.positions[tick - 1]) meter.Update(c.positions[tick - 1]);
                m_window->OnServerMessage(CTimerMsg());
                EXPECT_EQ(m_window->StatusText(part), label + "4.88 KB/s") << "tick " << tick << " shows the rate";
                wasReset = tick == c.resetAtTick;
                EXPECT_EQ(rate(), wasReset ? 0u : 5000u) << "tick " << tick;
                EXPECT_EQ(meter.GetPosition(), wasReset ? 0u : c.positions[tick - 1]) << "tick " << tick;
            }
            if (c.resetAtTick == 0) continue;
            EXPECT_TRUE(wasReset);
            m_window->OnServerMessage(CTimerMsg());
            EXPECT_EQ(m_window->StatusText(part), label + "0.00 B/s") << "the next tick shows it";
            EXPECT_NE(m_window->TrayToolTip().indexOf(label + "0.00 B/s"), -1) << m_window->TrayToolTip().toStdString();
        }
    }
}

// The housekeeping timer's tick is handed to the window by the controller
// itself (it is no posted message); it reaches it whether or not the idle
// and login time-outs need the timer.
TEST_F(TransfersWindowTest, TheHousekeepingTickReachesTheWindow) {
    struct Case {
        const char* what;
        int32_t useTimeout;
        int32_t loginTimeout;
    } cases[] = {{"time-outs on", 1, 60000}, {"time-outs off", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GetSettings()->SetUseTimeout(c.useTimeout);
        GetSettings()->SetLoginTimeout(c.loginTimeout);
        GetSettings()->Save(kSettingsPath);
        m_window->StartServer();
        ASSERT_TRUE(m_window->IsServerStarted());
        ASSERT_EQ(GetSettings()->GetUseTimeout(), c.useTimeout);
        // Only a tick refreshes the rates now.
        GetServer().SetUploadRate(1048577);
        GetServer().SetDownloadRate(1025);
        EXPECT_TRUE(ProcessUntil([&] { return m_window->StatusText(3) == "U: 1.00 MB/s"; }, 15000))
            << m_window->StatusText(3).toStdString();
        EXPECT_EQ(m_window->StatusText(4), "D: 1.00 KB/s");
        EXPECT_EQ(m_window->TrayToolTip(), "Server Online\nConnections: 0\nU: 1.00 MB/s  D: 1.00 KB/s");
        m_window->StopServer();
        GetServer().SetUploadRate(0);
        GetServer().SetDownloadRate(0);
    }
}

// ---------------------------------------------------------------------------
// A real client's download, read slowly so that it lasts several seconds (the
// server reports progress at most once a second)

TEST_F(TransfersWindowTest, ARealSlowDownloadIsARowThatMovesAndGoes) {
    CSandbox files;
    const size_t size = 24u << 20;
    files.Write("big.bin", std::string(size, 'v'));
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    ASSERT_EQ(GetServer().AddUser("alice", "secret", 0, -1, 0, 0), 1);
    ASSERT_EQ(GetServer().AddRoot("alice", "files", files.Path(), 0x1F), 1);
    const unsigned port = LoopbackPort();
    ASSERT_NE(port, 0u);

    // A small receive window set before the connection, and about 3 MB a
    // second read: the server's sends wait for the reader once the socket
    // buffers between them are full (a few MB on loopback). Bounded by a
    // deadline; exits 0 when every byte came and the server said 226.
    m_home.Write("slow_client.py", SlowDownloadScript("alice"));
    const std::string command = "python3 " + m_home.File("slow_client.py") + " " + std::to_string(port) + " " +
                                std::to_string(size) + " > " + m_home.File("client.out") + " 2>&1";
    int status = -1;
    std::thread client([&status, command] { status = std::system(command.c_str()); });

    m_window->resize(1024, 600);
    m_window->Tabs()->setCurrentIndex(CMainWindow::kTransfersTab);
    m_window->show();
    QTreeWidget* list = m_window->TransfersList();
    QSet<QString> sizes;
    QSet<int> bars;
    bool rowSeen = false, shot = false;
    QString type, file, speed;
    const bool ended = ProcessUntil(
        [&] {
            if (list->topLevelItemCount() == 1) {
                QTreeWidgetItem* row = list->topLevelItem(0);
                rowSeen = true;
                type = row->text(Column::kTypeColumn);
                file = row->text(Column::kFileColumn);
                if (row->text(Column::kSizeColumn).contains(" / ")) sizes.insert(row->text(Column::kSizeColumn));
                bars.insert(row->data(Column::kProgressColumn, CTransferRows::kBarRole).toInt());
                if (!row->text(Column::kSpeedColumn).isEmpty()) speed = row->text(Column::kSpeedColumn);
                // The list as the operator sees it, once the speed has been
                // sampled and before the end.
                const int bar = row->data(Column::kProgressColumn, CTransferRows::kBarRole).toInt();
                if (!shot && sizes.size() >= 3 && bar < 100) {
                    shot = true;
                    const QString path = QCoreApplication::applicationDirPath() + "/../console-transfer-progress-" +
                                         QGuiApplication::platformName() + ".png";
                    m_window->grab().toImage().save(path);
                    std::fprintf(stderr, "screenshot: %s\n", QDir::cleanPath(path).toUtf8().constData());
                }
            }
            return rowSeen && list->topLevelItemCount() == 0;
        },
        60000);
    client.join();
    m_window->hide();
    EXPECT_EQ(status, 0) << m_home.Read("client.out");
    ASSERT_TRUE(rowSeen) << "no transfers row appeared";
    EXPECT_TRUE(ended) << "the row stayed after the transfer";
    EXPECT_EQ(type, "Download");
    EXPECT_EQ(file.right(8), "/big.bin") << file.toStdString();
    EXPECT_GE(sizes.size(), 3) << "the downloaded amount moved: " << sizes.values().join(", ").toStdString();
    for (const QString& text : sizes) EXPECT_TRUE(text.endsWith(" KB / 24576 KB")) << text.toStdString();
    EXPECT_GE(bars.size(), 3) << "the bar moved";
    EXPECT_FALSE(speed.isEmpty());
    EXPECT_EQ(m_window->TransferRows().MeterCount(), 0u) << "the meter went with the row";
    EXPECT_TRUE(ProcessUntil([&] { return m_window->StatisticsList()->topLevelItem(2)->text(1) == "1"; }, 10000))
        << "Files Downloaded: " << m_window->StatisticsList()->topLevelItem(2)->text(1).toStdString();
    EXPECT_GT(GetServer().GetDownloadMeter().GetPosition(), 0u) << "the controller's download meter moved";
}

}  // namespace
