#include "admin/AdminService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "admin/JsonApi.h"
#include "admin/SoapThread.h"
#include "admin/WebPages.h"
#include "core/Metrics.h"
#include "core/Settings.h"
#include "platform/Log.h"
#include "net/SSLContext.h"
#include "platform/Paths.h"

#include "soapH.h"
#include "Vantrell.nsmap"
#include "httpform.h"
#include "httpget.h"

namespace {

const char kTlsContextId[] = "VantrellFTPServerWebAccess";

using Clock = std::chrono::steady_clock;

CAdminService* ServiceOf(soap* context) { return &CAdminService::Of(context); }
CAdminConnection& ConnectionOf(soap* context) { return CAdminService::ConnectionOf(context); }

// The workers, so that a stop asked by a request does not wait for itself.
thread_local bool t_serviceWorker = false;

void LogSoapError(soap* context) {
    const char* fault = soap_fault_string(context);
    const char* detail = soap_fault_detail(context);
    VLOG_ERROR("Server", "SOAP Error: " << (fault ? fault : "") << "- " << (detail ? detail : ""));
}

// The HTTP GET and form POST plug-ins' handlers.
int OnGet(soap* context) { return ServiceOf(context)->HandleGet(context); }
int OnForm(soap* context) { return ServiceOf(context)->HandleForm(context); }
int OnApi(soap* context) { return ServiceOf(context)->HandleApi(context); }
int OnMetrics(soap* context) { return ServiceOf(context)->HandleMetrics(context); }

bool IsApiPath(const char* path) { return std::strncmp(path, jsonapi::kPrefix, std::strlen(jsonapi::kPrefix)) == 0; }

// The metrics page, with or without a query (which changes nothing).
bool IsMetricsPath(const char* path) {
    const size_t n = std::strlen(CAdminService::kMetricsPath);
    return std::strncmp(path, CAdminService::kMetricsPath, n) == 0 && (path[n] == '\0' || path[n] == '?');
}

// PUT and DELETE (called while the runtime parses the request): the metrics
// page refuses them itself, the rest is the API's.
int OnPutOrDelete(soap* context) { return IsMetricsPath(context->path) ? OnMetrics(context) : OnApi(context); }

// The runtime's own handlers, wrapped below. They are taken from the
// listening context before any worker starts and only read afterwards.
//
// Every request (SOAP or GET) is authenticated once its HTTP header is read,
// before it is dispatched.
int (*g_parseHeader)(soap*) = nullptr;
// A declared body over the limit is refused as soon as its header line
// arrives, before the client is told to go on sending it.
int (*g_parseHeaderLine)(soap*, const char*, const char*) = nullptr;
// After refusing an oversized body, the part of it already on its way is
// read and dropped (for at most five seconds) before the socket closes, so
// that the refusal is not lost in a connection reset (the runtime shuts
// every client socket down before closing it).
int (*g_shutdownSocket)(soap*, SOAP_SOCKET, int) = nullptr;
// Bodies without a declared length (chunked) are counted as they arrive;
// past the limit the input ends and the refusal is sent when the socket
// closes. Every read waits no longer than the deadline of the part of the
// request being read.
size_t (*g_receive)(soap*, char*, size_t) = nullptr;
// A kept-alive connection waiting for its next request gives its worker up
// as soon as another client connects, or when it stays idle too long.
int (*g_prepareInitRecv)(soap*) = nullptr;

// "METHOD /api/v1/... HTTP/1.1": a request line of the JSON API.
bool IsApiRequestLine(const char* line) {
    const char* space = std::strchr(line, ' ');
    return space && std::strncmp(space + 1, "/api/v1/", 8) == 0;
}

int ParseHeaderLine(soap* context, const char* key, const char* value) {
    CAdminConnection& connection = ConnectionOf(context);
    if (key && value) {
        if (int status = connection.CheckFraming(key, value)) {
            context->keep_alive = 0;
            return status;
        }
    }
    if (key && value && strcasecmp(key, "Content-Length") == 0 &&
        std::strtoull(value, nullptr, 10) > CAdminService::kMaxRequestBytes) {
        context->keep_alive = 0;
        // While the header is parsed the runtime still holds the request
        // line: an API request is refused by the API itself, in JSON.
        if (IsApiRequestLine(context->msgbuf)) {
            connection.declaredTooLarge = true;
            return g_parseHeaderLine(context, key, "0");
        }
        return 413;
    }
    if (key && value) connection.NoteHeader(key, value);
    return g_parseHeaderLine(context, key, value);
}

int PrepareInitRecv(soap* context) {
    ConnectionOf(context).awaitingRequest = true;
    return g_prepareInitRecv ? g_prepareInitRecv(context) : SOAP_OK;
}

// The request did not arrive within its deadline: a client that has sent
// part of it is told so (through TLS when the connection speaks it); the
// connection then ends.
void TimeOut(soap* context, CAdminConnection& connection, bool partial) {
    connection.timedOut = true;
    context->keep_alive = 0;
    const char* part = connection.readingHeader ? "header" : "body";
    const int seconds =
        connection.readingHeader ? CAdminService::kHeaderDeadlineSeconds : CAdminService::kBodyDeadlineSeconds;
    VLOG_WARN("Server", "Administration request from " << connection.address << " timed out: its " << part
                                                        << " did not arrive within " << seconds << " s");
    if (!partial) return;
    static const char kRefusal[] =
        "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
        "Connection: close\r\n\r\nThe request took too long.\n";
    // The runtime's own sending, not a hook: it goes through TLS if needed.
    const int saved = context->send_timeout;
    context->send_timeout = 1;
    (void)context->fsend(context, kRefusal, sizeof(kRefusal) - 1);
    context->send_timeout = saved;
}

size_t Receive(soap* context, char* buffer, size_t length) {
    CAdminConnection& connection = ConnectionOf(context);
    if (connection.oversized || connection.timedOut) return 0;
    if (connection.awaitingRequest) {
        connection.awaitingRequest = false;
        if (connection.requestsOnConnection++ > 0) {
            if (!ServiceOf(context)->WaitForNextRequest(context)) return 0;
            connection.deadline = Clock::now() + std::chrono::seconds(CAdminService::kHeaderDeadlineSeconds);
        } else {
            connection.deadline = connection.accepted + std::chrono::seconds(CAdminService::kHeaderDeadlineSeconds);
        }
        connection.readingHeader = true;
        connection.requestBytes = 0;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(connection.deadline - Clock::now()).count();
    if (left <= 0) {
        TimeOut(context, connection, connection.requestBytes > 0);
        return 0;
    }
    // Negative: microseconds.
    context->recv_timeout = -static_cast<int>(std::max<int64_t>(left, 1000));
    const size_t n = g_receive(context, buffer, length);
    if (n == 0 && Clock::now() >= connection.deadline) {
        TimeOut(context, connection, connection.requestBytes > 0);
        return 0;
    }
    connection.requestBytes += n;
    if (connection.requestBytes > CAdminService::kMaxRequestBytes + 64 * 1024) {
        connection.oversized = true;
        return 0;
    }
    return n;
}

int ShutdownSocket(soap* context, SOAP_SOCKET socket, int how) {
    if (!context->user) return g_shutdownSocket(context, socket, how);  // the listening context
    CAdminConnection& connection = ConnectionOf(context);
    if (connection.oversized && soap_valid_socket(socket)) {
        static const char kRefusal[] =
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\nThe request is too large.\n";
        (void)::send(socket, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL);
        context->error = 413;
    }
    if ((context->error == 413 || connection.declaredTooLarge) && soap_valid_socket(socket)) {
        ::shutdown(socket, SHUT_WR);
        struct timeval wait = {2, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char buffer[16384];
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        for (uint64_t total = 0; total < 16 * CAdminService::kMaxRequestBytes && Clock::now() < deadline;) {
            const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
        }
    } else if (connection.timedOut && soap_valid_socket(socket)) {
        // What a late client has sent already is dropped without waiting, so
        // that the close does not reset the connection under the answer.
        ::shutdown(socket, SHUT_WR);
        char buffer[4096];
        for (int i = 0; i < 64 && ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT) > 0; ++i) {
        }
    }
    return g_shutdownSocket(context, socket, how);
}

int ParseAndAuthenticate(soap* context) {
    CAdminConnection& connection = ConnectionOf(context);
    std::string trusted;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        trusted = GetSettings()->GetTrustedProxies();
    }
    connection.BeginRequest(trusted);
    const int parsed = g_parseHeader(context);
    // The header is in: the body has a deadline of its own.
    connection.readingHeader = false;
    connection.deadline = Clock::now() + std::chrono::seconds(CAdminService::kBodyDeadlineSeconds);
    // The JSON API takes every method and any body: its handler
    // authenticates, reads the body and answers (as a posted form's does).
    if ((parsed == SOAP_OK || parsed == SOAP_FORM || parsed == SOAP_GET_METHOD || parsed == SOAP_PUT_METHOD ||
         parsed == SOAP_DEL_METHOD) &&
        ServiceOf(context)->IsWebAccess() && IsApiPath(context->path)) {
        if (context->length > CAdminService::kMaxRequestBytes) {
            context->keep_alive = 0;
            return 413;
        }
        context->fform = OnApi;
        return SOAP_FORM;
    }
    // The metrics page likewise: its handler authenticates, and refuses any
    // method but GET.
    if ((parsed == SOAP_OK || parsed == SOAP_FORM || parsed == SOAP_GET_METHOD) && ServiceOf(context)->IsWebAccess() &&
        IsMetricsPath(context->path)) {
        if (context->length > CAdminService::kMaxRequestBytes) {
            context->keep_alive = 0;
            return 413;
        }
        context->fform = OnMetrics;
        return SOAP_FORM;
    }
    if (parsed) {
        // A posted form is handled after this returns: it needs the
        // credentials too.
        if (parsed == SOAP_FORM && !ServiceOf(context)->Authenticate(context)) return 401;
        return parsed;
    }
    if (!ServiceOf(context)->Authenticate(context)) return 401;
    // A browser sends a plain-text POST to any site without asking first,
    // credentials included: a SOAP call another site makes it send is
    // refused.
    if (context->status == SOAP_POST && !connection.IsSameOriginRequest(ServiceOf(context)->IsSecure())) {
        context->keep_alive = 0;
        return 403;
    }
    // A declared body over the limit is refused before it is read.
    if (context->length > CAdminService::kMaxRequestBytes) {
        context->keep_alive = 0;
        return 413;
    }
    return SOAP_OK;
}

// The numeric address of a peer, an IPv4-mapped IPv6 address in its IPv4
// form; empty when unknown.
std::string AddressText(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address)) {
            if (!::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof(text))) return {};
        } else if (!::inet_ntop(AF_INET6, &address, text, sizeof(text))) {
            return {};
        }
    } else if (peer.ss_family == AF_INET) {
        if (!::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof(text)))
            return {};
    }
    return text;
}

// Static files: the content type of a path (matched case-insensitively as a
// whole, so a path with a query matches none), null for none.
const char* StaticContentType(const std::string& path) {
    struct Rule {
        const char* extension;
        const char* type;
    };
    static const Rule rules[] = {
        {".html", "text/html"}, {".css", "text/css"},   {".xml", "text/xml"},   {".xsd", "text/xml"},
        {".wsdl", "text/xml"},  {".jpg", "image/jpeg"}, {".gif", "image/gif"}, {".png", "image/png"},
        {".ico", "image/ico"},
    };
    for (const Rule& rule : rules) {
        const size_t n = std::strlen(rule.extension);
        if (path.size() >= n && strcasecmp(path.c_str() + path.size() - n, rule.extension) == 0) return rule.type;
    }
    return nullptr;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

CAdminService& GetAdminServiceInstance() {
    static CAdminService service;
    return service;
}

void RegisterAdminService() { SetAdminService(&GetAdminServiceInstance()); }

CAdminService::CAdminService() = default;

CAdminService::~CAdminService() {
    // The controller may outlive a process-wide service at exit.
    if (GetAdminService() == this) SetAdminService(nullptr);
    Stop();
    m_thread.reset();
}

void CAdminService::Configure(const std::string& adminUser, const Digest& passwordDigest,
                              const std::string& webFolder, bool secure, bool webAccess) {
    m_adminUser = adminUser;
    m_adminPasswordDigest = passwordDigest;
    m_webFolder = webFolder;
    m_secure = secure;
    m_webAccess = webAccess;
}

void CAdminService::Start(CServerImpl& server) {
    if (m_thread && m_thread->IsRunning()) return;
    CSettings& settings = *GetSettings();
    if (!settings.GetAllowSOAPAccess()) return;
    m_server = &server;
    Configure(settings.GetSOAPUser(), settings.GetSOAPPassword(),
              platform::FindShippedData(platform::ShippedData::WebFiles, server.GetProgramDirectory()),
              settings.GetUseSecureSOAPAccess() != 0, settings.GetEnableWebAccess() != 0);
    if (m_adminPasswordDigest == Digest{} || m_adminPasswordDigest == Sha1Digest(""))
        VLOG_WARN("Server", "No administration password is set: every administration login is refused until one is set");
    m_stopRequested = false;
    m_restartRequested = false;

    m_thread = std::make_unique<CSoapThread>(*this);
    m_thread->SetPort(settings.GetSOAPPort());
    m_thread->SetKeyFile(settings.GetServerPrivateKey());
    m_thread->SetKeyPassword(settings.GetServerCertificatePassword());
    m_thread->SetDHFile(settings.GetServerDHFile());
    if (!m_thread->Create() || m_thread->Resume() != 1)
        VLOG_ERROR("Server", "Unable to start the SOAP Access thread");
}

void CAdminService::Stop() {
    if (!m_thread) return;
    CloseListeningSocket();
    // Asked by a request of the service itself: its loop ends after it.
    if (t_serviceWorker) return;
    if (m_thread->GetHandle() != 0 && pthread_equal(m_thread->GetHandle(), pthread_self())) return;
    if (m_thread->IsRunning() && !m_thread->WaitForExit(kStopWaitMs))
        VLOG_ERROR("Server", "The SOAP Access thread did not end within " << kStopWaitMs << " ms");
}

void CAdminService::CloseListeningSocket() {
    try {
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            if (m_current && m_listeningSocket >= 0) ::shutdown(m_listeningSocket, SHUT_RDWR);
            // Clients being served (perhaps idle on kept-alive connections)
            // must not hold the stop up either.
            if (m_current)
                for (int socket : m_servedSockets) ::shutdown(socket, SHUT_RDWR);
            m_current = nullptr;
            m_ending = true;
        }
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queueSignal.notify_all();
    } catch (...) {
    }
}

CAdminConnection& CAdminService::ConnectionOf(soap* context) { return *static_cast<CAdminConnection*>(context->user); }

bool CAdminService::TakeAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(m_contextLock);
    int& open = m_openPerAddress[address];
    if (open >= kMaxConnectionsPerAddress) return false;
    ++open;
    return true;
}

void CAdminService::ReleaseAddress(const std::string& address) {
    std::lock_guard<std::mutex> guard(m_contextLock);
    auto found = m_openPerAddress.find(address);
    if (found != m_openPerAddress.end() && --found->second <= 0) m_openPerAddress.erase(found);
}

int CAdminService::serve(const char* host, int port, const std::string& keyFile, const std::string& keyPassword,
                         const std::string& dhFile) {
    soap context;
    soap_init1(&context, SOAP_IO_KEEPALIVE);
    context.user = nullptr;
    context.bind_flags = SO_REUSEADDR;
    context.socket_flags = MSG_NOSIGNAL;
    context.send_timeout = kIoTimeoutSeconds;
    context.recv_timeout = kIoTimeoutSeconds;
    // The runtime bounds the TLS handshake by this (about a second).
    context.accept_timeout = 1;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        m_current = &context;
        m_listeningSocket = -1;
        m_servedSockets.clear();
        m_openPerAddress.clear();
        m_ending = false;
    }
    auto finish = [&](int result) {
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            m_current = nullptr;
            m_listeningSocket = -1;
            m_ending = true;
        }
        soap_destroy(&context);
        soap_end(&context);
        soap_done(&context);
        return result;
    };

    if (m_secure) {
        if (soap_ssl_server_context(&context, SOAP_SSL_DEFAULT | SOAP_TLSv1_2 | SOAP_TLSv1_3, keyFile.c_str(),
                                    keyPassword.empty() ? nullptr : keyPassword.c_str(), nullptr, nullptr,
                                    dhFile.empty() ? nullptr : dhFile.c_str(), nullptr, kTlsContextId)) {
            LogSoapError(&context);
            return finish(-1);
        }
        // The same suites as FTPS: forward secrecy and authenticated
        // encryption only.
        if (!context.ctx || SSL_CTX_set_cipher_list(context.ctx, tls::kTls12CipherList) != 1) {
            VLOG_ERROR("Server", "Unable to set the TLS suites of the SOAP Access service");
            return finish(-1);
        }
    }
    if (m_webAccess && (soap_register_plugin_arg(&context, http_get, reinterpret_cast<void*>(&OnGet)) ||
                        soap_register_plugin_arg(&context, http_form, reinterpret_cast<void*>(&OnForm)))) {
        LogSoapError(&context);
    }
    // PUT and DELETE serve only the JSON API (the runtime calls these
    // while parsing the request; the rest goes to the API's own 404) and
    // are refused on the metrics page.
    if (m_webAccess) {
        context.fput = OnPutOrDelete;
        context.fdel = OnPutOrDelete;
    }
    g_parseHeader = context.fparse;
    context.fparse = ParseAndAuthenticate;
    g_parseHeaderLine = context.fparsehdr;
    context.fparsehdr = ParseHeaderLine;
    g_shutdownSocket = context.fshutdownsocket;
    context.fshutdownsocket = ShutdownSocket;
    g_receive = context.frecv;
    context.frecv = Receive;
    g_prepareInitRecv = context.fprepareinitrecv;
    context.fprepareinitrecv = PrepareInitRecv;

    SOAP_SOCKET master = soap_bind(&context, host, port, 100);
    if (!soap_valid_socket(master)) {
        LogSoapError(&context);
        return finish(0);
    }
    {
        // The bound port: the one the system chose when SOAPPort is 0.
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        unsigned boundPort = static_cast<unsigned>(port);
        if (::getsockname(master, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
            boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        VLOG_SYSTEM("Server", "Administration service listening on port " << boundPort);
    }
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        m_listeningSocket = master;
        if (!m_current) ::shutdown(master, SHUT_RDWR);  // stopped while binding
    }
    VLOG_TRACE("Server", "Socket connection successful: master socket = " << master);
    {
        std::lock_guard<std::mutex> guard(m_masterLock);
        m_master = &context;
    }

    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkerThreads; ++i) {
        try {
            workers.emplace_back([this] { WorkerLoop(); });
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", "Unable to start an administration worker thread: " << e.what());
            break;
        }
    }
    if (workers.empty()) {
        CloseListeningSocket();
    } else {
        AcceptLoop(master);
    }

    CloseListeningSocket();
    for (std::thread& worker : workers) worker.join();
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        m_queue.clear();  // closes what no worker took
    }
    {
        std::lock_guard<std::mutex> guard(m_masterLock);
        m_master = nullptr;
    }
    return finish(0);
}

void CAdminService::AcceptLoop(int listening) {
    // Connections that have sent nothing yet, oldest first. A client that
    // connects and stays silent waits here, holding no worker, until its
    // header deadline; then it is closed without an answer.
    std::deque<Connection> waiting;
    std::vector<pollfd> waits;
    // Accepting never waits: the loop takes what has arrived and goes back
    // to watching the waiting connections.
    const int listeningFlags = ::fcntl(listening, F_GETFL);
    if (listeningFlags < 0 || ::fcntl(listening, F_SETFL, listeningFlags | O_NONBLOCK) != 0)
        VLOG_ERROR("Server", "The administration service cannot accept without waiting: " << std::strerror(errno));
    for (uint64_t i = 1; IsServing(); ) {
        waits.assign(1, pollfd{listening, POLLIN, 0});
        for (const Connection& connection : waiting) waits.push_back(pollfd{connection->socket, POLLIN, 0});
        // Woken at least every fifth of a second: deadlines and a stop are
        // never missed for long.
        const int ready = ::poll(waits.data(), waits.size(), 200);
        if (ready < 0 && errno != EINTR) {
            VLOG_ERROR("Server", "The administration service cannot wait for its connections: " << std::strerror(errno));
            break;
        }
        if (!IsServing()) break;
        const auto now = Clock::now();
        std::deque<Connection> still;
        for (size_t k = 0; k < waiting.size(); ++k) {
            Connection& connection = waiting[k];
            if (ready > 0 && waits[k + 1].revents != 0) {
                Enqueue(std::move(connection));
            } else if (now >= connection->accepted + std::chrono::seconds(kHeaderDeadlineSeconds)) {
                VLOG_WARN("Server", "Administration connection from " << connection->address << " closed: no request within "
                                                                       << kHeaderDeadlineSeconds << " s");
                connection.reset();
            } else {
                still.push_back(std::move(connection));
            }
        }
        waiting.swap(still);
        if (ready <= 0 || waits[0].revents == 0) continue;
        if ((waits[0].revents & POLLIN) == 0) break;  // the listening socket was shut down or failed

        // Everything that has arrived, without waiting for more.
        for (int accepted = 0; accepted < 256; ++accepted, ++i) {
            sockaddr_storage peer{};
            socklen_t length = sizeof(peer);
            const int client = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE)
                    VLOG_ERROR("Server", "Administration connection not accepted: " << std::strerror(errno));
                break;
            }
            // The runtime reads and writes with blocking calls and its own
            // time-outs.
            const int flags = ::fcntl(client, F_GETFL);
            if (flags >= 0) (void)::fcntl(client, F_SETFL, flags & ~O_NONBLOCK);
            const std::string address = AddressText(peer);
            if (!TakeAddress(address)) {
                VLOG_WARN("Server", "Administration connection from " << address << " closed: it has "
                                                                       << kMaxConnectionsPerAddress
                                                                       << " connections open already");
                ::close(client);
                continue;
            }
            ++m_accepted;
            VLOG_TRACE("Server", i << ": accepted connection from IP=" << address << " socket=" << client);
            auto connection = std::make_unique<CAdminConnection>(*this, client, address, Clock::now());
            if (waiting.size() >= kMaxWaitingConnections) {
                VLOG_WARN("Server", "Administration connection from " << waiting.front()->address
                                                                       << " closed: too many connections wait to be served");
                waiting.pop_front();
            }
            waiting.push_back(std::move(connection));
        }
    }
}

void CAdminService::Enqueue(Connection connection) {
    Connection dropped;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (m_queue.size() >= kMaxQueuedConnections) {
            dropped = std::move(m_queue.front());
            m_queue.pop_front();
        }
        m_queue.push_back(std::move(connection));
        m_queueSignal.notify_one();
    }
    if (dropped)
        VLOG_WARN("Server", "Administration connection from " << dropped->address
                                                               << " closed: too many connections wait to be served");
}

void CAdminService::WorkerLoop() {
    t_serviceWorker = true;
    CThreadBase::SetCurrentThreadName("SOAP Worker");
    logctx::Push("Server");
    for (;;) {
        Connection connection;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            // Bounded waits: the stop also arrives by the flag alone.
            while (m_queue.empty() && IsServing()) m_queueSignal.wait_for(lock, std::chrono::milliseconds(500));
            if (m_queue.empty()) break;  // stopping
            connection = std::move(m_queue.front());
            m_queue.pop_front();
        }
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            m_servedSockets.insert(connection->socket);
            if (!m_current) ::shutdown(connection->socket, SHUT_RDWR);  // stopping
        }
        try {
            ServeConnection(*connection);
        } catch (...) {
            VLOG_ERROR("Server", "An unexpected exception ended an administration connection");
        }
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            m_servedSockets.erase(connection->socket);
        }
        connection.reset();  // closes it
        if (m_stopRequested.exchange(false) && m_server) {
            // The StopServer operation's answer has gone out and its
            // connection is closed: stop the server now (which ends the
            // service).
            m_server->StopServer();
        }
        if (m_restartRequested.exchange(false) && m_server) {
            // The restart's answer has gone out: the server restarts while
            // this worker holds the controller, so that no other request
            // reaches the server halfway through (they wait their turn).
            const auto order = LockController();
            m_server->RestartServer();
        }
    }
    logctx::Remove();
}

bool CAdminService::WaitForNextRequest(soap* context) {
    if (context->ssl && SSL_pending(context->ssl) > 0) return true;
    const uint64_t accepted = m_accepted;
    for (int waited = 0; waited < kIoTimeoutSeconds * 1000 && IsServing(); waited += 100) {
        pollfd wait = {context->socket, POLLIN, 0};
        const int ready = ::poll(&wait, 1, 100);
        if (ready > 0) return true;  // a request (or the end) arrives
        if (ready < 0 && errno != EINTR) return false;
        if (m_accepted != accepted) return false;  // somebody else has come: give the worker up
    }
    return false;  // idle too long, or stopping
}

void CAdminService::ServeConnection(CAdminConnection& connection) {
    {
        std::lock_guard<std::mutex> guard(m_masterLock);
        if (!m_master) return;
        // A fresh copy of the listening context, so that nothing a broken
        // request leaves behind reaches the next client.
        connection.context = soap_copy(m_master);
    }
    soap* context = connection.context;
    if (!context) return;
    context->user = &connection;
    context->socket = connection.socket;
    context->errnum = 0;
    context->keep_alive = -1;
    context->port = 0;
    context->ip = 0;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(connection.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
        std::memcpy(&context->peer.storage, &peer, sizeof(peer));
        context->peerlen = length;
        if (peer.ss_family == AF_INET) {
            const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&peer);
            context->ip = ntohl(in->sin_addr.s_addr);
            context->port = ntohs(in->sin_port);
        }
    }
    std::snprintf(context->host, sizeof(context->host), "%s", connection.address.c_str());
    if (m_secure && soap_ssl_accept(context)) {
        LogSoapError(context);
        VLOG_ERROR("Server", "SSL request failed, continue with next call...");
        return;
    }
    soap_serve(context);
}

bool CAdminService::CredentialsMatch(const char* user, const char* password) const {
    if (!user || !password || !*password) return false;
    if (m_adminPasswordDigest == Digest{}) return false;
    if (strcasecmp(user, m_adminUser.c_str()) != 0) return false;
    const Digest digest = Sha1Digest(password);
    return CRYPTO_memcmp(digest.data(), m_adminPasswordDigest.data(), digest.size()) == 0;
}

bool CAdminService::Authenticate(soap* context) const {
    if (CredentialsMatch(context->userid, context->passwd)) return true;
    context->authrealm = kRealm;
    return false;
}

CAdminConnection::CAdminConnection(CAdminService& owner, int clientSocket, std::string clientAddress,
                                   Clock::time_point acceptedAt)
    : service(owner), socket(clientSocket), address(std::move(clientAddress)), accepted(acceptedAt) {}

CAdminConnection::~CAdminConnection() {
    if (context) {
        // The runtime owns the socket once it serves the connection.
        soap_destroy(context);
        soap_end(context);
        soap_force_closesock(context);
        soap_free(context);
    } else {
        ::close(socket);
    }
    service.ReleaseAddress(address);
}

void CAdminConnection::NoteHeader(const char* key, const char* value) {
    if (!key) {
        m_request = webpages::CRequestOrigin();
    } else if (strcasecmp(key, "Host") == 0) {
        m_request.host = value;
    } else if (strcasecmp(key, "Origin") == 0) {
        m_request.origin = value;
    } else if (strcasecmp(key, "Referer") == 0) {
        m_request.referer = value;
    } else if (strcasecmp(key, "Sec-Fetch-Site") == 0) {
        m_request.fetchSite = value;
    } else if (strcasecmp(key, "X-Forwarded-Host") == 0) {
        if (m_fromTrustedProxy) m_request.forwardedHost = value;
    } else if (strcasecmp(key, "X-Forwarded-Proto") == 0) {
        if (m_fromTrustedProxy) m_request.forwardedProto = value;
    }
}

void CAdminConnection::BeginRequest(const std::string& trustedProxies) {
    NoteHeader(nullptr, nullptr);
    m_sawContentLength = false;
    m_sawTransferEncoding = false;
    m_contentLength.clear();
    m_fromTrustedProxy = !trustedProxies.empty() && CAdminService::IsTrustedProxy(trustedProxies, address);
}

int CAdminConnection::CheckFraming(const char* key, const char* value) {
    auto trimmed = [](const char* text) {
        std::string out = text;
        const size_t first = out.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return out.substr(first, out.find_last_not_of(" \t") - first + 1);
    };
    if (strcasecmp(key, "Content-Length") == 0) {
        const std::string length = trimmed(value);
        if (m_sawContentLength && length != m_contentLength)
            return CAdminService::Refuse("two different Content-Length headers");
        m_sawContentLength = true;
        m_contentLength = length;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
        m_sawTransferEncoding = true;
    } else {
        return 0;
    }
    if (m_sawContentLength && m_sawTransferEncoding)
        return CAdminService::Refuse("Transfer-Encoding together with Content-Length");
    return 0;
}

int CAdminService::Refuse(const char* why) {
    VLOG_WARN("SOAP", "Request refused (400): " << why);
    return 400;
}

bool CAdminService::IsTrustedProxy(const std::string& trustedProxies, const std::string& clientAddress) {
    // Both sides as 16 bytes: IPv4 as its IPv4-mapped IPv6 form.
    auto parse = [](std::string text, in6_addr& out) {
        const size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return false;
        text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
        return CIPAddress::ToMappedBytes(text, out.s6_addr);
    };
    in6_addr client{};
    if (!parse(clientAddress, client)) return false;
    size_t start = 0;
    while (start <= trustedProxies.size()) {
        size_t comma = trustedProxies.find(',', start);
        if (comma == std::string::npos) comma = trustedProxies.size();
        in6_addr listed{};
        if (parse(trustedProxies.substr(start, comma - start), listed) &&
            std::memcmp(&listed, &client, sizeof(client)) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

int CAdminService::SendPage(soap* context, int status, const std::string& page) {
    context->http_content = "text/html; charset=utf-8";
    context->length = page.size();
    if (soap_response(context, status == 200 ? SOAP_FILE : SOAP_FILE + status) ||
        soap_send_raw(context, page.data(), page.size()) || soap_end_send(context))
        return context->error;
    return SOAP_OK;
}

int CAdminService::SendBody(soap* context, int status, const char* type, const std::string& body) {
    context->http_content = type;
    context->length = body.size();
    if (soap_response(context, status == 200 ? SOAP_FILE : SOAP_FILE + status) ||
        soap_send_raw(context, body.data(), body.size()) || soap_end_send(context))
        return context->error;
    return SOAP_OK;
}

int CAdminService::HandleApi(soap* context) {
    static const char kJson[] = "application/json; charset=utf-8";
    CAdminConnection& connection = ConnectionOf(context);
    if (!IsApiPath(context->path)) {
        context->keep_alive = 0;
        return 405;
    }
    if (connection.readingHeader) {
        // Called while the runtime parses the request (PUT, DELETE): the
        // header is in, the body has a deadline of its own.
        connection.readingHeader = false;
        connection.deadline = Clock::now() + std::chrono::seconds(kBodyDeadlineSeconds);
    }
    jsonapi::CRequest request;
    switch (context->status) {
    case SOAP_GET: request.method = "GET"; break;
    case SOAP_PUT: request.method = "PUT"; break;
    case SOAP_DEL: request.method = "DELETE"; break;
    case SOAP_POST: request.method = "POST"; break;
    default: request.method = "OTHER"; break;
    }
    // The body, when there is one, is read whatever follows, so that the
    // connection stays usable; a request without a length and not chunked
    // has none.
    if (connection.declaredTooLarge) {
        context->keep_alive = 0;
        return SendBody(context, 413, kJson, R"({"error":"The request is too large."})");
    }
    const bool chunked = (context->imode & SOAP_IO) == SOAP_IO_CHUNK;
    if (context->length > 0 || chunked) {
        size_t length = 0;
        const char* body = soap_http_get_body(context, &length);
        if (!body && context->error) {
            context->keep_alive = 0;
            if (connection.oversized) return 413;
            return context->error;
        }
        if (body) request.body.assign(body, length);
    }
    if (connection.oversized || request.body.size() > kMaxRequestBytes) {
        context->keep_alive = 0;
        return SendBody(context, 413, kJson, R"({"error":"The request is too large."})");
    }
    if (!Authenticate(context)) {
        // The challenge a browser answers with the login prompt.
        context->http_extra_header = "WWW-Authenticate: Basic realm=\"gSOAP Web Server Admin\"";
        return SendBody(context, 401, kJson, R"({"error":"The administrator's user name and password are needed."})");
    }
    const std::string path = context->path;
    const size_t question = path.find('?');
    request.path = path.substr(0, question);
    if (question != std::string::npos) request.query = path.substr(question + 1);
    request.sameOrigin = connection.IsSameOriginRequest(m_secure);
    jsonapi::CReply reply;
    {
        const auto order = LockController();
        jsonapi::CJsonApi api(*m_server, *GetSettings(), m_webFolder,
                              [] { GetSettings()->Save(kSettingsPath); }, jsonapi::LogRing());
        reply = api.Handle(request);
    }
    if (reply.stopServer) {
        // As the StopServer operation: the server stops once this answer
        // has gone out and the connection is closed.
        context->keep_alive = 0;
        RequestServerStop();
    }
    if (reply.restartServer) {
        // The restart begins once this answer has gone out and the
        // connection is closed.
        context->keep_alive = 0;
        m_restartRequested = true;
    }
    const std::string type = reply.contentType == "application/json" ? kJson : reply.contentType;
    return SendBody(context, reply.status, type.c_str(), reply.body);
}

int CAdminService::HandleMetrics(soap* context) {
    static const char kText[] = "text/plain; charset=utf-8";
    CAdminConnection& connection = ConnectionOf(context);
    if (connection.readingHeader) {
        // Called while the runtime parses the request (PUT, DELETE).
        connection.readingHeader = false;
        connection.deadline = Clock::now() + std::chrono::seconds(kBodyDeadlineSeconds);
    }
    // A body, when one came, is read and dropped, so that the connection
    // stays usable.
    const bool chunked = (context->imode & SOAP_IO) == SOAP_IO_CHUNK;
    if (context->length > 0 || chunked) {
        size_t length = 0;
        if (!soap_http_get_body(context, &length) && context->error) {
            context->keep_alive = 0;
            return connection.oversized ? 413 : context->error;
        }
    }
    if (connection.oversized) {
        context->keep_alive = 0;
        return SendBody(context, 413, kText, "The request is too large.\n");
    }
    if (!Authenticate(context)) {
        // The challenge a scraper (or a browser) answers with the credentials.
        context->http_extra_header = "WWW-Authenticate: Basic realm=\"gSOAP Web Server Admin\"";
        return SendBody(context, 401, kText, "The administrator's user name and password are needed.\n");
    }
    if (context->status != SOAP_GET) {
        context->http_extra_header = "Allow: GET";
        return SendBody(context, 405, kText, "The metrics are read with GET.\n");
    }
    metrics::CSnapshot snapshot;
    {
        const auto order = LockController();
        snapshot = metrics::TakeSnapshot([this](int number) { return m_server->GetStatistic(number); });
    }
    return SendBody(context, 200, metrics::kContentType, metrics::Render(snapshot));
}

int CAdminService::HandleForm(soap* context) {
    if (!Authenticate(context)) return 401;
    std::string path = context->path;
    path = path.substr(0, path.find('?'));
    if (path != kAccountFormPath) return 404;
    // The body is read whatever follows, so that the connection stays usable.
    const char* body = soap_http_get_form(context);
    if (!body) return context->error ? context->error : 400;
    if (!ConnectionOf(context).IsSameOriginRequest(m_secure))
        return SendPage(context, 403, webpages::BuildRefusedPage(m_webFolder));
    // The runtime hands the body over as a query, after a "?".
    const webpages::CQuery form = webpages::ParseQuery(body[0] == '?' ? body + 1 : body);
    std::string page;
    {
        const auto order = LockController();
        const webpages::CAccountFormResult result = webpages::HandleAccountForm(*m_server, form);
        page = webpages::BuildAccountFormPage(*m_server, m_webFolder, form, result);
    }
    return SendPage(context, 200, page);
}

int CAdminService::HandleGet(soap* context) {
    if (IsApiPath(context->path)) return HandleApi(context);
    if (IsMetricsPath(context->path)) return HandleMetrics(context);
    if (!Authenticate(context)) return 401;
    const std::string path = context->path;
    std::string page;
    bool isPage = true;
    if (path == "/?" || path == "/") {
        const auto order = LockController();
        page = webpages::BuildIndexPage(*m_server, m_webFolder);
    } else if (StartsWith(path, "/usermanager?") || StartsWith(path, "/getuser?")) {
        const auto order = LockController();
        page = webpages::BuildUserManagerPage(*m_server, m_webFolder, path.substr(path.find('?') + 1));
    } else if (StartsWith(path, "/connection?")) {
        if (!ConnectionOf(context).IsSameOriginRequest(m_secure))
            return SendPage(context, 403, webpages::BuildRefusedPage(m_webFolder));
        const auto order = LockController();
        webpages::HandleConnectionAction(*m_server, path.substr(path.find('?') + 1));
        page = webpages::BuildIndexPage(*m_server, m_webFolder);
    } else if (path.substr(0, path.find('?')) == kAccountFormPath) {
        return 405;  // the account form is posted: a password never goes into a URL
    } else {
        isPage = false;
    }
    // The answer is sent after the controller is free again: a client slow
    // to read holds up nobody else.
    if (isPage) return SendPage(context, 200, page);

    const char* type = StaticContentType(path);
    std::string file;
    if (!type || !webpages::ResolveStaticPath(m_webFolder, path, file)) return 404;
    std::ifstream in(file, std::ios::binary);
    if (!in) return 404;
    context->http_content = type;
    if (soap_response(context, SOAP_FILE)) return soap_end_send(context), context->error;
    char buffer[1024];
    while (in) {
        in.read(buffer, sizeof(buffer));
        const std::streamsize n = in.gcount();
        if (n <= 0) break;
        if (soap_send_raw(context, buffer, static_cast<size_t>(n))) {
            soap_end_send(context);
            return context->error;
        }
    }
    if (soap_end_send(context)) return context->error;
    return SOAP_OK;
}
