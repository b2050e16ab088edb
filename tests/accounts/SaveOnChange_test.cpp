// Saving as the lists change: when an account operation or an automatic block
// returns, the store on disk already holds the change (read back by a fresh
// list, as the next start would); a store that cannot be written is reported
// and loses nothing in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/AccountOperations.h"
#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/Profiles.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"

using namespace accounts;

namespace {

const int64_t kChangeTime = 1700000000;

class AccountsSavedOnChange : public ::testing::Test {
protected:
    void SetUp() override {
        m_profiles.SetStorePath(m_box.File("users.pro"));
        AddUser("alice", "secret", 0, 2, 0, 0, m_profiles);
        AddRoot("alice", "files", "/srv/files", AllowDownload, m_profiles);
        AddUser("guest", "any", 1, -1, 1, 0, m_profiles);
    }
    // The accounts as the next start would load them.
    std::unique_ptr<CProfiles> OnDisk() {
        auto loaded = std::make_unique<CProfiles>();
        EXPECT_EQ(loaded->ReadUsersFile(m_box.File("users.pro")), PROFILES_OK) << loaded->GetErrorText();
        return loaded;
    }

    CSandbox m_box;
    CProfiles m_profiles;
};

TEST_F(AccountsSavedOnChange, EveryOperationIsOnDiskWhenItReturns) {
    struct Case {
        const char* label;
        std::function<int(CProfiles&)> change;
        std::function<bool(const CProfiles&)> holds;
    } cases[] = {
        {"AddUser",
         [](CProfiles& p) { return AddUser("erin", "pw", 0, 4, 1, 0, p); },
         [](const CProfiles& p) {
             UserProfile erin;
             return p.ValidatePassword("erin", "pw", erin) && erin.GetMaxLogins() == 4;
         }},
        {"AddRoot",
         [](CProfiles& p) { return AddRoot("alice", "pub", "/srv/pub", AllowDownload | AllowUpload, p); },
         [](const CProfiles& p) {
             UserProfile alice;
             VirtualDirectory pub;
             return p.GetProfile("alice", alice) && alice.GetDirectory("pub", pub) && pub.Path == "/srv/pub";
         }},
        {"DeleteRoot",
         [](CProfiles& p) { return DeleteRoot("alice", "files", p); },
         [](const CProfiles& p) {
             UserProfile alice;
             VirtualDirectory files;
             return p.GetProfile("alice", alice) && !alice.GetDirectory("files", files);
         }},
        {"ChangePassword",
         [](CProfiles& p) { return ChangePassword("alice", "secret", "changed", p); },
         [](const CProfiles& p) {
             UserProfile alice;
             return p.ValidatePassword("alice", "changed", alice);
         }},
        {"RenameUser",
         [](CProfiles& p) { return RenameUser("alice", "carol", p); },
         [](const CProfiles& p) { return p.ProfileExists("carol") && !p.ProfileExists("alice"); }},
        {"DeleteUser",
         [](CProfiles& p) { return DeleteUser("guest", p); },
         [](const CProfiles& p) { return !p.ProfileExists("guest") && p.ProfileExists("erin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_FALSE(c.holds(*OnDisk())) << "the case must change something";
        EXPECT_EQ(c.change(m_profiles), 1);
        EXPECT_TRUE(c.holds(*OnDisk())) << "the file does not hold the change";
    }
}

// A store that cannot be written: the operation still answers as before and
// the change stays in memory, the failure is logged, and the next save that
// can write brings the file up to date with every change.
TEST_F(AccountsSavedOnChange, AnUnwritableStoreIsReportedAndTheChangesKept) {
    CLogCapture log({"Server"}, true);
    m_profiles.SetStorePath(m_box.File("gone/users.pro"));
    EXPECT_EQ(AddUser("erin", "pw", 0, -1, 0, 0, m_profiles), 1);
    EXPECT_TRUE(m_profiles.ProfileExists("erin"));
    EXPECT_TRUE(log.Has("ERROR", "Profile Save Error")) << log.Dump();
    EXPECT_TRUE(log.HasPrefix("ERROR", "Unable to open users file : ")) << log.Dump();

    std::filesystem::create_directory(m_box.File("gone"));
    EXPECT_EQ(ChangePassword("erin", "pw", "pw2", m_profiles), 1);
    CProfiles loaded;
    ASSERT_EQ(loaded.ReadUsersFile(m_box.File("gone/users.pro")), PROFILES_OK);
    UserProfile erin;
    EXPECT_TRUE(loaded.ValidatePassword("erin", "pw2", erin));
    EXPECT_TRUE(loaded.ProfileExists("alice") && loaded.ProfileExists("guest"));
}

// Changes from many threads at once (administrators, FTP sessions): each one
// is on disk when its operation returns, and the last file holds them all.
TEST_F(AccountsSavedOnChange, ConcurrentChangesAreEachOnDiskWhenAnswered) {
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string name = "user" + std::to_string(t) + "_" + std::to_string(i);
                AddUser(name, "pw", 0, -1, 0, 0, m_profiles);
                CProfiles loaded;
                if (loaded.ReadUsersFile(m_box.File("users.pro")) != PROFILES_OK || !loaded.ProfileExists(name))
                    ++missing;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missing.load(), 0);
    EXPECT_EQ(OnDisk()->GetProfileList().size(), 42u);
}

TEST(AccountsWithoutAStore, ChangeOnlyMemory) {
    CSandbox box;
    CProfiles profiles;
    EXPECT_EQ(AddUser("erin", "pw", 0, -1, 0, 0, profiles), 1);
    EXPECT_TRUE(std::filesystem::is_empty(box.Path()));
    EXPECT_TRUE(profiles.ProfileExists("erin"));
}

class BlocksSavedOnChange : public ::testing::Test {
protected:
    BlocksSavedOnChange() : m_tracker(&m_list) {
        m_tracker.SetAllowAutoBlocking(1);
        m_tracker.SetFailedAttempLimit(1);
        m_tracker.SetTimeBeforeReset(120);
        m_tracker.SetBlockTime(-1);
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        m_list.SetStorePath(m_box.File("blockList.xml"));
    }
    // Whether the list on disk, loaded as the next start would, refuses
    // `address`.
    bool BlockedOnDisk(const char* address) {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList loaded;
        EXPECT_TRUE(loaded.Load(m_box.File("blockList.xml"))) << loaded.GetErrorText();
        return !loaded.IsAllowed(CIPAddress(address));
    }

    CSandbox m_box;
    CIPBlockList m_list;
    CLoginFailureTracker m_tracker;
};

TEST_F(BlocksSavedOnChange, TheFailureThatBlocksReturnsWithTheBlockOnDisk) {
    const CIPAddress address("10.1.2.3");
    EXPECT_FALSE(m_tracker.RegisterLoginResult(address, false, kChangeTime));
    EXPECT_FALSE(std::filesystem::exists(m_box.File("blockList.xml"))) << "a failure below the limit changes nothing";
    EXPECT_TRUE(m_tracker.RegisterLoginResult(address, false, kChangeTime));
    EXPECT_TRUE(BlockedOnDisk("10.1.2.3"));
    EXPECT_FALSE(BlockedOnDisk("10.1.2.4"));
}

TEST_F(BlocksSavedOnChange, AllowListedModeSavesTheRemovedAddress) {
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        m_list.SetMode(false);
        m_list.AddAddress(CIPAddress("10.1.2.3"), CIPAddress(), 0);
        m_list.AddAddress(CIPAddress("10.1.2.4"), CIPAddress(), 0);
        ASSERT_TRUE(m_list.Save(m_box.File("blockList.xml")));
    }
    ASSERT_FALSE(BlockedOnDisk("10.1.2.3"));
    for (int i = 0; i < 2; ++i) m_tracker.RegisterLoginResult(CIPAddress("10.1.2.3"), false, kChangeTime);
    EXPECT_TRUE(BlockedOnDisk("10.1.2.3")) << "no longer among the allowed addresses";
    EXPECT_FALSE(BlockedOnDisk("10.1.2.4"));
}

// Many addresses blocked at the same moment, from as many connection
// threads: every one is on disk when its failure returns.
TEST_F(BlocksSavedOnChange, ABurstOfBlocksIsEachOnDiskWhenAnswered) {
    m_tracker.SetFailedAttempLimit(0);
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const std::string address = "10.9." + std::to_string(t) + "." + std::to_string(i);
                // Two connections of one address may both see it blocked;
                // each must find it on disk.
                for (int again = 0; again < 2; ++again) {
                    if (!m_tracker.RegisterLoginResult(CIPAddress(address), false, kChangeTime) ||
                        !BlockedOnDisk(address.c_str()))
                        ++missing;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(missing.load(), 0);
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    CIPBlockList loaded;
    ASSERT_TRUE(loaded.Load(m_box.File("blockList.xml")));
    EXPECT_EQ(loaded.GetEntries().size(), 64u);
}

}  // namespace
