// The process-wide TLS server context and the library callbacks it installs.
//
// The context itself is set up by CBlockingSocket::InitializeSSL and torn down
// by CBlockingSocket::ShutdownSSL (BlockingSocket.h); this unit holds it and
// hands out connection objects made from it. NewConnection may be called on
// any thread, also while the controller replaces the context: a connection
// object keeps the context it was made from alive. All logging goes to the
// "Socket" logger.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

namespace tls {

// A new server connection object from the process context; null when TLS is
// not initialised or the library fails.
SSL* NewConnection();

// Logs why a certificate offered by a peer failed verification; never fails
// the handshake (client certificates are not requested).
int verify_callback(int preverifyOk, X509_STORE_CTX* storeContext);

// TRACE lines for handshake state changes and alerts.
void apps_ssl_info_callback(const SSL* ssl, int where, int ret);

// Hands the key password (given as `userdata`, may be null) to the library.
int password_callback(char* buffer, int size, int rwflag, void* userdata);

// Accepts a client's ALPN offer only when it includes "ftp"; a client that
// offers nothing is not asked about.
int alpn_select_callback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg);

// The issuer tags of TLS sessions (see CBlockingSocket::SetSessionIssuer), as
// one connection's handshakes use them.
struct SessionIssuer {
    // The tag the sessions this connection issues carry; empty: none.
    std::string tag;
    // The tag of the session the handshake resumed, kept here when the
    // tickets the handshake issued replaced it with `tag`.
    std::string resumed;
    bool resumedKept = false;
};
// Binds `issuer` to a connection object for its handshakes; it must outlive
// them. False when the library fails.
bool BindSessionIssuer(SSL* ssl, SessionIssuer* issuer);
// Gives the session of a completed handshake the tag `tag` unless it carries
// one already: a TLS 1.2 session that the server keeps in its cache and
// names by its id is made without a ticket, so the ticket callback has not
// tagged it.
void TagNewSession(SSL* ssl, const std::string& tag);
// The tag of the session the connection's completed handshake resumed;
// empty for none.
std::string ResumedSessionIssuer(SSL* ssl);

// The session time-out of the server context, in seconds. Data connections
// resume the TLS session of their control connection, which can be hours old.
inline constexpr long kSessionTimeoutSeconds = 86400;

// The TLS 1.2 suites every server context offers: forward secrecy (ECDHE or
// DHE key exchange) with authenticated encryption (AES-GCM or
// ChaCha20-Poly1305) only, in the server's order of preference: AES-128-GCM
// first, as it is the fastest of them on processors with AES instructions
// (about a fifth faster than AES-256-GCM, which still comes before
// ChaCha20-Poly1305).
inline constexpr const char kTls12CipherList[] =
    "ECDHE+AES128+AESGCM:ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AES128+AESGCM:DHE+AESGCM:DHE+CHACHA20:!aNULL:!PSK";

// The TLS 1.3 suites, in the same order of preference. A client that puts
// ChaCha20-Poly1305 first (one without AES instructions) still gets it.
inline constexpr const char kTls13CipherSuites[] =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Whether the kernel offers TLS offload (its "tls" upper-layer protocol is
// loaded), as found when the server context was last built. Connections ask
// the library for the offload only then: asking on a kernel without it
// would make the kernel try to load the module on every data connection.
bool KernelTlsOffered();

// The first error queued on the calling thread, as the library's error
// string (removing it from the queue).
std::string FirstErrorString();

}  // namespace tls
