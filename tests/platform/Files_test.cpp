// Whole-file reads: a file's bytes as they are, a missing file told apart
// from one that cannot be read, and the descriptor holder's ownership.
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/Sandbox.h"

namespace {

TEST(ReadWholeFile, ReadsMissingAndUnreadableFiles) {
    CSandbox box;
    std::string large(100000, '\0');
    // Byte i holds i*7 cut to a char. Since 7 and 256 share no factor, the content starts with a
    // NUL and cycles through every byte value, so a reader that stops at NUL or treats the data as
    // text fails the comparison.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    box.Write("large.bin", large);
    box.Write("empty.txt", "");
    box.Write("folder/inside.txt", "x");

    // Each case pairs a sandbox name with the expected state, content and errno. The folder stands
    // for an unreadable file and must report EISDIR.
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
        // The out string is prefilled so the expectations show that every outcome replaces it: Ok
        // with the file's bytes, Missing and Unreadable with an empty string.
        std::string out = "left over";
        int error = 0;
        EXPECT_EQ(platform::ReadWholeFile(box.File(c.name), out, error), c.state);
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch prints only the size, not
        // 100000 bytes.
        EXPECT_TRUE(out == c.content) << out.size() << " bytes";
        // The error value is checked only for Unreadable. For Ok and Missing it is not looked at.
        if (c.state == platform::FileState::Unreadable) {
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST(UniqueFd, ClosesWhatItOwnsAndHandsItOver) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any child. The read end goes through the holders
    // below, and the write end is used at the end.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        platform::CUniqueFd first(fds[0]);
        // Moving empties the source, which then reports -1 and must not close the descriptor.
        platform::CUniqueFd second(std::move(first));
        EXPECT_EQ(first.Get(), -1);
        EXPECT_EQ(second.Get(), fds[0]);
        // Release gives up ownership without closing, so the read end stays open until it is moved
        // back into first.
        const int released = second.Release();
        EXPECT_EQ(released, fds[0]);
        // Move-assigning a new holder into first makes it the owner again. Leaving the block
        // destroys both holders, and only first still holds the descriptor.
        first = platform::CUniqueFd(released);
    }
    // F_GETFD on a closed descriptor fails with EBADF, which shows that the holder's destructor
    // closed it.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1) << "closed when its holder went";
    EXPECT_EQ(errno, EBADF);
    platform::CUniqueFd write(fds[1]);
    // Reset closes the held descriptor, reports success and leaves the holder at -1.
    EXPECT_TRUE(write.Reset());
    EXPECT_EQ(write.Get(), -1);
    EXPECT_TRUE(write.Reset()) << "resetting an empty holder is harmless";
}

// Changes staged while no write runs are covered by one write of the newest
// content; a ticket already covered costs nothing.
TEST(CoalescingFileWriter, OneWriteCoversEveryChangeStagedBeforeIt) {
    CSandbox box;
    // Files the writer creates get mode 0600; the permission check below expects exactly owner
    // read and write.
    platform::CCoalescingFileWriter writer(0600);
    // Ticket 0 is older than any Stage, so it counts as already covered and needs no write.
    EXPECT_TRUE(writer.Commit(0)) << "nothing staged, nothing to write";
    const uint64_t first = writer.Stage(box.File("store"), "one");
    const uint64_t second = writer.Stage(box.File("store"), "one two");
    const uint64_t third = writer.Stage(box.File("store"), "one two three");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    // One commit writes whatever was staged last, so committing the first ticket carries all three
    // changes.
    ASSERT_TRUE(writer.Commit(first));
    EXPECT_EQ(box.Read("store"), "one two three") << "the newest content, not the ticket's own";
    // In any order, each of these tickets is covered by the write above. They return true without
    // writing again, and WriteCount confirms it.
    for (uint64_t ticket : {second, third, first}) EXPECT_TRUE(writer.Commit(ticket)) << ticket;
    EXPECT_EQ(writer.WriteCount(), 1u);
    EXPECT_EQ(std::filesystem::status(box.File("store")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A Stage after the write gets a newer ticket that no write covers yet, so its commit writes a
    // second time.
    EXPECT_TRUE(writer.Commit(writer.Stage(box.File("store"), "four")));
    EXPECT_EQ(box.Read("store"), "four");
    EXPECT_EQ(writer.WriteCount(), 2u);
}

// A failed write says why and keeps the content staged: the next commit
// writes it once the cause is gone, and the old file was never touched.
TEST(CoalescingFileWriter, AFailedWriteIsReportedAndTheContentKept) {
    CSandbox box;
    platform::CCoalescingFileWriter writer;
    const std::string path = box.File("missing/store");
    // The parent folder does not exist, so creating the file must fail.
    const uint64_t ticket = writer.Stage(path, "kept");
    platform::CReplaceFileError error;
    EXPECT_FALSE(writer.Commit(ticket, &error));
    // The error names the failing step, here Create with ENOENT, and nothing is left at the path.
    EXPECT_EQ(error.step, platform::CReplaceFileError::Create);
    EXPECT_EQ(error.error, ENOENT);
    EXPECT_FALSE(std::filesystem::exists(path));

    std::filesystem::create_directory(box.File("missing"));
    // The failed commit left the same ticket uncovered, so committing it again writes the kept
    // content.
    EXPECT_TRUE(writer.Commit(ticket));
    EXPECT_EQ(box.Read("missing/store"), "kept");
}

// Many changers at once: none returns before the file holds its change.
TEST(CoalescingFileWriter, NoChangerReturnsBeforeTheFileHoldsItsChange) {
    CSandbox box;
    platform::CCoalescingFileWriter writer;
    std::mutex stateLock;
    std::string state;
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string mark = "<" + std::to_string(t) + "." + std::to_string(i) + ">";
                uint64_t ticket;
                {
                    // The mark is appended and staged under one lock. Tickets therefore rise in
                    // the same order as the state grows, and the newest staged content holds every
                    // mark staged before it.
                    std::lock_guard<std::mutex> guard(stateLock);
                    state += mark;
                    ticket = writer.Stage(box.File("store"), state);
                }
                // Once Commit returns, the file must already contain this thread's mark. A failed
                // commit or a missing mark both count.
                if (!writer.Commit(ticket) || box.Read("store").find(mark) == std::string::npos) ++missing;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missing.load(), 0);
    // The last staged state holds all 120 marks (6 threads times 20), and some commit must have
    // written it.
    EXPECT_EQ(box.Read("store"), state);
}

}  // namespace
