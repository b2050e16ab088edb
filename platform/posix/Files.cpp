/*
 * File helpers over POSIX descriptors. CUniqueFd closes its descriptor on Reset, and ReadWholeFile
 * loads a file while telling a missing file from an unreadable one. ReplaceFileContents writes a
 * temporary sibling, flushes it and renames it over the target, so readers see either the old or
 * the new content. CCoalescingFileWriter builds on it: Stage records the latest content under a
 * ticket, and Commit writes whatever is staged at that moment, so one write can cover several
 * tickets. StampedFileName picks a time-stamped name that does not exist yet.
 */
#include "platform/Files.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool CUniqueFd::Reset() {
    // An already empty holder counts as success, so calling Reset twice is harmless.
    if (m_fd < 0) return true;
    int fd = m_fd;
    // The member is cleared before close, so the descriptor is never closed a second time, even
    // when close reports an error.
    m_fd = -1;
    // close(2) must not be retried on EINTR: the descriptor is gone either way.
    return ::close(fd) == 0 || errno == EINTR;
}

FileState ReadWholeFile(const std::string& path, std::string& out, int& error) {
    out.clear();
    CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        error = errno;
        // Only ENOENT counts as missing; any other open error, such as EACCES, is reported as
        // unreadable, with errno left in error.
        return error == ENOENT ? FileState::Missing : FileState::Unreadable;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            // A read error never hands back partial content.
            out.clear();
            return FileState::Unreadable;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return FileState::Ok;
}

std::string ParentFolder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A root-level file such as /etc has the parent /, and a bare name has the current folder.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

void SyncFolder(const std::string& folder) {
    CUniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Flushing the folder makes a completed rename durable; errors from open or fsync are ignored
    // here.
    if (fd.Get() >= 0) ::fsync(fd.Get());
}

bool ReplaceFileContents(const std::string& path, std::string_view content, unsigned newFileMode,
                         CReplaceFileError* error) {
    CReplaceFileError local;
    // Without a record from the caller, the failure details go to a local that is discarded.
    CReplaceFileError& e = error ? *error : local;
    // mkostemp replaces the six X characters in place, so tempPath ends up holding the real
    // temporary name used by the later steps and by unlink.
    e.tempPath = path + ".tmp-XXXXXX";
    auto fail = [&](CReplaceFileError::Step step, int err, bool removeTemp) {
        e.step = step;
        e.error = err;
        if (removeTemp) ::unlink(e.tempPath.c_str());
        return false;
    };

    CUniqueFd fd(::mkostemp(e.tempPath.data(), O_CLOEXEC));
    if (fd.Get() < 0) return fail(CReplaceFileError::Create, errno, false);

    struct stat old;
    if (::stat(path.c_str(), &old) == 0) {
        // Keep what an administrator gave the file. Changing the owner only
        // works for a privileged process and is not ours to insist on.
        if (::fchown(fd.Get(), old.st_uid, old.st_gid) != 0) {
        }
        // Only the permission bits are copied; the file-type bits of st_mode are masked off.
        if (::fchmod(fd.Get(), old.st_mode & 07777) != 0) return fail(CReplaceFileError::Create, errno, true);
    } else if (::fchmod(fd.Get(), newFileMode & 07777) != 0) {
        return fail(CReplaceFileError::Create, errno, true);
    }

    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd.Get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CReplaceFileError::Write, errno, true);
        }
        // A write that reports zero bytes would loop forever, so it is treated as an I/O error.
        if (n == 0) return fail(CReplaceFileError::Write, EIO, true);
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.Get()) != 0) return fail(CReplaceFileError::Flush, errno, true);
    // The descriptor is closed before the rename, and a close error fails the whole replacement.
    if (!fd.Reset()) return fail(CReplaceFileError::Close, errno, true);
    if (::rename(e.tempPath.c_str(), path.c_str()) != 0) return fail(CReplaceFileError::Rename, errno, true);
    SyncFolder(ParentFolder(path));
    return true;
}

uint64_t CCoalescingFileWriter::Stage(const std::string& path, std::string content) {
    std::lock_guard<std::mutex> guard(m_stageLock);
    m_stagedPath = path;
    m_staged = std::move(content);
    // Each Stage overwrites the earlier content instead of queuing it, and returns a ticket one
    // higher than the last.
    return ++m_stagedTicket;
}

bool CCoalescingFileWriter::Commit(uint64_t ticket, CReplaceFileError* error) {
    if (ticket == 0) return true;
    // m_writeLock keeps writers one at a time; m_stageLock is taken only briefly inside, so Stage
    // is not held up by the write itself.
    std::lock_guard<std::mutex> writing(m_writeLock);
    // A write that began after this ticket was staged has already finished.
    if (m_writtenTicket >= ticket) return true;
    std::string path, content;
    uint64_t covers;
    {
        std::lock_guard<std::mutex> guard(m_stageLock);
        path = m_stagedPath;
        content = m_staged;
        // covers is the newest ticket whose content this write carries. If tickets 3 to 5 were
        // staged before the copy, a later Commit(4) finds m_writtenTicket at 5 and returns at
        // once.
        covers = m_stagedTicket;
    }
    const bool written = ReplaceFileContents(path, content, m_newFileMode, error);
    // m_writes counts every attempt, whether it succeeded or not.
    ++m_writes;
    // A failed write leaves m_writtenTicket unchanged, so the next Commit for the same ticket
    // tries again.
    if (written) m_writtenTicket = covers;
    return written;
}

uint64_t CCoalescingFileWriter::WriteCount() const {
    std::lock_guard<std::mutex> writing(m_writeLock);
    return m_writes;
}

std::string StampedFileName(const std::string& path, const char* suffix) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), ".%04d_%02d_%02d_%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const std::string base = path + stamp;
    std::string name = base + suffix;
    struct stat info;
    // When the stamped name is taken, .1 up to .999 are tried before the suffix, and the last one
    // tried is returned. lstat means a dangling symbolic link also counts as taken.
    for (int i = 1; i < 1000 && ::lstat(name.c_str(), &info) == 0; ++i) name = base + "." + std::to_string(i) + suffix;
    return name;
}

}  // namespace platform
