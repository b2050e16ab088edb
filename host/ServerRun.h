// One run of the FTP server as the process entry (or a test, or an embedder)
// drives it: the process-wide instances made and destroyed in a fixed order,
// and the server started on them.
//
// Order of creation: the program folder, logging, the settings, the
// interfaces collection, the accounts, the block list, the failed-login
// tracker, the command queue. The controller (GetServer) and the TLS context
// come into being while the server starts. Destruction runs the other way:
// the controller (which stops and cleans up first), the TLS context, the
// command queue, the tracker, the block list, the accounts, the interfaces,
// the settings and the detected WAN address; then logging ends and the
// program folder is forgotten. A process may therefore run a server, end
// the run and start another one.
//
// Threads: construct and destroy a CServerInstances on the thread that runs
// the main loop, with no other thread of the server left at destruction.
#pragma once

#include <string>

#include "core/Server.h"
#include "ftp/ConnectionLayer.h"
#include "host/CallbackAppender.h"
#include "host/ServiceHost.h"

class CServerInstances {
public:
    // Makes `programFolder` the process's program folder (empty: the one it
    // has), configures logging there with `logEvent` as the callback
    // appender's function (re-read within `logWatchMs` of a change), then
    // creates each process-wide instance afresh.
    CServerInstances(const std::string& programFolder, CallbackAppender::Callback logEvent, int logWatchMs = 5000);
    ~CServerInstances();
    CServerInstances(const CServerInstances&) = delete;
    CServerInstances& operator=(const CServerInstances&) = delete;

    const std::string& ProgramFolder() const { return m_programFolder; }

private:
    std::string m_programFolder;
    bool m_folderSet = false;
    std::string m_previousDirectory;
};

// The FTP server as a host runs it: CServer with CUser connections.
class CFtpServerHost : public IServerHost {
public:
    // How long Start waits for the interfaces to listen.
    static constexpr int kListenWaitMs = 30000;

    explicit CFtpServerHost(CServerStartOptions options = {}) : m_options(std::move(options)) {}

    // Initialises and starts GetServer() on `loop`, then waits until its
    // interfaces listen (or have failed to).
    bool Start(IMainLoop& loop) override;
    // Stops the server and cleans it up.
    void Stop() override;
    // "Listening on 127.0.0.1 port 40123, ::1 port 40124" for the ports
    // bound now; "Listening on no interface" when none is.
    std::string ReadyStatus() override;

private:
    CServerStartOptions m_options;
    CFtpConnectionLayer m_layer;
};
