// The kernel path of a download: file bytes go to the data socket without
// passing through the server (sendfile). Used by the data connection when the
// optimised send is on; safe on any thread (no shared state).
#pragma once

#include <cstdint>

class CEvent;
class IWaitWatch;

// Sends `count` bytes from the current position of `fileFd` to `socketFd`
// in the kernel, advancing the file position. Waits on a non-blocking
// socket until it can take more; a signalled `shutdown` (may be null) ends
// the wait with ECANCELED. 1 when every byte went out; 0 with the errno
// value in `error` (ENODATA when the file ended early).
// With `sent`, the call may also end early once `limitMs` milliseconds
// have passed and some bytes went out: 1, with the number in `sent`.
// A `watch` (may be null) that interrupts a wait ends it like `shutdown`.
int SendFileToSocket(int socketFd, int fileFd, uint64_t count, const CEvent* shutdown, int& error,
                     uint64_t* sent = nullptr, int limitMs = -1, IWaitWatch* watch = nullptr);
