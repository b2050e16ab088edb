/*
 * Counts logins, transfers, moved bytes and automatic blocks in one process-wide CCounters that
 * any thread bumps without a lock. On a scrape, TakeSnapshot copies those counters into one
 * CSnapshot, together with the statistics' failed transfers, each interface's connection counts
 * and the number of block-list entries in force. Render then turns the snapshot into page text
 * family by family through CExposition. CExposition appends a family's HELP and TYPE lines and
 * remembers its name, and each later Sample prefixes that name, so every sample must come after
 * the Family call it belongs to.
 */
#include "core/Metrics.h"

#include <charconv>
#include <chrono>
#include <mutex>

#include "accounts/IPBlockList.h"
#include "core/Interfaces.h"
#include "core/Listener.h"
#include "core/StatisticNumber.h"

namespace metrics {

namespace {

// Every counter is read and written with this order: each is an independent tally, and no other
// memory is handed between threads through them, so no acquire or release ordering is needed.
constexpr auto kRelaxed = std::memory_order_relaxed;

// When the process started, on the wall clock (shown) and on the steady one
// (the uptime, which a change of the system's time does not disturb).
const auto g_startedWall = std::chrono::system_clock::now();
// Both are taken once, when this file's globals are initialized, and are never reset, so a server
// restart inside the same process does not restart the uptime.
const auto g_startedSteady = std::chrono::steady_clock::now();

std::string InterfaceLabel(const CInterface& entry) {
    unsigned port = entry.listener ? entry.listener->GetBoundPort() : 0;
    if (port == 0) port = static_cast<unsigned>(entry.listenPort);
    const bool ipv6 = entry.address.find(':') != std::string::npos;
    return (ipv6 ? "[" + entry.address + "]" : entry.address) + ":" + std::to_string(port);
}

// Any non-zero value reads as "tls"; the loops in Render pass 0 and 1.
const char* Protection(int tls) { return tls ? "tls" : "plain"; }

}  // namespace

// A value outside the three enumerators falls out of the switch and is labelled "local".
const char* LoginKindName(LoginKind kind) {
    switch (kind) {
    case LoginKind::Local: return "local";
    case LoginKind::Anonymous: return "anonymous";
    case LoginKind::System: return "system";
    }
    return "local";
}

// Every value other than Upload is labelled "download".
const char* DirectionName(Direction direction) { return direction == Direction::Upload ? "upload" : "download"; }

// --- the counters ------------------------------------------------------------------------

void CCounters::CountLogin(LoginKind kind, bool succeeded) {
    // The kind's enum value (0 to 2) is the first index and the outcome the second (1 for
    // success), so kind must be one of the three enumerators.
    m_logins[static_cast<int>(kind)][succeeded ? 1 : 0].fetch_add(1, kRelaxed);
}

void CCounters::CountTransfer(Direction direction, bool tls, bool modeZ, bool complete, uint64_t bytes) {
    const int d = static_cast<int>(direction);
    // Only a complete transfer adds to the count, while its bytes are added either way. An aborted
    // upload of 500 bytes over TLS leaves m_transfers alone and adds 500 to m_bytes[1][1]. With
    // zero bytes the byte add is skipped.
    if (complete) m_transfers[d][tls ? 1 : 0][modeZ ? 1 : 0].fetch_add(1, kRelaxed);
    if (bytes) m_bytes[d][tls ? 1 : 0].fetch_add(bytes, kRelaxed);
}

void CCounters::CountAutomaticBlock() { m_automaticBlocks.fetch_add(1, kRelaxed); }

uint64_t CCounters::Logins(LoginKind kind, bool succeeded) const {
    return m_logins[static_cast<int>(kind)][succeeded ? 1 : 0].load(kRelaxed);
}

uint64_t CCounters::Transfers(Direction direction, bool tls, bool modeZ) const {
    return m_transfers[static_cast<int>(direction)][tls ? 1 : 0][modeZ ? 1 : 0].load(kRelaxed);
}

uint64_t CCounters::Bytes(Direction direction, bool tls) const {
    return m_bytes[static_cast<int>(direction)][tls ? 1 : 0].load(kRelaxed);
}

uint64_t CCounters::AutomaticBlocks() const { return m_automaticBlocks.load(kRelaxed); }

// Allocated on the first call and never deleted, so the reference stays valid during static
// destruction. The function-local static makes that first allocation happen once even when several
// threads call at the same time.
CCounters& Counters() {
    static CCounters& counters = *new CCounters;
    return counters;
}

// --- the snapshot and the page ----------------------------------------------------------

CSnapshot TakeSnapshot(const std::function<int64_t(int)>& statisticOf) {
    CSnapshot snapshot;
    const CCounters& counters = Counters();
    // The loops walk the same dimensions as the counter arrays. Each int index is passed as the
    // bool argument, so 1 means succeeded, tls or MODE Z, and every cell is loaded separately.
    for (int kind = 0; kind < kLoginKinds; ++kind)
        for (int ok = 0; ok < 2; ++ok) snapshot.logins[kind][ok] = counters.Logins(static_cast<LoginKind>(kind), ok);
    for (int d = 0; d < 2; ++d) {
        for (int tls = 0; tls < 2; ++tls) {
            snapshot.bytes[d][tls] = counters.Bytes(static_cast<Direction>(d), tls);
            for (int z = 0; z < 2; ++z)
                snapshot.transfers[d][tls][z] = counters.Transfers(static_cast<Direction>(d), tls, z);
        }
    }
    snapshot.automaticBlocks = counters.AutomaticBlocks();
    // With an empty callback both failed-transfer counts keep their zero defaults. Index 0 takes
    // the download figure and 1 the upload one, matching Direction's values.
    if (statisticOf) {
        snapshot.failedTransfers[0] = statisticOf(statistic::FailedDownloads);
        snapshot.failedTransfers[1] = statisticOf(statistic::FailedUploads);
    }
    {
        CInterfaces* interfaces = GetInterfaces();
        // Holding the interface list's lock keeps entries from being added or removed while each
        // one's label and connection counts are copied.
        std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
        for (size_t i = 0; i < interfaces->GetCount(); ++i) {
            const CInterface* entry = interfaces->GetAt(i);
            snapshot.interfaces.push_back(
                {InterfaceLabel(*entry), entry->currentConnections.load(), entry->totalConnections.load()});
        }
    }
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        const CIPBlockList& list = CIPBlockList::GetInstance();
        // A zero mode leaves blockedAddresses at 0. Otherwise each entry not yet expired at the
        // current Unix second counts as one, whether it names a single address or a range.
        if (list.GetMode()) {
            const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
            for (const BlockListEntry& entry : list.GetEntries())
                if (!entry.IsExpired(now)) ++snapshot.blockedAddresses;
        }
    }
    // The wall-clock start is turned into fractional seconds since the epoch, the form the
    // start_time family shows.
    snapshot.startTime =
        std::chrono::duration<double>(g_startedWall.time_since_epoch()).count();
    snapshot.uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_startedSteady).count();
    snapshot.version = VANTRELL_VERSION;
    return snapshot;
}

// Families are written in a fixed order, each followed at once by its samples. Logins give 3 kinds
// × 2 results = 6 samples, "ok" before "failed". Transfers loop over direction, then protection,
// then mode, which gives 8 samples, for example
// vantrell_transfers_total{direction="upload",protection="tls",mode="z"}.
std::string Render(const CSnapshot& s) {
    using Type = CExposition::Type;
    CExposition page;

    page.Family("vantrell_build_info", Type::Gauge, "The server's version, as a label; the value is always 1.");
    // The version travels in the label, and the sample's value is the constant 1.
    page.Sample({{"version", s.version}}, uint64_t{1});
    page.Family("vantrell_start_time_seconds", Type::Gauge, "When the server process started, in seconds since 1970.");
    page.Sample({}, s.startTime);
    page.Family("vantrell_uptime_seconds", Type::Gauge, "How long the server process has run, in seconds.");
    page.Sample({}, s.uptime);

    page.Family("vantrell_open_connections", Type::Gauge, "Control connections open now, by interface.");
    // One sample per interface, in snapshot order; with no interfaces the family has its HELP and
    // TYPE lines and no samples.
    for (const CInterfaceConnections& entry : s.interfaces) page.Sample({{"interface", entry.interface}}, entry.open);
    page.Family("vantrell_connections_total", Type::Counter,
                "Control connections accepted and served since the server started, by interface.");
    for (const CInterfaceConnections& entry : s.interfaces) page.Sample({{"interface", entry.interface}}, entry.total);

    page.Family("vantrell_logins_total", Type::Counter,
                "Answers to PASS by the kind of account (local, anonymous, system) and result (ok, failed).");
    // ok counts down from 1, so each kind's "ok" sample comes before its "failed" one.
    for (int kind = 0; kind < kLoginKinds; ++kind)
        for (int ok = 1; ok >= 0; --ok)
            page.Sample({{"kind", LoginKindName(static_cast<LoginKind>(kind))}, {"result", ok ? "ok" : "failed"}},
                        s.logins[kind][ok]);

    page.Family("vantrell_transfers_total", Type::Counter,
                "File transfers completed, by direction, protection of the data connection (plain, tls) and "
                "transfer mode (stream, z).");
    for (int d = 0; d < 2; ++d)
        for (int tls = 0; tls < 2; ++tls)
            for (int z = 0; z < 2; ++z)
                page.Sample({{"direction", DirectionName(static_cast<Direction>(d))},
                             {"protection", Protection(tls)},
                             {"mode", z ? "z" : "stream"}},
                            s.transfers[d][tls][z]);
    page.Family("vantrell_transfer_bytes_total", Type::Counter,
                "Bytes of files moved by transfers, complete or not, by direction and protection (uncompressed "
                "under MODE Z).");
    for (int d = 0; d < 2; ++d)
        for (int tls = 0; tls < 2; ++tls)
            page.Sample({{"direction", DirectionName(static_cast<Direction>(d))}, {"protection", Protection(tls)}},
                        s.bytes[d][tls]);
    page.Family("vantrell_failed_transfers_total", Type::Counter,
                "File transfers that did not complete (the file could not be opened, the connection broke, the "
                "client aborted), by direction.");
    for (int d = 0; d < 2; ++d)
        page.Sample({{"direction", DirectionName(static_cast<Direction>(d))}}, s.failedTransfers[d]);

    page.Family("vantrell_blocked_addresses", Type::Gauge,
                "Entries of the block list in force (an address or a range each); 0 while the list names the "
                "only addresses allowed.");
    page.Sample({}, s.blockedAddresses);
    page.Family("vantrell_automatic_blocks_total", Type::Counter,
                "Addresses blocked automatically after too many failed logins.");
    page.Sample({}, s.automaticBlocks);
    return page.Text();
}

// --- the format --------------------------------------------------------------------------

std::string CExposition::EscapeLabelValue(std::string_view value) {
    // Each character is handled once, so a backslash added by the escaping is never escaped again:
    // C:\x"y becomes C:\\x\"y. Every other byte, non-ASCII included, passes through unchanged.
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Unlike label values, help text keeps its double quotes as they are; only backslash and line feed
// are escaped.
std::string CExposition::EscapeHelp(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The name is stored for the samples that follow and is written as given, without escaping. Every
// type other than Counter is written as gauge.
void CExposition::Family(std::string_view name, Type type, std::string_view help) {
    m_family = std::string(name);
    m_text += "# HELP " + m_family + " " + EscapeHelp(help) + "\n";
    m_text += "# TYPE " + m_family + (type == Type::Counter ? " counter\n" : " gauge\n");
}

// A line is the family name, then label="value" pairs in the order given inside braces, then a
// space, the value and a line feed, as in vantrell_logins_total{kind="local",result="ok"} 12.
// Empty labels leave out the braces entirely.
void CExposition::SampleText(const Labels& labels, const std::string& value) {
    m_text += m_family;
    if (!labels.empty()) {
        m_text += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i > 0) m_text += ',';
            m_text += labels[i].first + "=\"" + EscapeLabelValue(labels[i].second) + '"';
        }
        m_text += '}';
    }
    m_text += ' ' + value + '\n';
}

void CExposition::Sample(const Labels& labels, double value) {
    char text[64];
    // With no format given, to_chars writes the shortest text that reads back as the same double,
    // so 3.5 is written "3.5".
    const auto result = std::to_chars(text, text + sizeof(text), value);
    SampleText(labels, std::string(text, result.ptr));
}

void CExposition::Sample(const Labels& labels, uint64_t value) { SampleText(labels, std::to_string(value)); }

// Signed values keep their sign, so -3 is written "-3".
void CExposition::Sample(const Labels& labels, int64_t value) { SampleText(labels, std::to_string(value)); }

}  // namespace metrics
