// vantrellctl's "status" command and the words of shell completion.
//
// Whether a server runs is whether someone holds the program folder's
// instance lock (host/InstanceLock.h). Which process holds it: the daemon
// writes its process id into the lock file; that id counts only when the
// process really has the lock file open (the id of a server that ended stays
// in the file, and a change by vantrellctl holds the lock without writing
// its own). Otherwise the kernel's table of locks (/proc/locks) names the
// holder. Its start time and listening sockets come from /proc.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>

#include "accounts/AccountOperations.h"
#include "accounts/Profiles.h"
#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "host/Ctl.h"
#include "host/CtlCommands.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/RegistryStore.h"
#include "platform/Text.h"

namespace {

struct CListening {
    std::string address;
    unsigned port;
    bool operator<(const CListening& other) const {
        return port != other.port ? port < other.port : address < other.address;
    }
};

struct CHolder {
    pid_t pid = 0;              // 0: not known
    std::string command;        // its name as the kernel keeps it
    int64_t startTime = 0;      // seconds since 1970 (UTC); 0: not known
    bool socketsKnown = false;  // its descriptors could be read
    std::vector<CListening> listening;
};

// The entries of /proc/<pid>/fd; false when they cannot be read (another
// user's process, or one that has ended).
bool Descriptors(pid_t pid, std::vector<std::filesystem::path>& paths) {
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error))
        paths.push_back(entry->path());
    return !error;
}

// Whether process `pid` has the file (`device`, `inode`) open.
bool HasOpen(pid_t pid, dev_t device, ino_t inode) {
    std::vector<std::filesystem::path> paths;
    Descriptors(pid, paths);
    for (const auto& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) return true;
    }
    return false;
}

// The process the lock file's content names, when it has the file open.
pid_t RecordedHolder(const std::string& path, const struct stat& lockFile) {
    std::ifstream file(path);
    long pid = 0;
    if (!(file >> pid) || pid <= 0 || pid > INT32_MAX) return 0;
    return HasOpen(static_cast<pid_t>(pid), lockFile.st_dev, lockFile.st_ino) ? static_cast<pid_t>(pid) : 0;
}

// The holder of an flock on the file as /proc/locks names it. Lines read
// "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF" ("->" marks a waiter).
// A file on an overlay may show the device of the layer below: the inode
// alone decides when it names exactly one holder.
pid_t KernelHolder(const struct stat& lockFile) {
    std::ifstream locks("/proc/locks");
    std::string line;
    char device[32];
    std::snprintf(device, sizeof(device), "%02x:%02x:", major(lockFile.st_dev), minor(lockFile.st_dev));
    const std::string inode = std::to_string(lockFile.st_ino);
    pid_t exact = 0;
    std::set<pid_t> byInode;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string slot, kind, mode, access, pid, file;
        fields >> slot >> kind;
        if (kind == "->" || kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> file;
        const size_t colon = file.rfind(':');
        if (colon == std::string::npos || file.substr(colon + 1) != inode) continue;
        const pid_t holder = static_cast<pid_t>(std::atol(pid.c_str()));
        if (holder <= 0) continue;
        if (file.substr(0, colon + 1) == device) exact = holder;
        byInode.insert(holder);
    }
    if (exact) return exact;
    return byInode.size() == 1 ? *byInode.begin() : 0;
}

// The start of process `pid` from /proc/<pid>/stat (field 22, clock ticks
// after boot) and the boot time of /proc/stat; 0 when either is unreadable.
int64_t StartTime(pid_t pid, std::string& command) {
    std::ifstream processStat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(processStat, line)) return 0;
    // The name is in parentheses and may itself hold spaces and ')'.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return 0;
    command = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int number = 3; fields >> field; ++number) {
        if (number == 22) {
            ticks = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    std::ifstream systemStat("/proc/stat");
    long long boot = 0;
    while (std::getline(systemStat, line))
        if (line.rfind("btime ", 0) == 0) boot = std::atoll(line.c_str() + 6);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!boot || !ticks || perSecond <= 0) return 0;
    return boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(perSecond));
}

// The socket inodes among the descriptors of `pid`; false when they cannot be
// read (another user's process).
bool SocketInodes(pid_t pid, std::set<std::string>& inodes) {
    std::vector<std::filesystem::path> paths;
    if (!Descriptors(pid, paths)) return false;
    for (const auto& path : paths) {
        std::error_code unreadable;
        const std::string link = std::filesystem::read_symlink(path, unreadable).string();
        if (link.rfind("socket:[", 0) == 0 && link.back() == ']') inodes.insert(link.substr(8, link.size() - 9));
    }
    return true;
}

// "0100007F" (the kernel's words in its own byte order) as an address.
std::string AddressFrom(const std::string& hex) {
    char text[INET6_ADDRSTRLEN] = "";
    if (hex.size() == 8) {
        struct in_addr address;
        address.s_addr = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
        ::inet_ntop(AF_INET, &address, text, sizeof(text));
    } else if (hex.size() == 32) {
        struct in6_addr address;
        for (int word = 0; word < 4; ++word) {
            const uint32_t value = static_cast<uint32_t>(std::strtoul(hex.substr(word * 8, 8).c_str(), nullptr, 16));
            std::memcpy(reinterpret_cast<char*>(&address) + word * 4, &value, 4);
        }
        ::inet_ntop(AF_INET6, &address, text, sizeof(text));
    }
    return text;
}

// The listening TCP sockets of `pid`, from its network namespace's tables.
void ListeningSockets(pid_t pid, const std::set<std::string>& inodes, std::vector<CListening>& listening) {
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(lines, line);  // the column titles
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
            const size_t colon = local.find(':');
            if (colon == std::string::npos) continue;
            const std::string address = AddressFrom(local.substr(0, colon));
            const unsigned port = static_cast<unsigned>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
            if (!address.empty()) listening.push_back({address, port});
        }
    }
    std::sort(listening.begin(), listening.end());
}

// Whether the lock of `folder` is held; throws when that cannot be told.
bool LockHeld(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return false;  // no server has ever run here
        ThrowFailure("cannot open the lock file " + path + ": " + platform::ErrorText(errno));
    }
    platform::CUniqueFd owned(fd);
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    if (errno != EWOULDBLOCK) ThrowFailure("cannot test the lock file " + path + ": " + platform::ErrorText(errno));
    return true;
}

CHolder FindHolder(const std::string& path) {
    CHolder holder;
    struct stat lockFile;
    if (::stat(path.c_str(), &lockFile) != 0) return holder;
    holder.pid = RecordedHolder(path, lockFile);
    if (!holder.pid) holder.pid = KernelHolder(lockFile);
    if (!holder.pid) return holder;
    holder.startTime = StartTime(holder.pid, holder.command);
    std::set<std::string> inodes;
    holder.socketsKnown = SocketInodes(holder.pid, inodes);
    if (holder.socketsKnown) ListeningSockets(holder.pid, inodes, holder.listening);
    return holder;
}

// --- completion ---------------------------------------------------------------------

std::string SettingsBase() {
    std::string subkey;
    CRegistryKey::SplitPath(kSettingsPath, subkey);
    return subkey;
}

bool FolderExists(const std::string& folder) {
    struct stat st;
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The interface keys the settings store holds.
std::vector<std::string> StoredInterfaces() {
    std::vector<std::string> addresses;
    std::string address;
    for (const std::string& subkey : platform::CRegistryStore(platform::RegistryRoot::LocalMachine).Subkeys(SettingsBase()))
        if (CanonicalAddress(subkey, address)) addresses.push_back(address);
    return addresses;
}

// The accounts of the program folder, read without changing anything.
bool ReadAccounts(const std::string& folder, CProfiles& profiles) {
    const std::string path = platform::JoinPath(folder, "users.pro");
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && profiles.ReadUsersFile(path) == PROFILES_OK;
}

}  // namespace

int CtlStatus(CArgs& args, CCtlContext& context) {
    args.ExpectEnd();
    const std::string path = platform::JoinPath(context.Folder(), CInstanceLock::kFileName);
    const bool running = LockHeld(path);
    CHolder holder;
    if (running) holder = FindHolder(path);
    if (context.Json()) {
        CtlJson document = {{"running", running}, {"programFolder", context.Folder()}};
        if (running) {
            document["pid"] = holder.pid ? CtlJson(holder.pid) : CtlJson();
            document["command"] = holder.command.empty() ? CtlJson() : CtlJson(holder.command);
            document["startTime"] = holder.startTime ? CtlJson(IsoTime(holder.startTime)) : CtlJson();
            document["startTimeUnix"] = holder.startTime ? CtlJson(holder.startTime) : CtlJson();
            CtlJson listening = CtlJson::array();
            for (const CListening& socket : holder.listening)
                listening.push_back({{"address", socket.address}, {"port", socket.port}});
            document["listening"] = holder.socketsKnown ? listening : CtlJson();
        }
        context.PrintJson(document);
        return running ? CTL_OK : CTL_NOT_RUNNING;
    }
    std::ostream& out = context.Out();
    out << "running: " << (running ? "yes" : "no") << "\n"
        << "program folder: " << context.Folder() << "\n";
    if (!running) return CTL_NOT_RUNNING;
    if (!holder.pid) {
        out << "pid: unknown (the process holding the lock cannot be seen)\n";
        return CTL_OK;
    }
    out << "pid: " << holder.pid << "\n";
    if (!holder.command.empty()) out << "command: " << holder.command << "\n";
    if (std::string started = IsoTime(holder.startTime); holder.startTime && started.size() == 20) {
        started[10] = ' ';  // 2026-12-14 01:23:45 UTC
        started.back() = ' ';
        out << "started: " << started << "UTC\n";
    }
    if (!holder.socketsKnown) {
        out << "listening: unknown (the process's descriptors can be read only by its user or root)\n";
        return CTL_OK;
    }
    for (const CListening& socket : holder.listening)
        out << "listening: " << socket.address << " port " << socket.port << "\n";
    return CTL_OK;
}

int CtlComplete(CArgs& args, CCtlContext& context) {
    const std::string what = args.TakeOptional().value_or("");
    std::vector<std::string> words;
    if (what == "commands") {
        for (const CCtlCommandInfo& info : CtlCommands()) words.push_back(info.name);
    } else if (what == "subcommands") {
        const std::string command = args.TakeOptional().value_or("");
        for (const CCtlCommandInfo& info : CtlCommands())
            if (command == info.name) words.assign(info.subcommands.begin(), info.subcommands.end());
    } else if (what == "options") {
        // The options a command takes after its subcommand.
        const std::string command = args.TakeOptional().value_or("");
        const std::string sub = args.TakeOptional().value_or("");
        for (const CCtlCommandInfo& info : CtlCommands())
            if (command == info.name)
                for (const char* json : info.json)
                    if (sub == json) words.push_back("--json");
        if (command == "user" && sub == "add")
            words.insert(words.end(), {"--password", "--anonymous", "--max-logins", "--simple", "--disabled"});
        if (command == "cert" && sub == "create")
            words.insert(words.end(), {"--cn", "--org", "--unit", "--city", "--state", "--country", "--email", "--force"});
    } else if (what == "keys") {
        words = {"Settings", "Default", "UI"};
        if (FolderExists(context.Folder()))
            for (const std::string& address : StoredInterfaces()) words.push_back(address);
    } else if (what == "settings") {
        // The names of the key's settings table.
        const std::string key = args.TakeOptional().value_or("Settings");
        std::string address;
        SettingKey which = SettingKey::Settings;
        if (platform::EqualsNoCase(key, "Default")) which = SettingKey::Default;
        else if (platform::EqualsNoCase(key, "UI")) which = SettingKey::Ui;
        else if (CanonicalAddress(key, address)) which = SettingKey::Interface;
        else if (!platform::EqualsNoCase(key, "Settings")) return CTL_OK;
        for (const CSettingInfo& info : SettingsTable(which)) words.push_back(info.name);
    } else if (what == "users" || what == "roots") {
        CProfiles profiles;
        ProfilesLock lock(profiles);
        if (!FolderExists(context.Folder()) || !ReadAccounts(context.Folder(), profiles)) return CTL_OK;
        if (what == "users") {
            accounts::GetUserList(words, profiles);
        } else {
            UserProfile profile;
            if (accounts::GetUserInformation(args.TakeOptional().value_or(""), profile, profiles))
                for (const VirtualDirectory& root : profile.GetRoots()) words.push_back(root.Name);
        }
    } else if (what == "interfaces") {
        // The interfaces added by hand (the ones "interface remove" takes).
        if (!FolderExists(context.Folder())) return CTL_OK;
        auto value = platform::CRegistryStore(platform::RegistryRoot::LocalMachine)
                         .GetValue(SettingsBase() + "\\Settings", "UserSpecifiedInterfaces");
        if (value && (value->type == platform::RegType::Sz || value->type == platform::RegType::ExpandSz))
            if (auto list = ParseUserSpecifiedInterfaces(value->data)) words = *list;
    } else {
        ThrowUsage("--complete: commands, subcommands <command>, options <command> [<subcommand>], keys, "
                   "settings <key>, users, roots <user> or interfaces");
    }
    for (const std::string& word : words) context.Out() << word << "\n";
    return CTL_OK;
}
