#include "console/ConsoleStart.h"
#include "console/ConsoleInstance.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "admin/AdminService.h"
#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "console/SessionEnd.h"
#include "core/Settings.h"
#include "core/SettingsMigration.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "platform/Log.h"
#include "platform/Paths.h"

// The application icon is compiled into this library; a static library's
// resources are registered by hand.
static void InitialiseDesktopResources() { Q_INIT_RESOURCE(Desktop); }

const char kNoDisplayText[] =
    "No display found: running without the console; use -Service for the daemon mode.";

namespace {
// What a later start writes to the running console.
constexpr char kRaiseRequest[] = "raise\n";
}  // namespace

StartMode ChooseStartMode(bool displayVariableSet, bool platformLoads) {
    return displayVariableSet && platformLoads ? StartMode::Console : StartMode::Headless;
}

bool DisplayVariableSet(const char* display, const char* waylandDisplay) {
    return (display && *display) || (waylandDisplay && *waylandDisplay);
}

bool DisplayVariableSet() { return DisplayVariableSet(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY")); }

bool PlatformLoads() {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The plug-in's complaints belong to the probe, not to the terminal.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        int argc = 1;
        char name[] = "vantrell";
        char* argv[] = {name, nullptr};
        {
            QGuiApplication probe(argc, argv);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

StartupVisibility ChooseStartupVisibility(bool hideAtStartup, bool hasTray) {
    if (!hideAtStartup) return StartupVisibility::Shown;
    return hasTray ? StartupVisibility::HiddenInTray : StartupVisibility::Minimised;
}

void CMainWindow::StartUp() {
    switch (ChooseStartupVisibility(m_preferences.GetHideAtStartup() != 0, m_tray != nullptr)) {
        case StartupVisibility::Shown:
            show();
            break;
        case StartupVisibility::HiddenInTray:
            // Never shown: the tray's "S&how/Hide Server" or a double-click
            // brings it up.
            setWindowState(Qt::WindowMinimized);
            m_serverAction->setChecked(false);
            break;
        case StartupVisibility::Minimised:
            showMinimized();
            break;
    }
    AddTrayIcon(true);
    StopServer();
    StartServer();
    if (m_preferences.GetFirstUse() != 0 && RunWizard(true)) {
        m_preferences.SetFirstUse(0);
        try {
            m_preferences.Save(kSettingsPath);
        } catch (const std::exception& error) {
            VLOG_ERROR("Server", "Unable to save the console preferences: " << error.what());
        }
    }
}

CConsoleInstance::CConsoleInstance() = default;

CConsoleInstance::~CConsoleInstance() {
    if (m_server) m_server->close();
}

std::string CConsoleInstance::SocketPath(const std::string& programFolder) {
    return platform::JoinPath(programFolder, "vantrell.console");
}

bool CConsoleInstance::Listen(const std::string& programFolder, std::function<void()> raise) {
    m_raise = std::move(raise);
    const QString path = QString::fromStdString(SocketPath(programFolder));
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The program folder's instance lock is held: a socket file there is a
    // leftover of a console that did not end cleanly.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path)) {
        VLOG_ERROR("Server", "Unable to listen for later starts at " << path.toStdString() << ": "
                                                                     << m_server->errorString().toStdString());
        return false;
    }
    QObject::connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                const QByteArray request = socket->readAll();
                if (request.startsWith(QByteArray(kRaiseRequest).trimmed()) && m_raise) m_raise();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool CConsoleInstance::RaiseRunning(const std::string& programFolder, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(SocketPath(programFolder)));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(kRaiseRequest);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The console closes the connection once it has acted.
    if (socket.state() == QLocalSocket::ConnectedState) socket.waitForDisconnected(timeoutMs);
    return true;
}

bool RaiseRunningConsole(int argc, char** argv, const std::string& programFolder) {
    QCoreApplication application(argc, argv);
    return CConsoleInstance::RaiseRunning(programFolder);
}

namespace {
// SIGTERM and SIGINT are blocked in every thread (the daemon takes them
// through a watcher); the console ends its loop on them the same way.
class CStopSignalWatcher {
public:
    explicit CStopSignalWatcher(IMainLoop& loop)
        : m_thread([this, &loop] {
              sigset_t set;
              sigemptyset(&set);
              sigaddset(&set, SIGTERM);
              sigaddset(&set, SIGINT);
              int signal = 0;
              while (sigwait(&set, &signal) == 0) {
                  if (m_done.load()) return;
                  loop.Quit();
              }
          }) {}
    ~CStopSignalWatcher() {
        m_done.store(true);
        ::pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};
}  // namespace

int RunConsole(int argc, char** argv, const std::string& programFolder) {
    QApplication application(argc, argv);
    application.setApplicationName("Vantrell FTP Server");
    application.setQuitOnLastWindowClosed(false);
    // The desktop file's name ties the windows to the launcher entry; the
    // icon is scalable, so it stays sharp at any screen density.
    InitialiseDesktopResources();
    application.setDesktopFileName("vantrell");
    application.setWindowIcon(QIcon(":/console/icons/vantrell.svg"));
    CQtMainLoop loop;
    CStopSignalWatcher watcher(loop);

    CServerInstances instances(programFolder, &OnLogEvent);
    MigrateSettings();
    RegisterAdminService();

    CConsoleInstance instance;
    // From here on an exception nothing catches is shown to the operator
    // before the process ends.
    InstallTerminateHandler();
    {
        CMainWindow window(loop);
        instance.Listen(instances.ProgramFolder(), [&window] { window.BringForward(); });
        ConnectSessionEnd(application, window);
        window.StartUp();
        loop.Run();
        window.StopServer();
    }
    return 0;
}
