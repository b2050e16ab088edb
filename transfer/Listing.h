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
// each entry as it is handed out; one search at a time, one thread.
// The listing operations themselves are members of CDataConnection
// (DataConnection.h).
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/RootedPath.h"
#include "transfer/DataConnection.h"

class CFileFind {
public:
    CFileFind() = default;
    ~CFileFind() = default;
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
    // Whether `name` matches a wildcard pattern ('*' any run, '?' one byte;
    // "*.*" matches every name).
    static bool NameMatches(const std::string& pattern, const std::string& name);

private:
    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    // Describes the entry `name` of the searched directory, looked up from
    // the open directory rather than walking its whole path again.
    bool DescribeEntry(const char* name, size_t length, FileFindData& entry, int& error) const;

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
};
