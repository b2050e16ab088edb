// The main window's commands: the menu bar with its help texts in the status
// bar, the toolbar, the lists' "User" menu, and what the commands do - save
// the log pane, end connections, block addresses, back up and restore the
// users file, write the statistics report, open the help pages and show the
// program's version.
#include "console/MainCommands.h"

#include <QAction>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTabWidget>
#include <QToolBar>
#include <QTreeWidget>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "accounts/Profiles.h"
#include "console/AlphaImageList.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "core/Server.h"
#include "core/Statistics.h"
#include "host/ServiceHost.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// The opener lives in a function-local static, so it exists before any caller reaches it. An empty
// function tests false, and OpenWithDesktop then falls back to QDesktopServices.
std::function<bool(const QUrl&)>& Opener() {
    static std::function<bool(const QUrl&)> opener;
    return opener;
}

// Shows the help text of the highlighted menu item or toolbar button in
// status-bar part 0, and "Ready" when nothing is highlighted. The window's
// own label is used rather than the status bar's temporary message, so part 0
// stays one place.
class CStatusTipFilter : public QObject {
public:
    // `show` receives the tip text. The filter is parented to `parent`, so Qt deletes it together
    // with the window it watches.
    CStatusTipFilter(QObject* parent, std::function<void(const QString&)> show)
        : QObject(parent), m_show(std::move(show)) {}

    // Qt sends a StatusTip event when a menu item or toolbar button is hovered, with an empty tip
    // when the highlight leaves. Other events go on to the base filter. Returning true consumes
    // the event, so QMainWindow never writes the tip into the status bar's temporary message. The
    // callback decides what an empty tip shows.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::StatusTip) return QObject::eventFilter(watched, event);
        m_show(static_cast<QStatusTipEvent*>(event)->tip());
        return true;
    }

private:
    std::function<void(const QString&)> m_show;
};

// The toolbar's images, in the order of their buttons.
const char* const kToolbarImages[] = {"savelog",     "terminate", "block", "servermanager", "usermanager",
                                      "ipmanager",   "stop",      "start", "about"};

// The gap between groups of toolbar buttons: 10 pixels with a line.
QWidget* ToolbarGap() {
    // The caller passes the frame to QToolBar::addWidget, and the toolbar takes ownership of it.
    auto* gap = new QFrame;
    gap->setFrameShape(QFrame::VLine);
    gap->setFrameShadow(QFrame::Sunken);
    gap->setFixedWidth(10);
    return gap;
}

// Used as the starting folder of the restore prompt.
QString ProgramFolder() { return QString::fromStdString(platform::GetProgramFolder()); }

// The first `length` characters of an error text.
QString ErrorText(const std::string& text, int length = 255) {
    // QString::left returns shorter texts whole; a 300-character error comes back as its first 255
    // characters.
    return QString::fromStdString(text).left(length);
}

}  // namespace

// Once a test opener is set, it takes every call and its result is returned; QDesktopServices is
// not asked then.
bool OpenWithDesktop(const QUrl& url) {
    if (Opener()) return Opener()(url);
    return QDesktopServices::openUrl(url);
}

// Moving an empty function in makes Opener() test false again, which restores the desktop path.
void SetDesktopOpener(std::function<bool(const QUrl&)> opener) { Opener() = std::move(opener); }

// The folders are tried in the order ShippedDataPlaces returns them, and the first hit wins.
// QFileInfo::isFile skips a folder that merely carries the page's name.
QString HelpPagePath(const QString& name) {
    for (const std::string& folder : platform::ShippedDataPlaces(platform::ShippedData::HelpPages)) {
        const QString path = QString::fromStdString(folder) + "/" + name;
        if (QFileInfo(path).isFile()) return path;
    }
    return {};
}

// localtime_r fills a local struct instead of a shared static buffer. tm_year counts from 1900 and
// tm_mon from 0, which is why 1900 and 1 are added.
QString SavedLogFileName() {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    // If the conversion fails, the fixed fallback name is returned instead of a timestamped one.
    if (!::localtime_r(&now, &local)) return "VANTRELL_LOG_FILE";
    char name[64];
    // Every field after the year is zero-padded to two digits, so a time of 9:05:07 becomes
    // "090507".
    std::snprintf(name, sizeof(name), "LOG_%d_%02d_%02d_%02d%02d%02d.txt", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return QString::fromLatin1(name);
}

// Builds each menu from one table, then looks the actions up by "title/item" key to make some
// checkable and to fill the toolbar. A menu item and its toolbar button therefore share one
// QAction, with one handler and one help text. CreateLists must run first, because the lists are
// used here.
void CMainWindow::CreateMenus() {
    // The callback reaches m_statusParts[0] only when a tip arrives. So the constructor can create
    // the status bar after this call.
    installEventFilter(new CStatusTipFilter(
        this, [this](const QString& tip) { m_statusParts[0]->setText(tip.isEmpty() ? "Ready" : tip); }));

    // An entry whose `run` is empty gets an action that is not connected to `triggered`.
    struct Item {
        const char* text;  // null: a separator
        const char* help;
        std::function<void()> run;
    };
    // The separator's help and run fields are never read, because a null text is handled before
    // them.
    const Item separator{nullptr, nullptr, {}};
    // Each pair is a menu title and its items; the title is also the key prefix, so "&Tools" and
    // "&Block User" become "&Tools/&Block User". "&Toolbar" and "&Status Bar" have no run
    // function: they are wired below through their `toggled` signal.
    const std::vector<std::pair<const char*, std::vector<Item>>> menus = {
        {"&File",
         {{"S&tart Server", "Start the Server", [this] { StartServer(); }},
          {"St&op Server", "Stop the Server", [this] { StopServer(); }},
          {"&Restart Server", "Restart the Server", [this] { RestartServer(); }},
          separator,
          {"Save &Log As...", "Save a copy of the screen log to a file", [this] { OnSaveLog(); }},
          separator,
          {"Shutdown and E&xit", "Shutdown all connections and Exit", [this] { m_loop.Quit(); }}}},
        {"&View",
         {{"&Clear Screen Log", "Clear the log screen", [this] { m_logList->clear(); }},
          separator,
          {"&Server", "Toggles displaying the main application window", [this] { ToggleShowHide(); }},
          {"&Toolbar", "Show or hide the toolbar", {}},
          {"&Status Bar", "Show or hide the status bar", {}},
          {"&Hot Toolbar", "When selected, a toolbar image only appears in color when highlighted",
           [this] { OnHotToolbar(); }}}},
        {"&Tools",
         {{"&Generate Statistics", "Generate an HTML file with Server statistics", [this] { OnGenerateStatistics(); }},
          separator,
          {"&Terminate a User", "Terminates the selected connection", [this] { OnTerminateUser(); }},
          {"&Block User", "Adds a user's IP Address to the blocked list", [this] { OnBlockUser(); }},
          separator,
          {"B&ackup Users",
           "Allows the administrator to create and select a save location for backup of the users file",
           [this] { OnBackupUsers(); }},
          {"&Restore Users Backup", "Allows the administrator to restore a previously saved users backup file",
           [this] { OnRestoreUsersBackup(); }}}},
        {"&Configuration",
         {{"&Server Manager", "Configure the server options", [this] { OnConfigureServer(); }},
          {"&User Manager", "Configure the user options", [this] { OnConfigureUsers(); }},
          {"&IP Manager", "Allows the administrator to allow or deny specific IP addresses",
           [this] { OnConfigureIpAccess(); }},
          separator,
          {"Setup &Wizard", "Launch the \"Getting Started Wizard\"", [this] { RunWizard(false); }}}},
        {"&Help",
         {{"&Contents", "Displays the Vantrell FTP Server help file", [this] { OnHelpContents(); }},
          {"&FAQ", "Display the Vantrell FTP Server Frequently Asked Questions", [this] { OnHelpFaq(); }},
          separator,
          {"&About Vantrell FTP Server...", "Display program information, version number and copyright",
           [this] { OnAbout(); }}}},
    };

    // Keys keep the ampersands. actions.at below throws std::out_of_range when a key no longer
    // matches the table, so a renamed menu text needs its keys renamed too.
    std::map<QString, QAction*> actions;
    for (const auto& [title, items] : menus) {
        QMenu* menu = menuBar()->addMenu(title);
        // A closed menu leaves no help text behind.
        connect(menu, &QMenu::aboutToHide, this, [this] { m_statusParts[0]->setText("Ready"); });
        for (const Item& item : items) {
            if (!item.text) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(item.text);
            action->setStatusTip(item.help);
            // Toolbar buttons show the same help text as their tooltip.
            action->setToolTip(item.help);
            // The toolbar icons are set on these same actions later, and this keeps them out of
            // the menus.
            action->setIconVisibleInMenu(false);
            if (item.run) connect(action, &QAction::triggered, this, item.run);
            actions[QString(title) + "/" + item.text] = action;
        }
    }

    // The Server item's check mark tracks whether the window is shown; ToggleShowHide and
    // BringForward keep it in step.
    m_serverAction = actions.at("&View/&Server");
    m_serverAction->setCheckable(true);
    m_serverAction->setChecked(true);
    // Its check state is not set here: ShowToolbarImages copies it from the preference.
    m_hotToolbarAction = actions.at("&View/&Hot Toolbar");
    m_hotToolbarAction->setCheckable(true);
    QAction* statusBarAction = actions.at("&View/&Status Bar");
    statusBarAction->setCheckable(true);
    statusBarAction->setChecked(true);
    connect(statusBarAction, &QAction::toggled, this, [this](bool shown) { statusBar()->setVisible(shown); });

    // CreateToolBar must run before the loop below, which adds buttons to m_toolBar.
    CreateToolBar();
    // The toolbar's buttons, in their order; -1 is a gap.
    const std::pair<const char*, int> buttons[] = {
        {"&File/Save &Log As...", 0},     {nullptr, -1},
        {"&Tools/&Terminate a User", 1},  {"&Tools/&Block User", 2},
        {nullptr, -1},                    {"&Configuration/&Server Manager", 3},
        {"&Configuration/&User Manager", 4}, {"&Configuration/&IP Manager", 5},
        {nullptr, -1},                    {"&File/St&op Server", 6},
        {"&File/S&tart Server", 7},       {nullptr, -1},
        {"&Help/&About Vantrell FTP Server...", 8}};
    // m_toolbarButtons keeps each action with its image index. This lets ShowToolbarImages set the
    // icons later, once the hot-toolbar preference is known.
    for (const auto& [name, image] : buttons) {
        if (!name) {
            m_toolBar->addWidget(ToolbarGap());
            continue;
        }
        QAction* action = actions.at(name);
        m_toolBar->addAction(action);
        m_toolbarButtons.emplace_back(action, image);
    }
    QAction* toolbarAction = actions.at("&View/&Toolbar");
    toolbarAction->setCheckable(true);
    toolbarAction->setChecked(true);
    connect(toolbarAction, &QAction::toggled, this, [this](bool shown) { m_toolBar->setVisible(shown); });

    // The "User" menu of the connections and transfers lists.
    m_userMenu = new QMenu("User", this);
    m_userMenu->addAction("Terminate User", this, [this] { OnTerminateUser(); });
    // The action is kept because UserMenu enables or disables it each time, depending on which
    // list asked.
    m_blockAddressAction = m_userMenu->addAction("Block Address", this, [this] { OnBlockUser(); });
    // Both lists share the one menu. Each lambda captures its own list, so ShowUserMenu knows
    // where the click came from.
    for (QTreeWidget* list : {m_connectionsList, m_transfersList}) {
        list->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(list, &QWidget::customContextMenuRequested, this,
                [this, list](const QPoint& position) { ShowUserMenu(list, position); });
    }
}

void CMainWindow::CreateToolBar() {
    m_toolBar = addToolBar("Toolbar");
    m_toolBar->setObjectName("Toolbar");
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setIconSize(QSize(24, 24));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    // Shown and hidden from the View menu only.
    m_toolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    // Hiding the toggle action keeps the toolbar out of QMainWindow's own popup, which leaves the
    // View menu as its only switch.
    m_toolBar->toggleViewAction()->setVisible(false);
    QStringList files;
    // Files are listed in kToolbarImages order, so image index i loads file i; for example, 6
    // loads "toolbar-stop.svg".
    for (const char* name : kToolbarImages) files << QString(":/console/icons/toolbar-%1.svg").arg(name);
    m_toolbarImages = std::make_unique<CAlphaImageList>();
    m_toolbarImages->Load(files, 24);
}

void CMainWindow::ShowToolbarImages() {
    // The preference is an integer, and any nonzero value counts as the new toolbar.
    const bool newToolbar = m_preferences.GetUseNewToolbar() != 0;
    for (const auto& [action, image] : m_toolbarButtons) action->setIcon(m_toolbarImages->Icon(image, newToolbar));
    // Keeps the Hot Toolbar check mark equal to the preference, both at start-up and after each
    // toggle.
    m_hotToolbarAction->setChecked(newToolbar);
}

void CMainWindow::OnHotToolbar() {
    // Flips between 0 and 1, so any nonzero value becomes 0.
    m_preferences.SetUseNewToolbar(m_preferences.GetUseNewToolbar() != 0 ? 0 : 1);
    ShowToolbarImages();
}

// The enabled state is recomputed on every request, because one menu serves two lists.
QMenu* CMainWindow::UserMenu(QTreeWidget* list) {
    // Addresses are blocked from the connections list only.
    m_blockAddressAction->setEnabled(list == m_connectionsList);
    return m_userMenu;
}

void CMainWindow::ShowUserMenu(QTreeWidget* list, const QPoint& position) {
    // A right-click on blank space below the rows shows no menu.
    if (!list->itemAt(position)) return;
    // For a scroll area such as QTreeWidget, the requested position is in viewport coordinates, so
    // the viewport maps it to the screen.
    UserMenu(list)->popup(list->viewport()->mapToGlobal(position));
}

// Acts only on the Connections or Transfers tab; on the Log or Statistics tab, list stays null and
// nothing happens.
void CMainWindow::OnTerminateUser() {
    QTreeWidget* list = nullptr;
    if (m_tabs->currentIndex() == kConnectionsTab) list = m_connectionsList;
    if (m_tabs->currentIndex() == kTransfersTab) list = m_transfersList;
    if (!list) return;
    // The ids first: a row goes once its connection has ended.
    std::set<int32_t> ids;
    for (const QTreeWidgetItem* row : list->selectedItems()) {
        bool isNumber = false;
        // The id is taken from the UserRole data, or from the ID column's text when that data is
        // not a number. A row that has neither is skipped.
        int32_t id = row->data(kIdColumn, Qt::UserRole).toInt(&isNumber);
        if (!isNumber) id = row->text(kIdColumn).toInt(&isNumber);
        // A std::set keeps each id once, so a connection is disconnected at most once even when
        // several selected rows carry its id.
        if (isNumber) ids.insert(id);
    }
    for (const int32_t id : ids) GetServer().DisconnectConnection(id);
}

void CMainWindow::OnBlockUser() {
    // Only the Connections tab is accepted, which matches the "Block Address" item that UserMenu
    // enables only there.
    if (m_tabs->currentIndex() != kConnectionsTab) return;
    for (const QTreeWidgetItem* row : m_connectionsList->selectedItems()) {
        // At most 127 characters are taken, then trimmed; a cell that ends up empty is skipped.
        const QString address = row->text(kAddressColumn).left(127).trimmed();
        if (!address.isEmpty()) GetServer().BlockAddress(address.toStdString());
    }
}

void CMainWindow::OnSaveLog() {
    // The Log folder is created before the prompt, so the prompt can open inside it.
    const std::string folder = platform::JoinPath(platform::GetProgramFolder(), "Log");
    platform::MakeFolders(folder);
    CFilePrompt prompt;
    prompt.kind = CFilePrompt::kSave;
    prompt.caption = "Save Log As";
    prompt.path = QString::fromStdString(folder) + "/" + SavedLogFileName();
    prompt.filters = "All (*);;Text (*.txt *.TXT)";
    prompt.selectedFilter = "All (*)";
    const QString path = AskForFile(this, prompt);
    // An empty path means the operator cancelled the prompt.
    if (path.isEmpty()) return;
    QFile file(path);
    // The file is opened for appending, so an existing file that is chosen keeps its contents and
    // gets the pane added at its end.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        ShowMessage(this, QMessageBox::Critical, "Log Open Error", "Unable to open log file.");
        return;
    }
    for (int i = 0; i < m_logList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = m_logList->topLevelItem(i);
        // Columns 1 to 3 (time stamp, user ID, message) are joined by two spaces, and each row
        // becomes one UTF-8 line; column 0 holds no text.
        file.write((row->text(1) + "  " + row->text(2) + "  " + row->text(3) + "\n").toUtf8());
    }
}

void CMainWindow::OnBackupUsers() {
    CFilePrompt prompt;
    prompt.kind = CFilePrompt::kSave;
    prompt.caption = "Backup Users";
    prompt.path = QString::fromStdString(platform::JoinPath(platform::GetProgramFolder(), "user.backup.pro"));
    prompt.filters = "All (*);;Profile File (*.pro)";
    prompt.selectedFilter = "Profile File (*.pro)";
    const QString path = AskForFile(this, prompt);
    if (path.isEmpty()) return;
    // The file is written under ProfilesLock, and the error text is copied while the lock is held.
    // The message box comes after the block, so the lock is released before anything waits for the
    // operator.
    int result = PROFILES_OK;
    QString error;
    {
        ProfilesLock lock;
        result = CProfiles::GetInstance().WriteUsersFile(path.toStdString());
        if (result != PROFILES_OK) error = ErrorText(CProfiles::GetInstance().GetErrorText());
    }
    if (result == PROFILES_OK) {
        ShowMessage(this, QMessageBox::Information, "Backup Successful", "User profile backup successfully created.");
        return;
    }
    // Two log lines: a fixed heading, then the store's own error text, cut to 255 characters.
    VLOG_ERROR("Server", "Profile Save Error");
    VLOG_ERROR("Server", error.toStdString());
    ShowMessage(this, QMessageBox::Critical, "Backup Failed", error);
}

void CMainWindow::OnRestoreUsersBackup() {
    CFilePrompt prompt;
    prompt.kind = CFilePrompt::kOpen;
    prompt.caption = "Restore Users Backup";
    prompt.path = ProgramFolder();
    prompt.filters = "Users file (*.pro *.backup);;Users file (*.pro);;Backup file (*.backup);;All (*)";
    prompt.selectedFilter = "Users file (*.pro *.backup)";
    const QString path = AskForFile(this, prompt);
    // Only an existing file: loading a missing one would create it.
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;
    // Only Yes continues; No, or closing the box, leaves the current users in place.
    if (ShowMessage(this, QMessageBox::Question, "Replace existing users?",
                    "Restoring a previously saved users backup file will completely replace any\n\rusers in the "
                    "current user manager. Are you sure you want to continue?",
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    int result = PROFILES_OK;
    QString error;
    {
        ProfilesLock lock;
        // A failed read only copies the error text; the saving step runs under the same lock only
        // after a successful read.
        result = CProfiles::GetInstance().ReadUsersFile(path.toStdString());
        if (result != PROFILES_OK) error = ErrorText(CProfiles::GetInstance().GetErrorText());
        // The restored accounts replace the users file before success is
        // shown.
        else
            SaveProfilesChange(lock);
    }
    if (result == PROFILES_OK) {
        ShowMessage(this, QMessageBox::Information, "Restore Backup Successful", "User profiles successfully restored.");
        return;
    }
    VLOG_ERROR("Server", "Profile Load Error");
    VLOG_ERROR("Server", error.toStdString());
    ShowMessage(this, QMessageBox::Critical, "Restore Backup Failed", error);
}

void CMainWindow::OnGenerateStatistics() {
    std::string result;
    bool created = false;
    // A running server reports from its own statistics object; a stopped one gets a temporary
    // object built on the program folder.
    if (m_started) {
        created = GetServer().Statistics().CreateStatsReport(result);
    } else {
        // A stopped server has its statistics file closed: the report reads
        // it from the program folder.
        CStatistics statistics(platform::GetProgramFolder());
        created = statistics.CreateStatsReport(result);
        // The temporary's statistics file is closed before the object goes out of scope.
        statistics.CloseStatsFile();
    }
    // `result` holds the report's path after success and the error text after failure. Each is
    // shown in the box that matches.
    const QString text = QString::fromStdString(result);
    if (!created) {
        ShowMessage(this, QMessageBox::Critical, "Unable to create Statistics file.", text);
        return;
    }
    if (ShowMessage(this, QMessageBox::Question, "Display Statistics File?",
                    QString("Statistics file created at: %1\nWould you like to open the statistics file?").arg(text),
                    QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        OpenWithDesktop(QUrl::fromLocalFile(text));
}

namespace {

// Opens one help page in the browser, or says that the pages are missing.
void OpenHelpPage(QWidget* parent, const QString& name) {
    // An empty path means no shipped-data folder holds the page.
    const QString path = HelpPagePath(name);
    if (path.isEmpty()) {
        ShowMessage(parent, QMessageBox::Warning, "Vantrell FTP Server Help",
                    "The help pages were not found in the \"help\" folder of the program folder or of the program.");
        return;
    }
    // Returns without a message when the desktop does not take the page.
    OpenWithDesktop(QUrl::fromLocalFile(path));
}

}  // namespace

void CMainWindow::OnHelpContents() { OpenHelpPage(this, "index.html"); }

void CMainWindow::OnHelpFaq() { OpenHelpPage(this, "faq.html"); }

void CMainWindow::OnAbout() {
    ShowMessage(this, QMessageBox::Information, "About Vantrell FTP Server",
                QString::fromStdString(VersionText()).trimmed());
}
