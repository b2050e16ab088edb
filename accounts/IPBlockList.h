// The IP block list: which client addresses may open a control connection.
//
// CIPBlockList holds single addresses and IPv4 ranges, permanent or timed, and
// works either deny-listed (listed addresses are refused) or allow-listed (only
// listed addresses are admitted). It is stored in "blockList.xml".
//
// One process-wide instance (CIPBlockList::GetInstance) is shared by the
// listener, the control connections (automatic blocking), the controller and
// the console. Every CIPBlockList, also a temporary one, is guarded by the one
// process-wide BlockListLock(): IsAllowed takes it itself; every other member
// must be called with the lock held. The lock is recursive, so a holder may
// still call IsAllowed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/IPAddress.h"
#include "platform/Files.h"

// The lock that guards every CIPBlockList. Created on first use and never
// destroyed, so threads still running at exit may take it.
std::recursive_mutex& BlockListLock();

// One entry: a single address or a range of IPv4 addresses, blocked (or, in
// allow-listed mode, admitted) from BlockedSince for BlockFor minutes.
struct BlockListEntry {
    int32_t IsRange = 0;     // 0: a single address; 1: a range
    CIPAddress Address;      // the single address, or the first of the range
    CIPAddress AddressTo;    // the last address of the range; empty for a single one
    int32_t BlockFor = -1;   // minutes; negative means permanent
    int64_t BlockedSince;    // seconds since 1970 (UTC)

    // A permanent single entry with empty addresses, starting now.
    BlockListEntry();
    // A permanent entry of the given addresses, starting now.
    BlockListEntry(const CIPAddress& from, const CIPAddress& to, int32_t isRange);

    // Whether `address` falls under this entry: a single entry by exact text,
    // a range by unsigned comparison of IPv4 numbers (IPv6 texts never fall
    // inside a range).
    bool Matches(const CIPAddress& address) const;
    // Whether the entry has run out at `now` (permanent entries never do; an
    // entry is still in force when exactly its duration has passed).
    bool IsExpired(int64_t now) const;

    // Same kind and the same address texts; the times do not take part.
    bool operator==(const BlockListEntry& other) const {
        return IsRange == other.IsRange && Address == other.Address && AddressTo == other.AddressTo;
    }
    bool operator!=(const BlockListEntry& other) const { return !(*this == other); }
};

class CIPBlockList {
public:
    CIPBlockList();
    virtual ~CIPBlockList();
    CIPBlockList(const CIPBlockList&) = delete;
    CIPBlockList& operator=(const CIPBlockList&) = delete;

    // The process-wide list, created on first use.
    static CIPBlockList& GetInstance();
    // Destroys the process-wide list (final clean-up, after every user of it
    // has ended); the next GetInstance makes a new one.
    static void DeleteInstance();

    // Replaces the list with the content of the file at `path`. A missing file
    // gives an empty deny-listed list. A file that exists but cannot be read
    // or parsed leaves the list as it was, is moved aside (its new name is in
    // the error text) and the result is false. A document without a
    // "blockList" element gives an empty allow-listed list (every connection
    // refused until the mode is changed) and false; that file is moved aside
    // too.
    bool Load(const std::string& path);
    // Writes the list to `path` through a temporary file in the same folder
    // that replaces the old file only once it is complete and on disk. On
    // failure the old file is untouched, GetErrorText says why and the result
    // is false.
    bool Save(const std::string& path);

    // Takes BlockListLock itself. True when no entry matches in deny-listed
    // mode, or an entry matches in allow-listed mode.
    bool IsAllowed(const CIPAddress& address) const;
    // The first entry, in list order, that matches `address`.
    bool FindMatch(const CIPAddress& address, BlockListEntry& entry) const;

    // Appends a copy when no equal entry exists; true when appended.
    bool AddEntry(const BlockListEntry& entry);
    bool AddAddress(const CIPAddress& from, const CIPAddress& to, int32_t isRange);
    // Removes every equal entry.
    void RemoveEntry(const BlockListEntry& entry);
    bool ContainsEntry(const BlockListEntry& entry) const;
    // Drops the timed entries that have run out (at the current time, or at
    // `now` in seconds since 1970).
    void RemoveExpired();
    void RemoveExpired(int64_t now);
    void Clear();

    // True: deny-listed; false: allow-listed.
    bool GetMode() const { return m_denyListed; }
    void SetMode(bool denyListed) { m_denyListed = denyListed; }
    // Why the last Load or Save failed.
    const std::string& GetErrorText() const { return m_errorText; }
    const std::vector<BlockListEntry>& GetEntries() const { return m_entries; }

    // Saving as the list changes. The running server names its block list
    // file here once it has loaded it; a change that is reported (an
    // automatic block, an address blocked from the console) is then on disk
    // before the report: the changer calls StageSave with BlockListLock held
    // right after its change, releases the lock and calls CommitSave. A
    // burst of changes (many addresses blocked at once) shares writes
    // (platform::CCoalescingFileWriter). Without a store path nothing is
    // saved this way.
    void SetStorePath(const std::string& path) { m_storePath = path; }
    const std::string& GetStorePath() const { return m_storePath; }
    // Ticket of StageSave when the store may not be written (a file that
    // could not be loaded nor moved aside): CommitSave reports the failure.
    static constexpr uint64_t kStageFailed = UINT64_MAX;
    // With BlockListLock held: the list as it is now becomes the next
    // content of the store. Its ticket; 0 without a store path.
    uint64_t StageSave();
    // Returns once the store holds the list of `ticket` or a later one; true
    // when it does. A failure is logged ("Block list save error: " and why);
    // the change stays in memory and the next save writes it.
    bool CommitSave(uint64_t ticket);

private:
    // The document that Save writes.
    std::string Encode() const;

    // Moves an unloadable file out of the way so that the next Save cannot
    // destroy what it holds; returns the text that explains the failure.
    std::string KeepAside(const std::string& path, const std::string& reason);

    std::string m_errorText;
    bool m_denyListed = true;
    std::vector<BlockListEntry> m_entries;
    // A file that could neither be loaded nor moved aside: Save refuses to
    // replace it until a later Load succeeds.
    std::string m_heldPath;
    std::string m_storePath;
    platform::CCoalescingFileWriter m_saver{0644};
};
