// The controller's account operations: results, what they change and what
// they leave alone, and their lock around copy-change-store.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "accounts/AccountOperations.h"
#include "accounts/Profiles.h"

using namespace accounts;

namespace {

// Each test starts with two accounts. alice has password "secret", is not anonymous, allows at
// most 2 logins and has one directory, "/". guest is anonymous and has -1 as its login limit. The
// argument order of AddUser is name, password, anonymous, max logins, simple directories and
// disabled, as the first test's checks show.
class AccountOperations : public ::testing::Test {
protected:
    void SetUp() override {
        AddUser("alice", "secret", 0, 2, 0, 0, m_profiles);
        AddRoot("alice", "/", "/home/alice", 0x9F, m_profiles);
        AddUser("guest", "any", 1, -1, 1, 0, m_profiles);
    }
    UserProfile Get(const std::string& name) {
        UserProfile p;
        // EXPECT rather than ASSERT: a missing account records a failure, and the test carries on
        // with a default profile.
        EXPECT_EQ(GetUserInformation(name, p, m_profiles), 1) << name;
        return p;
    }
    CProfiles m_profiles;
};

}  // namespace

TEST_F(AccountOperations, AddUserReplacesTheAccountAndItsDirectories) {
    // The name matches the existing alice whatever its case, so the account count stays at two
    // while the stored spelling becomes ALICE.
    EXPECT_EQ(AddUser("ALICE", "new", 1, 5, 1, 1, m_profiles), 1);
    ASSERT_EQ(m_profiles.GetProfileList().size(), 2u);
    UserProfile p = Get("alice");
    EXPECT_EQ(p.GetName(), "ALICE");
    EXPECT_TRUE(p.GetRoots().empty()) << "the old directories are discarded";
    EXPECT_EQ(p.GetAnonymous(), 1);
    EXPECT_EQ(p.GetMaxLogins(), 5);
    EXPECT_EQ(p.GetSimpleDirectories(), 1);
    EXPECT_EQ(p.GetDisabled(), 1);
    EXPECT_TRUE(p.PasswordMatches("new"));
}

TEST_F(AccountOperations, DirectoriesNeedAnExistingAccount) {
    // Both directory calls return 0 for an account that does not exist.
    EXPECT_EQ(AddRoot("nobody", "x", "/x", 1, m_profiles), 0);
    EXPECT_EQ(DeleteRoot("nobody", "x", m_profiles), 0);
    EXPECT_EQ(m_profiles.GetProfileList().size(), 2u) << "a missing account is not created";

    // Directory names also match whatever their case, so the second call overwrites the first in
    // place at index 1, after the "/" root.
    EXPECT_EQ(AddRoot("Alice", "Data", "/srv/data", AllowDownload | 0x1000, m_profiles), 1);
    EXPECT_EQ(AddRoot("alice", "data", "/srv/other", AllowUpload, m_profiles), 1);
    UserProfile p = Get("alice");
    ASSERT_EQ(p.GetRoots().size(), 2u);
    EXPECT_EQ(p.GetRoots()[1].Path, "/srv/other") << "an equal name is replaced, not added";
    EXPECT_EQ(p.GetRoots()[1].Permissions, static_cast<uint32_t>(AllowUpload));

    // DeleteRoot reports 1 whenever the account exists, whether or not a directory was removed.
    EXPECT_EQ(DeleteRoot("alice", "nothing", m_profiles), 1) << "the account exists";
    EXPECT_EQ(DeleteRoot("alice", "DATA", m_profiles), 1);
    EXPECT_EQ(Get("alice").GetRoots().size(), 1u);
}

TEST_F(AccountOperations, ListInformationAndDelete) {
    std::vector<std::string> names{"kept"};
    // GetUserList appends to the vector rather than clearing it.
    EXPECT_EQ(GetUserList(names, m_profiles), 1);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "alice", "guest"})) << "appended, in list order";

    UserProfile out;
    EXPECT_EQ(GetUserInformation("nobody", out, m_profiles), 0);
    EXPECT_EQ(GetUserInformation("GUEST", out, m_profiles), 1);
    EXPECT_EQ(out.GetName(), "guest");

    // Deleting an account that does not exist still returns 1.
    EXPECT_EQ(DeleteUser("nobody", m_profiles), 1);
    EXPECT_EQ(DeleteUser("Guest", m_profiles), 1);
    EXPECT_FALSE(m_profiles.ProfileExists("guest"));
}

TEST_F(AccountOperations, ChangePasswordNeedsTheOldOne) {
    EXPECT_EQ(ChangePassword("alice", "wrong", "hacked", m_profiles), 0);
    EXPECT_TRUE(Get("alice").PasswordMatches("secret")) << "a refused change stores nothing";
    EXPECT_EQ(ChangePassword("nobody", "", "x", m_profiles), 0);
    EXPECT_FALSE(m_profiles.ProfileExists("nobody"));

    EXPECT_EQ(ChangePassword("ALICE", "secret", "fresh", m_profiles), 1);
    UserProfile out;
    EXPECT_FALSE(m_profiles.ValidatePassword("alice", "secret", out));
    EXPECT_TRUE(m_profiles.ValidatePassword("alice", "fresh", out));
    EXPECT_EQ(out.GetRoots().size(), 1u) << "the rest of the account is kept";

    // The old password of an anonymous account is not checked.
    EXPECT_EQ(ChangePassword("guest", "anything", "new", m_profiles), 1) << "an anonymous account takes any";
    EXPECT_TRUE(Get("guest").PasswordMatches("new"));
}

TEST_F(AccountOperations, RenameUser) {
    EXPECT_EQ(RenameUser("nobody", "x", m_profiles), 0);
    EXPECT_FALSE(m_profiles.ProfileExists("x"));

    EXPECT_EQ(RenameUser("alice", "ALICE", m_profiles), 1);
    ASSERT_EQ(m_profiles.GetProfileList().size(), 2u) << "a change of case keeps one account";
    EXPECT_EQ(Get("alice").GetName(), "ALICE");

    // Renaming onto a name already in use replaces that account. guest's settings are gone, and
    // alice's password, flags and directory now sit under the name guest.
    EXPECT_EQ(RenameUser("ALICE", "guest", m_profiles), 1);
    ASSERT_EQ(m_profiles.GetProfileList().size(), 1u) << "the account already using the name is replaced";
    UserProfile p = Get("guest");
    EXPECT_EQ(p.GetAnonymous(), 0);
    EXPECT_TRUE(p.PasswordMatches("secret"));
    EXPECT_EQ(p.GetRoots().size(), 1u);
    EXPECT_FALSE(m_profiles.ProfileExists("alice"));
}

TEST_F(AccountOperations, ConcurrentChangesAreNotLost) {
    // Each thread adds its own directories to the same account; without the
    // lock around fetch, change and store, one thread's store would drop
    // another's directories.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i)
                AddRoot("alice", "d" + std::to_string(t) + "_" + std::to_string(i), "/x", 1, m_profiles);
        });
    }
    for (auto& thread : threads) thread.join();
    // 801 directories: the "/" from SetUp plus 4 * 200 distinct names, none of which replaces
    // another.
    EXPECT_EQ(Get("alice").GetRoots().size(), 1u + kThreads * kPerThread);
}
