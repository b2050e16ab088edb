// Speed limits with a real client: 20 MiB moved at 2 MiB/s in every transfer
// loop (the kernel path, TLS, MODE Z, uploads plain, over TLS and
// compressed), and the anonymous limits holding anonymous sessions only.
//
// The bounds are one-sided in spirit: the limiter must never let a transfer
// go faster than the limit allows (the bucket it starts with adds about 1 %
// to a 10 s transfer, so +10 % is a real fault), while a slower transfer
// only means that the machine, shared with other builds and tests, was busy.
// The lower bound (-40 %) is there to catch a limiter that waits far too
// long, not to measure the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <random>

#include "core/Interfaces.h"
#include "net/fixtures/TlsTestSupport.h"
#include "support/FtpTestServer.h"

namespace {

constexpr uint64_t kSize = 20u << 20;
constexpr int32_t kLimitKiB = 2048;
constexpr double kLimitBytes = kLimitKiB * 1024.0;

struct Timed {
    bool ran = false;
    uint64_t bytes = 0;
    double seconds = 0;
    bool whole = false;
    std::string output;
};

Timed RunTimed(const CFtpTestServer& server, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/ftp/fixtures/rate_client.py", "--host",
                                     server.Address(), "--port", std::to_string(server.Port())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto result = nettest::RunProgram(argv, 180000);
    Timed timed;
    timed.output = result.output;
    unsigned long long bytes = 0;
    int whole = 0;
    timed.ran = result.status == 0 &&
                std::sscanf(result.output.c_str(), "bytes=%llu seconds=%lf ok=%d", &bytes, &timed.seconds, &whole) == 3;
    timed.bytes = bytes;
    timed.whole = whole == 1;
    return timed;
}

void ChangeEveryInterface(const std::function<void(CInterface&)>& change) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) change(*interfaces->GetAt(i));
}

std::string RandomBytes(size_t size) {
    std::mt19937 generator(11);
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(generator());
    return data;
}

void ExpectLimited(const Timed& timed, const std::string& name) {
    ASSERT_TRUE(timed.ran) << name << ": " << timed.output;
    EXPECT_TRUE(timed.whole) << name << ": the content did not arrive whole";
    ASSERT_GT(timed.seconds, 0.0) << name;
    const double rate = static_cast<double>(timed.bytes) / timed.seconds;
    std::printf("[ %s ] %llu bytes in %.2f s: %.0f KiB/s (limit %d KiB/s)\n", name.c_str(),
                static_cast<unsigned long long>(timed.bytes), timed.seconds, rate / 1024, kLimitKiB);
    EXPECT_LE(rate, kLimitBytes * 1.10) << name << ": faster than the limit";
    EXPECT_GE(rate, kLimitBytes * 0.60) << name << ": far slower than the limit";
}

}  // namespace

TEST(RateLimitsTest, TwentyMiBAtTwoMiBPerSecondInEveryLoop) {
    FtpTestServerOptions options;
    options.tls = true;
    CFtpTestServer server(options);
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/pub/big.bin", RandomBytes(kSize));
    ChangeEveryInterface([](CInterface& e) {
        e.downloadRateLimit = kLimitKiB;
        e.uploadRateLimit = kLimitKiB;
    });
    const std::string size = std::to_string(kSize);
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"download, kernel path", {"--download", "/pub/big.bin"}},
        {"download, TLS", {"--tls", "--download", "/pub/big.bin"}},
        {"download, MODE Z", {"--modez", "--download", "/pub/big.bin"}},
        {"upload", {"--upload", "/Incoming/up.bin"}},
        {"upload, TLS", {"--tls", "--upload", "/Incoming/up-tls.bin"}},
        {"upload, MODE Z", {"--modez", "--upload", "/Incoming/up-z.bin"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--user", "alice", "--password", "secret", "--size", size};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ExpectLimited(RunTimed(server, args), c.name);
    }
}

// The anonymous limits hold anonymous sessions, and only them; a change
// applies from the next transfer.
TEST(RateLimitsTest, AnonymousLimitsHoldAnonymousSessionsOnly) {
    CFtpTestServer server;
    ASSERT_TRUE(server.Started());
    server.Sandbox().Write("ftp/pub/big.bin", RandomBytes(kSize));
    ChangeEveryInterface([](CInterface& e) { e.anonymousDownloadRateLimit = kLimitKiB; });
    const std::vector<std::string> download = {"--size", std::to_string(kSize), "--download", "/pub/big.bin"};

    // The anonymous account's single root is the folder "pub".
    const std::vector<std::string> anonymous = {"--user", "anonymous", "--password", "guest@example.test",
                                                "--size", std::to_string(kSize), "--download", "/big.bin"};
    ExpectLimited(RunTimed(server, anonymous), "anonymous download");

    // The same file for an account: no limit holds it, so it goes well
    // beyond the anonymous limit (a loopback copy of 20 MiB).
    std::vector<std::string> alice = {"--user", "alice", "--password", "secret"};
    alice.insert(alice.end(), download.begin(), download.end());
    const Timed unlimited = RunTimed(server, alice);
    ASSERT_TRUE(unlimited.ran) << unlimited.output;
    EXPECT_TRUE(unlimited.whole);
    EXPECT_GT(static_cast<double>(unlimited.bytes) / unlimited.seconds, kLimitBytes * 1.10)
        << "an account's download kept to the anonymous limit";

    // Lifted: the next anonymous transfer is not held either.
    ChangeEveryInterface([](CInterface& e) { e.anonymousDownloadRateLimit = 0; });
    const Timed lifted = RunTimed(server, anonymous);
    ASSERT_TRUE(lifted.ran) << lifted.output;
    EXPECT_GT(static_cast<double>(lifted.bytes) / lifted.seconds, kLimitBytes * 1.10)
        << "the lifted limit still held the next transfer";
}
