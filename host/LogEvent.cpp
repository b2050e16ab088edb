#include "host/LogEvent.h"

#include <log4cxx/helpers/transcoder.h>

#include <mutex>
#include <string>
#include <utility>

#include "host/LogSetup.h"

namespace {
std::mutex g_callbackLock;
// Never destroyed: threads may still log while static destructors run.
LogCallback& g_callback = *new LogCallback;
}  // namespace

void SetLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    g_callback = std::move(callback);
}

LogCallback GetLogCallback() {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    return g_callback;
}

void OnLogEvent(const log4cxx::spi::LoggingEventPtr& event) {
    if (!event) return;
    LogCallback callback = GetLogCallback();
    if (!callback) return;  // nobody shows log lines: the message would only be deleted

    auto message = std::make_unique<CLogInfoMsg>();
    message->category = logsetup::CategoryForLevel(event->getLevel());

    log4cxx::LogString context;
    const bool hasContext = event->getNDC(context);
    std::string narrowContext;
    LOG4CXX_ENCODE_CHAR(encodedContext, context);
    narrowContext = encodedContext;
    message->SetConnectionId(logsetup::ConnectionIdFromContext(hasContext, narrowContext));

    LOG4CXX_ENCODE_CHAR(text, event->getRenderedMessage());
    message->text = text;

    callback(std::move(message));
}
