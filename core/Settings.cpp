#include "core/Settings.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "core/RegistryKey.h"

const char kDefaultWelcomeMsg[] = "220-Welcome to Vantrell FTP Server\r\n220 Please enter your user name.\r\n";
const char kDefaultGoodbyeMsg[] = "221 Goodbye\r\n";
const char kDefaultConnectionLimitMsg[] = "421 Max connections reached. Try again later.\r\n";
const char kDefaultWelcomeMsgDeniedMsg[] = "421 Not currently accepting logins at this address. Try back later.\r\n";

namespace {

// Texts are read through one buffer of this size.
constexpr size_t kTextBufferSize = 24576;

using Guard = std::lock_guard<std::recursive_mutex>;

// Registry defaults of the numbers and texts that differ from their
// construction defaults, and of every value read on load.
namespace def {
constexpr uint32_t Timeout = 100000;
constexpr uint32_t RcvBuffers = 65536;
constexpr uint32_t SndBuffers = 65536;
constexpr uint32_t AutoLog = 0;
constexpr uint32_t LogToScreen = 1;
constexpr uint32_t LogLevel = 15;
constexpr uint32_t UseTimeout = 1;
constexpr uint32_t ListUsesUTC = 1;
constexpr uint32_t MDTMUsesUTC = 1;
constexpr uint32_t MDTMSetModifyTime = 1;
constexpr uint32_t MDTMSetAccessTime = 0;
constexpr uint32_t UseOptimizedSendFile = 1;
constexpr uint32_t DenyFXP = 1;
constexpr uint32_t DenyReservedPorts = 1;
constexpr uint32_t AllowAutoBlocking = 0;
constexpr uint32_t FailedAttempLimit = 5;
constexpr uint32_t TimeBeforeReset = 120;
constexpr uint32_t BlockTime = 180;
constexpr uint32_t SuppressStartupBubble = 0;
constexpr uint32_t EnableNTAuthentication = 0;
constexpr const char* NTRootDirectory = "";
constexpr const char* AuthenticationDomain = ".";
constexpr uint32_t NTUserDirectoryMappingMode = 0;
constexpr uint32_t ExcludeFromWindowsFirewall = 1;
constexpr uint32_t AutoDetectWAN = 1;
constexpr uint32_t GetOwnerGroupInfo = 0;
constexpr uint32_t DisplayLoginNotification = 1;
constexpr uint32_t DetectIPv6 = 0;
constexpr uint32_t AllowSOAPAccess = 0;
constexpr uint32_t UseSecureSOAPAccess = 0;
constexpr uint32_t EnableWebAccess = 0;
constexpr uint32_t SOAPPort = 10000;
constexpr const char* SOAPUser = "Admin";
constexpr uint32_t AllowSSL = 0;
constexpr uint32_t StartPASVPort = 1025;
constexpr uint32_t EndPASVPort = 3500;
constexpr uint32_t RequireSecurityGroup = 0;
constexpr uint32_t FollowSymlinksOutsideRoots = 0;
constexpr uint32_t MaxLoginAttemptsPerConnection = 3;
constexpr uint32_t LoginTimeout = 60000;
constexpr uint32_t AllowPrivilegedSystemAccounts = 0;

constexpr uint32_t ListenPort = 21;
constexpr uint32_t ConnectionLimit = 700;
constexpr uint32_t PassiveMode = 0;
constexpr uint32_t RequiresSecureControl = 0;
constexpr uint32_t RequiresSecureData = 0;
constexpr uint32_t DontUseExternalIPForLocal = 1;
constexpr uint32_t ConnectionLimitPerAddress = 50;
}  // namespace def

bool IsAddressText(const std::string& text) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t AsDword(int32_t value) { return static_cast<uint32_t>(value); }

}  // namespace

std::recursive_mutex& GetSettingsLock() {
    static std::recursive_mutex lock;
    return lock;
}

CSettings::Digest Sha1Digest(const std::string& text) {
    CSettings::Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size())
        digest.fill(0);
    return digest;
}

// --- CSettings -------------------------------------------------------------------

CSettings::CSettings() {
    // Make sure the lock exists before any thread can reach this record.
    GetSettingsLock();
    m_v.WelcomeMsg = kDefaultWelcomeMsg;
    m_v.GoodbyeMsg = kDefaultGoodbyeMsg;
    m_v.ConnectionLimitMsg = kDefaultConnectionLimitMsg;
    m_v.WelcomeMsgDeniedMsg = kDefaultWelcomeMsgDeniedMsg;
}

CSettings::~CSettings() = default;

CSettings::CSettings(const CSettings& other) {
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

CSettings::Digest CSettings::GetSOAPPassword() const {
    Guard guard(GetSettingsLock());
    return m_v.SOAPPassword;
}

void CSettings::SetSOAPPassword(const Digest& digest) {
    Guard guard(GetSettingsLock());
    m_v.SOAPPassword = digest;
}

CIPAddress CSettings::GetPASVAddress() const {
    Guard guard(GetSettingsLock());
    return m_v.PASVAddress;
}

void CSettings::SetPASVAddress(const CIPAddress& address) {
    Guard guard(GetSettingsLock());
    m_v.PASVAddress = address;
}

bool CSettings::GetDontUseExternalIPForLocal() const {
    Guard guard(GetSettingsLock());
    return m_v.DontUseExternalIPForLocal;
}

void CSettings::SetDontUseExternalIPForLocal(bool value) {
    Guard guard(GetSettingsLock());
    m_v.DontUseExternalIPForLocal = value;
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

void CRegistrySettings::Load(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    std::vector<char> buffer(kTextBufferSize);
    CRegistryKey key;
    // A key that cannot be opened reads every value as its default.
    auto text = [&](const char* name, const char* defaultValue) {
        key.ReadString(name, buffer.data(), buffer.size(), defaultValue);
        return std::string(buffer.data());
    };
    auto number = [&](const char* name, uint32_t defaultValue) { return AsInt(key.ReadDword(name, defaultValue)); };

    key.Open(root, subkey + "\\Default", CRegistryKey::kAllAccess);
    SetListenPort(number("ListenPort", def::ListenPort));
    SetConnectionLimit(number("ConnectionLimit", def::ConnectionLimit));
    {
        CIPAddress address(text("PASVAddress", ""));
        if (!IsAddressText(address.GetText())) address = CIPAddress();
        SetPASVAddress(address);
    }
    SetPassiveMode(number("PassiveMode", def::PassiveMode));
    SetPassiveDNS(text("PassiveDNS", ""));
    SetRequiresSecureControl(number("RequiresSecureControl", def::RequiresSecureControl));
    SetRequiresSecureData(number("RequiresSecureData", def::RequiresSecureData));
    SetDontUseExternalIPForLocal(key.ReadDword("DontUseExternalIPForLocal", def::DontUseExternalIPForLocal) == 1);
    SetConnectionLimitPerAddress(number("ConnectionLimitPerAddress", def::ConnectionLimitPerAddress));
    key.Close();

    key.Open(root, subkey + "\\Settings", CRegistryKey::kAllAccess);
    SetTimeout(number("Timeout", def::Timeout));
    SetRcvBuffers(number("RcvBuffers", def::RcvBuffers));
    SetSndBuffers(number("SndBuffers", def::SndBuffers));
    SetAutoLog(number("AutoLog", def::AutoLog));
    SetLogToScreen(number("LogToScreen", def::LogToScreen));
    SetLogLevel(number("LogLevel", def::LogLevel));
    SetUseTimeout(number("UseTimeout", def::UseTimeout));
    SetListUsesUTC(number("ListUsesUTC", def::ListUsesUTC));
    SetMDTMUsesUTC(number("MDTMUsesUTC", def::MDTMUsesUTC));
    SetMDTMSetModifyTime(number("MDTMSetModifyTime", def::MDTMSetModifyTime));
    SetMDTMSetAccessTime(number("MDTMSetAccessTime", def::MDTMSetAccessTime));
    SetUseOptimizedSendFile(number("UseOptimizedSendFile", def::UseOptimizedSendFile));
    SetDenyFXP(number("DenyFXP", def::DenyFXP));
    SetDenyReservedPorts(number("DenyReservedPorts", def::DenyReservedPorts));
    SetSuppressStartupBubble(number("SuppressStartupBubble", def::SuppressStartupBubble));
    SetAllowAutoBlocking(number("AllowAutoBlocking", def::AllowAutoBlocking));
    SetFailedAttempLimit(number("FailedAttempLimit", def::FailedAttempLimit));
    SetTimeBeforeReset(number("TimeBeforeReset", def::TimeBeforeReset));
    SetBlockTime(number("BlockTime", def::BlockTime));
    SetDetectIPv6(number("DetectIPv6", def::DetectIPv6));
    SetAutoDetectWAN(number("AutoDetectWAN", def::AutoDetectWAN));
    SetExcludeFromWindowsFirewall(number("ExcludeFromWindowsFirewall", def::ExcludeFromWindowsFirewall));
    SetGetOwnerGroupInfo(number("GetOwnerGroupInfo", def::GetOwnerGroupInfo));
    SetDisplayLoginNotification(number("DisplayLoginNotification", def::DisplayLoginNotification));
    SetAllowSSL(number("AllowSSL", def::AllowSSL));
    SetServerCertificate(text("ServerCertificate", ""));
    SetServerPrivateKey(text("ServerPrivateKey", ""));
    SetServerCertificatePassword(text("ServerCertificatePassword", ""));
    SetServerDHFile(text("ServerDHFile", ""));
    SetNTRootDirectory(text("NTRootDirectory", def::NTRootDirectory));
    SetAuthenticationDomain(text("AuthenticationDomain", def::AuthenticationDomain));
    SetEnableNTAuthentication(number("EnableNTAuthentication", def::EnableNTAuthentication));
    SetNTUserDirectoryMappingMode(number("NTUserDirectoryMappingMode", def::NTUserDirectoryMappingMode));
    SetAllowSOAPAccess(number("AllowSOAPAccess", def::AllowSOAPAccess));
    SetUseSecureSOAPAccess(number("UseSecureSOAPAccess", def::UseSecureSOAPAccess));
    SetEnableWebAccess(number("EnableWebAccess", def::EnableWebAccess));
    SetSOAPPort(number("SOAPPort", def::SOAPPort));
    SetSOAPUser(text("SOAPUser", def::SOAPUser));
    {
        const Digest emptyPassword = Sha1Digest("");
        Digest digest{};
        key.ReadBinary("SOAPPassword", digest.data(), digest.size(), emptyPassword.data(), emptyPassword.size());
        SetSOAPPassword(digest);
    }
    SetWelcomeMsgDeniedMsg(text("WelcomeMsgDeniedMsg", kDefaultWelcomeMsgDeniedMsg));
    SetConnectionLimitMsg(text("ConnectionLimitMsg", kDefaultConnectionLimitMsg));
    {
        Guard guard(GetSettingsLock());
        SetWelcomeMsg(text("WelcomeMsg", kDefaultWelcomeMsg));
        SetGoodbyeMsg(text("GoodbyeMsg", kDefaultGoodbyeMsg));
        SetStartPASVPort(number("StartPASVPort", def::StartPASVPort));
        SetEndPASVPort(number("EndPASVPort", def::EndPASVPort));
    }
    SetRequireSecurityGroup(number("RequireSecurityGroup", def::RequireSecurityGroup));
    SetSecurityGroup(text("SecurityGroup", ""));
    SetFollowSymlinksOutsideRoots(number("FollowSymlinksOutsideRoots", def::FollowSymlinksOutsideRoots));
    SetMaxLoginAttemptsPerConnection(number("MaxLoginAttemptsPerConnection", def::MaxLoginAttemptsPerConnection));
    SetLoginTimeout(number("LoginTimeout", def::LoginTimeout));
    SetAllowPrivilegedSystemAccounts(number("AllowPrivilegedSystemAccounts", def::AllowPrivilegedSystemAccounts));
    SetTrustedProxies(text("TrustedProxies", ""));
    key.Close();
}

void CRegistrySettings::Save(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    // One consistent record is written, even while other threads change it.
    Values v;
    {
        Guard guard(GetSettingsLock());
        v = m_v;
    }
    CRegistryKey key;
    if (key.Open(root, subkey + "\\Settings", CRegistryKey::kAllAccess)) {
        key.WriteDword("Timeout", AsDword(v.Timeout));
        key.WriteDword("RcvBuffers", AsDword(v.RcvBuffers));
        key.WriteDword("SndBuffers", AsDword(v.SndBuffers));
        key.WriteDword("AutoLog", AsDword(v.AutoLog));
        key.WriteDword("LogToScreen", AsDword(v.LogToScreen));
        key.WriteDword("LogLevel", AsDword(v.LogLevel));
        key.WriteDword("UseTimeout", AsDword(v.UseTimeout));
        key.WriteDword("ListUsesUTC", AsDword(v.ListUsesUTC));
        key.WriteDword("MDTMUsesUTC", AsDword(v.MDTMUsesUTC));
        key.WriteDword("MDTMSetModifyTime", AsDword(v.MDTMSetModifyTime));
        key.WriteDword("MDTMSetAccessTime", AsDword(v.MDTMSetAccessTime));
        key.WriteDword("UseOptimizedSendFile", AsDword(v.UseOptimizedSendFile));
        key.WriteDword("DenyFXP", AsDword(v.DenyFXP));
        key.WriteDword("DenyReservedPorts", AsDword(v.DenyReservedPorts));
        key.WriteDword("AllowAutoBlocking", AsDword(v.AllowAutoBlocking));
        key.WriteDword("FailedAttempLimit", AsDword(v.FailedAttempLimit));
        key.WriteDword("TimeBeforeReset", AsDword(v.TimeBeforeReset));
        key.WriteDword("BlockTime", AsDword(v.BlockTime));
        key.WriteDword("SuppressStartupBubble", AsDword(v.SuppressStartupBubble));
        key.WriteDword("EnableNTAuthentication", AsDword(v.EnableNTAuthentication));
        key.WriteString("NTRootDirectory", v.NTRootDirectory);
        key.WriteString("AuthenticationDomain", v.AuthenticationDomain);
        key.WriteDword("NTUserDirectoryMappingMode", AsDword(v.NTUserDirectoryMappingMode));
        key.WriteDword("ExcludeFromWindowsFirewall", AsDword(v.ExcludeFromWindowsFirewall));
        key.WriteDword("AutoDetectWAN", AsDword(v.AutoDetectWAN));
        key.WriteDword("GetOwnerGroupInfo", AsDword(v.GetOwnerGroupInfo));
        key.WriteDword("DisplayLoginNotification", AsDword(v.DisplayLoginNotification));
        key.WriteDword("DetectIPv6", AsDword(v.DetectIPv6));
        key.WriteDword("AllowSOAPAccess", AsDword(v.AllowSOAPAccess));
        key.WriteDword("UseSecureSOAPAccess", AsDword(v.UseSecureSOAPAccess));
        key.WriteDword("EnableWebAccess", AsDword(v.EnableWebAccess));
        key.WriteDword("SOAPPort", AsDword(v.SOAPPort));
        key.WriteString("SOAPUser", v.SOAPUser);
        key.WriteBinary("SOAPPassword", v.SOAPPassword.data(), v.SOAPPassword.size());
        key.WriteDword("AllowSSL", AsDword(v.AllowSSL));
        key.WriteString("ServerCertificate", v.ServerCertificate);
        key.WriteString("ServerPrivateKey", v.ServerPrivateKey);
        key.WriteString("ServerCertificatePassword", v.ServerCertificatePassword);
        key.WriteString("ServerDHFile", v.ServerDHFile);
        key.WriteString("WelcomeMsg", v.WelcomeMsg);
        key.WriteString("GoodbyeMsg", v.GoodbyeMsg);
        key.WriteDword("StartPASVPort", AsDword(v.StartPASVPort));
        key.WriteDword("EndPASVPort", AsDword(v.EndPASVPort));
        key.WriteString("ConnectionLimitMsg", v.ConnectionLimitMsg);
        key.WriteString("WelcomeMsgDeniedMsg", v.WelcomeMsgDeniedMsg);
        key.WriteDword("RequireSecurityGroup", AsDword(v.RequireSecurityGroup));
        key.WriteString("SecurityGroup", v.SecurityGroup);
        key.WriteDword("FollowSymlinksOutsideRoots", AsDword(v.FollowSymlinksOutsideRoots));
        key.WriteDword("MaxLoginAttemptsPerConnection", AsDword(v.MaxLoginAttemptsPerConnection));
        key.WriteDword("LoginTimeout", AsDword(v.LoginTimeout));
        key.WriteDword("AllowPrivilegedSystemAccounts", AsDword(v.AllowPrivilegedSystemAccounts));
        key.WriteString("TrustedProxies", v.TrustedProxies);
        key.Close();
    }
    if (key.Open(root, subkey + "\\Default", CRegistryKey::kAllAccess)) {
        key.WriteDword("ListenPort", AsDword(v.ListenPort));
        key.WriteDword("ConnectionLimit", AsDword(v.ConnectionLimit));
        key.WriteString("PASVAddress", v.PASVAddress.GetText());
        key.WriteDword("PassiveMode", AsDword(v.PassiveMode));
        key.WriteString("PassiveDNS", v.PassiveDNS);
        key.WriteDword("RequiresSecureControl", AsDword(v.RequiresSecureControl));
        key.WriteDword("RequiresSecureData", AsDword(v.RequiresSecureData));
        key.WriteDword("DontUseExternalIPForLocal", v.DontUseExternalIPForLocal ? 1 : 0);
        key.WriteDword("ConnectionLimitPerAddress", AsDword(v.ConnectionLimitPerAddress));
        key.Close();
    }
}

CSettings* GetSettings() {
    static CRegistrySettings settings;
    return &settings;
}

// --- UserSpecifiedInterfaces ---------------------------------------------------------

namespace {
constexpr size_t kMaxInterfaceText = 127;
}

std::optional<std::vector<std::string>> ParseUserSpecifiedInterfaces(const std::string& text) {
    const std::string read = text.substr(0, std::min(text.size(), kUserSpecifiedInterfacesReadLimit));
    std::vector<std::string> addresses;
    size_t start = 0;
    for (;;) {
        size_t end = read.find('\n', start);
        if (end == std::string::npos) break;  // text after the last "\n" does not count
        if (end - start > kMaxInterfaceText) return std::nullopt;
        if (end > start) addresses.push_back(read.substr(start, end - start));
        start = end + 1;
    }
    return addresses;
}

std::string FormatUserSpecifiedInterfaces(const std::vector<std::string>& addresses) {
    std::string text;
    for (const auto& address : addresses) {
        if (address.empty() || address.size() > kMaxInterfaceText || address.find('\n') != std::string::npos)
            continue;
        text += address;
        text += '\n';
    }
    return text;
}
