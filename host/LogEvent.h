// Log lines for the console's log pane.
//
// OnLogEvent is the callback of the "callbackAppender" (pass it to
// logsetup::InitializeLogging): it turns every log event into a heap
// CLogInfoMsg and hands it to the process-wide log callback, which the console
// installs with SetLogCallback (the headless daemon installs none, and the
// message is then dropped).
//
// Threads: OnLogEvent runs on whatever thread logged, and so does the log
// callback, which therefore must be thread-safe and must not log itself.
// SetLogCallback and GetLogCallback may be called from any thread.
#pragma once

#include <log4cxx/spi/loggingevent.h>

#include <functional>
#include <memory>

#include "core/ComMsg.h"

// Receives one log line; takes ownership of it.
using LogCallback = std::function<void(std::unique_ptr<CLogInfoMsg> message)>;

// Installs the process-wide log callback (an empty one removes it).
void SetLogCallback(LogCallback callback);
LogCallback GetLogCallback();

// Sees every log line as well, whoever shows them (the administration
// service keeps the last ones); runs on the logging thread, must not log.
using LogObserver = std::function<void(const CLogInfoMsg& message)>;
void SetLogObserver(LogObserver observer);

// The appender callback: category from the event's level, connection id from
// the event's logging context (-1 for none or "Server"), the rendered text.
void OnLogEvent(const log4cxx::spi::LoggingEventPtr& event);
