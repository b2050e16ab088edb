// Directory listings of CDataConnection, and the directory search behind them.
#include "transfer/Listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/ConnectionActivity.h"
#include "core/Settings.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RootedPath.h"
#include "platform/SystemAccounts.h"
#include "platform/Time.h"
#include "transfer/Compressor.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool HasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory part of a path ("/" for an entry of the root, "." for a
// bare name).
std::string DirectoryPart(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string JoinEntry(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

bool Matches(const char* pattern, const char* name) {
    // Greedy matching with one back-tracking point for the last '*'.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '?' || (*pattern != '*' && *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

// Writes a line into a fixed buffer as snprintf would: at most size - 1
// bytes, always terminated, the rest cut off.
class CLineWriter {
public:
    CLineWriter(char* out, size_t size) : m_out(out), m_room(size ? size - 1 : 0) {
        if (size) *m_out = '\0';
        else m_out = nullptr;
    }
    void Text(const char* text, size_t length) {
        if (!m_out) return;
        const size_t n = std::min(length, m_room - m_used);
        std::memcpy(m_out + m_used, text, n);
        m_used += n;
        m_out[m_used] = '\0';
    }
    void Char(char c) { Text(&c, 1); }
    // "%-W.Ws": cut to `width` bytes, filled with blanks up to it.
    void Padded(const char* text, size_t width) {
        const size_t length = strnlen(text, width);
        Text(text, length);
        for (size_t i = length; i < width; ++i) Char(' ');
    }
    // "%Wllu" (fill ' ') or "%0Wu" (fill '0'): at least `width` characters.
    void Number(unsigned long long value, size_t width, char fill) {
        char digits[24];
        size_t n = 0;
        do {
            digits[sizeof(digits) - 1 - n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (size_t i = n; i < width; ++i) Char(fill);
        Text(digits + sizeof(digits) - n, n);
    }

private:
    char* m_out;
    size_t m_room;
    size_t m_used = 0;
};

}  // namespace

// --- CFileFind -------------------------------------------------------------

bool CFileFind::NameMatches(const std::string& pattern, const std::string& name) {
    if (pattern == "*" || pattern == "*.*") return true;
    return Matches(pattern.c_str(), name.c_str());
}

namespace {

// Describes the entry from its status. The strings are assigned in place, so
// that an entry reused for every line of a listing keeps its storage.
void FillStatus(const struct stat& st, FileFindData& entry) {
    entry.directory = S_ISDIR(st.st_mode);
    entry.readOnly = (st.st_mode & S_IWUSR) == 0;
    entry.mode = static_cast<uint32_t>(st.st_mode);
    entry.uid = static_cast<uint32_t>(st.st_uid);
    entry.gid = static_cast<uint32_t>(st.st_gid);
    entry.size = entry.directory ? 0 : static_cast<uint64_t>(st.st_size);
    entry.lastWrite = static_cast<int64_t>(st.st_mtime);
    entry.lastWriteNanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    entry.device = static_cast<uint64_t>(st.st_dev);
    entry.inode = static_cast<uint64_t>(st.st_ino);
}

void Fill(const struct stat& st, const std::string& path, const std::string& name, FileFindData& entry) {
    entry.name.assign(name);
    entry.sourcePath.assign(path);
    FillStatus(st, entry);
}

// The ten characters of a long line's mode: the type ('d', 'l' or '-') and
// the owner's, group's and others' read, write and execute bits (with the
// set-id and sticky bits as `s`/`S` and `t`/`T`). An entry not described
// from the disk shows what it says of itself.
void ModeText(const FileFindData& entry, char text[11]) {
    uint32_t mode = entry.mode;
    if (mode == 0) mode = (entry.directory ? S_IFDIR | 0755u : S_IFREG | 0644u) & ~(entry.readOnly ? 0222u : 0u);
    text[0] = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
    const char* const letters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) text[1 + i] = (mode & (0400u >> i)) ? letters[i] : '-';
    auto special = [&](int position, uint32_t bit, char set) {
        if (!(mode & bit)) return;
        text[position] = text[position] == 'x' ? set : static_cast<char>(set - 'a' + 'A');
    };
    special(3, S_ISUID, 's');
    special(6, S_ISGID, 's');
    special(9, S_ISVTX, 't');
    text[10] = '\0';
}

}  // namespace

bool CFileFind::Describe(const std::string& path, const std::string& name, FileFindData& entry, int& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &st) != 0) {
        error = errno;
        return false;
    }
    Fill(st, path, name, entry);
    error = 0;
    return true;
}

bool CFileFind::Describe(const platform::CRootedPath& path, const std::string& name, FileFindData& entry,
                         int& error) {
    platform::CRootedEntry found;
    struct stat st;
    // A link that leads out of the root or nowhere is described itself.
    if (!(found.Resolve(path, true) && found.Stat(st)) && !(found.Resolve(path, false) && found.Stat(st))) {
        error = errno;
        return false;
    }
    Fill(st, path.Full(), name, entry);
    error = 0;
    return true;
}

bool CFileFind::DescribeEntry(const std::string& name, FileFindData& entry, int& error) const {
    const int dir = m_dir ? ::dirfd(m_dir.get()) : -1;
    if (dir < 0) return Describe(m_directoryPath.Child(name), name, entry, error);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        // A link shows what it leads to, as long as that lies inside the
        // root (anywhere, when links are not confined); otherwise it is
        // listed as the link it is and not followed.
        struct stat target;
        if (m_directoryPath.confined) {
            platform::CRootedEntry found;
            if (found.Resolve(m_directoryPath.Child(name), true) && found.Stat(target) && !S_ISLNK(target.st_mode))
                st = target;
        } else if (::fstatat(dir, name.c_str(), &target, 0) == 0) {
            st = target;
        }
    }
    entry.name.assign(name);
    entry.sourcePath.assign(m_directory);
    if (entry.sourcePath.empty() || entry.sourcePath.back() != '/') entry.sourcePath.push_back('/');
    entry.sourcePath.append(name);
    FillStatus(st, entry);
    error = 0;
    return true;
}

void CFileFind::Close() {
    m_dir.reset();
    m_directory.clear();
    m_directoryPath = platform::CRootedPath{};
    m_names.clear();
    m_next = 0;
}

bool CFileFind::FindFirst(const std::string& pattern, FileFindData& entry, int& error) {
    return FindFirst(platform::CRootedPath{std::string(), pattern, false}, entry, error);
}

bool CFileFind::FindFirst(const platform::CRootedPath& pattern, FileFindData& entry, int& error) {
    Close();
    error = ENOENT;
    const std::string& text = pattern.rest;
    if (text.empty() && pattern.root.empty()) return false;

    std::string namePattern;
    m_directoryPath = pattern;
    if (text.empty()) {
        return Describe(pattern, LastComponent(pattern.root), entry, error);
    } else if (text.back() == '/') {
        m_directoryPath.rest = text.substr(0, text.size() - 1);
        if (m_directoryPath.rest.empty() && pattern.root.empty()) m_directoryPath.rest = "/";
        namePattern = "*";
    } else if (HasWildcard(LastComponent(text))) {
        m_directoryPath.rest = DirectoryPart(text);
        if (m_directoryPath.rest == "." && !pattern.root.empty()) m_directoryPath.rest.clear();
        namePattern = LastComponent(text);
    } else {
        std::string name = LastComponent(text);
        if (name.empty()) name = text;
        return Describe(pattern, name, entry, error);
    }
    m_directory = m_directoryPath.Full();

    platform::CRootedEntry folder;
    if (!folder.Resolve(m_directoryPath, true)) {
        error = errno;
        return false;
    }
    const int fd = folder.Open(O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        error = errno;
        return false;
    }
    m_dir.reset(::fdopendir(fd));
    if (!m_dir) {
        error = errno;
        ::close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        dirent* item = ::readdir(m_dir.get());
        if (!item) {
            if (errno != 0) {
                error = errno;
                Close();
                return false;
            }
            break;
        }
        if (NameMatches(namePattern, item->d_name)) m_names.emplace_back(item->d_name);
    }
    std::sort(m_names.begin(), m_names.end());
    if (FindNext(entry)) return true;
    error = ENOENT;
    return false;
}

bool CFileFind::FindNext(FileFindData& entry) {
    while (m_next < m_names.size()) {
        const std::string& name = m_names[m_next++];
        int error = 0;
        if (DescribeEntry(name, entry, error)) return true;
    }
    return false;
}

// --- Parsing and formatting ------------------------------------------------

uint32_t CDataConnection::ParseListingArgument(const std::string& argument, const std::string& defaultPath,
                                               std::string& path) {
    if (argument.empty() || argument[0] != '-') {
        path = argument.empty() ? defaultPath : argument;
        return 0;
    }
    uint32_t flags = 0;
    size_t i = 1;
    for (; i < argument.size() && argument[i] != ' '; ++i) {
        switch (argument[i]) {
        case 'A': flags |= LIST_NO_DOTS; break;
        case 'l':
        case 'L': flags |= LIST_LONG; break;
        case 'a': flags |= LIST_ALL; break;
        case 'd': flags |= LIST_DIRS_ONLY; break;
        default: break;
        }
    }
    path = i < argument.size() ? argument.substr(i + 1) : defaultPath;
    return flags;
}

void CDataConnection::ApplySearchPattern(std::string& path, uint32_t flags) {
    if (path.empty()) return;
    struct stat st;
    // A path that cannot be examined is taken for a directory: the search
    // then reports what is wrong with it.
    const bool directory = ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    const bool dirsOnly = (flags & LIST_DIRS_ONLY) != 0;
    const char* append = path.back() == '/' ? "*" : "/*";
    if (directory && !dirsOnly) {
        if (path.back() == '/' || HasWildcard(LastComponent(path)) || path.find('/') == std::string::npos) return;
        path += append;
    } else if (directory && dirsOnly && !HasWildcard(path)) {
        path += append;
    }
}

void CDataConnection::ApplySearchPattern(platform::CRootedPath& path, uint32_t flags) {
    std::string& rest = path.rest;
    platform::CRootedEntry entry;
    struct stat st;
    // A path that cannot be examined is taken for a directory: the search
    // then reports what is wrong with it.
    const bool directory = !entry.Resolve(path, true) || !entry.Stat(st) || S_ISDIR(st.st_mode);
    if (!directory) return;
    if (!rest.empty() && rest.back() == '/') return;
    if (flags & LIST_DIRS_ONLY) {
        if (HasWildcard(rest)) return;
    } else if (HasWildcard(LastComponent(rest))) {
        return;
    }
    rest += '/';
}

bool CDataConnection::GetOwnerGroupFromFile(const char* path, char* owner, size_t ownerSize, char* group,
                                            size_t groupSize) {
    std::string ownerName = "user";
    std::string groupName = "group";
    bool found = path && platform::FileOwnerGroup(path, ownerName, groupName);
    if (!found) {
        VLOG_DEBUG("User", "Unable to get owner/group information");
        ownerName = "user";
        groupName = "group";
    }
    if (owner && ownerSize) snprintf(owner, ownerSize, "%s", ownerName.c_str());
    if (group && groupSize) snprintf(group, groupSize, "%s", groupName.c_str());
    return found;
}

const std::string& COwnerNames::User(uint32_t uid) {
    auto found = m_users.find(uid);
    if (found != m_users.end()) return found->second;
    std::string name;
    platform::UserNameFromId(static_cast<uid_t>(uid), name);
    return m_users.emplace(uid, std::move(name)).first->second;
}

const std::string& COwnerNames::Group(uint32_t gid) {
    auto found = m_groups.find(gid);
    if (found != m_groups.end()) return found->second;
    std::string name;
    platform::GroupNameFromId(static_cast<gid_t>(gid), name);
    return m_groups.emplace(gid, std::move(name)).first->second;
}

bool CDataConnection::FormatFileData(const std::string& directory, const FileFindData& entry, uint32_t flags,
                                     uint32_t permissions, int useUtc, int lookUpOwner, const struct tm& now,
                                     char* out, size_t size, COwnerNames* owners) {
    const bool dots = entry.name == "." || entry.name == "..";
    const bool hidden = !dots && !entry.name.empty() && entry.name[0] == '.';
    if (hidden && !(permissions & AllowDisplayHidden)) return false;

    if (flags & LIST_LONG) {
        char mode[11];
        ModeText(entry, mode);

        const time_t when = static_cast<time_t>(entry.lastWrite);
        struct tm stamp {};
        if (!(useUtc ? gmtime_r(&when, &stamp) : localtime_r(&when, &stamp))) {
            VLOG_ERROR("User", "FileTimeToSystemTime error sending a directory content: " << platform::ErrorText(errno));
            return false;
        }

        char owner[64] = "user";
        char group[64] = "group";
        if (lookUpOwner && entry.mode != 0 && owners) {
            snprintf(owner, sizeof(owner), "%s", owners->User(entry.uid).c_str());
            snprintf(group, sizeof(group), "%s", owners->Group(entry.gid).c_str());
        } else if (lookUpOwner && entry.mode != 0) {
            std::string ownerName, groupName;
            platform::UserNameFromId(static_cast<uid_t>(entry.uid), ownerName);
            platform::GroupNameFromId(static_cast<gid_t>(entry.gid), groupName);
            snprintf(owner, sizeof(owner), "%s", ownerName.c_str());
            snprintf(group, sizeof(group), "%s", groupName.c_str());
        } else if (lookUpOwner) {
            std::string lookup = entry.sourcePath;
            if (lookup.empty()) {
                std::string base = directory;
                if (HasWildcard(base)) base = DirectoryPart(base);
                lookup = JoinEntry(base, entry.name);
            }
            GetOwnerGroupFromFile(lookup.c_str(), owner, sizeof(owner), group, sizeof(group));
        }

        // The age compares calendar fields; "now" is always UTC.
        const double age = (now.tm_year - stamp.tm_year) + (now.tm_mon - stamp.tm_mon) / 12.0 +
                           (now.tm_mday - stamp.tm_mday) / 365.0;

        unsigned long long bytes = 0;
        if (entry.directory) {
            if ((flags & LIST_NO_DOTS) && dots) return false;
        } else {
            if (flags & LIST_DIRS_ONLY) return false;
            bytes = entry.size;
        }
        // "%s   1 %-8.8s %-5.5s %11llu %s %02u %s %s\r\n" (mode, owner,
        // group, size, month, day, "hh:mm" or " yyyy", name), written
        // field by field: the line of every entry of a large folder goes
        // through here.
        CLineWriter line(out, size);
        line.Text(mode, 10);
        line.Text("   1 ", 5);
        line.Padded(owner, 8);
        line.Char(' ');
        line.Padded(group, 5);
        line.Char(' ');
        line.Number(bytes, 11, ' ');
        line.Char(' ');
        line.Text(kMonths[stamp.tm_mon], 3);
        line.Char(' ');
        line.Number(static_cast<unsigned>(stamp.tm_mday), 2, '0');
        line.Char(' ');
        if (age < 1.0) {
            line.Number(static_cast<unsigned>(stamp.tm_hour), 2, '0');
            line.Char(':');
            line.Number(static_cast<unsigned>(stamp.tm_min), 2, '0');
        } else {
            line.Char(' ');
            line.Number(static_cast<unsigned>(stamp.tm_year + 1900), 1, '0');
        }
        line.Char(' ');
        line.Text(entry.name.c_str(), std::strlen(entry.name.c_str()));
        line.Text("\r\n", 2);
        return true;
    }

    if (flags & LIST_DIRS_ONLY) {
        if (!entry.directory) return false;
        if ((flags & LIST_NO_DOTS) && dots) return false;
    } else if ((flags & LIST_NO_DOTS) && dots) {
        return false;
    }
    snprintf(out, size, "%s\r\n", entry.name.c_str());
    return true;
}

// --- Sending ---------------------------------------------------------------

bool CDataConnection::SendListingBlock(const std::string& block, bool finish, DeflateStream& compressor,
                                       std::vector<unsigned char>& output) {
    if (m_listingCapture) {
        m_listingCapture->append(block);
        return true;
    }
    bool sent;
    if (m_owner->GetTransferMode() == kTransferModeZ) {
        output.resize(DeflateStream::OutputBound(block.size()));
        sent = compressor.Compress(block.data(), block.size(), output, m_owner->GetCompressionLevel(), finish) >= 0 &&
               SendAll(output.data(), static_cast<int>(output.size()), ShutdownEvent(), WaitWatch());
    } else {
        sent = SendAll(block.data(), static_cast<int>(block.size()), ShutdownEvent(), WaitWatch());
    }
    if (!sent) VLOG_ERROR("User", "Unable to send directory listing");
    else if (CConnectionActivity* activity = m_owner->GetActivity()) activity->Advance(block.size());
    return sent;
}

namespace {

// Collects listing lines into blocks of less than kListingSendSize bytes and
// sends each full block: a long listing costs one send (and, under MODE Z,
// one flush of the stream) per block, not per line or per page. After a
// failed send nothing more is sent: the stream is broken.
class CListingBlocks {
public:
    using Sender = std::function<bool(const std::string& block, bool finish)>;
    explicit CListingBlocks(Sender sender) : m_sender(std::move(sender)) {
        m_block.reserve(CDataConnection::kListingSendSize);
    }
    // False once sending has failed.
    bool Add(const char* line) {
        size_t length = std::strlen(line);
        if (m_block.size() + length < CDataConnection::kListingSendSize) {
            m_block.append(line, length);
        } else {
            if (!m_sender(m_block, false)) return m_ok = false;
            m_block.assign(line, length);
        }
        return true;
    }
    bool Finish() {
        if (m_ok && !m_block.empty()) m_ok = m_sender(m_block, true);
        return m_ok;
    }

private:
    Sender m_sender;
    std::string m_block;
    bool m_ok = true;
};

struct tm UtcCalendar(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm result {};
    gmtime_r(&t, &result);
    return result;
}

}  // namespace

int CDataConnection::SendListing(const std::string& argument, int kind) {
    if (!m_owner) return 0;
    try {
        std::string path;
        uint32_t flags = ParseListingArgument(argument, m_owner->GetCurrentDirectory(), path);
        flags |= kind == 0 ? LIST_LONG : LIST_NO_DOTS;

        const bool top = path == "/";
        if (top && !m_owner->GetSingleRootMode()) return SendRootDirectory(flags);
        std::string physical;
        uint32_t permissions = 0;
        platform::CRootedPath rooted;
        if (!m_owner->ResolvePath(path, physical, permissions, rooted)) return 0;
        // "." or "a/.." at the top of a multi-root tree is the virtual root.
        if (physical.empty()) return SendRootDirectory(flags);
        // The top of single-root mode is listed with no rights at all.
        return SendDirectory(rooted, top ? 0 : permissions, flags);
    } catch (const std::exception& e) {
        VLOG_ERROR("User", "Unexpected exception in SendListing: " << e.what());
        return 0;
    }
}

int CDataConnection::SendDirectory(const platform::CRootedPath& path, uint32_t permissions, uint32_t flags) {
    if (!m_owner) return 0;
    try {
        const int useUtc = GetSettings()->GetListUsesUTC();
        const int lookUpOwner = GetSettings()->GetGetOwnerGroupInfo();
        const struct tm now = UtcCalendar(m_wallClock ? m_wallClock() : platform::NowSeconds());

        const std::string directory = path.Full();
        platform::CRootedPath pattern = path;
        ApplySearchPattern(pattern, flags);
        CFileFind find;
        FileFindData entry;
        int error = 0;
        if (!find.FindFirst(pattern, entry, error)) {
            VLOG_WARN("User", platform::ErrorText(error));
            // A path that a link leads out of the root is refused, as
            // entering it is.
            return error == EXDEV ? 0 : 1;
        }

        DeflateStream compressor;
        std::vector<unsigned char> output(DeflateStream::OutputBound(kListingSendSize));
        CListingBlocks blocks([&](const std::string& block, bool finish) {
            return SendListingBlock(block, finish, compressor, output);
        });
        // Owner and group names are looked up once per listing.
        COwnerNames owners;
        char line[kListingLineSize];
        do {
            if (FormatFileData(directory, entry, flags, permissions, useUtc, lookUpOwner, now, line, sizeof(line),
                               &owners) &&
                !blocks.Add(line))
                return 0;
        } while (find.FindNext(entry));
        return blocks.Finish() ? 1 : 0;
    } catch (...) {
        VLOG_ERROR("User", "Unexpected exception in SendDirectory");
        return 0;
    }
}

int CDataConnection::SendRootDirectory(uint32_t flags) {
    if (!m_owner) return 0;
    try {
        const int useUtc = GetSettings()->GetListUsesUTC();
        const int lookUpOwner = GetSettings()->GetGetOwnerGroupInfo();
        const struct tm now = UtcCalendar(m_wallClock ? m_wallClock() : platform::NowSeconds());

        DeflateStream compressor;
        std::vector<unsigned char> output(DeflateStream::OutputBound(kListingSendSize));
        CListingBlocks blocks([&](const std::string& block, bool finish) {
            return SendListingBlock(block, finish, compressor, output);
        });
        COwnerNames owners;
        char line[kListingLineSize];
        for (const VirtualDirectory& root : m_owner->GetRoots()) {
            FileFindData entry;
            int error = 0;
            if (!CFileFind::Describe(root.Path, root.Name, entry, error)) {
                VLOG_ERROR("User", "Path error sending root directory " << root.Path);
                VLOG_ERROR("User", "Path error description: " << platform::ErrorText(error));
                continue;
            }
            entry.name = root.Name.substr(0, 260);
            errno = 0;
            if (FormatFileData(root.Path, entry, flags, root.Permissions, useUtc, lookUpOwner, now, line,
                               sizeof(line), &owners)) {
                if (!blocks.Add(line)) return 0;
            } else {
                VLOG_ERROR("User", "Error sending a root directory: " << platform::ErrorText(errno));
            }
        }
        return blocks.Finish() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CDataConnection::SendLines(const std::function<bool(std::string& line)>& next) {
    if (!m_owner) return 0;
    try {
        DeflateStream compressor;
        std::vector<unsigned char> output(DeflateStream::OutputBound(kListingSendSize));
        CListingBlocks blocks([&](const std::string& block, bool finish) {
            return SendListingBlock(block, finish, compressor, output);
        });
        for (std::string line; next(line); line.clear())
            if (!blocks.Add(line.c_str())) return 0;
        return blocks.Finish() ? 1 : 0;
    } catch (const std::exception& e) {
        VLOG_ERROR("User", "Unexpected exception in SendLines: " << e.what());
        return 0;
    }
}
