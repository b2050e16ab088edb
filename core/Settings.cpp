/*
 * Implements the settings record that the header declares: copies and single values taken under
 * the process-wide recursive settings lock, the passive-port cursor, and the settings-store load
 * and save. Load and save are driven by the settings table. Each table entry is matched by its
 * position to a member pointer in a variant, and std::visit picks the Read or WriteSettingValue
 * overload for that member's type. The process-wide record is created lazily and destroyed under
 * its own mutex. The hand-added interface list is parsed from and formatted to its
 * newline-separated text.
 */
#include "core/Settings.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/RegistryKey.h"

namespace {

// Texts are read through one buffer of this size.
constexpr size_t kTextBufferSize = 24576;

using Guard = std::lock_guard<std::recursive_mutex>;


// static_cast keeps the 32 bits as they are, so a setting of -1 is stored as the DWORD 0xFFFFFFFF
// and reads back as -1.
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t AsDword(int32_t value) { return static_cast<uint32_t>(value); }

// Where Load and Save find each stored value of the record: the member of
// the same name, in table order (core/SettingsTable.inc).
template <class Record>
using Field = std::variant<int32_t Record::*, bool Record::*, std::string Record::*, CIPAddress Record::*,
                           CSettings::Digest Record::*>;

}  // namespace

// A function-local static is initialised once, even when several threads make the first call, and
// it lasts until the process ends.
std::recursive_mutex& GetSettingsLock() {
    static std::recursive_mutex lock;
    return lock;
}

CSettings::Digest Sha1Digest(const std::string& text) {
    CSettings::Digest digest{};
    unsigned int length = 0;
    // If EVP_Digest fails or reports a length other than 20 bytes, the caller gets an all-zero
    // digest instead of a partial one.
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size())
        digest.fill(0);
    return digest;
}

// --- CSettings -------------------------------------------------------------------

CSettings::CSettings() {
    // Make sure the lock exists before any thread can reach this record.
    GetSettingsLock();
}

CSettings::~CSettings() = default;

CSettings::CSettings(const CSettings& other) {
    // Holding the lock while copying keeps another thread's setter from changing `other` halfway
    // through the copy. A recursive mutex also allows this when the caller already holds it.
    Guard guard(GetSettingsLock());
    m_v = other.m_v;
}

CSettings& CSettings::operator=(const CSettings& other) {
    Guard guard(GetSettingsLock());
    if (this != &other) m_v = other.m_v;
    return *this;
}

void CSettings::Save(const std::string&) {}
void CSettings::Load(const std::string&) {}

// Example: with StartPASVPort 1025 and EndPASVPort 1030, a cursor of 1030 becomes 1031 and is
// reset to 1025. A cursor set below the range, such as 0, becomes 1 and is reset to 1025 too.
int32_t CSettings::NextPASVPort() {
    Guard guard(GetSettingsLock());
    ++m_v.PASVPortCursor;
    if (m_v.PASVPortCursor > m_v.EndPASVPort || m_v.PASVPortCursor < m_v.StartPASVPort)
        m_v.PASVPortCursor = m_v.StartPASVPort;
    return m_v.PASVPortCursor;
}

int32_t CSettings::GetPASVPortCursor() const {
    Guard guard(GetSettingsLock());
    return m_v.PASVPortCursor;
}

void CSettings::SetPASVPortCursor(int32_t port) {
    Guard guard(GetSettingsLock());
    m_v.PASVPortCursor = port;
}







std::wstring CSettings::GetResolvedAuthenticationDomain() const {
    Guard guard(GetSettingsLock());
    return m_v.ResolvedAuthenticationDomain;
}

void CSettings::SetResolvedAuthenticationDomain(const std::wstring& domain) {
    Guard guard(GetSettingsLock());
    m_v.ResolvedAuthenticationDomain = domain;
}

int32_t CSettings::GetIsService() const {
    Guard guard(GetSettingsLock());
    return m_v.IsService;
}

void CSettings::SetIsService(int32_t value) {
    Guard guard(GetSettingsLock());
    m_v.IsService = value;
}

// --- CRegistrySettings -----------------------------------------------------------

void WriteSettingValue(CRegistryKey& key, const char* name, int32_t value) { key.WriteDword(name, AsDword(value)); }
void WriteSettingValue(CRegistryKey& key, const char* name, bool value) { key.WriteDword(name, value ? 1 : 0); }
void WriteSettingValue(CRegistryKey& key, const char* name, const std::string& value) { key.WriteString(name, value); }
void WriteSettingValue(CRegistryKey& key, const char* name, const CIPAddress& value) {
    key.WriteString(name, value.GetText());
}
void WriteSettingValue(CRegistryKey& key, const char* name, const CSettings::Digest& value) {
    key.WriteBinary(name, value.data(), value.size());
}

// Reads and writes the record's keys as the table describes them.
class CSettingsStore {
public:
    using Values = CSettings::Values;

    static void Load(CSettings& record, platform::RegistryRoot root, const std::string& subkey, SettingKey which) {
        CRegistryKey key;
        // A key that cannot be opened reads every value as its default.
        key.Open(root, subkey, CRegistryKey::kAllAccess);
        const auto table = SettingsTable(which);
        const auto& fields = Fields(which);
        // The values marked to be loaded together are read under one hold of
        // the lock; the others each take it for their own assignment.
        std::unique_lock<std::recursive_mutex> group(GetSettingsLock(), std::defer_lock);
        // The lock is toggled only when an entry's flag differs from the current state. So for
        // entries A and B marked together and then C unmarked, the lock is taken at A, held
        // through B, and released before C.
        for (const CSettingInfo* info : SettingsInLoadOrder(which)) {
            if (info->Has(kSettingLoadedTogether) != group.owns_lock()) {
                if (group.owns_lock())
                    group.unlock();
                else
                    group.lock();
            }
            // The entry's position in the table selects its member in Fields, so Fields must list
            // the members in exactly the table's order.
            std::visit(
                [&](auto member) {
                    // The value is read into a local first. The per-value guard then covers only
                    // the assignment, unless the group lock already spans the read as well.
                    std::remove_reference_t<decltype(record.m_v.*member)> value{};
                    Read(key, *info, value);
                    Guard guard(GetSettingsLock());
                    record.m_v.*member = value;
                },
                fields[static_cast<size_t>(info - table.data())]);
        }
        if (group.owns_lock()) group.unlock();
        key.Close();
    }

    // Writes `values`, one consistent copy of the record.
    static void Save(const Values& values, platform::RegistryRoot root, const std::string& subkey, SettingKey which) {
        CRegistryKey key;
        // Unlike Load, Save writes nothing when the key cannot be opened.
        if (!key.Open(root, subkey, CRegistryKey::kAllAccess)) return;
        const auto table = SettingsTable(which);
        const auto& fields = Fields(which);
        for (const CSettingInfo* info : SettingsInSaveOrder(which))
            std::visit([&](auto member) { WriteSettingValue(key, info->name, values.*member); },
                       fields[static_cast<size_t>(info - table.data())]);
        key.Close();
    }

    static Values Snapshot(const CSettings& record) {
        Guard guard(GetSettingsLock());
        return record.m_v;
    }

private:
    // The member of each value, in table order.
    static const std::vector<Field<Values>>& Fields(SettingKey which) {
        // Built once. One vector holds the members of the "Settings" key's values and the other
        // those of the "Default" key.
        static const std::vector<Field<Values>> settings = {
#define VANTRELL_SETTINGS_VALUE(Name, ...) &Values::Name,
#include "core/SettingsTable.inc"
        };
        static const std::vector<Field<Values>> defaults = {
#define VANTRELL_DEFAULT_VALUE(Name, ...) &Values::Name,
#include "core/SettingsTable.inc"
        };
        return which == SettingKey::Settings ? settings : defaults;
    }

    static void Read(CRegistryKey& key, const CSettingInfo& info, int32_t& value) {
        value = AsInt(key.ReadDword(info.name, AsDword(info.registryDefault.number)));
    }
    static void Read(CRegistryKey& key, const CSettingInfo& info, bool& value) {
        // Only a stored 1 reads as true, so a stored 2 reads as false.
        value = key.ReadDword(info.name, AsDword(info.registryDefault.number)) == 1;
    }
    // Texts are read through one buffer of kTextBufferSize bytes.
    static void Read(CRegistryKey& key, const CSettingInfo& info, std::string& value) {
        std::vector<char> buffer(kTextBufferSize);
        key.ReadString(info.name, buffer.data(), buffer.size(), info.registryDefault.text);
        // The text ends at the first NUL in the buffer.
        value = buffer.data();
    }
    // A text that is no address leaves the address empty.
    static void Read(CRegistryKey& key, const CSettingInfo& info, CIPAddress& value) {
        std::string text;
        Read(key, info, text);
        value = CIPAddress(text);
        if (!CIPAddress::IsAddressText(value.GetText())) value = CIPAddress();
    }
    // The default digest is computed on each load from its password text.
    static void Read(CRegistryKey& key, const CSettingInfo& info, CSettings::Digest& value) {
        // The digest starts from all zeros, so any bytes the read does not supply stay zero.
        const CSettings::Digest fallback = Sha1Digest(info.registryDefault.text);
        value.fill(0);
        key.ReadBinary(info.name, value.data(), value.size(), fallback.data(), fallback.size());
    }
};

void CRegistrySettings::Load(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    // "Default" is loaded first and "Settings" second. Each load assigns only the members of its
    // own table.
    CSettingsStore::Load(*this, root, subkey + "\\Default", SettingKey::Default);
    CSettingsStore::Load(*this, root, subkey + "\\Settings", SettingKey::Settings);
}

void CRegistrySettings::Save(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    // One consistent record is written, even while other threads change it.
    const CSettings::Values values = CSettingsStore::Snapshot(*this);
    // Both keys are written from the same snapshot, so they cannot reflect two different states of
    // the record.
    CSettingsStore::Save(values, root, subkey + "\\Settings", SettingKey::Settings);
    CSettingsStore::Save(values, root, subkey + "\\Default", SettingKey::Default);
}

namespace {

std::mutex g_settingsInstanceLock;
CRegistrySettings* g_settings = nullptr;  // guarded by g_settingsInstanceLock

}  // namespace

CSettings* GetSettings() {
    std::lock_guard<std::mutex> guard(g_settingsInstanceLock);
    // The check and the creation happen under one mutex, so threads that make the first call at
    // the same time get the same record.
    if (!g_settings) g_settings = new CRegistrySettings();
    return g_settings;
}

void DeleteSettings() {
    CRegistrySettings* settings;
    {
        std::lock_guard<std::mutex> guard(g_settingsInstanceLock);
        // The pointer is taken and cleared under the mutex, and the record is deleted after the
        // mutex is released. A GetSettings call made meanwhile creates a fresh record.
        settings = g_settings;
        g_settings = nullptr;
    }
    delete settings;
}

// --- UserSpecifiedInterfaces ---------------------------------------------------------

namespace {
constexpr size_t kMaxInterfaceText = 127;
}

std::optional<std::vector<std::string>> ParseUserSpecifiedInterfaces(const std::string& text) {
    // Example: for "a\n\nb", the piece "a" is kept, the empty piece is skipped, and "b" has no
    // trailing "\n", so the result is {"a"}. A "\n" past character 259 is cut off, so the piece
    // before it is dropped.
    const std::string read = text.substr(0, std::min(text.size(), kUserSpecifiedInterfacesReadLimit));
    std::vector<std::string> addresses;
    size_t start = 0;
    for (;;) {
        size_t end = read.find('\n', start);
        if (end == std::string::npos) break;  // text after the last "\n" does not count
        // A piece of 128 characters rejects the whole list rather than only that entry.
        if (end - start > kMaxInterfaceText) return std::nullopt;
        if (end > start) addresses.push_back(read.substr(start, end - start));
        start = end + 1;
    }
    return addresses;
}

std::string FormatUserSpecifiedInterfaces(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        // Dropping these entries keeps the text parseable. Still, a list longer than 259
        // characters reads back only the entries whose "\n" falls within the first 259 characters.
        if (address.empty() || address.size() > kMaxInterfaceText || address.find('\n') != std::string::npos)
            continue;
        text += address;
        text += '\n';
    }
    return text;
}
