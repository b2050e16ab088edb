// Automatic blocking: counts failed logins per client address and puts an
// address on the block list when it fails too often within a time window.
//
// One process-wide instance (CLoginFailureTracker::GetInstance) is fed by
// every control-connection thread after each password check, swept by the
// controller's timer and shown and edited by the console. The failure records
// are guarded by LoginFailureLock(), a recursive lock that every member
// taking records takes itself; callers hold it to read GetRecords or to keep
// the records still across several calls. The tracker never holds LoginFailureLock and
// BlockListLock at the same time. The four limits are set by the controller
// at each server start and may be read and written from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/IPAddress.h"

class CIPBlockList;

struct LoginFailureRecord {
    CIPAddress Address;
    int64_t FirstFailure = 0;  // seconds since 1970, when the record was made
    int32_t FailureCount = 0;
};

class CLoginFailureTracker {
public:
    // Blocks addresses on `blockList`, or on CIPBlockList::GetInstance() when
    // null. All limits are 0 (automatic blocking off) until set.
    explicit CLoginFailureTracker(CIPBlockList* blockList = nullptr);
    ~CLoginFailureTracker();
    CLoginFailureTracker(const CLoginFailureTracker&) = delete;
    CLoginFailureTracker& operator=(const CLoginFailureTracker&) = delete;

    // The process-wide tracker, created on first use.
    static CLoginFailureTracker& GetInstance();
    // Destroys the process-wide tracker (final clean-up, after every user of
    // it has ended); the next GetInstance makes a new one.
    static void DeleteInstance();

    std::recursive_mutex& LoginFailureLock() { return m_lock; }

    // Failed logins allowed within the window; one more blocks the address.
    int32_t GetFailedAttempLimit() const { return m_failedAttempLimit; }
    void SetFailedAttempLimit(int32_t value) { m_failedAttempLimit = value; }
    // Minutes after an address's first failure at which its count restarts.
    int32_t GetTimeBeforeReset() const { return m_timeBeforeReset; }
    void SetTimeBeforeReset(int32_t value) { m_timeBeforeReset = value; }
    // Minutes an automatic block lasts; -1 blocks for good.
    int32_t GetBlockTime() const { return m_blockTime; }
    void SetBlockTime(int32_t value) { m_blockTime = value; }
    // Non-zero when automatic blocking is on.
    int32_t GetAllowAutoBlocking() const { return m_allowAutoBlocking; }
    void SetAllowAutoBlocking(int32_t value) { m_allowAutoBlocking = value; }

    // Counts one login result of `address` (at the current time, or at `now`
    // in seconds since 1970). A success forgets the address's failures. Returns
    // true when this failure got the address blocked: the caller then closes
    // the connection. A block is saved to the list's store (when it has one)
    // before this returns.
    bool RegisterLoginResult(const CIPAddress& address, bool succeeded);
    bool RegisterLoginResult(const CIPAddress& address, bool succeeded, int64_t now);

    // Drops the records whose window has passed.
    void PurgeExpiredRecords();
    void PurgeExpiredRecords(int64_t now);
    // Forgets the failures of `address`.
    void RemoveRecord(const CIPAddress& address);
    // The records, oldest first. Call with LoginFailureLock held.
    const std::vector<LoginFailureRecord>& GetRecords() const { return m_records; }

private:
    CIPBlockList& List() const;

    std::recursive_mutex m_lock;
    std::vector<LoginFailureRecord> m_records;  // guarded by m_lock
    std::atomic<int32_t> m_failedAttempLimit{0};
    std::atomic<int32_t> m_timeBeforeReset{0};
    std::atomic<int32_t> m_blockTime{0};
    std::atomic<int32_t> m_allowAutoBlocking{0};
    CIPBlockList* m_blockList;
};
