/*
 * Provides the process's service control: a systemd default that checks for the unit file and runs
 * CServiceHost's register and unregister switches, and a pointer that overrides it. Each switch
 * runs on a throwaway non-interactive CServiceHost with string streams, so nothing reaches the
 * terminal; its error text is trimmed of line breaks and logged as a warning.
 */
#include "host/ServiceControl.h"

#include <sstream>
#include <string>
#include <sys/stat.h>

#include "host/ServiceHost.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// The unit of CServiceHost, with what it would have printed on a terminal
// sent to the log instead.
class CSystemdServiceControl : public IServiceControl {
public:
    bool IsInstalled() override {
        struct stat st;
        const std::string unit = platform::JoinPath(CServiceHost::UnitFolder(), CServiceHost::kUnitName);
        // stat follows symlinks, so a link to a regular unit file counts as installed.
        return ::stat(unit.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    bool Install() override {
        return Run([](CServiceHost& host) { return host.RegisterService(); });
    }
    bool Uninstall() override {
        return Run([](CServiceHost& host) { return host.UnregisterService(); });
    }

private:
    template <typename F>
    static bool Run(F&& action) {
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        CServiceHost host(in, out, err);
        host.SetInteractive(false);
        const bool ok = action(host) == 0;
        std::string reason = err.str();
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        if (!reason.empty()) VLOG_WARN("Server", reason);
        return ok;
    }
};

CSystemdServiceControl g_systemd;
IServiceControl* g_control = nullptr;

}  // namespace

// A null override falls back to the systemd control.
IServiceControl& GetServiceControl() { return g_control ? *g_control : g_systemd; }

void SetServiceControl(IServiceControl* control) { g_control = control; }
