// vantrellctl's "cert" and "stats" commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <ostream>

#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "core/Statistics.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "net/Certificate.h"
#include "platform/Paths.h"

namespace {

// An option that was not given reaches CreateSelfSignedCertificate as a null pointer rather than
// as an empty string.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Supplies the default common name. Returns "localhost" when gethostname fails or yields an empty
// name.
std::string HostName() {
    // The buffer is zero-filled and gethostname is given one byte less than its size. The last
    // byte therefore stays NUL even if the name is truncated.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0]) return "localhost";
    return name;
}

}  // namespace

int CtlCert(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("cert command (create)");
    if (sub != "create") ThrowUsage("unknown cert command '" + sub + "'");
    std::string cn = HostName(), org, unit, city, state, country, email;
    bool force = false;
    // Options may come in any order, and a repeated option overwrites the earlier value. A value
    // option with nothing after it is a usage error raised by Take.
    while (auto option = args.TakeOptional()) {
        if (*option == "--cn") cn = args.Take("name after --cn");
        else if (*option == "--org") org = args.Take("text after --org");
        else if (*option == "--unit") unit = args.Take("text after --unit");
        else if (*option == "--city") city = args.Take("text after --city");
        else if (*option == "--state") state = args.Take("text after --state");
        else if (*option == "--country") country = args.Take("code after --country");
        else if (*option == "--email") email = args.Take("address after --email");
        else if (*option == "--force") force = true;
        else ThrowUsage("cert create: unknown option '" + *option + "'");
    }
    // Only an explicit --cn "" can reach this, because the default is the host name or
    // "localhost".
    if (cn.empty()) ThrowFailure("the common name (--cn) must not be empty");
    // The code is either absent or exactly two letters, in either case. "de" passes, while "DEU"
    // and "1A" fail.
    if (!country.empty() && (country.size() != 2 || !std::isalpha(static_cast<unsigned char>(country[0])) ||
                             !std::isalpha(static_cast<unsigned char>(country[1]))))
        ThrowFailure("--country takes a two-letter country code, not '" + country + "'");

    // Everything is validated before the lock, so a bad option changes nothing. BeginChange throws
    // while the server runs.
    context.BeginChange();
    const std::string path = GetDefaultCertificatePath();
    struct stat st;
    // Any file at the default path blocks creation unless --force is given.
    if (::stat(path.c_str(), &st) == 0 && !force)
        ThrowFailure("A certificate or private key already exists at " + path + "; add --force to overwrite it.");
    // The same path is passed for certificate and key, so both end up in one file. This is why
    // both settings below point at it.
    if (!CreateSelfSignedCertificate(path.c_str(), path.c_str(), nullptr, 1024, 730, cn.c_str(), OrNull(state),
                                     OrNull(city), OrNull(org), OrNull(unit), OrNull(email), OrNull(country)))
        ThrowFailure("There was an error while attempting to create the self-signed certificate.");

    // The Settings key path is derived from kSettingsPath. SplitPath fills subkey, and its return
    // value is not used here.
    std::string subkey;
    CRegistryKey::SplitPath(kSettingsPath, subkey);
    CRegistryKey key;
    if (!key.Open(platform::RegistryRoot::LocalMachine, subkey + "\\Settings"))
        ThrowFailure("the certificate was written to " + path + " but the settings store could not be opened");
    key.WriteString("ServerCertificate", path);
    key.WriteString("ServerPrivateKey", path);
    // An empty password, matching a key that was written unencrypted by the call above.
    key.WriteString("ServerCertificatePassword", "");
    key.WriteDword("AllowSSL", 1);
    // When Flush fails, the file already exists but the server settings still point elsewhere. The
    // message says both.
    if (!key.Flush())
        ThrowFailure("the certificate was written to " + path + " but the settings store could not be written");
    key.Close();
    context.Out() << "Self-signed certificate created: " << path << "\n";
    return CTL_OK;
}

namespace {

// Only reads the statistics totals, so it takes no lock and works while the server runs.
int StatsShow(CArgs& args, CCtlContext& context) {
    args.ExpectEnd();
    CStatisticsTotals totals;
    std::string error;
    if (!CStatistics::ReadTotals(context.Folder(), totals, error)) ThrowFailure(error);
    // A zero time means no record exists and is shown as null.
    const auto when = [](int64_t seconds) { return seconds ? CtlJson(IsoTime(seconds)) : CtlJson(); };
    // CtlJson keeps insertion order, so the plain listing below prints the fields in this same
    // order.
    const CtlJson document = {{"connections", totals.connections},
                              {"filesDownloaded", totals.filesDownloaded},
                              {"filesUploaded", totals.filesUploaded},
                              {"failedDownloads", totals.failedDownloads},
                              {"failedUploads", totals.failedUploads},
                              {"bytesDownloaded", totals.bytesDownloaded},
                              {"bytesUploaded", totals.bytesUploaded},
                              {"firstRecord", when(totals.firstRecord)},
                              {"lastRecord", when(totals.lastRecord)}};
    if (context.Json()) {
        context.PrintJson(document);
        return CTL_OK;
    }
    // Plain output prints one "name: value" line per field. Null becomes "-", strings print
    // unquoted and numbers print through dump.
    for (const auto& [name, value] : document.items()) {
        const std::string text = value.is_null() ? "-" : value.is_string() ? value.get<std::string>() : value.dump();
        context.Out() << name << ": " << text << "\n";
    }
    return CTL_OK;
}

}  // namespace

int CtlStats(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("stats command (report or show)");
    if (sub == "show") return StatsShow(args, context);
    // Any word other than show or report is a usage error. report, like show, takes no folder
    // lock.
    if (sub != "report") ThrowUsage("unknown stats command '" + sub + "'");
    args.ExpectEnd();
    CStatistics statistics(context.Folder());
    std::string result;
    // On failure, result holds the error text. On success, it holds the report that is printed.
    if (!statistics.CreateStatsReport(result)) ThrowFailure("the report could not be written: " + result);
    context.Out() << result << "\n";
    return CTL_OK;
}
