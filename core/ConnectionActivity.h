// What one control connection is doing now, for the administration
// service's live view: when it connected, the last command line it sent (as
// the log shows it), whether TLS protects it, and the transfer or listing
// that runs on it with how far it has come and how fast it moves.
//
// The numbers are those the console's transfer list is fed with: the
// connection says which transfer command runs (and when it has ended), the
// transfer's record (transfer/TransferRecord.h) reports its extent and its
// position here at the same moments as it posts the new-transfer and
// progress messages, and the rate is a CXProgress meter's, as in the
// console. A listing, which the console does not show, reports the bytes it
// has sent.
//
// Threads: the connection's own thread writes; any thread reads a Snapshot
// (the administration service, under the controller's registry lock). A
// write comes once per command line and, while a transfer runs, about once a
// second (never once per block), so the lock is held briefly and never
// across I/O.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/XProgress.h"

enum class TransferDirection { Download, Upload, Listing };

// A transfer as the live view shows it.
struct CTransferActivity {
    TransferDirection direction = TransferDirection::Download;
    // The client's virtual path of the file, or of the listed folder.
    std::string file;
    // Where the transfer stands: the position in the file, a REST offset
    // included (as the console counts it); the bytes sent so far of a
    // listing.
    uint64_t bytesDone = 0;
    // The file's size for a download; an upload's or a listing's size is not
    // known while it runs.
    bool totalKnown = false;
    uint64_t bytesTotal = 0;
    // Bytes per second over the meter's last sample (CXProgress::kSampleMs;
    // the average since the start before the first one); 0 once the
    // transfer has stood still for kStandstillMs.
    uint64_t rate = 0;
    // PROT P protects the data connection; MODE Z compresses it.
    bool secure = false;
    bool compressed = false;
    // Seconds since 1970 of its start.
    int64_t started = 0;
};

struct CActivitySnapshot {
    // Seconds since 1970 of the accept.
    int64_t connectedSince = 0;
    // The last command line, as the log has it (a password masked); empty
    // before the first.
    std::string command;
    bool secureControl = false;
    std::optional<CTransferActivity> transfer;
};

class CConnectionActivity {
public:
    // The least time between two updates of a listing's position.
    static constexpr int64_t kProgressMs = 1000;
    // A transfer that has not moved for this long shows a rate of 0.
    static constexpr int64_t kStandstillMs = 3 * CXProgress::kSampleMs;

    // `tick` is the meter's clock (the monotonic one when empty).
    explicit CConnectionActivity(CXProgress::TickSource tick = {});
    CConnectionActivity(const CConnectionActivity&) = delete;
    CConnectionActivity& operator=(const CConnectionActivity&) = delete;

    // The connection's own thread.
    void SetCommand(std::string line);
    void SetSecureControl(bool secure);
    // A transfer command has begun (its data connection may still be on its
    // way): nothing moved yet, its size not known.
    void BeginTransfer(TransferDirection direction, std::string file, bool secure, bool compressed);
    // The file is open: the transfer starts at `position` of a file of
    // `total` bytes (when `totalKnown`).
    void SetExtent(uint64_t position, uint64_t total, bool totalKnown);
    // The transfer has reached `position` (at most about once a second).
    void Progress(uint64_t position);
    // A listing has sent `bytes` more; its position is passed on at most
    // once every kProgressMs.
    void Advance(uint64_t bytes);
    // The transfer command has ended; nothing when none runs.
    void EndTransfer();

    // Any thread.
    CActivitySnapshot Snapshot() const;

private:
    int64_t Now() const;

    CXProgress::TickSource m_tick;
    const int64_t m_connectedSince;

    // Guards everything below but the writer's own.
    mutable std::mutex m_lock;
    std::string m_command;
    bool m_secureControl = false;
    bool m_transferring = false;
    // The transfer that runs; its position and total are the meter's.
    CTransferActivity m_transfer;
    CXProgress m_meter;
    // The tick at which the position last moved.
    int64_t m_lastMove = 0;

    // The writer's own: a listing's bytes and when they were passed on.
    uint64_t m_listed = 0;
    int64_t m_listedPublished = 0;
};
