// LIST and NLST arguments: the options before the path, the search pattern
// made of the path beneath a root, wildcard matching of names, and the line
// that lists one entry.
//
// Input: the argument up to the first LF, a name to match against the
// pattern up to the next LF, then the bytes of an entry's mode, size and
// time. A small folder tree in the scratch folder is the root the pattern is
// applied beneath.
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "FuzzSupport.h"
#include "transfer/DataConnection.h"
#include "transfer/Listing.h"

namespace {

std::string g_root;

uint64_t Number(fuzz::CInput& input, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | input.Byte();
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLogging();
    g_root = fuzz::ScratchFolder() + "/root";
    fuzz::RemoveTree(g_root);
    std::string folders[] = {g_root, g_root + "/pub", g_root + "/pub/sub", g_root + "/.hidden"};
    for (const auto& folder : folders) {
        fuzz::Check(::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST, "the listing tree can be made", folder);
    }
    fuzz::WriteFile(g_root + "/readme.txt", "hello\n");
    fuzz::WriteFile(g_root + "/pub/a*b?.txt", "x");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CInput input(data, size);
    const std::string argument = input.Until('\n');
    // The control connection refuses a line with a control character before
    // LIST sees its argument.
    for (const char c : argument)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return 0;
    std::string name = input.Until('\n');
    // No name on Linux is longer, or holds a NUL.
    name = name.substr(0, name.find('\0'));
    if (name.size() > 255) name.resize(255);

    // Options: the path is what follows them, or the default.
    std::string path;
    const uint32_t flags = CDataConnection::ParseListingArgument(argument, "/current", path);
    fuzz::Check((flags & ~0x0Fu) == 0, "only the listing's own flags are set", argument);
    fuzz::Check(path == "/current" || (argument.size() >= path.size() &&
                                       argument.compare(argument.size() - path.size(), path.size(), path) == 0),
                "the path is the end of the argument or the default", argument + " -> " + path);

    // The pattern beneath a root: the rest may only grow by a wildcard.
    platform::CRootedPath rooted{g_root, path.empty() || path[0] != '/' ? path : path.substr(1), true};
    const std::string before = rooted.rest;
    CDataConnection::ApplySearchPattern(rooted, flags);
    fuzz::Check(rooted.root == g_root, "the pattern keeps its root", path);
    fuzz::Check(rooted.rest == before || rooted.rest == before + "/", "the pattern only marks a folder",
                before + " -> " + rooted.rest);

    // Matching a name against the pattern's last component.
    const size_t slash = rooted.rest.rfind('/');
    const std::string last = slash == std::string::npos ? rooted.rest : rooted.rest.substr(slash + 1);
    const bool matches = CFileFind::NameMatches(last, name);
    if (last.find_first_of("*?") == std::string::npos)
        fuzz::Check(matches == (last == name), "a pattern without wildcards matches only itself", last + " / " + name);
    if (last == "*") fuzz::Check(matches, "\"*\" matches every name", name);

    // One entry's line.
    FileFindData entry;
    entry.name = name;
    entry.mode = static_cast<uint32_t>(Number(input, 4));
    entry.directory = (entry.mode & 0x4000) != 0;
    entry.readOnly = (entry.mode & 0x80) == 0;
    entry.size = Number(input, 8);
    entry.lastWrite = static_cast<int64_t>(Number(input, 8));
    const uint8_t options = input.Byte();
    struct tm now {};
    const time_t nowSeconds = 1700000000;
    gmtime_r(&nowSeconds, &now);
    char line[CDataConnection::kListingLineSize];
    std::memset(line, 0x55, sizeof(line));
    if (CDataConnection::FormatFileData(g_root, entry, flags | (options & 0x0F), options & 0x10 ? 0xFFFFFFFFu : 0,
                                        options & 0x20 ? 1 : 0, 0, now, line, sizeof(line))) {
        const size_t length = ::strnlen(line, sizeof(line));
        fuzz::Check(length < sizeof(line), "the line is terminated within its buffer");
        if (name.find_first_of("\r\n") == std::string::npos)
            fuzz::Check(length >= 2 && std::strcmp(line + length - 2, "\r\n") == 0 &&
                            std::strpbrk(line, "\r\n") == line + length - 2,
                        "an entry is one line", line);
    }
    return 0;
}
