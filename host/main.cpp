// Process entry of the server.
#include <cstdio>

#include "host/Log.h"
#include "host/LogSetup.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
    const std::string folder = platform::GetProgramFolder();
    logsetup::InitializeLogging(folder, nullptr);
    VLOG_SYSTEM("Server", "Vantrell FTP Server starting in " << folder);
    logsetup::ShutdownLogging();
    return 0;
}
