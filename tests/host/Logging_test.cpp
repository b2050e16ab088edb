// Logging: custom levels through the XML configuration, the callback's
// category and connection id, and re-reading a changed configuration.
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "host/LogSetup.h"
#include "support/Sandbox.h"

namespace {

// One recorded event: its level name, its rendered text, its category from CategoryForLevel and
// its connection id from ConnectionIdFromContext.
struct Seen {
    std::string level;
    std::string message;
    int category;
    int connectionId;
};

std::mutex g_seenLock;
std::vector<Seen> g_seen;

// getNDC reports whether the logging thread has a context. With none, ConnectionIdFromContext
// gives -1, as TableOfLevels checks.
void Record(const log4cxx::spi::LoggingEventPtr& event) {
    log4cxx::LogString context;
    bool hasContext = event->getNDC(context);
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.push_back({event->getLevel()->toString(), event->getRenderedMessage(),
                      logsetup::CategoryForLevel(event->getLevel()),
                      logsetup::ConnectionIdFromContext(hasContext, context)});
}

// Returns what was recorded since the last call and empties the list.
std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> guard(g_seenLock);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

// Only the Server logger's level varies; the root logger stays at INFO. The level text can name a
// custom level as "CONNECT#XLevel", which a test below uses.
std::string ConfigWithLevel(const std::string& level) {
    return "<?xml version=\"1.0\"?>\n"
           "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
           "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
           "    <param name=\"File\" value=\"Log/test.log\"/>\n"
           "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
           "      <param name=\"ConversionPattern\" value=\"%p [%x] %m%n\"/>\n"
           "    </layout>\n"
           "  </appender>\n"
           "  <logger name=\"Server\"><level value=\"" + level + "\"/></logger>\n"
           "  <root><level value=\"INFO\"/><appender-ref ref=\"file\"/></root>\n"
           "</log4j:configuration>\n";
}

// A re-read changes the loggers' levels before the callback appender is
// attached again; wait until a probe line comes through.
bool WaitForCallback() {
    // Logs a probe at ERROR, which passes every level these tests configure, until one is
    // recorded. The lock is taken only after the log call, because Record takes the same
    // non-recursive mutex. Probe lines stay in g_seen, so callers call TakeSeen before they count.
    return WaitFor(
        [] {
            VLOG_ERROR("Server", "probe");
            std::lock_guard<std::mutex> guard(g_seenLock);
            for (const auto& seen : g_seen)
                if (seen.message == "probe") return true;
            return false;
        },
        std::chrono::seconds(5));
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        TakeSeen();
        m_sandbox.Write("log4j.xml", ConfigWithLevel("WARN"));
        // Server starts at WARN, so the custom levels are off until a test rewrites the file.
        logsetup::InitializeLogging(m_sandbox.Path(), &Record, 200);
    }
    void TearDown() override {
        logsetup::ShutdownLogging();
        log4cxx::NDC::remove();
        log4cxx::LogManager::resetConfiguration();
    }
    CSandbox m_sandbox;
};

TEST_F(LoggingTest, WarnSuppressesCustomLevelsAndInfoPassesThem) {
    VLOG_SYSTEM("Server", "system");
    VLOG_REPLY("Server", "reply");
    VLOG_CONNECT("Server", "connect");
    VLOG_COMMAND("Server", "command");
    VLOG_WARN("Server", "warn");
    auto seen = TakeSeen();
    // At WARN all four custom levels are dropped, and the WARN line is recorded with category 1.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, "warn");
    EXPECT_EQ(seen[0].category, 1) << "a WARN event is a system line";

    auto logger = getLogger("Server");
    // The cast succeeds only if the logger was made by the XLogger factory. The is...Enabled
    // checks below need that type.
    auto* xlogger = dynamic_cast<XLogger*>(logger.get());
    ASSERT_NE(xlogger, nullptr) << "loggers are created through the XLogger factory";
    EXPECT_FALSE(xlogger->isSystemEnabled());
    EXPECT_FALSE(xlogger->isCommandEnabled());

    m_sandbox.Write("log4j.xml", ConfigWithLevel("INFO"));
    // Polls until the re-read has switched SYSTEM on; the callback is then checked separately with
    // WaitForCallback.
    ASSERT_TRUE(WaitFor([&] { return xlogger->isSystemEnabled(); }, std::chrono::seconds(5)))
        << "a changed configuration takes effect within a few seconds";
    ASSERT_TRUE(WaitForCallback()) << "the callback appender is attached again after the re-read";
    // Discards the probe lines before counting the six lines logged next.
    TakeSeen();
    VLOG_SYSTEM("Server", "system");
    VLOG_REPLY("Server", "reply");
    VLOG_CONNECT("Server", "connect");
    VLOG_COMMAND("Server", "command");
    VLOG_INFO("Server", "info");
    VLOG_ERROR("Server", "error");
    seen = TakeSeen();
    ASSERT_EQ(seen.size(), 6u);
    // Categories in the order logged: SYSTEM 1, REPLY 16, CONNECT 8, COMMAND 2, INFO 1 and ERROR
    // 4. Each level name is its toString text.
    const int expected[] = {1, 16, 8, 2, 1, 4};
    const char* names[] = {"SYSTEM", "REPLY", "CONNECT", "COMMAND", "INFO", "ERROR"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(seen[i].category, expected[i]) << names[i];
        EXPECT_EQ(seen[i].level, names[i]);
    }
}

TEST_F(LoggingTest, CustomLevelsAreNamedInTheConfigurationFile) {
    m_sandbox.Write("log4j.xml", ConfigWithLevel("CONNECT#XLevel"));
    auto logger = getLogger("Server");
    // 20003 is the integer the configured CONNECT level must have; polling waits until the re-read
    // has applied it.
    ASSERT_TRUE(WaitFor([&] { return logger->getLevel() && logger->getLevel()->toInt() == 20003; },
                        std::chrono::seconds(5)));
    ASSERT_TRUE(WaitForCallback());
    TakeSeen();
    // With the threshold at CONNECT only CONNECT and COMMAND pass, so REPLY ranks below CONNECT
    // and COMMAND above it.
    VLOG_REPLY("Server", "reply");      // below CONNECT
    VLOG_CONNECT("Server", "connect");
    VLOG_COMMAND("Server", "command");  // above CONNECT
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, "connect");
    EXPECT_EQ(seen[1].message, "command");
    // The custom level's name is also what %p writes in the file.
    EXPECT_TRUE(WaitFor([&] { return m_sandbox.Read("Log/test.log").find("CONNECT [Server] connect") != std::string::npos; }))
        << m_sandbox.Read("Log/test.log");
}

TEST_F(LoggingTest, ConnectionIdComesFromTheThreadContext) {
    m_sandbox.Write("log4j.xml", ConfigWithLevel("INFO"));
    auto logger = getLogger("Server");
    // 20000 is log4cxx's INFO, so the configuration with INFO is in force.
    ASSERT_TRUE(WaitFor([&] { return logger->getLevel() && logger->getLevel()->toInt() == 20000; },
                        std::chrono::seconds(5)));
    ASSERT_TRUE(WaitForCallback());
    TakeSeen();
    VLOG_SYSTEM("Server", "main thread");
    std::thread worker([] {
        logctx::Push("42");
        VLOG_REPLY("User", "on a connection");
        logctx::Remove();
    });
    worker.join();
    auto seen = TakeSeen();
    ASSERT_EQ(seen.size(), 2u);
    // The main thread's line gets -1, while the worker's context "42" becomes connection id 42.
    EXPECT_EQ(seen[0].connectionId, -1) << "the main thread's context is Server";
    EXPECT_EQ(seen[1].connectionId, 42);
}

TEST(LogCategory, TableOfLevels) {
    // FATAL maps to category 4, and TRACE, DEBUG and SUGGEST to 1. A context that is missing or
    // not a number gives -1.
    EXPECT_EQ(logsetup::CategoryForLevel(log4cxx::Level::getFatal()), 4);
    EXPECT_EQ(logsetup::CategoryForLevel(log4cxx::Level::getTrace()), 1);
    EXPECT_EQ(logsetup::CategoryForLevel(log4cxx::Level::getDebug()), 1);
    EXPECT_EQ(logsetup::CategoryForLevel(XLevel::getSuggest()), 1);
    EXPECT_EQ(logsetup::ConnectionIdFromContext(false, ""), -1);
    EXPECT_EQ(logsetup::ConnectionIdFromContext(true, "Server"), -1);
    EXPECT_EQ(logsetup::ConnectionIdFromContext(true, "7"), 7);
    EXPECT_EQ(XLevel::toLevel(20005)->toString(), "SUGGEST");
    // toLevel with an integer that names no level falls back to DEBUG.
    EXPECT_EQ(XLevel::toLevel(12345)->toString(), "DEBUG");
}

}  // namespace
