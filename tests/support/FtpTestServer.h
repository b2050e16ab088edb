// An in-process FTP server for tests: a loopback listener whose accepted
// connections each run a real CUIThread with a CUser, as the controller
// starts them.
//
// The fixture owns a temporary program folder (VANTRELL_HOME) with logging
// configured into it ("Log/vantrell.log"), test accounts whose directories lie
// below "<sandbox>/ftp", test values in the process-wide settings, and a main
// loop thread that receives the connections' messages through the command
// queue and records them. With `tls` set it also creates a self-signed
// certificate and initialises the process TLS context. Stop (or the
// destructor) ends every connection, restores the settings and clears the
// accounts, the failed-login records and the block list it used.
//
// The process-wide instances (settings, accounts, command queue, logging,
// TLS context) allow one fixture at a time. Construct, use and destroy it on
// one test thread; the accessors may be called while connections run.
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
#include "platform/Event.h"
#include "platform/posix/HeadlessMainLoop.h"
#include "support/Sandbox.h"

class CUIThread;

struct FtpTestServerOptions {
    std::string address = "127.0.0.1";  // or "::1"
    bool requiresSecureControl = false;
    bool requiresSecureData = false;
    bool dontUseExternalIPForLocal = true;
    std::string passiveAddress;
    // Initialise the process TLS context with a fresh self-signed certificate.
    bool tls = false;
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

    // Whether the listener is up (and TLS initialised when asked for).
    bool Started() const { return m_started; }
    unsigned Port() const { return m_port; }
    const std::string& Address() const { return m_options.address; }
    const CSandbox& Sandbox() const { return m_sandbox; }
    // "<sandbox>/ftp", the parent of every account directory.
    std::string FtpRoot() const { return m_sandbox.File("ftp"); }

    // Whether this machine can listen on ::1.
    static bool IPv6Available();

    // Stores an account in the process-wide list (replacing one of the same
    // name) / reads one back.
    void AddAccount(const UserProfile& profile);
    bool GetAccount(const std::string& name, UserProfile& profile) const;

    // Copies of the messages posted to the main thread, in arrival order.
    std::vector<std::shared_ptr<CComMsg>> Messages() const;
    // Waits until a message satisfies `predicate`.
    bool WaitForMessage(const std::function<bool(const CComMsg&)>& predicate, int timeoutMs = 5000) const;
    // The lines that reached the log callback so far.
    std::vector<FtpTestLogLine> LogLines() const;
    bool WaitForLog(const std::function<bool(const FtpTestLogLine&)>& predicate, int timeoutMs = 5000) const;
    // The log file's content ("%p [%x] %m" lines).
    std::string LogFile() const;

    // Connection threads that have not ended yet.
    size_t LiveConnections() const;
    bool WaitForNoConnections(int timeoutMs = 5000) const;

    // Ends everything; the destructor calls it.
    void Stop();

private:
    void AcceptLoop();
    void ReapEnded();
    void OnMessage(CComMsg& message);
    void InstallAccounts();

    FtpTestServerOptions m_options;
    CSandbox m_sandbox;
    std::unique_ptr<CScopedEnv> m_home;
    std::string m_previousDirectory;
    std::unique_ptr<CSettings> m_savedSettings;

    int m_listenFd = -1;
    unsigned m_port = 0;
    bool m_started = false;
    bool m_stopped = false;
    CEvent m_stopAccepting;
    std::thread m_acceptThread;
    int32_t m_nextConnectionId = 1;

    mutable std::mutex m_threadsLock;
    std::vector<std::unique_ptr<CUIThread>> m_threads;

    std::unique_ptr<CHeadlessMainLoop> m_loop;
    std::thread m_mainThread;

    mutable std::mutex m_recordLock;
    mutable std::condition_variable m_recorded;
    std::vector<std::shared_ptr<CComMsg>> m_messages;
};
