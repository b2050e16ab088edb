/*
 * Keeps one connection's live activity so that other threads can read it: the last command, the
 * control connection's protection and the running transfer with its byte meter. A transfer is
 * bracketed by BeginTransfer and EndTransfer. In between, SetExtent sets the position and total,
 * and Progress or Advance moves the position. Snapshot copies everything under m_lock and adds a
 * rate only while bytes keep moving. Time comes from the injected tick source when one is set.
 */
#include "core/ConnectionActivity.h"

#include <utility>

#include "platform/Time.h"

CConnectionActivity::CConnectionActivity(CXProgress::TickSource tick)
    : m_tick(std::move(tick)), m_connectedSince(platform::NowSeconds()), m_meter(m_tick) {}

int64_t CConnectionActivity::Now() const { return m_tick ? m_tick() : platform::MonotonicMs(); }

void CConnectionActivity::SetCommand(std::string line) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_command = std::move(line);
}

void CConnectionActivity::SetSecureControl(bool secure) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_secureControl = secure;
}

void CConnectionActivity::BeginTransfer(TransferDirection direction, std::string file, bool secure,
                                        bool compressed) {
    // These counters serve Advance only and are reset for each new transfer.
    m_listed = 0;
    m_listedPublished = Now();
    std::lock_guard<std::mutex> guard(m_lock);
    m_transferring = true;
    m_transfer = CTransferActivity{};
    m_transfer.direction = direction;
    m_transfer.file = std::move(file);
    m_transfer.secure = secure;
    m_transfer.compressed = compressed;
    m_transfer.started = platform::NowSeconds();
    // The meter restarts at 0 with no total, so bytes from an earlier transfer do not carry over.
    m_meter.Reset(0, 0);
    // The start counts as movement, so a new transfer does not show as stalled right away.
    m_lastMove = m_listedPublished;
}

void CConnectionActivity::SetExtent(uint64_t position, uint64_t total, bool totalKnown) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Calls made outside a transfer are ignored.
    if (!m_transferring) return;
    m_transfer.totalKnown = totalKnown;
    // A total of 0 stands for unknown in the meter.
    m_meter.Reset(position, totalKnown ? total : 0);
    m_lastMove = Now();
}

void CConnectionActivity::Progress(uint64_t position) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_transferring) return;
    // Only a changed position refreshes m_lastMove. Repeating the same position lets the
    // standstill check in Snapshot take effect.
    if (position != m_meter.GetPosition()) m_lastMove = Now();
    m_meter.Update(position);
}

// Bytes accumulate on every call, but they reach the meter at most once per kProgressMs. Calls
// inside that window only add to m_listed, and the next call after it publishes the full sum.
void CConnectionActivity::Advance(uint64_t bytes) {
    m_listed += bytes;
    const int64_t now = Now();
    if (now - m_listedPublished < kProgressMs) return;
    m_listedPublished = now;
    Progress(m_listed);
}

void CConnectionActivity::EndTransfer() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_transferring = false;
}

CActivitySnapshot CConnectionActivity::Snapshot() const {
    CActivitySnapshot snapshot;
    snapshot.connectedSince = m_connectedSince;
    std::lock_guard<std::mutex> guard(m_lock);
    snapshot.command = m_command;
    snapshot.secureControl = m_secureControl;
    // Without a running transfer, the snapshot has no transfer part.
    if (!m_transferring) return snapshot;
    CTransferActivity transfer = m_transfer;
    transfer.bytesDone = m_meter.GetPosition();
    transfer.bytesTotal = transfer.totalKnown ? m_meter.GetTotal() : 0;
    const int64_t now = Now();
    // After more than kStandstillMs without movement, the rate is left as it is in the stored
    // record.
    if (now - m_lastMove <= kStandstillMs) {
        // The meter samples its rate every kSampleMs; until its first sample
        // the average since the start stands in for it.
        const uint64_t sampled = m_meter.GetSampledRate();
        transfer.rate = sampled ? sampled : m_meter.GetAverageRate();
    }
    snapshot.transfer = std::move(transfer);
    return snapshot;
}
