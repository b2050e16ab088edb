// Machine-readable listings and modification times with real clients:
// Python's ftplib (facts against os.stat, plain and over TLS, MODE Z), lftp
// (cls and mirror through MLSD), rclone (listing, copy, check and sync both
// ways over explicit and implicit TLS with its default concurrency, times
// kept through MFMT) and Node's basic-ftp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

const char kUnicodeName[] = "Gr\xc3\xbc\xc3\x9f" "e \xe2\x98\x83.txt";

// The folder the listings look at, below pub: a file, an empty file, a
// folder, a link that is followed and one that leads nowhere, a UTF-8 name
// and a hidden file. Its path on disk.
std::string PrepareListingFolder(const CFtpTestServer& server) {
    const CSandbox& box = server.Sandbox();
    box.Write("ftp/pub/mlsd/plain.txt", "plain text\n");
    box.Write("ftp/pub/mlsd/empty", "");
    box.Write("ftp/pub/mlsd/dir/inside.txt", "inside\n");
    box.Write(std::string("ftp/pub/mlsd/") + kUnicodeName, "snow\n");
    box.Write("ftp/pub/mlsd/.hidden", "hidden\n");
    const std::string folder = server.FtpRoot() + "/pub/mlsd";
    std::filesystem::create_symlink("plain.txt", folder + "/to-plain");
    std::filesystem::create_symlink("nowhere", folder + "/dangling");
    return folder;
}

int64_t MtimeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

void SetMtime(const std::string& path, int64_t seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

bool CommandLogged(const CFtpTestServer& server, const std::string& word) {
    for (const auto& line : server.LogLines())
        if (line.text.rfind(word + " ", 0) == 0 || line.text == word) return true;
    return false;
}

std::string RandomContent(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

TEST(MachineListingClientsTest, FtplibFactsMatchTheDisk) {
    struct Case {
        const char* what;
        bool tls;
        const char* user;
        const char* password;
        const char* dir;
        const char* permFile;
        const char* permDir;
        bool hidden;
    } cases[] = {
        {"alice, plain", false, "alice", "secret", "/pub/mlsd", "adfrw", "cdeflmp", true},
        {"alice, TLS", true, "alice", "secret", "/pub/mlsd", "adfrw", "cdeflmp", true},
        {"anonymous (download only, no hidden entries)", false, "anonymous", "guest@", "/mlsd", "r", "el", false},
    };
    for (const Case& c : cases) {
        FtpTestServerOptions options;
        options.tls = c.tls;
        options.requiresSecureData = c.tls;
        CFtpTestServer server(options);
        ASSERT_TRUE(server.Started()) << c.what;
        const std::string local = PrepareListingFolder(server);
        // A time with milliseconds on one entry: the fact carries them.
        std::filesystem::last_write_time(local + "/empty", std::filesystem::last_write_time(local + "/empty") -
                                                                std::chrono::milliseconds(1234));
        std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/ftp_mlsd.py",
                                         "--host", server.Address(), "--port", std::to_string(server.Port()),
                                         "--user", c.user, "--password", c.password, "--dir", c.dir,
                                         "--local", local, "--perm-file", c.permFile, "--perm-dir", c.permDir};
        for (int i = 0; i < 300; ++i) server.Sandbox().Write("ftp/pub/many/file-" + std::to_string(i) + ".txt", "x");
        argv.insert(argv.end(), {"--many-dir", std::string(c.dir) + "/../many", "--many", "300"});
        if (c.hidden) argv.push_back("--hidden");
        if (c.tls) argv.push_back("--tls");
        const auto result = nettest::RunProgram(argv, 60000);
        EXPECT_EQ(result.status, 0) << c.what << "\n" << result.output;
    }
}

// lftp lists with MLSD once FEAT offers it, and mirrors with it: the times
// it reads from the listing are the files' times, and the times it sets
// after an upload arrive.
TEST(MachineListingClientsTest, LftpListsAndMirrorsThroughMlsd) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    const CSandbox& box = server.Sandbox();
    const std::string local = PrepareListingFolder(server);
    SetMtime(local + "/plain.txt", 1500000000);
    SetMtime(local + "/dir/inside.txt", 1400000000);
    const std::string url = "ftp://alice:secret@127.0.0.1:" + std::to_string(server.Port());
    const std::string settings = "set net:max-retries 1; set net:timeout 20; set ftp:ssl-allow no; ";

    auto result = nettest::RunProgram({"lftp", "-c", settings + "open " + url + "; cls -l /pub/mlsd"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(CommandLogged(server, "MLSD")) << "lftp did not list with MLSD";
    for (const std::string& name : std::vector<std::string>{"plain.txt", "empty", "dir/", kUnicodeName, ".hidden"})
        EXPECT_NE(result.output.find(name), std::string::npos) << name << "\n" << result.output;
    EXPECT_NE(result.output.find("11 "), std::string::npos) << "the size of plain.txt\n" << result.output;

    result = nettest::RunProgram({"lftp", "-c", settings + "open " + url + "; mirror /pub/mlsd " + box.File("back")});
    ASSERT_EQ(result.status, 0) << result.output;
    for (const std::string& name : std::vector<std::string>{"plain.txt", "empty", "dir/inside.txt", kUnicodeName})
        EXPECT_EQ(box.Read("back/" + name), box.Read("ftp/pub/mlsd/" + name)) << name;
    EXPECT_EQ(MtimeOf(box.File("back/plain.txt")), 1500000000);
    EXPECT_EQ(MtimeOf(box.File("back/dir/inside.txt")), 1400000000);

    box.Write("up/a.bin", RandomContent(70000, 1));
    box.Write("up/sub/b.bin", RandomContent(10, 2));
    SetMtime(box.File("up/a.bin"), 1300000000);
    SetMtime(box.File("up/sub/b.bin"), 1200000000);
    result = nettest::RunProgram({"lftp", "-c", settings + "open " + url + "; mirror -R " + box.File("up") + " /Incoming/up"});
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(box.Read("ftp/incoming/up/a.bin"), box.Read("up/a.bin"));
    EXPECT_EQ(box.Read("ftp/incoming/up/sub/b.bin"), box.Read("up/sub/b.bin"));
    EXPECT_TRUE(CommandLogged(server, "MFMT")) << "lftp set no time with MFMT";
    EXPECT_EQ(MtimeOf(server.FtpRoot() + "/incoming/up/a.bin"), 1300000000);
    EXPECT_EQ(MtimeOf(server.FtpRoot() + "/incoming/up/sub/b.bin"), 1200000000);
}

// rclone over TLS: lsl, copy up with the times kept (MFMT), check, sync back
// down and up again; a second sync finds nothing to do. rclone opens several
// control connections at once (its default concurrency) and keeps one TLS
// session cache for all of them, so a data connection offers the session of
// whichever of its connections received one last: the server takes a
// session of another of the same login's connections from the same address.
// Explicit TLS (1.3, and 1.2), implicit TLS, and one connection at a time.
TEST(MachineListingClientsTest, RcloneSyncsBothWaysOverTls) {
    if (nettest::RunProgram({"rclone", "version"}).status != 0) GTEST_SKIP() << "rclone is not installed";
    FtpTestServerOptions options;
    options.tls = true;
    options.implicitTls = true;
    options.requiresSecureControl = true;
    options.requiresSecureData = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    ASSERT_NE(server.ImplicitPort(), 0u);
    const CSandbox& box = server.Sandbox();
    // lsl shows local times.
    CScopedEnv utc("TZ", "UTC");
    const auto obscured = nettest::RunProgram({"rclone", "obscure", "secret"});
    ASSERT_EQ(obscured.status, 0);
    const std::string password = nettest::Lines(obscured.output).at(0);
    auto rclone = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"rclone", "--config", box.File("rclone.conf"), "--retries", "1",
                                         "--low-level-retries", "1", "--contimeout", "20s", "--timeout", "30s"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = nettest::RunProgram(argv, 120000);
        // Why the server refused data connections, if it did.
        for (const auto& line : server.LogLines())
            if (line.text.rfind("The data connection", 0) == 0) result.output += "\nserver: " + line.text;
        return result;
    };

    // How many data connections took the session of another control
    // connection of their login so far.
    auto crossed = [&] {
        const auto lines = server.LogLines();
        return std::count_if(lines.begin(), lines.end(), [](const FtpTestLogLine& l) {
            return l.text == "The data connection resumed the TLS session of another control connection of the "
                             "same login";
        });
    };

    struct Case {
        const char* name;
        unsigned port;
        const char* options;
        bool severalConnections;
    };
    const Case cases[] = {
        {"explicit", server.Port(), "explicit_tls=true", true},
        {"explicit-tls12", server.Port(), "explicit_tls=true,disable_tls13=true", true},
        {"implicit", server.ImplicitPort(), "tls=true", true},
        {"one-connection", server.Port(), "explicit_tls=true,concurrency=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto crossedBefore = crossed();
        const std::string remote = ":ftp,host=127.0.0.1,port=" + std::to_string(c.port) + ",user=alice,pass=" +
                                   password + "," + c.options + ",no_check_certificate=true:";
        const std::string src = std::string("src-") + c.name;
        const std::string back = std::string("back-") + c.name;
        const std::string tree = std::string("tree-") + c.name;
        const std::string remoteTree = remote + "Incoming/" + tree;
        const std::string serverTree = server.FtpRoot() + "/incoming/" + tree;

        struct File {
            std::string name;
            std::string content;
            int64_t mtime;
        } files[] = {
            {"a.txt", "alpha\n", 1500000000},
            {"empty", "", 1500000100},
            {"deep/b.bin", RandomContent(1 << 20, 3), 1400000000},
            {std::string("deep/") + kUnicodeName, "snow\n", 1300000000},
            {"deep/c.txt", "gamma\n", 1450000000},
            {"other/d.bin", RandomContent(200000, 4), 1350000000},
            {"other/e.txt", "epsilon\n", 1250000000},
        };
        for (const File& f : files) {
            box.Write(src + "/" + f.name, f.content);
            SetMtime(box.File(src + "/" + f.name), f.mtime);
        }

        auto result = rclone({"copy", box.File(src), remoteTree});
        ASSERT_EQ(result.status, 0) << result.output;
        for (const File& f : files) {
            EXPECT_EQ(box.Read("ftp/incoming/" + tree + "/" + f.name), f.content) << f.name;
            EXPECT_EQ(MtimeOf(serverTree + "/" + f.name), f.mtime) << f.name << ": time kept";
        }
        EXPECT_TRUE(CommandLogged(server, "MFMT"));
        EXPECT_TRUE(CommandLogged(server, "MLSD"));

        result = rclone({"lsl", remoteTree});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("  1048576 2014-05-13 16:53:20.000000000 deep/b.bin"), std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("        6 2017-07-14 02:40:00.000000000 a.txt"), std::string::npos)
            << result.output;

        result = rclone({"check", box.File(src), remoteTree});
        EXPECT_EQ(result.status, 0) << result.output;

        result = rclone({"sync", remoteTree, box.File(back)});
        ASSERT_EQ(result.status, 0) << result.output;
        for (const File& f : files) {
            EXPECT_EQ(box.Read(back + "/" + f.name), f.content) << f.name;
            EXPECT_EQ(MtimeOf(box.File(back + "/" + f.name)), f.mtime) << f.name << ": time kept on the way back";
        }

        // A change on one side, a file gone on the other: sync makes the
        // server match again, and a second run finds nothing to move.
        box.Write(src + "/a.txt", "changed alpha\n");
        SetMtime(box.File(src + "/a.txt"), 1600000000);
        std::filesystem::remove(box.File(src + "/empty"));
        result = rclone({"sync", box.File(src), remoteTree});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(box.Read("ftp/incoming/" + tree + "/a.txt"), "changed alpha\n");
        EXPECT_EQ(MtimeOf(serverTree + "/a.txt"), 1600000000);
        EXPECT_FALSE(std::filesystem::exists(serverTree + "/empty"));
        result = rclone({"sync", "-v", box.File(src), remoteTree});
        ASSERT_EQ(result.status, 0) << result.output;
        result = rclone({"check", box.File(src), remoteTree});
        EXPECT_EQ(result.status, 0) << result.output;
        if (c.severalConnections)
            EXPECT_GT(crossed(), crossedBefore) << "no data connection offered another connection's session";
        else
            EXPECT_EQ(crossed(), crossedBefore) << "one connection at a time offers its own sessions only";
    }

    // Anonymous, with its default concurrency too: its control connections
    // resume each other's sessions (one session cache), which makes them
    // connections of one TLS client.
    {
        SCOPED_TRACE("anonymous");
        const auto crossedBefore = crossed();
        for (int i = 0; i < 12; ++i)
            box.Write("ftp/pub/anon/f" + std::to_string(i) + ".bin", RandomContent(50000 + i, 10 + i));
        const std::string anonymous = ":ftp,host=127.0.0.1,port=" + std::to_string(server.Port()) +
                                      ",user=anonymous,pass=" + nettest::Lines(
                                          nettest::RunProgram({"rclone", "obscure", "guest@"}).output).at(0) +
                                      ",explicit_tls=true,no_check_certificate=true:anon";
        auto result = rclone({"lsl", anonymous});
        ASSERT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("    50011 "), std::string::npos) << result.output;
        result = rclone({"copy", anonymous, box.File("anon-back")});
        ASSERT_EQ(result.status, 0) << result.output;
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(box.Read("anon-back/f" + std::to_string(i) + ".bin"),
                      box.Read("ftp/pub/anon/f" + std::to_string(i) + ".bin"));
        result = rclone({"check", anonymous, box.File("anon-back")});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_GT(crossed(), crossedBefore) << "no data connection offered another connection's session";
    }

    for (const auto& line : server.LogLines())
        EXPECT_NE(line.text, "425 TLS session of data connection not resumed.") << "a data connection was refused";
}

// Node's basic-ftp, installed from npm into the build folder for the tests.
TEST(MachineListingClientsTest, BasicFtpListsUploadsAndDownloadsOverTls) {
    if (nettest::RunProgram({"npm", "--version"}).status != 0) GTEST_SKIP() << "npm is not installed";
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    const std::string node = exe + "/node-basic-ftp";
    const std::string fixture = SourceDir() + "/tests/ftp/fixtures/basic-ftp";
    std::filesystem::create_directories(node);
    for (const char* name : {"package.json", "package-lock.json", "client.js"})
        std::filesystem::copy_file(fixture + "/" + name, node + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    if (!std::filesystem::exists(node + "/node_modules/basic-ftp/package.json")) {
        const auto install = nettest::RunProgram(
            {"sh", "-c", "cd '" + node + "' && npm ci --no-audit --no-fund --loglevel=error 2>&1"}, 300000);
        if (install.status != 0) {
            const bool unreachable = install.output.find("ENOTFOUND") != std::string::npos ||
                                     install.output.find("EAI_AGAIN") != std::string::npos ||
                                     install.output.find("ECONNREFUSED") != std::string::npos ||
                                     install.output.find("ETIMEDOUT") != std::string::npos ||
                                     install.output.find("ECONNRESET") != std::string::npos;
            if (unreachable) GTEST_SKIP() << "the npm registry cannot be reached: " << install.output;
            FAIL() << "npm ci failed:\n" << install.output;
        }
    }

    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureControl = true;
    options.requiresSecureData = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    const std::string local = PrepareListingFolder(server);
    std::filesystem::create_directories(server.Sandbox().File("work"));
    const auto result =
        nettest::RunProgram({"node", node + "/client.js", "127.0.0.1", std::to_string(server.Port()), "alice",
                             "secret", "/pub/mlsd", local, server.Sandbox().File("work")},
                            120000);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(CommandLogged(server, "MLSD"));
}

}  // namespace
