// A raw FTP control-connection client for tests: sends exact bytes, reads
// whole numbered replies, and can switch to TLS (OpenSSL) after AUTH.
//
// Owns its socket and TLS objects. Every wait is bounded by the time-out the
// caller gives. One object belongs to one test thread.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

class CFtpTestClient {
public:
    CFtpTestClient() = default;
    ~CFtpTestClient();
    CFtpTestClient(const CFtpTestClient&) = delete;
    CFtpTestClient& operator=(const CFtpTestClient&) = delete;

    // Connects to `host` (numeric IPv4 or IPv6) and `port`.
    bool Connect(const std::string& host, unsigned port, int timeoutMs = 5000);
    // Connects and reads the welcome reply into `welcome` (if given).
    bool ConnectAndGreet(const std::string& host, unsigned port, std::string* welcome = nullptr);
    void Close();

    // Sends exactly these bytes (through TLS once StartTls succeeded).
    bool SendRaw(const std::string& bytes);
    bool SendLine(const std::string& line) { return SendRaw(line + "\r\n"); }

    // The next complete reply: one line, or every line of a multi-line reply
    // ("ddd-" ... "ddd "), each with its CR LF. "" when none arrives in time
    // or the connection ends.
    std::string ReadReply(int timeoutMs = 5000);
    // SendLine and ReadReply.
    std::string Command(const std::string& line, int timeoutMs = 5000);
    // Logs in with USER and PASS; true when the reply to PASS is 230.
    bool Login(const std::string& user, const std::string& password);

    // True when the server closes the connection within the time (anything
    // still arriving is collected into Unread()).
    bool WaitForClose(int timeoutMs = 5000);
    // True when nothing at all arrives within `ms`.
    bool Quiet(int ms);
    // Bytes received but not consumed as replies.
    const std::string& Unread() const { return m_buffer; }

    // TLS client handshake on the connection (no certificate check).
    bool StartTls(int timeoutMs = 10000);
    bool IsTls() const { return m_ssl != nullptr; }

private:
    // Reads what is available within the time into m_buffer. False on time-out
    // or end of connection (m_closed then set).
    bool Fill(int timeoutMs);
    bool TakeLine(std::string& line);

    int m_fd = -1;
    SSL_CTX* m_context = nullptr;
    SSL* m_ssl = nullptr;
    std::string m_buffer;
    bool m_closed = false;
};
