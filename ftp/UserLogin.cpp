// Login of a control connection: welcome text, USER, PASS, REIN, the account
// questions behind them, login slots and system accounts.
#include <mutex>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/Profiles.h"
#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/Metrics.h"
#include "core/Settings.h"
#include "ftp/ReplyText.h"
#include "ftp/User.h"
#include "platform/Log.h"
#include "platform/SystemAccounts.h"
#include "platform/Text.h"

namespace {

// Every permission a system account has on its one directory.
constexpr uint32_t kSystemAccountPermissions = 0x9F;

// The server that answers for system accounts: the one resolved at start, or
// when that has not happened, the one of the configured domain. Call with the
// settings lock held.
std::string DomainController() {
    std::string controller = platform::Narrow(GetSettings()->GetResolvedAuthenticationDomain());
    if (controller.empty()) CExternalLib::FindDomainController(GetSettings()->GetAuthenticationDomain().c_str(), controller);
    return controller;
}

// The kind of account a failed login named: an anonymous or other local
// account by that name, else a system account when those may log in (the
// name went to the system), else a local one (a name nobody has).
metrics::LoginKind KindOfAccount(const std::string& user) {
    {
        ProfilesLock lock;
        UserProfile profile;
        if (CProfiles::GetInstance().GetProfile(user, profile))
            return profile.GetAnonymous() ? metrics::LoginKind::Anonymous : metrics::LoginKind::Local;
    }
    if (!CExternalLib::WindowsAccountsAvailable) return metrics::LoginKind::Local;
    std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
    return GetSettings()->GetEnableNTAuthentication() ? metrics::LoginKind::System : metrics::LoginKind::Local;
}

}  // namespace

int CUser::SendWelcomeMsg() {
    if (thread && thread->GetImplicitTls()) {
        // The implicit TLS port: the client begins with the handshake, and
        // its data connections are protected unless it asks otherwise.
        if (!CBlockingSocket::IsSSLInitialized()) {
            VLOG_ERROR("User", "Implicit TLS connection closed: the server is not accepting secure connections");
            EndConnection();
            return 1;
        }
        if (!SecureControlConnection(true)) {
            EndConnection();
            return 1;
        }
    }
    std::string welcome;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        welcome = GetSettings()->GetWelcomeMsg();
    }
    if (welcome.empty()) return 1;
    if (!SendAll(welcome.data(), static_cast<int>(welcome.size()), ShutdownEvent())) {
        VLOG_ERROR("User", "Unable to send welcome message");
        return 0;
    }
    return 1;
}

int CUser::HandleUSERCommand(const std::string& argument) {
    ResetLogin();
    userName = argument.substr(0, kMaxUserName);
    SendReply(reply::Fit("331 User " + argument + ", password please\r\n", 260));
    GetCommandQueue()->Post(CModifyUserNameMsg(static_cast<int32_t>(connectionId), userName));
    return 1;
}

int CUser::HandlePasswordCommand(const std::string& argument) {
    // An address blocked after this connection was accepted (by failures on
    // another of its connections) gets no further tries here either.
    const bool blocked = !CIPBlockList::GetInstance().IsAllowed(clientAddress);
    bool succeeded = false;
    bool anonymous = false;
    bool newlyBlocked = false;
    if (!blocked && CheckPermission(CheckUserExists, userName, "", 0) &&
        !CheckPermission(CheckDisabled, userName, "", 0) && CheckPermission(TakeLoginSlot, userName, "", 0)) {
        anonymous = CheckPermission(CheckAnonymous, userName, "", 0) != 0;
        succeeded = anonymous || CheckPermission(CheckPassword, userName, argument, 0) != 0;
        if (succeeded && anonymous)
            VLOG_SYSTEM("User", "Anonymous user \"" << userName << "\" logged in with password \"" << argument << "\"");
    }

    // Counted before the reply: once the client has it, so has a scrape.
    const metrics::LoginKind kind = anonymous   ? metrics::LoginKind::Anonymous
                                    : !succeeded ? KindOfAccount(userName)
                                    : systemAccountLogin ? metrics::LoginKind::System
                                                         : metrics::LoginKind::Local;
    metrics::Counters().CountLogin(kind, succeeded);

    if (succeeded) {
        SendReply("230 Password Ok, User logged in\r\n");
        loggedIn = 1;
        failedLogins = 0;
        if (thread) thread->SetLoggedIn(true);
        anonymousLogin = anonymous;
        currentDirectory = "/";
        PublishTlsSessionOwner();
    } else {
        // Holds back guessing; only this connection's thread waits.
        ShutdownEvent().Wait(kFailedLoginDelayMs);
        // A failure that blocks the address is counted (and the block saved)
        // before the reply: once the client has its answer, the block
        // outlives a crash of the server.
        if (!blocked) newlyBlocked = CLoginFailureTracker::GetInstance().RegisterLoginResult(clientAddress, false);
        SendReply("530 Not logged in. Username/password incorrect, user disabled, or user logged in too many "
                  "times\r\n");
        ++failedLogins;
    }

    // Both report this attempt: a wrong password on a connection that stays
    // logged in under its earlier login is still a failed login.
    GetCommandQueue()->Post(CLoginStatusMsg(static_cast<int32_t>(connectionId), userName, succeeded ? 1 : 0));
    if (blocked) {
        VLOG_CONNECT("User", "Login refused: the address " << clientAddress.GetText()
                                                           << " is blocked - connection closed");
        EndConnection();
        return 1;
    }
    if (succeeded) CLoginFailureTracker::GetInstance().RegisterLoginResult(clientAddress, true);
    if (newlyBlocked) {
        // The address has just been blocked: its other connections that have
        // not logged in go too.
        GetCommandQueue()->Post(CAddressBlockedMsg(static_cast<int32_t>(connectionId), clientAddress));
        EndConnection();
        return 1;
    }
    int32_t attemptLimit;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        attemptLimit = GetSettings()->GetMaxLoginAttemptsPerConnection();
    }
    if (!succeeded && attemptLimit > 0 && failedLogins >= attemptLimit) {
        VLOG_CONNECT("User", "Too many failed logins (" << failedLogins << ") on this connection - connection closed");
        EndConnection();
    }
    return 1;
}

bool CUser::EndUnlessLoggedIn(const std::string& reply, const std::string& why) {
    if (loggedIn || Ended()) return false;
    if (!reply.empty()) SendReply(reply);
    VLOG_CONNECT("User", why);
    EndConnection();
    return true;
}

int CUser::HandleREINCommand() {
    ResetLogin();
    // The next login may be for another site.
    hostName.clear();
    SendReply("220 User information flushed\r\n");
    return 1;
}

int CUser::CheckPermission(int operation, const std::string& user, const std::string& password,
                           uint32_t permissions) {
    switch (operation) {
    case CheckUserExists: return CheckUserExistsImpl(user);
    case CheckPassword: return CheckPasswordImpl(user, password);
    case CheckDownload: return (permissions & AllowDownload) ? 1 : 0;
    case CheckUpload: return (permissions & AllowUpload) ? 1 : 0;
    case CheckRename: return (permissions & AllowRename) ? 1 : 0;
    case CheckDelete: return (permissions & AllowDelete) ? 1 : 0;
    case CheckCreateDirectory: return (permissions & AllowDirectoryCreation) ? 1 : 0;
    case CheckAnonymous: return CheckAnonymousImpl(user);
    case TakeLoginSlot: return TakeLoginSlotImpl(user);
    case CheckDisabled: return CheckDisabledImpl(user);
    default: return 0;
    }
}

int CUser::CheckUserExistsImpl(const std::string& user) {
    {
        ProfilesLock lock;
        UserProfile profile;
        if (CProfiles::GetInstance().GetProfile(user, profile)) return 1;
    }
    if (!CExternalLib::WindowsAccountsAvailable) return 0;

    std::string controller;
    int32_t mappingMode;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        controller = DomainController();
        mappingMode = GetSettings()->GetNTUserDirectoryMappingMode();
    }
    std::string home;
    if (!CExternalLib::LookupUserAccount(controller, user, home)) {
        VLOG_CONNECT("User", "Logon failure: The user name did not belong to a valid NT user");
        return 0;
    }
    if (mappingMode == 2) {
        if (!home.empty())
            roots.push_back(VirtualDirectory{"/", home, kSystemAccountPermissions});
        else
            VLOG_WARN("User", "No home directory found for NT user");
    }
    return 1;
}

int CUser::CheckDisabledImpl(const std::string& user) {
    ProfilesLock lock;
    UserProfile profile;
    if (!CProfiles::GetInstance().GetProfile(user, profile)) return 0;
    return profile.GetDisabled() ? 1 : 0;
}

int CUser::TakeLoginSlotImpl(const std::string& user) {
    ProfilesLock lock;  // across reading, testing and storing the count
    CProfiles& profiles = CProfiles::GetInstance();
    UserProfile profile;
    if (!profiles.GetProfile(user, profile)) return CExternalLib::WindowsAccountsAvailable ? 1 : 0;
    if (holdsLoginSlot) {
        profile.DecrementLogins();
        holdsLoginSlot = 0;
        profiles.AddProfile(profile);
    }
    if (profile.GetMaxLogins() == -1 || profile.GetCurrentLogins() < profile.GetMaxLogins()) {
        holdsLoginSlot = 1;
        profile.IncrementLogins();
        profiles.AddProfile(profile);
        return 1;
    }
    return 0;
}

void CUser::ReleaseLoginSlot() {
    if (userName.empty() || !holdsLoginSlot) return;
    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
    UserProfile profile;
    if (profiles.GetProfile(userName, profile)) {
        profile.DecrementLogins();
        profiles.AddProfile(profile);
    }
    holdsLoginSlot = 0;
}

int CUser::CheckAnonymousImpl(const std::string& user) {
    ProfilesLock lock;
    UserProfile profile;
    if (!CProfiles::GetInstance().GetProfile(user, profile) || !profile.GetAnonymous()) return 0;
    singleRootMode = profile.GetSimpleDirectories() ? 1 : 0;
    roots = profile.GetRoots();
    return 1;
}

int CUser::CheckPasswordImpl(const std::string& user, const std::string& password) {
    systemAccountLogin = false;
    {
        ProfilesLock lock;
        UserProfile profile;
        if (CProfiles::GetInstance().ValidatePassword(user, password, profile)) {
            singleRootMode = profile.GetSimpleDirectories() ? 1 : 0;
            roots = profile.GetRoots();
            return 1;
        }
    }
    if (!CExternalLib::WindowsAccountsAvailable) return 0;
    const int accepted = CheckSystemAccountLogin(user, password);
    systemAccountLogin = accepted != 0;
    return accepted;
}

int CUser::CheckSystemAccountLogin(const std::string& user, const std::string& password) {
    std::string domain, controller, rootDirectory, securityGroup;
    int32_t enabled, mappingMode, requireGroup, allowPrivileged;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        CSettings* settings = GetSettings();
        domain = settings->GetAuthenticationDomain();
        controller = DomainController();
        rootDirectory = settings->GetNTRootDirectory();
        enabled = settings->GetEnableNTAuthentication();
        mappingMode = settings->GetNTUserDirectoryMappingMode();
        requireGroup = settings->GetRequireSecurityGroup();
        securityGroup = settings->GetSecurityGroup();
        allowPrivileged = settings->GetAllowPrivilegedSystemAccounts();
    }
    if (!enabled) return 0;

    // Root and the system's service accounts do not log in over FTP unless
    // the operator allows it; their passwords are not even tried.
    const uid_t uidMin = allowPrivileged ? 0 : platform::SystemUidMin();
    platform::SystemAccount account;
    if (!allowPrivileged && (user == "root" || (platform::FindSystemAccount(
                                                    CExternalLib::QualifiedUserName(domain, user), account) &&
                                                platform::IsPrivilegedUid(account.uid, uidMin)))) {
        VLOG_CONNECT("User", "Logon refused: \"" << user << "\" is a privileged system account (root or uid below "
                                                  << uidMin << ")");
        return 0;
    }

    // Validated into a fresh sequence: a failed attempt must not end the
    // identity a logged-in connection is running under.
    CExternalLib::_AUTH_SEQ candidate;
    if (!CExternalLib::ValidateWindowsLogon(domain.c_str(), user.c_str(), password.c_str(), candidate)) {
        VLOG_CONNECT("User", "Authentication failure");
        return 0;
    }
    // PAM may settle on another account than the name given.
    if (!allowPrivileged && platform::IsPrivilegedUid(candidate.identity.uid, uidMin)) {
        VLOG_CONNECT("User", "Logon refused: \"" << user << "\" is a privileged system account (uid "
                                                  << candidate.identity.uid << ", below " << uidMin << ")");
        CExternalLib::ReleaseSequence(candidate);
        return 0;
    }
    if (requireGroup && !CExternalLib::IsMemberOfGroup(controller, user, securityGroup)) {
        VLOG_ERROR("User", "User is not a member of the required security group");
        CExternalLib::ReleaseSequence(candidate);
        return 0;
    }

    const bool wasImpersonating = authSequence.impersonating != 0;
    CExternalLib::ReleaseSequence(authSequence);
    authSequence = candidate;
    if (!CExternalLib::ImpersonateUser(authSequence)) {
        VLOG_ERROR("User", "Unable to impersonate user. User failed authentication.");
        CExternalLib::ReleaseSequence(authSequence);
        // The earlier login's identity is gone with the switch; it must not
        // go on with the server's.
        if (wasImpersonating) {
            loggedIn = 0;
            if (thread) thread->SetLoggedIn(false);
        }
        return 0;
    }

    singleRootMode = 1;
    if (mappingMode == 0 || mappingMode == 1) {
        std::string path;
        // Mode 1 creates the user's folder, already under the user's identity.
        if (CExternalLib::GetUserRootDirectory(mappingMode, rootDirectory, user, "", path))
            roots.push_back(VirtualDirectory{"/", path, kSystemAccountPermissions});
    }
    return 1;
}
