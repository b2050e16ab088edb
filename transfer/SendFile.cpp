/*
 * Copies `count` bytes from the file's current position to the socket with repeated sendfile
 * calls. When the socket reports EAGAIN, it polls for the socket to become writable. The same poll
 * watches the shutdown event's descriptor and an optional watch descriptor. A set shutdown event,
 * or a watch whose Interrupts says so, ends the copy with ECANCELED. When a `sent` counter and a
 * non-negative limit are given, the copy may return 1 early once some bytes went out and the limit
 * has passed.
 */
#include "transfer/SendFile.h"

#include <poll.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "net/BlockingSocket.h"
#include "platform/Event.h"

int SendFileToSocket(int socketFd, int fileFd, uint64_t count, const CEvent* shutdown, int& error,
                     uint64_t* sent, int limitMs, IWaitWatch* watch) {
    // sendfile moves at most this much per call on Linux.
    constexpr uint64_t kMaxPerCall = 0x7ffff000;
    const auto started = std::chrono::steady_clock::now();
    const bool limited = sent && limitMs >= 0;
    error = 0;
    uint64_t left = count;
    if (sent) *sent = 0;
    while (left > 0) {
        // A null offset makes sendfile read from, and advance, the file's own position.
        ssize_t n = ::sendfile(socketFd, fileFd, nullptr, static_cast<size_t>(std::min(left, kMaxPerCall)));
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            if (sent) *sent += static_cast<uint64_t>(n);
            continue;
        }
        // Zero bytes means the file ran out before `count` was reached.
        if (n == 0) {
            error = ENODATA;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return 0;
        }
        // Until the first bytes are out there is nothing to report: wait
        // without a limit (the shutdown event still ends the wait).
        int waitMs = -1;
        if (limited && *sent > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            if (spent.count() >= limitMs) return 1;  // the caller reports what went out
            // Example: limitMs 500 and 320 ms already spent, so poll waits at most 180 ms.
            waitMs = static_cast<int>(limitMs - spent.count());
        }
        pollfd fds[3] = {{socketFd, POLLOUT, 0},
                         {shutdown ? shutdown->Fd() : -1, POLLIN, 0},
                         {watch ? watch->WatchedFd() : -1, POLLIN, 0}};
        // A poll interrupted by EINTR falls through to the cancel checks and then retries
        // sendfile.
        int ready = ::poll(fds, 3, waitMs);
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return 0;
        }
        if ((shutdown && shutdown->IsSet()) || (watch && watch->Interrupts(ready > 0 && fds[2].revents != 0))) {
            error = ECANCELED;
            return 0;
        }
    }
    return 1;
}
