// The program's log levels and logger class.
//
// XLevel adds SYSTEM (20001), REPLY (20002), CONNECT (20003), COMMAND (20004)
// and SUGGEST (20005) between the standard INFO and WARN. The level class is
// registered with log4cxx under the name "XLevel", so a configuration file
// names a custom level as value="SYSTEM#XLevel". Every logger of the program
// is an XLogger, created through getLogger.
#pragma once

#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggerfactory.h>

#include <string>

// Log texts are handed to log4cxx and taken back as UTF-8 bytes, unconverted.
static_assert(LOG4CXX_LOGCHAR_IS_UTF8, "log4cxx must keep its texts as UTF-8 bytes");

// The log4cxx class macros use unqualified log4cxx names; they expand inside
// this namespace, which provides them.
namespace vlog {
namespace helpers = log4cxx::helpers;
using log4cxx::Level;
using log4cxx::LevelPtr;
using log4cxx::LogString;

class XLevel : public log4cxx::Level {
    DECLARE_LOG4CXX_LEVEL(XLevel)

public:
    enum { SYSTEM_INT = 20001, REPLY_INT = 20002, CONNECT_INT = 20003, COMMAND_INT = 20004, SUGGEST_INT = 20005 };

    XLevel(int levelValue, const log4cxx::LogString& levelName, int syslogLevel);

    static log4cxx::LevelPtr getSystem();
    static log4cxx::LevelPtr getReply();
    static log4cxx::LevelPtr getConnect();
    static log4cxx::LevelPtr getCommand();
    static log4cxx::LevelPtr getSuggest();

    // 20001 to 20005 give the custom levels; anything else gives DEBUG (or
    // the default).
    static log4cxx::LevelPtr toLevel(int val);
    static log4cxx::LevelPtr toLevel(int val, const log4cxx::LevelPtr& defaultLevel);
    // Level names: the custom names (any case); anything else gives DEBUG.
    static log4cxx::LevelPtr toLevelLS(const log4cxx::LogString& sArg);
    static log4cxx::LevelPtr toLevelLS(const log4cxx::LogString& sArg, const log4cxx::LevelPtr& defaultLevel);
};

class XLogger : public log4cxx::Logger {
public:
    XLogger(log4cxx::helpers::Pool& pool, const log4cxx::LogString& name);

    bool isSystemEnabled() const { return isLevelEnabled(XLevel::getSystem()); }
    bool isReplyEnabled() const { return isLevelEnabled(XLevel::getReply()); }
    bool isConnectEnabled() const { return isLevelEnabled(XLevel::getConnect()); }
    bool isCommandEnabled() const { return isLevelEnabled(XLevel::getCommand()); }

private:
    bool isLevelEnabled(const log4cxx::LevelPtr& level) const;
};

class XFactory : public log4cxx::spi::LoggerFactory {
public:
    DECLARE_LOG4CXX_OBJECT(XFactory)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(XFactory)
    LOG4CXX_CAST_ENTRY(log4cxx::spi::LoggerFactory)
    END_LOG4CXX_CAST_MAP()

    log4cxx::LoggerPtr makeNewLoggerInstance(log4cxx::helpers::Pool& pool,
                                             const log4cxx::LogString& name) const override;
};

}  // namespace vlog

using vlog::XFactory;
using vlog::XLevel;
using vlog::XLogger;

// The logger of that name, created as an XLogger on first use. Thread-safe.
log4cxx::LoggerPtr getLogger(const std::string& name);
