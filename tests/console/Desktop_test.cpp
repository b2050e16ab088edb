// The console on the desktop: the login notification window (its cycle, its
// place and its window kind, and what a real login shows), the session-end
// decisions, the terminate handler, the start-up's window and first-use
// steps, and screenshots of every tab with a real client logged in.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <set>
#include <thread>

#include "console/ConsolePrompts.h"
#include "console/ConsoleStart.h"
#include "console/MainWindow.h"
#include "console/OptionsDlg.h"
#include "console/OsdWnd.h"
#include "console/QtMainLoop.h"
#include "console/SessionEnd.h"
#include "core/ComMsg.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "core/UISettings.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"
#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// Whether an image holds a given colour.
bool HoldsColour(const QImage& image, QColor colour) {
    // Scans row by row and returns at the first pixel whose rgb() equals the colour's.
    // QColor::rgb() always reports an opaque alpha, so only the red, green and blue channels
    // decide a match.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (QColor(image.pixel(x, y)).rgb() == colour.rgb()) return true;
    // Reached for an image with no pixels as well as for one without the colour.
    return false;
}

// --- the notification window -------------------------------------------------------

TEST(OsdWnd, EachTickFollowsTheCycle) {
    // Each row gives the counter and opacity before one tick, then the opacity, counter and
    // finished flag the tick must produce. The expected opacities are whole numbers cut from the
    // value in the row's comment: 255 - 3.2 is 251.8, which gives 251, and 255 - 220.8 is 34.2,
    // which gives 34.
    struct Case {
        int counter;
        int opacity;  // found
        int expectedOpacity;
        int expectedCounter;
        bool finished;
    } cases[] = {
        {0, 255, 255, 1, false},     // opaque from the start
        {30, 255, 255, 31, false},   // the last opaque tick
        {31, 255, 251, 32, false},   // 255 - 3.2, whole number
        {40, 229, 223, 41, false},   // 255 - 32
        {80, 95, 95, 81, false},     // 255 - 160
        {99, 37, 34, 100, false},    // 255 - 220.8
        {100, 34, 31, 0, true},      // passes 100: hidden, back to 0
    };
    // NextTick is static, so the cycle is checked without a window; each failure message names the
    // counter that produced it.
    for (const Case& c : cases) {
        const COsdWnd::Tick tick = COsdWnd::NextTick(c.counter, c.opacity);
        EXPECT_EQ(tick.opacity, c.expectedOpacity) << "counter " << c.counter;
        EXPECT_EQ(tick.counter, c.expectedCounter) << "counter " << c.counter;
        EXPECT_EQ(tick.finished, c.finished) << "counter " << c.counter;
    }
}

TEST(OsdWnd, ANotificationStaysOpaqueThenFadesAndGoes) {
    // A fresh window, so the counter starts at 0 and the cycle begins at its first tick.
    COsdWnd osd;
    osd.Notify("User 'dora'\n Login successful");
    ASSERT_TRUE(osd.isVisible());
    ASSERT_TRUE(osd.IsRunning());
    // The timer is not waited on: RunTick steps the cycle by hand, and the cap of 500 ends the
    // loop even if the window never hides.
    int ticks = 0;
    int opaque = 0;
    int last = 255;
    while (osd.isVisible() && ticks < 500) {
        osd.RunTick();
        ++ticks;
        // Opacity is compared only while the window shows, since the final tick both hides it and
        // lowers the opacity.
        if (osd.isVisible()) {
            EXPECT_LE(osd.Opacity(), last) << "tick " << ticks;
            last = osd.Opacity();
        }
        // Counters 0 to 30 keep 255, which makes 31 opaque ticks. The hiding tick leaves 31, not
        // 255, so it is not counted.
        if (osd.Opacity() == 255) ++opaque;
    }
    // Counters 0 through 100 each take one tick, and the tick at 100 is the one that finishes,
    // giving 101.
    EXPECT_EQ(ticks, 101) << "about ten seconds at 100 ms";
    EXPECT_EQ(opaque, 31) << "about three seconds opaque";
    // After the finishing tick the timer has stopped and the counter is back to 0, ready for the
    // next Notify.
    EXPECT_FALSE(osd.IsRunning());
    EXPECT_EQ(osd.Counter(), 0);

    // A new notification restarts the cycle at full opacity.
    osd.Notify("second");
    // Sixty ticks carry the counter past the opaque stretch, so the opacity has already dropped
    // when the next Notify arrives.
    for (int i = 0; i < 60; ++i) osd.RunTick();
    EXPECT_LT(osd.Opacity(), 255);
    osd.Notify("third");
    EXPECT_EQ(osd.Counter(), 0);
    EXPECT_EQ(osd.Opacity(), 255);
    // The reset must reach the Qt window's own opacity as well as the stored 0–255 value.
    EXPECT_DOUBLE_EQ(osd.windowOpacity(), 1.0);
    EXPECT_EQ(osd.Text(), "third");
    // Hidden so the window does not outlive the test on screen.
    osd.hide();
}

TEST(OsdWnd, SitsAtTheBottomRightOfTheWorkAreaAndNeverTakesInput) {
    COsdWnd osd;
    // The title and text a window has before any Notify.
    EXPECT_EQ(osd.windowTitle(), "Vantrell Tip");
    EXPECT_EQ(osd.Text(), "User Connected...");
    osd.Notify("User Logging in from\n 127.0.0.1");
    // A predicate that never holds makes the helper process events for its whole bound, so the
    // show and move take effect.
    ProcessUntil([] { return false; }, 100);
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::right() is left + width - 1, hence the +1. For a work area of 0,0 1920×1080, right is
    // 1919 and the window sits at 1750,1035, flush with the corner.
    EXPECT_EQ(osd.geometry(), QRect(work.right() + 1 - 170, work.bottom() + 1 - 45, 170, 45));
    // The static Place() must agree with where the shown window actually went.
    EXPECT_EQ(osd.geometry(), COsdWnd::Place());

    const Qt::WindowFlags flags = osd.windowFlags();
    // Each flag is paired with a readable name so a failure says which one is missing.
    const std::pair<Qt::WindowType, const char*> wanted[] = {
        {Qt::FramelessWindowHint, "frameless"},
        {Qt::WindowStaysOnTopHint, "stays on top"},
        {Qt::WindowTransparentForInput, "transparent for input"},
        {Qt::WindowDoesNotAcceptFocus, "does not accept focus"},
    };
    for (const auto& [flag, what] : wanted) EXPECT_TRUE(flags.testFlag(flag)) << what;
    // The window must also be a tool window, show without activating and refuse keyboard focus.
    EXPECT_EQ(osd.windowType(), Qt::Tool);
    EXPECT_TRUE(osd.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(osd.focusPolicy(), Qt::NoFocus);
    // The offscreen platform activates every window it shows; a desktop's
    // window manager honours the flags above.
    if (QGuiApplication::platformName() != "offscreen") {
        EXPECT_NE(QApplication::activeWindow(), &osd) << "showing it activates nothing";
    }

    // The icon and the text are drawn, the text in its green.
    const QImage image = osd.grab().toImage();
    EXPECT_GT(ColourCount(image, 1), 8);
    // The text's green is looked for exactly, pixel by pixel.
    EXPECT_TRUE(HoldsColour(image, QColor(0, 119, 70)));
    osd.hide();
}

TEST(OsdWnd, TheMessagesThatNotifyAndTheirTexts) {
    const CIPAddress client("192.0.2.7");
    struct Case {
        const char* what;
        std::shared_ptr<CComMsg> message;
        QString text;
    } cases[] = {
        {"new connection", std::make_shared<CInsertUserMsg>(4, 1, client, CIPAddress(), CIPAddress(), -1),
         "User Logging in from\n 192.0.2.7"},
        {"user name", std::make_shared<CModifyUserNameMsg>(4, "dora"), "User 'dora'\n Attempting login..."},
        {"login passed", std::make_shared<CLoginStatusMsg>(4, "dora", 1), "User 'dora'\n Login successful"},
        {"login failed", std::make_shared<CLoginStatusMsg>(4, "dora", 0), "User 'dora'\n Login failed"},
        {"anything else", std::make_shared<CLastCommandMsg>(4, "LIST"), ""},
    };
    // LoginNotificationText takes a message by its base type. Only the connect, user-name and
    // login-status kinds yield text; the LIST command row yields an empty string.
    for (const Case& c : cases) EXPECT_EQ(LoginNotificationText(*c.message), c.text) << c.what;
}

// --- the window with the real server ------------------------------------------------

class DesktopTest : public CConsoleWindowTest {
protected:
    // The first-use flag is cleared on disk before the window is made, because the window reads
    // its preferences when it is built.
    DesktopTest() : CConsoleWindowTest(false) {
        // No wizard in these tests unless one asks for it.
        SetPreferences([](CRegistryUISettings& ui) { ui.SetFirstUse(0); });
        // Each test starts with one window built on those stored preferences.
        MakeWindow();
    }

    // A window made on changed preferences (the one before saves its own as
    // it goes, so it goes first).
    void MakeWindowWith(const std::function<void(CRegistryUISettings&)>& change) {
        // The old window is destroyed first. Otherwise its own saving could write over the change
        // that SetPreferences stores next.
        m_window.reset();
        SetPreferences(change);
        MakeWindow();
    }

    static void SetPreferences(const std::function<void(CRegistryUISettings&)>& change) {
        // Load, change, save: every stored value but the changed one is kept as it was.
        CRegistryUISettings preferences;
        preferences.Load(kSettingsPath);
        change(preferences);
        preferences.Save(kSettingsPath);
    }

    // An account the clients log in with.
    void AddAccount() {
        // ASSERT in a helper returns only from the helper, so a failure here is reported but the
        // calling test goes on.
        ASSERT_EQ(GetServer().AddUser("dora", "secret", 0, -1, 0, 0), 1);
        ASSERT_EQ(GetServer().AddRoot("dora", "files", m_home.Path(), 0x1F), 1);
    }

    // Python's ftplib logs in as dora with `password` and holds the
    // connection until the file "release" exists (or 30 seconds pass).
    // `result` takes the client's exit status once it ends (3: login refused).
    std::thread StartClient(const std::string& password, std::atomic<int>& result) {
        // The script's arguments are the port, the release file's path and the password, in that
        // order. A refused login (error_perm) exits with 3.
        m_home.Write("client.py",
                     "import ftplib, os, sys, time\n"
                     "ftp = ftplib.FTP()\n"
                     "ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
                     "try:\n"
                     "    ftp.login('dora', sys.argv[3])\n"
                     "except ftplib.error_perm:\n"
                     "    sys.exit(3)\n"
                     "deadline = time.time() + 30\n"
                     "while not os.path.exists(sys.argv[2]) and time.time() < deadline:\n"
                     "    time.sleep(0.05)\n"
                     "ftp.quit()\n");
        // The password goes on the command line unquoted, so it must not contain spaces. All
        // output is discarded.
        const std::string command = "python3 " + m_home.File("client.py") + " " + std::to_string(LoopbackPort()) +
                                    " " + m_home.File("release") + " " + password + " >/dev/null 2>&1";
        // -1 marks a client that is still running; callers poll for any other value.
        result = -1;
        // The thread holds a reference to `result`, so the caller must join it before that atomic
        // goes out of scope.
        return std::thread([command, &result] {
            const int status = std::system(command.c_str());
            // A client ended by a signal rather than an exit reports 99.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 99;
        });
    }
};

TEST_F(DesktopTest, ARealLoginNotifiesOnlyWhenTheSettingIsOn) {
    // Per case: the notification setting, the password tried, the client's expected exit status,
    // and whether the window shows with which text. With the setting at 0 the default text stays.
    struct Case {
        int32_t setting;
        const char* password;
        int clientStatus;
        bool shown;
        QString text;
    } cases[] = {
        {1, "secret", 0, true, "User 'dora'\n Login successful"},
        {1, "wrong", 3, true, "User 'dora'\n Login failed"},
        {0, "secret", 0, false, "User Connected..."},
    };
    // The account is added once, before the loop; each case's fresh window relies on finding it.
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    AddAccount();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("setting ") + std::to_string(c.setting) + ", password " + c.password);
        // A new window per case gives a notification window that has not yet been shown.
        MakeWindow();
        m_window->StartServer();
        ASSERT_TRUE(m_window->IsServerStarted());
        // The setting is changed after the start and before the client connects, so the login is
        // judged by it.
        GetSettings()->SetDisplayLoginNotification(c.setting);
        COsdWnd* osd = m_window->Osd();
        ASSERT_NE(osd, nullptr);
        // Without the release file the client holds its connection after logging in.
        std::remove(m_home.File("release").c_str());
        std::atomic<int> status{-1};
        std::thread client = StartClient(c.password, status);
        // The login's outcome reached the console: the client holds on after a
        // login, or has ended after a refusal.
        QTreeWidget* list = m_window->ConnectionsList();
        // A client that has ended was refused, so the list must empty. A client still running must
        // show one row for dora whose last command is PASS and whose status is Complete.
        const bool settled = ProcessUntil([&] {
            if (status != -1) return list->topLevelItemCount() == 0;
            return list->topLevelItemCount() == 1 &&
                   list->topLevelItem(0)->text(CMainWindow::kUserColumn) == "dora" &&
                   list->topLevelItem(0)->text(CMainWindow::kCommandStatusColumn) == "Complete" &&
                   list->topLevelItem(0)->text(CMainWindow::kLastCommandColumn) == "PASS";
        });
        // A further 100 lets the notification catch up with the list.
        ProcessUntil([] { return false; }, 100);
        // Read while the client still holds its connection.
        const QString text = osd->Text();
        const bool shown = osd->isVisible();
        // Creating the file lets the client quit. The status is then awaited and the thread joined
        // before `status` leaves scope.
        m_home.Write("release", "");
        ProcessUntil([&] { return status != -1; });
        client.join();
        EXPECT_TRUE(settled);
        EXPECT_EQ(status, c.clientStatus);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(text, c.text);
    }
    // The setting is put back on for the tests that follow.
    GetSettings()->SetDisplayLoginNotification(1);
}

// --- session end ----------------------------------------------------------------------

TEST(SessionEnd, DecisionsByServiceAndKind) {
    // Per case: whether a service is installed, the kind of session end, the lines logged, and
    // whether the server stops and the preferences are saved.
    struct Case {
        bool installed;
        SessionEndKind kind;
        std::vector<std::string> lines;
        bool stop;
        bool save;
    } cases[] = {
        {true, SessionEndKind::LogOff, {"The session is ending."}, false, false},
        {true, SessionEndKind::Shutdown,
         {"The session is ending.", "The system is shutting down. Shutting down the server."}, true, true},
        {false, SessionEndKind::LogOff, {"Not installed as a service. Shutting down the server."}, true, false},
        {false, SessionEndKind::Shutdown, {"Not installed as a service. Shutting down the server."}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed ? "installed" : "not installed") +
                     (c.kind == SessionEndKind::Shutdown ? ", shutdown" : ", log-off"));
        // DecideSessionEnd is pure, so every combination is checked without a window or server.
        const CSessionEndDecision decision = DecideSessionEnd(c.installed, c.kind);
        EXPECT_EQ(decision.lines, c.lines);
        EXPECT_EQ(decision.stopServer, c.stop);
        EXPECT_EQ(decision.savePreferences, c.save);
    }
}

TEST(SessionEnd, OnlyALoginManagerPreparingAShutdownMeansShutdown) {
    const std::tuple<bool, bool, SessionEndKind> cases[] = {
        {false, false, SessionEndKind::LogOff},
        {false, true, SessionEndKind::LogOff},  // no answer: nothing to go by
        {true, false, SessionEndKind::LogOff},
        {true, true, SessionEndKind::Shutdown},
    };
    // Only an answer that also says a shutdown is being prepared yields Shutdown; every other pair
    // yields LogOff.
    for (const auto& [answered, preparing, kind] : cases)
        EXPECT_EQ(SessionEndKindFrom(answered, preparing), kind) << answered << " " << preparing;
    // Whatever this machine's bus says, the question is answered without a
    // failure.
    const SessionEndKind now = CurrentSessionEndKind();
    EXPECT_TRUE(now == SessionEndKind::LogOff || now == SessionEndKind::Shutdown);
}

TEST_F(DesktopTest, TheSessionEndStopsTheServerUnlessTheServiceKeepsIt) {
    CSandbox units;
    // The unit directory is pointed at a sandbox for this scope. Whether vantrell.service is
    // present there decides "installed" in each case.
    CScopedEnv unitDir("VANTRELL_UNIT_DIR", units.Path());
    struct Case {
        bool installed;
        SessionEndKind kind;
        bool running;
        std::vector<std::string> lines;
    } cases[] = {
        {true, SessionEndKind::LogOff, true, {"The session is ending."}},
        {true, SessionEndKind::Shutdown, false,
         {"The session is ending.", "The system is shutting down. Shutting down the server."}},
        {false, SessionEndKind::LogOff, false, {"Not installed as a service. Shutting down the server."}},
        {false, SessionEndKind::Shutdown, false, {"Not installed as a service. Shutting down the server."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed ? "installed" : "not installed") +
                     (c.kind == SessionEndKind::Shutdown ? ", shutdown" : ", log-off"));
        if (c.installed)
            units.Write("vantrell.service", "[Service]\n");
        else
            std::remove(units.File("vantrell.service").c_str());
        // Started again each case, since earlier cases stop it.
        m_window->StartServer();
        ASSERT_TRUE(m_window->IsServerStarted());
        // Capture begins before the session end, so the lines it logs are caught.
        CLogCapture capture({"Server"}, true);
        m_window->OnQueryEndSession(c.kind);
        // Only an installed service at log-off keeps the server running.
        EXPECT_EQ(m_window->IsServerStarted(), c.running);
        // The session's lines, among what the server's stop logs.
        const std::set<std::string> sessionLines = {"The session is ending.",
                                                    "The system is shutting down. Shutting down the server.",
                                                    "Not installed as a service. Shutting down the server."};
        std::vector<std::string> lines;
        // The server's stop logs other lines too; only the session's own lines are kept, in order,
        // and each must be at SYSTEM level.
        for (const auto& line : capture.Lines())
            if (sessionLines.count(line.message)) {
                EXPECT_EQ(line.level, "SYSTEM") << line.message;
                lines.push_back(line.message);
            }
        EXPECT_EQ(lines, c.lines);
    }
}

// --- the terminate handler ------------------------------------------------------------

TEST(TerminateHandler, IsInstalledByTheConsole) {
    // The previous handler is restored afterwards so the rest of the test process is unaffected.
    const std::terminate_handler before = std::get_terminate();
    InstallTerminateHandler();
    EXPECT_EQ(std::get_terminate(), &OnUnexpectedException);
    std::set_terminate(before);
}

// An exception that leaves a function which lets none out.
void ThrowPastNoexcept(const std::function<void()>& thrower) noexcept { thrower(); }

TEST(TerminateHandlerDeathTest, AnUncaughtExceptionShowsTheBoxAndExitsWithMinusOne) {
    // Threadsafe style re-runs the test binary for the child, which the death test needs because
    // Qt and the worker thread start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The box is shown on the GUI thread only; elsewhere the text goes to the
    // error output (and the log). Either way the status is -1.
    struct Case {
        const char* what;
        bool onGuiThread;
        const char* output;
    } cases[] = {
        {"GUI thread", true, "box \\[Unexpected exception\\] critical=1"},
        {"another thread", false, "Unexpected exception: Vantrell FTP Server has encountered an unexpected error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The body runs in a child process. Exit code 255 is -1 cut to eight bits, and the regex
        // is matched against the child's error output.
        EXPECT_EXIT(
            {
                CPromptHandler handler;
                handler.message = [](const CMessagePrompt& prompt) {
                    // Stands in for the real box: it prints the title and whether the icon is
                    // Critical, and returns Ok so nothing waits for a click.
                    std::fprintf(stderr, "box [%s] critical=%d\n", prompt.title.toUtf8().constData(),
                                 prompt.icon == QMessageBox::Critical ? 1 : 0);
                    return QMessageBox::Ok;
                };
                SetPromptHandler(handler);
                InstallTerminateHandler();
                const auto thrower = [] { throw std::runtime_error("nobody catches this"); };
                if (c.onGuiThread) {
                    // An exception leaving a noexcept function calls std::terminate, and with it
                    // the installed handler.
                    ThrowPastNoexcept(thrower);
                } else {
                    // The same escape on another thread; if the handler let the process go on, the
                    // exit(0) after the join would fail the expectation.
                    std::thread worker([&] { ThrowPastNoexcept(thrower); });
                    worker.join();
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(255), c.output);
    }
}

// --- start-up -------------------------------------------------------------------------

TEST(StartUp, HowTheWindowFirstAppears) {
    // The tray matters only when hiding is asked for; without one the window is minimised instead
    // of hidden.
    const std::tuple<bool, bool, StartupVisibility> cases[] = {
        {false, false, StartupVisibility::Shown},
        {false, true, StartupVisibility::Shown},
        {true, true, StartupVisibility::HiddenInTray},
        {true, false, StartupVisibility::Minimised},  // stays reachable from the task bar
    };
    for (const auto& [hide, tray, visibility] : cases)
        EXPECT_EQ(ChooseStartupVisibility(hide, tray), visibility) << "hide " << hide << ", tray " << tray;
}

TEST_F(DesktopTest, HideAtStartupStartsMinimisedWhereThereIsNoTray) {
    // This precondition makes the hide=1 case take the minimised branch.
    ASSERT_FALSE(m_window->HasTrayIcon()) << "the offscreen platform has no tray";
    for (const int32_t hide : {0, 1}) {
        SCOPED_TRACE(hide);
        // The setting is written before the window is built.
        MakeWindowWith([hide](CRegistryUISettings& ui) { ui.SetHideAtStartup(hide); });
        m_window->StartUp();
        ProcessUntil([] { return false; }, 100);
        // Confirms that the new window read the value just stored.
        ASSERT_EQ(m_window->Preferences().GetHideAtStartup(), hide);
        EXPECT_TRUE(m_window->IsServerStarted()) << "hidden or not, the server runs";
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_EQ(m_window->isMinimized(), hide == 1);
        m_window->hide();
    }
}

TEST_F(DesktopTest, FirstUseOffersTheWizardAndIsClearedWhenItIsDoneWith) {
    MakeWindowWith([](CRegistryUISettings& ui) { ui.SetFirstUse(1); });
    ASSERT_EQ(m_window->Preferences().GetFirstUse(), 1);
    // A wizard that opens is cancelled; any question is answered No.
    QTimer cancel;
    // Because StartUp runs to its end before the test goes on, this timer can fire only while
    // events are processed inside it. Every 20 ms it rejects an options dialog if one is open.
    cancel.setInterval(20);
    QObject::connect(&cancel, &QTimer::timeout, [] {
        if (COptionsDlg* open = COptionsDlg::Current(); open && open->isVisible()) open->reject();
    });
    cancel.start();
    CPromptHandler handler;
    // Any question StartUp asks is answered No.
    handler.message = [](const CMessagePrompt&) { return QMessageBox::No; };
    SetPromptHandler(handler);
    m_window->StartUp();
    // The default handler is restored so later tests see no canned answers.
    SetPromptHandler({});
    EXPECT_TRUE(m_window->IsServerStarted()) << "the wizard comes after the start";
    CRegistryUISettings stored;
    // Read from disk, so the cleared flag must have been saved and not only changed in memory.
    stored.Load(kSettingsPath);
    EXPECT_EQ(stored.GetFirstUse(), 0) << "the wizard answered that it is done with";
    m_window->hide();
}

TEST_F(DesktopTest, ShutdownAndExitEndsTheLoopStopsTheServerAndSavesThePreferences) {
    m_window->StartUp();
    ASSERT_TRUE(m_window->IsServerStarted());
    const QRect work = QGuiApplication::primaryScreen()->availableGeometry();
    // An offset inside the work area, so the stored position is the one set.
    const QRect place(work.left() + 20, work.top() + 30, 700, 450);
    m_window->setGeometry(place);
    QAction* exit = nullptr;
    // Found by its text, mnemonic ampersand included.
    for (QAction* action : m_window->findChildren<QAction*>())
        if (action->text() == "Shutdown and E&xit") exit = action;
    ASSERT_NE(exit, nullptr);
    // Triggering queues the quit, so the Run below returns at once instead of blocking.
    exit->trigger();
    // The loop the console runs on returns (the quit is already queued), and
    // the console's end follows as in the program: stop, then the window goes.
    EXPECT_EQ(m_loop.Run(), 0);
    m_window->StopServer();
    EXPECT_FALSE(m_window->IsServerStarted());
    // The stored geometry is read only after the window is destroyed, which is when the assertion
    // expects it written.
    m_window.reset();
    CRegistryUISettings stored;
    stored.Load(kSettingsPath);
    EXPECT_EQ(QRect(stored.GetX(), stored.GetY(), stored.GetCx(), stored.GetCy()), place);
}

// --- screenshots ------------------------------------------------------------------------

// Every tab and the notification, rendered by the platform in use, with a
// real client logged in; under xvfb-run (the test "console.screenshot_xvfb")
// written to the build folder as console-<tab>.png and console-notification.png.
class ConsoleScreenshots : public DesktopTest {
protected:
    static QString PathFor(const QString& name) {
        // One folder above the executable. Any platform but xcb adds its name, e.g.
        // console-log-offscreen.png.
        const QString folder = QCoreApplication::applicationDirPath() + "/..";
        const QString platform = QGuiApplication::platformName();
        return QDir::cleanPath(folder + "/console-" + name + (platform == "xcb" ? "" : "-" + platform) + ".png");
    }
    static void Save(const QImage& shot, const QString& name) { WriteScreenshot(shot, PathFor(name)); }
};

TEST_F(ConsoleScreenshots, EveryTabAndTheNotificationWithALoggedInClient) {
    m_window->StartServer();
    ASSERT_TRUE(m_window->IsServerStarted());
    AddAccount();
    // 24 << 20 is 25,165,824 bytes, which the transfers tab shows as 24576 KB.
    const size_t size = 24u << 20;
    m_home.Write("big.bin", std::string(size, 'v'));
    // The width the screenshot check relies on.
    m_window->resize(1024, 600);
    m_window->show();
    // A client that logs in and downloads, reading slowly (a small receive
    // window, about 3 MB a second), so that the pictures show a live
    // connection and a transfer under way. Bounded by its deadline.
    m_home.Write("slow_client.py", SlowDownloadScript("dora"));
    // The script gets the port and the expected size.
    const std::string command = "python3 " + m_home.File("slow_client.py") + " " + std::to_string(LoopbackPort()) +
                                " " + std::to_string(size) + " >/dev/null 2>&1";
    std::atomic<int> status{-1};
    // Same pattern as StartClient: -1 while running, 99 if ended by a signal.
    std::thread client([command, &status] {
        const int result = std::system(command.c_str());
        status = WIFEXITED(result) ? WEXITSTATUS(result) : 99;
    });
    QTreeWidget* connections = m_window->ConnectionsList();
    QTreeWidget* transfers = m_window->TransfersList();
    // The transfer has moved twice: its rate has been sampled.
    QSet<QString> amounts;
    // Distinct "x / y" amounts are gathered from column 3, so two of them mean the transfer has
    // moved. The wait also ends if the client exits.
    const bool underWay = ProcessUntil([&] {
        if (transfers->topLevelItemCount() == 1) {
            const QString amount = transfers->topLevelItem(0)->text(3);
            if (amount.contains(" / ")) amounts.insert(amount);
        }
        // ... and its speed has been sampled.
        const bool sampled = transfers->topLevelItemCount() == 1 &&
                             !transfers->topLevelItem(0)->text(4).isEmpty() &&
                             transfers->topLevelItem(0)->text(4) != "0.00 B/s";
        return (amounts.size() >= 2 && sampled) || status != -1;
    });
    // Both must hold: the transfer was seen moving, and the client was still running then.
    EXPECT_TRUE(underWay && status == -1) << "the download was not seen under way";

    // The tab, its file name, and a text the tab must show.
    struct Shot {
        int tab;
        const char* name;
        std::function<bool()> holdsExpectedText;
    } shots[] = {
        {CMainWindow::kLogTab, "log",
         [&] {
             QTreeWidget* log = m_window->LogList();
             for (int i = 0; i < log->topLevelItemCount(); ++i)
                 if (log->topLevelItem(i)->text(3).contains("127.0.0.1")) return true;
             return false;
         }},
        {CMainWindow::kConnectionsTab, "connections",
         [&] {
             return connections->topLevelItemCount() == 1 &&
                    connections->topLevelItem(0)->text(CMainWindow::kAddressColumn) == "127.0.0.1";
         }},
        {CMainWindow::kTransfersTab, "transfers",
         [&] {
             // The row must be a download whose total is the whole 24576 KB file.
             return transfers->topLevelItemCount() == 1 && transfers->topLevelItem(0)->text(2) == "Download" &&
                    transfers->topLevelItem(0)->text(3).endsWith(" KB / 24576 KB");
         }},
        {CMainWindow::kStatisticsTab, "statistics",
         [&] {
             QTreeWidget* stats = m_window->StatisticsList();
             // The first statistics row must count this single connection.
             return stats->topLevelItem(0)->text(0) == "Total Connections" && stats->topLevelItem(0)->text(1) == "1";
         }},
    };
    for (const Shot& shot : shots) {
        SCOPED_TRACE(shot.name);
        m_window->Tabs()->setCurrentIndex(shot.tab);
        // 300 lets the switched tab lay out and paint before it is grabbed.
        ProcessUntil([] { return false; }, 300);
        EXPECT_TRUE(m_window->Tabs()->currentWidget()->isVisible());
        EXPECT_TRUE(shot.holdsExpectedText());
        const QImage image = m_window->grab().toImage();
        ASSERT_FALSE(image.isNull());
        // Minus 1 allows for rounding when the device pixel ratio is not whole.
        EXPECT_GE(image.width(), 1024 * image.devicePixelRatio() - 1);
        EXPECT_GT(ColourCount(image), 8) << "a blank render has one or two colours";
        Save(image, shot.name);
    }

    COsdWnd* osd = m_window->Osd();
    ASSERT_NE(osd, nullptr);
    // The same text a real successful login produces.
    osd->Notify("User 'dora'\n Login successful");
    ProcessUntil([] { return false; }, 200);
    const QImage note = osd->grab().toImage();
    EXPECT_GT(ColourCount(note, 1), 8);
    EXPECT_TRUE(HoldsColour(note, QColor(0, 119, 70)));
    Save(note, "notification");

    // At about 3 MB a second the 24 MiB download takes roughly eight seconds; 90000 bounds the
    // wait well beyond that.
    ProcessUntil([&] { return status != -1; }, 90000);
    client.join();
    // 0 means the client script ran to its end.
    EXPECT_EQ(status, 0);
    osd->hide();
    m_window->hide();
}

}  // namespace
