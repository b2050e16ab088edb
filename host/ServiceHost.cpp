/*
 * Implements the program's entry work: parsing switches into a CCommandLine, dispatching install,
 * removal, help and version through RunSwitch, writing and removing the systemd unit, and running
 * the daemon. RunSwitch clears service mode for switches and takes it from the command line only
 * when the program is to run, which decides whether LogEvent writes to syslog or the output
 * stream. RunDaemon reads signals through a signalfd on a watcher thread, starts the server on a
 * headless main loop, reports readiness and stopping to systemd, and quits the loop on SIGTERM or
 * SIGINT.
 */
#include "host/ServiceHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "core/RegistryKey.h"
#include "host/UnitTemplate.h"
#include "platform/Log.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/posix/HeadlessMainLoop.h"

// Passed to posix_spawnp so systemctl gets this process's environment.
extern char** environ;

namespace {

// The signals the daemon handles: SIGTERM and SIGINT stop it; the others are
// requests it does not understand, reported as such instead of killing it.
sigset_t DaemonSignals() {
    sigset_t set;
    sigemptyset(&set);
    // SIGHUP, SIGUSR1 and SIGUSR2 are included so that, once blocked, they arrive on the signalfd
    // instead of taking their default action of ending the process.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, signal);
    return set;
}

// Waits for the daemon's signals on a thread of its own, through a signalfd,
// so that nothing runs in signal-handler context.
class CSignalWatcher {
public:
    using Callback = std::function<void(int signal)>;

    CSignalWatcher() = default;
    ~CSignalWatcher() { Stop(); }
    CSignalWatcher(const CSignalWatcher&) = delete;
    CSignalWatcher& operator=(const CSignalWatcher&) = delete;

    bool Open() {
        sigset_t set = DaemonSignals();
        // Harmless when main did it already; needed when it did not.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Non-blocking so Loop's read loop drains every pending signal and stops when none is
        // left; close-on-exec keeps the descriptor out of a spawned systemctl.
        int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
        if (fd < 0) return false;
        m_fd.emplace(fd);
        return true;
    }

    // Open must have succeeded first, since Loop uses m_fd without checking it; the callback runs
    // on the watcher thread.
    void Start(Callback onSignal) {
        m_thread = std::thread([this, onSignal = std::move(onSignal)] { Loop(onSignal); });
    }

    void Stop() {
        // Setting the event wakes Loop's poll; the destructor calls Stop too, and a second call
        // finds the thread no longer joinable.
        m_stop.Set();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void Loop(const Callback& onSignal) {
        logctx::Scope context("Server");
        for (;;) {
            // Index 0 is the signalfd, index 1 the stop event; the timeout of -1 makes the thread
            // sleep until one is readable.
            struct pollfd fds[2] = {{m_fd->Get(), POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A stop request wins even when signals are pending at the same time; those stay
            // unread.
            if (fds[1].revents) return;
            struct signalfd_siginfo info;
            // Each successful read yields one whole signalfd_siginfo; the loop ends when the
            // non-blocking descriptor has nothing left.
            while (::read(m_fd->Get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                onSignal(static_cast<int>(info.ssi_signo));
        }
    }

    std::optional<platform::CUniqueFd> m_fd;
    CEvent m_stop;
    std::thread m_thread;
};

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink adds no terminator, so the string is built from the length n; a failure gives an
    // empty path, which RegisterService rejects.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// One word of a unit file line, quoted so that systemd takes it literally:
// no specifier (%) and, in a command line, no variable ($) expansion.
bool QuoteForUnit(const std::string& text, bool commandLine, std::string& quoted) {
    // Example: a"b%c$d becomes "a\"b%%c$$d" as a command word; outside a command line the $ stays
    // single.
    quoted = "\"";
    for (char c : text) {
        // A line break would end the unit line and a NUL cannot be stored in it, so the quote
        // fails instead.
        if (c == '\n' || c == '\r' || c == '\0') return false;
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else if (c == '$' && commandLine) {
            quoted += "$$";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st;
    // lstat, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// --- command line ------------------------------------------------------------------

CCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    CCommandLine result;
    for (const std::string& argument : arguments) {
        if (argument == "--help" || argument == "-h") {
            result.action = ServiceAction::Help;
            return result;
        }
        if (argument == "--version") {
            result.action = ServiceAction::Version;
            return result;
        }
        // Only a leading - or / followed by at least one character gives a name; a bare word, "-"
        // or "/" gives an empty name and ends as BadSwitch, and "--x" gives "-x", also unknown.
        const std::string name = argument.size() > 1 && (argument[0] == '-' || argument[0] == '/')
                                     ? argument.substr(1)
                                     : std::string();
        if (platform::EqualsNoCase(name, "Service")) {
            // Service only sets the flag and keeps the action, so "-Service -RegServer" still
            // registers.
            result.serviceMode = true;
        } else if (platform::EqualsNoCase(name, "UnregServer")) {
            result.action = ServiceAction::UnregServer;
        } else if (platform::EqualsNoCase(name, "RegServer")) {
            result.action = ServiceAction::RegServer;
        } else if (platform::EqualsNoCase(name, "UninstallServer")) {
            result.action = ServiceAction::UninstallServer;
        } else {
            // Parsing stops at the first unknown argument, which is kept for the error message.
            result.action = ServiceAction::BadSwitch;
            result.serviceMode = false;
            result.unknown = argument;
            return result;
        }
    }
    return result;
}

CCommandLine ParseCommandLine(const std::string& commandLine) {
    std::vector<std::string> arguments;
    size_t start = 0;
    // Runs of spaces are skipped, so "a  b" gives two arguments; no quoting is understood.
    while ((start = commandLine.find_first_not_of(' ', start)) != std::string::npos) {
        const size_t end = commandLine.find(' ', start);
        arguments.push_back(commandLine.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // When end is npos the next search starts at npos and finds nothing, ending the loop.
        start = end;
    }
    return ParseCommandLine(arguments);
}

CCommandLine ParseCommandLine(int argc, char** argv) {
    // argv[0] is the program name and is left out; with argc 0 the list is empty and parses to
    // Run.
    return ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
}

std::string UsageText() {
    const std::string packaged = platform::GetPackagedProgramFolder();
    return "Usage: vantrell [-Service]\n"
           "       vantrell -RegServer | -UnregServer | -UninstallServer\n"
           "       vantrell --help | --version\n"
           "\n"
           "Runs the FTP server in the foreground with the program folder $VANTRELL_HOME\n"
           "(" + (packaged.empty() ? std::string("the executable's folder") : packaged) + " when it is not set).\n"
           "\n"
           "  (no switch)       run the server and print its log lines on the terminal\n"
           "  -Service          run the server as a daemon (events to the system log)\n"
           "  -RegServer        install and enable the systemd unit vantrell.service\n"
           "  -UnregServer      stop, disable and remove the systemd unit\n"
           "  -UninstallServer  remove the unit and ask whether to delete the settings\n"
           "  -h, --help        print this text and exit\n"
           "  --version         print the version and exit\n"
           "\n"
           "The switches may be written with \"/\" instead of \"-\", in any case.\n";
}

std::string VersionText() { return std::string(CServiceHost::kServiceName) + " " + VANTRELL_VERSION + "\n"; }

int ExitStatusFor(uint32_t result) { return result == 0 ? 0 : 1; }

// --- events ------------------------------------------------------------------------

CServiceHost::CServiceHost(std::istream& in, std::ostream& out, std::ostream& err)
    : m_in(in), m_out(out), m_err(err), m_interactive(::isatty(STDIN_FILENO) == 1) {}

std::string CServiceHost::FormatEvent(int id, const std::string& text) {
    const char* format = nullptr;
    switch (id) {
    case 100: format = "The %1 service was installed."; break;
    case 101: format = "The %1 service was uninstalled."; break;
    case 102: format = "The service was started."; break;
    case 103: format = "The service was stopped."; break;
    case 110: format = "%1"; break;
    // An unknown id gives an empty message, which LogEvent still writes.
    default: return {};
    }
    std::string result = format;
    const size_t at = result.find("%1");
    // Only the first %1 is replaced; formats without one ignore the text.
    if (at != std::string::npos) result.replace(at, 2, text);
    return result;
}

void CServiceHost::LogEvent(int id, EventType type, const std::string& text) {
    const std::string message = FormatEvent(id, text);
    if (!m_serviceMode) {
        m_out << message << std::endl;
        return;
    }
    int priority = LOG_INFO;
    if (type == EventType::Warning) priority = LOG_WARNING;
    if (type == EventType::Error) priority = LOG_ERR;
    ::openlog(kSyslogIdent, LOG_PID, LOG_DAEMON);
    ::syslog(priority, "%s", message.c_str());
    ::closelog();
}

// --- the systemd unit ----------------------------------------------------------------

std::string CServiceHost::UnitFolder() {
    const char* folder = std::getenv("VANTRELL_UNIT_DIR");
    // An empty variable counts as unset.
    if (folder && *folder) return folder;
    return "/etc/systemd/system";
}

bool CServiceHost::IsServiceInstalled() { return FileExists(platform::JoinPath(UnitFolder(), kUnitName)); }

bool CServiceHost::MakeUnitText(const std::string& executable, const std::string& programFolder,
                                std::string& text) {
    std::string command;
    std::string environment;
    if (!QuoteForUnit(executable, true, command)) return false;
    // The whole assignment is one word quoted outside a command line, so % is doubled but $ is
    // kept as written.
    if (!QuoteForUnit("VANTRELL_HOME=" + programFolder, false, environment)) return false;
    // The package's unit is made from the same template by the build. The
    // places are found in the template itself, so that a path holding a
    // placeholder's name is not filled in again.
    text = kUnitTemplate;
    const size_t executableAt = text.find("@EXECUTABLE@");
    const size_t environmentAt = text.find("@ENVIRONMENT@");
    // A template lacking either placeholder yields false rather than a unit without the command or
    // the folder.
    if (executableAt == std::string::npos || environmentAt == std::string::npos) return false;
    // The later place first, so that the earlier one stays where it was found.
    const auto fillExecutable = [&] { text.replace(executableAt, std::strlen("@EXECUTABLE@"), command); };
    const auto fillEnvironment = [&] { text.replace(environmentAt, std::strlen("@ENVIRONMENT@"), environment); };
    // Example: with @EXECUTABLE@ at 40 and @ENVIRONMENT@ at 120, filling 120 first leaves offset
    // 40 valid; filling 40 first would shift the other by the length difference.
    if (environmentAt > executableAt) {
        fillEnvironment();
        fillExecutable();
    } else {
        fillExecutable();
        fillEnvironment();
    }
    return true;
}

bool CServiceHost::ManagesRealSystemd() {
    struct stat st;
    // Without /run/systemd/system as a directory, systemd is not the running init and systemctl is
    // never called.
    if (::stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    char real[PATH_MAX];
    if (!::realpath(UnitFolder().c_str(), real)) return false;
    // realpath resolves links, so a symlink to the system folder still counts; any other unit
    // folder keeps systemctl out.
    return std::string(real) == "/etc/systemd/system";
}

int CServiceHost::Systemctl(const char* verb, const char* unit) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return -1;
    // The child must not inherit the daemon's blocked signals.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored SIGPIPE would carry over into the child across exec, so it is reset to the
    // default there.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("--quiet"), const_cast<char*>(verb),
                    const_cast<char*>(unit), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, "systemctl", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) return -1;
    int status = 0;
    // Retried on EINTR so an interrupted wait still collects the child's status.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal counts as -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CServiceHost::Fail(const std::string& message) { m_err << kServiceName << ": " << message << std::endl; }

uint32_t CServiceHost::RegisterService() {
    // An existing unit is stopped, disabled and removed first, so the new one replaces it; when
    // that fails nothing is written.
    if (UnregisterService() != 0) return kGenericFailure;

    const std::string folder = UnitFolder();
    const std::string unitPath = platform::JoinPath(folder, kUnitName);
    if (FileExists(unitPath)) return 0;  // already there: nothing to change

    struct stat st;
    // The folder must be an existing, writable directory; ENOTDIR is reported when errno is zero.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(folder.c_str(), W_OK) != 0) {
        Fail("Couldn't open service manager (" + folder + ": " + platform::ErrorText(errno ? errno : ENOTDIR) +
             ")");
        return kGenericFailure;
    }
    std::string text;
    const std::string executable = ExecutablePath();
    if (executable.empty() || !MakeUnitText(executable, platform::GetProgramFolder(), text)) {
        Fail("Couldn't create service (the program's path cannot be written into a unit file)");
        return kGenericFailure;
    }
    platform::CReplaceFileError error;
    if (!platform::ReplaceFileContents(unitPath, text, 0644, &error)) {
        Fail("Couldn't create service (" + unitPath + ": " + platform::ErrorText(error.error) + ")");
        return kGenericFailure;
    }
    // Outside the system's own systemd folder the unit is only written, not reloaded or enabled.
    if (ManagesRealSystemd()) {
        if (Systemctl("daemon-reload") != 0 || Systemctl("enable", kUnitName) != 0) {
            Fail("Couldn't create service (systemctl could not enable " + std::string(kUnitName) + ")");
            return kGenericFailure;
        }
    }
    LogEvent(100, EventType::Information, kServiceName);
    return 0;
}

uint32_t CServiceHost::UnregisterService() {
    const std::string folder = UnitFolder();
    const std::string unitPath = platform::JoinPath(folder, kUnitName);
    // No unit means nothing to undo, which counts as success, as a first install needs.
    if (!FileExists(unitPath)) return 0;
    if (::access(folder.c_str(), W_OK) != 0) {
        Fail("Couldn't open service manager (" + folder + ": " + platform::ErrorText(errno) + ")");
        return kGenericFailure;
    }
    const bool systemd = ManagesRealSystemd();
    if (systemd) {
        // Whether the unit was running or enabled does not matter.
        Systemctl("stop", kUnitName);
        Systemctl("disable", kUnitName);
    }
    if (::unlink(unitPath.c_str()) != 0) {
        Fail("Service could not be deleted (" + unitPath + ": " + platform::ErrorText(errno) + ")");
        return kGenericFailure;
    }
    // The reload runs after the file is gone, so systemd drops the unit.
    if (systemd) Systemctl("daemon-reload");
    LogEvent(101, EventType::Information, kServiceName);
    return 0;
}

uint32_t CServiceHost::UninstallServer() {
    // The result is ignored: the settings question follows even when removal failed, and the
    // switch returns 0.
    UnregisterService();
    // Without a terminal no answer can be read, so the settings are kept instead of waiting on
    // input.
    if (!m_interactive) {
        m_out << "The settings are kept (no terminal to ask whether to remove them)." << std::endl;
        return 0;
    }
    m_out << "Remove all registry settings?\n"
          << "Would you like to remove all registry settings associated\n"
             "with Vantrell FTP Server?  If you are uninstalling before\n"
             "upgrading to a newer version, select no."
          << "\n[yes/no] " << std::flush;
    std::string answer;
    std::getline(m_in, answer);
    while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
    if (platform::EqualsNoCase(answer, "yes") || platform::EqualsNoCase(answer, "y")) {
        CRegistryKey key;
        if (key.Open(platform::RegistryRoot::LocalMachine, "Software")) key.DeleteTree("Vantrell FTP Server");
        key.Close();
        m_out << "The settings were removed." << std::endl;
    } else {
        m_out << "The settings are kept." << std::endl;
    }
    return 0;
}

int CServiceHost::RunSwitch(const CCommandLine& commandLine) {
    // Switches report on the output stream, never to syslog, even with -Service on the line.
    m_serviceMode = false;
    switch (commandLine.action) {
    case ServiceAction::UnregServer: return ExitStatusFor(UnregisterService());
    case ServiceAction::RegServer: return ExitStatusFor(RegisterService());
    case ServiceAction::UninstallServer: return ExitStatusFor(UninstallServer());
    case ServiceAction::Help: m_out << UsageText() << std::flush; return 0;
    case ServiceAction::Version: m_out << VersionText() << std::flush; return 0;
    case ServiceAction::BadSwitch:
        m_err << "vantrell: unknown switch '" << commandLine.unknown << "'\n\n" << UsageText() << std::flush;
        return kBadSwitchStatus;
    case ServiceAction::Run: break;
    }
    // Only a run takes the mode from the command line; -1 tells the caller to go on to the daemon.
    m_serviceMode = commandLine.serviceMode;
    return -1;
}

// --- the daemon ------------------------------------------------------------------------

void CServiceHost::BlockStopSignals() {
    sigset_t set = DaemonSignals();
    // Threads made afterwards inherit this mask, so these signals reach only the watcher's
    // signalfd.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CServiceHost::RaiseOpenFileLimit() {
    rlimit limit{};
    // Nothing changes when the limits cannot be read or the soft one already equals the hard one;
    // a failing setrlimit leaves the old limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

int CServiceHost::RunDaemon(IServerHost& server) {
    CSignalWatcher watcher;
    // Without the signalfd, SIGTERM could not stop the daemon, so it ends before starting the
    // server.
    if (!watcher.Open()) {
        LogEvent(110, EventType::Error, "Handler not installed");
        return 1;
    }
    // Start and stop events are reported only in service mode.
    if (m_serviceMode) LogEvent(102, EventType::Information);

    CHeadlessMainLoop loop;
    // The callback runs on the watcher thread, so it only quits the loop or logs; the server is
    // stopped on this thread after Run returns.
    watcher.Start([this, &loop](int signal) {
        if (signal == SIGTERM || signal == SIGINT) {
            VLOG_SYSTEM("Server", "Stop requested (" << ::strsignal(signal) << ")");
            loop.Quit();
        } else {
            LogEvent(110, EventType::Warning, "Bad service request");
        }
    });

    int status = 0;
    if (server.Start(loop)) {
        const std::string where = server.ReadyStatus();
        // Example: "Listening on ::1 port 21" is sent as "READY=1\nSTATUS=Listening on ::1 port
        // 21".
        const std::string ready = where.empty() ? "READY=1" : "READY=1\nSTATUS=" + where;
        // sd_notify does nothing when the process has no notify socket.
        sd_notify(0, ready.c_str());
        loop.Run();
        sd_notify(0, "STOPPING=1");
        server.Stop();
    } else {
        VLOG_ERROR("Server", "The server could not be started");
        sd_notify(0, "STATUS=The server could not be started");
        status = 1;
    }
    // The watcher thread is joined here because its callback refers to loop and this, which end
    // with this call.
    watcher.Stop();
    if (m_serviceMode) LogEvent(103, EventType::Information);
    return status;
}
