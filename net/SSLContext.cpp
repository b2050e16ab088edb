#include "net/SSLContext.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/Log.h"
#include "net/BlockingSocket.h"

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct Pkcs12Free {
    void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Guards g_context. Connection threads take it only for the moment of making a
// connection object, which holds its own reference to the context.
std::mutex g_contextLock;
SSL_CTX* g_context = nullptr;
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_kernelTls{false};

// Whether "tls" is among the upper-layer protocols the kernel has loaded.
bool KernelHasTlsModule() {
    std::ifstream available("/proc/sys/net/ipv4/tcp_available_ulp");
    std::string name;
    while (available >> name)
        if (name == "tls") return true;
    return false;
}

// Distinguishes this server's sessions from those of any other context that
// might share a cache; needed for resumption across control and data
// connections. All connections share it: which control connection a session
// belongs to is told by the session's issuer tag, not by its context.
const unsigned char kSessionIdContext[] = "vantrell-ftp";

// The slot of a connection object that points at its socket's
// tls::SessionIssuer.
int IssuerIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

tls::SessionIssuer* IssuerOf(SSL* ssl) {
    const int index = IssuerIndex();
    return index < 0 ? nullptr : static_cast<tls::SessionIssuer*>(SSL_get_ex_data(ssl, index));
}

// Guards the tags of sessions that other threads can reach: a TLS 1.2
// session in the server's cache is shared by every connection that resumes
// it, and its tag may be written after it entered the cache
// (tls::TagNewSession) or when a resumption renews its ticket.
std::mutex g_issuerLock;

// The tag `session` carries; call with g_issuerLock held.
std::string TagOf(SSL_SESSION* session) {
    void* data = nullptr;
    size_t length = 0;
    SSL_SESSION_get0_ticket_appdata(session, &data, &length);
    return data && length ? std::string(static_cast<const char*>(data), length) : std::string();
}

// Before each ticket the server issues: the session in it carries the tag
// of the connection that issues it. A connection without a tag leaves the
// session's own (none for a session first made there). On a handshake that
// resumed a session, the first ticket's session still carries the resumed
// one's tag: it is kept for ResumedSessionIssuer.
int GenerateTicket(SSL* ssl, void*) {
    tls::SessionIssuer* issuer = IssuerOf(ssl);
    SSL_SESSION* session = SSL_get_session(ssl);
    if (!issuer || issuer->tag.empty() || !session) return 1;
    std::lock_guard<std::mutex> guard(g_issuerLock);
    if (SSL_session_reused(ssl) == 1 && !issuer->resumedKept) {
        issuer->resumed = TagOf(session);
        issuer->resumedKept = true;
    }
    return SSL_SESSION_set1_ticket_appdata(session, issuer->tag.data(), issuer->tag.size());
}

// After a ticket the client offered has been decrypted: the library's own
// choices, except that a connection with a tag that resumes a TLS 1.2
// ticket gets a new ticket, which carries its tag (TLS 1.3 issues new
// tickets after every handshake anyway).
SSL_TICKET_RETURN DecryptTicket(SSL* ssl, SSL_SESSION*, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                                void*) {
    const tls::SessionIssuer* issuer = IssuerOf(ssl);
    switch (status) {
    case SSL_TICKET_SUCCESS:
        return issuer && !issuer->tag.empty() ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW: return SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT: return SSL_TICKET_RETURN_IGNORE_RENEW;
    default: return SSL_TICKET_RETURN_ABORT;
    }
}

// The only application protocol this server speaks, in ALPN wire format.
const unsigned char kFtpAlpn[] = {3, 'f', 't', 'p'};

const char* OrNull(const char* text) { return text ? text : "(null)"; }

// PKCS#12 files written by older tools encrypt the certificate with ciphers
// that OpenSSL 3 keeps in its legacy provider. Loading a provider by hand stops
// the default one from being loaded implicitly, so both are loaded together,
// kept for the life of the process and unloaded at its exit (before the
// library's own clean-up, which was registered earlier).
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

void UnloadProviders() {
    if (g_legacyProvider) OSSL_PROVIDER_unload(g_legacyProvider);
    if (g_defaultProvider) OSSL_PROVIDER_unload(g_defaultProvider);
    g_legacyProvider = g_defaultProvider = nullptr;
}

bool LoadLegacyProvider() {
    static std::mutex lock;
    static bool tried = false;
    std::lock_guard<std::mutex> guard(lock);
    if (tried) return false;  // a second attempt cannot change the outcome
    tried = true;
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    std::atexit(UnloadProviders);
    if (!g_legacyProvider) {
        VLOG_DEBUG("Socket", "The legacy cryptographic provider is not available");
    }
    return g_defaultProvider && g_legacyProvider;
}

void ReplaceContext(SSL_CTX* context) {
    SSL_CTX* old;
    {
        std::lock_guard<std::mutex> guard(g_contextLock);
        old = g_context;
        g_context = context;
    }
    SSL_CTX_free(old);
}

}  // namespace

namespace tls {

bool KernelTlsOffered() { return g_kernelTls.load(); }

std::string FirstErrorString() {
    char buffer[256];
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    return buffer;
}

bool BindSessionIssuer(SSL* ssl, SessionIssuer* issuer) {
    const int index = IssuerIndex();
    return index >= 0 && SSL_set_ex_data(ssl, index, issuer) == 1;
}

void TagNewSession(SSL* ssl, const std::string& tag) {
    SSL_SESSION* session = SSL_get_session(ssl);
    if (!session || tag.empty()) return;
    std::lock_guard<std::mutex> guard(g_issuerLock);
    if (!TagOf(session).empty()) return;
    if (SSL_SESSION_set1_ticket_appdata(session, tag.data(), tag.size()) != 1) {
        VLOG_ERROR("Socket", "SSL_SESSION_set1_ticket_appdata Error: " << FirstErrorString());
        ERR_clear_error();
    }
}

std::string ResumedSessionIssuer(SSL* ssl) {
    const SessionIssuer* issuer = IssuerOf(ssl);
    SSL_SESSION* session = SSL_get_session(ssl);
    std::lock_guard<std::mutex> guard(g_issuerLock);
    if (issuer && issuer->resumedKept) return issuer->resumed;
    return session ? TagOf(session) : std::string();
}

SSL* NewConnection() {
    std::lock_guard<std::mutex> guard(g_contextLock);
    if (!g_context) return nullptr;
    return SSL_new(g_context);
}

int verify_callback(int preverifyOk, X509_STORE_CTX* storeContext) {
    X509* certificate = X509_STORE_CTX_get_current_cert(storeContext);
    int error = X509_STORE_CTX_get_error(storeContext);
    int depth = X509_STORE_CTX_get_error_depth(storeContext);
    char subject[256] = "";
    if (certificate) X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    if (!preverifyOk) {
        char line[512];
        snprintf(line, sizeof(line), "verify error:num=%d:%s:depth=%d:%s\n", error,
                 X509_verify_cert_error_string(error), depth, subject);
        VLOG_DEBUG("Socket", line);
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && certificate) {
            char issuer[256] = "";
            X509_NAME_oneline(X509_get_issuer_name(certificate), issuer, sizeof(issuer));
            snprintf(line, sizeof(line), "issuer= %s\n", issuer);
            VLOG_DEBUG("Socket", line);
        }
    }
    return 1;
}

void apps_ssl_info_callback(const SSL* ssl, int where, int ret) {
    const char* side = (where & SSL_ST_CONNECT) ? "SSL_connect" : (where & SSL_ST_ACCEPT) ? "SSL_accept" : "";
    const char* state = SSL_state_string_long(ssl);
    char line[512];
    if (where & SSL_CB_LOOP) {
        snprintf(line, sizeof(line), "State Change %s:%s", side, state);
    } else if (where & SSL_CB_ALERT) {
        snprintf(line, sizeof(line), "SSL3 alert %s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
                 SSL_alert_type_string_long(ret), SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        if (ret > 0) return;
        snprintf(line, sizeof(line), ret == 0 ? "%s:failed in %s" : "%s:error in %s", side, state);
    } else if (where & SSL_CB_HANDSHAKE_START) {
        snprintf(line, sizeof(line), "%s: Handshake Start in %s", side, state);
    } else if (where & SSL_CB_HANDSHAKE_DONE) {
        snprintf(line, sizeof(line), "%s: Handshake Done in %s", side, state);
    } else {
        return;
    }
    VLOG_TRACE("Socket", line);
}

int password_callback(char* buffer, int size, int rwflag, void* userdata) {
    const char* password = static_cast<const char*>(userdata);
    if (!buffer || size <= 0) return 0;
    if (!password) {
        buffer[0] = '\0';
        return 0;
    }
    size_t length = strnlen(password, static_cast<size_t>(size - 1));
    std::memcpy(buffer, password, length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

int alpn_select_callback(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, kFtpAlpn, sizeof(kFtpAlpn), in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    VLOG_WARN("Socket", "Refused a TLS client that offered application protocols other than ftp");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace tls

int CBlockingSocket::InitializeSSL(const char* certificateFile, const char* privateKeyFile, const char* password,
                                   const char* verifyLocationsFile) {
    if (g_initialised.load()) return 1;
    // OpenSSL writes to the socket with plain write(); a peer that has reset
    // the connection would otherwise end the process.
    IgnoreBrokenPipeSignal();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    bool ok = initializeContext(ServerContext, certificateFile, privateKeyFile, password, verifyLocationsFile) != 0;
    g_initialised.store(ok);
    return ok ? 1 : 0;
}

void CBlockingSocket::ShutdownSSL() {
    if (!g_initialised.load()) return;
    ReplaceContext(nullptr);
    ERR_clear_error();
    g_initialised.store(false);
}

int CBlockingSocket::IsSSLInitialized() { return g_initialised.load() ? 1 : 0; }

int CBlockingSocket::initializeContext(eContextMode mode, const char* certificateFile, const char* privateKeyFile,
                                       const char* password, const char* verifyLocationsFile) {
    ERR_clear_error();
    auto fail = [](const std::string& text) {
        VLOG_ERROR("Socket", text << tls::FirstErrorString());
        ERR_clear_error();
        return 0;
    };
    if (mode != ServerContext) {
        VLOG_ERROR("Socket", "Only server TLS contexts are supported");
        return 0;
    }
    const char* certPath = certificateFile ? certificateFile : "";
    const char* keyPath = (privateKeyFile && *privateKeyFile) ? privateKeyFile : certPath;
    bool pkcs12 = std::strstr(certPath, "p12") != nullptr;
    // The password is handed to the library's callbacks as their user data.
    void* passwordData = const_cast<char*>(password);

    ReplaceContext(nullptr);
    g_initialised.store(false);

    BioPtr certBio(BIO_new_file(certPath, "rb"));
    if (!certBio) return fail(std::string("Error opening file ") + OrNull(certificateFile) + ": ");
    BioPtr keyBio;
    bool oneFile = strcasecmp(certPath, keyPath) == 0;
    if (!oneFile && !pkcs12) {
        keyBio.reset(BIO_new_file(keyPath, "rb"));
        if (!keyBio) return fail(std::string("Error opening file ") + keyPath + ": ");
    }

    X509Ptr certificate;
    PkeyPtr key;
    if (pkcs12) {
        Pkcs12Ptr p12(d2i_PKCS12_bio(certBio.get(), nullptr));
        if (!p12) return fail("Error reading PKCS#12 file: ");
        auto parse = [&]() {
            X509* c = nullptr;
            EVP_PKEY* k = nullptr;
            STACK_OF(X509)* ca = nullptr;
            int ok = PKCS12_parse(p12.get(), password, &k, &c, &ca);
            sk_X509_pop_free(ca, X509_free);
            certificate.reset(c);
            key.reset(k);
            return ok == 1 && c && k;
        };
        bool parsed = parse();
        if (!parsed && LoadLegacyProvider()) {
            ERR_clear_error();
            parsed = parse();
        }
        if (!parsed) return fail("Error parsing PKCS#12 file: ");
    } else {
        certificate.reset(PEM_read_bio_X509(certBio.get(), nullptr, tls::password_callback, passwordData));
        if (!certificate) return fail("Error reading PEM file: ");
        BIO* from = keyBio ? keyBio.get() : certBio.get();
        key.reset(PEM_read_bio_PrivateKey(from, nullptr, tls::password_callback, passwordData));
        if (!key) return fail("Error reading PEM file: ");
    }
    certBio.reset();
    keyBio.reset();

    CtxPtr context(SSL_CTX_new(TLS_server_method()));
    if (!context) return fail("SSL_CTX_new Error: ");
    // Older protocol versions have known weaknesses and no client of ours
    // needs them.
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(context.get(), tls::kTls12CipherList) != 1)
        return fail("SSL_CTX_set_cipher_list Error: ");
    if (SSL_CTX_set_ciphersuites(context.get(), tls::kTls13CipherSuites) != 1)
        return fail("SSL_CTX_set_ciphersuites Error: ");
    // Our order decides, except that a client that prefers ChaCha20 (no AES
    // instructions) keeps it.
    SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    g_kernelTls.store(KernelHasTlsModule());
    SSL_CTX_set_timeout(context.get(), tls::kSessionTimeoutSeconds);
    SSL_CTX_set_session_id_context(context.get(), kSessionIdContext, sizeof(kSessionIdContext) - 1);
    // Every session carries the tag of the control connection it was issued
    // to (see CBlockingSocket::SetSessionIssuer).
    if (IssuerIndex() < 0 ||
        SSL_CTX_set_session_ticket_cb(context.get(), GenerateTicket, DecryptTicket, nullptr) != 1)
        return fail("SSL_CTX_set_session_ticket_cb Error: ");
    // Nothing loaded through the context may ever prompt on a terminal.
    SSL_CTX_set_default_passwd_cb(context.get(), tls::password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(context.get(), nullptr);

    if (SSL_CTX_use_certificate(context.get(), certificate.get()) != 1)
        return fail("SSL_CTX_use_certificate Error: ");
    if (SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1) return fail("SSL_CTX_use_PrivateKey Error: ");
    if (SSL_CTX_check_private_key(context.get()) != 1) return fail("SSL_CTX_check_private_key Error: ");
    if (verifyLocationsFile && *verifyLocationsFile &&
        SSL_CTX_load_verify_locations(context.get(), verifyLocationsFile, nullptr) != 1)
        return fail("SSL_CTX_load_verify_locations Error: ");

    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, tls::verify_callback);
    SSL_CTX_set_info_callback(context.get(), tls::apps_ssl_info_callback);
    SSL_CTX_set_verify_depth(context.get(), 2);
    // Protects against cross-protocol attacks; clients that offer no ALPN
    // (most FTP clients) are unaffected.
    SSL_CTX_set_alpn_select_cb(context.get(), tls::alpn_select_callback, nullptr);

    ReplaceContext(context.release());
    return 1;
}

std::string CBlockingSocket::GetSSLErrorText(int code) {
    switch (code) {
    case SSL_ERROR_NONE: return "The TLS/SSL I/O operation completed";
    case SSL_ERROR_SSL:
        return "A failure in the SSL library occurred, usually a protocol error: " + tls::FirstErrorString();
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
        return "The operation did not complete; the same TLS/SSL I/O function should be called again later";
    case SSL_ERROR_WANT_X509_LOOKUP:
        return "The operation did not complete because an application callback set by "
               "SSL_CTX_set_client_cert_cb() has asked to be called again";
    case SSL_ERROR_SYSCALL: return "An I/O error occurred";
    case SSL_ERROR_ZERO_RETURN: return "The TLS/SSL connection has been closed";
    default: return "Unknown SSL Error";
    }
}
