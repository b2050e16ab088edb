// The settings record: defaults, the stored form, odd stored values, the
// passive-port cursor, copies, and the hand-added interface list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "core/Interfaces.h"
#include "core/ListenerThread.h"
#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "core/UISettings.h"
#include "support/Sandbox.h"

using platform::CRegistryStore;
using platform::RegistryRoot;
using platform::RegType;
using platform::RegValue;

namespace {

const char kBase[] = "Software\\Vantrell FTP Server\\Vantrell FTP Server";
const std::string kSettingsKey = std::string(kBase) + "\\Settings";
const std::string kDefaultKey = std::string(kBase) + "\\Default";

// Members are built in declaration order, so the environment points into the sandbox before any
// store is opened.
class SettingsTest : public ::testing::Test {
protected:
    SettingsTest() : m_home("VANTRELL_HOME", m_box.Path()), m_xdg("XDG_CONFIG_HOME", m_box.File("xdg")) {}
    // A new store object on each call reads the machine root as it is now, including writes made
    // since the last call.
    CRegistryStore Machine() const { return CRegistryStore(RegistryRoot::LocalMachine); }
    // ASSERT inside a void helper returns from the helper only; the test itself carries on after a
    // failed write.
    void Store(const std::string& key, const std::string& name, const RegValue& value) {
        ASSERT_TRUE(Machine().ApplyChanges(key, {{name, value}}));
    }

    CSandbox m_box;
    CScopedEnv m_home;
    CScopedEnv m_xdg;
};

// The documented orders, written out here on their own so that a slip in the
// settings table shows.
const std::vector<std::string> kSettingsSaveOrder = {
    "Timeout", "RcvBuffers", "SndBuffers", "AutoLog", "LogToScreen", "LogLevel", "UseTimeout", "ListUsesUTC",
    "MDTMUsesUTC", "MDTMSetModifyTime", "MDTMSetAccessTime", "UseOptimizedSendFile", "DenyFXP",
    "DenyReservedPorts", "AllowAutoBlocking", "FailedAttempLimit", "TimeBeforeReset", "BlockTime",
    "SuppressStartupBubble", "EnableNTAuthentication", "NTRootDirectory", "AuthenticationDomain",
    "NTUserDirectoryMappingMode", "ExcludeFromWindowsFirewall", "AutoDetectWAN", "GetOwnerGroupInfo",
    "DisplayLoginNotification", "DetectIPv6", "AllowSOAPAccess", "UseSecureSOAPAccess", "EnableWebAccess",
    "SOAPPort", "SOAPUser", "SOAPPassword", "AllowSSL", "ServerCertificate", "ServerPrivateKey",
    "ServerCertificatePassword", "ServerDHFile", "WelcomeMsg", "GoodbyeMsg", "StartPASVPort", "EndPASVPort",
    "ConnectionLimitMsg", "WelcomeMsgDeniedMsg", "RequireSecurityGroup", "SecurityGroup",
    "FollowSymlinksOutsideRoots", "MaxLoginAttemptsPerConnection", "LoginTimeout",
    "AllowPrivilegedSystemAccounts", "TrustedProxies", "RequireTLSSessionReuse"};
// The load order differs from the save order. For example, SuppressStartupBubble is read right
// after DenyReservedPorts but saved after BlockTime.
const std::vector<std::string> kSettingsLoadOrder = {
    "Timeout", "RcvBuffers", "SndBuffers", "AutoLog", "LogToScreen", "LogLevel", "UseTimeout", "ListUsesUTC",
    "MDTMUsesUTC", "MDTMSetModifyTime", "MDTMSetAccessTime", "UseOptimizedSendFile", "DenyFXP",
    "DenyReservedPorts", "SuppressStartupBubble", "AllowAutoBlocking", "FailedAttempLimit", "TimeBeforeReset",
    "BlockTime", "DetectIPv6", "AutoDetectWAN", "ExcludeFromWindowsFirewall", "GetOwnerGroupInfo",
    "DisplayLoginNotification", "AllowSSL", "ServerCertificate", "ServerPrivateKey", "ServerCertificatePassword",
    "ServerDHFile", "NTRootDirectory", "AuthenticationDomain", "EnableNTAuthentication",
    "NTUserDirectoryMappingMode", "AllowSOAPAccess", "UseSecureSOAPAccess", "EnableWebAccess", "SOAPPort",
    "SOAPUser", "SOAPPassword", "WelcomeMsgDeniedMsg", "ConnectionLimitMsg", "WelcomeMsg", "GoodbyeMsg",
    "StartPASVPort", "EndPASVPort", "RequireSecurityGroup", "SecurityGroup", "FollowSymlinksOutsideRoots",
    "MaxLoginAttemptsPerConnection", "LoginTimeout", "AllowPrivilegedSystemAccounts", "TrustedProxies",
    "RequireTLSSessionReuse"};
// The Default key uses one order for both loading and saving.
const std::vector<std::string> kDefaultOrder = {
    "ListenPort", "ConnectionLimit", "PASVAddress", "PassiveMode", "PassiveDNS", "RequiresSecureControl",
    "RequiresSecureData", "DontUseExternalIPForLocal", "ConnectionLimitPerAddress", "ImplicitSSLPort",
    "DownloadRateLimit", "UploadRateLimit", "AnonymousDownloadRateLimit", "AnonymousUploadRateLimit"};
// Saving an interface puts InterfaceActive, AllowLogin and IsUserSpecified between
// DontUseExternalIPForLocal and ConnectionLimitPerAddress.
const std::vector<std::string> kInterfaceSaveOrder = {
    "ListenPort", "ConnectionLimit", "PASVAddress", "PassiveMode", "PassiveDNS", "RequiresSecureControl",
    "RequiresSecureData", "DontUseExternalIPForLocal", "InterfaceActive", "AllowLogin", "IsUserSpecified",
    "ConnectionLimitPerAddress", "ImplicitSSLPort", "DownloadRateLimit", "UploadRateLimit",
    "AnonymousDownloadRateLimit", "AnonymousUploadRateLimit"};
// The passive address comes last: it is read only when no WAN address
// replaces it.
const std::vector<std::string> kInterfaceLoadOrder = {
    "ListenPort", "ConnectionLimit", "PassiveMode", "PassiveDNS", "RequiresSecureControl", "RequiresSecureData",
    "DontUseExternalIPForLocal", "InterfaceActive", "AllowLogin", "IsUserSpecified", "ConnectionLimitPerAddress",
    "ImplicitSSLPort", "DownloadRateLimit", "UploadRateLimit", "AnonymousDownloadRateLimit",
    "AnonymousUploadRateLimit", "PASVAddress"};
const std::vector<std::string> kUIOrder = {"UseNewToolbar", "HideAtStartup", "FirstUse", "OnscreenLogLength",
                                           "x", "y", "cx", "cy"};

std::vector<std::string> Names(const std::vector<const CSettingInfo*>& rows) {
    std::vector<std::string> names;
    for (const CSettingInfo* info : rows) names.push_back(info->name);
    return names;
}

// Numbers and flags are stored as DWORD, the digest as binary, and texts and addresses as Sz
// strings.
platform::RegType StoreTypeOf(SettingType type) {
    switch (type) {
    case SettingType::Number:
    case SettingType::Flag: return RegType::Dword;
    case SettingType::Digest: return RegType::Binary;
    case SettingType::Text:
    case SettingType::Address: break;
    }
    return RegType::Sz;
}

// ConstructionDefaults checks this equals Sha1Digest(""). After loading an empty store,
// SOAPPassword holds it.
const CSettings::Digest kEmptySha1 = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                      0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};

// Every number of the record by name, with its registry default and its
// construction default.
struct NumberField {
    const char* name;
    int32_t (CSettings::*get)() const;
    void (CSettings::*set)(int32_t);
    // The value after loading an empty store, for example Timeout 100000. The construction default
    // is what a new record holds, for Timeout 0.
    int32_t registryDefault;
    int32_t constructionDefault;
};

// #Name gives the name string, and Get##Name and Set##Name the accessors of the same setting.
#define F(Name, reg, cons) {#Name, &CSettings::Get##Name, &CSettings::Set##Name, reg, cons}
const NumberField kNumbers[] = {
    F(Timeout, 100000, 0), F(RcvBuffers, 65536, 0), F(SndBuffers, 65536, 0), F(AutoLog, 0, 0),
    F(LogToScreen, 1, 1), F(LogLevel, 15, 15), F(UseTimeout, 1, 0), F(ListUsesUTC, 1, 1), F(MDTMUsesUTC, 1, 1),
    F(MDTMSetModifyTime, 1, 1), F(MDTMSetAccessTime, 0, 0), F(UseOptimizedSendFile, 1, 0), F(DenyFXP, 1, 1),
    F(DenyReservedPorts, 1, 1), F(AllowAutoBlocking, 0, 0), F(FailedAttempLimit, 5, 0), F(TimeBeforeReset, 120, 0),
    F(BlockTime, 180, 0), F(SuppressStartupBubble, 0, 0), F(EnableNTAuthentication, 0, 0),
    F(NTUserDirectoryMappingMode, 0, 0), F(ExcludeFromWindowsFirewall, 1, 1), F(AutoDetectWAN, 1, 1),
    F(GetOwnerGroupInfo, 0, 0), F(DisplayLoginNotification, 1, 1), F(DetectIPv6, 0, 0), F(AllowSOAPAccess, 0, 0),
    F(UseSecureSOAPAccess, 0, 0), F(EnableWebAccess, 0, 0), F(SOAPPort, 10000, 0), F(AllowSSL, 0, 0),
    F(StartPASVPort, 1025, 1025), F(EndPASVPort, 3500, 3500), F(RequireSecurityGroup, 0, 0),
    F(FollowSymlinksOutsideRoots, 0, 0), F(MaxLoginAttemptsPerConnection, 3, 3), F(LoginTimeout, 60000, 60000),
    F(AllowPrivilegedSystemAccounts, 0, 0), F(RequireTLSSessionReuse, 1, 1),
    F(ListenPort, 21, 21), F(ConnectionLimit, 700, 700), F(PassiveMode, 0, 0), F(RequiresSecureControl, 0, 0),
    F(RequiresSecureData, 0, 0), F(ConnectionLimitPerAddress, 50, 50), F(ImplicitSSLPort, 0, 0),
    F(DownloadRateLimit, 0, 0), F(UploadRateLimit, 0, 0), F(AnonymousDownloadRateLimit, 0, 0),
    F(AnonymousUploadRateLimit, 0, 0),
};
#undef F

struct TextField {
    const char* name;
    std::string (CSettings::*get)() const;
    void (CSettings::*set)(const std::string&);
    std::string registryDefault;
    std::string constructionDefault;
};

#define T(Name, reg, cons) {#Name, &CSettings::Get##Name, &CSettings::Set##Name, reg, cons}
const TextField kTexts[] = {
    T(NTRootDirectory, "", ""),
    T(AuthenticationDomain, ".", ""),
    T(SOAPUser, "Admin", ""),
    T(ServerCertificate, "", ""),
    T(ServerPrivateKey, "", ""),
    T(ServerCertificatePassword, "", ""),
    T(ServerDHFile, "", ""),
    T(WelcomeMsg, kDefaultWelcomeMsg, kDefaultWelcomeMsg),
    T(GoodbyeMsg, "221 Goodbye\r\n", "221 Goodbye\r\n"),
    T(ConnectionLimitMsg, "421 Max connections reached. Try again later.\r\n",
      "421 Max connections reached. Try again later.\r\n"),
    T(WelcomeMsgDeniedMsg, "421 Not currently accepting logins at this address. Try back later.\r\n",
      "421 Not currently accepting logins at this address. Try back later.\r\n"),
    T(SecurityGroup, "", ""),
    T(TrustedProxies, "", ""),
    T(PassiveDNS, "", ""),
};
#undef T

// Besides the table rows, SOAPPassword must be the empty-text digest, PASVAddress unset and
// DontUseExternalIPForLocal true.
void ExpectRegistryDefaults(const CSettings& s) {
    for (const auto& f : kNumbers) EXPECT_EQ((s.*f.get)(), f.registryDefault) << f.name;
    for (const auto& f : kTexts) EXPECT_EQ((s.*f.get)(), f.registryDefault) << f.name;
    EXPECT_EQ(s.GetSOAPPassword(), kEmptySha1);
    EXPECT_FALSE(s.GetPASVAddress().IsSet());
    EXPECT_TRUE(s.GetDontUseExternalIPForLocal());
}

}  // namespace

TEST(SettingsRecord, ConstructionDefaults) {
    CRegistrySettings s;
    for (const auto& f : kNumbers) EXPECT_EQ((s.*f.get)(), f.constructionDefault) << f.name;
    for (const auto& f : kTexts) EXPECT_EQ((s.*f.get)(), f.constructionDefault) << f.name;
    EXPECT_EQ(s.GetSOAPPassword(), CSettings::Digest{});
    EXPECT_FALSE(s.GetPASVAddress().IsSet());
    EXPECT_TRUE(s.GetDontUseExternalIPForLocal());
    // The passive-port cursor starts at StartPASVPort's construction default, 1025.
    EXPECT_EQ(s.GetPASVPortCursor(), 1025);
    EXPECT_TRUE(s.GetResolvedAuthenticationDomain().empty());
    EXPECT_EQ(s.GetIsService(), 0);
    // The default welcome must begin with a "220-" continuation line followed by a "220 " line,
    // and must end with CR LF.
    EXPECT_EQ(std::string(kDefaultWelcomeMsg).rfind("220-Welcome to Vantrell FTP Server\r\n220 ", 0), 0u);
    EXPECT_EQ(std::string(kDefaultWelcomeMsg).substr(std::strlen(kDefaultWelcomeMsg) - 2), "\r\n");

    // GetSettings returns the same pointer on every call, and its dynamic type is
    // CRegistrySettings.
    EXPECT_EQ(GetSettings(), GetSettings()) << "one process-wide record";
    EXPECT_NE(dynamic_cast<CRegistrySettings*>(GetSettings()), nullptr);
    EXPECT_EQ(Sha1Digest(""), kEmptySha1);
}

TEST_F(SettingsTest, EmptyStoreLoadsRegistryDefaultsAndCreatesEmptyKeys) {
    CRegistrySettings s;
    s.Load(kSettingsPath);
    ExpectRegistryDefaults(s);
    EXPECT_EQ(s.GetTimeout() / 1000, 100) << "an idle limit of 100 seconds";

    auto data = Machine().Snapshot();
    for (const auto& key : {kSettingsKey, kDefaultKey}) {
        // SplitKeyPath breaks the backslash path into the parts FindKey walks.
        const auto* k = data.FindKey(platform::SplitKeyPath(key));
        ASSERT_NE(k, nullptr) << key << " is created by loading";
        EXPECT_TRUE(k->values.empty()) << key << " holds nothing before the first save";
    }
}

// Numbers get distinct values from 7 upward in kNumbers order, so a value saved or loaded under
// the wrong name shows up. DenyFXP is then set to 0, and 736 expects 0 for it.
TEST_F(SettingsTest, EveryValueSurvivesSaveAndLoad) {
    CRegistrySettings s;
    int32_t n = 7;
    for (const auto& f : kNumbers) (s.*f.set)(n++);
    s.SetDenyFXP(0);
    // Quotes, backslashes, CR LF, multibyte characters and the bytes 0xff and 0x01 must round-trip
    // byte for byte through every text setting.
    const std::string odd = "220-\"Quoted\" C:\\dir\\ \xc3\xa9t\xc3\xa9 \xff\x01\r\n220 end\r\n";
    for (const auto& f : kTexts) (s.*f.set)(std::string(f.name) + ": " + odd);
    CSettings::Digest digest{};
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 13 + 1);
    // A zero byte inside the digest checks that binary data is not cut at the first NUL.
    digest[3] = 0;
    s.SetSOAPPassword(digest);
    // An IPv6 passive address is stored as text and must read back in the same form.
    s.SetPASVAddress(CIPAddress("2001:db8::7"));
    s.SetDontUseExternalIPForLocal(false);
    s.Save(kSettingsPath);

    CRegistrySettings back;
    back.Load(kSettingsPath);
    n = 7;
    for (const auto& f : kNumbers) {
        int32_t expected = n++;
        if (std::string(f.name) == "DenyFXP") expected = 0;
        EXPECT_EQ((back.*f.get)(), expected) << f.name;
    }
    for (const auto& f : kTexts) EXPECT_EQ((back.*f.get)(), std::string(f.name) + ": " + odd) << f.name;
    EXPECT_EQ(back.GetSOAPPassword(), digest);
    EXPECT_EQ(back.GetPASVAddress().GetText(), "2001:db8::7");
    EXPECT_FALSE(back.GetDontUseExternalIPForLocal());

    auto data = Machine().Snapshot();
    const auto* settings = data.FindKey(platform::SplitKeyPath(kSettingsKey));
    ASSERT_NE(settings, nullptr);
    std::vector<std::string> written;
    for (const auto& v : settings->values) written.push_back(v.name);
    EXPECT_EQ(written, kSettingsSaveOrder) << "a fresh store is written in the documented order";
    // Index 33 of the save order is SOAPPassword, stored as 20 bytes of binary.
    EXPECT_EQ(settings->values[33].value.type, RegType::Binary);
    EXPECT_EQ(settings->values[33].value.data.size(), 20u);
    const auto* defaults = data.FindKey(platform::SplitKeyPath(kDefaultKey));
    ASSERT_NE(defaults, nullptr);
    // The Default key holds the 14 values of kDefaultOrder. Index 7 is DontUseExternalIPForLocal,
    // which was set false and is stored as 0.
    ASSERT_EQ(defaults->values.size(), 14u);
    EXPECT_EQ(defaults->values[2].name, "PASVAddress");
    EXPECT_EQ(defaults->values[7].value.dword, 0u);
    EXPECT_EQ(defaults->values[8].name, "ConnectionLimitPerAddress") << "after the values of the original layout";
    EXPECT_EQ(defaults->values[9].name, "ImplicitSSLPort");
}

// For each key, the table yields the documented orders. FindSetting returns the very row for each
// name, so a name listed twice would resolve to its first row and fail.
TEST(SettingsTable, EveryKeyKeepsItsDocumentedOrders) {
    const struct {
        const char* key;
        SettingKey which;
        const std::vector<std::string>& load;
        const std::vector<std::string>& save;
    } cases[] = {
        {"Settings", SettingKey::Settings, kSettingsLoadOrder, kSettingsSaveOrder},
        {"Default", SettingKey::Default, kDefaultOrder, kDefaultOrder},
        {"an interface key", SettingKey::Interface, kInterfaceLoadOrder, kInterfaceSaveOrder},
        {"UI", SettingKey::Ui, kUIOrder, kUIOrder},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Names(SettingsInLoadOrder(c.which)), c.load) << c.key;
        EXPECT_EQ(Names(SettingsInSaveOrder(c.which)), c.save) << c.key;
        for (const CSettingInfo& info : SettingsTable(c.which))
            EXPECT_EQ(FindSetting(c.which, info.name), &info) << c.key << " names " << info.name << " once";
    }
    // The messages and the passive port range go together, in both orders.
    const std::vector<std::string> group = {"WelcomeMsg", "GoodbyeMsg", "StartPASVPort", "EndPASVPort"};
    // Rows flagged kSettingLoadedTogether must form one unbroken run: each flagged row after the
    // first must directly follow another flagged one.
    for (const auto& rows : {SettingsInLoadOrder(SettingKey::Settings), SettingsInSaveOrder(SettingKey::Settings)}) {
        std::vector<std::string> together;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i]->Has(kSettingLoadedTogether)) continue;
            if (!together.empty()) {
                // rows[i - 1] is valid here, since together is non-empty only after some earlier
                // row was pushed.
                EXPECT_TRUE(rows[i - 1]->Has(kSettingLoadedTogether)) << "one run";
            }
            together.push_back(rows[i]->name);
        }
        EXPECT_EQ(together, group);
    }
}

// The record written before any load holds the table's construction
// defaults; after loading an empty store, its registry defaults. Every value
// is written with the store type of its kind.
TEST_F(SettingsTest, EveryTableValueIsStoredWithItsTypeAndDefaults) {
    // Each key must hold exactly one value per table row, with the type from StoreTypeOf. Flags
    // compare as 0 or 1. The digest is Sha1Digest of the default text after loading and a
    // value-initialised Digest before.
    const auto expectStored = [&](bool loaded) {
        const auto data = Machine().Snapshot();
        for (SettingKey which : {SettingKey::Settings, SettingKey::Default}) {
            const auto* key = data.FindKey(
                platform::SplitKeyPath(which == SettingKey::Settings ? kSettingsKey : kDefaultKey));
            ASSERT_NE(key, nullptr);
            ASSERT_EQ(key->values.size(), SettingsTable(which).size());
            for (const CSettingInfo& info : SettingsTable(which)) {
                const auto stored = Machine().GetValue(which == SettingKey::Settings ? kSettingsKey : kDefaultKey,
                                                       info.name);
                ASSERT_TRUE(stored) << info.name;
                EXPECT_EQ(stored->type, StoreTypeOf(info.type)) << info.name;
                const CSettingDefault& expected = loaded ? info.registryDefault : info.constructionDefault;
                switch (info.type) {
                case SettingType::Number: EXPECT_EQ(stored->dword, uint32_t(expected.number)) << info.name; break;
                case SettingType::Flag: EXPECT_EQ(stored->dword, expected.number ? 1u : 0u) << info.name; break;
                case SettingType::Text:
                case SettingType::Address: EXPECT_EQ(stored->data, expected.text) << info.name; break;
                case SettingType::Digest: {
                    const CSettings::Digest digest = loaded ? Sha1Digest(expected.text) : CSettings::Digest{};
                    EXPECT_EQ(stored->data, std::string(reinterpret_cast<const char*>(digest.data()), digest.size()))
                        << info.name;
                    break;
                }
                }
            }
        }
    };
    // A record saved without ever being loaded writes the construction defaults.
    CRegistrySettings fresh;
    fresh.Save(kSettingsPath);
    expectStored(false);

    CRegistrySettings loaded;
    // Deleting the tree left by the first save makes Load see an empty store, so it falls back to
    // the registry defaults.
    ASSERT_TRUE(Machine().DeleteTree(kBase));
    loaded.Load(kSettingsPath);
    loaded.Save(kSettingsPath);
    expectStored(true);

    // UI defaults come from the screen size passed in. With 1280 by 1024, cx is 1080 and cy is
    // 824, 200 less in each direction.
    CRegistryUISettings ui(1280, 1024);
    ui.Load(kSettingsPath);
    ui.Save(kSettingsPath);
    for (const CSettingInfo& info : SettingsTable(SettingKey::Ui)) {
        const auto stored = Machine().GetValue(std::string(kBase) + "\\UI", info.name);
        ASSERT_TRUE(stored) << info.name;
        // SettingNumberDefault computes a UI row's default from the same screen size given to the
        // record.
        EXPECT_EQ(int32_t(stored->dword), SettingNumberDefault(info, 1280, 1024)) << info.name;
    }
    EXPECT_EQ(ui.GetCx(), 1080);
    EXPECT_EQ(ui.GetCy(), 824);
}

// SaveInterfaceSettings writes a key named by the interface address, in the interface save order.
// listening is stored as InterfaceActive, and AllowLogin is written as 1.
TEST_F(SettingsTest, InterfaceKeyIsWrittenInItsOrder) {
    CInterface entry;
    entry.address = "192.0.2.10";
    entry.listenPort = 2121;
    entry.passiveAddress = CIPAddress("198.51.100.7");
    entry.passiveHostName = "ftp.example.org";
    entry.listening = 1;
    entry.dontUseExternalIPForLocal = false;
    entry.connectionLimitPerAddress = 9;
    CListenerThread::SaveInterfaceSettings(entry);

    const auto data = Machine().Snapshot();
    const auto* key = data.FindKey(platform::SplitKeyPath(std::string(kBase) + "\\192.0.2.10"));
    ASSERT_NE(key, nullptr);
    std::vector<std::string> written;
    for (const auto& v : key->values) written.push_back(v.name);
    EXPECT_EQ(written, kInterfaceSaveOrder);
    const std::vector<std::pair<std::string, RegValue>> expected = {
        {"ListenPort", RegValue::Dword(2121)},          {"PASVAddress", RegValue::String("198.51.100.7")},
        {"PassiveDNS", RegValue::String("ftp.example.org")}, {"DontUseExternalIPForLocal", RegValue::Dword(0)},
        {"InterfaceActive", RegValue::Dword(1)},        {"AllowLogin", RegValue::Dword(1)},
        {"ConnectionLimitPerAddress", RegValue::Dword(9)}};
    // Only the fields set above are compared, using RegValue equality on both type and content.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(Machine().GetValue(std::string(kBase) + "\\192.0.2.10", name), value) << name;
}

// Values stored with an unexpected type or shape. A number stored as text or as 4 binary bytes
// reads 0. An expand string is expanded. A 30000-byte text is cut. An address that does not parse
// stays unset.
TEST_F(SettingsTest, OddStoredValuesReadAsDocumented) {
    Store(kSettingsKey, "Timeout", RegValue::String("100000"));
    Store(kSettingsKey, "SOAPPort", RegValue::Binary("\x10\x27\0\0", 4));
    Store(kSettingsKey, "NTRootDirectory", RegValue::String("%VANTRELL_HOME%/nt", RegType::ExpandSz));
    Store(kSettingsKey, "WelcomeMsg", RegValue::String(std::string(30000, 'w')));
    Store(kSettingsKey, "SOAPPassword", RegValue::Binary("short", 5));
    Store(kSettingsKey, "UserSpecifiedInterfaces", RegValue::String("10.0.0.9\n"));
    Store(kDefaultKey, "PASVAddress", RegValue::String("not an address"));

    CRegistrySettings s;
    s.Load(kSettingsPath);
    EXPECT_EQ(s.GetTimeout(), 0) << "a number stored as text reads as 0, not the default";
    EXPECT_EQ(s.GetSOAPPort(), 0);
    EXPECT_EQ(s.GetNTRootDirectory(), m_box.Path() + "/nt");
    EXPECT_EQ(s.GetWelcomeMsg().size(), 24575u) << "texts go through a 24576-byte buffer";
    CSettings::Digest shortDigest{};
    std::memcpy(shortDigest.data(), "short", 5);
    // The five stored bytes fill the front of the 20-byte digest, and the rest stays zero.
    EXPECT_EQ(s.GetSOAPPassword(), shortDigest);
    EXPECT_FALSE(s.GetPASVAddress().IsSet()) << "an address that does not parse is left empty";

    const struct {
        RegValue stored;
        bool expected;
    } dontUse[] = {{RegValue::Dword(1), true}, {RegValue::Dword(2), false}, {RegValue::Dword(0), false},
                   {RegValue::String("1"), false}};
    // Only DWORD 1 reads as true; 2, 0 and the text "1" all read false. Each pass reloads the same
    // record, so Load overwrites the previous value.
    for (const auto& c : dontUse) {
        Store(kDefaultKey, "DontUseExternalIPForLocal", c.stored);
        s.Load(kSettingsPath);
        EXPECT_EQ(s.GetDontUseExternalIPForLocal(), c.expected) << c.stored.dword << " " << c.stored.data;
    }

    // Spaces around the passive address are trimmed before it is parsed.
    Store(kDefaultKey, "PASVAddress", RegValue::String("  192.0.2.4 "));
    s.Load(kSettingsPath);
    EXPECT_EQ(s.GetPASVAddress().GetText(), "192.0.2.4");

    s.Save(kSettingsPath);
    EXPECT_EQ(Machine().GetValue(kSettingsKey, "UserSpecifiedInterfaces")->data, "10.0.0.9\n")
        << "saving keeps values the record does not hold";
}

// Save writes the record's own values into the store without clearing others, so a value added by
// another writer after Load stays.
TEST_F(SettingsTest, AnotherProcessesChangeBetweenLoadAndSaveSurvives) {
    CRegistrySettings s;
    s.Load(kSettingsPath);
    // An administration command adds the list while the record is in memory.
    Store(kSettingsKey, "UserSpecifiedInterfaces", RegValue::String("192.0.2.1\n"));
    s.SetTimeout(5000);
    s.Save(kSettingsPath);
    EXPECT_EQ(Machine().GetValue(kSettingsKey, "UserSpecifiedInterfaces")->data, "192.0.2.1\n");
    EXPECT_EQ(Machine().GetValue(kSettingsKey, "Timeout")->dword, 5000u);
}

// NextPASVPort advances the cursor and returns it, so from the cursor 1025 the first call yields
// 1026. After 3500 it wraps to 1025. A cursor outside a newly set range, below or above, makes the
// next call return the new start.
TEST(SettingsRecord, NextPASVPortWalksTheRangeAndWraps) {
    CRegistrySettings s;
    s.SetStartPASVPort(1025);
    s.SetEndPASVPort(3500);
    for (int32_t expected = 1026; expected <= 3500; ++expected) ASSERT_EQ(s.NextPASVPort(), expected);
    EXPECT_EQ(s.NextPASVPort(), 1025);
    EXPECT_EQ(s.NextPASVPort(), 1026);
    EXPECT_EQ(s.NextPASVPort(), 1027);

    s.SetStartPASVPort(5000);
    s.SetEndPASVPort(5010);
    EXPECT_EQ(s.NextPASVPort(), 5000) << "below the new range";
    for (int32_t expected = 5001; expected <= 5010; ++expected) ASSERT_EQ(s.NextPASVPort(), expected);
    EXPECT_EQ(s.NextPASVPort(), 5000);

    s.SetStartPASVPort(2000);
    s.SetEndPASVPort(2100);
    EXPECT_EQ(s.NextPASVPort(), 2000) << "above the new range";
}

// Four threads take 2000 ports each, starting from cursor 10000. The 8000 sorted results must be
// distinct and span 10001 to 18000, which holds only if each advance of the cursor happens as one
// indivisible step.
TEST(SettingsRecord, PortsFromManyThreadsAreHandedOutOnce) {
    CRegistrySettings s;
    s.SetStartPASVPort(10000);
    s.SetEndPASVPort(60000);
    s.SetPASVPortCursor(10000);
    std::vector<std::vector<int32_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& list : got)
        threads.emplace_back([&s, &list] {
            for (int i = 0; i < 2000; ++i) list.push_back(s.NextPASVPort());
        });
    for (auto& t : threads) t.join();
    std::vector<int32_t> all;
    for (const auto& list : got) all.insert(all.end(), list.begin(), list.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "no port handed out twice";
    EXPECT_EQ(all.front(), 10001);
    EXPECT_EQ(all.back(), 18000);
}

// Every field is set away from its default: numbers plus 3, texts to "x-" and the name, along with
// the cursor, resolved domain and service flag. Copy construction, assignment, and assignment from
// a CSettings reference must all carry each of them.
TEST(SettingsRecord, CopiesTakeEveryValue) {
    CRegistrySettings original;
    for (const auto& f : kNumbers) (original.*f.set)(((original.*f.get)()) + 3);
    for (const auto& f : kTexts) (original.*f.set)(std::string("x-") + f.name);
    original.SetSOAPPassword(kEmptySha1);
    original.SetPASVAddress(CIPAddress("192.0.2.9"));
    original.SetDontUseExternalIPForLocal(false);
    original.SetPASVPortCursor(2222);
    original.SetResolvedAuthenticationDomain(L"WORKGROUP");
    original.SetIsService(1);

    CRegistrySettings copy(original);
    CRegistrySettings assigned;
    assigned = original;
    CSettings& base = assigned;
    CRegistrySettings fromBase;
    fromBase = base;
    for (const CSettings* s : {static_cast<const CSettings*>(&copy), static_cast<const CSettings*>(&assigned),
                               static_cast<const CSettings*>(&fromBase)}) {
        for (const auto& f : kNumbers) EXPECT_EQ((s->*f.get)(), (original.*f.get)()) << f.name;
        for (const auto& f : kTexts) EXPECT_EQ((s->*f.get)(), (original.*f.get)()) << f.name;
        EXPECT_EQ(s->GetSOAPPassword(), kEmptySha1);
        EXPECT_EQ(s->GetPASVAddress().GetText(), "192.0.2.9");
        EXPECT_FALSE(s->GetDontUseExternalIPForLocal());
        EXPECT_EQ(s->GetPASVPortCursor(), 2222);
        EXPECT_EQ(s->GetResolvedAuthenticationDomain(), L"WORKGROUP");
        EXPECT_EQ(s->GetIsService(), 1);
    }
}

// Pieces end at a line feed; a final piece without one is dropped, and empty lines are skipped. An
// entry of 127 characters is accepted. One of 128 makes the whole parse return nullopt instead of
// dropping just that entry.
TEST(UserSpecifiedInterfaces, ListTextIsParsed) {
    const std::string long128(128, 'a');
    const std::string long127(127, 'b');
    const struct {
        std::string text;
        std::optional<std::vector<std::string>> expected;
    } cases[] = {
        {"", std::vector<std::string>{}},
        {"10.0.0.1\n", std::vector<std::string>{"10.0.0.1"}},
        {"10.0.0.1\n::1\n", std::vector<std::string>{"10.0.0.1", "::1"}},
        {"10.0.0.1\n192.168.1.1", std::vector<std::string>{"10.0.0.1"}},
        {"no line feed at all", std::vector<std::string>{}},
        {"10.0.0.1\n\n10.0.0.2\n", std::vector<std::string>{"10.0.0.1", "10.0.0.2"}},
        {long127 + "\n", std::vector<std::string>{long127}},
        {"10.0.0.1\n" + long128 + "\n10.0.0.2\n", std::nullopt},
        // Only the first 259 characters are read: a piece whose line feed
        // lies beyond them is dropped.
        {std::string(120, 'c') + "\n" + std::string(127, 'd') + "\n" + "10.0.0.30\n",
         std::vector<std::string>{std::string(120, 'c'), std::string(127, 'd'), "10.0.0.30"}},
        {std::string(120, 'c') + "\n" + std::string(127, 'd') + "\n" + "10.0.0.130\n",
         std::vector<std::string>{std::string(120, 'c'), std::string(127, 'd')}},
    };
    for (const auto& c : cases) {
        auto parsed = ParseUserSpecifiedInterfaces(c.text);
        EXPECT_EQ(parsed, c.expected) << c.text;
    }
}

TEST(UserSpecifiedInterfaces, FormattedListReadsBack) {
    const std::vector<std::string> addresses = {"10.0.0.1", "fe80::1", "192.0.2.200"};
    // Each address is followed by a line feed, the form Parse expects, so the list reads back
    // unchanged.
    const std::string text = FormatUserSpecifiedInterfaces(addresses);
    EXPECT_EQ(text, "10.0.0.1\nfe80::1\n192.0.2.200\n");
    EXPECT_EQ(ParseUserSpecifiedInterfaces(text), addresses);
    EXPECT_EQ(FormatUserSpecifiedInterfaces({"10.0.0.1", std::string(128, 'x'), "", "a\nb", "::1"}),
              "10.0.0.1\n::1\n")
        << "an entry that would spoil the whole list is left out";
}
