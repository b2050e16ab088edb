// How the program starts without a switch, and the one console per program
// folder: the decision table, the probe of the platform plug-in, the raise
// request in-process, and the real program started twice on one folder.
#include "console/ConsoleStart.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "console/ConsoleInstance.h"
#include "host/ChildProcess.h"
#include "support/Sandbox.h"

namespace {

TEST(ConsoleStart, StartModeTable) {
    struct Case {
        const char* display;
        const char* wayland;
        bool platformLoads;
        StartMode expected;
    };
    const Case cases[] = {
        {":0", nullptr, true, StartMode::Console},
        {nullptr, "wayland-0", true, StartMode::Console},
        {":0", "wayland-0", true, StartMode::Console},
        {":0", nullptr, false, StartMode::Headless},
        {nullptr, nullptr, true, StartMode::Headless},
        {"", "", true, StartMode::Headless},
        {nullptr, nullptr, false, StartMode::Headless},
    };
    for (const Case& c : cases) {
        const bool set = DisplayVariableSet(c.display, c.wayland);
        EXPECT_EQ(ChooseStartMode(set, c.platformLoads), c.expected)
            << "DISPLAY=" << (c.display ? c.display : "(unset)") << " WAYLAND_DISPLAY="
            << (c.wayland ? c.wayland : "(unset)") << " plug-in loads=" << c.platformLoads;
    }
}

TEST(ConsoleInstance, ALaterStartRaisesTheRunningConsole) {
    CSandbox folder;
    CConsoleInstance instance;
    int raised = 0;
    ASSERT_TRUE(instance.Listen(folder.Path(), [&raised] { ++raised; }));

    std::atomic<int> answered{-1};
    std::thread later([&] { answered = CConsoleInstance::RaiseRunning(folder.Path(), 5000) ? 1 : 0; });
    QElapsedTimer clock;
    clock.start();
    while ((answered.load() < 0 || raised == 0) && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    later.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(raised, 1);
}

TEST(ConsoleInstance, NoConsoleRunningIsAnsweredAtOnce) {
    CSandbox folder;
    EXPECT_FALSE(CConsoleInstance::RaiseRunning(folder.Path(), 1000));
}

TEST(ConsoleInstance, ASocketLeftByACrashedConsoleIsReplaced) {
    CSandbox folder;
    folder.Write("vantrell.console", "left over");
    CConsoleInstance instance;
    EXPECT_TRUE(instance.Listen(folder.Path(), [] {}));
}

// The real program: a console on a program folder (offscreen), a second
// start on the same folder that brings it forward and exits 0, and the
// first ending on SIGTERM with status 0.
TEST(ConsoleProgram, ASecondStartOnTheSameFolderHandsOverToTheFirstAndExitsZero) {
    CSandbox home;
    CSandbox run;
    PrepareQuietHome(home, true);
    const std::map<std::string, std::string> env{
        {"VANTRELL_HOME", home.Path()}, {"DISPLAY", ":4711"}, {"QT_QPA_PLATFORM", "offscreen"}};
    CChildProcess first(run, "first", BuiltExecutable("vantrell"), {}, env);
    // The console listens for later starts once its window exists.
    const std::string socket = CConsoleInstance::SocketPath(home.Path());
    QElapsedTimer clock;
    clock.start();
    while (!std::filesystem::exists(socket) && clock.elapsed() < 30000 && !first.Wait(std::chrono::milliseconds(50))) {
    }
    ASSERT_TRUE(std::filesystem::exists(socket)) << first.Err();

    CChildProcess second(run, "second", BuiltExecutable("vantrell"), {}, env);
    ASSERT_TRUE(second.Wait(std::chrono::seconds(20)));
    EXPECT_EQ(second.ExitCode(), 0) << second.Err();
    EXPECT_EQ(second.Err().find("already running"), std::string::npos) << "the console answered: " << second.Err();
    EXPECT_FALSE(first.Wait(std::chrono::milliseconds(200))) << "the first console keeps running";

    first.Signal(SIGTERM);
    ASSERT_TRUE(first.Wait(std::chrono::seconds(30)));
    EXPECT_EQ(first.ExitCode(), 0) << first.Err();
}

// Without a display variable, and with one whose display does not answer (the
// platform plug-in fails to load), the program says so and runs headless.
class ConsoleProgramWithoutDisplay : public ::testing::TestWithParam<std::map<std::string, std::string>> {};

TEST_P(ConsoleProgramWithoutDisplay, TheProgramSaysSoAndRunsHeadless) {
    CSandbox home;
    CSandbox run;
    PrepareQuietHome(home, true);
    std::map<std::string, std::string> env = GetParam();
    env["VANTRELL_HOME"] = home.Path();
    CChildProcess daemon(run, "headless", BuiltExecutable("vantrell"), {}, env);
    QElapsedTimer clock;
    clock.start();
    while (daemon.Err().find("[Server]") == std::string::npos && clock.elapsed() < 30000 &&
           !daemon.Wait(std::chrono::milliseconds(50))) {
    }
    const std::string err = daemon.Err();
    EXPECT_NE(err.find(kNoDisplayText), std::string::npos) << err;
    EXPECT_EQ(std::filesystem::exists(CConsoleInstance::SocketPath(home.Path())), false);
    daemon.Signal(SIGTERM);
    ASSERT_TRUE(daemon.Wait(std::chrono::seconds(30)));
    EXPECT_EQ(daemon.ExitCode(), 0) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Displays, ConsoleProgramWithoutDisplay,
    ::testing::Values(std::map<std::string, std::string>{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                      std::map<std::string, std::string>{
                          {"DISPLAY", ":4711"}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", "xcb"}}),
    [](const auto& param) { return param.index == 0 ? std::string("NoVariable") : std::string("UnreachableX"); });

}  // namespace
