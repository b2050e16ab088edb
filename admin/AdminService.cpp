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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "admin/SoapThread.h"
#include "admin/WebPages.h"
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

CAdminService* ServiceOf(soap* context) { return static_cast<CAdminService*>(context->user); }

void LogSoapError(soap* context) {
    const char* fault = soap_fault_string(context);
    const char* detail = soap_fault_detail(context);
    VLOG_ERROR("Server", "SOAP Error: " << (fault ? fault : "") << "- " << (detail ? detail : ""));
}

// The HTTP GET and form POST plug-ins' handlers.
int OnGet(soap* context) { return ServiceOf(context)->HandleGet(context); }
int OnForm(soap* context) { return ServiceOf(context)->HandleForm(context); }

// Every request (SOAP or GET) is authenticated once its HTTP header is read,
// before it is dispatched.
int (*g_parseHeader)(soap*) = nullptr;

// A declared body over the limit is refused as soon as its header line
// arrives, before the client is told to go on sending it.
int (*g_parseHeaderLine)(soap*, const char*, const char*) = nullptr;

int ParseHeaderLine(soap* context, const char* key, const char* value) {
    if (key && value) {
        if (int status = ServiceOf(context)->CheckFraming(key, value)) {
            context->keep_alive = 0;
            return status;
        }
    }
    if (key && value && strcasecmp(key, "Content-Length") == 0 &&
        std::strtoull(value, nullptr, 10) > CAdminService::kMaxRequestBytes) {
        context->keep_alive = 0;
        return 413;
    }
    if (key && value) ServiceOf(context)->NoteHeader(key, value);
    return g_parseHeaderLine(context, key, value);
}

// After refusing an oversized body, the part of it already on its way is
// read and dropped (for at most five seconds) before the socket closes, so
// that the refusal is not lost in a connection reset (the runtime shuts
// every client socket down before closing it).
int (*g_shutdownSocket)(soap*, SOAP_SOCKET, int) = nullptr;

// Bodies without a declared length (chunked) are counted as they arrive;
// past the limit the input ends and the refusal is sent when the socket
// closes. Only the service thread serves requests.
size_t (*g_receive)(soap*, char*, size_t) = nullptr;
uint64_t g_requestBytes = 0;
bool g_oversized = false;

// A kept-alive connection waiting for its next request gives its turn up
// as soon as another client is waiting to be served: the service serves one
// connection at a time, and browsers keep idle connections open.
int (*g_prepareInitRecv)(soap*) = nullptr;
bool g_awaitingRequest = false;
int g_requestsOnConnection = 0;

int PrepareInitRecv(soap* context) {
    g_awaitingRequest = true;
    return g_prepareInitRecv ? g_prepareInitRecv(context) : SOAP_OK;
}

size_t Receive(soap* context, char* buffer, size_t length) {
    if (g_oversized) return 0;
    if (g_awaitingRequest) {
        g_awaitingRequest = false;
        if (g_requestsOnConnection++ > 0 && !ServiceOf(context)->WaitForNextRequest(context)) return 0;
    }
    const size_t n = g_receive(context, buffer, length);
    g_requestBytes += n;
    if (g_requestBytes > CAdminService::kMaxRequestBytes + 64 * 1024) {
        g_oversized = true;
        return 0;
    }
    return n;
}

int ShutdownSocket(soap* context, SOAP_SOCKET socket, int how) {
    if (g_oversized && soap_valid_socket(socket)) {
        static const char kRefusal[] =
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\nContent-Length: 26\r\n"
            "Connection: close\r\n\r\nThe request is too large.\n";
        (void)::send(socket, kRefusal, sizeof(kRefusal) - 1, MSG_NOSIGNAL);
        context->error = 413;
    }
    if (context->error == 413 && soap_valid_socket(socket)) {
        ::shutdown(socket, SHUT_WR);
        struct timeval wait = {2, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char buffer[16384];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (uint64_t total = 0;
             total < 16 * CAdminService::kMaxRequestBytes && std::chrono::steady_clock::now() < deadline;) {
            const ssize_t n = ::recv(socket, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
        }
    }
    return g_shutdownSocket(context, socket, how);
}

int ParseAndAuthenticate(soap* context) {
    g_requestBytes = 0;
    ServiceOf(context)->BeginRequest(context);
    if (int status = g_parseHeader(context)) {
        // A posted form is handled after this returns: it needs the
        // credentials too.
        if (status == SOAP_FORM && !ServiceOf(context)->Authenticate(context)) return 401;
        return status;
    }
    if (!ServiceOf(context)->Authenticate(context)) return 401;
    // A browser sends a plain-text POST to any site without asking first,
    // credentials included: a SOAP call another site makes it send is
    // refused.
    if (context->status == SOAP_POST && !ServiceOf(context)->IsSameOriginRequest()) {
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
              platform::JoinPath(server.GetProgramDirectory(), "webadmin"), settings.GetUseSecureSOAPAccess() != 0,
              settings.GetEnableWebAccess() != 0);
    if (m_adminPasswordDigest == Digest{} || m_adminPasswordDigest == Sha1Digest(""))
        VLOG_WARN("Server", "No administration password is set: every administration login is refused until one is set");
    m_stopRequested = false;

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
    if (m_thread->GetHandle() != 0 && pthread_equal(m_thread->GetHandle(), pthread_self())) return;
    if (m_thread->IsRunning() && !m_thread->WaitForExit(kStopWaitMs))
        VLOG_ERROR("Server", "The SOAP Access thread did not end within " << kStopWaitMs << " ms");
}

void CAdminService::CloseListeningSocket() {
    try {
        std::lock_guard<std::mutex> guard(m_contextLock);
        if (m_current && m_listeningSocket >= 0) ::shutdown(m_listeningSocket, SHUT_RDWR);
        // A client being served (perhaps idle on a kept-alive connection)
        // must not hold the stop up either.
        if (m_current && m_clientSocket >= 0) ::shutdown(m_clientSocket, SHUT_RDWR);
        m_current = nullptr;
    } catch (...) {
    }
}

int CAdminService::serve(const char* host, int port, const std::string& keyFile, const std::string& keyPassword,
                         const std::string& dhFile) {
    soap context;
    soap_init1(&context, SOAP_IO_KEEPALIVE);
    context.user = this;
    context.bind_flags = SO_REUSEADDR;
    context.socket_flags = MSG_NOSIGNAL;
    context.send_timeout = kIoTimeoutSeconds;
    context.recv_timeout = kIoTimeoutSeconds;
    // Accept wakes up every second, so that a stop is never missed.
    context.accept_timeout = 1;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        m_current = &context;
        m_listeningSocket = -1;
    }
    auto finish = [&](int result) {
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            m_current = nullptr;
            m_listeningSocket = -1;
            m_clientSocket = -1;
        }
        soap_destroy(&context);
        soap_end(&context);
        soap_done(&context);
        return result;
    };
    auto stopping = [&] {
        std::lock_guard<std::mutex> guard(m_contextLock);
        return m_current == nullptr;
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

    for (int i = 1; !stopping(); ++i) {
        SOAP_SOCKET client = soap_accept(&context);
        if (!soap_valid_socket(client)) {
            if (context.errnum) break;  // the socket was closed, or failed
            continue;                   // the one-second wake-up
        }
        bool stopped = false;
        {
            std::lock_guard<std::mutex> guard(m_contextLock);
            stopped = m_current == nullptr;
            if (!stopped) m_clientSocket = client;
        }
        if (stopped) {
            soap_closesock(&context);
            break;
        }
        // Each connection is served on a fresh copy of the context, so that
        // nothing a broken request leaves behind reaches the next client.
        g_requestBytes = 0;
        g_oversized = false;
        g_awaitingRequest = false;
        g_requestsOnConnection = 0;
        soap* connection = soap_copy(&context);
        context.socket = SOAP_INVALID_SOCKET;
        if (!connection) {
            ::close(client);
        } else if (m_secure && soap_ssl_accept(connection)) {
            LogSoapError(connection);
            VLOG_ERROR("Server", "SSL request failed, continue with next call...");
        } else {
            VLOG_TRACE("Server", i << ": accepted connection from IP=" << ((connection->ip >> 24) & 0xFF) << '.'
                                    << ((connection->ip >> 16) & 0xFF) << '.' << ((connection->ip >> 8) & 0xFF)
                                    << '.' << (connection->ip & 0xFF) << " socket=" << client);
            ServeConnection(connection);
        }
        if (connection) {
            soap_destroy(connection);
            soap_end(connection);
            soap_force_closesock(connection);
            soap_free(connection);
        }
        std::lock_guard<std::mutex> guard(m_contextLock);
        m_clientSocket = -1;
    }
    return finish(0);
}

bool CAdminService::WaitForNextRequest(soap* context) {
    if (context->ssl && SSL_pending(context->ssl) > 0) return true;
    int listening = -1;
    {
        std::lock_guard<std::mutex> guard(m_contextLock);
        listening = m_listeningSocket;
    }
    pollfd waits[2] = {{context->socket, POLLIN, 0}, {listening, POLLIN, 0}};
    const int count = listening >= 0 ? 2 : 1;
    if (::poll(waits, count, kIoTimeoutSeconds * 1000) <= 0) return false;  // idle too long
    if (waits[0].revents != 0) return true;  // a request (or the end) arrives
    return false;                            // somebody else is waiting
}

void CAdminService::ServeConnection(soap* context) {
    soap_serve(context);
    if (m_stopRequested) {
        // The StopServer operation's answer has gone out: stop the server
        // now (which ends this loop).
        m_stopRequested = false;
        if (m_server) m_server->StopServer();
    }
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

void CAdminService::NoteHeader(const char* key, const char* value) {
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

void CAdminService::BeginRequest(soap* context) {
    NoteHeader(nullptr, nullptr);
    m_sawContentLength = false;
    m_sawTransferEncoding = false;
    m_contentLength.clear();
    m_fromTrustedProxy = false;

    std::string trusted;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        trusted = GetSettings()->GetTrustedProxies();
    }
    if (trusted.empty() || !context || !soap_valid_socket(context->socket)) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(context->socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = peer.ss_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr);
    if (!::inet_ntop(peer.ss_family, raw, text, sizeof(text))) return;
    m_fromTrustedProxy = IsTrustedProxy(trusted, text);
}

int CAdminService::CheckFraming(const char* key, const char* value) {
    auto trimmed = [](const char* text) {
        std::string out = text;
        const size_t first = out.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return out.substr(first, out.find_last_not_of(" \t") - first + 1);
    };
    if (strcasecmp(key, "Content-Length") == 0) {
        const std::string length = trimmed(value);
        if (m_sawContentLength && length != m_contentLength) return Refuse("two different Content-Length headers");
        m_sawContentLength = true;
        m_contentLength = length;
    } else if (strcasecmp(key, "Transfer-Encoding") == 0) {
        m_sawTransferEncoding = true;
    } else {
        return 0;
    }
    if (m_sawContentLength && m_sawTransferEncoding)
        return Refuse("Transfer-Encoding together with Content-Length");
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

int CAdminService::HandleForm(soap* context) {
    if (!Authenticate(context)) return 401;
    std::string path = context->path;
    path = path.substr(0, path.find('?'));
    if (path != kAccountFormPath) return 404;
    // The body is read whatever follows, so that the connection stays usable.
    const char* body = soap_http_get_form(context);
    if (!body) return context->error ? context->error : 400;
    if (!IsSameOriginRequest()) return SendPage(context, 403, webpages::BuildRefusedPage(m_webFolder));
    // The runtime hands the body over as a query, after a "?".
    const webpages::CQuery form = webpages::ParseQuery(body[0] == '?' ? body + 1 : body);
    const webpages::CAccountFormResult result = webpages::HandleAccountForm(*m_server, form);
    return SendPage(context, 200, webpages::BuildAccountFormPage(*m_server, m_webFolder, form, result));
}

int CAdminService::HandleGet(soap* context) {
    if (!Authenticate(context)) return 401;
    const std::string path = context->path;
    std::string page;
    bool isPage = true;
    if (path == "/?" || path == "/") {
        page = webpages::BuildIndexPage(*m_server, m_webFolder);
    } else if (StartsWith(path, "/usermanager?") || StartsWith(path, "/getuser?")) {
        page = webpages::BuildUserManagerPage(*m_server, m_webFolder, path.substr(path.find('?') + 1));
    } else if (StartsWith(path, "/connection?")) {
        if (!IsSameOriginRequest()) return SendPage(context, 403, webpages::BuildRefusedPage(m_webFolder));
        webpages::HandleConnectionAction(*m_server, path.substr(path.find('?') + 1));
        page = webpages::BuildIndexPage(*m_server, m_webFolder);
    } else if (path.substr(0, path.find('?')) == kAccountFormPath) {
        return 405;  // the account form is posted: a password never goes into a URL
    } else {
        isPage = false;
    }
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
