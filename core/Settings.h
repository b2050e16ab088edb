// The server-wide settings record and its settings-store form.
//
// The process keeps one CSettings, reached through GetSettings() (created on
// first use with construction defaults, never loaded by that call; it lives
// until the process ends). The controller loads it at initialisation and at
// every start; the options pages edit a copy and assign it back. Every getter
// and setter takes the settings lock for its own access, so single values
// may be read and written from any thread; a caller that needs several
// values to agree (DenyFXP with DenyReservedPorts, NextPASVPort with the port
// range) holds GetSettingsLock() around them. The lock is recursive.
//
// The record also holds the interface defaults (the "Default" key), the
// passive-port cursor, the resolved authentication domain and the service
// flag, which is never stored. The stored values, their types, defaults and
// orders are listed once in core/SettingsTable.inc; the fields, accessors,
// Load and Save below are made from that list.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/SettingsTable.h"
#include "net/IPAddress.h"

// Where the settings live: the machine store, and the per-user store the
// settings were kept in by older versions.
inline constexpr const char kSettingsPath[] = "HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server";
inline constexpr const char kUserSettingsPath[] = "HKEY_CURRENT_USER\\Software\\Vantrell FTP Server\\Vantrell FTP Server";

// The settings lock: one process-wide recursive mutex.
std::recursive_mutex& GetSettingsLock();

// The field type of each kind of value (core/SettingsTable.h).
template <SettingType> struct CSettingTraits;
template <> struct CSettingTraits<SettingType::Number> { using Value = int32_t; };
template <> struct CSettingTraits<SettingType::Flag> { using Value = bool; };
template <> struct CSettingTraits<SettingType::Text> { using Value = std::string; };
template <> struct CSettingTraits<SettingType::Address> { using Value = CIPAddress; };
template <> struct CSettingTraits<SettingType::Digest> { using Value = std::array<uint8_t, 20>; };
template <SettingType T>
using SettingValue = typename CSettingTraits<T>::Value;
// Setters take numbers and flags by value, the rest by reference.
template <SettingType T>
using SettingParam = std::conditional_t<std::is_scalar_v<SettingValue<T>>, SettingValue<T>, const SettingValue<T>&>;

// A value before the first load, from its construction default.
template <SettingType T>
SettingValue<T> SettingInitialValue(CSettingDefault initial) {
    if constexpr (T == SettingType::Number) return initial.number;
    else if constexpr (T == SettingType::Flag) return initial.number != 0;
    else if constexpr (T == SettingType::Text) return initial.text;
    else if constexpr (T == SettingType::Address) return *initial.text ? CIPAddress(initial.text) : CIPAddress();
    else return {};  // a digest: twenty zero bytes
}

class CSettings {
public:
    using Digest = SettingValue<SettingType::Digest>;

    CSettings();
    virtual ~CSettings();
    // Copies every value; the lock is process-wide and is not copied.
    CSettings(const CSettings& other);
    CSettings& operator=(const CSettings& other);

    // Write the record below the settings path / read it. Nothing here; the
    // settings-store form implements them.
    virtual void Save(const std::string& path);
    virtual void Load(const std::string& path);

    // Advances the passive-port cursor by one and returns it; when it leaves
    // StartPASVPort..EndPASVPort it becomes StartPASVPort.
    int32_t NextPASVPort();
    int32_t GetPASVPortCursor() const;
    void SetPASVPortCursor(int32_t port);

    // One getter and one setter per stored value of "Settings" and
    // "Default", named after the value (core/SettingsTable.inc): GetTimeout,
    // SetDenyFXP, GetSOAPPassword (the SHA-1 digest of the administration
    // password), GetPASVAddress (announced in passive replies when
    // PassiveMode is 1), GetDontUseExternalIPForLocal ...
#define VANTRELL_SETTING_ACCESSORS(Name, Type, ...)                              \
    SettingValue<SettingType::Type> Get##Name() const {                          \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());          \
        return m_v.Name;                                                         \
    }                                                                            \
    void Set##Name(SettingParam<SettingType::Type> value) {                      \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());          \
        m_v.Name = value;                                                        \
    }
#define VANTRELL_SETTINGS_VALUE VANTRELL_SETTING_ACCESSORS
#define VANTRELL_DEFAULT_VALUE VANTRELL_SETTING_ACCESSORS
#include "core/SettingsTable.inc"
#undef VANTRELL_SETTING_ACCESSORS

    // AuthenticationDomain as resolved at server start; empty until then.
    std::wstring GetResolvedAuthenticationDomain() const;
    void SetResolvedAuthenticationDomain(const std::wstring& domain);
    // Whether the program runs as an installed service (never stored).
    int32_t GetIsService() const;
    void SetIsService(int32_t value);

protected:
    friend class CSettingsStore;
    struct Values {
#define VANTRELL_SETTING_FIELD(Name, Type, RegistryDefault, ConstructionDefault, ...) \
    SettingValue<SettingType::Type> Name = SettingInitialValue<SettingType::Type>(ConstructionDefault);
#define VANTRELL_SETTINGS_VALUE VANTRELL_SETTING_FIELD
#define VANTRELL_DEFAULT_VALUE VANTRELL_SETTING_FIELD
#include "core/SettingsTable.inc"
#undef VANTRELL_SETTING_FIELD

        // Not stored.
        int32_t PASVPortCursor = 1025;
        std::wstring ResolvedAuthenticationDomain;
        int32_t IsService = 0;
    };
    Values m_v;
};

// The settings record kept in the settings store below a settings path.
class CRegistrySettings : public CSettings {
public:
    CRegistrySettings() = default;
    CRegistrySettings(const CSettings& other) : CSettings(other) {}
    // Writes "Settings", then "Default".
    void Save(const std::string& path) override;
    // Reads "Default", then "Settings"; absent values take their defaults.
    void Load(const std::string& path) override;
};

// The process-wide settings record (a CRegistrySettings), created on first
// use with construction defaults. Never null.
CSettings* GetSettings();
// Destroys the process-wide settings record (final clean-up, after every user
// of it has ended); the next GetSettings makes a new one.
void DeleteSettings();

class CRegistryKey;
// Writes one value the way the store keeps its kind: a number as a DWORD, a
// flag as the DWORD 1 or 0, a text or an address as SZ, a digest as BINARY.
void WriteSettingValue(CRegistryKey& key, const char* name, int32_t value);
void WriteSettingValue(CRegistryKey& key, const char* name, bool value);
void WriteSettingValue(CRegistryKey& key, const char* name, const std::string& value);
void WriteSettingValue(CRegistryKey& key, const char* name, const CIPAddress& value);
void WriteSettingValue(CRegistryKey& key, const char* name, const CSettings::Digest& value);

// The SHA-1 digest of `text`.
CSettings::Digest Sha1Digest(const std::string& text);

// "UserSpecifiedInterfaces" (a text under "Settings"): the addresses added by
// hand, each followed by "\n". At most this many characters of it are read.
inline constexpr size_t kUserSpecifiedInterfacesReadLimit = 259;
// The addresses of the list text: only the first 259 characters count; the
// text is split at each "\n" and whatever follows the last "\n" is ignored;
// empty pieces are skipped. A piece longer than 127 characters makes the
// whole list invalid (nullopt).
std::optional<std::vector<std::string>> ParseUserSpecifiedInterfaces(const std::string& text);
// The list text for `addresses`; an entry that could not be read back (empty,
// over 127 characters, or holding "\n") is left out.
std::string FormatUserSpecifiedInterfaces(const std::vector<std::string>& addresses);
