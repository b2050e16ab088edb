// A real system account for tests of PAM logins and file identities.
//
// CThrowawayAccount creates a group and a user with random names (the user in
// that group, with a home folder and a random password) and removes both when
// it dies, also after a failed assertion. Needs root; WhyUnavailable says when
// the tests that use it must be skipped. Used by one test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class CThrowawayAccount {
public:
    // Empty when accounts can be made and PAM has the "vantrell" service
    // (installed from the source tree when missing); otherwise why not.
    static std::string WhyUnavailable();

    // Ordinary accounts get a uid from the normal range; a system account
    // one below the system's UID_MIN (999 when free, else one useradd -r
    // picks).
    enum class Kind { Ordinary, System };
    explicit CThrowawayAccount(Kind kind = Kind::Ordinary);
    ~CThrowawayAccount();
    CThrowawayAccount(const CThrowawayAccount&) = delete;
    CThrowawayAccount& operator=(const CThrowawayAccount&) = delete;

    // Whether both the group and the user exist; Problem() says what failed.
    bool Created() const { return m_created; }
    const std::string& Problem() const { return m_problem; }

    const std::string& Name() const { return m_name; }
    const std::string& Password() const { return m_password; }
    const std::string& Group() const { return m_group; }  // a supplementary group
    const std::string& Home() const { return m_home; }
    uid_t Uid() const { return m_uid; }
    gid_t Gid() const { return m_gid; }              // primary group
    gid_t GroupId() const { return m_groupId; }      // of Group()

private:
    std::string m_name, m_password, m_group, m_home, m_problem;
    uid_t m_uid = 0;
    gid_t m_gid = 0, m_groupId = 0;
    bool m_userMade = false, m_groupMade = false, m_created = false;
};

// Runs a program (looked up in PATH, no shell) with `input` on its standard
// input. Returns its exit status, or -1 when it could not run.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "");
