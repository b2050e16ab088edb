// The server's own FTP accounts and the users file that keeps them.
//
// UserProfile is a value (one account with its virtual directories); callers
// fetch a copy, change it and store it back with CProfiles::AddProfile.
// CProfiles is the process-wide account list (CProfiles::GetInstance, owned by
// the process and destroyed at exit) together with the loading, saving and
// conversion of "users.pro". CProfiles takes no lock itself: every thread that
// touches the list (controller, connection threads, administration, console)
// holds ProfilesLock around the whole use, file operations included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

// Bits of VirtualDirectory::Permissions. Other bits grant nothing but are
// kept as given.
enum DirectoryPermissions : uint32_t {
    AllowDownload = 0x01,
    AllowUpload = 0x02,
    AllowRename = 0x04,
    AllowDelete = 0x08,
    AllowDirectoryCreation = 0x10,
    AllowDisplayHidden = 0x80,
};

namespace accounts {
// Account and directory names compare case-insensitively: ASCII letters fold,
// every other byte compares as it is.
bool NamesEqual(std::string_view a, std::string_view b);
}  // namespace accounts

// One directory of an account: the name the client sees, the physical path
// and the permission mask.
struct VirtualDirectory {
    std::string Name;
    std::string Path;
    uint32_t Permissions = 0;
};

using PasswordDigest = std::array<unsigned char, 20>;

// One account. Copying copies everything, directories included.
class UserProfile {
public:
    // No name, a zero digest, unlimited logins, every flag clear.
    UserProfile();
    // The password is stored as its SHA-1 digest.
    UserProfile(const std::string& name, const std::string& password, int anonymous, int maxLogins,
                int simpleDirectories, int disabled);

    // Two profiles are the same account when their names are equal, case
    // aside.
    bool operator==(const UserProfile& other) const { return accounts::NamesEqual(UserName, other.UserName); }

    const std::string& GetName() const { return UserName; }
    void SetName(const std::string& name) { UserName = name; }
    // Stores the SHA-1 digest of the password bytes (no salt, no terminator).
    void SetPassword(const std::string& password);
    void SetPasswordDigest(const unsigned char digest[20]);
    const PasswordDigest& GetPasswordDigest() const { return SHA1Password; }
    // Whether `password` hashes to the stored digest (compared in constant
    // time). Ignores the Anonymous flag.
    bool PasswordMatches(const std::string& password) const;

    int GetAnonymous() const { return Anonymous; }
    void SetAnonymous(int value) { Anonymous = value; }
    int GetMaxLogins() const { return MaxLogins; }
    void SetMaxLogins(int value) { MaxLogins = value; }
    int GetSimpleDirectories() const { return SimpleDirectories; }
    void SetSimpleDirectories(int value) { SimpleDirectories = value; }
    int GetDisabled() const { return Disabled; }
    void SetDisabled(int value) { Disabled = value; }
    int GetCurrentLogins() const { return CurrentLogins; }
    void SetCurrentLogins(int value) { CurrentLogins = value; }
    void IncrementLogins() { ++CurrentLogins; }
    // Never goes below 0: a reload resets the counts while connections still
    // hold slots, and their release must not make room for extra logins.
    void DecrementLogins() {
        if (CurrentLogins > 0) --CurrentLogins;
    }

    // Replaces the path and permissions of a directory of the same name (the
    // stored name takes the new spelling), otherwise appends one.
    void AddDirectory(const std::string& name, const std::string& path, uint32_t permissions);
    // Removes every directory of that name.
    void RemoveDirectory(const std::string& name);
    bool GetDirectory(const std::string& name, VirtualDirectory& directory) const;
    void ClearDirectories() { Roots.clear(); }
    const std::vector<VirtualDirectory>& GetRoots() const { return Roots; }

private:
    std::string UserName;
    PasswordDigest SHA1Password{};
    int32_t Anonymous = 0;
    int32_t CurrentLogins = 0;  // memory only, never saved
    int32_t MaxLogins = -1;     // -1: unlimited
    int32_t SimpleDirectories = 0;
    int32_t Disabled = 0;
    std::vector<VirtualDirectory> Roots;
};

// Result codes of the file operations.
enum : int {
    PROFILES_OK = 0,
    PROFILES_CANNOT_CREATE = 1,
    PROFILES_CANNOT_OPEN = 2,
    PROFILES_BAD_CONTENT = 8,
    PROFILES_IO_FAILURE = 32,
};

class CProfiles {
public:
    // The process-wide list, created on first call.
    static CProfiles& GetInstance();
    // Destroys the process-wide list (the process entry's final clean-up,
    // after every user of it has ended); the next GetInstance makes a new one.
    static void DeleteInstance();

    CProfiles();
    virtual ~CProfiles();
    CProfiles(const CProfiles&) = delete;
    CProfiles& operator=(const CProfiles&) = delete;

    // Each returns one of the PROFILES_* codes and, when it is not 0, sets the
    // error text. None throws.

    // Creates `path` holding only the version word (an existing file is
    // opened, not truncated).
    virtual int CreateUsersFile(const std::string& path);
    // Replaces `path` with the current list. The new content goes to a
    // temporary file in the same folder which is flushed to disk and then
    // renamed over `path`, so a failed save leaves the previous file whole.
    virtual int WriteUsersFile(const std::string& path);
    // Replaces the list with the accounts of `path` (creating the file when it
    // cannot be opened). On failure the list is left as it was.
    virtual int ReadUsersFile(const std::string& path);
    // Converts an older version of `path` (4 to 8) to the current one, keeping
    // the old file as "<path>.YYYY_MM_DD_hhmmss.backup". A missing file or a
    // current one is left alone and reports success.
    virtual int ConvertUsersFile(const std::string& path);

    // Stores `profile`: an account of the same name is replaced in place,
    // otherwise a copy is appended.
    void AddProfile(const UserProfile& profile);
    // Removes every account of that name.
    void DeleteProfile(const std::string& name);
    bool ProfileExists(const std::string& name) const;
    // Copies the account into `profile`; false when there is none.
    bool GetProfile(const std::string& name, UserProfile& profile) const;
    // False when the account does not exist. Otherwise copies it into
    // `profile` and returns whether the password's digest matches or the
    // account is anonymous (which accepts any password).
    bool ValidatePassword(const std::string& name, const std::string& password, UserProfile& profile) const;
    void ClearProfiles() { m_profiles.clear(); }
    const std::vector<UserProfile>& GetProfileList() const { return m_profiles; }

    // The text of the last failure: at most size - 1 bytes, NUL-terminated.
    void GetErrorText(char* buffer, size_t size) const;
    const std::string& GetErrorText() const { return m_errorText; }

    // The lock that guards this list (see ProfilesLock).
    std::recursive_mutex& GetLock() { return m_lock; }

    // Saving as the accounts change. The running server names its users file
    // here at start; every change that is reported as done (an account
    // operation, a password changed over FTP, the console's editors) is then
    // on disk before the report: the changer calls StageSave under
    // ProfilesLock right after its change, releases the lock and calls
    // CommitSave (or does both through SaveProfilesChange). Bursts of changes
    // share writes (platform::CCoalescingFileWriter). Without a store path
    // (the control tool, tests) nothing is saved this way.
    void SetStorePath(const std::string& path) { m_storePath = path; }
    const std::string& GetStorePath() const { return m_storePath; }
    // Ticket of StageSave when the list cannot be written in the file's
    // format: CommitSave reports the failure.
    static constexpr uint64_t kStageFailed = UINT64_MAX;
    // With ProfilesLock held: the list as it is now becomes the next content
    // of the store. Its ticket; 0 without a store path.
    uint64_t StageSave();
    // Returns once the store holds the list of `ticket` or a later one; true
    // when it does. A failure is logged ("Profile Save Error" and why); the
    // list in memory keeps the change and the next save writes it.
    bool CommitSave(uint64_t ticket);

private:
    void SetError(const std::string& text);
    int WriteUsersFileTo(const std::string& tempPath, const std::string& path);
    // The whole users file for the current list; false (with the error text
    // in `error`) when an account cannot be stored in the format.
    bool EncodeUsersFile(std::string& content, std::string& error) const;

    std::string m_errorText;  // at most 1023 bytes
    std::vector<UserProfile> m_profiles;
    std::string m_storePath;
    platform::CCoalescingFileWriter m_saver{0600};
    // Recursive so that a holder may call helpers that take it again.
    std::recursive_mutex m_lock;
};

// Holds the account lock for its lifetime (the process-wide list's unless
// another list is named). May be unlocked and locked again like a unique_lock.
class ProfilesLock : public std::unique_lock<std::recursive_mutex> {
public:
    ProfilesLock() : ProfilesLock(CProfiles::GetInstance()) {}
    explicit ProfilesLock(CProfiles& profiles) : std::unique_lock<std::recursive_mutex>(profiles.GetLock()) {}
};

// Saves a change just made under `lock` (which must hold `profiles`'s lock)
// to the list's store: stages the list, releases the lock and waits for the
// write. True when the change is on disk (or the list has no store).
bool SaveProfilesChange(ProfilesLock& lock, CProfiles& profiles = CProfiles::GetInstance());
