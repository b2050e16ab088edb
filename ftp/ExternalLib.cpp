#include "ftp/ExternalLib.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/VantrellException.h"
#include "host/Log.h"
#include "net/BlockingSocket.h"
#include "platform/Event.h"
#include "platform/Paths.h"

namespace {

std::mutex g_serviceLock;
std::string g_pamService = CExternalLib::kPamService;

std::string PamService() {
    std::lock_guard<std::mutex> guard(g_serviceLock);
    return g_pamService;
}

bool IsSinglePathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

int CExternalLib::InitializeAuthentication(const std::string& pamService) {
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
    TransmitFileAvailable = useOptimizedSendFile != 0;
    return TransmitFileAvailable ? 1 : 0;
}

void CExternalLib::UnloadTransmitFile() { TransmitFileAvailable = false; }

int CExternalLib::FindDomainController(const char* domain, std::string& controller) {
    if (!domain || !*domain || std::string(domain) == ".")
        controller = ".";
    else
        controller = domain;
    return 1;
}

std::string CExternalLib::QualifiedUserName(const std::string& domain, const std::string& user) {
    if (domain.empty() || domain == ".") return user;
    return user + "@" + domain;
}

int CExternalLib::ValidateWindowsLogon(const char* domain, const char* user, const char* password,
                                       _AUTH_SEQ& server) {
    ReleaseSequence(server);
    server = _AUTH_SEQ{};
    try {
        if (!user || !*user) throw CVantrellException("ValidateWindowsLogon() - empty user name", 0);
        const std::string name = QualifiedUserName(domain ? domain : ".", user);
        platform::PamResult pam = platform::AuthenticateSystemAccount(PamService(), name, password ? password : "");
        server.initialized = 1;
        if (!pam.valid)
            throw CVantrellException("ValidateWindowsLogon() - PAM refused " + name + ": " + pam.reason, 0);
        server.haveCredentials = 1;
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
    if (!sequence.haveContext) return false;
    int error = 0;
    if (!platform::SwitchThreadFileIdentity(sequence.identity, error)) {
        VLOG_TRACE("ExternalLib", "ImpersonateUser() - unable to switch file identity: " << platform::ErrorText(error));
        return false;
    }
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
    if (sequence.impersonating) RevertImpersonation(sequence);
    sequence.haveContext = 0;
    sequence.haveCredentials = 0;
    sequence.initialized = 0;
    sequence.identity = platform::SystemIdentity{};
}

int CExternalLib::GetUserRootDirectory(int mappingMode, const std::string& ntRootDirectory,
                                       const std::string& userName, const std::string& homeDirectory,
                                       std::string& path) {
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
        if (homeDirectory.empty()) return 0;
        path = homeDirectory;
        return 1;
    default:
        return 0;
    }
}

bool CExternalLib::GetFileOwnerGroup(const std::string& path, std::string& owner, std::string& group) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
        VLOG_DEBUG("ExternalLib", "Unable to get owner/group information");
        owner = "user";
        group = "group";
        return false;
    }
    platform::UserNameFromId(st.st_uid, owner);
    platform::GroupNameFromId(st.st_gid, group);
    return true;
}

int CExternalLib::TransmitFile(int socketFd, int fileFd, uint64_t count, const CEvent* shutdown, int& error,
                               uint64_t* sent, int limitMs, IWaitWatch* watch) {
    // sendfile moves at most this much per call on Linux.
    constexpr uint64_t kMaxPerCall = 0x7ffff000;
    const auto started = std::chrono::steady_clock::now();
    const bool limited = sent && limitMs >= 0;
    error = 0;
    uint64_t left = count;
    if (sent) *sent = 0;
    while (left > 0) {
        ssize_t n = ::sendfile(socketFd, fileFd, nullptr, static_cast<size_t>(std::min(left, kMaxPerCall)));
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            if (sent) *sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            error = ENODATA;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return 0;
        }
        // Until the first bytes are out there is nothing to report: wait
        // without a limit (the shutdown event still ends the wait).
        int waitMs = -1;
        if (limited && *sent > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (spent.count() >= limitMs) return 1;  // the caller reports what went out
            waitMs = static_cast<int>(limitMs - spent.count());
        }
        pollfd fds[3] = {{socketFd, POLLOUT, 0},
                         {shutdown ? shutdown->Fd() : -1, POLLIN, 0},
                         {watch ? watch->WatchedFd() : -1, POLLIN, 0}};
        int ready = ::poll(fds, 3, waitMs);
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return 0;
        }
        if ((shutdown && shutdown->IsSet()) || (watch && watch->Interrupts(ready > 0 && fds[2].revents != 0))) {
            error = ECANCELED;
            return 0;
        }
    }
    return 1;
}
