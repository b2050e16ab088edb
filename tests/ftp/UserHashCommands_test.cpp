// HASH, RANG and OPTS HASH over a real control connection: digests checked
// against the system's sha256sum, sha512sum, sha1sum and md5sum and Python's
// zlib.crc32; byte ranges; the download right; and a long computation that
// ABOR, QUIT or the server's stop ends while other sessions are served.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "ftp/FileHash.h"
#include "platform/Files.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestClient.h"
#include "support/FtpTestServer.h"

namespace {

// Checks the server's HASH, RANG and OPTS HASH replies against digests computed apart from the
// server, by running system programs on the same files. The fixture starts a server and connects
// one client, and each test logs in when it needs to. Tests write random files through the sandbox
// and compare whole replies. For long computations a sparse file of 256 GiB keeps the digest
// running while a test sends ABOR or QUIT, stops the server or closes, then checks which replies
// come and in what order. The last test calls filehash::Compute directly on a three-byte file.
std::string RandomFileBytes(size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

// The first word of what a program prints for `path`.
std::string ToolDigest(const std::vector<std::string>& argv) {
    const nettest::ProcessResult result = nettest::RunProgram(argv);
    EXPECT_EQ(result.status, 0) << argv[0];
    // The *sum programs print the digest, spaces and the path, and the Python scripts print the
    // digest and a newline, so cutting at the first space or newline leaves the digest. With
    // neither present, find gives npos and the whole output is returned. A failing program is
    // reported, but its output is still returned.
    return result.output.substr(0, result.output.find_first_of(" \n"));
}

// The digest the system's tools give for bytes [first, first+length) of a
// file: the whole file through the *sum programs and zlib.crc32, a range
// through Python's hashlib.
std::string ExpectedDigest(const std::string& algorithm, const std::string& path, long long first = -1,
                           long long length = 0) {
    // The default first of -1 means the whole file. A range is read by seeking to first and
    // reading length bytes. Every name other than the three SHA names maps to md5 here, and the
    // range cases below use only those four algorithms.
    if (first >= 0) {
        const std::string name = algorithm == "SHA-256"   ? "sha256"
                                 : algorithm == "SHA-512" ? "sha512"
                                 : algorithm == "SHA-1"   ? "sha1"
                                                          : "md5";
        return ToolDigest({"python3", "-c",
                           "import hashlib,sys\nf=open(sys.argv[1],'rb');f.seek(int(sys.argv[2]))\n"
                           "print(hashlib.new(sys.argv[3],f.read(int(sys.argv[4]))).hexdigest())",
                           path, std::to_string(first), name, std::to_string(length)});
    }
    if (algorithm == "SHA-256") return ToolDigest({"sha256sum", path});
    if (algorithm == "SHA-512") return ToolDigest({"sha512sum", path});
    if (algorithm == "SHA-1") return ToolDigest({"sha1sum", path});
    if (algorithm == "MD5") return ToolDigest({"md5sum", path});
    // Any name not matched above falls through to CRC32, printed as eight lowercase hex digits.
    // The mask keeps the printed value unsigned.
    return ToolDigest({"python3", "-c",
                       "import sys,zlib\nprint('%08x' % (zlib.crc32(open(sys.argv[1],'rb').read()) & 0xffffffff))",
                       path});
}

class UserHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<CFtpTestServer>();
        ASSERT_TRUE(m_server->Started());
        ASSERT_TRUE(m_client.ConnectAndGreet(m_server->Address(), m_server->Port()));
    }
    void Login(CFtpTestClient& client) {
        ASSERT_TRUE(client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    }
    // A file far larger than any disk, with no blocks: reading it takes long
    // enough for a test to act while its digest is computed.
    std::string MakeHugeSparseFile() {
        // The local path under FtpRoot is written, but the path returned is the same file as the
        // client names it.
        const std::string path = m_server->FtpRoot() + "/pub/huge.bin";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_GE(fd, 0);
        // Truncating up to 256 << 30 bytes, that is 256 GiB, sets the length without writing
        // blocks. EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in
        // functions that return void.
        EXPECT_EQ(::ftruncate(fd, 256LL << 30), 0);
        ::close(fd);
        return "/pub/huge.bin";
    }

    std::unique_ptr<CFtpTestServer> m_server;
    CFtpTestClient m_client;
};

TEST_F(UserHashTest, DigestsMatchTheSystemTools) {
    Login(m_client);
    const struct {
        const char* name;
        size_t size;
    } files[] = {{"empty.bin", 0}, {"one.bin", 1}, {"large.bin", (3u << 20) + 7}};
    const char* algorithms[] = {"SHA-256", "SHA-512", "SHA-1", "MD5", "CRC32"};
    unsigned seed = 1;
    // Seeds 1, 2 and 3 give each file different contents.
    for (const auto& file : files) m_server->Sandbox().Write(std::string("ftp/pub/") + file.name, RandomFileBytes(file.size, seed++));

    for (const char* algorithm : algorithms) {
        EXPECT_EQ(m_client.Command(std::string("OPTS HASH ") + algorithm), std::string("200 ") + algorithm + "\r\n");
        for (const auto& file : files) {
            SCOPED_TRACE(std::string(algorithm) + " of " + file.name);
            const std::string local = m_server->FtpRoot() + "/pub/" + file.name;
            const std::string path = std::string("/pub/") + file.name;
            // A whole-file reply holds the algorithm, 0-size, the digest and the path. For the
            // empty file that range is 0-0.
            EXPECT_EQ(m_client.Command("HASH " + path, 30000),
                      std::string("213 ") + algorithm + " 0-" + std::to_string(file.size) + " " +
                          ExpectedDigest(algorithm, local) + " " + path + "\r\n");
        }
    }
    // The path is answered as the client gave it.
    EXPECT_EQ(m_client.Command("OPTS HASH sha-256"), "200 SHA-256\r\n");
    // The lower-case sha-256 was accepted and answered with its canonical name. After CWD, the
    // relative one.bin comes back unchanged rather than as /pub/one.bin.
    EXPECT_EQ(m_client.Command("CWD /pub"), "250 Change directory ok\r\n");
    EXPECT_EQ(m_client.Command("HASH one.bin"),
              "213 SHA-256 0-1 " + ExpectedDigest("SHA-256", m_server->FtpRoot() + "/pub/one.bin") + " one.bin\r\n");
}

TEST_F(UserHashTest, RangesServeTheNextHashOnly) {
    Login(m_client);
    const size_t size = (3u << 20) + 7;
    m_server->Sandbox().Write("ftp/pub/large.bin", RandomFileBytes(size, 9));
    const std::string local = m_server->FtpRoot() + "/pub/large.bin";
    // A ranged reply shows the last byte hashed, while a whole-file reply shows 0-size. For
    // example, RANG 3145728 99999999 runs past the end at offset 3145734, so the check reads
    // 3145734 - 3145728 + 1 = 7 bytes. RANG 0 0 hashes a single byte.
    const struct {
        const char* algorithm;
        long long first, last;  // as RANG names them
        long long shownLast;    // the last byte hashed (the file's end cuts the range)
    } cases[] = {
        {"SHA-256", 0, 0, 0},
        {"SHA-256", 1000, 1048575, 1048575},
        {"SHA-512", 3145728, 99999999, 3145734},
        {"MD5", 3145734, 3145734, 3145734},
        {"SHA-1", 7, 65536, 65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.first) + "-" + std::to_string(c.last));
        ASSERT_EQ(m_client.Command(std::string("OPTS HASH ") + c.algorithm), std::string("200 ") + c.algorithm + "\r\n");
        // RANG echoes both ends as given, even when the last one lies past the file.
        EXPECT_EQ(m_client.Command("RANG " + std::to_string(c.first) + " " + std::to_string(c.last)),
                  "350 Restarting at " + std::to_string(c.first) + ". Ending at " + std::to_string(c.last) + ".\r\n");
        EXPECT_EQ(m_client.Command("HASH /pub/large.bin"),
                  std::string("213 ") + c.algorithm + " " + std::to_string(c.first) + "-" +
                      std::to_string(c.shownLast) + " " +
                      ExpectedDigest(c.algorithm, local, c.first, c.shownLast - c.first + 1) + " /pub/large.bin\r\n");
        // The range is used up: the next HASH covers the whole file.
        EXPECT_EQ(m_client.Command("HASH /pub/large.bin"),
                  std::string("213 ") + c.algorithm + " 0-" + std::to_string(size) + " " +
                      ExpectedDigest(c.algorithm, local) + " /pub/large.bin\r\n");
    }

    // One number, letters, a negative start, an end below the start and a 23-digit end are all
    // refused with 501. RANG 3145735 3145740 starts at the file's size, one past its last byte, so
    // the HASH after it is refused.
    const struct {
        const char* line;
        const char* reply;
    } steps[] = {
        {"RANG 5", "501 Invalid RANG parameters\r\n"},
        {"RANG a b", "501 Invalid RANG parameters\r\n"},
        {"RANG -1 5", "501 Invalid RANG parameters\r\n"},
        {"RANG 9 3", "501 Invalid RANG parameters\r\n"},
        {"RANG 1 99999999999999999999999", "501 Invalid RANG parameters\r\n"},
        {"RANG 2 3", "350 Restarting at 2. Ending at 3.\r\n"},
        {"RANG 1 0", "350 Restarting at 0. Ending at EOF.\r\n"},  // takes the range back
        {"OPTS HASH CRC32", "200 CRC32\r\n"},
        {"RANG 3145735 3145740", "350 Restarting at 3145735. Ending at 3145740.\r\n"},
        {"HASH /pub/large.bin", "550 Range is past the end of the file\r\n"},
    };
    for (const auto& step : steps) EXPECT_EQ(m_client.Command(step.line), step.reply) << step.line;
    const std::string crc = ExpectedDigest("CRC32", local);
    EXPECT_EQ(m_client.Command("HASH /pub/large.bin"), "213 CRC32 0-" + std::to_string(size) + " " + crc +
                                                           " /pub/large.bin\r\n")
        << "a refused HASH uses up the range too";
}

TEST_F(UserHashTest, OptionsRefusalsAndTheDownloadRight) {
    const struct {
        const char* line;
        const char* reply;
    } beforeLogin[] = {
        {"HASH /pub/readme.txt", "500 Not logged in\r\n"},
        {"OPTS HASH", "500 Not logged in\r\n"},
        {"RANG 0 1", "500 Not logged in\r\n"},
    };
    // All three commands are refused before login, so none of them reveals or sets anything for an
    // anonymous connection.
    for (const auto& step : beforeLogin) EXPECT_EQ(m_client.Command(step.line), step.reply) << step.line;
    Login(m_client);

    const std::string digest = ExpectedDigest("SHA-256", m_server->FtpRoot() + "/pub/readme.txt");
    // Failed selections leave SHA-256 in place, as the bare OPTS HASH after them shows, and two
    // names are refused rather than one being picked. A missing file and the directory sub both
    // get Invalid file path, and a path outside every root gets Invalid Path.
    const struct {
        const char* line;
        std::string reply;
    } steps[] = {
        {"OPTS HASH", "200 SHA-256\r\n"},
        {"OPTS HASH SHA-3", "501 Unknown algorithm, current selection not changed\r\n"},
        {"OPTS HASH SHA-256 MD5", "501 Unknown algorithm, current selection not changed\r\n"},
        {"OPTS HASH", "200 SHA-256\r\n"},
        {"HASH", "501 Syntax error in parameters or arguments.\r\n"},
        {"HASH /pub/missing.bin", "550 Invalid file path\r\n"},
        {"HASH /pub/sub", "550 Invalid file path\r\n"},
        {"HASH /", "550 User does not have download permission\r\n"},  // the roots' parent, as RETR
        {"HASH /nowhere/x", "550 Invalid Path\r\n"},
        {"HASH /pub/readme.txt", "213 SHA-256 0-6 " + digest + " /pub/readme.txt\r\n"},
        {"OPTS HASH md5", "200 MD5\r\n"},
        {"FEAT", ""},  // checked below
    };
    for (const auto& step : steps) {
        const std::string reply = m_client.Command(step.line);
        // The FEAT line lists every algorithm, with a star on the selected one, which is MD5 after
        // the OPTS HASH md5 just before.
        if (!step.reply.empty()) EXPECT_EQ(reply, step.reply) << step.line;
        else EXPECT_NE(reply.find("\r\n HASH SHA-256;SHA-512;SHA-1;MD5*;CRC32\r\n"), std::string::npos) << reply;
    }
    // A new login starts with the default algorithm.
    EXPECT_EQ(m_client.Command("REIN").substr(0, 3), "220");
    Login(m_client);
    EXPECT_EQ(m_client.Command("OPTS HASH"), "200 SHA-256\r\n");

    // An account that may upload but not download learns nothing of a file.
    UserProfile uploader("upl", "pw", 0, -1, 0, 0);
    // The pub root is granted upload, delete and directory creation, but not AllowDownload.
    uploader.AddDirectory("pub", m_server->FtpRoot() + "/pub", AllowUpload | AllowDelete | AllowDirectoryCreation);
    m_server->AddAccount(uploader);
    CFtpTestClient other;
    ASSERT_TRUE(other.ConnectAndGreet(m_server->Address(), m_server->Port()));
    ASSERT_TRUE(other.Login("upl", "pw"));
    EXPECT_EQ(other.Command("HASH /pub/readme.txt"), "550 User does not have download permission\r\n");
    // A missing file gets the same refusal as an existing one, so the reply does not show whether
    // the file exists.
    EXPECT_EQ(other.Command("HASH /pub/missing.bin"), "550 User does not have download permission\r\n");
}

// What ends a long computation, and what the client hears: the reply to the
// HASH comes first, then that of what ended it.
TEST_F(UserHashTest, LongHashEndsOnAborOrQuitAndOthersAreServed) {
    Login(m_client);
    const std::string huge = MakeHugeSparseFile();

    ASSERT_TRUE(m_client.SendLine("HASH " + huge));
    // A failure here means a reply arrived while the huge file should still be hashing.
    EXPECT_TRUE(m_client.Quiet(300)) << "still computing";
    // Another session is served meanwhile, its own HASH included.
    CFtpTestClient other;
    ASSERT_TRUE(other.ConnectAndGreet(m_server->Address(), m_server->Port()));
    ASSERT_TRUE(other.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    // This session's HASH is answered while the first session is still computing, so one long
    // digest does not hold up other sessions.
    EXPECT_EQ(other.Command("HASH /pub/readme.txt"),
              "213 SHA-256 0-6 " + ExpectedDigest("SHA-256", m_server->FtpRoot() + "/pub/readme.txt") +
                  " /pub/readme.txt\r\n");
    // A command sent during the computation waits for it, in order.
    ASSERT_TRUE(m_client.SendLine("NOOP"));
    // NOOP is sent before ABOR yet answered after it. ABOR ends the computation with 426 for the
    // HASH and 226 for itself, and only then does the queued NOOP run.
    ASSERT_TRUE(m_client.SendLine("ABOR"));
    EXPECT_EQ(m_client.ReadReply(20000), "426 Hash aborted.\r\n");
    EXPECT_EQ(m_client.ReadReply(20000), "226 Abort command received\r\n");
    EXPECT_EQ(m_client.ReadReply(20000), "200 NOOP command received\r\n");
    // PWD shows the session takes commands normally after the abort.
    EXPECT_EQ(m_client.Command("PWD"), "257 \"/\" is the current directory\r\n");

    // Telnet interrupt and synch in front of the ABOR, as clients send it.
    ASSERT_TRUE(m_client.SendLine("HASH " + huge));
    EXPECT_TRUE(m_client.Quiet(200));
    // The four bytes ride on the same line ahead of ABOR. The server must still act on ABOR and
    // give the same two replies as for the plain one.
    ASSERT_TRUE(m_client.SendLine("\xff\xf4\xff\xf2" "ABOR"));
    EXPECT_EQ(m_client.ReadReply(20000), "426 Hash aborted.\r\n");
    EXPECT_EQ(m_client.ReadReply(20000), "226 Abort command received\r\n");

    ASSERT_TRUE(other.SendLine("HASH " + huge));
    EXPECT_TRUE(other.Quiet(200));
    // QUIT ends the other session's computation: 426 for the HASH, then 221, then the server
    // closes the connection.
    ASSERT_TRUE(other.SendLine("QUIT"));
    EXPECT_EQ(other.ReadReply(20000), "426 Hash aborted.\r\n");
    EXPECT_EQ(other.ReadReply(20000), "221 Goodbye\r\n");
    EXPECT_TRUE(other.WaitForClose(20000));
}

TEST_F(UserHashTest, ServerStopEndsALongHash) {
    Login(m_client);
    ASSERT_TRUE(m_client.SendLine("HASH " + MakeHugeSparseFile()));
    EXPECT_TRUE(m_client.Quiet(300)) << "still computing";
    m_server->Stop();
    EXPECT_TRUE(m_client.WaitForClose(20000));
    // Nothing read before the close may be a 213 digest reply, so stopping the server did not let
    // the computation finish and answer.
    EXPECT_EQ(m_client.Unread().find("213 "), std::string::npos) << m_client.Unread();
}

TEST_F(UserHashTest, ClientLeavingEndsALongHash) {
    Login(m_client);
    ASSERT_TRUE(m_client.SendLine("HASH " + MakeHugeSparseFile()));
    EXPECT_TRUE(m_client.Quiet(300)) << "still computing";
    m_client.Close();
    // The server has to drop the session even though its digest was still running.
    EXPECT_TRUE(m_server->WaitForNoConnections(20000));
}

// Over TLS the ABOR may wait decrypted inside the TLS layer: it still ends
// the computation.
TEST(UserHashTlsTest, AborReachesAHashOverTls) {
    FtpTestServerOptions options;
    options.tls = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    // This test builds its own TLS server, so it writes the sparse file itself rather than through
    // the fixture's helper.
    const std::string path = server.FtpRoot() + "/pub/huge.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, 256LL << 30), 0);
    ::close(fd);
    CFtpTestClient client;
    ASSERT_TRUE(client.ConnectAndGreet(server.Address(), server.Port()));
    ASSERT_EQ(client.Command("AUTH TLS"), "234 Authentication method accepted\r\n");
    // AUTH TLS and StartTls come before Login, so the login, the HASH and the ABOR all travel
    // through the TLS layer.
    ASSERT_TRUE(client.StartTls());
    ASSERT_TRUE(client.Login(CFtpTestServer::kUser, CFtpTestServer::kPassword));
    ASSERT_TRUE(client.SendLine("HASH /pub/huge.bin"));
    EXPECT_TRUE(client.Quiet(300)) << "still computing";
    ASSERT_TRUE(client.SendLine("ABOR"));
    EXPECT_EQ(client.ReadReply(20000), "426 Hash aborted.\r\n");
    EXPECT_EQ(client.ReadReply(20000), "226 Abort command received\r\n");
    // A normal HASH after the abort shows the TLS session still reads and answers commands.
    EXPECT_EQ(client.Command("HASH /pub/readme.txt"),
              "213 SHA-256 0-6 " + ExpectedDigest("SHA-256", server.FtpRoot() + "/pub/readme.txt") +
                  " /pub/readme.txt\r\n");
}

// The computation itself: the cancel flag is honoured before the first
// block, and a file that ends before the range does gives no digest.
TEST(FileHashTest, CancelAndShortFile) {
    CSandbox box;
    box.Write("f.bin", "abc");
    platform::CUniqueFd fd(::open(box.File("f.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.Get(), 0);
    std::atomic<bool> cancel{false};
    std::string hex;
    int error = 0;
    // Compute takes the descriptor, start offset, length, algorithm and cancel flag. It fills hex
    // with the digest and error with an errno value on failure.
    EXPECT_EQ(filehash::Compute(fd.Get(), 0, 3, filehash::Algorithm::SHA1, cancel, hex, error),
              filehash::Result::Done);
    EXPECT_EQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Offset 1 with length 2 covers bytes 1 and 2 of abc, which are bc.
    EXPECT_EQ(filehash::Compute(fd.Get(), 1, 2, filehash::Algorithm::CRC32, cancel, hex, error),
              filehash::Result::Done);
    EXPECT_EQ(hex, "c2a92b38") << "crc32 of \"bc\"";
    // Length 10 asks for 7 bytes past the end of the three-byte file, so Compute reports Failed
    // with EIO instead of hashing a short read.
    EXPECT_EQ(filehash::Compute(fd.Get(), 0, 10, filehash::Algorithm::MD5, cancel, hex, error),
              filehash::Result::Failed);
    EXPECT_EQ(error, EIO);
    cancel = true;
    EXPECT_EQ(filehash::Compute(fd.Get(), 0, 3, filehash::Algorithm::SHA256, cancel, hex, error),
              filehash::Result::Cancelled);
    filehash::Algorithm algorithm;
    // FromName ignores case, so crc32 matches, but it needs the hyphenated spelling: SHA256 is
    // unknown.
    EXPECT_TRUE(filehash::FromName("crc32", algorithm));
    EXPECT_EQ(algorithm, filehash::Algorithm::CRC32);
    EXPECT_FALSE(filehash::FromName("SHA256", algorithm));
}

}  // namespace
