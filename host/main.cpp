// Process entry of the server.
//
// The install and removal switches act and exit. Otherwise the entry takes the
// program folder's instance lock, creates the process-wide instances (logging
// first, see host/ServerRun.h), moves old settings into the machine store and
// runs the daemon (foreground, headless) until SIGTERM or SIGINT; the
// instances are destroyed in the reverse order before the process ends.
//
// Without -Service the program opens the desktop console when a display can
// be used (console/ConsoleStart.h); a later start in the same program folder
// then brings the console forward and exits. Without a display it runs as
// the daemon does, with the log lines printed on the terminal too.
//
#include <cstdio>
#include <iostream>
#include <memory>

#include "admin/AdminService.h"
#include "admin/JsonApi.h"
#include "console/ConsoleStart.h"
#include "core/SettingsMigration.h"
#include "host/InstanceLock.h"
#include "platform/Log.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "host/ServiceHost.h"
#include "net/WinsockBase.h"
#include "platform/Paths.h"

namespace {

// The log callback of a run from a terminal: one line per event on stderr.
void PrintLogLine(std::unique_ptr<CLogInfoMsg> line) {
    const int id = line->GetConnectionId();
    if (id >= 0)
        std::fprintf(stderr, "[%d] %s\n", id, line->text.c_str());
    else
        std::fprintf(stderr, "[Server] %s\n", line->text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the mask and
    // the daemon's signal watcher is the only one to see these signals.
    CServiceHost::BlockStopSignals();
    CServiceHost::RaiseOpenFileLimit();
    IgnoreBrokenPipeSignal();

    CServiceHost service(std::cin, std::cout, std::cerr);
    int status = service.RunSwitch(ParseCommandLine(argc, argv));
    if (status >= 0) return status;

    const std::string folder = platform::GetProgramFolder();
    CInstanceLock lock(folder);
    // vantrellctl holds the lock for the moment of one change; wait that out.
    if (!lock.Acquire(1000)) {
        if (lock.LastError() != 0) {
            std::cerr << CServiceHost::kServiceName << ": cannot open the lock file " << lock.Path() << ": "
                      << platform::ErrorText(lock.LastError()) << std::endl;
            return 1;
        }
        if (!service.IsServiceMode() && DisplayVariableSet() && RaiseRunningConsole(argc, argv, folder)) return 0;
        std::cerr << CServiceHost::kServiceName << " is already running with the program folder " << folder
                  << "; this instance exits." << std::endl;
        return 0;
    }
    lock.RecordOwner();
    // The administration service's log view shows the last lines, whether a
    // console or nobody shows them here.
    SetLogObserver([](const CLogInfoMsg& message) {
        jsonapi::LogRing().Add(message.category, message.GetConnectionId(), message.text);
    });

    if (!service.IsServiceMode()) {
        const bool display = DisplayVariableSet();
        if (ChooseStartMode(display, display && PlatformLoads()) == StartMode::Console)
            return RunConsole(argc, argv, folder);
        std::cerr << kNoDisplayText << std::endl;
    }

    {
        CServerInstances instances(folder, &OnLogEvent);
        if (!service.IsServiceMode()) SetLogCallback(&PrintLogLine);
        MigrateSettings();

        CFtpServerHost server;
        RegisterAdminService();
        status = service.RunDaemon(server);
        SetLogCallback(nullptr);
    }
    return status;
}
