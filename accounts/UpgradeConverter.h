// One-time conversion of the block list of older releases ("block.lst", fixed
// 24-byte records) into "blockList.xml".
//
// Static operations only; called by the controller's initialisation on the
// main thread, before any other thread uses the block list.
#pragma once

#include <string>

class CIPBlockList;

class CUpgradeConverter {
public:
    // Converts the old list at `oldPath` into `newPath` when no file exists at
    // `newPath` yet. Logs the outcome to the "Server" logger.
    static void checkIPBlockListForUpgrades(const std::string& oldPath, const std::string& newPath);

    // Replaces the entries of `list` (and its mode) with the old list at
    // `oldPath`, then renames the old file to a time-stamped ".backup" name.
    // False when the file is missing, of an unknown version or unreadable.
    static bool loadOldIpBlockList(CIPBlockList& list, const std::string& oldPath);
};
