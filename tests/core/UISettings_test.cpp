// Console preferences: defaults from the screen size, the stored form, and
// the rule that keeps an off-screen window position out of the store.
#include <gtest/gtest.h>

#include "core/Settings.h"
#include "core/UISettings.h"
#include "platform/RegistryStore.h"
#include "support/Sandbox.h"

TEST(UISettings, DefaultsFollowTheScreenAndSurviveTheStore) {
    CSandbox box;
    // VANTRELL_HOME names the sandbox folder while Load and Save run, so the values read and
    // written belong to this run alone.
    CScopedEnv home("VANTRELL_HOME", box.Path());
    CRegistryUISettings ui(1920, 1080);
    ui.Load(kSettingsPath);
    EXPECT_EQ(ui.GetUseNewToolbar(), 1);
    EXPECT_EQ(ui.GetHideAtStartup(), 0);
    EXPECT_EQ(ui.GetFirstUse(), 1);
    EXPECT_EQ(ui.GetOnscreenLogLength(), 2000);
    EXPECT_EQ(ui.GetX(), 0);
    EXPECT_EQ(ui.GetY(), 0);
    // With nothing stored, a 1920 by 1080 screen gives a window at 0,0 that is 200 smaller each
    // way: 1920 - 200 = 1720 wide and 1080 - 200 = 880 high.
    EXPECT_EQ(ui.GetCx(), 1720);
    EXPECT_EQ(ui.GetCy(), 880);

    ui.SetUseNewToolbar(0);
    ui.SetHideAtStartup(1);
    ui.SetFirstUse(0);
    ui.SetOnscreenLogLength(500);
    // The arguments are left, top, right and bottom; the width 900 - 100 = 800 and the height 650
    // - 50 = 600 are what come back after the reload.
    ASSERT_TRUE(ui.SetWindowRect(100, 50, 900, 650));
    ui.Save(kSettingsPath);

    // Every value checked below differs from the defaults read above, so each match can only come
    // from what Save wrote.
    CRegistryUISettings back;
    back.Load(kSettingsPath);
    EXPECT_EQ(back.GetUseNewToolbar(), 0);
    EXPECT_EQ(back.GetHideAtStartup(), 1);
    EXPECT_EQ(back.GetFirstUse(), 0);
    EXPECT_EQ(back.GetOnscreenLogLength(), 500);
    EXPECT_EQ(back.GetX(), 100);
    EXPECT_EQ(back.GetY(), 50);
    EXPECT_EQ(back.GetCx(), 800) << "stored as width";
    EXPECT_EQ(back.GetCy(), 600) << "stored as height";
    // Reads the raw cx value under the LocalMachine root to show it holds the width, 800, and not
    // the right edge, 900.
    auto stored = platform::CRegistryStore(platform::RegistryRoot::LocalMachine)
                      .GetValue("Software\\Vantrell FTP Server\\Vantrell FTP Server\\UI", "cx");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dword, 800u);
}

// On the 1024 by 768 screen, a left or top is taken from 0 up to below the screen size, and a
// right or bottom above 50 and below the screen size; {0, 0, 51, 51} is taken while {0, 0, 50,
// 400} is not.
TEST(UISettings, OnlyAnOnScreenRectangleIsTaken) {
    const struct {
        int left, top, right, bottom;
        bool taken;
    } cases[] = {
        {0, 0, 51, 51, true},
        {10, 10, 1023, 767, true},
        {0, 0, 50, 400, false},      // right edge must exceed 50
        {0, 0, 1024, 400, false},    // right edge must be below the width
        {-1, 0, 400, 400, false},    // left edge from 0
        {1024, 0, 400, 400, false},  // left edge below the width
        {0, 0, 400, 50, false},
        {0, 0, 400, 768, false},
        {0, -5, 400, 400, false},
        {0, 768, 400, 400, false},
    };
    // Each case starts from a fresh object seeded with 1 to 4, so a refused rectangle can be seen
    // to leave all four values as they were.
    for (const auto& c : cases) {
        CUISettings ui(1024, 768);
        ui.SetX(1);
        ui.SetY(2);
        ui.SetCx(3);
        ui.SetCy(4);
        EXPECT_EQ(ui.SetWindowRect(c.left, c.top, c.right, c.bottom), c.taken)
            << c.left << "," << c.top << "," << c.right << "," << c.bottom;
        if (c.taken) {
            EXPECT_EQ(ui.GetX(), c.left);
            // For a taken rectangle only x and the height are checked; in the second case the
            // height is 767 - 10 = 757.
            EXPECT_EQ(ui.GetCy(), c.bottom - c.top);
        } else {
            EXPECT_EQ(ui.GetX(), 1);
            EXPECT_EQ(ui.GetY(), 2);
            EXPECT_EQ(ui.GetCx(), 3);
            EXPECT_EQ(ui.GetCy(), 4) << "left as it was";
        }
    }
}
