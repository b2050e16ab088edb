// How the console's process ends other than by its exit command: the desktop
// session ending (the user logs off, or the system shuts down) and an
// exception nothing caught.
//
// Session end: the desktop's session manager asks the application to commit
// its data before the session ends; the console answers by logging and, as
// the case asks, stopping the server, and always lets the session end. The
// session manager does not say whether the system goes down with the session,
// so the console asks the login manager whether it is preparing a shutdown.
//
// Threads: the GUI thread, except the terminate handler, which runs on the
// thread that met the exception.
#pragma once

#include <string>
#include <vector>

class CMainWindow;
class QGuiApplication;

enum class SessionEndKind { LogOff, Shutdown };

// What the console does when the session ends.
struct CSessionEndDecision {
    // The lines logged at SYSTEM level, in order.
    std::vector<std::string> lines;
    bool stopServer = false;
    // Store and save the window rectangle.
    bool savePreferences = false;
};

// With the service installed a log-off leaves the server running (the
// service keeps serving) and a shutdown stops it; without the service the
// server stops either way.
CSessionEndDecision DecideSessionEnd(bool serviceInstalled, SessionEndKind kind);

// The kind read from what the login manager answers about
// "PreparingForShutdown": no answer (no system bus, no login manager) reads as
// a log-off.
SessionEndKind SessionEndKindFrom(bool answered, bool preparingForShutdown);
// Asks the login manager on the system bus.
SessionEndKind CurrentSessionEndKind();

// Connects the session manager's commit request of `application` to the
// window's session-end handling.
void ConnectSessionEnd(QGuiApplication& application, CMainWindow& window);

// The box shown before the process ends on an exception nothing caught.
extern const char kUnexpectedExceptionTitle[];
extern const char kUnexpectedExceptionText[];
// Installs the handler that shows that box (on the GUI thread; elsewhere the
// text goes to the log and the error output only) and ends the process with
// exit code -1.
void InstallTerminateHandler();
// The handler itself (what std::get_terminate answers once installed).
[[noreturn]] void OnUnexpectedException();
