/*
 * Builds and reads the facts of MLST and MLSD lines. kFacts fixes the order in which facts are
 * announced, named and written. FeatureLine and ParseFactSelection work on the same bit set,
 * masked by SupportedFacts. FormatFacts turns one CFactSubject into a "name=value;" sequence.
 * FormatTime and ParseTime convert between Unix time and the 14-digit UTC stamp, with an optional
 * fraction.
 */
#include "ftp/MachineListing.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

#include "accounts/Profiles.h"
#include "platform/SystemAccounts.h"

namespace mlsx {
namespace {

struct FactName {
    Fact fact;
    const char* name;
};

// The offered facts in the order they are announced and written.
constexpr FactName kFacts[] = {
    {FactType, "type"},         {FactSize, "size"},           {FactModify, "modify"},
    {FactPerm, "perm"},         {FactUnique, "unique"},       {FactUnixMode, "unix.mode"},
    {FactUnixOwner, "unix.owner"}, {FactUnixGroup, "unix.group"},
};

// This is an ASCII-only fold, so the result does not depend on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares the text case-insensitively with a lower-case name, and both must end together: "SIZE"
// matches "size", but "siz" and "sizes" do not.
bool SameName(const std::string& text, const char* name) {
    size_t i = 0;
    for (; i < text.size() && name[i]; ++i)
        if (Lower(text[i]) != name[i]) return false;
    return i == text.size() && name[i] == '\0';
}

// A name that the fact grammar can carry as a value: no separators, no
// blanks, no control bytes.
bool FitsValue(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == ';' || c == '=' || c == 0x7F) return false;
    return true;
}

const char* TypeText(EntryKind kind) {
    switch (kind) {
    case EntryKind::Directory: return "dir";
    case EntryKind::CurrentDirectory: return "cdir";
    case EntryKind::ParentDirectory: return "pdir";
    // A symbolic link is reported with an OS-specific type value rather than as a file or
    // directory.
    case EntryKind::Link: return "OS.unix=symlink";
    case EntryKind::File: break;
    }
    return "file";
}

bool IsDirectory(EntryKind kind) {
    return kind == EntryKind::Directory || kind == EntryKind::CurrentDirectory ||
           kind == EntryKind::ParentDirectory;
}

}  // namespace

uint32_t SupportedFacts(bool ownerInfo) {
    uint32_t facts = FactType | FactSize | FactModify | FactPerm | FactUnique | FactUnixMode;
    // Owner and group facts are offered only when ownerInfo is set, both in FEAT and in what a
    // selection may keep.
    if (ownerInfo) facts |= FactUnixOwner | FactUnixGroup;
    return facts;
}

// Each supported fact is followed by ';' and starred when selected. For example, selected
// type|size with ownerInfo false gives " MLST type*;size*;modify;perm;unique;unix.mode;\r\n".
std::string FeatureLine(uint32_t selected, bool ownerInfo) {
    const uint32_t supported = SupportedFacts(ownerInfo);
    std::string line = " MLST ";
    for (const FactName& fact : kFacts) {
        if (!(supported & fact.fact)) continue;
        line += fact.name;
        if (selected & fact.fact) line += '*';
        line += ';';
    }
    return line + "\r\n";
}

// Unknown and empty names are skipped and duplicates are ORed, so "Type;SIZE;foo;" gives
// type|size. An empty list selects nothing.
uint32_t ParseFactSelection(const std::string& list, uint32_t supported) {
    uint32_t facts = 0;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(start, end - start);
        for (const FactName& fact : kFacts)
            if (SameName(name, fact.name)) facts |= fact.fact;
        start = end + 1;
    }
    return facts & supported;
}

// Names always come out in kFacts order, whatever order the bits were chosen in.
std::string FactNames(uint32_t facts) {
    std::string names;
    for (const FactName& fact : kFacts)
        if (facts & fact.fact) names += std::string(fact.name) + ";";
    return names;
}

EntryKind KindOf(const FileFindData& entry) {
    // The directory flag is checked first, so an entry marked as a directory is never reported as
    // a link.
    if (entry.directory) return EntryKind::Directory;
    if (S_ISLNK(entry.mode)) return EntryKind::Link;
    return EntryKind::File;
}

// Letters come out in alphabetical order. Example: a removable file with download and rename
// rights gives "fr". The letters 'a' and 'w' need both upload and delete rights.
std::string PermissionLetters(EntryKind kind, uint32_t permissions, bool removable) {
    const bool download = permissions & AllowDownload;
    const bool upload = permissions & AllowUpload;
    const bool rename = permissions & AllowRename;
    const bool remove = permissions & AllowDelete;
    const bool create = permissions & AllowDirectoryCreation;
    std::string letters;
    if (IsDirectory(kind)) {
        if (upload) letters += 'c';
        if (remove && removable) letters += 'd';
        // A directory always gets 'e' and 'l'. 'p' depends on the delete right only, and does not
        // need removable.
        letters += 'e';
        if (rename && removable) letters += 'f';
        letters += 'l';
        if (create) letters += 'm';
        if (remove) letters += 'p';
        return letters;
    }
    if (kind == EntryKind::Link) {
        // A link that is not followed can only be removed or renamed itself.
        if (remove && removable) letters += 'd';
        if (rename && removable) letters += 'f';
        return letters;
    }
    if (upload && remove) letters += 'a';
    if (remove && removable) letters += 'd';
    if (rename && removable) letters += 'f';
    if (download) letters += 'r';
    if (upload && remove) letters += 'w';
    return letters;
}

std::string FormatFacts(const CFactSubject& subject, uint32_t facts, bool ownerInfo) {
    const FileFindData* entry = subject.entry;
    // What the disk says is known only of an entry described from it.
    const bool described = entry && entry->mode != 0;
    std::string text;
    char value[64];
    if (facts & FactType) text += std::string("type=") + TypeText(subject.kind) + ";";
    // Size is written for plain files only, never for directories or links.
    if ((facts & FactSize) && entry && subject.kind == EntryKind::File) {
        std::snprintf(value, sizeof(value), "size=%" PRIu64 ";", entry->size);
        text += value;
    }
    if ((facts & FactModify) && entry) {
        const std::string stamp = FormatTime(entry->lastWrite, entry->lastWriteNanos);
        // FormatTime gives an empty string for a year outside 0 to 9999, and then the modify fact
        // is left out.
        if (!stamp.empty()) text += "modify=" + stamp + ";";
    }
    if (facts & FactPerm)
        text += "perm=" + PermissionLetters(subject.kind, subject.permissions, subject.removable) + ";";
    if ((facts & FactUnique) && described) {
        // The device and inode are written in hexadecimal, joined by 'U': device 0x803 and inode
        // 0x1a give "unique=803U1a;".
        std::snprintf(value, sizeof(value), "unique=%" PRIx64 "U%" PRIx64 ";", entry->device, entry->inode);
        text += value;
    }
    if ((facts & FactUnixMode) && described) {
        // All twelve permission bits are written, including setuid, setgid and sticky, as four
        // octal digits: 0755 gives "unix.mode=0755;".
        std::snprintf(value, sizeof(value), "unix.mode=%04o;", static_cast<unsigned>(entry->mode & 07777u));
        text += value;
    }
    if (ownerInfo && described && (facts & FactUnixOwner)) {
        std::string name;
        // When the name lookup fails, or the name could break the fact grammar, the numeric id is
        // written instead.
        if (!platform::UserNameFromId(static_cast<uid_t>(entry->uid), name) || !FitsValue(name))
            name = std::to_string(entry->uid);
        text += "unix.owner=" + name + ";";
    }
    if (ownerInfo && described && (facts & FactUnixGroup)) {
        std::string name;
        if (!platform::GroupNameFromId(static_cast<gid_t>(entry->gid), name) || !FitsValue(name))
            name = std::to_string(entry->gid);
        text += "unix.group=" + name + ";";
    }
    return text;
}

std::string FormatTime(int64_t seconds, uint32_t nanos) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm stamp {};
    if (!::gmtime_r(&when, &stamp) || stamp.tm_year + 1900 < 0 || stamp.tm_year + 1900 > 9999) return {};
    char text[32];
    int length = std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02d", stamp.tm_year + 1900,
                               stamp.tm_mon + 1, stamp.tm_mday, stamp.tm_hour, stamp.tm_min, stamp.tm_sec);
    // Milliseconds are truncated: 1500000 ns gives ".001". Zero milliseconds, or nanos of 1e9 or
    // more, add no fraction.
    const unsigned millis = nanos / 1000000u;
    if (millis > 0 && millis < 1000)
        std::snprintf(text + length, sizeof(text) - static_cast<size_t>(length), ".%03u", millis);
    return text;
}

bool ParseTime(const std::string& text, struct timespec& when) {
    if (text.size() < 14) return false;
    for (size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    long nanos = 0;
    if (text.size() > 14) {
        // A fraction of 1 to 9 digits, read as nanoseconds.
        const size_t digits = text.size() - 15;
        if (text[14] != '.' || digits == 0 || digits > 9) return false;
        for (size_t i = 15; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            nanos = nanos * 10 + (text[i] - '0');
        }
        for (size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    // The substrings are all digits and at most four long, so stoi cannot fail here.
    auto field = [&](size_t pos, size_t length) { return std::stoi(text.substr(pos, length)); };
    struct tm stamp {};
    stamp.tm_year = field(0, 4) - 1900;
    stamp.tm_mon = field(4, 2) - 1;
    stamp.tm_mday = field(6, 2);
    stamp.tm_hour = field(8, 2);
    stamp.tm_min = field(10, 2);
    stamp.tm_sec = field(12, 2);
    const struct tm wanted = stamp;
    const time_t seconds = ::timegm(&stamp);
    // timegm folds fields that are out of range into the next ones; such a
    // time is not a valid one. (A leap second, :60, is folded too.)
    if (stamp.tm_year != wanted.tm_year || stamp.tm_mon != wanted.tm_mon || stamp.tm_mday != wanted.tm_mday ||
        stamp.tm_hour != wanted.tm_hour || stamp.tm_min != wanted.tm_min || stamp.tm_sec != wanted.tm_sec)
        return false;
    // Only a stamp that timegm did not normalize reaches this point, so a month of 13 or a day of
    // 31 in a 30-day month returns false.
    when.tv_sec = seconds;
    when.tv_nsec = nanos;
    return true;
}

// A CR or LF anywhere in the name would end the reply line early.
bool NameFitsLine(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

}  // namespace mlsx
