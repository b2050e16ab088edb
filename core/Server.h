// The running FTP server as a whole: start and stop, the connection threads,
// the housekeeping timer, statistics, and the operations the administration
// service and the console call.
//
// One CServer per process (GetServer; the process entry destroys it with
// DeleteServer before the other process-wide instances). The layer that
// serves the connections is handed in from above (SetConnectionLayer). All of
// its state is changed on the main thread: Initialize, StartServer, StopServer, Cleanup, the command-queue
// handler (HandleServerMessage) and the timer all run there. The listener and
// the connection threads reach it only through the command queue. The
// administration thread calls the account operations (which hold the accounts
// lock) and reads the connection registry through GetConnectedUserList and
// TerminateConnection (under the registry lock); its interface operations
// hand the work to the listener thread and wait for it, and its restart runs
// on the main thread while the administration thread waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ServerImpl.h"
#include "core/Statistics.h"
#include "core/XProgress.h"

class CComMsg;
class CIPAddress;
class CInsertUserMsg;
class CInterfaceMsg;
class CListenerThread;
class CNewWANAddressMsg;
class CUIThread;
class IConnectionLayer;
class IMainLoop;

// How the server is started. The daemon takes the defaults; an embedder or a
// test names its own program folder and where to listen.
struct CServerStartOptions {
    // The program folder (stores, accounts, block list, statistics); it
    // becomes the process's program folder. Empty: the process's own.
    std::string programFolder;
    // The addresses to listen on, in place of the machine's discovered
    // addresses and the user-specified ones; they are not refreshed while
    // the server runs. Empty: those.
    std::vector<std::string> interfaceAddresses;
    // The port every interface listens on in place of its stored ListenPort
    // (the stored value stays); 0 lets the system choose. -1: the stored one.
    int32_t listenPort = -1;
};

// One interface that listens, with the port its socket is bound to.
struct CListeningPort {
    int32_t interfaceId = -1;
    std::string address;
    unsigned port = 0;
    unsigned implicitTlsPort = 0;  // 0: the interface has no implicit TLS port open
};

class CServer : public CServerImpl {
public:
    // How long a connection thread may take to end when asked.
    static constexpr int kStopWaitMs = 30000;
    static constexpr int kReapWaitMs = 60000;
    // Housekeeping timer period and the intervals of its slower steps.
    static constexpr int kTimerMs = 2000;
    static constexpr int kRefreshSeconds = 30;
    static constexpr int kResolveSeconds = 300;
    // How long a connection asked to end before login has to do so itself.
    static constexpr int kEndRequestWaitMs = 10000;
    // How long the interface operations wait for the listener thread, and a
    // restart's caller for the restart (connections may take kStopWaitMs
    // each to end).
    static constexpr int kInterfaceWaitMs = 30000;
    static constexpr int kRestartWaitMs = 180000;
    // Sent to a connection that has not logged in within LoginTimeout.
    static constexpr const char* kLoginTimeoutReply = "421 Login time-out, closing control connection.\r\n";

    CServer();
    ~CServer() override;
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // The layer that builds the connection objects (not owned; it must
    // outlive the server's run). Set before StartServer; without one every
    // accepted connection is closed at once.
    void SetConnectionLayer(IConnectionLayer* layer) { m_connectionLayer = layer; }
    // Sees every message the main thread handles, after the controller (the
    // console's lists and tests follow the connections this way). Set before
    // Initialize; main thread.
    using MessageObserver = std::function<void(const CComMsg& message)>;
    void SetMessageObserver(MessageObserver observer) { m_observer = std::move(observer); }

    // Prepares the server on the calling (main) thread with its main loop:
    // converts an old block list, loads the settings, binds the command
    // queue, creates the process-wide instances, prepares system accounts
    // when enabled and starts the listener thread. Logging is configured by
    // the process entry before. False (logged) when the server cannot run.
    bool Initialize(IMainLoop& loop, const CServerStartOptions& options = {});

    // CServerImpl.
    int IsServerStarted() override { return m_started ? 1 : 0; }
    std::string GetProgramDirectory() override { return m_programFolder; }
    std::string GetHostName() override;
    void Cleanup() override;
    int StartServer() override;
    void StopServer() override;
    void InitializeInterface(int32_t interfaceId) override;
    void CleanupInterface(int32_t interfaceId) override;
    void DisconnectInterfaceConnections(int32_t interfaceId) override;
    void DisconnectConnection(int32_t connectionId) override;
    // The accounts and the block list are saved as they change (the loads
    // name the files as the lists' stores, Cleanup takes them back); these
    // saves write the whole list again, through the same writer as the
    // changes, at stop and when a console editor closes.
    void SaveProfiles() override;
    void SaveBlockList() override;
    void LoadProfiles() override;
    void LoadBlockList() override;
    void SaveProfileAndBlockList() override;
    void LoadProfileAndBlockList() override;
    int AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins,
                int simpleDirectories, int disabled) override;
    int DeleteUser(const std::string& name) override;
    int AddRoot(const std::string& user, const std::string& name, const std::string& path,
                uint32_t permissions) override;
    int DeleteRoot(const std::string& user, const std::string& name) override;
    int GetUserList(std::vector<std::string>& names) override;
    int GetConnectedUserList(std::vector<CConnectedUser>& users) override;
    int GetUserInformation(const std::string& name, UserProfile& profile) override;
    int TerminateConnection(int32_t connectionId) override;
    int ChangePassword(const std::string& user, const std::string& oldPassword,
                       const std::string& newPassword) override;
    int RenameUser(const std::string& oldName, const std::string& newName) override;
    std::vector<CInterfaceState> GetInterfaceStates() override;
    bool ApplyInterface(const CInterfaceMsg& record) override;
    bool DeleteInterface(const CInterfaceMsg& record) override;
    void ApplyChangedSettings(const CSettings& before, const CSettings& after) override;
    // From another thread the restart is handed to the main thread, and the
    // caller waits for it at most kRestartWaitMs.
    void RestartServer() override;
    bool GetStatisticsView(CStatisticsView& view) override;
    bool GetStatisticsReport(std::string& html) override;

    // The command-queue handler (main thread).
    void HandleServerMessage(const CComMsg& message);
    // Interface commands forwarded to the listener thread; false (logged)
    // when the command could not be queued.
    bool AddNewInterface(const CInterfaceMsg& record);
    bool RemoveInterface(const CInterfaceMsg& record);
    void SetNewWANIP(const CNewWANAddressMsg& message);
    // Rebuilds the TLS context (after a new certificate). Whether TLS is up.
    int ReInitializeSSL();
    // One housekeeping tick (the timer calls it every 2 s; tests may call it).
    void HousekeepingTick();

    // Statistics (main thread).
    CStatistics& Statistics() { return *m_statistics; }
    int64_t GetStatistic(int number) const override { return m_statistics->GetStatistic(number); }

    // The console's transfer-rate meters, one for all downloads and one for
    // all uploads, and the rates it shows for each direction. The console
    // feeds and reads them on the main thread, the only one that touches
    // them, so they take no lock.
    CXProgress& GetDownloadMeter() { return m_downloadMeter; }
    CXProgress& GetUploadMeter() { return m_uploadMeter; }
    uint64_t GetDownloadRate() const { return m_downloadRate; }
    uint64_t GetUploadRate() const { return m_uploadRate; }
    void SetDownloadRate(uint64_t bytesPerSecond) { m_downloadRate = bytesPerSecond; }
    void SetUploadRate(uint64_t bytesPerSecond) { m_uploadRate = bytesPerSecond; }
    // Called with a CTimerMsg at the end of every housekeeping tick, on the
    // main thread (the console refreshes its rates and status with it). While
    // one is set the timer runs whenever the server does, even with the idle
    // and login time-outs off. Set before StartServer; null: none.
    using TimerCallback = std::function<void(const CComMsg& message)>;
    void SetTimerCallback(TimerCallback callback) { m_timerCallback = std::move(callback); }

    // Live connections (for tests and the console).
    size_t GetConnectionCount() const;

    // Blocks a client's address for good (the console's "Block Address"):
    // under BlockListLock, when no entry matches it and the list is
    // deny-listed, a permanent single entry for it is added and saved before
    // this returns; an allow-listed list is left as it is. True when an entry
    // was added.
    bool BlockAddress(const std::string& address);

    // Waits until the listener thread has carried out every command queued
    // to it so far: after StartServer, until each interface listens or has
    // failed to. False when it did not within `waitMs` (-1: no limit) or no
    // listener thread runs. Any thread but the listener's.
    bool WaitForInterfaces(int waitMs);
    // The interfaces that listen now, in collection order, with their bound
    // ports (the ports the system chose for ListenPort 0). Any thread.
    std::vector<CListeningPort> GetListeningPorts() const;

private:
    struct CConnection {
        std::unique_ptr<CUIThread> thread;
        std::string userName;
        std::string clientAddress;
    };

    bool NewConnection(const CInsertUserMsg& message);
    // Ends a connection thread: asks it to stop and waits; past the wait its
    // sockets are shut down and the object is kept until the thread has ended.
    bool WaitForThreadShutdown(std::unique_ptr<CUIThread> thread, int waitMs);
    bool WaitForListenerThreadStartup(int waitMs);
    void StopListenerThread();
    void InitializeInterfaces();
    void CleanupInterfaces();
    // The tick's own steps: time-outs, refreshes, reaping.
    void HousekeepingSteps();
    void CheckForIdle(int64_t now);
    // Ends the connections that have not logged in within LoginTimeout.
    void CheckForLoginTimeout();
    // Ends every connection from `address` that is not logged in (its
    // failed logins have just got it blocked).
    void EndConnectionsNotLoggedIn(const CIPAddress& address);
    void RefreshInterfaces();
    void ResolvePASVFromDNS();
    void ReapEndedThreads();
    void InitializeTls();
    // Takes one connection out of the registry (main thread).
    std::unique_ptr<CUIThread> TakeConnection(int32_t connectionId);

    IConnectionLayer* m_connectionLayer = nullptr;
    MessageObserver m_observer;
    TimerCallback m_timerCallback;
    CXProgress m_downloadMeter;
    CXProgress m_uploadMeter;
    uint64_t m_downloadRate = 0;
    uint64_t m_uploadRate = 0;
    CServerStartOptions m_options;
    std::string m_programFolder;
    std::string m_settingsPath;
    std::string m_blockListFile;
    std::string m_usersFile;
    IMainLoop* m_loop = nullptr;
    std::thread::id m_mainThread;
    std::unique_ptr<CListenerThread> m_listener;
    std::unique_ptr<CStatistics> m_statistics;

    // The connection registry. Changed on the main thread only; the lock
    // makes the administration thread's reads safe.
    mutable std::mutex m_registryLock;
    std::map<int32_t, CConnection> m_connections;
    // Threads that did not end when told to; deleted once they have.
    std::vector<std::unique_ptr<CUIThread>> m_lingering;

    std::string m_hostName;
    std::atomic<bool> m_started{false};
    bool m_initialized = false;
    // A restart is under way: the administration service is left running.
    bool m_restarting = false;
    // A restart has been handed to the main thread and has not ended.
    std::atomic<bool> m_restartPending{false};
    int64_t m_lastRefresh = 0;
    int64_t m_lastResolve = 0;
};

// The process-wide server, created on first use.
CServer& GetServer();
// Destroys the process-wide server (it stops and cleans up first); the next
// GetServer makes a new one. Main thread, at the end of a run.
void DeleteServer();
