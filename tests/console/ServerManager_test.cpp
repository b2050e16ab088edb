// The Server Manager with the real server running in-process on a temporary
// program folder: each page's values reach the live settings and the store
// when the dialog is closed with OK and nothing does on Cancel, the bounds of
// the Advanced page keep the dialog open, interfaces added on the page are
// served to a real FTP client, the service is installed through the service
// control (a recording one: no test touches systemd), and the messages'
// conversions between stored replies and the lines the page shows.
//
// The dialog runs modally; each test answers it from a timer, as an operator
// would with the mouse and keyboard, and answers its message boxes through
// the prompt handler.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTextDocumentFragment>
#include <QTimer>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/MessageText.h"
#include "console/OptionPages.h"
#include "console/OptionsDlg.h"
#include "console/QtMainLoop.h"
#include "core/Interfaces.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "host/ServiceControl.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// The pages, in the dialog's order.
enum Page { kGeneral, kLogging, kInterfaces, kSecurity, kRemoteAccess, kMessages, kMiscellaneous, kAdvanced };

// Finds a page's control by its object name. It uses EXPECT rather than ASSERT, because an ASSERT
// cannot be used in a function that returns a value, so callers get nullptr on a miss and must
// check it.
template <typename T>
T* Control(COptionsDlg& open, int page, const char* name) {
    T* control = open.Page(page)->findChild<T*>(name);
    EXPECT_NE(control, nullptr) << "page " << page << " has no " << name;
    return control;
}

// Puts `value` into a control as an operator would: the text of a field, a
// tick ("1") or none ("0") of a box or a choice.
void Enter(COptionsDlg& open, int page, const char* name, const QString& value) {
    QWidget* control = open.Page(page)->findChild<QWidget*>(name);
    ASSERT_NE(control, nullptr) << "page " << page << " has no " << name;
    if (auto* field = qobject_cast<QLineEdit*>(control)) {
        field->setText(value);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(control)) {
        text->setPlainText(value);
        // setPlainText leaves the document unmodified, so the flag is raised by hand for any code
        // that reads it to see an edit.
        text->document()->setModified(true);  // as typing does
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        // A click, not setChecked, so the button's clicked signal fires as it would for the
        // operator. The click is sent only when the state has to change.
        if (button->isChecked() != (value == "1")) button->click();
    } else {
        // FAIL leaves only this helper; the calling callback goes on with its next step.
        FAIL() << name << " is no field, box or choice";
    }
}

// Selects the list entry labelled `label` on the Interfaces page.
void SelectEntry(COptionsDlg& open, const QString& label) {
    QListWidget* list = Control<QListWidget>(open, kInterfaces, "Interfaces");
    const QList<QListWidgetItem*> found = list->findItems(label, Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1) << label.toStdString();
    found.front()->setSelected(true);
}

void Click(COptionsDlg& open, int page, const char* name) {
    auto* button = Control<QPushButton>(open, page, name);
    if (button) button->click();
}

// A service control that only records what it was asked.
struct CRecordingService : IServiceControl {
    bool installed = false;
    bool succeeds = true;
    bool broken = false;  // the query fails with an exception
    std::vector<std::string> calls;
    // The dialog asks this while opening. With broken set, the exception reaches the Server
    // Manager while it opens.
    bool IsInstalled() override {
        if (broken) throw std::runtime_error("the service manager cannot be asked");
        return installed;
    }
    bool Install() override {
        calls.push_back("install");
        if (succeeds) installed = true;
        return succeeds;
    }
    bool Uninstall() override {
        calls.push_back("uninstall");
        if (succeeds) installed = false;
        return succeeds;
    }
};

class ServerManagerTest : public CConsoleWindowTest {
protected:
    // The recording service is registered before the server starts, so every service query the
    // window makes goes to it.
    ServerManagerTest() {
        SetServiceControl(&m_service);
        m_window->StartServer();
    }
    // The registration points at this fixture's member, so it is cleared before the member is
    // destroyed.
    ~ServerManagerTest() override { SetServiceControl(nullptr); }

    // The store is the text file "registry/machine.reg" under the sandbox home; tests search it
    // for whole name=value lines.
    std::string Store() const {
        std::ifstream in(m_home.File("registry/machine.reg"));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> PromptTitles() const { return m_prompts.Titles(); }

    CRecordingService m_service;
    CPromptRecorder m_prompts;
};

// Formats a value the way the store writes a DWORD: "dword:" followed by eight lowercase hex
// digits. So 120000 becomes "dword:0001d4c0" and 30 becomes "dword:0000001e".
std::string DWord(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "dword:%08x", value);
    return text;
}

// --- the messages' conversions -------------------------------------------------------

TEST(MessageText, StoredRepliesBecomeLinesAndLinesBecomeReplies) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;  // as the field shows them
        const char* code;
        std::string reply;               // what is stored
    };
    const std::string longLine(300, 'x');
    // The last row's line has 300 two-byte characters, 600 bytes. The reply keeps 255 of them, 510
    // bytes, so the cut is counted in characters.
    const std::vector<Case> cases = {
        {"two lines keep their codes", {"Welcome to Vantrell FTP Server", "Please enter your user name."}, "220",
         "220-Welcome to Vantrell FTP Server\r\n220 Please enter your user name.\r\n"},
        {"one line", {"Goodbye"}, "221", "221 Goodbye\r\n"},
        {"an empty field", {""}, "221", "221 \r\n"},
        {"no line at all", {}, "221", "221 \r\n"},
        {"an empty last line is skipped", {"Max connections reached.", ""}, "421", "421 Max connections reached.\r\n"},
        {"an empty first line stays", {"", "Try later."}, "421", "421-\r\n421 Try later.\r\n"},
        {"a line is cut at 255 characters", {longLine}, "220", "220 " + std::string(255, 'x') + "\r\n"},
        {"characters, not bytes, are counted",
         {std::string(600, 'a').replace(0, 600, [] { std::string s; for (int i = 0; i < 300; ++i) s += "\xC3\xA9"; return s; }())},
         "220", [] { std::string s = "220 "; for (int i = 0; i < 255; ++i) s += "\xC3\xA9"; return s + "\r\n"; }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CGatheredLines gathered = GatherLines(c.lines);
        EXPECT_FALSE(gathered.truncated);
        EXPECT_EQ(LinesToReply(gathered.text, c.code), c.reply);
    }

    // Shown: without codes, each line ended by CR LF; what follows the last
    // CR LF is not a line; a line shorter than a code is empty.
    const std::pair<std::string, std::string> shown[] = {
        {"220-Welcome to Vantrell FTP Server\r\n220 Please enter your user name.\r\n",
         "Welcome to Vantrell FTP Server\r\nPlease enter your user name.\r\n"},
        {"221 \r\n", "\r\n"},
        {"221 Bye\r\n221 unfinished", "Bye\r\n"},
        {"22\r\n220 x\r\n", "\r\nx\r\n"},
        {"", ""},
    };
    for (const auto& [reply, lines] : shown) EXPECT_EQ(ReplyToLines(reply), lines) << reply;
}

TEST(MessageText, OversizedMessagesAreTruncatedOrRefused) {
    // Gathering stops before the line that would reach 16384 bytes.
    const std::vector<std::string> many(200, std::string(100, 'm'));
    // Each line is gathered as 101 bytes, its text and a separator. 162 lines make 16362 bytes,
    // and a 163rd would bring the total to 16463, over the 16384 limit.
    const CGatheredLines gathered = GatherLines(many);
    EXPECT_TRUE(gathered.truncated);
    EXPECT_LT(gathered.text.size(), kMessageTextLimit);
    EXPECT_EQ(gathered.text.size(), 162u * 101u);
    // The truncated text still converts into a reply.
    EXPECT_TRUE(LinesToReply(gathered.text, "220").has_value());

    // Short lines fit the gathering but not the reply: each grows by its
    // code, separator and CR LF.
    const CGatheredLines shortLines = GatherLines(std::vector<std::string>(8000, "a"));
    EXPECT_FALSE(shortLines.truncated);
    EXPECT_EQ(LinesToReply(shortLines.text, "220"), std::nullopt);

    // A stored reply too long to show is shown up to the last line that fits.
    std::string reply;
    // Each stored line is 106 bytes; shown without its four-character code, each takes 102.
    for (int i = 0; i < 300; ++i) reply += "220-" + std::string(100, 'r') + "\r\n";
    const std::string lines = ReplyToLines(reply);
    EXPECT_LT(lines.size(), kMessageReplyLimit);
    EXPECT_EQ(lines.size() % 102, 0u);
    // As many whole 102-byte lines are shown as fit below kMessageReplyLimit, and a partial line
    // is never shown.
    EXPECT_EQ(lines.size() / 102, (kMessageReplyLimit - 1) / 102);
}

// --- round trips --------------------------------------------------------------------

TEST_F(ServerManagerTest, EveryPagesValuesReachTheLiveSettingsAndTheStoreOnOk) {
    struct Case {
        int page;
        const char* control;
        QString value;
        std::function<std::string()> live;
        std::string expected;
        std::string stored;  // a line of the store file
    };
    // Wraps a CSettings getter into a callable that reads the current settings and returns the
    // value as text, so every row compares strings.
    auto live = [](auto getter) { return [getter] { return std::to_string(getter(*GetSettings())); }; };
    // Values are entered as the page shows them and read as the server keeps them. A timeout of
    // 120 seconds is 120000, either log box gives level 30, and the "Local" listing choice stores
    // 0. Spaces around proxies are dropped. Messages become replies whose CR LF is written escaped
    // in the store.
    const std::vector<Case> cases = {
        {kGeneral, "Timeout", "120", live(std::mem_fn(&CSettings::GetTimeout)), "120000", "\"Timeout\"=" + DWord(120000)},
        {kGeneral, "UseTimeout", "0", live(std::mem_fn(&CSettings::GetUseTimeout)), "0", "\"UseTimeout\"=" + DWord(0)},
        {kGeneral, "AutoDetectWAN", "0", live(std::mem_fn(&CSettings::GetAutoDetectWAN)), "0", "\"AutoDetectWAN\"=" + DWord(0)},
        {kGeneral, "DetectIPv6", "1", live(std::mem_fn(&CSettings::GetDetectIPv6)), "1", "\"DetectIPv6\"=" + DWord(1)},
        {kGeneral, "DisplayLoginNotification", "0", live(std::mem_fn(&CSettings::GetDisplayLoginNotification)), "0",
         "\"DisplayLoginNotification\"=" + DWord(0)},
        {kLogging, "LogLevel.System", "0", live(std::mem_fn(&CSettings::GetLogLevel)), "30", "\"LogLevel\"=" + DWord(0x1E)},
        {kLogging, "LogLevel.Replies", "1", live(std::mem_fn(&CSettings::GetLogLevel)), "30", "\"LogLevel\"=" + DWord(0x1E)},
        {kInterfaces, "ConnectionLimit", "25", live(std::mem_fn(&CSettings::GetConnectionLimit)), "25",
         "\"ConnectionLimit\"=" + DWord(25)},
        {kInterfaces, "ConnectionLimitPerAddress", "4", live(std::mem_fn(&CSettings::GetConnectionLimitPerAddress)), "4",
         "\"ConnectionLimitPerAddress\"=" + DWord(4)},
        {kInterfaces, "ImplicitSSLPort", "990", live(std::mem_fn(&CSettings::GetImplicitSSLPort)), "990",
         "\"ImplicitSSLPort\"=" + DWord(990)},
        {kInterfaces, "DownloadRateLimit", "2048", live(std::mem_fn(&CSettings::GetDownloadRateLimit)), "2048",
         "\"DownloadRateLimit\"=" + DWord(2048)},
        {kInterfaces, "UploadRateLimit", "1024", live(std::mem_fn(&CSettings::GetUploadRateLimit)), "1024",
         "\"UploadRateLimit\"=" + DWord(1024)},
        {kInterfaces, "AnonymousDownloadRateLimit", "512", live(std::mem_fn(&CSettings::GetAnonymousDownloadRateLimit)),
         "512", "\"AnonymousDownloadRateLimit\"=" + DWord(512)},
        {kInterfaces, "AnonymousUploadRateLimit", "256", live(std::mem_fn(&CSettings::GetAnonymousUploadRateLimit)),
         "256", "\"AnonymousUploadRateLimit\"=" + DWord(256)},
        {kSecurity, "RequireTLSSessionReuse", "0", live(std::mem_fn(&CSettings::GetRequireTLSSessionReuse)), "0",
         "\"RequireTLSSessionReuse\"=" + DWord(0)},
        {kInterfaces, "PassiveMode.Address", "1", live(std::mem_fn(&CSettings::GetPassiveMode)), "1",
         "\"PassiveMode\"=" + DWord(1)},
        {kInterfaces, "PASVAddress", "192.0.2.7", [] { return GetSettings()->GetPASVAddress().GetText(); }, "192.0.2.7",
         "\"PASVAddress\"=\"192.0.2.7\""},
        {kRemoteAccess, "AllowSOAPAccess", "1", live(std::mem_fn(&CSettings::GetAllowSOAPAccess)), "1",
         "\"AllowSOAPAccess\"=" + DWord(1)},
        {kRemoteAccess, "SOAPPort", "10021", live(std::mem_fn(&CSettings::GetSOAPPort)), "10021", "\"SOAPPort\"=" + DWord(10021)},
        {kRemoteAccess, "SOAPUser", "operator", [] { return GetSettings()->GetSOAPUser(); }, "operator",
         "\"SOAPUser\"=\"operator\""},
        {kRemoteAccess, "TrustedProxies", " 127.0.0.1 , ::1", [] { return GetSettings()->GetTrustedProxies(); },
         "127.0.0.1,::1", "\"TrustedProxies\"=\"127.0.0.1,::1\""},
        {kMessages, "WelcomeMsg", "Hello\nthere", [] { return GetSettings()->GetWelcomeMsg(); },
         "220-Hello\r\n220 there\r\n", "\"WelcomeMsg\"=\"220-Hello\\r\\n220 there\\r\\n\""},
        {kMessages, "GoodbyeMsg", "", [] { return GetSettings()->GetGoodbyeMsg(); }, "221 \r\n",
         "\"GoodbyeMsg\"=\"221 \\r\\n\""},
        {kMiscellaneous, "ListUsesUTC.Local", "1", live(std::mem_fn(&CSettings::GetListUsesUTC)), "0",
         "\"ListUsesUTC\"=" + DWord(0)},
        {kMiscellaneous, "MDTMSetAccessTime", "1", live(std::mem_fn(&CSettings::GetMDTMSetAccessTime)), "1",
         "\"MDTMSetAccessTime\"=" + DWord(1)},
        {kMiscellaneous, "GetOwnerGroupInfo", "1", live(std::mem_fn(&CSettings::GetGetOwnerGroupInfo)), "1",
         "\"GetOwnerGroupInfo\"=" + DWord(1)},
        {kAdvanced, "SndBuffers", "4096", live(std::mem_fn(&CSettings::GetSndBuffers)), "4096", "\"SndBuffers\"=" + DWord(4096)},
        {kAdvanced, "RcvBuffers", "16", live(std::mem_fn(&CSettings::GetRcvBuffers)), "16", "\"RcvBuffers\"=" + DWord(16)},
        {kAdvanced, "StartPASVPort", "40000", live(std::mem_fn(&CSettings::GetStartPASVPort)), "40000",
         "\"StartPASVPort\"=" + DWord(40000)},
        {kAdvanced, "EndPASVPort", "40000", live(std::mem_fn(&CSettings::GetEndPASVPort)), "40000",
         "\"EndPASVPort\"=" + DWord(40000)},
        {kAdvanced, "DenyFXP", "0", live(std::mem_fn(&CSettings::GetDenyFXP)), "0", "\"DenyFXP\"=" + DWord(0)},
        {kAdvanced, "UseOptimizedSendFile", "0", live(std::mem_fn(&CSettings::GetUseOptimizedSendFile)), "0",
         "\"UseOptimizedSendFile\"=" + DWord(0)},
        {kAdvanced, "MaxLoginAttemptsPerConnection", "5", live(std::mem_fn(&CSettings::GetMaxLoginAttemptsPerConnection)),
         "5", "\"MaxLoginAttemptsPerConnection\"=" + DWord(5)},
        {kAdvanced, "LoginTimeout", "0", live(std::mem_fn(&CSettings::GetLoginTimeout)), "0", "\"LoginTimeout\"=" + DWord(0)},
        {kAdvanced, "FollowSymlinksOutsideRoots", "1", live(std::mem_fn(&CSettings::GetFollowSymlinksOutsideRoots)), "1",
         "\"FollowSymlinksOutsideRoots\"=" + DWord(1)},
        {kAdvanced, "AllowPrivilegedSystemAccounts", "1", live(std::mem_fn(&CSettings::GetAllowPrivilegedSystemAccounts)),
         "1", "\"AllowPrivilegedSystemAccounts\"=" + DWord(1)},
    };
    // Taken before the dialog opens, to show at the end that no interface record changed.
    const std::vector<CInterfaceMsg> interfacesBefore = GetInterfaces()->GetRecords();
    Answer({[&](COptionsDlg& open) {
                EXPECT_EQ(open.windowTitle(), "Server Manager - General");
                // The page order must match the Page enum, which every Enter call uses as an
                // index.
                ASSERT_EQ(open.PageCount(), 8);
                const char* const names[] = {"General",       "Logging",  "Interfaces",    "Security",
                                             "Remote Access", "Messages", "Miscellaneous", "Advanced"};
                for (int i = 0; i < 8; ++i) {
                    EXPECT_EQ(open.IconList()->item(i)->text(), names[i]);
                    EXPECT_FALSE(open.IconList()->item(i)->icon().isNull()) << names[i];
                }
                // With "Default" selected, the Interfaces page's fields act on the server-wide
                // values, so the limits and ports below reach CSettings and no interface record.
                SelectEntry(open, "Default");
                // All rows are entered in one session and applied by a single OK, so a page that
                // resets another page's values would be caught.
                for (const Case& c : cases) Enter(open, c.page, c.control, c.value);
                Enter(open, kGeneral, "HideAtStartup", "1");
                Enter(open, kLogging, "OnscreenLogLength", "500");
                open.OkButton()->click();
            }});
    // Runs the dialog modally; it returns only after the callback's OK has applied everything.
    m_window->OnConfigureServer();
    EXPECT_EQ(COptionsDlg::Current(), nullptr);
    // The streamed text is evaluated only when the check fails, so front() is never read from an
    // empty list.
    EXPECT_TRUE(m_prompts.messages.empty()) << m_prompts.messages.front().title.toStdString();

    const std::string store = Store();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        EXPECT_EQ(c.live(), c.expected);
        EXPECT_NE(store.find(c.stored), std::string::npos) << c.stored << "\n" << store;
    }
    EXPECT_EQ(m_window->Preferences().GetHideAtStartup(), 1);
    EXPECT_EQ(m_window->Preferences().GetOnscreenLogLength(), 500);
    // The new log length is kept in the preferences and is also applied to the open window.
    EXPECT_EQ(m_window->LogLength(), 500);
    EXPECT_NE(store.find("\"OnscreenLogLength\"=" + DWord(500)), std::string::npos);
    // Only the "Default" entry was edited: no interface changed.
    EXPECT_EQ(GetInterfaces()->GetRecords(), interfacesBefore);
}

TEST_F(ServerManagerTest, CancelChangesNeitherSettingsNorPreferencesNorInterfaces) {
    // Saved first, so the store holds the current values and the comparison after Cancel has a
    // baseline.
    GetSettings()->Save(kSettingsPath);
    const std::string storeBefore = Store();
    // A copy, because GetSettings() returns the live object that the dialog would change.
    const CRegistrySettings settingsBefore(*GetSettings());
    const std::vector<CInterfaceMsg> interfacesBefore = GetInterfaces()->GetRecords();
    Answer({[&](COptionsDlg& open) {
        Enter(open, kGeneral, "Timeout", "7");
        Enter(open, kGeneral, "HideAtStartup", "1");
        Enter(open, kLogging, "OnscreenLogLength", "3");
        SelectEntry(open, "127.0.0.1");
        Enter(open, kInterfaces, "ConnectionLimit", "1");
        Enter(open, kInterfaces, "NewInterface", "127.0.0.9");
        Click(open, kInterfaces, "Add");
        Enter(open, kMessages, "WelcomeMsg", "changed");
        Enter(open, kAdvanced, "SndBuffers", "5");
        // Ticking the service box and then cancelling must not reach the service control at all.
        Enter(open, kAdvanced, "IsService", "1");
        open.CancelButton()->click();
    }});
    m_window->OnConfigureServer();
    EXPECT_EQ(Store(), storeBefore);
    EXPECT_EQ(GetSettings()->GetTimeout(), settingsBefore.GetTimeout());
    EXPECT_EQ(GetSettings()->GetWelcomeMsg(), settingsBefore.GetWelcomeMsg());
    EXPECT_EQ(GetSettings()->GetSndBuffers(), settingsBefore.GetSndBuffers());
    EXPECT_EQ(m_window->Preferences().GetHideAtStartup(), 0);
    EXPECT_EQ(m_window->Preferences().GetOnscreenLogLength(), 2000);
    // Waits for the server to apply any interface change, so an applied one could not slip past
    // the comparison.
    GetServer().WaitForInterfaces(10000);
    EXPECT_EQ(GetInterfaces()->GetRecords(), interfacesBefore);
    EXPECT_TRUE(m_service.calls.empty());
    EXPECT_TRUE(m_prompts.messages.empty());
}

TEST_F(ServerManagerTest, AnOutOfBoundsValueKeepsTheDialogOpenAndAppliesNothingUntilCorrected) {
    struct Case {
        const char* control;
        const char* wrong;
        const char* right;
    };
    // Each wrong value is out of range, not a number, below the start port, or too large for 32
    // bits (2^32 and 2^31). Each right value is accepted.
    const Case cases[] = {
        {"RcvBuffers", "8", "8192"},         {"SndBuffers", "65537", "65536"}, {"SndBuffers", "many", "16"},
        {"EndPASVPort", "1024", "1025"},     {"StartPASVPort", "0", "1"},      {"StartPASVPort", "70000", "2000"},
        {"LoginTimeout", "4294967296", "1"}, {"MaxLoginAttemptsPerConnection", "2147483648", "0"},
    };
    // Settings keep milliseconds; the page shows seconds.
    int32_t timeout = GetSettings()->GetTimeout() / 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.control) + "=" + c.wrong);
        m_prompts.messages.clear();
        // A new timeout for each row: its late arrival shows that nothing from the whole dialog
        // was applied before the correction.
        ++timeout;
        const int32_t before = GetSettings()->GetTimeout();
        bool stayedOpen = false;
        std::string storeBetween;
        // Two callbacks: the first runs when the dialog opens, the second after the refused OK
        // while the dialog is still open.
        Answer({[&](COptionsDlg& open) {
                    Enter(open, kGeneral, "Timeout", QString::number(timeout));
                    // A valid port range is set each time, so only the row's control is wrong; an
                    // EndPASVPort of 1024 then falls below the start port of 1025.
                    Enter(open, kAdvanced, "StartPASVPort", "1025");
                    Enter(open, kAdvanced, "EndPASVPort", "3500");
                    Enter(open, kAdvanced, c.control, c.wrong);
                    open.OkButton()->click();
                },
                [&](COptionsDlg& open) {
                    stayedOpen = open.isVisible();
                    // The refused OK shows the page that holds the bad value.
                    EXPECT_EQ(open.CurrentPage(), kAdvanced);
                    // Nothing of any page has been applied meanwhile.
                    EXPECT_EQ(GetSettings()->GetTimeout(), before);
                    Enter(open, kAdvanced, c.control, c.right);
                    open.OkButton()->click();
                }});
        m_window->OnConfigureServer();
        EXPECT_TRUE(stayedOpen);
        // One box for the refusal; the corrected OK shows none.
        ASSERT_EQ(m_prompts.messages.size(), 1u);
        EXPECT_EQ(m_prompts.messages[0].title, "Out of bounds error");
        EXPECT_EQ(m_prompts.messages[0].text, "The data entered for some of the values is out of range.");
        // Timeout was entered on another page and arrives, in milliseconds, only with the
        // corrected OK.
        EXPECT_EQ(GetSettings()->GetTimeout(), timeout * 1000) << "applied once corrected";
    }
}

// --- interfaces ---------------------------------------------------------------------

TEST_F(ServerManagerTest, InterfacesAreAddedAndDeletedByTheRulesAndAnAddedOneServesARealClient) {
    ASSERT_NE(PortOf("127.0.0.1"), 0u);
    struct Step {
        const char* address;
        const char* button;
        std::vector<std::string> titles;  // the message boxes it shows
        QString text;                      // the last one's text
    };
    const std::vector<Step> steps = {
        {"", "Add", {"Invalid Address"}, " is not a valid address"},
        {"   ", "Add", {"Invalid Address"}, "    is not a valid address"},
        {"ftp.example", "Add", {"Invalid Address"}, "ftp.example is not a valid address"},
        {"127.0.0.1", "Add", {"Address already exists"}, "This address already exists in the interface list."},
        {"127.0.0.1", "Delete", {"Can't delete interface"}, "You can only delete interfaces that were manually added."},
        {"127.0.0.2", "Add", {}, ""},
        {"127.0.0.3", "Add", {}, ""},
        {"127.0.0.3", "Delete", {}, ""},
        {"127.0.0.99", "Delete", {}, ""},
    };
    QStringList labels;
    Answer({[&](COptionsDlg& open) {
        open.ShowPage(kInterfaces);
        QListWidget* list = Control<QListWidget>(open, kInterfaces, "Interfaces");
        // At opening nothing is selected and nothing can be edited.
        EXPECT_TRUE(list->selectedItems().isEmpty());
        EXPECT_FALSE(Control<QLineEdit>(open, kInterfaces, "ListenPort")->isEnabled());
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(step.button) + " '" + step.address + "'");
            m_prompts.messages.clear();
            Enter(open, kInterfaces, "NewInterface", step.address);
            Click(open, kInterfaces, step.button);
            EXPECT_EQ(PromptTitles(), step.titles);
            if (!step.titles.empty()) {
                EXPECT_EQ(m_prompts.messages.back().text, step.text);
            }
        }
        for (int i = 0; i < list->count(); ++i) labels << list->item(i)->text();
        // An added interface takes the "Default" values.
        SelectEntry(open, "127.0.0.2");
        EXPECT_EQ(Control<QLineEdit>(open, kInterfaces, "ConnectionLimitPerAddress")->text(),
                  QString::number(GetSettings()->GetConnectionLimitPerAddress()));
        Enter(open, kInterfaces, "ConnectionLimitPerAddress", "3");
        Enter(open, kMessages, "WelcomeMsg", "Served by an added interface");
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    EXPECT_EQ(labels, (QStringList{"Default", "127.0.0.1", "127.0.0.2"}));

    // The server applies interface changes after OnConfigureServer returns, so the test waits
    // until it listens on the new address.
    ASSERT_TRUE(ProcessUntil([&] { return PortOf("127.0.0.2") != 0; }));
    CInterface* added = GetInterfaces()->FindByAddress("127.0.0.2");
    ASSERT_NE(added, nullptr);
    // An entry added on the page is stored as user-specified.
    EXPECT_EQ(added->userSpecified, 1);
    EXPECT_EQ(added->connectionLimitPerAddress, 3);

    // A real client on the new interface is greeted with the new message.
    const char* const script =
        "import ftplib, sys\n"
        "ftp = ftplib.FTP()\n"
        "print(ftp.connect('127.0.0.2', int(sys.argv[1]), timeout=20))\n"
        "ftp.quit()\n";
    // The client connects to the port the server chose for 127.0.0.2. Its output goes to
    // welcome.txt, and the run is bounded at 30 seconds.
    const int status =
        RunPython(m_home, "client", script, std::to_string(PortOf("127.0.0.2")) + " >" + m_home.File("welcome.txt") + " 2>&1",
                  30000).status;
    EXPECT_EQ(status, 0);
    std::ifstream in(m_home.File("welcome.txt"));
    std::string welcome;
    std::getline(in, welcome);
    // The first printed line is what connect returns, the server's greeting, which must be the
    // welcome message edited in the same dialog.
    EXPECT_EQ(welcome, "220 Served by an added interface");

    // Deleting it again removes it from the listener.
    Answer({[&](COptionsDlg& open) {
        // Deletion goes by the address typed into the field, not by the list's selection.
        Enter(open, kInterfaces, "NewInterface", "127.0.0.2");
        Click(open, kInterfaces, "Delete");
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    // Removal also happens after the dialog has returned, so the test waits for it.
    EXPECT_TRUE(ProcessUntil([&] { return GetInterfaces()->FindByAddress("127.0.0.2") == nullptr; }));
}

TEST_F(ServerManagerTest, AnEditedInterfaceIsUpdatedThroughTheController) {
    Answer({[&](COptionsDlg& open) {
        SelectEntry(open, "127.0.0.1");
        Enter(open, kInterfaces, "ConnectionLimit", "9");
        // Choosing the DNS mode hides the address field and shows the host name field in its
        // place.
        Enter(open, kInterfaces, "PassiveMode.DNS", "1");
        EXPECT_FALSE(Control<QLineEdit>(open, kInterfaces, "PASVAddress")->isVisibleTo(open.Page(kInterfaces)));
        EXPECT_TRUE(Control<QLineEdit>(open, kInterfaces, "PassiveDNS")->isVisibleTo(open.Page(kInterfaces)));
        Enter(open, kInterfaces, "PassiveDNS", "ftp.example.net");
        // Selecting another entry keeps the edits of the one left.
        SelectEntry(open, "Default");
        SelectEntry(open, "127.0.0.1");
        EXPECT_EQ(Control<QLineEdit>(open, kInterfaces, "ConnectionLimit")->text(), "9");
        EXPECT_EQ(Control<QLineEdit>(open, kInterfaces, "NewInterface")->text(), "127.0.0.1");
        open.OkButton()->click();
    }});
    const int32_t defaultLimit = GetSettings()->GetConnectionLimit();
    m_window->OnConfigureServer();
    // The controller updates the record after the dialog has returned, so the test waits for the
    // new limit.
    ASSERT_TRUE(ProcessUntil([] {
        CInterface* entry = GetInterfaces()->FindByAddress("127.0.0.1");
        return entry && entry->connectionLimit == 9;
    }));
    CInterface* entry = GetInterfaces()->FindByAddress("127.0.0.1");
    // The DNS choice is stored as passive mode 2, with the host name kept beside it.
    EXPECT_EQ(entry->passiveMode, 2);
    EXPECT_EQ(entry->passiveHostName, "ftp.example.net");
    EXPECT_EQ(GetSettings()->GetConnectionLimit(), defaultLimit) << "the Default values stay";
    EXPECT_NE(PortOf("127.0.0.1"), 0u) << "it still listens";
}

// An interface's implicit TLS port opens while the server runs, and its
// speed limits reach the interface the next transfer reads them from.
TEST_F(ServerManagerTest, ImplicitPortAndSpeedLimitsOfARunningInterface) {
    auto implicitPort = [] {
        for (const CListeningPort& port : GetServer().GetListeningPorts())
            if (port.address == "127.0.0.1") return port.implicitTlsPort;
        return 0u;
    };
    ASSERT_EQ(implicitPort(), 0u) << "none before it is set";
    Answer({[&](COptionsDlg& open) {
        SelectEntry(open, "127.0.0.1");
        EXPECT_EQ(Control<QLineEdit>(open, kInterfaces, "ImplicitSSLPort")->text(), "0");
        EXPECT_EQ(Control<QLineEdit>(open, kInterfaces, "DownloadRateLimit")->text(), "0");
        // Any port: the test's server lets the system choose its ports.
        Enter(open, kInterfaces, "ImplicitSSLPort", "990");
        Enter(open, kInterfaces, "DownloadRateLimit", "300");
        Enter(open, kInterfaces, "AnonymousUploadRateLimit", "40");
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    ASSERT_TRUE(ProcessUntil([&] { return implicitPort() != 0; }));
    CInterface* entry = GetInterfaces()->FindByAddress("127.0.0.1");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->implicitSSLPort, 990);
    EXPECT_EQ(entry->downloadRateLimit, 300);
    EXPECT_EQ(entry->anonymousUploadRateLimit, 40);
    // The upload limit was not edited and stays 0; only the three fields that were entered change.
    EXPECT_EQ(entry->uploadRateLimit, 0);
    EXPECT_NE(PortOf("127.0.0.1"), 0u) << "its own port still listens";

    // Set back to 0, the implicit port closes.
    Answer({[&](COptionsDlg& open) {
        SelectEntry(open, "127.0.0.1");
        Enter(open, kInterfaces, "ImplicitSSLPort", "0");
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    // Setting the field back to 0 removes the implicit listener; the test waits for this as it did
    // for the opening.
    EXPECT_TRUE(ProcessUntil([&] { return implicitPort() == 0; }));
}

TEST_F(ServerManagerTest, OptimizedSendingIsSwitchedWithItsBox) {
    // Downloads use sendfile while the box is ticked, and copy otherwise.
    const std::pair<const char*, bool> steps[] = {{"0", false}, {"0", false}, {"1", true}, {"1", true}};
    // Each value is applied twice, so a second OK with the box unchanged must leave the flag as it
    // is.
    for (const auto& [box, available] : steps) {
        SCOPED_TRACE(std::string("box ") + box);
        // The structured binding is copied into an init-capture, because before C++20 a lambda
        // cannot capture it directly.
        Answer({[box = box](COptionsDlg& open) {
            Enter(open, kAdvanced, "UseOptimizedSendFile", box);
            open.OkButton()->click();
        }});
        m_window->OnConfigureServer();
        // The process-wide flag follows the box as soon as the dialog applies it.
        EXPECT_EQ(CExternalLib::TransmitFileAvailable.load(), available);
        EXPECT_EQ(GetSettings()->GetUseOptimizedSendFile(), available ? 1 : 0);
    }
}

// --- the service and the administration password --------------------------------------

TEST_F(ServerManagerTest, TheServiceIsInstalledAndRemovedThroughTheServiceControl) {
    struct Case {
        const char* what;
        bool installed;   // before
        bool succeeds;
        const char* box;  // the page's box set to
        std::vector<std::string> calls;
        int liveFlag;     // afterwards
        const char* logged;
    };
    // In the "unchanged" row the box stays as shown, so no call is made. A failed install or
    // removal leaves the live flag at 0 and logs an error.
    const Case cases[] = {
        {"install", false, true, "1", {"install"}, 1, nullptr},
        {"failed install", false, false, "1", {"install"}, 0, "Unable to install server as a service"},
        {"remove", true, true, "0", {"uninstall"}, 0, nullptr},
        {"failed removal", true, false, "0", {"uninstall"}, 0, "Unable to uninstall server as a service"},
        {"unchanged", true, true, "1", {}, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The recorder is reset for each row, so each row's calls and state start from its own
        // values.
        m_service.installed = c.installed;
        m_service.succeeds = c.succeeds;
        m_service.calls.clear();
        // Captures the "Server" log for this row only, to find the error that a failed call
        // writes.
        CLogCapture log({"Server"}, true);
        bool shown = false;
        Answer({[&](COptionsDlg& open) {
            // Read before the edit, so it shows what IsInstalled reported while the dialog opened.
            shown = Control<QCheckBox>(open, kAdvanced, "IsService")->isChecked();
            Enter(open, kAdvanced, "IsService", c.box);
            open.OkButton()->click();
        }});
        m_window->OnConfigureServer();
        EXPECT_EQ(shown, c.installed);
        EXPECT_EQ(m_service.calls, c.calls);
        EXPECT_EQ(GetSettings()->GetIsService(), c.liveFlag);
        if (c.logged) {
            EXPECT_TRUE(log.Has("ERROR", c.logged)) << log.Dump();
        }
    }
}

TEST_F(ServerManagerTest, ANewAdministrationPasswordIsStoredAsItsDigestAndOkAloneKeepsTheOldOne) {
    // The setting holds a digest, not the plain text.
    GetSettings()->SetSOAPPassword(Sha1Digest("old secret"));
    // OK without "Set New Password" keeps the stored digest.
    Answer({[](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureServer();
    EXPECT_EQ(GetSettings()->GetSOAPPassword(), Sha1Digest("old secret"));

    Answer({[&](COptionsDlg& open) {
        Enter(open, kRemoteAccess, "AllowSOAPAccess", "1");
        int answers = 0;
        // First two texts that differ: the box says so and stays open.
        std::function<void(QDialog&)> answer = [&](QDialog& box) {
            auto* first = box.findChild<QLineEdit*>("NewPassword");
            auto* second = box.findChild<QLineEdit*>("ReEnterPassword");
            ASSERT_TRUE(first && second);
            EXPECT_EQ(first->echoMode(), QLineEdit::Password);
            first->setText("new secret");
            // The first answer mistypes the second field; the second answer matches.
            second->setText(answers == 0 ? "new secert" : "new secret");
            ++answers;
            // Registered again before OK, because the mismatch keeps this box open and it has to
            // be answered a second time.
            if (answers == 1) AnswerModal<QDialog>(answer);
            box.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
            if (answers == 1) {
                // After the mismatch the box is still shown; the recorder has taken the "Passwords
                // do not match" box.
                EXPECT_TRUE(box.isVisible());
            }
        };
        AnswerModal<QDialog>(answer);
        // The click returns only once the box is closed, after both answers.
        Click(open, kRemoteAccess, "SOAPPassword");
        EXPECT_EQ(answers, 2);
        EXPECT_EQ(PromptTitles(), std::vector<std::string>{"Passwords do not match"});
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    EXPECT_EQ(GetSettings()->GetSOAPPassword(), Sha1Digest("new secret"));
    // The store writes the digest as a hex value.
    EXPECT_NE(Store().find("\"SOAPPassword\"=hex:"), std::string::npos);
}

TEST_F(ServerManagerTest, AFailureWhileOpeningIsShownAndChangesNothing) {
    // The service query throws while the dialog is being opened.
    m_service.broken = true;
    const std::string before = GetSettings()->GetWelcomeMsg();
    m_window->OnConfigureServer();
    EXPECT_EQ(COptionsDlg::Current(), nullptr);
    ASSERT_EQ(m_prompts.messages.size(), 1u);
    EXPECT_EQ(m_prompts.messages[0].title, "User Manager Exception");
    EXPECT_EQ(m_prompts.messages[0].text,
              "A problem was encountered while running the Server Manager. Attempting to recover...");
    // The failure comes before anything is applied, so the settings keep their values.
    EXPECT_EQ(GetSettings()->GetWelcomeMsg(), before);
    // The console goes on: the next opening works.
    m_service.broken = false;
    m_prompts.messages.clear();
    Answer({[](COptionsDlg& open) { open.CancelButton()->click(); }});
    m_window->OnConfigureServer();
    // The second opening shows no box, so the failure left no state behind.
    EXPECT_TRUE(m_prompts.messages.empty());
}

// --- look and keyboard --------------------------------------------------------------

TEST_F(ServerManagerTest, EveryControlIsReachableByKeyboardAndTheFirewallBoxSaysWhyItIsOff) {
    Answer({[&](COptionsDlg& open) {
        for (int page = 0; page < open.PageCount(); ++page) {
            if (page == kSecurity) continue;  // a page of its own, tested with it
            for (QLabel* label : open.Page(page)->findChildren<QLabel*>()) {
                // A label with a mnemonic must have a buddy, or its shortcut would lead nowhere.
                if (label->text().contains('&')) {
                    EXPECT_NE(label->buddy(), nullptr) << "page " << page << ": " << label->text().toStdString();
                }
            }
            for (QWidget* control : open.Page(page)->findChildren<QWidget*>()) {
                // Only buttons, line fields, text fields and lists are checked; labels and
                // containers need no focus.
                if (!qobject_cast<QAbstractButton*>(control) && !qobject_cast<QLineEdit*>(control) &&
                    !qobject_cast<QPlainTextEdit*>(control) && !qobject_cast<QListWidget*>(control))
                    continue;
                // The focus policy must include tab focus, so that Tab reaches the control.
                EXPECT_TRUE(control->focusPolicy() & Qt::TabFocus)
                    << "page " << page << ": " << control->objectName().toStdString();
            }
        }
        auto* firewall = Control<QCheckBox>(open, kGeneral, "ExcludeFromWindowsFirewall");
        EXPECT_EQ(firewall->text(), "&Add to Windows Firewall Exception list");
        // The box is disabled, and its tooltip, turned from HTML into plain text, says why.
        EXPECT_FALSE(firewall->isEnabled());
        EXPECT_TRUE(QTextDocumentFragment::fromHtml(firewall->toolTip()).toPlainText().contains("Only on Windows"));
        auto* startPort = Control<QLineEdit>(open, kAdvanced, "StartPASVPort");
        EXPECT_TRUE(QTextDocumentFragment::fromHtml(startPort->toolTip())
                        .toPlainText()
                        .trimmed()
                        .startsWith("This number is the first port, in a range of ports"));
        // The dialog can be made small enough for a 1024 x 600 screen.
        EXPECT_LE(open.minimumSizeHint().width(), 1024);
        EXPECT_LE(open.minimumSizeHint().height(), 560);
        open.CancelButton()->click();
    }});
    m_window->OnConfigureServer();
}

TEST_F(ServerManagerTest, ALongWelcomeLineIsStoredAsTheLinesTheFieldWrapsItInto) {
    // Sixty words joined by spaces, 299 characters once the trailing space is trimmed, too long
    // for one line of the field.
    const QString line = QString("word ").repeated(60).trimmed();
    Answer({[&](COptionsDlg& open) {
        // A fixed size makes the field wrap the line at the same points on every run before the
        // text is entered.
        open.resize(800, 560);
        open.ShowPage(kMessages);
        // A predicate that never holds turns ProcessUntil into a 100 ms wait for layout; the same
        // is done after the text is entered.
        ProcessUntil([] { return false; }, 100);
        Enter(open, kMessages, "WelcomeMsg", line);
        ProcessUntil([] { return false; }, 50);
        open.OkButton()->click();
    }});
    m_window->OnConfigureServer();
    const std::string reply = GetSettings()->GetWelcomeMsg();
    std::string joined;
    int lines = 0;
    std::istringstream in(reply);
    // getline splits at LF, so every part still ends with CR and holds a code, a separator and a
    // wrapped piece.
    for (std::string part; std::getline(in, part);) {
        ASSERT_GE(part.size(), 5u);
        ASSERT_EQ(part.back(), '\r');
        EXPECT_EQ(part.substr(0, 3), "220");
        // Drops the three-digit code, its separator and the CR, leaving the wrapped piece.
        joined += part.substr(4, part.size() - 5);
        ++lines;
    }
    EXPECT_GT(lines, 1) << reply;
    // The pieces joined together give back the line, so wrapping neither adds nor drops
    // characters.
    EXPECT_EQ(joined, line.toStdString());
    // The last line of the reply, the one before the final CR LF, starts with "220 ".
    EXPECT_EQ(reply.substr(reply.rfind("\r\n", reply.size() - 3) + 2, 4), "220 ");
}

TEST_F(ServerManagerTest, AMessageTooLongIsTruncatedOrKeptWithItsWarning) {
    struct Case {
        const char* field;
        QString text;
        std::vector<std::string> titles;
        QString lastText;
        bool kept;  // the stored reply stays as it was
    };
    // 8000 short lines fit the 16384-byte gathering but not a reply, so the message is refused and
    // the stored reply is kept.
    const QString manyShortLines = QString("a\n").repeated(8000);
    // 200 lines of 100 characters go past the gathering limit and are cut to the 162 lines that
    // fit.
    const QString manyLongLines = QString(QString(100, 'm') + "\n").repeated(200);
    const std::vector<Case> cases = {
        {"WelcomeMsg", manyShortLines, {"Unable to save Message!"},
         "Unable to save Welcome message! Vantrell was unable\nto convert the message to an FTP string.", true},
        {"WelcomeMsgDeniedMsg", manyShortLines, {"Unable to save Message!"},
         "Unable to save Denied Welcome message! Vantrell was unable\nto convert the message to an FTP string.",
         true},
        {"GoodbyeMsg", manyLongLines, {"Message too large"},
         "Unable to save the entire message. The message size exceeded\nthe maximum possible message length of "
         "16384 bytes.\nThe message will be truncated.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        m_prompts.messages.clear();
        const std::string before[] = {GetSettings()->GetWelcomeMsg(), GetSettings()->GetGoodbyeMsg(),
                                      GetSettings()->GetWelcomeMsgDeniedMsg()};
        Answer({[&](COptionsDlg& open) {
            Enter(open, kMessages, c.field, c.text);
            open.OkButton()->click();
        }});
        m_window->OnConfigureServer();
        // Both outcomes let OK close the dialog; the box only informs.
        EXPECT_EQ(COptionsDlg::Current(), nullptr) << "the page accepts its values";
        EXPECT_EQ(PromptTitles(), c.titles);
        if (!m_prompts.messages.empty()) {
            EXPECT_EQ(m_prompts.messages.back().text, c.lastText);
        }
        const std::string after[] = {GetSettings()->GetWelcomeMsg(), GetSettings()->GetGoodbyeMsg(),
                                     GetSettings()->GetWelcomeMsgDeniedMsg()};
        const int index = std::string(c.field) == "WelcomeMsg" ? 0 : std::string(c.field) == "GoodbyeMsg" ? 1 : 2;
        if (c.kept) {
            EXPECT_EQ(after[index], before[index]);
        } else {
            // 162 lines of 100 fit below 16384 bytes; the rest is cut.
            EXPECT_EQ(after[index].size(), 162u * (4 + 100 + 2));
            EXPECT_EQ(after[index].substr(after[index].size() - 106, 4), "221 ");
        }
    }
}

// Each page as the operator sees it, rendered by the platform in use (the
// offscreen one, or X under xvfb-run for "console.server_manager_screenshots_xvfb"),
// written to the build folder as "server-manager-<n>-<page>-<platform>.png".
TEST_F(ServerManagerTest, AScreenshotOfEachPageIsARealRender) {
    std::vector<QString> written;
    Answer({[&](COptionsDlg& open) {
        // Shrunk to at most 1024 x 600 before any page is shown; every page is then checked
        // against that size.
        open.resize(std::min(open.width(), 1024), std::min(open.height(), 600));
        for (int page = 0; page < open.PageCount(); ++page) {
            open.ShowPage(page);
            // 150 ms of events let the page lay out and paint before it is captured.
            ProcessUntil([] { return false; }, 150);
            EXPECT_LE(open.width(), 1024);
            EXPECT_LE(open.height(), 600);
            // The name part comes from the list label, lowercased with spaces as hyphens: "Remote
            // Access" gives "remote-access".
            QString name = open.IconList()->item(page)->text().toLower().replace(' ', '-');
            SaveScreenshot(open, "server-manager-" + QString::number(page + 1) + "-" + name);
            written.push_back(name);
        }
        open.CancelButton()->click();
    }});
    m_window->OnConfigureServer();
    // One screenshot for each page, eight in all.
    EXPECT_EQ(written.size(), 8u);
}

}  // namespace
