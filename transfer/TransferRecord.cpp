/*
 * Implements the transfer record. The constructor captures the owner, its connection id and the
 * rate limiter for the kind. The report methods post console messages, update the live activity
 * and log. The destructor posts the end and statistic messages, counts metrics, and leaves the
 * outcome on the connection. Failures map to a TransferEnd: a CTransferFailure keeps its own end,
 * a blocking-socket exception becomes ConnectionLost, and anything else becomes FileError.
 */
#include "transfer/TransferRecord.h"

#include <string>

#include "core/ComMsg.h"
#include "core/ConnectionActivity.h"
#include "core/Metrics.h"
#include "core/StatisticNumber.h"
#include "platform/Log.h"
#include "platform/Event.h"
#include "platform/Paths.h"

namespace {

constexpr int64_t kProgressIntervalMs = 1000;

constexpr char kAbortedText[] = "The client aborted the file transfer";

// Upload falls out of the switch and gets the generic text.
const char* CancelledText(CTransferRecord::Kind kind) {
    switch (kind) {
    case CTransferRecord::Kind::Download: return "The administrator terminated the connection";
    case CTransferRecord::Kind::KernelDownload: return "File Transfer cancelled";
    case CTransferRecord::Kind::Upload: break;
    }
    return "File transfer cancelled";
}

statistic::Number StatisticOf(CTransferRecord::Kind kind, bool complete) {
    if (kind == CTransferRecord::Kind::Upload) return complete ? statistic::FilesUploaded : statistic::FailedUploads;
    return complete ? statistic::FilesDownloaded : statistic::FailedDownloads;
}

}  // namespace

// A nonzero errno replaces `text` with the system's text for that value.
CTransferFailure::CTransferFailure(const char* text, TransferEnd end, int error)
    : CBaseException(error ? platform::ErrorText(error) : std::string(text), error), m_end(end) {}

CTransferRecord::CTransferRecord(CDataConnection& connection, Kind kind, uint64_t offset)
    : m_connection(connection),
      m_owner(*connection.GetOwner()),
      m_kind(kind),
      m_connectionId(m_owner.GetConnectionId()),
      m_offset(offset),
      m_progressClock(connection.TickMs() - kProgressIntervalMs),
      m_limiter(kind == Kind::Upload ? connection.GetUploadRateLimit() : connection.GetDownloadRateLimit()) {
    // Reset at the start so an earlier transfer's outcome does not linger; the destructor writes
    // this transfer's outcome.
    m_connection.m_lastEnd = TransferEnd::Complete;
}

CTransferRecord::~CTransferRecord() {
    // The kernel path posts its end message only when complete; the other kinds post it whenever
    // the file was opened.
    if (m_opened && (m_complete || m_kind != Kind::KernelDownload)) m_connection.Post(CEndTransferMsg(m_connectionId));
    // The kernel path counts the position reached, the others what they moved.
    const uint64_t amount = m_kind == Kind::KernelDownload ? Position() : m_moved;
    m_connection.Post(CModifyStatMsg(m_connectionId, StatisticOf(m_kind, m_complete), static_cast<int64_t>(amount)));
    // Counted here, before the operation returns and the client has its
    // reply; the bytes are those that moved, from wherever it started.
    metrics::Counters().CountTransfer(m_kind == Kind::Upload ? metrics::Direction::Upload : metrics::Direction::Download,
                                      m_connection.GetUseSSL(), m_owner.GetTransferMode() == kTransferModeZ,
                                      m_complete, m_moved);
    m_connection.m_lastEnd = m_complete ? TransferEnd::Complete : m_end;
}

void CTransferRecord::Begin(const char* path, uint64_t offset, uint64_t totalSize) {
    m_offset = offset;
    m_connection.Post(CNewTransferMsg(m_connectionId, m_owner.GetUserName(), path, totalSize, offset,
                                      m_owner.GetSecureData() ? 1 : 0,
                                      m_kind == Kind::Upload ? CNewTransferMsg::kUpload : CNewTransferMsg::kDownload));
    // An upload's size is not known until it ends.
    if (CConnectionActivity* activity = m_owner.GetActivity())
        activity->SetExtent(offset, totalSize, m_kind != Kind::Upload);
}

bool CTransferRecord::Tick() {
    const int64_t now = m_connection.TickMs();
    // Example: a record made at tick 5000 starts the clock at 4000. A Tick at 5000 gives exactly
    // 1000, which is not over the interval, so it returns false; a Tick at 5001 posts.
    if (now - m_progressClock <= kProgressIntervalMs) return false;
    m_progressClock = now;
    m_connection.Post(CUpdateProgressMsg(m_connectionId, Position()));
    if (CConnectionActivity* activity = m_owner.GetActivity()) activity->Progress(Position());
    m_owner.Touch();
    return true;
}

void CTransferRecord::Pace(uint64_t bytes) {
    // A false result means the wait was cut short. ThrowIfStopped throws only if shutdown or an
    // abort is pending (without polling control); otherwise Pace returns normally.
    if (!m_limiter.Pace(bytes, m_connection.ShutdownEvent(), m_connection.WaitWatch())) ThrowIfStopped(false);
}

void CTransferRecord::ThrowIfStopped(bool pollControl) const {
    if (m_connection.ShutdownEvent().IsSet()) throw CTransferFailure(CancelledText(m_kind), TransferEnd::Cancelled);
    ThrowIfAborted(pollControl);
}

void CTransferRecord::ThrowIfAborted(bool pollControl) const {
    if (m_connection.AbortRequested(pollControl)) throw CTransferFailure(kAbortedText, TransferEnd::Aborted);
}

void CTransferRecord::Complete() {
    VLOG_SYSTEM("User", "File transfer complete");
    m_complete = true;
}

void CTransferRecord::OpenFailed(uint32_t error) {
    std::string reason = platform::ErrorText(static_cast<int>(error));
    // The reason is capped first, then the whole log line, so neither can grow without bound.
    if (reason.size() > 255) reason.resize(255);
    std::string line = "Unable to open file: " + reason;
    if (line.size() > 287) line.resize(287);
    VLOG_ERROR("User", line);
    Fail(TransferEnd::OpenFailed);
}

void CTransferRecord::Fail(const CBaseException& failure) {
    VLOG_ERROR("User", failure.GetErrorText());
    // CTransferFailure is tested first, so its own end wins over the generic mappings.
    if (const auto* own = dynamic_cast<const CTransferFailure*>(&failure))
        Fail(own->GetEnd());
    else if (dynamic_cast<const CBlockingSocketException*>(&failure))
        Fail(TransferEnd::ConnectionLost);
    else
        Fail(TransferEnd::FileError);
}

void CTransferRecord::Fail(TransferEnd end) {
    // Clears completion even if Complete was already called, so a later failure overrides success.
    m_complete = false;
    m_end = end;
}

void CTransferRecord::Unexpected(const std::exception& failure, const char* operation) {
    VLOG_ERROR("User", "Unexpected exception in " << operation << ": " << failure.what());
    // Anything outside the transfer's own exceptions counts as a file error.
    Fail(TransferEnd::FileError);
}
