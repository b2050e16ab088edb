/*
 * Creates a real group and user for tests by running the system account tools as child processes,
 * and removes them again when the object dies. WhyUnavailable checks for root and for each tool,
 * then installs the PAM service file if it is absent. The constructor runs groupadd, useradd and
 * chpasswd in that order and stops at the first failure, leaving the reason in m_problem.
 * m_groupMade and m_userMade record what already exists, so the destructor deletes exactly that.
 * Every tool runs through RunProgram, which resolves the name with FindProgram and feeds optional
 * text to the program's standard input.
 */
#include "support/ThrowawayAccount.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/Sandbox.h"

namespace {

const char* const kPamFile = "/etc/pam.d/vantrell";

// A name containing a slash is returned unchecked. Otherwise each PATH entry is tried, then the
// sbin and bin defaults, and the first executable match wins. For example, "useradd" with PATH
// "/usr/bin" tries /usr/bin/useradd before /usr/sbin/useradd. Returns an empty string when nothing
// matches.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
    if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
    std::istringstream in(dirs);
    std::string dir;
    while (std::getline(in, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Each character is drawn uniformly from alphabet through the one shared random_device; alphabet
// must not be empty.
std::string RandomText(size_t length, const char* alphabet) {
    static std::random_device device;
    std::uniform_int_distribution<size_t> pick(0, std::strlen(alphabet) - 1);
    std::string text;
    for (size_t i = 0; i < length; ++i) text += alphabet[pick(device)];
    return text;
}

// Installs the shipped PAM service when the machine has none yet. The file is
// written beside its place and renamed, so that a test running at the same
// time never reads half of it.
std::string EnsurePamService() {
    struct stat st {};
    // Any existing entry at the path counts as installed and is left untouched.
    if (::stat(kPamFile, &st) == 0) return "";
    const std::string source = SourceDir() + "/data/pam.d/vantrell";
    std::ifstream in(source, std::ios::binary);
    if (!in) return std::string(kPamFile) + " is missing and " + source + " cannot be read";
    std::ostringstream content;
    content << in.rdbuf();
    // The random suffix keeps two processes that install at the same time from writing the same
    // temporary file.
    const std::string temp = std::string(kPamFile) + ".tmp" + RandomText(6, "abcdef0123456789");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << content.str();
        if (!out.flush()) return std::string(kPamFile) + " is missing and cannot be installed";
    }
    ::chmod(temp.c_str(), 0644);
    if (::rename(temp.c_str(), kPamFile) != 0) {
        ::unlink(temp.c_str());
        return std::string(kPamFile) + " is missing and cannot be installed: " + std::strerror(errno);
    }
    return "";
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const std::string& input) {
    if (argv.empty()) return -1;
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) return -1;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int pipeFds[2];
    // Both ends close on exec, so the child keeps only the copy that dup2 makes on stdin. Once the
    // parent closes its write end, the program sees end of input.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return -1;
    }
    // In the child, stdin comes from the pipe, and stdout and stderr go to /dev/null when it
    // opens. A failed execv exits with 127, which the parent then returns like any other exit
    // status.
    if (pid == 0) {
        ::dup2(pipeFds[0], STDIN_FILENO);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    // A child that exits without reading must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // The loop resumes after partial writes and stops at the first error, such as the program
    // having exited. The SIGPIPE setting made just above is process-wide and stays in effect after
    // this call.
    size_t written = 0;
    while (written < input.size()) {
        ssize_t n = ::write(pipeFds[1], input.data() + written, input.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(pipeFds[1]);
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other failure gives -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CThrowawayAccount::WhyUnavailable() {
    if (::geteuid() != 0) return "needs root to create a throwaway system account";
    // The checks run in this order and the first missing tool is named. The PAM check comes last
    // because it may write into /etc.
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "chpasswd"}) {
        if (FindProgram(tool).empty()) return std::string(tool) + " is not installed";
    }
    return EnsurePamService();
}

CThrowawayAccount::CThrowawayAccount(Kind kind) {
    // One suffix names both the user and the group, so user vt<suffix> pairs with group
    // vg<suffix>.
    const std::string suffix = RandomText(8, "abcdefghijklmnopqrstuvwxyz0123456789");
    m_name = "vt" + suffix;
    m_group = "vg" + suffix;
    // The password alphabet leaves out l, I, O, 0 and 1.
    m_password = RandomText(20, "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");

    if (RunProgram({"groupadd", m_group}) != 0) {
        m_problem = "groupadd " + m_group + " failed";
        return;
    }
    m_groupMade = true;
    // -m creates the home folder, -U creates a primary group named after the user, and -G adds
    // m_group as a supplementary group.
    std::vector<std::string> useradd{"useradd", "-m", "-U", "-G", m_group, "-s", "/bin/sh"};
    if (kind == Kind::System) {
        // uid 999 is requested only when no account holds it; otherwise -r lets useradd choose a
        // system uid.
        if (::getpwuid(999) == nullptr)
            useradd.insert(useradd.end(), {"-u", "999"});
        else
            useradd.push_back("-r");
    }
    useradd.push_back(m_name);
    if (RunProgram(useradd) != 0) {
        m_problem = "useradd " + m_name + " failed";
        return;
    }
    m_userMade = true;
    // chpasswd reads "name:password" lines from its standard input.
    if (RunProgram({"chpasswd"}, m_name + ":" + m_password + "\n") != 0) {
        m_problem = "chpasswd failed";
        return;
    }
    // Both lookups must succeed before any field is copied. pw_dir is copied into m_home at once
    // because getpwnam returns shared static storage.
    struct passwd* pw = ::getpwnam(m_name.c_str());
    struct group* gr = ::getgrnam(m_group.c_str());
    if (!pw || !gr) {
        m_problem = "the new account cannot be looked up";
        return;
    }
    m_uid = pw->pw_uid;
    // m_gid is the primary group that -U created, which is separate from m_groupId, the
    // supplementary group.
    m_gid = pw->pw_gid;
    m_home = pw->pw_dir;
    m_groupId = gr->gr_gid;
    m_created = true;
}

CThrowawayAccount::~CThrowawayAccount() {
    // userdel -r also removes the home folder. Exit statuses are ignored, and the user is removed
    // before the group.
    if (m_userMade) RunProgram({"userdel", "-r", m_name});
    if (m_groupMade) RunProgram({"groupdel", m_group});
}
