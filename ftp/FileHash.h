// Digests of a file's bytes for the HASH command: SHA-256 (the default),
// SHA-512, SHA-1 and MD5 through OpenSSL's EVP interface, and CRC32 through
// zlib.
//
// Compute reads an already opened file in blocks and looks at a cancel flag
// between blocks, so that a long computation on a worker thread ends soon
// after its session asks it to (ABOR, QUIT, server stop). Pure functions
// otherwise; safe on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace filehash {

enum class Algorithm { SHA256, SHA512, SHA1, MD5, CRC32 };

// Every algorithm, in the order FEAT lists them.
inline constexpr Algorithm kAlgorithms[] = {Algorithm::SHA256, Algorithm::SHA512, Algorithm::SHA1, Algorithm::MD5,
                                            Algorithm::CRC32};

// Bytes read per block; the cancel flag is looked at before each one.
inline constexpr size_t kBlockSize = 256 * 1024;

// The name clients use ("SHA-256", "SHA-512", "SHA-1", "MD5", "CRC32").
const char* Name(Algorithm algorithm);
// The algorithm of a name, in any case; false for an unknown one.
bool FromName(const std::string& name, Algorithm& algorithm);
// The FEAT line's text: every name, `current` starred
// ("HASH SHA-256*;SHA-512;SHA-1;MD5;CRC32").
std::string FeatureLine(Algorithm current);

enum class Result {
    Done,       // `hex` holds the digest (lower-case hexadecimal)
    Cancelled,  // the flag was set before the last block was read
    Failed,     // reading failed, or the file ended before `length` bytes (`error` says why)
};

// The digest of `length` bytes of `fd` from `start`.
Result Compute(int fd, uint64_t start, uint64_t length, Algorithm algorithm, const std::atomic<bool>& cancel,
               std::string& hex, int& error);

}  // namespace filehash
