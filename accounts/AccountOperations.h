// The controller's account operations: what remote administration, the web
// pages and the console call to change accounts.
//
// Each one holds the account lock (ProfilesLock) of the list it works on for
// its whole body, works on a copy and stores it back with AddProfile, so it
// may be called from any thread. Each one that changes an account saves the
// list to its store (CProfiles::SetStorePath) before it returns, with the
// lock released during the write, so a change that was reported as done
// outlives a crash; a failed save is logged and the change stays in memory.
// The list defaults to the process-wide one; tests pass their own.
#pragma once

#include <string>
#include <vector>

#include "accounts/Profiles.h"

namespace accounts {

// Creates the account, replacing (directories included) one of the same name.
// Always 1.
int AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins,
            int simpleDirectories, int disabled, CProfiles& profiles = CProfiles::GetInstance());
// Removes the account if it exists. Always 1.
int DeleteUser(const std::string& name, CProfiles& profiles = CProfiles::GetInstance());
// Adds or replaces a directory of the account. Whether the account exists.
int AddRoot(const std::string& user, const std::string& name, const std::string& path, uint32_t permissions,
            CProfiles& profiles = CProfiles::GetInstance());
// Removes a directory of the account. Whether the account exists (also when
// it had no such directory).
int DeleteRoot(const std::string& user, const std::string& name, CProfiles& profiles = CProfiles::GetInstance());
// Appends every account name, in list order. Always 1.
int GetUserList(std::vector<std::string>& names, CProfiles& profiles = CProfiles::GetInstance());
// Copies the account out. Whether it exists.
int GetUserInformation(const std::string& name, UserProfile& profile, CProfiles& profiles = CProfiles::GetInstance());
// Stores the new password when the old one is accepted (an anonymous account
// accepts any). Whether it was accepted.
int ChangePassword(const std::string& user, const std::string& oldPassword, const std::string& newPassword,
                   CProfiles& profiles = CProfiles::GetInstance());
// Gives the account a new name; an account already using the new name is
// replaced. Whether the old account exists.
int RenameUser(const std::string& oldName, const std::string& newName,
               CProfiles& profiles = CProfiles::GetInstance());

}  // namespace accounts
