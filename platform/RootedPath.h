// Paths that cannot leave the folder they were resolved in.
//
// Every file a client names lies below one of its account's root folders.
// A symbolic link inside a root (made by anyone who can write there) must
// not carry a command outside it, and a check made on a path before using it
// could be undone by swapping a component for a link in between. So a path
// is resolved from a descriptor of the root, one component at a time, never
// following a link blindly: a link is read and its target walked the same
// way, and a target that climbs above the root or names a place outside it
// is refused (EXDEV). What comes out is a descriptor of the directory that
// holds the entry and the entry's name in it; every operation then acts on
// that pair (openat, unlinkat, renameat, ...) with links not followed, so a
// link put in place after the resolution is refused rather than followed.
//
// Links that stay inside the root work as before: relative ones, and
// absolute ones whose target lies below the root's path (as configured or as
// the system resolves it). The root folder itself may be a link; that is
// the administrator's choice and it is opened as it is.
//
// A path that is not confined (the site's choice to follow links anywhere)
// is resolved by the system as a plain path.
//
// One CRootedEntry belongs to one thread; the functions are thread-safe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/Files.h"

namespace platform {

// A root folder and the part of a path below it.
struct CRootedPath {
    std::string root;  // the root folder, as configured
    std::string rest;  // names below it joined with "/", no "." or ".."; "" for the root itself
    bool confined = true;

    // The plain path: root and rest joined with "/".
    std::string Full() const;
    // The same root with `name` appended to the rest.
    CRootedPath Child(const std::string& name) const;
};

// Links followed in one resolution before it gives up (ELOOP), as the system
// does.
constexpr int kMaxLinksFollowed = 40;

// An entry resolved beneath its root.
class CRootedEntry {
public:
    CRootedEntry() = default;
    CRootedEntry(const CRootedEntry&) = delete;
    CRootedEntry& operator=(const CRootedEntry&) = delete;

    // Resolves `path`. Every component but the last must be a directory (a
    // link to one is followed while it stays inside the root); the last may
    // be missing. With `followLast` a link as the last component is
    // followed too (the entry is then what it leads to); without it the
    // entry is the link itself. False with errno set: EXDEV when a link
    // leads out of the root, ENOENT / ENOTDIR / ELOOP / EACCES as the system
    // reports them.
    bool Resolve(const CRootedPath& path, bool followLast);

    // The directory holding the entry and the entry's name in it; for the
    // root folder itself the root's descriptor and ".".
    int Dir() const { return m_dir.Get(); }
    const std::string& Name() const { return m_name; }
    bool IsRoot() const { return m_root; }

    // The flags that keep an operation on the entry from following a link:
    // AT_SYMLINK_NOFOLLOW unless the path is not confined and the last link
    // is to be followed.
    int AtFlags() const;
    // Opens the entry with openat(2) (O_NOFOLLOW added when confined). A new
    // descriptor, or -1 with errno.
    int Open(int flags, mode_t mode = 0) const;
    // fstatat(2) of the entry; a link not followed is described itself.
    bool Stat(struct stat& st) const;

private:
    CUniqueFd m_dir;
    std::string m_name;
    bool m_root = false;
    bool m_confined = true;
    bool m_followLast = false;
};

}  // namespace platform
