// One open key of the settings store, with typed reads and writes.
//
// The settings code, the listener's per-interface settings and the start-up
// migration reach the store only through this object. Open creates a missing
// key (as opening a registry key for full access does). Writes are collected
// by the object and applied to the store file in one locked transaction at
// Flush, Close, the next Open or destruction, each change merged value by
// value into the file as it is then; reads through the object see its own
// pending writes. Absent values read as the caller's default.
//
// A CRegistryKey is used by one thread at a time; different objects may be
// used on different threads and in different processes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"

class CRegistryKey {
public:
    // Access rights, with the registry's values. Without a write right the
    // write operations fail.
    static constexpr uint32_t kRead = 0x20019;
    static constexpr uint32_t kWrite = 0x20006;
    static constexpr uint32_t kAllAccess = 0xF003F;

    CRegistryKey();
    ~CRegistryKey();
    CRegistryKey(const CRegistryKey&) = delete;
    CRegistryKey& operator=(const CRegistryKey&) = delete;

    // Closes any key held, then opens `subkey` of `root`, creating it and its
    // parents when missing. Non-zero on success.
    int Open(platform::RegistryRoot root, const std::string& subkey, uint32_t access = kAllAccess);
    // The same with a full path that names its root ("HKEY_LOCAL_MACHINE\...").
    int Open(const std::string& path, uint32_t access = kAllAccess);
    bool IsOpen() const { return m_open; }

    // The number when the value exists and is a DWORD; 0 when it exists with
    // another type; `defaultValue` when it is absent or no key is open.
    uint32_t ReadDword(const std::string& name, uint32_t defaultValue);
    // Copies the stored text (an EXPAND_SZ expanded first), or `defaultValue`
    // when the value is absent, into `buffer`: at most capacity - 1 bytes,
    // always zero-terminated (capacity 0 copies nothing). A value of a
    // non-text type reads as "". Returns the number of bytes copied.
    size_t ReadString(const std::string& name, char* buffer, size_t capacity, const char* defaultValue);
    // The same into a string of at most capacity - 1 bytes.
    std::string ReadString(const std::string& name, size_t capacity, const std::string& defaultValue);
    // Copies the stored bytes, or the default bytes when the value is absent:
    // at most `length` bytes and at most the size of this object's value
    // buffer. A value of another type copies nothing. Returns the count.
    size_t ReadBinary(const std::string& name, void* buffer, size_t length, const void* defaultBytes,
                      size_t defaultLength);

    int WriteDword(const std::string& name, uint32_t value);
    int WriteString(const std::string& name, const std::string& text);
    int WriteExpandString(const std::string& name, const std::string& text);
    int WriteBinary(const std::string& name, const void* bytes, size_t length);
    // Non-zero when the value existed.
    int DeleteValue(const std::string& name);
    // Deletes `subkey` of the open key with everything below it. Non-zero
    // when it existed and was deleted.
    int DeleteTree(const std::string& subkey);
    // Whether a key exists; `path` names its root. Creates nothing.
    int KeyExists(const std::string& path);
    // Whether the key named by `path` (with its root) holds the value.
    int ValueExists(const std::string& path, const std::string& name);
    // Replaces `list` with the names of the open key's direct subkeys.
    int EnumerateSubkeys(std::vector<std::string>& list);

    // The root named before the first backslash of `path` (None when it names
    // no known root); the rest goes to `subkey`. Without a backslash the
    // whole text is the root name and `subkey` is emptied.
    static platform::RegistryRoot SplitPath(const std::string& path, std::string& subkey);

    // Writes the pending changes to the store. Non-zero on success (also when
    // nothing was pending).
    int Flush();
    // Flushes and closes the key.
    void Close();

    // The current size of the value buffer (64 bytes at first, grown to the
    // largest value read).
    size_t BufferSize() const { return m_buffer.size(); }

private:
    // The pending value or the stored one; false when absent.
    bool Lookup(const std::string& name, platform::RegValue& value);
    int Queue(const std::string& name, std::optional<platform::RegValue> value);
    // The right to set values (KEY_SET_VALUE).
    bool CanWrite() const { return (m_access & 0x2) != 0; }
    // Grows the value buffer to hold `size` bytes and returns it.
    char* Buffer(size_t size);

    platform::CRegistryStore m_store{platform::RegistryRoot::None};
    std::string m_subkey;
    uint32_t m_access = 0;
    bool m_open = false;
    std::vector<platform::RegChange> m_pending;
    std::vector<char> m_buffer;
};
