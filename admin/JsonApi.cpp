#include "admin/JsonApi.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "accounts/AccountValidation.h"
#include "admin/WebPages.h"
#include "core/ComMsg.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace jsonapi {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service's uptime counts from the process's start.
const Clock::time_point g_processStart = Clock::now();

// A refusal the handlers throw; Handle turns it into {"error": ...}.
struct CRefusal {
    int status;
    std::string message;
};

[[noreturn]] void Refuse(int status, std::string message) { throw CRefusal{status, std::move(message)}; }

CReply Answer(int status, const json& body) {
    CReply reply;
    reply.status = status;
    reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return reply;
}

CReply ErrorReply(int status, const std::string& message) { return Answer(status, json{{"error", message}}); }

// The path's segments after the prefix, each URL-decoded.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> parts;
    std::string rest = path.substr(std::string_view(kPrefix).size());
    size_t start = 0;
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        std::string part = rest.substr(start, slash - start);
        if (!part.empty()) {
            // Percent-decoding only: a "+" in a path is a plus.
            std::string decoded;
            for (size_t i = 0; i < part.size(); ++i) {
                using platform::HexDigitValue;
                if (part[i] == '%' && i + 2 < part.size() && HexDigitValue(part[i + 1]) >= 0 &&
                    HexDigitValue(part[i + 2]) >= 0) {
                    decoded += static_cast<char>(HexDigitValue(part[i + 1]) * 16 + HexDigitValue(part[i + 2]));
                    i += 2;
                } else {
                    decoded += part[i];
                }
            }
            parts.push_back(decoded);
        }
        start = slash + 1;
    }
    return parts;
}

json ParseBody(const std::string& body) {
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) Refuse(400, "The request body is not valid JSON.");
    if (!parsed.is_object()) Refuse(400, "The request body must be a JSON object.");
    return parsed;
}

// --- settings ----------------------------------------------------------------------------

// Reading and writing one value of the settings record by name: one row per
// value of "Settings" and "Default", made from the settings list.
struct CAccessor {
    const char* name;
    SettingKey key;
    json (*get)(const CSettings&);
    void (*set)(CSettings&, const json&);  // the value has been checked
};

template <SettingType T>
json ToJson(const SettingValue<T>& value) {
    if constexpr (T == SettingType::Number) return value;
    else if constexpr (T == SettingType::Flag) return value;
    else if constexpr (T == SettingType::Text) return value;
    else if constexpr (T == SettingType::Address) return value.GetText();
    else return nullptr;  // a digest is never shown
}

template <SettingType T>
SettingValue<T> FromJson(const json& value) {
    if constexpr (T == SettingType::Number) return value.get<int32_t>();
    else if constexpr (T == SettingType::Flag) return value.is_boolean() ? value.get<bool>() : value.get<int64_t>() == 1;
    else if constexpr (T == SettingType::Text) return value.get<std::string>();
    else if constexpr (T == SettingType::Address) return CIPAddress(value.get<std::string>());
    else return Sha1Digest(value.get<std::string>());
}

#define VANTRELL_JSON_ACCESSOR(KeyName, Name, Type)                                                          \
    CAccessor{#Name, SettingKey::KeyName,                                                                  \
              [](const CSettings& s) { return ToJson<SettingType::Type>(s.Get##Name()); },                   \
              [](CSettings& s, const json& v) { s.Set##Name(FromJson<SettingType::Type>(v)); }},
#define VANTRELL_SETTINGS_VALUE(Name, Type, ...) VANTRELL_JSON_ACCESSOR(Settings, Name, Type)
#define VANTRELL_DEFAULT_VALUE(Name, Type, ...) VANTRELL_JSON_ACCESSOR(Default, Name, Type)
const CAccessor kAccessors[] = {
#include "core/SettingsTable.inc"
};
#undef VANTRELL_JSON_ACCESSOR

const char* KeyName(SettingKey key) { return key == SettingKey::Settings ? "Settings" : "Default"; }

const char* TypeName(const CSettingInfo& info) {
    switch (info.type) {
    case SettingType::Number: return "number";
    case SettingType::Flag: return "flag";
    case SettingType::Text: return "text";
    case SettingType::Address: return "address";
    case SettingType::Digest: return "password";
    }
    return "text";
}

struct CFound {
    const CAccessor* accessor;
    const CSettingInfo* info;
};

std::optional<CFound> FindByName(const std::string& name) {
    for (const CAccessor& accessor : kAccessors) {
        if (!platform::EqualsNoCase(name, accessor.name)) continue;
        const CSettingInfo* info = FindSetting(accessor.key, accessor.name);
        if (info) return CFound{&accessor, info};
    }
    return std::nullopt;
}

// Whether `value` fits the setting; the reason when it does not.
std::string CheckValue(const CSettingInfo& info, const json& value) {
    const std::string name = info.name;
    if (info.IsReadOnly()) return name + " is kept by the server itself.";
    switch (info.type) {
    case SettingType::Number: {
        if (!value.is_number_integer()) return name + " takes a whole number.";
        const int64_t number = value.get<int64_t>();
        if (number < info.min || number > info.max)
            return name + " must be from " + std::to_string(info.min) + " to " + std::to_string(info.max) + ".";
        return {};
    }
    case SettingType::Flag:
        if (value.is_boolean()) return {};
        if (value.is_number_integer() && (value.get<int64_t>() == 0 || value.get<int64_t>() == 1)) return {};
        return name + " takes true or false.";
    case SettingType::Text: {
        if (!value.is_string()) return name + " takes a text.";
        if (value.get<std::string>().find('\0') != std::string::npos) return name + " cannot hold a NUL character.";
        return {};
    }
    case SettingType::Address: {
        if (!value.is_string()) return name + " takes an IP address or an empty text.";
        const std::string text = value.get<std::string>();
        if (!text.empty() && !CIPAddress::IsAddressText(text)) return name + ": '" + text + "' is not an IP address.";
        return {};
    }
    case SettingType::Digest: {
        if (!value.is_string()) return name + " takes the password as a text.";
        // An empty password never authenticates: setting one would lock
        // every administrator out.
        if (value.get<std::string>().empty()) return name + " cannot be empty.";
        return {};
    }
    }
    return name + " cannot be changed.";
}

json SettingsList(const CSettings& settings) {
    json list = json::array();
    for (const CAccessor& accessor : kAccessors) {
        const CSettingInfo* info = FindSetting(accessor.key, accessor.name);
        if (!info) continue;
        json row = {{"key", KeyName(accessor.key)}, {"name", accessor.name}, {"type", TypeName(*info)},
                    {"readOnly", info->IsReadOnly()}};
        if (info->type == SettingType::Number) {
            row["min"] = info->min;
            row["max"] = info->max;
        }
        if (info->IsSecret()) {
            // Only whether it is set.
            if (info->type == SettingType::Digest) {
                row["set"] = settings.GetSOAPPassword() != CSettings::Digest{} &&
                             settings.GetSOAPPassword() != Sha1Digest("");
            } else {
                const json value = accessor.get(settings);
                row["set"] = value.is_string() && !value.get<std::string>().empty();
            }
        } else {
            row["value"] = accessor.get(settings);
        }
        list.push_back(std::move(row));
    }
    return list;
}

// --- accounts ------------------------------------------------------------------------------

std::string PermissionLetters(uint32_t permissions) {
    static const struct {
        uint32_t bit;
        char letter;
    } kLetters[] = {{AllowDownload, 'D'}, {AllowUpload, 'U'}, {AllowRename, 'R'},
                    {AllowDelete, 'X'},   {AllowDirectoryCreation, 'C'}, {AllowDisplayHidden, 'S'}};
    std::string text;
    for (const auto& entry : kLetters)
        if (permissions & entry.bit) text += entry.letter;
    return text;
}

bool ParsePermissions(const std::string& letters, uint32_t& permissions) {
    uint32_t mask = 0;
    for (char c : letters) {
        switch (c) {
        case 'D': case 'd': mask |= AllowDownload; break;
        case 'U': case 'u': mask |= AllowUpload; break;
        case 'R': case 'r': mask |= AllowRename; break;
        case 'X': case 'x': mask |= AllowDelete; break;
        case 'C': case 'c': mask |= AllowDirectoryCreation; break;
        case 'S': case 's': mask |= AllowDisplayHidden; break;
        case '-': break;
        default: return false;
        }
    }
    permissions = mask;
    return true;
}

json AccountJson(const UserProfile& profile) {
    json roots = json::array();
    for (const VirtualDirectory& root : profile.GetRoots())
        roots.push_back({{"name", root.Name}, {"path", root.Path}, {"permissions", PermissionLetters(root.Permissions)}});
    // The password never leaves the server, not even as its digest.
    return {{"name", profile.GetName()},
            {"anonymous", profile.GetAnonymous() != 0},
            {"maxLogins", profile.GetMaxLogins()},
            {"simpleDirectories", profile.GetSimpleDirectories() != 0},
            {"disabled", profile.GetDisabled() != 0},
            {"roots", roots}};
}

template <class T>
T Field(const json& body, const char* name, T fallback) {
    auto found = body.find(name);
    if (found == body.end() || found->is_null()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean()) Refuse(400, std::string("'") + name + "' takes true or false.");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!found->is_string()) Refuse(400, std::string("'") + name + "' takes a text.");
    } else {
        if (!found->is_number_integer()) Refuse(400, std::string("'") + name + "' takes a whole number.");
        const int64_t number = found->get<int64_t>();
        if (number < -1 || number > 1000000) Refuse(400, std::string("'") + name + "' must be from -1 to 1000000.");
    }
    return found->get<T>();
}

void OnlyFields(const json& body, std::initializer_list<const char*> known) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool ok = false;
        for (const char* name : known) ok = ok || it.key() == name;
        if (!ok) Refuse(400, "Unknown field '" + it.key() + "'.");
    }
}

// --- connections and their transfers ---------------------------------------------------------

// Seconds since 1970 as UTC in ISO 8601 ("2026-12-14T01:02:03Z").
std::string IsoTime(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    struct tm utc {};
    char text[32] = {};
    if (!gmtime_r(&time, &utc) || std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) return {};
    return text;
}

const char* DirectionName(TransferDirection direction) {
    switch (direction) {
    case TransferDirection::Download: return "download";
    case TransferDirection::Upload: return "upload";
    case TransferDirection::Listing: return "listing";
    }
    return "download";
}

json ConnectionJson(const CConnectedUser& user) {
    const CActivitySnapshot& activity = user.activity;
    json transfer = nullptr;
    if (activity.transfer) {
        const CTransferActivity& t = *activity.transfer;
        transfer = {{"file", t.file},
                    {"direction", DirectionName(t.direction)},
                    {"bytesDone", t.bytesDone},
                    // Unknown while it runs for an upload and a listing.
                    {"bytesTotal", t.totalKnown ? json(t.bytesTotal) : json(nullptr)},
                    {"rate", t.rate},
                    {"protection", t.secure ? "TLS" : "plain"},
                    {"modeZ", t.compressed},
                    {"started", IsoTime(t.started)}};
    }
    return {{"id", user.connectionId},
            {"interface", user.interfaceId},
            {"user", user.userName},
            {"address", user.clientAddress},
            {"connectedSince", IsoTime(activity.connectedSince)},
            {"command", activity.command},
            {"protection", activity.secureControl ? "TLS" : "plain"},
            {"transfer", transfer}};
}

// The registered connection `text` names (a whole number); refused with 400
// or 404 otherwise.
CConnectedUser FindConnection(CServerImpl& server, const std::string& text) {
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || id < INT32_MIN || id > INT32_MAX) Refuse(400, "A connection is named by its number.");
    std::vector<CConnectedUser> users;
    if (server.IsServerStarted()) server.GetConnectedUserList(users);
    for (const CConnectedUser& user : users)
        if (user.connectionId == id) return user;
    Refuse(404, "There is no connection " + text + ".");
}

}  // namespace

// --- the log ring ----------------------------------------------------------------------------

void CLogRing::Add(int32_t category, int32_t connectionId, const std::string& text) {
    CLogLine line;
    line.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    line.category = category;
    line.connectionId = connectionId;
    line.text = text;
    std::lock_guard<std::mutex> guard(m_lock);
    line.sequence = ++m_last;
    m_lines.push_back(std::move(line));
    while (m_lines.size() > kCapacity) m_lines.pop_front();
}

std::vector<CLogLine> CLogRing::After(uint64_t after) const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<CLogLine> lines;
    for (const CLogLine& line : m_lines) {
        if (line.sequence <= after) continue;
        lines.push_back(line);
        if (lines.size() >= kMaxLinesPerAnswer) break;
    }
    return lines;
}

uint64_t CLogRing::Last() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last;
}

CLogRing& LogRing() {
    // Never destroyed: threads may log while static destructors run.
    static CLogRing& ring = *new CLogRing;
    return ring;
}

std::string CategoryName(int32_t category) {
    if (category & CLogInfoMsg::kError) return "error";
    if (category & CLogInfoMsg::kCommand) return "command";
    if (category & CLogInfoMsg::kServerReply) return "reply";
    if (category & CLogInfoMsg::kConnection) return "connection";
    return "system";
}

// --- the API ---------------------------------------------------------------------------------

CJsonApi::CJsonApi(CServerImpl& server, CSettings& settings, std::string webFolder,
                   std::function<void()> saveSettings, const CLogRing& log)
    : m_server(server),
      m_settings(settings),
      m_webFolder(std::move(webFolder)),
      m_saveSettings(std::move(saveSettings)),
      m_log(log) {}

CReply CJsonApi::Handle(const CRequest& request) {
    try {
        const std::vector<std::string> parts = Segments(request.path);
        const std::string& method = request.method;
        const bool change = method != "GET";
        if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
            Refuse(405, "Method not allowed.");
        // A browser sends what another site's page asks it to, credentials
        // included: no change from there.
        if (change && !request.sameOrigin) Refuse(403, "Changes are accepted only from this service's own pages.");
        if (parts.empty()) Refuse(404, "Not found.");
        const std::string& what = parts[0];
        auto allow = [&](std::initializer_list<const char*> methods) {
            for (const char* m : methods)
                if (method == m) return;
            Refuse(405, "Method not allowed.");
        };

        if (what == "openapi.json" && parts.size() == 1) {
            allow({"GET"});
            std::ifstream in(platform::JoinPath(m_webFolder, "openapi.json"), std::ios::binary);
            if (!in) Refuse(404, "Not found.");
            CReply reply;
            reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return reply;
        }

        if (what == "status" && parts.size() == 1) {
            allow({"GET"});
            std::vector<CConnectedUser> users;
            const bool started = m_server.IsServerStarted() != 0;
            if (started) m_server.GetConnectedUserList(users);
            const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_processStart);
            return Answer(200, {{"state", started ? "online" : "offline"},
                                {"version", VANTRELL_VERSION},
                                {"host", m_server.GetHostName()},
                                {"uptimeSeconds", uptime.count()},
                                {"connections", users.size()}});
        }

        if (what == "server" && parts.size() == 2 && parts[1] == "stop") {
            allow({"POST"});
            CReply reply = Answer(202, {{"stopping", true}});
            reply.stopServer = true;
            return reply;
        }

        if (what == "connections") {
            if (parts.size() == 1) {
                allow({"GET"});
                std::vector<CConnectedUser> users;
                if (m_server.IsServerStarted()) m_server.GetConnectedUserList(users);
                json list = json::array();
                for (const CConnectedUser& user : users) list.push_back(ConnectionJson(user));
                return Answer(200, {{"connections", list}});
            }
            if (parts.size() == 2) {
                allow({"GET", "DELETE"});
                const CConnectedUser user = FindConnection(m_server, parts[1]);
                if (method == "GET") return Answer(200, ConnectionJson(user));
                m_server.TerminateConnection(user.connectionId);
                return Answer(200, {{"ended", user.connectionId}});
            }
        }

        if (what == "settings" && parts.size() == 1) {
            allow({"GET", "PUT"});
            if (method == "PUT") {
                const json body = ParseBody(request.body);
                if (body.empty()) Refuse(400, "Name at least one setting to change.");
                // Everything is checked before anything changes: a refused
                // request changes nothing.
                std::vector<std::pair<const CAccessor*, json>> changes;
                for (auto it = body.begin(); it != body.end(); ++it) {
                    const std::optional<CFound> found = FindByName(it.key());
                    if (!found) Refuse(400, "Unknown setting '" + it.key() + "'.");
                    const std::string problem = CheckValue(*found->info, it.value());
                    if (!problem.empty()) Refuse(400, problem);
                    changes.emplace_back(found->accessor, it.value());
                }
                {
                    std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
                    for (const auto& [accessor, value] : changes) accessor->set(m_settings, value);
                }
                if (m_saveSettings) m_saveSettings();
                std::string names;
                for (const auto& changed : changes) names += std::string(names.empty() ? "" : ", ") + changed.first->name;
                VLOG_INFO("Server", "Settings changed through the administration service: " << names);
            }
            return Answer(200, {{"settings", SettingsList(m_settings)}});
        }

        if (what == "accounts") {
            if (parts.size() == 1 && method == "GET") {
                std::vector<std::string> names;
                m_server.GetUserList(names);
                json list = json::array();
                for (const std::string& name : names) {
                    UserProfile profile;
                    if (m_server.GetUserInformation(name, profile)) list.push_back(AccountJson(profile));
                }
                return Answer(200, {{"accounts", list}});
            }
            if (parts.size() == 1) {
                allow({"POST"});
                const json body = ParseBody(request.body);
                OnlyFields(body, {"name", "password", "anonymous", "maxLogins", "simpleDirectories", "disabled"});
                const std::string name = Field<std::string>(body, "name", "");
                const std::string password = Field<std::string>(body, "password", "");
                const bool anonymous = Field<bool>(body, "anonymous", false);
                const int maxLogins = static_cast<int>(Field<int64_t>(body, "maxLogins", -1));
                const bool simple = Field<bool>(body, "simpleDirectories", false);
                const bool disabled = Field<bool>(body, "disabled", false);
                if (name.empty()) Refuse(400, "Enter the account's name.");
                const std::string problem = accounts::ValidateUserName(name);
                if (!problem.empty()) Refuse(400, problem);
                if (password.empty() && !anonymous)
                    Refuse(400, "Enter a password for the account (an anonymous account needs none).");
                UserProfile existing;
                if (m_server.GetUserInformation(name, existing))
                    Refuse(409, "An account named '" + existing.GetName() + "' exists already.");
                if (!m_server.AddUser(name, password, anonymous ? 1 : 0, maxLogins, simple ? 1 : 0, disabled ? 1 : 0))
                    Refuse(409, "The account could not be created.");
                UserProfile created;
                if (!m_server.GetUserInformation(name, created)) return Answer(201, {{"name", name}});
                return Answer(201, AccountJson(created));
            }
            UserProfile profile;
            if (!m_server.GetUserInformation(parts[1], profile)) Refuse(404, "There is no account named '" + parts[1] + "'.");
            if (parts.size() == 2) {
                allow({"GET", "DELETE"});
                if (method == "GET") return Answer(200, AccountJson(profile));
                m_server.DeleteUser(profile.GetName());
                return Answer(200, {{"deleted", profile.GetName()}});
            }
            if (parts[2] == "roots" && parts.size() == 3) {
                allow({"GET", "POST"});
                if (method == "GET") return Answer(200, {{"roots", AccountJson(profile)["roots"]}});
                const json body = ParseBody(request.body);
                OnlyFields(body, {"name", "path", "permissions"});
                const std::string name = Field<std::string>(body, "name", "");
                const std::string path = Field<std::string>(body, "path", "");
                const std::string letters = Field<std::string>(body, "permissions", "");
                if (name.empty() || path.empty()) Refuse(400, "Enter the directory's name and the folder on the server it shows.");
                if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
                    Refuse(400, "A directory name cannot contain '/' or '\\', nor be '.' or '..'.");
                std::string problem = accounts::ValidateDirectoryName(name);
                if (problem.empty()) problem = accounts::ValidateDirectoryPath(path);
                if (!problem.empty()) Refuse(400, problem);
                if (path.front() != '/') Refuse(400, "Enter the folder's full path on the server, starting with '/'.");
                uint32_t permissions = 0;
                if (!ParsePermissions(letters, permissions))
                    Refuse(400, "Permissions are letters: D download, U upload, R rename, X delete, C create "
                                "directories, S show hidden.");
                if (!m_server.AddRoot(profile.GetName(), name, path, permissions))
                    Refuse(404, "There is no account named '" + parts[1] + "'.");
                UserProfile updated;
                m_server.GetUserInformation(profile.GetName(), updated);
                return Answer(201, AccountJson(updated));
            }
            if (parts[2] == "roots" && parts.size() == 4) {
                allow({"DELETE"});
                VirtualDirectory root;
                if (!profile.GetDirectory(parts[3], root))
                    Refuse(404, "'" + profile.GetName() + "' has no directory named '" + parts[3] + "'.");
                m_server.DeleteRoot(profile.GetName(), root.Name);
                return Answer(200, {{"deleted", root.Name}});
            }
        }

        if (what == "log" && parts.size() == 1) {
            allow({"GET"});
            const std::string after = webpages::ParseQuery(request.query).Get("after");
            uint64_t from = 0;
            if (!after.empty()) {
                char* end = nullptr;
                from = std::strtoull(after.c_str(), &end, 10);
                if (*end || after[0] == '-') Refuse(400, "'after' takes the number of the last line seen.");
            }
            json lines = json::array();
            for (const CLogLine& line : m_log.After(from))
                lines.push_back({{"seq", line.sequence},
                                 {"time", line.time},
                                 {"level", CategoryName(line.category)},
                                 {"connection", line.connectionId},
                                 {"text", line.text}});
            return Answer(200, {{"lines", lines}, {"last", m_log.Last()}});
        }
        Refuse(404, "Not found.");
    } catch (const CRefusal& refusal) {
        return ErrorReply(refusal.status, refusal.message);
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "An administration API request failed: " << e.what());
        return ErrorReply(500, "The request could not be carried out.");
    }
}

}  // namespace jsonapi
