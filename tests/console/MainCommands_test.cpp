// The main window's commands as the operator meets them: the menu bar with
// its help texts in the status bar, the toolbar and its image sets, the
// lists' "User" menu, ending and blocking a real client's connection, the
// users file's backup and restore, the saved log pane, the statistics report
// and the help pages. Boxes and file choices are answered by the tests; the
// desktop opener is replaced, so no program is launched.
#include "console/MainCommands.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSet>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/IPBlockList.h"
#include "accounts/Profiles.h"
#include "console/AlphaImageList.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "core/UISettings.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "host/ServiceHost.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// Passes a condition that never holds, so ProcessUntil can only end when its time is up; the
// queued events of that interval are run with nothing in particular to wait for.
void Settle(int ms = 100) { ProcessUntil([] { return false; }, ms); }

// The boxes and file choices of one test: the answers given and the boxes
// seen.
using CPrompts = CPromptRecorder;

// What the desktop was asked to open.
struct COpened {
    // Every URL handed to the desktop opener while this object lives, in the order of the calls.
    std::vector<QUrl> urls;
    // Installs the replacement opener; returning true tells the caller the page was opened, so no
    // failure box follows.
    COpened() {
        SetDesktopOpener([this](const QUrl& url) {
            urls.push_back(url);
            return true;
        });
    }
    // Putting back an empty opener matters because the installed lambda captures `this`; left in
    // place it would write into a destroyed object in a later test.
    ~COpened() { SetDesktopOpener({}); }
};

// A real FTP client that sends USER and then NOOP until its connection is
// closed (it writes "closed" to `result`) or `release` appears.
class CWaitingClient {
public:
    // The release and result files are named after `name`, so two clients in one sandbox never
    // share them.
    CWaitingClient(const CSandbox& home, unsigned port, const std::string& name) {
        m_release = home.File(name + ".release");
        m_result = home.File(name + ".result");
        // The script takes the port, the release path and the result path as its three arguments,
        // and writes exactly one word: "released", "closed" when a NOOP fails, or "timeout" after
        // 30 seconds.
        home.Write(name + ".py",
                   "import ftplib, os, sys, time\n"
                   "ftp = ftplib.FTP()\n"
                   "ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                   "ftp.sendcmd('USER carol')\n"
                   "deadline = time.time() + 30\n"
                   "state = 'timeout'\n"
                   "while time.time() < deadline:\n"
                   "    if os.path.exists(sys.argv[2]):\n"
                   "        state = 'released'\n"
                   "        break\n"
                   "    try:\n"
                   "        ftp.voidcmd('NOOP')\n"
                   "    except Exception:\n"
                   "        state = 'closed'\n"
                   "        break\n"
                   "    time.sleep(0.1)\n"
                   "open(sys.argv[3], 'w').write(state)\n");
        // Output is discarded so the client's traffic stays out of the test log; only the exit
        // status is reported.
        const std::string command = "python3 " + home.File(name + ".py") + " " + std::to_string(port) + " " +
                                    m_release + " " + m_result + " >/dev/null 2>&1";
        // std::system blocks until the script ends, so it runs on its own thread while the test
        // thread keeps pumping the Qt loop and can see the connection appear in the list.
        m_thread = std::thread([command, this] {
            const int status = std::system(command.c_str());
            if (status != 0) std::fprintf(stderr, "the FTP client ended with %d\n", status);
            m_done = true;
        });
    }
    // Releasing first lets the script leave its loop within about a tenth of a second instead of
    // running to its 30 second deadline before join returns.
    ~CWaitingClient() {
        Release();
        m_thread.join();
    }
    // Only the file's existence matters; the script polls os.path.exists on it.
    void Release() { std::ofstream(m_release) << ""; }
    // Atomic because the worker thread sets it and the test thread reads it.
    bool Done() const { return m_done; }
    // Returns the first line of the result file, or an empty string while the script has not
    // written it yet.
    std::string Result() const {
        std::ifstream in(m_result);
        std::string text;
        std::getline(in, text);
        return text;
    }

private:
    std::string m_release;
    std::string m_result;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Whether a new control connection from 127.0.0.1 gets the server's welcome.
bool WelcomedOnce(const CSandbox& home, unsigned port) {
    // ftplib's connect waits for the greeting; a refused connection, a timeout or an error reply
    // raises, which becomes exit status 1.
    const char* const script =
        "import ftplib, sys\n"
        "try:\n"
        "    ftplib.FTP().connect('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
        "except Exception:\n"
        "    sys.exit(1)\n";
    // True only when the probe script exits with status 0, that is, when the greeting arrived.
    return RunPython(home, "probe", script, std::to_string(port) + " >/dev/null 2>&1", 30000).status == 0;
}

// Builds on CConsoleWindowTest, which supplies the window, the sandbox home and the main loop
// these tests use.
class MainCommandsTest : public CConsoleWindowTest {
protected:
    // Matches the menu bar entry by its exact text, & mark included; null when no entry has that
    // text.
    QMenu* Menu(const QString& title) {
        for (QAction* action : m_window->menuBar()->actions())
            if (action->text() == title) return action->menu();
        return nullptr;
    }
    // Null when either the menu or the item is missing, so callers can assert on the result before
    // triggering it.
    QAction* Item(const QString& menu, const QString& text) {
        QMenu* popup = Menu(menu);
        if (!popup) return nullptr;
        for (QAction* action : popup->actions())
            if (action->text() == text) return action;
        return nullptr;
    }

    // Waits for the row of the client that logs in as carol.
    QTreeWidgetItem* ClientRow() {
        // Waits until the list holds exactly one row whose user column reads "carol"; null when
        // that does not happen in time, and every caller asserts on it.
        QTreeWidget* list = m_window->ConnectionsList();
        if (!ProcessUntil([&] {
                return list->topLevelItemCount() == 1 &&
                       list->topLevelItem(0)->text(CMainWindow::kUserColumn) == "carol";
            }))
            return nullptr;
        return list->topLevelItem(0);
    }

    // Copies the names under ProfilesLock in list order; tests compare them as ordered vectors.
    std::vector<std::string> AccountNames() {
        ProfilesLock lock;
        std::vector<std::string> names;
        for (const UserProfile& profile : CProfiles::GetInstance().GetProfileList()) names.push_back(profile.GetName());
        return names;
    }
    // Replaces every profile with one per name, each with password "pw" and zeros for the other
    // fields, so a restore can be seen to replace them.
    void SetAccounts(const std::vector<std::string>& names) {
        ProfilesLock lock;
        CProfiles::GetInstance().ClearProfiles();
        for (const std::string& name : names) CProfiles::GetInstance().AddProfile(UserProfile(name, "pw", 0, 0, 0, 0));
    }

};

// One expected menu item: the menu's title, the item's text, both with their & marks, and the
// status bar help shown while it is highlighted.
struct CMenuItem {
    const char* menu;
    const char* text;
    const char* help;
};

// Listed in menu order with separators left out; the status bar test picks entries 3, 9, 13, 18
// and 21 from here, one per menu.
const CMenuItem kMenuItems[] = {
    {"&File", "S&tart Server", "Start the Server"},
    {"&File", "St&op Server", "Stop the Server"},
    {"&File", "&Restart Server", "Restart the Server"},
    {"&File", "Save &Log As...", "Save a copy of the screen log to a file"},
    {"&File", "Shutdown and E&xit", "Shutdown all connections and Exit"},
    {"&View", "&Clear Screen Log", "Clear the log screen"},
    {"&View", "&Server", "Toggles displaying the main application window"},
    {"&View", "&Toolbar", "Show or hide the toolbar"},
    {"&View", "&Status Bar", "Show or hide the status bar"},
    {"&View", "&Hot Toolbar", "When selected, a toolbar image only appears in color when highlighted"},
    {"&Tools", "&Generate Statistics", "Generate an HTML file with Server statistics"},
    {"&Tools", "&Terminate a User", "Terminates the selected connection"},
    {"&Tools", "&Block User", "Adds a user's IP Address to the blocked list"},
    {"&Tools", "B&ackup Users",
     "Allows the administrator to create and select a save location for backup of the users file"},
    {"&Tools", "&Restore Users Backup", "Allows the administrator to restore a previously saved users backup file"},
    {"&Configuration", "&Server Manager", "Configure the server options"},
    {"&Configuration", "&User Manager", "Configure the user options"},
    {"&Configuration", "&IP Manager", "Allows the administrator to allow or deny specific IP addresses"},
    {"&Configuration", "Setup &Wizard", "Launch the \"Getting Started Wizard\""},
    {"&Help", "&Contents", "Displays the Vantrell FTP Server help file"},
    {"&Help", "&FAQ", "Display the Vantrell FTP Server Frequently Asked Questions"},
    {"&Help", "&About Vantrell FTP Server...", "Display program information, version number and copyright"},
};

// Walks every menu bar entry in order, asserting each has a popup, and collects its non-separator
// items as menu, text and status tip.
TEST_F(MainCommandsTest, TheMenuBarHoldsEveryCommandInOrderWithItsHelpText) {
    QStringList titles;
    std::vector<std::array<QString, 3>> seen;
    for (QAction* popup : m_window->menuBar()->actions()) {
        titles << popup->text();
        ASSERT_NE(popup->menu(), nullptr) << popup->text().toStdString();
        for (QAction* action : popup->menu()->actions())
            if (!action->isSeparator()) seen.push_back({popup->text(), action->text(), action->statusTip()});
    }
    EXPECT_EQ(titles, (QStringList{"&File", "&View", "&Tools", "&Configuration", "&Help"}));
    // Asserting the count first keeps the index loop below from reading past the end of either
    // array.
    ASSERT_EQ(seen.size(), std::size(kMenuItems));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(kMenuItems[i].text);
        EXPECT_EQ(seen[i][0], kMenuItems[i].menu);
        EXPECT_EQ(seen[i][1], kMenuItems[i].text);
        EXPECT_EQ(seen[i][2], kMenuItems[i].help);
    }
    // The toggles start checked, as their bars are shown.
    for (const char* text : {"&Server", "&Toolbar", "&Status Bar"}) {
        ASSERT_NE(Item("&View", text), nullptr) << text;
        EXPECT_TRUE(Item("&View", text)->isChecked()) << text;
    }
}

// The toolbar draws 24 pixel icons; any widget that is not a tool button stands for a gap between
// groups.
TEST_F(MainCommandsTest, TheToolbarHoldsItsButtonsInOrderWithTheirHelpAsTooltip) {
    QToolBar* toolbar = m_window->ToolBar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->iconSize(), QSize(24, 24));
    QStringList order;
    for (QAction* action : toolbar->actions()) {
        QWidget* widget = toolbar->widgetForAction(action);
        if (!qobject_cast<QToolButton*>(widget)) {
            order << "|";
            // Gaps are fixed at 10 pixels, minimum and maximum alike.
            EXPECT_EQ(widget->minimumWidth(), 10) << "a gap between groups";
            EXPECT_EQ(widget->maximumWidth(), 10);
            continue;
        }
        order << action->text();
        EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
        // Each button's tooltip is its status bar help, so hovering and the menus show the same
        // text.
        EXPECT_EQ(action->toolTip(), action->statusTip()) << action->text().toStdString();
        EXPECT_FALSE(action->toolTip().isEmpty());
    }
    // "|" marks each gap; only nine commands are on the toolbar, grouped as logging, users,
    // configuration, server and help.
    EXPECT_EQ(order, (QStringList{"Save &Log As...", "|", "&Terminate a User", "&Block User", "|", "&Server Manager",
                                  "&User Manager", "&IP Manager", "|", "St&op Server", "S&tart Server", "|",
                                  "&About Vantrell FTP Server..."}));

    // Hiding it from the View menu.
    m_window->show();
    // Each trigger flips both the bar's visibility and the item's check mark; the second trigger
    // puts the bar back.
    Item("&View", "&Toolbar")->trigger();
    EXPECT_FALSE(toolbar->isVisible());
    EXPECT_FALSE(Item("&View", "&Toolbar")->isChecked());
    Item("&View", "&Toolbar")->trigger();
    EXPECT_TRUE(toolbar->isVisible());
    Item("&View", "&Status Bar")->trigger();
    EXPECT_FALSE(m_window->statusBar()->isVisible());
    Item("&View", "&Status Bar")->trigger();
    EXPECT_TRUE(m_window->statusBar()->isVisible());
    m_window->hide();
}

// The window must be shown and settled before the menu bar can open its popups.
TEST_F(MainCommandsTest, StatusPartZeroShowsTheHighlightedItemsHelpAndReadyAfterwards) {
    m_window->show();
    Settle();
    // Entries 3, 9, 13, 18 and 21 are Save Log, Hot Toolbar, Backup Users, Setup Wizard and About,
    // one from each of the five menus.
    const CMenuItem cases[] = {kMenuItems[3], kMenuItems[9], kMenuItems[13], kMenuItems[18], kMenuItems[21]};
    for (const CMenuItem& item : cases) {
        SCOPED_TRACE(item.text);
        QMenu* menu = Menu(item.menu);
        ASSERT_NE(menu, nullptr);
        // Making the menu's action active on the bar opens its popup; the wait ends when the popup
        // is visible.
        m_window->menuBar()->setActiveAction(menu->menuAction());
        ASSERT_TRUE(ProcessUntil([&] { return menu->isVisible(); }, 5000));
        // Highlighting the item inside the open popup is what makes part zero of the status bar
        // show its help.
        menu->setActiveAction(Item(item.menu, item.text));
        EXPECT_TRUE(ProcessUntil([&] { return m_window->StatusText(0) == item.help; }, 5000))
            << m_window->StatusText(0).toStdString();
        // Closing the popup must bring back "Ready" rather than leave the last help text behind.
        menu->hide();
        EXPECT_TRUE(ProcessUntil([&] { return m_window->StatusText(0) == "Ready"; }, 5000))
            << m_window->StatusText(0).toStdString();
    }
    m_window->hide();
}

TEST_F(MainCommandsTest, TheUserMenuOverARowGreysBlockAddressOnTheTransfersList) {
    // The size leaves room below the single row, so a point near the viewport's bottom edge lies
    // on no row.
    m_window->resize(1000, 600);
    m_window->show();
    // The same menu serves both lists; Block Address is enabled only on the Connections list.
    struct Case {
        int tab;
        QTreeWidget* list;
        bool blockEnabled;
    } cases[] = {{CMainWindow::kConnectionsTab, m_window->ConnectionsList(), true},
                 {CMainWindow::kTransfersTab, m_window->TransfersList(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tab);
        m_window->Tabs()->setCurrentIndex(c.tab);
        // A made-up two column row; the list owns it until it is deleted at the end of the case,
        // which also removes it from the list.
        auto* row = new QTreeWidgetItem(QStringList{"7", "x"});
        c.list->addTopLevelItem(row);
        Settle();
        // Hidden first so the visibility checks below start from a closed menu.
        QMenu* userMenu = m_window->UserMenu(c.list);
        userMenu->hide();
        QStringList texts;
        for (QAction* action : userMenu->actions()) texts << action->text();
        EXPECT_EQ(texts, (QStringList{"Terminate User", "Block Address"}));

        // Below the last row: no menu.
        const QPoint empty(10, c.list->viewport()->height() - 5);
        // sendEvent delivers the event at once, so the menu would be open before the next check if
        // the list showed it here.
        QContextMenuEvent outside(QContextMenuEvent::Mouse, empty, c.list->viewport()->mapToGlobal(empty));
        QCoreApplication::sendEvent(c.list->viewport(), &outside);
        Settle();
        EXPECT_FALSE(userMenu->isVisible());

        // Over the row: the menu, with "Block Address" as the list allows.
        const QPoint over = c.list->visualItemRect(row).center();
        QContextMenuEvent inside(QContextMenuEvent::Mouse, over, c.list->viewport()->mapToGlobal(over));
        QCoreApplication::sendEvent(c.list->viewport(), &inside);
        EXPECT_TRUE(ProcessUntil([&] { return userMenu->isVisible(); }, 5000));
        // Action 1 is Block Address and follows the list; action 0, Terminate User, is enabled
        // over a row on both lists.
        EXPECT_EQ(userMenu->actions().at(1)->isEnabled(), c.blockEnabled);
        EXPECT_TRUE(userMenu->actions().at(0)->isEnabled());
        userMenu->hide();
        delete row;
    }
    m_window->hide();
}

// A running server and a real client are needed, since the command ends a live connection.
TEST_F(MainCommandsTest, TerminateEndsTheSelectedConnectionOnlyFromTheConnectionsTab) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    CWaitingClient client(m_home, LoopbackPort(), "terminate");
    QTreeWidgetItem* row = ClientRow();
    ASSERT_NE(row, nullptr);
    row->setSelected(true);

    // Other tabs: nothing happens.
    for (int tab : {CMainWindow::kLogTab, CMainWindow::kStatisticsTab}) {
        m_window->Tabs()->setCurrentIndex(tab);
        m_window->OnTerminateUser();
    }
    // Half a second gives any wrongly started close time to show up in the list or the client.
    Settle(500);
    EXPECT_EQ(m_window->ConnectionsList()->topLevelItemCount(), 1);
    EXPECT_FALSE(client.Done());

    m_window->Tabs()->setCurrentIndex(CMainWindow::kConnectionsTab);
    // Through the menu item this time, on the Connections tab with the row still selected.
    Item("&Tools", "&Terminate a User")->trigger();
    EXPECT_TRUE(ProcessUntil([&] { return m_window->ConnectionsList()->topLevelItemCount() == 0; }));
    EXPECT_TRUE(ProcessUntil([&] { return client.Done(); }));
    // "closed" means a NOOP failed because the server ended the connection, not that the script
    // was released or timed out.
    EXPECT_EQ(client.Result(), "closed") << "the client saw its connection end";
}

TEST_F(MainCommandsTest, BlockAddsTheClientsAddressAndANewConnectionIsRefused) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    const unsigned port = LoopbackPort();
    // Built the same way as the entry the command is expected to add, so ContainsEntry and
    // RemoveEntry can find it.
    const BlockListEntry loopback(CIPAddress("127.0.0.1"), CIPAddress(), 0);
    {
        CWaitingClient client(m_home, port, "block");
        QTreeWidgetItem* row = ClientRow();
        ASSERT_NE(row, nullptr);
        row->setSelected(true);

        // Outside the Connections tab nothing is blocked.
        for (int tab : {CMainWindow::kLogTab, CMainWindow::kTransfersTab, CMainWindow::kStatisticsTab}) {
            m_window->Tabs()->setCurrentIndex(tab);
            m_window->OnBlockUser();
            // The block list is read only while holding its lock.
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            EXPECT_FALSE(CIPBlockList::GetInstance().ContainsEntry(loopback)) << "tab " << tab;
        }

        m_window->Tabs()->setCurrentIndex(CMainWindow::kConnectionsTab);
        // Through the menu on the Connections tab exactly one entry is added, for the client's
        // address.
        Item("&Tools", "&Block User")->trigger();
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            const auto& entries = CIPBlockList::GetInstance().GetEntries();
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(entries[0].Address.GetText(), "127.0.0.1");
            EXPECT_EQ(entries[0].IsRange, 0);
            // A negative BlockFor marks the entry as lasting until it is removed.
            EXPECT_LT(entries[0].BlockFor, 0) << "permanent";
        }
        // Blocking again adds nothing.
        m_window->OnBlockUser();
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            EXPECT_EQ(CIPBlockList::GetInstance().GetEntries().size(), 1u);
        }
        // A new connection from the blocked address gets no greeting, yet the connection already
        // open is not dropped.
        EXPECT_FALSE(WelcomedOnce(m_home, port)) << "a blocked address is refused";
        EXPECT_EQ(m_window->ConnectionsList()->topLevelItemCount(), 1) << "the connected client stays";
        // Released so the script writes its result and ends before the scope joins its thread.
        client.Release();
    }
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().RemoveEntry(loopback);
    }
    // Once the entry is removed, the same address is greeted again.
    EXPECT_TRUE(WelcomedOnce(m_home, port)) << "admitted again once the entry is gone";
}

// Drives the server's BlockAddress directly: in deny mode it adds a permanent single entry only
// when no entry, single or range, already covers the address; in allow mode it never adds.
TEST_F(MainCommandsTest, TheBlockOperationAddsAPermanentEntryOnlyWhereNothingMatchesInDenyMode) {
    m_window->StartServer();
    struct Case {
        const char* name;
        bool denyListed;
        std::vector<BlockListEntry> before;
        const char* address;
        bool added;
    } cases[] = {
        {"deny-listed, no match", true, {}, "192.0.2.7", true},
        {"deny-listed, a range covers it", true,
         {BlockListEntry(CIPAddress("192.0.2.0"), CIPAddress("192.0.2.255"), 1)}, "192.0.2.7", false},
        {"deny-listed, already listed", true, {BlockListEntry(CIPAddress("::1"), CIPAddress(), 0)}, "::1", false},
        {"deny-listed, IPv6", true, {}, "::1", true},
        {"allow-listed, no match", false, {}, "192.0.2.7", false},
        {"allow-listed, listed", false, {BlockListEntry(CIPAddress("192.0.2.7"), CIPAddress(), 0)}, "192.0.2.7",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList& list = CIPBlockList::GetInstance();
            list.Clear();
            list.SetMode(c.denyListed);
            for (const BlockListEntry& entry : c.before) list.AddEntry(entry);
        }
        // The return value reports whether an entry was added.
        EXPECT_EQ(GetServer().BlockAddress(c.address), c.added);
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList& list = CIPBlockList::GetInstance();
        // The list grows by one exactly when the call says it added, and never changes otherwise.
        EXPECT_EQ(list.GetEntries().size(), c.before.size() + (c.added ? 1 : 0));
        // Blocking never switches the list's mode.
        EXPECT_EQ(list.GetMode(), c.denyListed);
        if (c.added) {
            // A new entry is appended at the end, after the case's earlier entries.
            const BlockListEntry& entry = list.GetEntries().back();
            EXPECT_EQ(entry.Address.GetText(), c.address);
            EXPECT_EQ(entry.IsRange, 0);
            EXPECT_LT(entry.BlockFor, 0);
        }
        // Each case leaves an empty list in deny mode behind it, so the next case and later tests
        // start from the same state.
        list.Clear();
        list.SetMode(true);
    }
}

// Backup and restore must both answer the same chosen file; the recorder gives prompts.file to
// every file prompt.
TEST_F(MainCommandsTest, BackupWritesAFileThatRestoreLoads) {
    m_window->StartServer();
    SetAccounts({"alice", "bob"});
    CPrompts prompts;
    // The chosen name differs from the proposed one, so the checks below can tell the proposal
    // apart from the answer.
    prompts.file = QString::fromStdString(m_home.File("users.backup.pro"));
    m_window->OnBackupUsers();
    ASSERT_EQ(prompts.files.size(), 1u);
    const CFilePrompt& asked = prompts.files[0];
    EXPECT_EQ(asked.kind, CFilePrompt::kSave);
    // The save prompt proposes user.backup.pro in the sandbox home folder.
    EXPECT_EQ(QFileInfo(asked.path).fileName(), "user.backup.pro");
    EXPECT_EQ(QFileInfo(asked.path).absolutePath(), QFileInfo(QString::fromStdString(m_home.Path())).absoluteFilePath());
    EXPECT_EQ(asked.selectedFilter, "Profile File (*.pro)");
    EXPECT_TRUE(asked.filters.startsWith("All ("));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "Backup Successful");
    EXPECT_EQ(prompts.messages[0].text, "User profile backup successfully created.");
    // The file written is the one chosen, not the one proposed, and it is not empty.
    ASSERT_TRUE(QFileInfo(prompts.file).size() > 0);

    // Changing the accounts before restoring shows that the restore replaces them.
    SetAccounts({"carol"});
    // Yes answers the confirmation box; the restore's file prompt receives the same backup path.
    prompts.answer = QMessageBox::Yes;
    m_window->OnRestoreUsersBackup();
    // Three boxes in all: the backup's success, the restore's question and its success.
    ASSERT_EQ(prompts.messages.size(), 3u);
    EXPECT_EQ(prompts.messages[1].title, "Replace existing users?");
    // The "\n\r" pair stands as the code writes it.
    EXPECT_EQ(prompts.messages[1].text,
              "Restoring a previously saved users backup file will completely replace any\n\rusers in the current "
              "user manager. Are you sure you want to continue?");
    EXPECT_EQ(prompts.messages[1].buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(prompts.messages[2].title, "Restore Backup Successful");
    EXPECT_EQ(prompts.messages[2].text, "User profiles successfully restored.");
    // Only alice and bob are left, in backup order; carol was replaced.
    EXPECT_EQ(AccountNames(), (std::vector<std::string>{"alice", "bob"}));
    // The last file prompt was the open prompt of the restore.
    const CFilePrompt& opened = prompts.files.back();
    EXPECT_EQ(opened.kind, CFilePrompt::kOpen);
    EXPECT_EQ(opened.filters,
              "Users file (*.pro *.backup);;Users file (*.pro);;Backup file (*.backup);;All (*)");
}

// One good backup is made first; its recorder lives in its own scope so it cannot collect boxes
// from the cases.
TEST_F(MainCommandsTest, ARestoreThatIsRefusedOrFailsKeepsTheAccounts) {
    m_window->StartServer();
    SetAccounts({"alice"});
    {
        CPrompts prompts;
        prompts.file = QString::fromStdString(m_home.File("good.pro"));
        m_window->OnBackupUsers();
        ASSERT_EQ(prompts.LastTitle(), "Backup Successful");
    }
    // The length is passed because the text holds zero bytes: four escaped bytes plus 29
    // characters make 33, and 34 also takes the literal's terminating zero.
    m_home.Write("bad.backup", std::string("\x07\x00\x00\x00garbage that is no users file", 34));
    struct Case {
        const char* name;
        const char* file;
        QMessageBox::StandardButton answer;
        const char* lastTitle;
    } cases[] = {
        {"answered No", "good.pro", QMessageBox::No, "Replace existing users?"},
        {"a bad file", "bad.backup", QMessageBox::Yes, "Restore Backup Failed"},
        {"cancelled", "", QMessageBox::Yes, ""},
    };
    // Answering No stops after the question, a bad file ends in the failure box, and an empty file
    // answer stands for a cancelled choice, after which no box follows at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetAccounts({"carol", "dave"});
        CPrompts prompts;
        // An empty path string is what a cancelled file prompt gives back.
        prompts.file = *c.file ? QString::fromStdString(m_home.File(c.file)) : QString();
        prompts.answer = c.answer;
        m_window->OnRestoreUsersBackup();
        EXPECT_EQ(prompts.LastTitle(), c.lastTitle);
        // A failed restore must show its reason with the critical icon.
        if (std::string(c.lastTitle) == "Restore Backup Failed") {
            EXPECT_FALSE(prompts.messages.back().text.isEmpty()) << "the reason is shown";
            EXPECT_EQ(prompts.messages.back().icon, QMessageBox::Critical);
        }
        // Whatever stopped the restore, carol and dave are still the accounts.
        EXPECT_EQ(AccountNames(), (std::vector<std::string>{"carol", "dave"}));
    }
}

// A path inside a folder that does not exist cannot be written, so the backup must fail with a
// reason of at most 255 characters and leave the accounts as they were.
TEST_F(MainCommandsTest, ABackupThatCannotBeWrittenSaysWhy) {
    m_window->StartServer();
    SetAccounts({"alice"});
    CPrompts prompts;
    prompts.file = QString::fromStdString(m_home.File("no/such/folder/users.pro"));
    m_window->OnBackupUsers();
    ASSERT_EQ(prompts.LastTitle(), "Backup Failed");
    EXPECT_FALSE(prompts.messages.back().text.isEmpty());
    EXPECT_LE(prompts.messages.back().text.size(), 255);
    EXPECT_EQ(AccountNames(), (std::vector<std::string>{"alice"}));
}

// Two lines go into the log pane: a system line without a connection, given as -1, and a command
// from connection 12.
TEST_F(MainCommandsTest, SaveLogAppendsThePanesLines) {
    m_window->InsertCommand(CLogInfoMsg(-1, "server line", CLogInfoMsg::kSystem));
    m_window->InsertCommand(CLogInfoMsg(12, "USER carol", CLogInfoMsg::kCommand));
    // The file already holds a line, so the test can show that saving appends rather than
    // overwrites.
    m_home.Write("saved.txt", "earlier\n");
    CPrompts prompts;
    prompts.file = QString::fromStdString(m_home.File("saved.txt"));
    // The proposed name is LOG_ followed by the date and a six digit time, inside a Log folder
    // under the home that proposing creates; a successful save shows no box.
    Item("&File", "Save &Log As...")->trigger();
    ASSERT_EQ(prompts.files.size(), 1u);
    const QFileInfo proposed(prompts.files[0].path);
    EXPECT_TRUE(QRegularExpression("^LOG_\\d{4}_\\d\\d_\\d\\d_\\d{6}\\.txt$").match(proposed.fileName()).hasMatch())
        << proposed.fileName().toStdString();
    EXPECT_EQ(proposed.absolutePath(), QString::fromStdString(m_home.File("Log")));
    EXPECT_TRUE(QFileInfo(proposed.absolutePath()).isDir()) << "the folder is made";
    EXPECT_TRUE(prompts.messages.empty());

    QTreeWidget* log = m_window->LogList();
    // Each saved line is the row's column 1 text followed by the connection and the message: four
    // spaces before a system message, two spaces, the number and two spaces before a command.
    const std::string expected = "earlier\n" + log->topLevelItem(0)->text(1).toStdString() + "    server line\n" +
                                 log->topLevelItem(1)->text(1).toStdString() + "  12  USER carol\n";
    EXPECT_EQ(m_home.Read("saved.txt"), expected);

    // A file that cannot be opened.
    prompts.file = QString::fromStdString(m_home.Path());
    m_window->OnSaveLog();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "Log Open Error");
    EXPECT_EQ(prompts.messages[0].text, "Unable to open log file.");
}

// The report is offered whether the server runs or not; only Yes hands its path to the desktop
// opener.
TEST_F(MainCommandsTest, TheStatisticsReportIsOfferedAndOpenedWithTheDesktop) {
    struct Case {
        bool started;
        QMessageBox::StandardButton answer;
    } cases[] = {{true, QMessageBox::Yes}, {true, QMessageBox::No}, {false, QMessageBox::Yes}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.started ? "started" : "stopped") + (c.answer == QMessageBox::Yes ? ", Yes" : ", No"));
        if (c.started) m_window->StartServer(); else m_window->StopServer();
        CPrompts prompts;
        prompts.answer = c.answer;
        // Made inside the loop, so each case starts with no URLs and the opener is reset at its
        // end.
        COpened opened;
        Item("&Tools", "&Generate Statistics")->trigger();
        ASSERT_EQ(prompts.messages.size(), 1u);
        const CMessagePrompt& question = prompts.messages[0];
        EXPECT_EQ(question.title, "Display Statistics File?");
        const QString prefix = "Statistics file created at: ";
        const QString suffix = "\nWould you like to open the statistics file?";
        ASSERT_TRUE(question.text.startsWith(prefix) && question.text.endsWith(suffix)) << question.text.toStdString();
        // The path is whatever lies between the fixed prefix and suffix of the question's text.
        const QString path = question.text.mid(prefix.size(), question.text.size() - prefix.size() - suffix.size());
        EXPECT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
        // Reports go into a Stats folder under the home.
        EXPECT_TRUE(path.startsWith(QString::fromStdString(m_home.File("Stats/"))));
        if (c.answer == QMessageBox::Yes) {
            ASSERT_EQ(opened.urls.size(), 1u);
            EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(path));
        } else {
            EXPECT_TRUE(opened.urls.empty());
        }
        // Reports made within one second share a name.
        QFile::remove(path);
    }
}

TEST_F(MainCommandsTest, AReportThatCannotBeWrittenShowsTheFailure) {
    // "Stats" is a file, so no report can be made in it.
    m_home.Write("Stats", "not a folder");
    CPrompts prompts;
    COpened opened;
    m_window->OnGenerateStatistics();
    ASSERT_EQ(prompts.messages.size(), 1u);
    // The title and text stand as the code writes them; the critical icon marks the failure.
    EXPECT_EQ(prompts.messages[0].title, "Unable to create Statistics file.");
    EXPECT_EQ(prompts.messages[0].text, "File Creation Failed");
    EXPECT_EQ(prompts.messages[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(opened.urls.empty());
}

TEST_F(MainCommandsTest, HelpOpensTheShippedPagesInTheBrowser) {
    // The build puts the pages next to the program.
    const std::filesystem::path built(BuiltExecutable("help"));
    ASSERT_TRUE(std::filesystem::is_regular_file(built / "index.html")) << built;

    COpened opened;
    CPrompts prompts;
    // Neither the program folder nor the test's own folder has them: the
    // operator is told, nothing is opened.
    m_window->OnHelpContents();
    EXPECT_TRUE(opened.urls.empty());
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "Vantrell FTP Server Help");

    // Copied into the home, the pages are found there by both help commands.
    std::filesystem::copy(built, m_home.File("help"), std::filesystem::copy_options::recursive);
    struct Case {
        const char* item;
        const char* page;
    } cases[] = {{"&Contents", "index.html"}, {"&FAQ", "faq.html"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        opened.urls.clear();
        Item("&Help", c.item)->trigger();
        ASSERT_EQ(opened.urls.size(), 1u);
        // Each command opens its own page as a local file URL under home/help.
        EXPECT_EQ(opened.urls[0], QUrl::fromLocalFile(QString::fromStdString(m_home.File(std::string("help/") + c.page))));
        EXPECT_TRUE(QFileInfo(opened.urls[0].toLocalFile()).isFile());
    }
    // Still the one box from before: successful opens show none.
    EXPECT_EQ(prompts.messages.size(), 1u);
}

TEST(HelpPages, EveryLinkOfTheHelpPagesLeadsToAShippedPage) {
    // Read from the source tree's data/help folder, not from the build's copy.
    const QDir folder(QString::fromStdString(SourceDir() + "/data/help"));
    const QStringList pages = folder.entryList({"*.html"}, QDir::Files);
    ASSERT_GE(pages.size(), 10) << "contents, eight topics and the FAQ";
    // Captures an href or src value up to the closing quote or a '#', so "page.html#part" checks
    // page.html, while a link that is only a fragment does not match at all.
    const QRegularExpression link("(?:href|src)=\"([^\"#]+)\"");
    for (const QString& page : pages) {
        SCOPED_TRACE(page.toStdString());
        QFile file(folder.filePath(page));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_TRUE(text.contains("<title>")) << "a page title";
        for (auto match = link.globalMatch(text); match.hasNext();) {
            const QString target = match.next().captured(1);
            // Links to the web are not checked.
            if (target.startsWith("http")) continue;
            EXPECT_TRUE(QFileInfo(folder.filePath(target)).isFile()) << target.toStdString();
        }
        // The contents page must link every other page in the folder.
        if (page == "index.html") {
            for (const QString& other : pages) {
                if (other == "index.html") continue;
                EXPECT_TRUE(text.contains("href=\"" + other + "\"")) << other.toStdString();
            }
        }
    }
}

// The box's text plus a newline must equal VersionText, which therefore ends with the newline the
// box leaves out.
TEST_F(MainCommandsTest, AboutShowsTheProgramNameAndVersion) {
    CPrompts prompts;
    Item("&Help", "&About Vantrell FTP Server...")->trigger();
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_EQ(prompts.messages[0].title, "About Vantrell FTP Server");
    EXPECT_EQ(prompts.messages[0].text.toStdString() + "\n", VersionText());
    EXPECT_TRUE(prompts.messages[0].text.startsWith("Vantrell FTP Server "));
}

TEST_F(MainCommandsTest, HotToolbarFlipsUseNewToolbarAndTheButtonImages) {
    QAction* hot = Item("&View", "&Hot Toolbar");
    ASSERT_NE(hot, nullptr);
    QAction* about = Item("&Help", "&About Vantrell FTP Server...");
    // The normal image is the icon at 24 pixels and scale 1; the hot image is the same size in the
    // Active mode, which the toolbar shows under the mouse.
    const auto normalImage = [&] { return about->icon().pixmap(QSize(24, 24), 1.0).toImage(); };
    const auto hotImage = [&] { return about->icon().pixmap(QSize(24, 24), 1.0, QIcon::Active).toImage(); };

    // A separate image list loaded from the about icon alone gives the reference images for all
    // three sets.
    CAlphaImageList images;
    images.Load({":/console/icons/toolbar-about.svg"}, 24);
    const QImage asDrawn = images.Pixmap(CAlphaImageList::kNormal, 0).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage grey = images.Pixmap(CAlphaImageList::kGrey, 0).toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage gamma = images.Pixmap(CAlphaImageList::kHot, 0).toImage().convertToFormat(QImage::Format_ARGB32);
    // Both sides are converted to ARGB32 first, so only the pixels are compared, not the formats.
    const auto same = [](const QImage& a, const QImage& b) {
        return a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
    };

    // With the preference at 1, buttons show as drawn and brighten to the hot set when active.
    ASSERT_EQ(m_window->Preferences().GetUseNewToolbar(), 1) << "on by default";
    EXPECT_TRUE(hot->isChecked());
    EXPECT_TRUE(same(normalImage(), asDrawn));
    EXPECT_TRUE(same(hotImage(), gamma));

    // With the preference at 0, buttons show grey and turn to their drawn colours when active.
    hot->trigger();
    EXPECT_EQ(m_window->Preferences().GetUseNewToolbar(), 0);
    EXPECT_FALSE(hot->isChecked());
    EXPECT_TRUE(same(normalImage(), grey));
    EXPECT_TRUE(same(hotImage(), asDrawn));

    // The choice is kept with the preferences and checked at the next start.
    m_window.reset();
    CRegistryUISettings stored;
    stored.Load(kSettingsPath);
    EXPECT_EQ(stored.GetUseNewToolbar(), 0);
    // A new window reads the stored 0, so the item starts unchecked; triggering it sets the
    // preference back to 1.
    m_window = std::make_unique<CMainWindow>(m_loop);
    EXPECT_FALSE(Item("&View", "&Hot Toolbar")->isChecked());
    Item("&View", "&Hot Toolbar")->trigger();
    EXPECT_EQ(m_window->Preferences().GetUseNewToolbar(), 1);
    EXPECT_TRUE(Item("&View", "&Hot Toolbar")->isChecked());
}

// Gamma and Grey are checked pixel by pixel: black and white keep their values in both sets.
TEST(AlphaImageList, PixelRulesOfTheHotAndGreySets) {
    struct Case {
        QRgb in;
        QRgb hot;
        QRgb grey;
    } cases[] = {
        {qRgba(0, 0, 0, 255), qRgba(0, 0, 0, 255), qRgba(0, 0, 0, 255)},
        {qRgba(255, 255, 255, 255), qRgba(255, 255, 255, 255), qRgba(255, 255, 255, 255)},
        {qRgba(255, 0, 0, 255), qRgba(255, 0, 0, 255), qRgba(76, 76, 76, 255)},
        {qRgba(0, 255, 0, 255), qRgba(0, 255, 0, 255), qRgba(150, 150, 150, 255)},
        {qRgba(0, 0, 255, 255), qRgba(0, 0, 255, 255), qRgba(29, 29, 29, 255)},
        {qRgba(64, 128, 192, 255), qRgba(37, 97, 171, 255), qRgba(116, 116, 116, 255)},
        {qRgba(10, 100, 200, 255), qRgba(3, 69, 181, 255), qRgba(84, 84, 84, 255)},
        // Alpha is kept; a half transparent pixel is treated as the colour it
        // shows.
        {qRgba(128, 128, 128, 128), qRgba(97, 97, 97, 128), qRgba(128, 128, 128, 128)},
        {qRgba(192, 192, 192, 0), qRgba(171, 171, 171, 0), qRgba(192, 192, 192, 0)},
    };
    // One pixel per case in a single row.
    QImage image(static_cast<int>(std::size(cases)), 1, QImage::Format_ARGB32);
    for (int i = 0; i < image.width(); ++i) image.setPixel(i, 0, cases[i].in);
    // The rules read any format; premultiplied input gives the same colours
    // (within the rounding of premultiplication).
    for (const QImage::Format format : {QImage::Format_ARGB32, QImage::Format_ARGB32_Premultiplied}) {
        const QImage source = image.convertToFormat(format);
        const QImage hot = CAlphaImageList::Gamma(source);
        const QImage grey = CAlphaImageList::Grey(source);
        // Gamma's output is ARGB32 whatever the input format.
        ASSERT_EQ(hot.format(), QImage::Format_ARGB32);
        const int tolerance = format == QImage::Format_ARGB32 ? 0 : 2;
        for (int i = 0; i < image.width(); ++i) {
            SCOPED_TRACE(testing::Message() << "pixel " << i << " format " << format);
            const auto near = [&](QRgb a, QRgb b) {
                if (qAlpha(a) != qAlpha(b)) return false;
                if (qAlpha(a) == 0) return true;  // no colour to compare
                return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
                       std::abs(qBlue(a) - qBlue(b)) <= tolerance;
            };
            EXPECT_TRUE(near(hot.pixel(i, 0), cases[i].hot)) << std::hex << hot.pixel(i, 0);
            EXPECT_TRUE(near(grey.pixel(i, 0), cases[i].grey)) << std::hex << grey.pixel(i, 0);
        }
    }
}

// The nine toolbar icons in button order; each is loaded at 24 pixels.
TEST(AlphaImageList, TheToolbarIconsAreDrawnAndCrispAtDoubleScale) {
    const char* const names[] = {"savelog", "terminate", "block",  "servermanager", "usermanager",
                                 "ipmanager", "stop",    "start", "about"};
    QStringList files;
    for (const char* name : names) files << QString(":/console/icons/toolbar-%1.svg").arg(name);
    CAlphaImageList images;
    images.Load(files, 24);
    ASSERT_EQ(images.Count(), 9);
    for (int i = 0; i < images.Count(); ++i) {
        SCOPED_TRACE(names[i]);
        // At scale 2 the pixmap is 48 pixels wide with a device pixel ratio of 2, so it is drawn
        // at double size rather than stretched.
        for (int scale : {1, 2}) {
            const QPixmap pixmap = images.Pixmap(CAlphaImageList::kNormal, i, scale);
            EXPECT_EQ(pixmap.width(), 24 * scale);
            EXPECT_EQ(pixmap.devicePixelRatio(), scale);
            const QImage image = pixmap.toImage();
            QSet<QRgb> colours;
            int transparent = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    colours.insert(image.pixel(x, y));
                    if (qAlpha(image.pixel(x, y)) == 0) ++transparent;
                }
            // More than three distinct colours shows that something was drawn, and at least one
            // fully transparent pixel shows a transparent background.
            EXPECT_GT(colours.size(), 3) << "drawn";
            EXPECT_GT(transparent, 0) << "with a transparent background";
        }
        // The grey set has no colour left.
        const QImage grey = images.Pixmap(CAlphaImageList::kGrey, i).toImage();
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x) {
                const QRgb p = grey.pixel(x, y);
                ASSERT_TRUE(qRed(p) == qGreen(p) && qGreen(p) == qBlue(p)) << x << "," << y;
            }
    }
}

}  // namespace
