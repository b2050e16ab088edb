// System account services: start-up checks, domain names, login validation
// against a real throwaway account, group tests, impersonation on one thread
// while another stays root, root directory mapping, owner names and the
// kernel transmit path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "accounts/LoginFailureTracker.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "platform/Log.h"
#include "platform/Event.h"
#include "support/FtpTestServer.h"
#include "support/LogCapture.h"
#include "support/Sandbox.h"
#include "support/ThrowawayAccount.h"

namespace {

// What the "Server" and "ExternalLib" loggers write.
class CAccountLog : public CLogCapture {
public:
    // Captures what the Server and ExternalLib loggers write while the object lives; Take returns
    // the lines gathered so far.
    CAccountLog() : CLogCapture({"Server", "ExternalLib"}) {}
};

// Creates a new file as the calling thread's current identity and returns 0 or the errno; O_EXCL
// makes an existing file a failure, so each path is used once.
int CreateFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// Returns uid_t(-1) when stat fails, which matches none of the owners the tests expect.
uid_t OwnerOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
}

// stat follows links, so a link to a folder also counts.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Restores the process-wide flags a test changes.
class CFlagsGuard {
public:
    // Both static flags are read at construction and written back in the destructor, so a test
    // that changes WindowsAccountsAvailable or TransmitFileAvailable does not leave them changed
    // for later tests; copying is deleted so one snapshot has one guard.
    CFlagsGuard()
        : m_accounts(CExternalLib::WindowsAccountsAvailable), m_transmit(CExternalLib::TransmitFileAvailable) {}
    ~CFlagsGuard() {
        CExternalLib::WindowsAccountsAvailable = m_accounts;
        CExternalLib::TransmitFileAvailable = m_transmit;
    }
    CFlagsGuard(const CFlagsGuard&) = delete;
    CFlagsGuard& operator=(const CFlagsGuard&) = delete;

private:
    bool m_accounts, m_transmit;
};

#define SKIP_WITHOUT_ACCOUNTS()                                                      \
    do {                                                                             \
        std::string why = CThrowawayAccount::WhyUnavailable();                       \
        if (!why.empty()) GTEST_SKIP() << "system account test skipped: " << why;    \
    } while (0)

}  // namespace

TEST(ExternalLib, DomainControllerAndAccountNames) {
    struct Case {
        const char* domain;
        const char* controller;
    };
    // A null, empty or "." domain all mean the local machine and yield "."; any other name is
    // returned as it is, and every case returns 1.
    const Case cases[] = {{nullptr, "."}, {"", "."}, {".", "."}, {"CORP", "CORP"}, {"corp.example", "corp.example"}};
    for (const auto& c : cases) {
        std::string controller = "stale";
        EXPECT_EQ(CExternalLib::FindDomainController(c.domain, controller), 1);
        EXPECT_EQ(controller, c.controller) << (c.domain ? c.domain : "(null)");
    }
    // A local domain leaves the bare user name; any other becomes user@domain.
    EXPECT_EQ(CExternalLib::QualifiedUserName(".", "alice"), "alice");
    EXPECT_EQ(CExternalLib::QualifiedUserName("", "alice"), "alice");
    EXPECT_EQ(CExternalLib::QualifiedUserName("corp.example", "alice"), "alice@corp.example");
}

// LoadTransmitFile follows its argument: 1 sets the flag and returns 1, while 0 clears it and
// returns 0 even right after a load that enabled it.
TEST(ExternalLib, TransmitFlagFollowsTheSetting) {
    CFlagsGuard flags;
    EXPECT_EQ(CExternalLib::LoadTransmitFile(1), 1);
    EXPECT_TRUE(CExternalLib::TransmitFileAvailable);
    CExternalLib::UnloadTransmitFile();
    EXPECT_FALSE(CExternalLib::TransmitFileAvailable);
    CExternalLib::LoadTransmitFile(1);
    EXPECT_EQ(CExternalLib::LoadTransmitFile(0), 0) << "with the setting off downloads copy";
    EXPECT_FALSE(CExternalLib::TransmitFileAvailable);
}

// A settings change reaches the running server as the options dialog's OK
// makes it reach it (here from another thread, as the administration
// service's): kernel transfers switched at once, changed auto-blocking values
// handed to the tracker, unchanged ones left as the tracker has them.
TEST(ExternalLib, RunningServerTakesChangedSettings) {
    CFlagsGuard flags;
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    CSettings on, off;
    on.SetUseOptimizedSendFile(1);
    off.SetUseOptimizedSendFile(0);
    CExternalLib::TransmitFileAvailable = true;
    // ApplyChangedSettings takes the old settings first and the new ones second; switching
    // UseOptimizedSendFile from 1 to 0 clears the flag, and switching back sets it.
    GetServer().ApplyChangedSettings(on, off);
    EXPECT_FALSE(CExternalLib::TransmitFileAvailable);
    GetServer().ApplyChangedSettings(off, on);
    EXPECT_TRUE(CExternalLib::TransmitFileAvailable);

    // The tracker is process-wide and its block time is set to 77 beforehand; blocking is a copy
    // of on, so the block time does not differ between the two and must not be pushed.
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetBlockTime(77);
    CSettings blocking = on;
    blocking.SetFailedAttempLimit(9);
    blocking.SetAllowAutoBlocking(1);
    GetServer().ApplyChangedSettings(on, blocking);
    EXPECT_EQ(tracker.GetFailedAttempLimit(), 9);
    EXPECT_EQ(tracker.GetAllowAutoBlocking(), 1);
    EXPECT_EQ(tracker.GetBlockTime(), 77) << "a value that did not change is left alone";
    EXPECT_TRUE(CExternalLib::TransmitFileAvailable);
}

// Starting PAM for a service with no configuration returns 0, clears WindowsAccountsAvailable and
// writes exactly one ERROR line from the Server logger; rfind at position 0 checks that the
// message starts with the given prefix.
TEST(ExternalLib, InitializeAuthenticationReportsWhatIsMissing) {
    CFlagsGuard flags;
    CAccountLog capture;
    CExternalLib::WindowsAccountsAvailable = true;
    EXPECT_EQ(CExternalLib::InitializeAuthentication("vantrell-missing-service"), 0);
    EXPECT_FALSE(CExternalLib::WindowsAccountsAvailable);
    auto lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "Server");
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].message.rfind("Unable to start PAM for service vantrell-missing-service: ", 0), 0u)
        << lines[0].message;

    if (!CThrowawayAccount::WhyUnavailable().empty()) return;  // needs root and the service file
    // With the default service present, initialization returns 1, sets the flag and logs nothing.
    EXPECT_EQ(CExternalLib::InitializeAuthentication(), 1);
    EXPECT_TRUE(CExternalLib::WindowsAccountsAvailable);
    EXPECT_TRUE(capture.Take().empty());
}

TEST(ExternalLib, UserRootDirectoryModes) {
    CSandbox box;
    const std::string root = box.File("ftproot");
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);

    struct Case {
        int mode;
        std::string user, home;
        int result;
        std::string path;
    };
    // Mode 0 gives the root itself, mode 1 root/user and mode 2 the home folder, which must not be
    // empty; any other mode fails. Mode 1 refuses an empty name, ".", ".." and any name with a
    // slash. On failure the output keeps "unchanged". The third case relies on the first mode 1
    // case having created root/alice.
    const Case cases[] = {
        {0, "alice", "/home/alice", 1, root},
        {1, "alice", "/home/alice", 1, root + "/alice"},
        {1, "alice", "", 1, root + "/alice"},  // existing folder
        {2, "alice", "/home/alice", 1, "/home/alice"},
        {2, "alice", "", 0, ""},
        {3, "alice", "/home/alice", 0, ""},
        {-1, "alice", "/home/alice", 0, ""},
        {1, "..", "", 0, ""},
        {1, ".", "", 0, ""},
        {1, "", "", 0, ""},
        {1, "../escape", "", 0, ""},
        {1, "a/b", "", 0, ""},
    };
    for (const auto& c : cases) {
        std::string path = "unchanged";
        EXPECT_EQ(CExternalLib::GetUserRootDirectory(c.mode, root, c.user, c.home, path), c.result)
            << "mode " << c.mode << " user \"" << c.user << "\"";
        EXPECT_EQ(path, c.result ? c.path : "unchanged") << "mode " << c.mode << " user \"" << c.user << "\"";
    }
    // Checked after the loop: the refused names created no folder inside root or beside it.
    EXPECT_TRUE(IsFolder(root + "/alice")) << "mode 1 creates the user's folder";
    EXPECT_FALSE(IsFolder(box.File("escape"))) << "a refused name creates nothing";
    EXPECT_FALSE(IsFolder(root + "/a"));
}

// The expected names come from the process's effective user and group ids.
TEST(ExternalLib, OwnerAndGroupNames) {
    CSandbox box;
    box.Write("mine.txt", "x");
    std::string owner, group, expectedOwner, expectedGroup;
    platform::UserNameFromId(::geteuid(), expectedOwner);
    platform::GroupNameFromId(::getegid(), expectedGroup);
    EXPECT_TRUE(CExternalLib::GetFileOwnerGroup(box.File("mine.txt"), owner, group));
    EXPECT_EQ(owner, expectedOwner);
    EXPECT_EQ(group, expectedGroup);
    EXPECT_TRUE(CExternalLib::GetFileOwnerGroup(box.Path(), owner, group)) << "folders too";
    EXPECT_EQ(owner, expectedOwner);

    // A missing path returns false and leaves the placeholder names user and group.
    EXPECT_FALSE(CExternalLib::GetFileOwnerGroup(box.File("missing"), owner, group));
    EXPECT_EQ(owner, "user");
    EXPECT_EQ(group, "group");

    // The link itself is examined, not its missing target, so the call succeeds with the link's
    // owner.
    ASSERT_EQ(::symlink("missing", box.File("dangling").c_str()), 0);
    EXPECT_TRUE(CExternalLib::GetFileOwnerGroup(box.File("dangling"), owner, group))
        << "a dangling link is listed, so it has an owner";
    EXPECT_EQ(owner, expectedOwner);

    // Only root can hand the file to ids that have no name; otherwise this part is skipped.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(box.File("mine.txt").c_str(), 3999999, 3999998), 0);
        EXPECT_TRUE(CExternalLib::GetFileOwnerGroup(box.File("mine.txt"), owner, group));
        EXPECT_EQ(owner, "3999999") << "an id without a name shows as its number";
        EXPECT_EQ(group, "3999998");
    }
}

TEST(ExternalLib, TransmitFileSendsFromTheFilePosition) {
    CSandbox box;
    std::string content;
    // 300000 bytes of a letter pattern, so a shifted or repeated block would not match the
    // expected slice.
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + (i * 7) % 26);
    box.Write("data.bin", content);
    int file = ::open(box.File("data.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // Starting at offset 1000 shows that the transfer begins at the current file position, not at
    // 0.
    ASSERT_EQ(::lseek(file, 1000, SEEK_SET), 1000);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    // A reader that takes whatever arrives until the sender closes; the
    // non-blocking sender has to wait for it several times.
    std::future<std::string> received = std::async(std::launch::async, [fd = pair[1]] {
        std::string data;
        char buffer[8192];
        // idle resets on every read with data; 1000 empty polls 5 ms apart, about 5 s, or the
        // sender's close end the loop.
        for (int idle = 0; idle < 1000;) {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                data.append(buffer, static_cast<size_t>(n));
                idle = 0;
            } else if (n == 0) {
                break;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return data;
    });
    int error = -1;
    // Sending 200000 bytes from offset 1000 returns 1 with error 0 and leaves the position at 1000
    // + 200000 = 201000.
    EXPECT_EQ(CExternalLib::TransmitFile(pair[0], file, 200000, nullptr, error), 1);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), 201000) << "the file position moves on";
    ::close(pair[0]);
    // Closing pair[0] first gives the reader its end of stream, so the future can become ready.
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::string data = received.get();
    EXPECT_EQ(data.size(), 200000u);
    EXPECT_TRUE(data == content.substr(1000, 200000));
    ::close(pair[1]);

    // Asking past the end of the file is a failure, not a hang.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The drain thread reads until recv returns 0 or fails, which the shutdown below brings about,
    // so join does not block.
    std::thread drain([fd = pair[1]] {
        char buffer[8192];
        while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
        }
    });
    // From 299000 only 1000 of the 300000 bytes remain, so asking for 5000 returns 0 with ENODATA.
    ASSERT_EQ(::lseek(file, 299000, SEEK_SET), 299000);
    EXPECT_EQ(CExternalLib::TransmitFile(pair[0], file, 5000, nullptr, error), 0);
    EXPECT_EQ(error, ENODATA);
    ::shutdown(pair[0], SHUT_RDWR);
    drain.join();
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}

TEST(ExternalLib, TransmitFileWithALimitReportsWhatASlowClientTookSoFar) {
    CSandbox box;
    std::string content(4 << 20, '\0');
    // (i >> 16) % 3 shifts the pattern every 65536 bytes, so data taken from the wrong place would
    // not match.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7) % 26 + (i >> 16) % 3);
    box.Write("big.bin", content);
    int file = ::open(box.File("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    CEvent shutdown;
    // Nobody reads: what fits into the socket goes out, then the limit ends
    // the call with that much reported.
    int error = -1;
    uint64_t sent = 0;
    // With no reader, only what the socket buffers can go out; with the limit argument of 200 the
    // call returns 1 with error 0, and sent reports the bytes written, more than 0 and fewer than
    // 4 MiB.
    EXPECT_EQ(CExternalLib::TransmitFile(pair[0], file, 4 << 20, &shutdown, error, &sent, 200), 1);
    EXPECT_EQ(error, 0);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, uint64_t{4 << 20});
    // The file was opened at offset 0, so its position must equal sent.
    EXPECT_EQ(::lseek(file, 0, SEEK_CUR), static_cast<off_t>(sent)) << "the file position matches what went out";
    std::string head(sent, '\0');
    size_t got = 0;
    // Reads the buffered bytes back; they must be the first sent bytes of the file.
    while (got < sent) {
        const ssize_t n = ::recv(pair[1], head.data() + got, sent - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    EXPECT_TRUE(head == content.substr(0, sent));
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}

TEST(ExternalLib, TransmitFileStopsOnShutdown) {
    CSandbox box;
    box.Write("big.bin", std::string(4 << 20, 'z'));
    int file = ::open(box.File("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    CEvent shutdown;
    // Nobody reads: the socket fills up and only the event can end the wait.
    std::thread stopper([&] {
        // Sets the event after 100 ms while TransmitFile is blocked on the full socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shutdown.Set();
    });
    int error = 0;
    auto started = std::chrono::steady_clock::now();
    // The event ends the call with 0 and ECANCELED, well within the 5 s bound checked below.
    EXPECT_EQ(CExternalLib::TransmitFile(pair[0], file, 4 << 20, &shutdown, error), 0);
    stopper.join();
    EXPECT_EQ(error, ECANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
}

class ExternalLibAccount : public ::testing::Test {
protected:
    // Skips unless a throwaway account can be made, then creates it and requires PAM
    // initialization to succeed; m_flags puts the availability flags back afterwards.
    void SetUp() override {
        std::string why = CThrowawayAccount::WhyUnavailable();
        if (!why.empty()) GTEST_SKIP() << "system account test skipped: " << why;
        m_account = std::make_unique<CThrowawayAccount>();
        ASSERT_TRUE(m_account->Created()) << m_account->Problem();
        ASSERT_EQ(CExternalLib::InitializeAuthentication(), 1);
    }
    // The account goes even when an assertion failed.
    void TearDown() override { m_account.reset(); }

    const CThrowawayAccount& Account() const { return *m_account; }

    CFlagsGuard m_flags;
    std::unique_ptr<CThrowawayAccount> m_account;
};

TEST_F(ExternalLibAccount, ValidatesLogonsWithoutLoggingPasswords) {
    CAccountLog capture;
    const std::string name = Account().Name(), password = Account().Password();
    struct Case {
        const char* what;
        const char* domain;
        std::string user, password;
        int result;
    };
    // A null or "." domain is local; a foreign domain, an unknown or empty user and a wrong or
    // empty password all fail.
    const Case cases[] = {
        {"right password", ".", name, password, 1},
        {"right password, no domain", nullptr, name, password, 1},
        {"wrong password", ".", name, password + "-wrong", 0},
        {"empty password", ".", name, "", 0},
        {"unknown user", ".", name + "q", password, 0},
        {"empty user", ".", "", password, 0},
        {"account of another domain", "corp.invalid", name, password, 0},
    };
    for (const auto& c : cases) {
        CExternalLib::_AUTH_SEQ sequence;
        // Preset so that a failed validation can be seen to reset the identity to 0.
        sequence.identity.uid = 12345;  // leftovers of an earlier login
        int result = CExternalLib::ValidateWindowsLogon(c.domain, c.user.c_str(), c.password.c_str(), sequence);
        EXPECT_EQ(result, c.result) << c.what;
        // Success sets haveContext and the account's uid and gid; failure leaves no context, uid 0
        // and a sequence that ImpersonateUser refuses.
        if (result) {
            EXPECT_TRUE(sequence.haveContext) << c.what;
            EXPECT_EQ(sequence.identity.uid, Account().Uid()) << c.what;
            EXPECT_EQ(sequence.identity.gid, Account().Gid()) << c.what;
        } else {
            EXPECT_FALSE(sequence.haveContext) << c.what;
            EXPECT_EQ(sequence.identity.uid, 0u) << c.what << ": a failed login keeps no identity";
            EXPECT_FALSE(CExternalLib::ImpersonateUser(sequence)) << c.what;
        }
    }
    // Failed logins must log something, and no captured line may contain the real password.
    auto lines = capture.Take();
    EXPECT_FALSE(lines.empty()) << "failed logins leave a trace";
    for (const auto& line : lines)
        EXPECT_EQ(line.message.find(password), std::string::npos) << "a password reached the log: " << line.message;
}

TEST_F(ExternalLibAccount, AccountLookupAndGroups) {
    std::string home;
    // LookupUserAccount returns 1 and the account's home only for a known user in the local
    // domain.
    EXPECT_EQ(CExternalLib::LookupUserAccount(".", Account().Name(), home), 1);
    EXPECT_EQ(home, Account().Home());
    EXPECT_EQ(CExternalLib::LookupUserAccount(".", Account().Name() + "q", home), 0);
    EXPECT_EQ(CExternalLib::LookupUserAccount("corp.invalid", Account().Name(), home), 0);

    struct Case {
        std::string user, group;
        bool member;
    };
    // Both the supplementary group and the primary group named after the account count; root, an
    // empty name or an unknown user do not.
    const Case cases[] = {
        {Account().Name(), Account().Group(), true},  // supplementary
        {Account().Name(), Account().Name(), true},   // primary (the account's own group)
        {Account().Name(), "root", false},
        {Account().Name(), "", false},
        {Account().Name() + "q", Account().Group(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CExternalLib::IsMemberOfGroup(".", c.user, c.group), c.member) << c.user << " in " << c.group;

    // Upper-casing the group name makes it a different group for IsMemberOfGroup.
    std::string upper = Account().Group();
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(CExternalLib::IsMemberOfGroup(".", Account().Name(), upper)) << "group names compare exactly";
}

TEST_F(ExternalLibAccount, ImpersonationIsPerThreadAndReverts) {
    CSandbox box;
    // The account must be able to enter the sandbox; shared is set to 0777 again with chmod
    // because mkdir's mode is reduced by the umask, while rootOnly stays writable by root alone.
    ASSERT_EQ(::chmod(box.Path().c_str(), 0755), 0);
    const std::string shared = box.File("shared"), rootOnly = box.File("rootonly");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0755), 0);

    struct Seen {
        int validated = 0, validatedAgain = 0;
        bool impersonated = false, reverted = false, impersonatedAgain = false;
        int byAccount = -1, rootOnlyDenied = -1, afterRevert = -1, afterRelogin = -1, afterRelease = -1;
        int homeResult = 0;
        std::string home;
    } seen;
    // impersonating tells the main thread that the connection thread now runs as the account;
    // rootWrote holds the connection thread until the main thread has written in rootOnly.
    std::promise<void> impersonating, rootWrote;
    std::future<void> rootWroteFuture = rootWrote.get_future();
    const std::string name = Account().Name(), password = Account().Password();

    // The connection's thread: log in, work as the account, log in again (as
    // after REIN), end the connection.
    std::thread connection([&] {
        CExternalLib::_AUTH_SEQ sequence;
        seen.validated = CExternalLib::ValidateWindowsLogon(".", name.c_str(), password.c_str(), sequence);
        seen.impersonated = CExternalLib::ImpersonateUser(sequence);
        impersonating.set_value();
        // Keeps this thread impersonating, for up to 10 s, while the main thread writes.
        rootWroteFuture.wait_for(std::chrono::seconds(10));
        seen.byAccount = CreateFile(shared + "/by-account");
        seen.rootOnlyDenied = CreateFile(rootOnly + "/by-account");
        // Mode 1 creates the user's folder with the user's rights.
        seen.homeResult = CExternalLib::GetUserRootDirectory(1, shared, name, "", seen.home);
        // After the revert this thread writes in rootOnly as root again.
        seen.reverted = CExternalLib::RevertImpersonation(sequence);
        seen.afterRevert = CreateFile(rootOnly + "/after-revert");

        // The same sequence is validated again after the revert, as a second login on one
        // connection would do.
        seen.validatedAgain = CExternalLib::ValidateWindowsLogon(".", name.c_str(), password.c_str(), sequence);
        seen.impersonatedAgain = CExternalLib::ImpersonateUser(sequence);
        seen.afterRelogin = CreateFile(shared + "/after-relogin");
        // Releasing without a revert still ends the impersonation, so the next write in rootOnly
        // is made as root.
        CExternalLib::ReleaseSequence(sequence);
        seen.afterRelease = CreateFile(rootOnly + "/after-release");
    });

    std::future<void> impersonatingFuture = impersonating.get_future();
    bool started = impersonatingFuture.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Made on the main thread while the other thread impersonates; owner 0 below shows that
    // impersonation applies to one thread only.
    int byRoot = CreateFile(rootOnly + "/by-root");  // at the same time, on another thread
    rootWrote.set_value();
    // Joined before the ASSERT, because returning while a joinable std::thread still exists would
    // call std::terminate.
    connection.join();
    ASSERT_TRUE(started);

    EXPECT_EQ(seen.validated, 1);
    EXPECT_TRUE(seen.impersonated);
    EXPECT_EQ(byRoot, 0);
    EXPECT_EQ(OwnerOf(rootOnly + "/by-root"), 0u);
    EXPECT_EQ(seen.byAccount, 0);
    EXPECT_EQ(OwnerOf(shared + "/by-account"), Account().Uid());
    // EACCES shows the write in rootOnly was made as the account, not as root.
    EXPECT_EQ(seen.rootOnlyDenied, EACCES);
    EXPECT_EQ(seen.homeResult, 1);
    EXPECT_EQ(seen.home, shared + "/" + name);
    EXPECT_EQ(OwnerOf(seen.home), Account().Uid());

    EXPECT_TRUE(seen.reverted);
    EXPECT_EQ(seen.afterRevert, 0);
    EXPECT_EQ(OwnerOf(rootOnly + "/after-revert"), 0u);

    EXPECT_EQ(seen.validatedAgain, 1) << "a second login on one connection validates afresh";
    EXPECT_TRUE(seen.impersonatedAgain);
    EXPECT_EQ(OwnerOf(shared + "/after-relogin"), Account().Uid());
    EXPECT_EQ(seen.afterRelease, 0) << "releasing the sequence ends the impersonation";
    EXPECT_EQ(OwnerOf(rootOnly + "/after-release"), 0u);
}
