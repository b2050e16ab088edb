// vantrellctl's "user" and "root" commands.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ostream>

#include "accounts/AccountOperations.h"
#include "accounts/AccountValidation.h"
#include "accounts/Profiles.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "platform/Paths.h"

namespace {

// Every user and root command reads and writes this one file in the program folder.
std::string UsersFile(const CCtlContext& context) { return platform::JoinPath(context.Folder(), "users.pro"); }

// Loads the accounts for reading: a missing file is an empty list and is not
// created.
void LoadForReading(CProfiles& profiles, const CCtlContext& context) {
    const std::string path = UsersFile(context);
    struct stat st;
    // Any stat failure, not only a missing file, is treated as an empty list. So on a fresh folder
    // "user list" prints nothing and "user show x" ends with status 3.
    if (::stat(path.c_str(), &st) != 0) return;
    if (profiles.ReadUsersFile(path) != PROFILES_OK) ThrowFailure("cannot read " + path + ": " + profiles.GetErrorText());
}

// Takes the lock and loads the accounts for a change, converting a file of an
// older version first, as the server does at start.
void LoadForChange(CProfiles& profiles, CCtlContext& context) {
    // The lock is taken before ConvertUsersFile and ReadUsersFile run, so a running server makes
    // the command fail before the file is converted or read.
    context.BeginChange();
    const std::string path = UsersFile(context);
    if (profiles.ConvertUsersFile(path) != PROFILES_OK)
        ThrowFailure("cannot convert " + path + ": " + profiles.GetErrorText());
    if (profiles.ReadUsersFile(path) != PROFILES_OK) ThrowFailure("cannot read " + path + ": " + profiles.GetErrorText());
}

// Writes the whole list back. Callers call it only after every check has passed, so a refusal
// thrown earlier leaves the file as it was, as exit status 1 promises.
void Save(CProfiles& profiles, const CCtlContext& context) {
    const std::string path = UsersFile(context);
    if (profiles.WriteUsersFile(path) != PROFILES_OK)
        ThrowFailure("cannot save " + path + ": " + profiles.GetErrorText());
}

void CheckUserName(const std::string& name) {
    // The empty name gets its own message; ValidateUserName's non-empty refusal text is used as
    // the error itself.
    if (name.empty()) ThrowFailure("a user name must not be empty");
    if (const std::string refusal = accounts::ValidateUserName(name); !refusal.empty()) ThrowFailure(refusal);
}

// Returns a separate copy: changing it alters nothing in `profiles` until it is put back, as
// UserPasswd does with AddProfile. An unknown name ends with status 3.
UserProfile RequireUser(CProfiles& profiles, const std::string& name) {
    UserProfile profile;
    if (!accounts::GetUserInformation(name, profile, profiles)) ThrowNotFound("no user named '" + name + "'");
    return profile;
}

// An account as --json shows it (the field names of the administration
// service's JSON API). The password never appears, not even as its digest.
CtlJson AccountJson(const UserProfile& profile) {
    // The int flags become JSON booleans through != 0, and permissions become letters. An account
    // reads like
    // {"name":"bob","anonymous":false,...,"maxLogins":-1,"roots":[{"name":"pub","path":"/srv/pub","permissions":"DR"}]}.
    CtlJson roots = CtlJson::array();
    for (const VirtualDirectory& root : profile.GetRoots())
        roots.push_back({{"name", root.Name},
                         {"path", root.Path},
                         {"permissions", FormatPermissionLetters(root.Permissions)}});
    return {{"name", profile.GetName()},
            {"anonymous", profile.GetAnonymous() != 0},
            {"disabled", profile.GetDisabled() != 0},
            {"simpleDirectories", profile.GetSimpleDirectories() != 0},
            {"maxLogins", profile.GetMaxLogins()},
            {"roots", roots}};
}

const char* YesNo(int flag) { return flag ? "yes" : "no"; }

// --- user ------------------------------------------------------------------------------

int UserAdd(CArgs& args, CCtlContext& context) {
    // Options follow the name in any order; a repeated option overwrites the earlier one.
    const std::string name = args.Take("user name");
    CheckUserName(name);
    std::optional<std::string> password;
    bool anonymous = false, simple = false, disabled = false;
    // -1 stays the default, so an account added without --max-logins has no limit.
    int32_t maxLogins = -1;
    while (auto option = args.TakeOptional()) {
        if (*option == "--password") {
            password = args.Take("password after --password");
        } else if (*option == "--anonymous") {
            anonymous = true;
        } else if (*option == "--max-logins") {
            const std::string text = args.Take("number after --max-logins");
            // The users file keeps the limit in 16 bits; -1 is unlimited.
            if (!ParseInt32(text, maxLogins) || maxLogins < -1 || maxLogins > 32767)
                ThrowFailure("--max-logins takes a number from 0 to 32767, or -1 for unlimited, not '" + text + "'");
        } else if (*option == "--simple") {
            simple = true;
        } else if (*option == "--disabled") {
            disabled = true;
        } else {
            ThrowUsage("user add: unknown option '" + *option + "'");
        }
    }
    // Both checks run before the password is read or the lock is taken, so a wrong command line
    // never prompts or touches the file.
    if (password && anonymous) ThrowUsage("user add: give either --password or --anonymous");
    if (!password && !anonymous) ThrowUsage("user add: give --password <p> (or --password -) or --anonymous");
    // An anonymous account is stored with an empty password.
    const std::string secret = password ? context.ReadSecret(*password, "password") : std::string();

    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    // A duplicate name is a refusal (status 1), not a not-found.
    if (profiles.ProfileExists(name)) ThrowFailure("The specified user already exists: '" + name + "'");
    accounts::AddUser(name, secret, anonymous ? 1 : 0, maxLogins, simple ? 1 : 0, disabled ? 1 : 0, profiles);
    Save(profiles, context);
    return CTL_OK;
}

// A reading command: no lock is taken, so it works while the server runs.
int UserShow(CArgs& args, CCtlContext& context) {
    const std::string name = args.Take("user name");
    args.ExpectEnd();
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForReading(profiles, context);
    const UserProfile profile = RequireUser(profiles, name);
    if (context.Json()) {
        context.PrintJson(AccountJson(profile));
        return CTL_OK;
    }
    std::ostream& out = context.Out();
    out << "User: " << profile.GetName() << "\n"
        << "Anonymous: " << YesNo(profile.GetAnonymous()) << "\n"
        << "Disabled: " << YesNo(profile.GetDisabled()) << "\n"
        << "Simple directories: " << YesNo(profile.GetSimpleDirectories()) << "\n"
        << "Max logins: "
        << (profile.GetMaxLogins() < 0 ? std::string("unlimited") : std::to_string(profile.GetMaxLogins())) << "\n"
        << "Directories:" << (profile.GetRoots().empty() ? " none" : "") << "\n";
    for (const VirtualDirectory& root : profile.GetRoots())
        out << "  " << root.Name << "\t" << root.Path << "\t" << FormatPermissionLetters(root.Permissions) << "\n";
    return CTL_OK;
}

int UserList(CArgs& args, CCtlContext& context) {
    args.ExpectEnd();
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForReading(profiles, context);
    std::vector<std::string> names;
    accounts::GetUserList(names, profiles);
    if (context.Json()) {
        CtlJson list = CtlJson::array();
        // Each name is looked up again to get the full account; the order is the order GetUserList
        // returns.
        for (const auto& name : names) list.push_back(AccountJson(RequireUser(profiles, name)));
        context.PrintJson({{"accounts", list}});
        return CTL_OK;
    }
    for (const auto& name : names) context.Out() << name << "\n";
    return CTL_OK;
}

int UserDelete(CArgs& args, CCtlContext& context) {
    const std::string name = args.Take("user name");
    args.ExpectEnd();
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    // Checked first so that an unknown name ends with status 3 and the file is not rewritten.
    RequireUser(profiles, name);
    accounts::DeleteUser(name, profiles);
    Save(profiles, context);
    return CTL_OK;
}

int UserPasswd(CArgs& args, CCtlContext& context) {
    const std::string name = args.Take("user name");
    const std::string given = args.Take("password (or - to read it from standard input)");
    args.ExpectEnd();
    // The password is read, and prompted for, before the lock is tried, so a running server is
    // reported only after it has been typed.
    const std::string password = context.ReadSecret(given, "password");
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    UserProfile profile = RequireUser(profiles, name);
    // The administrator sets the password; the old one is not asked for.
    profile.SetPassword(password);
    // Puts the changed copy back into the list; without it the new password would not be saved.
    profiles.AddProfile(profile);
    Save(profiles, context);
    return CTL_OK;
}

int UserRename(CArgs& args, CCtlContext& context) {
    const std::string oldName = args.Take("old user name");
    const std::string newName = args.Take("new user name");
    args.ExpectEnd();
    // Only the new name is validated; the old one only has to exist.
    CheckUserName(newName);
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    RequireUser(profiles, oldName);
    // Renaming onto another account would replace it and lose it.
    if (!accounts::NamesEqual(oldName, newName) && profiles.ProfileExists(newName))
        ThrowFailure("The specified user already exists: '" + newName + "'");
    accounts::RenameUser(oldName, newName, profiles);
    Save(profiles, context);
    return CTL_OK;
}

// --- root ------------------------------------------------------------------------------

std::string AbsolutePath(const std::string& path) {
    // Unlike AbsoluteFolder in Ctl.cpp, a getcwd failure here is an error, because a relative path
    // must not be stored.
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof(cwd))) ThrowFailure("cannot tell the current folder to complete '" + path + "'");
    return platform::JoinPath(cwd, path);
}

int RootAdd(CArgs& args, CCtlContext& context) {
    const std::string user = args.Take("user name");
    const std::string name = args.Take("directory name");
    const std::string givenPath = args.Take("path");
    const std::string letters = args.Take("permission letters (from DURXCS, or -)");
    args.ExpectEnd();
    uint32_t permissions = 0;
    // Every argument check comes before the lock, so a bad command line fails even while the
    // server runs.
    if (!ParsePermissionLetters(letters, permissions))
        ThrowFailure("unknown permission letters '" + letters + "': use D, U, R, X, C and S, or - for none");
    if (name.empty()) ThrowFailure("a directory name must not be empty");
    // Both separators are refused, since the name is one entry of the account's directory list.
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
        ThrowFailure("a directory name is one name, without '/' or '\\'");
    if (const std::string refusal = accounts::ValidateDirectoryName(name); !refusal.empty()) ThrowFailure(refusal);
    if (givenPath.empty()) ThrowFailure("the path must not be empty");
    const std::string path = AbsolutePath(givenPath);
    if (const std::string refusal = accounts::ValidateDirectoryPath(path); !refusal.empty()) ThrowFailure(refusal);

    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    const UserProfile profile = RequireUser(profiles, user);
    VirtualDirectory existing;
    // In simple mode, an account that already has a directory may not get a second one under a new
    // name. A name it already has passes this check.
    if (profile.GetSimpleDirectories() && !profile.GetRoots().empty() && !profile.GetDirectory(name, existing))
        ThrowFailure("You cannot have more than one directory assigned when in Simple mode. If you wish to "
                     "change the root directory, please remove the current one.");
    accounts::AddRoot(user, name, path, permissions, profiles);
    Save(profiles, context);
    struct stat st;
    // Checked only after saving: a missing folder is just a note on stderr, and the exit status
    // stays 0.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        context.Err() << "vantrellctl: note: " << path << " is not an existing folder yet\n";
    return CTL_OK;
}

int RootRemove(CArgs& args, CCtlContext& context) {
    const std::string user = args.Take("user name");
    const std::string name = args.Take("directory name");
    args.ExpectEnd();
    CProfiles profiles;
    ProfilesLock lock(profiles);
    LoadForChange(profiles, context);
    const UserProfile profile = RequireUser(profiles, user);
    VirtualDirectory existing;
    // An unknown account or directory both end with status 3, before anything is written.
    if (!profile.GetDirectory(name, existing)) ThrowNotFound("the user '" + user + "' has no directory '" + name + "'");
    accounts::DeleteRoot(user, name, profiles);
    Save(profiles, context);
    return CTL_OK;
}

}  // namespace

// The subcommand is the first word after "user". An unknown one is a usage error; ThrowUsage
// always throws, so control never falls off the end.
int CtlUser(CArgs& args, CCtlContext& context) {
    const std::string sub = args.Take("user command (add, delete, show, list, passwd or rename)");
    if (sub == "add") return UserAdd(args, context);
    if (sub == "delete") return UserDelete(args, context);
    if (sub == "show") return UserShow(args, context);
    if (sub == "list") return UserList(args, context);
    if (sub == "passwd") return UserPasswd(args, context);
    if (sub == "rename") return UserRename(args, context);
    ThrowUsage("unknown user command '" + sub + "'");
}

int CtlRoot(CArgs& args, CCtlContext& context) {
    // Same dispatch as CtlUser, for the two root subcommands.
    const std::string sub = args.Take("root command (add or remove)");
    if (sub == "add") return RootAdd(args, context);
    if (sub == "remove") return RootRemove(args, context);
    ThrowUsage("unknown root command '" + sub + "'");
}
