// The process entry's work: the command line, installing and removing the
// systemd unit, the daemon run with its signals and readiness reports, and the
// service life-cycle events in the system log.
//
// One CServiceHost exists per process, made by main and used on the main
// thread only; its signal watcher thread only calls IMainLoop::Quit and
// LogEvent. The FTP server itself is reached through an IServerHost, which the
// entry passes in: the daemon starts it when it is ready and stops it before
// it returns.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

// What the daemon runs. Start and Stop are called on the main thread, inside
// the main loop's lifetime; Stop is called once after every successful Start.
class IMainLoop;

class IServerHost {
public:
    virtual ~IServerHost() = default;
    // False when the server could not start (the daemon then ends with a
    // failure status).
    // `loop` is the main loop the daemon runs on this thread.
    virtual bool Start(IMainLoop& loop) = 0;
    virtual void Stop() = 0;
    // What the daemon reports as its status once it is ready (where it
    // listens, above all when the system chose the ports); "" for nothing.
    virtual std::string ReadyStatus() { return {}; }
};

// The action a command line asks for.
enum class ServiceAction { Run, UnregServer, RegServer, UninstallServer, Help, Version, BadSwitch };

struct CCommandLine {
    ServiceAction action = ServiceAction::Run;
    bool serviceMode = false;
    // The argument that made the line BadSwitch.
    std::string unknown;
};

// Reads the arguments (the program name left out) one by one. The switches
// RegServer, UnregServer, UninstallServer and Service are written after a "-"
// or a "/" in any case; of several install and removal switches the last one
// counts. "--help" or "-h" and "--version" ask for the usage or the version.
// Anything else is an unknown switch (BadSwitch): the program must not start
// on a command line it does not understand.
CCommandLine ParseCommandLine(const std::vector<std::string>& arguments);
// The same for arguments written as one text, separated by spaces.
CCommandLine ParseCommandLine(const std::string& commandLine);
// The same for main's arguments.
CCommandLine ParseCommandLine(int argc, char** argv);

// What "--help" prints, and what an unknown switch prints to the error output.
std::string UsageText();
// What "--version" prints.
std::string VersionText();

// The exit status of a command line the program does not understand.
inline constexpr int kBadSwitchStatus = 2;

// Event types of the system log.
enum class EventType { Information, Warning, Error };

// The generic failure result of the install and removal switches.
inline constexpr uint32_t kGenericFailure = 0x80004005;

// The process exit status of a switch result: 0 stays 0, anything else is 1.
int ExitStatusFor(uint32_t result);

class CServiceHost {
public:
    // Service name, display name and the system log's identity.
    static constexpr const char kServiceName[] = "Vantrell FTP Server";
    static constexpr const char kSyslogIdent[] = "vantrell";
    static constexpr const char kUnitName[] = "vantrell.service";

    // `out` takes what a desktop program would show the user (events outside
    // service mode, messages of failed switches go to `err`); `in` answers
    // the uninstall question.
    CServiceHost(std::istream& in, std::ostream& out, std::ostream& err);
    CServiceHost(const CServiceHost&) = delete;
    CServiceHost& operator=(const CServiceHost&) = delete;

    bool IsServiceMode() const { return m_serviceMode; }
    void SetServiceMode(bool on) { m_serviceMode = on; }
    // Whether the uninstall question may be asked (standard input is a
    // terminal, unless set otherwise).
    void SetInteractive(bool on) { m_interactive = on; }

    // Message 100 to 103 or 110, with %1 replaced by `text`: to the system log
    // in service mode, otherwise one line on the output stream.
    void LogEvent(int id, EventType type, const std::string& text = "");
    // The formatted text of an event ("" for an unknown id).
    static std::string FormatEvent(int id, const std::string& text);

    // Where the unit file goes: $VANTRELL_UNIT_DIR, else /etc/systemd/system.
    static std::string UnitFolder();
    // The unit that runs `executable` -Service with `programFolder` as its
    // program folder, from the template data/systemd/vantrell.service.in (the
    // package's unit is made from it too). Both are quoted for systemd; false
    // when either holds a character a unit file cannot carry (a line break).
    static bool MakeUnitText(const std::string& executable, const std::string& programFolder, std::string& text);

    // Whether the service is installed: our unit file is in the unit folder.
    static bool IsServiceInstalled();

    // The switches. Each returns 0 or kGenericFailure.
    // Writes the unit (replacing one that exists) and, when systemd runs and
    // the unit folder is its own, reloads systemd and enables the unit.
    uint32_t RegisterService();
    // Stops, disables and deletes the unit when it exists.
    uint32_t UnregisterService();
    // Removes the unit, then asks on a terminal whether the machine settings
    // should go too. Always 0.
    uint32_t UninstallServer();

    // Runs the daemon in the foreground: the headless main loop until SIGTERM
    // or SIGINT, with the server started after the loop is ready and stopped
    // before returning. Reports READY=1 with the server's ReadyStatus as
    // STATUS=, and STOPPING=1, to systemd when it started us with a notify
    // socket. Returns the process exit status.
    // The stop signals must already be blocked in every thread (see
    // BlockStopSignals).
    int RunDaemon(IServerHost& server);

    // Blocks the signals the daemon takes through its watcher. Call first
    // thing in main, before any thread exists, so that every thread inherits
    // the mask.
    static void BlockStopSignals();
    // Raises the soft limit of open descriptors to the hard one. Every
    // connection holds its socket and a few event descriptors, and a
    // transfer its data socket and file: the usual soft limit of 1024 (also
    // what systemd gives a service) would end the server at a few hundred
    // connections, below its own connection limit. The server waits with
    // poll and epoll, not select, so descriptors above 1023 are safe. Call first
    // thing in main.
    static void RaiseOpenFileLimit();

    // Runs the action of a parsed command line (install, removal, usage or
    // version on the output stream; an unknown switch with the usage on the
    // error stream and status kBadSwitchStatus), or returns -1 when the
    // command line asks the program to run.
    int RunSwitch(const CCommandLine& commandLine);

private:
    // Runs systemctl with the given arguments; its exit status (-1 when it
    // could not be started).
    static int Systemctl(const char* verb, const char* unit = nullptr);
    // Whether systemctl should be told about unit changes.
    static bool ManagesRealSystemd();
    void Fail(const std::string& message);

    std::istream& m_in;
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_serviceMode = false;
    bool m_interactive;
};
