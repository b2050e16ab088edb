// The TLS server context and SecureAccept against a real client (python's
// ssl module): loading PEM and PKCS#12 credentials, the errors of a broken
// set-up, protocol versions, ALPN, session resumption across connections,
// bulk data and a peer that resets while the server is sending.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "net/BlockingSocket.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/Sandbox.h"

using namespace nettest;

namespace {

// Members are built in declaration order and destroyed in reverse, so m_reset is created first and
// destroyed last, after the sandbox and the certificates are gone.
class TlsTest : public ::testing::Test {
protected:
    CSSLReset m_reset;
    CSandbox m_sandbox;
    // m_certs is built from m_sandbox, so m_sandbox must stay declared above it; reordering the
    // two members would hand the certificates an unconstructed sandbox.
    CTestCertificates m_certs{m_sandbox};
    // Collects the log lines of the code under test; tests query it with HasPrefix and Find and
    // print Dump when an assertion fails.
    CSocketLog m_log;

    // One connection from the python client with `options`; its report line.
    std::string Handshake(const std::vector<std::string>& options, int* serverResult = nullptr) {
        // The argument is the number of connections to serve; Join returns one result per
        // connection, and the resumption test passes 2 and gets two results back.
        CTlsTestServer server(1);
        // RunProgram returns only once the client has exited, so by the time Join is called every
        // connection has been made or refused.
        ProcessResult client = RunProgram(ClientArgs(server.Port(), options));
        auto results = server.Join();
        // -1 marks "no result at all", kept apart from the 0 (handshake refused) and 1 (accepted)
        // that the tests compare against.
        if (serverResult) *serverResult = results.empty() ? -1 : results[0];
        auto lines = Lines(client.output);
        // Only the client's first report line is returned; the placeholder makes a silent client
        // show up in failure messages.
        return lines.empty() ? "(no output)" : lines[0];
    }
};

// The cert and key members point at paths inside CTestCertificates; a case that keeps both in one
// file names the same member twice.
struct LoadCase {
    const char* name;
    std::string CTestCertificates::*cert;
    std::string CTestCertificates::*key;
    bool withPassword;
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class TlsLoadTest : public TlsTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TlsLoadTest, ServesTheCertificateToARealClient) {
    const LoadCase& c = GetParam();
    // The member pointer is compared, so only the Pkcs12Legacy case can be skipped, and only when
    // the certificate set could not produce that file.
    if (c.cert == &CTestCertificates::legacyP12 && !m_certs.legacyMade)
        GTEST_SKIP() << "this openssl cannot write legacy PKCS#12 files";
    const std::string& cert = m_certs.*c.cert;
    const std::string& key = m_certs.*c.key;
    // Only encrypted credentials get the password; every other case passes nullptr.
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(cert.c_str(), key.c_str(),
                                               c.withPassword ? m_certs.password.c_str() : nullptr, nullptr))
        << m_log.Dump();
    EXPECT_TRUE(CBlockingSocket::IsSSLInitialized());

    int serverResult = -1;
    // An empty option list runs the client with its defaults.
    std::string line = Handshake({}, &serverResult);
    auto fields = Fields(line);
    ASSERT_FALSE(fields.empty()) << line << "\n" << m_log.Dump();
    // 1 is the server's report that SecureAccept completed the handshake.
    EXPECT_EQ(serverResult, 1);
    // The digest is always compared with m_certs.cert, so the combined PEM and both PKCS#12 files
    // must carry that same certificate.
    EXPECT_EQ(fields["cert"], CertificateDigest(m_certs.cert)) << "the client sees the configured certificate";
    EXPECT_EQ(fields["line"], "hello");
    EXPECT_TRUE(m_log.HasPrefix("CONNECT", "SSL connection using ")) << m_log.Dump();
    // The client presents no certificate, and that is logged at DEBUG, not as an error.
    EXPECT_TRUE(m_log.HasPrefix("DEBUG", "Client does not have a certificate"));
    EXPECT_TRUE(m_log.HasPrefix("TRACE", "State Change SSL_accept:")) << "the info callback traces the handshake";
    // An empty search text matches every ERROR line, so this asserts that a successful set-up and
    // handshake logged no error at all.
    EXPECT_TRUE(m_log.Find("ERROR", "").empty()) << m_log.Dump();
}

// The lambda turns each case's name field into the test name, e.g.
// Credentials/TlsLoadTest.ServesTheCertificateToARealClient/PemOneFile.
INSTANTIATE_TEST_SUITE_P(
    Credentials, TlsLoadTest,
    ::testing::Values(LoadCase{"PemTwoFiles", &CTestCertificates::cert, &CTestCertificates::key, false},
                      LoadCase{"PemOneFile", &CTestCertificates::both, &CTestCertificates::both, false},
                      LoadCase{"PemEncryptedKey", &CTestCertificates::cert, &CTestCertificates::encryptedKey, true},
                      LoadCase{"Pkcs12", &CTestCertificates::p12, &CTestCertificates::p12, true},
                      LoadCase{"Pkcs12Legacy", &CTestCertificates::legacyP12, &CTestCertificates::legacyP12, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// Passes only if InitializeSSL treats a key path that differs from the certificate path just in
// letter case as that same file.
TEST_F(TlsTest, KeyPathDifferingOnlyInCaseReadsTheCertificateFile) {
    // "BOTH.PEM" does not exist: the key can only come from both.pem.
    std::string upper = m_sandbox.File("BOTH.PEM");
    std::string lower = m_sandbox.File("both.pem");
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(lower.c_str(), upper.c_str(), nullptr, nullptr)) << m_log.Dump();
}

// Each case is a path pair inside the sandbox, a password (or nullptr) and the start of the single
// ERROR line the failure must produce.
struct FailureCase {
    const char* name;
    std::string cert;  // relative to the sandbox
    std::string key;
    const char* password;
    const char* expected;  // start of the ERROR line
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class TlsFailureTest : public TlsTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TlsFailureTest, LogsTheCauseAndLeavesTlsUnavailable) {
    const FailureCase& c = GetParam();
    // Fixtures for the NotPem and PemInAFolderNamedP12 cases: a file with no PEM content, and a
    // valid combined PEM placed under a folder whose name contains "p12".
    m_sandbox.Write("garbage.pem", "not a certificate\n");
    m_sandbox.Write("certs-p12/server.pem", ReadFile(m_certs.both));
    // An unrelated, unencrypted (-nodes) key pair for the KeyOfAnotherCertificate case; the key is
    // valid, it just does not match cert.pem.
    OpenSsl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m_sandbox.File("other-key.pem"), "-out",
             m_sandbox.File("other-cert.pem"), "-days", "1", "-subj", "/CN=other"});
    // The missing.pem and missing-key.pem paths are never written, which is what the "Error
    // opening file" cases rely on.
    std::string cert = m_sandbox.File(c.cert);
    std::string key = m_sandbox.File(c.key);

    EXPECT_FALSE(CBlockingSocket::InitializeSSL(cert.c_str(), key.c_str(), c.password, nullptr));
    EXPECT_FALSE(CBlockingSocket::IsSSLInitialized());
    auto errors = m_log.Find("ERROR", c.expected);
    // Exactly one matching line: a failure logged twice, or under another text, fails here.
    ASSERT_EQ(errors.size(), 1u) << m_log.Dump();
    EXPECT_GT(errors[0].size(), std::string(c.expected).size()) << "the library's reason follows the text";

    // No context is left behind: a handshake is refused outright.
    CBlockingSocket socket(true);
    // With no context installed, SecureAccept fails immediately, even though the socket was never
    // connected.
    EXPECT_FALSE(socket.SecureAccept());

    // A later start with good credentials works.
    EXPECT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
}

// WrongPassword and NoPassword use the same encrypted key and produce the same error; the last two
// cases show that PKCS#12 is chosen from the path, not from the file's content.
INSTANTIATE_TEST_SUITE_P(
    BrokenSetUps, TlsFailureTest,
    ::testing::Values(
        FailureCase{"WrongPassword", "cert.pem", "key-encrypted.pem", "wrong", "Error reading PEM file: "},
        FailureCase{"NoPassword", "cert.pem", "key-encrypted.pem", nullptr, "Error reading PEM file: "},
        FailureCase{"NotPem", "garbage.pem", "key.pem", nullptr, "Error reading PEM file: "},
        FailureCase{"MissingCertificate", "missing.pem", "key.pem", nullptr, "Error opening file "},
        FailureCase{"MissingKey", "cert.pem", "missing-key.pem", nullptr, "Error opening file "},
        FailureCase{"KeyOfAnotherCertificate", "cert.pem", "other-key.pem", nullptr,
                    "SSL_CTX_use_PrivateKey Error: "},
        // Any "p12" in the path means PKCS#12, also in a folder name.
        FailureCase{"PemInAFolderNamedP12", "certs-p12/server.pem", "certs-p12/server.pem", nullptr,
                    "Error reading PKCS#12 file: "},
        FailureCase{"Pkcs12WrongPassword", "server.p12", "server.p12", "wrong", "Error parsing PKCS#12 file: "}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(TlsTest, InitializeIsIdempotentAndShutdownEndsIt) {
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    // The second call succeeds even though the paths do not exist: while a context is initialised,
    // the arguments are not read.
    EXPECT_TRUE(CBlockingSocket::InitializeSSL("/nonexistent", "/nonexistent", nullptr, nullptr))
        << "an initialised context is kept as it is";
    CBlockingSocket::ShutdownSSL();
    EXPECT_FALSE(CBlockingSocket::IsSSLInitialized());
    // After ShutdownSSL the paths are read again, so the same bad paths now fail.
    EXPECT_FALSE(CBlockingSocket::InitializeSSL("/nonexistent", "/nonexistent", nullptr, nullptr));
    // Re-initialising after a shutdown must give a context that can still complete a real
    // handshake.
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.both.c_str(), m_certs.both.c_str(), nullptr, nullptr));
    EXPECT_FALSE(Fields(Handshake({})).empty()) << m_log.Dump();
}

TEST_F(TlsTest, InitializeMakesBrokenPipesHarmless) {
    // The current disposition is saved and then reset to default, so an earlier test that already
    // ignored SIGPIPE cannot make this check pass; it is restored at the end for the tests that
    // follow.
    struct sigaction saved {};
    ::sigaction(SIGPIPE, nullptr, &saved);
    ::signal(SIGPIPE, SIG_DFL);
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN) << "TLS writes go through write(), which raises SIGPIPE";
    ::sigaction(SIGPIPE, &saved, nullptr);
}

// version nullptr means the version is not checked; alpn is the client's printed result, "None"
// when no protocol was negotiated.
struct ProtocolCase {
    const char* name;
    std::vector<std::string> options;
    bool accepted;
    const char* version;  // expected when accepted
    const char* alpn;
};

void PrintTo(const ProtocolCase& c, std::ostream* out) { *out << c.name; }

class TlsProtocolTest : public TlsTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(TlsProtocolTest, NegotiatesOnlyWhatTheServerAllows) {
    const ProtocolCase& c = GetParam();
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    int serverResult = -1;
    std::string line = Handshake(c.options, &serverResult);
    auto fields = Fields(line);
    if (c.accepted) {
        ASSERT_FALSE(fields.empty()) << line << "\n" << m_log.Dump();
        EXPECT_EQ(serverResult, 1);
        if (c.version) {
            EXPECT_EQ(fields["version"], c.version);
        }
        EXPECT_EQ(fields["alpn"], c.alpn);
    } else {
        EXPECT_TRUE(fields.empty()) << line;
        // rfind with position 0 checks for a prefix: the client's line must start with FAIL.
        EXPECT_EQ(line.rfind("FAIL", 0), 0u) << line;
        // 0, unlike -1, shows that the server did see the connection and refused it during
        // SSL_accept.
        EXPECT_EQ(serverResult, 0);
        EXPECT_TRUE(m_log.HasPrefix("ERROR", "SSL_accept Error: ")) << m_log.Dump();
    }
}

// Tls11Refused shows that the server's lowest version is above TLS 1.1; AlpnFtpAmongOthers shows
// ftp is chosen even when listed second; AlpnHttpRefused shows that a client offering only other
// protocols is refused rather than served without ALPN.
INSTANTIATE_TEST_SUITE_P(
    Handshakes, TlsProtocolTest,
    ::testing::Values(
        ProtocolCase{"Tls11Refused", {"--max-version", "TLSv1_1"}, false, nullptr, nullptr},
        ProtocolCase{"Tls12", {"--max-version", "TLSv1_2"}, true, "TLSv1.2", "None"},
        ProtocolCase{"Tls13", {"--min-version", "TLSv1_3"}, true, "TLSv1.3", "None"},
        ProtocolCase{"AlpnFtp", {"--alpn", "ftp"}, true, nullptr, "ftp"},
        ProtocolCase{"AlpnFtpAmongOthers", {"--alpn", "http/1.1", "--alpn", "ftp"}, true, nullptr, "ftp"},
        ProtocolCase{"AlpnHttpRefused", {"--alpn", "http/1.1"}, false, nullptr, nullptr}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct CipherCase {
    const char* name;
    std::vector<std::string> options;
    const char* cipher;
};

void PrintTo(const CipherCase& c, std::ostream* out) { *out << c.name; }

class TlsCipherTest : public TlsTest, public ::testing::WithParamInterface<CipherCase> {};

// The server's order decides (AES-128-GCM first, the fastest with AES
// instructions), except that a client that puts ChaCha20 first keeps it.
TEST_P(TlsCipherTest, TheServersOrderDecides) {
    const CipherCase& c = GetParam();
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    std::string line = Handshake(c.options);
    // A null cipher marks a suite the server must refuse; the handshake then fails and no fields
    // are read.
    if (!c.cipher) {
        EXPECT_EQ(line.rfind("FAIL", 0), 0u) << "only AEAD suites are offered: " << line;
        return;
    }
    auto fields = Fields(line);
    ASSERT_FALSE(fields.empty()) << line << "\n" << m_log.Dump();
    EXPECT_EQ(fields["cipher"], c.cipher) << line;
}

// Tls13ClientPrefersAes256 keeps python's default TLS 1.3 order and still gets AES-128;
// Tls12OnlyAes256 shows the server accepts AES-256 when it is the client's only offer;
// Tls12CbcRefused offers only CBC suites.
INSTANTIATE_TEST_SUITE_P(
    Suites, TlsCipherTest,
    ::testing::Values(
        CipherCase{"Tls13ClientPrefersAes256", {"--min-version", "TLSv1_3"}, "TLS_AES_128_GCM_SHA256"},
        CipherCase{"Tls12ClientPrefersAes256",
                   {"--max-version", "TLSv1_2", "--ciphers", "ECDHE+AES256+AESGCM:ECDHE+AES128+AESGCM"},
                   "ECDHE-RSA-AES128-GCM-SHA256"},
        CipherCase{"Tls12OnlyAes256", {"--max-version", "TLSv1_2", "--ciphers", "ECDHE+AES256+AESGCM"},
                   "ECDHE-RSA-AES256-GCM-SHA384"},
        CipherCase{"Tls12ClientPrefersChaCha",
                   {"--max-version", "TLSv1_2", "--ciphers", "ECDHE+CHACHA20:ECDHE+AES128+AESGCM"},
                   "ECDHE-RSA-CHACHA20-POLY1305"},
        CipherCase{"Tls12CbcRefused", {"--max-version", "TLSv1_2", "--ciphers", "ECDHE+AES128+SHA1"}, nullptr}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The parameter is passed as both --min-version and --max-version, pinning each run to a single
// protocol version.
class TlsResumptionTest : public TlsTest, public ::testing::WithParamInterface<const char*> {};

// A data connection offers the session of its control connection; clients
// that find it refused treat the data connection as insecure.
TEST_P(TlsResumptionTest, SecondConnectionResumesTheFirstSession) {
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    std::string version = GetParam();
    // Two connections from one client run; the second offers the session of the first.
    CTlsTestServer server(2);
    ProcessResult client = RunProgram(ClientArgs(
        server.Port(), {"--min-version", version, "--max-version", version, "--connections", "2", "--resume"}));
    auto results = server.Join();
    auto lines = Lines(client.output);
    ASSERT_EQ(lines.size(), 2u) << client.output;
    auto first = Fields(lines[0]);
    auto second = Fields(lines[1]);
    ASSERT_FALSE(first.empty()) << lines[0];
    ASSERT_FALSE(second.empty()) << lines[1];
    // The first handshake is always fresh; only the second can be reused.
    EXPECT_EQ(first["reused"], "False");
    EXPECT_EQ(second["reused"], "True");
    // Both handshakes must succeed on the server side, the resumed one included.
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
    // The session stays resumable for a day, not a minute: the server says so
    // in the ticket it hands out.
    EXPECT_GE(std::stol(first["hint"]), 86400) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsResumptionTest, ::testing::Values("TLSv1_2", "TLSv1_3"));

TEST_F(TlsTest, SendAllDeliversBulkDataAndEndsWithCloseNotify) {
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    // 3 × 1024 × 1024 + 123 = 3145851 bytes, an odd size, so the last piece the server writes is a
    // partial one.
    std::string payload(3 * 1024 * 1024 + 123, '\0');
    // Each byte depends on its position and, through i >> 11, on its 2048-byte block, so a lost,
    // repeated or swapped block changes the digest; for example byte 1 is 131.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 11));
    // The payload is sent on each connection once the handshake is done; SendResults reports each
    // send's outcome.
    CTlsTestServer server(1, payload);
    // The client fails on an end of stream without close_notify.
    ProcessResult client = RunProgram(ClientArgs(server.Port(), {"--mode", "all"}));
    auto results = server.Join();
    auto lines = Lines(client.output);
    ASSERT_EQ(lines.size(), 1u) << client.output;
    auto fields = Fields(lines[0]);
    ASSERT_FALSE(fields.empty()) << lines[0] << "\n" << m_log.Dump();
    // Both the length and the digest are checked, so a truncated stream whose prefix is correct
    // still fails.
    EXPECT_EQ(fields["bytes"], std::to_string(payload.size()));
    EXPECT_EQ(fields["sha256"], Sha256Hex(payload)) << "nothing lost, repeated or reordered";
    EXPECT_EQ(server.SendResults(), std::vector<int>{1});
    EXPECT_EQ(results, std::vector<int>{1});
}

TEST_F(TlsTest, PeerResettingDuringSendAllDoesNotKillTheProcess) {
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    // 32 MiB keeps the server sending long after the client's reset, so the reset lands during the
    // send.
    std::string payload(32 * 1024 * 1024, 'x');
    CTlsTestServer server(1, payload);
    ProcessResult client = RunProgram(ClientArgs(server.Port(), {"--mode", "reset"}));
    auto results = server.Join();
    auto lines = Lines(client.output);
    ASSERT_EQ(lines.size(), 1u) << client.output;
    ASSERT_FALSE(Fields(lines[0]).empty()) << lines[0];
    // The handshake itself succeeded; only the send is expected to fail.
    EXPECT_EQ(results, std::vector<int>{1});
    EXPECT_EQ(server.SendResults(), std::vector<int>{0}) << "the reset fails the send";
}

// The data connection clears the TLS flag after a failed handshake; the
// connection object must still go with the socket.
TEST_F(TlsTest, FailedHandshakeWithPlainTextIsLoggedAndReleasedOnClose) {
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(m_certs.cert.c_str(), m_certs.key.c_str(), nullptr, nullptr));
    CBlockingSocket listener;
    ASSERT_TRUE(listener.CreateSocket(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen(1));
    CBlockingSocket client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.GetLocalPort()));
    // Plain FTP text where a ClientHello is expected; sizeof minus 1 leaves out the terminating
    // NUL.
    const char plain[] = "USER anonymous\r\n";
    ASSERT_EQ(client.Send(plain, sizeof(plain) - 1), static_cast<int>(sizeof(plain) - 1));
    CBlockingSocket server(true);
    CEvent never;
    // The event is never set, so only a connection or the 5000 ms limit ends the accept.
    ASSERT_TRUE(listener.AcceptWithTimeout(server, never, 5000));
    // The plain-text bytes make SSL_accept fail, and SecureAccept returns 0.
    EXPECT_EQ(server.SecureAccept(), 0);
    EXPECT_TRUE(m_log.HasPrefix("ERROR", "SSL_accept Error: ")) << m_log.Dump();
    // A failed handshake does not release the TLS connection object; it stays attached to the
    // socket.
    EXPECT_TRUE(server.IsSecured()) << "kept until Close";
    // Turning the flag off must not stop Close from releasing the connection object, which
    // IsSecured turning false afterwards confirms.
    server.SetUseSSL(false);
    server.Close();
    EXPECT_FALSE(server.IsSecured());
}

TEST(SSLErrorText, TextsOfTheErrorCodes) {
    const std::string again =
        "The operation did not complete; the same TLS/SSL I/O function should be called again later";
    // Codes 2, 3, 7 and 8 share a single text; 9 and -1 both fall through to the unknown text.
    struct {
        int code;
        std::string text;
    } cases[] = {
        {0, "The TLS/SSL I/O operation completed"},
        {2, again},
        {3, again},
        {4, "The operation did not complete because an application callback set by SSL_CTX_set_client_cert_cb() "
            "has asked to be called again"},
        {5, "An I/O error occurred"},
        {6, "The TLS/SSL connection has been closed"},
        {7, again},
        {8, again},
        {9, "Unknown SSL Error"},
        {-1, "Unknown SSL Error"},
    };
    for (const auto& c : cases) EXPECT_EQ(CBlockingSocket::GetSSLErrorText(c.code), c.text) << c.code;
    // Code 1's text is a fixed prefix followed by library detail, so only its start is compared.
    EXPECT_EQ(CBlockingSocket::GetSSLErrorText(1).rfind(
                  "A failure in the SSL library occurred, usually a protocol error: ", 0),
              0u);
}

}  // namespace
