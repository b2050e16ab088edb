/*
 * Handles the two ways the console ends besides its exit command. ConnectSessionEnd routes the
 * session manager's commit request to OnQueryEndSession, which learns from CurrentSessionEndKind
 * whether the system is going down, passes that with the service's install state to
 * DecideSessionEnd, then logs the decided lines, stops the server and saves preferences in that
 * order. InstallTerminateHandler makes OnUnexpectedException the terminate handler, which reports
 * and ends the process at once.
 */
#include "console/SessionEnd.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QGuiApplication>
#include <QSessionManager>
#include <QThread>
#include <QVariant>
#include <cstdio>
#include <exception>

#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "host/ServiceHost.h"
#include "platform/Log.h"

// Three outcomes: installed with LogOff logs one line and does nothing else; installed with
// Shutdown logs two lines, stops and saves; not installed logs one line and stops without saving.
CSessionEndDecision DecideSessionEnd(bool serviceInstalled, SessionEndKind kind) {
    CSessionEndDecision decision;
    if (serviceInstalled) {
        decision.lines.push_back("The session is ending.");
        if (kind == SessionEndKind::Shutdown) {
            decision.lines.push_back("The system is shutting down. Shutting down the server.");
            decision.stopServer = true;
            decision.savePreferences = true;
        }
    } else {
        decision.lines.push_back("Not installed as a service. Shutting down the server.");
        decision.stopServer = true;
    }
    return decision;
}

SessionEndKind SessionEndKindFrom(bool answered, bool preparingForShutdown) {
    return answered && preparingForShutdown ? SessionEndKind::Shutdown : SessionEndKind::LogOff;
}

// Reads the Manager's PreparingForShutdown property over the system bus; the 2000 ms timeout
// bounds how long a silent login manager can delay the commit.
SessionEndKind CurrentSessionEndKind() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return SessionEndKindFrom(false, false);
    QDBusInterface properties("org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.DBus.Properties", bus);
    properties.setTimeout(2000);
    const QDBusReply<QVariant> reply =
        properties.call("Get", "org.freedesktop.login1.Manager", "PreparingForShutdown");
    // value() is read only for a valid reply; an error or timeout counts as a log-off.
    return SessionEndKindFrom(reply.isValid(), reply.isValid() && reply.value().toBool());
}

void CMainWindow::OnQueryEndSession(SessionEndKind kind) {
    const CSessionEndDecision decision = DecideSessionEnd(CServiceHost::IsServiceInstalled(), kind);
    for (const std::string& line : decision.lines) VLOG_SYSTEM("Server", line);
    if (decision.stopServer) StopServer();
    if (decision.savePreferences) SavePreferences();
}

// The lambda never calls cancel on the QSessionManager, which is what lets the session end.
void ConnectSessionEnd(QGuiApplication& application, CMainWindow& window) {
    // The session always may end: the request is never cancelled.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.OnQueryEndSession(CurrentSessionEndKind()); });
}

const char kUnexpectedExceptionTitle[] = "Unexpected exception";
const char kUnexpectedExceptionText[] =
    "Vantrell FTP Server has encountered an unexpected error and must close.\n\n"
    "Please report the circumstances that led to this error (what the server and its users were doing, "
    "and the log of the program folder) to your administrator or to the Vantrell FTP Server project.";

// Error output comes first because it needs neither the log nor the GUI, and fflush is needed
// because _exit does not flush stdio buffers. Each later step is wrapped so a second exception
// cannot stop the process from ending. _exit skips atexit handlers and static destructors; the
// parent sees -1 as status 255.
void OnUnexpectedException() {
    // Only the calls that do not wait for the main loop: the box is modal and
    // runs its own, and it is only shown on the thread that owns the widgets.
    std::fprintf(stderr, "%s: %s\n", kUnexpectedExceptionTitle, kUnexpectedExceptionText);
    std::fflush(stderr);
    try {
        VLOG_ERROR("Server", kUnexpectedExceptionTitle);
    } catch (...) {
    }
    const QCoreApplication* application = QCoreApplication::instance();
    if (application && QThread::currentThread() == application->thread()) {
        try {
            ShowMessage(nullptr, QMessageBox::Critical, kUnexpectedExceptionTitle, kUnexpectedExceptionText);
        } catch (...) {
        }
    }
    ::_exit(-1);
}

void InstallTerminateHandler() { std::set_terminate(&OnUnexpectedException); }
