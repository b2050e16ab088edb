#include "core/UISettings.h"

#include "core/RegistryKey.h"

namespace {
int32_t AsInt(uint32_t value) { return static_cast<int32_t>(value); }
uint32_t AsDword(int32_t value) { return static_cast<uint32_t>(value); }
}  // namespace

CUISettings::CUISettings(int32_t screenWidth, int32_t screenHeight)
    : m_screenWidth(screenWidth), m_screenHeight(screenHeight), m_cx(screenWidth - 200), m_cy(screenHeight - 200) {}

void CUISettings::Save(const std::string&) {}
void CUISettings::Load(const std::string&) {}

void CUISettings::SetScreenSize(int32_t width, int32_t height) {
    m_screenWidth = width;
    m_screenHeight = height;
}

bool CUISettings::SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    const bool horizontal = right > 50 && right < m_screenWidth && left >= 0 && left < m_screenWidth;
    const bool vertical = bottom > 50 && bottom < m_screenHeight && top >= 0 && top < m_screenHeight;
    if (!horizontal || !vertical) return false;
    m_x = left;
    m_y = top;
    m_cx = right - left;
    m_cy = bottom - top;
    return true;
}

void CRegistryUISettings::Save(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    CRegistryKey key;
    if (!key.Open(root, subkey + "\\UI", CRegistryKey::kAllAccess)) return;
    key.WriteDword("UseNewToolbar", AsDword(m_UseNewToolbar));
    key.WriteDword("HideAtStartup", AsDword(m_HideAtStartup));
    key.WriteDword("FirstUse", AsDword(m_FirstUse));
    key.WriteDword("OnscreenLogLength", AsDword(m_OnscreenLogLength));
    key.WriteDword("x", AsDword(m_x));
    key.WriteDword("y", AsDword(m_y));
    key.WriteDword("cx", AsDword(m_cx));
    key.WriteDword("cy", AsDword(m_cy));
    key.Close();
}

void CRegistryUISettings::Load(const std::string& path) {
    std::string subkey;
    const platform::RegistryRoot root = CRegistryKey::SplitPath(path, subkey);
    CRegistryKey key;
    key.Open(root, subkey + "\\UI", CRegistryKey::kAllAccess);
    m_UseNewToolbar = AsInt(key.ReadDword("UseNewToolbar", 1));
    m_HideAtStartup = AsInt(key.ReadDword("HideAtStartup", 0));
    m_FirstUse = AsInt(key.ReadDword("FirstUse", 1));
    m_OnscreenLogLength = AsInt(key.ReadDword("OnscreenLogLength", 2000));
    m_x = AsInt(key.ReadDword("x", 0));
    m_y = AsInt(key.ReadDword("y", 0));
    m_cx = AsInt(key.ReadDword("cx", AsDword(m_screenWidth - 200)));
    m_cy = AsInt(key.ReadDword("cy", AsDword(m_screenHeight - 200)));
    key.Close();
}
