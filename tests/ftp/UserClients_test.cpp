// Real FTP clients against the control connection: Python's ftplib, plain
// and over explicit TLS, curl for a login without data transfer, for a
// server without TLS, and for names and paths as long as Linux allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

std::vector<std::string> FtplibArgs(const CFtpTestServer& server, const std::string& user, const std::string& password,
                                    bool tls, const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {"python3",  SourceDir() + "/tests/ftp/fixtures/ftp_client.py",
                                     "--host",   server.Address(),
                                     "--port",   std::to_string(server.Port()),
                                     "--user",   user,
                                     "--password", password};
    if (tls) argv.push_back("--tls");
    for (const auto& step : steps) {
        argv.push_back("--do");
        argv.push_back(step);
    }
    return argv;
}

TEST(UserClientsTest, FtplibLogsInAndNavigates) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(
        FtplibArgs(server, "alice", "secret", false, {"pwd", "cwd:pub", "cwd:sub", "pwd", "cdup", "pwd", "noop", "quit"}));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(nettest::Lines(result.output),
              (std::vector<std::string>{"welcome 220 Ready", "login 230 Password Ok, User logged in", "pwd /",
                                        "cwd:pub 250 Change directory ok", "cwd:sub 250 Change directory ok",
                                        "pwd /pub/sub", "cdup 250 Change directory ok", "pwd /pub",
                                        "noop 200 NOOP command received", "quit 221 Goodbye"}));
    EXPECT_TRUE(server.WaitForNoConnections());

    // A wrong password surfaces as the client's login error.
    result = nettest::RunProgram(FtplibArgs(server, "alice", "nope", false, {}));
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("FAIL login error_perm: 530 Not logged in."), std::string::npos) << result.output;
}

TEST(UserClientsTest, FtplibOverExplicitTls) {
    FtpTestServerOptions options;
    options.tls = true;
    options.requiresSecureControl = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    auto result = nettest::RunProgram(FtplibArgs(server, "sam", "s4m", true, {"prot_p", "cwd:/pub", "pwd", "quit"}));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(nettest::Lines(result.output),
              (std::vector<std::string>{"welcome 220 Ready", "auth 234 Authentication method accepted",
                                        "login 230 Password Ok, User logged in",
                                        "prot_p 200 PROT P OK, data channel will be secured",
                                        "cwd:/pub 250 Change directory ok", "pwd /pub", "quit 221 Goodbye"}));
    EXPECT_TRUE(server.WaitForLog([](const FtpTestLogLine& l) { return l.text == "SSL connection established"; }));
}

TEST(UserClientsTest, CurlLogsInWithAndWithoutTls) {
    for (bool tls : {false, true}) {
        FtpTestServerOptions options;
        options.tls = tls;
        options.requiresSecureControl = tls;
        CFtpTestServer server(options);
        ASSERT_TRUE(server.Started());
        std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "-I", "-u", "alice:secret"};
        if (tls) {
            argv.insert(argv.end(), {"--ssl-reqd", "-k"});
        }
        argv.push_back("ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/");
        auto result = nettest::RunProgram(argv);
        EXPECT_EQ(result.status, 0) << (tls ? "TLS: " : "plain: ") << result.output;
        EXPECT_TRUE(server.WaitForMessage([](const CComMsg& m) {
            auto* status = dynamic_cast<const CLoginStatusMsg*>(&m);
            return status && status->success == 1 && status->userName == "alice";
        })) << (tls ? "TLS" : "plain");
        if (tls) {
            EXPECT_TRUE(
                server.WaitForMessage([](const CComMsg& m) { return m.GetKind() == CConnectionChangeMsg::kKind; }));
        }
        EXPECT_TRUE(server.WaitForNoConnections());
    }
}

TEST(UserClientsTest, CurlAskingForTlsFromAServerWithoutIt) {
    CFtpTestServer server;  // no TLS context
    ASSERT_TRUE(server.Started());
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/";
    // Required TLS: a clear failure at once, not a time-out.
    auto result = nettest::RunProgram({"curl", "-sS", "--max-time", "20", "--ssl-reqd", "-u", "alice:secret", url});
    EXPECT_EQ(result.status, 64) << "CURLE_USE_SSL_FAILED, not 28 (time-out): " << result.output;
    // TLS if possible: the session goes on in clear.
    result = nettest::RunProgram({"curl", "-sS", "--max-time", "20", "--ssl", "-l", "-u", "alice:secret", url});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("readme.txt"), std::string::npos) << result.output;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every byte of a path percent-encoded for a URL, "/" kept.
std::string UrlPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string url;
    for (unsigned char c : path) {
        if (c == '/' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Upload, listing and download with curl of names up to 255 bytes, names
// with a backslash, and a folder whose path on disk is far past 260 bytes; a
// 256-byte name is refused and nothing is made of it.
TEST(UserClientsTest, CurlRoundTripsOfLongNamesBackslashesAndDeepFolders) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    const std::string deep = "deep/" + std::string(120, 'a') + "/" + std::string(120, 'b') + "/" +
                             std::string(120, 'c');
    std::filesystem::create_directories(server.FtpRoot() + "/pub/" + deep);
    ASSERT_GT((server.FtpRoot() + "/pub/" + deep).size(), 260u);
    struct Case {
        const char* name;
        std::string folder;  // below /pub
        std::string file;
        bool ok;
    } cases[] = {
        {"a 250-byte name", "", std::string(246, 'f') + ".txt", true},
        {"a 255-byte name", "", std::string(251, 'g') + ".bin", true},
        {"a name with a backslash", "", "back\\slash.txt", true},
        {"a name with spaces and UTF-8", "", "Gr\xc3\xbc\xc3\x9f" "e und so.txt", true},
        {"a file in a deep folder", deep, "inside.txt", true},
        {"a 256-byte name", "", std::string(252, 'h') + ".txt", false},
    };
    const std::string base = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/pub/";
    const std::string local = server.Sandbox().File("upload.dat");
    for (const Case& c : cases) {
        const std::string content = std::string("content of ") + c.name + "\n";
        std::ofstream(local, std::ios::binary) << content;
        const std::string folderUrl = base + (c.folder.empty() ? "" : UrlPath(c.folder) + "/");
        const std::string onDisk = server.FtpRoot() + "/pub/" + (c.folder.empty() ? "" : c.folder + "/") + c.file;

        auto put = nettest::RunProgram(
            {"curl", "-sS", "--max-time", "20", "-u", "alice:secret", "-T", local, folderUrl + UrlPath(c.file)});
        if (!c.ok) {
            EXPECT_NE(put.status, 0) << c.name;
            EXPECT_NE(put.status, 28) << c.name << ": refused at once, not timed out";
            std::error_code unused;
            EXPECT_FALSE(std::filesystem::exists(onDisk, unused)) << c.name;
            continue;
        }
        EXPECT_EQ(put.status, 0) << c.name;
        EXPECT_EQ(ReadFile(onDisk), content) << c.name;

        auto list = nettest::RunProgram({"curl", "-sS", "--max-time", "20", "-u", "alice:secret", folderUrl});
        EXPECT_EQ(list.status, 0) << c.name;
        // (curl may turn the listing's CR LF into LF.)
        const bool listed = list.output.find(" " + c.file + "\r\n") != std::string::npos ||
                            list.output.find(" " + c.file + "\n") != std::string::npos;
        EXPECT_TRUE(listed) << c.name << "\n" << list.output;

        auto get = nettest::RunProgram(
            {"curl", "-sS", "--max-time", "20", "-u", "alice:secret", folderUrl + UrlPath(c.file)});
        EXPECT_EQ(get.status, 0) << c.name;
        EXPECT_EQ(get.output, content) << c.name;
    }

    // A folder of a 255-byte name, made and entered with curl's own commands.
    const std::string folder(255, 'm');
    auto made = nettest::RunProgram({"curl", "-sS", "--max-time", "20", "-u", "alice:secret", "-Q",
                                     "MKD /pub/" + folder, base + UrlPath(folder) + "/"});
    EXPECT_EQ(made.status, 0);
    EXPECT_TRUE(std::filesystem::is_directory(server.FtpRoot() + "/pub/" + folder));
}

}  // namespace
