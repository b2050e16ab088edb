// An appender that hands every log event to a callback function.
//
// The server installs OnLogEvent (LogEvent.h) as the callback, which turns
// each event into a CLogInfoMsg for the console's log pane. The callback runs
// on the thread that logged; log4cxx serialises calls into the appender.
#pragma once

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

namespace vlog {
namespace helpers = log4cxx::helpers;

class CallbackAppender : public log4cxx::AppenderSkeleton {
public:
    using Callback = void (*)(const log4cxx::spi::LoggingEventPtr& event);

    DECLARE_LOG4CXX_OBJECT(CallbackAppender)
    BEGIN_LOG4CXX_CAST_MAP()
    LOG4CXX_CAST_ENTRY(CallbackAppender)
    LOG4CXX_CAST_ENTRY_CHAIN(log4cxx::AppenderSkeleton)
    END_LOG4CXX_CAST_MAP()

    CallbackAppender() = default;

    void SetCallback(Callback callback) { m_callback = callback; }
    Callback GetCallback() const { return m_callback; }
    bool IsClosed() const { return m_closed; }

    void close() override;
    bool requiresLayout() const override { return false; }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool& pool) override;

private:
    Callback m_callback = nullptr;
    bool m_closed = false;  // appends are serialised by the skeleton's lock
};

}  // namespace vlog

using vlog::CallbackAppender;
