#include "platform/RootedPath.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace platform {
namespace {

std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Pushes the names of a "/"-separated text onto `pending`, which is taken
// from the back: the first name comes out first. Empty names are dropped.
void PushComponents(const std::string& text, std::vector<std::string>& pending) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        if (slash > start) names.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(std::move(*it));
}

// Whether the absolute `target` lies at or below the folder `prefix`; the
// part below it goes to `below`.
bool LiesBelow(const std::string& target, const std::string& prefix, std::string& below) {
    const std::string folder = TrimSlashes(prefix);
    if (folder.empty() || folder[0] != '/') return false;
    if (folder == "/") {
        below = target.substr(1);
        return true;
    }
    if (target.compare(0, folder.size(), folder) != 0) return false;
    if (target.size() == folder.size()) {
        below.clear();
        return true;
    }
    if (target[folder.size()] != '/') return false;
    below = target.substr(folder.size() + 1);
    return true;
}

// The content of the link `name` in `dir`; false with errno (EINVAL when it
// is no link, ENOENT when it does not exist).
bool ReadLink(int dir, const std::string& name, std::string& target) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= buffer.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    target.assign(buffer.data(), static_cast<size_t>(n));
    return true;
}

int OpenFolder(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::string CRootedPath::Full() const {
    if (rest.empty()) return root;
    if (root.empty()) return rest;
    if (root.back() == '/') return root + rest;
    return root + "/" + rest;
}

CRootedPath CRootedPath::Child(const std::string& name) const {
    CRootedPath child = *this;
    child.rest = rest.empty() ? name : rest + "/" + name;
    return child;
}

int CRootedEntry::AtFlags() const { return (m_confined || !m_followLast) ? AT_SYMLINK_NOFOLLOW : 0; }

int CRootedEntry::Open(int flags, mode_t mode) const {
    if (m_dir.Get() < 0) {
        errno = EBADF;
        return -1;
    }
    if (m_confined || !m_followLast) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::openat(m_dir.Get(), m_name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool CRootedEntry::Stat(struct stat& st) const {
    if (m_dir.Get() < 0) {
        errno = EBADF;
        return false;
    }
    return ::fstatat(m_dir.Get(), m_name.c_str(), &st, AtFlags()) == 0;
}

bool CRootedEntry::Resolve(const CRootedPath& path, bool followLast) {
    m_dir.Reset();
    m_name.clear();
    m_root = false;
    m_confined = path.confined;
    m_followLast = followLast;

    if (path.rest.empty()) {
        // The root folder itself, opened as it is (it may be a link).
        m_dir = CUniqueFd(OpenFolder(path.root));
        m_name = ".";
        m_root = true;
        return m_dir.Get() >= 0;
    }
    if (!path.confined) {
        // Links lead wherever they lead: the system resolves the plain path.
        const std::string full = path.Full();
        const size_t slash = full.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
        m_dir = CUniqueFd(OpenFolder(parent));
        m_name = slash == std::string::npos ? full : full.substr(slash + 1);
        if (m_name.empty()) m_name = ".";
        return m_dir.Get() >= 0;
    }

    // The directories walked so far, the root first. ".." in a link's target
    // goes back one of them and never above the root.
    std::vector<CUniqueFd> walked;
    walked.emplace_back(OpenFolder(path.root));
    if (walked.back().Get() < 0) return false;
    std::vector<std::string> pending;
    PushComponents(path.rest, pending);
    std::unique_ptr<std::string> realRoot;
    int links = 0;

    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            if (walked.size() == 1) {
                errno = EXDEV;
                return false;
            }
            walked.pop_back();
            continue;
        }
        const bool last = pending.empty();
        const int dir = walked.back().Get();
        std::string target;
        if (last) {
            if (!followLast || !ReadLink(dir, name, target)) {
                if (followLast && errno != EINVAL && errno != ENOENT) return false;
                // The entry itself: acted on without following it, so a link
                // put here from now on is refused or acted on as a link.
                m_dir = std::move(walked.back());
                m_name = std::move(name);
                return true;
            }
        } else {
            const int fd = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                walked.emplace_back(fd);
                continue;
            }
            const int openError = errno;
            if ((openError != ENOTDIR && openError != ELOOP) || !ReadLink(dir, name, target)) {
                errno = openError;
                return false;
            }
        }

        // `name` is a link: its target is walked in its place.
        if (++links > kMaxLinksFollowed) {
            errno = ELOOP;
            return false;
        }
        if (target.empty()) {
            errno = ENOENT;
            return false;
        }
        if (target[0] == '/') {
            std::string below;
            bool inside = LiesBelow(target, path.root, below);
            if (!inside) {
                if (!realRoot) {
                    realRoot = std::make_unique<std::string>();
                    if (char* resolved = ::realpath(path.root.c_str(), nullptr)) {
                        *realRoot = resolved;
                        std::free(resolved);
                    }
                }
                inside = LiesBelow(target, *realRoot, below);
            }
            if (!inside) {
                errno = EXDEV;
                return false;
            }
            walked.resize(1);
            target = below;
        }
        PushComponents(target, pending);
    }

    // The walk ended on a directory (a link to one, or a target ending in
    // "." or ".."): the entry is that directory.
    m_root = walked.size() == 1;
    m_dir = std::move(walked.back());
    m_name = ".";
    return true;
}

}  // namespace platform
