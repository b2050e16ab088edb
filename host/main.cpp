// Process entry of the server.
//
// For now the entry prepares the process the way the server will run:
// settings moved to the machine store and loaded, logging configured from the
// program folder, one start line logged. The controller, the daemon mode and
// the console come on top of this.
#include <cstdio>

#include "core/Settings.h"
#include "core/SettingsMigration.h"
#include "host/Log.h"
#include "host/LogEvent.h"
#include "host/LogSetup.h"
#include "net/WinsockBase.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
    IgnoreBrokenPipeSignal();
    const std::string folder = platform::GetProgramFolder();
    logsetup::InitializeLogging(folder, &OnLogEvent);

    MigrateSettings();
    GetSettings()->Load(kSettingsPath);

    VLOG_SYSTEM("Server", "Vantrell FTP Server " << "starting in " << folder);
    logsetup::ShutdownLogging();
    return 0;
}
