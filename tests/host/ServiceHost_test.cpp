// The process entry: switch parsing, the systemd unit written and removed,
// event texts, the uninstall question, the instance lock, and the daemon run
// as a real process (readiness on a notify socket, SIGTERM, a second
// instance, a request it does not understand).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/RegistryKey.h"
#include "host/InstanceLock.h"
#include "host/ServiceHost.h"
#include "platform/RegistryStore.h"
#include "ChildProcess.h"
#include "support/Sandbox.h"

namespace {

// The single-string form matches switches without regard to case, after a - or /. RegServer or
// UnregServer sets the action, and the last one given wins. -Service only sets serviceMode. Any
// token it does not know makes the result BadSwitch with serviceMode false, whether it comes
// before or after -Service. A double dash works only for --help and --version.
TEST(CommandLine, SwitchesAndUnknownArguments) {
    struct Case {
        const char* line;
        ServiceAction action;
        bool serviceMode;
    } cases[] = {
        {"", ServiceAction::Run, false},
        {"-Service", ServiceAction::Run, true},
        {"-service", ServiceAction::Run, true},
        {"/Service", ServiceAction::Run, true},
        {"/SERVICE", ServiceAction::Run, true},
        {"-RegServer", ServiceAction::RegServer, false},
        {"/regserver", ServiceAction::RegServer, false},
        {"-UnregServer", ServiceAction::UnregServer, false},
        {"-UninstallServer", ServiceAction::UninstallServer, false},
        {"-RegServer -Service", ServiceAction::RegServer, true},
        {"-Service -RegServer", ServiceAction::RegServer, true},
        {"-RegServer -UnregServer", ServiceAction::UnregServer, false},  // the last one counts
        {"--help", ServiceAction::Help, false},
        {"-h", ServiceAction::Help, false},
        {"-Service --help", ServiceAction::Help, true},
        {"--version", ServiceAction::Version, false},
        // Anything else must not start the server.
        {"--bogus", ServiceAction::BadSwitch, false},
        {"-Service -debug", ServiceAction::BadSwitch, false},
        {"-debug -Service", ServiceAction::BadSwitch, false},
        {"-Servicex", ServiceAction::BadSwitch, false},
        {"Service", ServiceAction::BadSwitch, false},
        {"--RegServer", ServiceAction::BadSwitch, false},
        {"x/y-RegServer", ServiceAction::BadSwitch, false},
        {"-", ServiceAction::BadSwitch, false},
        {"/?", ServiceAction::BadSwitch, false},
        {"-H", ServiceAction::BadSwitch, false},
        {"--bogus --help", ServiceAction::BadSwitch, false},
    };
    for (const Case& c : cases) {
        CCommandLine parsed = ParseCommandLine(c.line);
        EXPECT_EQ(parsed.action, c.action) << c.line;
        EXPECT_EQ(parsed.serviceMode, c.serviceMode) << c.line;
    }
    // In the argv form each element is one switch: "-Service -RegServer" inside one element is
    // BadSwitch, not split at the space. unknown holds "-debug", the argument that was not
    // understood. An argc of 2 stops before it, so serviceMode stays set.
    char program[] = "vantrell", a[] = "-Service", b[] = "-debug", spaced[] = "-Service -RegServer";
    char* argv[] = {program, a, b};
    EXPECT_EQ(ParseCommandLine(3, argv).unknown, "-debug");
    EXPECT_TRUE(ParseCommandLine(2, argv).serviceMode);
    char* one[] = {program, spaced};
    EXPECT_EQ(ParseCommandLine(2, one).action, ServiceAction::BadSwitch) << "one argument is one switch";
}

// The host writes to the streams it is given. Help puts the usage on out with status 0, version
// writes exactly VersionText, and an unknown switch puts the usage on err with kBadSwitchStatus.
TEST(CommandLine, HelpVersionAndUnknownSwitchesAnswerAndExit) {
    struct Case {
        const char* line;
        int status;
        bool usageOnOut, usageOnErr, versionOnOut;
    } cases[] = {
        {"--help", 0, true, false, false},
        {"-h", 0, true, false, false},
        {"--version", 0, false, false, true},
        {"--bogus", kBadSwitchStatus, false, true, false},
    };
    for (const Case& c : cases) {
        std::istringstream in;
        std::ostringstream out, err;
        CServiceHost host(in, out, err);
        EXPECT_EQ(host.RunSwitch(ParseCommandLine(c.line)), c.status) << c.line;
        EXPECT_EQ(out.str().find("Usage: vantrell") != std::string::npos, c.usageOnOut) << c.line;
        EXPECT_EQ(err.str().find("Usage: vantrell") != std::string::npos, c.usageOnErr) << c.line;
        EXPECT_EQ(out.str() == VersionText(), c.versionOnOut) << c.line;
    }
    // rfind at position 0 is a prefix test on the version text.
    EXPECT_EQ(VersionText().rfind("Vantrell FTP Server ", 0), 0u) << VersionText();
}

TEST(CommandLine, SwitchResultsBecomeExitStatuses) {
    // A switch result of 0 becomes exit status 0, and kGenericFailure becomes 1.
    EXPECT_EQ(ExitStatusFor(0), 0);
    EXPECT_EQ(ExitStatusFor(kGenericFailure), 1);
}

TEST(Events, TextsAreFilledIn) {
    // Events 100 and 101 put their argument into the sentence. Events 102 and 103 ignore it, 110
    // returns the argument as it is, and an id it does not know gives "".
    EXPECT_EQ(CServiceHost::FormatEvent(100, "Vantrell FTP Server"), "The Vantrell FTP Server service was installed.");
    EXPECT_EQ(CServiceHost::FormatEvent(101, "Vantrell FTP Server"), "The Vantrell FTP Server service was uninstalled.");
    EXPECT_EQ(CServiceHost::FormatEvent(102, ""), "The service was started.");
    EXPECT_EQ(CServiceHost::FormatEvent(103, ""), "The service was stopped.");
    EXPECT_EQ(CServiceHost::FormatEvent(110, "Bad service request"), "Bad service request");
    EXPECT_EQ(CServiceHost::FormatEvent(999, "x"), "");

    std::istringstream in;
    std::ostringstream out, err;
    CServiceHost host(in, out, err);
    // Outside service mode an event is written to out with a line break.
    host.LogEvent(102, EventType::Information);
    EXPECT_EQ(out.str(), "The service was started.\n") << "outside service mode events go to standard output";
}

TEST(Unit, TextRunsTheExecutableLiterally) {
    std::string text;
    // The executable is quoted in ExecStart and followed by -Service, and the folder goes in a
    // quoted Environment line. Type=notify fits the READY=1 that the daemon tests wait for.
    ASSERT_TRUE(CServiceHost::MakeUnitText("/opt/v ftp/vantrell", "/srv/v", text));
    EXPECT_NE(text.find("ExecStart=\"/opt/v ftp/vantrell\" -Service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"VANTRELL_HOME=/srv/v\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
    EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);

    // Specifiers, variables, quotes and backslashes in a path must not change
    // what systemd runs.
    ASSERT_TRUE(CServiceHost::MakeUnitText("/opt/%h/$HOME/a\"b\\c", "/srv/%i", text));
    // Traced: % becomes %% and $ becomes $$, so systemd expands no specifier or variable. The
    // quote becomes \" and the backslash becomes \\.
    EXPECT_NE(text.find("ExecStart=\"/opt/%%h/$$HOME/a\\\"b\\\\c\" -Service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"VANTRELL_HOME=/srv/%%i\"\n"), std::string::npos) << text;
    // A line break would start a new directive.
    EXPECT_FALSE(CServiceHost::MakeUnitText("/opt/x\nExecStartPre=/bin/evil", "/srv", text));
    EXPECT_FALSE(CServiceHost::MakeUnitText("/opt/x", "/srv\n[Service]", text));
    // A path that holds a placeholder of the template stays as it is.
    ASSERT_TRUE(CServiceHost::MakeUnitText("/opt/@ENVIRONMENT@/v", "/srv/@EXECUTABLE@", text));
    // A path that holds the template's own placeholder text comes out unchanged rather than being
    // filled in a second time.
    EXPECT_NE(text.find("ExecStart=\"/opt/@ENVIRONMENT@/v\" -Service\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=\"VANTRELL_HOME=/srv/@EXECUTABLE@\"\n"), std::string::npos) << text;
}

// The package installs the unit the build fills in from the same template:
// the same text -RegServer writes for the installed daemon and the package's
// program folder.
TEST(Unit, ThePackagesUnitIsTheOneRegServerWrites) {
    // The three VANTRELL_PACKAGED_ macros come from the build. The file is read in binary mode so
    // the comparison is byte for byte.
    std::ifstream in(VANTRELL_PACKAGED_UNIT, std::ios::binary);
    ASSERT_TRUE(in) << VANTRELL_PACKAGED_UNIT;
    std::ostringstream packaged;
    packaged << in.rdbuf();
    std::string text;
    ASSERT_TRUE(CServiceHost::MakeUnitText(VANTRELL_PACKAGED_EXECUTABLE, VANTRELL_PACKAGED_HOME, text));
    EXPECT_EQ(packaged.str(), text);
    EXPECT_NE(text.find("ExecStart=\"" VANTRELL_PACKAGED_EXECUTABLE "\" -Service\n"), std::string::npos) << text;
}

// Each run points VANTRELL_UNIT_DIR and VANTRELL_HOME at sandboxes, so the unit is written there.
// m_runs gives each child its own log name in m_logs.
class UnitFolderTest : public ::testing::Test {
protected:
    std::map<std::string, std::string> Env() const {
        return {{"VANTRELL_UNIT_DIR", m_units.Path()}, {"VANTRELL_HOME", m_home.Path()}};
    }
    int RunVantrell(const std::string& arg, std::string* out = nullptr, std::string* err = nullptr) {
        CChildProcess child(m_logs, "run" + std::to_string(m_runs++), BuiltExecutable("vantrell"), {arg}, Env());
        EXPECT_TRUE(child.Wait());
        if (out) *out = child.Out();
        if (err) *err = child.Err();
        return child.ExitCode();
    }
    std::string Unit() const { return m_units.Read("vantrell.service"); }

    CSandbox m_units, m_home, m_logs;
    int m_runs = 0;
};

TEST_F(UnitFolderTest, RegisterWritesReplacesAndRemovesTheUnit) {
    std::string out;
    // -RegServer writes the unit with the built executable's path and this program folder.
    ASSERT_EQ(RunVantrell("-RegServer", &out), 0);
    EXPECT_EQ(out, "The Vantrell FTP Server service was installed.\n");
    const std::string unit = Unit();
    EXPECT_NE(unit.find("ExecStart=\"" + BuiltExecutable("vantrell") + "\" -Service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"VANTRELL_HOME=" + m_home.Path() + "\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify"), std::string::npos);

    // Registering again removes the old unit and writes a fresh one.
    m_units.Write("vantrell.service", "stale\n");
    // With a unit already there, registering reports the uninstall and then the install, and the
    // result equals the first unit whatever the stale file held.
    ASSERT_EQ(RunVantrell("/regserver", &out), 0);
    EXPECT_EQ(out, "The Vantrell FTP Server service was uninstalled.\nThe Vantrell FTP Server service was installed.\n");
    EXPECT_EQ(Unit(), unit);

    ASSERT_EQ(RunVantrell("-UnregServer", &out), 0);
    EXPECT_EQ(out, "The Vantrell FTP Server service was uninstalled.\n");
    // access gives -1 when the unit file no longer exists.
    EXPECT_EQ(::access(m_units.File("vantrell.service").c_str(), F_OK), -1);
    // Removing what is not there succeeds quietly.
    ASSERT_EQ(RunVantrell("-UnregServer", &out), 0);
    EXPECT_EQ(out, "");
}

// The executable itself: help and version on standard output with status 0,
// an unknown switch with the usage on standard error and status 2, and in
// no case anything started (the program folder stays empty: no lock, no
// log folder, no settings).
TEST_F(UnitFolderTest, HelpVersionAndUnknownSwitchesStartNothing) {
    struct Case {
        const char* arg;
        int status;
        const char* out;  // a part of standard output, "" for none at all
        const char* err;  // likewise for standard error
    } cases[] = {
        {"--help", 0, "Usage: vantrell", ""},
        {"-h", 0, "-RegServer", ""},
        {"--version", 0, "Vantrell FTP Server 0.", ""},
        {"--bogus", 2, "", "unknown switch '--bogus'"},
        {"-Service-typo", 2, "", "Usage: vantrell"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(RunVantrell(c.arg, &out, &err), c.status) << c.arg << ": " << err;
        // An empty expected part means that stream must be wholly empty.
        if (*c.out)
            EXPECT_NE(out.find(c.out), std::string::npos) << c.arg << ": " << out;
        else
            EXPECT_EQ(out, "") << c.arg;
        if (*c.err)
            EXPECT_NE(err.find(c.err), std::string::npos) << c.arg << ": " << err;
        else
            EXPECT_EQ(err, "") << c.arg;
        // After each case both folders must still be empty, so even a bad switch is rejected
        // before any lock, log or unit is made.
        EXPECT_TRUE(std::filesystem::is_empty(m_home.Path())) << c.arg << " started something in the program folder";
        EXPECT_TRUE(std::filesystem::is_empty(m_units.Path())) << c.arg;
    }
}

TEST_F(UnitFolderTest, UnusableUnitFolderFailsWithStatusOne) {
    ::rmdir(m_units.Path().c_str());
    std::string err;
    EXPECT_EQ(RunVantrell("-RegServer", nullptr, &err), 1);
    EXPECT_NE(err.find("Couldn't open service manager"), std::string::npos) << err;
}

TEST_F(UnitFolderTest, UninstallAsksBeforeDeletingTheSettings) {
    // The host runs in this process here, so the variables are set for this process rather than
    // passed to a child.
    CScopedEnv home("VANTRELL_HOME", m_home.Path());
    CScopedEnv units("VANTRELL_UNIT_DIR", m_units.Path());
    const std::string settings = "Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings";
    platform::CRegistryStore store(platform::RegistryRoot::LocalMachine);
    // Puts back a setting and a unit before every case, since an earlier case may have deleted
    // them.
    auto seed = [&] {
        ASSERT_TRUE(store.ApplyChanges(settings, {{"Timeout", platform::RegValue::Dword(5)}}));
        m_units.Write("vantrell.service", "unit\n");
    };

    struct Case {
        bool interactive;
        const char* answer;
        bool deleted;
    } cases[] = {{false, "yes\n", false}, {true, "no\n", false}, {true, "", false}, {true, "YES\n", true}};
    for (const Case& c : cases) {
        seed();
        std::istringstream in(c.answer);
        std::ostringstream out, err;
        CServiceHost host(in, out, err);
        host.SetInteractive(c.interactive);
        EXPECT_EQ(host.RunSwitch(ParseCommandLine("-UninstallServer")), 0);
        // Every case removes the unit, whatever the answer.
        EXPECT_EQ(::access(m_units.File("vantrell.service").c_str(), F_OK), -1) << "the unit is removed first";
        // A yes deletes the whole product key, not only its Settings subkey.
        EXPECT_EQ(store.KeyExists("Software\\Vantrell FTP Server"), !c.deleted) << c.answer;
        // The question is checked only for interactive runs.
        if (c.interactive) {
            EXPECT_NE(out.str().find("Would you like to remove all registry settings associated\nwith Vantrell FTP "
                                     "Server?  If you are uninstalling before\nupgrading to a newer version, select no."),
                      std::string::npos)
                << out.str();
        }
    }
}

TEST(InstanceLock, OneHolderPerFolder) {
    CSandbox folder;
    CInstanceLock first(folder.Path());
    CInstanceLock second(folder.Path());
    // Two lock objects on one folder: before any Acquire no one holds it, and after the first
    // Acquire a second one fails.
    EXPECT_FALSE(CInstanceLock::IsHeldElsewhere(folder.Path()));
    ASSERT_TRUE(first.Acquire());
    EXPECT_TRUE(CInstanceLock::IsHeldElsewhere(folder.Path()));
    EXPECT_FALSE(second.Acquire());
    // A lock held by another gives LastError 0, which tells it apart from an error such as ENOENT
    // for a missing folder.
    EXPECT_EQ(second.LastError(), 0);
    first.Release();
    // After Release, Acquire(500) on the second object succeeds.
    EXPECT_TRUE(second.Acquire(500));

    CInstanceLock missing(folder.File("no/such/folder"));
    EXPECT_FALSE(missing.Acquire());
    EXPECT_EQ(missing.LastError(), ENOENT);
}

class DaemonTest : public ::testing::Test {
protected:
    // NOTIFY_SOCKET points the daemon at the socket that each test binds in m_run.
    DaemonTest() { PrepareQuietHome(m_home); }
    std::map<std::string, std::string> Env() const {
        return {{"VANTRELL_HOME", m_home.Path()}, {"NOTIFY_SOCKET", m_run.File("notify")}};
    }
    CSandbox m_home, m_run;
};

TEST_F(DaemonTest, ReportsReadyAndStopsOnSigterm) {
    CNotifySocket notify(m_run.File("notify"));
    ASSERT_TRUE(notify.Bound());
    CChildProcess daemon(m_run, "daemon", BuiltExecutable("vantrell"), {"-Service"}, Env());
    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Err();
    // Not ending within 200 ms shows that the daemon keeps running after it reports ready.
    EXPECT_FALSE(daemon.Wait(std::chrono::milliseconds(200))) << "the daemon keeps running until asked to stop";
    EXPECT_TRUE(CInstanceLock::IsHeldElsewhere(m_home.Path()));

    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(std::chrono::seconds(5)));
    EXPECT_EQ(daemon.ExitCode(), 0);
    // On SIGTERM the daemon exits with 0, sends STOPPING=1 and releases the folder lock.
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", std::chrono::seconds(1)));
    EXPECT_FALSE(CInstanceLock::IsHeldElsewhere(m_home.Path())) << "the lock goes with the process";
    EXPECT_EQ(daemon.Out(), "") << "service events go to the system log, not to standard output";
}

TEST_F(DaemonTest, SecondInstanceSaysSoAndExitsZero) {
    CNotifySocket notify(m_run.File("notify"));
    CChildProcess first(m_run, "first", BuiltExecutable("vantrell"), {"-Service"}, Env());
    ASSERT_TRUE(notify.WaitFor("READY=1")) << first.Err();

    // A second daemon on the same folder exits with 0, says on standard error that one is already
    // running, and leaves the first one running.
    CChildProcess second(m_run, "second", BuiltExecutable("vantrell"), {"-Service"}, Env());
    ASSERT_TRUE(second.Wait(std::chrono::seconds(5)));
    EXPECT_EQ(second.ExitCode(), 0);
    EXPECT_NE(second.Err().find("already running with the program folder " + m_home.Path()), std::string::npos)
        << second.Err();
    EXPECT_FALSE(first.Wait(std::chrono::milliseconds(100))) << "the first instance is untouched";

    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Wait(std::chrono::seconds(5)));
    EXPECT_EQ(first.ExitCode(), 0);
}

TEST_F(DaemonTest, ForegroundRunPrintsLogLinesAndIgnoresUnknownRequests) {
    CNotifySocket notify(m_run.File("notify"));
    // No display, even when the tests run on a desktop: the run without a
    // switch is then the headless one from the terminal.
    std::map<std::string, std::string> env = Env();
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    // With no switch and no display the daemon runs headless: it reports ready and writes its log
    // lines to standard error.
    CChildProcess daemon(m_run, "fg", BuiltExecutable("vantrell"), {}, env);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << daemon.Err();
    EXPECT_TRUE(WaitFor([&] { return daemon.Err().find("Vantrell FTP Server started") != std::string::npos; },
                        std::chrono::seconds(5)))
        << daemon.Err();
    EXPECT_NE(daemon.Err().find("No display found"), std::string::npos) << daemon.Err();

    // SIGHUP counts as a request it does not know. It prints event 110's text "Bad service
    // request" on standard output and keeps running, while SIGINT ends it with status 0.
    daemon.Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return daemon.Out().find("Bad service request") != std::string::npos; },
                        std::chrono::seconds(5)))
        << daemon.Out();
    EXPECT_FALSE(daemon.Wait(std::chrono::milliseconds(100))) << "a request it does not know does not end it";

    daemon.Signal(SIGINT);
    ASSERT_TRUE(daemon.Wait(std::chrono::seconds(5)));
    EXPECT_EQ(daemon.ExitCode(), 0);
}

}  // namespace
