/*
 * Upgrades the old binary IP block list once. When nothing exists at the new path, the old file is
 * parsed into a CIPBlockList while the block-list lock is held, saved at the new path, and the old
 * file is renamed to a time-stamped backup. The old format is an 8-byte header, holding a
 * little-endian version that must be 3 and a mode word, followed by 24-byte entries. Each entry's
 * first three little-endian words go to AddAddress, the first as its last argument and the next
 * two as addresses.
 */
#include "accounts/UpgradeConverter.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

#include "accounts/IPBlockList.h"
#include "platform/Log.h"
#include "transfer/FileWrapper.h"

namespace {

constexpr uint32_t kOldVersion = 3;
constexpr size_t kOldEntrySize = 24;

uint32_t LittleEndian32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads up to `count` bytes, stopping early only at the end of the file.
size_t ReadUpTo(CFileWrapper& file, unsigned char* buffer, size_t count) {
    size_t total = 0;
    while (total < count) {
        size_t n = file.Read(buffer + total, count - total);
        if (n == 0) break;
        total += n;
    }
    return total;
}

CIPAddress AddressOfNumber(uint32_t value) {
    CIPAddress address;
    address.SetNumber(value);
    return address;
}

std::string BackupName(const std::string& oldPath) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".%04d_%02d_%02d_%02d%02d%02d.backup", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return oldPath + suffix;
}

}  // namespace

void CUpgradeConverter::checkIPBlockListForUpgrades(const std::string& oldPath, const std::string& newPath) {
    struct stat st;
    // lstat does not follow links, so any existing entry at the new path, even a dangling symlink,
    // means the upgrade is skipped.
    if (::lstat(newPath.c_str(), &st) == 0) return;

    CIPBlockList list;
    // The lock is taken before loading, so the whole load and save run under the block-list lock.
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    if (!loadOldIpBlockList(list, oldPath)) return;
    if (list.Save(newPath))
        VLOG_SYSTEM("Server", "IP block list upgraded to new format");
    else
        VLOG_ERROR("Server", "Unable to convert to new IP block list format");
}

bool CUpgradeConverter::loadOldIpBlockList(CIPBlockList& list, const std::string& oldPath) {
    list.Clear();
    CFileWrapper file;
    if (!file.Open(oldPath.c_str(), FILE_ACCESS_READ | FILE_SEQUENTIAL)) return false;

    try {
        unsigned char header[8];
        // A header shorter than 8 bytes or a version other than 3 rejects the file, and the old
        // file is not renamed.
        if (ReadUpTo(file, header, sizeof(header)) < sizeof(header) || LittleEndian32(header) != kOldVersion) {
            VLOG_ERROR("Server", "Unable to read old IP block file. Obsolete version or unrecognized file format.");
            return false;
        }
        list.SetMode(LittleEndian32(header + 4) != 0);

        unsigned char record[kOldEntrySize];
        size_t got;
        // Only whole 24-byte entries are imported; bytes 12 to 23 of each entry are not used.
        while ((got = ReadUpTo(file, record, sizeof(record))) == sizeof(record)) {
            list.AddAddress(AddressOfNumber(LittleEndian32(record + 4)), AddressOfNumber(LittleEndian32(record + 8)),
                            static_cast<int32_t>(LittleEndian32(record)));
        }
        // A trailing partial entry clears the whole list, but the function still returns true, so
        // the caller saves an empty list and the old file is backed up.
        if (got > 0) {
            VLOG_WARN("Server", "The old IP block list may be corrupt - no addresses will be imported");
            list.Clear();
        }
    } catch (const CFileWrapperException& e) {
        VLOG_ERROR("Server", "Error loading old IP block file : " << e.GetErrorText());
        return false;
    }
    file.Close();

    // The backup suffix comes from local time. A failed rename is only logged; true is still
    // returned, so the converted list is saved anyway.
    if (std::rename(oldPath.c_str(), BackupName(oldPath).c_str()) != 0)
        VLOG_ERROR("Server", "Unable to rename old block list file.");
    return true;
}
