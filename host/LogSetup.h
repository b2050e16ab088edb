// Logging set-up: configuration file, its watch, the callback appender and the
// main thread's context.
#pragma once

#include <log4cxx/level.h>

#include <string>

#include "host/CallbackAppender.h"

namespace logsetup {

// Makes `programFolder` the current directory (relative names in the
// configuration then refer to it), copies the shipped default configuration
// there when it has no "log4j.xml", configures log4cxx from that file and
// re-reads it within `watchMs` of every change. Creates the appender named
// "callbackAppender" with `callback` and threshold DEBUG and attaches it to the
// loggers "Server", "Socket", "User" and "SOAP" (again after every re-read).
// Pushes "Server" as the calling thread's context. Always returns true: a
// missing or broken configuration leaves only the callback appender working.
bool InitializeLogging(const std::string& programFolder, CallbackAppender::Callback callback,
                       int watchMs = 5000);

// Makes log4cxx's appenders write UTF-8: those that encode through the
// process's character type (a file appender without an "Encoding", the
// console, the system log) would write "?" for every byte from 0x80 up under
// the "C" locale a daemon starts with. Switches LC_CTYPE to "C.UTF-8" unless
// it already is UTF-8. InitializeLogging calls it.
void UseUTF8Output();

// Stops the configuration watch. Safe to call more than once.
void ShutdownLogging();

// The appender created by InitializeLogging (null before).
log4cxx::AppenderPtr GetCallbackAppender();

// Category code of an event level: SYSTEM, INFO 1; CONNECT 8; COMMAND 2;
// REPLY 16; ERROR, FATAL 4; anything else 1.
int CategoryForLevel(const log4cxx::LevelPtr& level);

// The connection id carried by a logging context: the context read as an
// unsigned decimal number, or -1 when there is none or it is "Server".
int ConnectionIdFromContext(bool hasContext, const std::string& context);

// The shipped default configuration: "defaults/log4j.xml" next to the
// executable (a build folder), else in the installed data folder (a package,
// whose default writes below /var/log/vantrell).
std::string DefaultConfigurationPath();

}  // namespace logsetup
