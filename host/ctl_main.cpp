// Entry of vantrellctl, the administration command line (see host/Ctl.h).
#include <iostream>
#include <string>
#include <vector>

#include "host/Ctl.h"
#include "net/WinsockBase.h"

int main(int argc, char** argv) {
    IgnoreBrokenPipeSignal();
    ConfigureCtlLogging();
    std::vector<std::string> args(argv + 1, argv + argc);
    return RunCtl(args, std::cin, std::cout, std::cerr);
}
