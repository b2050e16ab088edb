// An owned file descriptor whose failures become exceptions.
//
// Every file the server reads or writes byte by byte (downloads, uploads, the
// users file, the old block list) goes through CFileWrapper. Open and Close
// report failure by their result and keep the errno value in GetLastError();
// Read, Write, SetLength, GetSize, GetSize32 and Flush throw
// CFileWrapperException. One object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/BaseException.h"

namespace platform {
struct CRootedPath;
}

// Open flags.
enum : uint32_t {
    FILE_ACCESS_READ = 0x0,
    FILE_ACCESS_WRITE = 0x1,
    FILE_ACCESS_READWRITE = 0x2,
    FILE_ACCESS_NONE = 0x3,
    FILE_ACCESS_MASK = 0x3,
    FILE_SHARE_MASK = 0x70,  // sharing modes have no POSIX counterpart and are ignored
    FILE_SHARE_READ = 0x20,
    FILE_SHARE_WRITE = 0x30,
    FILE_SHARE_READWRITE = 0x40,
    FILE_CREATE = 0x1000,    // without it the file must exist
    FILE_NO_TRUNCATE = 0x2000,  // with FILE_CREATE: open or create, keeping content
    FILE_SEQUENTIAL = 0x4000,   // sequential-scan hint
};

enum class SeekOrigin { Begin, Current, End };

// A failure of a file operation; the text is the system's for the errno
// value, or says that a write stored fewer bytes than asked (value 0).
class CFileWrapperException : public CBaseException {
public:
    explicit CFileWrapperException(uint32_t error);

    // The errno value; 0 when a write stored fewer bytes than asked.
    uint32_t GetError() const { return static_cast<uint32_t>(GetErrno()); }
};

class CFileWrapper {
public:
    static constexpr uint64_t kSeekFailed = ~0ull;

    CFileWrapper() = default;
    ~CFileWrapper();
    CFileWrapper(const CFileWrapper&) = delete;
    CFileWrapper& operator=(const CFileWrapper&) = delete;

    // 1 on success; 0 with the errno value kept as the last error. `mode` is
    // the permission of a created file (before the umask).
    int Open(const char* path, uint32_t flags, unsigned mode = 0644);
    // The same for a path beneath a root: links are followed only while they
    // stay inside it (see platform/RootedPath.h); one leading out fails
    // with EXDEV.
    int Open(const platform::CRootedPath& path, uint32_t flags, unsigned mode = 0644);
    // Takes `fd`, a descriptor of a regular file its caller opened and
    // examined, as the file (`flags` as for Open: only the hints apply).
    // 0 for a negative descriptor.
    int AdoptExamined(int fd, uint32_t flags);
    // Closes the descriptor if any: 1 on success or when there was none, 0
    // when closing failed. No descriptor is held afterwards in both cases.
    int Close();
    // The new position, or kSeekFailed (no exception).
    uint64_t Seek(int64_t distance, SeekOrigin origin);
    // Bytes read, 0 at end of file; a count of 0 returns 1 without reading.
    size_t Read(void* buffer, size_t count);
    // Writes all bytes (a count of 0 does nothing); throws with code 0 when
    // the system stored fewer bytes than asked.
    void Write(const void* buffer, size_t count);
    // Moves `count` bytes waiting in the pipe `pipeFd` into the file at its
    // position (splice: no copy through a buffer of ours); fails as Write.
    void WriteFromPipe(int pipeFd, size_t count);
    // Sets the end of the file at `length` and the position there.
    void SetLength(uint64_t length);
    uint64_t GetSize();
    uint32_t GetSize32();
    // Flushes the file to the device (fsync). Without a file: nothing.
    void Flush();

    void GetErrorText(char* buffer, size_t size) const;
    uint32_t GetLastError() const { return m_lastError; }
    bool IsOpen() const { return m_fd >= 0; }
    int GetFd() const { return m_fd; }

private:
    [[noreturn]] void Fail(int error);
    // Takes `fd` (the result of an open; -1 fails with errno) as the file.
    int Adopt(int fd, uint32_t flags);

    uint32_t m_lastError = 0;
    int m_opened = 0;
    int m_fd = -1;
};
