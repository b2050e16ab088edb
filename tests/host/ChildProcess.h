// Runs the project's executables as child processes for the host tests:
// extra environment, standard input from a text, standard output and error
// captured in files of a sandbox, a bounded wait for the end; and a stand-in
// for systemd's notify socket to learn when a daemon is ready.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Sandbox.h"

// Who listens on a TCP port of this machine, from /proc: kListenerNone,
// kListenerOther (another process: tests running side by side were handed
// the same free port), or kListenerProcess (a socket of process `pid`).
// Addresses: 127.0.0.1 and 0.0.0.0. Reading /proc makes no connection.
enum ListenerOwner { kListenerNone, kListenerOther, kListenerProcess };
inline ListenerOwner ListenerOf(unsigned port, pid_t pid) {
    char loopback[32], any[32];
    std::snprintf(loopback, sizeof(loopback), "0100007F:%04X", port);
    std::snprintf(any, sizeof(any), "00000000:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if ((local == loopback || local == any) && state == "0A") inodes.push_back("socket:[" + inode + "]");
    }
    if (inodes.empty()) return kListenerNone;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        const std::string link = std::filesystem::read_symlink(entry.path(), unreadable).string();
        for (const std::string& inode : inodes)
            if (link == inode) return kListenerProcess;
    }
    return kListenerOther;
}

// Settings for a daemon started by a test: no WAN address detection (tests
// never reach beyond loopback) and interfaces listening on ports the system
// chooses, never port 21; with `anyServicePort` the administration service
// too. The daemon reports the ports it bound (its log, its READY=1 status).
inline void PrepareQuietHome(const CSandbox& home, bool anyServicePort = false) {
    home.Write("registry/machine.reg",
               std::string("Vantrell Settings Store 1\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\Settings]\n"
               "\"AutoDetectWAN\"=dword:00000000\n") +
               (anyServicePort ? "\"SOAPPort\"=dword:00000000\n" : "") +
               "[HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server\\Default]\n"
               "\"ListenPort\"=dword:00000000\n");
}

// The port that a daemon's status ("Listening on 127.0.0.1 port 40123, ...",
// as its log line and its READY=1 report give it) names for `address`; 0
// when it names none.
inline unsigned ListeningPortIn(const std::string& status, const std::string& address) {
    const std::string marker = address + " port ";
    for (size_t at = status.find(marker); at != std::string::npos; at = status.find(marker, at + 1)) {
        // The whole address, not the end of a longer one.
        if (at > 0 && status[at - 1] != ' ') continue;
        size_t digits = at + marker.size();
        unsigned port = 0;
        while (digits < status.size() && status[digits] >= '0' && status[digits] <= '9' && port <= 65535)
            port = port * 10 + static_cast<unsigned>(status[digits++] - '0');
        if (port > 0 && port <= 65535) return port;
    }
    return 0;
}

// The build folder's executable `name`: $VANTRELL_BINARY_DIR when set,
// otherwise the folder above the test executable's ("build/tests/..").
inline std::string BuiltExecutable(const std::string& name) {
    if (const char* dir = std::getenv("VANTRELL_BINARY_DIR"); dir && *dir) return std::string(dir) + "/" + name;
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    for (int up = 0; up < 2 && path.rfind('/') != std::string::npos; ++up) path.erase(path.rfind('/'));
    return path + "/" + name;
}

class CChildProcess {
public:
    // Starts `program` with `args`; `env` is added to (or overrides) this
    // process's environment. Output goes to files named `tag`.out / .err in
    // `sandbox`.
    CChildProcess(const CSandbox& sandbox, const std::string& tag, const std::string& program,
                  const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                  const std::string& input = "")
        : m_outPath(sandbox.File(tag + ".out")), m_errPath(sandbox.File(tag + ".err")) {
        const std::string inPath = sandbox.File(tag + ".in");
        { std::ofstream(inPath, std::ios::binary) << input; }
        std::vector<std::string> argStrings{program};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::map<std::string, std::string> fullEnv;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            auto eq = entry.find('=');
            if (eq != std::string::npos) fullEnv[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : env) fullEnv[name] = value;
        std::vector<std::string> envStrings;
        for (const auto& [name, value] : fullEnv) envStrings.push_back(name + "=" + value);
        // Everything the child needs is prepared before fork: only
        // async-signal-safe calls run between fork and exec.
        std::vector<char*> argv, envp;
        for (auto& s : argStrings) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto& s : envStrings) envp.push_back(s.data());
        envp.push_back(nullptr);
        int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        m_pid = ::fork();
        if (m_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(err);
    }
    ~CChildProcess() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const { ::kill(m_pid, signal); }

    // Waits up to `timeout` for the end. True when it ended; ExitCode() is
    // then its exit status (-1 when a signal ended it).
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (m_reaped) return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_reaped = true;
                m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    int ExitCode() const { return m_exitCode; }
    std::string Out() const { return ReadAll(m_outPath); }
    std::string Err() const { return ReadAll(m_errPath); }

private:
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_outPath;
    std::string m_errPath;
    pid_t m_pid = -1;
    bool m_reaped = false;
    int m_exitCode = -1;
};

// A datagram socket standing in for systemd's notify socket.
class CNotifySocket {
public:
    explicit CNotifySocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        m_bound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~CNotifySocket() { ::close(m_fd); }
    bool Bound() const { return m_bound; }
    // Messages received until one holds `text` or the time-out passes; that
    // message goes to `message` when given.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                 std::string* message = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_fd, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
            if (n <= 0) continue;
            const std::string received(buffer, static_cast<size_t>(n));
            if (received.find(text) == std::string::npos) continue;
            if (message) *message = received;
            return true;
        }
        return false;
    }

private:
    std::string m_path;
    int m_fd;
    bool m_bound;
};
