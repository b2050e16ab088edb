// The console's main window: it owns the running server (the controller of
// this process, started on the console's main loop) and shows what it does -
// the log pane, the control connections, the transfers and the statistics,
// each on its own tab, and the status bar.
//
// Threads: the GUI thread only. Log lines come from any thread through the
// log callback, which queues them to this window; server messages arrive
// through the loop's observer after the controller has handled them.
#pragma once

#include <QMainWindow>
#include <QImage>
#include <QString>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/UISettings.h"
#include "host/ServerRun.h"

class CAlphaImageList;
class CComMsg;
class CInterfaceMsg;
class CLogInfoMsg;
class COsdWnd;
class CStatusDlg;
class CRegistrySettings;
class CQtMainLoop;
enum class SessionEndKind;
class CTransferRows;
class QAction;
class QLabel;
class QMenu;
class QSystemTrayIcon;
class QTabWidget;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;

class CMainWindow : public QMainWindow {
public:
    // The tabs, in their order.
    enum Tab { kLogTab = 0, kConnectionsTab = 1, kTransfersTab = 2, kStatisticsTab = 3 };
    // The columns of the connections list.
    enum ConnectionColumn {
        kIdColumn = 0, kLoginTimeColumn, kInterfaceColumn, kUserColumn, kAddressColumn, kLastCommandColumn,
        kCommandStatusColumn
    };

    explicit CMainWindow(CQtMainLoop& loop, CServerStartOptions options = {});
    ~CMainWindow() override;

    // The start and stop commands; both do nothing when the server already is
    // in the state asked for.
    void StartServer();
    void StopServer();
    void RestartServer();
    bool IsServerStarted() const { return m_started; }

    // A later start of the program asked for the window: it is shown and
    // the tray icon is put back.
    void BringForward();
    // The close box and the tray's "S&how/Hide Server": a visible window is
    // minimised and hidden, a hidden one shown and brought forward.
    void ToggleShowHide();

    // Puts the icon in the desktop's tray (when the desktop has one) with the
    // state of the server as its text, and the start-up balloon unless
    // SuppressStartupBubble is on. Called once the window exists, before the
    // server starts.
    void AddTrayIcon(bool online);
    // Whether the desktop has a tray and the icon is in it.
    bool HasTrayIcon() const;
    // The tray icon's menu (it exists without a tray too) and its tooltip.
    QMenu* TrayMenu() const { return m_trayMenu; }
    QString TrayToolTip() const;

    // The editors of the Configuration menu ("&Server Manager", "&User
    // Manager", "&IP Manager") and the getting-started wizard, each in a
    // file of its own. RunWizard answers whether the wizard is done with (it
    // was finished, or cancelled and not wanted again).
    void OnConfigureServer();
    // The Server Manager's apply step: the service, the interfaces (through
    // the controller), the optimised sending, then the settings themselves,
    // assigned to the live ones and saved (console/ServerManager.cpp).
    void CheckSettings(CRegistrySettings& settings, std::vector<CInterfaceMsg>& interfaces);
    void OnConfigureUsers();
    void OnConfigureIpAccess();
    bool RunWizard(bool firstUse);

    // A server message, after the controller has handled it.
    void OnServerMessage(const CComMsg& message);
    // A log line for the log pane.
    void InsertCommand(const CLogInfoMsg& line);

    // The widgets, for tests.
    QTabWidget* Tabs() const { return m_tabs; }
    QTreeWidget* LogList() const { return m_logList; }
    QTreeWidget* ConnectionsList() const { return m_connectionsList; }
    QTreeWidget* TransfersList() const { return m_transfersList; }
    QTreeWidget* StatisticsList() const { return m_statisticsList; }
    // Status-bar part 0 to 4.
    QString StatusText(int part) const;
    // A column width of the lists' layout in this desktop's font.
    int ScaledWidth(int pixels) const;
    // The icon before the status bar's state word (its third field).
    QImage StateIcon() const;
    int ConnectionCount() const { return m_connectionCount; }
    // The most lines the log pane keeps (the preferences' on-screen log
    // length unless set here).
    void SetLogLength(int lines) { m_logLength = lines; }
    int LogLength() const { return m_logLength; }
    // The console's preferences as loaded at construction.
    const CRegistryUISettings& Preferences() const { return m_preferences; }
    // Stores the window rectangle in the preferences (when it lies on the
    // screens) and writes them below the settings path. The destructor does
    // this too.
    void SavePreferences();

    // Speed text of a rate in bytes per second ("1.00 KB/s").
    static QString SpeedText(uint64_t bytesPerSecond);

    // The commands of the menus, the toolbar and the lists' "User" menu
    // (console/MainCommands.cpp).
    void OnSaveLog();
    // End the selected connections (Connections or Transfers tab).
    void OnTerminateUser();
    // Block the selected connections' addresses (Connections tab only).
    void OnBlockUser();
    void OnBackupUsers();
    void OnRestoreUsersBackup();
    void OnGenerateStatistics();
    void OnHelpContents();
    void OnHelpFaq();
    void OnAbout();
    // "&Hot Toolbar": inverts UseNewToolbar and swaps the toolbar's images.
    void OnHotToolbar();
    QToolBar* ToolBar() const { return m_toolBar; }
    // The "User" menu as it is shown over a row of `list`.
    QMenu* UserMenu(QTreeWidget* list);
    // --- desktop: start-up, login notifications, session end ---
    // The start-up once the window exists: shown, or (HideAtStartup) hidden
    // in the tray or minimised where the desktop has none; the tray icon; the
    // server started; the getting-started wizard while FirstUse is set.
    void StartUp();
    // The login notification window.
    COsdWnd* Osd() const { return m_osd.get(); }
    // The desktop session ends (console/SessionEnd.h); the end is always
    // allowed.
    void OnQueryEndSession(SessionEndKind kind);
    // --- end desktop ---
    // Transfers: the rows of the "Transfers" list with their meters
    // (console/TransferRows.cpp).
    CTransferRows& TransferRows() const { return *m_transferRows; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateLists();
    void CreateMenus();
    void CreateStatusBar();
    void CreateTray();
    void SetColumnWidths();
    void RefreshStatus();
    // The status bar's third field: the server's state word and its icon.
    void ShowServerState(bool online);
    void InsertUser(const CComMsg& message);
    void RemoveUser(const CComMsg& message);
    // Statistics row `number` from the controller's counter.
    void ShowStatistic(int number);
    QTreeWidgetItem* FindConnectionRow(int32_t connectionId) const;
    // The transfer messages, the timer tick and the TLS icon of a connection
    // row (console/TransferRows.cpp); false for any other message, and for a
    // connection's end, which also takes its transfer row away.
    bool HandleTransferMessage(const CComMsg& message);
    // Reads the preferences and puts the window where it was left, unless
    // that place is on no screen now.
    void RestorePreferences();
    // The toolbar and its images (console/MainCommands.cpp); the images
    // follow UseNewToolbar.
    void CreateToolBar();
    void ShowToolbarImages();
    void ShowUserMenu(QTreeWidget* list, const QPoint& position);

    CQtMainLoop& m_loop;
    CFtpServerHost m_host;
    bool m_started = false;
    int m_connectionCount = 0;
    CRegistryUISettings m_preferences;
    int m_logLength = 2000;
    bool m_preferencesSaved = false;
    QTabWidget* m_tabs = nullptr;
    QTreeWidget* m_logList = nullptr;
    QTreeWidget* m_connectionsList = nullptr;
    QTreeWidget* m_statisticsList = nullptr;
    QTreeWidget* m_transfersList = nullptr;
    std::array<QLabel*, 5> m_statusParts{};
    QLabel* m_statusIcon = nullptr;
    // "&Server" in the View menu: checked while the window is shown.
    QAction* m_serverAction = nullptr;
    QMenu* m_trayMenu = nullptr;
    // Null where the desktop has no tray: the close box then minimises.
    QSystemTrayIcon* m_tray = nullptr;
    // The toolbar, its image sets and its buttons with their image indexes;
    // the View menu's toggles; the lists' "User" menu.
    QToolBar* m_toolBar = nullptr;
    std::unique_ptr<CAlphaImageList> m_toolbarImages;
    std::vector<std::pair<QAction*, int>> m_toolbarButtons;
    QAction* m_hotToolbarAction = nullptr;
    QMenu* m_userMenu = nullptr;
    QAction* m_blockAddressAction = nullptr;
    // --- desktop ---
    // Shows the notification a server message asks for, when
    // DisplayLoginNotification is on.
    void NotifyLogin(const CComMsg& message);
    std::unique_ptr<COsdWnd> m_osd;
    // --- end desktop ---
    // The transfers rows and their meters.
    std::unique_ptr<CTransferRows> m_transferRows;

    // The status pane and the server's messages about interfaces and the
    // machine (console/StatusDlg.cpp).
public:
    CStatusDlg* StatusPane() const { return m_statusDlg; }

private:
    void CreateStatusPane();
    // CNewHostnameMsg, CInterfaceMsg, CInterfaceDeletedMsg, CNewInterfaceMsg.
    void OnStatusPaneMessage(const CComMsg& message);
    void InitializeInterface(const CInterfaceMsg& record);
    void ShutdownInterface(const CInterfaceMsg& record);
    void DisplaySystemInformation();
    // A new connection's interface shows its values again; a connection that
    // ended is logged and counted off.
    void OnUserInterface(int32_t interfaceId);
    void OnUserRemoved(int32_t connectionId, int32_t interfaceId);
    CStatusDlg* m_statusDlg = nullptr;
};
