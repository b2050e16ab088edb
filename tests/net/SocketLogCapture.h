// Collects what is logged on the "Socket" logger (TRACE and up) while alive.
#pragma once

#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/CallbackAppender.h"
#include "host/XLogger.h"

struct CLoggedLine {
    std::string level;
    std::string message;
};

class CSocketLogCapture {
public:
    CSocketLogCapture() : m_logger(getLogger("Socket")), m_appender(std::make_shared<CallbackAppender>()) {
        Lines().clear();
        m_oldLevel = m_logger->getLevel();
        m_appender->SetCallback(&Record);
        m_logger->addAppender(m_appender);
        m_logger->setLevel(log4cxx::Level::getTrace());
    }
    ~CSocketLogCapture() {
        m_logger->removeAppender(m_appender);
        m_logger->setLevel(m_oldLevel);
    }
    CSocketLogCapture(const CSocketLogCapture&) = delete;
    CSocketLogCapture& operator=(const CSocketLogCapture&) = delete;

    std::vector<CLoggedLine> Take() {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<CLoggedLine> out;
        out.swap(Lines());
        return out;
    }

    bool Contains(const std::string& level, const std::string& message) {
        std::lock_guard<std::mutex> guard(Lock());
        for (const auto& line : Lines()) {
            if (line.level == level && line.message == message) return true;
        }
        return false;
    }

private:
    static std::mutex& Lock() {
        static std::mutex lock;
        return lock;
    }
    static std::vector<CLoggedLine>& Lines() {
        static std::vector<CLoggedLine> lines;
        return lines;
    }
    static void Record(const log4cxx::spi::LoggingEventPtr& event) {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().push_back({event->getLevel()->toString(), event->getRenderedMessage()});
    }

    log4cxx::LoggerPtr m_logger;
    std::shared_ptr<CallbackAppender> m_appender;
    log4cxx::LevelPtr m_oldLevel;
};
