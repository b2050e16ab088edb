#include "ftp/VirtualPath.h"

#include <algorithm>

namespace {

// Composition of a relative path happens in a working area of this size:
// room for the longest current directory and the longest path after it.
constexpr size_t kWorkingSize = 2 * (kMaxPathLength + 1);

bool IsDotComponent(const std::string& component) {
    return !component.empty() && component.find_first_not_of('.') == std::string::npos;
}

// Joins a root's physical path and the rest of a virtual path below it.
std::string JoinPhysical(const std::string& rootPath, const std::string& rest) {
    if (rest.empty()) return rootPath;
    std::string result = rootPath;
    if (result.empty() || result.back() != '/') result += '/';
    result += rest;
    return result;
}

// Whether a physical path below a root fits what Linux takes: the whole path
// and every name of `rest` (the part below the root). Refusing here gives the
// client the command's own invalid-path answer rather than a failure half-way
// through a transfer.
bool FitsTheFileSystem(const std::string& physical, const std::string& rest) {
    if (physical.size() > kMaxPathLength) return false;
    for (size_t start = 0; start <= rest.size();) {
        size_t slash = rest.find('/', start);
        size_t end = slash == std::string::npos ? rest.size() : slash;
        if (end - start > kMaxNameLength) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

bool NormalizePath(const std::string& currentDirectory, const std::string& path, std::string& out, size_t outSize) {
    std::string text = path;
    if (text.size() > 2 && text.back() == '/') text.pop_back();

    if (text.empty() || text[0] != '/') {
        std::string composed = currentDirectory == "/" ? "/" + text : currentDirectory + "/" + text;
        if (composed.size() >= kWorkingSize) return false;
        text = std::move(composed);
    }

    // Components in order, empty ones included: "a//b" has three, and a
    // dot component removes empty components like any other.
    std::vector<std::string> components;
    size_t start = 1;
    for (;;) {
        size_t slash = text.find('/', start);
        std::string component = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (IsDotComponent(component)) {
            // A run of k dots removes itself and k - 1 components before it.
            size_t up = component.size() - 1;
            if (up > components.size()) return false;
            components.resize(components.size() - up);
        } else {
            components.push_back(std::move(component));
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }

    std::string result;
    for (size_t i = 0; i < components.size(); ++i) {
        result += '/';
        result += components[i];
    }
    if (result.empty()) result = "/";
    if (result.size() + 1 > outSize) return false;
    out = std::move(result);
    return true;
}

bool ResolveSingleRoot(const CPathContext& context, std::string& path, std::string& physical,
                       uint32_t& permissions, platform::CRootedPath* rooted) {
    permissions = 0;
    if (context.roots.empty()) return false;
    std::string normalized;
    if (!NormalizePath(context.currentDirectory, path, normalized)) return false;
    path = normalized;

    const VirtualDirectory& root = context.roots.front();
    const std::string rest = normalized == "/" ? std::string() : normalized.substr(1);
    std::string result = JoinPhysical(root.Path, rest);
    if (!FitsTheFileSystem(result, rest)) return false;
    physical = std::move(result);
    permissions = root.Permissions;
    if (rooted)
        *rooted = platform::CRootedPath{root.Path, normalized == "/" ? std::string() : normalized.substr(1),
                                        !context.followLinksOutsideRoots};
    return true;
}

bool ResolveMultiRoot(const CPathContext& context, std::string& path, std::string& physical,
                      uint32_t& permissions, platform::CRootedPath* rooted) {
    permissions = 0;
    std::string normalized;
    if (!NormalizePath(context.currentDirectory, path, normalized)) return false;
    path = normalized;
    if (normalized == "/") {
        physical.clear();
        if (rooted) *rooted = platform::CRootedPath{std::string(), std::string(), !context.followLinksOutsideRoots};
        return true;
    }

    size_t slash = normalized.find('/', 1);
    std::string first = normalized.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : normalized.substr(slash + 1);
    for (const VirtualDirectory& root : context.roots) {
        if (!accounts::NamesEqual(root.Name, first)) continue;
        std::string result = JoinPhysical(root.Path, rest);
        if (!FitsTheFileSystem(result, rest)) return false;
        physical = std::move(result);
        permissions = root.Permissions;
        if (rooted) *rooted = platform::CRootedPath{root.Path, rest, !context.followLinksOutsideRoots};
        return true;
    }
    return false;
}

bool ResolvePath(const CPathContext& context, std::string& path, std::string& physical, uint32_t& permissions) {
    return context.singleRootMode ? ResolveSingleRoot(context, path, physical, permissions)
                                  : ResolveMultiRoot(context, path, physical, permissions);
}

bool ResolvePath(const CPathContext& context, std::string& path, std::string& physical, uint32_t& permissions,
                 platform::CRootedPath& rooted) {
    return context.singleRootMode ? ResolveSingleRoot(context, path, physical, permissions, &rooted)
                                  : ResolveMultiRoot(context, path, physical, permissions, &rooted);
}

bool ToVirtualPath(const CPathContext& context, const std::string& physical, std::string& out, size_t outSize) {
    // Linux paths are case-sensitive, so the root must be a true prefix that
    // ends at a separator (or at the end of the path).
    auto restBelow = [&](const std::string& rootPath, std::string& rest) {
        std::string prefix = rootPath;
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        if (physical.compare(0, prefix.size(), prefix) != 0) return false;
        if (physical.size() == prefix.size()) {
            rest.clear();
            return true;
        }
        if (prefix != "/" && physical[prefix.size()] != '/') return false;
        rest = physical.substr(prefix == "/" ? 1 : prefix.size() + 1);
        return true;
    };

    std::string rest;
    std::string result;
    if (context.singleRootMode) {
        if (context.roots.empty() || !restBelow(context.roots.front().Path, rest)) return false;
        result = "/" + rest;
    } else {
        auto it = std::find_if(context.roots.begin(), context.roots.end(),
                               [&](const VirtualDirectory& root) { return restBelow(root.Path, rest); });
        if (it == context.roots.end()) return false;
        result = "/" + it->Name + (rest.empty() ? "" : "/" + rest);
    }
    if (result.size() + 1 > outSize) return false;
    out = std::move(result);
    return true;
}
