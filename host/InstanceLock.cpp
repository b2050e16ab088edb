/*
 * Keeps an exclusive flock on a lock file in a program folder. Acquire opens the file once and
 * polls a non-blocking lock every 50 ms. RecordOwner works only while the lock is held. Release
 * closes the descriptor, so the next Acquire reopens the file.
 */
#include "host/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/Paths.h"

CInstanceLock::CInstanceLock(std::string programFolder)
    : m_path(platform::JoinPath(programFolder, kFileName)) {}

bool CInstanceLock::Acquire(int waitMs) {
    if (m_held) return true;
    m_lastError = 0;
    if (!m_fd) {
        // O_NOFOLLOW makes the open fail when the path is a symbolic link.
        int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            m_lastError = errno;
            return false;
        }
        m_fd.emplace(fd);
    }
    // With waitMs 0 the deadline has passed after the first failed try, so only one attempt is
    // made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (::flock(m_fd->Get(), LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return true;
        }
        // EINTR is retried like a busy lock.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = errno;
            return false;
        }
        // A timeout leaves m_lastError at 0, marking the lock as held elsewhere.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void CInstanceLock::RecordOwner() {
    if (!m_held) return;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first avoids leftover digits: "987\n" written over "12345\n" would leave
    // "987\n5\n".
    if (::ftruncate(m_fd->Get(), 0) == 0) {
        // The content is informational; a failed write changes nothing.
        [[maybe_unused]] ssize_t written = ::pwrite(m_fd->Get(), pid.data(), pid.size(), 0);
    }
}

void CInstanceLock::Release() {
    if (m_held) ::flock(m_fd->Get(), LOCK_UN);
    m_held = false;
    m_fd.reset();
}

bool CInstanceLock::IsHeldElsewhere(const std::string& programFolder) {
    const std::string path = platform::JoinPath(programFolder, kFileName);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;  // no lock file: nobody has ever held it
    platform::CUniqueFd owned(fd);
    // A shared lock succeeds unless an exclusive holder exists, and it is dropped at once.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}
