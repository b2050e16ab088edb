// Blocking sockets with optional TLS: the socket class of every FTP control
// and data connection.
//
// A CBlockingSocket owns its descriptor and, once SecureAccept has run, its
// TLS connection object; both are released by Close and by the destructor.
// Waits are poll-based with short steps (0.5 s for sending, 1.5 s for
// accepting) and watch a shutdown event, so a connection thread that is told
// to stop notices it promptly. Each socket object belongs to the thread of its
// connection. The process-wide TLS context (InitializeSSL, ShutdownSSL) is set
// up and torn down by the controller; SecureAccept may run on any connection
// thread meanwhile.
//
// No connection operation throws. Failures are reported by the result, and
// the error code (an errno value) is kept in GetLastError() and left in errno;
// callers that use exceptions wrap it in CBlockingSocketException.
#pragma once

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>

#include "net/IPAddress.h"
#include "net/SSLContext.h"
#include "platform/BaseException.h"

class CEvent;

// What a long socket wait watches besides its shutdown event: the control
// connection of a running transfer, where the client may ask to abort it.
// The wait adds WatchedFd() to its poll set (nothing when it is -1) and,
// after every step, asks Interrupts() whether to stop, telling it whether that
// descriptor was readable; true ends the wait as cancelled (ECANCELED), and
// stays true for the rest of the transfer.
class IWaitWatch {
public:
    virtual ~IWaitWatch() = default;
    virtual int WatchedFd() const = 0;
    virtual bool Interrupts(bool readable) = 0;
};

// A failure of a connection's socket; the text is the system's for the
// errno value.
class CBlockingSocketException : public CBaseException {
public:
    explicit CBlockingSocketException(int error) : CBaseException(error) {}

    // The errno value.
    int GetError() const { return GetErrno(); }
};

class CBlockingSocket {
public:
    enum eContextMode { ClientContext = 0, ServerContext = 1 };

    static constexpr int kInvalidSocket = -1;

    explicit CBlockingSocket(bool useSSL = false);
    virtual ~CBlockingSocket();
    CBlockingSocket(const CBlockingSocket&) = delete;
    CBlockingSocket& operator=(const CBlockingSocket&) = delete;

    // Creates a socket bound to `address` (null or empty: any address) and
    // `port` (0: any port). Fails with EISCONN when the object already has a
    // socket; any other failure leaves it without socket.
    int CreateSocket(unsigned port, const char* address, int type = SOCK_STREAM);
    // Connects to `host`:`port`, on the socket made by CreateSocket when there
    // is one (so that the connection leaves from its address), otherwise on a
    // new socket. A failure closes the socket.
    int Connect(const char* host, unsigned port);
    int Listen(int backlog);
    // Waits for one connection on this listening socket and attaches it to
    // `target`. Gives up when more than timeoutMs / 1000 whole seconds have
    // passed or when `shutdownEvent` is set. When `expectedPeer` is given,
    // connections from any other address are closed and the wait goes on: a
    // passive data connection must come from the client that asked for it.
    // A `watch` that interrupts ends the wait too (ECANCELED).
    int AcceptWithTimeout(CBlockingSocket& target, const CEvent& shutdownEvent, int timeoutMs,
                          const CIPAddress* expectedPeer = nullptr, IWaitWatch* watch = nullptr);
    // Takes one connection that is waiting now, without waiting for one, and
    // attaches it to `target`: 1 when it did, 0 when none was waiting or it
    // came from another address than `expectedPeer` (when given; it is then
    // closed), -1 when accepting failed.
    int AcceptReady(CBlockingSocket& target, const CIPAddress* expectedPeer = nullptr);
    // Takes ownership of a connected descriptor (put into blocking mode).
    int Attach(int socket);
    // Closes the socket and frees the TLS connection object, if any.
    void Close();
    // True only when the TCP shutdown succeeded on an open, connected socket
    // and, for a TLS connection, the TLS close exchange completed.
    int Shutdown(int how);
    // Bytes received, 0 at orderly close, negative on error.
    int Receive(void* buffer, int length);
    // A plain socket's Receive into the pipe `pipeFd` (splice: the bytes are
    // not copied through a buffer of ours): at most `length` bytes, without
    // waiting for the pipe. Not for a TLS socket.
    int ReceiveIntoPipe(int pipeFd, int length);
    // One send (through TLS when the TLS flag is set); bytes sent or negative.
    int Send(const void* data, int length);
    // Sends everything, in steps of at most 0.5 s, failing when the socket
    // fails or `shutdownEvent` is found set (or `watch` interrupts) after a
    // step; both of those fail with ECANCELED. A step waits only when the
    // socket could not take more; through TLS the whole buffer goes to one
    // SSL_write.
    int SendAll(const void* data, int length, const CEvent& shutdownEvent, IWaitWatch* watch = nullptr);
    int SetSockOpt(int level, int option, const void* value, socklen_t length);
    int GetPeerAddress(CIPAddress& address);
    int GetLocalAddress(CIPAddress& address);
    // The local port, 0 without a bound socket.
    unsigned GetLocalPort() const;
    // Server-side TLS handshake on the connected socket, with the process
    // context. The connection object stays attached until Close. Each wait
    // for the client is bounded by the socket's receive time-out (none when
    // it is unset). A handshake begun by SecureAcceptStep is continued.
    int SecureAccept();
    // Begins or continues the handshake without waiting: 1 once it has
    // completed, 0 while it waits for the client (call again when the socket
    // is readable, or finish it with SecureAccept), -1 when it failed.
    int SecureAcceptStep();
    // Bytes of received TLS records already decrypted and waiting to be read;
    // the socket does not become readable for them again. 0 without TLS.
    int Pending() const;

    bool GetUseSSL() const { return m_useSSL; }
    void SetUseSSL(bool useSSL) { m_useSSL = useSSL; }
    // How many TLS 1.3 session tickets SecureAccept issues (-1: the library's
    // default). Data connections issue none: a client that only uploads never
    // reads them, and closing a socket with unread data resets the
    // connection, which can cut off the end of the upload.
    void SetSessionTickets(int count) { m_sessionTickets = count; }
    // The issuer tag that the TLS sessions made by the following handshakes
    // carry (empty: none). A control connection sets its own, so that a data
    // connection can learn from the session it resumed which control
    // connection that session was issued to. The tag travels inside the
    // session, in the server's session cache or in a ticket the server has
    // encrypted and authenticated, so no client can set or change it. Data
    // connections set none: a session first made on a data connection (which
    // anyone who reached its port can make) names no control connection. A
    // handshake that resumes a session keeps the session's tag, except that
    // the tickets it issues (TLS 1.3, and a renewed TLS 1.2 ticket, which a
    // socket with a tag always asks for) carry the socket's.
    void SetSessionIssuer(std::string tag) { m_sessionIssuer.tag = std::move(tag); }
    // Whether the completed handshake resumed an earlier TLS session.
    bool IsSessionReused() const { return m_ssl && SSL_session_reused(m_ssl.get()) == 1; }
    // The issuer tag of the session the completed handshake resumed; empty
    // when it resumed none or the session carries no tag.
    std::string ResumedSessionIssuer() const;
    // Asks, for the handshakes that follow, that the kernel take over the
    // encryption of what this connection sends once the handshake is done
    // (kernel TLS), where the kernel offers it (tls::KernelTlsOffered); the
    // library goes on encrypting itself wherever it does not.
    void SetKernelTls(bool on) { m_kernelTls = on; }
    // Whether the kernel encrypts what this connection sends: then file
    // bytes can go to the socket with sendfile(2) and still arrive as TLS
    // records.
    bool KernelTlsSend() const;
    int GetSocket() const { return m_socket; }
    bool IsConnected() const { return m_connected != 0; }
    bool IsSecured() const { return m_ssl != nullptr; }
    int GetLastError() const { return m_lastError; }

    // Process start-up of the socket layer: on Linux only makes sure a peer
    // that resets a connection cannot kill the process with SIGPIPE. Always 1.
    static int StartWinsock(unsigned short version);
    // Ignores SIGPIPE process-wide. Safe on any thread.
    static void IgnoreBrokenPipeSignal();

    // Builds the process-wide TLS server context from the certificate and key
    // files (PKCS#12 when the certificate path contains "p12", otherwise PEM).
    // Already initialised: succeeds at once.
    static int InitializeSSL(const char* certificateFile, const char* privateKeyFile, const char* password,
                             const char* verifyLocationsFile);
    static void ShutdownSSL();
    static int initializeContext(eContextMode mode, const char* certificateFile, const char* privateKeyFile,
                                 const char* password, const char* verifyLocationsFile);
    static int IsSSLInitialized();
    // The text for a code of SSL_get_error; code 1 takes (and removes) the
    // first error queued on the calling thread.
    static std::string GetSSLErrorText(int code);

private:
    struct SSLDeleter {
        void operator()(SSL* ssl) const;
    };

    int Fail(int error);
    int FailFromSSL(int result);
    int SendStep(const char* data, int length, short& waitFor);
    // Accepts one connection on this listening socket for `target`: 1 when
    // attached, 0 when none was taken (refused peer, none waiting), -1 on
    // failure.
    int TakeConnection(CBlockingSocket& target, const CIPAddress* expectedPeer);
    int BeginHandshake();
    int HandshakeStep(int& code);
    int EndHandshake(int rc, int code);

    // Declared before the connection object, which points at it while a
    // handshake runs.
    tls::SessionIssuer m_sessionIssuer;
    std::unique_ptr<SSL, SSLDeleter> m_ssl;
    bool m_useSSL;
    bool m_handshaking = false;
    int m_sessionTickets = -1;
    bool m_kernelTls = false;
    int m_socket = kInvalidSocket;
    int m_connected = 0;
    int m_open = 0;
    int m_lastError = 0;
};
