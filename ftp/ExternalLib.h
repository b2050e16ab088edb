// System account services for logins, listings and downloads.
//
// CExternalLib validates system accounts (PAM service "vantrell"), answers
// whether a name is a system account and where its home is, tests group
// membership, lets a connection's thread take on a validated account's file
// identity, names the owners of files for listings, and moves file bytes to a
// socket in the kernel (sendfile) for the optimised download.
//
// All operations are static; the flags are process-wide. InitializeAuthentication,
// LoadTransmitFile and UnloadTransmitFile run on the controller's thread while
// no connection thread runs; the other operations may be called on any thread
// at once. An _AUTH_SEQ belongs to one control connection and is used on its
// thread: the impersonation it starts affects that thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/SystemAccounts.h"

class CEvent;
class IWaitWatch;

class CExternalLib {
public:
    // The PAM service that system account logins go through.
    static constexpr const char* kPamService = "vantrell";

    // One connection's validated account. `haveCredentials` is set when PAM
    // accepted the name and password, `haveContext` when `identity` holds the
    // account's uid, gid and groups, `impersonating` while the connection's
    // thread runs with that identity. Construction zeroes every field.
    struct _AUTH_SEQ {
        int32_t initialized = 0;
        int32_t haveCredentials = 0;
        int32_t haveContext = 0;
        int32_t impersonating = 0;
        platform::SystemIdentity identity;
    };

    // Set by a successful InitializeAuthentication.
    static inline std::atomic<bool> WindowsAccountsAvailable{false};
    // Set by LoadTransmitFile when the kernel transmit path is to be used.
    static inline std::atomic<bool> TransmitFileAvailable{false};

    // Checks that PAM is configured for `pamService` and that this process
    // may switch a thread's file identity (it runs as root). 1 sets
    // WindowsAccountsAvailable; 0 leaves it clear and logs why at ERROR on the
    // "Server" logger. Local accounts do not depend on it.
    static int InitializeAuthentication(const std::string& pamService = kPamService);

    // sendfile is always there: with `useOptimizedSendFile` set this sets
    // TransmitFileAvailable and answers 1; without it the flag is cleared and
    // the answer is 0, so that downloads take the copying path.
    static int LoadTransmitFile(int useOptimizedSendFile = 1);
    static void UnloadTransmitFile();

    // The server that answers for `domain`: "." (this machine) for a missing
    // or "." domain, otherwise the domain text itself. Always 1.
    static int FindDomainController(const char* domain, std::string& controller);

    // The account name handed to PAM and the passwd database for `user` in
    // `domain`: the name itself for this machine ("." or empty), otherwise
    // "user@domain", the form that directory services (SSSD, winbind) resolve.
    static std::string QualifiedUserName(const std::string& domain, const std::string& user);

    // Validates `user` and `password` in `domain` through PAM. The sequence is
    // released and zeroed first, so each call starts afresh; on success it
    // holds the account's identity for ImpersonateUser. 1 valid, 0 not. The
    // password is never logged.
    static int ValidateWindowsLogon(const char* domain, const char* user, const char* password,
                                    _AUTH_SEQ& server);

    // Whether `user` (looked up on `server`, see FindDomainController) has a
    // group named `group` among its primary and supplementary groups. Names
    // compare case-sensitively. False when the account is unknown.
    static bool IsMemberOfGroup(const std::string& server, const std::string& user, const std::string& group);

    // Whether `user` is a system account on `server`; its home directory (may
    // be empty) goes to `homeDirectory`. 1 found, 0 not.
    static int LookupUserAccount(const std::string& server, const std::string& user, std::string& homeDirectory);

    // Starts and ends the use of the validated identity for the calling
    // thread's file operations.
    static bool ImpersonateUser(_AUTH_SEQ& sequence);
    static bool RevertImpersonation(_AUTH_SEQ& sequence);
    // Ends any impersonation and forgets the identity.
    static void ReleaseSequence(_AUTH_SEQ& sequence);

    // The root directory of a system account's login by mapping mode:
    // 0 `ntRootDirectory`; 1 `ntRootDirectory`/`userName`, created on the
    // calling thread (with its current file identity) when missing, a failure
    // to create being ignored; 2 `homeDirectory`. 1 with `path` set, 0 when
    // there is none (mode 2 without a home directory, an unknown mode, or in
    // mode 1 a user name that is not a single path component).
    static int GetUserRootDirectory(int mappingMode, const std::string& ntRootDirectory,
                                    const std::string& userName, const std::string& homeDirectory,
                                    std::string& path);

    // The owner and group names of a file (a symbolic link that leads nowhere
    // is described itself). An id without a name gives its number. False when
    // the file cannot be examined: the names are then "user" and "group".
    static bool GetFileOwnerGroup(const std::string& path, std::string& owner, std::string& group);

    // Sends `count` bytes from the current position of `fileFd` to `socketFd`
    // in the kernel, advancing the file position. Waits on a non-blocking
    // socket until it can take more; a signalled `shutdown` (may be null) ends
    // the wait with ECANCELED. 1 when every byte went out; 0 with the errno
    // value in `error` (ENODATA when the file ended early).
    // With `sent`, the call may also end early once `limitMs` milliseconds
    // have passed and some bytes went out: 1, with the number in `sent`.
    // A `watch` (may be null) that interrupts a wait ends it like `shutdown`.
    static int TransmitFile(int socketFd, int fileFd, uint64_t count, const CEvent* shutdown, int& error,
                            uint64_t* sent = nullptr, int limitMs = -1, IWaitWatch* watch = nullptr);
};
