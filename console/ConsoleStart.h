// How the program starts without a switch: the desktop console when a display
// can be used, otherwise the headless run from the terminal; and the console's
// one-instance-per-program-folder rule.
//
// Free of the toolkit's headers: the process entry includes it.
//
// Threads: everything on the main thread. PlatformLoads forks a probe, so
// call it before the process has started any thread.
#pragma once

#include <string>

enum class StartMode { Console, Headless };

// What a start without -Service does: the console only when a display
// variable is set and the toolkit's platform plug-in loads with it.
StartMode ChooseStartMode(bool displayVariableSet, bool platformLoads);

// Whether DISPLAY or WAYLAND_DISPLAY is set to something.
bool DisplayVariableSet(const char* display, const char* waylandDisplay);
bool DisplayVariableSet();

// Whether the platform plug-in loads, tried in a child process: a plug-in
// that cannot reach its display ends the process that loads it.
bool PlatformLoads();

// The line printed before a headless run from the terminal.
extern const char kNoDisplayText[];

// How the window first appears: shown, or with HideAtStartup hidden in the
// tray, or minimised on a desktop without one (so that it stays reachable).
enum class StartupVisibility { Shown, HiddenInTray, Minimised };
StartupVisibility ChooseStartupVisibility(bool hideAtStartup, bool hasTray);

// Asks the console running in `programFolder` to bring its window forward
// (a later start of the program). False when none answers.
bool RaiseRunningConsole(int argc, char** argv, const std::string& programFolder);

// Runs the console on `programFolder` until it is shut down: the server
// started in this process, the window shown. Returns the exit status.
int RunConsole(int argc, char** argv, const std::string& programFolder);
