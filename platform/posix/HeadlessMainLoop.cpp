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
    : m_handler(std::move(handler)),
      m_gatherFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      m_timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (m_timerFd < 0 || m_gatherFd < 0) {
        const int error = errno;
        if (m_timerFd >= 0) ::close(m_timerFd);
        if (m_gatherFd >= 0) ::close(m_gatherFd);
        throw std::runtime_error("timerfd_create: " + platform::ErrorText(error));
    }
}

CHeadlessMainLoop::~CHeadlessMainLoop() {
    ::close(m_timerFd);
    ::close(m_gatherFd);
}

void CHeadlessMainLoop::SetMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

bool CHeadlessMainLoop::Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) {
    if (!owner || !message) return false;
    if (m_quit.load()) return false;
    const bool canWait = owner->CanWait();
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.push_back(Queued{std::move(owner), message});
    // The loop handles everything queued once it wakes, and it stays awake
    // until it finds the queue empty: only the first message needs to wake it.
    // A message that can wait arms the gathering timer instead, so that the
    // messages of many busy connections cost one wake per kGatherMs and not
    // one (and a switch of threads) each.
    if (m_woken) return true;
    if (!canWait) {
        m_woken = true;
        m_pending.Set();
    } else if (!m_gathering) {
        struct itimerspec timer = {};
        timer.it_value = FromMs(kGatherMs);
        if (::timerfd_settime(m_gatherFd, 0, &timer, nullptr) == 0) {
            m_gathering = true;
        } else {
            m_woken = true;  // no timer: wake at once rather than leave it waiting
            m_pending.Set();
        }
    }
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
    const int fds[] = {m_quitEvent.Fd(), m_pending.Fd(), m_timerFd, m_gatherFd};
    while (!m_quit.load()) {
        int ready = WaitAlertable(fds, 4, -1);
        if (ready == 3) {
            uint64_t expirations;
            ssize_t n = ::read(m_gatherFd, &expirations, sizeof(expirations));
            (void)n;
        }
        if (ready == 1 || ready == 3) {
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
                if (m_woken) m_pending.Reset();
                m_woken = false;
                if (m_gathering) {
                    // Everything gathered has been handled: disarm, and drop an
                    // expiry that came in the meantime.
                    struct itimerspec off = {};
                    ::timerfd_settime(m_gatherFd, 0, &off, nullptr);
                    uint64_t expirations;
                    ssize_t n = ::read(m_gatherFd, &expirations, sizeof(expirations));
                    (void)n;
                    m_gathering = false;
                }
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
