// The console's preferences (the "UI" key below the settings path).
//
// The main window owns one CRegistryUISettings and uses it on its own thread
// only; the record has no lock. There is no screen in the server core: the
// screen size that the window defaults and the on-screen rule depend on is
// given by the owner (1024 x 768 until it says otherwise).
#pragma once

#include <cstdint>
#include <string>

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

    int32_t GetUseNewToolbar() const { return m_UseNewToolbar; }
    void SetUseNewToolbar(int32_t value) { m_UseNewToolbar = value; }
    int32_t GetHideAtStartup() const { return m_HideAtStartup; }
    void SetHideAtStartup(int32_t value) { m_HideAtStartup = value; }
    int32_t GetFirstUse() const { return m_FirstUse; }
    void SetFirstUse(int32_t value) { m_FirstUse = value; }
    int32_t GetOnscreenLogLength() const { return m_OnscreenLogLength; }
    void SetOnscreenLogLength(int32_t value) { m_OnscreenLogLength = value; }
    // Left, top, width and height of the main window.
    int32_t GetX() const { return m_x; }
    void SetX(int32_t value) { m_x = value; }
    int32_t GetY() const { return m_y; }
    void SetY(int32_t value) { m_y = value; }
    int32_t GetCx() const { return m_cx; }
    void SetCx(int32_t value) { m_cx = value; }
    int32_t GetCy() const { return m_cy; }
    void SetCy(int32_t value) { m_cy = value; }

protected:
    int32_t m_screenWidth;
    int32_t m_screenHeight;
    int32_t m_UseNewToolbar = 1;
    int32_t m_HideAtStartup = 0;
    int32_t m_FirstUse = 1;
    int32_t m_OnscreenLogLength = 2000;
    int32_t m_x = 0;
    int32_t m_y = 0;
    int32_t m_cx;
    int32_t m_cy;
};

class CRegistryUISettings : public CUISettings {
public:
    using CUISettings::CUISettings;
    CRegistryUISettings(const CUISettings& other) : CUISettings(other) {}
    void Save(const std::string& path) override;
    void Load(const std::string& path) override;
};
