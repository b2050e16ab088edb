#include "net/BlockingSocket.h"
#include "net/WinsockBase.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Log.h"
#include "net/SSLContext.h"
#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Time.h"

namespace {

constexpr int kSendStepMs = 500;
// A TLS send larger than one full record is corked while it goes out.
constexpr int kCorkThreshold = 16384;
constexpr int kAcceptStepMs = 1500;

struct AddrInfoFree {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// The descriptor a wait adds for its watch; poll skips a negative one.
int WatchedFd(const IWaitWatch* watch) { return watch ? watch->WatchedFd() : -1; }

void SetBlocking(int fd, bool blocking) {
    int value = blocking ? 0 : 1;
    ::ioctl(fd, FIONBIO, &value);
}

// The socket as one SendAll wants it, for the life of the object: non-blocking
// while TLS writes to it (SSL_write has no per-call flag for that), and
// corked while a large TLS buffer goes out.
class CSendScope {
public:
    CSendScope(int fd, bool tls, bool cork) : m_fd(fd), m_tls(tls), m_cork(cork) {
        if (m_tls) SetBlocking(m_fd, false);
        if (m_cork) SetCork(1);
    }
    ~CSendScope() {
        const int saved = errno;
        if (m_cork) SetCork(0);
        if (m_tls) SetBlocking(m_fd, true);
        errno = saved;
    }
    CSendScope(const CSendScope&) = delete;
    CSendScope& operator=(const CSendScope&) = delete;

private:
    void SetCork(int on) const { ::setsockopt(m_fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }

    int m_fd;
    bool m_tls;
    bool m_cork;
};

int CloseKeepingErrno(int fd) {
    int saved = errno;
    int rc = ::close(fd);
    errno = saved;
    return rc;
}

// Numeric text of a socket address; empty on failure.
std::string NumericHost(const sockaddr* address, socklen_t length) {
    char host[128];
    if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) return "";
    return host;
}

// The same host with an IPv4-mapped IPv6 address written as plain IPv4, so a
// dual-stack socket's peers compare equal to the addresses clients announce.
std::string UnmappedHost(const std::string& host) {
    static const char kPrefix[] = "::ffff:";
    if (host.size() > sizeof(kPrefix) - 1 && strncasecmp(host.c_str(), kPrefix, sizeof(kPrefix) - 1) == 0 &&
        host.find('.') != std::string::npos)
        return host.substr(sizeof(kPrefix) - 1);
    return host;
}

}  // namespace

void CBlockingSocket::SSLDeleter::operator()(SSL* ssl) const { SSL_free(ssl); }

CBlockingSocket::CBlockingSocket(bool useSSL) : m_useSSL(useSSL) {}

CBlockingSocket::~CBlockingSocket() { Close(); }

int CBlockingSocket::StartWinsock(unsigned short) {
    IgnoreBrokenPipeSignal();
    return 1;
}

void CBlockingSocket::IgnoreBrokenPipeSignal() { ::IgnoreBrokenPipeSignal(); }

int CBlockingSocket::Fail(int error) {
    m_lastError = error;
    errno = error;
    return 0;
}

int CBlockingSocket::CreateSocket(unsigned port, const char* address, int type) {
    if (m_socket != kInvalidSocket) return Fail(EISCONN);
    const char* node = (address && *address) ? address : nullptr;
    std::string service = std::to_string(port);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = type;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    if (getaddrinfo(node, service.c_str(), &hints, &raw) != 0 || !raw) return Fail(EADDRNOTAVAIL);
    AddrInfoPtr first(raw);

    // Asking again with the family of the first answer and AI_PASSIVE gives
    // the wildcard address of that family when no address was named.
    hints = addrinfo{};
    hints.ai_family = first->ai_family;
    hints.ai_socktype = first->ai_socktype;
    hints.ai_protocol = first->ai_protocol;
    hints.ai_flags = AI_PASSIVE;
    first.reset();
    raw = nullptr;
    if (getaddrinfo(node, service.c_str(), &hints, &raw) != 0 || !raw) {
        VLOG_TRACE("Socket", "2nd getaddrinfo failed");
        return Fail(EADDRNOTAVAIL);
    }
    AddrInfoPtr result(raw);

    int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
        int error = errno;
        VLOG_TRACE("Socket", "socket failed");
        return Fail(error);
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        int error = errno;
        ::close(fd);
        return Fail(error);
    }
    if (::bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
        int error = errno;
        VLOG_TRACE("Socket", "bind failed");
        ::close(fd);
        return Fail(error);
    }
    // A new socket blocks already.
    m_socket = fd;
    return 1;
}

int CBlockingSocket::Connect(const char* host, unsigned port) {
    if (m_connected) return Fail(EISCONN);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* raw = nullptr;
    std::string service = std::to_string(port);
    if (!host || getaddrinfo(host, service.c_str(), &hints, &raw) != 0 || !raw) {
        VLOG_TRACE("Socket", "getaddrinfo failed");
        Close();
        return Fail(EHOSTUNREACH);
    }
    AddrInfoPtr result(raw);
    if (m_socket == kInvalidSocket) {
        m_socket = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
        if (m_socket < 0) {
            int error = errno;
            m_socket = kInvalidSocket;
            VLOG_TRACE("Socket", "connect failed");
            return Fail(error);
        }
    }
    int rc;
    do {
        rc = ::connect(m_socket, result->ai_addr, result->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        VLOG_TRACE("Socket", "connect failed");
        Close();
        return Fail(error);
    }
    m_connected = 1;
    m_open = 1;
    return 1;
}

int CBlockingSocket::Listen(int backlog) {
    if (m_connected) return Fail(EISCONN);
    if (::listen(m_socket, backlog) != 0) return Fail(errno);
    return 1;
}

int CBlockingSocket::AcceptWithTimeout(CBlockingSocket& target, const CEvent& shutdownEvent, int timeoutMs,
                                       const CIPAddress* expectedPeer, IWaitWatch* watch) {
    // Whole seconds, as the limit is: a wait of N seconds ends between N and
    // N + 2.5 seconds of real time.
    const int64_t start = platform::MonotonicMs() / 1000;
    const int64_t limit = timeoutMs / 1000;
    if (m_socket == kInvalidSocket) {
        VLOG_ERROR("Socket", "Error AcceptWithTimeout: " << platform::ErrorText(EBADF));
        return Fail(EBADF);
    }
    for (;;) {
        pollfd fds[3] = {{m_socket, POLLIN, 0}, {shutdownEvent.Fd(), POLLIN, 0}, {WatchedFd(watch), POLLIN, 0}};
        int rc = ::poll(fds, 3, kAcceptStepMs);
        int waitError = rc < 0 ? errno : 0;
        if (platform::MonotonicMs() / 1000 - start > limit) {
            VLOG_WARN("Socket", "Timeout while waiting for connection");
            return Fail(ETIMEDOUT);
        }
        if (shutdownEvent.IsSet()) {
            VLOG_WARN("Socket", "Terminate command received while waiting for connection");
            return Fail(ECANCELED);
        }
        if (watch && watch->Interrupts(rc > 0 && fds[2].revents != 0)) {
            VLOG_WARN("Socket", "Abort received while waiting for connection");
            return Fail(ECANCELED);
        }
        if (rc < 0) {
            if (waitError == EINTR) continue;
            VLOG_ERROR("Socket", "Error AcceptWithTimeout: " << platform::ErrorText(waitError));
            return Fail(waitError);
        }
        if (rc == 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
        if (fds[0].revents & POLLNVAL) return Fail(EBADF);

        const int taken = TakeConnection(target, expectedPeer);
        if (taken < 0) return 0;
        if (taken > 0) return 1;
    }
}

int CBlockingSocket::TakeConnection(CBlockingSocket& target, const CIPAddress* expectedPeer) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof(peer);
    int fd = ::accept4(m_socket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        Fail(errno);
        return -1;
    }
    if (expectedPeer && expectedPeer->IsSet()) {
        std::string from = UnmappedHost(NumericHost(reinterpret_cast<sockaddr*>(&peer), peerLength));
        if (from != UnmappedHost(expectedPeer->GetText())) {
            VLOG_WARN("Socket", "Refused data connection from " << from << ": the client is at "
                                                                << expectedPeer->GetText());
            ::close(fd);
            return 0;
        }
    }
    // The accepted socket blocks: it takes none of the listening socket's
    // status flags (O_NONBLOCK while AcceptReady looks).
    target.Close();
    target.m_socket = fd;
    target.m_connected = 1;
    target.m_open = 1;
    return 1;
}

int CBlockingSocket::AcceptReady(CBlockingSocket& target, const CIPAddress* expectedPeer) {
    if (m_socket == kInvalidSocket) {
        Fail(EBADF);
        return -1;
    }
    pollfd fd{m_socket, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return 0;
    SetBlocking(m_socket, false);
    const int taken = TakeConnection(target, expectedPeer);
    SetBlocking(m_socket, true);
    return taken;
}

int CBlockingSocket::Attach(int socket) {
    if (socket == kInvalidSocket) return Fail(EBADF);
    Close();
    m_socket = socket;
    SetBlocking(m_socket, true);
    m_connected = 1;
    m_open = 1;
    return 1;
}

void CBlockingSocket::Close() {
    if (m_socket != kInvalidSocket) {
        CloseKeepingErrno(m_socket);
        m_socket = kInvalidSocket;
    }
    // Freed whatever the TLS flag says: the owner clears the flag after a
    // failed handshake, and the object must not outlive its socket.
    m_ssl.reset();
    m_handshaking = false;
    m_connected = 0;
    m_open = 0;
}

int CBlockingSocket::Shutdown(int how) {
    if (!m_open) return Fail(ENOTCONN);
    bool tlsOk = true;
    if (m_useSSL && m_ssl) {
        // The close_notify must go out before the TCP side is shut, or the
        // client cannot tell a complete transfer from a truncated one.
        ERR_clear_error();
        tlsOk = SSL_shutdown(m_ssl.get()) == 1;
        ERR_clear_error();
    }
    if (::shutdown(m_socket, how) != 0) return Fail(errno);
    if (!m_connected) return Fail(ENOTCONN);
    if (!tlsOk) return Fail(EPROTO);
    return 1;
}

int CBlockingSocket::FailFromSSL(int result) {
    int code = SSL_get_error(m_ssl.get(), result);
    int error;
    switch (code) {
    case SSL_ERROR_SYSCALL: error = errno ? errno : ECONNRESET; break;
    case SSL_ERROR_ZERO_RETURN: error = ENOTCONN; break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: error = EAGAIN; break;
    default: error = EPROTO; break;
    }
    ERR_clear_error();
    m_lastError = error;
    errno = error;
    return code;
}

int CBlockingSocket::Receive(void* buffer, int length) {
    if (m_useSSL) {
        if (!m_ssl) {
            Fail(ENOTCONN);
            return -1;
        }
        ERR_clear_error();
        int n = SSL_read(m_ssl.get(), buffer, length);
        if (n > 0) return n;
        int code = FailFromSSL(n);
        // An orderly end of the TLS stream counts as the peer's close.
        return code == SSL_ERROR_ZERO_RETURN ? 0 : (n == 0 ? -1 : n);
    }
    ssize_t n;
    do {
        n = ::recv(m_socket, buffer, static_cast<size_t>(std::max(length, 0)), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(errno);
    return static_cast<int>(n);
}

int CBlockingSocket::ReceiveIntoPipe(int pipeFd, int length) {
    if (m_useSSL) {
        Fail(EINVAL);
        return -1;
    }
    ssize_t n;
    do {
        n = ::splice(m_socket, nullptr, pipeFd, nullptr, static_cast<size_t>(std::max(length, 0)),
                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(errno);
    return static_cast<int>(n);
}

int CBlockingSocket::Send(const void* data, int length) {
    if (m_useSSL) {
        if (!m_ssl) {
            Fail(ENOTCONN);
            return -1;
        }
        ERR_clear_error();
        int n = SSL_write(m_ssl.get(), data, length);
        if (n > 0) return n;
        FailFromSSL(n);
        return -1;
    }
    ssize_t n;
    do {
        n = ::send(m_socket, data, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Fail(errno);
    return static_cast<int>(n);
}

// One send of as much as fits, on a socket that SendAll has made
// non-blocking. Returns the bytes sent, 0 when the socket would block
// (`waitFor` then says for what), negative on failure. Non-blocking, because a
// blocking send of a large buffer to a client that does not read would not
// return until the data socket's send time-out, and the shutdown event would
// go unnoticed that long.
int CBlockingSocket::SendStep(const char* data, int length, short& waitFor) {
    waitFor = POLLOUT;
    if (!m_useSSL) {
        ssize_t n = ::send(m_socket, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        Fail(errno);
        return -1;
    }
    if (!m_ssl) {
        Fail(ENOTCONN);
        return -1;
    }
    ERR_clear_error();
    int n = SSL_write(m_ssl.get(), data, length);
    int code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), n);
    if (n > 0) return n;
    if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
        waitFor = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        ERR_clear_error();
        return 0;
    }
    FailFromSSL(n);
    return -1;
}

// Each step first tries to send and waits only when the socket cannot take
// more: a client that reads as fast as we write costs one send per buffer and
// no poll. Through TLS one SSL_write takes the whole buffer (as full-sized
// records), and a write that meets a full socket is resumed with the same
// bytes, as the library requires. While a large buffer goes out through TLS
// the socket is corked, so that its records leave in full-sized segments
// rather than one segment per record; the last partial segment leaves when
// the cork comes off at the end of the call.
int CBlockingSocket::SendAll(const void* data, int length, const CEvent& shutdownEvent, IWaitWatch* watch) {
    const char* next = static_cast<const char*>(data);
    int remaining = std::max(length, 0);
    if (remaining == 0) return 1;
    const bool tls = m_ssl && m_useSSL;
    if (tls) SSL_set_mode(m_ssl.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    CSendScope scope(m_socket, tls, tls && remaining > kCorkThreshold);
    short waitFor = 0;
    while (remaining > 0) {
        int rc = 0;
        pollfd fds[3] = {{m_socket, waitFor, 0}, {shutdownEvent.Fd(), POLLIN, 0}, {WatchedFd(watch), POLLIN, 0}};
        if (waitFor != 0) {
            rc = ::poll(fds, 3, kSendStepMs);
            if (rc < 0 && errno != EINTR) return Fail(errno);
            if (fds[0].revents & POLLNVAL) return Fail(EBADF);
        }
        if (waitFor == 0 || (rc > 0 && (fds[0].revents & (waitFor | POLLERR | POLLHUP)))) {
            int n = SendStep(next, remaining, waitFor);
            if (n < 0) return 0;
            next += n;
            remaining -= n;
            if (n > 0) waitFor = 0;
        }
        if (shutdownEvent.IsSet()) return Fail(ECANCELED);
        if (watch && watch->Interrupts(rc > 0 && fds[2].revents != 0)) return Fail(ECANCELED);
    }
    return 1;
}

int CBlockingSocket::SetSockOpt(int level, int option, const void* value, socklen_t length) {
    if (::setsockopt(m_socket, level, option, value, length) != 0) return Fail(errno);
    return 1;
}

int CBlockingSocket::GetPeerAddress(CIPAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getpeername(m_socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(errno);
    std::string host = NumericHost(reinterpret_cast<sockaddr*>(&storage), length);
    if (host.empty()) return Fail(EINVAL);
    return address.Set(host.c_str());
}

int CBlockingSocket::GetLocalAddress(CIPAddress& address) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Fail(errno);
    std::string host = NumericHost(reinterpret_cast<sockaddr*>(&storage), length);
    if (host.empty()) return Fail(EINVAL);
    return address.Set(host.c_str());
}

unsigned CBlockingSocket::GetLocalPort() const {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    if (m_socket == kInvalidSocket || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return 0;
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return 0;
}

bool CBlockingSocket::KernelTlsSend() const {
    return m_useSSL && m_ssl && BIO_get_ktls_send(SSL_get_wbio(m_ssl.get()));
}

std::string CBlockingSocket::ResumedSessionIssuer() const {
    if (!IsSessionReused()) return {};
    return tls::ResumedSessionIssuer(m_ssl.get());
}

int CBlockingSocket::Pending() const { return (m_useSSL && m_ssl) ? SSL_pending(m_ssl.get()) : 0; }

int CBlockingSocket::BeginHandshake() {
    // A repeated handshake on the same socket starts from a fresh object.
    m_handshaking = false;
    m_ssl.reset(tls::NewConnection());
    if (!m_ssl) return Fail(EPROTO);
    SSL_set_mode(m_ssl.get(), SSL_MODE_AUTO_RETRY);
    if (m_sessionTickets >= 0) SSL_set_num_tickets(m_ssl.get(), static_cast<size_t>(m_sessionTickets));
    if (m_kernelTls && tls::KernelTlsOffered()) SSL_set_options(m_ssl.get(), SSL_OP_ENABLE_KTLS);
    ERR_clear_error();
    m_sessionIssuer.resumed.clear();
    m_sessionIssuer.resumedKept = false;
    if (!tls::BindSessionIssuer(m_ssl.get(), &m_sessionIssuer)) {
        VLOG_ERROR("Socket", "SSL_set_ex_data Error: " << tls::FirstErrorString());
        ERR_clear_error();
        return Fail(EPROTO);
    }
    if (SSL_set_fd(m_ssl.get(), m_socket) != 1) {
        VLOG_ERROR("Socket", "SSL_set_fd Error: " << tls::FirstErrorString());
        ERR_clear_error();
        return Fail(EPROTO);
    }
    m_handshaking = true;
    return 1;
}

// One pass of the handshake on the socket made non-blocking for it. Before
// the handshake waits for the client, the acknowledgement of what the client
// sent last is sent at once instead of delayed: a client that writes its
// handshake messages in several sends with Nagle's algorithm on holds the
// last of them back until that acknowledgement arrives, which costs a delayed
// acknowledgement (some 40 ms) on every data connection.
int CBlockingSocket::HandshakeStep(int& code) {
    SetBlocking(m_socket, false);
    ERR_clear_error();
    int rc = SSL_accept(m_ssl.get());
    code = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(m_ssl.get(), rc);
    int sysError = errno;
    SetBlocking(m_socket, true);
    if (code == SSL_ERROR_WANT_READ) {
        const int on = 1;
        ::setsockopt(m_socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on));
    }
    errno = sysError;
    return rc;
}

int CBlockingSocket::SecureAcceptStep() {
    if (!m_handshaking && !BeginHandshake()) return -1;
    int code = SSL_ERROR_NONE;
    int rc = HandshakeStep(code);
    if (code == SSL_ERROR_WANT_READ) return 0;
    if (code == SSL_ERROR_WANT_WRITE) {
        // Only a full send buffer, which a first flight never meets: finish
        // the handshake waiting.
        return SecureAccept() ? 1 : -1;
    }
    return EndHandshake(rc, code) ? 1 : -1;
}

int CBlockingSocket::SecureAccept() {
    if (!m_handshaking && !BeginHandshake()) return 0;
    // The socket's receive time-out (none when unset) bounds every wait of
    // the handshake, as it bounded each blocking read it stands for.
    timeval limit{};
    socklen_t limitLength = sizeof(limit);
    int wait = -1;
    if (::getsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &limit, &limitLength) == 0 &&
        (limit.tv_sec > 0 || limit.tv_usec > 0))
        wait = static_cast<int>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
    int code = SSL_ERROR_NONE;
    int rc = HandshakeStep(code);
    while (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        pollfd fd{m_socket, static_cast<short>(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        int ready = ::poll(&fd, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        // A time-out ends the handshake as the expired blocking read did.
        if (ready <= 0) break;
        rc = HandshakeStep(code);
    }
    return EndHandshake(rc, code);
}

int CBlockingSocket::EndHandshake(int rc, int code) {
    m_handshaking = false;
    if (rc == 1) {
        if (!m_sessionIssuer.tag.empty() && !IsSessionReused()) tls::TagNewSession(m_ssl.get(), m_sessionIssuer.tag);
        const SSL_CIPHER* cipher = SSL_get_current_cipher(m_ssl.get());
        char line[256];
        snprintf(line, sizeof(line), "SSL connection using %s, %i bit encryption", SSL_CIPHER_get_name(cipher),
                 SSL_CIPHER_get_bits(cipher, nullptr));
        VLOG_CONNECT("Socket", line);
        X509* peer = SSL_get1_peer_certificate(m_ssl.get());
        if (peer) {
            char name[256];
            X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof(name));
            VLOG_DEBUG("Socket", "Peer Certificate Subject: " << name);
            X509_NAME_oneline(X509_get_issuer_name(peer), name, sizeof(name));
            VLOG_DEBUG("Socket", "Peer Certificate Issuer: " << name);
            X509_free(peer);
        } else {
            VLOG_DEBUG("Socket", "Client does not have a certificate");
        }
        return 1;
    }
    int sysError = errno;
    VLOG_ERROR("Socket", "SSL_accept Error: " << GetSSLErrorText(code));
    ERR_clear_error();
    return Fail(code == SSL_ERROR_SYSCALL && sysError ? sysError : EPROTO);
}
