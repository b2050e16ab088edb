// The administration service's JSON API under /api/v1/: what the console
// shows and changes, for hosts without a desktop. A request has been
// authenticated by the service before it gets here (admin/AdminService.cpp);
// the API itself checks what the request asks for: every change (any method
// but GET) is refused when it comes from another site, setting values are
// checked against the settings table (type, bounds, known names), accounts
// go through the same rules as the account form and SOAP.
//
// The service calls Handle with the controller held (LockController), so
// requests reach the server one at a time. Answers are JSON; a refusal is
// {"error": "..."} with 400, 403, 404, 405 or 409 (500 when the server could
// not carry a checked change out), and never names a file or carries an
// exception's text.
//
// Interfaces are changed as the options dialog changes them: through the
// controller, whose listener thread opens, reopens and closes the sockets;
// the interface's settings key is saved at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/ServerImpl.h"

class CSettings;

namespace jsonapi {

// The path every API request starts with.
inline constexpr const char kPrefix[] = "/api/v1/";

struct CRequest {
    std::string method;  // GET, POST, PUT, DELETE
    std::string path;    // from kPrefix on, without the query
    std::string query;   // after "?", undecoded
    std::string body;
    // The request does not come from another site (webpages::IsSameOriginRequest).
    bool sameOrigin = true;
};

struct CReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // The answer to a stop: the server stops once it has been sent.
    bool stopServer = false;
    // The answer to a restart: the server restarts once it has been sent.
    bool restartServer = false;
};

// One log line as the API hands it out.
struct CLogLine {
    uint64_t sequence = 0;  // 1 for the first line the process logged
    int64_t time = 0;       // seconds since the epoch
    int32_t category = 0;   // CLogInfoMsg's category bits
    int32_t connectionId = -1;
    std::string text;
};

// The last log lines of the process, in a ring of fixed size: a client asks
// for the lines after the last sequence number it saw.
class CLogRing {
public:
    static constexpr size_t kCapacity = 2000;
    // The most lines one answer carries.
    static constexpr size_t kMaxLinesPerAnswer = 500;

    void Add(int32_t category, int32_t connectionId, const std::string& text);
    // Lines with a sequence number above `after`, oldest first, at most
    // kMaxLinesPerAnswer.
    std::vector<CLogLine> After(uint64_t after) const;
    uint64_t Last() const;

private:
    mutable std::mutex m_lock;
    std::deque<CLogLine> m_lines;  // guarded by m_lock
    uint64_t m_last = 0;           // guarded by m_lock
};

// The process-wide ring the log observer feeds.
CLogRing& LogRing();

// The level name of a log category ("error", "command", ...).
std::string CategoryName(int32_t category);

class CJsonApi {
public:
    // `saveSettings` writes the settings record to the store after a change.
    CJsonApi(CServerImpl& server, CSettings& settings, std::string webFolder, std::function<void()> saveSettings,
             const CLogRing& log);

    CReply Handle(const CRequest& request);

private:
    CServerImpl& m_server;
    CSettings& m_settings;
    std::string m_webFolder;
    std::function<void()> m_saveSettings;
    const CLogRing& m_log;
};

}  // namespace jsonapi
