// Whole-file reads: a file's bytes as they are, a missing file told apart
// from one that cannot be read, and the descriptor holder's ownership.
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/Sandbox.h"

namespace {

TEST(ReadWholeFile, ReadsMissingAndUnreadableFiles) {
    CSandbox box;
    std::string large(100000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    box.Write("large.bin", large);
    box.Write("empty.txt", "");
    box.Write("folder/inside.txt", "x");

    const struct {
        const char* name;
        platform::FileState state;
        std::string content;
        int error;  // for Unreadable
    } cases[] = {
        {"large.bin", platform::FileState::Ok, large, 0},
        {"empty.txt", platform::FileState::Ok, "", 0},
        {"missing.txt", platform::FileState::Missing, "", 0},
        {"folder", platform::FileState::Unreadable, "", EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "left over";
        int error = 0;
        EXPECT_EQ(platform::ReadWholeFile(box.File(c.name), out, error), c.state);
        EXPECT_TRUE(out == c.content) << out.size() << " bytes";
        if (c.state == platform::FileState::Unreadable) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(UniqueFd, ClosesWhatItOwnsAndHandsItOver) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        platform::CUniqueFd first(fds[0]);
        platform::CUniqueFd second(std::move(first));
        EXPECT_EQ(first.Get(), -1);
        EXPECT_EQ(second.Get(), fds[0]);
        const int released = second.Release();
        EXPECT_EQ(released, fds[0]);
        first = platform::CUniqueFd(released);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed when its holder went";
    EXPECT_EQ(errno, EBADF);
    platform::CUniqueFd write(fds[1]);
    EXPECT_TRUE(write.Reset());
    EXPECT_EQ(write.Get(), -1);
    EXPECT_TRUE(write.Reset()) << "resetting an empty holder is harmless";
}

}  // namespace
