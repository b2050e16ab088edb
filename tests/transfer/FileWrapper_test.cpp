// The file wrapper: open flags, end of file, zero-length calls, errors.
#include <gtest/gtest.h>

#include <cerrno>

#include "support/Sandbox.h"
#include "transfer/FileWrapper.h"

// One CFileWrapper is reused for every open. Open returns 1 on success and 0 on failure, and after
// a failure the system error is kept for GetLastError.
TEST(FileWrapper, OpenFlagsCreateTruncateOrKeep) {
    CSandbox box;
    const std::string path = box.File("data.bin");
    CFileWrapper file;

    // The sandbox has not written data.bin yet, so opening it without FILE_CREATE must fail with
    // ENOENT and leave the wrapper closed.
    ASSERT_EQ(file.Open(path.c_str(), FILE_ACCESS_READ), 0) << "a missing file needs the create bit";
    EXPECT_EQ(file.GetLastError(), static_cast<uint32_t>(ENOENT));
    EXPECT_FALSE(file.IsOpen());

    box.Write("data.bin", "hello");
    ASSERT_EQ(file.Open(path.c_str(), FILE_ACCESS_WRITE | FILE_CREATE | FILE_NO_TRUNCATE), 1);
    EXPECT_EQ(file.GetSize(), 5u) << "create + keep leaves the content";
    file.Close();

    // Without FILE_NO_TRUNCATE the five bytes written before are dropped at open, so the size
    // reads 0.
    ASSERT_EQ(file.Open(path.c_str(), FILE_ACCESS_WRITE | FILE_CREATE), 1);
    EXPECT_EQ(file.GetSize(), 0u) << "create alone truncates";
    // Six bytes are written, then a zero-length write that must change nothing, then SetLength(3)
    // cuts the file; reading it back through the sandbox after Close gives "abc".
    file.Write("abcdef", 6);
    file.Write("", 0);
    file.SetLength(3);
    file.Flush();
    file.Close();
    EXPECT_EQ(box.Read("data.bin"), "abc");

    ASSERT_EQ(file.Open(path.c_str(), FILE_ACCESS_READ | FILE_SEQUENTIAL), 1);
    char buffer[16];
    EXPECT_EQ(file.Read(buffer, 0), 1u) << "a zero-byte read reports 1 without reading";
    // The file now holds three bytes, so a 16-byte read returns 3 and the next read returns 0.
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 3u);
    EXPECT_EQ(file.Read(buffer, sizeof(buffer)), 0u) << "end of file";
    // Seek returns the new offset from the start. An offset before the start returns kSeekFailed
    // instead.
    EXPECT_EQ(file.Seek(1, SeekOrigin::Begin), 1u);
    EXPECT_EQ(file.Read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 'b');
    EXPECT_EQ(file.Seek(-10, SeekOrigin::Begin), CFileWrapper::kSeekFailed);
    EXPECT_EQ(file.Close(), 1);
    EXPECT_EQ(file.Close(), 1) << "closing without a file succeeds";
}

TEST(FileWrapper, FailuresThrowWithTheSystemCode) {
    CSandbox box;
    box.Write("ro.txt", "x");
    CFileWrapper file;
    ASSERT_EQ(file.Open(box.File("ro.txt").c_str(), FILE_ACCESS_READ), 1);
    try {
        // The descriptor was opened for reading only, so the system refuses the write with EBADF
        // and the wrapper throws instead of returning a count.
        file.Write("y", 1);
        FAIL() << "writing a read-only descriptor must throw";
    } catch (const CFileWrapperException& e) {
        EXPECT_EQ(e.GetError(), static_cast<uint32_t>(EBADF));
        char text[8];
        // An 8-byte buffer holds seven characters and the terminator, so the check needs the
        // message to be at least seven characters long.
        e.GetErrorText(text, sizeof(text));
        EXPECT_EQ(std::string(text).size(), 7u) << "the text is cut to the buffer";
    }
    EXPECT_EQ(file.Open(box.Path().c_str(), FILE_ACCESS_READ), 0) << "a folder is not a file";
    EXPECT_EQ(file.GetLastError(), static_cast<uint32_t>(EISDIR));
    // Even code 0 must produce some message text.
    EXPECT_NE(CFileWrapperException(0).GetErrorText(), "");
}
