/*
 * Computes the digest of a byte range of an open file for HASH: SHA-256, SHA-512, SHA-1 and MD5
 * through OpenSSL's EVP interface, CRC32 through zlib. It also maps the algorithms to and from
 * their names and builds the feature line that lists them. Compute reads the range in blocks with
 * pread, feeding each block either to an EVP context or to a running CRC, and checks a shared
 * cancel flag before each block. The answer is lowercase hex, or a Result with an errno value when
 * the work fails or is cancelled.
 */
#include "ftp/FileHash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <strings.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace filehash {
namespace {

// Null for CRC32, which Compute handles without a digest context.
const EVP_MD* Digest(Algorithm algorithm) {
    switch (algorithm) {
    case Algorithm::SHA256: return EVP_sha256();
    case Algorithm::SHA512: return EVP_sha512();
    case Algorithm::SHA1: return EVP_sha1();
    case Algorithm::MD5: return EVP_md5();
    case Algorithm::CRC32: break;
    }
    return nullptr;
}

// Two lowercase digits per byte, high nibble first: 0x3F becomes "3f".
std::string Hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Lets unique_ptr free the EVP context on every return path of Compute.
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

const char* Name(Algorithm algorithm) {
    switch (algorithm) {
    case Algorithm::SHA256: return "SHA-256";
    case Algorithm::SHA512: return "SHA-512";
    case Algorithm::SHA1: return "SHA-1";
    case Algorithm::MD5: return "MD5";
    case Algorithm::CRC32: return "CRC32";
    }
    // Fallback for a value outside the enumerators.
    return "SHA-256";
}

// strcasecmp makes "sha-256" match "SHA-256"; a name that matches nothing in kAlgorithms leaves
// `algorithm` untouched.
bool FromName(const std::string& name, Algorithm& algorithm) {
    for (Algorithm candidate : kAlgorithms) {
        if (strcasecmp(name.c_str(), Name(candidate)) == 0) {
            algorithm = candidate;
            return true;
        }
    }
    return false;
}

// A ';' goes before each name except the first of kAlgorithms, and '*' marks the current one: if
// kAlgorithms held SHA-256 then MD5, with MD5 current, the line would be "HASH SHA-256;MD5*".
std::string FeatureLine(Algorithm current) {
    std::string line = "HASH ";
    for (Algorithm algorithm : kAlgorithms) {
        if (algorithm != kAlgorithms[0]) line += ';';
        line += Name(algorithm);
        if (algorithm == current) line += '*';
    }
    return line;
}

Result Compute(int fd, uint64_t start, uint64_t length, Algorithm algorithm, const std::atomic<bool>& cancel,
               std::string& hex, int& error) {
    error = 0;
    hex.clear();
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context;
    // zlib's starting CRC is set even when a digest is used; in that case it is never read.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    if (algorithm != Algorithm::CRC32) {
        context.reset(EVP_MD_CTX_new());
        // An algorithm the crypto library's policy has turned off fails here.
        if (!context || EVP_DigestInit_ex(context.get(), Digest(algorithm), nullptr) != 1) {
            error = ENOTSUP;
            return Result::Failed;
        }
    }
    ::posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);

    std::vector<unsigned char> buffer(kBlockSize);
    uint64_t done = 0;
    while (done < length) {
        // Checked before each block, so a cancel takes effect after at most one more read.
        if (cancel.load(std::memory_order_relaxed)) return Result::Cancelled;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
        // pread leaves the descriptor's file position unchanged, so the caller's offset is not
        // disturbed.
        const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(start + done));
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file cut shorter while it was read has no digest for the
            // range that was asked for.
            error = n < 0 ? errno : EIO;
            return Result::Failed;
        }
        if (context) {
            if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n)) != 1) {
                error = EIO;
                return Result::Failed;
            }
        } else {
            crc = ::crc32(crc, buffer.data(), static_cast<uInt>(n));
        }
        done += static_cast<uint64_t>(n);
    }

    if (!context) {
        char text[16];
        // Masked to 32 bits because uLong may be wider; always 8 digits, so an empty range gives
        // "00000000".
        std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(crc & 0xFFFFFFFFUL));
        hex = text;
        return Result::Done;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        error = EIO;
        return Result::Failed;
    }
    hex = Hex(digest, size);
    return Result::Done;
}

}  // namespace filehash
