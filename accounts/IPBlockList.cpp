/*
 * Keeps the address list that decides which clients may connect, reads it from and writes it to an
 * XML file, and sets aside a file that cannot be loaded. Load reads the whole file, parses it with
 * pugixml and rebuilds the entries through AddEntry, so an entry that appears twice in the file is
 * kept once, with its first times. Encode writes the same "vantrell", "blockList" and "item" shape
 * back; Save writes it through an atomic replacement, and StageSave with CommitSave write it
 * through the coalescing writer. KeepAside sets m_heldPath when a file that failed to load cannot
 * be renamed, and Save and StageSave then refuse to write that path.
 */
#include "accounts/IPBlockList.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include "core/VantrellException.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Time.h"
#include "transfer/FileWrapper.h"

std::recursive_mutex& BlockListLock() {
    // Deliberately leaked: a connection thread may still ask the list while
    // the process exits.
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// ---------------------------------------------------------------------------
// BlockListEntry

BlockListEntry::BlockListEntry() : BlockedSince(platform::NowSeconds()) {}

BlockListEntry::BlockListEntry(const CIPAddress& from, const CIPAddress& to, int32_t isRange)
    : IsRange(isRange), Address(from), AddressTo(to), BlockedSince(platform::NowSeconds()) {}

bool BlockListEntry::Matches(const CIPAddress& address) const {
    if (!IsRange) return Address == address;
    // The number of an IPv6 text is 0; letting it into a range would put every
    // IPv6 client inside any range that starts at 0.0.0.0.
    if (address.GetText().find(':') != std::string::npos) return false;
    const uint32_t value = address.GetNumber();
    // A range whose first number is above its last matches no address.
    return Address.GetNumber() <= value && value <= AddressTo.GetNumber();
}

bool BlockListEntry::IsExpired(int64_t now) const {
    if (BlockFor < 0) return false;
    // Minutes become seconds: with BlockFor 5 and BlockedSince 1000, the entry is still in force
    // at 1300 and has expired at 1301; with BlockFor 0 it expires one second after it starts.
    return now - BlockedSince > static_cast<int64_t>(BlockFor) * 60;
}

// ---------------------------------------------------------------------------
// File helpers

namespace {

const char kDenyListed[] = "denyListed";
const char kAllowListed[] = "allowListed";

[[noreturn]] void Fail(const std::string& what, int err) {
    throw CVantrellException(what + ": " + platform::ErrorText(err), 0);
}

// Turns a failed ReplaceFileContents into the text reported by Save.
[[noreturn]] void ReplaceFileError(const platform::CReplaceFileError& error) {
    // The path shown is the temporary name cut at its last ".tmp-". When that marker is absent,
    // rfind gives npos and the whole temporary name is kept.
    const std::string path = error.tempPath.substr(0, error.tempPath.rfind(".tmp-"));
    switch (error.step) {
    case platform::CReplaceFileError::Create: Fail("Unable to create a temporary file beside " + path, error.error);
    case platform::CReplaceFileError::Write: Fail("Unable to write " + error.tempPath, error.error);
    case platform::CReplaceFileError::Flush: Fail("Unable to flush " + error.tempPath, error.error);
    case platform::CReplaceFileError::Close: Fail("Unable to close " + error.tempPath, error.error);
    case platform::CReplaceFileError::Rename: Fail("Unable to replace " + path, error.error);
    }
    // Fail never returns, so the cases do not fall through; this line is reached only for a step
    // that none of them names.
    Fail("Unable to replace " + path, error.error);
}

// Replaces the file atomically (see platform/Files.h); failures become the
// texts reported by Save.
void ReplaceFile(const std::string& path, const std::string& content) {
    platform::CReplaceFileError error;
    if (platform::ReplaceFileContents(path, content, 0644, &error)) return;
    ReplaceFileError(error);
}

// Reads the whole file. Returns false, with errno in `err`, when it cannot be
// opened or read.
bool ReadWholeFile(const std::string& path, std::string& content, int& err) {
    CFileWrapper file;
    if (!file.Open(path.c_str(), FILE_ACCESS_READ | FILE_SEQUENTIAL)) {
        err = static_cast<int>(file.GetLastError());
        return false;
    }
    try {
        content.clear();
        char buffer[16384];
        for (;;) {
            // End of file shows as a read of 0 bytes. A read error arrives as
            // CFileWrapperException and becomes `err`, which leaves `content` partly filled, and
            // Load then ignores it.
            size_t n = file.Read(buffer, sizeof(buffer));
            if (n == 0) break;
            content.append(buffer, n);
        }
    } catch (const CFileWrapperException& e) {
        err = static_cast<int>(e.GetError());
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// CIPBlockList

CIPBlockList::CIPBlockList() { BlockListLock(); }

CIPBlockList::~CIPBlockList() = default;

namespace {

std::mutex g_blockListLock;
CIPBlockList* g_blockList = nullptr;  // guarded by g_blockListLock

}  // namespace

CIPBlockList& CIPBlockList::GetInstance() {
    std::lock_guard<std::mutex> guard(g_blockListLock);
    // The instance is made under g_blockListLock, so two threads that ask first at the same moment
    // get the same list.
    if (!g_blockList) g_blockList = new CIPBlockList();
    return *g_blockList;
}

void CIPBlockList::DeleteInstance() {
    CIPBlockList* instance;
    {
        std::lock_guard<std::mutex> guard(g_blockListLock);
        // The pointer is cleared under the lock but the list is deleted after the lock is
        // released, so the destructor does not run with g_blockListLock held.
        instance = g_blockList;
        g_blockList = nullptr;
    }
    delete instance;
}

std::string CIPBlockList::KeepAside(const std::string& path, const std::string& reason) {
    std::string aside = platform::StampedFileName(path, ".corrupt");
    // On success nothing is left at `path`, so no path needs holding; on failure m_heldPath makes
    // Save and StageSave refuse that path.
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        m_heldPath.clear();
        return reason + "; the file was kept as " + aside;
    }
    // errno is copied at once, before later calls can change it.
    int err = errno;
    m_heldPath = path;
    return reason + "; the file could not be moved aside (" + platform::ErrorText(err) +
           ") and will not be overwritten";
}

bool CIPBlockList::Load(const std::string& path) {
    std::string content;
    int err = 0;
    if (!ReadWholeFile(path, content, err)) {
        // Only a missing file counts as an empty list; any other read error keeps the entries and
        // the mode as they were.
        if (err == ENOENT) {
            // No list yet: start empty and deny-listed; the next save writes it.
            m_entries.clear();
            m_denyListed = true;
            m_heldPath.clear();
            return true;
        }
        m_errorText = KeepAside(path, "Unable to read " + path + ": " + platform::ErrorText(err));
        return false;
    }

    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(content.data(), content.size(), pugi::parse_default | pugi::parse_declaration);
    if (!parsed) {
        std::ostringstream reason;
        reason << path << " is not a valid XML document (" << parsed.description() << " at offset "
               << parsed.offset << ")";
        m_errorText = KeepAside(path, reason.str());
        return false;
    }
    m_heldPath.clear();

    m_entries.clear();
    pugi::xml_node list = doc.document_element().child("blockList");
    // The mode is read before the check, so an absent element, whose attribute text is empty and
    // so is not "denyListed", leaves the list empty and allow-listed. Any other mode text also
    // gives allow-listed.
    m_denyListed = std::string(list.attribute("mode").as_string()) == kDenyListed;
    if (!list) {
        // Fail closed (allow-listed and empty), and keep the file, whose content
        // the next save would otherwise replace.
        m_errorText = KeepAside(path, path + " has no blockList element");
        return false;
    }

    // One entry is reused for every item. Each of its five fields is set on every pass, so no
    // value carries over from the previous item.
    BlockListEntry entry;
    for (pugi::xml_node item = list.first_child(); item; item = item.next_sibling()) {
        if (item.type() != pugi::node_element) continue;
        // Any type other than "single", a missing type included, is read as a range.
        if (std::string(item.attribute("type").as_string()) == "single") {
            entry.IsRange = 0;
            entry.Address.Set(item.child("address").text().as_string());
            entry.AddressTo.Set("");
        } else {
            entry.IsRange = 1;
            entry.Address.Set(item.child("addressFrom").text().as_string());
            entry.AddressTo.Set(item.child("addressTo").text().as_string());
        }
        // Missing times read as 0. BlockedSince 0 with BlockFor 0 has already run out, so such an
        // item is dropped at the next RemoveExpired.
        entry.BlockedSince = item.child("blockedSince").attribute("time").as_llong(0);
        entry.BlockFor = item.child("blockFor").attribute("minutes").as_int(0);
        // AddEntry skips an item equal to an earlier one, and the earlier one keeps its times.
        AddEntry(entry);
    }
    return true;
}

std::string CIPBlockList::Encode() const {
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "ISO-8859-1";
    pugi::xml_node list = doc.append_child("vantrell").append_child("blockList");
    list.append_attribute("version") = "1.0";
    list.append_attribute("mode") = m_denyListed ? kDenyListed : kAllowListed;
    for (const BlockListEntry& entry : m_entries) {
        pugi::xml_node item = list.append_child("item");
        if (entry.IsRange) {
            item.append_attribute("type") = "range";
            item.append_child("addressFrom").text() = entry.Address.c_str();
            item.append_child("addressTo").text() = entry.AddressTo.c_str();
        } else {
            item.append_attribute("type") = "single";
            item.append_child("address").text() = entry.Address.c_str();
        }
        item.append_child("blockedSince").append_attribute("time") = static_cast<long long>(entry.BlockedSince);
        item.append_child("blockFor").append_attribute("minutes") = static_cast<int>(entry.BlockFor);
    }

    std::ostringstream text;
    doc.save(text, "", pugi::format_raw, pugi::encoding_latin1);
    return text.str();
}

namespace {

std::string HeldText(const std::string& path) {
    return path + " could not be loaded and is kept unchanged until it is repaired or removed";
}

}  // namespace

bool CIPBlockList::Save(const std::string& path) {
    try {
        // Only the held path itself is refused; a save to any other path goes ahead.
        if (!m_heldPath.empty() && m_heldPath == path) throw CVantrellException(HeldText(path), 0);
        ReplaceFile(path, Encode());
        return true;
    } catch (const CVantrellException& e) {
        m_errorText = e.GetMessage();
    } catch (const std::exception& e) {
        m_errorText = e.what();
    }
    return false;
}

uint64_t CIPBlockList::StageSave() {
    if (m_storePath.empty()) return 0;
    if (!m_heldPath.empty() && m_heldPath == m_storePath) {
        VLOG_ERROR("Server", "Block list save error: " << HeldText(m_storePath));
        return kStageFailed;
    }
    try {
        // Encode runs here, under the caller's BlockListLock, so the staged content is the list as
        // it is at this moment even if the list changes before CommitSave.
        return m_saver.Stage(m_storePath, Encode());
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Block list save error: " << e.what());
    }
    return kStageFailed;
}

bool CIPBlockList::CommitSave(uint64_t ticket) {
    if (ticket == kStageFailed) return false;
    platform::CReplaceFileError error;
    if (m_saver.Commit(ticket, &error)) return true;
    try {
        // ReplaceFileError always throws. Catching it here gives the same text that Save would
        // report, and that text goes to the log instead.
        ReplaceFileError(error);
    } catch (const CVantrellException& e) {
        VLOG_ERROR("Server", "Block list save error: " << e.GetMessage());
    }
    return false;
}

bool CIPBlockList::IsAllowed(const CIPAddress& address) const {
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    BlockListEntry match;
    bool found = FindMatch(address, match);
    // found differs from m_denyListed as follows: deny-listed with a match gives false,
    // deny-listed without one gives true, allow-listed with a match gives true, and allow-listed
    // without one gives false.
    return found != m_denyListed;
}

bool CIPBlockList::FindMatch(const CIPAddress& address, BlockListEntry& entry) const {
    for (const BlockListEntry& candidate : m_entries) {
        if (candidate.Matches(address)) {
            entry = candidate;
            return true;
        }
    }
    return false;
}

bool CIPBlockList::AddEntry(const BlockListEntry& entry) {
    // The check is a linear scan that ignores times, so re-adding an address already listed
    // neither restarts its block nor changes its duration.
    if (ContainsEntry(entry)) return false;
    m_entries.push_back(entry);
    return true;
}

bool CIPBlockList::AddAddress(const CIPAddress& from, const CIPAddress& to, int32_t isRange) {
    return AddEntry(BlockListEntry(from, to, isRange));
}

void CIPBlockList::RemoveEntry(const BlockListEntry& entry) {
    // Equality ignores times, so this removes the address whatever its start time and duration.
    std::erase(m_entries, entry);
}

bool CIPBlockList::ContainsEntry(const BlockListEntry& entry) const {
    for (const BlockListEntry& candidate : m_entries)
        if (candidate == entry) return true;
    return false;
}

void CIPBlockList::RemoveExpired() { RemoveExpired(platform::NowSeconds()); }

void CIPBlockList::RemoveExpired(int64_t now) {
    std::erase_if(m_entries, [now](const BlockListEntry& entry) { return entry.IsExpired(now); });
}

// Only the entries go; the mode, store path and held path stay as they are.
void CIPBlockList::Clear() { m_entries.clear(); }
