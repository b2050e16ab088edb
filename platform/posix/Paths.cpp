/*
 * Resolves folders and paths on POSIX. The program folder is the first non-empty choice among a
 * folder set at run time, an environment variable, the packaged folder compiled in, and the
 * executable's folder. Shipped data is looked up in a list of those folders plus the installed
 * data folder, with a different list for each kind of data. The user configuration folder follows
 * XDG_CONFIG_HOME, then HOME, then the password database. Path joining, recursive folder creation
 * and errno text complete the set.
 */
#include "platform/Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

// A packaged build is configured with its fixed program folder and its data
// folder; a build that runs from its build folder has neither.
#ifndef VANTRELL_PACKAGED_HOME
#define VANTRELL_PACKAGED_HOME ""
#endif
#ifndef VANTRELL_DATA_FOLDER
#define VANTRELL_DATA_FOLDER ""
#endif

namespace platform {

std::string GetExecutableFolder() {
    char buffer[PATH_MAX];
    // readlink does not terminate its result, so one byte is kept free for the terminator. A
    // failed or empty result falls back to the current folder.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return ".";
    buffer[n] = '\0';
    std::string path(buffer);
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

std::mutex g_folderLock;
std::string g_programFolder;  // guarded by g_folderLock; empty: not set

// Trailing slashes are dropped but a lone / is kept: for example, /opt/x// becomes /opt/x.
std::string TrimmedFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

void SetProgramFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_folderLock);
    // An empty folder clears the setting, so the other sources apply again.
    g_programFolder = folder.empty() ? std::string() : TrimmedFolder(folder);
}

std::string ChooseProgramFolder(const CProgramFolderSources& sources) {
    // The list order is the priority: a folder set at run time beats the environment, which beats
    // the packaged folder and then the executable folder.
    for (const std::string* folder : {&sources.set, &sources.environment, &sources.packaged, &sources.executable})
        if (!folder->empty()) return TrimmedFolder(*folder);
    // Reached only when every source is empty.
    return ".";
}

std::string GetPackagedProgramFolder() { return VANTRELL_PACKAGED_HOME; }

std::string GetInstalledDataFolder() { return VANTRELL_DATA_FOLDER; }

std::string GetProgramFolder() {
    CProgramFolderSources sources;
    {
        std::lock_guard<std::mutex> guard(g_folderLock);
        sources.set = g_programFolder;
    }
    const char* home = std::getenv("VANTRELL_HOME");
    if (home) sources.environment = home;
    sources.packaged = GetPackagedProgramFolder();
    // Read only when nothing stronger gives a folder.
    if (sources.set.empty() && sources.environment.empty() && sources.packaged.empty())
        sources.executable = GetExecutableFolder();
    return ChooseProgramFolder(sources);
}

std::vector<std::string> ShippedDataPlaces(ShippedData what, const std::string& programFolder,
                                           const std::string& executableFolder, const std::string& dataFolder) {
    std::vector<const std::string*> folders;
    const char* name = "";
    switch (what) {
    case ShippedData::DefaultLogConfiguration:
        name = "defaults/log4j.xml";
        // Each kind has its own ordered list of folders to search, and an empty folder in a list
        // is skipped below.
        folders = {&executableFolder, &dataFolder};
        break;
    case ShippedData::WebFiles:
        name = "webadmin";
        folders = {&programFolder, &dataFolder};
        break;
    case ShippedData::HelpPages:
        name = "help";
        folders = {&programFolder, &executableFolder, &dataFolder};
        break;
    }
    std::vector<std::string> places;
    for (const std::string* folder : folders) {
        if (folder->empty()) continue;
        std::string place = JoinPath(*folder, name);
        bool known = false;
        // Duplicates are dropped, for example when the program folder and the executable folder
        // are the same. Each place is then probed once and the order is kept.
        for (const std::string& earlier : places) known = known || earlier == place;
        if (!known) places.push_back(std::move(place));
    }
    return places;
}

std::vector<std::string> ShippedDataPlaces(ShippedData what, const std::string& programFolder) {
    // An empty programFolder means the current program folder.
    return ShippedDataPlaces(what, programFolder.empty() ? GetProgramFolder() : programFolder, GetExecutableFolder(),
                             GetInstalledDataFolder());
}

std::string FindShippedData(ShippedData what, const std::string& programFolder) {
    const std::vector<std::string> places = ShippedDataPlaces(what, programFolder);
    for (const std::string& place : places) {
        struct stat st;
        if (::stat(place.c_str(), &st) == 0) return place;
    }
    // When no place exists, the first candidate is returned so the caller still has a path to
    // report or create; an empty list gives an empty string.
    return places.empty() ? std::string() : places.front();
}

std::string GetUserConfigFolder() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A non-empty XDG_CONFIG_HOME wins, and an empty one is treated as unset.
    if (xdg && *xdg) return JoinPath(xdg, "vantrell");
    const char* home = std::getenv("HOME");
    std::string homeDir;
    if (home && *home) {
        homeDir = home;
    } else {
        struct passwd pw;
        struct passwd* result = nullptr;
        char buffer[4096];
        // getpwuid_r fills pw using the buffer. result stays null when no entry exists, and / is
        // used then.
        if (::getpwuid_r(::getuid(), &pw, buffer, sizeof(buffer), &result) == 0 && result)
            homeDir = result->pw_dir;
        else
            homeDir = "/";
    }
    return JoinPath(JoinPath(homeDir, ".config"), "vantrell");
}

std::string JoinPath(const std::string& base, const std::string& name) {
    // An empty side returns the other side unchanged.
    if (base.empty()) return name;
    if (name.empty()) return base;
    std::string result = base;
    while (result.size() > 1 && result.back() == '/') result.pop_back();
    size_t start = 0;
    while (start < name.size() && name[start] == '/') ++start;
    // Slashes at the join collapse to one: ("/a/", "/b") gives /a/b and ("/", "b") gives /b.
    if (result != "/") result += '/';
    result.append(name, start, std::string::npos);
    return result;
}

bool MakeFolders(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    // An existing path succeeds only if it is a folder.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    // Parents are created first. A slash at position 0 means the parent is /, which is not
    // created.
    if (slash != std::string::npos && slash > 0) {
        if (!MakeFolders(path.substr(0, slash))) return false;
    }
    if (::mkdir(path.c_str(), 0755) == 0) return true;
    // EEXIST is accepted when another process created the folder in the meantime, as long as it
    // turns out to be a folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ErrorText(int err) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = ::strerror_r(err, buffer, sizeof(buffer));
    // When no text comes back, the error number is shown instead.
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

}  // namespace platform
