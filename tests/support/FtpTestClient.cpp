/*
 * Drives an FTP control connection for tests. Connect opens a plain socket, and after StartTls
 * both SendRaw and Fill go through the SSL object instead. Fill appends arriving bytes to
 * m_buffer, TakeLine cuts CR LF lines from its front, and ReadReply groups those lines into one
 * numbered reply. m_closed records the end of the connection and blocks further reads until Close
 * resets it; bytes left after a reply stay in m_buffer for the next read or Unread.
 */
#include "support/FtpTestClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "ddd " or "ddd-" at the start of a line: the code and the separator.
bool ReplyStart(const std::string& line, std::string& code, char& separator) {
    // The line still carries its CR LF, so "220\r\n" passes the length check and yields separator
    // '\r', which ReadReply treats as a one-line reply. The casts keep isdigit defined for bytes
    // above 127.
    if (line.size() < 4 || !isdigit(static_cast<unsigned char>(line[0])) ||
        !isdigit(static_cast<unsigned char>(line[1])) || !isdigit(static_cast<unsigned char>(line[2])))
        return false;
    code = line.substr(0, 3);
    separator = line[3];
    return true;
}

}  // namespace

CFtpTestClient::~CFtpTestClient() { Close(); }

void CFtpTestClient::Close() {
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_context) {
        SSL_CTX_free(m_context);
        m_context = nullptr;
    }
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    // Reset so the same object can read again after a new Connect.
    m_closed = false;
}

bool CFtpTestClient::Connect(const std::string& host, unsigned port, int timeoutMs) {
    Close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric addresses only, so a host name makes getaddrinfo fail, and only the first result is
    // tried.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0 || !result) return false;
    m_fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = m_fd >= 0;
    if (ok) {
        // Milliseconds split into seconds and microseconds: 1500 gives {1, 500000}. On Linux the
        // send time-out also bounds the blocking connect.
        timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
        ok = ::connect(m_fd, result->ai_addr, result->ai_addrlen) == 0;
    }
    freeaddrinfo(result);
    if (!ok) Close();
    return ok;
}

bool CFtpTestClient::ConnectAndGreet(const std::string& host, unsigned port, std::string* welcome) {
    if (!Connect(host, port)) return false;
    std::string reply = ReadReply();
    if (welcome) *welcome = reply;
    return reply.rfind("220", 0) == 0;
}

bool CFtpTestClient::SendRaw(const std::string& bytes) {
    if (m_fd < 0) return false;
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n;
        if (m_ssl) {
            n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            // After a partial write the loop sends the rest.
            n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        }
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool CFtpTestClient::Fill(int timeoutMs) {
    if (m_fd < 0 || m_closed) return false;
    // Bytes OpenSSL has already decrypted do not make the socket readable, so poll is skipped
    // while some are pending.
    if (!(m_ssl && SSL_pending(m_ssl) > 0)) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
    }
    char chunk[4096];
    int n;
    if (m_ssl) {
        n = SSL_read(m_ssl, chunk, sizeof(chunk));
        if (n <= 0) {
            int code = SSL_get_error(m_ssl, n);
            ERR_clear_error();
            // An incomplete TLS record: nothing is appended, but the connection counts as open.
            // Clearing the error queue keeps this failure out of later OpenSSL calls.
            if (code == SSL_ERROR_WANT_READ) return true;
        }
    } else {
        n = static_cast<int>(::recv(m_fd, chunk, sizeof(chunk), 0));
    }
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    return true;
}

bool CFtpTestClient::TakeLine(std::string& line) {
    size_t end = m_buffer.find("\r\n");
    if (end == std::string::npos) return false;
    line = m_buffer.substr(0, end + 2);
    m_buffer.erase(0, end + 2);
    return true;
}

std::string CFtpTestClient::ReadReply(int timeoutMs) {
    // One deadline covers the whole reply, however many Fill calls it takes. On time-out or close,
    // lines already taken are dropped, not put back into m_buffer.
    const int64_t deadline = NowMs() + timeoutMs;
    std::string reply, line, code;
    bool multi = false;
    for (;;) {
        while (TakeLine(line)) {
            reply += line;
            std::string lineCode;
            char separator = 0;
            bool numbered = ReplyStart(line, lineCode, separator);
            if (code.empty()) {
                if (!numbered) return reply;  // not a reply at all; let the test see it
                code = lineCode;
                multi = separator == '-';
                if (!multi) return reply;
            } else if (numbered && lineCode == code && separator == ' ') {
                return reply;
            }
        }
        int64_t left = deadline - NowMs();
        if (left <= 0) return "";
        // A plain time-out leaves m_closed false, so the next pass finds no time left and returns
        // "".
        if (!Fill(static_cast<int>(left)) && m_closed) return "";
    }
}

std::string CFtpTestClient::Command(const std::string& line, int timeoutMs) {
    if (!SendLine(line)) return "";
    return ReadReply(timeoutMs);
}

bool CFtpTestClient::Login(const std::string& user, const std::string& password) {
    if (Command("USER " + user).rfind("331", 0) != 0) return false;
    return Command("PASS " + password, 10000).rfind("230", 0) == 0;
}

bool CFtpTestClient::WaitForClose(int timeoutMs) {
    const int64_t deadline = NowMs() + timeoutMs;
    while (!m_closed) {
        int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        // The result of Fill is ignored. The loop ends only on m_closed or the deadline, and data
        // arriving meanwhile gathers in m_buffer.
        Fill(static_cast<int>(left));
    }
    return true;
}

bool CFtpTestClient::Quiet(int ms) {
    size_t before = m_buffer.size();
    const int64_t deadline = NowMs() + ms;
    while (!m_closed) {
        int64_t left = deadline - NowMs();
        if (left <= 0) break;
        Fill(static_cast<int>(left));
    }
    // Waits the full time unless the peer closes. Any byte received meanwhile, or a close, makes
    // it false; bytes buffered before the call do not count.
    return m_buffer.size() == before && !m_closed;
}

bool CFtpTestClient::StartTls(int timeoutMs) {
    if (m_fd < 0 || m_ssl) return false;
    m_context = SSL_CTX_new(TLS_client_method());
    if (!m_context) return false;
    // No verification, so the fixture's self-signed certificate is accepted.
    SSL_CTX_set_verify(m_context, SSL_VERIFY_NONE, nullptr);
    m_ssl = SSL_new(m_context);
    if (!m_ssl) return false;
    SSL_set_fd(m_ssl, m_fd);
    // The receive time-out bounds only the blocking handshake. It is reset to zero (no time-out)
    // right after, because later reads wait through poll.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    int rc = SSL_connect(m_ssl);
    timeval none{0, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    if (rc != 1) {
        ERR_clear_error();
        SSL_free(m_ssl);
        // With m_ssl null again, IsTls is false and SendRaw and Fill fall back to the plain
        // socket.
        m_ssl = nullptr;
        return false;
    }
    return true;
}
