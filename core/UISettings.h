// The console's preferences (the "UI" key below the settings path).
//
// The main window owns one CRegistryUISettings and uses it on its own thread
// only; the record has no lock. There is no screen in the server core: the
// screen size that the window defaults and the on-screen rule depend on is
// given by the owner (1024 x 768 until it says otherwise).
#pragma once

#include <cstdint>
#include <string>

#include "core/SettingsTable.h"

class CUISettings {
public:
    static constexpr int32_t kDefaultScreenWidth = 1024;
    static constexpr int32_t kDefaultScreenHeight = 768;

    explicit CUISettings(int32_t screenWidth = kDefaultScreenWidth, int32_t screenHeight = kDefaultScreenHeight);
    virtual ~CUISettings() = default;
    CUISettings(const CUISettings&) = default;
    CUISettings& operator=(const CUISettings&) = default;

    // Write the record below the settings path / read it. Nothing here; the
    // settings-store form implements them.
    virtual void Save(const std::string& path);
    virtual void Load(const std::string& path);

    // The screen the window lives on. Changes the defaults of cx and cy (the
    // screen size less 200) used by the next Load, not the values held.
    void SetScreenSize(int32_t width, int32_t height);
    int32_t GetScreenWidth() const { return m_screenWidth; }
    int32_t GetScreenHeight() const { return m_screenHeight; }

    // Takes the window rectangle (edges) as x, y, cx, cy when it lies on the
    // screen: right edge above 50 and below the screen width, left edge from
    // 0 to below the screen width, likewise bottom, top and the height.
    // Otherwise the stored position stays as it was. Returns whether taken.
    bool SetWindowRect(int32_t left, int32_t top, int32_t right, int32_t bottom);

    // One getter and one setter per stored value (core/SettingsTable.inc):
    // GetUseNewToolbar, GetHideAtStartup, GetFirstUse, GetOnscreenLogLength,
    // and the main window's left, top, width and height as GetX, GetY, GetCx
    // and GetCy.
#define VANTRELL_UI_VALUE(Name, Accessor, ...)                 \
    int32_t Get##Accessor() const { return m_##Name; }         \
    void Set##Accessor(int32_t value) { m_##Name = value; }
#include "core/SettingsTable.inc"

protected:
    int32_t m_screenWidth;
    int32_t m_screenHeight;
    // The stored values, named m_ and the value's name; set by the
    // constructor from their defaults.
#define VANTRELL_UI_VALUE(Name, ...) int32_t m_##Name;
#include "core/SettingsTable.inc"

    friend class CUISettingsStore;
};

class CRegistryUISettings : public CUISettings {
public:
    using CUISettings::CUISettings;
    CRegistryUISettings(const CUISettings& other) : CUISettings(other) {}
    void Save(const std::string& path) override;
    void Load(const std::string& path) override;
};
