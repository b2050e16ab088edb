// The settings store: a hierarchical key/value store kept in a text file, in
// place of a system registry.
//
// Two stores exist, selected by the root named at the start of a settings
// path: "HKEY_LOCAL_MACHINE" is the machine store, the file
// "registry/machine.reg" in the program folder; "HKEY_CURRENT_USER" is the
// user store, "user.reg" in the per-user folder. File locations are resolved
// each time a store object is made, so VANTRELL_HOME and XDG_CONFIG_HOME are
// honoured at that moment.
//
// Keys form a tree below the root; key and value names compare without regard
// to ASCII case but keep the case they were first written with. Values have
// one of four types (DWORD, SZ, EXPAND_SZ, BINARY).
//
// Every change is one transaction: take an advisory lock (flock on
// "<file>.lock"), read the file afresh, apply the change, write a temporary
// file beside it, fsync and rename it over the old one. Several processes can
// therefore edit one store without losing each other's values. A file that
// does not parse is logged, read as an empty store, and renamed aside as
// "<file>.corrupt-YYYYMMDD-HHMMSS" before the next change is written.
//
// CRegistryStore objects are cheap values with no open descriptors; any
// thread may use its own object at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegistryRoot { None, LocalMachine, CurrentUser };

// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER" (ASCII case ignored); None for
// anything else.
RegistryRoot RegistryRootFromName(const std::string& name);
// The name a root is written with in paths and store files ("" for None).
const char* RegistryRootName(RegistryRoot root);
// The file that holds a root's store ("" for None).
std::string RegistryStoreFile(RegistryRoot root);

// Value types, numbered as the registry numbers them.
enum class RegType : uint32_t { Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4 };

struct RegValue {
    RegType type = RegType::Sz;
    uint32_t dword = 0;  // Dword
    std::string data;    // Sz and ExpandSz: the text (no terminating zero); Binary: the bytes

    static RegValue Dword(uint32_t value);
    static RegValue String(std::string text, RegType type = RegType::Sz);
    static RegValue Binary(const void* bytes, size_t length);
    bool operator==(const RegValue& other) const;
};

// One change to one value of a key: set `value`, or delete the value when it
// is empty.
struct RegChange {
    std::string name;
    std::optional<RegValue> value;
};

// Splits "A\B\C" at backslashes; empty pieces are dropped.
std::vector<std::string> SplitKeyPath(const std::string& path);

// Expands %NAME% references from the environment. A name that is not set,
// an empty name ("%%") and a lone "%" stay as written.
std::string ExpandEnvironmentReferences(const std::string& text);

// The content of one store file in memory, and its text form.
class CRegistryData {
public:
    struct Value {
        std::string name;  // as first written
        RegValue value;
    };
    struct Key {
        std::vector<std::string> components;  // path below the root, as first written
        std::vector<Value> values;            // in the order first written
    };

    // Whether the key exists. The root (an empty path) always exists.
    bool KeyExists(const std::vector<std::string>& path) const;
    const Key* FindKey(const std::vector<std::string>& path) const;
    // Finds or creates the key and its missing parents. `created` tells
    // whether anything was added.
    Key& CreateKey(const std::vector<std::string>& path, bool* created = nullptr);
    // Deletes the key with everything below it; with `keepKey` deletes only
    // its values and subkeys. Returns false when the key does not exist.
    bool DeleteTree(const std::vector<std::string>& path, bool keepKey = false);
    // Names of the direct subkeys, as written, in name order.
    std::vector<std::string> Subkeys(const std::vector<std::string>& path) const;
    const RegValue* GetValue(const std::vector<std::string>& path, const std::string& name) const;
    // Returns whether the stored content changed.
    static bool SetValue(Key& key, const std::string& name, const RegValue& value);
    static bool DeleteValue(Key& key, const std::string& name);

    // Reads the text form of a store file for `root`. On failure returns
    // false with the 1-based line and a description, and leaves the content
    // empty.
    bool Parse(const std::string& text, RegistryRoot root, int* errorLine, std::string* error);
    // The text form (see README, "Settings store").
    std::string Format(RegistryRoot root) const;

    bool Empty() const { return m_keys.empty(); }

private:
    using LowerPath = std::vector<std::string>;
    std::map<LowerPath, Key> m_keys;
};

class CRegistryStore {
public:
    explicit CRegistryStore(RegistryRoot root);

    RegistryRoot Root() const { return m_root; }
    const std::string& File() const { return m_file; }
    bool IsValid() const { return m_root != RegistryRoot::None; }

    // Reads. Each reads the file as it is now; a missing, unreadable or
    // corrupt file reads as an empty store.
    CRegistryData Snapshot() const;
    bool KeyExists(const std::string& key) const;
    std::optional<RegValue> GetValue(const std::string& key, const std::string& name) const;
    std::vector<std::string> Subkeys(const std::string& key) const;

    // Changes, each one locked transaction. They return false when the store
    // could not be written (logged).
    // Creates the key and its parents when missing (no write when present).
    bool CreateKey(const std::string& key);
    // Creates the key when missing and applies the changes in order.
    bool ApplyChanges(const std::string& key, const std::vector<RegChange>& changes);
    // Deletes a key with its subkeys (or, with keepKey, only what it holds).
    // Returns false also when the key does not exist.
    bool DeleteTree(const std::string& key, bool keepKey = false);

private:
    // Runs `change` on the freshly read content under the store's lock and
    // writes the file when `change` sets `changed`. Returns false when the
    // store could not be read or written, otherwise what `change` returned.
    bool Transact(const std::function<bool(CRegistryData& data, bool& changed)>& change);

    RegistryRoot m_root;
    std::string m_file;
};

}  // namespace platform
