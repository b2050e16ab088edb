/*
 * Runs the start-up conversions of stored settings in a fixed order: first a one-time move from
 * the per-user store to the settings path, then a rename of one passive-mode value. The move saves
 * console and server settings through their own classes. It then walks the old tree with
 * CopyMissing to carry over any value the new place lacks, and finally deletes the old tree one
 * level above the user subkey. The rename opens "Default" and each address-named subkey with a
 * separate CRegistryKey.
 */
#include "core/SettingsMigration.h"

#include <arpa/inet.h>

#include <vector>

#include "core/RegistryKey.h"
#include "core/UISettings.h"
#include "platform/Log.h"
#include "platform/RegistryStore.h"

namespace {

// An empty first part yields the second alone, so JoinKey("", "A") is "A", not "\A"; building a
// path from nothing relies on this.
std::string JoinKey(const std::string& a, const std::string& b) { return a.empty() ? b : a + "\\" + b; }

// Copies every value below `fromKey` of `from` that `toKey` of `to` lacks.
// The known settings were moved value by value already; this keeps what they
// do not cover (per-interface keys, "UserSpecifiedInterfaces", ...).
void CopyMissing(const platform::CRegistryData& from, const std::string& fromKey, platform::CRegistryStore& to,
                 const std::string& toKey) {
    // The target is read once here, and the loop below only tests value names against this read.
    const platform::CRegistryData target = to.Snapshot();
    std::vector<platform::RegChange> changes;
    if (const auto* key = from.FindKey(platform::SplitKeyPath(fromKey))) {
        for (const auto& value : key->values)
            if (!target.GetValue(platform::SplitKeyPath(toKey), value.name)) changes.push_back({value.name, value.value});
    }
    // The call is also made with an empty list when the target key is absent, so a source key with
    // nothing to copy still reaches ApplyChanges for its path.
    if (!changes.empty() || !target.KeyExists(platform::SplitKeyPath(toKey))) to.ApplyChanges(toKey, changes);
    // Recurses depth-first, pairing each child name below both paths so the tree keeps its shape.
    for (const auto& child : from.Subkeys(platform::SplitKeyPath(fromKey)))
        CopyMissing(from, JoinKey(fromKey, child), to, JoinKey(toKey, child));
}

void MoveFromUserStore(const std::string& settingsPath, const std::string& userSettingsPath) {
    CRegistryKey probe;
    // Does nothing when the new place already has a "Settings" key or there is no old place, so
    // after one move every later start skips this.
    if (probe.KeyExists(settingsPath + "\\Settings") || !probe.KeyExists(userSettingsPath)) return;

    VLOG_SYSTEM("Server", "Moving settings from " << userSettingsPath << " to " << settingsPath);
    // Known settings go through their own Load and Save first; CopyMissing afterwards only adds
    // values these did not write.
    CRegistryUISettings ui;
    ui.Load(userSettingsPath);
    ui.Save(settingsPath);
    CRegistrySettings settings;
    settings.Load(userSettingsPath);
    settings.Save(settingsPath);

    std::string userSubkey, machineSubkey;
    // SplitPath separates each path into the root used to open a store and the subkey below it.
    const auto userRoot = CRegistryKey::SplitPath(userSettingsPath, userSubkey);
    const auto machineRoot = CRegistryKey::SplitPath(settingsPath, machineSubkey);
    platform::CRegistryStore userStore(userRoot);
    platform::CRegistryStore machineStore(machineRoot);
    CopyMissing(userStore.Snapshot(), userSubkey, machineStore, machineSubkey);

    // The old tree goes as a whole: "Software\Vantrell FTP Server".
    auto pieces = platform::SplitKeyPath(userSubkey);
    // Drops the last piece so the deleted tree is the parent of the user subkey, e.g. "A\B\C"
    // becomes "A\B"; a one-piece subkey is kept, so that key itself is deleted.
    if (pieces.size() > 1) pieces.pop_back();
    std::string oldTree;
    for (const auto& piece : pieces) oldTree = JoinKey(oldTree, piece);
    // A failed delete only logs; the next start still skips the move because "Settings" now
    // exists.
    if (!userStore.DeleteTree(oldTree))
        VLOG_WARN("Server", "Unable to delete the old settings below " << userStore.File());
}

void RenameAutoDetectPASV(const std::string& settingsPath) {
    std::vector<std::string> names;
    {
        // Opened in its own block so the root key is closed before the subkeys are opened one by
        // one.
        CRegistryKey root;
        if (!root.Open(settingsPath)) return;
        root.EnumerateSubkeys(names);
    }
    std::vector<std::string> visit;
    // Only subkeys whose names read as IP addresses count as interface keys; others are left
    // alone.
    for (const auto& name : names)
        if (CIPAddress::IsAddressText(name)) visit.push_back(name);
    // "Default" is visited last even if it is not listed; the ValueExists test below skips it when
    // it lacks the old value.
    visit.push_back("Default");

    for (const auto& name : visit) {
        const std::string path = settingsPath + "\\" + name;
        CRegistryKey key;
        // Keys without the old value are skipped, so a key already renamed is not touched again.
        if (!key.ValueExists(path, "AutoDetectPASV") || !key.Open(path)) continue;
        // The number is carried over as it is; 0 is the fallback ReadDword is given.
        const uint32_t mode = key.ReadDword("AutoDetectPASV", 0);
        key.DeleteValue("AutoDetectPASV");
        key.WriteDword("PassiveMode", mode);
        key.Close();
    }
}

}  // namespace

// The move runs first, so the rename also covers interface keys just copied from the old place.
void MigrateSettings(const std::string& settingsPath, const std::string& userSettingsPath) {
    MoveFromUserStore(settingsPath, userSettingsPath);
    RenameAutoDetectPASV(settingsPath);
}
