/*
 * Wraps one POSIX descriptor. Open turns the access flags into open(2) flags and retries on EINTR.
 * It then hands the result to Adopt, which refuses a directory opened for data and stores the
 * descriptor through AdoptExamined. Open and Close report by their result and keep errno in
 * m_lastError. Data operations go through Fail, which records the value and throws
 * CFileWrapperException. Each open first closes any descriptor held, so one object holds at most
 * one.
 */
#include "transfer/FileWrapper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Paths.h"
#include "platform/RootedPath.h"

// Error 0 is the code Write and WriteFromPipe raise when the system accepts no bytes; any other
// value is taken as errno and described by the platform's text.
CFileWrapperException::CFileWrapperException(uint32_t error)
    : CBaseException(error == 0 ? std::string("Fewer bytes were written than requested")
                                : platform::ErrorText(static_cast<int>(error)),
                     static_cast<int>(error)) {}

CFileWrapper::~CFileWrapper() { Close(); }

namespace {

// Example: FILE_ACCESS_WRITE | FILE_CREATE gives O_CLOEXEC | O_WRONLY | O_CREAT | O_TRUNC.
int OpenFlags(uint32_t flags) {
    int oflags = O_CLOEXEC;
    switch (flags & FILE_ACCESS_MASK) {
    case FILE_ACCESS_READ: oflags |= O_RDONLY; break;
    case FILE_ACCESS_WRITE: oflags |= O_WRONLY; break;
    case FILE_ACCESS_READWRITE: oflags |= O_RDWR; break;
    default: oflags |= O_PATH; break;  // no data access: only existence and metadata
    }
    if (flags & FILE_CREATE) {
        oflags |= O_CREAT;
        if (!(flags & FILE_NO_TRUNCATE)) oflags |= O_TRUNC;
        // O_PATH cannot create a file, so a create with no data access falls back to a read-only
        // open.
        if ((flags & FILE_ACCESS_MASK) == FILE_ACCESS_NONE) oflags &= ~O_PATH, oflags |= O_RDONLY;
    }
    return oflags;
}

}  // namespace

int CFileWrapper::Open(const char* path, uint32_t flags, unsigned mode) {
    Close();
    const int oflags = OpenFlags(flags);
    int fd;
    // A signal interrupting open retries the call rather than failing it.
    do {
        fd = ::open(path, oflags, mode);
    } while (fd < 0 && errno == EINTR);
    return Adopt(fd, flags);
}

int CFileWrapper::Open(const platform::CRootedPath& path, uint32_t flags, unsigned mode) {
    Close();
    platform::CRootedEntry entry;
    // A failed resolution keeps its errno as the last error, EXDEV when a link leads out of the
    // root.
    if (!entry.Resolve(path, true)) {
        m_lastError = static_cast<uint32_t>(errno);
        return 0;
    }
    return Adopt(entry.Open(OpenFlags(flags), mode), flags);
}

int CFileWrapper::Adopt(int fd, uint32_t flags) {
    if (fd < 0) {
        m_lastError = static_cast<uint32_t>(errno);
        return 0;
    }
    struct stat st;
    // A directory is refused only when data access was asked; with FILE_ACCESS_NONE it stays as an
    // O_PATH handle. When fstat itself fails the descriptor is kept.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (flags & FILE_ACCESS_MASK) != FILE_ACCESS_NONE) {
        ::close(fd);
        m_lastError = EISDIR;
        return 0;
    }
    return AdoptExamined(fd, flags);
}

int CFileWrapper::AdoptExamined(int fd, uint32_t flags) {
    if (fd < 0) {
        m_lastError = EBADF;
        return 0;
    }
    // Callers may reach AdoptExamined directly without having closed the previous descriptor.
    Close();
    if (flags & FILE_SEQUENTIAL) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_fd = fd;
    m_opened = 1;
    return 1;
}

int CFileWrapper::Close() {
    if (m_fd < 0) return 1;
    int fd = m_fd;
    m_fd = -1;
    m_opened = 0;
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) {
        m_lastError = static_cast<uint32_t>(errno);
        return 0;
    }
    return 1;
}

uint64_t CFileWrapper::Seek(int64_t distance, SeekOrigin origin) {
    // Any origin other than Begin or Current maps to SEEK_END.
    int whence = origin == SeekOrigin::Begin ? SEEK_SET : origin == SeekOrigin::Current ? SEEK_CUR : SEEK_END;
    off_t pos = ::lseek(m_fd, static_cast<off_t>(distance), whence);
    if (pos < 0) {
        m_lastError = static_cast<uint32_t>(errno);
        return kSeekFailed;
    }
    return static_cast<uint64_t>(pos);
}

size_t CFileWrapper::Read(void* buffer, size_t count) {
    if (count == 0) return 1;
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, count);
        if (n >= 0) return static_cast<size_t>(n);
        // Fail throws, so the loop repeats only on EINTR; a short read is returned as is, not
        // completed.
        if (errno != EINTR) Fail(errno);
    }
}

void CFileWrapper::Write(const void* buffer, size_t count) {
    if (count == 0) return;
    const char* p = static_cast<const char*>(buffer);
    size_t done = 0;
    // A write may store only part of what it is given; the loop resumes after the stored bytes
    // until all count bytes are written.
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
        }
        // A write storing nothing would loop forever, so it throws with code 0.
        if (n == 0) Fail(0);
        done += static_cast<size_t>(n);
    }
}

void CFileWrapper::WriteFromPipe(int pipeFd, size_t count) {
    while (count > 0) {
        // Null offsets make splice use and advance the pipe's and the file's current positions.
        ssize_t n = ::splice(pipeFd, nullptr, m_fd, nullptr, count, SPLICE_F_MOVE);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail(errno);
        }
        if (n == 0) Fail(0);
        count -= static_cast<size_t>(n);
    }
}

void CFileWrapper::SetLength(uint64_t length) {
    // Seeking first leaves the position at the new end; a failed seek throws with its errno.
    if (Seek(static_cast<int64_t>(length), SeekOrigin::Begin) == kSeekFailed) Fail(static_cast<int>(m_lastError));
    if (::ftruncate(m_fd, static_cast<off_t>(length)) != 0) Fail(errno);
}

uint64_t CFileWrapper::GetSize() {
    struct stat st;
    if (::fstat(m_fd, &st) != 0) Fail(errno);
    return static_cast<uint64_t>(st.st_size);
}

// Sizes of 4 GiB or more keep only their low 32 bits.
uint32_t CFileWrapper::GetSize32() { return static_cast<uint32_t>(GetSize()); }

void CFileWrapper::Flush() {
    if (m_fd < 0) return;
    // EINVAL and EROFS are tolerated: the descriptor cannot be synchronised rather than having
    // lost data.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS) Fail(errno);
}

void CFileWrapper::GetErrorText(char* buffer, size_t size) const {
    // A temporary exception lends its text, so a last error of 0 gives the short-write message.
    CFileWrapperException(m_lastError).GetErrorText(buffer, size);
}

void CFileWrapper::Fail(int error) {
    m_lastError = static_cast<uint32_t>(error);
    throw CFileWrapperException(static_cast<uint32_t>(error));
}
