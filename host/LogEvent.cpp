#include "host/LogEvent.h"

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

    // log4cxx's texts are UTF-8 bytes, as ours are: they are taken as they
    // are (a conversion through the locale would turn letters into "?").
    log4cxx::LogString context;
    const bool hasContext = event->getNDC(context);
    message->SetConnectionId(logsetup::ConnectionIdFromContext(hasContext, context));
    message->text = event->getRenderedMessage();

    callback(std::move(message));
}
