// Log statements.
//
//   VLOG_SYSTEM("Server", "Listening on " << address);
//
// Each macro takes the logger by name, checks that its level is enabled (a
// disabled statement costs only that check) and logs the streamed message with
// a location record (file, function signature, line). Logger names: "Server",
// "User", "Socket", "ExternalLib", "SOAP". Safe on every thread.
//
// Messages are UTF-8 bytes (file names on this system are) and reach log4cxx
// as they are: its own text type holds UTF-8 (checked in XLogger.h), so no
// conversion through the process's locale can turn a letter into "?".
//
// Every layer may log through this header. What the lines become (the
// configuration file, its watch, the appenders) is set up by the process
// entry (host/LogSetup.h).
#pragma once

#include <log4cxx/logger.h>

#include <sstream>

#include "platform/XLogger.h"

#define VLOG_AT(loggerName, levelExpr, message)                                             \
    do {                                                                                    \
        static const ::log4cxx::LoggerPtr vlogLogger_ = ::getLogger(loggerName);            \
        const ::log4cxx::LevelPtr vlogLevel_ = (levelExpr);                                 \
        if (vlogLogger_->isEnabledFor(vlogLevel_)) {                                        \
            std::ostringstream vlogStream_;                                                 \
            vlogStream_ << message;                                                         \
            vlogLogger_->forcedLogLS(vlogLevel_, vlogStream_.str(), LOG4CXX_LOCATION);      \
        }                                                                                   \
    } while (0)

#define VLOG_ERROR(loggerName, message) VLOG_AT(loggerName, ::log4cxx::Level::getError(), message)
#define VLOG_WARN(loggerName, message) VLOG_AT(loggerName, ::log4cxx::Level::getWarn(), message)
#define VLOG_INFO(loggerName, message) VLOG_AT(loggerName, ::log4cxx::Level::getInfo(), message)
#define VLOG_DEBUG(loggerName, message) VLOG_AT(loggerName, ::log4cxx::Level::getDebug(), message)
#define VLOG_TRACE(loggerName, message) VLOG_AT(loggerName, ::log4cxx::Level::getTrace(), message)
#define VLOG_SYSTEM(loggerName, message) VLOG_AT(loggerName, ::XLevel::getSystem(), message)
#define VLOG_REPLY(loggerName, message) VLOG_AT(loggerName, ::XLevel::getReply(), message)
#define VLOG_CONNECT(loggerName, message) VLOG_AT(loggerName, ::XLevel::getConnect(), message)
#define VLOG_COMMAND(loggerName, message) VLOG_AT(loggerName, ::XLevel::getCommand(), message)

// The calling thread's logging context (log4cxx's nested diagnostic context).
// The main thread's context is "Server"; a connection thread's is its
// connection id in decimal.
namespace logctx {
void Push(const std::string& context);
void Pop();
// Pops everything and releases the thread's context storage (thread end).
void Remove();
// Replaces the top of the context (the listener switches to the connection it
// accepts and back).
void Replace(const std::string& context);

// Pushes a context for the lifetime of the object.
class Scope {
public:
    explicit Scope(const std::string& context) { Push(context); }
    ~Scope() { Pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};
}  // namespace logctx
