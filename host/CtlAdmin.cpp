// vantrellctl's "admin" command: the remote administration service's
// password and switch.
#include <ostream>

#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "platform/RegistryStore.h"

using platform::RegistryRoot;

namespace {

// SplitPath leaves in `subkey` the part of kSettingsPath below its root, and "\Settings" is
// appended. Both admin subcommands open this key under LocalMachine.
std::string SettingsSubkey() {
    std::string subkey;
    CRegistryKey::SplitPath(kSettingsPath, subkey);
    return subkey + "\\Settings";
}

int AdminPassword(CArgs& args, CCtlContext& context) {
    const std::string given = args.Take("password (or - to read it from standard input)");
    args.ExpectEnd();
    const std::string password = context.ReadSecret(given, "password");
    // Refused before the lock and the digest, so an empty line piped on standard input changes
    // nothing.
    if (password.empty()) ThrowFailure("the administration password must not be empty");
    // Only this SHA-1 digest of the password is written, never the password itself.
    const auto digest = Sha1Digest(password);

    context.BeginChange();
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, SettingsSubkey())) ThrowFailure("the settings store could not be opened");
    key.WriteBinary("SOAPPassword", digest.data(), digest.size());
    // Flush makes the write reach the store; if it fails, the command reports a failure.
    if (!key.Flush()) ThrowFailure("the settings store could not be written (SOAPPassword)");
    key.Close();
    return CTL_OK;
}

int AdminSwitch(CArgs& args, CCtlContext& context, bool enable) {
    args.ExpectEnd();
    context.BeginChange();
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, SettingsSubkey())) ThrowFailure("the settings store could not be opened");
    // Stored as 1 or 0.
    key.WriteDword("AllowSOAPAccess", enable ? 1u : 0u);
    if (!key.Flush()) ThrowFailure("the settings store could not be written (AllowSOAPAccess)");
    key.Close();
    return CTL_OK;
}

}  // namespace

// The subcommand is the first word after "admin"; anything else is a usage error.
int CtlAdmin(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("admin command (password, enable or disable)");
    if (sub == "password") return AdminPassword(args, context);
    if (sub == "enable") return AdminSwitch(args, context, true);
    if (sub == "disable") return AdminSwitch(args, context, false);
    ThrowUsage("unknown admin command '" + sub + "'");
}
