#include "accounts/LoginFailureTracker.h"

#include <algorithm>

#include "accounts/IPBlockList.h"
#include "core/Metrics.h"
#include "platform/Log.h"
#include "platform/Time.h"

CLoginFailureTracker::CLoginFailureTracker(CIPBlockList* blockList) : m_blockList(blockList) {}

CLoginFailureTracker::~CLoginFailureTracker() = default;

namespace {

std::mutex g_trackerLock;
CLoginFailureTracker* g_tracker = nullptr;  // guarded by g_trackerLock

}  // namespace

CLoginFailureTracker& CLoginFailureTracker::GetInstance() {
    std::lock_guard<std::mutex> guard(g_trackerLock);
    if (!g_tracker) g_tracker = new CLoginFailureTracker();
    return *g_tracker;
}

void CLoginFailureTracker::DeleteInstance() {
    CLoginFailureTracker* instance;
    {
        std::lock_guard<std::mutex> guard(g_trackerLock);
        instance = g_tracker;
        g_tracker = nullptr;
    }
    delete instance;
}

CIPBlockList& CLoginFailureTracker::List() const {
    return m_blockList ? *m_blockList : CIPBlockList::GetInstance();
}

bool CLoginFailureTracker::RegisterLoginResult(const CIPAddress& address, bool succeeded) {
    return RegisterLoginResult(address, succeeded, platform::NowSeconds());
}

bool CLoginFailureTracker::RegisterLoginResult(const CIPAddress& address, bool succeeded, int64_t now) {
    if (m_allowAutoBlocking == 0) return false;

    if (succeeded) {
        RemoveRecord(address);
        return false;
    }

    int32_t failures;
    {
        // Reading, counting and storing happen in one section: two connections
        // failing at once from the same address must not lose a count.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto record = std::find_if(m_records.begin(), m_records.end(),
                                   [&](const LoginFailureRecord& r) { return r.Address == address; });
        if (record == m_records.end()) {
            m_records.push_back(LoginFailureRecord{address, now, 0});
            record = m_records.end() - 1;
        }
        failures = ++record->FailureCount;
        if (failures <= m_failedAttempLimit) return false;
        m_records.erase(record);
    }

    const int32_t blockTime = m_blockTime;
    bool denyListed;
    uint64_t saveTicket;
    CIPBlockList& list = List();
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        BlockListEntry entry(address, CIPAddress(), 0);
        denyListed = list.GetMode();
        if (denyListed) {
            entry.BlockedSince = now;
            entry.BlockFor = blockTime;
            list.AddEntry(entry);  // an existing equal entry keeps its start time
        } else {
            list.RemoveEntry(entry);
        }
        // Also when an equal entry was there already: its maker may still be
        // saving it, and this block must not be reported before it is on disk.
        saveTicket = list.StageSave();
    }
    // The caller reports the block (the failed login's reply, the closed
    // connection) only once the list on disk holds it; the connections
    // blocked at the same moment share the writes.
    list.CommitSave(saveTicket);
    metrics::Counters().CountAutomaticBlock();
    if (denyListed)
        VLOG_SYSTEM("Server", "Address " << address.GetText() << " blocked after " << failures << " failed logins");
    else
        VLOG_SYSTEM("Server", "Address " << address.GetText() << " removed from the allowed addresses after "
                                         << failures << " failed logins");
    return true;
}

void CLoginFailureTracker::PurgeExpiredRecords() { PurgeExpiredRecords(platform::NowSeconds()); }

void CLoginFailureTracker::PurgeExpiredRecords(int64_t now) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const int64_t window = static_cast<int64_t>(m_timeBeforeReset) * 60;
    std::erase_if(m_records, [&](const LoginFailureRecord& r) { return now - r.FirstFailure > window; });
}

void CLoginFailureTracker::RemoveRecord(const CIPAddress& address) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::erase_if(m_records, [&](const LoginFailureRecord& r) { return r.Address == address; });
}
