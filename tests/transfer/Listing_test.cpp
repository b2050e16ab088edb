// Directory listings: the LIST/NLST argument, the search pattern, the long
// and short line formats against golden lines with a fixed clock and time
// zone, and whole listings over a loopback data connection (plain and
// MODE Z, the virtual root of multi-root mode, owner names, failures).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/SystemAccounts.h"
#include "support/Sandbox.h"
#include "transfer/Listing.h"
#include "transfer/TransferTestSupport.h"

using namespace transfertest;

namespace {

// Seconds since 1970 of a UTC calendar time.
int64_t Utc(int year, int month, int day, int hour = 0, int minute = 0) {
    // timegm reads the fields as UTC, unlike mktime, so each value stays the same whatever zone a
    // test sets. Unset fields stay zero: seconds are 0 and tm_isdst is 0.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return static_cast<int64_t>(timegm(&t));
}

// Breaks seconds into UTC calendar fields with gmtime_r. FormatFileData receives the listing's
// "now" in this form, independent of TZ.
struct tm Calendar(int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm out {};
    gmtime_r(&t, &out);
    return out;
}

// 2024-06-15 12:00 UTC is the fixed clock for every line format below and the wall clock of
// ListingTest. It is computed during static initialisation, which is sound because timegm ignores
// TZ.
const int64_t kNow = Utc(2024, 6, 15, 12, 0);

// The time zone for the life of the object.
class CTimeZone {
public:
    // The previous value is saved before TZ is overwritten so the destructor can put it back.
    // tzset makes the C library read TZ again, which localtime_r depends on.
    explicit CTimeZone(const std::string& zone) {
        if (const char* old = ::getenv("TZ")) {
            m_had = true;
            m_old = old;
        }
        ::setenv("TZ", zone.c_str(), 1);
        ::tzset();
    }
    // If TZ was unset before, it is removed rather than set to anything, and tzset applies the
    // change.
    ~CTimeZone() {
        if (m_had)
            ::setenv("TZ", m_old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is forbidden: two objects would each restore the zone in their destructors.
    CTimeZone(const CTimeZone&) = delete;
    CTimeZone& operator=(const CTimeZone&) = delete;

private:
    // Tells an unset TZ apart from one that was set, which the destructor needs in order to choose
    // unsetenv.
    bool m_had = false;
    std::string m_old;
};

// Builds an entry without touching the disk. The mode comes from the directory flag, and readOnly
// clears the three write bits. For example, a read-only directory gets 0755 & ~0222 = 0555, which
// the golden line shows as dr-xr-xr-x. Fields not set here keep the defaults of FileFindData.
FileFindData Entry(const std::string& name, bool directory, uint64_t size, int64_t when, bool readOnly = false) {
    FileFindData e;
    e.name = name;
    e.directory = directory;
    e.size = size;
    e.lastWrite = when;
    e.readOnly = readOnly;
    e.mode = (directory ? S_IFDIR | 0755u : S_IFREG | 0644u) & ~(readOnly ? 0222u : 0u);
    return e;
}

// Formats one entry below "/srv" with owner lookup off (the 0 before Calendar), measured against
// kNow. mask is the rights the entry is shown with. "(none)" stands for FormatFileData returning
// false, meaning the entry gets no line.
std::string Format(const FileFindData& entry, uint32_t flags, uint32_t mask = 0, int useUtc = 1) {
    char line[CDataConnection::kListingLineSize];
    std::memset(line, 0, sizeof(line));
    if (!CDataConnection::FormatFileData("/srv", entry, flags, mask, useUtc, 0, Calendar(kNow), line, sizeof(line)))
        return "(none)";
    return line;
}

// Sets both access and modification time. AT_SYMLINK_NOFOLLOW acts on a link itself. A failing
// ASSERT here returns only from SetTime, not from the calling test.
void SetTime(const std::string& path, int64_t seconds) {
    timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

}  // namespace

// --- Arguments and patterns ------------------------------------------------

TEST(ListingArgument, OptionsAndPath) {
    // "/cwd" in the path column means the current directory passed in was chosen, because the
    // argument named no path.
    struct Case {
        const char* argument;
        uint32_t flags;
        const char* path;
    };
    const Case cases[] = {
        {"", 0, "/cwd"},
        {"dir", 0, "dir"},
        {"-la", LIST_LONG | LIST_ALL, "/cwd"},
        {"-al", LIST_LONG | LIST_ALL, "/cwd"},
        {"-L", LIST_LONG, "/cwd"},
        {"-d dir", LIST_DIRS_ONLY, "dir"},
        {"-dA sub/x", LIST_DIRS_ONLY | LIST_NO_DOTS, "sub/x"},
        {"-Ald *.txt", LIST_NO_DOTS | LIST_LONG | LIST_DIRS_ONLY, "*.txt"},
        {"-xyz", 0, "/cwd"},  // unknown letters are ignored
        {"-", 0, "/cwd"},
        {"-l my file", LIST_LONG, "my file"},  // the rest keeps its spaces
        {"-l -a", LIST_LONG, "-a"},            // options end at the first space
    };
    for (const auto& c : cases) {
        // path starts as "unchanged" and every case expects something else, so
        // ParseListingArgument must write the path every time, even for an empty argument.
        std::string path = "unchanged";
        EXPECT_EQ(CDataConnection::ParseListingArgument(c.argument, "/cwd", path), c.flags) << c.argument;
        EXPECT_EQ(path, c.path) << c.argument;
    }
}

TEST(ListingPattern, DirectoriesListTheirEntriesFilesThemselves) {
    CSandbox box;
    box.Write("d/f.txt", "x");
    const std::string d = box.File("d");
    struct Case {
        std::string path;
        uint32_t flags;
        std::string expected;
    };
    const Case cases[] = {
        {"", 0, ""},
        {d, 0, d + "/*"},
        {d + "/", 0, d + "/"},
        {d + "/*.txt", 0, d + "/*.txt"},
        {d + "/f.txt", 0, d + "/f.txt"},
        {d + "/missing", 0, d + "/missing/*"},  // unreadable counts as a directory
        {d, LIST_DIRS_ONLY, d + "/*"},
        {d + "/", LIST_DIRS_ONLY, d + "/*"},
        {d + "/f.txt", LIST_DIRS_ONLY, d + "/f.txt"},
        {d + "/*", LIST_DIRS_ONLY, d + "/*"},
        {"/", 0, "/"},
    };
    // ApplySearchPattern rewrites the path in place. The sandbox folder is real, so each case
    // depends on what the disk says about it.
    for (const auto& c : cases) {
        std::string path = c.path;
        CDataConnection::ApplySearchPattern(path, c.flags);
        EXPECT_EQ(path, c.expected) << c.path << " flags " << c.flags;
    }
}

// The folder holds two files, a subfolder, a link to that subfolder and a link whose target does
// not exist.
TEST(ListingSearch, EntriesAreDescribedInNameOrderAndVanishedOnesSkipped) {
    CSandbox box;
    box.Write("d/b.txt", "12345");
    box.Write("d/c.txt", "x");
    box.Write("d/sub/inner", "y");
    const std::string d = box.File("d");
    ASSERT_EQ(::symlink("sub", (d + "/a-link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (d + "/z-dangling").c_str()), 0);

    CFileFind find;
    FileFindData entry;
    int error = -1;
    std::vector<std::string> seen;
    // A trailing slash lists the folder's contents, starting with ".". On failure, error receives
    // the system code, which is printed here.
    ASSERT_TRUE(find.FindFirst(d + "/", entry, error)) << error;
    ASSERT_EQ(entry.name, ".");
    EXPECT_TRUE(entry.directory);
    bool removed = false;
    do {
        // Each entry is recorded as its name, a "/" for directories, and its size, so order, kind
        // and size are all checked by one vector comparison.
        seen.push_back(entry.name + (entry.directory ? "/" : "") + ":" + std::to_string(entry.size));
        EXPECT_EQ(entry.sourcePath, d + "/" + entry.name);
        // c.txt disappears while b.txt is being handed out. The expected list has no c.txt, so a
        // name read earlier whose description then fails is skipped, not reported.
        if (!removed && entry.name == "b.txt") {
            // Gone between the reading of the names and its description.
            ASSERT_EQ(::unlink((d + "/c.txt").c_str()), 0);
            removed = true;
        }
    } while (find.FindNext(entry));
    // The dangling link's size of 7 is the length of its target text "nowhere", which is what
    // describing the link itself gives.
    EXPECT_EQ(seen, (std::vector<std::string>{"./:0", "../:0", "a-link/:0", "b.txt:5", "sub/:0", "z-dangling:7"}))
        << "a link is described by its target, a dangling one by itself";

    // A pattern after the slash filters by name: "s*" matches only "sub". The dot entries are not
    // returned for a pattern.
    ASSERT_TRUE(find.FindFirst(d + "/s*", entry, error));
    EXPECT_EQ(entry.name, "sub");
    EXPECT_FALSE(find.FindNext(entry));
    // No match makes FindFirst return false with ENOENT.
    EXPECT_FALSE(find.FindFirst(d + "/q*", entry, error));
    EXPECT_EQ(error, ENOENT);
}

// Names that differ only past their eighth or sixteenth byte, that begin
// with one another, or hold bytes beyond ASCII come in the byte order of
// std::string, whatever order the directory keeps them in.
TEST(ListingSearch, NamesComeInByteOrder) {
    const std::vector<std::string> names = {
        "a",          "ab",         "abcdefg",          "abcdefgh",          "abcdefgh0",
        "abcdefgh00", "abcdefgi",   "abcdefghijklmnop", "abcdefghijklmnopq", "abcdefghijklmnopp",
        "abcdefghijklmnoq", "abcdefghijklmnopqrstuvwxyz-1", "abcdefghijklmnopqrstuvwxyz-0",
        "B",          "Z z",        "_",                "~",                 "caf\xc3\xa9",
        "caf\xc3\xa8", "\xff",      "\x7f",             "\x80 high",         "entry00010.txt",
        "entry00009.txt", "entry0001.txt", "0",        "00",                "-",
    };
    CSandbox box;
    // Each name becomes an empty file. Writing the first one also makes the folder d.
    for (const std::string& name : names) box.Write("d/" + name, "");
    std::vector<std::string> expected = names;
    // A folder search also yields "." and "..". std::sort on std::string compares bytes as
    // unsigned char, so "\xff" sorts after "~".
    expected.push_back(".");
    expected.push_back("..");
    std::sort(expected.begin(), expected.end());

    CFileFind find;
    FileFindData entry;
    int error = -1;
    std::vector<std::string> seen;
    ASSERT_TRUE(find.FindFirst(box.File("d") + "/", entry, error)) << error;
    // The size guard ends a search that keeps handing out entries, which then fails the comparison
    // instead of hanging the test.
    do seen.push_back(entry.name);
    while (find.FindNext(entry) && seen.size() <= expected.size());
    EXPECT_EQ(seen, expected);

    // A pattern keeps the same order among the names it matches.
    seen.clear();
    ASSERT_TRUE(find.FindFirst(box.File("d") + "/abcdefgh*", entry, error)) << error;
    do seen.push_back(entry.name);
    while (find.FindNext(entry) && seen.size() <= expected.size());
    std::vector<std::string> matching;
    // rfind(prefix, 0) == 0 is a prefix test. It leaves out "." and "..", which the pattern does
    // not yield either.
    for (const std::string& name : expected)
        if (name.rfind("abcdefgh", 0) == 0) matching.push_back(name);
    EXPECT_EQ(seen, matching);
}

// A folder large enough to be looked up by two threads: every entry comes
// once, in order, described as itself (links by their targets, vanished
// names skipped), and a search given up half way ends at once.
TEST(ListingSearch, ALargeFolderIsDescribedAsASmallOneIs) {
    CSandbox box;
    // Writing .keep makes the folder, because the files below are created with open, which does
    // not create folders.
    box.Write("d/.keep", "");
    const std::string d = box.File("d");
    // The count runs several times past kHelpedNames with a remainder of seven, so the search has
    // to take its large-folder path and finish on a partial batch.
    const int count = 3 * static_cast<int>(CFileFind::kHelpedNames) + 7;
    for (int i = 0; i < count; ++i) {
        char name[32];
        // Five zero-padded digits make name order match number order. The leading "/" joins the
        // name to d.
        snprintf(name, sizeof(name), "/f%05d", i);
        CFd file(::open((d + name).c_str(), O_CREAT | O_WRONLY, 0644));
        // File i gets size i and modification time 1000000 + i, so each entry's status can be
        // checked against the number in its name.
        ASSERT_TRUE(file.Get() >= 0 && ::ftruncate(file.Get(), i) == 0) << name;
        SetTime(d + name, 1000000 + i);
    }
    ASSERT_EQ(::symlink("f00005", (d + "/link-to-5").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (d + "/link-dangling").c_str()), 0);

    // Three independent searches of the same folder. Round 1 removes f03000 part way through, and
    // it is recreated before round 2.
    for (int round = 0; round < 3; ++round) {
        CFileFind find;
        FileFindData entry;
        int error = -1;
        ASSERT_TRUE(find.FindFirst(d + "/", entry, error)) << error;
        std::vector<std::string> problems;
        int files = 0;
        size_t seen = 0;
        std::string previous;
        do {
            ++seen;
            // Requiring each name to be strictly greater than the one before also catches an entry
            // handed out twice.
            if (!previous.empty() && !(previous < entry.name)) problems.push_back("out of order: " + entry.name);
            previous = entry.name;
            if (entry.sourcePath != d + "/" + entry.name) problems.push_back("path of " + entry.name);
            if (entry.name == "link-to-5") {
                if (entry.size != 5 || S_ISLNK(entry.mode)) problems.push_back("link not followed");
            } else if (entry.name == "link-dangling") {
                if (!S_ISLNK(entry.mode)) problems.push_back("dangling link not shown as a link");
            } else if (entry.name[0] == 'f') {
                // atoi after the 'f' recovers i. ".", "..", ".keep" and the two links do not start
                // with 'f', so they are not counted.
                const int i = std::atoi(entry.name.c_str() + 1);
                if (entry.size != static_cast<uint64_t>(i) || entry.lastWrite != 1000000 + i || !S_ISREG(entry.mode) ||
                    entry.directory)
                    problems.push_back("status of " + entry.name);
                ++files;
            }
            // At the tenth entry f03000 is still far ahead in name order. Removing it tests an
            // entry that vanishes after the names were read.
            if (round == 1 && seen == 10) {
                // Gone after the names were read: skipped, or shown as it
                // was when its status was read; never shown twice.
                ASSERT_EQ(::unlink((d + "/f03000").c_str()), 0);
            }
        } while (find.FindNext(entry) && seen < static_cast<size_t>(count) + 10);
        // gtest builds the message only when the check fails, so problems.front() is only called
        // when problems is not empty.
        EXPECT_TRUE(problems.empty()) << "round " << round << ": " << problems.size() << " problems, first "
                                      << problems.front();
        // Only round 1 may come up one file short, namely the removed f03000.
        EXPECT_TRUE(files == count || (round == 1 && files == count - 1)) << "round " << round << ": " << files;
        if (round == 1) {
            // Recreated with size 3000 and time 1003000, exactly as before, so round 2 expects the
            // full folder again.
            CFd file(::open((d + "/f03000").c_str(), O_CREAT | O_WRONLY, 0644));
            ASSERT_TRUE(file.Get() >= 0 && ::ftruncate(file.Get(), 3000) == 0);
            SetTime(d + "/f03000", 1000000 + 3000);
        }
    }

    // Given up after the first entry: the search ends (and its helper with
    // it) without handing out more.
    {
        CFileFind find;
        FileFindData entry;
        int error = -1;
        ASSERT_TRUE(find.FindFirst(d + "/", entry, error)) << error;
        ASSERT_TRUE(find.FindNext(entry));
        // Close after the first two entries. The next FindNext must return false, not an entry
        // from work already under way.
        find.Close();
        EXPECT_FALSE(find.FindNext(entry));
    }
}

// A session of a system account lists under that account's file identity.
// In a folder it may read but not search it learns the names and nothing
// about them, so it lists nothing - and the helper that looks up a large
// folder's names ahead of it must not know more than it does.
TEST(ListingSearch, ALargeFolderIsLookedUpWithTheCallersFileIdentity) {
    std::string why;
    // CanSwitchFileIdentity fills why with the reason when the switch is not possible, and the
    // test is then skipped with that text.
    if (!platform::CanSwitchFileIdentity(why)) GTEST_SKIP() << why;
    CSandbox box;
    box.Write("closed/.keep", "");
    const std::string d = box.File("closed");
    // A count past kHelpedNames makes the search use its helper, whose file identity is what this
    // test checks.
    const int count = static_cast<int>(CFileFind::kHelpedNames) + 300;
    for (int i = 0; i < count; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "/f%05d", i);
        CFd file(::open((d + name).c_str(), O_CREAT | O_WRONLY, 0644));
        ASSERT_TRUE(file.Get() >= 0) << name;
    }
    // The sandbox root is set to 0755 so the switched identity can reach the folder. At 0444 the
    // folder can be read for names, but without the search bit no entry inside it can be
    // described.
    ASSERT_EQ(::chmod(box.Path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0444), 0);  // readable, not searchable

    // Counts the entries whose names start with 'f'. found stays 0 when FindFirst fails, and
    // firstError then holds its error.
    auto list = [&](size_t& found, int& firstError) {
        CFileFind find;
        FileFindData entry;
        found = 0;
        firstError = 0;
        if (!find.FindFirst(d + "/", entry, firstError)) return;
        size_t seen = 0;
        do found += entry.name[0] == 'f' ? 1 : 0;
        while (find.FindNext(entry) && ++seen < static_cast<size_t>(count) + 10);
    };
    size_t found = 0;
    int error = 0;
    {
        // Identity 65534 with the single supplementary group 65534. Its scope ends before the
        // second listing, which the test expects to run under the process's own identity.
        const platform::SystemIdentity nobody{65534, 65534, {65534}};
        platform::CThreadFileIdentity as(nobody);
        ASSERT_TRUE(as.IsActive()) << as.GetError();
        list(found, error);
    }
    // Names can be read but not described, and undescribed names are skipped, so this identity
    // must get no 'f' entries.
    EXPECT_EQ(found, 0u) << "entries described past the folder's permissions (error " << error << ")";
    list(found, error);
    EXPECT_EQ(found, static_cast<size_t>(count)) << "the server's own identity sees them all";
    // Gives the folder back its write and search bits, which removing its entries needs.
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
}

TEST(ListingPattern, SearchesMatchNamesWithStarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // "*" also matches a leading dot, and "*.*" matches a name without any dot. "?" is exactly one
    // character. "*" may span text between the fixed parts.
    const Case cases[] = {
        {"*", ".hidden", true},  {"*.*", "README", true},  {"*.txt", "a.txt", true}, {"*.txt", "a.txt.gz", false},
        {"a?c", "abc", true},    {"a?c", "ac", false},     {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
        // Brackets and backslashes are plain characters.
        {"[ab]*", "[ab].x", true}, {"[ab]*", "a.x", false}, {"x\\*", "x\\y", true}, {"x\\*", "xy", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CFileFind::NameMatches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

// --- Line formats ----------------------------------------------------------

TEST(ListingFormat, LongLinesMatchTheGoldenFormat) {
    CTimeZone utc("UTC");
    // Columns: ten mode characters, link count 1, the placeholder owner "user" and group "group",
    // the size right-aligned in 11 columns, the date, the name, then CRLF.
    EXPECT_EQ(Format(Entry("report.txt", false, 1234, Utc(2024, 3, 5, 14, 7)), LIST_LONG),
              "-rw-r--r--   1 user     group        1234 Mar 05 14:07 report.txt\r\n");
    // The read-only directory has the mode 0555 built by Entry, and its size of 4096 is shown as
    // 0. The year replaces the time because the entry is over a year old.
    EXPECT_EQ(Format(Entry("archive", true, 4096, Utc(2007, 12, 24, 9, 30), true), LIST_LONG),
              "dr-xr-xr-x   1 user     group           0 Dec 24  2007 archive\r\n");
    EXPECT_EQ(Format(Entry("huge.iso", false, 12345678901234ull, Utc(2024, 1, 1)), LIST_LONG),
              "-rw-r--r--   1 user     group 12345678901234 Jan 01 00:00 huge.iso\r\n")
        << "a size wider than 11 columns widens the line";

    // Cut at the buffer like snprintf.
    char small[40];
    // The long line does not fit in 40 bytes. It is still reported as formatted, cut to 39
    // characters plus the terminator.
    ASSERT_TRUE(CDataConnection::FormatFileData("/srv", Entry("name.txt", false, 1, kNow), LIST_LONG, 0, 1, 0,
                                                Calendar(kNow), small, sizeof(small)));
    EXPECT_EQ(std::strlen(small), sizeof(small) - 1);
}

TEST(ListingFormat, TheModeColumnShowsTheRealBits) {
    // s and t mark setuid and sticky bits over an x bit. S and T mark the same bits without x, as
    // with setgid on 02640 and sticky on 01770.
    CTimeZone utc("UTC");
    const struct {
        uint32_t mode;
        const char* column;
    } cases[] = {
        {S_IFDIR | 0751, "drwxr-x--x"}, {S_IFREG | 0640, "-rw-r-----"}, {S_IFLNK | 0777, "lrwxrwxrwx"},
        {S_IFREG | 0, "----------"},    {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFREG | 02640, "-rw-r-S---"},
        {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFDIR | 01770, "drwxrwx--T"},
    };
    for (const auto& c : cases) {
        // Entry is built and then its mode replaced, so the case's real bits, not the directory or
        // read-only flags, fill the column. The first 11 characters include the space after the
        // mode.
        FileFindData entry = Entry("e", S_ISDIR(c.mode), 7, kNow);
        entry.mode = c.mode;
        EXPECT_EQ(Format(entry, LIST_LONG).substr(0, 11), std::string(c.column) + " ") << std::oct << c.mode;
    }
}

// Worked numbers against June 15: 2023-07-15 gives 1 + (5 - 6) / 12 = 0.917, so the time is shown.
// 2023-06-16 gives 1 + 0 + (15 - 16) / 365 = 0.997, also shown. 2025-02-01 gives -1 + 4 / 12 + 14
// / 365, which is negative, so the time is shown as well.
TEST(ListingFormat, RecentEntriesShowTheTimeOlderOnesTheYear) {
    CTimeZone utc("UTC");
    struct Case {
        int64_t when;
        const char* column;
    };
    // Now is 2024-06-15 12:00 UTC. The age adds years, months / 12 and
    // days / 365; below 1.0 the time is shown.
    const Case cases[] = {
        {Utc(2024, 6, 15, 8, 5), "Jun 15 08:05"},   // today
        {Utc(2023, 7, 15, 23, 59), "Jul 15 23:59"}, // 11 months
        {Utc(2023, 6, 16, 1, 2), "Jun 16 01:02"},   // one day short of a year
        {Utc(2023, 6, 15, 1, 2), "Jun 15  2023"},   // exactly one year: 1.0
        {Utc(2023, 5, 15, 1, 2), "May 15  2023"},   // 13 months
        {Utc(1999, 12, 31), "Dec 31  1999"},
        {Utc(2025, 2, 1, 6, 30), "Feb 01 06:30"},   // the future counts as recent
    };
    for (const auto& c : cases) {
        std::string line = Format(Entry("f", false, 1, c.when), LIST_LONG);
        // The column is searched with a space before it and the name after it, so it must sit
        // directly before the name. The year form pads with two spaces to the width of HH:MM.
        EXPECT_NE(line.find(std::string(" ") + c.column + " f\r\n"), std::string::npos) << line;
    }
}

TEST(ListingFormat, LocalTimeWhenListsDoNotUseUtc) {
    // The POSIX zone EST5 is five hours behind UTC with no summer time.
    CTimeZone eastern("EST5");  // UTC-5 all year
    const FileFindData entry = Entry("f", false, 1, Utc(2024, 3, 5, 2, 7));
    EXPECT_NE(Format(entry, LIST_LONG, 0, 1).find("Mar 05 02:07 f"), std::string::npos);
    // With useUtc 0, 02:07 UTC on March 5 becomes 21:07 local time on March 4.
    EXPECT_NE(Format(entry, LIST_LONG, 0, 0).find("Mar 04 21:07 f"), std::string::npos)
        << "converted to local time, day included";
}

TEST(ListingFormat, FlagsDecideWhichEntriesGetALine) {
    CTimeZone utc("UTC");
    const FileFindData dot = Entry(".", true, 0, kNow), dotdot = Entry("..", true, 0, kNow);
    const FileFindData dir = Entry("dir", true, 0, kNow), file = Entry("file", false, 3, kNow);
    // Reduces each line to its name: long lines to their last word, which works because these
    // names have no spaces, and every line loses its CRLF. Entries without a line are left out.
    auto names = [&](uint32_t flags) {
        std::string out;
        for (const auto* e : {&dot, &dotdot, &dir, &file}) {
            std::string line = Format(*e, flags);
            if (line == "(none)") continue;
            if (flags & LIST_LONG) line = line.substr(line.rfind(' ') + 1);
            out += line.substr(0, line.size() - 2) + ",";
        }
        return out;
    };
    EXPECT_EQ(Format(file, 0), "file\r\n") << "the short format is the name";
    EXPECT_EQ(names(0), ".,..,dir,file,");
    // LIST_NO_DOTS drops "." and "..", and LIST_DIRS_ONLY drops the plain file. The two combine.
    EXPECT_EQ(names(LIST_NO_DOTS), "dir,file,");
    EXPECT_EQ(names(LIST_DIRS_ONLY), ".,..,dir,");
    EXPECT_EQ(names(LIST_DIRS_ONLY | LIST_NO_DOTS), "dir,");
    EXPECT_EQ(names(LIST_LONG), ".,..,dir,file,");
    EXPECT_EQ(names(LIST_LONG | LIST_NO_DOTS), "dir,file,");
    EXPECT_EQ(names(LIST_LONG | LIST_DIRS_ONLY), ".,..,dir,");
    EXPECT_EQ(names(LIST_LONG | LIST_ALL), names(LIST_LONG)) << "-a changes nothing";
}

TEST(ListingFormat, HiddenEntriesNeedTheDisplayHiddenRight) {
    CTimeZone utc("UTC");
    const FileFindData hidden = Entry(".profile", false, 10, kNow);
    // A name starting with a dot needs AllowDisplayHidden. The download and upload rights are not
    // enough, and the mask is 0 unless given.
    EXPECT_EQ(Format(hidden, 0, AllowDownload | AllowUpload), "(none)");
    EXPECT_EQ(Format(hidden, LIST_LONG, 0), "(none)");
    EXPECT_EQ(Format(hidden, 0, AllowDisplayHidden), ".profile\r\n");
    EXPECT_NE(Format(hidden, LIST_LONG, AllowDisplayHidden).find(" .profile\r\n"), std::string::npos);
    EXPECT_EQ(Format(Entry("..", true, 0, kNow), 0, 0), "..\r\n") << "the dot entries are not hidden";
}

TEST(ListingFormat, OwnerAndGroupComeFromTheFile) {
    CTimeZone utc("UTC");
    CSandbox box;
    box.Write("mine.txt", "abc");
    FileFindData entry;
    int error = 0;
    // Describe reads the real file, so uid and gid are the test process's effective ids.
    ASSERT_TRUE(CFileFind::Describe(box.File("mine.txt"), "mine.txt", entry, error));
    // The expected owner and group are account names, or the numeric ids when there is no account.
    // %-8.8s and %-5.5s pad or cut them to the column widths.
    std::string owner = std::to_string(::geteuid()), group = std::to_string(::getegid());
    if (passwd* pw = ::getpwuid(::geteuid())) owner = pw->pw_name;
    if (::group* gr = ::getgrgid(::getegid())) group = gr->gr_name;
    char expected[64];
    snprintf(expected, sizeof(expected), " 1 %-8.8s %-5.5s ", owner.c_str(), group.c_str());

    char line[CDataConnection::kListingLineSize];
    // The 1 before Calendar turns owner lookup on, and no COwnerNames cache is passed.
    ASSERT_TRUE(CDataConnection::FormatFileData(box.Path(), entry, LIST_LONG, 0, 1, 1, Calendar(kNow), line,
                                                sizeof(line)));
    EXPECT_NE(std::string(line).find(expected), std::string::npos) << line;

    char ownerName[64], groupName[64];
    // A failed lookup returns false and still fills in the placeholder names.
    EXPECT_FALSE(CDataConnection::GetOwnerGroupFromFile(box.File("missing").c_str(), ownerName, sizeof(ownerName),
                                                        groupName, sizeof(groupName)));
    EXPECT_STREQ(ownerName, "user");
    EXPECT_STREQ(groupName, "group");
}

// The names a listing caches are the ones a look-up gives, the first time
// and every time after; an id without an account is shown as its number.
TEST(ListingFormat, OwnerNameCacheAnswersAsTheLookUpDoes) {
    COwnerNames names;
    // The effective id, 0, and 3999999 are each used as both a uid and a gid. The last line
    // expects 3999999 to have no account, so it comes back as its number.
    for (uint32_t id : {static_cast<uint32_t>(::geteuid()), 0u, 3999999u}) {
        std::string user, group;
        platform::UserNameFromId(static_cast<uid_t>(id), user);
        platform::GroupNameFromId(static_cast<gid_t>(id), group);
        // The second round is answered from the cache and must equal the direct lookup made above.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(names.User(id), user) << "uid " << id << ", round " << round;
            EXPECT_EQ(names.Group(id), group) << "gid " << id << ", round " << round;
        }
    }
    EXPECT_EQ(names.User(3999999u), "3999999");
}

// Whole lines, every byte fixed, for the kinds of entry a listing meets:
// how the line is put together may change, what it says may not.
TEST(ListingFormat, WholeLinesForEveryKindOfEntry) {
    // A zone with summer time, so that local times cross a day, a month and
    // a year boundary.
    const char* const kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
    struct Case {
        const char* what;
        const char* name;
        bool directory;
        uint64_t size;
        int64_t when;
        uint32_t mode;  // 0: not described from the disk (a virtual directory)
        uint32_t uid, gid;
        const char* zone;
        int useUtc, lookUpOwner;
        uint32_t flags;
        const char* line;
    };
    // Worked cases: 22:30 UTC on June 1 plus two summer hours is 00:30 on June 2, and 23:30 on
    // January 31 plus one hour is February 1. uid 123456789 is cut to 8 characters, "12345678",
    // and gid 3999999 to 5, "39999". The largest 64-bit size widens the line like any size over 11
    // digits. Mode 0 is shown as drwxr-xr-x. The "owners looked up" case expects uid and gid 0 to
    // have the account names root.
    const Case cases[] = {
        {"empty file, today", "empty.txt", false, 0, Utc(2024, 6, 15, 8, 5), S_IFREG | 0644, 0, 0, "UTC", 1, 0,
         LIST_LONG, "-rw-r--r--   1 user     group           0 Jun 15 08:05 empty.txt\r\n"},
        {"folder: its size is not shown", "folder", true, 4096, Utc(2024, 3, 5, 14, 7), S_IFDIR | 0755, 0, 0,
         "UTC", 1, 0, LIST_LONG, "drwxr-xr-x   1 user     group           0 Mar 05 14:07 folder\r\n"},
        {"over 4 GiB", "big.iso", false, 5000000000ull, Utc(2024, 1, 1), S_IFREG | 0600, 0, 0, "UTC", 1, 0,
         LIST_LONG, "-rw-------   1 user     group  5000000000 Jan 01 00:00 big.iso\r\n"},
        {"the largest size", "max", false, 18446744073709551615ull, Utc(2024, 2, 29, 13, 45), S_IFREG | 0644, 0, 0,
         "UTC", 1, 0, LIST_LONG, "-rw-r--r--   1 user     group 18446744073709551615 Feb 29 13:45 max\r\n"},
        {"older than a year", "old", false, 7, Utc(2019, 2, 28, 23, 59), S_IFREG | 0644, 0, 0, "UTC", 1, 0,
         LIST_LONG, "-rw-r--r--   1 user     group           7 Feb 28  2019 old\r\n"},
        {"in the future", "later", false, 7, Utc(2030, 11, 20, 10, 30), S_IFREG | 0644, 0, 0, "UTC", 1, 0,
         LIST_LONG, "-rw-r--r--   1 user     group           7 Nov 20 10:30 later\r\n"},
        {"the first second of 1970", "epoch", false, 1, 0, S_IFREG | 0644, 0, 0, "UTC", 1, 0, LIST_LONG,
         "-rw-r--r--   1 user     group           1 Jan 01  1970 epoch\r\n"},
        {"before 1970", "before", false, 1, -1, S_IFREG | 0644, 0, 0, "UTC", 1, 0, LIST_LONG,
         "-rw-r--r--   1 user     group           1 Dec 31  1969 before\r\n"},
        {"local summer time, the next day", "summer", false, 1, Utc(2024, 6, 1, 22, 30), S_IFREG | 0644, 0, 0,
         kBerlin, 0, 0, LIST_LONG, "-rw-r--r--   1 user     group           1 Jun 02 00:30 summer\r\n"},
        {"local winter time, the next month", "winter", false, 1, Utc(2024, 1, 31, 23, 30), S_IFREG | 0644, 0, 0,
         kBerlin, 0, 0, LIST_LONG, "-rw-r--r--   1 user     group           1 Feb 01 00:30 winter\r\n"},
        {"local time, the next year", "newyear", false, 1, Utc(2010, 12, 31, 23, 30), S_IFREG | 0644, 0, 0, kBerlin,
         0, 0, LIST_LONG, "-rw-r--r--   1 user     group           1 Jan 01  2011 newyear\r\n"},
        {"UTC although the zone is not", "utc", false, 1, Utc(2024, 6, 1, 22, 30), S_IFREG | 0644, 0, 0, kBerlin,
         1, 0, LIST_LONG, "-rw-r--r--   1 user     group           1 Jun 01 22:30 utc\r\n"},
        {"owners looked up", "rootfile", false, 3, Utc(2024, 5, 1, 1, 1), S_IFREG | 0644, 0, 0, "UTC", 1, 1,
         LIST_LONG, "-rw-r--r--   1 root     root            3 May 01 01:01 rootfile\r\n"},
        {"ids without a name, cut to the columns", "orphan", false, 3, Utc(2024, 5, 1, 1, 1), S_IFREG | 0644,
         123456789, 3999999, "UTC", 1, 1, LIST_LONG,
         "-rw-r--r--   1 12345678 39999           3 May 01 01:01 orphan\r\n"},
        {"ids ignored when owners are not looked up", "nolookup", false, 3, Utc(2024, 5, 1, 1, 1), S_IFREG | 0644,
         123456789, 3999999, "UTC", 1, 0, LIST_LONG,
         "-rw-r--r--   1 user     group           3 May 01 01:01 nolookup\r\n"},
        {"blanks in the name", "my  file .txt", false, 12, Utc(2024, 6, 10, 9, 0), S_IFREG | 0644, 0, 0, "UTC", 1,
         0, LIST_LONG, "-rw-r--r--   1 user     group          12 Jun 10 09:00 my  file .txt\r\n"},
        {"bytes beyond ASCII", "caf\xc3\xa9 \xff.bin", false, 12, Utc(2024, 6, 10, 9, 0), S_IFREG | 0644, 0, 0,
         "UTC", 1, 0, LIST_LONG, "-rw-r--r--   1 user     group          12 Jun 10 09:00 caf\xc3\xa9 \xff.bin\r\n"},
        {"a virtual directory", "pub", true, 0, Utc(2023, 1, 2, 3, 4), 0, 0, 0, "UTC", 1, 0, LIST_LONG,
         "drwxr-xr-x   1 user     group           0 Jan 02  2023 pub\r\n"},
        {"a link", "link", false, 9, Utc(2024, 6, 1), S_IFLNK | 0777, 0, 0, "UTC", 1, 0, LIST_LONG,
         "lrwxrwxrwx   1 user     group           9 Jun 01 00:00 link\r\n"},
        {"the short format keeps the name as it is", "my  file .txt", false, 12, Utc(2024, 6, 10), S_IFREG | 0644,
         0, 0, "UTC", 1, 0, 0, "my  file .txt\r\n"},
        {"the short format, bytes beyond ASCII", "caf\xc3\xa9", true, 0, Utc(2024, 6, 10), S_IFDIR | 0755, 0, 0,
         "UTC", 1, 0, LIST_NO_DOTS, "caf\xc3\xa9\r\n"},
    };
    for (const Case& c : cases) {
        // The zone is set inside the loop body, so it changes per case and is restored at the end
        // of each iteration.
        CTimeZone zone(c.zone);
        FileFindData entry = Entry(c.name, c.directory, c.size, c.when);
        entry.mode = c.mode;
        entry.uid = c.uid;
        entry.gid = c.gid;
        // A fresh cache per case, so no name is carried over from an earlier case.
        COwnerNames owners;
        char line[CDataConnection::kListingLineSize];
        // The buffer is filled with 'x', so a missing terminator or leftover bytes would show up
        // in the string comparison.
        std::memset(line, 'x', sizeof(line));
        ASSERT_TRUE(CDataConnection::FormatFileData("/srv", entry, c.flags, 0, c.useUtc, c.lookUpOwner,
                                                    Calendar(kNow), line, sizeof(line), &owners))
            << c.what;
        EXPECT_EQ(std::string(line), c.line) << c.what;
    }
}

// The date column against the C library's calendar, over three centuries
// in steps that land on every month, day, hour and minute, in UTC and in a
// zone with summer time; each time twice in a row, as the entries of a
// folder written at once are.
TEST(ListingFormat, DatesAgreeWithTheCalendarOfTheCLibrary) {
    // The third zone is three and a half hours behind UTC, with summer time from the second Sunday
    // of March to the first Sunday of November. This tests offsets that are not whole hours.
    const char* const zones[] = {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "NST3:30NDT,M3.2.0,M11.1.0"};
    for (const char* zoneName : zones) {
        CTimeZone zone(zoneName);
        for (int useUtc = 0; useUtc < 2; ++useUtc) {
            const int64_t first = Utc(1901, 1, 1), last = Utc(2199, 12, 31);
            int checked = 0;
            // The step is 13 days, 7 hours, 11 minutes and 17 seconds, or 1149077 seconds. It is
            // not a whole number of days or hours, so successive times move through the months,
            // days, hours and minutes. About 299 years divided by it gives roughly 8200 checks,
            // above the 8000 required at the end.
            for (int64_t when = first; when < last; when += 86400 * 13 + 3600 * 7 + 60 * 11 + 17) {
                time_t t = static_cast<time_t>(when);
                struct tm stamp {};
                ASSERT_TRUE(useUtc ? gmtime_r(&t, &stamp) : localtime_r(&t, &stamp));
                const struct tm now = Calendar(kNow);
                // The same age formula as the listing's. The stamp is broken down in the mode the
                // listing is asked to use, while now always stays the UTC calendar of kNow.
                const double age = (now.tm_year - stamp.tm_year) + (now.tm_mon - stamp.tm_mon) / 12.0 +
                                   (now.tm_mday - stamp.tm_mday) / 365.0;
                char expected[32];
                if (age < 1.0)
                    strftime(expected, sizeof(expected), " %b %d %H:%M f\r\n", &stamp);
                else
                    snprintf(expected, sizeof(expected), " %.3s %02d  %d f\r\n",
                             "JanFebMarAprMayJunJulAugSepOctNovDec" + 3 * stamp.tm_mon, stamp.tm_mday,
                             stamp.tm_year + 1900);
                // The second call with the same time must produce the same bytes as the first.
                for (int repeat = 0; repeat < 2; ++repeat) {
                    char line[CDataConnection::kListingLineSize];
                    ASSERT_TRUE(CDataConnection::FormatFileData("/srv", Entry("f", false, 1, when), LIST_LONG, 0,
                                                                useUtc, 0, now, line, sizeof(line)));
                    const std::string text(line);
                    // Only the tail from the date onward is compared, because expected begins with
                    // the space before the date.
                    ASSERT_GE(text.size(), std::strlen(expected));
                    ASSERT_EQ(text.substr(text.size() - std::strlen(expected)), expected)
                        << zoneName << (useUtc ? " (UTC)" : " (local)") << " at " << when;
                }
                ++checked;
            }
            EXPECT_GT(checked, 8000);
        }
    }
}

// --- Whole listings --------------------------------------------------------

class ListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Writing to a client that has gone must come back as an error instead of ending the
        // process by signal.
        CBlockingSocket::IgnoreBrokenPipeSignal();
        // UTC dates and no owner lookup, so the golden lines below show "user" and "group".
        GetSettings()->SetListUsesUTC(1);
        GetSettings()->SetGetOwnerGroupInfo(0);
        m_box.Write("pub/a.txt", "0123456789");
        m_box.Write("pub/b.txt", "xyz");
        m_box.Write("pub/.secret", "s");
        m_box.Write("pub/sub/inner.txt", "i");
        m_box.Write("priv/.dot", "d");
        // Writing and then removing .keep leaves empty as a folder with no entries.
        m_box.Write("empty/.keep", "");
        ::unlink(m_box.File("empty/.keep").c_str());
        ::chmod(m_box.File("pub/b.txt").c_str(), 0444);
        ::chmod(m_box.File("pub/a.txt").c_str(), 0644);
        for (const char* folder : {"pub", "pub/sub"}) ::chmod(m_box.File(folder).c_str(), 0755);
        ::chmod(m_box.File("priv").c_str(), 0750);
        ::chmod(m_box.Path().c_str(), 0755);
        for (const char* name : {"pub/a.txt", "pub/b.txt", "pub/.secret", "pub/sub"})
            SetTime(m_box.File(name), Utc(2024, 3, 5, 14, 7));
        // pub's own time appears on the "." line when /pub is listed.
        SetTime(m_box.File("pub"), Utc(2024, 6, 1, 10, 0));
        SetTime(m_box.File("priv"), Utc(2020, 2, 29, 10, 0));
        // The sandbox root is pub's parent, so its time appears on the ".." line.
        SetTime(m_box.Path(), Utc(2023, 1, 2, 3, 4));

        // pub has only download rights, so its .secret stays hidden. priv adds AllowDisplayHidden,
        // so its .dot is shown.
        m_owner.roots = {{"pub", m_box.File("pub"), AllowDownload},
                         {"priv", m_box.File("priv"), AllowDownload | AllowDisplayHidden}};
        m_owner.currentDirectory = "/pub";
        m_conn.SetOwner(&m_owner);
        // The date column uses this clock, so "recent" and "old" are judged against kNow.
        m_conn.SetWallClock([] { return kNow; });
    }

    // Runs one LIST (kind 0) or NLST (kind 1) and returns what the client got.
    std::string List(const std::string& argument, int kind, int& result) {
        // The reader thread drains the client side while SendListing writes, so a large listing
        // cannot stall on a full socket. The write shutdown gives ReadAll its end of stream, and
        // the join comes before the text is returned.
        CFd client = ConnectPair(m_conn);
        std::string received;
        std::thread reader([&] { received = ReadAll(client.Get()); });
        result = m_conn.SendListing(argument, kind);
        m_conn.Shutdown(SHUT_WR);
        m_conn.Close();
        reader.join();
        return received;
    }
    // The short form also requires the command to succeed with result 1.
    std::string List(const std::string& argument, int kind = 0) {
        int result = -1;
        std::string text = List(argument, kind, result);
        EXPECT_EQ(result, 1) << argument;
        return text;
    }

    // m_utc is the first member built and the last destroyed, so the zone holds for the whole
    // fixture, including the connection's destruction.
    CTimeZone m_utc{"UTC"};
    CSettingsGuard m_settings;
    CUserLog m_log;
    CSandbox m_box;
    CFakeOwner m_owner;
    CDataConnection m_conn;
};

// "." carries pub's time and ".." the sandbox root's. .secret is missing because pub lacks
// AllowDisplayHidden.
TEST_F(ListingTest, ListShowsTheDirectoryWithItsDotEntries) {
    const std::string expected =
        "drwxr-xr-x   1 user     group           0 Jun 01 10:00 .\r\n"
        "drwxr-xr-x   1 user     group           0 Jan 02  2023 ..\r\n"
        "-rw-r--r--   1 user     group          10 Mar 05 14:07 a.txt\r\n"
        "-r--r--r--   1 user     group           3 Mar 05 14:07 b.txt\r\n"
        "drwxr-xr-x   1 user     group           0 Mar 05 14:07 sub\r\n";
    EXPECT_EQ(List(""), expected);
    EXPECT_EQ(List("-la"), expected) << "options without a path list the current directory";
    EXPECT_EQ(List("/pub"), expected);
    // -A removes the two dot lines, so the expected text starts at a.txt.
    EXPECT_EQ(List("-A"), expected.substr(expected.find("-rw-r--r--")));
    // -d keeps the dot lines and sub and drops the two files.
    EXPECT_EQ(List("-d"), expected.substr(0, expected.find("-rw-r--r--")) +
                              "drwxr-xr-x   1 user     group           0 Mar 05 14:07 sub\r\n");
}

TEST_F(ListingTest, NlstGivesNamesWithoutDotEntries) {
    // NLST leaves out "." and "..", although the short format with no flags gives them a line.
    EXPECT_EQ(List("", 1), "a.txt\r\nb.txt\r\nsub\r\n");
    EXPECT_EQ(List("-d", 1), "sub\r\n");
    // -l turns NLST into long lines, still without the dot entries.
    EXPECT_EQ(List("-l", 1), "-rw-r--r--   1 user     group          10 Mar 05 14:07 a.txt\r\n"
                             "-r--r--r--   1 user     group           3 Mar 05 14:07 b.txt\r\n"
                             "drwxr-xr-x   1 user     group           0 Mar 05 14:07 sub\r\n");
    EXPECT_EQ(List("/priv", 1), ".dot\r\n") << "hidden entries show where the root allows it";
    int result = -1;
    // empty exists on disk but is not a root of this account, so nothing is sent and the result is
    // 0.
    EXPECT_EQ(List("/empty", 1, result), "");
    EXPECT_EQ(result, 0) << "not a root of this account";
}

TEST_F(ListingTest, FilesPatternsAndPathsThatLeadNowhere) {
    // Naming a file lists just that file. Naming a folder lists its contents.
    EXPECT_EQ(List("a.txt"), "-rw-r--r--   1 user     group          10 Mar 05 14:07 a.txt\r\n");
    EXPECT_EQ(List("*.txt", 1), "a.txt\r\nb.txt\r\n");
    EXPECT_EQ(List("sub", 1), "inner.txt\r\n");

    // A pattern with no match still succeeds: nothing is sent and one WARN line is logged.
    EXPECT_EQ(List("nothing*", 1), "") << "no match: an empty listing";
    EXPECT_EQ(m_log.Count("WARN"), 1u) << m_log.Dump();

    int result = -1;
    EXPECT_EQ(List("/nowhere/x", 0, result), "");
    EXPECT_EQ(result, 0) << "a path that does not resolve fails the command";
    // Climbing above the top of the virtual tree does not resolve, so the command fails like a
    // missing path.
    EXPECT_EQ(List("/pub/../..", 0, result), "");
    EXPECT_EQ(result, 0);
}

TEST_F(ListingTest, TheVirtualRootListsEachRootUnderItsName) {
    // The "gone" root's folder does not exist. It is left out of the root listing and two ERROR
    // lines are logged, while the other roots are still listed.
    m_owner.roots.push_back({"gone", m_box.File("gone"), AllowDownload});
    const std::string expected = "drwxr-xr-x   1 user     group           0 Jun 01 10:00 pub\r\n"
                                 "drwxr-x---   1 user     group           0 Feb 29  2020 priv\r\n";
    // Each root is described by its physical folder: priv's time is over a year old, so it shows
    // the year 2020.
    EXPECT_EQ(List("/"), expected);
    EXPECT_TRUE(m_log.Has("ERROR", "Path error sending root directory " + m_box.File("gone"))) << m_log.Dump();
    EXPECT_TRUE(m_log.Has("ERROR", "Path error description: No such file or directory"));
    EXPECT_EQ(List("/", 1), "pub\r\npriv\r\n");

    m_owner.currentDirectory = "/";
    EXPECT_EQ(List(""), expected) << "the current directory is the root";
    EXPECT_EQ(List("."), expected) << "a path that normalises to the root";
    EXPECT_EQ(List("/pub/.."), expected);
}

TEST_F(ListingTest, SingleRootModeListsTheFirstRootAtTheTopWithoutHiddenEntries) {
    // With a single root, "/" lists that root's own contents. .secret stays out even though the
    // root grants AllowDisplayHidden.
    m_owner.singleRootMode = true;
    m_owner.roots = {{"pub", m_box.File("pub"), AllowDownload | AllowDisplayHidden}};
    m_owner.currentDirectory = "/";
    EXPECT_EQ(List("/", 1), "a.txt\r\nb.txt\r\nsub\r\n") << "the top is listed with no rights at all";
    EXPECT_EQ(List("sub", 1), "inner.txt\r\n");
}

TEST_F(ListingTest, ALongListingGoesOutInBlocksAndAsOneZlibStream) {
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "many/file_%04d.txt", i);
        m_box.Write(name, "");
    }
    m_owner.roots.push_back({"many", m_box.File("many"), AllowDownload});
    const std::string plain = List("/many", 0);
    // A thousand names make the plain listing larger than ten blocks, so it goes out in several
    // sends.
    EXPECT_GT(plain.size(), 10 * CDataConnection::kListingBlockSize);
    EXPECT_NE(plain.find(" file_0000.txt\r\n"), std::string::npos);
    EXPECT_NE(plain.find(" file_0999.txt\r\n"), std::string::npos);

    // In MODE Z, every level tried must inflate to exactly the plain bytes, and complete requires
    // a finished stream, not just the data.
    m_owner.transferMode = kTransferModeZ;
    for (int level : {1, 8, 9}) {
        m_owner.compressionLevel = level;
        const std::string compressed = List("/many", 0);
        bool complete = false;
        EXPECT_EQ(Inflate(compressed, &complete), plain) << "level " << level;
        EXPECT_TRUE(complete);
    }
    std::string names;
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        snprintf(name, sizeof(name), "file_%04d.txt\r\n", i);
        names += name;
    }
    EXPECT_EQ(Inflate(List("/many", 1)), names);

    // Compressed, a small listing is one finished stream too.
    bool complete = false;
    EXPECT_EQ(Inflate(List("", 1), &complete), "a.txt\r\nb.txt\r\nsub\r\n");
    EXPECT_TRUE(complete);
}

TEST_F(ListingTest, AnEmptyNlstSendsNothingEvenCompressed) {
    // An empty folder in NLST sends zero bytes, even in MODE Z, so no empty compressed stream is
    // sent. LIST of the same folder is not empty, because of its dot lines.
    m_owner.roots.push_back({"empty", m_box.File("empty"), AllowDownload});
    EXPECT_EQ(List("/empty", 1), "");
    m_owner.transferMode = kTransferModeZ;
    EXPECT_EQ(List("/empty", 1), "");
    EXPECT_NE(Inflate(List("/empty", 0)).find(" ..\r\n"), std::string::npos);
}

TEST_F(ListingTest, OwnerNamesWhenTheSettingAsksForThem) {
    // With owner lookup on, the owner column holds the real account name, checked both on a file
    // line and on the virtual root's lines.
    GetSettings()->SetGetOwnerGroupInfo(1);
    std::string owner = std::to_string(::geteuid());
    if (passwd* pw = ::getpwuid(::geteuid())) owner = pw->pw_name;
    char expected[32];
    snprintf(expected, sizeof(expected), " 1 %-8.8s ", owner.c_str());
    EXPECT_NE(List("a.txt").find(expected), std::string::npos);
    EXPECT_NE(List("/").find(expected), std::string::npos) << "roots are looked up at their physical path";
}

TEST_F(ListingTest, ALargeListingNamesTheOwnerOnEveryLine) {
    for (int i = 0; i < 300; ++i) m_box.Write("many/f" + std::to_string(i), "");
    m_owner.roots.push_back({"many", m_box.File("many"), AllowDownload});
    GetSettings()->SetGetOwnerGroupInfo(1);
    std::string owner = std::to_string(::geteuid());
    if (passwd* pw = ::getpwuid(::geteuid())) owner = pw->pw_name;
    char expected[32];
    snprintf(expected, sizeof(expected), " 1 %-8.8s ", owner.c_str());
    const std::string listing = List("/many", 0);
    size_t lines = 0, named = 0;
    // The owner field starts 12 bytes into each line: ten mode characters and two spaces, then the
    // space before the link count in expected.
    for (size_t start = 0, end; (end = listing.find("\r\n", start)) != std::string::npos; start = end + 2) {
        ++lines;
        if (listing.compare(start + 12, std::strlen(expected), expected) == 0) ++named;
    }
    // 300 files plus "." and ".." give 302 lines, and each must carry the looked-up owner.
    EXPECT_EQ(lines, 302u) << "the entries with . and ..";
    EXPECT_EQ(named, lines);
}

TEST_F(ListingTest, LocalTimesWhenTheSettingIsOff) {
    CTimeZone eastern("EST5");
    GetSettings()->SetListUsesUTC(0);
    // With UTC off, 14:07 UTC is shown as 09:07 in EST5.
    EXPECT_NE(List("a.txt").find(" Mar 05 09:07 a.txt\r\n"), std::string::npos);
}

TEST_F(ListingTest, AFailedSendFailsTheListing) {
    for (int i = 0; i < 300; ++i) m_box.Write("many/f" + std::to_string(i), "");
    m_owner.roots.push_back({"many", m_box.File("many"), AllowDownload});

    // A client that is gone before the listing starts.
    CFd client = ConnectPair(m_conn);
    // The client end is closed before SendListing starts. The short sleep lets the close reach the
    // server side first, so the listing's sends fail, the command returns 0 and an ERROR is
    // logged.
    ResetOnClose(client.Get());
    client.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_conn.SendListing("/many", 0), 0);
    m_conn.Close();
    EXPECT_TRUE(m_log.Has("ERROR", "Unable to send directory listing")) << m_log.Dump();

    // A compression level zlib refuses.
    m_owner.transferMode = kTransferModeZ;
    // zlib accepts compression levels from -1 to 9, so 42 fails the listing before anything
    // reaches the client.
    m_owner.compressionLevel = 42;
    int result = -1;
    EXPECT_EQ(List("", 1, result), "");
    EXPECT_EQ(result, 0);
}

TEST_F(ListingTest, AborOnTheControlConnectionEndsAListingTheClientStoppedReading) {
    // 3000 names of over 150 bytes each make a listing of more than 450000 bytes, far more than
    // the 4096-byte socket buffers hold.
    const std::string padding(150, 'n');
    for (int i = 0; i < 3000; ++i) m_box.Write("many/" + padding + std::to_string(i), "");
    m_owner.roots.push_back({"many", m_box.File("many"), AllowDownload});
    // The owner's watch stands for the control connection. ABOR is written to its client end after
    // 300 ms, while the data client never reads.
    CFakeWatch watch;
    m_owner.watch = &watch;

    // Small socket buffers: the listing is far larger than what they hold
    // while the client does not read.
    CFd client = ConnectPair(m_conn);
    const int small = 4096;
    ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    m_conn.SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        WriteAll(watch.Client(), "ABOR\r\n");
    });
    const int64_t start = platform::MonotonicMs();
    // SendListing blocks on the full socket until it notices the ABOR. It must then return 0
    // within five seconds, and the watch must have received exactly the ABOR line.
    const int result = m_conn.SendListing("/many", 0);
    const int64_t elapsed = platform::MonotonicMs() - start;
    aborter.join();
    m_conn.Close();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed, 5000) << "ends soon after the ABOR";
    EXPECT_EQ(watch.Received(), "ABOR\r\n");
}
