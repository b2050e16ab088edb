// Symbolic links inside an account's roots, driven by Python's ftplib: links
// that stay inside a root keep working for every command that takes a path,
// links that lead out of it (absolute, relative, through "..", through other
// links, into another root) are refused and leave the outside untouched;
// with FollowSymlinksOutsideRoots they lead anywhere again. Also: listings
// with the real mode bits, and lftp mirroring a tree both ways.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

struct Step {
    const char* step;
    std::string expected;  // the start of the result
};

// Runs the steps as alice in one ftplib session and checks each result.
void RunSteps(const CFtpTestServer& server, const std::vector<Step>& steps) {
    std::vector<std::string> argv = {"python3",  SourceDir() + "/tests/ftp/fixtures/ftp_steps.py",
                                     "--host",   server.Address(),
                                     "--port",   std::to_string(server.Port()),
                                     "--user",   CFtpTestServer::kUser,
                                     "--password", CFtpTestServer::kPassword};
    for (const Step& s : steps) {
        argv.push_back("--do");
        argv.push_back(s.step);
    }
    const auto result = nettest::RunProgram(argv, 60000);
    ASSERT_EQ(result.status, 0) << result.output;
    const auto lines = nettest::Lines(result.output);
    ASSERT_EQ(lines.size(), steps.size()) << result.output;
    for (size_t i = 0; i < steps.size(); ++i) {
        const std::string prefix = std::string(steps[i].step) + " => ";
        ASSERT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
        const std::string got = lines[i].substr(prefix.size());
        EXPECT_EQ(got.rfind(steps[i].expected, 0), 0u) << steps[i].step << "\n  got:      " << got
                                                       << "\n  expected: " << steps[i].expected;
    }
}

void Link(const std::string& target, const std::string& link) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

class RootContainmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Started());
        const CSandbox& box = m_server.Sandbox();
        const std::string ftp = m_server.FtpRoot();
        m_outside = box.File("outside");
        box.Write("outside/secret.txt", "SECRET");
        box.Write("outside/dir/f.txt", "F");
        box.Write("ftp/pub/inside.txt", "inside");
        box.Write("ftp/pub/sub/s.txt", "sub");
        box.Write("ftp/incoming/i.txt", "I");
        const std::string pub = ftp + "/pub";
        // Inside the root.
        Link("inside.txt", pub + "/in_file");
        Link("sub", pub + "/in_dir");
        Link(pub + "/inside.txt", pub + "/abs_file");
        Link(pub + "/sub", pub + "/abs_dir");
        Link("in_dir", pub + "/chain");
        Link("../inside.txt", pub + "/sub/up");
        Link("../chain", pub + "/sub/deeper");
        // Out of it.
        Link(m_outside + "/secret.txt", pub + "/out_file");
        Link("../../outside/secret.txt", pub + "/out_rel");
        Link(m_outside + "/dir", pub + "/out_dir");
        Link("out_dir", pub + "/chain_out");
        Link("../..", pub + "/sub/esc");
        Link(ftp + "/incoming", pub + "/other_root");
        Link(m_outside + "/new.txt", pub + "/new_out");
        m_secret = StatOf(m_outside + "/secret.txt");
    }

    void ExpectOutsideUntouched() {
        const CSandbox& box = m_server.Sandbox();
        EXPECT_EQ(box.Read("outside/secret.txt"), "SECRET");
        const struct stat now = StatOf(m_outside + "/secret.txt");
        EXPECT_EQ(now.st_mode, m_secret.st_mode);
        EXPECT_EQ(now.st_mtime, m_secret.st_mtime);
        EXPECT_FALSE(std::filesystem::exists(m_outside + "/new.txt"));
        std::vector<std::string> names;
        for (const auto& item : std::filesystem::directory_iterator(m_outside + "/dir"))
            names.push_back(item.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"f.txt"});
        EXPECT_EQ(box.Read("outside/dir/f.txt"), "F");
    }

    CFtpTestServer m_server;
    std::string m_outside;
    struct stat m_secret {};
};

TEST_F(RootContainmentTest, LinksInsideTheRootKeepWorking) {
    RunSteps(m_server, {
                           {"cmd:CWD /pub", "250"},
                           {"retr:in_file", "ok:inside"},
                           {"retr:abs_file", "ok:inside"},
                           {"retr:sub/up", "ok:inside"},  // ".." inside a link's target
                           {"retr:chain/s.txt", "ok:sub"},  // a link to a link to a folder
                           {"retr:abs_dir/s.txt", "ok:sub"},
                           {"retr:sub/deeper/s.txt", "ok:sub"},  // links inside links
                           {"cmd:SIZE in_file", "213 6"},
                           {"cmd:SIZE abs_file", "213 6"},
                           {"cmd:MDTM 20200102030405 abs_file", "213 Date/Time set"},
                           {"cmd:MDTM inside.txt", "213 20200102030405"},
                           {"cmd:SITE CHMOD 640 in_file", "200 Permissions changed"},
                           {"cmd:CWD in_dir", "250"},
                           {"cmd:PWD", "257 \"/pub/in_dir\""},
                           {"cmd:CWD ..", "250"},  // ".." after a link goes back where the client came from
                           {"cmd:PWD", "257 \"/pub\""},
                           {"cmd:CWD abs_dir", "250"},
                           {"cmd:CDUP", "250"},
                           {"cmd:CWD chain", "250"},
                           {"nlst:", "ok:deeper;esc;s.txt;up"},
                           {"cmd:CWD /pub", "250"},
                           {"stor:in_dir/new.txt=N", "ok"},
                           {"appe:abs_dir/new.txt=M", "ok"},
                           {"cmd:MKD chain/made", "257"},
                           {"cmd:RMD abs_dir/made", "250"},
                           {"cmd:RNFR in_dir/new.txt", "350"},
                           {"cmd:RNTO abs_dir/renamed.txt", "250"},
                           {"cmd:DELE chain/renamed.txt", "250"},
                       });
    EXPECT_EQ(StatOf(m_server.FtpRoot() + "/pub/inside.txt").st_mode & 07777, 0640u);
    EXPECT_FALSE(std::filesystem::exists(m_server.FtpRoot() + "/pub/sub/renamed.txt"));
    ExpectOutsideUntouched();
}

TEST_F(RootContainmentTest, LinksLeadingOutAreRefusedForEveryCommand) {
    RunSteps(m_server, {
                           {"cmd:CWD /pub", "250"},
                           {"retr:out_file", "550 Invalid file path"},
                           {"retr:out_rel", "550 Invalid file path"},
                           {"retr:out_dir/f.txt", "550 Invalid file path"},
                           {"retr:chain_out/f.txt", "550 Invalid file path"},
                           {"retr:sub/esc/pub/inside.txt", "550 Invalid file path"},
                           {"retr:other_root/i.txt", "550 Invalid file path"},
                           {"stor:out_file=X", "550 Invalid Path"},
                           {"stor:new_out=X", "550 Invalid Path"},
                           {"stor:out_dir/n.txt=X", "550 Invalid Path"},
                           {"appe:out_file=X", "550 Invalid Path"},
                           {"cmd:SIZE out_file", "550 Size failed"},
                           {"cmd:SIZE out_dir/*.txt", "550 Size failed"},
                           {"cmd:MDTM out_rel", "550 MDTM failed: Invalid path"},
                           {"cmd:MDTM 20200102030405 out_file", "550 MDTM failed: Invalid path"},
                           {"cmd:CWD out_dir", "550 Path does not exist"},
                           {"cmd:CWD chain_out", "550 Path does not exist"},
                           {"cmd:CWD sub/esc", "550 Path does not exist"},
                           {"cmd:CWD other_root", "550 Path does not exist"},
                           {"cmd:MKD out_dir/made", "550 Access denied"},
                           {"cmd:RMD out_dir", "550 Access denied"},  // the link is no folder of ours
                           {"cmd:DELE out_dir/f.txt", "550 Access denied"},
                           {"cmd:RNFR out_dir/f.txt", "550"},
                           {"cmd:RNFR inside.txt", "350"},
                           {"cmd:RNTO out_dir/moved.txt", "550 access denied"},
                           {"cmd:SITE CHMOD 600 out_file", "550 Permissions not changed"},
                           {"cmd:SITE CHMOD 600 chain_out/f.txt", "550 Permissions not changed"},
                           {"list:out_dir", "550 List command failed"},
                           {"nlst:chain_out", "550 NLST command failed"},
                           {"list:sub/esc", "550 List command failed"},
                           // A link itself is the client's: it goes, its target stays.
                           {"cmd:DELE out_file", "250"},
                       });
    EXPECT_TRUE(std::filesystem::exists(m_server.FtpRoot() + "/pub/inside.txt"));
    ExpectOutsideUntouched();
}

TEST_F(RootContainmentTest, TheSettingLetsLinksLeadAnywhere) {
    GetSettings()->SetFollowSymlinksOutsideRoots(1);
    RunSteps(m_server, {
                           {"cmd:CWD /pub", "250"},
                           {"retr:out_file", "ok:SECRET"},
                           {"retr:chain_out/f.txt", "ok:F"},
                           {"cmd:CWD out_dir", "250"},
                           {"nlst:", "ok:f.txt"},
                           {"cmd:SIZE /pub/out_rel", "213 6"},
                       });
}

TEST_F(RootContainmentTest, ListingsShowRealModeBitsAndLinksThatLeadOutAsLinks) {
    const CSandbox& box = m_server.Sandbox();
    const std::string pub = m_server.FtpRoot() + "/pub";
    box.Write("ftp/pub/modes/f640", "x");
    ASSERT_EQ(::mkdir((pub + "/modes/d751").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((pub + "/modes/d751").c_str(), 0751), 0);
    ASSERT_EQ(::chmod((pub + "/modes/f640").c_str(), 0640), 0);
    ASSERT_EQ(::chmod((pub + "/modes").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(pub.c_str(), 0705), 0);
    Link("f640", pub + "/modes/in_link");
    Link(m_outside + "/secret.txt", pub + "/modes/out_link");
    RunSteps(m_server, {
                           {"list:/pub/modes",
                            "ok:drwxr-x--- .;drwx---r-x ..;drwxr-x--x d751;-rw-r----- f640;-rw-r----- in_link;"
                            "lrwxrwxrwx out_link"},
                           {"list:/pub/modes/d751", "ok:drwxr-x--x .;drwxr-x--- .."},
                           {"list:/pub/modes/in_link", "ok:-rw-r----- in_link"},
                           {"list:/pub/modes/out_link", "550 List command failed"},
                           {"list:/", "ok:drwx---r-x pub;drwxr-xr-x Incoming"},
                       });
}

// lftp mirrors a tree up and back down: names with spaces, an empty folder
// and the modes of files and folders survive both ways.
TEST_F(RootContainmentTest, LftpMirrorKeepsModesAndContentBothWays) {
    const CSandbox& box = m_server.Sandbox();
    const std::string local = box.File("local");
    const struct {
        const char* name;
        const char* content;  // null for a folder
        mode_t mode;
    } tree[] = {
        {"empty dir", nullptr, 0755},   {"dir x", nullptr, 0750},       {"dir x/b c.txt", "bc", 0600},
        {"a file.txt", "a file", 0640}, {"run me.sh", "#!/bin/sh\n", 0755},
    };
    for (const auto& item : tree) {
        const std::string path = local + "/" + item.name;
        if (item.content)
            box.Write(std::string("local/") + item.name, item.content);
        else
            std::filesystem::create_directories(path);
    }
    for (const auto& item : tree) ASSERT_EQ(::chmod((local + "/" + item.name).c_str(), item.mode), 0) << item.name;

    const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(m_server.Port());
    const std::string settings = "set net:max-retries 1; set net:timeout 20; set ftp:ssl-allow no; ";
    auto result = nettest::RunProgram({"lftp", "-c", settings + "open " + url + "; mirror -R " + local + " /Incoming/tree"});
    ASSERT_EQ(result.status, 0) << result.output;
    result = nettest::RunProgram({"lftp", "-c", settings + "open " + url + "; mirror /Incoming/tree " + box.File("back")});
    ASSERT_EQ(result.status, 0) << result.output;

    const std::string server = m_server.FtpRoot() + "/incoming/tree";
    for (const auto& item : tree) {
        for (const std::string& copy : {server, box.File("back")}) {
            const std::string path = copy + "/" + item.name;
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, item.mode) << path;
            EXPECT_EQ(S_ISDIR(st.st_mode), item.content == nullptr) << path;
            if (item.content) {
                EXPECT_EQ(box.Read(path.substr(box.Path().size() + 1)), item.content) << path;
            }
        }
    }
}

}  // namespace
