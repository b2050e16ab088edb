/*
 * The console's main window holds four tabbed lists (log, connections, transfers, statistics), the
 * menus and toolbar, a five-part status bar and an optional tray icon. It starts and stops the
 * server host and turns server traffic into rows and status text. Messages posted to the main loop
 * and the server's timer ticks both enter OnServerMessage, which routes them by kind to connection
 * rows, statistics, the transfer rows or the status pane. Log lines can come from any thread; they
 * are queued onto the GUI thread before InsertCommand adds them. m_started and m_connectionCount
 * are the shared state that RefreshStatus shows in the status bar and tray. The constructor's
 * order matters: the lists come before the menus, and the preferences before the toolbar images.
 */
#include "console/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QDateTime>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QIcon>
#include <QMenu>
#include <QTabWidget>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>
#include <ctime>

#include "console/AlphaImageList.h"
#include "console/OsdWnd.h"
#include "console/QtMainLoop.h"
#include "console/TransferRows.h"
#include "console/StatusDlg.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "host/LogEvent.h"
#include "host/ServiceControl.h"
#include "platform/Log.h"

// The icons are compiled into this library; a static library's resources are
// registered by hand.
static void InitialiseConsoleResources() { Q_INIT_RESOURCE(Console); }

namespace {

// The local time as the lists show it; empty when it cannot be had.
QString LocalTimeText() {
    // Uses localtime_r like SavedLogFileName. "%b %d %H:%M:%S" gives the month abbreviation, the
    // day and a 24-hour time, with no year. strftime returns 0 when the text does not fit, and
    // that counts as failure.
    const std::time_t now = std::time(nullptr);
    struct tm local;
    if (!::localtime_r(&now, &local)) return {};
    char text[64];
    if (std::strftime(text, sizeof(text), "%b %d %H:%M:%S", &local) == 0) return {};
    return QString::fromLatin1(text);
}

// The text colour of a log line's category.
QColor CategoryColour(int32_t category) {
    // Any category other than these four is drawn in black.
    switch (category) {
        case CLogInfoMsg::kCommand: return QColor(0x12, 0x46, 0x78);
        case CLogInfoMsg::kError: return QColor(0xBB, 0x00, 0x10);
        case CLogInfoMsg::kConnection: return QColor(0x12, 0x46, 0x96);
        case CLogInfoMsg::kServerReply: return QColor(0x00, 0x78, 0x40);
        default: return QColor(0, 0, 0);
    }
}

// Builds a flat list that selects whole rows. Multi-selection is used only where several rows are
// acted on at once. With no stretching of the last section and a minimum width of 0,
// SetColumnWidths alone decides every width.
QTreeWidget* MakeList(const QStringList& columns, bool multiSelection) {
    auto* list = new QTreeWidget;
    list->setColumnCount(columns.size());
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(multiSelection ? QAbstractItemView::ExtendedSelection
                                          : QAbstractItemView::SingleSelection);
    list->header()->setStretchLastSection(false);
    list->header()->setMinimumSectionSize(0);
    return list;
}

// The row order is the statistic number: ShowStatistic(n) writes row n with GetStatistic(n).
const char* const kStatisticNames[] = {"Total Connections", "Current Connections", "Files Downloaded",
                                       "Files Uploaded",    "Failed Downloads",    "Failed Uploads"};

}  // namespace

CMainWindow::CMainWindow(CQtMainLoop& loop, CServerStartOptions options) : m_loop(loop), m_host(std::move(options)) {
    setWindowTitle("Vantrell FTP Server");
    CreateLists();
    CreateMenus();
    CreateStatusBar();
    CreateTray();
    CreateStatusPane();
    resize(900, 560);
    // Must come before ShowToolbarImages, which reads the hot-toolbar preference that Load fills
    // in.
    RestorePreferences();
    ShowToolbarImages();
    m_osd = std::make_unique<COsdWnd>();  // desktop: login notifications

    m_loop.SetMessageObserver([this](const CComMsg& message) { OnServerMessage(message); });
    // Created only after CreateLists has made m_transfersList, which it fills.
    m_transferRows = std::make_unique<CTransferRows>(m_transfersList);
    // The housekeeping timer's ticks are no posted messages: the controller
    // hands them over itself, after its own steps.
    GetServer().SetTimerCallback([this](const CComMsg& message) { OnServerMessage(message); });
    // Log lines come from any thread: they are queued to the GUI thread.
    QPointer<CMainWindow> self(this);
    // The line is moved into a shared_ptr because the queued lambda must be copyable, and a
    // unique_ptr cannot be copied.
    SetLogCallback([self](std::unique_ptr<CLogInfoMsg> line) {
        if (!self) return;
        std::shared_ptr<CLogInfoMsg> held(std::move(line));
        // The application object outlives the window: the pointer is only
        // looked at on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, held] {
                // Checked again on the GUI thread, because the window may be destroyed after the
                // line is queued but before it runs.
                if (self) self->InsertCommand(*held);
            },
            Qt::QueuedConnection);
    });
}

CMainWindow::~CMainWindow() {
    // SavePreferences sets m_preferencesSaved, so an earlier save is not repeated here.
    if (!m_preferencesSaved) SavePreferences();
    if (m_tray) m_tray->hide();
    // Every callback is unhooked before StopServer, so no line or message produced during the stop
    // reaches the window as it is destroyed.
    SetLogCallback(nullptr);
    m_loop.SetMessageObserver(nullptr);
    GetServer().SetTimerCallback(nullptr);
    StopServer();
}

// The tabs are added as Log, Connections, Transfers, Statistics, and this order has to match
// kLogTab through kStatisticsTab. Each statistics row starts at "0".
void CMainWindow::CreateLists() {
    m_tabs = new QTabWidget;
    m_logList = MakeList({" ", "Time Stamp", "User ID", "Message"}, false);
    m_connectionsList = MakeList(
        {"ID", "Login Time", "Interface", "User", "IP Address", "Last Command", "Command Status"}, true);
    m_statisticsList = MakeList({"Stat", "Value"}, false);
    m_transfersList = MakeList(
        {"ID", "User", "Type", "Downloaded/Total", "Speed", "Progress", "Time Remaining", "File"}, true);
    for (const char* name : kStatisticNames) {
        m_statisticsList->addTopLevelItem(new QTreeWidgetItem(QStringList{name, "0"}));
    }
    m_tabs->addTab(m_logList, "Log");
    m_tabs->addTab(m_connectionsList, "Connections");
    m_tabs->addTab(m_transfersList, "Transfers");
    m_tabs->addTab(m_statisticsList, "Statistics");
    m_tabs->setTabToolTip(kLogTab, "Displays the server log");
    m_tabs->setTabToolTip(kConnectionsTab, "Information about currently connected users");
    m_tabs->setTabToolTip(kTransfersTab, "Information about current file transfers");
    m_tabs->setTabToolTip(kStatisticsTab, "Statistics information");
    setCentralWidget(m_tabs);
    // The widths follow each list's own size, which the tab control sets after
    // the window's.
    for (QTreeWidget* list : {m_logList, m_connectionsList, m_statisticsList, m_transfersList})
        list->installEventFilter(this);
}

bool CMainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Every event sent to the four lists passes through here; only Resize recomputes the widths,
    // and the event is still handed on.
    if (event->type() == QEvent::Resize) SetColumnWidths();
    return QMainWindow::eventFilter(watched, event);
}

void CMainWindow::CreateTray() {
    InitialiseConsoleResources();
    m_trayMenu = new QMenu("Taskbar", this);
    // The tray menu is built even when no tray exists, but it is attached only to a tray icon.
    m_trayMenu->addAction("&Restart Server", this, [this] { RestartServer(); });
    m_trayMenu->addAction("&Stop Server", this, [this] { StopServer(); });
    m_trayMenu->addAction("S&tart Server", this, [this] { StartServer(); });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction("S&how/Hide Server", this, [this] { ToggleShowHide(); });
    m_trayMenu->addSeparator();
    m_trayMenu->addAction("Shutdown and &Exit", this, [this] { m_loop.Quit(); });
    // Without a tray the window itself is the only way back to the server.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_tray = new QSystemTrayIcon(this);
    m_tray->setContextMenu(m_trayMenu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Only a double-click toggles the window; a right-click opens the context menu.
        if (reason == QSystemTrayIcon::DoubleClick) ToggleShowHide();
    });
}

bool CMainWindow::HasTrayIcon() const { return m_tray != nullptr; }

QString CMainWindow::TrayToolTip() const {
    // The last arg call fills %3 and %4 together with the two rate texts.
    return QString("Server %1\nConnections: %2\nU: %3  D: %4")
        .arg(m_started ? "Online" : "Offline")
        .arg(m_connectionCount)
        .arg(SpeedText(GetServer().GetUploadRate()), SpeedText(GetServer().GetDownloadRate()));
}

void CMainWindow::AddTrayIcon(bool online) {
    // Does nothing without a tray. The balloon appears for 10000 ms when the suppress setting is 0
    // and the platform supports messages.
    if (!m_tray) return;
    const QString text = online ? "Online" : "Offline";
    m_tray->setIcon(QIcon(online ? ":/console/icons/tray-online.svg" : ":/console/icons/tray-offline.svg"));
    m_tray->setToolTip(text);
    m_tray->show();
    if (GetSettings()->GetSuppressStartupBubble() == 0 && QSystemTrayIcon::supportsMessages())
        m_tray->showMessage("Vantrell FTP Server", text, QSystemTrayIcon::Information, 10000);
}

void CMainWindow::ToggleShowHide() {
    if (isVisible()) {
        // Minimizing before hiding leaves the window minimized until it is shown again, and the
        // Server item loses its check mark.
        showMinimized();
        hide();
        m_serverAction->setChecked(false);
    } else {
        showNormal();
        raise();
        activateWindow();
        m_serverAction->setChecked(true);
    }
}

void CMainWindow::CreateStatusBar() {
    // The labels are parts 0 to 4: the help text (stretching), the connection count, the server
    // state with its icon, and the upload and download rates.
    const char* const initial[] = {"Ready", "Current Connections:", "Online", "U: 0.0 KB/s", "D: 0.0 KB/s"};
    for (size_t i = 0; i < m_statusParts.size(); ++i) {
        m_statusParts[i] = new QLabel(initial[i]);
        if (i == 0) {
            statusBar()->addWidget(m_statusParts[i], 1);
        } else if (i == 2) {
            // The server's state: its icon before the word.
            auto* state = new QWidget;
            auto* layout = new QHBoxLayout(state);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(4);
            m_statusIcon = new QLabel;
            layout->addWidget(m_statusIcon);
            layout->addWidget(m_statusParts[i], 1);
            statusBar()->addPermanentWidget(state);
        } else {
            statusBar()->addPermanentWidget(m_statusParts[i]);
        }
    }
    // Part 1 gets 150 pixels, and parts 2 to 4 get 100 each.
    for (size_t i = 1; i < m_statusParts.size(); ++i) m_statusParts[i]->setMinimumWidth(i == 1 ? 150 : 100);
    ShowServerState(true);
}

QImage CMainWindow::StateIcon() const { return m_statusIcon->pixmap().toImage(); }

void CMainWindow::ShowServerState(bool online) {
    m_statusParts[2]->setText(online ? "Online" : "Offline");
    const QIcon icon(online ? ":/console/icons/tray-online.svg" : ":/console/icons/tray-offline.svg");
    // The pixmap is made at the window's device pixel ratio, so the 16x16 icon stays sharp on
    // scaled screens.
    m_statusIcon->setPixmap(icon.pixmap(QSize(16, 16), devicePixelRatioF()));
}

QString CMainWindow::StatusText(int part) const {
    // A part number outside 0..4 gives an empty string.
    if (part < 0 || part >= static_cast<int>(m_statusParts.size())) return {};
    return m_statusParts[part]->text();
}

QString CMainWindow::SpeedText(uint64_t rate) {
    // The thresholds are strict: 1024 gives "1024.00 B/s", 1536 gives "1.50 KB/s" and 2097152
    // gives "2.00 MB/s".
    if (rate > 1048576) return QString::number(rate / 1048576.0, 'f', 2) + " MB/s";
    if (rate > 1024) return QString::number(rate / 1024.0, 'f', 2) + " KB/s";
    return QString::number(static_cast<double>(rate), 'f', 2) + " B/s";
}

int CMainWindow::ScaledWidth(int pixels) const {
    // The widths were chosen for a dialog font whose digits are six pixels
    // wide; with this desktop's (larger) font they grow in proportion, so
    // that "Download" or "8064 KB / 24576 KB" still fit. They never shrink.
    const double digits = QFontMetricsF(m_logList->font()).horizontalAdvance(QStringLiteral("0123456789"));
    const double scale = std::max(1.0, digits / 60.0);
    return static_cast<int>(std::lround(pixels * scale));
}

void CMainWindow::SetColumnWidths() {
    // Reserves the vertical scroll bar's width in each list's last column.
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    // The last column takes what the others leave, with a floor for a narrow
    // window.
    auto rest = [scrollBar](QTreeWidget* list, int others, int floor) {
        // Example: a 900-pixel list with a 16-pixel scroll bar and 190 taken by the others leaves
        // 694. A result below 1 uses the floor instead.
        const int width = list->width() - scrollBar - others;
        return width < 1 ? floor : width;
    };
    m_logList->setColumnWidth(0, ScaledWidth(25));
    m_logList->setColumnWidth(1, ScaledWidth(100));
    m_logList->setColumnWidth(2, ScaledWidth(60));
    m_logList->setColumnWidth(3, rest(m_logList, ScaledWidth(190), ScaledWidth(200)));

    const QFontMetrics metrics(m_connectionsList->header()->font());
    // The ID and Login Time columns fit their header text plus 35 pixels. Their widths, the fixed
    // ones and the starting 5 add up to the share taken by the other columns.
    int others = 5;
    const int textColumns[] = {kIdColumn, kLoginTimeColumn};
    for (int column : textColumns) {
        const int width = metrics.horizontalAdvance(m_connectionsList->headerItem()->text(column)) + 35;
        m_connectionsList->setColumnWidth(column, width);
        others += width;
    }
    const int fixed[][2] = {{kInterfaceColumn, 60}, {kUserColumn, 100}, {kAddressColumn, 100},
                            {kLastCommandColumn, 100}};
    for (const auto& column : fixed) {
        m_connectionsList->setColumnWidth(column[0], ScaledWidth(column[1]));
        others += ScaledWidth(column[1]);
    }
    m_connectionsList->setColumnWidth(kCommandStatusColumn, rest(m_connectionsList, others, ScaledWidth(100)));

    m_statisticsList->setColumnWidth(0, ScaledWidth(150));
    m_statisticsList->setColumnWidth(1, ScaledWidth(150));

    const int transferWidths[] = {50, 60, 60, 120, 100, 120, 130};
    for (int i = 0; i < 7; ++i) m_transfersList->setColumnWidth(i, ScaledWidth(transferWidths[i]));
    // The seven scaled widths above add up to 640 unscaled; the 645 passed as the others' share is
    // that sum plus 5, like the starting 5 of the connections list.
    m_transfersList->setColumnWidth(7, rest(m_transfersList, ScaledWidth(645), ScaledWidth(100)));
}

namespace {

// The rectangle that holds every screen: the preferences' on-screen rule
// measures against its right and bottom edges.
QRect DesktopRect() {
    QRect desktop;
    // The rectangle starts as a null QRect and is united with each screen. With no screens it
    // stays invalid, and the callers skip it then.
    for (const QScreen* screen : QGuiApplication::screens()) desktop = desktop.united(screen->geometry());
    return desktop;
}

}  // namespace

void CMainWindow::RestorePreferences() {
    try {
        const QRect desktop = DesktopRect();
        // QRect's right() and bottom() are inclusive, so a screen at 0,0 that is 1920 wide has
        // right() 1919 and gives a width of 1920.
        if (desktop.isValid()) m_preferences.SetScreenSize(desktop.right() + 1, desktop.bottom() + 1);
        m_preferences.Load(kSettingsPath);
        m_logLength = m_preferences.GetOnscreenLogLength();
        // A place counts as usable only when it is more than 50 pixels each way and meets some
        // screen's available area.
        const auto usable = [](const QRect& place) {
            if (place.width() <= 50 || place.height() <= 50) return false;
            for (const QScreen* screen : QGuiApplication::screens())
                if (screen->availableGeometry().intersects(place)) return true;
            return false;
        };
        const QRect saved(m_preferences.GetX(), m_preferences.GetY(), m_preferences.GetCx(), m_preferences.GetCy());
        // A window left on a screen that is gone would be out of reach: it
        // takes the default place and size of this desktop then.
        const CUISettings defaults(m_preferences.GetScreenWidth(), m_preferences.GetScreenHeight());
        const QRect fallback(defaults.GetX(), defaults.GetY(), defaults.GetCx(), defaults.GetCy());
        // If neither rectangle is usable, the window keeps the 900x560 size set by the
        // constructor.
        if (usable(saved)) {
            setGeometry(saved);
        } else if (usable(fallback)) {
            setGeometry(fallback);
        }
    } catch (const std::exception& error) {
        // Any exception while loading is logged, and the window keeps whatever geometry it had.
        VLOG_ERROR("Server", "Unable to read the console preferences: " << error.what());
    }
}

void CMainWindow::SavePreferences() {
    // Set before the try, so the destructor does not save a second time even when this save
    // throws.
    m_preferencesSaved = true;
    try {
        const QRect desktop = DesktopRect();
        if (desktop.isValid()) m_preferences.SetScreenSize(desktop.right() + 1, desktop.bottom() + 1);
        // For a minimized or maximized window, normalGeometry gives its restored place; an empty
        // result falls back to the current geometry.
        QRect place = (isMinimized() || isMaximized()) ? normalGeometry() : geometry();
        if (place.isEmpty()) place = geometry();
        // Passes left, top, right and bottom, with right = left + width.
        m_preferences.SetWindowRect(place.left(), place.top(), place.left() + place.width(),
                                    place.top() + place.height());
        m_preferences.Save(kSettingsPath);
    } catch (const std::exception& error) {
        VLOG_ERROR("Server", "Unable to save the console preferences: " << error.what());
    }
}

void CMainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    SetColumnWidths();
}

void CMainWindow::closeEvent(QCloseEvent* event) {
    // Closing never ends the server: the window goes out of the way - into
    // the tray, or, on a desktop without one, onto the task bar, so that it
    // stays reachable.
    event->ignore();
    if (m_tray) {
        // With a tray, ToggleShowHide hides the visible window and unchecks the Server item.
        ToggleShowHide();
    } else {
        showMinimized();
    }
}

void CMainWindow::BringForward() {
    showNormal();
    raise();
    activateWindow();
    if (m_serverAction) m_serverAction->setChecked(true);
    // The icon is hidden and added again, so it shows the current state and, unless suppressed,
    // the start-up balloon.
    if (m_tray) {
        m_tray->hide();
        AddTrayIcon(m_started);
    }
    RefreshStatus();
}

void CMainWindow::StartServer() {
    // A second start is ignored. The wait cursor is restored on both the success and the failure
    // path.
    if (m_started) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // "Online" is shown before the attempt, and a failure switches it back to "Offline".
    ShowServerState(true);
    if (m_host.Start(m_loop)) {
        m_started = true;
        m_statusDlg->Reset();
        // The settings say whether the program is installed as a service.
        GetSettings()->SetIsService(GetServiceControl().IsInstalled() ? 1 : 0);
        RefreshStatus();
    } else {
        VLOG_ERROR("Server", "Unable to start server.");
        // Whatever part of the start succeeded is undone, so that the command
        // can be repeated.
        m_host.Stop();
        ShowServerState(false);
    }
    QApplication::restoreOverrideCursor();
}

void CMainWindow::StopServer() {
    if (!m_started) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    ShowServerState(false);
    // The status dialog's list is disabled before the host stops.
    m_statusDlg->SetListEnabled(false);
    // This first refresh runs while m_started is still true; the one after the stop shows the
    // offline state.
    RefreshStatus();
    m_host.Stop();
    m_started = false;
    // The tray reads "Offline" once the server has stopped.
    RefreshStatus();
    QApplication::restoreOverrideCursor();
}

void CMainWindow::RestartServer() {
    StopServer();
    StartServer();
}

void CMainWindow::RefreshStatus() {
    m_statusParts[1]->setText(QString("Current Connections: %1").arg(m_connectionCount));
    m_statusParts[3]->setText("U: " + SpeedText(GetServer().GetUploadRate()));
    m_statusParts[4]->setText("D: " + SpeedText(GetServer().GetDownloadRate()));
    if (m_tray) {
        // The tray icon is offline while stopped, busy while any connection exists, and online
        // otherwise.
        const char* icon = !m_started              ? ":/console/icons/tray-offline.svg"
                           : m_connectionCount > 0 ? ":/console/icons/tray-busy.svg"
                                                   : ":/console/icons/tray-online.svg";
        m_tray->setIcon(QIcon(icon));
        m_tray->setToolTip(TrayToolTip());
    }
}

void CMainWindow::InsertCommand(const CLogInfoMsg& line) {
    // When logging to screen is off (0), the line is dropped and not kept for later.
    if (GetSettings()->GetLogToScreen() == 0) return;
    // The pane never holds more than the on-screen log length (one line at
    // least): the oldest lines make room for the new one.
    const int keep = std::max(m_logLength, 1);
    // With keep 100 and 100 rows, one row goes and the new one makes 100 again; with keep 1, the
    // pane always shows only the newest line.
    while (m_logList->topLevelItemCount() > 0 && m_logList->topLevelItemCount() >= keep) {
        delete m_logList->takeTopLevelItem(0);
    }
    QString text = QString::fromStdString(line.text);
    // CR/LF pairs become two spaces, so a multi-line text stays on one row.
    text.replace("\r\n", "  ");
    const int32_t id = line.GetConnectionId();
    auto* row = new QTreeWidgetItem(
        QStringList{"", text.isEmpty() ? QString() : LocalTimeText(), id == -1 ? QString() : QString::number(id), text});
    const QColor colour = CategoryColour(line.category);
    for (int column = 0; column < row->columnCount(); ++column) row->setForeground(column, colour);
    m_logList->addTopLevelItem(row);
    m_logList->scrollToItem(row);
}

QTreeWidgetItem* CMainWindow::FindConnectionRow(int32_t connectionId) const {
    for (int i = 0; i < m_connectionsList->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_connectionsList->topLevelItem(i);
        // Matches the UserRole id set by InsertUser, not the visible text; a row without that data
        // reads as 0.
        if (row->data(kIdColumn, Qt::UserRole).toInt() == connectionId) return row;
    }
    return nullptr;
}

void CMainWindow::InsertUser(const CComMsg& message) {
    const auto& insert = static_cast<const CInsertUserMsg&>(message);
    QString loginTime = LocalTimeText();
    if (loginTime.isEmpty()) VLOG_ERROR("Server", "_localtime64_s failed due to an invalid argument.");
    // A new row reads "Logging In..." until a user-name message arrives; Last Command and Command
    // Status start empty.
    auto* row = new QTreeWidgetItem(QStringList{QString::number(insert.GetConnectionId()), loginTime,
                                                QString::number(insert.interfaceId), "Logging In...",
                                                QString::fromStdString(insert.clientAddress.GetText()), "", ""});
    row->setData(kIdColumn, Qt::UserRole, insert.GetConnectionId());
    row->setIcon(kIdColumn, CTransferRows::ConnectionIcon(false));
    m_connectionsList->addTopLevelItem(row);
    ++m_connectionCount;
    RefreshStatus();
    // The status pane learns which interface the connection came in on. Statistics 0 and 1 (total
    // and current connections) are then refreshed.
    OnUserInterface(insert.interfaceId);
    ShowStatistic(0);
    ShowStatistic(1);
}

void CMainWindow::ShowStatistic(int number) {
    // Ignored while the server is stopped and for numbers outside the statistics rows, so
    // GetStatistic is asked only for existing rows of a running server.
    if (!m_started || number < 0 || number >= m_statisticsList->topLevelItemCount()) return;
    m_statisticsList->topLevelItem(number)->setText(
        1, QString::number(static_cast<uint64_t>(GetServer().GetStatistic(number))));
}

void CMainWindow::RemoveUser(const CComMsg& message) {
    QTreeWidgetItem* row = FindConnectionRow(message.GetConnectionId());
    // An unknown id returns early, so the count is never decremented twice for one connection.
    if (!row) return;
    // The interface is read from the row before the row is deleted; deleting a QTreeWidgetItem
    // also takes it out of its list.
    OnUserRemoved(message.GetConnectionId(), row->text(kInterfaceColumn).toInt());
    delete row;
    --m_connectionCount;
    RefreshStatus();
    ShowStatistic(1);
}

void CMainWindow::OnServerMessage(const CComMsg& message) {
    // Every message goes to NotifyLogin first. HandleTransferMessage then returns true for the
    // messages it consumes, and those go no further.
    NotifyLogin(message);  // desktop: login notifications
    if (HandleTransferMessage(message)) return;
    switch (message.GetKind()) {
        case CInsertUserMsg::kKind:
            InsertUser(message);
            return;
        case CRemoveUserMsg::kKind:
            RemoveUser(message);
            return;
        case CModifyStatMsg::kKind:
            ShowStatistic(static_cast<const CModifyStatMsg&>(message).statistic);
            return;
        case CNewHostnameMsg::kKind:
        case CInterfaceMsg::kKind:
        case CInterfaceDeletedMsg::kKind:
        case CNewInterfaceMsg::kKind:
            OnStatusPaneMessage(message);
            return;
        default:
            break;
    }
    // The rest updates a connection's row; a connection without one is left
    // alone.
    QTreeWidgetItem* row = FindConnectionRow(message.GetConnectionId());
    if (!row) return;
    switch (message.GetKind()) {
        case CLastCommandMsg::kKind:
            row->setText(kLastCommandColumn,
                         QString::fromStdString(static_cast<const CLastCommandMsg&>(message).command));
            row->setText(kCommandStatusColumn, "In Progress");
            break;
        case CModifyUserNameMsg::kKind:
            row->setText(kUserColumn, QString::fromStdString(static_cast<const CModifyUserNameMsg&>(message).userName));
            break;
        case CCommandUpdateMsg::kKind: {
            const int32_t status = static_cast<const CCommandUpdateMsg&>(message).status;
            // Status values other than 0 and 1 leave the column unchanged.
            if (status == 0) row->setText(kCommandStatusColumn, "In Progress");
            if (status == 1) row->setText(kCommandStatusColumn, "Complete");
            break;
        }
        default:
            break;
    }
}
