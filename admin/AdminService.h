// The remote administration service: HTTP or HTTPS on SOAPPort, answering
// SOAP requests (admin/SoapOperations.cpp) and, when web access is on, a few
// pages and the static files of the "webadmin" folder (admin/WebPages.cpp).
//
// The service thread (CSoapThread) accepts connections and keeps those that
// have not sent anything yet; a connection that has something to read goes to
// a small pool of worker threads, which do the TLS handshake and read and
// answer its requests. A client that is slow or silent therefore holds one
// worker at most, and only until its deadline, never the others. Whatever a
// request does with the controller still happens one request at a time
// (LockController), in the order the requests got there. The controller
// starts the service in StartServer and stops it in StopServer (through
// core/AdminService.h; a restart leaves it running); the service reaches the controller only through
// CServerImpl. Every request, SOAP or GET, needs the admin user and password
// (HTTP basic authentication); an empty password never authenticates. The
// metrics page (HandleMetrics) is no exception: a monitoring system scrapes
// it with the same credentials.
//
// Threads: Start and Stop on the controller's thread; serve (accepting) on the
// service thread; HandleGet, HandleForm and the operations on the workers;
// CloseListeningSocket from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "admin/WebPages.h"
#include "core/AdminService.h"
#include "core/ServerImpl.h"

struct soap;
class CSoapThread;
class CAdminService;

// One client connection of the service and what it knows of its current
// request. Only the worker serving it uses it; it owns its runtime context.
class CAdminConnection {
public:
    using Clock = std::chrono::steady_clock;

    CAdminConnection(CAdminService& service, int socket, std::string address, Clock::time_point accepted);
    ~CAdminConnection();
    CAdminConnection(const CAdminConnection&) = delete;
    CAdminConnection& operator=(const CAdminConnection&) = delete;

    // Keeps the request headers that tell where a browser request comes
    // from; null clears them (a new request). X-Forwarded-Host and
    // X-Forwarded-Proto are kept only from a trusted proxy (BeginRequest).
    void NoteHeader(const char* key, const char* value);
    // Starts a request: clears what the last one left and notes whether the
    // client's address is listed in `trustedProxies`.
    void BeginRequest(const std::string& trustedProxies);
    // Checks each header line for framing that two parsers could read
    // differently (request smuggling): a second Content-Length with another
    // value, or Transfer-Encoding together with Content-Length. 400 for such a
    // request, else 0.
    int CheckFraming(const char* key, const char* value);
    // Whether the current request may change something: it does not come
    // from another site (see webpages::IsSameOriginRequest).
    bool IsSameOriginRequest(bool secure) const { return webpages::IsSameOriginRequest(m_request, secure); }
    bool FromTrustedProxy() const { return m_fromTrustedProxy; }

    CAdminService& service;
    const int socket;
    const std::string address;  // numeric, an IPv4 client in its IPv4 form
    const Clock::time_point accepted;
    soap* context = nullptr;    // made by the worker that serves the connection

    // Reading the current request: the deadline of the part being read (the
    // header, then the body), the bytes read, and why reading stopped.
    Clock::time_point deadline;
    bool readingHeader = true;
    bool timedOut = false;
    bool oversized = false;
    // An API request that declared a body over the cap: it is answered in
    // JSON without its body being read, and what the client still sends is
    // read and dropped when the connection closes.
    bool declaredTooLarge = false;
    uint64_t requestBytes = 0;
    // Set before a request is received; the first read then starts it.
    bool awaitingRequest = false;
    int requestsOnConnection = 0;

private:
    webpages::CRequestOrigin m_request;
    bool m_fromTrustedProxy = false;
    bool m_sawContentLength = false;
    bool m_sawTransferEncoding = false;
    std::string m_contentLength;
};

// A lock granted in the order it is asked for (a plain mutex may let a late
// thread in first): requests reach the controller in the order they got to
// it.
class CFifoLock {
public:
    void lock() {
        std::unique_lock<std::mutex> guard(m_lock);
        const uint64_t ticket = m_nextTicket++;
        m_turn.wait(guard, [&] { return m_serving == ticket; });
    }
    void unlock() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_serving;
        m_turn.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_turn;
    uint64_t m_nextTicket = 0;  // guarded by m_lock
    uint64_t m_serving = 0;     // guarded by m_lock
};

class CAdminService : public IAdminService {
public:
    using Digest = std::array<uint8_t, 20>;

    // How long Stop waits for the service thread.
    static constexpr int kStopWaitMs = 10000;
    // Send time-out of a client connection, and how long a kept-alive
    // connection may wait for its next request.
    static constexpr int kIoTimeoutSeconds = 30;
    // The whole request header must arrive within this time: from the
    // connection's accept for its first request, from the first byte of any
    // later one. A connection that sent nothing by then is closed; one that
    // sent part of a header is answered 408 and closed.
    static constexpr int kHeaderDeadlineSeconds = 5;
    // The whole body (at most kMaxRequestBytes) must arrive within this time
    // once the header is read; else 408 and the connection is closed.
    static constexpr int kBodyDeadlineSeconds = 30;
    // The worker threads that read and answer requests.
    static constexpr int kWorkerThreads = 8;
    // Open connections one client address may have; the next one is closed
    // at once.
    static constexpr int kMaxConnectionsPerAddress = 8;
    // Connections accepted that have sent nothing yet; past this the oldest
    // of them is closed.
    static constexpr size_t kMaxWaitingConnections = 512;
    // Connections with something to read waiting for a worker; past this the
    // oldest of them is closed.
    static constexpr size_t kMaxQueuedConnections = 64;
    // The largest request accepted.
    static constexpr uint64_t kMaxRequestBytes = 1024 * 1024;
    static constexpr const char* kRealm = "gSOAP Web Server Admin";
    // Where the account form is posted.
    static constexpr const char* kAccountFormPath = "/useraccount";
    // The metrics page, served with the JSON API (when web access is on).
    static constexpr const char* kMetricsPath = "/metrics";

    CAdminService();
    ~CAdminService() override;
    CAdminService(const CAdminService&) = delete;
    CAdminService& operator=(const CAdminService&) = delete;

    // IAdminService.
    void Start(CServerImpl& server) override;
    void Stop() override;

    // The request loop (service thread): 0 after a normal end or a failed
    // bind, -1 when the TLS context cannot be set up. `host` null: all
    // interfaces.
    int serve(const char* host, int port, const std::string& keyFile, const std::string& keyPassword,
              const std::string& dhFile);
    // Makes the request loop end: closes the listening socket of the running
    // loop, if any. Safe from any thread, any number of times.
    void CloseListeningSocket();
    // The GET handler (the HTTP GET plug-in calls it): an HTTP status, or 0
    // when the response has been sent.
    int HandleGet(soap* context);
    // The handler of a posted form (the form plug-in calls it): the account
    // form, or an HTTP status.
    int HandleForm(soap* context);
    // The handler of a JSON API request (any method under /api/v1/): an
    // HTTP status, or 0 when the answer has been sent.
    int HandleApi(soap* context);
    // The handler of the metrics page (GET kMetricsPath, in the text format
    // monitoring systems scrape, core/Metrics.h): an HTTP status, or 0 when
    // the answer has been sent. Every method on the path comes here; only GET
    // is answered with the page.
    int HandleMetrics(soap* context);
    // Waits on a kept-alive connection for its next request: false when the
    // connection should end instead (another client has connected since, the
    // service stops, or the connection stayed idle for kIoTimeoutSeconds).
    bool WaitForNextRequest(soap* context);
    // The connection a context of this service serves.
    static CAdminConnection& ConnectionOf(soap* context);
    static CAdminService& Of(soap* context) { return ConnectionOf(context).service; }
    // Held while a request works with the controller: requests change and
    // read the server one at a time, as a single thread would, in the order
    // they get there.
    std::unique_lock<CFifoLock> LockController() { return std::unique_lock<CFifoLock>(m_controllerOrder); }
    // Logs why a request is refused; 400.
    static int Refuse(const char* why);
    // Frees one of the address's connection places (a connection's end).
    void ReleaseAddress(const std::string& address);
    // Whether `clientAddress` (numeric) is one of the comma-separated
    // addresses of `trustedProxies`, compared as addresses (an IPv4 client
    // seen as an IPv4-mapped IPv6 address matches its IPv4 form).
    static bool IsTrustedProxy(const std::string& trustedProxies, const std::string& clientAddress);
    // Whether the request's basic-authentication credentials are the admin
    // user's. Sets the realm of the challenge when they are not.
    bool Authenticate(soap* context) const;
    // Whether `user` and `password` are the admin credentials.
    bool CredentialsMatch(const char* user, const char* password) const;

    // The controller (valid while the service runs).
    CServerImpl& Server() const { return *m_server; }
    // Asks the loop to stop the server once the current connection is served
    // (the StopServer operation).
    void RequestServerStop() { m_stopRequested = true; }
    // Whether the service runs its loop and is not stopping.
    bool IsServing() const { return !m_ending; }

    // Configuration, normally taken from the settings by Start.
    void Configure(const std::string& adminUser, const Digest& passwordDigest, const std::string& webFolder,
                   bool secure, bool webAccess);
    const std::string& GetWebFolder() const { return m_webFolder; }
    bool IsSecure() const { return m_secure; }
    bool IsWebAccess() const { return m_webAccess; }

private:
    using Connection = std::unique_ptr<CAdminConnection>;
    // The service thread's loop: accepts, keeps connections until they have
    // something to read, hands them to the workers.
    void AcceptLoop(int listening);
    // A worker: serves queued connections until the service stops.
    void WorkerLoop();
    void ServeConnection(CAdminConnection& connection);
    // Takes one of the address's connection places: false when it has none.
    bool TakeAddress(const std::string& address);
    void Enqueue(Connection connection);
    // Sends an HTML page with HTTP status `status`.
    static int SendPage(soap* context, int status, const std::string& page);
    // Sends a body of this content type with HTTP status `status`.
    static int SendBody(soap* context, int status, const char* type, const std::string& body);

    std::mutex m_contextLock;
    soap* m_current = nullptr;       // guarded by m_contextLock
    int m_listeningSocket = -1;      // guarded by m_contextLock
    std::set<int> m_servedSockets;   // guarded by m_contextLock: the workers' connections
    std::map<std::string, int> m_openPerAddress;  // guarded by m_contextLock
    std::atomic<bool> m_ending{true};
    // Connections accepted so far (a kept-alive connection gives way when
    // this changes).
    std::atomic<uint64_t> m_accepted{0};

    std::mutex m_queueLock;
    std::condition_variable m_queueSignal;
    std::deque<Connection> m_queue;  // guarded by m_queueLock
    soap* m_master = nullptr;        // the listening context, copied per connection
    std::mutex m_masterLock;

    CFifoLock m_controllerOrder;
    std::string m_adminUser = "admin";
    Digest m_adminPasswordDigest{};
    std::string m_webFolder;
    bool m_secure = false;
    bool m_webAccess = false;

    CServerImpl* m_server = nullptr;
    std::unique_ptr<CSoapThread> m_thread;
    std::atomic<bool> m_stopRequested{false};
    // A JSON API request asked for a restart, which begins once its answer
    // has been sent.
    std::atomic<bool> m_restartRequested{false};
};

// The process-wide service, registered with the controller by
// RegisterAdminService (process entry, before the server starts).
CAdminService& GetAdminServiceInstance();
void RegisterAdminService();
