// Path resolution: normalisation, single-root and multi-root mapping, the
// inverse mapping, and the length limits.
#include <gtest/gtest.h>

#include "ftp/VirtualPath.h"

namespace {

struct NormalizeCase {
    const char* current;
    const char* path;
    const char* expected;  // nullptr: fails
};

// The cases show that "..." climbs two levels, so ".../x" from "/pub/sub" gives "/x" and "...."
// from there would climb three and fail. Trailing slashes go away except on a two-byte relative
// path.
TEST(NormalizePath, Examples) {
    const NormalizeCase cases[] = {
        {"/pub", "sub/../x", "/pub/x"},
        {"/pub", "..", "/"},
        {"/pub", "../..", nullptr},
        {"/pub", "/a/./b/", "/a/b"},
        {"/pub", "\\data\\..\\f", "/pub/\\data\\..\\f"},  // a backslash is a name character
        {"/pub", "a/", "/pub/a/"},  // a two-byte path keeps its slash
        {"/pub/sub", ".../x", "/x"},
        {"/pub/sub", "....", nullptr},
        {"/", ".", "/"},
        {"/", "..", nullptr},
        {"/", "", "/"},
        {"/pub", "", "/pub/"},  // an empty path is relative: the current directory and a slash
        {"/pub", "a.txt", "/pub/a.txt"},
        {"/pub", ".profile", "/pub/.profile"},
        {"/pub", "x../y", "/pub/x../y"},
        {"/pub", "a//..", "/pub/a"},  // the empty component is the one removed
        {"/pub", "dir\\sub", "/pub/dir\\sub"},
        {"/pub", "a\\/..", "/pub"},
        {"/pub", "..\\x", "/pub/..\\x"},  // not a dot component
    };
    for (const auto& c : cases) {
        // The output starts as "unchanged" so that a refused case can prove NormalizePath leaves
        // it untouched on failure.
        std::string out = "unchanged";
        bool ok = NormalizePath(c.current, c.path, out);
        if (c.expected) {
            EXPECT_TRUE(ok) << c.current << " + " << c.path;
            EXPECT_EQ(out, c.expected) << c.current << " + " << c.path;
        } else {
            EXPECT_FALSE(ok) << c.current << " + " << c.path << " gave " << out;
            EXPECT_EQ(out, "unchanged");
        }
    }
}

// "/" plus a name of kMaxPathLength - 1 bytes is exactly kMaxPathLength bytes and is accepted.
// Adding "b" makes it one byte too long, so it is refused, and out keeps the previous result's
// length.
TEST(NormalizePath, LongResultIsRefusedNotCut) {
    std::string name(kMaxPathLength - 1, 'a');
    std::string out;
    EXPECT_TRUE(NormalizePath("/", name, out)) << "the longest path with its slash fits";
    EXPECT_EQ(out.size(), kMaxPathLength);
    EXPECT_FALSE(NormalizePath("/", name + "b", out));
    EXPECT_EQ(out.size(), kMaxPathLength) << "unchanged";
    // The current directory alone is kMaxPathLength + 1 bytes here, and the path adds
    // kMaxPathLength + 10 more.
    EXPECT_FALSE(NormalizePath("/" + std::string(kMaxPathLength, 'c'), std::string(kMaxPathLength + 10, 'd'), out))
        << "composition beyond the working area fails";
    // The current directory is 3001 bytes and the joined text is 3001 + 1 + 1003 bytes; the final
    // ".." drops the 1000-byte name, leaving the 3001-byte current directory.
    EXPECT_TRUE(NormalizePath("/" + std::string(3000, 'c'), std::string(1000, 'd') + "/..", out))
        << "a long composition that folds back fits";
    EXPECT_EQ(out, "/" + std::string(3000, 'c'));
}

// There are three roots; the second and third differ only in letter case, so lookup order decides
// between them. Every case starts at "/".
class ResolveTest : public ::testing::Test {
protected:
    std::vector<VirtualDirectory> roots{
        {"pub", "/srv/ftp/pub", AllowDownload},
        {"Incoming", "/srv/ftp/in", AllowUpload | AllowDelete},
        {"INCOMING", "/srv/other", AllowDownload},
    };
    std::string current = "/";
};

// "/" resolves to an empty physical path with no permissions, the top above the roots. Root names
// match without regard to case. The virtual path comes back absolute, keeping the client's
// spelling. Climbing above "/" fails before any root is looked up.
TEST_F(ResolveTest, MultiRoot) {
    struct Case {
        const char* path;
        const char* virtualPath;
        const char* physical;  // nullptr: fails
        uint32_t permissions;
    } cases[] = {
        {"/", "/", "", 0},
        {"/pub", "/pub", "/srv/ftp/pub", AllowDownload},
        {"/PUB/a/b.txt", "/PUB/a/b.txt", "/srv/ftp/pub/a/b.txt", AllowDownload},
        {"incoming", "/incoming", "/srv/ftp/in", AllowUpload | AllowDelete},  // first root in order wins
        {"/nothere/x", "/nothere/x", nullptr, 0},
        {"/pub/../..", nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::string path = c.path, physical = "unchanged";
        // Permissions start at 0xFFFF so the failing cases prove ResolvePath sets them to 0.
        uint32_t permissions = 0xFFFF;
        // The second field is false here and true in the single-root test, where it selects
        // mapping everything below the first root.
        CPathContext context{roots, false, current};
        bool ok = ResolvePath(context, path, physical, permissions);
        EXPECT_EQ(ok, c.physical != nullptr) << c.path;
        if (c.virtualPath) {
            EXPECT_EQ(path, c.virtualPath) << c.path;
        }
        if (c.physical) {
            EXPECT_EQ(physical, c.physical) << c.path;
        }
        EXPECT_EQ(permissions, c.permissions) << c.path;
    }
}

// The whole virtual tree hangs under the first root's physical path, and "/" takes that root's
// permissions.
TEST_F(ResolveTest, SingleRootUsesTheFirstRootOnly) {
    CPathContext context{roots, true, current};
    std::string path = "/", physical;
    uint32_t permissions = 0;
    ASSERT_TRUE(ResolvePath(context, path, physical, permissions));
    EXPECT_EQ(physical, "/srv/ftp/pub");
    EXPECT_EQ(permissions, static_cast<uint32_t>(AllowDownload));

    path = "/x/y";
    ASSERT_TRUE(ResolvePath(context, path, physical, permissions));
    EXPECT_EQ(physical, "/srv/ftp/pub/x/y");

    path = "Incoming/z";
    ASSERT_TRUE(ResolvePath(context, path, physical, permissions));
    EXPECT_EQ(physical, "/srv/ftp/pub/Incoming/z") << "root names play no part";

    std::vector<VirtualDirectory> none;
    // With no root at all resolution fails. Permissions still hold AllowDownload from the success
    // above, so the expected 0 shows that failure clears them.
    CPathContext empty{none, true, current};
    path = "/";
    EXPECT_FALSE(ResolvePath(empty, path, physical, permissions));
    EXPECT_EQ(permissions, 0u);
}

// A relative path of exactly `length` bytes made of names of 199 bytes.
std::string PathOfLength(size_t length) {
    std::string path;
    while (path.size() < length) path += std::string(199, 'x') + "/";
    path.resize(length);
    // A cut that lands just after a slash would leave a trailing slash. The last byte becomes 'z'
    // instead, keeping the length: PathOfLength(200) is 199 'x' then 'z'.
    if (path.back() == '/') path.back() = 'z';
    return path;
}

// The root is 251 bytes. Each case runs through both the multi-root path "/d/..." and the
// single-root path "/...", and both must give the same physical path. A name over 255 bytes fails
// wherever it sits.
TEST_F(ResolveTest, PhysicalPathAndNameLimits) {
    const std::string rootPath = "/" + std::string(250, 'p');
    const size_t longestRest = kMaxPathLength - rootPath.size() - 1;  // below "<root>/"
    std::vector<VirtualDirectory> deep{{"d", rootPath, AllowDownload}};
    struct Case {
        const char* name;
        std::string rest;  // below the root
        bool ok;
    } cases[] = {
        {"past the old 260-byte limit", std::string(200, 'a') + "/" + std::string(200, 'b'), true},
        {"a name of 255 bytes", std::string(255, 'n'), true},
        {"a name of 256 bytes", std::string(256, 'n'), false},
        {"a long name in the middle", std::string(256, 'n') + "/x", false},
        {"the longest physical path", PathOfLength(longestRest), true},
        {"one byte more", PathOfLength(longestRest + 1), false},
    };
    for (const auto& c : cases) {
        for (bool single : {false, true}) {
            CPathContext context{deep, single, current};
            // Only the virtual prefix differs between the two modes; the expected physical path is
            // root, slash and rest in both.
            std::string path = (single ? "/" : "/d/") + c.rest, physical = "unchanged";
            uint32_t permissions = 0;
            EXPECT_EQ(ResolvePath(context, path, physical, permissions), c.ok) << c.name << (single ? ", single" : "");
            if (c.ok)
                EXPECT_EQ(physical, rootPath + "/" + c.rest) << c.name;
            else
                EXPECT_EQ(physical, "unchanged") << c.name << ": refused, never shortened";
        }
    }
}

// Multi-root mode turns a physical path under a root's folder into "/", the root's name as stored,
// then the rest. Single-root mode strips the first root's folder.
TEST_F(ResolveTest, ToVirtualPath) {
    std::string out;
    CPathContext multi{roots, false, current};
    ASSERT_TRUE(ToVirtualPath(multi, "/srv/ftp/in/unq1A2B.TMP", out));
    EXPECT_EQ(out, "/Incoming/unq1A2B.TMP");
    ASSERT_TRUE(ToVirtualPath(multi, "/srv/ftp/pub", out));
    EXPECT_EQ(out, "/pub");
    EXPECT_FALSE(ToVirtualPath(multi, "/srv/ftp/public/x", out)) << "a root must end at a separator";
    EXPECT_FALSE(ToVirtualPath(multi, "/etc/passwd", out));

    CPathContext single{roots, true, current};
    ASSERT_TRUE(ToVirtualPath(single, "/srv/ftp/pub/a/b", out));
    EXPECT_EQ(out, "/a/b");

    ASSERT_TRUE(ToVirtualPath(single, "/srv/ftp/pub/back\\slash", out));
    EXPECT_EQ(out, "/back\\slash") << "a backslash stays a name character";

    // A root of "/" maps a physical path to itself, with no doubled slash.
    std::vector<VirtualDirectory> top{{"all", "/", AllowDownload}};
    CPathContext rootFs{top, true, current};
    ASSERT_TRUE(ToVirtualPath(rootFs, "/tmp/x", out));
    EXPECT_EQ(out, "/tmp/x");
}

}  // namespace
