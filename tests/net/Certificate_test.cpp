// Self-signed certificates: what is written, and that the server loads it and
// a real client completes a handshake against it.
#include "net/Certificate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/BlockingSocket.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/Sandbox.h"

using namespace nettest;

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ReadCertificate(const std::string& path) {
    std::string pem = ReadFile(path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr x(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return x;
}

using NameFieldList = std::vector<std::pair<std::string, std::string>>;

NameFieldList NameFields(const X509_NAME* name) {
    NameFieldList fields;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        fields.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))),
                            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                        static_cast<size_t>(ASN1_STRING_length(value))));
    }
    return fields;
}

// The subject alternative names as "type:value".
std::vector<std::string> AltNames(X509* x) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
        out.push_back((type == GEN_EMAIL ? "email:" : type == GEN_DNS ? "DNS:" : "other:") + text);
    }
    GENERAL_NAMES_free(names);
    return out;
}

int Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class CertificateTest : public ::testing::Test {
protected:
    CSSLReset m_reset;
    CSandbox m_sandbox;
};

TEST_F(CertificateTest, OneFileHoldsCertificateThenPlainKeyWithTheGivenSubject) {
    std::string path = m_sandbox.File("server.pem");
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str(), path.c_str(), nullptr, 1024, 730, "ftp.example.org",
                                          "Bavaria", "Munich", "Example Ltd", "IT", "admin@example.org", "DE"),
              1);
    std::string pem = ReadFile(path);
    size_t certAt = pem.find("-----BEGIN CERTIFICATE-----");
    size_t keyAt = pem.find("-----BEGIN PRIVATE KEY-----");
    ASSERT_NE(certAt, std::string::npos);
    ASSERT_NE(keyAt, std::string::npos) << "an unencrypted PKCS#8 block";
    EXPECT_LT(certAt, keyAt);
    EXPECT_EQ(Mode(path), 0600) << "the file holds the private key";

    X509Ptr x = ReadCertificate(path);
    ASSERT_TRUE(x);
    NameFieldList expected = {{"C", "DE"},        {"CN", "ftp.example.org"}, {"O", "Example Ltd"}, {"OU", "IT"},
                       {"ST", "Bavaria"},  {"L", "Munich"},           {"emailAddress", "admin@example.org"}};
    EXPECT_EQ(NameFields(X509_get_subject_name(x.get())), expected);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
    EXPECT_EQ(X509_get_version(x.get()), 2) << "X.509 v3";
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);

    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(seconds, 0);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0) << "valid from now";

    EVP_PKEY* key = X509_get0_pubkey(x.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
    EXPECT_GE(EVP_PKEY_get_bits(key), 2048) << "a 1024-bit request still gives a key the TLS library accepts";
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(x.get(), key), 1) << "signed by its own key";

    EXPECT_EQ(AltNames(x.get()), std::vector<std::string>{"email:admin@example.org"});
    auto* serverName = static_cast<ASN1_IA5STRING*>(
        X509_get_ext_d2i(x.get(), NID_netscape_ssl_server_name, nullptr, nullptr));
    ASSERT_TRUE(serverName);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serverName))), "ftp.example.org");
    ASN1_IA5STRING_free(serverName);
    auto* certType =
        static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_netscape_cert_type, nullptr, nullptr));
    ASSERT_TRUE(certType);
    EXPECT_TRUE(ASN1_BIT_STRING_get_bit(certType, 1)) << "SSL server";
    EXPECT_FALSE(ASN1_BIT_STRING_get_bit(certType, 0)) << "not a client certificate";
    ASN1_BIT_STRING_free(certType);
}

TEST_F(CertificateTest, EmptyFieldsAreLeftOut) {
    std::string path = m_sandbox.File("server.pem");
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str(), "", "", 2048, 1, "host", "", nullptr, "Org", "", "", ""), 1);
    X509Ptr x = ReadCertificate(path);
    ASSERT_TRUE(x);
    EXPECT_EQ(NameFields(X509_get_subject_name(x.get())), (NameFieldList{{"CN", "host"}, {"O", "Org"}}));
    EXPECT_TRUE(AltNames(x.get()).empty()) << "no e-mail, no alternative name";
}

TEST_F(CertificateTest, NamesCannotSmuggleInExtensions) {
    std::string path = m_sandbox.File("server.pem");
    const char* email = "a@example.org,DNS:evil.example";
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str(), nullptr, nullptr, 2048, 1, "critical,host", "", "", "", "",
                                          email, ""),
              1);
    X509Ptr x = ReadCertificate(path);
    ASSERT_TRUE(x);
    EXPECT_EQ(AltNames(x.get()), std::vector<std::string>{std::string("email:") + email});
    int index = X509_get_ext_by_NID(x.get(), NID_netscape_ssl_server_name, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), index)), 0);
}

TEST_F(CertificateTest, SeparateEncryptedKeyLoadsWithItsPasswordOnly) {
    std::string cert = m_sandbox.File("cert.pem");
    std::string key = m_sandbox.File("key.pem");
    ASSERT_EQ(CreateSelfSignedCertificate(cert.c_str(), key.c_str(), "pass word", 1024, 730, "localhost", "", "",
                                          "", "", "", "US"),
              1);
    std::string certPem = ReadFile(cert);
    EXPECT_EQ(certPem.find("PRIVATE KEY"), std::string::npos) << "the key has its own file";
    EXPECT_NE(ReadFile(key).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(Mode(key), 0600);

    CSocketLog log;
    EXPECT_FALSE(CBlockingSocket::InitializeSSL(cert.c_str(), key.c_str(), "wrong", nullptr));
    EXPECT_TRUE(log.HasPrefix("ERROR", "Error reading PEM file: ")) << log.Dump();
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(cert.c_str(), key.c_str(), "pass word", nullptr)) << log.Dump();
}

TEST_F(CertificateTest, ServerLoadsItAndARealClientCompletesAHandshake) {
    std::string path = m_sandbox.File("server.pem");
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str(), path.c_str(), nullptr, 1024, 730, "localhost", "", "",
                                          "Vantrell", "", "", ""),
              1);
    CSocketLog log;
    ASSERT_TRUE(CBlockingSocket::InitializeSSL(path.c_str(), path.c_str(), nullptr, nullptr)) << log.Dump();
    CTlsTestServer server(1);
    ProcessResult client = RunProgram(ClientArgs(server.Port()));
    EXPECT_EQ(server.Join(), std::vector<int>{1});
    auto lines = Lines(client.output);
    ASSERT_EQ(lines.size(), 1u) << client.output;
    auto fields = nettest::Fields(lines[0]);
    ASSERT_FALSE(fields.empty()) << lines[0] << "\n" << log.Dump();
    EXPECT_EQ(fields["cert"], CertificateDigest(path));
    EXPECT_EQ(fields["line"], "hello");
}

TEST_F(CertificateTest, ExistingFileWithAKeyBecomesOwnerOnly) {
    m_sandbox.Write("server.pem", "old content\n");
    std::string path = m_sandbox.File("server.pem");
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(CreateSelfSignedCertificate(path.c_str(), nullptr, nullptr, 2048, 1, "host", "", "", "", "", "", ""), 1);
    EXPECT_EQ(Mode(path), 0600);
    EXPECT_EQ(ReadFile(path).find("old content"), std::string::npos);
}

TEST_F(CertificateTest, FailuresReturnZero) {
    // A country must be two letters: building fails and nothing is written.
    std::string path = m_sandbox.File("bad-country.pem");
    EXPECT_EQ(CreateSelfSignedCertificate(path.c_str(), nullptr, nullptr, 2048, 1, "host", "", "", "", "", "",
                                          "Germany"),
              0);
    EXPECT_EQ(::access(path.c_str(), F_OK), -1) << "nothing written";

    std::string noFolder = m_sandbox.File("missing/server.pem");
    EXPECT_EQ(CreateSelfSignedCertificate(noFolder.c_str(), nullptr, nullptr, 2048, 1, "host", "", "", "", "", "",
                                          ""),
              0);
    std::string cert = m_sandbox.File("cert.pem");
    std::string badKey = m_sandbox.File("missing/key.pem");
    EXPECT_EQ(CreateSelfSignedCertificate(cert.c_str(), badKey.c_str(), nullptr, 2048, 1, "host", "", "", "", "",
                                          "", ""),
              0)
        << "the key could not be written";
    EXPECT_EQ(CreateSelfSignedCertificate(nullptr, nullptr, nullptr, 2048, 1, "host", "", "", "", "", "", ""), 0);
}

TEST_F(CertificateTest, DefaultLocationIsBelowTheProgramFolder) {
    CScopedEnv home("VANTRELL_HOME", m_sandbox.Path());
    std::string path = GetDefaultCertificatePath();
    EXPECT_EQ(path, m_sandbox.Path() + "/certificates/server.pem");
    struct stat st {};
    ASSERT_EQ(::stat(m_sandbox.File("certificates").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
