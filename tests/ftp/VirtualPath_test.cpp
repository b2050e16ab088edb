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

TEST(NormalizePath, Examples) {
    const NormalizeCase cases[] = {
        {"/pub", "sub/../x", "/pub/x"},
        {"/pub", "..", "/"},
        {"/pub", "../..", nullptr},
        {"/pub", "/a/./b/", "/a/b"},
        {"/pub", "\\data\\..\\f", "/f"},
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
        {"/pub", "dir\\sub", "/pub/dir/sub"},
    };
    for (const auto& c : cases) {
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

TEST(NormalizePath, LongResultIsRefusedNotCut) {
    std::string name(258, 'a');
    std::string out;
    EXPECT_TRUE(NormalizePath("/", name, out)) << "259 bytes with the slash fit";
    EXPECT_EQ(out.size(), 259u);
    EXPECT_FALSE(NormalizePath("/", name + "b", out));
    EXPECT_FALSE(NormalizePath("/" + std::string(300, 'c'), std::string(300, 'd'), out))
        << "composition beyond the working area fails";
}

class ResolveTest : public ::testing::Test {
protected:
    std::vector<VirtualDirectory> roots{
        {"pub", "/srv/ftp/pub", AllowDownload},
        {"Incoming", "/srv/ftp/in", AllowUpload | AllowDelete},
        {"INCOMING", "/srv/other", AllowDownload},
    };
    std::string current = "/";
};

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
        uint32_t permissions = 0xFFFF;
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
    CPathContext empty{none, true, current};
    path = "/";
    EXPECT_FALSE(ResolvePath(empty, path, physical, permissions));
    EXPECT_EQ(permissions, 0u);
}

TEST_F(ResolveTest, PhysicalPathLimit) {
    std::vector<VirtualDirectory> deep{{"d", "/" + std::string(250, 'p'), AllowDownload}};
    CPathContext context{deep, false, current};
    std::string path = "/d/1234567", physical;  // 251 + 1 + 7 = 259 bytes
    uint32_t permissions = 0;
    EXPECT_TRUE(ResolvePath(context, path, physical, permissions)) << physical.size();
    path = "/d/12345678";
    EXPECT_FALSE(ResolvePath(context, path, physical, permissions)) << "260 bytes are refused, never shortened";
    EXPECT_EQ(permissions, 0u);
}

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

    std::vector<VirtualDirectory> top{{"all", "/", AllowDownload}};
    CPathContext rootFs{top, true, current};
    ASSERT_TRUE(ToVirtualPath(rootFs, "/tmp/x", out));
    EXPECT_EQ(out, "/tmp/x");
}

}  // namespace
