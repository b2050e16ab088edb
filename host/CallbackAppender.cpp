/*
 * Forwards each log4cxx event to a plain function pointer; close() stops forwarding, and nothing
 * is forwarded until a callback is set.
 */
#include "host/CallbackAppender.h"

IMPLEMENT_LOG4CXX_OBJECT(CallbackAppender)

void CallbackAppender::close() { m_closed = true; }

void CallbackAppender::append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) {
    if (!m_closed && m_callback) m_callback(event);
}
