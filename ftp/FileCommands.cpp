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
#include "ftp/ReplyText.h"
#include "host/Log.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace filecommands {
namespace {

const char kInvalidPath[] = "500 Invalid Path\r\n";
const char kNoPermission[] = "500 User does not have permission\r\n";

bool Exists(const std::string& path, struct stat* st = nullptr) {
    struct stat local;
    return ::stat(path.c_str(), st ? st : &local) == 0;
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) { return accounts::NamesEqual(a, b); }

// Looks `physical` up on disk; a wildcard in its last component matches the
// first entry of the folder that fits.
bool FindEntry(const std::string& physical, struct stat& st) {
    auto slash = physical.rfind('/');
    std::string name = slash == std::string::npos ? physical : physical.substr(slash + 1);
    if (name.find_first_of("*?[") == std::string::npos) return ::stat(physical.c_str(), &st) == 0;
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : physical.substr(0, slash));
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (std::string(entry->d_name) == "." || std::string(entry->d_name) == "..") continue;
        if (::fnmatch(name.c_str(), entry->d_name, FNM_PERIOD) != 0) continue;
        found = ::stat(platform::JoinPath(folder, entry->d_name).c_str(), &st) == 0;
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

// "YYYYMMDD" or "YYYYMMDDhhmmss" before the first space selects setting.
bool IsTimeStamp(const std::string& text) {
    if (text.size() != 8 && text.size() != 14) return false;
    return text.find_first_not_of("0123456789") == std::string::npos;
}

// The seconds since 1970 of a stamp, read as UTC or as local time. False
// when the digits are not a valid date and time.
bool StampToTime(const std::string& stamp, bool utc, time_t& result) {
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
    const struct tm wanted = tm;
    tm.tm_isdst = -1;
    result = utc ? ::timegm(&tm) : ::mktime(&tm);
    if (result == static_cast<time_t>(-1)) return false;
    // The conversion normalises out-of-range fields (month 13, 31 April);
    // such a stamp is not a valid date.
    return tm.tm_year == wanted.tm_year && tm.tm_mon == wanted.tm_mon && tm.tm_mday == wanted.tm_mday &&
           tm.tm_hour == wanted.tm_hour && tm.tm_min == wanted.tm_min && tm.tm_sec == wanted.tm_sec;
}

std::string MdtmFailure(int error) {
    char reply[512];
    std::snprintf(reply, sizeof(reply), "421 MDTM failed: %s\r\n", platform::ErrorText(error).c_str());
    return reply;
}

}  // namespace

std::string HandleDELE(const CPathContext& context, std::string argument) {
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return kInvalidPath;
    if (!(permissions & AllowDelete)) return kNoPermission;
    if (physical.empty() || ::unlink(physical.c_str()) != 0) return "500 Access denied\r\n";
    return "250 File successfully deleted\r\n";
}

std::string HandleRMD(const CPathContext& context, std::string argument) {
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return kInvalidPath;
    if (!(permissions & AllowDelete)) return kNoPermission;
    if (physical.empty() || ::rmdir(physical.c_str()) != 0) return "500 Access denied\r\n";
    return "250 Directory successfully removed\r\n";
}

std::string HandleMKD(const CPathContext& context, std::string argument) {
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return kInvalidPath;
    if (!(permissions & AllowDirectoryCreation)) return kNoPermission;
    if (physical.empty() || ::mkdir(physical.c_str(), 0755) != 0) return "521 Access denied\r\n";
    return "257 \"" + reply::QuotePath(argument) + "\"directory created\r\n";
}

std::string HandleRNFR(const CPathContext& context, std::string argument, std::string& renameFrom) {
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return kInvalidPath;
    if (!(permissions & AllowRename)) return "550 User does not have permission\r\n";
    renameFrom = physical;
    return "350 Rename from accepted. Waiting for RNTO\r\n";
}

std::string HandleRNTO(const CPathContext& context, std::string argument, std::string& renameFrom) {
    if (renameFrom.empty()) return "400 RNTO requires a valid previous RNFR\r\n";
    std::string source;
    source.swap(renameFrom);  // each RNTO needs its own RNFR, whatever happens
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return kInvalidPath;
    if (!(permissions & AllowRename)) return "550 User does not have permission\r\n";
    if (Exists(physical) && !(permissions & AllowDelete))
        return "500 User requires delete permission to replace the file\r\n";
    if (physical.empty() || ::rename(source.c_str(), physical.c_str()) != 0) return "550 access denied\r\n";
    return "250 file renamed\r\n";
}

std::string HandleSIZE(const CPathContext& context, std::string argument) {
    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return "550 Size failed: Invalid path\r\n";
    if (physical.empty()) return "213 0\r\n";
    struct stat st;
    if (!FindEntry(physical, st)) return "550 Size failed: Invalid path\r\n";
    char reply[64];
    std::snprintf(reply, sizeof(reply), "213 %" PRIu64 "\r\n", static_cast<uint64_t>(st.st_size));
    return reply;
}

std::string HandleMDTM(const CPathContext& context, std::string argument) {
    std::string stamp;
    auto space = argument.find(' ');
    if (space != std::string::npos && IsTimeStamp(argument.substr(0, space))) {
        stamp = argument.substr(0, space);
        argument = argument.substr(space + 1);
    }
    const bool setting = !stamp.empty();

    std::string physical;
    uint32_t permissions = 0;
    if (!ResolvePath(context, argument, physical, permissions)) return "550 MDTM failed: Invalid path\r\n";
    if (physical.empty())
        return setting ? "553 Setting the date/time on the root not allowed\r\n" : "213 19790101000000\r\n";
    struct stat st;
    if (::stat(physical.c_str(), &st) != 0) return "550 MDTM failed: Invalid path\r\n";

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
        if ((usesUTC ? ::gmtime_r(&when, &tm) : ::localtime_r(&when, &tm)) == nullptr)
            return "550 MDTM failed: Unable to retrieve date/time\r\n";
        char reply[128];
        std::snprintf(reply, sizeof(reply), "213 %04u%02u%02u%02u%02u%02u\r\n", tm.tm_year + 1900u, tm.tm_mon + 1u,
                      static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                      static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
        return reply;
    }

    time_t when;
    if (!StampToTime(stamp, usesUTC != 0, when)) return MdtmFailure(EINVAL);
    // There is no settable creation time here: the modification and access
    // times are what the two settings choose; the other stays as it is.
    struct timespec times[2];
    times[0].tv_sec = when;
    times[0].tv_nsec = setAccess ? 0 : UTIME_OMIT;
    times[1].tv_sec = when;
    times[1].tv_nsec = setModify ? 0 : UTIME_OMIT;
    if (::utimensat(AT_FDCWD, physical.c_str(), times, 0) != 0) return MdtmFailure(errno);
    return "213 Date/Time set\r\n";
}

std::string HandleSITE(const CPathContext& context, const std::string& userName, bool systemAccount,
                       const std::string& argument) {
    std::vector<std::string> words = Words(argument);
    if (words.size() >= 3 && EqualsIgnoringCase(words[0], "pswd")) {
        if (systemAccount) return "421 Password not changed\r\n";
        ProfilesLock lock;
        UserProfile profile;
        if (!CProfiles::GetInstance().ValidatePassword(userName, words[1], profile))
            return "421 Password not changed\r\n";
        profile.SetPassword(words[2]);
        CProfiles::GetInstance().AddProfile(profile);
        return "200 Password changed\r\n";
    }
    if (words.size() >= 3 && EqualsIgnoringCase(words[0], "chmod")) {
        const std::string& mode = words[1];
        if (mode.size() < 3) return "421 Permissions not changed\r\n";
        std::string path = words[2];
        std::string physical;
        uint32_t permissions = 0;
        if (!ResolvePath(context, path, physical, permissions) || physical.empty())
            return "421 Permissions not changed\r\n";
        // SECURITY: changing a file's mode is changing the file; a client
        // that may not upload here may not do it. Only the permission bits
        // are taken: set-id and sticky bits are never set from outside.
        if (!(permissions & AllowUpload)) return "421 Permissions not changed\r\n";
        mode_t bits = 0;
        if (mode.size() > 3 && mode.find_first_not_of("01234567") == std::string::npos) {
            bits = static_cast<mode_t>(std::stoul(mode, nullptr, 8)) & 0777;
        } else {
            for (int i = 0; i < 3; ++i) {
                char c = mode[i];
                bits = (bits << 3) | static_cast<mode_t>(c >= '0' && c <= '7' ? c - '0' : 0);
            }
        }
        if (::chmod(physical.c_str(), bits) != 0) return "421 Permissions not changed\r\n";
        return "200 Permissions changed\r\n";
    }
    return "502 Unknown site command\r\n";
}

bool CreateUniqueFile(const std::string& folder, std::string& path) {
    static std::mutex lock;
    static std::mt19937 generator{std::random_device{}()};
    uint32_t start;
    {
        std::lock_guard<std::mutex> guard(lock);
        start = generator();
    }
    // Every one of the 65536 names is tried at most once, starting at a
    // random one; O_EXCL makes the choice safe against other creators.
    for (uint32_t i = 0; i < 0x10000; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "unq%04X.TMP", static_cast<unsigned>((start + i) & 0xFFFF));
        std::string candidate = platform::JoinPath(folder, name);
        int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            path = candidate;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

}  // namespace filecommands
