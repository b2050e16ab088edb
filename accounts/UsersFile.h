// The record layouts of "users.pro": the current version 9 and the older
// versions 4 to 8 that are converted at start. Pure byte work, no files: the
// callers (CProfiles) read and write the records through CFileWrapper.
// Stateless; any thread may call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "accounts/Profiles.h"

namespace usersfile {

constexpr int32_t kCurrentVersion = 9;
constexpr size_t kVersionSize = 4;
constexpr size_t kHeaderSize = 158;     // one account, version 9
constexpr size_t kNameField = 128;      // account name, NUL-padded
constexpr size_t kDirectorySize = 524;  // one directory, versions 5 to 9
constexpr size_t kDirectoryNameField = 260;
constexpr size_t kDirectoryPathField = 260;

using Header = std::array<unsigned char, kHeaderSize>;
using DirectoryRecord = std::array<unsigned char, kDirectorySize>;

// The version word as it is stored.
std::array<unsigned char, kVersionSize> EncodeVersion(int32_t version);
int32_t DecodeVersion(const unsigned char* bytes);

// A version-9 account header. The name keeps its first 127 bytes; the 32-bit
// flags and limit are stored in 16 bits.
Header EncodeHeader(const UserProfile& profile, int16_t directoryCount);
// The account of a header (no directories, no logins) and its directory count
// (negative counts read as they are stored).
UserProfile DecodeHeader(const unsigned char* header, int& directoryCount);

DirectoryRecord EncodeDirectory(const VirtualDirectory& directory);
VirtualDirectory DecodeDirectory(const unsigned char* record);

// Size of one account header of an older version, 0 for a version that cannot
// be converted (anything but 4 to 8).
size_t OldHeaderSize(int32_t version);
// Size of one directory record of an older version as it is read.
constexpr size_t kOldDirectorySize = 524;

// What the conversion keeps of one old account header.
struct ConvertedHeader {
    Header header{};           // the version-9 header
    int directoryCount = 0;    // number of directory records that follow
    uint32_t permissions = 0;  // version 4 only: the account's permissions
};
// Converts an old header (OldHeaderSize(version) bytes). Plain-text
// passwords of versions 4 to 6 are hashed.
ConvertedHeader ConvertHeader(int32_t version, const unsigned char* oldHeader);
// Converts an old directory record: versions 5 to 8 are copied unchanged,
// version 4 gets the account's permissions.
DirectoryRecord ConvertDirectory(int32_t version, const unsigned char* oldRecord, uint32_t permissions);

// "<path>.YYYY_MM_DD_hhmmss.backup" for the given local time.
std::string BackupName(const std::string& path, time_t when);

// SHA-1 of the bytes. False (and a zero digest) when the digest cannot be
// computed.
bool Sha1(const void* data, size_t size, PasswordDigest& digest);

}  // namespace usersfile
