/*
 * Implements CRegistryKey on top of a platform::CRegistryStore. Open creates the key and remembers
 * its store, subkey and access. Writes and deletions are only queued in m_pending, a deletion
 * being a change without a value. Lookup answers reads from the newest pending change for the name
 * before it asks the store. Flush hands the whole pending list to ApplyChanges and clears it
 * whatever the result; Close, Open, DeleteTree and KeyExists flush first. String and binary reads
 * pass through the growable m_buffer, whose size also caps binary reads.
 */
#include "core/RegistryKey.h"

#include <algorithm>
#include <cstring>

#include "platform/Log.h"

using platform::RegChange;
using platform::RegistryRoot;
using platform::RegType;
using platform::RegValue;

namespace {

// Only ASCII letters compare without regard to case; every other byte must match exactly, so
// "Port" equals "PORT" while "É" and "é" differ.
bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Two paths name the same key when SplitKeyPath gives both the same number of components and each
// pair matches under SameName.
bool SameKey(const std::string& a, const std::string& b) {
    auto pa = platform::SplitKeyPath(a);
    auto pb = platform::SplitKeyPath(b);
    return pa.size() == pb.size() && std::equal(pa.begin(), pa.end(), pb.begin(), SameName);
}

}  // namespace

// The value buffer starts at 64 bytes and is only ever grown.
CRegistryKey::CRegistryKey() : m_buffer(64) {}

CRegistryKey::~CRegistryKey() { Close(); }

int CRegistryKey::Open(RegistryRoot root, const std::string& subkey, uint32_t access) {
    // Closing first flushes the previous key's pending writes to its own subkey before the members
    // change. On any failure the object stays closed.
    Close();
    platform::CRegistryStore store(root);
    if (!store.IsValid() || !store.CreateKey(subkey)) return 0;
    m_store = store;
    m_subkey = subkey;
    m_access = access;
    m_open = true;
    return 1;
}

int CRegistryKey::Open(const std::string& path, uint32_t access) {
    std::string subkey;
    RegistryRoot root = SplitPath(path, subkey);
    // A path naming no known root also closes any key held, just as a failed Open of a root would
    // leave it closed.
    if (root == RegistryRoot::None) {
        Close();
        return 0;
    }
    return Open(root, subkey, access);
}

RegistryRoot CRegistryKey::SplitPath(const std::string& path, std::string& subkey) {
    // Only the first backslash splits: "HKEY_LOCAL_MACHINE\Software\X" gives the root named
    // "HKEY_LOCAL_MACHINE" and the subkey "Software\X".
    size_t slash = path.find('\\');
    if (slash == std::string::npos) {
        subkey.clear();
        return platform::RegistryRootFromName(path);
    }
    subkey = path.substr(slash + 1);
    return platform::RegistryRootFromName(path.substr(0, slash));
}

bool CRegistryKey::Lookup(const std::string& name, RegValue& value) {
    if (!m_open) return false;
    // Pending changes are searched newest first, so the last write to a name wins. A pending
    // deletion (no value) reads as absent without asking the store.
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (SameName(it->name, name)) {
            if (!it->value) return false;
            value = *it->value;
            return true;
        }
    }
    auto stored = m_store.GetValue(m_subkey, name);
    if (!stored) return false;
    value = std::move(*stored);
    return true;
}

char* CRegistryKey::Buffer(size_t size) {
    // The buffer never shrinks, so BufferSize reports the largest size requested so far.
    if (m_buffer.size() < size) m_buffer.resize(size);
    return m_buffer.data();
}

uint32_t CRegistryKey::ReadDword(const std::string& name, uint32_t defaultValue) {
    RegValue value;
    if (!Lookup(name, value)) return defaultValue;
    return value.type == RegType::Dword ? value.dword : 0;
}

size_t CRegistryKey::ReadString(const std::string& name, char* buffer, size_t capacity, const char* defaultValue) {
    // A null buffer or zero capacity copies nothing and writes no terminator. The string overload
    // already limits the text to capacity - 1 bytes, so the terminator written at text.size()
    // stays inside the buffer.
    if (!buffer || capacity == 0) return 0;
    std::string text = ReadString(name, capacity, defaultValue ? defaultValue : "");
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return text.size();
}

std::string CRegistryKey::ReadString(const std::string& name, size_t capacity, const std::string& defaultValue) {
    // Zero capacity returns "" without a lookup. A stored value of another type leaves text empty.
    // With capacity 5, a stored "settings" comes back as "sett".
    if (capacity == 0) return std::string();
    std::string text;
    RegValue value;
    if (!Lookup(name, value)) {
        text = defaultValue;
    } else if (value.type == RegType::Sz) {
        text = std::move(value.data);
    } else if (value.type == RegType::ExpandSz) {
        text = platform::ExpandEnvironmentReferences(value.data);
    }
    // A text ends at its first zero byte, as a C string read would end it.
    size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    if (text.size() > capacity - 1) text.resize(capacity - 1);
    // The returned text is also copied into the value buffer, which grows to the text size plus
    // one.
    std::memcpy(Buffer(text.size() + 1), text.data(), text.size());
    return text;
}

size_t CRegistryKey::ReadBinary(const std::string& name, void* buffer, size_t length, const void* defaultBytes,
                                size_t defaultLength) {
    RegValue value;
    const char* source = nullptr;
    size_t count = 0;
    if (Lookup(name, value)) {
        // A stored value of another type copies nothing and does not fall back to the default.
        if (value.type != RegType::Binary) return 0;
        // The buffer grows to the stored value's size before the cap below, so that cap never cuts
        // a stored value; it only limits default bytes. On a fresh object with 100 default bytes
        // and length 200, count = min(100, 200, 64) = 64.
        char* held = Buffer(value.data.size());
        std::memcpy(held, value.data.data(), value.data.size());
        source = held;
        count = value.data.size();
    } else {
        source = static_cast<const char*>(defaultBytes);
        count = defaultBytes ? defaultLength : 0;
    }
    count = std::min({count, length, m_buffer.size()});
    if (count) std::memcpy(buffer, source, count);
    return count;
}

int CRegistryKey::Queue(const std::string& name, std::optional<RegValue> value) {
    // A write fails without an open key or the write right. Queued changes reach the store only at
    // the next flush.
    if (!m_open || !CanWrite()) return 0;
    m_pending.push_back({name, std::move(value)});
    return 1;
}

int CRegistryKey::WriteDword(const std::string& name, uint32_t value) { return Queue(name, RegValue::Dword(value)); }

int CRegistryKey::WriteString(const std::string& name, const std::string& text) {
    return Queue(name, RegValue::String(text));
}

int CRegistryKey::WriteExpandString(const std::string& name, const std::string& text) {
    return Queue(name, RegValue::String(text, RegType::ExpandSz));
}

int CRegistryKey::WriteBinary(const std::string& name, const void* bytes, size_t length) {
    return Queue(name, RegValue::Binary(bytes, length));
}

int CRegistryKey::DeleteValue(const std::string& name) {
    RegValue value;
    // Only a value that Lookup can see, pending or stored, can be deleted. Deleting the same name
    // twice returns 0 the second time, because the queued deletion now hides it.
    if (!Lookup(name, value)) return 0;
    return Queue(name, std::nullopt);
}

int CRegistryKey::DeleteTree(const std::string& subkey) {
    // A subkey that splits into no components is refused, so the open key itself is never deleted.
    // Pending changes are flushed first, and a failed flush cancels the deletion.
    if (!m_open || !CanWrite() || platform::SplitKeyPath(subkey).empty()) return 0;
    if (!Flush()) return 0;
    return m_store.DeleteTree(m_subkey + "\\" + subkey) ? 1 : 0;
}

int CRegistryKey::KeyExists(const std::string& path) {
    // The flush result is ignored. The check goes through a fresh store for the named root,
    // whichever key this object holds.
    Flush();
    std::string subkey;
    RegistryRoot root = SplitPath(path, subkey);
    if (root == RegistryRoot::None) return 0;
    return platform::CRegistryStore(root).KeyExists(subkey) ? 1 : 0;
}

int CRegistryKey::ValueExists(const std::string& path, const std::string& name) {
    std::string subkey;
    RegistryRoot root = SplitPath(path, subkey);
    if (root == RegistryRoot::None) return 0;
    RegValue value;
    // When the path names the open key (same root, same components ignoring case), the answer
    // includes pending writes and deletions. Any other key is read straight from the store, with
    // nothing flushed.
    if (m_open && root == m_store.Root() && SameKey(subkey, m_subkey)) return Lookup(name, value) ? 1 : 0;
    return platform::CRegistryStore(root).GetValue(subkey, name) ? 1 : 0;
}

int CRegistryKey::EnumerateSubkeys(std::vector<std::string>& list) {
    list.clear();
    if (!m_open) return 0;
    // Names come from the store; pending changes, which concern only values, do not affect them.
    list = m_store.Subkeys(m_subkey);
    return 1;
}

int CRegistryKey::Flush() {
    // Having nothing to apply, or having no open key, counts as success.
    if (!m_open || m_pending.empty()) return 1;
    bool ok = m_store.ApplyChanges(m_subkey, m_pending);
    // Failed changes are dropped rather than retried forever; the store has
    // logged why.
    m_pending.clear();
    return ok ? 1 : 0;
}

void CRegistryKey::Close() {
    // Flushing before m_subkey is cleared matters because Flush applies the changes to m_subkey.
    // m_store keeps its last root.
    Flush();
    m_open = false;
    m_subkey.clear();
    m_access = 0;
}
