/*
 * Encodes and decodes the fixed-size records of the account file: a 4-byte version word, one
 * header per account and 524-byte directory records, plus conversion of headers from versions 4 to
 * 8 into the version-9 layout. Integers are stored least significant byte first through Put16 and
 * Put32 and read back by Get16 and Get32. Text fields are NUL-padded with their last byte kept as
 * a terminator, so PutText and GetText round-trip. During conversion, ConvertHeader yields the new
 * header, the number of directory records to read next and, for version 4, the account permissions
 * that ConvertDirectory writes into each record.
 */
#include "accounts/UsersFile.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/Log.h"

namespace usersfile {
namespace {

// Keeps only the low 16 bits, least significant byte first: 70000 (0x11170) is stored as 0x1170,
// bytes 0x70 0x11, and -1 as 0xFF 0xFF.
void Put16(unsigned char* at, int32_t value) {
    const auto v = static_cast<uint16_t>(value);
    at[0] = static_cast<unsigned char>(v & 0xFF);
    at[1] = static_cast<unsigned char>(v >> 8);
}

// Byte i holds bits 8i to 8i+7 of the value.
void Put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

// 16-bit signed, sign-extended.
int32_t Get16(const unsigned char* at) {
    // Going through int16_t sign-extends, so the bytes 0xFF 0xFF that Put16 writes for -1 read
    // back as -1, not 65535.
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Copies at most field - 1 bytes of `text`; the rest of the field stays 0.
void PutText(unsigned char* at, size_t field, const std::string& text) {
    // Nothing here zeroes the rest of the field; both callers start from value-initialised arrays,
    // which supplies the padding and terminator.
    std::memcpy(at, text.data(), std::min(text.size(), field - 1));
}

// The text up to the first NUL, at most field - 1 bytes: the last byte of a
// field is the terminator PutText keeps, so a field filled to its end reads as
// the text a save writes back. (Read whole, two names that differ only in
// that byte would become one account at the next save, and a folder would
// change to another one.)
std::string GetText(const unsigned char* at, size_t field) {
    const size_t usable = field - 1;
    // The search covers only the usable bytes: a 128-byte field with no NUL in its first 127 bytes
    // yields those 127 bytes.
    const void* nul = std::memchr(at, 0, usable);
    size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - at) : usable;
    return std::string(reinterpret_cast<const char*>(at), length);
}

// Offsets in a version-9 header.
constexpr size_t kDigestAt = 128;
// The 128-byte name occupies bytes 0 to 127 and the 20-byte digest bytes 128 to 147; the 16-bit
// fields follow, and the last one ends at 158, the header size.
constexpr size_t kAnonymousAt = 148;
constexpr size_t kCountAt = 150;
constexpr size_t kMaxLoginsAt = 152;
constexpr size_t kSimpleAt = 154;
constexpr size_t kDisabledAt = 156;
// Name (260) plus path (260) end at 520, so the permissions are the last 4 bytes of a 524-byte
// record.
constexpr size_t kPermissionsAt = 520;

}  // namespace

std::array<unsigned char, kVersionSize> EncodeVersion(int32_t version) {
    std::array<unsigned char, kVersionSize> bytes{};
    Put32(bytes.data(), static_cast<uint32_t>(version));
    return bytes;
}

int32_t DecodeVersion(const unsigned char* bytes) { return static_cast<int32_t>(Get32(bytes)); }

Header EncodeHeader(const UserProfile& profile, int16_t directoryCount) {
    Header header{};
    PutText(header.data(), kNameField, profile.GetName());
    std::memcpy(header.data() + kDigestAt, profile.GetPasswordDigest().data(), 20);
    Put16(header.data() + kAnonymousAt, profile.GetAnonymous());
    Put16(header.data() + kCountAt, directoryCount);
    // A limit above what 16 bits hold would come back negative and lock the
    // account out; the largest storable limit is the closest meaning.
    Put16(header.data() + kMaxLoginsAt, std::min(profile.GetMaxLogins(), int32_t{INT16_MAX}));
    Put16(header.data() + kSimpleAt, profile.GetSimpleDirectories());
    Put16(header.data() + kDisabledAt, profile.GetDisabled());
    return header;
}

UserProfile DecodeHeader(const unsigned char* header, int& directoryCount) {
    UserProfile profile;
    profile.SetName(GetText(header, kNameField));
    profile.SetPasswordDigest(header + kDigestAt);
    profile.SetAnonymous(Get16(header + kAnonymousAt));
    // A stored count is sign-extended, so a negative count reaches the caller as it is.
    directoryCount = Get16(header + kCountAt);
    profile.SetMaxLogins(Get16(header + kMaxLoginsAt));
    profile.SetSimpleDirectories(Get16(header + kSimpleAt));
    profile.SetDisabled(Get16(header + kDisabledAt));
    return profile;
}

DirectoryRecord EncodeDirectory(const VirtualDirectory& directory) {
    DirectoryRecord record{};
    PutText(record.data(), kDirectoryNameField, directory.Name);
    PutText(record.data() + kDirectoryNameField, kDirectoryPathField, directory.Path);
    Put32(record.data() + kPermissionsAt, directory.Permissions);
    return record;
}

VirtualDirectory DecodeDirectory(const unsigned char* record) {
    VirtualDirectory directory;
    directory.Name = GetText(record, kDirectoryNameField);
    directory.Path = GetText(record + kDirectoryNameField, kDirectoryPathField);
    directory.Permissions = Get32(record + kPermissionsAt);
    return directory;
}

size_t OldHeaderSize(int32_t version) {
    switch (version) {
    case 4: return 284;
    case 5: return 260;
    case 6: return 262;
    case 7: return 154;
    case 8: return 156;
    default: return 0;
    }
}

ConvertedHeader ConvertHeader(int32_t version, const unsigned char* old) {
    ConvertedHeader converted;
    unsigned char* header = converted.header.data();
    // Copies 127 name bytes; byte 127 stays 0, as it does after PutText.
    std::memcpy(header, old, kNameField - 1);  // byte 127 stays 0

    // Defaults for fields an old version lacks: versions 4 to 6 have no login limit or
    // simple-directory flag, and only version 8 has the simple flag. No old version has a disabled
    // flag.
    int32_t anonymous = 0, maxLogins = -1, simple = 0;
    if (version >= 4 && version <= 6) {
        PasswordDigest digest;
        // The plain-text password field is hashed up to its first NUL and at most 127 bytes, so
        // the stored "abc" hashes 3 bytes.
        Sha1(old + 128, GetText(old + 128, 128).size(), digest);
        std::memcpy(header + kDigestAt, digest.data(), digest.size());
        if (version == 4) {
            anonymous = Get16(old + 272);
            converted.directoryCount = Get16(old + 280);
            struct {
                size_t at;
                uint32_t bit;
            } const flags[] = {{256, AllowUpload},
                               {260, AllowDownload},
                               {264, AllowRename},
                               {268, AllowDelete},
                               {276, AllowDirectoryCreation}};
            // Version 4 keeps each permission as its own 32-bit word; any non-zero word sets the
            // matching bit.
            for (const auto& flag : flags)
                if (Get32(old + flag.at) != 0) converted.permissions |= flag.bit;
        } else {
            anonymous = Get16(old + 256);
            converted.directoryCount = Get16(old + 258);
        }
    } else {
        // Versions 7 and 8 already store the digest and the 16-bit fields at the version-9
        // offsets.
        std::memcpy(header + kDigestAt, old + 128, 20);
        anonymous = Get16(old + 148);
        converted.directoryCount = Get16(old + 150);
        maxLogins = Get16(old + 152);
        if (version == 8) simple = Get16(old + 154);
    }
    Put16(header + kAnonymousAt, anonymous);
    Put16(header + kCountAt, converted.directoryCount);
    Put16(header + kMaxLoginsAt, maxLogins);
    Put16(header + kSimpleAt, simple);
    Put16(header + kDisabledAt, 0);
    return converted;
}

DirectoryRecord ConvertDirectory(int32_t version, const unsigned char* old, uint32_t permissions) {
    DirectoryRecord record{};
    std::memcpy(record.data(), old, kDirectorySize);
    // Only version 4 records lack permissions; the account-wide value replaces bytes 520 to 523 of
    // the copied record.
    if (version == 4) Put32(record.data() + kPermissionsAt, permissions);
    return record;
}

std::string BackupName(const std::string& path, time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char suffix[64];
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar numbers.
    std::snprintf(suffix, sizeof(suffix), ".%04d_%02d_%02d_%02d%02d%02d.backup", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return path + suffix;
}

bool Sha1(const void* data, size_t size, PasswordDigest& digest) {
    // Zeroing first means that any failure returns an all-zero digest; the length check rejects a
    // result that is not exactly 20 bytes.
    digest.fill(0);
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha1(), nullptr) != 1 || length != digest.size()) {
        digest.fill(0);
        VLOG_ERROR("Server", "Unable to compute a SHA-1 digest");
        return false;
    }
    return true;
}

}  // namespace usersfile
