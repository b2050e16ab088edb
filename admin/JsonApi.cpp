/*
 * Answers the administration service's JSON requests. CJsonApi::Handle splits the request path
 * into decoded segments, refuses any change that does not come from the same origin, and
 * dispatches on the first segment to the handlers for status, server stop and restart, interfaces,
 * connections, settings, accounts, the block list, automatic blocking, statistics and the log. A
 * handler stops at any point by calling Refuse, which throws a CRefusal; Handle turns that into an
 * {"error": ...} reply, and turns any other std::exception into a logged 500. Settings values and
 * interface values are read and written through accessor tables built by expanding the settings
 * table with macros, and every requested change is checked before any is applied. The block list
 * and the login failure tracker are singletons guarded by their own recursive mutexes, settings
 * writes hold the settings lock, and CLogRing keeps recent log lines under rising sequence numbers
 * that the log endpoint pages through.
 */
#include "admin/JsonApi.h"

#include <algorithm>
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
#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "admin/WebPages.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "platform/Time.h"

namespace jsonapi {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service's uptime counts from the process's start.
const Clock::time_point g_processStart = Clock::now();

// A refusal the handlers throw; Handle turns it into {"error": ...}.
struct CRefusal {
    // The HTTP status the error reply carries, such as 400, 404, 405, 409 or 500.
    int status;
    std::string message;
};

// Because it never returns, a handler can end a value-returning path with it, as FindConnection
// and BlockListRequest do, and needs no return after it.
[[noreturn]] void Refuse(int status, std::string message) { throw CRefusal{status, std::move(message)}; }

CReply Answer(int status, const json& body) {
    CReply reply;
    reply.status = status;
    // A dump width of -1 gives compact output with no indentation. ensure_ascii false keeps
    // non-ASCII text as UTF-8. The replace handler puts U+FFFD in place of invalid UTF-8 bytes
    // instead of throwing, so a name with bad bytes still yields a reply.
    reply.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return reply;
}

CReply ErrorReply(int status, const std::string& message) { return Answer(status, json{{"error", message}}); }

// The path's segments after the prefix, each URL-decoded.
std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> parts;
    // The path is expected to start with kPrefix. A shorter path makes substr throw
    // std::out_of_range, and Handle answers that with 500.
    std::string rest = path.substr(std::string_view(kPrefix).size());
    size_t start = 0;
    // Using <= lets the text after the last slash be taken as a segment. Empty segments from "//"
    // or a trailing slash are dropped: for rest "/a//b/" the parts are "a" and "b".
    while (start <= rest.size()) {
        size_t slash = rest.find('/', start);
        if (slash == std::string::npos) slash = rest.size();
        std::string part = rest.substr(start, slash - start);
        if (!part.empty()) {
            // Percent-decoding only: a "+" in a path is a plus.
            std::string decoded;
            for (size_t i = 0; i < part.size(); ++i) {
                using platform::HexDigitValue;
                // A '%' counts only when two hex digits follow it. Otherwise, as in "%G1" or a '%'
                // at the end, it is kept literally. Decoding runs after splitting, so "a%2Fb"
                // stays one segment "a/b".
                if (part[i] == '%' && i + 2 < part.size() && HexDigitValue(part[i + 1]) >= 0 &&
                    HexDigitValue(part[i + 2]) >= 0) {
                    // High digit times 16 plus low digit: "%41" gives 4*16+1 = 65, which is 'A'.
                    // The index then skips the two digits it consumed.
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
    // With allow_exceptions false, a parse error yields a discarded value instead of throwing, so
    // it is answered with a 400 rather than the catch-all 500.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) Refuse(400, "The request body is not valid JSON.");
    // Arrays, strings and numbers are refused, so every caller can iterate the body's keys as
    // field names.
    if (!parsed.is_object()) Refuse(400, "The request body must be a JSON object.");
    return parsed;
}

// --- settings ----------------------------------------------------------------------------

// Reading and writing one value of the settings record by name: one row per
// value of "Settings" and "Default", made from the settings list.
struct CAccessor {
    // The setting's name exactly as the table spells it. FindByName matches it ignoring case, and
    // the log of changed settings reports this spelling.
    const char* name;
    SettingKey key;
    // Turns the setting's current value into JSON. ToJson yields null for a digest, so secret rows
    // are never shown through it.
    json (*get)(const CSettings&);
    // Called only after CheckValue has accepted the value. FromJson's conversions assume that
    // check: for example, get<int32_t> relies on the range test having kept the number in bounds.
    void (*set)(CSettings&, const json&);  // the value has been checked
};

template <SettingType T>
json ToJson(const SettingValue<T>& value) {
    // Number, Flag and Text convert directly. An address becomes its text form. A digest always
    // becomes null, so a password digest cannot leave the server through this path.
    if constexpr (T == SettingType::Number) return value;
    else if constexpr (T == SettingType::Flag) return value;
    else if constexpr (T == SettingType::Text) return value;
    else if constexpr (T == SettingType::Address) return value.GetText();
    else return nullptr;  // a digest is never shown
}

template <SettingType T>
SettingValue<T> FromJson(const json& value) {
    // A Flag accepts either a boolean or the integer 1 for true, matching the forms CheckValue
    // lets through. A Digest is built from the given text with Sha1Digest, so only the digest is
    // stored, never the text.
    if constexpr (T == SettingType::Number) return value.get<int32_t>();
    else if constexpr (T == SettingType::Flag) return value.is_boolean() ? value.get<bool>() : value.get<int64_t>() == 1;
    else if constexpr (T == SettingType::Text) return value.get<std::string>();
    else if constexpr (T == SettingType::Address) return CIPAddress(value.get<std::string>());
    else return Sha1Digest(value.get<std::string>());
}

// Each table row becomes one CAccessor. The name is the stringized Name, and two lambdas call the
// record's Get##Name and Set##Name with the type's conversion.
#define VANTRELL_JSON_ACCESSOR(KeyName, Name, Type)                                                          \
    CAccessor{#Name, SettingKey::KeyName,                                                                  \
              [](const CSettings& s) { return ToJson<SettingType::Type>(s.Get##Name()); },                   \
              [](CSettings& s, const json& v) { s.Set##Name(FromJson<SettingType::Type>(v)); }},
#define VANTRELL_SETTINGS_VALUE(Name, Type, ...) VANTRELL_JSON_ACCESSOR(Settings, Name, Type)
#define VANTRELL_DEFAULT_VALUE(Name, Type, ...) VANTRELL_JSON_ACCESSOR(Default, Name, Type)
// The rows keep the table's order, and SettingsList reports them in that order. Only the Settings
// and Default value macros are defined here, so those two keys are the only ones this table holds.
const CAccessor kAccessors[] = {
#include "core/SettingsTable.inc"
};
#undef VANTRELL_JSON_ACCESSOR

// Only two keys can reach this, because kAccessors is built from just the Settings and Default
// rows.
const char* KeyName(SettingKey key) { return key == SettingKey::Settings ? "Settings" : "Default"; }

struct CFound {
    const CAccessor* accessor;
    const CSettingInfo* info;
};

// Returns the first accessor whose name matches ignoring case and whose setting info exists. If a
// name appears under both keys, the row that comes first in the table wins.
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
    // Returns an empty string when the value fits, otherwise the message the caller refuses with.
    // It is shared by settings, interface defaults and interface values.
    const std::string name = info.name;
    // A read-only setting is refused before its value is looked at, so even a correct value is
    // turned down.
    if (info.IsReadOnly()) return name + " is kept by the server itself.";
    switch (info.type) {
    case SettingType::Number: {
        if (!value.is_number_integer()) return name + " takes a whole number.";
        // The bounds are tested in 64 bits before FromJson narrows the value to int32_t, so an
        // out-of-range number such as 5000000000 is refused here instead of being wrapped.
        const int64_t number = value.get<int64_t>();
        if (number < info.min || number > info.max)
            return name + " must be from " + std::to_string(info.min) + " to " + std::to_string(info.max) + ".";
        return {};
    }
    case SettingType::Flag:
        if (value.is_boolean()) return {};
        // Besides true and false, the integers 0 and 1 are accepted; 2 or 1.0 are refused.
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
        // An empty text is accepted for an address setting. Any other text must be an IP address.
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
    // Reached only for a type value outside the cases listed above.
    return name + " cannot be changed.";
}

// Builds one row per accessor that has setting info. Secret rows carry only a "set" flag instead
// of a value, and Number rows add their bounds.
json SettingsList(const CSettings& settings) {
    json list = json::array();
    for (const CAccessor& accessor : kAccessors) {
        const CSettingInfo* info = FindSetting(accessor.key, accessor.name);
        if (!info) continue;
        json row = {{"key", KeyName(accessor.key)}, {"name", accessor.name}, {"type", SettingTypeName(*info)},
                    {"readOnly", info->IsReadOnly()}};
        if (info->type == SettingType::Number) {
            row["min"] = info->min;
            row["max"] = info->max;
        }
        if (info->IsSecret()) {
            // Only whether it is set.
            if (info->type == SettingType::Digest) {
                // For a Digest row, "set" is true only when the stored SOAP password digest
                // differs from both a value-initialized Digest and the digest of an empty text.
                row["set"] = settings.GetSOAPPassword() != CSettings::Digest{} &&
                             settings.GetSOAPPassword() != Sha1Digest("");
            } else {
                // Any other secret is reported as set when its value is a non-empty text.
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
    // The table's order fixes the letter order of the text: for example, download plus delete
    // gives "DX" whatever order the bits were set in.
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

// Reads letters of either case, ignores '-' and tolerates repeats. Any other character returns
// false and leaves `permissions` untouched. An empty text gives 0. For example, "dU-x" gives
// Download|Upload|Delete.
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

// Each root is shown with its permissions as letters. The integer flags from the profile are
// turned into booleans by comparing them with 0.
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

// An absent or null field gives the fallback. A field of the wrong JSON type is refused with 400.
// An integer is limited to -1..1000000, so the later cast of maxLogins to int cannot overflow: for
// example, 5 passes, while "5" or 2000000 is refused.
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

// Every key must be one of `known`, compared case-sensitively, or the request is refused with 400
// before any of its values is used.
void OnlyFields(const json& body, std::initializer_list<const char*> known) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool ok = false;
        for (const char* name : known) ok = ok || it.key() == name;
        if (!ok) Refuse(400, "Unknown field '" + it.key() + "'.");
    }
}

// --- interfaces ----------------------------------------------------------------------------

// Reading and writing one value of an interface record by the name the
// interface's settings key gives it: one row per value of an interface key.
struct CInterfaceAccessor {
    // The name the interface settings key gives the value. FindInterfaceValue matches it ignoring
    // case.
    const char* name;
    json (*get)(const CInterfaceMsg&);
    void (*set)(CInterfaceMsg&, const json&);  // the value has been checked
};

// The overloads are chosen by the field's C++ type, so one accessor macro serves int, bool, text
// and address fields alike.
json FieldJson(int32_t value) { return value; }
json FieldJson(bool value) { return value; }
json FieldJson(const std::string& value) { return value; }
json FieldJson(const CIPAddress& value) { return value.GetText(); }
void SetField(int32_t& field, const json& value) { field = value.get<int32_t>(); }
void SetField(bool& field, const json& value) {
    // Accepts either a boolean or the integer 1 for true, the forms CheckValue lets through for a
    // Flag.
    field = value.is_boolean() ? value.get<bool>() : value.get<int64_t>() == 1;
}
void SetField(std::string& field, const json& value) { field = value.get<std::string>(); }
void SetField(CIPAddress& field, const json& value) { field = CIPAddress(value.get<std::string>()); }

// Each interface table row becomes a CInterfaceAccessor that reads or writes the named member of
// the interface record.
#define VANTRELL_INTERFACE_ACCESSOR(Name, Field)                                          \
    CInterfaceAccessor{#Name, [](const CInterfaceMsg& r) { return FieldJson(r.Field); }, \
                       [](CInterfaceMsg& r, const json& v) { SetField(r.Field, v); }},
// Values shared with the defaults and values of the interface's own both become rows, so either
// can be read and changed per interface.
#define VANTRELL_INTERFACE_SHARED_VALUE(Name, Field, ...) VANTRELL_INTERFACE_ACCESSOR(Name, Field)
#define VANTRELL_INTERFACE_OWN_VALUE(Name, Field, ...) VANTRELL_INTERFACE_ACCESSOR(Name, Field)
const CInterfaceAccessor kInterfaceAccessors[] = {
#include "core/SettingsTable.inc"
};
#undef VANTRELL_INTERFACE_ACCESSOR

struct CInterfaceFound {
    const CInterfaceAccessor* accessor;
    const CSettingInfo* info;
};

// Works like FindByName, but looks the name up under SettingKey::Interface. An accessor whose info
// cannot be found is skipped.
std::optional<CInterfaceFound> FindInterfaceValue(const std::string& name) {
    for (const CInterfaceAccessor& accessor : kInterfaceAccessors) {
        if (!platform::EqualsNoCase(name, accessor.name)) continue;
        const CSettingInfo* info = FindSetting(SettingKey::Interface, accessor.name);
        if (info) return CInterfaceFound{&accessor, info};
    }
    return std::nullopt;
}

// Unlike SettingsList, there is no secret handling here: every interface value is shown with its
// current value, and Number rows add their bounds.
json InterfaceValueRows(const CInterfaceMsg& record) {
    json rows = json::array();
    for (const CInterfaceAccessor& accessor : kInterfaceAccessors) {
        const CSettingInfo* info = FindSetting(SettingKey::Interface, accessor.name);
        if (!info) continue;
        json row = {{"name", accessor.name},
                    {"type", SettingTypeName(*info)},
                    {"readOnly", info->IsReadOnly()},
                    {"value", accessor.get(record)}};
        if (info->type == SettingType::Number) {
            row["min"] = info->min;
            row["max"] = info->max;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// An interface as the API shows it: "listening" when its socket is open.
json InterfaceStateJson(const CInterfaceState& state, bool withValues) {
    // "listening" is derived from a non-zero port. The connection count and the login flag come
    // from the stored record.
    const CInterfaceMsg& record = state.record;
    json row = {{"address", record.address.GetText()},
                {"id", record.interfaceId},
                {"userSpecified", record.userSpecified != 0},
                {"listening", state.port != 0},
                {"port", state.port},
                {"implicitTlsPort", state.implicitTlsPort},
                {"connections", record.currentConnections},
                {"allowLogin", record.allowLogin != 0}};
    if (withValues) row["values"] = InterfaceValueRows(record);
    return row;
}

// The short form without values, as the status endpoint lists it.
json InterfaceStatusList(CServerImpl& server) {
    json list = json::array();
    for (const CInterfaceState& state : server.GetInterfaceStates()) list.push_back(InterfaceStateJson(state, false));
    return list;
}

// The normal form of an interface's address; 400 for a text that is no IP
// address (a host name is never listened on).
std::string InterfaceAddress(const std::string& text) {
    // Used for addresses given in a body or a path, so that differently written forms of one
    // address compare as equal texts.
    std::string canonical;
    if (!CIPAddress::CanonicalText(text, canonical)) Refuse(400, "'" + text + "' is not an IP address.");
    return canonical;
}

// Compares canonical forms, so the stored address and the requested one match however either was
// written. A stored address that fails to canonicalize never matches. The returned pointer points
// into `states`, so that vector must outlive it.
const CInterfaceState* FindInterface(const std::vector<CInterfaceState>& states, const std::string& canonical) {
    for (const CInterfaceState& state : states) {
        std::string address;
        if (CIPAddress::CanonicalText(state.record.address.GetText(), address) && address == canonical) return &state;
    }
    return nullptr;
}

// The changes a body asks of an interface, every one checked before any is
// made; `skip` names the body's one field that is no value ("address").
std::vector<std::pair<const CInterfaceAccessor*, json>> InterfaceChanges(const json& body, const char* skip) {
    // Each key is looked up ignoring case, while `skip` is compared exactly. The first unknown
    // name or invalid value refuses the whole request, so nothing is applied. Keys come in
    // nlohmann::json's sorted key order.
    std::vector<std::pair<const CInterfaceAccessor*, json>> changes;
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (skip && it.key() == skip) continue;
        const std::optional<CInterfaceFound> found = FindInterfaceValue(it.key());
        if (!found) Refuse(400, "Unknown interface setting '" + it.key() + "'.");
        const std::string problem = CheckValue(*found->info, it.value());
        if (!problem.empty()) Refuse(400, problem);
        changes.emplace_back(found->accessor, it.value());
    }
    return changes;
}

// A new interface added by hand starts with the interface defaults
// ("Default"), listening and allowing logins.
CInterfaceMsg NewInterfaceRecord(const CSettings& settings, const std::string& address) {
    CInterfaceMsg record;
    // Only the CInterfaceValues part of the record is assigned from the defaults; the fields set
    // below are filled in one by one.
    static_cast<CInterfaceValues&>(record) = InterfaceDefaultValues(settings);
    record.address = CIPAddress(address);
    record.interfaceId = -1;
    record.active = 1;
    record.allowLogin = 1;
    record.userSpecified = 1;
    record.currentConnections = 0;
    return record;
}

// Applies checked changes to the live settings record in one step, saves it
// and lets the running server follow what changed, as after the options
// dialog.
void ApplySettingChanges(const std::vector<std::pair<const CAccessor*, json>>& changes, CSettings& settings,
                         const std::function<void()>& save, CServerImpl& server) {
    // Both copies are taken under the settings lock, so ApplyChangedSettings compares one
    // consistent pair even if another thread writes settings right afterwards. Saving and applying
    // run after the lock is released.
    CSettings before, after;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        before = settings;
        // Changes are applied in the body's key order, which for nlohmann::json is sorted by name.
        for (const auto& [accessor, value] : changes) accessor->set(settings, value);
        after = settings;
    }
    // An empty std::function means there is nowhere to save; the change stays in memory only.
    if (save) save();
    server.ApplyChangedSettings(before, after);
}

std::string ChangedNames(const json& body) {
    std::string names;
    // Joins the body's keys as sent, with ", " between them, for the log. For example,
    // {"a":1,"b":2} gives "a, b".
    for (auto it = body.begin(); it != body.end(); ++it) names += std::string(names.empty() ? "" : ", ") + it.key();
    return names;
}

// /interfaces, /interfaces/Default and /interfaces/{address}.
CReply InterfacesRequest(CServerImpl& server, CSettings& settings, const std::function<void()>& saveSettings,
                         const CRequest& request, const std::vector<std::string>& parts) {
    const std::string& method = request.method;
    // Returns when the method is in the list and refuses with 405 otherwise, so each branch states
    // its methods before doing anything.
    auto allow = [&](std::initializer_list<const char*> methods) {
        for (const char* m : methods)
            if (method == m) return;
        Refuse(405, "Method not allowed.");
    };
    // Only /interfaces and /interfaces/{one segment} exist below this handler.
    if (parts.size() > 2) Refuse(404, "Not found.");

    if (parts.size() == 1) {
        allow({"GET", "POST"});
        if (method == "GET") {
            json list = json::array();
            for (const CInterfaceState& state : server.GetInterfaceStates())
                list.push_back(InterfaceStateJson(state, true));
            return Answer(200, {{"interfaces", list}});
        }
        const json body = ParseBody(request.body);
        const auto address = body.find("address");
        // The address is required as a non-empty text. A missing, non-text or empty address is
        // refused before it is parsed.
        if (address == body.end() || !address->is_string() || address->get<std::string>().empty())
            Refuse(400, "Give the new interface's address.");
        const std::string canonical = InterfaceAddress(address->get<std::string>());
        // All value changes are checked before the server's interfaces are read, so a bad value is
        // refused even for an address that exists already.
        const auto changes = InterfaceChanges(body, "address");
        const std::vector<CInterfaceState> states = server.GetInterfaceStates();
        // 409 for an address the server already has in any written form, since FindInterface
        // compares canonical texts.
        if (FindInterface(states, canonical)) Refuse(409, "The server has an interface " + canonical + " already.");
        // The server reads only the start of the stored list: an address
        // beyond it would be lost at the next start.
        std::vector<std::string> added;
        // Collects every user-specified address together with the new one and measures the
        // formatted list. For example, if the list would reach one character past
        // kUserSpecifiedInterfacesReadLimit, the request is refused with 409.
        for (const CInterfaceState& state : states)
            if (state.record.userSpecified) added.push_back(state.record.address.GetText());
        added.push_back(canonical);
        if (FormatUserSpecifiedInterfaces(added).size() > kUserSpecifiedInterfacesReadLimit)
            Refuse(409, "No room for another interface: the list of interfaces added by hand holds at most " +
                            std::to_string(kUserSpecifiedInterfacesReadLimit) + " characters.");
        CInterfaceMsg record = NewInterfaceRecord(settings, canonical);
        // The requested values are applied on top of the defaults NewInterfaceRecord set.
        for (const auto& [accessor, value] : changes) accessor->set(record, value);
        if (!server.ApplyInterface(record)) Refuse(500, "The interface could not be added.");
        VLOG_INFO("Server", "Interface " << canonical << " added through the administration service");
        // The states are read again so the answer shows what the server made of the record,
        // including its port.
        const std::vector<CInterfaceState> after = server.GetInterfaceStates();
        const CInterfaceState* created = FindInterface(after, canonical);
        if (!created) Refuse(500, "The interface could not be added.");
        return Answer(201, InterfaceStateJson(*created, true));
    }

    // Tested before the address is parsed, so "Default" in any case never reaches
    // InterfaceAddress.
    if (platform::EqualsNoCase(parts[1], "Default")) {
        allow({"GET", "PUT"});
        if (method == "PUT") {
            const json body = ParseBody(request.body);
            if (body.empty()) Refuse(400, "Name at least one value to change.");
            std::vector<std::pair<const CAccessor*, json>> changes;
            for (auto it = body.begin(); it != body.end(); ++it) {
                const std::optional<CFound> found = FindByName(it.key());
                // Only rows under the Default key are accepted here. A name FindByName resolves to
                // a Settings row is refused as unknown.
                if (!found || found->accessor->key != SettingKey::Default)
                    Refuse(400, "Unknown interface setting '" + it.key() + "'.");
                const std::string problem = CheckValue(*found->info, it.value());
                if (!problem.empty()) Refuse(400, problem);
                changes.emplace_back(found->accessor, it.value());
            }
            // Goes through the same path as PUT /settings, so the change is saved and the running
            // server follows it.
            ApplySettingChanges(changes, settings, saveSettings, server);
            VLOG_INFO("Server", "Interface defaults changed through the administration service: "
                                    << ChangedNames(body));
        }
        // GET and PUT both answer with the Default rows, filtered out of the full settings list.
        json rows = json::array();
        for (json& row : SettingsList(settings))
            if (row["key"] == "Default") rows.push_back(std::move(row));
        return Answer(200, {{"address", "Default"}, {"values", rows}});
    }

    allow({"GET", "PUT", "DELETE"});
    // An address that is no IP address is refused with 400 before the lookup could answer 404.
    const std::string canonical = InterfaceAddress(parts[1]);
    const std::vector<CInterfaceState> states = server.GetInterfaceStates();
    const CInterfaceState* state = FindInterface(states, canonical);
    if (!state) Refuse(404, "There is no interface " + canonical + ".");
    if (method == "GET") return Answer(200, InterfaceStateJson(*state, true));
    if (method == "DELETE") {
        // Interfaces the server found by itself, that is, not user-specified, cannot be deleted;
        // the request is answered with 409.
        if (!state->record.userSpecified) Refuse(409, "Only interfaces added by hand can be removed.");
        if (!server.DeleteInterface(state->record)) Refuse(500, "The interface could not be removed.");
        VLOG_INFO("Server", "Interface " << canonical << " removed through the administration service");
        return Answer(200, {{"deleted", canonical}});
    }
    const json body = ParseBody(request.body);
    if (body.empty()) Refuse(400, "Name at least one value to change.");
    const auto changes = InterfaceChanges(body, nullptr);
    // The change is made on a copy, so `states` still shows the old record if ApplyInterface
    // fails.
    CInterfaceMsg record = state->record;
    for (const auto& [accessor, value] : changes) accessor->set(record, value);
    if (!server.ApplyInterface(record)) Refuse(500, "The interface could not be changed.");
    VLOG_INFO("Server", "Interface " << canonical << " changed through the administration service: "
                                     << ChangedNames(body));
    const std::vector<CInterfaceState> after = server.GetInterfaceStates();
    const CInterfaceState* changed = FindInterface(after, canonical);
    // The interface is looked up again after the change; if it is no longer there, the answer is
    // 404.
    if (!changed) Refuse(404, "There is no interface " + canonical + ".");
    return Answer(200, InterfaceStateJson(*changed, true));
}

// --- block list, automatic blocking and statistics ------------------------------------

// The list's modes as its file names them.
const char kDenyListed[] = "denyListed";
const char kAllowListed[] = "allowListed";
// The longest block, in minutes (the console's bound).
constexpr int64_t kMaxBlockMinutes = 2000000;

// How an entry is named in a path: "ADDRESS" or "FROM-TO".
std::string EntryId(const BlockListEntry& entry) {
    return entry.IsRange ? entry.Address.GetText() + "-" + entry.AddressTo.GetText() : entry.Address.GetText();
}

json EntryJson(const BlockListEntry& entry, int64_t now) {
    json row = {{"id", EntryId(entry)},
                {"type", entry.IsRange ? "range" : "single"},
                {"address", entry.Address.GetText()},
                {"since", entry.BlockedSince}};
    if (entry.IsRange) row["to"] = entry.AddressTo.GetText();
    // A negative BlockFor means the block is permanent, so it has no end time and no remaining
    // seconds.
    if (entry.BlockFor < 0) {
        row["minutes"] = -1;
        row["permanent"] = true;
        row["until"] = nullptr;
        row["remainingSeconds"] = nullptr;
    } else {
        // In force up to and including its last second (BlockListEntry::IsExpired).
        const int64_t until = entry.BlockedSince + static_cast<int64_t>(entry.BlockFor) * 60;
        row["minutes"] = entry.BlockFor;
        row["permanent"] = false;
        row["until"] = until;
        row["remainingSeconds"] = std::max<int64_t>(0, until - now);
    }
    return row;
}

json BlockListJson() {
    // The clock is read before the lock is taken, so every entry is measured against the same
    // moment.
    const int64_t now = platform::NowSeconds();
    // The lock is held while the entries and the mode are read, so the answer shows one state of
    // the list.
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    const CIPBlockList& list = CIPBlockList::GetInstance();
    json entries = json::array();
    for (const BlockListEntry& entry : list.GetEntries()) entries.push_back(EntryJson(entry, now));
    // GetMode true means deny-listed.
    return {{"mode", list.GetMode() ? kDenyListed : kAllowListed}, {"entries", entries}};
}

// Called right after a change, with BlockListLock held by `guard`: the change
// is on disk before it is answered, as the console's and the automatic
// blocks are (the list's store, CIPBlockList::StageSave). False when the
// save failed (logged there; the change stays in force).
bool SaveBlockListChange(std::unique_lock<std::recursive_mutex>& guard, CIPBlockList& list) {
    // The save is staged while the lock is held, so it captures the list just changed. The file is
    // written after unlocking, matched to the stage by the ticket. When this returns, the caller's
    // guard is unlocked.
    const uint64_t ticket = list.StageSave();
    guard.unlock();
    return list.CommitSave(ticket);
}

// The canonical text of an address given in the field `name`.
std::string AddressOf(const json& value, const char* name) {
    // A non-text value, a text containing NUL, or a text that does not canonicalize is refused
    // with 400. The returned text is the canonical form used to build entries and ids.
    if (!value.is_string()) Refuse(400, std::string("'") + name + "' takes an IP address as a text.");
    const std::string text = value.get<std::string>();
    std::string canonical;
    if (text.find('\0') != std::string::npos || !CIPAddress::CanonicalText(text, canonical))
        Refuse(400, "'" + text + "' is not an IP address.");
    return canonical;
}

// The entry `from` [- `to`] names (canonical texts): one address, IPv4 or
// IPv6, or an IPv4 range whose first address is not above its last.
BlockListEntry EntryOf(const std::string& from, const std::string& to) {
    // With no `to`, the entry is a single address: an empty second address and range flag 0.
    if (to.empty()) return BlockListEntry(CIPAddress(from), CIPAddress(), 0);
    if (!CIPAddress::IsIPv4Text(from) || !CIPAddress::IsIPv4Text(to))
        Refuse(400, "A range takes two IPv4 addresses; an IPv6 address can only be listed on its own.");
    const CIPAddress first(from), last(to);
    // Equal ends are allowed and give a range of one address; only a first address above the last
    // is refused.
    if (first.GetNumber() > last.GetNumber()) Refuse(400, "The range " + from + " - " + to + " ends before it starts.");
    return BlockListEntry(first, last, 1);
}

CReply BlockListRequest(const CRequest& request, const std::vector<std::string>& parts) {
    const std::string& method = request.method;
    // One segment means the list itself: GET reads it, PUT sets the mode, POST adds an entry.
    if (parts.size() == 1) {
        if (method == "GET") return Answer(200, BlockListJson());
        if (method == "PUT") {
            // The mode: which addresses the list names, those refused or
            // the only ones admitted.
            const json body = ParseBody(request.body);
            OnlyFields(body, {"mode"});
            // A missing mode becomes "", which the check below refuses along with any other text.
            const std::string mode = Field<std::string>(body, "mode", "");
            if (mode != kDenyListed && mode != kAllowListed)
                Refuse(400, "'mode' is \"denyListed\" (listed addresses are refused) or \"allowListed\" (only listed "
                            "addresses may log in).");
            CIPBlockList& list = CIPBlockList::GetInstance();
            std::unique_lock<std::recursive_mutex> guard(BlockListLock());
            list.SetMode(mode == kDenyListed);
            // The answer does not report whether the save succeeded, unlike the entry answers,
            // which carry "saved".
            SaveBlockListChange(guard, list);
            VLOG_INFO("Server", "Block list mode set to " << mode << " through the administration service");
            return Answer(200, BlockListJson());
        }
        if (method != "POST") Refuse(405, "Method not allowed.");
        const json body = ParseBody(request.body);
        OnlyFields(body, {"address", "to", "minutes"});
        if (!body.contains("address")) Refuse(400, "Enter the address to list ('address').");
        const std::string from = AddressOf(body["address"], "address");
        std::string to;
        // An absent, null or empty "to" makes a single-address entry.
        if (body.contains("to") && !body["to"].is_null() && body["to"] != "") to = AddressOf(body["to"], "to");
        // Without "minutes", the entry is permanent.
        int32_t minutes = -1;
        if (body.contains("minutes") && !body["minutes"].is_null()) {
            const json& value = body["minutes"];
            // A non-integer is taken as 0 so the test below refuses it. For example, -1 and
            // 1..2000000 pass, while 0, -2 and 2000001 are refused.
            const int64_t number = value.is_number_integer() ? value.get<int64_t>() : 0;
            if (!value.is_number_integer() || (number != -1 && (number < 1 || number > kMaxBlockMinutes)))
                Refuse(400, "'minutes' is -1 (permanent) or from 1 to " + std::to_string(kMaxBlockMinutes) + ".");
            minutes = static_cast<int32_t>(number);
        }
        // The entry is built and checked before the lock is taken; a refusal here leaves the list
        // untouched.
        BlockListEntry entry = EntryOf(from, to);
        entry.BlockFor = minutes;
        entry.BlockedSince = platform::NowSeconds();
        CIPBlockList& list = CIPBlockList::GetInstance();
        std::unique_lock<std::recursive_mutex> guard(BlockListLock());
        // AddEntry returns false for an entry the list already holds. The 409 is thrown with the
        // guard held, and the unique_lock releases it as the exception unwinds.
        if (!list.AddEntry(entry)) Refuse(409, EntryId(entry) + " is already listed.");
        const bool saved = SaveBlockListChange(guard, list);
        VLOG_INFO("Server", "Block list entry " << EntryId(entry) << " added through the administration service");
        // Measured at BlockedSince, so remainingSeconds is the full length of the block.
        json answer = EntryJson(entry, entry.BlockedSince);
        answer["saved"] = saved;
        return Answer(201, answer);
    }
    if (parts.size() == 2) {
        if (method != "DELETE") Refuse(405, "Method not allowed.");
        // The entry as its id names it; an entry read from an older file
        // with a text that is no address can still be removed by that text.
        const std::string& id = parts[1];
        // The id is split at its first dash into FROM and TO. With no dash, TO stays empty and the
        // entry is a single address.
        const size_t dash = id.find('-');
        const std::string fromText = id.substr(0, dash);
        const std::string toText = dash == std::string::npos ? std::string() : id.substr(dash + 1);
        const BlockListEntry asWritten(CIPAddress(fromText), CIPAddress(toText), dash == std::string::npos ? 0 : 1);
        CIPBlockList& list = CIPBlockList::GetInstance();
        std::unique_lock<std::recursive_mutex> guard(BlockListLock());
        BlockListEntry entry = asWritten;
        // The first attempt matches the id exactly as written. If that fails, the id is
        // canonicalized without the lock and the lookup is tried again under it, so an id written
        // differently from the stored form still finds its entry.
        if (!list.ContainsEntry(entry)) {
            guard.unlock();
            std::string from, to;
            if (!CIPAddress::CanonicalText(fromText, from) ||
                (dash != std::string::npos && !CIPAddress::CanonicalText(toText, to)))
                Refuse(400, "A block list entry is named by its address, or a range by FROM-TO.");
            entry = EntryOf(from, to);
            guard.lock();
            // 404 only when neither the written nor the canonical form is listed.
            if (!list.ContainsEntry(entry)) Refuse(404, EntryId(entry) + " is not listed.");
        }
        list.RemoveEntry(entry);
        const bool saved = SaveBlockListChange(guard, list);
        VLOG_INFO("Server", "Block list entry " << EntryId(entry) << " removed through the administration service");
        return Answer(200, {{"deleted", EntryId(entry)}, {"saved", saved}});
    }
    Refuse(404, "Not found.");
}

json AutoBlockJson() {
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    // TimeBeforeReset is in minutes and the records' times are in seconds, hence the factor 60.
    const int64_t window = static_cast<int64_t>(tracker.GetTimeBeforeReset()) * 60;
    json watched = json::array();
    {
        std::lock_guard<std::recursive_mutex> guard(tracker.LoginFailureLock());
        for (const LoginFailureRecord& record : tracker.GetRecords())
            watched.push_back({{"address", record.Address.GetText()},
                               {"failures", record.FailureCount},
                               {"since", record.FirstFailure},
                               {"resetsAt", record.FirstFailure + window}});
    }
    // The keys are the settings' own names, so a client can send them back unchanged in a PUT.
    return {{"AllowAutoBlocking", tracker.GetAllowAutoBlocking() != 0},
            {"FailedAttempLimit", tracker.GetFailedAttempLimit()},
            {"TimeBeforeReset", tracker.GetTimeBeforeReset()},
            {"BlockTime", tracker.GetBlockTime()},
            {"watched", watched}};
}

CReply AutoBlockRequest(const CRequest& request, const std::vector<std::string>& parts, CSettings& settings,
                        const std::function<void()>& saveSettings) {
    const std::string& method = request.method;
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    if (parts.size() == 1) {
        if (method == "GET") return Answer(200, AutoBlockJson());
        if (method != "PUT") Refuse(405, "Method not allowed.");
        const json body = ParseBody(request.body);
        if (body.empty()) Refuse(400, "Name at least one value to change.");
        OnlyFields(body, {"AllowAutoBlocking", "FailedAttempLimit", "TimeBeforeReset", "BlockTime"});
        // Everything is checked before anything changes.
        auto number = [&](const char* name, int64_t low) -> std::optional<int32_t> {
            auto found = body.find(name);
            if (found == body.end()) return std::nullopt;
            const int64_t value = found->is_number_integer() ? found->get<int64_t>() : low - 1;
            if (value < low || value > kMaxBlockMinutes) {
                if (low < 0)
                    Refuse(400, std::string(name) + " is -1 (forever) or from 0 to " + std::to_string(kMaxBlockMinutes) + ".");
                Refuse(400, std::string(name) + " must be a whole number from 0 to " + std::to_string(kMaxBlockMinutes) + ".");
            }
            return static_cast<int32_t>(value);
        };
        std::optional<int32_t> enabled;
        // Either a boolean or the integer 0 or 1 is accepted; anything else is refused before any
        // value is set.
        if (auto found = body.find("AllowAutoBlocking"); found != body.end()) {
            if (found->is_boolean()) enabled = found->get<bool>() ? 1 : 0;
            else if (found->is_number_integer() && (*found == 0 || *found == 1)) enabled = found->get<int32_t>();
            else Refuse(400, "AllowAutoBlocking takes true or false.");
        }
        // All four values are parsed before the tracker is touched, so a refused request leaves it
        // as it was.
        const std::optional<int32_t> attempts = number("FailedAttempLimit", 0);
        const std::optional<int32_t> reset = number("TimeBeforeReset", 0);
        const std::optional<int32_t> blockTime = number("BlockTime", -1);
        // The tracker works with the new values at once; the settings keep
        // them for the next start, as the console's IP manager does it.
        if (enabled) tracker.SetAllowAutoBlocking(*enabled);
        if (attempts) tracker.SetFailedAttempLimit(*attempts);
        if (reset) tracker.SetTimeBeforeReset(*reset);
        if (blockTime) tracker.SetBlockTime(*blockTime);
        {
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            // The settings are copied from the tracker rather than from the body, so values the
            // request left out are rewritten with what the tracker holds.
            settings.SetAllowAutoBlocking(tracker.GetAllowAutoBlocking());
            settings.SetFailedAttempLimit(tracker.GetFailedAttempLimit());
            settings.SetTimeBeforeReset(tracker.GetTimeBeforeReset());
            settings.SetBlockTime(tracker.GetBlockTime());
        }
        if (saveSettings) saveSettings();
        VLOG_INFO("Server", "Automatic blocking changed through the administration service");
        return Answer(200, AutoBlockJson());
    }
    // DELETE /autoblock/watched/{address} removes that address's record of failed logins.
    if (parts.size() == 3 && parts[1] == "watched") {
        // Forgets an address's failed logins: its count starts again.
        if (method != "DELETE") Refuse(405, "Method not allowed.");
        const CIPAddress address(parts[2]);
        bool known = false;
        {
            std::lock_guard<std::recursive_mutex> guard(tracker.LoginFailureLock());
            // The search and the removal happen under one hold of the lock, so the record cannot
            // vanish between them. Matching uses CIPAddress equality with each record's address.
            for (const LoginFailureRecord& record : tracker.GetRecords()) known = known || record.Address == address;
            if (known) tracker.RemoveRecord(address);
        }
        if (!known) Refuse(404, "'" + parts[2] + "' is not watched.");
        return Answer(200, {{"deleted", parts[2]}});
    }
    Refuse(404, "Not found.");
}

CReply StatisticsRequest(CServerImpl& server, const CRequest& request, const std::vector<std::string>& parts) {
    // Only /statistics and /statistics/report exist; any other path is answered with 404.
    if (parts.size() > 2 || (parts.size() == 2 && parts[1] != "report")) Refuse(404, "Not found.");
    if (request.method != "GET") Refuse(405, "Method not allowed.");
    std::string format = webpages::ParseQuery(request.query).Get("format");
    // The report path always answers with HTML, whatever the query says.
    if (parts.size() == 2) format = "html";
    if (format == "html") {
        // The console's report, as HTML.
        CReply reply;
        if (!server.GetStatisticsReport(reply.body)) Refuse(500, "The statistics report could not be made.");
        reply.contentType = "text/html; charset=utf-8";
        return reply;
    }
    // An empty format or "json" gives the JSON view; any other value is refused with 400.
    if (!format.empty() && format != "json") Refuse(400, "'format' is json or html.");
    CStatisticsView view;
    // A false return from GetStatisticsView means the server has no view to give, answered with
    // 404.
    if (!server.GetStatisticsView(view)) Refuse(404, "This server keeps no statistics.");
    // Indexed by counter number: the array has statistic::Count entries, so name i labels
    // view.counters[i].
    static const char* const kCounterNames[statistic::Count] = {
        "totalConnections", "currentConnections", "filesDownloaded",
        "filesUploaded",    "failedDownloads",    "failedUploads"};
    json counters = json::object();
    for (int i = 0; i < statistic::Count; ++i) counters[kCounterNames[i]] = view.counters[i];
    json minutes = json::array();
    for (const CTransferMinute& minute : view.lastHour)
        minutes.push_back({{"start", minute.start},
                           {"downloads", minute.downloads},
                           {"downloadBytes", minute.downloadBytes},
                           {"uploads", minute.uploads},
                           {"uploadBytes", minute.uploadBytes},
                           {"failed", minute.failed}});
    return Answer(200, {{"counters", counters}, {"lastHour", minutes}});
}

// --- connections and their transfers ---------------------------------------------------------

const char* DirectionName(TransferDirection direction) {
    switch (direction) {
    case TransferDirection::Download: return "download";
    case TransferDirection::Upload: return "upload";
    case TransferDirection::Listing: return "listing";
    }
    // Reached only for a value outside the three named directions.
    return "download";
}

json ConnectionJson(const CConnectedUser& user) {
    const CActivitySnapshot& activity = user.activity;
    json transfer = nullptr;
    // Without a running transfer, "transfer" is null.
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
                    {"started", platform::IsoUtcTime(t.started)}};
    }
    return {{"id", user.connectionId},
            {"interface", user.interfaceId},
            {"user", user.userName},
            {"address", user.clientAddress},
            {"connectedSince", platform::IsoUtcTime(activity.connectedSince)},
            {"command", activity.command},
            {"protection", activity.secureControl ? "TLS" : "plain"},
            {"transfer", transfer}};
}

// The registered connection `text` names (a whole number); refused with 400
// or 404 otherwise.
CConnectedUser FindConnection(CServerImpl& server, const std::string& text) {
    // The whole text must be a decimal number within int32 range: "" and "12x" are refused by the
    // end check, and "3000000000" by the range check.
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || id < INT32_MIN || id > INT32_MAX) Refuse(400, "A connection is named by its number.");
    std::vector<CConnectedUser> users;
    // A stopped server has no connections, so any id is answered with 404.
    if (server.IsServerStarted()) server.GetConnectedUserList(users);
    for (const CConnectedUser& user : users)
        if (user.connectionId == id) return user;
    Refuse(404, "There is no connection " + text + ".");
}

}  // namespace

// --- the log ring ----------------------------------------------------------------------------

void CLogRing::Add(int32_t category, int32_t connectionId, const std::string& text) {
    CLogLine line;
    // The time is in seconds since the Unix epoch and, like the other fields, is filled in before
    // the lock is taken.
    line.time = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
    line.category = category;
    line.connectionId = connectionId;
    line.text = text;
    std::lock_guard<std::mutex> guard(m_lock);
    // Sequence numbers are handed out under the lock, so they rise strictly in the order lines
    // enter the ring.
    line.sequence = ++m_last;
    m_lines.push_back(std::move(line));
    while (m_lines.size() > kCapacity) m_lines.pop_front();
}

// Returns lines with a sequence above `after`, oldest first, at most kMaxLinesPerAnswer of them.
// Lines already dropped from the ring are not returned; the jump in sequence numbers shows the
// gap.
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

// Lets a client ask for the next page with after set to this value.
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
    // The first matching bit in this order decides, so a category with both the error and command
    // bits is "error". A category with none of these bits is "system".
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
        // The path is split before the method check, so a bad path throws inside the try and is
        // answered as an error.
        const std::vector<std::string> parts = Segments(request.path);
        const std::string& method = request.method;
        // Every method except GET counts as a change and is subject to the origin check below.
        const bool change = method != "GET";
        // A method outside these four is refused with 405 before the origin check.
        if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
            Refuse(405, "Method not allowed.");
        // A browser sends what another site's page asks it to, credentials
        // included: no change from there.
        if (change && !request.sameOrigin) Refuse(403, "Changes are accepted only from this service's own pages.");
        // The bare prefix with no segments is answered with 404.
        if (parts.empty()) Refuse(404, "Not found.");
        const std::string& what = parts[0];
        auto allow = [&](std::initializer_list<const char*> methods) {
            for (const char* m : methods)
                if (method == m) return;
            Refuse(405, "Method not allowed.");
        };

        if (what == "openapi.json" && parts.size() == 1) {
            allow({"GET"});
            // The file is read in binary mode and returned unchanged. The reply's status and
            // content type stay at CReply's defaults.
            std::ifstream in(platform::JoinPath(m_webFolder, "openapi.json"), std::ios::binary);
            if (!in) Refuse(404, "Not found.");
            CReply reply;
            reply.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return reply;
        }

        if (what == "status" && parts.size() == 1) {
            allow({"GET"});
            std::vector<CConnectedUser> users;
            // When offline, no user list is gathered, so "connections" reports 0.
            const bool started = m_server.IsServerStarted() != 0;
            if (started) m_server.GetConnectedUserList(users);
            // The uptime uses the steady clock, so a change of the wall clock does not affect it.
            const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - g_processStart);
            json status = {{"state", started ? "online" : "offline"},
                           {"version", VANTRELL_VERSION},
                           {"host", m_server.GetHostName()},
                           {"uptimeSeconds", uptime.count()},
                           {"connections", users.size()}};
            status["interfaces"] = InterfaceStatusList(m_server);
            return Answer(200, status);
        }

        if (what == "server" && parts.size() == 2 && parts[1] == "stop") {
            allow({"POST"});
            // Handle only sets the flag on the 202 reply; stopping is left to whoever receives the
            // reply.
            CReply reply = Answer(202, {{"stopping", true}});
            reply.stopServer = true;
            return reply;
        }

        if (what == "server" && parts.size() == 2 && parts[1] == "restart") {
            allow({"POST"});
            CReply reply = Answer(202, {{"restarting", true}});
            reply.restartServer = true;
            return reply;
        }

        // All interface paths, whatever their number of segments, go to InterfacesRequest.
        if (what == "interfaces") return InterfacesRequest(m_server, m_settings, m_saveSettings, request, parts);

        if (what == "connections") {
            if (parts.size() == 1) {
                allow({"GET"});
                std::vector<CConnectedUser> users;
                if (m_server.IsServerStarted()) m_server.GetConnectedUserList(users);
                json list = json::array();
                for (const CConnectedUser& user : users) list.push_back(ConnectionJson(user));
                return Answer(200, {{"connections", list}});
            }
            // Connection paths with more than two segments fall through to the 404 at the end.
            if (parts.size() == 2) {
                allow({"GET", "DELETE"});
                const CConnectedUser user = FindConnection(m_server, parts[1]);
                if (method == "GET") return Answer(200, ConnectionJson(user));
                // The connection is ended by the id FindConnection found. The answer is 200
                // whatever TerminateConnection does.
                m_server.TerminateConnection(user.connectionId);
                return Answer(200, {{"ended", user.connectionId}});
            }
        }

        if (what == "settings" && parts.size() == 1) {
            allow({"GET", "PUT"});
            if (method == "PUT") {
                const json body = ParseBody(request.body);
                // Each key must resolve through FindByName, so settings under both the Settings
                // and Default keys can be changed here.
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
                ApplySettingChanges(changes, m_settings, m_saveSettings, m_server);
                std::string names;
                // The log uses the table's spelling of each name, not the spelling sent in the
                // body.
                for (const auto& changed : changes) names += std::string(names.empty() ? "" : ", ") + changed.first->name;
                VLOG_INFO("Server", "Settings changed through the administration service: " << names);
            }
            // GET and PUT both answer with the full, freshly read settings list.
            return Answer(200, {{"settings", SettingsList(m_settings)}});
        }

        if (what == "accounts") {
            if (parts.size() == 1 && method == "GET") {
                std::vector<std::string> names;
                m_server.GetUserList(names);
                json list = json::array();
                for (const std::string& name : names) {
                    UserProfile profile;
                    // A name whose profile cannot be read is left out of the list rather than
                    // failing the request.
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
                // Field keeps the value within -1..1000000, so the cast to int cannot overflow.
                const int maxLogins = static_cast<int>(Field<int64_t>(body, "maxLogins", -1));
                const bool simple = Field<bool>(body, "simpleDirectories", false);
                const bool disabled = Field<bool>(body, "disabled", false);
                if (name.empty()) Refuse(400, "Enter the account's name.");
                const std::string problem = accounts::ValidateUserName(name);
                if (!problem.empty()) Refuse(400, problem);
                // An anonymous account may be created without a password; any other account needs
                // one.
                if (password.empty() && !anonymous)
                    Refuse(400, "Enter a password for the account (an anonymous account needs none).");
                UserProfile existing;
                // The 409 message names the account as the server stores it, not as the request
                // spelled it.
                if (m_server.GetUserInformation(name, existing))
                    Refuse(409, "An account named '" + existing.GetName() + "' exists already.");
                if (!m_server.AddUser(name, password, anonymous ? 1 : 0, maxLogins, simple ? 1 : 0, disabled ? 1 : 0))
                    Refuse(409, "The account could not be created.");
                UserProfile created;
                // If the new account cannot be read back, the answer is still 201, with only the
                // name.
                if (!m_server.GetUserInformation(name, created)) return Answer(201, {{"name", name}});
                return Answer(201, AccountJson(created));
            }
            // From here on there are at least two segments, because every one-segment request
            // returned or was refused above; the second segment names the account.
            UserProfile profile;
            if (!m_server.GetUserInformation(parts[1], profile)) Refuse(404, "There is no account named '" + parts[1] + "'.");
            if (parts.size() == 2) {
                allow({"GET", "DELETE"});
                if (method == "GET") return Answer(200, AccountJson(profile));
                m_server.DeleteUser(profile.GetName());
                return Answer(200, {{"deleted", profile.GetName()}});
            }
            // Reached only with three or more segments, since two-segment requests returned or
            // were refused above, so parts[2] exists.
            if (parts[2] == "roots" && parts.size() == 3) {
                allow({"GET", "POST"});
                if (method == "GET") return Answer(200, {{"roots", AccountJson(profile)["roots"]}});
                const json body = ParseBody(request.body);
                OnlyFields(body, {"name", "path", "permissions"});
                const std::string name = Field<std::string>(body, "name", "");
                const std::string path = Field<std::string>(body, "path", "");
                const std::string letters = Field<std::string>(body, "permissions", "");
                if (name.empty() || path.empty()) Refuse(400, "Enter the directory's name and the folder on the server it shows.");
                // '/' and '\' would split the name as a path, and "." and ".." would name the
                // current and parent directories.
                if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos)
                    Refuse(400, "A directory name cannot contain '/' or '\\', nor be '.' or '..'.");
                std::string problem = accounts::ValidateDirectoryName(name);
                if (problem.empty()) problem = accounts::ValidateDirectoryPath(path);
                if (!problem.empty()) Refuse(400, problem);
                // front() is called only on a non-empty path, which the check above guarantees.
                if (path.front() != '/') Refuse(400, "Enter the folder's full path on the server, starting with '/'.");
                uint32_t permissions = 0;
                if (!ParsePermissions(letters, permissions))
                    Refuse(400, "Permissions are letters: D download, U upload, R rename, X delete, C create "
                                "directories, S show hidden.");
                // AddRoot's failure is reported as a missing account.
                if (!m_server.AddRoot(profile.GetName(), name, path, permissions))
                    Refuse(404, "There is no account named '" + parts[1] + "'.");
                UserProfile updated;
                // The result of the lookup is not checked; if it fails, the answer carries a
                // default profile.
                m_server.GetUserInformation(profile.GetName(), updated);
                return Answer(201, AccountJson(updated));
            }
            if (parts[2] == "roots" && parts.size() == 4) {
                allow({"DELETE"});
                VirtualDirectory root;
                // The directory is looked up in the profile, and the name is deleted as stored
                // there rather than as the path spelled it.
                if (!profile.GetDirectory(parts[3], root))
                    Refuse(404, "'" + profile.GetName() + "' has no directory named '" + parts[3] + "'.");
                m_server.DeleteRoot(profile.GetName(), root.Name);
                return Answer(200, {{"deleted", root.Name}});
            }
        }

        // The block list, automatic blocking and statistics handlers check their own path lengths
        // and methods.
        if (what == "blocklist") return BlockListRequest(request, parts);
        if (what == "autoblock") return AutoBlockRequest(request, parts, m_settings, m_saveSettings);
        if (what == "statistics") return StatisticsRequest(m_server, request, parts);

        if (what == "log" && parts.size() == 1) {
            allow({"GET"});
            const std::string after = webpages::ParseQuery(request.query).Get("after");
            uint64_t from = 0;
            if (!after.empty()) {
                char* end = nullptr;
                // strtoull would quietly negate a text starting with '-', so such a text is
                // refused by the check below: "-1" would otherwise become the largest unsigned
                // value. "12a" is refused by the end check.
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
            // "last" is the ring's newest sequence number, even when fewer lines were sent, so a
            // client polling with after=last gets only new lines.
            return Answer(200, {{"lines", lines}, {"last", m_log.Last()}});
        }
        // Any path no branch above answered, such as an unknown first segment or a wrong segment
        // count, ends here.
        Refuse(404, "Not found.");
    } catch (const CRefusal& refusal) {
        // A refusal is answered with its own status and message.
        return ErrorReply(refusal.status, refusal.message);
    } catch (const std::exception& e) {
        // Any other failure, including a json type error, is logged with its text, while the
        // client receives only a general message.
        VLOG_ERROR("Server", "An administration API request failed: " << e.what());
        return ErrorReply(500, "The request could not be carried out.");
    }
}

}  // namespace jsonapi
