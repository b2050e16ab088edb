/*
 * Sets up and tears down the process-wide stores around one server run, and adapts the server
 * controller to the host interface the daemon drives. The constructor fixes the program folder,
 * starts logging there, then deletes and recreates each singleton so a run starts with none of an
 * earlier run's state; the destructor deletes them in reverse order, ends logging and restores the
 * working directory and folder. CFtpServerHost attaches its connection layer before initialising
 * the controller and detaches it only after cleanup.
 */
#include "host/ServerRun.h"

#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>
#include <unistd.h>

#include <climits>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/Profiles.h"
#include "core/CommandQueue.h"
#include "core/Interfaces.h"
#include "core/ListenerThread.h"
#include "core/Settings.h"
#include "platform/Log.h"
#include "host/LogSetup.h"
#include "net/BlockingSocket.h"
#include "platform/Paths.h"

CServerInstances::CServerInstances(const std::string& programFolder, CallbackAppender::Callback logEvent,
                                   int logWatchMs) {
    if (!programFolder.empty()) {
        platform::SetProgramFolder(programFolder);
        m_folderSet = true;
    }
    // Read back after the optional set, so an empty argument keeps whatever folder the process
    // already had.
    m_programFolder = platform::GetProgramFolder();
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd))) m_previousDirectory = cwd;
    logsetup::InitializeLogging(m_programFolder, logEvent, logWatchMs);

    // Whatever an earlier user left behind goes: a run starts from the
    // stores.
    DeleteSettings();
    GetSettings();
    DeleteInterfaces();
    GetInterfaces();
    CProfiles::DeleteInstance();
    CProfiles::GetInstance();
    CIPBlockList::DeleteInstance();
    CIPBlockList::GetInstance();
    CLoginFailureTracker::DeleteInstance();
    CLoginFailureTracker::GetInstance();
    DeleteCommandQueue();
    GetCommandQueue();
}

CServerInstances::~CServerInstances() {
    DeleteServer();
    CBlockingSocket::ShutdownSSL();
    DeleteCommandQueue();
    CLoginFailureTracker::DeleteInstance();
    CIPBlockList::DeleteInstance();
    CProfiles::DeleteInstance();
    DeleteInterfaces();
    DeleteSettings();
    // A default-constructed address replaces the detected WAN address, so a later run cannot reuse
    // this run's.
    SetWANAddress(CIPAddress());

    logsetup::ShutdownLogging();
    log4cxx::NDC::remove();
    log4cxx::LogManager::resetConfiguration();
    // Logging made the program folder the current directory.
    if (!m_previousDirectory.empty() && ::chdir(m_previousDirectory.c_str()) != 0) m_previousDirectory.clear();
    if (m_folderSet) platform::SetProgramFolder("");
}

bool CFtpServerHost::Start(IMainLoop& loop) {
    CServer& server = GetServer();
    server.SetConnectionLayer(&m_layer);
    if (!server.Initialize(loop, m_options)) return false;
    // A zero result from StartServer means the start failed.
    if (server.StartServer() == 0) return false;
    // A timeout only logs a warning; Start still returns true.
    if (!server.WaitForInterfaces(kListenWaitMs))
        VLOG_WARN("Server", "The interfaces did not start within " << kListenWaitMs / 1000 << " seconds");
    return true;
}

void CFtpServerHost::Stop() {
    CServer& server = GetServer();
    server.StopServer();
    server.Cleanup();
    server.SetConnectionLayer(nullptr);
}

std::string CFtpServerHost::ReadyStatus() {
    const std::vector<CListeningPort> ports = GetServer().GetListeningPorts();
    if (ports.empty()) return "Listening on no interface";
    std::string text = "Listening on ";
    for (size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) text += ", ";
        text += ports[i].address + " port " + std::to_string(ports[i].port);
        if (ports[i].implicitTlsPort != 0)
            text += " (implicit TLS port " + std::to_string(ports[i].implicitTlsPort) + ")";
    }
    return text;
}
