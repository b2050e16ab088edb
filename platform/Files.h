// Small file helpers shared by everything that keeps state on disk.
//
// ReplaceFileContents is the one way the server rewrites a file it owns
// (settings store, block list): the new content goes to a temporary file in
// the same folder, is flushed to the device and renamed over the old file,
// then the folder is flushed, so readers and a crash see the old or the new
// file, never a part of one. Thread-safe (no shared state).
#pragma once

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

}  // namespace platform
