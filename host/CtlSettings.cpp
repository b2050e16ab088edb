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
    // Flags are taken and shown as numbers, too.
    Number,
    Text,
    Secret,   // a text never shown
    Address,  // an IP address or empty
    Digest,   // the SHA-1 digest of a password given in the clear
};

// Maps the settings table's type onto how the command line handles it. A text marked secret
// becomes Secret, so its value is never printed.
Type TypeOf(const CSettingInfo& info) {
    switch (info.type) {
    case SettingType::Number:
    case SettingType::Flag: return Type::Number;
    case SettingType::Text: return info.IsSecret() ? Type::Secret : Type::Text;
    case SettingType::Address: return Type::Address;
    case SettingType::Digest: return Type::Digest;
    }
    // Reached only for a SettingType value not handled by the switch, which is then treated as
    // plain text.
    return Type::Text;
}


// The settings path below the machine root.
std::string BaseSubkey() {
    std::string subkey;
    // SplitPath fills subkey with the part of kSettingsPath below the machine root. Its return
    // value is not used here.
    CRegistryKey::SplitPath(kSettingsPath, subkey);
    return subkey;
}

struct Target {
    SettingKey key;
    std::string label;   // as the operator names it
    std::string subkey;  // below the machine root
};

// Key names match case-insensitively and come back in a fixed spelling, e.g. "ui" gives label "UI"
// and subkey base + "\UI". An interface uses its canonical address as both label and subkey name.
Target ResolveKey(const std::string& name) {
    const std::string base = BaseSubkey();
    if (platform::EqualsNoCase(name, "Settings")) return {SettingKey::Settings, "Settings", base + "\\Settings"};
    if (platform::EqualsNoCase(name, "Default")) return {SettingKey::Default, "Default", base + "\\Default"};
    if (platform::EqualsNoCase(name, "UI")) return {SettingKey::Ui, "UI", base + "\\UI"};
    std::string address;
    if (CanonicalAddress(name, address)) return {SettingKey::Interface, address, base + "\\" + address};
    // Anything that is neither a fixed key name nor an address is a usage error.
    ThrowUsage("unknown key '" + name + "': use Settings, Default, UI or an interface address");
}

// Every value the server reads, with the default it takes when the value is
// absent: the settings table of the key.
const CSettingInfo& FindKnown(const Target& target, const std::string& name) {
    // Names match case-insensitively. The returned reference points into the settings table, and
    // known.name keeps the table's spelling for all later writes.
    for (const CSettingInfo& known : SettingsTable(target.key))
        if (platform::EqualsNoCase(name, known.name)) return known;
    ThrowFailure("unknown setting '" + name + "' in " + target.label);
}

// Makes text printable on one line. Control bytes other than \r, \n and \t become \xNN, e.g. 0x01
// gives "\x01". Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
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
        // The pre-increment consumes the escaped character, so the loop's ++i moves past it.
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

// A value as the server reads it: a number, a text, or (a secret) only
// whether it is set.
struct Read {
    Type type = Type::Text;
    int32_t number = 0;
    std::string text;
    bool set = false;
    bool isDefault = false;
};

Read ReadValue(const platform::CRegistryStore& store, const Target& target, const CSettingInfo& known) {
    std::optional<RegValue> value = Stored(store, target.subkey, known.name);
    Read read;
    read.type = TypeOf(known);
    // isDefault is fixed before the inherited lookup, so a value taken from Default still counts
    // as a default for the interface.
    read.isDefault = !value;
    // An interface's own values default to the server-wide ones of "Default".
    if (!value && known.IsInherited()) value = Stored(store, BaseSubkey() + "\\Default", known.name);
    switch (read.type) {
    case Type::Number: {
        // The value starts from the table default. SettingNumberDefault is given the default
        // screen size, so defaults computed from it resolve here.
        uint32_t number = static_cast<uint32_t>(
            SettingNumberDefault(known, CUISettings::kDefaultScreenWidth, CUISettings::kDefaultScreenHeight));
        if (value) number = value->type == RegType::Dword ? value->dword : 0;  // the server reads 0 then
        // The value goes through uint32_t, so a stored 0xFFFFFFFF reads as -1. This is the same
        // pattern SettingSet stores for -1.
        read.number = static_cast<int32_t>(number);
        break;
    }
    case Type::Digest: {
        // A binary value equal to the SHA-1 digest of "" counts as unset, and is shown as "(empty
        // password)".
        const auto empty = Sha1Digest("");
        read.set = value && value->type == RegType::Binary &&
                   value->data != std::string(reinterpret_cast<const char*>(empty.data()), empty.size());
        break;
    }
    case Type::Secret:
        // A secret is set only when it is stored as a string type and is non-empty. Other types
        // count as unset.
        read.set = value && (value->type == RegType::Sz || value->type == RegType::ExpandSz) && !value->data.empty();
        break;
    case Type::Text:
    case Type::Address: {
        // An absent value keeps the table's text default. A value of a non-string type reads as
        // empty, and REG_EXPAND_SZ text has its environment references expanded.
        read.text = known.registryDefault.text;
        if (value) {
            if (value->type == RegType::Sz)
                read.text = value->data;
            else if (value->type == RegType::ExpandSz)
                read.text = platform::ExpandEnvironmentReferences(value->data);
            else
                read.text.clear();
        }
        break;
    }
    }
    return read;
}

struct Shown {
    std::string text;
    bool isDefault;
};

// The plain-text form. Secrets and digests show only whether they are set, and text goes through
// Escape so control characters stay visible.
Shown Show(const platform::CRegistryStore& store, const Target& target, const CSettingInfo& known) {
    const Read read = ReadValue(store, target, known);
    switch (read.type) {
    case Type::Number: return {std::to_string(read.number), read.isDefault};
    case Type::Digest: return {read.set ? "(set)" : "(empty password)", read.isDefault};
    case Type::Secret: return {read.set ? "(set)" : "(empty)", read.isDefault};
    case Type::Text:
    case Type::Address: return {Escape(read.text), read.isDefault};
    }
    return {"", read.isDefault};
}

// One value as --json shows it (the field names of the administration
// service's JSON API): a secret only with "set", never its value or digest.
CtlJson SettingJson(const platform::CRegistryStore& store, const Target& target, const CSettingInfo& known) {
    const Read read = ReadValue(store, target, known);
    CtlJson row = {{"key", target.label}, {"name", known.name}, {"type", SettingTypeName(known)},
                   {"readOnly", known.IsReadOnly()}};
    switch (read.type) {
    case Type::Number:
        // Only numbers carry min and max, the inclusive range SettingSet enforces.
        row["min"] = known.min;
        row["max"] = known.max;
        row["value"] = read.number;
        break;
    case Type::Digest:
    case Type::Secret: row["set"] = read.set; break;
    case Type::Text:
    case Type::Address: row["value"] = read.text; break;
    }
    // True when the key itself lacks the value, even if it was inherited from Default.
    row["default"] = read.isDefault;
    return row;
}

// The writes take effect only on Flush. The failure message names the setting or area being
// written.
void WriteOrFail(CRegistryKey& key, const std::string& what) {
    if (!key.Flush()) ThrowFailure("the settings store could not be written (" + what + ")");
}

// --- setting ---------------------------------------------------------------------------

int SettingGet(CArgs& args, CCtlContext& context) {
    // get reads without BeginChange, so it works while the server runs.
    const Target target = ResolveKey(args.Take("key"));
    const std::string name = args.Take("setting name");
    args.ExpectEnd();
    const CSettingInfo& known = FindKnown(target, name);
    platform::CRegistryStore store(RegistryRoot::LocalMachine);
    if (context.Json()) {
        context.PrintJson(SettingJson(store, target, known));
        return CTL_OK;
    }
    context.Out() << Show(store, target, known).text << "\n";
    return CTL_OK;
}

int SettingSet(CArgs& args, CCtlContext& context) {
    const Target target = ResolveKey(args.Take("key"));
    const std::string name = args.Take("setting name");
    const std::string raw = args.Take("value");
    args.ExpectEnd();
    const CSettingInfo& known = FindKnown(target, name);
    // Read-only settings are refused whatever value is given.
    if (known.IsReadOnly())
        ThrowFailure(std::string(known.name) + " is kept by the server itself (use 'interface add|remove')");

    // Check everything before the lock and the write: bad input changes nothing.
    std::optional<RegValue> value;
    switch (TypeOf(known)) {
    case Type::Number: {
        int32_t number = 0;
        // ParseInt32 accepts decimal or 0x hexadecimal, e.g. "0x10" is 16.
        if (!ParseInt32(raw, number))
            ThrowFailure(std::string(known.name) + " takes a number, not '" + raw + "'");
        // Both bounds are inclusive. With min 0 and max 1, the value 2 is refused.
        if (number < known.min || number > known.max)
            ThrowFailure(std::string(known.name) + " must be from " + std::to_string(known.min) + " to " +
                         std::to_string(known.max));
        // Negative numbers are stored as their 32-bit pattern, e.g. -1 as 0xFFFFFFFF, which
        // ReadValue turns back into -1.
        value = RegValue::Dword(static_cast<uint32_t>(number));
        break;
    }
    // Unescape makes "\n" typed on the command line a stored newline. Show escapes it back.
    case Type::Text: value = RegValue::String(Unescape(raw, known.name)); break;
    // With "-" as the value, ReadSecret takes the first line of standard input instead.
    case Type::Secret: value = RegValue::String(context.ReadSecret(raw, "password")); break;
    case Type::Address: {
        std::string address;
        // An empty value is allowed and stores an empty string. A non-empty value is stored in
        // canonical form.
        if (!raw.empty() && !CanonicalAddress(raw, address))
            ThrowFailure(std::string(known.name) + " takes an IP address, not '" + raw + "'");
        value = RegValue::String(address);
        break;
    }
    case Type::Digest: {
        // Only the SHA-1 digest of the password is stored, as binary data.
        const auto digest = Sha1Digest(context.ReadSecret(raw, "password"));
        value = RegValue::Binary(digest.data(), digest.size());
        break;
    }
    }

    context.BeginChange();
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, target.subkey))
        ThrowFailure("the settings store could not be opened");
    // Each case of the switch above assigns value, so it is dereferenced without a check.
    switch (value->type) {
    case RegType::Dword: key.WriteDword(known.name, value->dword); break;
    case RegType::Binary: key.WriteBinary(known.name, value->data.data(), value->data.size()); break;
    // Text, Secret and Address values are all written as strings.
    default: key.WriteString(known.name, value->data); break;
    }
    WriteOrFail(key, known.name);
    key.Close();
    return CTL_OK;
}

// Prints a "[label]" header, then "name = value" for every table entry. A default carries a "
// (default)" suffix.
void ListKey(const platform::CRegistryStore& store, const Target& target, std::ostream& out) {
    out << "[" << target.label << "]\n";
    for (const CSettingInfo& known : SettingsTable(target.key)) {
        const Shown shown = Show(store, target, known);
        out << known.name << " = " << shown.text << (shown.isDefault ? "  (default)" : "") << "\n";
    }
}

// The keys `setting list` shows: the one named, or all of them (Settings,
// Default, UI, then each interface key in the store).
std::vector<Target> ListedKeys(const platform::CRegistryStore& store, const std::optional<std::string>& keyName) {
    // A named key yields only that key, and a bad name is a usage error.
    if (keyName) return {ResolveKey(*keyName)};
    std::vector<Target> keys;
    for (const char* name : {"Settings", "Default", "UI"}) keys.push_back(ResolveKey(name));
    std::string address;
    // Only subkeys whose names parse as addresses count as interface keys. Their order is the
    // order Subkeys returns.
    for (const std::string& subkey : store.Subkeys(BaseSubkey()))
        if (CanonicalAddress(subkey, address)) keys.push_back(ResolveKey(subkey));
    return keys;
}

int SettingList(CArgs& args, CCtlContext& context) {
    // The key name is optional. Without it, every key is listed.
    const std::optional<std::string> keyName = args.TakeOptional();
    args.ExpectEnd();
    platform::CRegistryStore store(RegistryRoot::LocalMachine);
    const std::vector<Target> keys = ListedKeys(store, keyName);
    if (context.Json()) {
        CtlJson rows = CtlJson::array();
        for (const Target& target : keys)
            for (const CSettingInfo& known : SettingsTable(target.key)) rows.push_back(SettingJson(store, target, known));
        // Rows from all keys go into one flat array, and each row names its key.
        context.PrintJson({{"settings", rows}});
        return CTL_OK;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        // A blank line separates one key's block from the next.
        if (i > 0) context.Out() << "\n";
        ListKey(store, keys[i], context.Out());
    }
    return CTL_OK;
}

// --- interface -------------------------------------------------------------------------

std::vector<std::string> ReadUserInterfaces(const platform::CRegistryStore& store) {
    // An absent value, or one that is not a string, means no interfaces were added by hand.
    auto value = store.GetValue(BaseSubkey() + "\\Settings", "UserSpecifiedInterfaces");
    if (!value || (value->type != RegType::Sz && value->type != RegType::ExpandSz)) return {};
    auto list = ParseUserSpecifiedInterfaces(value->data);
    // An unparsable list is a failure rather than an empty list. Otherwise add or remove would
    // write over it.
    if (!list)
        ThrowFailure("the stored list of interfaces added by hand (Settings\\UserSpecifiedInterfaces) is not "
                     "readable; the server ignores it");
    return *list;
}

// Deletes the removed interface's subkey tree and flushes, then rewrites the list in Settings.
void WriteUserInterfaces(const std::vector<std::string>& list, const std::string& removedAddress) {
    const std::string text = FormatUserSpecifiedInterfaces(list);
    CRegistryKey key;
    if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey())) ThrowFailure("the settings store could not be opened");
    // An empty removedAddress, as used by add, deletes nothing.
    if (!removedAddress.empty()) key.DeleteTree(removedAddress);
    WriteOrFail(key, "interfaces");
    // The same CRegistryKey is reopened on the Settings subkey for the second write.
    if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey() + "\\Settings"))
        ThrowFailure("the settings store could not be opened");
    key.WriteString("UserSpecifiedInterfaces", text);
    WriteOrFail(key, "UserSpecifiedInterfaces");
    key.Close();
}

// This is an exact string compare. It matches because every address passes through
// CanonicalAddress first.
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
        // Plain output lists only interfaces added by hand. JSON also lists the other interface
        // keys.
        const std::vector<std::string> added = ReadUserInterfaces(store);
        if (context.Json()) {
            // Also the interfaces the server keeps settings for (those it
            // found on the machine), each saying whether it was added by hand.
            CtlJson list = CtlJson::array();
            for (const auto& address : added) list.push_back({{"address", address}, {"addedByHand", true}});
            std::string address;
            // A stored interface key that is missing from the hand-added list is reported with
            // addedByHand false.
            for (const std::string& subkey : store.Subkeys(BaseSubkey()))
                if (CanonicalAddress(subkey, address) && !Contains(added, address))
                    list.push_back({{"address", address}, {"addedByHand", false}});
            context.PrintJson({{"interfaces", list}});
            return CTL_OK;
        }
        for (const auto& address : added) context.Out() << address << "\n";
        return CTL_OK;
    }
    if (sub != "add" && sub != "remove") ThrowUsage("unknown interface command '" + sub + "' (add, remove or list)");
    const std::string text = args.Take("address");
    args.ExpectEnd();
    std::string address;
    if (!CanonicalAddress(text, address)) ThrowFailure("'" + text + "' is not an IP address");

    context.BeginChange();
    // The list is read after BeginChange, so it reflects the store as the lock found it.
    std::vector<std::string> list = ReadUserInterfaces(store);
    if (sub == "add") {
        if (Contains(list, address)) ThrowFailure("the interface " + address + " was already added");
        list.push_back(address);
        // The server reads only the start of the list: an address beyond it
        // would silently vanish.
        if (FormatUserSpecifiedInterfaces(list).size() > kUserSpecifiedInterfacesReadLimit)
            ThrowFailure("no room for another interface: the list of interfaces added by hand holds at most " +
                         std::to_string(kUserSpecifiedInterfacesReadLimit) + " characters");
        // The list is written first. The interface's own key is then created and marked with
        // IsUserSpecified 1.
        WriteUserInterfaces(list, "");
        CRegistryKey key;
        if (!key.Open(RegistryRoot::LocalMachine, BaseSubkey() + "\\" + address))
            ThrowFailure("the settings store could not be opened");
        key.WriteDword("IsUserSpecified", 1);
        WriteOrFail(key, address);
        key.Close();
        return CTL_OK;
    }
    // Interface keys that are not in the hand-added list cannot be removed here.
    if (!Contains(list, address)) ThrowFailure("the interface " + address + " was not added by hand; only such interfaces can be removed");
    std::vector<std::string> kept;
    for (const auto& entry : list)
        if (entry != address) kept.push_back(entry);
    // Writes the list without the address and deletes that interface's settings subkey.
    WriteUserInterfaces(kept, address);
    return CTL_OK;
}
