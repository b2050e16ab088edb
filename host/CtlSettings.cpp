// vantrellctl's "setting" and "interface" commands.
#include <cstdio>
#include <cstring>
#include <ostream>

#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "core/UISettings.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "platform/RegistryStore.h"
#include "platform/Text.h"

namespace {

using platform::RegistryRoot;
using platform::RegType;
using platform::RegValue;

// How the command line shows and takes a value of the settings table.
enum class Type {
    Number,
    Text,
    Secret,   // a text never shown
    Address,  // an IP address or empty
    Digest,   // the SHA-1 digest of a password given in the clear
};

Type TypeOf(const CSettingInfo& info) {
    switch (info.type) {
    case SettingType::Number:
    case SettingType::Flag: return Type::Number;
    case SettingType::Text: return info.IsSecret() ? Type::Secret : Type::Text;
    case SettingType::Address: return Type::Address;
    case SettingType::Digest: return Type::Digest;
    }
    return Type::Text;
}


// The settings path below the machine root.
std::string BaseSubkey() {
    std::string subkey;
    CRegistryKey::SplitPath(kSettingsPath, subkey);
    return subkey;
}

struct Target {
    SettingKey key;
    std::string label;   // as the operator names it
    std::string subkey;  // below the machine root
};

Target ResolveKey(const std::string& name) {
    const std::string base = BaseSubkey();
    if (platform::EqualsNoCase(name, "Settings")) return {SettingKey::Settings, "Settings", base + "\\Settings"};
    if (platform::EqualsNoCase(name, "Default")) return {SettingKey::Default, "Default", base + "\\Default"};
    if (platform::EqualsNoCase(name, "UI")) return {SettingKey::Ui, "UI", base + "\\UI"};
    std::string address;
    if (CanonicalAddress(name, address)) return {SettingKey::Interface, address, base + "\\" + address};
    ThrowUsage("unknown key '" + name + "': use Settings, Default, UI or an interface address");
}

// Every value the server reads, with the default it takes when the value is
// absent: the settings table of the key.
const CSettingInfo& FindKnown(const Target& target, const std::string& name) {
    for (const CSettingInfo& known : SettingsTable(target.key))
        if (platform::EqualsNoCase(name, known.name)) return known;
    ThrowFailure("unknown setting '" + name + "' in " + target.label);
}

std::string Escape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string Unescape(const std::string& text, const char* name) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) ThrowFailure(std::string(name) + ": a lone '\\' at the end (write \\\\ for one)");
        switch (text[++i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        default:
            ThrowFailure(std::string(name) + ": unknown escape '\\" + text[i] + "' (use \\r, \\n, \\t or \\\\)");
        }
    }
    return out;
}

// The stored value as the server reads it, or nullopt when it is absent.
std::optional<RegValue> Stored(const platform::CRegistryStore& store, const std::string& subkey, const char* name) {
    return store.GetValue(subkey, name);
}

struct Shown {
    std::string text;
    bool isDefault;
};

Shown Show(const platform::CRegistryStore& store, const Target& target, const CSettingInfo& known) {
    std::optional<RegValue> value = Stored(store, target.subkey, known.name);
    bool isDefault = !value;
    // An interface's own values default to the server-wide ones of "Default".
    if (!value && known.IsInherited()) value = Stored(store, BaseSubkey() + "\\Default", known.name);
    switch (TypeOf(known)) {
    case Type::Number: {
        uint32_t number = static_cast<uint32_t>(
            SettingNumberDefault(known, CUISettings::kDefaultScreenWidth, CUISettings::kDefaultScreenHeight));
        if (value) number = value->type == RegType::Dword ? value->dword : 0;  // the server reads 0 then
        return {std::to_string(static_cast<int32_t>(number)), isDefault};
    }
    case Type::Digest: {
        const auto empty = Sha1Digest("");
        const bool set = value && value->type == RegType::Binary &&
                         value->data != std::string(reinterpret_cast<const char*>(empty.data()), empty.size());
        return {set ? "(set)" : "(empty password)", isDefault};
    }
    case Type::Secret: {
        const bool set = value && (value->type == RegType::Sz || value->type == RegType::ExpandSz) &&
                         !value->data.empty();
        return {set ? "(set)" : "(empty)", isDefault};
    }
    case Type::Text:
    case Type::Address: {
        std::string text = known.registryDefault.text;
        if (value) {
            if (value->type == RegType::Sz)
                text = value->data;
            else if (value->type == RegType::ExpandSz)
                text = platform::ExpandEnvironmentReferences(value->data);
            else
                text.clear();
        }
        return {Escape(text), isDefault};
    }
    }
    return {"", isDefault};
}

void WriteOrFail(CRegistryKey& key, const std::string& what) {
    if (!key.Flush()) ThrowFailure("the settings store could not be written (" + what + ")");
}

// --- setting ---------------------------------------------------------------------------

int SettingGet(CArgs& args, CCtlContext& context) {
    const Target target = ResolveKey(args.Take("key"));
    const std::string name = args.Take("setting name");
    args.ExpectEnd();
    const CSettingInfo& known = FindKnown(target, name);
    platform::CRegistryStore store(RegistryRoot::LocalMachine);
    context.Out() << Show(store, target, known).text << "\n";
    return CTL_OK;
}

int SettingSet(CArgs& args, CCtlContext& context) {
    const Target target = ResolveKey(args.Take("key"));
    const std::string name = args.Take("setting name");
    const std::string raw = args.Take("value");
    args.ExpectEnd();
    const CSettingInfo& known = FindKnown(target, name);
    if (known.IsReadOnly())
        ThrowFailure(std::string(known.name) + " is kept by the server itself (use 'interface add|remove')");

    // Check everything before the lock and the write: bad input changes nothing.
    std::optional<RegValue> value;
    switch (TypeOf(known)) {
    case Type::Number: {
        int32_t number = 0;
        if (!ParseInt32(raw, number))
            ThrowFailure(std::string(known.name) + " takes a number, not '" + raw + "'");
        if (number < known.min || number > known.max)
            ThrowFailure(std::string(known.name) + " must be from " + std::to_string(known.min) + " to " +
                         std::to_string(known.max));
        value = RegValue::Dword(static_cast<uint32_t>(number));
        break;
    }
    case Type::Text: value = RegValue::String(Unescape(raw, known.name)); break;
    case Type::Secret: value = RegValue::String(context.ReadSecret(raw, "password")); break;
    case Type::Address: {
        std::string address;
        if (!raw.empty() && !CanonicalAddress(raw, address))
            ThrowFailure(std::string(known.name) + " takes an IP address, not '" + raw + "'");
        value = RegValue::String(address);
        break;
    }
    case Type::Digest: {
        const auto digest = Sha1Digest(context.ReadSecret(raw, "password"));
        value = RegValue::Binary(digest.data(), digest.size());
        break;
    }
    }

    context.BeginChange();
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, target.subkey))
        ThrowFailure("the settings store could not be opened");
    switch (value->type) {
    case RegType::Dword: key.WriteDword(known.name, value->dword); break;
    case RegType::Binary: key.WriteBinary(known.name, value->data.data(), value->data.size()); break;
    default: key.WriteString(known.name, value->data); break;
    }
    WriteOrFail(key, known.name);
    key.Close();
    return CTL_OK;
}

void ListKey(const platform::CRegistryStore& store, const Target& target, std::ostream& out) {
    out << "[" << target.label << "]\n";
    for (const CSettingInfo& known : SettingsTable(target.key)) {
        const Shown shown = Show(store, target, known);
        out << known.name << " = " << shown.text << (shown.isDefault ? "  (default)" : "") << "\n";
    }
}

int SettingList(CArgs& args, CCtlContext& context) {
    const std::optional<std::string> keyName = args.TakeOptional();
    args.ExpectEnd();
    platform::CRegistryStore store(RegistryRoot::LocalMachine);
    if (keyName) {
        ListKey(store, ResolveKey(*keyName), context.Out());
        return CTL_OK;
    }
    ListKey(store, ResolveKey("Settings"), context.Out());
    for (const char* name : {"Default", "UI"}) {
        context.Out() << "\n";
        ListKey(store, ResolveKey(name), context.Out());
    }
    std::string address;
    for (const std::string& subkey : store.Subkeys(BaseSubkey())) {
        if (!CanonicalAddress(subkey, address)) continue;
        context.Out() << "\n";
        ListKey(store, ResolveKey(subkey), context.Out());
    }
    return CTL_OK;
}

// --- interface -------------------------------------------------------------------------

std::vector<std::string> ReadUserInterfaces(const platform::CRegistryStore& store) {
    auto value = store.GetValue(BaseSubkey() + "\\Settings", "UserSpecifiedInterfaces");
    if (!value || (value->type != RegType::Sz && value->type != RegType::ExpandSz)) return {};
    auto list = ParseUserSpecifiedInterfaces(value->data);
    if (!list)
        ThrowFailure("the stored list of interfaces added by hand (Settings\\UserSpecifiedInterfaces) is not "
                     "readable; the server ignores it");
    return *list;
}

void WriteUserInterfaces(const std::vector<std::string>& list, const std::string& removedAddress) {
    const std::string text = FormatUserSpecifiedInterfaces(list);
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey())) ThrowFailure("the settings store could not be opened");
    if (!removedAddress.empty()) key.DeleteTree(removedAddress);
    WriteOrFail(key, "interfaces");
    if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey() + "\\Settings"))
        ThrowFailure("the settings store could not be opened");
    key.WriteString("UserSpecifiedInterfaces", text);
    WriteOrFail(key, "UserSpecifiedInterfaces");
    key.Close();
}

bool Contains(const std::vector<std::string>& list, const std::string& address) {
    for (const auto& entry : list)
        if (entry == address) return true;
    return false;
}

}  // namespace

int CtlSetting(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("setting command (get, set or list)");
    if (sub == "get") return SettingGet(args, context);
    if (sub == "set") return SettingSet(args, context);
    if (sub == "list") return SettingList(args, context);
    ThrowUsage("unknown setting command '" + sub + "' (get, set or list)");
}

int CtlInterface(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("interface command (add, remove or list)");
    platform::CRegistryStore store(RegistryRoot::LocalMachine);
    if (sub == "list") {
        args.ExpectEnd();
        for (const auto& address : ReadUserInterfaces(store)) context.Out() << address << "\n";
        return CTL_OK;
    }
    if (sub != "add" && sub != "remove") ThrowUsage("unknown interface command '" + sub + "' (add, remove or list)");
    const std::string text = args.Take("address");
    args.ExpectEnd();
    std::string address;
    if (!CanonicalAddress(text, address)) ThrowFailure("'" + text + "' is not an IP address");

    context.BeginChange();
    std::vector<std::string> list = ReadUserInterfaces(store);
    if (sub == "add") {
        if (Contains(list, address)) ThrowFailure("the interface " + address + " was already added");
        list.push_back(address);
        // The server reads only the start of the list: an address beyond it
        // would silently vanish.
        if (FormatUserSpecifiedInterfaces(list).size() > kUserSpecifiedInterfacesReadLimit)
            ThrowFailure("no room for another interface: the list of interfaces added by hand holds at most " +
                         std::to_string(kUserSpecifiedInterfacesReadLimit) + " characters");
        WriteUserInterfaces(list, "");
        CRegistryKey key;
        if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey() + "\\" + address))
            ThrowFailure("the settings store could not be opened");
        key.WriteDword("IsUserSpecified", 1);
        WriteOrFail(key, address);
        key.Close();
        return CTL_OK;
    }
    if (!Contains(list, address)) ThrowFailure("the interface " + address + " was not added by hand; only such interfaces can be removed");
    std::vector<std::string> kept;
    for (const auto& entry : list)
        if (entry != address) kept.push_back(entry);
    WriteUserInterfaces(kept, address);
    return CTL_OK;
}
