/*
 * Controls the FTP server as one process-wide object. Initialize prepares the program folder,
 * settings, command queue and listener thread. StartServer loads settings, TLS, accounts and the
 * block list, asks the listener to open the interfaces and arms the housekeeping timer; StopServer
 * undoes this and ends every connection thread. Listener and connection threads report through
 * CComMsg messages that HandleServerMessage handles on the main thread, registering each
 * connection's CUIThread in m_connections under m_registryLock. Stops and restarts asked for from
 * other threads are moved onto the main loop as one-shot timers, and threads that do not end in
 * time are parked in m_lingering rather than freed.
 */
#include "core/Server.h"

#include <netdb.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "accounts/AccountOperations.h"
#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/UpgradeConverter.h"
#include "core/AdminService.h"
#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/ConnectionLayer.h"
#include "core/Interfaces.h"
#include "core/Listener.h"
#include "core/ListenerThread.h"
#include "core/Settings.h"
#include "core/SystemInfo.h"
#include "core/UIThread.h"
#include "platform/Log.h"
#include "net/BlockingSocket.h"
#include "net/Interfaces.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace {

// The process-wide server (GetServer, DeleteServer).
std::mutex g_serverLock;
CServer* g_server = nullptr;  // guarded by g_serverLock

}  // namespace

// The first call creates the server under the lock, and later calls return the same object until
// DeleteServer runs. After DeleteServer the next call creates a new server.
CServer& GetServer() {
    std::lock_guard<std::mutex> guard(g_serverLock);
    if (!g_server) g_server = new CServer();
    return *g_server;
}

// The pointer is detached under the lock but deleted outside it. The destructor, which stops the
// server and waits for threads, therefore does not hold g_serverLock, and a GetServer call
// meanwhile gets a new server.
void DeleteServer() {
    CServer* server;
    {
        std::lock_guard<std::mutex> guard(g_serverLock);
        server = g_server;
        g_server = nullptr;
    }
    delete server;
}

CServer::CServer() = default;

CServer::~CServer() {
    // StopServer ends connections and saves the lists while the listener thread still exists;
    // Cleanup then stops that thread.
    StopServer();
    Cleanup();
}

bool CServer::Initialize(IMainLoop& loop, const CServerStartOptions& options) {
    // Once initialized, later calls do nothing. A failed call leaves m_initialized false, so the
    // next call repeats every step. The program folder is set before any path is built or the
    // settings are loaded.
    if (m_initialized) return true;
    m_options = options;
    // Everything that reads the program folder (the settings store above
    // all) must see the same one as the server.
    if (!options.programFolder.empty()) platform::SetProgramFolder(options.programFolder);
    m_programFolder = platform::GetProgramFolder();
    m_settingsPath = kSettingsPath;
    m_blockListFile = platform::JoinPath(m_programFolder, "blockList.xml");
    m_usersFile = platform::JoinPath(m_programFolder, "users.pro");
    m_loop = &loop;
    m_mainThread = std::this_thread::get_id();
    m_statistics = std::make_unique<CStatistics>(m_programFolder);

    CUpgradeConverter::checkIPBlockListForUpgrades(platform::JoinPath(m_programFolder, "block.lst"), m_blockListFile);
    GetSettings()->Load(m_settingsPath);

    // Messages posted from other threads arrive through the loop; those of
    // the main thread itself are handed over directly by the queue.
    loop.SetMessageHandler([this](CComMsg& message) { HandleServerMessage(message); });
    if (!GetCommandQueue()->Initialize(&loop, std::this_thread::get_id(),
                                      [this](const CComMsg& message) { HandleServerMessage(message); })) {
        VLOG_ERROR("Server", "Unable to initialize the Command Queue");
        return false;
    }
    CBlockingSocket::StartWinsock(0x0202);
    // These singletons are reached here, on the main thread, before the listener thread is started
    // below.
    GetInterfaces();
    CProfiles::GetInstance();
    CIPBlockList::GetInstance();
    CLoginFailureTracker::GetInstance();
    VLOG_SYSTEM("Server", "Running on " << GetSystemInfo().GetDescription() << ", "
                                        << GetSystemInfo().GetProcessorCount() << " processors");

    std::string controller;
    // The resolved domain is stored only when system authentication is enabled, a connection layer
    // is set and PrepareSystemAccounts succeeds; otherwise the setting stays as it was.
    if (GetSettings()->GetEnableNTAuthentication() && m_connectionLayer &&
        m_connectionLayer->PrepareSystemAccounts(GetSettings()->GetAuthenticationDomain(), controller)) {
        GetSettings()->SetResolvedAuthenticationDomain(platform::Widen(controller));
    }

    // Initialize fails unless the listener thread reports that it started, and m_initialized stays
    // false in that case.
    if (!WaitForListenerThreadStartup(-1)) {
        VLOG_ERROR("Server", "Listener thread initialization timed out");
        return false;
    }
    m_initialized = true;
    return true;
}

bool CServer::WaitForListenerThreadStartup(int waitMs) {
    // A listener already held counts as started. On a resume or start-up failure, the thread is
    // moved into m_listener only so that StopListenerThread can signal it and wait for it.
    if (m_listener) return true;
    auto listener = std::make_unique<CListenerThread>();
    listener->SetListenPlan(m_options.interfaceAddresses, m_options.listenPort);
    if (!listener->Create()) {
        VLOG_ERROR("Server", "Unable to initialize Listener thread");
        return false;
    }
    if (listener->Resume() != 1) {
        VLOG_ERROR("Server", "Unable to resume Listener thread");
        m_listener = std::move(listener);
        StopListenerThread();
        return false;
    }
    if (!listener->GetStartedEvent()->Wait(waitMs)) {
        VLOG_ERROR("Server", "Listener thread initialization timed out");
        m_listener = std::move(listener);
        StopListenerThread();
        return false;
    }
    m_listener = std::move(listener);
    return true;
}

void CServer::StopListenerThread() {
    if (!m_listener) return;
    // A thread that is no longer running is simply freed. One that does not exit within 60000 ms
    // is released instead of destroyed. Either way m_listener is empty afterwards.
    if (m_listener->IsRunning()) {
        m_listener->GetStopEvent()->Set();
        if (!m_listener->WaitForExit(60000)) {
            // The thread still uses its object; it cannot be freed.
            VLOG_ERROR("Server", "Unable to confirm shutdown of the Listener thread");
            (void)m_listener.release();
            return;
        }
    }
    m_listener.reset();
}

void CServer::InitializeTls() {
    // The settings are kept in locals so that their c_str pointers stay valid for the call. A
    // failure only logs, and the server runs without secure connections.
    const std::string certificate = GetSettings()->GetServerCertificate();
    const std::string key = GetSettings()->GetServerPrivateKey();
    const std::string password = GetSettings()->GetServerCertificatePassword();
    if (CBlockingSocket::InitializeSSL(certificate.c_str(), key.c_str(), password.c_str(), nullptr)) {
        VLOG_SYSTEM("Server", "TLS/SSL support initialized");
    } else {
        VLOG_ERROR("Server", "Unable to initialize TLS/SSL");
        VLOG_ERROR("Server", "Secure connections will be unavailable");
    }
    VLOG_SYSTEM("Server", "");
}

int CServer::StartServer() {
    // Returns 1 at once when already started and 0 before Initialize. The settings are reloaded on
    // every start, so values saved while stopped take effect. The tracker's limits are set before
    // the listener is asked to open interfaces. Profiles and the block list are loaded after that
    // request, which is only queued to the listener thread.
    if (m_started) return 1;
    if (!m_initialized) return 0;
    CSettings& settings = *GetSettings();
    settings.Load(m_settingsPath);

    if (settings.GetAllowSSL()) InitializeTls();
    if (IAdminService* admin = GetAdminService()) admin->Start(*this);

    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(settings.GetAllowAutoBlocking());
    tracker.SetBlockTime(settings.GetBlockTime());
    tracker.SetTimeBeforeReset(settings.GetTimeBeforeReset());
    tracker.SetFailedAttempLimit(settings.GetFailedAttempLimit());

    // Without a connection layer, or when it cannot load optimized sends, the start goes on and
    // only logs.
    if (settings.GetUseOptimizedSendFile() && (!m_connectionLayer || !m_connectionLayer->LoadOptimizedSend()))
        VLOG_ERROR("Server", "Unable to initialize efficient transfers");

    InitializeInterfaces();
    LoadProfileAndBlockList();
    m_statistics->CheckStatsFileVersion();
    m_statistics->OpenStatsFile();

    // The login time-out is our own limit, checked by the same timer: it
    // runs for it even where the idle check is switched off, and for the
    // console's rate display when it asked for the ticks.
    if (settings.GetUseTimeout() || settings.GetLoginTimeout() > 0 || m_timerCallback) {
        // Zero means not set yet: the first tick sets both stamps to its own time, so the first
        // refresh and DNS check come a full period after it. A timer that cannot be set only logs,
        // and the server still starts.
        m_lastRefresh = m_lastResolve = 0;
        if (!m_loop->SetTimer(kTimerMs, kTimerMs, [this] { HousekeepingTick(); }))
            VLOG_ERROR("Server", "SetWaitableTimer failed");
    }
    m_started = true;
    VLOG_SYSTEM("Server", "Vantrell FTP Server started");
    return 1;
}

void CServer::StopServer() {
    if (!m_started) return;
    // A caller on another thread returns before anything has stopped and gets no confirmation when
    // the stop runs.
    if (m_loop && std::this_thread::get_id() != m_mainThread) {
        // Asked from another thread (the administration service): the stop
        // runs on the main thread, which owns the controller's state, as a
        // one-shot timer (the stop cancels the timer anyway).
        m_loop->SetTimer(0, 0, [this] { StopServer(); });
        return;
    }
    m_started = false;
    // A restart asked for from another thread and not begun yet will not
    // come: its caller stops waiting.
    if (!m_restarting) m_restartPending = false;
    // A restart keeps the administration service: it asked for the restart
    // and waits for it.
    if (IAdminService* admin = GetAdminService(); admin && !m_restarting) admin->Stop();
    if (m_loop) m_loop->CancelTimer();
    m_statistics->CloseStatsFile();
    GetSettings()->Save(m_settingsPath);
    SaveProfileAndBlockList();
    CleanupInterfaces();

    // The registry is swapped out under the lock and waited on without it, so other threads that
    // read the registry are not blocked. Each connection is given up to kStopWaitMs in turn.
    std::map<int32_t, CConnection> connections;
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        connections.swap(m_connections);
    }
    for (auto& entry : connections) WaitForThreadShutdown(std::move(entry.second.thread), kStopWaitMs);
    // Connections still running after the first save may have changed an
    // account (SITE PSWD) or blocked an address; those changes were
    // confirmed to their clients and must not be lost.
    if (!connections.empty()) SaveProfileAndBlockList();

    // The listener's cleanup command is posted only after the connection threads have ended or
    // been parked.
    PostListenerCommand(CListenerThreadMsg::kCleanup, 0, "Unable to CleanupInterfaces() - QueueUserAPC failed");
    if (m_connectionLayer) m_connectionLayer->UnloadOptimizedSend();
    CBlockingSocket::ShutdownSSL();
    VLOG_SYSTEM("Server", "Vantrell FTP Server stopped");
}

void CServer::Cleanup() {
    // Does nothing before Initialize. Lingering connection threads are given up to 50 checks 100
    // ms apart, about 5 seconds, to end before any still running are released.
    if (!m_initialized) return;
    StopListenerThread();
    for (int i = 0; i < 50 && !m_lingering.empty(); ++i) {
        ReapEndedThreads();
        if (!m_lingering.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Threads that still run keep their objects: they are released, never
    // freed under a running thread.
    for (auto& thread : m_lingering) (void)thread.release();
    m_lingering.clear();
    m_statistics->CloseStatsFile();
    // The lists outlive this server (the next one loads them afresh): they no
    // longer save into its folder.
    {
        // A store path is cleared only while it still points at this server's file, so a list
        // already pointed elsewhere is left alone; each list is changed under its own lock.
        ProfilesLock lock;
        if (CProfiles::GetInstance().GetStorePath() == m_usersFile) CProfiles::GetInstance().SetStorePath("");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        if (CIPBlockList::GetInstance().GetStorePath() == m_blockListFile) CIPBlockList::GetInstance().SetStorePath("");
    }
    m_initialized = false;
}

int CServer::ReInitializeSSL() {
    // TLS is always shut down first. With TLS disallowed the result is 0 and secure connections
    // stay off; otherwise the result is what IsSSLInitialized reports after the new attempt.
    CBlockingSocket::ShutdownSSL();
    if (!GetSettings()->GetAllowSSL()) return 0;
    InitializeTls();
    return CBlockingSocket::IsSSLInitialized();
}

std::string CServer::GetHostName() {
    // The host name is copied under the lock because the main thread replaces it when a
    // CNewHostnameMsg arrives.
    std::lock_guard<std::mutex> guard(m_registryLock);
    return m_hostName;
}

// ---------------------------------------------------------------------------
// Interfaces

void CServer::InitializeInterfaces() {
    // These calls only queue a command for the listener thread; the interfaces change later, on
    // that thread.
    PostListenerCommand(CListenerThreadMsg::kStartAllInterfaces, 0,
                        "Unable to InitializeInterfaces() - QueueUserAPC failed");
}

void CServer::CleanupInterfaces() {
    PostListenerCommand(CListenerThreadMsg::kStopAllInterfaces, 0,
                        "Unable to CleanupInterfaces() - QueueUserAPC failed");
}

void CServer::InitializeInterface(int32_t interfaceId) {
    PostListenerCommand(CListenerThreadMsg::kStartInterface, interfaceId);
}

void CServer::CleanupInterface(int32_t interfaceId) {
    PostListenerCommand(CListenerThreadMsg::kStopInterface, interfaceId);
}

bool CServer::AddNewInterface(const CInterfaceMsg& record) {
    // True means only that the command was queued, not that the interface is in place.
    return PostListenerCommand(std::make_unique<CAddInterfaceMsg>(record),
                        "Unable to send AddNewInterface() - QueueUserAPC failed");
}

bool CServer::RemoveInterface(const CInterfaceMsg& record) {
    return PostListenerCommand(std::make_unique<CRemoveInterfaceMsg>(record),
                        "Unable to send RemoveInterface() - QueueUserAPC failed");
}

std::vector<CInterfaceState> CServer::GetInterfaceStates() {
    // Ports are read from the listeners present at this moment; an interface without a listener
    // keeps the state's default port.
    std::vector<CInterfaceState> states;
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) {
        const CInterface* entry = interfaces->GetAt(i);
        CInterfaceState state;
        state.record = entry->ToRecord();
        if (entry->listener) state.port = entry->listener->GetBoundPort();
        if (entry->implicitListener) state.implicitTlsPort = entry->implicitListener->GetBoundPort();
        states.push_back(std::move(state));
    }
    return states;
}

bool CServer::ApplyInterface(const CInterfaceMsg& record) {
    // A changed record leaves an open socket as it is: a new port is taken by
    // closing the socket first, so that the change opens it again.
    CInterfaceMsg current;
    // The stop is posted only when an existing, active interface stays active on a different port.
    // The add that follows then opens it on the new port, and since the listener runs commands in
    // order, the wait below covers both.
    if (record.interfaceId != -1 && GetInterfaces()->GetRecord(record.interfaceId, current) && current.active &&
        record.active && current.listenPort != record.listenPort &&
        !PostListenerCommand(CListenerThreadMsg::kStopInterface, record.interfaceId))
        return false;
    if (!AddNewInterface(record)) return false;
    if (!WaitForInterfaces(kInterfaceWaitMs)) {
        VLOG_ERROR("Server", "The listener thread did not change interface " << record.address.GetText() << " within "
                                                                              << kInterfaceWaitMs / 1000 << " seconds");
        return false;
    }
    // Saved now, not only when the server stops.
    CInterfaces* interfaces = GetInterfaces();
    {
        std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
        // The entry is looked up by address because a record with id -1 cannot be found by id. The
        // entry is saved while the interfaces' lock is held, so the pointer stays valid.
        const CInterface* entry = interfaces->FindByAddress(record.address.GetText());
        if (!entry) return false;
        CListenerThread::SaveInterfaceSettings(*entry);
    }
    CListenerThread::SaveUserSpecifiedInterfaces();
    return true;
}

bool CServer::DeleteInterface(const CInterfaceMsg& record) {
    // Success requires the id to be gone once the listener has run the removal. The list of
    // user-specified interfaces is saved even when the id is still there.
    if (!RemoveInterface(record)) return false;
    if (!WaitForInterfaces(kInterfaceWaitMs)) {
        VLOG_ERROR("Server", "The listener thread did not remove interface " << record.address.GetText() << " within "
                                                                              << kInterfaceWaitMs / 1000 << " seconds");
        return false;
    }
    CListenerThread::SaveUserSpecifiedInterfaces();
    return GetInterfaces()->Find(record.interfaceId) == nullptr;
}

void CServer::ApplyChangedSettings(const CSettings& before, const CSettings& after) {
    // Downloads through sendfile, or by copying.
    const bool sendFileBefore = before.GetUseOptimizedSendFile() != 0;
    const bool sendFileAfter = after.GetUseOptimizedSendFile() != 0;
    // The send mode is switched here only while started; a stopped server picks it up from the
    // settings in StartServer. The tracker values below are passed on only when they differ.
    if (m_started && m_connectionLayer && sendFileBefore != sendFileAfter) {
        if (!sendFileAfter) {
            m_connectionLayer->UnloadOptimizedSend();
        } else if (!m_connectionLayer->LoadOptimizedSend()) {
            VLOG_WARN("Server", "Unable initialize kernel transfer mode");
        }
    }
    // The automatic blocking's values, as the IP manager hands them over.
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    if (before.GetAllowAutoBlocking() != after.GetAllowAutoBlocking())
        tracker.SetAllowAutoBlocking(after.GetAllowAutoBlocking());
    if (before.GetFailedAttempLimit() != after.GetFailedAttempLimit())
        tracker.SetFailedAttempLimit(after.GetFailedAttempLimit());
    if (before.GetTimeBeforeReset() != after.GetTimeBeforeReset())
        tracker.SetTimeBeforeReset(after.GetTimeBeforeReset());
    if (before.GetBlockTime() != after.GetBlockTime()) tracker.SetBlockTime(after.GetBlockTime());
}

void CServer::RestartServer() {
    if (!m_loop) return;
    if (std::this_thread::get_id() != m_mainThread) {
        // The controller's state is the main thread's: the restart runs
        // there, as a one-shot timer (the stop cancels the timer, the start
        // sets its own).
        auto done = std::make_shared<CEvent>(false);
        // The flag is set before the timer, so that a StopServer the main thread runs first can
        // clear it and the timer then skips the restart.
        m_restartPending = true;
        if (!m_loop->SetTimer(0, 0, [this, done] {
                // A stop that came first has called the restart off.
                if (m_restartPending) RestartServer();
                m_restartPending = false;
                done->Set();
            })) {
            m_restartPending = false;
            VLOG_ERROR("Server", "Unable to restart the server: the main loop takes no timer");
            return;
        }
        // The caller polls in 100 ms steps up to kRestartWaitMs and stops early when the event
        // fires or the flag drops. A stop that cancelled the timer clears the flag, so the caller
        // returns without logging a time-out.
        int waited = 0;
        for (; waited < kRestartWaitMs && m_restartPending; waited += 100)
            if (done->Wait(100)) break;
        if (waited >= kRestartWaitMs)
            VLOG_ERROR("Server", "The server did not restart within " << kRestartWaitMs / 1000 << " seconds");
        return;
    }
    VLOG_SYSTEM("Server", "Restarting the server");
    // While m_restarting is set, StopServer keeps the administration service running and leaves
    // m_restartPending as it is.
    m_restarting = true;
    StopServer();
    Cleanup();
    // The saved loop and options are used again. A failure of either step leaves the server
    // stopped and is only logged.
    const bool started = Initialize(*m_loop, m_options) && StartServer() != 0;
    m_restarting = false;
    if (!started) {
        VLOG_ERROR("Server", "Unable to start server.");
    } else if (!WaitForInterfaces(kInterfaceWaitMs)) {
        VLOG_WARN("Server", "The interfaces did not start within " << kInterfaceWaitMs / 1000 << " seconds");
    }
}

void CServer::SetNewWANIP(const CNewWANAddressMsg& message) {
    PostListenerCommand(std::make_unique<CNewWANAddressMsg>(message), "Unable to set WAN Address - QueueUserAPC failed");
}

// ---------------------------------------------------------------------------
// Connections

void CServer::HandleServerMessage(const CComMsg& message) {
    switch (message.GetKind()) {
    case CInsertUserMsg::kKind: {
        const auto& insert = static_cast<const CInsertUserMsg&>(message);
        // Interface counts and statistics change only for a connection whose thread started. On
        // failure NewConnection has already closed the socket.
        if (NewConnection(insert)) {
            if (!GetInterfaces()->AdjustConnections(insert.interfaceId, +1))
                VLOG_ERROR("Server", "Error adding connection to interface: Unable to locate interface");
            m_statistics->AddStatistic(CStatistics::TotalConnections, 0);
            m_statistics->AddStatistic(CStatistics::CurrentConnections, 1);
        } else {
            // Never started: its client address gives the place back now.
            GetInterfaces()->ReleaseClient(insert.interfaceId, insert.GetConnectionId());
        }
        break;
    }
    case CRemoveUserMsg::kKind: {
        const auto& remove = static_cast<const CRemoveUserMsg&>(message);
        // The thread is taken out of the registry before the wait, so the wait runs without the
        // lock. The interface count and statistics drop even when the id was unknown.
        if (auto thread = TakeConnection(remove.GetConnectionId())) WaitForThreadShutdown(std::move(thread), kReapWaitMs);
        if (!GetInterfaces()->AdjustConnections(remove.interfaceId, -1))
            VLOG_ERROR("Server", "Error removing connection from interface: Unable to locate interface");
        GetInterfaces()->ReleaseClient(remove.interfaceId, remove.GetConnectionId());
        m_statistics->AddStatistic(CStatistics::CurrentConnections, -1);
        break;
    }
    case CModifyUserNameMsg::kKind: {
        const auto& name = static_cast<const CModifyUserNameMsg&>(message);
        std::lock_guard<std::mutex> guard(m_registryLock);
        auto it = m_connections.find(name.GetConnectionId());
        if (it != m_connections.end()) it->second.userName = name.userName;
        break;
    }
    case CModifyStatMsg::kKind: {
        const auto& stat = static_cast<const CModifyStatMsg&>(message);
        m_statistics->AddStatistic(stat.statistic, stat.amount);
        break;
    }
    case CAddressBlockedMsg::kKind:
        EndConnectionsNotLoggedIn(static_cast<const CAddressBlockedMsg&>(message).address);
        break;
    case CNewHostnameMsg::kKind: {
        std::lock_guard<std::mutex> guard(m_registryLock);
        // At most 79 characters of the new host name are kept.
        m_hostName = static_cast<const CNewHostnameMsg&>(message).hostName.substr(0, 79);
        break;
    }
    default: break;
    }
    // The observer sees every message after the server's own handling, including the kinds the
    // switch ignores.
    if (m_observer) m_observer(message);
}

bool CServer::NewConnection(const CInsertUserMsg& message) {
    const int32_t id = message.GetConnectionId();
    if (!m_connectionLayer) {
        VLOG_ERROR("Server", "No connection layer to serve connection " << id << " from "
                                                                         << message.clientAddress.GetText());
        if (message.socket >= 0) ::close(message.socket);
        return false;
    }
    IConnectionLayer* layer = m_connectionLayer;
    std::unique_ptr<CUIThread> thread;
    try {
        // The factory captures only the layer pointer; the thread calls it to make its connection.
        thread = std::make_unique<CUIThread>([layer](CUIThread& owner) { return layer->MakeConnection(owner); });
        thread->SetConnectionId(id);
        thread->SetSocket(message.socket);
        thread->SetInterfaceId(message.interfaceId);
        thread->SetPassiveAddress(message.passiveAddress);
        thread->SetLocalAddress(message.interfaceAddress);
        thread->SetImplicitTls(message.implicitTls);
        CInterfaceMsg record;
        // Security flags are read from the interface's record at connect time. An interface
        // missing from the list leaves the thread's defaults.
        if (GetInterfaces()->GetRecord(message.interfaceId, record)) {
            thread->SetRequiresSecureControl(record.requiresSecureControl != 0);
            thread->SetRequiresSecureData(record.requiresSecureData != 0);
            thread->SetDontUseExternalIPForLocal(record.dontUseExternalIPForLocal);
        }
        if (!thread->Create()) {
            VLOG_ERROR("Server", "Unable to create thread for connection " << id << " from "
                                                                           << message.clientAddress.GetText());
            if (message.socket >= 0) ::close(message.socket);
            return false;
        }
    } catch (const std::exception& e) {
        // Out of descriptors or memory: the client is dropped, and neither
        // its socket nor its place on the interface is kept.
        VLOG_ERROR("Server", "Unable to create thread for connection " << id << " from "
                                                                       << message.clientAddress.GetText() << ": "
                                                                       << e.what());
        if (message.socket >= 0) ::close(message.socket);
        return false;
    }
    {
        // Entered before it runs, so that its own end (CRemoveUserMsg) always
        // finds it.
        std::lock_guard<std::mutex> guard(m_registryLock);
        m_connections[id].thread = std::move(thread);
        m_connections[id].clientAddress = message.clientAddress.GetText();
    }
    // The pointer is read back under the lock, and Resume runs after the lock is released.
    CUIThread* started = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        started = m_connections[id].thread.get();
    }
    if (started->Resume() != 1) {
        VLOG_ERROR("Server", "Unable to resume thread for connection " << id << " from "
                                                                       << message.clientAddress.GetText());
        // The socket is closed, then the unregistered thread object is destroyed when failed goes
        // out of scope.
        auto failed = TakeConnection(id);
        if (message.socket >= 0) ::close(message.socket);
        return false;
    }
    return true;
}

std::unique_ptr<CUIThread> CServer::TakeConnection(int32_t connectionId) {
    std::lock_guard<std::mutex> guard(m_registryLock);
    auto it = m_connections.find(connectionId);
    // An unknown id gives null. A found entry is erased whatever it held.
    if (it == m_connections.end()) return nullptr;
    auto thread = std::move(it->second.thread);
    m_connections.erase(it);
    return thread;
}

bool CServer::WaitForThreadShutdown(std::unique_ptr<CUIThread> thread, int waitMs) {
    // Null, or a thread that has already ended, counts as shut down. On time-out the parked object
    // is freed by ReapEndedThreads once its thread stops running.
    if (!thread) return true;
    if (thread->IsRunning()) {
        if (CEvent* event = thread->GetShutdownEvent()) event->Set();
        if (!thread->WaitForExit(waitMs)) {
            VLOG_ERROR("Server", "Unable to confirm thread shutdown for connection " << thread->GetConnectionId()
                                                                                    << " - Killing the thread as a last resort");
            // No thread can be killed safely here: its control socket is shut
            // down so that every blocking call on it returns, and the object
            // is kept until the thread has really ended.
            if (thread->GetSocket() >= 0) ::shutdown(thread->GetSocket(), SHUT_RDWR);
            m_lingering.push_back(std::move(thread));
            return false;
        }
    }
    return true;
}

void CServer::ReapEndedThreads() {
    // Frees only objects whose threads have ended; runs from housekeeping and from Cleanup.
    m_lingering.erase(std::remove_if(m_lingering.begin(), m_lingering.end(),
                                     [](const std::unique_ptr<CUIThread>& t) { return !t->IsRunning(); }),
                      m_lingering.end());
}

void CServer::DisconnectInterfaceConnections(int32_t interfaceId) {
    std::vector<int32_t> ids;
    {
        std::lock_guard<std::mutex> guard(m_registryLock);
        // Ids are collected under the lock, then each is taken and waited on separately, so the
        // lock is not held during the waits of up to kReapWaitMs each.
        for (const auto& entry : m_connections)
            if (entry.second.thread && entry.second.thread->GetInterfaceId() == interfaceId) ids.push_back(entry.first);
    }
    for (int32_t id : ids) WaitForThreadShutdown(TakeConnection(id), kReapWaitMs);
}

void CServer::DisconnectConnection(int32_t connectionId) {
    std::lock_guard<std::mutex> guard(m_registryLock);
    auto it = m_connections.find(connectionId);
    if (it != m_connections.end() && it->second.thread) {
        // This only signals the thread. Its registry entry goes when its CRemoveUserMsg is
        // handled.
        if (CEvent* event = it->second.thread->GetShutdownEvent()) event->Set();
    }
}

void CServer::EndConnectionsNotLoggedIn(const CIPAddress& address) {
    const std::string text = address.GetText();
    std::lock_guard<std::mutex> guard(m_registryLock);
    for (auto& entry : m_connections) {
        CUIThread* thread = entry.second.thread.get();
        // The client address must match as text exactly. Connections from the address that have
        // logged in keep running.
        if (!thread || entry.second.clientAddress != text || thread->IsLoggedIn()) continue;
        thread->RequestEndUnlessLoggedIn("", "Address " + text + " is blocked - connection closed before login");
    }
}

bool CServer::BlockAddress(const std::string& text) {
    const CIPAddress address(text);
    std::unique_lock<std::recursive_mutex> guard(BlockListLock());
    CIPBlockList& list = CIPBlockList::GetInstance();
    BlockListEntry match;
    // An address already matched by an entry is refused, as is any address while the mode is zero.
    // The save is staged under the lock and committed after the unlock, so writing the file does
    // not hold BlockListLock.
    if (list.FindMatch(address, match) || !list.GetMode()) return false;
    if (!list.AddEntry(BlockListEntry(address, CIPAddress(), 0))) return false;
    const uint64_t ticket = list.StageSave();
    guard.unlock();
    list.CommitSave(ticket);
    return true;
}

bool CServer::GetStatisticsView(CStatisticsView& view) {
    // Always succeeds.
    view = m_statistics->View();
    return true;
}

bool CServer::GetStatisticsReport(std::string& html) { return m_statistics->ReportText(html); }

int CServer::TerminateConnection(int32_t connectionId) {
    // Returns 1 whether or not the id is registered.
    DisconnectConnection(connectionId);
    return 1;
}

int CServer::GetConnectedUserList(std::vector<CConnectedUser>& users) {
    std::lock_guard<std::mutex> guard(m_registryLock);
    // Entries are appended to users, which is not cleared first.
    for (const auto& entry : m_connections) {
        if (!entry.second.thread) continue;
        CConnectedUser user;
        user.connectionId = entry.first;
        user.userName = entry.second.userName;
        user.interfaceId = entry.second.thread->GetInterfaceId();
        user.clientAddress = entry.second.clientAddress;
        // The thread object outlives its connection while it is registered;
        // the snapshot takes only the activity's own short lock.
        user.activity = entry.second.thread->Activity().Snapshot();
        users.push_back(user);
    }
    return 1;
}

size_t CServer::GetConnectionCount() const {
    std::lock_guard<std::mutex> guard(m_registryLock);
    return m_connections.size();
}

bool CServer::WaitForInterfaces(int waitMs) {
    CListenerThread* listener = GetListenerThread();
    if (!listener) return false;
    // Commands run one at a time in queue order: once this one has run,
    // every earlier one has.
    auto done = std::make_shared<CEvent>(false);
    // The shared pointer keeps the event alive for the queued command even if this wait times out
    // before it runs.
    if (!listener->QueueApc([done] { done->Set(); })) return false;
    return done->Wait(waitMs);
}

std::vector<CListeningPort> CServer::GetListeningPorts() const {
    std::vector<CListeningPort> ports;
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) {
        const CInterface* entry = interfaces->GetAt(i);
        // Only interfaces marked listening with a bound, non-zero port are listed; the implicit
        // TLS port is 0 when there is no implicit listener.
        if (!entry->listening || !entry->listener) continue;
        const unsigned port = entry->listener->GetBoundPort();
        if (port == 0) continue;
        const unsigned implicitPort = entry->implicitListener ? entry->implicitListener->GetBoundPort() : 0;
        ports.push_back({entry->interfaceId, entry->address, port, implicitPort});
    }
    return ports;
}

// ---------------------------------------------------------------------------
// Housekeeping

void CServer::HousekeepingTick() {
    HousekeepingSteps();
    // The console hears of every tick, after the controller's own steps.
    if (m_timerCallback) {
        const CTimerMsg tick;
        m_timerCallback(tick);
    }
}

void CServer::HousekeepingSteps() {
    // Login time-outs and stuck end requests are checked on every tick. The idle check, the
    // periodic refresh, the DNS check and reaping happen only with the idle time-out enabled.
    CheckForLoginTimeout();
    if (!GetSettings()->GetUseTimeout()) return;  // the timer runs for the login time-out only
    const int64_t now = platform::NowSeconds();
    CheckForIdle(now);
    if (m_lastRefresh == 0) m_lastRefresh = now;
    if (m_lastResolve == 0) m_lastResolve = now;
    // On each refresh the tracker's expired records are purged (only with automatic blocking on),
    // expired block-list entries are removed and the interfaces are rediscovered.
    if (now - m_lastRefresh > kRefreshSeconds) {
        if (CLoginFailureTracker::GetInstance().GetAllowAutoBlocking())
            CLoginFailureTracker::GetInstance().PurgeExpiredRecords();
        {
            std::lock_guard<std::recursive_mutex> guard(BlockListLock());
            CIPBlockList::GetInstance().RemoveExpired();
        }
        RefreshInterfaces();
        m_lastRefresh = now;
    }
    if (now - m_lastResolve > kResolveSeconds) {
        ResolvePASVFromDNS();
        m_lastResolve = now;
    }
    ReapEndedThreads();
}

void CServer::CheckForIdle(int64_t now) {
    // The setting is in milliseconds and is truncated to whole seconds, so 90500 gives 90. A
    // connection idle for exactly the limit stays; one second more ends it.
    const int64_t limit = static_cast<uint32_t>(GetSettings()->GetTimeout()) / 1000u;
    std::lock_guard<std::mutex> guard(m_registryLock);
    for (auto& entry : m_connections) {
        CUIThread* thread = entry.second.thread.get();
        if (!thread) continue;
        CEvent* event = thread->GetShutdownEvent();
        // Connections already asked to stop are skipped, so each time-out is logged and signalled
        // once.
        if (!event || event->IsSet() || now - thread->GetLastActivity() <= limit) continue;
        // The log context names the connection for this one line and is then set back to "Server".
        logctx::Replace(std::to_string(entry.first));
        VLOG_CONNECT("Server", "Connection timed out. Shutting down connection...");
        logctx::Replace("Server");
        event->Set();
    }
}

void CServer::CheckForLoginTimeout() {
    // The limit is in milliseconds; 0 turns off the login check but not the end-request check
    // below.
    const int64_t limitMs = static_cast<uint32_t>(GetSettings()->GetLoginTimeout());
    std::lock_guard<std::mutex> guard(m_registryLock);
    for (auto& entry : m_connections) {
        CUIThread* thread = entry.second.thread.get();
        if (!thread) continue;
        CEvent* event = thread->GetShutdownEvent();
        if (!event || event->IsSet()) continue;
        // A connection asked to end that has not come round to it (its
        // thread is held up in a handshake or a send) is ended without the
        // reply.
        if (thread->GetEndRequestedMs() > kEndRequestWaitMs) {
            logctx::Replace(std::to_string(entry.first));
            VLOG_CONNECT("Server", "The connection did not end when asked. Shutting down connection...");
            logctx::Replace("Server");
            event->Set();
            continue;
        }
        // Only connections that have never logged in and have been connected longer than the limit
        // are asked to end, with the time-out reply.
        if (limitMs == 0 || thread->HasLoggedIn() || thread->GetConnectedMs() <= limitMs) continue;
        thread->RequestEndUnlessLoggedIn(kLoginTimeoutReply, "Login time-out. Closing connection...");
    }
}

void CServer::RefreshInterfaces() {
    // Told where to listen: the machine's addresses do not matter.
    if (!m_options.interfaceAddresses.empty()) return;
    char host[80] = {};
    // If the host name or discovery fails, the interfaces stay as they are.
    if (!::GetHostName(host, sizeof(host))) return;
    std::vector<CIPAddress> discovered;
    if (!DiscoverAllInterfaces(discovered, host, GetSettings()->GetDetectIPv6() == 1 ? 1 : 0)) return;
    const std::vector<CInterfaceMsg> records = GetInterfaces()->GetRecords();
    for (const auto& record : records) {
        if (record.userSpecified) continue;
        // Interfaces found automatically earlier but no longer present are removed; user-specified
        // ones are always kept.
        if (std::find(discovered.begin(), discovered.end(), record.address) == discovered.end()) RemoveInterface(record);
    }
    for (const auto& address : discovered) {
        bool known = std::any_of(records.begin(), records.end(),
                                 [&](const CInterfaceMsg& record) { return record.address == address; });
        if (known) continue;
        CAddInterfaceMsg record;
        record.address = address;
        // New addresses are added with the settings saved for them. Both the removal and the
        // addition only queue commands to the listener.
        CListenerThread::LoadInterfaceSettings(record);
        AddNewInterface(record);
    }
}

void CServer::ResolvePASVFromDNS() {
    for (CInterfaceMsg record : GetInterfaces()->GetRecords()) {
        // Only records whose passiveMode is 2 and that name a passive host are resolved. A failed
        // lookup skips the record.
        if (record.passiveMode != 2 || record.passiveHostName.empty()) continue;
        struct addrinfo hints;
        std::memset(&hints, 0, sizeof(hints));
        // IPv6 answers are requested only when IPv6 detection is set to 1.
        hints.ai_family = GetSettings()->GetDetectIPv6() == 1 ? AF_UNSPEC : AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* found = nullptr;
        if (::getaddrinfo(record.passiveHostName.c_str(), nullptr, &hints, &found) != 0) continue;
        for (struct addrinfo* a = found; a; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) continue;
            CIPAddress address(text);
            // The record is a copy that carries each address it has taken, so every differing
            // address is sent in turn and the last one resolved is the one that stays.
            if (address == record.passiveAddress) continue;
            record.passiveAddress = address;
            VLOG_SYSTEM("Server", "DNS reporting new WAN address(" << address.GetText() << ") on interface "
                                                                   << record.address.GetText());
            AddNewInterface(record);
        }
        ::freeaddrinfo(found);
    }
}

// ---------------------------------------------------------------------------
// Accounts and block list

void CServer::SaveProfiles() {
    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
    // When the profiles already save to this server's file, the save goes through the change
    // writer. Otherwise the whole file is written to m_usersFile here, and at most 256 characters
    // of the error are logged.
    if (!m_usersFile.empty() && profiles.GetStorePath() == m_usersFile) {
        // Through the writer that saves each change, so that this save and
        // a change's cannot overtake one another (a failure is logged there).
        SaveProfilesChange(lock, profiles);
        return;
    }
    if (profiles.WriteUsersFile(m_usersFile) != PROFILES_OK) {
        VLOG_ERROR("Server", "Profile Save Error");
        VLOG_ERROR("Server", profiles.GetErrorText().substr(0, 256));
    }
}

void CServer::SaveBlockList() {
    std::unique_lock<std::recursive_mutex> guard(BlockListLock());
    CIPBlockList& list = CIPBlockList::GetInstance();
    // Same pattern as the profiles: the save is staged under the lock and committed after the
    // unlock. Otherwise the list is written straight to m_blockListFile.
    if (!m_blockListFile.empty() && list.GetStorePath() == m_blockListFile) {
        const uint64_t ticket = list.StageSave();
        guard.unlock();
        list.CommitSave(ticket);
        return;
    }
    if (!list.Save(m_blockListFile)) VLOG_ERROR("Server", "Block list save error: " << list.GetErrorText());
}

void CServer::LoadProfiles() {
    ProfilesLock lock;
    const int result = CProfiles::GetInstance().ReadUsersFile(m_usersFile);
    // Any other error is logged, but the file still becomes the store path below, so later changes
    // are written to it.
    if (result != PROFILES_OK) {
        VLOG_ERROR("Server", "Profile Load Error");
        VLOG_ERROR("Server", CProfiles::GetInstance().GetErrorText().substr(0, 256));
    }
    if (result == PROFILES_BAD_CONTENT || result == PROFILES_IO_FAILURE) {
        // The file holds accounts that could not be read: the first change
        // would replace it with what memory holds. It is kept aside first;
        // when it cannot be, changes stay in memory and the file as it is.
        const std::string aside = platform::StampedFileName(m_usersFile, ".corrupt");
        if (::rename(m_usersFile.c_str(), aside.c_str()) != 0) {
            const int error = errno;
            VLOG_ERROR("Server", "The users file could not be kept aside (" << platform::ErrorText(error)
                                                                            << "); account changes are written only when the server stops");
            return;
        }
        VLOG_ERROR("Server", "The users file was kept as " << aside);
    }
    // From now on every account change is saved as it is made.
    CProfiles::GetInstance().SetStorePath(m_usersFile);
}

void CServer::LoadBlockList() {
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    // A failed load only logs. The store path is set regardless, so later blocks are saved to this
    // file.
    if (!CIPBlockList::GetInstance().Load(m_blockListFile))
        VLOG_ERROR("Server", "Block list load error: " << CIPBlockList::GetInstance().GetErrorText());
    // From now on every reported block is saved as it is made.
    CIPBlockList::GetInstance().SetStorePath(m_blockListFile);
}

void CServer::SaveProfileAndBlockList() {
    // The block list is saved first, then the profiles, each under its own lock.
    SaveBlockList();
    SaveProfiles();
}

void CServer::LoadProfileAndBlockList() {
    {
        ProfilesLock lock;
        // Conversion runs before loading, under the profiles lock. A failed conversion is logged
        // and loading still proceeds.
        if (CProfiles::GetInstance().ConvertUsersFile(m_usersFile) != PROFILES_OK) {
            VLOG_ERROR("Server", "Profile Conversion Error");
            VLOG_ERROR("Server", CProfiles::GetInstance().GetErrorText().substr(0, 256));
        }
    }
    LoadProfiles();
    LoadBlockList();
}

int CServer::AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins,
                     int simpleDirectories, int disabled) {
    // Account operations pass straight through to the accounts functions; the server adds no
    // locking or saving of its own.
    return accounts::AddUser(name, password, anonymous, maxLogins, simpleDirectories, disabled);
}

int CServer::DeleteUser(const std::string& name) { return accounts::DeleteUser(name); }

int CServer::AddRoot(const std::string& user, const std::string& name, const std::string& path, uint32_t permissions) {
    return accounts::AddRoot(user, name, path, permissions);
}

int CServer::DeleteRoot(const std::string& user, const std::string& name) { return accounts::DeleteRoot(user, name); }

int CServer::GetUserList(std::vector<std::string>& names) { return accounts::GetUserList(names); }

int CServer::GetUserInformation(const std::string& name, UserProfile& profile) {
    return accounts::GetUserInformation(name, profile);
}

int CServer::ChangePassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword) {
    return accounts::ChangePassword(user, oldPassword, newPassword);
}

int CServer::RenameUser(const std::string& oldName, const std::string& newName) {
    return accounts::RenameUser(oldName, newName);
}
