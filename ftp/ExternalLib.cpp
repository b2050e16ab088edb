/*
 * Backs system-account logins with PAM and with per-thread switching of the file identity.
 * InitializeAuthentication checks the PAM service and the ability to switch identity, records the
 * service name and sets WindowsAccountsAvailable. ValidateWindowsLogon then authenticates a user
 * against that service and fills an _AUTH_SEQ with the account's identity. ImpersonateUser applies
 * that identity to the calling thread, and RevertImpersonation or ReleaseSequence restores the
 * server's. Account, group and home-directory lookups use the same user@domain qualification,
 * while TransmitFile forwards to SendFileToSocket.
 */
#include "ftp/ExternalLib.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "core/VantrellException.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "transfer/SendFile.h"

namespace {

// The service name is guarded so that a read never overlaps the write in InitializeAuthentication;
// PamService returns a copy taken under the lock.
std::mutex g_serviceLock;
std::string g_pamService = CExternalLib::kPamService;

std::string PamService() {
    std::lock_guard<std::mutex> guard(g_serviceLock);
    return g_pamService;
}

// Refuses empty, ".", "..", and any name with a slash or NUL, so the name stays one folder
// directly below the root.
bool IsSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

int CExternalLib::InitializeAuthentication(const std::string& pamService) {
    // Cleared first so that a failed check leaves system accounts unavailable even after an
    // earlier success.
    WindowsAccountsAvailable = false;
    try {
        std::string why;
        if (!platform::CheckPamService(pamService, why))
            throw CVantrellException("Unable to start PAM for service " + pamService + ": " + why, 0);
        if (!platform::CanSwitchFileIdentity(why))
            throw CVantrellException("Unable to switch file identity: " + why, 0);
        platform::ServerIdentity();  // the identity every revert goes back to
        {
            std::lock_guard<std::mutex> guard(g_serviceLock);
            // The service is recorded only after both checks pass; a failure keeps the previous
            // name.
            g_pamService = pamService;
        }
        WindowsAccountsAvailable = true;
        return 1;
    } catch (const CVantrellException& e) {
        VLOG_ERROR("Server", e.GetMessage());
        return 0;
    }
}

int CExternalLib::LoadTransmitFile(int useOptimizedSendFile) {
    // Only records whether the optimised send may be used and returns that as 1 or 0.
    TransmitFileAvailable = useOptimizedSendFile != 0;
    return TransmitFileAvailable ? 1 : 0;
}

void CExternalLib::UnloadTransmitFile() { TransmitFileAvailable = false; }

int CExternalLib::FindDomainController(const char* domain, std::string& controller) {
    // A null, empty or "." domain maps to ".", which QualifiedUserName treats as no domain; the
    // result is 1 in every case.
    if (!domain || !*domain || std::string(domain) == ".")
        controller = ".";
    else
        controller = domain;
    return 1;
}

std::string CExternalLib::QualifiedUserName(const std::string& domain, const std::string& user) {
    // Example: domain "corp" and user "user1" give "user1@corp"; domain "." gives "user1".
    if (domain.empty() || domain == ".") return user;
    return user + "@" + domain;
}

int CExternalLib::ValidateWindowsLogon(const char* domain, const char* user, const char* password,
                                       _AUTH_SEQ& server) {
    // Any impersonation is reverted and the old sequence cleared before reuse, so a failed logon
    // never leaves an earlier identity in `server`.
    ReleaseSequence(server);
    server = _AUTH_SEQ{};
    try {
        if (!user || !*user) throw CVantrellException("ValidateWindowsLogon() - empty user name", 0);
        const std::string name = QualifiedUserName(domain ? domain : ".", user);
        platform::PamResult pam = platform::AuthenticateSystemAccount(PamService(), name, password ? password : "");
        // The flags are set as each step passes, but any failure resets the whole sequence in the
        // catch: callers see all three set, or none.
        server.initialized = 1;
        if (!pam.valid)
            throw CVantrellException("ValidateWindowsLogon() - PAM refused " + name + ": " + pam.reason, 0);
        server.haveCredentials = 1;
        // The identity is looked up under the account name PAM reports back, which may differ from
        // the name that was given.
        if (!platform::GetAccountIdentity(pam.accountName, server.identity))
            throw CVantrellException("ValidateWindowsLogon() - no passwd entry for " + pam.accountName, 0);
        server.haveContext = 1;
        return 1;
    } catch (const CVantrellException& e) {
        VLOG_TRACE("ExternalLib", e.GetMessage());
        server = _AUTH_SEQ{};
        return 0;
    }
}

bool CExternalLib::IsMemberOfGroup(const std::string& server, const std::string& user, const std::string& group) {
    platform::SystemAccount account;
    if (!platform::FindSystemAccount(QualifiedUserName(server, user), account)) return false;
    for (gid_t gid : platform::GetAccountGroups(account.name, account.gid)) {
        std::string name;
        if (platform::GroupNameFromId(gid, name) && name == group) return true;
    }
    return false;
}

int CExternalLib::LookupUserAccount(const std::string& server, const std::string& user, std::string& homeDirectory) {
    platform::SystemAccount account;
    if (!platform::FindSystemAccount(QualifiedUserName(server, user), account)) return 0;
    homeDirectory = account.homeDirectory;
    return 1;
}

bool CExternalLib::ImpersonateUser(_AUTH_SEQ& sequence) {
    // Without a completed logon there is no identity to switch to.
    if (!sequence.haveContext) return false;
    int error = 0;
    if (!platform::SwitchThreadFileIdentity(sequence.identity, error)) {
        VLOG_TRACE("ExternalLib", "ImpersonateUser() - unable to switch file identity: " << platform::ErrorText(error));
        return false;
    }
    // Recorded so that ReleaseSequence knows it must restore the server's identity.
    sequence.impersonating = 1;
    return true;
}

bool CExternalLib::RevertImpersonation(_AUTH_SEQ& sequence) {
    int error = 0;
    if (!platform::RestoreThreadFileIdentity(error)) {
        VLOG_ERROR("ExternalLib", "RevertImpersonation() - unable to restore the server's file identity: "
                                      << platform::ErrorText(error));
        return false;
    }
    sequence.impersonating = 0;
    return true;
}

void CExternalLib::ReleaseSequence(_AUTH_SEQ& sequence) {
    // The server's identity is restored first, while the sequence still records that it is
    // impersonating.
    if (sequence.impersonating) RevertImpersonation(sequence);
    sequence.haveContext = 0;
    sequence.haveCredentials = 0;
    sequence.initialized = 0;
    sequence.identity = platform::SystemIdentity{};
}

int CExternalLib::GetUserRootDirectory(int mappingMode, const std::string& ntRootDirectory,
                                       const std::string& userName, const std::string& homeDirectory,
                                       std::string& path) {
    // Mode 0 shares the root, mode 1 gives each user a folder below it, and mode 2 uses the
    // account's home directory; any other mode fails.
    switch (mappingMode) {
    case 0:
        path = ntRootDirectory;
        return 1;
    case 1:
        // The name becomes a folder below the root; anything that could climb
        // out of it or name a deeper folder is refused.
        if (!IsSinglePathComponent(userName)) {
            VLOG_WARN("ExternalLib", "User name \"" << userName << "\" cannot name a folder below " << ntRootDirectory);
            return 0;
        }
        path = platform::JoinPath(ntRootDirectory, userName);
        ::mkdir(path.c_str(), 0755);
        return 1;
    case 2:
        // An account without a home directory has no root in this mode.
        if (homeDirectory.empty()) return 0;
        path = homeDirectory;
        return 1;
    default:
        return 0;
    }
}

bool CExternalLib::GetFileOwnerGroup(const std::string& path, std::string& owner, std::string& group) {
    return platform::FileOwnerGroup(path, owner, group);
}

int CExternalLib::TransmitFile(int socketFd, int fileFd, uint64_t count, const CEvent* shutdown, int& error,
                               uint64_t* sent, int limitMs, IWaitWatch* watch) {
    return SendFileToSocket(socketFd, fileFd, count, shutdown, error, sent, limitMs, watch);
}
