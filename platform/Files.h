// Small file helpers shared by everything that keeps state on disk.
//
// ReplaceFileContents is the one way the server rewrites a file it owns
// (settings store, block list): the new content goes to a temporary file in
// the same folder, is flushed to the device and renamed over the old file,
// then the folder is flushed, so readers and a crash see the old or the new
// file, never a part of one. Thread-safe (no shared state).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// An owned POSIX descriptor.
class CUniqueFd {
public:
    explicit CUniqueFd(int fd = -1) : m_fd(fd) {}
    ~CUniqueFd() { Reset(); }
    CUniqueFd(const CUniqueFd&) = delete;
    CUniqueFd& operator=(const CUniqueFd&) = delete;
    CUniqueFd(CUniqueFd&& other) noexcept : m_fd(other.Release()) {}
    CUniqueFd& operator=(CUniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            m_fd = other.Release();
        }
        return *this;
    }

    int Get() const { return m_fd; }
    int Release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the descriptor; false (errno set) when the close reported an
    // error other than an interruption.
    bool Reset();

private:
    int m_fd;
};

// The step of ReplaceFileContents that failed, with its errno value and the
// temporary file's name.
struct CReplaceFileError {
    enum Step { Create, Write, Flush, Close, Rename } step = Create;
    int error = 0;
    std::string tempPath;
};

// Replaces `path` by a file holding `content`. An existing file keeps its
// permissions (and, when the process may, its owner); a new one gets
// `newFileMode`. On failure the old file is untouched, the temporary file is
// removed, and `error` (when given) says what failed.
bool ReplaceFileContents(const std::string& path, std::string_view content, unsigned newFileMode,
                         CReplaceFileError* error = nullptr);

// What ReadWholeFile found.
enum class FileState { Missing, Ok, Unreadable };

// Reads the whole of `path` into `out`: Ok, Missing (no such file; `out`
// empty) or Unreadable (with the errno value in `error`).
FileState ReadWholeFile(const std::string& path, std::string& out, int& error);

// The folder part of `path` ("." when it has none, "/" for the root).
std::string ParentFolder(const std::string& path);

// Flushes a folder's entries to the device (best effort: used after a rename,
// whose data is safe either way).
void SyncFolder(const std::string& folder);

// Keeps one file in step with a state held in memory, for stores whose every
// change must be on disk before the change is reported as done.
//
// A changer encodes the whole state into a text right after its change, while
// it still holds the state's own lock, and hands it to Stage, which keeps it
// as the newest content and returns a ticket; so the tickets follow the order
// of the changes. It then calls Commit with the ticket, best after releasing
// the state's lock (Commit never takes it, so holding it only makes others
// wait longer). Commit returns once a write that holds the ticket's content or
// a newer one has finished. Writes go through ReplaceFileContents one at a
// time, and each writes the newest content staged when it starts: changers
// that arrive while a write runs are all covered by the next one, so a burst
// of changes costs two writes, not one per change. Thread-safe.
class CCoalescingFileWriter {
public:
    explicit CCoalescingFileWriter(unsigned newFileMode = 0644) : m_newFileMode(newFileMode) {}
    CCoalescingFileWriter(const CCoalescingFileWriter&) = delete;
    CCoalescingFileWriter& operator=(const CCoalescingFileWriter&) = delete;

    // Makes `content` the newest content of the file at `path`; its ticket
    // (never 0).
    uint64_t Stage(const std::string& path, std::string content);
    // Returns once the file holds the content of `ticket` or a newer one:
    // true when a write that covers it succeeded (ticket 0: nothing to write,
    // true). False when the write that would have covered it failed; `error`
    // (when given) then says why, and the content stays staged for the next
    // change's write.
    bool Commit(uint64_t ticket, CReplaceFileError* error = nullptr);
    // How many writes have finished, successful or not (for tests).
    uint64_t WriteCount() const;

private:
    const unsigned m_newFileMode;
    // The newest staged content and its ticket.
    mutable std::mutex m_stageLock;
    std::string m_stagedPath;
    std::string m_staged;
    uint64_t m_stagedTicket = 0;
    // Held for the whole of a write: writes are one at a time.
    mutable std::mutex m_writeLock;
    uint64_t m_writtenTicket = 0;  // the newest ticket a successful write covered
    uint64_t m_writes = 0;
};

// A name beside `path` for keeping a file aside: `path` with the local time
// and `suffix` ("users.pro.2026_12_13_204500.corrupt"), numbered when taken.
std::string StampedFileName(const std::string& path, const char* suffix);

}  // namespace platform
