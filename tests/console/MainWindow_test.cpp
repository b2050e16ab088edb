// The console's main window with the real server running in-process on a
// temporary program folder: the lists and status bar as the operator sees
// them, start and stop, log lines, and a real FTP client's connection as a
// row of the connections list.
#include "console/MainWindow.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QSet>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "console/QtMainLoop.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "core/UISettings.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// Collects each column's header label in column order, so a test can compare all of a list's
// headings in one assertion; a list with no columns gives an empty list.
QStringList Headers(QTreeWidget* list) {
    QStringList headers;
    for (int i = 0; i < list->columnCount(); ++i) headers << list->headerItem()->text(i);
    return headers;
}

// Adds nothing to CConsoleWindowTest; the tests use its m_window, m_loop and m_home, and read and
// write preferences under kSettingsPath.
class MainWindowTest : public CConsoleWindowTest {};

// Checks the fixed labels the window shows before any start: tab order, column headings, six
// statistics rows at "0", and the five status bar panes.
TEST_F(MainWindowTest, TheTabsListsAndStatusBarReadAsTheOperatorExpects) {
    QTabWidget* tabs = m_window->Tabs();
    // ASSERT ends the test here on a wrong count, because the lines below read tabs 0 to 3 by
    // index.
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), "Log");
    EXPECT_EQ(tabs->tabText(1), "Connections");
    EXPECT_EQ(tabs->tabText(2), "Transfers");
    EXPECT_EQ(tabs->tabText(3), "Statistics");
    EXPECT_EQ(tabs->tabToolTip(1), "Information about currently connected users");

    EXPECT_EQ(Headers(m_window->LogList()), (QStringList{" ", "Time Stamp", "User ID", "Message"}));
    EXPECT_EQ(Headers(m_window->ConnectionsList()),
              (QStringList{"ID", "Login Time", "Interface", "User", "IP Address", "Last Command", "Command Status"}));
    EXPECT_EQ(Headers(m_window->TransfersList()), (QStringList{"ID", "User", "Type", "Downloaded/Total", "Speed",
                                                               "Progress", "Time Remaining", "File"}));
    EXPECT_EQ(Headers(m_window->StatisticsList()), (QStringList{"Stat", "Value"}));

    const char* const stats[] = {"Total Connections", "Current Connections", "Files Downloaded",
                                 "Files Uploaded",    "Failed Downloads",    "Failed Uploads"};
    // Guards the loop below, which reads rows 0 to 5 by index; topLevelItem past the last row
    // gives null.
    ASSERT_EQ(m_window->StatisticsList()->topLevelItemCount(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(m_window->StatisticsList()->topLevelItem(i)->text(0), stats[i]) << "row " << i;
        EXPECT_EQ(m_window->StatisticsList()->topLevelItem(i)->text(1), "0") << "row " << i;
    }

    // The panes are, in order: message, connection count, state, upload speed, download speed.
    // Before a start the count pane has no number and the speeds use the "0.0 KB/s" form; after
    // StartServer they read "Current Connections: 0" and "0.00 B/s".
    EXPECT_EQ(m_window->StatusText(0), "Ready");
    EXPECT_EQ(m_window->StatusText(1), "Current Connections:");
    EXPECT_EQ(m_window->StatusText(2), "Online");
    EXPECT_EQ(m_window->StatusText(3), "U: 0.0 KB/s");
    EXPECT_EQ(m_window->StatusText(4), "D: 0.0 KB/s");
}

TEST_F(MainWindowTest, ColumnWidthsFollowTheWindowWidth) {
    m_window->resize(1400, 700);
    m_window->show();
    // A predicate that never holds makes ProcessUntil run events for the whole timeout, which
    // gives the shown window time to lay out its columns.
    ProcessUntil([] { return false; }, 200);
    // The layout's widths, in proportion to this desktop's font and never
    // below them.
    const auto width = [this](int pixels) { return m_window->ScaledWidth(pixels); };
    // ScaledWidth scales with the desktop font but never goes below the given pixels.
    EXPECT_GE(width(100), 100);
    QTreeWidget* log = m_window->LogList();
    EXPECT_EQ(log->columnWidth(0), width(25));
    EXPECT_EQ(log->columnWidth(1), width(100));
    EXPECT_EQ(log->columnWidth(2), width(60));
    const int scrollBar = log->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The message column takes what the list's width leaves after the scroll bar and the three
    // fixed columns, 25 + 100 + 60 = 190 unscaled pixels.
    EXPECT_EQ(log->columnWidth(3), log->width() - scrollBar - width(190));
    // A list takes its size when its tab is shown.
    m_window->Tabs()->setCurrentIndex(CMainWindow::kTransfersTab);
    ProcessUntil([] { return false; }, 200);
    QTreeWidget* transfers = m_window->TransfersList();
    EXPECT_EQ(transfers->width(), log->width());
    EXPECT_EQ(transfers->columnWidth(3), width(120));
    // The file column stretches the same way; 645 is the unscaled total of the seven columns
    // before it, of which the size column alone is 120.
    EXPECT_EQ(transfers->columnWidth(7), transfers->width() - scrollBar - width(645));
    // The texts the columns hold fit in this font.
    const QFontMetrics metrics(transfers->font());
    // Each sample text plus an 8-pixel margin must fit its column in the list's own font, so the
    // scaled widths are wide enough for real values.
    EXPECT_LE(metrics.horizontalAdvance("Download") + 8, transfers->columnWidth(2));
    EXPECT_LE(metrics.horizontalAdvance("24576 KB / 24576 KB") + 8, transfers->columnWidth(3));
    EXPECT_LE(metrics.horizontalAdvance("Dec 13 19:20:59") + 8, log->columnWidth(1));

    // Too narrow for the rest: the last columns keep a usable width.
    m_window->resize(300, 400);
    ProcessUntil([] { return false; }, 200);
    EXPECT_EQ(transfers->columnWidth(7), width(100));
    // The Connections list is laid out only when its tab is shown, so the tab switches before the
    // status column's floor is checked.
    m_window->Tabs()->setCurrentIndex(CMainWindow::kConnectionsTab);
    ProcessUntil([] { return false; }, 200);
    EXPECT_EQ(m_window->ConnectionsList()->columnWidth(CMainWindow::kCommandStatusColumn), width(100));
    m_window->hide();
}

// The preferences below the settings path of the sandbox's program folder.
void WritePreferences(const std::function<void(CRegistryUISettings&)>& change) {
    // Loading first means that preferences the change does not touch keep their stored values when
    // the set is saved back.
    CRegistryUISettings preferences;
    preferences.Load(kSettingsPath);
    change(preferences);
    preferences.Save(kSettingsPath);
}

TEST_F(MainWindowTest, TheLogPaneKeepsAtMostTheOnscreenLogLength) {
    for (const int length : {1, 5, 40}) {
        SCOPED_TRACE(length);
        // The window reads the length when it is built, as checked below. So each pass destroys
        // the window, stores the new length and then builds a fresh window.
        m_window.reset();
        WritePreferences([&](CRegistryUISettings& ui) { ui.SetOnscreenLogLength(length); });
        m_window = std::make_unique<CMainWindow>(m_loop);
        ASSERT_EQ(m_window->LogLength(), length) << "read from the preferences";
        for (int i = 0; i < 50; ++i) {
            m_window->InsertCommand(CLogInfoMsg(-1, "line " + std::to_string(i), CLogInfoMsg::kSystem));
            // Checked after every insert, so the pane never holds more than the length, even for a
            // moment.
            ASSERT_LE(m_window->LogList()->topLevelItemCount(), length) << "after line " << i;
        }
        QTreeWidget* log = m_window->LogList();
        ASSERT_EQ(log->topLevelItemCount(), length);
        EXPECT_EQ(log->topLevelItem(length - 1)->text(3), "line 49") << "the newest line stays";
        EXPECT_EQ(log->topLevelItem(0)->text(3), QString("line %1").arg(50 - length)) << "the oldest go first";
    }
}

TEST_F(MainWindowTest, NoLogLinesReachThePaneWhenLogToScreenIsOff) {
    // The setting is read at each insert, so turning it off and on takes effect without rebuilding
    // the window.
    GetSettings()->SetLogToScreen(0);
    m_window->InsertCommand(CLogInfoMsg(-1, "hidden", CLogInfoMsg::kSystem));
    EXPECT_EQ(m_window->LogList()->topLevelItemCount(), 0);
    GetSettings()->SetLogToScreen(1);
    m_window->InsertCommand(CLogInfoMsg(-1, "shown", CLogInfoMsg::kSystem));
    EXPECT_EQ(m_window->LogList()->topLevelItemCount(), 1);
}

TEST_F(MainWindowTest, TheWindowReopensWhereItWasClosed) {
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The place is kept inside the available area, so the reopened window is not moved back onto a
    // screen.
    const QRect place(screen.left() + 30, screen.top() + 40, screen.width() / 2, screen.height() / 2);
    m_window->setGeometry(place);
    // Stores the geometry explicitly before the window is destroyed; the stored left edge and
    // height are then read back from the settings path.
    m_window->SavePreferences();
    m_window.reset();
    CRegistryUISettings stored;
    stored.Load(kSettingsPath);
    EXPECT_EQ(stored.GetX(), place.left());
    EXPECT_EQ(stored.GetCy(), place.height());

    // A new window on the same loop takes its geometry from the stored preferences.
    m_window = std::make_unique<CMainWindow>(m_loop);
    EXPECT_EQ(m_window->geometry(), place);
}

TEST_F(MainWindowTest, AWindowLeftOffEveryScreenOpensAtItsDefaultPlace) {
    m_window.reset();
    WritePreferences([](CRegistryUISettings& ui) {
        // A position of 50000 on both axes lies beyond any screen, so the stored place cannot be
        // used.
        ui.SetX(50000);
        ui.SetY(50000);
        ui.SetCx(600);
        ui.SetCy(400);
    });
    m_window = std::make_unique<CMainWindow>(m_loop);
    // The default: the top left corner, the desktop less 200 each way.
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Uses the screen's full geometry rather than its available area; a 1920 by 1080 screen gives
    // a window at 0,0 sized 1720 by 880.
    EXPECT_EQ(m_window->geometry(), QRect(0, 0, screen->geometry().width() - 200, screen->geometry().height() - 200));

    // Closing it from a place that is off the screens keeps the stored place.
    m_window->setGeometry(-5000, -5000, 300, 300);
    m_window->SavePreferences();
    CRegistryUISettings stored;
    stored.Load(kSettingsPath);
    EXPECT_EQ(stored.GetX(), 50000);
}

TEST_F(MainWindowTest, TheTrayMenuHoldsTheServerCommands) {
    QStringList texts;
    for (const QAction* action : m_window->TrayMenu()->actions())
        texts << (action->isSeparator() ? QString("-") : action->text());
    EXPECT_EQ(texts, (QStringList{"&Restart Server", "&Stop Server", "S&tart Server", "-", "S&how/Hide Server", "-",
                                  "Shutdown and &Exit"}));

    // The menu's commands act on the server.
    m_window->TrayMenu()->actions().at(2)->trigger();
    EXPECT_TRUE(m_window->IsServerStarted());
    EXPECT_EQ(m_window->TrayToolTip(), "Server Online\nConnections: 0\nU: 0.00 B/s  D: 0.00 B/s");
    m_window->TrayMenu()->actions().at(1)->trigger();
    EXPECT_FALSE(m_window->IsServerStarted());
    EXPECT_EQ(m_window->TrayToolTip(), "Server Offline\nConnections: 0\nU: 0.00 B/s  D: 0.00 B/s");
}

TEST_F(MainWindowTest, WithoutATrayTheCloseBoxMinimisesAndTheServerRuns) {
    // The premise of the test: without a tray, closing must not hide the window where it can't be
    // reached again.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    EXPECT_FALSE(m_window->HasTrayIcon());
    m_window->AddTrayIcon(true);  // nothing to add to; no harm done
    m_window->StartServer();
    m_window->show();
    ProcessUntil([] { return false; }, 100);
    // QWidget::close returns false when the close event is ignored; the window minimises instead
    // and the server keeps running.
    EXPECT_FALSE(m_window->close()) << "the close box never ends the window";
    ProcessUntil([] { return false; }, 100);
    EXPECT_TRUE(m_window->isVisible()) << "still reachable from the task bar";
    EXPECT_TRUE(m_window->isMinimized());
    EXPECT_TRUE(m_window->IsServerStarted());
    // BringForward restores the minimised window.
    m_window->BringForward();
    EXPECT_FALSE(m_window->isMinimized());
}

TEST_F(MainWindowTest, ShowHideTogglesTheWindowAndTheServerMenuCheck) {
    m_window->show();
    QAction* server = nullptr;
    // The "&Server" action is found by its text among all the window's actions; its check mark
    // follows whether the window is visible.
    for (QAction* action : m_window->findChildren<QAction*>())
        if (action->text() == "&Server") server = action;
    ASSERT_NE(server, nullptr);
    EXPECT_TRUE(server->isChecked());
    m_window->ToggleShowHide();
    EXPECT_FALSE(m_window->isVisible());
    EXPECT_FALSE(server->isChecked());
    // Index 4 is "S&how/Hide Server", so the tray entry and ToggleShowHide act the same way.
    m_window->TrayMenu()->actions().at(4)->trigger();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(server->isChecked());
    m_window->hide();
}

TEST(ConsoleIcons, TheTrayIconsAreInTheResources) {
    for (const char* name : {":/console/icons/tray-online.svg", ":/console/icons/tray-busy.svg",
                             ":/console/icons/tray-offline.svg"}) {
        SCOPED_TRACE(name);
        const QPixmap pixmap = QIcon(name).pixmap(16, 16);
        ASSERT_FALSE(pixmap.isNull());
        // More than two colours in a 16 by 16 render tells a drawn icon from a transparent or flat
        // one.
        EXPECT_GT(ColourCount(pixmap.toImage(), 1), 2) << "a drawn icon, not an empty one";
    }
}

TEST(MainWindowFormats, SpeedText) {
    // The unit steps up only above 1024 of the smaller unit. 1024 stays "1024.00 B/s", 1025 / 1024
    // rounds to "1.00 KB/s", and 1536 / 1024 gives "1.50 KB/s".
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0.00 B/s"}, {1024, "1024.00 B/s"}, {1025, "1.00 KB/s"}, {1048576, "1024.00 KB/s"},
        {1048577, "1.00 MB/s"}, {1536, "1.50 KB/s"}};
    for (const auto& [rate, text] : cases) EXPECT_EQ(CMainWindow::SpeedText(rate), text) << rate;
}

TEST_F(MainWindowTest, StartAndStopChangeTheStatusAndTheLogShowsTheServer) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    EXPECT_EQ(m_window->StatusText(1), "Current Connections: 0");
    EXPECT_EQ(m_window->StatusText(2), "Online");
    // Kept so that the icon after the stop can be shown to differ from it.
    const QImage online = m_window->StateIcon();
    EXPECT_FALSE(online.isNull());
    EXPECT_EQ(m_window->StatusText(3), "U: 0.00 B/s");
    // A non-zero port means the started server is listening.
    EXPECT_NE(LoopbackPort(), 0u);
    // The server's log lines reach the pane through the event loop, so the test waits for them
    // rather than reading at once.
    ASSERT_TRUE(ProcessUntil([&] { return m_window->LogList()->topLevelItemCount() > 0; }));
    QTreeWidgetItem* first = m_window->LogList()->topLevelItem(0);
    EXPECT_FALSE(first->text(3).isEmpty());
    EXPECT_FALSE(first->text(1).isEmpty()) << "a line with text carries its time";

    m_window->StopServer();
    EXPECT_FALSE(m_window->IsServerStarted());
    EXPECT_EQ(m_window->StatusText(2), "Offline");
    EXPECT_FALSE(m_window->StateIcon().isNull());
    EXPECT_NE(m_window->StateIcon(), online) << "the state's icon follows the state";
    // Restart from the stopped state leaves the server started and listening again.
    m_window->RestartServer();
    EXPECT_TRUE(m_window->IsServerStarted());
    EXPECT_EQ(m_window->StatusText(2), "Online");
    EXPECT_NE(LoopbackPort(), 0u);
}

TEST_F(MainWindowTest, ARealClientsConnectionBecomesARowAndGoesWithIt) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    const unsigned port = LoopbackPort();
    ASSERT_NE(port, 0u);
    // The release file is the client's signal to quit. The client waits up to 20 seconds for it,
    // which keeps the connection open while the row is inspected.
    const std::string release = m_home.File("release");
    m_home.Write("client.py",
                 "import ftplib, os, sys, time\n"
                 "ftp = ftplib.FTP()\n"
                 "ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                 "ftp.sendcmd('USER carol')\n"
                 "deadline = time.time() + 20\n"
                 "while not os.path.exists(sys.argv[2]) and time.time() < deadline:\n"
                 "    time.sleep(0.05)\n"
                 "ftp.quit()\n");
    // The port and the release path go to the script as arguments, and its output is discarded.
    const std::string command =
        "python3 " + m_home.File("client.py") + " " + std::to_string(port) + " " + release + " >/dev/null 2>&1";
    // std::system blocks until the client exits, so it runs on its own thread while ProcessUntil
    // keeps the console's events running.
    std::thread client([command] {
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the FTP client failed\n");
    });

    QTreeWidget* list = m_window->ConnectionsList();
    const bool seen = ProcessUntil([&] {
        // Waits for the state after USER: one row, status "Complete" and user "carol".
        return list->topLevelItemCount() == 1 &&
               list->topLevelItem(0)->text(CMainWindow::kCommandStatusColumn) == "Complete" &&
               list->topLevelItem(0)->text(CMainWindow::kUserColumn) == "carol";
    });
    // Details are checked only when the row appeared. Whatever happens, the client is still
    // released and joined below.
    if (seen) {
        QTreeWidgetItem* row = list->topLevelItem(0);
        bool isNumber = false;
        row->text(CMainWindow::kIdColumn).toInt(&isNumber);
        EXPECT_TRUE(isNumber) << row->text(CMainWindow::kIdColumn).toStdString();
        EXPECT_FALSE(row->text(CMainWindow::kLoginTimeColumn).isEmpty());
        EXPECT_EQ(row->text(CMainWindow::kAddressColumn), "127.0.0.1");
        EXPECT_EQ(row->text(CMainWindow::kLastCommandColumn), "USER");
        EXPECT_EQ(m_window->ConnectionCount(), 1);
        EXPECT_EQ(m_window->StatusText(1), "Current Connections: 1");
        // Statistics rows 0 and 1 are Total Connections and Current Connections, as listed in the
        // first test.
        EXPECT_EQ(m_window->StatisticsList()->topLevelItem(0)->text(1), "1") << "Total Connections";
        EXPECT_EQ(m_window->StatisticsList()->topLevelItem(1)->text(1), "1") << "Current Connections";
    }
    // Creating the release file lets the client send QUIT, after which its row should leave the
    // list.
    m_home.Write("release", "");
    const bool gone = ProcessUntil([&] { return list->topLevelItemCount() == 0; });
    client.join();
    // The ASSERT comes after join: returning early with the thread still joinable would destroy a
    // joinable std::thread, which calls std::terminate.
    ASSERT_TRUE(seen) << "rows: " << list->topLevelItemCount();
    EXPECT_TRUE(gone);
    EXPECT_EQ(m_window->ConnectionCount(), 0);
    EXPECT_EQ(m_window->StatusText(1), "Current Connections: 0");
    EXPECT_EQ(m_window->StatisticsList()->topLevelItem(1)->text(1), "0") << "Current Connections";
}

// The window as the operator sees it, rendered by the platform in use (the
// offscreen one, or X under xvfb-run for the test "console.screenshot_xvfb"),
// written to the build folder as "console-main-window-<platform>.png".
TEST_F(MainWindowTest, AScreenshotOfTheRunningConsoleIsARealRender) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    m_window->resize(1024, 600);
    m_window->show();
    // Waits for a log line so that the render shows content, then runs events so that painting
    // settles.
    ProcessUntil([&] { return m_window->LogList()->topLevelItemCount() > 0; });
    ProcessUntil([] { return false; }, 300);

    const QImage shot = m_window->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The grab is in device pixels, so the width is compared at the device pixel ratio, allowing
    // one pixel for rounding.
    EXPECT_GE(shot.width(), 1024 * shot.devicePixelRatio() - 1);
    EXPECT_GT(ColourCount(shot), 8) << "a blank render has one or two colours";
    WriteScreenshot(shot, ScreenshotPath("console-main-window"));
    m_window->hide();
}

}  // namespace
