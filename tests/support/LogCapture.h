// Collects what some loggers write, at every level, while it lives.
//
// The callback appender calls a plain function, so the lines are kept in one
// process-wide list, each with the name of its logger; a capture sees the
// lines of its own loggers, from its construction on. Lines may come from
// any thread.
#pragma once

#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/CallbackAppender.h"
#include "platform/XLogger.h"

class CLogCapture {
public:
    struct Line {
        std::string logger;
        std::string level;
        std::string message;
        std::string context;  // the logging context (a connection id, "Server")
    };

    // `alone`: the loggers' lines go only here for the while, not also to
    // the appenders further up (keeps expected errors out of the output).
    explicit CLogCapture(std::vector<std::string> loggers, bool alone = false)
        : m_names(std::move(loggers)), m_alone(alone), m_appender(std::make_shared<CallbackAppender>()) {
        Forget();
        m_appender->SetCallback(&Record);
        for (const std::string& name : m_names) {
            auto logger = getLogger(name);
            m_loggers.push_back({logger, logger->getLevel()});
            logger->addAppender(m_appender);
            logger->setLevel(log4cxx::Level::getAll());
            if (m_alone) logger->setAdditivity(false);
        }
    }
    ~CLogCapture() {
        for (auto& [logger, level] : m_loggers) {
            logger->removeAppender(m_appender);
            logger->setLevel(level);
            if (m_alone) logger->setAdditivity(true);
        }
        Forget();
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    // The lines so far, in order.
    std::vector<Line> Lines() const {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<Line> out;
        for (const Line& line : Store())
            if (Mine(line)) out.push_back(line);
        return out;
    }
    // The lines so far; they are forgotten.
    std::vector<Line> Take() {
        std::vector<Line> out = Lines();
        Forget();
        return out;
    }
    // Whether a line of `level` reads `message` exactly.
    bool Has(const std::string& level, const std::string& message) const {
        const auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const Line& l) { return l.level == level && l.message == message; });
    }
    // The messages of `level` that begin with `prefix`.
    std::vector<std::string> Find(const std::string& level, const std::string& prefix) const {
        std::vector<std::string> found;
        for (const Line& line : Lines())
            if (line.level == level && line.message.rfind(prefix, 0) == 0) found.push_back(line.message);
        return found;
    }
    bool HasPrefix(const std::string& level, const std::string& prefix) const { return !Find(level, prefix).empty(); }
    size_t Count(const std::string& level) const {
        const auto lines = Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const Line& l) { return l.level == level; }));
    }
    // Every line as "LEVEL message", one a line, for failure messages.
    std::string Dump() const {
        std::string out;
        for (const Line& line : Lines()) out += line.level + " " + line.message + "\n";
        return out;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<Line>& Store() {
        static std::vector<Line> lines;
        return lines;
    }
    static void Record(const log4cxx::spi::LoggingEventPtr& event) {
        log4cxx::LogString context;
        event->getNDC(context);
        std::lock_guard<std::mutex> guard(Lock());
        Store().push_back({event->getLoggerName(), event->getLevel()->toString(), event->getRenderedMessage(), context});
    }
    bool Mine(const Line& line) const { return std::find(m_names.begin(), m_names.end(), line.logger) != m_names.end(); }
    void Forget() {
        std::lock_guard<std::mutex> guard(Lock());
        auto& lines = Store();
        lines.erase(std::remove_if(lines.begin(), lines.end(), [&](const Line& l) { return Mine(l); }), lines.end());
    }

    std::vector<std::string> m_names;
    bool m_alone;
    std::shared_ptr<CallbackAppender> m_appender;
    std::vector<std::pair<log4cxx::LoggerPtr, log4cxx::LevelPtr>> m_loggers;
};
