// The description of every stored setting: one table per key of the settings
// store ("Settings", "Default", an interface key, "UI").
//
// The values themselves are listed once, in core/SettingsTable.inc; from that
// list come these tables, the fields and accessors of CSettings and
// CUISettings, their Load and Save, the interface keys' read and write, and
// vantrellctl's "setting" commands. A front door that edits a value (the
// command line, the console's options pages) takes its type, defaults and
// bounds from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

// Registry defaults of the texts, for callers that need them.
inline constexpr char kDefaultWelcomeMsg[] =
    "220-Welcome to Vantrell FTP Server\r\n220 Please enter your user name.\r\n";
inline constexpr char kDefaultGoodbyeMsg[] = "221 Goodbye\r\n";
inline constexpr char kDefaultConnectionLimitMsg[] = "421 Max connections reached. Try again later.\r\n";
inline constexpr char kDefaultWelcomeMsgDeniedMsg[] =
    "421 Not currently accepting logins at this address. Try back later.\r\n";

// The keys below the settings path.
// ("Ui": OpenSSL declares a global type named UI.)
enum class SettingKey { Settings, Default, Interface, Ui };

// How a value is held and stored.
enum class SettingType {
    Number,   // DWORD, a 32-bit signed number; another stored type reads as 0
    Flag,     // DWORD, true only when the stored number is exactly 1; written as 1 or 0
    Text,     // SZ (an EXPAND_SZ is read expanded)
    Address,  // SZ, an IP address or empty
    Digest,   // BINARY, the 20-byte SHA-1 digest of a password
};

enum : unsigned {
    // Kept by the server itself; the front doors do not change it.
    kSettingReadOnly = 1,
    // Never shown: only whether it is set.
    kSettingSecret = 2,
    // Read and written with its neighbours of this flag under one hold of
    // the settings lock.
    kSettingLoadedTogether = 4,
    // An interface key's value that defaults to the one of "Default".
    kSettingInherited = 8,
    // The default is the number added to the screen width / height.
    kSettingAddScreenWidth = 16,
    kSettingAddScreenHeight = 32,
};

inline constexpr int32_t kSettingMin = std::numeric_limits<int32_t>::min();
inline constexpr int32_t kSettingMax = std::numeric_limits<int32_t>::max();
inline constexpr int32_t kPortMin = 1;
inline constexpr int32_t kPortMax = 65535;

// A default: a number (Number, Flag) or a text (Text, Address; for Digest
// the password whose digest it is).
struct CSettingDefault {
    constexpr CSettingDefault(int32_t value) : number(value) {}
    constexpr CSettingDefault(const char* value) : text(value) {}
    int32_t number = 0;
    const char* text = "";
};

struct CSettingInfo {
    const char* name;  // the value's name in the store
    SettingType type;
    // Taken when the value is absent from the store. An inherited interface
    // value shows the registry default of "Default".
    CSettingDefault registryDefault;
    // Held by a record before its first load (a Digest: twenty zero bytes).
    CSettingDefault constructionDefault;
    // Bounds a front door enforces on a number.
    int32_t min;
    int32_t max;
    int loadPlace;  // 1: read first
    int savePlace;  // 1: written first
    unsigned flags;

    bool Has(unsigned flag) const { return (flags & flag) != 0; }
    bool IsReadOnly() const { return Has(kSettingReadOnly); }
    bool IsSecret() const { return Has(kSettingSecret); }
    bool IsInherited() const { return Has(kSettingInherited); }
};

// The values of `key` in the order `setting list` shows them.
std::span<const CSettingInfo> SettingsTable(SettingKey key);
// The same in the order Load reads them / Save writes them.
std::vector<const CSettingInfo*> SettingsInLoadOrder(SettingKey key);
std::vector<const CSettingInfo*> SettingsInSaveOrder(SettingKey key);
// The value of `key` with exactly this name, or null.
const CSettingInfo* FindSetting(SettingKey key, std::string_view name);
// The type as the JSON API and `vantrellctl --json` name it: number, flag,
// text, address or password.
const char* SettingTypeName(const CSettingInfo& info);
// A number's default for a screen of this size (the window size of "UI"
// follows the screen).
int32_t SettingNumberDefault(const CSettingInfo& info, int32_t screenWidth, int32_t screenHeight);
