/*
 * Every operation takes the profile lock for its whole body, reads a copy of the account with
 * GetProfile or ValidatePassword, changes the copy and stores it back with AddProfile, which
 * replaces the stored account of that name. The changing operations then hand the same lock to
 * SaveProfilesChange, and the reading ones return without saving. A result of 0 means the account
 * was not found or the password was not accepted, and then nothing is saved.
 */
#include "accounts/AccountOperations.h"

namespace accounts {

int AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins,
            int simpleDirectories, int disabled, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    profiles.AddProfile(UserProfile(name, password, anonymous, maxLogins, simpleDirectories, disabled));
    SaveProfilesChange(lock, profiles);
    return 1;
}

int DeleteUser(const std::string& name, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    profiles.DeleteProfile(name);
    SaveProfilesChange(lock, profiles);
    return 1;
}

int AddRoot(const std::string& user, const std::string& name, const std::string& path, uint32_t permissions,
            CProfiles& profiles) {
    ProfilesLock lock(profiles);
    UserProfile profile;
    if (!profiles.GetProfile(user, profile)) return 0;
    profile.AddDirectory(name, path, permissions);
    profiles.AddProfile(profile);
    SaveProfilesChange(lock, profiles);
    return 1;
}

int DeleteRoot(const std::string& user, const std::string& name, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    UserProfile profile;
    if (!profiles.GetProfile(user, profile)) return 0;
    profile.RemoveDirectory(name);
    profiles.AddProfile(profile);
    SaveProfilesChange(lock, profiles);
    return 1;
}

int GetUserList(std::vector<std::string>& names, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    // Names are appended, so whatever `names` already held stays in front of them.
    for (const auto& profile : profiles.GetProfileList()) names.push_back(profile.GetName());
    return 1;
}

int GetUserInformation(const std::string& name, UserProfile& profile, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    return profiles.GetProfile(name, profile) ? 1 : 0;
}

int ChangePassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword,
                   CProfiles& profiles) {
    ProfilesLock lock(profiles);
    UserProfile profile;
    // On success ValidatePassword fills `profile`, which is the copy changed below.
    if (!profiles.ValidatePassword(user, oldPassword, profile)) return 0;
    profile.SetPassword(newPassword);
    profiles.AddProfile(profile);
    SaveProfilesChange(lock, profiles);
    return 1;
}

int RenameUser(const std::string& oldName, const std::string& newName, CProfiles& profiles) {
    ProfilesLock lock(profiles);
    UserProfile profile;
    if (!profiles.GetProfile(oldName, profile)) return 0;
    // The old name is deleted before the renamed copy is added, so renaming "a" to "a" deletes and
    // then re-adds the same account instead of losing it.
    profiles.DeleteProfile(oldName);
    profile.SetName(newName);
    profiles.AddProfile(profile);
    SaveProfilesChange(lock, profiles);
    return 1;
}

}  // namespace accounts
