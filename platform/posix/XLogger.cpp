/*
 * Adds five custom log4cxx levels and a logger subclass, and hands out loggers through a factory
 * so that loggers made by getLogger are XLogger objects. Each level is a single shared object
 * created on first use. toLevel and toLevelLS map a number, or a name in any case, to that object
 * and fall back to a default for anything else. XLogger decides whether a level is on from the
 * repository threshold and the logger's effective level.
 */
#include "platform/XLogger.h"

#include <log4cxx/logmanager.h>
#include <log4cxx/spi/loggerrepository.h>

#include <algorithm>
#include <cctype>

// The class registrations must sit at global scope.
IMPLEMENT_LOG4CXX_LEVEL(XLevel)
IMPLEMENT_LOG4CXX_OBJECT(XFactory)

XLevel::XLevel(int levelValue, const log4cxx::LogString& levelName, int syslogLevel)
    : log4cxx::Level(levelValue, levelName, syslogLevel) {}

// The function-local static is built once, on the first call, and every caller gets the same
// pointer. All five custom levels pass 6 as their syslog level.
log4cxx::LevelPtr XLevel::getSystem() {
    static const log4cxx::LevelPtr level = std::make_shared<XLevel>(SYSTEM_INT, LOG4CXX_STR("SYSTEM"), 6);
    return level;
}
log4cxx::LevelPtr XLevel::getReply() {
    static const log4cxx::LevelPtr level = std::make_shared<XLevel>(REPLY_INT, LOG4CXX_STR("REPLY"), 6);
    return level;
}
log4cxx::LevelPtr XLevel::getConnect() {
    static const log4cxx::LevelPtr level = std::make_shared<XLevel>(CONNECT_INT, LOG4CXX_STR("CONNECT"), 6);
    return level;
}
log4cxx::LevelPtr XLevel::getCommand() {
    static const log4cxx::LevelPtr level = std::make_shared<XLevel>(COMMAND_INT, LOG4CXX_STR("COMMAND"), 6);
    return level;
}
log4cxx::LevelPtr XLevel::getSuggest() {
    static const log4cxx::LevelPtr level = std::make_shared<XLevel>(SUGGEST_INT, LOG4CXX_STR("SUGGEST"), 6);
    return level;
}

// Any number that is not one of the five custom levels maps to DEBUG, and that includes the
// numbers of log4cxx's built-in levels.
log4cxx::LevelPtr XLevel::toLevel(int val) { return toLevel(val, log4cxx::Level::getDebug()); }

log4cxx::LevelPtr XLevel::toLevel(int val, const log4cxx::LevelPtr& defaultLevel) {
    switch (val) {
    case SYSTEM_INT: return getSystem();
    case REPLY_INT: return getReply();
    case CONNECT_INT: return getConnect();
    case COMMAND_INT: return getCommand();
    case SUGGEST_INT: return getSuggest();
    default: return defaultLevel;
    }
}

log4cxx::LevelPtr XLevel::toLevelLS(const log4cxx::LogString& sArg) {
    return toLevelLS(sArg, log4cxx::Level::getDebug());
}

log4cxx::LevelPtr XLevel::toLevelLS(const log4cxx::LogString& sArg, const log4cxx::LevelPtr& defaultLevel) {
    log4cxx::LogString upper(sArg);
    // Upper-casing the name first makes the match case-insensitive, so "reply" gives REPLY;
    // unknown names give the default.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == LOG4CXX_STR("SYSTEM")) return getSystem();
    if (upper == LOG4CXX_STR("REPLY")) return getReply();
    if (upper == LOG4CXX_STR("CONNECT")) return getConnect();
    if (upper == LOG4CXX_STR("COMMAND")) return getCommand();
    if (upper == LOG4CXX_STR("SUGGEST")) return getSuggest();
    return defaultLevel;
}

XLogger::XLogger(log4cxx::helpers::Pool& pool, const log4cxx::LogString& name) : log4cxx::Logger(pool, name) {}

bool XLogger::isLevelEnabled(const log4cxx::LevelPtr& level) const {
    log4cxx::spi::LoggerRepository* repository = getLoggerRepository();
    // A level switched off at the repository threshold stays off whatever this logger's own level
    // is.
    if (repository && repository->isDisabled(level->toInt())) return false;
    // Otherwise the level must be at least the effective level, which log4cxx inherits from
    // ancestors when this logger has none set.
    return level->isGreaterOrEqual(getEffectiveLevel());
}

log4cxx::LoggerPtr XFactory::makeNewLoggerInstance(log4cxx::helpers::Pool& pool,
                                                   const log4cxx::LogString& name) const {
    // The repository calls this when it creates a logger for a new name, which is how loggers
    // asked for through getLogger become XLogger objects.
    return std::make_shared<XLogger>(pool, name);
}

log4cxx::LoggerPtr getLogger(const std::string& name) {
    // One factory is shared by every call.
    static const auto factory = std::make_shared<XFactory>();
    // Straight to the repository: LogManager::getLogger would first run
    // log4cxx's default configuration, which reads a "log4j.xml" from the
    // current folder and creates the loggers it names without our factory.
    // The program's set-up (LogSetup) is the only configurator.
    return log4cxx::LogManager::getLoggerRepository()->getLogger(name, factory);
}
