// Path resolution of the virtual file system a logged-in client sees.
//
// The top level of the client's tree is made of its account's directories
// (`roots`). In multi-root mode "/" is a virtual directory whose entries are
// the roots' names; in single-root mode "/" is the first root itself. These
// functions only rewrite text: whether a physical path exists is for the
// command that uses it to find out. "/" is the only separator of client
// paths (a backslash is an ordinary character of a name, as on Linux);
// physical paths are Linux paths joined with "/".
//
// Pure functions on the caller's data; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "accounts/Profiles.h"
#include "platform/RootedPath.h"

// Longest virtual or physical path, in bytes (the buffers hold one more):
// what Linux takes as one path (PATH_MAX less its terminating zero).
constexpr size_t kMaxPathLength = 4095;
// Longest name of one file or folder below a root (NAME_MAX).
constexpr size_t kMaxNameLength = 255;

// What path resolution needs of a connection.
struct CPathContext {
    const std::vector<VirtualDirectory>& roots;
    bool singleRootMode;
    const std::string& currentDirectory;  // absolute virtual path
    // The site lets links lead anywhere (FollowSymlinksOutsideRoots): the
    // rooted paths resolved here are then not confined to their roots.
    bool followLinksOutsideRoots = false;
};

// Turns a client path into a normalised absolute virtual path: a trailing
// "/" of a path longer than 2 bytes is dropped, a relative path is taken
// from `currentDirectory`, and components made only of dots are folded ("." stays, ".." goes up one level, "..." two, ...).
// Fails when the path climbs above "/" or the result is longer than
// `outSize` - 1 bytes (never cut).
bool NormalizePath(const std::string& currentDirectory, const std::string& path, std::string& out,
                   size_t outSize = kMaxPathLength + 1);

// Resolves `path` (the client's text; replaced by the normalised virtual path
// on success) to the physical path and the permission mask of the directory
// it falls in. The physical path is empty, and the mask 0, for the virtual
// root of multi-root mode. Fails (mask 0) when the path climbs above "/",
// names no root, or when the physical path would be longer than
// kMaxPathLength or a name below the root longer than kMaxNameLength.
bool ResolvePath(const CPathContext& context, std::string& path, std::string& physical, uint32_t& permissions);
// The same, with the root folder the path falls in and the part below it in
// `rooted` (the physical path is `rooted.Full()`); the root of `rooted` is
// empty for the virtual root of multi-root mode. File operations go through
// `rooted`, so that links cannot take them out of the root.
bool ResolvePath(const CPathContext& context, std::string& path, std::string& physical, uint32_t& permissions,
                 platform::CRootedPath& rooted);
bool ResolveSingleRoot(const CPathContext& context, std::string& path, std::string& physical,
                       uint32_t& permissions, platform::CRootedPath* rooted = nullptr);
bool ResolveMultiRoot(const CPathContext& context, std::string& path, std::string& physical,
                      uint32_t& permissions, platform::CRootedPath* rooted = nullptr);

// The inverse mapping: the virtual path of a physical path below one of the
// roots (the first matching root in `roots` order in multi-root mode). Fails
// when no root contains it.
bool ToVirtualPath(const CPathContext& context, const std::string& physical, std::string& out,
                   size_t outSize = kMaxPathLength + 1);
