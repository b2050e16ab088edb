// MLST, MLSD (its checks and fact lines; the transfer itself runs like
// LIST's), OPTS MLST, MFMT and MFCT.
//
// The entries are those LIST shows: found beneath their root (a link is
// described by what it leads to while that stays inside the root, as the
// link itself otherwise), hidden entries only where the account's directory
// allows them, the roots of a multi-root account as the entries of "/".
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "core/Settings.h"
#include "ftp/FileCommands.h"
#include "ftp/MachineListing.h"
#include "ftp/User.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RootedPath.h"
#include "transfer/Listing.h"

namespace {

constexpr char kNoSuchPath[] = "550 Path does not exist\r\n";

bool OwnerInfoOn() {
    std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
    return GetSettings()->GetGetOwnerGroupInfo() != 0;
}

// Hidden entries ("." and ".." aside) are listed only where the mask lets
// them be seen, as in LIST.
bool Hidden(const std::string& name, uint32_t mask) {
    if (name.empty() || name[0] != '.' || name == "." || name == "..") return false;
    return !(mask & AllowDisplayHidden);
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FactLine(const mlsx::CFactSubject& subject, uint32_t facts, bool ownerInfo, const std::string& name) {
    return mlsx::FormatFacts(subject, facts, ownerInfo) + " " + name + "\r\n";
}

// The fact lines of one directory beneath its root, from a search started
// before the data connection opens.
struct CDirectoryLines {
    CFileFind find;
    FileFindData entry;
    bool pending = true;
    uint32_t permissions = 0;
    // The mask that decides about hidden entries (none at the top of a
    // single-root account, as LIST lists it).
    uint32_t hiddenMask = 0;
    bool atRootFolder = false;      // the directory is a root folder: no ".."
    bool parentIsRootFolder = false;
    uint32_t facts = 0;
    bool ownerInfo = false;

    bool Next(std::string& line) {
        while (pending) {
            const FileFindData current = entry;
            pending = find.FindNext(entry);
            mlsx::CFactSubject subject;
            subject.entry = &current;
            subject.permissions = permissions;
            if (current.name == ".") {
                subject.kind = mlsx::EntryKind::CurrentDirectory;
                subject.removable = !atRootFolder;
            } else if (current.name == "..") {
                // Above a root folder lies nothing the client may see.
                if (atRootFolder) continue;
                subject.kind = mlsx::EntryKind::ParentDirectory;
                subject.removable = !parentIsRootFolder;
            } else {
                // A name with a line break cannot be written on its line,
                // nor named in a command.
                if (Hidden(current.name, hiddenMask) || !mlsx::NameFitsLine(current.name)) continue;
                subject.kind = mlsx::KindOf(current);
            }
            line = FactLine(subject, facts, ownerInfo, current.name);
            return true;
        }
        return false;
    }
};

// The fact lines of the virtual root of a multi-root account: itself, then
// each root as a directory of its own name.
struct CRootLines {
    std::vector<VirtualDirectory> roots;
    size_t next = 0;
    bool selfSent = false;
    uint32_t facts = 0;
    bool ownerInfo = false;

    bool Next(std::string& line) {
        if (!selfSent) {
            selfSent = true;
            mlsx::CFactSubject self;
            self.kind = mlsx::EntryKind::CurrentDirectory;
            self.removable = false;
            line = FactLine(self, facts, ownerInfo, ".");
            return true;
        }
        while (next < roots.size()) {
            const VirtualDirectory& root = roots[next++];
            FileFindData entry;
            int error = 0;
            if (!CFileFind::Describe(root.Path, root.Name, entry, error)) {
                VLOG_ERROR("User", "Path error sending root directory " << root.Path);
                VLOG_ERROR("User", "Path error description: " << platform::ErrorText(error));
                continue;
            }
            if (Hidden(root.Name, root.Permissions) || !mlsx::NameFitsLine(root.Name)) continue;
            mlsx::CFactSubject subject;
            subject.kind = entry.directory ? mlsx::EntryKind::Directory : mlsx::KindOf(entry);
            subject.entry = &entry;
            subject.permissions = root.Permissions;
            subject.removable = false;
            line = FactLine(subject, facts, ownerInfo, root.Name);
            return true;
        }
        return false;
    }
};

}  // namespace

std::string CUser::MachineListingFeatures() const {
    const bool ownerInfo = OwnerInfoOn();
    return mlsx::FeatureLine(machineListingFacts & mlsx::SupportedFacts(ownerInfo), ownerInfo) + " MFMT\r\n";
}

int CUser::HandleOPTSMLSTCommand(const std::string& facts) {
    machineListingFacts = mlsx::ParseFactSelection(facts, mlsx::SupportedFacts(OwnerInfoOn()));
    const std::string names = mlsx::FactNames(machineListingFacts);
    SendReply("200 MLST OPTS" + (names.empty() ? std::string() : " " + names) + "\r\n");
    return 1;
}

int CUser::HandleMLSTCommand(std::string& argument) {
    std::string path = argument.empty() ? currentDirectory : argument;
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(path, physical, permissions, rooted)) return SendReply(kNoSuchPath), 0;
    const bool ownerInfo = OwnerInfoOn();
    const uint32_t facts = machineListingFacts & mlsx::SupportedFacts(ownerInfo);

    mlsx::CFactSubject subject;
    FileFindData entry;
    if (rooted.root.empty()) {
        // "/" of a multi-root account: a directory of the roots' names.
        subject.kind = mlsx::EntryKind::Directory;
        subject.removable = false;
    } else {
        const bool rootFolder = rooted.rest.empty();
        int error = 0;
        if (!CFileFind::Describe(rooted, LastComponent(path), entry, error)) return SendReply(kNoSuchPath), 0;
        // An entry that its directory's listing would not show is not
        // described either. The top of a single-root account is listed with
        // no rights, so a hidden entry there stays hidden.
        const std::string parent = path.substr(0, path.rfind('/'));
        const bool topOfSingleRoot = singleRootMode && parent.empty();
        const bool virtualRootItself = singleRootMode && rootFolder;
        if (!virtualRootItself && Hidden(LastComponent(path), topOfSingleRoot ? 0 : permissions))
            return SendReply(kNoSuchPath), 0;
        subject.kind = mlsx::KindOf(entry);
        subject.entry = &entry;
        subject.permissions = permissions;
        subject.removable = !rootFolder;
    }
    SendReply("250-Listing " + path + "\r\n " + FactLine(subject, facts, ownerInfo, path) + "250 End\r\n");
    return 1;
}

bool CUser::PrepareMachineListing(std::string& argument, std::function<bool(std::string& line)>& lines) {
    std::string path = argument.empty() ? currentDirectory : argument;
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(path, physical, permissions, rooted)) return SendReply(kNoSuchPath), false;
    const bool ownerInfo = OwnerInfoOn();
    const uint32_t facts = machineListingFacts & mlsx::SupportedFacts(ownerInfo);

    if (rooted.root.empty()) {
        auto state = std::make_shared<CRootLines>();
        state->roots = roots;
        state->facts = facts;
        state->ownerInfo = ownerInfo;
        lines = [state](std::string& line) { return state->Next(line); };
        return true;
    }

    // Only a directory is listed: a file is the client's mistake (501), a
    // missing one, or one a link would lead out of the root, is not there.
    platform::CRootedEntry folder;
    struct stat st {};
    if (!folder.Resolve(rooted, true) || !folder.Stat(st)) return SendReply(kNoSuchPath), false;
    if (!S_ISDIR(st.st_mode)) return SendReply("501 Path is not a directory\r\n"), false;

    auto state = std::make_shared<CDirectoryLines>();
    platform::CRootedPath pattern = rooted;
    pattern.rest += '/';
    int error = 0;
    if (!state->find.FindFirst(pattern, state->entry, error)) {
        VLOG_WARN("User", platform::ErrorText(error));
        return SendReply(kNoSuchPath), false;
    }
    state->permissions = permissions;
    state->atRootFolder = rooted.rest.empty();
    state->parentIsRootFolder = rooted.rest.find('/') == std::string::npos;
    state->hiddenMask = singleRootMode && state->atRootFolder ? 0 : permissions;
    state->facts = facts;
    state->ownerInfo = ownerInfo;
    lines = [state](std::string& line) { return state->Next(line); };
    return true;
}

int CUser::HandleMFMTCommand(std::string& argument) {
    return SendReply(filecommands::HandleMFMT(PathContext(), argument));
}

int CUser::HandleMFCTCommand() {
    // Linux keeps no creation time that could be set.
    return SendReply("502 Creation times cannot be set on this system\r\n"), 0;
}
