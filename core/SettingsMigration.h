// Start-up conversion of settings written by older versions.
//
// Called once by the process entry, before the console or the daemon starts
// and before anything else uses the settings. Main thread only.
#pragma once

#include <string>

#include "core/Settings.h"

// 1. When `settingsPath` has no "Settings" key yet and `userSettingsPath`
//    exists, moves the settings from there: console preferences and server
//    settings are loaded from the old place and saved to the new one, every
//    other key and value found there (interfaces, the hand-added interface
//    list) is copied where the new place lacks it, and the old
//    "...\Vantrell FTP Server" tree (the parent of `userSettingsPath`) is
//    deleted.
// 2. Renames "AutoDetectPASV" to "PassiveMode" (same number) in "Default"
//    and in every subkey of `settingsPath` named by an IP address.
void MigrateSettings(const std::string& settingsPath = kSettingsPath,
                     const std::string& userSettingsPath = kUserSettingsPath);
