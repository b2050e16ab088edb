// Structured logs: the JSON appender of the shipped log4j.xml, taken out of
// its comment as an operator would, on the real daemon. Every line it writes
// must be one JSON object with the time, level, logger, message and context
// (the connection id), whatever the message holds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Reads in binary mode so the exact line breaks of the shipped XML stay as they are, since the
// exact-text replacements below depend on them.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the one occurrence of `from` in `text`; fails the test when there
// is none.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
    // An ASSERT failing here only returns from this helper, so callers must check HasFailure()
    // themselves before going on.
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << "the shipped configuration has no \"" << from << "\"";
    text.replace(at, from.size(), to);
}

class JsonLogTest : public ::testing::Test {
protected:
    // Registers user alice with a root mapped to m_files; each vantrellctl run must exit 0, or the
    // test stops before the daemon starts.
    void SetUp() override {
        PrepareQuietHome(m_home);
        for (const auto& args : std::vector<std::vector<std::string>>{
                 {"user", "add", "alice", "--password", "secret"},
                 {"root", "add", "alice", "files", m_files.Path(), "DURXC"}}) {
            // The --home prefix makes vantrellctl write into the sandbox home that the daemon
            // later reads through VANTRELL_HOME.
            std::vector<std::string> full{"--home", m_home.Path()};
            full.insert(full.end(), args.begin(), args.end());
            CChildProcess ctl(m_run, "ctl", BuiltExecutable("vantrellctl"), full, {});
            ASSERT_TRUE(ctl.Wait(10s));
            ASSERT_EQ(ctl.ExitCode(), 0) << ctl.Err();
        }
    }

    // The shipped configuration with its JSON appender in use, every level
    // logged.
    std::string ConfigurationWithJson() {
        // Takes the commented-out appender block, from its opening tag through the first
        // "</appender>" after it, and inserts a live copy just before <root>.
        std::string config = ReadFile(SourceDir() + "/data/log4j.xml");
        const size_t begin = config.find("<appender name=\"json\"");
        const size_t end = config.find("</appender>", begin);
        EXPECT_NE(begin, std::string::npos) << "no JSON appender in the shipped configuration";
        // Returns early so substr is never called with npos positions.
        if (begin == std::string::npos || end == std::string::npos) return "";
        const std::string appender = config.substr(begin, end + std::string("</appender>").size() - begin);
        EXPECT_NE(appender.find("JSONLayout"), std::string::npos) << appender;
        // The search strings depend on the shipped file's exact indentation (two spaces before
        // <root>, four before its level), so reformatting log4j.xml makes these ReplaceOnce calls
        // fail.
        ReplaceOnce(config, "\n  <root>\n", "\n  " + appender + "\n\n  <root>\n");
        ReplaceOnce(config, "<!-- <appender-ref ref=\"json\"/> -->", "<appender-ref ref=\"json\"/>");
        // Raising the root level to TRACE lets every level reach the JSON file, not only INFO and
        // above.
        ReplaceOnce(config, "<root>\n    <level value=\"INFO\"/>", "<root>\n    <level value=\"TRACE\"/>");
        return config;
    }

    // m_home holds the configuration, users and Log directory; m_files is alice's root; m_run
    // holds the notify socket, the client script and the child processes' files.
    CSandbox m_home, m_files, m_run;
};

TEST_F(JsonLogTest, EveryLineIsAJsonObjectWithTheConnectionAsContext) {
    const std::string config = ConfigurationWithJson();
    // Catches failures that ReplaceOnce's ASSERTs could not propagate out of
    // ConfigurationWithJson.
    ASSERT_FALSE(HasFailure());
    m_home.Write("log4j.xml", config);

    // The socket is bound before the daemon starts, so its READY message cannot be missed.
    CNotifySocket notify(m_run.File("daemon.notify"));
    ASSERT_TRUE(notify.Bound());
    auto daemon = std::make_unique<CChildProcess>(
        m_run, "daemon", BuiltExecutable("vantrell"), std::vector<std::string>{"-Service"},
        std::map<std::string, std::string>{{"VANTRELL_HOME", m_home.Path()},
                                           {"NOTIFY_SOCKET", m_run.File("daemon.notify")}});
    std::string ready;
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s, &ready)) << daemon->Err();
    const unsigned port = ListeningPortIn(ready, "127.0.0.1");
    ASSERT_NE(port, 0u) << ready;

    // A real login, a multi-line reply (FEAT), a reply with quotes (PWD) and
    // a command whose argument holds quotes and a backslash.
    const std::string script =
        "import ftplib, sys\n"
        "ftp = ftplib.FTP(timeout=30)\n"
        "ftp.connect('127.0.0.1', int(sys.argv[1]))\n"
        "ftp.login('alice', 'secret')\n"
        "ftp.sendcmd('FEAT')\n"
        "ftp.pwd()\n"
        "try:\n"
        "    ftp.cwd('say \"hi\" back\\\\slash')\n"
        "except ftplib.error_perm:\n"
        "    pass\n"
        "ftp.quit()\n"
        "print('done')\n";
    m_run.Write("client.py", script);
    // The port goes in as sys.argv[1]; the CWD is expected to be refused, and the script catches
    // that error_perm so it still quits and prints "done".
    CChildProcess client(m_run, "client", "/usr/bin/python3", {m_run.File("client.py"), std::to_string(port)}, {});
    ASSERT_TRUE(client.Wait(60s));
    ASSERT_EQ(client.ExitCode(), 0) << client.Out() << client.Err();

    // The daemon is stopped and waited for before the log is read, so every record has been
    // written out.
    daemon->Signal(SIGTERM);
    ASSERT_TRUE(daemon->Wait(20s));
    EXPECT_EQ(daemon->ExitCode(), 0) << daemon->Err();

    const std::string text = m_home.Read("Log/vantrell.json");
    ASSERT_FALSE(text.empty()) << "no JSON log; the text log: " << m_home.Read("Log/vantrell.log");
    // A trailing newline shows the last record was written completely.
    ASSERT_EQ(text.back(), '\n');
    const std::set<std::string> levels = {"TRACE", "DEBUG", "INFO",    "SYSTEM", "REPLY",
                                          "CONNECT", "COMMAND", "WARN", "ERROR", "FATAL"};
    const std::set<std::string> loggers = {"Server", "User", "Socket", "SOAP", "ExternalLib"};
    // Accepts either a space or "T" between date and time, a comma or dot before the fraction, and
    // any suffix such as a zone.
    const std::regex time(R"(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d[,.]\d+.*)");
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        SCOPED_TRACE(line);
        // With exceptions off, bad input yields a discarded value instead of throwing.
        json object = json::parse(line, nullptr, false);
        ASSERT_FALSE(object.is_discarded()) << "not JSON";
        ASSERT_TRUE(object.is_object());
        // operator[] on a non-const object inserts null for an absent key, so a missing field
        // fails is_string.
        ASSERT_TRUE(object["timestamp"].is_string());
        EXPECT_TRUE(std::regex_match(object["timestamp"].get<std::string>(), time));
        ASSERT_TRUE(object["level"].is_string());
        EXPECT_EQ(levels.count(object["level"].get<std::string>()), 1u);
        ASSERT_TRUE(object["logger"].is_string());
        EXPECT_EQ(loggers.count(object["logger"].get<std::string>()), 1u);
        ASSERT_TRUE(object["message"].is_string());
        ASSERT_TRUE(object["context_stack"].is_array() && object["context_stack"].size() == 1 &&
                    object["context_stack"][0].is_string())
            << "the context: the connection id or \"Server\"";
        lines.push_back(std::move(object));
    }

    // Returns the first line whose message matches exactly; the pointer stays valid only while
    // lines is not modified.
    auto find = [&](const std::string& message) -> const json* {
        for (const json& line : lines)
            if (line["message"] == message) return &line;
        return nullptr;
    };
    const json* user = find("USER alice");
    ASSERT_TRUE(user) << "the USER command";
    EXPECT_EQ((*user)["level"], "COMMAND");
    EXPECT_EQ((*user)["logger"], "User");
    // This id from the USER line is the reference that every other session line is compared
    // against.
    const std::string connection = (*user)["context_stack"][0];
    EXPECT_TRUE(std::regex_match(connection, std::regex(R"(\d+)"))) << "a connection id: " << connection;

    // The session's lines carry its id; quotes, the backslash and the line
    // breaks of a multi-line reply come back as they were.
    const std::string quoted = "257 \"/\" is the current directory";
    // In C++ source "\\" is one backslash, matching what the Python script sends after its own
    // unescaping.
    const std::string argument = "CWD say \"hi\" back\\slash";
    for (const std::string& message : {std::string("230 Password Ok, User logged in"), quoted, argument}) {
        const json* line = find(message);
        ASSERT_TRUE(line) << message;
        EXPECT_EQ((*line)["context_stack"][0], connection) << message;
    }
    // Only the last "211-" message decides the result; it must hold "\r\n211 ", the final FEAT
    // line, showing that the reply's lines were kept together with their CRLF breaks.
    bool multiLine = false;
    for (const json& line : lines) {
        const std::string message = line["message"];
        if (message.rfind("211-", 0) == 0) {
            multiLine = message.find("\r\n211 ") != std::string::npos;
            EXPECT_EQ(line["context_stack"][0], connection);
        }
    }
    EXPECT_TRUE(multiLine) << "the FEAT reply, its lines in one message";

    // The server's own lines are the server's.
    const std::string listening = "Listening on 127.0.0.1 port " + std::to_string(port);
    // The listening line is logged outside any session, so its context is "Server" rather than a
    // connection id.
    const json* server = find(listening);
    ASSERT_TRUE(server) << listening;
    EXPECT_EQ((*server)["context_stack"][0], "Server");
    EXPECT_EQ((*server)["logger"], "Server");
    EXPECT_EQ((*server)["level"], "SYSTEM");
}

}  // namespace
