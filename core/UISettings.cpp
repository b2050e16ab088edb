/*
 * Binds every UI value of the settings table to a CUISettings member. The pointer-to-member list
 * is built from the same SettingsTable.inc macro as the members, so entry i of the table maps to
 * field i. The constructor fills defaults from the screen size. The registry form writes each
 * value as a DWORD under "<subkey>\UI" and reads it back with its default as fallback.
 */
#include "core/UISettings.h"

#include <vector>

#include "core/RegistryKey.h"

namespace {
// The bits are kept as they are: -1 and 0xFFFFFFFF map to each other.
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t AsDword(int32_t value) { return static_cast<uint32_t>(value); }
}  // namespace

// Reads and writes the record's key as the table describes it.
class CUISettingsStore {
public:
    // The member of each value, in table order.
    static const std::vector<int32_t CUISettings::*>& Fields() {
        static const std::vector<int32_t CUISettings::*> fields = {
#define VANTRELL_UI_VALUE(Name, ...) &CUISettings::m_##Name,
#include "core/SettingsTable.inc"
        };
        return fields;
    }
    static int32_t CUISettings::*FieldOf(const CSettingInfo& info) {
        // The index is the entry's offset within SettingsTable(Ui). `info` must be an element of
        // that array, and the table must list its entries in SettingsTable.inc order.
        return Fields()[static_cast<size_t>(&info - SettingsTable(SettingKey::Ui).data())];
    }
};

CUISettings::CUISettings(int32_t screenWidth, int32_t screenHeight)
    : m_screenWidth(screenWidth), m_screenHeight(screenHeight) {
    // Defaults may depend on the screen size, so they are computed from the values just stored.
    for (const CSettingInfo& info : SettingsTable(SettingKey::Ui))
        this->*CUISettingsStore::FieldOf(info) = SettingNumberDefault(info, screenWidth, screenHeight);
}

void CUISettings::Save(const std::string&) {}
void CUISettings::Load(const std::string&) {}

void CUISettings::SetScreenSize(int32_t width, int32_t height) {
    m_screenWidth = width;
    m_screenHeight = height;
}

bool CUISettings::SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    // On a 1024-wide screen, left 10 and right 900 pass. right 1024 fails because it must be below
    // the width, and right 40 fails because it is not above 50.
    const bool horizontal = right > 50 && right < m_screenWidth && left >= 0 && left < m_screenWidth;
    const bool vertical = bottom > 50 && bottom < m_screenHeight && top >= 0 && top < m_screenHeight;
    if (!horizontal || !vertical) return false;
    m_x = left;
    m_y = top;
    // The stored width is the difference of the edges: 900 − 10 = 890.
    m_cx = right - left;
    m_cy = bottom - top;
    return true;
}

void CRegistryUISettings::Save(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    CRegistryKey key;
    // When the key cannot be opened, nothing is written.
    if (!key.Open(root, subkey + "\\UI", CRegistryKey::kAllAccess)) return;
    for (const CSettingInfo* info : SettingsInSaveOrder(SettingKey::Ui))
        key.WriteDword(info->name, AsDword(this->*CUISettingsStore::FieldOf(*info)));
    key.Close();
}

void CRegistryUISettings::Load(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    CRegistryKey key;
    // Open's result is not checked here. Each read passes its default as the fallback.
    key.Open(root, subkey + "\\UI", CRegistryKey::kAllAccess);
    for (const CSettingInfo* info : SettingsInLoadOrder(SettingKey::Ui)) {
        // The fallback uses the current screen size, which is how SetScreenSize reaches the next
        // Load.
        const int32_t fallback = SettingNumberDefault(*info, m_screenWidth, m_screenHeight);
        this->*CUISettingsStore::FieldOf(*info) = AsInt(key.ReadDword(info->name, AsDword(fallback)));
    }
    key.Close();
}
