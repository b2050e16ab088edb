// System accounts: database lookups, PAM against a real throwaway account,
// and the per-thread file identity seen by the kernel.
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "platform/SystemAccounts.h"
#include "support/Sandbox.h"
#include "support/ThrowawayAccount.h"

using namespace platform;

namespace {

// An id no database on a test machine names.
constexpr uid_t kUnnamedId = 3999999u;

// 0 when the file was created, else the errno value.
int CreateFile(const std::string& path) {
    // O_EXCL makes the call fail with EEXIST when the name already exists, so a 0 result proves
    // this call created the file under the calling thread's current file identity; O_CLOEXEC keeps
    // the descriptor out of any program started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // errno is read straight after the failed open, before close or any other call can overwrite
    // it.
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

// The kernel keeps supplementary groups sorted; their order carries nothing.
::testing::AssertionResult SameIdentity(SystemIdentity a, SystemIdentity b) {
    // Both identities arrive by value, so sorting here leaves the caller's copies untouched;
    // afterwards groups {27, 0} and {0, 27} compare equal.
    std::sort(a.groups.begin(), a.groups.end());
    std::sort(b.groups.begin(), b.groups.end());
    if (a == b) return ::testing::AssertionSuccess();
    // On a mismatch, both sides are printed as uid, gid and sorted groups, so the failure message
    // shows which part differs.
    auto text = [](const SystemIdentity& id) {
        std::string t = "uid " + std::to_string(id.uid) + " gid " + std::to_string(id.gid) + " groups";
        for (gid_t g : id.groups) t += " " + std::to_string(g);
        return t;
    };
    return ::testing::AssertionFailure() << text(a) << " differs from " << text(b);
}

// The do/while(0) wrapper makes the macro a single statement that takes a trailing semicolon;
// GTEST_SKIP returns from the test body, so nothing after the macro runs when no throwaway account
// can be made.
#define SKIP_WITHOUT_ACCOUNTS()                                                      \
    do {                                                                             \
        std::string why = CThrowawayAccount::WhyUnavailable();                       \
        if (!why.empty()) GTEST_SKIP() << "system account test skipped: " << why;    \
    } while (0)

}  // namespace

TEST(SystemAccounts, DatabaseLookups) {
    SystemAccount root;
    ASSERT_TRUE(FindSystemAccount("root", root));
    EXPECT_EQ(root.uid, 0u);
    EXPECT_EQ(root.gid, 0u);
    EXPECT_EQ(root.name, "root");
    EXPECT_FALSE(root.homeDirectory.empty());

    SystemAccount none;
    EXPECT_FALSE(FindSystemAccount("vt-no-such-account", none));
    EXPECT_FALSE(FindSystemAccount("", none));
    // The six-byte string is "root", a NUL and "x"; a lookup that handed only the C string to the
    // database would see "root", so the whole length has to take part in the match.
    EXPECT_FALSE(FindSystemAccount(std::string("root\0x", 6), none)) << "an embedded NUL must not match \"root\"";

    // The second argument is the primary group; it must come first and be counted once, even when
    // the database also lists that group for the account.
    std::vector<gid_t> groups = GetAccountGroups("root", 0);
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front(), 0u) << "the primary group comes first";
    EXPECT_EQ(std::count(groups.begin(), groups.end(), 0u), 1) << "each group once";

    std::string name;
    EXPECT_TRUE(UserNameFromId(0, name));
    EXPECT_EQ(name, "root");
    EXPECT_TRUE(GroupNameFromId(0, name));
    EXPECT_EQ(name, "root");
    // On failure the output is still filled, with the id's decimal digits, so a caller can print
    // it without a fallback of its own.
    EXPECT_FALSE(UserNameFromId(kUnnamedId, name));
    EXPECT_EQ(name, "3999999") << "an id without a name reads as its number";
    EXPECT_FALSE(GroupNameFromId(kUnnamedId, name));
    EXPECT_EQ(name, "3999999");
}

TEST(SystemAccounts, PamServiceMustBeConfigured) {
    std::string why;
    // The reason names the per-service configuration file that was looked for under /etc/pam.d.
    EXPECT_FALSE(CheckPamService("vantrell-no-such-service", why));
    EXPECT_NE(why.find("/etc/pam.d/vantrell-no-such-service"), std::string::npos) << why;
    EXPECT_FALSE(CheckPamService("../passwd", why)) << "a service name is not a path";
    EXPECT_FALSE(CheckPamService("", why));

    // With root and a usable throwaway-account setup, both the service and the identity switch
    // must be available; as root without that setup nothing is asserted; without root the switch
    // must be refused with a reason.
    if (::geteuid() == 0 && CThrowawayAccount::WhyUnavailable().empty()) {
        EXPECT_TRUE(CheckPamService("vantrell", why)) << why;
        EXPECT_TRUE(CanSwitchFileIdentity(why)) << why;
    } else if (::geteuid() != 0) {
        EXPECT_FALSE(CanSwitchFileIdentity(why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(SystemAccounts, PamValidatesNameAndPassword) {
    SKIP_WITHOUT_ACCOUNTS();
    CThrowawayAccount account;
    ASSERT_TRUE(account.Created()) << account.Problem();

    struct Case {
        const char* what;
        std::string user;
        std::string password;
        bool valid;
    };
    // Every invalid case expects a non-success PAM code, a non-empty reason and an empty account
    // name, so a refusal never hands back an account name.
    const Case cases[] = {
        {"right password", account.Name(), account.Password(), true},
        {"wrong password", account.Name(), account.Password() + "x", false},
        {"password prefix", account.Name(), account.Password().substr(0, 5), false},
        {"empty password", account.Name(), "", false},
        {"unknown user", account.Name() + "zz", account.Password(), false},
        {"empty user", "", account.Password(), false},
        {"another account's name", "root", account.Password(), false},
    };
    for (const auto& c : cases) {
        // The last argument is the remote host; the call below omits it, so the function has a
        // default for that parameter.
        PamResult result = AuthenticateSystemAccount("vantrell", c.user, c.password, "127.0.0.1");
        EXPECT_EQ(result.valid, c.valid) << c.what << ": " << result.reason;
        if (c.valid) {
            EXPECT_EQ(result.pamCode, PAM_SUCCESS) << c.what;
            EXPECT_EQ(result.accountName, account.Name()) << c.what;
        } else {
            EXPECT_NE(result.pamCode, PAM_SUCCESS) << c.what;
            EXPECT_FALSE(result.reason.empty()) << c.what;
            EXPECT_TRUE(result.accountName.empty()) << c.what;
        }
    }
    // A plain wrong password must give PAM_AUTH_ERR specifically, not just any failure code.
    EXPECT_EQ(AuthenticateSystemAccount("vantrell", account.Name(), "wrong").pamCode, PAM_AUTH_ERR);

    // The account checks run after the password check: a password that must
    // be changed first, or an expired account, is refused even when right.
    ASSERT_EQ(RunProgram({"chage", "-d", "0", account.Name()}), 0);
    // After "chage -d 0" the last password change is day 0, which marks the password as one that
    // must be changed, so the account stage refuses with PAM_NEW_AUTHTOK_REQD although the
    // password is right.
    PamResult mustChange = AuthenticateSystemAccount("vantrell", account.Name(), account.Password());
    EXPECT_FALSE(mustChange.valid);
    EXPECT_EQ(mustChange.pamCode, PAM_NEW_AUTHTOK_REQD) << mustChange.reason;

    // "-d -1" clears that requirement again and "-E 0" sets the expiry to day 0, so account expiry
    // is the only reason left to refuse.
    ASSERT_EQ(RunProgram({"chage", "-d", "-1", "-E", "0", account.Name()}), 0);
    PamResult expired = AuthenticateSystemAccount("vantrell", account.Name(), account.Password());
    EXPECT_FALSE(expired.valid) << "an expired account";
}

TEST(SystemAccounts, FileIdentityIsPerThread) {
    SKIP_WITHOUT_ACCOUNTS();
    CThrowawayAccount account;
    ASSERT_TRUE(account.Created()) << account.Problem();

    SystemIdentity identity;
    ASSERT_TRUE(GetAccountIdentity(account.Name(), identity));
    EXPECT_EQ(identity.uid, account.Uid());
    EXPECT_EQ(identity.gid, account.Gid());
    ASSERT_FALSE(identity.groups.empty());
    EXPECT_EQ(identity.groups.front(), account.Gid());
    // The supplementary group must be in the list, since the team folder below is reachable only
    // through it.
    EXPECT_NE(std::find(identity.groups.begin(), identity.groups.end(), account.GroupId()), identity.groups.end());

    // shared: anyone may write; rootonly: only root; team: root and the
    // account's supplementary group.
    CSandbox box;
    // The sandbox folder itself must be searchable by the account, or every create inside it would
    // fail with EACCES whatever the subfolder modes.
    ASSERT_EQ(::chmod(box.Path().c_str(), 0755), 0);
    const std::string shared = box.File("shared"), rootOnly = box.File("rootonly"), team = box.File("team");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir applies the process umask, which can strip the world-write bit from 0777, so the mode
    // is set again explicitly.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(team.c_str(), 0770), 0);
    // The group owner is the account's supplementary group rather than its primary one, so a
    // successful create here proves supplementary groups are in effect.
    ASSERT_EQ(::chown(team.c_str(), 0, account.GroupId()), 0);
    ASSERT_EQ(::chmod(team.c_str(), 0770), 0);

    struct Seen {
        bool active = false;
        SystemIdentity during, after;
        // -1 marks a result never recorded, distinct from 0 (created) and from any errno value.
        int shared = -1, rootOnly = -1, team = -1, rootOnlyAfter = -1;
    } seen;
    // Two handshakes order the threads: the worker announces its switch before the main thread
    // creates files, and waits for those files before creating its own, so the main thread acts
    // while the worker is switched.
    std::promise<void> switched, rootWrote;
    std::future<void> rootWroteFuture = rootWrote.get_future();
    std::thread worker([&] {
        {
            // The guard switches this thread's file identity for its scope and reverts it when
            // destroyed at the closing brace, before seen.after is read.
            CThreadFileIdentity guard(identity);
            seen.active = guard.IsActive();
            seen.during = GetThreadFileIdentity();
            switched.set_value();
            // The wait is bounded so a failure on the main thread cannot hang the worker; its
            // outcome is ignored.
            rootWroteFuture.wait_for(std::chrono::seconds(10));
            seen.shared = CreateFile(shared + "/by-account");
            seen.rootOnly = CreateFile(rootOnly + "/by-account");
            seen.team = CreateFile(team + "/by-account");
        }
        seen.after = GetThreadFileIdentity();
        seen.rootOnlyAfter = CreateFile(rootOnly + "/after-revert");
    });

    std::future<void> switchedFuture = switched.get_future();
    // The result is kept rather than asserted here, because returning with the worker still
    // joinable would make std::thread's destructor call std::terminate.
    bool workerSwitched = switchedFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // While the worker runs as the account, this thread is still root.
    SystemIdentity mine = GetThreadFileIdentity();
    int rootShared = CreateFile(shared + "/by-root");
    int rootRootOnly = CreateFile(rootOnly + "/by-root");
    // Releases the worker; it must come before join, or join would sit out the worker's ten-second
    // wait.
    rootWrote.set_value();
    worker.join();
    ASSERT_TRUE(workerSwitched);

    EXPECT_TRUE(seen.active);
    EXPECT_TRUE(SameIdentity(seen.during, identity));
    EXPECT_TRUE(SameIdentity(mine, ServerIdentity())) << "another thread's switch must not reach this one";
    EXPECT_EQ(rootShared, 0);
    EXPECT_EQ(rootRootOnly, 0);
    // Root owns this file, so the main thread's creates used its own identity while the worker was
    // switched.
    EXPECT_EQ(StatOf(shared + "/by-root").st_uid, 0u);

    EXPECT_EQ(seen.shared, 0);
    EXPECT_EQ(StatOf(shared + "/by-account").st_uid, account.Uid());
    EXPECT_EQ(StatOf(shared + "/by-account").st_gid, account.Gid());
    EXPECT_EQ(seen.rootOnly, EACCES) << "root's override of permission bits is gone while switched";
    EXPECT_EQ(seen.team, 0) << "the supplementary group grants access";

    EXPECT_TRUE(SameIdentity(seen.after, ServerIdentity()));
    EXPECT_EQ(seen.rootOnlyAfter, 0);
    EXPECT_EQ(StatOf(rootOnly + "/after-revert").st_uid, 0u);
}

TEST(SystemAccounts, FailedSwitchLeavesTheServerIdentity) {
    // The kernel ignores an fsgid of -1; the switch must notice and undo the
    // groups it had already set.
    SystemIdentity bogus;
    bogus.uid = 65534;
    bogus.gid = static_cast<gid_t>(-1);
    bogus.groups = {65534};
    // Starts as true so the expectation below passes only if the call itself reports false.
    bool switched = true;
    int error = 0;
    SystemIdentity after;
    // The switch runs on its own thread and the identity is read back on that same thread, because
    // the file identity is per thread and the test's main thread must stay untouched.
    std::thread worker([&] {
        switched = SwitchThreadFileIdentity(bogus, error);
        after = GetThreadFileIdentity();
    });
    worker.join();
    EXPECT_FALSE(switched);
    EXPECT_NE(error, 0);
    // The whole identity, groups included, is compared, so any group left over from the partial
    // switch fails here.
    EXPECT_TRUE(SameIdentity(after, ServerIdentity()));
}

// UID_MIN as the account tools read it from the policy file; 1000 when the
// file or a usable value is missing.
TEST(SystemAccounts, UidMinComesFromTheLoginDefinitions) {
    CSandbox sandbox;
    struct Case {
        const char* what;
        const char* content;  // null: no file
        uid_t expected;
    } cases[] = {
        {"no file", nullptr, 1000},
        {"Debian's layout", "# comment\nMAIL_DIR /var/mail\nUID_MIN\t\t\t 1000\nUID_MAX 60000\n", 1000},
        {"a site's own", "UID_MIN 500\n", 500},
        {"hexadecimal", "UID_MIN 0x3e8\n", 1000},
        {"commented out", "#UID_MIN 500\n", 1000},
        {"trailing comment", "UID_MIN 2000 # local policy\n", 2000},
        {"the last one wins", "UID_MIN 500\nUID_MIN 700\n", 700},
        {"no value", "UID_MIN\n", 1000},
        {"not a number", "UID_MIN many\n", 1000},
        {"negative", "UID_MIN -5\n", 1000},
        {"other names only", "SYS_UID_MIN 100\nSUB_UID_MIN 100000\n", 1000},
        {"empty file", "", 1000},
    };
    // A fresh file name per case keeps a later case from reading an earlier case's file; the first
    // case, with no content, names a file that is never written.
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "login.defs." + std::to_string(n++);
        if (c.content) sandbox.Write(name, c.content);
        // A missing, non-numeric or negative value falls back to 1000, text after the number is
        // allowed, and when UID_MIN appears twice the later line counts.
        EXPECT_EQ(SystemUidMin(sandbox.File(name)), c.expected) << c.what;
    }
    // The sandbox folder exists but is a directory, and it too yields the default.
    EXPECT_EQ(SystemUidMin(sandbox.Path()), 1000u) << "a folder is no readable file";
    // Ids below the second argument count as privileged, and uid 0 does so even when that bound is
    // 0; 999 against 1000 is privileged, 1000 is not.
    EXPECT_TRUE(IsPrivilegedUid(0, 0)) << "root always";
    EXPECT_TRUE(IsPrivilegedUid(999, 1000));
    EXPECT_FALSE(IsPrivilegedUid(1000, 1000));
}
