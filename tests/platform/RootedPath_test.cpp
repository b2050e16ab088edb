// Resolution beneath a root: which links it follows, which it refuses, and
// that a link put in place after the resolution is not followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/RootedPath.h"
#include "support/Sandbox.h"

using platform::CRootedEntry;
using platform::CRootedPath;

namespace {

class RootedPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_box.Write("real/root/file.txt", "in");
        m_box.Write("real/root/dir/inner.txt", "inner");
        m_box.Write("secret.txt", "out");
        m_root = m_box.File("real/root");
        // The configured root is a link to the real folder.
        Link(m_root, m_box.File("root-link"));
        Link("file.txt", m_root + "/rel");
        Link(m_root + "/file.txt", m_root + "/abs-real");
        Link(m_box.File("root-link") + "/dir", m_root + "/abs-configured");
        Link("dir/../file.txt", m_root + "/dotdot-in");
        Link("..", m_root + "/dir/up");
        Link("../..", m_root + "/dir/above");
        Link("../../../secret.txt", m_root + "/dotdot-out");
        Link(m_box.File("secret.txt"), m_root + "/abs-out");
        Link(m_root + "/../root/file.txt", m_root + "/abs-dotdot");
        Link("loop", m_root + "/loop");
        Link("missing", m_root + "/dangling");
        Link(m_root, m_root + "/to-root");
    }

    static void Link(const std::string& target, const std::string& link) {
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    }

    CSandbox m_box;
    std::string m_root;
};

TEST_F(RootedPathTest, LinksAreFollowedOnlyWhileTheyStayInsideTheRoot) {
    const struct {
        const char* rest;
        int error;            // 0: resolves
        const char* content;  // of the entry opened, when it is a file
    } cases[] = {
        {"file.txt", 0, "in"},
        {"rel", 0, "in"},
        {"abs-real", 0, "in"},                  // absolute, below the root's real path
        {"dotdot-in", 0, "in"},
        {"dir/up/file.txt", 0, "in"},           // ".." back to the root
        {"dir/up/dir/up/rel", 0, "in"},
        {"to-root/file.txt", 0, "in"},
        {"dangling", 0, nullptr},               // the missing target is the entry
        {"dotdot-out", EXDEV, nullptr},
        {"abs-out", EXDEV, nullptr},
        {"abs-dotdot", EXDEV, nullptr},         // ".." above the root, even coming back
        {"dir/above/real/root/file.txt", EXDEV, nullptr},
        {"loop", ELOOP, nullptr},
        {"file.txt/x", ENOTDIR, nullptr},
        {"nothing/x", ENOENT, nullptr},
    };
    for (const char* root : {"real/root", "root-link"}) {
        for (const auto& c : cases) {
            CRootedEntry entry;
            errno = 0;
            const bool resolved = entry.Resolve(CRootedPath{m_box.File(root), c.rest, true}, true);
            EXPECT_EQ(resolved ? 0 : errno, c.error) << root << " " << c.rest << ": " << std::strerror(errno);
            if (!resolved || !c.content) continue;
            const int fd = entry.Open(O_RDONLY);
            ASSERT_GE(fd, 0) << c.rest;
            char buffer[16] = {};
            EXPECT_EQ(::read(fd, buffer, sizeof(buffer) - 1), static_cast<ssize_t>(std::strlen(c.content)));
            EXPECT_STREQ(buffer, c.content) << c.rest;
            ::close(fd);
        }
    }

    // An absolute link below the configured path of a root that is itself a
    // link works; the same target seen from the real folder goes through a
    // link outside it and is refused.
    CRootedEntry entry;
    EXPECT_TRUE(entry.Resolve(CRootedPath{m_box.File("root-link"), "abs-configured/inner.txt", true}, true));
    EXPECT_FALSE(entry.Resolve(CRootedPath{m_root, "abs-configured/inner.txt", true}, true));
    EXPECT_EQ(errno, EXDEV);
}

TEST_F(RootedPathTest, TheLastLinkIsTheEntryWhenNotFollowedAndPlainPathsFollowAnywhere) {
    CRootedEntry entry;
    ASSERT_TRUE(entry.Resolve(CRootedPath{m_root, "abs-out", true}, false));
    struct stat st {};
    ASSERT_TRUE(entry.Stat(st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(entry.Open(O_RDONLY), -1) << "a link is never opened through";

    ASSERT_TRUE(entry.Resolve(CRootedPath{m_root, "abs-out", false}, true));
    ASSERT_TRUE(entry.Stat(st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "not confined: the link leads where it leads";

    ASSERT_TRUE(entry.Resolve(CRootedPath{m_box.File("root-link"), "", true}, true));
    EXPECT_TRUE(entry.IsRoot());
    ASSERT_TRUE(entry.Stat(st));
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the root may itself be a link";
}

TEST_F(RootedPathTest, ALinkPutInPlaceAfterTheResolutionIsNotFollowed) {
    CRootedEntry entry;
    ASSERT_TRUE(entry.Resolve(CRootedPath{m_root, "swapped.txt", true}, true));
    Link(m_box.File("secret.txt"), m_root + "/swapped.txt");
    EXPECT_EQ(entry.Open(O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_NE(::fchmodat(entry.Dir(), entry.Name().c_str(), 0600, entry.AtFlags()), 0);
    EXPECT_EQ(m_box.Read("secret.txt"), "out");
    struct stat st {};
    ASSERT_EQ(::stat(m_box.File("secret.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 07777, 0600u);
}

}  // namespace
