// System accounts: the passwd and group databases, PAM validation, and a
// per-thread file identity.
//
// Lookups and PAM validation are free functions that own nothing beyond the
// call (each PAM handle lives and dies inside AuthenticateSystemAccount); they
// may be called on any thread at the same time.
//
// The file identity (fsuid, fsgid and supplementary groups) is switched on the
// calling thread only: the kernel keeps credentials per thread, and the switch
// uses the raw system calls so that the C library does not copy them to every
// thread of the process. A switched thread's opens, creates, renames and
// deletes run with the account's rights while every other thread keeps the
// server's own identity. Switching needs the server to run as root (or with
// CAP_SETUID and CAP_SETGID). CThreadFileIdentity is an RAII guard over one
// switch; it belongs to the thread that made it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// The identity a thread's file operations run with.
struct SystemIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, in the order given

    bool operator==(const SystemIdentity&) const = default;
};

// One entry of the passwd database.
struct SystemAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string homeDirectory;  // pw_dir, may be empty
};

// Looks `name` up in the passwd database. False when there is no such account
// or the lookup fails (an empty name never matches).
bool FindSystemAccount(const std::string& name, SystemAccount& account);

// One account of the passwd database with what the console shows of it.
// The two flags come from the shadow data, which only a privileged process
// may read; without it both stay clear and `shadowKnown` is false.
struct SystemAccountDetails {
    std::string name;
    std::string fullName;       // the first field of the GECOS text
    std::string comment;        // the rest of the GECOS text
    std::string homeDirectory;  // pw_dir, may be empty
    bool disabled = false;      // no usable password ("*", "!"...) or expired
    bool locked = false;        // the password is locked ("!" in front)
    bool shadowKnown = false;
};

// Every account of the passwd database (local files and whatever else the
// name service enumerates), in its order.
std::vector<SystemAccountDetails> ListSystemAccounts();
// One account by name; false when there is none.
bool GetSystemAccountDetails(const std::string& name, SystemAccountDetails& details);

// The account's primary group followed by its supplementary groups, from the
// group database (getgrouplist). Empty when the lookup fails.
std::vector<gid_t> GetAccountGroups(const std::string& name, gid_t primaryGroup);

// The identity of an account: its uid, primary gid and every group of
// GetAccountGroups. False when the account does not exist.
bool GetAccountIdentity(const std::string& name, SystemIdentity& identity);

// The lowest user id of ordinary (unprivileged) accounts: UID_MIN of
// `loginDefs`, the system's account policy file; 1000 when the file cannot be
// read or holds no valid UID_MIN.
inline constexpr uid_t kDefaultUidMin = 1000;
uid_t SystemUidMin(const std::string& loginDefs = "/etc/login.defs");

// Whether `uid` is root's or a system (service) account's: below `uidMin`.
inline bool IsPrivilegedUid(uid_t uid, uid_t uidMin) { return uid == 0 || uid < uidMin; }

// The names of a user id and a group id. False when the database has no name;
// `name` is then the id in decimal.
bool UserNameFromId(uid_t uid, std::string& name);
bool GroupNameFromId(gid_t gid, std::string& name);

// The owner and group names of a file (a symbolic link that leads nowhere
// is described itself). An id without a name gives its number. False when
// the file cannot be examined: the names are then "user" and "group".
bool FileOwnerGroup(const std::string& path, std::string& owner, std::string& group);

// Outcome of a PAM validation.
struct PamResult {
    bool valid = false;
    int pamCode = 0;            // the PAM return code of the step that decided
    std::string accountName;    // the name PAM settled on (PAM_USER) when valid
    std::string reason;         // pam_strerror text, or why PAM could not run
};

// Runs pam_authenticate and pam_acct_mgmt for `user` and `password` under the
// PAM service `service`. The password is handed to PAM's conversation only;
// it is never logged or kept. Empty passwords are refused by PAM
// (PAM_DISALLOW_NULL_AUTHTOK), and PAM's own failure delay is switched off
// because the caller applies its own. Credentials are not established
// (pam_setcred changes the whole process), so this only answers the question.
PamResult AuthenticateSystemAccount(const std::string& service, const std::string& user,
                                    const std::string& password, const std::string& remoteHost = "");

// Whether PAM has a configuration for `service` and can be started for it.
// PAM silently falls back to the "other" service when the configuration is
// missing, so a missing file counts as unusable. `why` says what is wrong.
bool CheckPamService(const std::string& service, std::string& why);

// Whether this process may switch a thread's file identity (effective
// CAP_SETUID and CAP_SETGID). `why` says what is missing.
bool CanSwitchFileIdentity(std::string& why);

// The identity the server runs with (effective uid and gid, supplementary
// groups), captured once, before any thread switched.
const SystemIdentity& ServerIdentity();

// The calling thread's current file identity (fsuid, fsgid, groups).
SystemIdentity GetThreadFileIdentity();

// Switches the calling thread's file identity. On failure the thread is back
// on the server's identity and `error` holds the errno value (EPERM when the
// kernel ignored a change).
bool SwitchThreadFileIdentity(const SystemIdentity& identity, int& error);

// Puts the calling thread back on the server's identity. Harmless on a thread
// that never switched.
bool RestoreThreadFileIdentity(int& error);

// Switches the calling thread's file identity for the lifetime of the object.
class CThreadFileIdentity {
public:
    explicit CThreadFileIdentity(const SystemIdentity& identity);
    ~CThreadFileIdentity();
    CThreadFileIdentity(const CThreadFileIdentity&) = delete;
    CThreadFileIdentity& operator=(const CThreadFileIdentity&) = delete;

    // Whether the switch took effect.
    bool IsActive() const { return m_active; }
    // The errno value of a failed switch.
    int GetError() const { return m_error; }

private:
    bool m_active = false;
    int m_error = 0;
};

}  // namespace platform
