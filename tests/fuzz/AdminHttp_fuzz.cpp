// The administration service's handling of what a browser or a program sends:
// the request header lines it looks at (framing, origin, the trusted proxy
// list), query and form decoding, the account form carried out through the
// controller, the pages built from a query, and the mapping of static paths
// into the web folder.
//
// Input: one byte choosing the part, then its text. The pages must never
// carry a value of the request as markup (a value with "<" appears only
// escaped), and a static path must never name a file outside the web folder.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "accounts/Profiles.h"
#include "admin/AdminService.h"
#include "admin/WebPages.h"
#include "core/Server.h"

namespace {

const std::string kWebFolder = VANTRELL_FUZZ_WEB_FOLDER;
CAdminService* g_service = nullptr;

// The controller with its real account operations, reported as running (the
// pages change nothing on a stopped server); nothing here starts it.
class CRunningController : public CServer {
public:
    int IsServerStarted() override { return 1; }
};
CRunningController* g_controller = nullptr;

void InstallAccounts() {
    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
    profiles.ClearProfiles();
    UserProfile alice("alice", "secret", 0, -1, 0, 0);
    alice.AddDirectory("pub", "/srv/ftp/pub", 0x9F);
    profiles.AddProfile(alice);
}

// No value of the request that holds markup may reach a page as it is
// (unless the page holds that text anyway: `plain` is the page built from an
// empty request).
void CheckEscaped(const std::string& page, const std::string& plain, const webpages::CQuery& query,
                  const char* what) {
    for (const auto& [name, values] : query.lists) {
        for (const auto& value : values) {
            if (value.find_first_of("<>\"") == std::string::npos) continue;
            fuzz::Check(page.find(value) == std::string::npos || plain.find(value) != std::string::npos, what,
                        name + "=" + value);
        }
    }
}

void Headers(fuzz::CInput& input) {
    const std::string trusted = input.Until('\n');
    const std::string address = input.Until('\n');
    const bool secure = input.Byte() & 1;
    CAdminConnection connection(*g_service, -1, address, CAdminConnection::Clock::now());
    connection.BeginRequest(trusted);
    fuzz::Check(!connection.FromTrustedProxy() || !trusted.empty(), "only a listed proxy is trusted", address);
    bool refused = false;
    bool crossSite = false;
    bool sawOrigin = false;
    while (!input.Empty()) {
        std::string line = input.Until('\n');
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        const size_t valueStart = line.find_first_not_of(' ', colon + 1);
        const std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        const int status = connection.CheckFraming(key.c_str(), value.c_str());
        fuzz::Check(status == 0 || status == 400, "framing is refused with 400 or not at all", line);
        refused = refused || status != 0;
        connection.NoteHeader(key.c_str(), value.c_str());
        if (strcasecmp(key.c_str(), "Sec-Fetch-Site") == 0 && value == "cross-site") crossSite = true;
        for (const char* header : {"Origin", "Referer", "Sec-Fetch-Site"})
            if (strcasecmp(key.c_str(), header) == 0) sawOrigin = true;
    }
    const bool sameOrigin = connection.IsSameOriginRequest(secure);
    if (!sawOrigin) fuzz::Check(sameOrigin, "a request without origin headers is a program's");
    (void)crossSite;
    (void)refused;
}

void Query(const std::string& text) {
    const webpages::CQuery query = webpages::ParseQuery(text);
    for (const auto& [name, value] : query.fields) {
        fuzz::Check(!name.empty(), "a field has a name", text);
        const auto all = query.GetAll(name);
        fuzz::Check(!all.empty() && all.back() == value, "the last value of a name wins", name);
    }
    for (const auto& id : query.ids) fuzz::Check(!id.empty(), "an ID is not empty", text);
    const std::string escaped = webpages::HtmlEscape(webpages::UrlDecode(text));
    fuzz::Check(escaped.find_first_of("<>\"") == std::string::npos, "escaped text holds no markup", escaped);
    (void)webpages::FillTemplate(text, {"a", "<b>"});
}

void AccountForm(const std::string& text) {
    InstallAccounts();
    const webpages::CQuery form = webpages::ParseQuery(text);
    const webpages::CAccountFormResult result = webpages::HandleAccountForm(*g_controller, form);
    const std::string page = webpages::BuildAccountFormPage(*g_controller, kWebFolder, form, result);
    const std::string plain =
        webpages::BuildAccountFormPage(*g_controller, kWebFolder, webpages::CQuery(), webpages::CAccountFormResult());
    CheckEscaped(page, plain, form, "an account form value reaches the page only escaped");
}

void UserManager(const std::string& text) {
    InstallAccounts();
    const std::string page = webpages::BuildUserManagerPage(*g_controller, kWebFolder, text);
    const std::string plain = webpages::BuildUserManagerPage(*g_controller, kWebFolder, "");
    CheckEscaped(page, plain, webpages::ParseQuery(text), "a query value reaches the user manager page only escaped");
    webpages::HandleConnectionAction(*g_controller, text);
}

void StaticPath(const std::string& path) {
    std::string file;
    if (!webpages::ResolveStaticPath(kWebFolder, path, file)) return;
    fuzz::Check(file.compare(0, kWebFolder.size() + 1, kWebFolder + "/") == 0, "a static file is in the web folder",
                path + " -> " + file);
    size_t start = kWebFolder.size() + 1;
    for (;;) {
        const size_t slash = file.find('/', start);
        const std::string name = file.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        fuzz::Check(name != "..", "a static path does not climb", path + " -> " + file);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    fuzz::UseScratchProgramFolder();
    // A service that is never started: its connections and its checks only.
    g_service = new CAdminService();
    g_controller = new CRunningController();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    switch (input.Byte() % 5) {
    case 0: Headers(input); break;
    case 1: Query(input.Rest()); break;
    case 2: AccountForm(input.Rest()); break;
    case 3: UserManager(input.Rest()); break;
    default: StaticPath(input.Rest()); break;
    }
    return 0;
}
