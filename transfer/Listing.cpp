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

// Eight bytes of a name from `from` on as a number that orders as they do
// in byte order; past its end a name is filled with zero bytes, which no
// name holds.
uint64_t SortKey(const char* name, size_t length, size_t from) {
    uint64_t key = 0;
    for (size_t i = from; i < from + 8; ++i)
        key = (key << 8) | (i < length ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

// The decimal digits of a number, written from the end of a small buffer.
class CDecimal {
public:
    explicit CDecimal(unsigned long long value) {
        do {
            m_digits[sizeof(m_digits) - 1 - m_length++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
    }
    const char* Text() const { return m_digits + sizeof(m_digits) - m_length; }
    size_t Length() const { return m_length; }

private:
    char m_digits[24];
    size_t m_length = 0;
};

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
        CDecimal number(value);
        for (size_t i = number.Length(); i < width; ++i) Char(fill);
        Text(number.Text(), number.Length());
    }

    size_t Length() const { return m_used; }

private:
    char* m_out;
    size_t m_room;
    size_t m_used = 0;
};

// The same for a line known to fit: no bounds to check, terminated once at
// the end.
class CFittingLineWriter {
public:
    explicit CFittingLineWriter(char* out) : m_start(out), m_end(out) {}
    void Text(const char* text, size_t length) {
        std::memcpy(m_end, text, length);
        m_end += length;
    }
    void Char(char c) { *m_end++ = c; }
    void Padded(const char* text, size_t width) {
        const size_t length = strnlen(text, width);
        Text(text, length);
        std::memset(m_end, ' ', width - length);
        m_end += width - length;
    }
    void Number(unsigned long long value, size_t width, char fill) {
        CDecimal number(value);
        if (number.Length() < width) {
            std::memset(m_end, fill, width - number.Length());
            m_end += width - number.Length();
        }
        Text(number.Text(), number.Length());
    }
    size_t Length() {
        *m_end = '\0';
        return static_cast<size_t>(m_end - m_start);
    }

private:
    char* m_start;
    char* m_end;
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

bool CFileFind::DescribeEntry(const char* name, size_t length, FileFindData& entry, int& error) const {
    const int dir = m_dir ? ::dirfd(m_dir.get()) : -1;
    if (dir < 0) return Describe(m_directoryPath.Child(std::string(name, length)), std::string(name, length), entry, error);
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
        return false;
    }
    DescribeEntry(name, length, st, entry);
    error = 0;
    return true;
}

void CFileFind::DescribeEntry(const char* name, size_t length, struct stat& st, FileFindData& entry) const {
    if (S_ISLNK(st.st_mode)) {
        // A link shows what it leads to, as long as that lies inside the
        // root (anywhere, when links are not confined); otherwise it is
        // listed as the link it is and not followed.
        struct stat target;
        if (m_directoryPath.confined) {
            platform::CRootedEntry found;
            if (found.Resolve(m_directoryPath.Child(std::string(name, length)), true) && found.Stat(target) &&
                !S_ISLNK(target.st_mode))
                st = target;
        } else if (::fstatat(::dirfd(m_dir.get()), name, &target, 0) == 0) {
            st = target;
        }
    }
    // Assigned in place: the entry handed out for every name of a large
    // folder keeps its storage.
    entry.name.assign(name, length);
    entry.sourcePath.assign(m_prefix).append(name, length);
    FillStatus(st, entry);
}

void CFileFind::LookUpChunk(size_t chunk) {
    const int dir = ::dirfd(m_dir.get());
    const size_t end = std::min(m_names.size(), (chunk + 1) * kChunkNames);
    for (size_t i = chunk * kChunkNames; i < end; ++i) {
        NameStatus& status = m_status[i];
        status.error =
            ::fstatat(dir, m_nameText.data() + m_names[i].offset, &status.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
    m_chunks[chunk].store(kChunkDone, std::memory_order_release);
    m_chunks[chunk].notify_all();
}

bool CFileFind::TakeChunk(size_t chunk) {
    uint8_t open = kChunkOpen;
    return m_chunks[chunk].compare_exchange_strong(open, kChunkTaken, std::memory_order_acq_rel);
}

void CFileFind::StartHelper() {
    m_chunkCount = (m_names.size() + kChunkNames - 1) / kChunkNames;
    m_status.resize(m_names.size());
    m_chunks = std::make_unique<std::atomic<uint8_t>[]>(m_chunkCount);
    for (size_t i = 0; i < m_chunkCount; ++i) m_chunks[i].store(kChunkOpen, std::memory_order_relaxed);
    m_farChunk = m_chunkCount;
    m_stop.store(false, std::memory_order_relaxed);
    try {
        // The helper walks from the second chunk on; the caller takes the
        // first, and the last ones while the helper is busy with the chunk
        // it needs.
        // A new thread starts with its creator's credentials, the per-thread
        // file identity included: the helper looks names up as the session
        // that lists (a system account's) would, and sees no more than it
        // may (a folder it can read but not search).
        m_helper = std::thread([this] {
            for (size_t chunk = 1; chunk < m_chunkCount && !m_stop.load(std::memory_order_relaxed); ++chunk)
                if (TakeChunk(chunk)) LookUpChunk(chunk);
        });
    } catch (const std::exception& e) {
        // Without a thread the caller looks every chunk up itself.
        VLOG_DEBUG("User", "Listing without a helper thread: " << e.what());
    }
}

void CFileFind::StopHelper() {
    m_stop.store(true, std::memory_order_relaxed);
    if (m_helper.joinable()) m_helper.join();
    m_chunks.reset();
    m_chunkCount = 0;
    m_status.clear();
}

const CFileFind::NameStatus& CFileFind::StatusOf(size_t index) {
    const size_t chunk = index / kChunkNames;
    for (;;) {
        const uint8_t state = m_chunks[chunk].load(std::memory_order_acquire);
        if (state == kChunkDone) break;
        if (state == kChunkOpen) {
            if (TakeChunk(chunk)) LookUpChunk(chunk);
            continue;
        }
        // The helper has it: look up one from the far end meanwhile, or
        // wait when none is left.
        bool tookFar = false;
        while (m_farChunk > chunk + 1 && !tookFar) {
            const size_t far = --m_farChunk;
            if (TakeChunk(far)) {
                LookUpChunk(far);
                tookFar = true;
            }
        }
        if (!tookFar) m_chunks[chunk].wait(kChunkTaken, std::memory_order_acquire);
    }
    return m_status[index];
}

void CFileFind::Close() {
    StopHelper();
    m_dir.reset();
    m_directory.clear();
    m_prefix.clear();
    m_directoryPath = platform::CRootedPath{};
    m_nameText.clear();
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
    m_prefix = m_directory;
    if (m_prefix.empty() || m_prefix.back() != '/') m_prefix.push_back('/');
    // The names go into one buffer rather than a string each, and are sorted
    // in byte order (shorter first where one begins the other).
    const bool everything = namePattern == "*" || namePattern == "*.*";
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
        if (!everything && !Matches(namePattern.c_str(), item->d_name)) continue;
        const size_t length = std::strlen(item->d_name);
        m_names.push_back({SortKey(item->d_name, length, 0), SortKey(item->d_name, length, 8),
                           static_cast<uint32_t>(m_nameText.size()), static_cast<uint32_t>(length)});
        m_nameText.append(item->d_name, length + 1);
    }
    const char* names = m_nameText.data();
    std::sort(m_names.begin(), m_names.end(), [names](const SortedName& a, const SortedName& b) {
        if (a.head != b.head) return a.head < b.head;
        if (a.next != b.next) return a.next < b.next;
        // Both names have the same first sixteen bytes, or one is those
        // bytes or fewer and the other begins with it.
        const uint32_t shorter = std::min(a.length, b.length);
        if (shorter > 16) {
            const int order = std::memcmp(names + a.offset + 16, names + b.offset + 16, shorter - 16);
            if (order != 0) return order < 0;
        }
        return a.length < b.length;
    });
    if (m_names.size() >= kHelpedNames) StartHelper();
    if (FindNext(entry)) return true;
    error = ENOENT;
    return false;
}

bool CFileFind::FindNext(FileFindData& entry) {
    while (m_next < m_names.size()) {
        const size_t index = m_next++;
        const SortedName& name = m_names[index];
        const char* text = m_nameText.data() + name.offset;
        if (m_chunks) {
            const NameStatus& status = StatusOf(index);
            if (status.error != 0) continue;
            struct stat st = status.st;  // a link's is replaced by its target's
            DescribeEntry(text, name.length, st, entry);
            return true;
        }
        int error = 0;
        if (DescribeEntry(text, name.length, entry, error)) return true;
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

namespace {

// The UTC calendar time of `when`: worked out directly for the years 1 to
// 9999 (days to a civil date in the proleptic Gregorian calendar, as the C
// library does), by the C library outside them.
bool UtcCalendarOf(int64_t when, struct tm& stamp) {
    constexpr int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00
    constexpr int64_t kEnd = 253402300800;    // 10000-01-01 00:00:00
    if (when < kFirst || when >= kEnd) {
        const time_t t = static_cast<time_t>(when);
        return gmtime_r(&t, &stamp) != nullptr;
    }
    int64_t days = when / 86400;
    int64_t seconds = when % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const int64_t shifted = days + 719468;  // days since 0000-03-01
    const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const int64_t dayOfEra = shifted - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    stamp = {};
    stamp.tm_year = static_cast<int>(year - 1900);
    stamp.tm_mon = static_cast<int>(month - 1);
    stamp.tm_mday = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    stamp.tm_hour = static_cast<int>(seconds / 3600);
    stamp.tm_min = static_cast<int>(seconds / 60 % 60);
    stamp.tm_sec = static_cast<int>(seconds % 60);
    return true;
}

// Writes the lines of one listing. What every line shares - the flags, the
// settings, the clock, the owner names met so far and the date column of the
// last modification time met - is worked out once: the entries of a folder
// filled at one time share their second, and pay for one calendar
// conversion.
class CListingLines {
public:
    CListingLines(uint32_t flags, int useUtc, int lookUpOwner, const struct tm& now, COwnerNames* owners)
        : m_flags(flags), m_useUtc(useUtc), m_lookUpOwner(lookUpOwner), m_now(now), m_owners(owners) {}

    // The line of `entry` into `out`, cut and terminated as snprintf would
    // (at most size - 1 bytes), with its length in `length`. False when the
    // entry gets no line.
    bool Write(const std::string& directory, const FileFindData& entry, uint32_t permissions, char* out,
               size_t size, size_t& length);

private:
    // The bytes of a long line besides the name, at most: mode, link count,
    // owner, group, size, date ("Mon dd  yyyy" with a year of ten digits),
    // blanks, line end and the terminating NUL.
    static constexpr size_t kLongColumns = 10 + 5 + 8 + 1 + 5 + 1 + 20 + 1 + 18 + 1 + 2 + 1;

    // Makes `m_date` the date column of `when`; false (logged) when the
    // time has no calendar date.
    bool DateColumn(int64_t when);
    template <class Writer>
    void Long(Writer& line, const char* mode, const char* owner, const char* group, unsigned long long bytes,
              const std::string& name) const {
        // "%s   1 %-8.8s %-5.5s %11llu %s %s\r\n" (mode, owner, group,
        // size, "Mon dd hh:mm" or "Mon dd  yyyy", name).
        line.Text(mode, 10);
        line.Text("   1 ", 5);
        line.Padded(owner, 8);
        line.Char(' ');
        line.Padded(group, 5);
        line.Char(' ');
        line.Number(bytes, 11, ' ');
        line.Char(' ');
        line.Text(m_date, m_dateLength);
        line.Char(' ');
        line.Text(name.c_str(), std::strlen(name.c_str()));
        line.Text("\r\n", 2);
    }

    const uint32_t m_flags;
    const int m_useUtc;
    const int m_lookUpOwner;
    const struct tm m_now;
    COwnerNames* const m_owners;
    bool m_haveDate = false;
    int64_t m_dateOf = 0;
    char m_date[32] = {};
    size_t m_dateLength = 0;
};

bool CListingLines::DateColumn(int64_t when) {
    if (m_haveDate && when == m_dateOf) return true;
    struct tm stamp {};
    const time_t t = static_cast<time_t>(when);
    if (!(m_useUtc ? UtcCalendarOf(when, stamp) : localtime_r(&t, &stamp) != nullptr)) {
        VLOG_ERROR("User", "FileTimeToSystemTime error sending a directory content: " << platform::ErrorText(errno));
        return false;
    }
    // The age compares calendar fields; "now" is always UTC. Below a year
    // (the future included) the time is shown, otherwise the year.
    const double age = (m_now.tm_year - stamp.tm_year) + (m_now.tm_mon - stamp.tm_mon) / 12.0 +
                       (m_now.tm_mday - stamp.tm_mday) / 365.0;
    CFittingLineWriter column(m_date);
    column.Text(kMonths[stamp.tm_mon], 3);
    column.Char(' ');
    column.Number(static_cast<unsigned>(stamp.tm_mday), 2, '0');
    column.Char(' ');
    if (age < 1.0) {
        column.Number(static_cast<unsigned>(stamp.tm_hour), 2, '0');
        column.Char(':');
        column.Number(static_cast<unsigned>(stamp.tm_min), 2, '0');
    } else {
        column.Char(' ');
        column.Number(static_cast<unsigned>(stamp.tm_year + 1900), 1, '0');
    }
    m_dateLength = column.Length();
    m_dateOf = when;
    m_haveDate = true;
    return true;
}

bool CListingLines::Write(const std::string& directory, const FileFindData& entry, uint32_t permissions, char* out,
                          size_t size, size_t& length) {
    length = 0;
    const bool dots = entry.name == "." || entry.name == "..";
    const bool hidden = !dots && !entry.name.empty() && entry.name[0] == '.';
    if (hidden && !(permissions & AllowDisplayHidden)) return false;

    if (m_flags & LIST_LONG) {
        char mode[11];
        ModeText(entry, mode);
        if (!DateColumn(entry.lastWrite)) return false;

        const char* owner = "user";
        const char* group = "group";
        std::string ownerName, groupName;
        if (m_lookUpOwner && entry.mode != 0 && m_owners) {
            owner = m_owners->User(entry.uid).c_str();
            group = m_owners->Group(entry.gid).c_str();
        } else if (m_lookUpOwner && entry.mode != 0) {
            platform::UserNameFromId(static_cast<uid_t>(entry.uid), ownerName);
            platform::GroupNameFromId(static_cast<gid_t>(entry.gid), groupName);
            owner = ownerName.c_str();
            group = groupName.c_str();
        } else if (m_lookUpOwner) {
            std::string lookup = entry.sourcePath;
            if (lookup.empty()) {
                std::string base = directory;
                if (HasWildcard(base)) base = DirectoryPart(base);
                lookup = JoinEntry(base, entry.name);
            }
            char ownerText[64], groupText[64];
            CDataConnection::GetOwnerGroupFromFile(lookup.c_str(), ownerText, sizeof(ownerText), groupText,
                                                   sizeof(groupText));
            ownerName = ownerText;
            groupName = groupText;
            owner = ownerName.c_str();
            group = groupName.c_str();
        }

        unsigned long long bytes = 0;
        if (entry.directory) {
            if ((m_flags & LIST_NO_DOTS) && dots) return false;
        } else {
            if (m_flags & LIST_DIRS_ONLY) return false;
            bytes = entry.size;
        }
        if (entry.name.size() + kLongColumns <= size) {
            CFittingLineWriter line(out);
            Long(line, mode, owner, group, bytes, entry.name);
            length = line.Length();
        } else {
            CLineWriter line(out, size);
            Long(line, mode, owner, group, bytes, entry.name);
            length = line.Length();
        }
        return true;
    }

    if (m_flags & LIST_DIRS_ONLY) {
        if (!entry.directory) return false;
        if ((m_flags & LIST_NO_DOTS) && dots) return false;
    } else if ((m_flags & LIST_NO_DOTS) && dots) {
        return false;
    }
    // "%s\r\n"
    CLineWriter line(out, size);
    line.Text(entry.name.c_str(), std::strlen(entry.name.c_str()));
    line.Text("\r\n", 2);
    length = line.Length();
    return true;
}

}  // namespace

bool CDataConnection::FormatFileData(const std::string& directory, const FileFindData& entry, uint32_t flags,
                                     uint32_t permissions, int useUtc, int lookUpOwner, const struct tm& now,
                                     char* out, size_t size, COwnerNames* owners) {
    CListingLines lines(flags, useUtc, lookUpOwner, now, owners);
    size_t length = 0;
    return lines.Write(directory, entry, permissions, out, size, length);
}

// --- Sending ---------------------------------------------------------------

bool CDataConnection::SendListingBlock(const char* block, size_t size, bool finish, DeflateStream& compressor,
                                       std::vector<unsigned char>& output) {
    if (m_listingCapture) {
        m_listingCapture->append(block, size);
        return true;
    }
    bool sent;
    if (m_owner->GetTransferMode() == kTransferModeZ) {
        output.resize(DeflateStream::OutputBound(size));
        sent = compressor.Compress(block, size, output, m_owner->GetCompressionLevel(), finish) >= 0 &&
               SendAll(output.data(), static_cast<int>(output.size()), ShutdownEvent(), WaitWatch());
    } else {
        sent = SendAll(block, static_cast<int>(size), ShutdownEvent(), WaitWatch());
    }
    if (!sent) VLOG_ERROR("User", "Unable to send directory listing");
    else if (CConnectionActivity* activity = m_owner->GetActivity()) activity->Advance(size);
    return sent;
}

namespace {

// Collects listing lines into blocks of less than kListingSendSize bytes and
// sends each full block: a long listing costs one send (and, under MODE Z,
// one flush of the stream) per block, not per line or per page. Lines are
// written straight into the block (Line, then Commit). After a failed send
// nothing more is sent: the stream is broken.
class CListingBlocks {
public:
    using Sender = std::function<bool(const char* block, size_t size, bool finish)>;
    explicit CListingBlocks(Sender sender)
        : m_sender(std::move(sender)),
          m_block(CDataConnection::kListingSendSize + CDataConnection::kListingLineSize) {}
    // Room for the next line: kListingLineSize bytes.
    char* Line() { return m_block.data() + m_used; }
    // Takes the `length` bytes written at Line(); false once sending has
    // failed.
    bool Commit(size_t length) {
        if (m_used + length < CDataConnection::kListingSendSize) {
            m_used += length;
            return true;
        }
        // The block is full without this line: it goes, the line begins
        // the next.
        if (m_used != 0 && !m_sender(m_block.data(), m_used, false)) return m_ok = false;
        std::memmove(m_block.data(), m_block.data() + m_used, length);
        m_used = length;
        return true;
    }
    bool Add(const char* line, size_t length) {
        if (m_used + length > m_block.size()) m_block.resize(m_used + length);
        std::memcpy(Line(), line, length);
        return Commit(length);
    }
    bool Finish() {
        if (m_ok && m_used != 0) m_ok = m_sender(m_block.data(), m_used, true);
        return m_ok;
    }

private:
    Sender m_sender;
    std::vector<char> m_block;
    size_t m_used = 0;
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
        CListingBlocks blocks([&](const char* block, size_t size, bool finish) {
            return SendListingBlock(block, size, finish, compressor, output);
        });
        // Owner and group names are looked up once per listing.
        COwnerNames owners;
        CListingLines lines(flags, useUtc, lookUpOwner, now, &owners);
        do {
            size_t length = 0;
            if (lines.Write(directory, entry, permissions, blocks.Line(), kListingLineSize, length) &&
                !blocks.Commit(length))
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
        CListingBlocks blocks([&](const char* block, size_t size, bool finish) {
            return SendListingBlock(block, size, finish, compressor, output);
        });
        COwnerNames owners;
        CListingLines lines(flags, useUtc, lookUpOwner, now, &owners);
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
            size_t length = 0;
            if (lines.Write(root.Path, entry, root.Permissions, blocks.Line(), kListingLineSize, length)) {
                if (!blocks.Commit(length)) return 0;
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
        CListingBlocks blocks([&](const char* block, size_t size, bool finish) {
            return SendListingBlock(block, size, finish, compressor, output);
        });
        for (std::string line; next(line); line.clear())
            if (!blocks.Add(line.c_str(), std::strlen(line.c_str()))) return 0;
        return blocks.Finish() ? 1 : 0;
    } catch (const std::exception& e) {
        VLOG_ERROR("User", "Unexpected exception in SendLines: " << e.what());
        return 0;
    }
}
