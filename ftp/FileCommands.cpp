/*
 * Carries out the file commands that need no data connection and the helpers they share. Each
 * handler resolves the client's argument into a CTarget, checks the permission bit that command
 * needs, refuses to change the virtual root or a root folder, then looks the entry up again
 * through CRootedEntry and acts with an *at call relative to the directory that lookup found, so
 * the change lands on the entry beneath the root. RNFR and RNTO share only the caller's
 * `renameFrom` string. MDTM and MFMT convert time stamps, SITE reads account profiles and file
 * modes, and CreateUniqueFile picks free names for STOU.
 */
#include "ftp/FileCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "accounts/Profiles.h"
#include "core/Settings.h"
#include "ftp/MachineListing.h"
#include "ftp/ReplyText.h"
#include "platform/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/RootedPath.h"

namespace filecommands {
namespace {

// Replies returned by several handlers when a path does not resolve or the needed permission bit
// is missing.
const char kInvalidPath[] = "550 Invalid Path\r\n";
const char kNoPermission[] = "550 User does not have permission\r\n";

// A client path resolved for a file operation.
struct CTarget {
    // ResolvePath fills all three fields together; this file reads only `permissions` and
    // `rooted`, the latter split into the root the path falls in and the rest beneath it.
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;

    // "/" of multi-root mode, which holds the roots and nothing else.
    bool VirtualRoot() const { return rooted.root.empty(); }
    // One of the account's root folders itself.
    bool RootFolder() const { return !rooted.root.empty() && rooted.rest.empty(); }
};

// Fills all of `target` in one call; on false each handler replies without touching the disk.
bool Resolve(const CPathContext& context, std::string& argument, CTarget& target) {
    return ResolvePath(context, argument, target.physical, target.permissions, target.rooted);
}

// Splits on any run of whitespace, so repeated spaces vanish and no word ever holds a space; SITE
// uses it for its subcommand and PSWD's two passwords.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Delegates to accounts::NamesEqual, so SITE subcommands are matched by the same rule as account
// names.
bool EqualsIgnoringCase(const std::string& a, const char* b) { return accounts::NamesEqual(a, b); }

// Looks a path up beneath its root, following links that stay inside it; a
// wildcard in its last component matches the first entry of the folder that
// fits.
bool FindEntry(const platform::CRootedPath& path, struct stat& st) {
    // Only the last component may hold a wildcard: rest "logs/a*.txt" gives name "a*.txt" and a
    // folder rest of "logs".
    auto slash = path.rest.rfind('/');
    std::string name = slash == std::string::npos ? path.rest : path.rest.substr(slash + 1);
    platform::CRootedEntry entry;
    // Without *, ? or [ the path is looked up directly; an entry that is still a link after
    // resolution counts as not found.
    if (name.find_first_of("*?[") == std::string::npos)
        return entry.Resolve(path, true) && entry.Stat(st) && !S_ISLNK(st.st_mode);

    platform::CRootedPath folder = path;
    folder.rest = slash == std::string::npos ? std::string() : path.rest.substr(0, slash);
    if (!entry.Resolve(folder, true)) return false;
    const int fd = entry.Open(O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    // fdopendir leaves the descriptor open when it fails, so it is closed here; on success
    // closedir below closes it.
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool found = false;
    // Entries come in the directory's own unsorted order, so "first" is the first one readdir
    // returns; FNM_PERIOD stops a wildcard from matching a leading dot, so "*" skips hidden names.
    // A match that fails to resolve or is still a link is skipped and the scan goes on.
    while (struct dirent* item = ::readdir(dir)) {
        if (std::string(item->d_name) == "." || std::string(item->d_name) == "..") continue;
        if (::fnmatch(name.c_str(), item->d_name, FNM_PERIOD) != 0) continue;
        platform::CRootedEntry match;
        found = match.Resolve(folder.Child(item->d_name), true) && match.Stat(st) && !S_ISLNK(st.st_mode);
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

// snprintf cuts the reply at 511 characters when the error text is long.
std::string MdtmFailure(int error) {
    char reply[512];
    std::snprintf(reply, sizeof(reply), "550 MDTM failed: %s\r\n", platform::ErrorText(error).c_str());
    return reply;
}

}  // namespace

// Checks only length and digits; whether the digits make a real date is left to StampToTime.
bool IsTimeStamp(const std::string& text) {
    if (text.size() != 8 && text.size() != 14) return false;
    return text.find_first_not_of("0123456789") == std::string::npos;
}

// The seconds since 1970 of a stamp, read as UTC or as local time. False
// when the digits are not a valid date and time.
bool StampToTime(const std::string& stamp, bool utc, time_t& result) {
    // IsTimeStamp has already checked the digits, so stoi sees only digit runs; an 8-digit stamp
    // leaves hour, minute and second at 0.
    auto field = [&](size_t pos, size_t len) { return std::stoi(stamp.substr(pos, len)); };
    struct tm tm {};
    tm.tm_year = field(0, 4) - 1900;
    tm.tm_mon = field(4, 2) - 1;
    tm.tm_mday = field(6, 2);
    if (stamp.size() == 14) {
        tm.tm_hour = field(8, 2);
        tm.tm_min = field(10, 2);
        tm.tm_sec = field(12, 2);
    }
    // The fields are copied first because timegm and mktime rewrite tm in place, and the copy is
    // what the result is compared against.
    const struct tm wanted = tm;
    // -1 lets mktime work out daylight saving for the local reading.
    tm.tm_isdst = -1;
    result = utc ? ::timegm(&tm) : ::mktime(&tm);
    if (result == static_cast<time_t>(-1)) return false;
    // The conversion normalises out-of-range fields (month 13, 31 April);
    // such a stamp is not a valid date.
    return tm.tm_year == wanted.tm_year && tm.tm_mon == wanted.tm_mon && tm.tm_mday == wanted.tm_mday &&
           tm.tm_hour == wanted.tm_hour && tm.tm_min == wanted.tm_min && tm.tm_sec == wanted.tm_sec;
}

// Resolved without following a final link, so a link is removed itself; unlinkat with no flag
// removes only non-directories, which leaves folders to RMD.
std::string HandleDELE(const CPathContext& context, std::string argument) {
    CTarget target;
    if (!Resolve(context, argument, target)) return kInvalidPath;
    if (!(target.permissions & AllowDelete)) return kNoPermission;
    // The roots are the account's, not the client's: they stay.
    if (target.VirtualRoot() || target.RootFolder()) return kNoPermission;
    platform::CRootedEntry entry;
    if (!entry.Resolve(target.rooted, false) || ::unlinkat(entry.Dir(), entry.Name().c_str(), 0) != 0)
        return "550 Access denied\r\n";
    return "250 File successfully deleted\r\n";
}

// AT_REMOVEDIR removes only an empty directory; a folder that still has entries fails and gets
// "550 Access denied".
std::string HandleRMD(const CPathContext& context, std::string argument) {
    CTarget target;
    if (!Resolve(context, argument, target)) return kInvalidPath;
    if (!(target.permissions & AllowDelete)) return kNoPermission;
    if (target.VirtualRoot() || target.RootFolder()) return kNoPermission;
    platform::CRootedEntry entry;
    if (!entry.Resolve(target.rooted, false) || ::unlinkat(entry.Dir(), entry.Name().c_str(), AT_REMOVEDIR) != 0)
        return "550 Access denied\r\n";
    return "250 Directory successfully removed\r\n";
}

// mkdirat also fails when the name already exists; the 0755 mode is further narrowed by the
// process umask.
std::string HandleMKD(const CPathContext& context, std::string argument) {
    CTarget target;
    if (!Resolve(context, argument, target)) return kInvalidPath;
    if (!(target.permissions & AllowDirectoryCreation)) return kNoPermission;
    platform::CRootedEntry entry;
    if (target.VirtualRoot() || target.RootFolder() || !entry.Resolve(target.rooted, false) ||
        ::mkdirat(entry.Dir(), entry.Name().c_str(), 0755) != 0)
        return "550 Access denied\r\n";
    return "257 \"" + reply::QuotePath(argument) + "\"directory created\r\n";
}

// Only checks that the source exists now and keeps its virtual path; nothing stays open between
// the two commands.
std::string HandleRNFR(const CPathContext& context, std::string argument, std::string& renameFrom) {
    CTarget target;
    if (!Resolve(context, argument, target)) return kInvalidPath;
    if (!(target.permissions & AllowRename)) return kNoPermission;
    if (target.VirtualRoot() || target.RootFolder()) return kNoPermission;
    // A link is renamed itself, wherever it leads.
    platform::CRootedEntry entry;
    struct stat st;
    if (!entry.Resolve(target.rooted, false) || !entry.Stat(st)) return "550 File not found\r\n";
    renameFrom = argument;
    return "350 Rename from accepted. Waiting for RNTO\r\n";
}

std::string HandleRNTO(const CPathContext& context, std::string argument, std::string& renameFrom) {
    if (renameFrom.empty()) return "400 RNTO requires a valid previous RNFR\r\n";
    std::string source;
    source.swap(renameFrom);  // each RNTO needs its own RNFR, whatever happens
    CTarget from, to;
    // The source is resolved again with the current context; only the destination's rights are
    // checked here.
    if (!Resolve(context, source, from)) return "550 access denied\r\n";
    if (!Resolve(context, argument, to)) return "553 Invalid Path\r\n";
    if (!(to.permissions & AllowRename)) return kNoPermission;
    if (to.VirtualRoot() || to.RootFolder() || from.VirtualRoot() || from.RootFolder()) return kNoPermission;
    platform::CRootedEntry oldEntry, newEntry;
    if (!oldEntry.Resolve(from.rooted, false) || !newEntry.Resolve(to.rooted, false)) return "550 access denied\r\n";
    // renameat would replace an existing destination, so replacing needs the delete right as well:
    // RNTO onto an existing file with rename but no delete right gets the replacement reply.
    struct stat st;
    if (newEntry.Stat(st) && !(to.permissions & AllowDelete))
        return "550 User requires delete permission to replace the file\r\n";
    if (::renameat(oldEntry.Dir(), oldEntry.Name().c_str(), newEntry.Dir(), newEntry.Name().c_str()) != 0)
        return "550 access denied\r\n";
    return "250 file renamed\r\n";
}

std::string HandleSIZE(const CPathContext& context, std::string argument) {
    // SIZE follows links and accepts a wildcard in the last component, answering for the first
    // match FindEntry finds.
    CTarget target;
    if (!Resolve(context, argument, target)) return "550 Size failed: Invalid path\r\n";
    struct stat st;
    // A directory has no size to transfer.
    if (target.VirtualRoot() || !FindEntry(target.rooted, st) || S_ISDIR(st.st_mode))
        return "550 Size failed: Invalid path\r\n";
    char reply[64];
    // st_size is widened to 64 bits so that large sizes print in full.
    std::snprintf(reply, sizeof(reply), "213 %" PRIu64 "\r\n", static_cast<uint64_t>(st.st_size));
    return reply;
}

std::string HandleMDTM(const CPathContext& context, std::string argument) {
    // The setting form applies only when a space follows an 8- or 14-digit word; otherwise the
    // whole argument, spaces included, is the path.
    std::string stamp;
    auto space = argument.find(' ');
    if (space != std::string::npos && IsTimeStamp(argument.substr(0, space))) {
        stamp = argument.substr(0, space);
        argument = argument.substr(space + 1);
    }
    const bool setting = !stamp.empty();

    CTarget target;
    if (!Resolve(context, argument, target)) return "550 MDTM failed: Invalid path\r\n";
    if (target.VirtualRoot())
        return setting ? "553 Setting the date/time on the root not allowed\r\n" : "213 19790101000000\r\n";
    if (setting && target.RootFolder()) return "553 Setting the date/time on the root not allowed\r\n";
    // Changing a file's times is changing the file: it takes the right to
    // upload here.
    if (setting && !(target.permissions & AllowUpload)) return kNoPermission;
    platform::CRootedEntry entry;
    struct stat st;
    if (!entry.Resolve(target.rooted, true) || !entry.Stat(st) || S_ISLNK(st.st_mode))
        return "550 MDTM failed: Invalid path\r\n";

    // The three settings are copied once under the settings lock, so the lock is not held during
    // the disk work below.
    int usesUTC, setModify, setAccess;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        usesUTC = GetSettings()->GetMDTMUsesUTC();
        setModify = GetSettings()->GetMDTMSetModifyTime();
        setAccess = GetSettings()->GetMDTMSetAccessTime();
    }

    if (!setting) {
        struct tm tm {};
        time_t when = st.st_mtime;
        // The UTC setting picks gmtime_r or localtime_r, the same choice StampToTime makes when
        // setting, so a stamp that was read and is sent back sets the same instant.
        if ((usesUTC ? ::gmtime_r(&when, &tm) : ::localtime_r(&when, &tm)) == nullptr)
            return "550 MDTM failed: Unable to retrieve date/time\r\n";
        char reply[128];
        std::snprintf(reply, sizeof(reply), "213 %04u%02u%02u%02u%02u%02u\r\n", tm.tm_year + 1900u, tm.tm_mon + 1u,
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
        return reply;
    }

    time_t when;
    // An invalid date reaches the client as the text of EINVAL.
    if (!StampToTime(stamp, usesUTC != 0, when)) return MdtmFailure(EINVAL);
    // There is no settable creation time here: the modification and access
    // times are what the two settings choose; the other stays as it is.
    struct timespec times[2];
    times[0].tv_sec = when;
    // UTIME_OMIT in tv_nsec leaves that time alone, so with both settings off the call succeeds
    // and changes nothing.
    times[0].tv_nsec = setAccess ? 0 : UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = setModify ? 0 : UTIME_OMIT;
    if (::utimensat(entry.Dir(), entry.Name().c_str(), times, entry.AtFlags()) != 0) return MdtmFailure(errno);
    return "213 Date/Time set\r\n";
}

std::string HandleMFMT(const CPathContext& context, std::string argument) {
    // Needs a stamp, one space and a non-empty rest; the rest, spaces included, is the path.
    const size_t space = argument.find(' ');
    if (space == std::string::npos || space + 1 == argument.size())
        return "501 Syntax error in parameters or arguments.\r\n";
    const std::string stamp = argument.substr(0, space);
    const std::string named = argument.substr(space + 1);
    struct timespec when {};
    // mlsx::ParseTime reads the stamp into a timespec by the machine listing's rules.
    if (!mlsx::ParseTime(stamp, when)) return "501 Invalid time value\r\n";
    argument = named;

    CTarget target;
    if (!Resolve(context, argument, target)) return "550 MFMT failed: Invalid path\r\n";
    if (target.VirtualRoot() || target.RootFolder()) return "553 Setting the date/time on the root not allowed\r\n";
    // As for MDTM: changing a file's times is changing the file.
    if (!(target.permissions & AllowUpload)) return kNoPermission;
    platform::CRootedEntry entry;
    struct stat st;
    if (!entry.Resolve(target.rooted, true) || !entry.Stat(st) || S_ISLNK(st.st_mode))
        return "550 MFMT failed: Invalid path\r\n";
    // The modification time only; the access time stays as it is.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = when;
    if (::utimensat(entry.Dir(), entry.Name().c_str(), times, entry.AtFlags()) != 0) {
        char reply[512];
        std::snprintf(reply, sizeof(reply), "550 MFMT failed: %s\r\n", platform::ErrorText(errno).c_str());
        return reply;
    }
    // The reply echoes the stamp and the path as the client sent them.
    return "213 Modify=" + stamp + "; " + named + "\r\n";
}

// Trace: "CHMOD 644 my file.txt" skips the first word, takes "644" as the mode and "my file.txt"
// as the name; the subcommand word itself is not checked here. Spaces after the single one that
// follows the mode become part of the name.
bool ParseChmod(const std::string& argument, mode_t& bits, std::string& name) {
    size_t start = argument.find_first_not_of(' ');
    if (start == std::string::npos) return false;
    size_t modeStart = argument.find(' ', start);
    if (modeStart == std::string::npos) return false;
    modeStart = argument.find_first_not_of(' ', modeStart);
    if (modeStart == std::string::npos) return false;
    const size_t modeEnd = argument.find(' ', modeStart);
    if (modeEnd == std::string::npos) return false;
    const std::string mode = argument.substr(modeStart, modeEnd - modeStart);
    name = argument.substr(modeEnd + 1);
    // Only one pair of quotes is removed; a lone quote stays part of the name.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.empty()) return false;
    if (mode.find_first_not_of("01234567") != std::string::npos) return false;
    // "644" and "0644" both give 0644; "4755" is refused because a fourth digit is accepted only
    // as a leading 0.
    if (mode.size() != 3 && !(mode.size() == 4 && mode[0] == '0')) return false;
    bits = static_cast<mode_t>(std::stoul(mode, nullptr, 8));
    return true;
}

std::string HandleSITE(const CPathContext& context, const std::string& userName, bool systemAccount,
                       bool anonymous, const std::string& argument) {
    std::vector<std::string> words = Words(argument);
    // PSWD needs at least three words and ignores any beyond them; since Words splits on spaces,
    // neither password can hold one.
    if (words.size() >= 3 && EqualsIgnoringCase(words[0], "pswd")) {
        // Neither a system account's password nor the shared anonymous
        // account's is the client's to change.
        if (systemAccount || anonymous) return "550 Password not changed\r\n";
        // The profiles lock covers checking the old password, setting the new one and saving, so
        // no other account change can fall between them.
        ProfilesLock lock;
        UserProfile profile;
        if (!CProfiles::GetInstance().ValidatePassword(userName, words[1], profile))
            return "550 Password not changed\r\n";
        profile.SetPassword(words[2]);
        CProfiles::GetInstance().AddProfile(profile);
        // On disk before the client hears of it.
        SaveProfilesChange(lock);
        return "200 Password changed\r\n";
    }
    if (!words.empty() && EqualsIgnoringCase(words[0], "chmod")) {
        mode_t bits = 0;
        std::string path;
        // ParseChmod reads the raw argument rather than the words, so a name that holds spaces
        // survives.
        if (!ParseChmod(argument, bits, path)) return "501 Permissions not changed\r\n";
        CTarget target;
        if (!Resolve(context, path, target) || target.VirtualRoot()) return "550 Permissions not changed\r\n";
        // SECURITY: changing a file's mode is changing the file; a client
        // that may not upload here may not do it.
        if (!(target.permissions & AllowUpload)) return "550 Permissions not changed\r\n";
        platform::CRootedEntry entry;
        if (!entry.Resolve(target.rooted, true) ||
            ::fchmodat(entry.Dir(), entry.Name().c_str(), bits, entry.AtFlags()) != 0)
            return "550 Permissions not changed\r\n";
        return "200 Permissions changed\r\n";
    }
    if (!words.empty() && EqualsIgnoringCase(words[0], "help"))
        return "214-The following SITE commands are recognized:\r\n"
               " CHMOD <sp> mode <sp> pathname\r\n"
               " PSWD <sp> old-password <sp> new-password\r\n"
               " HELP\r\n"
               "214 Help OK.\r\n";
    return "502 Unknown site command\r\n";
}

// The search starts at a random point from a generator that all threads share; the mutex
// serialises draws because mt19937 does no locking of its own.
bool CreateUniqueFile(const platform::CRootedPath& folder, std::string& name) {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    uint32_t start;
    {
        std::lock_guard<std::mutex> guard(lock);
        start = generator();
    }
    platform::CRootedEntry entry;
    if (!entry.Resolve(folder, true)) return false;
    // The O_PATH descriptor pins the folder, so every try is made in the same folder even if its
    // path changes meanwhile.
    platform::CUniqueFd directory(entry.Open(O_PATH | O_DIRECTORY));
    if (directory.Get() < 0) return false;
    // Every one of the 65536 names is tried at most once, starting at a
    // random one; O_EXCL makes the choice safe against other creators.
    for (uint32_t i = 0; i < 0x10000; ++i) {
        char candidate[16];
        // (start + i) & 0xFFFF wraps around: a start whose low 16 bits are 0xFFFE tries unqFFFE,
        // then unqFFFF, then unq0000.
        std::snprintf(candidate, sizeof(candidate), "unq%04X.TMP", static_cast<unsigned>((start + i) & 0xFFFF));
        int fd = ::openat(directory.Get(), candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            name = candidate;
            return true;
        }
        // Any error other than an existing name ends the search at once, with that errno.
        if (errno != EEXIST) return false;
    }
    // Reached only when all 65536 names already exist.
    errno = EEXIST;
    return false;
}

// The folder itself serves as the root with nothing beneath it, so the name is created directly in
// `folder` and then joined to it.
bool CreateUniqueFile(const std::string& folder, std::string& path) {
    std::string name;
    if (!CreateUniqueFile(platform::CRootedPath{folder, std::string(), false}, name)) return false;
    path = platform::JoinPath(folder, name);
    return true;
}

}  // namespace filecommands
