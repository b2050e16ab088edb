// The remote administration service: HTTP or HTTPS on SOAPPort, answering
// SOAP requests (admin/SoapOperations.cpp) and, when web access is on, a few
// pages and the static files of the "webadmin" folder (admin/WebPages.cpp).
//
// One CSoapThread serves every request, one after another. The controller
// starts the service in StartServer and stops it in StopServer (through
// core/AdminService.h); the service reaches the controller only through
// CServerImpl. Every request, SOAP or GET, needs the admin user and password
// (HTTP basic authentication); an empty password never authenticates.
//
// Threads: Start and Stop on the controller's thread; serve, HandleGet and the
// operations on the service thread; CloseListeningSocket from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "admin/WebPages.h"
#include "core/AdminService.h"
#include "core/ServerImpl.h"

struct soap;
class CSoapThread;

class CAdminService : public IAdminService {
public:
    using Digest = std::array<uint8_t, 20>;

    // How long Stop waits for the service thread.
    static constexpr int kStopWaitMs = 10000;
    // Receive and send time-out of a client connection.
    static constexpr int kIoTimeoutSeconds = 30;
    // The largest request accepted.
    static constexpr uint64_t kMaxRequestBytes = 1024 * 1024;
    static constexpr const char* kRealm = "gSOAP Web Server Admin";
    // Where the account form is posted.
    static constexpr const char* kAccountFormPath = "/useraccount";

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
    // Waits on a kept-alive connection for its next request: false when the
    // connection should end instead (another client is waiting, or the
    // connection stayed idle for the time-out).
    bool WaitForNextRequest(soap* context);
    // Whether the current request may change something: it does not come
    // from another site (see webpages::IsSameOriginRequest).
    bool IsSameOriginRequest() const { return webpages::IsSameOriginRequest(m_request, m_secure); }
    // Keeps the request headers that tell where a browser request comes
    // from; null clears them (a new request). X-Forwarded-Host and
    // X-Forwarded-Proto are kept only from a trusted proxy (BeginRequest).
    void NoteHeader(const char* key, const char* value);
    // Starts a request on `context`: clears what the last one left and notes
    // whether the client's address is listed in TrustedProxies.
    void BeginRequest(soap* context);
    // Checks each header line for framing that two parsers could read
    // differently (request smuggling): a second Content-Length with another
    // value, or Transfer-Encoding together with Content-Length. 400 for such a
    // request, else 0.
    int CheckFraming(const char* key, const char* value);
    // Whether `clientAddress` (numeric) is one of the comma-separated
    // addresses of `trustedProxies`, compared as addresses (an IPv4 client
    // seen as an IPv4-mapped IPv6 address matches its IPv4 form).
    static bool IsTrustedProxy(const std::string& trustedProxies, const std::string& clientAddress);
    // For tests: whether the current request came from a trusted proxy.
    bool FromTrustedProxy() const { return m_fromTrustedProxy; }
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

    // Configuration, normally taken from the settings by Start.
    void Configure(const std::string& adminUser, const Digest& passwordDigest, const std::string& webFolder,
                   bool secure, bool webAccess);
    const std::string& GetWebFolder() const { return m_webFolder; }
    bool IsSecure() const { return m_secure; }
    bool IsWebAccess() const { return m_webAccess; }

private:
    void ServeConnection(soap* context);
    // Logs why a request is refused; 400.
    static int Refuse(const char* why);
    // Sends an HTML page with HTTP status `status`.
    static int SendPage(soap* context, int status, const std::string& page);

    std::mutex m_contextLock;
    soap* m_current = nullptr;       // guarded by m_contextLock
    int m_listeningSocket = -1;      // guarded by m_contextLock
    int m_clientSocket = -1;         // guarded by m_contextLock
    std::string m_adminUser = "admin";
    Digest m_adminPasswordDigest{};
    std::string m_webFolder;
    bool m_secure = false;
    bool m_webAccess = false;

    CServerImpl* m_server = nullptr;
    std::unique_ptr<CSoapThread> m_thread;
    bool m_stopRequested = false;    // service thread only
    webpages::CRequestOrigin m_request;  // service thread only
    // The current request's framing headers and origin (service thread only).
    bool m_fromTrustedProxy = false;
    bool m_sawContentLength = false;
    bool m_sawTransferEncoding = false;
    std::string m_contentLength;
};

// The process-wide service, registered with the controller by
// RegisterAdminService (process entry, before the server starts).
CAdminService& GetAdminServiceInstance();
void RegisterAdminService();
