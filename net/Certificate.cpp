/*
 * Generates an RSA key, builds a self-signed X.509 v3 certificate for it and writes both as PEM
 * files. CreateSelfSignedCertificate drives the steps in order: key generation, then
 * BuildCertificate (which fills the subject through AddField and adds extensions through
 * AddExtensions before signing), then OpenForWriting and WriteKey for the output. Each library
 * object is held by a unique_ptr with a matching deleter, so every early return frees what was
 * made so far. The library's error queue is cleared before and after the work, so FirstErrorString
 * reports only this call's errors.
 */
#include "net/Certificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/Log.h"
#include "net/SSLContext.h"
#include "platform/Paths.h"

namespace {

// The TLS library refuses shorter keys at its default security level.
constexpr int kMinimumKeyBits = 2048;

// Deleters for unique_ptr, so each library object is freed with its own free function on every
// return path.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct Asn1StringFree {
    void operator()(ASN1_STRING* s) const { ASN1_STRING_free(s); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using Asn1StringPtr = std::unique_ptr<ASN1_STRING, Asn1StringFree>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Null and empty text both count as absent, so callers can skip optional fields with either.
bool Given(const char* text) { return text && *text; }

bool AddField(X509_NAME* name, int nid, const char* value) {
    if (!Given(value)) return true;
    // Length -1 makes the library measure the text; location -1 appends the entry at the end and
    // set 0 starts a new RDN, so fields appear in the order BuildCertificate adds them.
    return X509_NAME_add_entry_by_NID(name, nid, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                      -1, 0) == 1;
}

// Extensions are built as values, not parsed from configuration text, so
// that a comma or "critical," in a name cannot add anything to them.
bool AddExtensions(X509* certificate, const char* commonName, const char* email) {
    // X509_add1_ext_i2d encodes the value into the extension, so the holder still frees certType
    // on every return.
    Asn1StringPtr certType(ASN1_BIT_STRING_new());
    if (!certType || ASN1_BIT_STRING_set_bit(certType.get(), 1, 1) != 1) return false;  // bit 1: SSL server
    if (X509_add1_ext_i2d(certificate, NID_netscape_cert_type, certType.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return false;

    if (Given(commonName)) {
        Asn1StringPtr serverName(ASN1_IA5STRING_new());
        if (!serverName || ASN1_STRING_set(serverName.get(), commonName, -1) != 1) return false;
        if (X509_add1_ext_i2d(certificate, NID_netscape_ssl_server_name, serverName.get(), 0, X509V3_ADD_DEFAULT) !=
            1)
            return false;
    }

    if (Given(email)) {
        GeneralNamesPtr names(GENERAL_NAMES_new());
        // Until ownership passes, name and address are freed by hand: set0_value hands address to
        // name, and a successful push hands name to names. Each failure path therefore frees only
        // what is still unowned.
        GENERAL_NAME* name = GENERAL_NAME_new();
        ASN1_IA5STRING* address = ASN1_IA5STRING_new();
        if (!names || !name || !address || ASN1_STRING_set(address, email, -1) != 1) {
            GENERAL_NAME_free(name);
            ASN1_IA5STRING_free(address);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_EMAIL, address);
        if (!sk_GENERAL_NAME_push(names.get(), name)) {
            GENERAL_NAME_free(name);
            return false;
        }
        if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
            return false;
    }
    return true;
}

X509Ptr BuildCertificate(EVP_PKEY* key, int days, const char* commonName, const char* state, const char* locality,
                         const char* organization, const char* unit, const char* email, const char* country) {
    X509Ptr certificate(X509_new());
    if (!certificate) return nullptr;
    X509* x = certificate.get();
    // Version value 2 means X.509 v3, which extensions require.
    if (X509_set_version(x, 2) != 1) return nullptr;
    if (ASN1_INTEGER_set(X509_get_serialNumber(x), 0) != 1) return nullptr;
    if (!X509_gmtime_adj(X509_getm_notBefore(x), 0)) return nullptr;
    // The day count is widened to long before multiplying; for example 365 days gives 31,536,000
    // seconds after now.
    if (!X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(days) * 86400L)) return nullptr;
    if (X509_set_pubkey(x, key) != 1) return nullptr;

    X509_NAME* name = X509_get_subject_name(x);
    if (!AddField(name, NID_countryName, country) || !AddField(name, NID_commonName, commonName) ||
        !AddField(name, NID_organizationName, organization) ||
        !AddField(name, NID_organizationalUnitName, unit) || !AddField(name, NID_stateOrProvinceName, state) ||
        !AddField(name, NID_localityName, locality) || !AddField(name, NID_pkcs9_emailAddress, email))
        return nullptr;
    // Issuer equals subject because the certificate is signed with its own key.
    if (X509_set_issuer_name(x, name) != 1) return nullptr;
    if (!AddExtensions(x, commonName, email)) return nullptr;
    // X509_sign returns the signature length on success, so any value of 0 or less is a failure.
    if (X509_sign(x, key, EVP_sha256()) <= 0) return nullptr;
    return certificate;
}

// Opens `path` for writing, truncated. A file that will hold a private key is
// made readable by its owner only, also when it existed before.
BioPtr OpenForWriting(const char* path, bool holdsKey) {
    // The creation mode applies only to a new file; the fchmod below also restricts a key file
    // that already existed.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, holdsKey ? 0600 : 0644);
    if (fd < 0) {
        VLOG_ERROR("Socket", "Unable to open " << path << ": " << platform::ErrorText(errno));
        return nullptr;
    }
    if (holdsKey) ::fchmod(fd, 0600);
    // With BIO_CLOSE the BIO closes the descriptor when freed; if the BIO cannot be made, the
    // descriptor is closed here instead.
    BioPtr bio(BIO_new_fd(fd, BIO_CLOSE));
    if (!bio) ::close(fd);
    return bio;
}

bool WriteKey(BIO* bio, EVP_PKEY* key, const char* password) {
    // Without a password the key is written as unencrypted PKCS#8; otherwise it is encrypted with
    // DES-EDE3-CBC under the password's full strlen length.
    if (!Given(password)) return PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_des_ede3_cbc(), password,
                                         static_cast<int>(std::strlen(password)), nullptr, nullptr) == 1;
}

}  // namespace

int CreateSelfSignedCertificate(const char* certificatePath, const char* keyPath, const char* password, int bits,
                                int days, const char* commonName, const char* state, const char* locality,
                                const char* organization, const char* organizationalUnit, const char* email,
                                const char* country) {
    // Without a certificate path nothing is generated and 0 is returned.
    if (!Given(certificatePath)) return 0;
    ERR_clear_error();
    // Requests below the floor are raised: bits 1024 gives a 2048-bit key, while 4096 stays 4096.
    PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(std::max(bits, kMinimumKeyBits))));
    if (!key) {
        VLOG_ERROR("Socket", "Unable to generate an RSA key: " << tls::FirstErrorString());
        return 0;
    }
    X509Ptr certificate = BuildCertificate(key.get(), days, commonName, state, locality, organization,
                                           organizationalUnit, email, country);
    if (!certificate) {
        VLOG_ERROR("Socket", "Unable to build the certificate: " << tls::FirstErrorString());
        ERR_clear_error();
        return 0;
    }

    // The key goes to its own file only when keyPath is given and differs ignoring case. Otherwise
    // it is appended to the certificate file, which is then opened as a key file (0600).
    bool separateKey = Given(keyPath) && strcasecmp(keyPath, certificatePath) != 0;
    BioPtr certBio = OpenForWriting(certificatePath, !separateKey);
    if (!certBio) return 0;
    bool ok = PEM_write_bio_X509(certBio.get(), certificate.get()) == 1;
    if (ok) {
        if (separateKey) {
            BioPtr keyBio = OpenForWriting(keyPath, true);
            // The key BIO is flushed here, before it is freed at the end of this block.
            ok = keyBio && WriteKey(keyBio.get(), key.get(), password) && BIO_flush(keyBio.get()) == 1;
        } else {
            ok = WriteKey(certBio.get(), key.get(), password);
        }
    }
    // In the single-file case this flush follows the key write, so both the certificate and the
    // key reach the file.
    ok = ok && BIO_flush(certBio.get()) == 1;
    if (!ok) VLOG_ERROR("Socket", "Unable to write the certificate: " << tls::FirstErrorString());
    // The queue is cleared on success too, so later TLS calls do not report errors left over from
    // this call.
    ERR_clear_error();
    return ok ? 1 : 0;
}

std::string GetDefaultCertificatePath() {
    // The folder is created on every call, before the path is returned.
    std::string folder = platform::JoinPath(platform::GetProgramFolder(), "certificates");
    platform::MakeFolders(folder);
    return platform::JoinPath(folder, "server.pem");
}
