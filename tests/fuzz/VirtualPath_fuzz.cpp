// Virtual path normalisation and resolution, single and multi root.
//
// Input: one byte choosing the account's roots and mode, the current
// directory (as a client would have set it with CWD) up to the first LF, and
// the path of a command. Whatever the bytes, a resolved path must stay below
// the root it names: its part below the root holds no dot-only component, the
// physical path is the root's folder joined with that part, and resolving the
// normalised path again gives the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "ftp/VirtualPath.h"

namespace {

struct CRootSet {
    bool singleRootMode;
    std::vector<VirtualDirectory> roots;
};

const std::vector<CRootSet>& RootSets() {
    static const std::vector<CRootSet> sets = {
        {false, {{"pub", "/srv/ftp/pub", 0x9F}, {"Incoming", "/srv/ftp/incoming", 0x9F}}},
        {true, {{"files", "/srv/ftp", 0x9F}}},
        {true, {{"files", "/srv/ftp/", 0x9F}}},
        {false, {{"all", "/", 0x01}, {"a b", "/srv/with space", 0x9F}}},
        {true, {{"top", "/", 0x01}}},
        {false, {{"..", "/srv/dots", 0x9F}, {"x", "/srv/x/", 0x9F}}},
        {false, {}},
        {true, {}},
    };
    return sets;
}

// A path without the trailing "/" a second normalisation may drop (an empty
// path is the current directory with a "/" after it; empty names stay).
std::string WithoutSlash(std::string path, size_t keep = 1) {
    while (path.size() > keep && path.back() == '/') path.pop_back();
    return path;
}

bool DotOnly(const std::string& name) { return !name.empty() && name.find_first_not_of('.') == std::string::npos; }

std::string JoinRoot(const std::string& root, const std::string& rest) {
    if (rest.empty()) return root;
    return root.back() == '/' ? root + rest : root + "/" + rest;
}

void CheckResolved(const CPathContext& context, const std::string& path, const std::string& physical,
                   uint32_t permissions, const platform::CRootedPath& rooted) {
    const std::string detail = "path \"" + path + "\" physical \"" + physical + "\" cwd \"" +
                               context.currentDirectory + "\"";
    fuzz::Check(!path.empty() && path[0] == '/', "a resolved path is absolute", detail);
    fuzz::Check(path.size() <= kMaxPathLength, "a resolved path fits", detail);
    if (rooted.root.empty()) {
        // Only "/" of multi-root mode resolves to no root.
        fuzz::Check(!context.singleRootMode && physical.empty() && permissions == 0,
                    "only the virtual root has no folder", detail);
        return;
    }
    const VirtualDirectory* owner = nullptr;
    for (const auto& root : context.roots)
        if (root.Path == rooted.root) owner = &root;
    fuzz::Check(owner != nullptr, "the root is one of the account's", detail);
    fuzz::Check(!context.singleRootMode || owner == &context.roots.front(), "single-root mode uses the first root",
                detail);
    fuzz::Check(permissions == owner->Permissions, "the permissions are the root's", detail);
    size_t start = 0;
    for (;;) {
        const size_t slash = rooted.rest.find('/', start);
        const std::string name = rooted.rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        fuzz::Check(!DotOnly(name), "no dot-only name below a root", detail);
        fuzz::Check(name.size() <= kMaxNameLength, "every name below the root fits", detail);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    fuzz::Check(physical == JoinRoot(rooted.root, rooted.rest), "the physical path is the root and the rest",
                detail);
    fuzz::Check(physical.size() <= kMaxPathLength, "the physical path fits", detail);
    fuzz::Check(rooted.Full() == physical || rooted.Full() == JoinRoot(rooted.root, rooted.rest),
                "the rooted path names the physical path", detail);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const uint8_t choice = input.Byte();
    const CRootSet& set = RootSets()[choice % RootSets().size()];
    const bool followLinks = (choice & 0x80) != 0;
    const std::string cwdText = input.Until('\n');
    const std::string path = input.Rest();

    // The current directory is always a normalised path: CWD only keeps what
    // resolved.
    std::string currentDirectory = "/";
    std::string normalizedCwd;
    if (NormalizePath("/", cwdText, normalizedCwd)) {
        fuzz::Check(!normalizedCwd.empty() && normalizedCwd[0] == '/', "a normalised path is absolute",
                    normalizedCwd);
        std::string again;
        fuzz::Check(NormalizePath("/", normalizedCwd, again) && WithoutSlash(again) == WithoutSlash(normalizedCwd),
                    "normalising a normalised path keeps it", normalizedCwd + " -> " + again);
        currentDirectory = normalizedCwd;
    }

    CPathContext context{set.roots, set.singleRootMode, currentDirectory, followLinks};
    std::string resolved = path;
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(context, resolved, physical, permissions, rooted)) {
        fuzz::Check(permissions == 0, "a refused path grants nothing", path);
        return 0;
    }
    CheckResolved(context, resolved, physical, permissions, rooted);

    // The same path again, now normalised, resolves to the same place, and so
    // does the plain form of the call. (An empty path is the current
    // directory with a "/" after it, which the second pass drops.)
    std::string again = resolved, physicalAgain;
    uint32_t permissionsAgain = 0;
    platform::CRootedPath rootedAgain;
    const bool resolvedAgain = ResolvePath(context, again, physicalAgain, permissionsAgain, rootedAgain);
    fuzz::Check(resolvedAgain && WithoutSlash(again) == WithoutSlash(resolved) &&
                    WithoutSlash(physicalAgain) == WithoutSlash(physical) &&
                    WithoutSlash(rootedAgain.rest, 0) == WithoutSlash(rooted.rest, 0),
                "resolving a resolved path keeps it",
                resolved + " -> " + again + " physical " + physical + " -> " + physicalAgain + " rest " + rooted.rest +
                    " -> " + rootedAgain.rest);
    std::string plain = path, plainPhysical;
    uint32_t plainPermissions = 0;
    fuzz::Check(ResolvePath(context, plain, plainPhysical, plainPermissions) && plainPhysical == physical,
                "both forms resolve alike", path);

    // Back from the physical path: a virtual path that resolves to a folder
    // below the same root.
    if (!physical.empty()) {
        std::string back;
        if (ToVirtualPath(context, physical, back)) {
            std::string backPhysical;
            uint32_t backPermissions = 0;
            platform::CRootedPath backRooted;
            if (ResolvePath(context, back, backPhysical, backPermissions, backRooted))
                CheckResolved(context, back, backPhysical, backPermissions, backRooted);
        }
    }
    return 0;
}
