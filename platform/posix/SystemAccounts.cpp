/*
 * Looks up accounts in the passwd, shadow and group databases, checks passwords through PAM, and
 * switches the file identity of the calling thread only. The lookups share LookupRecord, which
 * grows a buffer until the reentrant call fits. Authentication runs one PAM transaction owned by
 * CPamHandle, with Converse handing over the password. ServerIdentity records the process's ids
 * once; SwitchThreadFileIdentity sets groups, fsgid and fsuid through raw system calls, and
 * RestoreThreadFileIdentity goes back to the recorded ids. CThreadFileIdentity pairs a switch with
 * a restore over a scope.
 */
#include "platform/SystemAccounts.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/Log.h"

namespace platform {

namespace {

// The database lookups report ERANGE until the buffer is large enough; a
// record larger than this is treated as missing rather than grown forever.
constexpr size_t kMaxLookupBuffer = 1 << 20;

size_t InitialBufferSize(int which) {
    // sysconf answers -1 when the system sets no bound, so 16384 is used instead.
    long size = ::sysconf(which);
    return size > 0 ? static_cast<size_t>(size) : 16384;
}

template <typename Record, typename Lookup>
bool LookupRecord(int sizeHint, Lookup lookup, Record& record, std::vector<char>& buffer) {
    // Starting at 16384, the size goes 32768, 65536 and so on up to 1048576, which is at most
    // seven calls. The strings in `record` point into `buffer`, so the caller must keep `buffer`
    // alive while it reads them.
    for (size_t size = InitialBufferSize(sizeHint); size <= kMaxLookupBuffer; size *= 2) {
        buffer.assign(size, '\0');
        Record* result = nullptr;
        int rc = lookup(&record, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE) continue;
        // An answer of 0 with a null result means no such record, which is treated the same as an
        // error.
        return rc == 0 && result != nullptr;
    }
    return false;
}

// The kernel keeps supplementary groups per thread; the C library's setgroups
// copies the change to every thread of the process, which would hand one
// connection's rights to all the others.
long ThreadSetGroups(const std::vector<gid_t>& groups) {
#ifdef SYS_setgroups32
    // Where the 32-bit variant is defined, it is used so that full gid_t values get through. An
    // empty list is passed as a null pointer with size 0, which clears the groups.
    return ::syscall(SYS_setgroups32, groups.size(), groups.empty() ? nullptr : groups.data());
#else
    return ::syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
#endif
}

std::vector<gid_t> ThreadGetGroups() {
    // The count and the fetch are two calls. If the groups grow between them, the fetch fails and
    // the pair is tried again, up to four times. No groups, or a failed count, gives an empty
    // list.
    for (int attempt = 0; attempt < 4; ++attempt) {
        long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count <= 0) return {};
        std::vector<gid_t> groups(static_cast<size_t>(count));
        long got = ::syscall(SYS_getgroups, count, groups.data());
        if (got >= 0) {
            groups.resize(static_cast<size_t>(got));
            return groups;
        }
    }
    return {};
}

// setfsuid and setfsgid answer the previous value whether or not the change
// was made; asking with an invalid id reads the current one.
uid_t CurrentFsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }
gid_t CurrentFsGid() { return static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))); }

// --- PAM -------------------------------------------------------------------

struct ConversationData {
    // Borrowed; the string must outlive the PAM transaction that uses this data.
    const std::string* password;
};

void FreeResponses(pam_response* responses, int count) {
    if (!responses) return;
    for (int i = 0; i < count; ++i) {
        if (responses[i].resp) {
            ::explicit_bzero(responses[i].resp, std::strlen(responses[i].resp));
            std::free(responses[i].resp);
        }
    }
    std::free(responses);
}

// Answers the password prompt and accepts informational messages. The user
// name is set when PAM starts, so a visible prompt is something this server
// cannot answer (a second factor, a new password) and ends the conversation.
extern "C" int Converse(int count, const struct pam_message** messages, struct pam_response** reply,
                        void* appData) {
    if (count <= 0 || !messages || !reply || !appData) return PAM_CONV_ERR;
    const auto* data = static_cast<const ConversationData*>(appData);
    // calloc leaves `resp` null for messages that get no answer. On success the array goes to PAM,
    // which releases it with free.
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            // Every hidden prompt gets the same password.
            responses[i].resp = ::strdup(data->password->c_str());
            if (!responses[i].resp) {
                FreeResponses(responses, count);
                return PAM_BUF_ERR;
            }
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default:
            FreeResponses(responses, count);
            return PAM_CONV_ERR;
        }
    }
    *reply = responses;
    return PAM_SUCCESS;
}

// The caller delays failed logins itself; PAM's own delay would add to it.
extern "C" void NoFailDelay(int, unsigned, void*) {}

// Owns one PAM transaction; pam_end gets the status of the last step.
class CPamHandle {
public:
    CPamHandle() = default;
    // pam_end is told the status of the last tracked step.
    ~CPamHandle() {
        if (m_handle) ::pam_end(m_handle, m_status);
    }
    CPamHandle(const CPamHandle&) = delete;
    CPamHandle& operator=(const CPamHandle&) = delete;

    int Start(const std::string& service, const char* user, const pam_conv* conversation) {
        m_status = ::pam_start(service.c_str(), user, conversation, &m_handle);
        // A failed start leaves no handle, so the destructor skips pam_end.
        if (m_status != PAM_SUCCESS) m_handle = nullptr;
        return m_status;
    }
    pam_handle_t* Get() const { return m_handle; }
    // Stores the status for pam_end and passes it through.
    int Track(int status) { return m_status = status; }

private:
    pam_handle_t* m_handle = nullptr;
    int m_status = PAM_SUCCESS;
};

bool IsPlainName(std::string_view name) {
    // The service name becomes a file name under the PAM folders, so a slash, "." or ".." would
    // name another place.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

// --- Databases -------------------------------------------------------------

uid_t SystemUidMin(const std::string& loginDefs) {
    std::ifstream in(loginDefs);
    std::string line;
    uid_t found = kDefaultUidMin;
    // "NAME value" lines; '#' starts a comment. The last UID_MIN wins, as
    // with the tools that read the file.
    for (int lines = 0; lines < 100000 && std::getline(in, line); ++lines) {
        // Text after '#' is cut off before the line is split into the name and its value.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string name, value;
        if (!(words >> name >> value) || name != "UID_MIN") continue;
        char* end = nullptr;
        errno = 0;
        // Base 0 also takes hex ("0x3e8") and octal. Trailing text, a minus sign (which strtoul
        // would wrap) and (uid_t)-1 itself all leave the previous value.
        const unsigned long parsed = std::strtoul(value.c_str(), &end, 0);
        if (errno == 0 && end && *end == '\0' && value[0] != '-' && parsed <= 0xFFFFFFFEul)
            found = static_cast<uid_t>(parsed);
    }
    return found;
}

bool FindSystemAccount(const std::string& name, SystemAccount& account) {
    // An embedded NUL would cut the name short at c_str, so such names are refused.
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    struct passwd pw {};
    std::vector<char> buffer;
    bool found = LookupRecord(
        _SC_GETPW_R_SIZE_MAX,
        [&](struct passwd* record, char* buf, size_t size, struct passwd** result) {
            return ::getpwnam_r(name.c_str(), record, buf, size, result);
        },
        pw, buffer);
    if (!found) return false;
    account.name = pw.pw_name ? pw.pw_name : name;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.homeDirectory = pw.pw_dir ? pw.pw_dir : "";
    return true;
}

namespace {

// The passwd record's fields that the console shows, and the shadow flags.
SystemAccountDetails DetailsOf(const struct passwd& pw) {
    SystemAccountDetails details;
    details.name = pw.pw_name ? pw.pw_name : "";
    const std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
    const size_t comma = gecos.find(',');
    // For "Ann Lee,Room 4,,," fullName is "Ann Lee" and comment is "Room 4". With no comma the
    // whole field is the full name.
    details.fullName = gecos.substr(0, comma);
    if (comma != std::string::npos) {
        details.comment = gecos.substr(comma + 1);
        // Empty trailing fields ("Ann,,,") say nothing.
        while (!details.comment.empty() && details.comment.back() == ',') details.comment.pop_back();
    }
    details.homeDirectory = pw.pw_dir ? pw.pw_dir : "";
    struct spwd sp {};
    std::vector<char> buffer;
    const bool found = LookupRecord(
        _SC_GETPW_R_SIZE_MAX,
        [&](struct spwd* record, char* buf, size_t size, struct spwd** result) {
            return ::getspnam_r(details.name.c_str(), record, buf, size, result);
        },
        sp, buffer);
    // When the shadow record cannot be read, shadowKnown stays false and the shadow flags are left
    // untouched.
    if (found) {
        details.shadowKnown = true;
        const std::string_view hash = sp.sp_pwdp ? sp.sp_pwdp : "";
        details.locked = !hash.empty() && hash[0] == '!';
        // An empty hash counts as usable. A hash starting with '!' is locked and disabled; one
        // starting with '*' is disabled but not locked.
        const bool usable = hash.empty() || (hash[0] != '!' && hash[0] != '*');
        // sp_expire counts days since 1970; the account ends at that day's start.
        const long today = static_cast<long>(std::time(nullptr) / 86400);
        // A negative sp_expire means no end date. For example, with today at 19000, an sp_expire
        // of 19000 is already expired.
        const bool expired = sp.sp_expire >= 0 && sp.sp_expire <= today;
        details.disabled = !usable || expired;
    }
    return details;
}

}  // namespace

std::vector<SystemAccountDetails> ListSystemAccounts() {
    // The enumeration cursor is process-wide.
    static std::mutex cursorLock;
    std::lock_guard<std::mutex> guard(cursorLock);
    std::vector<SystemAccountDetails> accounts;
    std::vector<char> buffer(InitialBufferSize(_SC_GETPW_R_SIZE_MAX));
    ::setpwent();
    // Bounded: a name service that never ends its list stops here.
    for (int i = 0; i < 1000000; ++i) {
        struct passwd pw {};
        struct passwd* result = nullptr;
        // ERANGE retries the same entry with a doubled buffer. Once the buffer reaches the cap,
        // ERANGE fails the test below and ends the listing.
        const int rc = ::getpwent_r(&pw, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kMaxLookupBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) break;
        // DetailsOf runs one shadow lookup for each account listed.
        accounts.push_back(DetailsOf(pw));
    }
    ::endpwent();
    return accounts;
}

bool GetSystemAccountDetails(const std::string& name, SystemAccountDetails& details) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    struct passwd pw {};
    std::vector<char> buffer;
    const bool found = LookupRecord(
        _SC_GETPW_R_SIZE_MAX,
        [&](struct passwd* record, char* buf, size_t size, struct passwd** result) {
            return ::getpwnam_r(name.c_str(), record, buf, size, result);
        },
        pw, buffer);
    if (!found) return false;
    details = DetailsOf(pw);
    return true;
}

std::vector<gid_t> GetAccountGroups(const std::string& name, gid_t primaryGroup) {
    if (name.empty()) return {};
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        int asked = count;
        // When the array is too small, getgrouplist returns -1 and may set `count` to the size
        // needed. If it does not raise `count`, the size is doubled instead.
        int rc = ::getgrouplist(name.c_str(), primaryGroup, groups.data(), &count);
        if (rc >= 0) {
            groups.resize(static_cast<size_t>(count));
            // Primary group first, each group once.
            std::vector<gid_t> ordered{primaryGroup};
            // Duplicates are dropped with a quadratic scan. For example, primary 100 with {100,
            // 10, 100} gives {100, 10}.
            for (gid_t g : groups) {
                bool seen = false;
                for (gid_t o : ordered) seen = seen || o == g;
                if (!seen) ordered.push_back(g);
            }
            return ordered;
        }
        if (count <= asked) count = asked * 2;
    }
    return {};
}

bool GetAccountIdentity(const std::string& name, SystemIdentity& identity) {
    SystemAccount account;
    if (!FindSystemAccount(name, account)) return false;
    identity.uid = account.uid;
    identity.gid = account.gid;
    // The group list is built from the name stored in the record, not from the name that was asked
    // for.
    identity.groups = GetAccountGroups(account.name, account.gid);
    // The primary group alone stands in when the group lookup gives nothing.
    if (identity.groups.empty()) identity.groups.push_back(account.gid);
    return true;
}

bool UserNameFromId(uid_t uid, std::string& name) {
    struct passwd pw {};
    std::vector<char> buffer;
    bool found = LookupRecord(
        _SC_GETPW_R_SIZE_MAX,
        [&](struct passwd* record, char* buf, size_t size, struct passwd** result) {
            return ::getpwuid_r(uid, record, buf, size, result);
        },
        pw, buffer);
    if (found && pw.pw_name && *pw.pw_name) {
        name = pw.pw_name;
        return true;
    }
    // Even on failure the caller gets a printable name: uid 1001 becomes "1001".
    name = std::to_string(uid);
    return false;
}

bool GroupNameFromId(gid_t gid, std::string& name) {
    struct group gr {};
    std::vector<char> buffer;
    bool found = LookupRecord(
        _SC_GETGR_R_SIZE_MAX,
        [&](struct group* record, char* buf, size_t size, struct group** result) {
            return ::getgrgid_r(gid, record, buf, size, result);
        },
        gr, buffer);
    if (found && gr.gr_name && *gr.gr_name) {
        name = gr.gr_name;
        return true;
    }
    name = std::to_string(gid);
    return false;
}

bool FileOwnerGroup(const std::string& path, std::string& owner, std::string& group) {
    struct stat st {};
    // lstat is the fallback for a link whose target is gone, so that the link's own owner is
    // reported.
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
        VLOG_DEBUG("ExternalLib", "Unable to get owner/group information");
        owner = "user";
        group = "group";
        return false;
    }
    UserNameFromId(st.st_uid, owner);
    GroupNameFromId(st.st_gid, group);
    return true;
}

// --- PAM -------------------------------------------------------------------

PamResult AuthenticateSystemAccount(const std::string& service, const std::string& user,
                                    const std::string& password, const std::string& remoteHost) {
    PamResult result;
    if (user.empty() || user.find('\0') != std::string::npos) {
        result.pamCode = PAM_USER_UNKNOWN;
        result.reason = "empty or malformed user name";
        return result;
    }
    if (!IsPlainName(service)) {
        result.pamCode = PAM_SYSTEM_ERR;
        result.reason = "malformed PAM service name";
        return result;
    }

    ConversationData data{&password};
    const pam_conv conversation{&Converse, &data};
    CPamHandle pam;
    int rc = pam.Start(service, user.c_str(), &conversation);
    if (rc != PAM_SUCCESS) {
        result.pamCode = rc;
        result.reason = std::string("pam_start: ") + ::pam_strerror(nullptr, rc);
        return result;
    }
    pam_handle_t* h = pam.Get();
    ::pam_set_item(h, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoFailDelay));
    if (!remoteHost.empty()) ::pam_set_item(h, PAM_RHOST, remoteHost.c_str());

    rc = pam.Track(::pam_authenticate(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    // Account checks (expiry, access rules) run only after the password is accepted, and pam_end
    // gets whichever status came last.
    if (rc == PAM_SUCCESS) rc = pam.Track(::pam_acct_mgmt(h, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    result.pamCode = rc;
    if (rc != PAM_SUCCESS) {
        result.reason = ::pam_strerror(h, rc);
        return result;
    }

    // A module may map the name it was given to another account.
    const void* item = nullptr;
    // The accepted account may differ from `user`; an empty or missing PAM_USER falls back to the
    // given name.
    if (::pam_get_item(h, PAM_USER, &item) == PAM_SUCCESS && item && *static_cast<const char*>(item))
        result.accountName = static_cast<const char*>(item);
    else
        result.accountName = user;
    result.valid = true;
    return result;
}

bool CheckPamService(const std::string& service, std::string& why) {
    if (!IsPlainName(service)) {
        why = "malformed PAM service name \"" + service + "\"";
        return false;
    }
    // Either folder is enough, but the failure message names only the first.
    const std::string candidates[] = {"/etc/pam.d/" + service, "/usr/lib/pam.d/" + service};
    bool configured = false;
    for (const auto& path : candidates) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) configured = true;
    }
    if (!configured) {
        why = "no PAM configuration " + candidates[0];
        return false;
    }
    // There is no user and no conversation data, so Converse would answer any prompt with
    // PAM_CONV_ERR. The transaction only proves the service loads, and it is ended when `pam` goes
    // out of scope.
    const pam_conv conversation{&Converse, nullptr};
    CPamHandle pam;
    int rc = pam.Start(service, nullptr, &conversation);
    if (rc != PAM_SUCCESS) {
        why = std::string("pam_start failed: ") + ::pam_strerror(nullptr, rc);
        return false;
    }
    return true;
}

// --- Identity --------------------------------------------------------------

bool CanSwitchFileIdentity(std::string& why) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // pid 0 asks about the calling thread.
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        why = std::string("capget failed: ") + std::strerror(errno);
        return false;
    }
    // CAP_SETUID and CAP_SETGID are both below 32, so the first word of the capability sets holds
    // them.
    const bool setuid = data[0].effective & (1u << CAP_SETUID);
    const bool setgid = data[0].effective & (1u << CAP_SETGID);
    if (setuid && setgid) return true;
    why = "the server does not run as root (CAP_SETUID and CAP_SETGID are needed)";
    return false;
}

const SystemIdentity& ServerIdentity() {
    // Built on the first call, which C++ makes thread-safe. It must run before any thread
    // switches, or it would record the switched ids.
    static const SystemIdentity identity = [] {
        SystemIdentity id;
        id.uid = ::geteuid();
        id.gid = ::getegid();
        id.groups = ThreadGetGroups();
        return id;
    }();
    return identity;
}

SystemIdentity GetThreadFileIdentity() {
    SystemIdentity id;
    id.uid = CurrentFsUid();
    id.gid = CurrentFsGid();
    id.groups = ThreadGetGroups();
    return id;
}

bool RestoreThreadFileIdentity(int& error) {
    const SystemIdentity& server = ServerIdentity();
    error = 0;
    // Back to root's fsuid first: that also brings back the file capabilities
    // (reading and writing past permission bits) that the switch dropped.
    ::setfsuid(server.uid);
    // setfsuid gives no success result, so the change is confirmed by reading the value back.
    if (CurrentFsUid() != server.uid) error = EPERM;
    ::setfsgid(server.gid);
    // Only the first error is kept, but every step is still tried so that as much as possible is
    // restored.
    if (CurrentFsGid() != server.gid && !error) error = EPERM;
    if (ThreadSetGroups(server.groups) != 0 && !error) error = errno;
    return error == 0;
}

bool SwitchThreadFileIdentity(const SystemIdentity& identity, int& error) {
    // Ensures the ids to return to are recorded while this thread still has the server's identity.
    ServerIdentity();  // captured before the first switch
    error = 0;
    // Groups come first and the gid second. A failure at any step stops the rest and leads to a
    // full restore below.
    if (ThreadSetGroups(identity.groups) != 0) {
        error = errno;
    } else {
        ::setfsgid(identity.gid);
        if (CurrentFsGid() != identity.gid) {
            error = EPERM;
        } else {
            // The user id last: leaving root's fsuid drops the file
            // capabilities, so from here on the permission bits apply.
            ::setfsuid(identity.uid);
            if (CurrentFsUid() != identity.uid) error = EPERM;
        }
    }
    if (error == 0) return true;
    int ignored = 0;
    // A half-made switch is undone, so the thread never keeps a mix of the two identities.
    RestoreThreadFileIdentity(ignored);
    return false;
}

CThreadFileIdentity::CThreadFileIdentity(const SystemIdentity& identity) {
    // m_error holds the errno-style reason when the switch fails.
    m_active = SwitchThreadFileIdentity(identity, m_error);
}

CThreadFileIdentity::~CThreadFileIdentity() {
    // Only a switch that succeeded is undone, and a failed restore is ignored.
    if (m_active) {
        int ignored = 0;
        RestoreThreadFileIdentity(ignored);
    }
}

}  // namespace platform
