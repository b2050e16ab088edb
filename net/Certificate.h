// Self-signed server certificates for administrators who have none.
//
// CreateSelfSignedCertificate builds an RSA key and a self-signed X.509
// certificate and writes both as PEM, in the form InitializeSSL loads. It owns
// nothing beyond the call and may run on any thread (the console calls it on
// its own thread).
#pragma once

#include <string>

// Writes the certificate to `certificatePath` and the key (PKCS#8, encrypted
// with DES-EDE3-CBC under `password` when that is non-empty) after it, or to
// `keyPath` when that is given and names another file (compared ignoring
// case). `bits` is a minimum: keys are never shorter than 2048 bits. The
// subject holds the non-empty fields among C, CN, O, OU, ST, L and the e-mail
// address. Files holding the key are readable by their owner only. Returns 1
// when the certificate was built and every write succeeded; a failure to build
// writes nothing.
int CreateSelfSignedCertificate(const char* certificatePath, const char* keyPath, const char* password, int bits,
                                int days, const char* commonName, const char* state, const char* locality,
                                const char* organization, const char* organizationalUnit, const char* email,
                                const char* country);

// Where a created certificate goes by default: "certificates/server.pem" below
// the program folder. Creates the "certificates" folder when it is missing.
std::string GetDefaultCertificatePath();
