// The running FTP server as a whole: start and stop, the connection threads,
// the housekeeping timer, statistics, and the operations the administration
// service and the console call.
//
// One CServer per process (GetServer). All of its state is changed on the
// main thread: Initialize, StartServer, StopServer, Cleanup, the command-queue
// handler (HandleServerMessage) and the timer all run there. The listener and
// the connection threads reach it only through the command queue. The
// administration thread calls the account operations (which hold the accounts
// lock) and reads the connection registry through GetConnectedUserList and
// TerminateConnection (under the registry lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ServerImpl.h"
#include "core/Statistics.h"

class CComMsg;
class CIPAddress;
class CInsertUserMsg;
class CInterfaceMsg;
class CListenerThread;
class CNewWANAddressMsg;
class CUIThread;
class IMainLoop;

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
    // Sent to a connection that has not logged in within LoginTimeout.
    static constexpr const char* kLoginTimeoutReply = "421 Login time-out, closing control connection.\r\n";

    CServer();
    ~CServer() override;
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // Prepares the server on the calling (main) thread with its main loop:
    // converts an old block list, loads the settings, binds the command
    // queue, creates the process-wide instances, prepares system accounts
    // when enabled and starts the listener thread. Logging is configured by
    // the process entry before. False (logged) when the server cannot run.
    bool Initialize(IMainLoop& loop);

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

    // The command-queue handler (main thread).
    void HandleServerMessage(const CComMsg& message);
    // Interface commands forwarded to the listener thread.
    void AddNewInterface(const CInterfaceMsg& record);
    void RemoveInterface(const CInterfaceMsg& record);
    void SetNewWANIP(const CNewWANAddressMsg& message);
    // Rebuilds the TLS context (after a new certificate). Whether TLS is up.
    int ReInitializeSSL();
    // One housekeeping tick (the timer calls it every 2 s; tests may call it).
    void HousekeepingTick();

    // Statistics (main thread).
    CStatistics& Statistics() { return *m_statistics; }
    int64_t GetStatistic(int number) const { return m_statistics->GetStatistic(number); }

    // Live connections (for tests and the console).
    size_t GetConnectionCount() const;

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
    int64_t m_lastRefresh = 0;
    int64_t m_lastResolve = 0;
};

// The process-wide server, created on first use.
CServer& GetServer();
