/*
 * Each thread object moves None → Suspended → Running → Ended under m_lock, and every change is
 * signalled on m_changed. Create starts a std::thread in ThreadMain, which publishes its kernel id
 * and then waits for Resume or a cancel. It then runs Run with its work queue installed, closes
 * the queue and marks Ended as its last touch of the object. The owner waits in WaitForExit or
 * ReleaseThread and then joins.
 */
#include "core/ThreadBase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "platform/Log.h"

CThreadBase::CThreadBase() = default;

CThreadBase::~CThreadBase() { ReleaseThread(); }

void CThreadBase::ReleaseThread() {
    std::unique_lock<std::mutex> guard(m_lock);
    // No thread was created, or it was already joined by WaitForExit or Create.
    if (!m_thread.joinable()) return;
    // Joining its own thread would never return.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Run would return into a destroyed object; there is no sound way on.
        VLOG_ERROR("Server", "A thread object was deleted by its own thread");
        std::terminate();
    }
    // The cancel flag makes ThreadMain skip Run and go straight to Ended.
    if (m_state == State::Suspended) {
        m_cancelled = true;
        m_changed.notify_all();
    } else if (m_state == State::Running) {
        VLOG_ERROR("Server", "A thread object was deleted while its thread runs; waiting for the thread to end");
    }
    // ThreadMain sets Ended under this lock as its final step, so after the wait only join's brief
    // wait for the thread to exit remains.
    m_changed.wait(guard, [this] { return m_state == State::Ended; });
    m_thread.join();
}

bool CThreadBase::Create(int priority) {
    (void)priority;
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_state == State::Suspended || m_state == State::Running) return false;
    // Reached only when the state is None or Ended, so the join returns at once.
    if (m_thread.joinable()) m_thread.join();  // ended: returns at once
    m_state = State::None;
    m_cancelled = false;
    m_exitCode.store(0);
    m_threadId.store(0);
    auto queue = std::make_shared<CWorkQueue>();
    try {
        // The state is set before the thread starts, so ThreadMain finds Suspended and waits. The
        // catch puts it back when the thread cannot start.
        m_state = State::Suspended;
        m_thread = std::thread(&CThreadBase::ThreadMain, this, queue);
    } catch (const std::system_error& e) {
        m_state = State::None;
        VLOG_ERROR("Server", "Unable to create a thread: " << e.what());
        return false;
    }
    // m_queue is assigned before the wait below releases the lock, so QueueApc never sees
    // Suspended together with an earlier queue.
    m_queue = std::move(queue);
    // The id is filled when Create returns, as callers expect.
    m_changed.wait(guard, [this] { return m_threadId.load() != 0; });
    return true;
}

int CThreadBase::Finish() { return m_exitCode.load(); }

int CThreadBase::Run() { return Finish(); }

// The return values mirror a suspend count: 1 means it was suspended, 0 means it already ran.
int CThreadBase::Resume() {
    std::lock_guard<std::mutex> guard(m_lock);
    switch (m_state) {
    case State::Suspended:
        m_state = State::Running;
        m_changed.notify_all();
        return 1;
    case State::Running: return 0;
    default: return kResumeFailed;
    }
}

bool CThreadBase::IsRunning() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state == State::Suspended || m_state == State::Running;
}

bool CThreadBase::WaitForExit(int timeoutMs) {
    std::unique_lock<std::mutex> guard(m_lock);
    // None counts as ended, so waiting on a never-created thread returns true at once.
    auto ended = [this] { return m_state == State::None || m_state == State::Ended; };
    if (!ended()) {
        // A thread waiting for its own end would wait forever.
        if (m_thread.get_id() == std::this_thread::get_id()) return false;
        if (timeoutMs < 0)
            m_changed.wait(guard, ended);
        else if (!m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), ended))
            return false;
    }
    // The thread has left the object; joining only waits for its last steps.
    if (m_thread.joinable()) m_thread.join();
    return true;
}

pthread_t CThreadBase::GetHandle() const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state == State::None) return 0;
    // std::thread::native_handle is not const, hence the cast.
    return m_thread.joinable() ? const_cast<std::thread&>(m_thread).native_handle() : 0;
}

bool CThreadBase::QueueApc(CWorkQueue::Work work) {
    std::shared_ptr<CWorkQueue> queue;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Returning here destroys `work` along with the parameter.
        if (m_state != State::Suspended && m_state != State::Running) return false;
        queue = m_queue;
    }
    // The queue is copied out under the lock and posted to outside it, so Post runs without m_lock
    // held.
    return queue && queue->Post(std::move(work));
}

void CThreadBase::SetCurrentThreadName(const char* name) {
    // Linux thread names hold 15 characters plus the terminator. The zeroed buffer keeps the
    // terminator, because strncpy copies at most 15.
    char shortName[16] = {};
    std::strncpy(shortName, name ? name : "", sizeof(shortName) - 1);
    ::pthread_setname_np(::pthread_self(), shortName);
}

void CThreadBase::ThreadMain(std::shared_ptr<CWorkQueue> queue) {
    bool cancelled;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        // The kernel thread id comes from the gettid syscall.
        m_threadId.store(static_cast<uint32_t>(::syscall(SYS_gettid)));
        m_changed.notify_all();
        // Wakes on Resume (state Running) or on a cancel from ReleaseThread.
        m_changed.wait(guard, [this] { return m_state != State::Suspended || m_cancelled; });
        cancelled = m_cancelled;
    }

    if (!cancelled) {
        CWorkQueue::SetCurrent(queue);
        int result;
        try {
            // Any exception out of Run ends the thread with exit code -1.
            result = Run();
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", "Unexpected exception ended a thread: " << e.what());
            result = -1;
        } catch (...) {
            VLOG_ERROR("Server", "Unexpected exception ended a thread");
            result = -1;
        }
        // Run's result replaces any code set earlier with SetExitCode.
        m_exitCode.store(result);
        CWorkQueue::SetCurrent(nullptr);
    }
    // Work nobody will run is destroyed here, on the thread it was meant for.
    queue->Close();

    std::lock_guard<std::mutex> guard(m_lock);
    m_state = State::Ended;
    m_changed.notify_all();
    // Nothing of the object may be touched after this point: its owner may
    // delete it as soon as the lock is released.
}
