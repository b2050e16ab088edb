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
// flag, which is never stored.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/IPAddress.h"

// Where the settings live: the machine store, and the per-user store the
// settings were kept in by older versions.
inline constexpr const char kSettingsPath[] = "HKEY_LOCAL_MACHINE\\Software\\Vantrell FTP Server\\Vantrell FTP Server";
inline constexpr const char kUserSettingsPath[] = "HKEY_CURRENT_USER\\Software\\Vantrell FTP Server\\Vantrell FTP Server";

// The settings lock: one process-wide recursive mutex.
std::recursive_mutex& GetSettingsLock();

class CSettings {
public:
    using Digest = std::array<uint8_t, 20>;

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

#define VANTRELL_SETTING_INT(Name)                                            \
    int32_t Get##Name() const {                                               \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());       \
        return m_v.Name;                                                      \
    }                                                                         \
    void Set##Name(int32_t value) {                                           \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());       \
        m_v.Name = value;                                                     \
    }
#define VANTRELL_SETTING_TEXT(Name)                                           \
    std::string Get##Name() const {                                           \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());       \
        return m_v.Name;                                                      \
    }                                                                         \
    void Set##Name(const std::string& value) {                                \
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());       \
        m_v.Name = value;                                                     \
    }

    // Values under "Settings".
    VANTRELL_SETTING_INT(Timeout)
    VANTRELL_SETTING_INT(RcvBuffers)
    VANTRELL_SETTING_INT(SndBuffers)
    VANTRELL_SETTING_INT(AutoLog)
    VANTRELL_SETTING_INT(LogToScreen)
    VANTRELL_SETTING_INT(LogLevel)
    VANTRELL_SETTING_INT(UseTimeout)
    VANTRELL_SETTING_INT(ListUsesUTC)
    VANTRELL_SETTING_INT(MDTMUsesUTC)
    VANTRELL_SETTING_INT(MDTMSetModifyTime)
    VANTRELL_SETTING_INT(MDTMSetAccessTime)
    VANTRELL_SETTING_INT(UseOptimizedSendFile)
    VANTRELL_SETTING_INT(DenyFXP)
    VANTRELL_SETTING_INT(DenyReservedPorts)
    VANTRELL_SETTING_INT(AllowAutoBlocking)
    VANTRELL_SETTING_INT(FailedAttempLimit)
    VANTRELL_SETTING_INT(TimeBeforeReset)
    VANTRELL_SETTING_INT(BlockTime)
    VANTRELL_SETTING_INT(SuppressStartupBubble)
    VANTRELL_SETTING_INT(EnableNTAuthentication)
    VANTRELL_SETTING_TEXT(NTRootDirectory)
    VANTRELL_SETTING_TEXT(AuthenticationDomain)
    VANTRELL_SETTING_INT(NTUserDirectoryMappingMode)
    VANTRELL_SETTING_INT(ExcludeFromWindowsFirewall)
    VANTRELL_SETTING_INT(AutoDetectWAN)
    VANTRELL_SETTING_INT(GetOwnerGroupInfo)
    VANTRELL_SETTING_INT(DisplayLoginNotification)
    VANTRELL_SETTING_INT(DetectIPv6)
    VANTRELL_SETTING_INT(AllowSOAPAccess)
    VANTRELL_SETTING_INT(UseSecureSOAPAccess)
    VANTRELL_SETTING_INT(EnableWebAccess)
    VANTRELL_SETTING_INT(SOAPPort)
    VANTRELL_SETTING_TEXT(SOAPUser)
    VANTRELL_SETTING_INT(AllowSSL)
    VANTRELL_SETTING_TEXT(ServerCertificate)
    VANTRELL_SETTING_TEXT(ServerPrivateKey)
    VANTRELL_SETTING_TEXT(ServerCertificatePassword)
    VANTRELL_SETTING_TEXT(ServerDHFile)
    VANTRELL_SETTING_TEXT(WelcomeMsg)
    VANTRELL_SETTING_TEXT(GoodbyeMsg)
    VANTRELL_SETTING_INT(StartPASVPort)
    VANTRELL_SETTING_INT(EndPASVPort)
    VANTRELL_SETTING_TEXT(ConnectionLimitMsg)
    VANTRELL_SETTING_TEXT(WelcomeMsgDeniedMsg)
    VANTRELL_SETTING_INT(RequireSecurityGroup)
    VANTRELL_SETTING_TEXT(SecurityGroup)
    // Our own values under "Settings", stored after the ones above.
    VANTRELL_SETTING_INT(FollowSymlinksOutsideRoots)
    VANTRELL_SETTING_INT(MaxLoginAttemptsPerConnection)
    VANTRELL_SETTING_INT(LoginTimeout)
    VANTRELL_SETTING_INT(AllowPrivilegedSystemAccounts)
    VANTRELL_SETTING_TEXT(TrustedProxies)

    // Interface defaults, under "Default".
    VANTRELL_SETTING_INT(ListenPort)
    VANTRELL_SETTING_INT(ConnectionLimit)
    VANTRELL_SETTING_INT(PassiveMode)
    VANTRELL_SETTING_TEXT(PassiveDNS)
    VANTRELL_SETTING_INT(RequiresSecureControl)
    VANTRELL_SETTING_INT(RequiresSecureData)
    VANTRELL_SETTING_INT(ConnectionLimitPerAddress)

#undef VANTRELL_SETTING_INT
#undef VANTRELL_SETTING_TEXT

    // The SHA-1 digest of the administration password (20 bytes).
    Digest GetSOAPPassword() const;
    void SetSOAPPassword(const Digest& digest);
    // The address announced in passive replies when PassiveMode is 1.
    CIPAddress GetPASVAddress() const;
    void SetPASVAddress(const CIPAddress& address);
    bool GetDontUseExternalIPForLocal() const;
    void SetDontUseExternalIPForLocal(bool value);

    // AuthenticationDomain as resolved at server start; empty until then.
    std::wstring GetResolvedAuthenticationDomain() const;
    void SetResolvedAuthenticationDomain(const std::wstring& domain);
    // Whether the program runs as an installed service (never stored).
    int32_t GetIsService() const;
    void SetIsService(int32_t value);

protected:
    struct Values {
        int32_t Timeout = 0;
        int32_t RcvBuffers = 0;
        int32_t SndBuffers = 0;
        int32_t AutoLog = 0;
        int32_t LogToScreen = 1;
        int32_t LogLevel = 15;
        int32_t UseTimeout = 0;
        int32_t ListUsesUTC = 1;
        int32_t MDTMUsesUTC = 1;
        int32_t MDTMSetModifyTime = 1;
        int32_t MDTMSetAccessTime = 0;
        int32_t UseOptimizedSendFile = 0;
        // Third-party transfers are refused unless the administrator allows
        // them: they let a client aim the server's data connections at any
        // host.
        int32_t DenyFXP = 1;
        // Active-mode connections to privileged ports are refused unless
        // allowed (RFC 2577).
        int32_t DenyReservedPorts = 1;
        int32_t AllowAutoBlocking = 0;
        int32_t FailedAttempLimit = 0;
        int32_t TimeBeforeReset = 0;
        int32_t BlockTime = 0;
        int32_t SuppressStartupBubble = 0;
        int32_t EnableNTAuthentication = 0;
        std::string NTRootDirectory;
        std::string AuthenticationDomain;
        int32_t NTUserDirectoryMappingMode = 0;
        int32_t ExcludeFromWindowsFirewall = 1;
        int32_t AutoDetectWAN = 1;
        int32_t GetOwnerGroupInfo = 0;
        int32_t DisplayLoginNotification = 1;
        int32_t DetectIPv6 = 0;
        int32_t AllowSOAPAccess = 0;
        int32_t UseSecureSOAPAccess = 0;
        int32_t EnableWebAccess = 0;
        int32_t SOAPPort = 0;
        std::string SOAPUser;
        Digest SOAPPassword{};
        int32_t AllowSSL = 0;
        std::string ServerCertificate;
        std::string ServerPrivateKey;
        std::string ServerCertificatePassword;
        std::string ServerDHFile;
        std::string WelcomeMsg;
        std::string GoodbyeMsg;
        int32_t StartPASVPort = 1025;
        int32_t EndPASVPort = 3500;
        std::string ConnectionLimitMsg;
        std::string WelcomeMsgDeniedMsg;
        int32_t RequireSecurityGroup = 0;
        std::string SecurityGroup;
        // Symbolic links inside a root may not lead out of it unless allowed.
        int32_t FollowSymlinksOutsideRoots = 0;
        // Failed PASS commands after which a connection is closed.
        int32_t MaxLoginAttemptsPerConnection = 3;
        // Milliseconds a connection may take to log in.
        int32_t LoginTimeout = 60000;
        // Whether root and accounts below UID_MIN may log in as system accounts.
        int32_t AllowPrivilegedSystemAccounts = 0;
        // Comma-separated addresses whose X-Forwarded-* headers the admin
        // service believes.
        std::string TrustedProxies;

        int32_t ListenPort = 21;
        int32_t ConnectionLimit = 700;
        CIPAddress PASVAddress;
        int32_t PassiveMode = 0;
        std::string PassiveDNS;
        int32_t RequiresSecureControl = 0;
        int32_t RequiresSecureData = 0;
        bool DontUseExternalIPForLocal = true;
        // Connections one client address may hold on an interface; 0 = no limit.
        int32_t ConnectionLimitPerAddress = 50;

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

// Registry defaults of the texts, for callers that need them.
extern const char kDefaultWelcomeMsg[];
extern const char kDefaultGoodbyeMsg[];
extern const char kDefaultConnectionLimitMsg[];
extern const char kDefaultWelcomeMsgDeniedMsg[];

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
