/*
 * Runs the console's main loop on a Qt event loop and carries work onto the GUI thread. Server
 * messages posted from any thread are queued under m_lock and drained by a single queued call, and
 * one timer callback is armed, first once and then repeating, on the GUI thread. Quit marks the
 * loop as quitting, asks m_loop to quit, and keeps rejecting modal dialogs every 100 ms so that
 * their nested loops cannot keep the program running. Exceptions from handlers and from the timer
 * callback are caught and logged, so one failure does not stop the messages after it.
 */
#include "console/QtMainLoop.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QWidget>
#include <exception>
#include <utility>

#include "platform/Log.h"

namespace {

// Loops that were asked to quit and still exist.
std::atomic<int> g_quittingLoops{0};

}  // namespace

// Counts across all loops: true while any loop that was asked to quit still exists.
bool CQtMainLoop::Quitting() { return g_quittingLoops.load() > 0; }

CQtMainLoop::CQtMainLoop(MessageHandler handler) : m_handler(std::move(handler)) {
    m_firstTick.setSingleShot(true);
    QObject::connect(&m_firstTick, &QTimer::timeout, this, [this] {
        if (m_intervalMs > 0) m_timer.start(m_intervalMs);
        DispatchTimer();
    });
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { DispatchTimer(); });
    m_closeModals.setInterval(100);
    QObject::connect(&m_closeModals, &QTimer::timeout, this, [this] { CloseModalDialogs(); });
}

CQtMainLoop::~CQtMainLoop() {
    // The exchange returns the earlier value, so the count is lowered only for a loop that Quit
    // counted; setting the flag also makes later Post calls refuse.
    if (m_quit.exchange(true)) --g_quittingLoops;
    std::lock_guard<std::mutex> guard(m_lock);
    m_messages.clear();
}

void CQtMainLoop::SetMessageHandler(MessageHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

void CQtMainLoop::SetMessageObserver(MessageObserver observer) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_observer = std::move(observer);
}

size_t CQtMainLoop::PendingCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_messages.size();
}

bool CQtMainLoop::Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) {
    // Both the owner and the message are required, and nothing is accepted after Quit. The owner
    // stays with the message pointer in the queue until it is dispatched.
    if (!owner || !message) return false;
    if (m_quit.load()) return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_messages.push_back(Queued{std::move(owner), message});
        // One drain call at a time: it takes everything queued before it runs.
        wake = !m_drainQueued;
        m_drainQueued = true;
    }
    if (wake) QMetaObject::invokeMethod(this, [this] { DispatchMessages(); }, Qt::QueuedConnection);
    return true;
}

bool CQtMainLoop::SetTimer(int firstMs, int intervalMs, TimerCallback callback) {
    // Negative delays are refused. A first delay of 0 fires on the next pass of the event loop,
    // and an interval of 0 gives a single call, because m_timer starts only for a positive
    // interval.
    if (firstMs < 0 || intervalMs < 0) return false;
    // From another thread the answer is true before the timer is armed.
    if (!OnGuiThread()) {
        // The controller stops itself from other threads through a one-shot
        // timer: the timer is armed on the GUI thread, which owns it.
        QMetaObject::invokeMethod(
            this,
            [this, firstMs, intervalMs, callback = std::move(callback)]() mutable {
                ArmTimer(firstMs, intervalMs, std::move(callback));
            },
            Qt::QueuedConnection);
        return true;
    }
    ArmTimer(firstMs, intervalMs, std::move(callback));
    return true;
}

void CQtMainLoop::ArmTimer(int firstMs, int intervalMs, TimerCallback callback) {
    // Stopping the repeating timer first keeps the old period from firing with the new callback;
    // starting m_firstTick again restarts it if it was running. With SetTimer(500, 1000, cb), cb
    // runs at 500 ms and then every 1000 ms.
    m_timer.stop();
    m_timerCallback = std::move(callback);
    m_intervalMs = intervalMs;
    m_firstTick.start(firstMs);
}

void CQtMainLoop::CancelTimer() {
    if (!OnGuiThread()) {
        QMetaObject::invokeMethod(this, [this] { CancelTimer(); }, Qt::QueuedConnection);
        return;
    }
    m_firstTick.stop();
    m_timer.stop();
    m_timerCallback = nullptr;
}

bool CQtMainLoop::OnGuiThread() const { return QThread::currentThread() == thread(); }

int CQtMainLoop::Run() {
    // A Quit that came before Run makes it return at once; otherwise this blocks until m_loop
    // quits.
    if (m_quit.load()) return 0;
    m_loop.exec();
    return 0;
}

void CQtMainLoop::Quit() {
    if (!m_quit.exchange(true)) ++g_quittingLoops;
    // Queued, so Quit works from any thread.
    QMetaObject::invokeMethod(&m_loop, "quit", Qt::QueuedConnection);
    // A stop request (SIGTERM, the session's end) may come while a dialog
    // waits for the operator; its own event loop would keep the program
    // alive. Such dialogs are cancelled until the loop has ended.
    QMetaObject::invokeMethod(
        this,
        [this] {
            CloseModalDialogs();
            m_closeModals.start();
        },
        Qt::QueuedConnection);
}

void CQtMainLoop::CloseModalDialogs() {
    // A message box is ended with Cancel as its result; any other dialog gets its reject, so
    // COptionsDlg cancels its pages; any other modal widget is closed.
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal) return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        box->done(QMessageBox::Cancel);
    } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    } else {
        modal->close();
    }
}

void CQtMainLoop::DispatchMessages() {
    while (!m_quit.load()) {
        Queued message;
        MessageHandler handler;
        MessageObserver observer;
        {
            // The handler and the observer are copied under the lock and called outside it, so
            // they can Post or replace themselves without deadlock.
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_messages.empty()) {
                // The flag is cleared under the same lock that Post sets it under, so a message
                // posted after the last pop either is seen here or schedules a new call.
                m_drainQueued = false;
                return;
            }
            message = std::move(m_messages.front());
            m_messages.pop_front();
            handler = m_handler;
            observer = m_observer;
        }
        try {
            if (handler) handler(*message.message);
            if (observer) observer(*message.message);
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.owner->GetKind() << ": "
                                                                                << e.what());
        } catch (...) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.owner->GetKind());
        }
    }
    // Leaving on Quit keeps the remaining messages; the destructor clears them.
    std::lock_guard<std::mutex> guard(m_lock);
    m_drainQueued = false;
}

void CQtMainLoop::DispatchTimer() {
    // The copy lets the callback cancel or replace the timer from inside itself without destroying
    // the function that is running.
    TimerCallback callback = m_timerCallback;
    if (!callback) return;
    try {
        callback();
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unexpected exception in the timer routine: " << e.what());
    } catch (...) {
        VLOG_ERROR("Server", "Unexpected exception in the timer routine");
    }
}
