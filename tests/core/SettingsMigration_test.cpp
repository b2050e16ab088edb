// Start-up migration: settings moved from the per-user store, and the old
// passive-mode value renamed.
#include <gtest/gtest.h>

#include "core/SettingsMigration.h"
#include "platform/RegistryStore.h"
#include "support/Sandbox.h"

using platform::CRegistryStore;
using platform::RegistryRoot;
using platform::RegValue;

namespace {

// The same product path is used in both the per-user and the per-machine store.
const std::string kProductKey = "Software\\Vantrell FTP Server\\Vantrell FTP Server";

// The stores are declared after the environment overrides, so both are built once VANTRELL_HOME
// and XDG_CONFIG_HOME point into the sandbox.
class MigrationTest : public ::testing::Test {
protected:
    MigrationTest() : m_home("VANTRELL_HOME", m_box.Path()), m_xdg("XDG_CONFIG_HOME", m_box.File("xdg")) {}
    CSandbox m_box;
    CScopedEnv m_home;
    CScopedEnv m_xdg;
    CRegistryStore m_machine{RegistryRoot::LocalMachine};
    CRegistryStore m_user{RegistryRoot::CurrentUser};
};

}  // namespace

// The Settings, Default, UI and address keys are copied from the user store to the machine store.
// The user tree under the vendor key is then deleted, while the unrelated program key is left
// alone.
TEST_F(MigrationTest, UserSettingsMoveToTheMachineStore) {
    ASSERT_TRUE(m_user.ApplyChanges(kProductKey + "\\Settings", {{"Timeout", RegValue::Dword(30000)},
                                                           {"WelcomeMsg", RegValue::String("220 Old\r\n")},
                                                           {"UserSpecifiedInterfaces", RegValue::String("10.1.1.1\n")}}));
    ASSERT_TRUE(m_user.ApplyChanges(kProductKey + "\\Default", {{"ListenPort", RegValue::Dword(2121)}}));
    ASSERT_TRUE(m_user.ApplyChanges(kProductKey + "\\UI", {{"x", RegValue::Dword(40)}, {"cx", RegValue::Dword(640)}}));
    ASSERT_TRUE(m_user.ApplyChanges(kProductKey + "\\10.1.1.1", {{"ListenPort", RegValue::Dword(990)},
                                                           {"AutoDetectPASV", RegValue::Dword(1)}}));
    ASSERT_TRUE(m_user.ApplyChanges("Software\\Other Program", {{"Keep", RegValue::Dword(1)}}));

    MigrateSettings();

    // The whole vendor key, one level above kProductKey, is gone, not just the product key.
    EXPECT_FALSE(m_user.KeyExists("Software\\Vantrell FTP Server")) << "the old tree is deleted";
    EXPECT_TRUE(m_user.GetValue("Software\\Other Program", "Keep")) << "nothing else is touched";
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Settings", "Timeout")->dword, 30000u);
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Settings", "WelcomeMsg")->data, "220 Old\r\n");
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Settings", "SOAPPort")->dword, 10000u) << "absent values move as defaults";
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Default", "ListenPort")->dword, 2121u);
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\UI", "x")->dword, 40u);
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\UI", "cx")->dword, 640u);
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Settings", "UserSpecifiedInterfaces")->data, "10.1.1.1\n")
        << "the hand-added interfaces come along";
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\10.1.1.1", "ListenPort")->dword, 990u);
    // While moving, AutoDetectPASV in the address key is renamed PassiveMode and keeps its value
    // 1.
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\10.1.1.1", "PassiveMode")->dword, 1u);
    EXPECT_FALSE(m_machine.GetValue(kProductKey + "\\10.1.1.1", "AutoDetectPASV"));
}

// When the machine store already holds settings, nothing is copied. The user store is not deleted
// either.
TEST_F(MigrationTest, ExistingMachineSettingsAreNotReplaced) {
    ASSERT_TRUE(m_machine.ApplyChanges(kProductKey + "\\Settings", {{"Timeout", RegValue::Dword(1)}}));
    ASSERT_TRUE(m_user.ApplyChanges(kProductKey + "\\Settings", {{"Timeout", RegValue::Dword(2)}}));
    MigrateSettings();
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Settings", "Timeout")->dword, 1u);
    EXPECT_EQ(m_user.GetValue(kProductKey + "\\Settings", "Timeout")->dword, 2u) << "left alone";
}

TEST_F(MigrationTest, AutoDetectPASVBecomesPassiveModeInAddressKeysAndDefault) {
    const struct {
        const char* key;
        uint32_t stored;
        bool renamed;
    } cases[] = {
        {"Default", 1, true},
        {"192.168.0.10", 0, true},
        {"fe80::1", 2, true},
        {"UI", 1, false},
        {"ftp.example.com", 1, false},
        {"300.1.1.1", 1, false},
    };
    for (const auto& c : cases)
        ASSERT_TRUE(m_machine.ApplyChanges(kProductKey + "\\" + c.key, {{"AutoDetectPASV", RegValue::Dword(c.stored)},
                                                                  {"ListenPort", RegValue::Dword(21)}}));
    MigrateSettings();
    for (const auto& c : cases) {
        const std::string key = kProductKey + "\\" + c.key;
        // !GetValue is true when the old value is gone, which should match renamed.
        EXPECT_EQ(!m_machine.GetValue(key, "AutoDetectPASV"), c.renamed) << c.key;
        if (c.renamed) {
            ASSERT_TRUE(m_machine.GetValue(key, "PassiveMode")) << c.key;
            EXPECT_EQ(m_machine.GetValue(key, "PassiveMode")->dword, c.stored) << c.key;
        }
        // Other values in every key, renamed or not, stay as they were.
        EXPECT_EQ(m_machine.GetValue(key, "ListenPort")->dword, 21u) << c.key;
    }
    // A second run finds no AutoDetectPASV left in the renamed keys and leaves PassiveMode as it
    // is.
    MigrateSettings();
    EXPECT_EQ(m_machine.GetValue(kProductKey + "\\Default", "PassiveMode")->dword, 1u) << "a second run changes nothing";
}
