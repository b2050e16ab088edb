// The log-event callback: log lines reach the log callback as CLogInfoMsg
// with the category of their level, the connection of their thread's context
// and their text, through a logger configured from a file.
#include <gtest/gtest.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ComMsg.h"
#include "platform/Log.h"
#include "host/LogEvent.h"
#include "host/LogSetup.h"
#include "support/Sandbox.h"

namespace {

// Guards g_lines because the callback can be called from several threads at once; the connection
// test logs from five threads.
std::mutex g_lock;
std::vector<CLogInfoMsg> g_lines;

// Copies the message into the shared list, since the unique_ptr destroys its own copy when this
// returns.
void Collect(std::unique_ptr<CLogInfoMsg> line) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_lines.push_back(*line);
}

// Swaps the list out under the lock, so each call returns only the lines since the previous call
// and leaves the list empty.
std::vector<CLogInfoMsg> Take() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<CLogInfoMsg> out;
    out.swap(g_lines);
    return out;
}

class LogEventTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops lines that an earlier test left in the list. The file layout prints level, context
        // and text, which the last test searches for as "ERROR [Server] nobody watches". The root
        // logger is WARN, while Server and User are INFO.
        Take();
        m_sandbox.Write("log4j.xml",
                        "<?xml version=\"1.0\"?>\n"
                        "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
                        "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
                        "    <param name=\"File\" value=\"Log/test.log\"/>\n"
                        "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
                        "      <param name=\"ConversionPattern\" value=\"%p [%x] %m%n\"/>\n"
                        "    </layout>\n"
                        "  </appender>\n"
                        "  <logger name=\"Server\"><level value=\"INFO\"/></logger>\n"
                        "  <logger name=\"User\"><level value=\"INFO\"/></logger>\n"
                        "  <root><level value=\"WARN\"/><appender-ref ref=\"file\"/></root>\n"
                        "</log4j:configuration>\n");
        // Events reach OnLogEvent, which passes them to whatever SetLogCallback last set. The last
        // test shows that nothing is collected while no callback is set.
        logsetup::InitializeLogging(m_sandbox.Path(), &OnLogEvent, 60000);
        SetLogCallback(&Collect);
    }
    void TearDown() override {
        // Clears the callback before logging shuts down. It also drops this thread's context and
        // resets the configuration, so the next SetUp starts fresh.
        SetLogCallback(nullptr);
        logsetup::ShutdownLogging();
        log4cxx::NDC::remove();
        log4cxx::LogManager::resetConfiguration();
    }
    CSandbox m_sandbox;
};

TEST_F(LogEventTest, CategoryAndTextOfEveryLevel) {
    VLOG_SYSTEM("Server", "system " << 1);
    VLOG_INFO("Server", "info");
    VLOG_CONNECT("Server", "connect");
    VLOG_COMMAND("Server", "command");
    VLOG_REPLY("Server", "reply");
    VLOG_ERROR("Server", "error");
    VLOG_WARN("Server", "warn");
    VLOG_DEBUG("Server", "debug is below the configured level");
    VLOG_SYSTEM("Server", "");

    // Nine calls give eight lines: the DEBUG line is dropped because Server is configured at INFO,
    // and the empty SYSTEM text still arrives as a line.
    const auto lines = Take();
    ASSERT_EQ(lines.size(), 8u);
    // Categories by level: SYSTEM, INFO and WARN are 1, COMMAND is 2, ERROR is 4, CONNECT is 8 and
    // REPLY is 16.
    const struct {
        const char* text;
        int32_t category;
    } expected[] = {{"system 1", 1}, {"info", 1},  {"connect", 8}, {"command", 2},
                    {"reply", 16},   {"error", 4}, {"warn", 1},    {"", 1}};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].GetKind(), CLogInfoMsg::kKind);
        EXPECT_EQ(lines[i].text, expected[i].text);
        EXPECT_EQ(lines[i].category, expected[i].category) << expected[i].text;
        EXPECT_EQ(lines[i].GetConnectionId(), -1) << "the main thread's context is Server";
    }
}

TEST_F(LogEventTest, ConnectionIdComesFromTheLoggingThreadsContext) {
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) {
        threads.emplace_back([id] {
            // Sets this thread's context to the id text, which becomes the connection id. Remove
            // clears it before the thread ends.
            logctx::Push(std::to_string(id));
            for (int i = 0; i < 20; ++i) VLOG_REPLY("User", "connection " << id);
            logctx::Remove();
        });
    }
    // A thread that never pushes a context gets connection id -1. In all, 4 threads × 20 lines + 1
    // = 81 lines.
    std::thread noContext([] { VLOG_CONNECT("User", "no context"); });
    for (auto& t : threads) t.join();
    noContext.join();

    const auto lines = Take();
    ASSERT_EQ(lines.size(), 81u);
    int perConnection[4] = {};
    for (const auto& line : lines) {
        // Lines from the threads interleave in any order, so each line is classified by its text
        // rather than by position.
        if (line.text == "no context") {
            EXPECT_EQ(line.GetConnectionId(), -1);
            EXPECT_EQ(line.category, 8);
            continue;
        }
        ASSERT_GE(line.GetConnectionId(), 0);
        ASSERT_LT(line.GetConnectionId(), 4);
        // Each text must match its id, so every id came from the context of the thread that logged
        // it, not from another thread's.
        EXPECT_EQ(line.text, "connection " + std::to_string(line.GetConnectionId()));
        ++perConnection[line.GetConnectionId()];
    }
    for (int count : perConnection) EXPECT_EQ(count, 20);
}

TEST_F(LogEventTest, WithoutACallbackLinesStillReachTheFile) {
    SetLogCallback(nullptr);
    EXPECT_FALSE(GetLogCallback());
    VLOG_ERROR("Server", "nobody watches");
    // The line still goes to the file. The file is polled because it is written through the
    // appender, not by this call.
    EXPECT_TRUE(Take().empty());
    EXPECT_TRUE(WaitFor([&] {
        return m_sandbox.Read("Log/test.log").find("ERROR [Server] nobody watches") != std::string::npos;
    })) << m_sandbox.Read("Log/test.log");

    SetLogCallback(&Collect);
    VLOG_ERROR("Server", "watched again");
    EXPECT_EQ(Take().size(), 1u);
}

}  // namespace
