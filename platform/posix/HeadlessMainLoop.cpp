#include "platform/posix/HeadlessMainLoop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/WorkQueue.h"

namespace {
struct timespec FromMs(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}
}  // namespace

CHeadlessMainLoop::CHeadlessMainLoop(MessageHandler handler)
    : m_handler(std::move(handler)), m_timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (m_timerFd < 0) throw std::runtime_error("timerfd_create: " + platform::ErrorText(errno));
}

CHeadlessMainLoop::~CHeadlessMainLoop() { ::close(m_timerFd); }

void CHeadlessMainLoop::SetMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

bool CHeadlessMainLoop::Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) {
    if (!owner || !message) return false;
    if (m_quit.load()) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    // The pending event is reset only once the queue is found empty, so it is
    // still set while messages wait: only the first of them needs to wake the
    // loop.
    const bool wake = m_messages.empty();
    m_messages.push_back(Queued{std::move(owner), message});
    if (wake) m_pending.Set();
    return true;
}

bool CHeadlessMainLoop::SetTimer(int firstMs, int intervalMs, TimerCallback callback) {
    if (firstMs < 0 || intervalMs < 0) return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timerCallback = std::move(callback);
    }
    struct itimerspec timer = {};
    timer.it_interval = FromMs(intervalMs);
    // A zero first expiry would disarm the timer: fire as soon as possible.
    timer.it_value = FromMs(firstMs);
    if (firstMs == 0) timer.it_value.tv_nsec = 1;
    if (::timerfd_settime(m_timerFd, 0, &timer, nullptr) != 0) return false;
    return true;
}

void CHeadlessMainLoop::CancelTimer() {
    struct itimerspec timer = {};
    ::timerfd_settime(m_timerFd, 0, &timer, nullptr);
    // A tick that expired before the cancel must not run afterwards.
    uint64_t expirations;
    ssize_t n = ::read(m_timerFd, &expirations, sizeof(expirations));
    (void)n;
    std::lock_guard<std::mutex> guard(m_lock);
    m_timerCallback = nullptr;
}

int CHeadlessMainLoop::Run() {
    const int fds[] = {m_quitEvent.Fd(), m_pending.Fd(), m_timerFd};
    while (!m_quit.load()) {
        int ready = WaitAlertable(fds, 3, -1);
        if (ready == 1) {
            DispatchMessages();
        } else if (ready == 2) {
            DispatchTimer();
        } else if (ready == -2) {
            VLOG_ERROR("Server", "Main loop wait failed: " << platform::ErrorText(errno));
            break;
        }
    }
    return 0;
}

void CHeadlessMainLoop::Quit() {
    m_quit.store(true);
    m_quitEvent.Set();
}

void CHeadlessMainLoop::DispatchMessages() {
    while (!m_quit.load()) {
        Queued message;
        MessageHandler handler;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_messages.empty()) {
                m_pending.Reset();
                return;
            }
            message = std::move(m_messages.front());
            m_messages.pop_front();
            handler = m_handler;
        }
        if (!handler) continue;
        try {
            handler(*message.message);
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.owner->GetKind() << ": "
                                                                                << e.what());
        } catch (...) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.owner->GetKind());
        }
    }
}

void CHeadlessMainLoop::DispatchTimer() {
    uint64_t expirations = 0;
    if (::read(m_timerFd, &expirations, sizeof(expirations)) != sizeof(expirations)) return;
    TimerCallback callback;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        callback = m_timerCallback;
    }
    if (!callback) return;
    // Missed ticks are not made up: one run per wake, as a periodic
    // housekeeping routine expects.
    try {
        callback();
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unexpected exception in the timer routine: " << e.what());
    } catch (...) {
        VLOG_ERROR("Server", "Unexpected exception in the timer routine");
    }
}
