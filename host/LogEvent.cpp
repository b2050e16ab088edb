#include "host/LogEvent.h"

#include <mutex>
#include <string>
#include <utility>

#include "host/LogSetup.h"

namespace {
std::mutex g_callbackLock;
// Never destroyed: threads may still log while static destructors run.
LogCallback& g_callback = *new LogCallback;
LogObserver& g_observer = *new LogObserver;
}  // namespace

void SetLogCallback(LogCallback callback) {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    g_callback = std::move(callback);
}

void SetLogObserver(LogObserver observer) {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    g_observer = std::move(observer);
}

LogCallback GetLogCallback() {
    std::lock_guard<std::mutex> guard(g_callbackLock);
    return g_callback;
}

void OnLogEvent(const log4cxx::spi::LoggingEventPtr& event) {
    if (!event) return;
    LogCallback callback;
    LogObserver observer;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        callback = g_callback;
        observer = g_observer;
    }
    if (!callback && !observer) return;  // nobody sees log lines: the message would only be deleted

    auto message = std::make_unique<CLogInfoMsg>();
    message->category = logsetup::CategoryForLevel(event->getLevel());

    // log4cxx's texts are UTF-8 bytes, as ours are: they are taken as they
    // are (a conversion through the locale would turn letters into "?").
    log4cxx::LogString context;
    const bool hasContext = event->getNDC(context);
    message->SetConnectionId(logsetup::ConnectionIdFromContext(hasContext, context));
    message->text = event->getRenderedMessage();

    if (observer) observer(*message);
    if (callback) callback(std::move(message));
}
