// Directory searches for listings: the Linux counterpart of a find-first /
// find-next search over a path or a wildcard pattern.
//
// A search pattern is one of: a path ending in "/" (every entry of that
// directory, "." and ".." included), a path whose last component holds '*'
// or '?' (the entries of its directory whose names match; '*' and '?' are
// the only wildcards), or any other path (that one entry, named by its last
// component). Entries come in byte order of their names. Each entry is
// described by what it is; a symbolic link by what it leads to, or by the
// link itself when it leads nowhere or out of the root the search is confined
// to; an entry that vanishes while it is listed is skipped.
//
// A CFileFind reads the matching names when the search starts and describes
// each entry as it is handed out; one search at a time, one thread. In a
// large folder a helper thread looks up the status of names ahead of the
// caller (the caller takes names from the far end while it would wait), so
// that the system calls of a listing are shared by two processors; an entry
// is then as it was when its status was read.
// The listing operations themselves are members of CDataConnection
// (DataConnection.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/RootedPath.h"
#include "transfer/DataConnection.h"

class CFileFind {
public:
    CFileFind() = default;
    ~CFileFind() { Close(); }
    CFileFind(const CFileFind&) = delete;
    CFileFind& operator=(const CFileFind&) = delete;

    // Starts a search and gives the first entry. False, with the errno value
    // in `error` (ENOENT when nothing matches), when there is none.
    bool FindFirst(const std::string& pattern, FileFindData& entry, int& error);
    // The same beneath a root: its `rest` is the pattern (a trailing "/"
    // lists the directory, "/" alone the root). Links lead no further than
    // the root: the searched directory is refused (EXDEV) when one would lead
    // out, and an entry that is such a link is described as the link.
    bool FindFirst(const platform::CRootedPath& pattern, FileFindData& entry, int& error);
    // The next entry; false when the search is over.
    bool FindNext(FileFindData& entry);
    void Close();

    // Describes the entry at `path`, named `name`. False with the errno value.
    static bool Describe(const std::string& path, const std::string& name, FileFindData& entry, int& error);
    static bool Describe(const platform::CRootedPath& path, const std::string& name, FileFindData& entry,
                         int& error);
    // Folders of at least this many names are looked up with a helper.
    static constexpr size_t kHelpedNames = 2048;

    // Whether `name` matches a wildcard pattern ('*' any run, '?' one byte;
    // "*.*" matches every name).
    static bool NameMatches(const std::string& pattern, const std::string& name);

private:
    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    // Describes the entry `name` of the searched directory, looked up from
    // the open directory rather than walking its whole path again; `st` is
    // its status as the directory holds it (a link not followed).
    bool DescribeEntry(const char* name, size_t length, FileFindData& entry, int& error) const;
    void DescribeEntry(const char* name, size_t length, struct stat& st, FileFindData& entry) const;

    // The helper and the caller take the names in chunks of this many.
    static constexpr size_t kChunkNames = 128;
    // The status of a name as the directory holds it, or why there is none.
    struct NameStatus {
        struct stat st;
        int error;  // errno of the look-up; 0 when `st` is set
    };
    enum ChunkState : uint8_t { kChunkOpen, kChunkTaken, kChunkDone };
    void StartHelper();
    void StopHelper();
    void LookUpChunk(size_t chunk);
    // Takes an open chunk for the calling thread; false when another has it.
    bool TakeChunk(size_t chunk);
    // The status of name `index`, once its chunk is done.
    const NameStatus& StatusOf(size_t index);

    // A matching name: where it lies in `m_nameText`, and its first sixteen
    // bytes as two numbers that order as they do, so that most comparisons
    // of a sort are settled without reading the names.
    struct SortedName {
        uint64_t head;
        uint64_t next;
        uint32_t offset;
        uint32_t length;
    };

    std::string m_directory;                // the searched directory's plain path
    std::string m_prefix;                   // and with a '/' to put names after
    platform::CRootedPath m_directoryPath;  // and beneath its root
    std::unique_ptr<DIR, DirCloser> m_dir;  // open while the search runs
    std::string m_nameText;                 // the matching names, each ended by a NUL
    std::vector<SortedName> m_names;        // the matching names, in order
    size_t m_next = 0;
    // With a helper: the status of each name, the state of each chunk, the
    // lowest chunk the caller has taken from the far end.
    std::vector<NameStatus> m_status;
    std::unique_ptr<std::atomic<uint8_t>[]> m_chunks;
    size_t m_chunkCount = 0;
    size_t m_farChunk = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_helper;
};
