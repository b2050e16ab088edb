// The real FTP server in-process for tests: CServer started through the
// process entry's own run (host/ServerRun.h) on a temporary program folder,
// listening on one loopback address on a port the system chooses.
//
// Before the server starts, the fixture writes its test values into the
// folder's settings store (welcome and goodbye texts, FXP and reserved ports
// refused, no WAN detection, no system accounts, the interface's security
// and passive-mode values), its test accounts into "users.pro" (directories
// below "<sandbox>/ftp") and its logging configuration ("Log/vantrell.log").
// With `tls` set it also creates a self-signed certificate and turns TLS on.
// The server runs on a main-loop thread of the fixture; the fixture records
// every message that thread handles and every log line. Stop (or the
// destructor) stops the server and destroys the process-wide instances, so
// the next fixture starts afresh. Connection ids start at 0.
//
// One fixture at a time (the instances are process-wide). Construct, use and
// destroy it on one test thread; the accessors may be called while
// connections run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts/Profiles.h"
#include "core/ComMsg.h"
#include "core/Settings.h"
#include "support/Sandbox.h"

class CHeadlessMainLoop;

struct FtpTestServerOptions {
    std::string address = "127.0.0.1";  // or "::1"
    bool requiresSecureControl = false;
    bool requiresSecureData = false;
    bool dontUseExternalIPForLocal = true;
    std::string passiveAddress;
    // Initialise the process TLS context with a fresh self-signed certificate.
    bool tls = false;
    // Also listen for implicit TLS, on a port the system chooses
    // (ImplicitPort()).
    bool implicitTls = false;
    std::string welcome = "220-Vantrell test server\r\n220 Ready\r\n";
    std::string goodbye = "221 Goodbye\r\n";
};

// One line that reached the log callback.
struct FtpTestLogLine {
    int32_t category;      // CLogInfoMsg category
    int32_t connectionId;  // -1 for none
    std::string text;
};

class CFtpTestServer {
public:
    // The standard accounts.
    static constexpr const char* kUser = "alice";  // multi-root: pub, Incoming
    static constexpr const char* kPassword = "secret";
    static constexpr const char* kSingleUser = "sam";  // single-root: <sandbox>/ftp
    static constexpr const char* kSinglePassword = "s4m";
    static constexpr const char* kAnonymous = "anonymous";  // anonymous, single-root: pub
    static constexpr const char* kDisabled = "dora";        // disabled, password "secret"

    explicit CFtpTestServer(FtpTestServerOptions options = {});
    ~CFtpTestServer();
    CFtpTestServer(const CFtpTestServer&) = delete;
    CFtpTestServer& operator=(const CFtpTestServer&) = delete;

    // Whether the server listens (and TLS is initialised when asked for).
    bool Started() const { return m_started; }
    unsigned Port() const { return m_port; }
    // The implicit TLS port; 0 when not asked for or not open.
    unsigned ImplicitPort() const { return m_implicitPort; }
    const std::string& Address() const { return m_options.address; }
    const CSandbox& Sandbox() const { return m_sandbox; }
    // "<sandbox>/ftp", the parent of every account directory.
    std::string FtpRoot() const { return m_sandbox.File("ftp"); }

    // Whether this machine can listen on ::1.
    static bool IPv6Available();

    // Stores an account in the running server's list (replacing one of the
    // same name) / reads one back.
    void AddAccount(const UserProfile& profile);
    bool GetAccount(const std::string& name, UserProfile& profile) const;

    // Copies of the messages the main thread handled, in arrival order.
    std::vector<std::shared_ptr<CComMsg>> Messages() const;
    // Waits until a message satisfies `predicate`.
    bool WaitForMessage(const std::function<bool(const CComMsg&)>& predicate, int timeoutMs = 5000) const;
    // The lines that reached the log callback so far.
    std::vector<FtpTestLogLine> LogLines() const;
    bool WaitForLog(const std::function<bool(const FtpTestLogLine&)>& predicate, int timeoutMs = 5000) const;
    // The log file's content ("%p [%x] %m" lines).
    std::string LogFile() const;

    // Connections the server has not reaped yet.
    size_t LiveConnections() const;
    bool WaitForNoConnections(int timeoutMs = 5000) const;

    // Ends everything; the destructor calls it.
    void Stop();

private:
    // The main thread's whole life: instances, start, loop, stop.
    void Run();
    // Before the start: the test values into the store, the accounts into
    // the users file. False when the certificate could not be made.
    bool Prepare();
    void InstallAccounts();
    void Record(const CComMsg& message);
    void Ready(bool started, unsigned port);

    FtpTestServerOptions m_options;
    CSandbox m_sandbox;

    std::thread m_mainThread;
    mutable std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    bool m_ready = false;                 // guarded by m_stateLock
    bool m_quit = false;                  // guarded by m_stateLock
    CHeadlessMainLoop* m_loop = nullptr;  // guarded by m_stateLock; lives on the main thread
    bool m_started = false;
    bool m_stopped = false;
    unsigned m_port = 0;
    unsigned m_implicitPort = 0;

    mutable std::mutex m_recordLock;
    mutable std::condition_variable m_recorded;
    std::vector<std::shared_ptr<CComMsg>> m_messages;
};
