// The record of one file transfer: what the console and the controller are
// told about it, and how it ended.
//
// A transfer operation of CDataConnection makes one CTransferRecord on its
// stack and reports to it: the file was opened (Opened), the transfer began
// (Begin: the new-transfer message), bytes moved (Moved, Tick: the progress
// message, at most about once a second, which also records the client's
// activity; Begin and Tick give the live view, the owner's GetActivity, the
// same extent and position), and how it ended (Complete, OpenFailed, Fail).
// When the record goes out of scope it posts the end message (when one is
// due) and, last, the statistic of the transfer's kind with its byte count,
// and leaves the outcome in the connection's GetLastTransferEnd(). The record
// also holds the transfer's cancellation checks (the owner's shutdown event
// and the client's ABOR), so a new transfer operation, or a new rule for all
// of them (a speed limit), is written here once.
#pragma once

#include <cstdint>
#include <exception>

#include "platform/BaseException.h"
#include "transfer/DataConnection.h"
#include "transfer/RateLimiter.h"

// A transfer that ends for a reason of its own rather than a system call's:
// a cancellation, an ABOR, a broken MODE Z stream, a file that ended early.
// With `error` set, the text is the system's for that errno value.
class CTransferFailure : public CBaseException {
public:
    CTransferFailure(const char* text, TransferEnd end, int error = 0);

    TransferEnd GetEnd() const { return m_end; }

private:
    TransferEnd m_end;
};

class CTransferRecord {
public:
    // What the transfer is, which decides its statistic, its byte count, the
    // text of its cancellation, and when its end message goes out.
    enum class Kind {
        // SendFile: statistic 2 (4 failed) with the file bytes sent; the end
        // message after every transfer whose file was opened.
        Download,
        // SendFileEx, the kernel path: statistic 2 (4 failed) with the
        // absolute position reached; the end message only after a complete
        // transfer.
        KernelDownload,
        // StoreFile and AppendFile: statistic 3 (5 failed) with the bytes
        // written; the end message after every transfer whose file was
        // opened.
        Upload,
    };

    // The connection must have an owner. `offset` is where the transfer
    // starts in the file (REST).
    CTransferRecord(CDataConnection& connection, Kind kind, uint64_t offset);
    ~CTransferRecord();
    CTransferRecord(const CTransferRecord&) = delete;
    CTransferRecord& operator=(const CTransferRecord&) = delete;

    // The file is open: the end message is due when the record ends.
    void Opened() { m_opened = true; }
    // Posts the new-transfer message for `path`, the transfer starting at
    // `offset` (which replaces the one given at construction) of a file of
    // `totalSize` bytes.
    void Begin(const char* path, uint64_t offset, uint64_t totalSize);
    void Moved(uint64_t bytes) { m_moved += bytes; }
    // Holds the transfer to its speed limit (the connection's download or
    // upload limit, by kind): `bytes` have just gone over the data
    // connection. Waits when they went ahead of the limit; a stop or an ABOR
    // meanwhile throws as ThrowIfStopped does. One call per step of a loop.
    void Pace(uint64_t bytes);
    // The most bytes the next step should move under the speed limit.
    uint64_t StepLimit(uint64_t wanted) const { return m_limiter.StepLimit(wanted); }
    // The absolute position in the file: the start offset plus the bytes
    // moved.
    uint64_t Position() const { return m_offset + m_moved; }
    // Once more than a second has passed on the connection's tick clock since
    // the last one (the clock starts a second before the record was made):
    // posts the progress message at Position(), records the client's
    // activity and returns true.
    bool Tick();

    // Throws the transfer's cancellation when the owner's shutdown event is
    // set, or its ABOR when the client asked to abort (see
    // CDataConnection::AbortRequested for `pollControl`).
    void ThrowIfStopped(bool pollControl = true) const;
    void ThrowIfAborted(bool pollControl = true) const;

    // The transfer moved every byte.
    void Complete();
    // The file could not be opened (`error`: the errno value).
    void OpenFailed(uint32_t error);
    // The transfer failed as `failure` says: logged and kept as its end.
    void Fail(const CBaseException& failure);
    // Sets how the transfer failed without logging (the caller has).
    void Fail(TransferEnd end);
    // Anything else that ended the operation `operation` (an allocation).
    void Unexpected(const std::exception& failure, const char* operation);

    bool Succeeded() const { return m_complete; }
    // 1 when the transfer succeeded, 0 otherwise: the operation's result.
    int Result() const { return m_complete ? 1 : 0; }

private:
    CDataConnection& m_connection;
    IDataConnectionOwner& m_owner;
    const Kind m_kind;
    const int32_t m_connectionId;
    uint64_t m_offset;
    uint64_t m_moved = 0;
    int64_t m_progressClock;
    CRateLimiter m_limiter;
    bool m_opened = false;
    bool m_complete = false;
    TransferEnd m_end = TransferEnd::Complete;
};
