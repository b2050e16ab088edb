// The server's metrics, as the administration service shows them on its
// metrics page (GET /metrics) in the text format monitoring systems scrape.
//
// CCounters holds what the server counts nowhere else: logins by kind and
// outcome, completed transfers and the bytes moved by direction and
// protection, automatic blocks. Each is a relaxed atomic that the thread
// seeing the event (a control connection, a data connection, the failure
// tracker) bumps once per event, never per block of data, without a lock. A
// scrape reads them from any thread; it may see one counter of an event a
// moment before another, which monitoring takes in its stride.
//
// The rest of the page is read where the server keeps it already: the
// statistics' failed transfers (core/Statistics.h), each interface's open
// and total connections (core/Interfaces.h), the block list (accounts/
// IPBlockList.h). TakeSnapshot gathers everything at once, Render writes the
// page, CExposition writes the format.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// How a login was checked: a local account with its password, a local
// anonymous account, or an account of the system (PAM).
enum class LoginKind { Local = 0, Anonymous = 1, System = 2 };
inline constexpr int kLoginKinds = 3;
enum class Direction { Download = 0, Upload = 1 };

// The label values of the kinds and directions.
const char* LoginKindName(LoginKind kind);
const char* DirectionName(Direction direction);

class CCounters {
public:
    // One answer to PASS.
    void CountLogin(LoginKind kind, bool succeeded);
    // A file transfer has ended. `bytes` of the file moved (uncompressed
    // under MODE Z); `complete` when every byte did. Only a complete one
    // counts as a transfer; its bytes count either way.
    void CountTransfer(Direction direction, bool tls, bool modeZ, bool complete, uint64_t bytes);
    // The failure tracker blocked an address.
    void CountAutomaticBlock();

    uint64_t Logins(LoginKind kind, bool succeeded) const;
    uint64_t Transfers(Direction direction, bool tls, bool modeZ) const;
    uint64_t Bytes(Direction direction, bool tls) const;
    uint64_t AutomaticBlocks() const;

private:
    // [kind][succeeded]
    std::atomic<uint64_t> m_logins[kLoginKinds][2];
    // [direction][tls][modeZ]
    std::atomic<uint64_t> m_transfers[2][2][2];
    // [direction][tls]
    std::atomic<uint64_t> m_bytes[2][2];
    std::atomic<uint64_t> m_automaticBlocks{0};
};

// The process-wide counters (never destroyed: connection threads may still
// count while the process ends).
CCounters& Counters();

// One interface's connections: the interface as "address:port" (an IPv6
// address in brackets), the port the one it listens on.
struct CInterfaceConnections {
    std::string interface;
    int64_t open = 0;
    uint64_t total = 0;
};

// Everything the metrics page shows, read at one moment.
struct CSnapshot {
    uint64_t logins[kLoginKinds][2] = {};
    uint64_t transfers[2][2][2] = {};
    uint64_t bytes[2][2] = {};
    uint64_t automaticBlocks = 0;
    int64_t failedTransfers[2] = {};  // [direction]
    std::vector<CInterfaceConnections> interfaces;
    // Block list entries (single addresses and ranges) in force; 0 while the
    // list names the only addresses allowed.
    int64_t blockedAddresses = 0;
    double startTime = 0;  // seconds since 1970, when the process started
    double uptime = 0;     // seconds
    std::string version;
};

// Reads the snapshot now: the counters, `statisticOf` for the statistics'
// counters (by statistic number), the interfaces and the block list (each
// under its own lock).
CSnapshot TakeSnapshot(const std::function<int64_t(int)>& statisticOf);

// The page: every family with its HELP and TYPE lines, names in the
// "vantrell_" namespace, counters ending in "_total", sizes in bytes and
// times in seconds.
std::string Render(const CSnapshot& snapshot);

// The content type of the page.
inline constexpr const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Writes the text exposition format (version 0.0.4): a family's HELP and
// TYPE lines, then its samples.
class CExposition {
public:
    enum class Type { Counter, Gauge };
    using Labels = std::vector<std::pair<std::string, std::string>>;

    // Starts a family. `help` is escaped as the format wants.
    void Family(std::string_view name, Type type, std::string_view help);
    // A sample of the current family; label values are escaped.
    void Sample(const Labels& labels, double value);
    void Sample(const Labels& labels, uint64_t value);
    void Sample(const Labels& labels, int64_t value);
    const std::string& Text() const { return m_text; }

    // A label value with "\", '"' and line feeds escaped.
    static std::string EscapeLabelValue(std::string_view value);
    // A HELP text with "\" and line feeds escaped.
    static std::string EscapeHelp(std::string_view text);

private:
    void SampleText(const Labels& labels, const std::string& value);

    std::string m_text;
    std::string m_family;
};

}  // namespace metrics
