// One running server per program folder.
//
// The daemon takes an advisory lock (flock) on "vantrell.lock" in its program
// folder and keeps it for its whole life; the kernel drops it when the process
// ends, however it ends, so a crash never leaves a stale lock behind.
// vantrellctl takes the same lock for the duration of each change, so it never
// edits the stores under a running server, and two changes never interleave.
//
// A CInstanceLock owns its descriptor; it is used by one thread (the main
// thread of the daemon or of vantrellctl).
#pragma once

#include <optional>
#include <string>

#include "platform/Files.h"

class CInstanceLock {
public:
    // The lock file's name inside the program folder.
    static constexpr const char kFileName[] = "vantrell.lock";

    explicit CInstanceLock(std::string programFolder);
    ~CInstanceLock() = default;
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;

    // Takes the lock without waiting when `waitMs` is 0, otherwise tries again
    // until `waitMs` has passed. Returns false when another holder keeps it
    // (or the lock file cannot be opened: LastError() then says why).
    bool Acquire(int waitMs = 0);
    // Writes the holder's process id into the lock file (for the operator's
    // eyes only; the lock itself is what counts).
    void RecordOwner();
    // Gives the lock up.
    void Release();

    bool IsHeld() const { return m_held; }
    const std::string& Path() const { return m_path; }
    // errno of the last failure to open the lock file (0 when the lock was
    // merely held elsewhere).
    int LastError() const { return m_lastError; }

    // Whether some other holder has the lock of `programFolder` now.
    static bool IsHeldElsewhere(const std::string& programFolder);

private:
    std::string m_path;
    std::optional<platform::CUniqueFd> m_fd;
    bool m_held = false;
    int m_lastError = 0;
};
