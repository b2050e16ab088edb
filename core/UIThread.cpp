/*
 * Drives one control connection on its own thread. Run builds the connection object through the
 * factory; a throw is logged and leaves it null. Start then attaches the socket, initialises,
 * welcomes and runs the event loop, and every outcome ends with a CRemoveUserMsg and per-thread
 * OpenSSL and log-context cleanup. Finish destroys the connection object on the same thread.
 */
#include "core/UIThread.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "platform/Log.h"
#include "platform/Time.h"

CUIThread::CUIThread(ConnectionFactory factory)
    : m_factory(std::move(factory)), m_lastActivity(platform::NowSeconds()) {}

// Called here so that m_connection, the event and the activity outlive a thread still in Run.
CUIThread::~CUIThread() {
    // Normally the thread has ended already; if not, its members must outlive it.
    ReleaseThread();
}

bool CUIThread::Create(int priority) {
    try {
        // The event is reused across Creates and cleared, so a set left from an earlier run cannot
        // end the new one.
        if (m_shutdownEvent)
            m_shutdownEvent->Reset();
        else
            m_shutdownEvent = std::make_unique<CEvent>(false);
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unable to create the shutdown event: " << e.what());
        return false;
    }
    return CThreadBase::Create(priority);
}

int CUIThread::Finish() {
    // The connection object is destroyed on its own thread, before the exit code is returned.
    m_connection.reset();
    return CThreadBase::Finish();
}

int CUIThread::Run() {
    try {
        // With no factory, or one that threw, m_connection stays null and Start fails at the
        // attach step.
        if (m_factory) m_connection = m_factory(*this);
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unable to create the connection: " << e.what());
        m_connection.reset();
    }
    // Start's return value of 1 is dropped; the thread's exit code comes from Finish.
    Start();
    return Finish();
}

void CUIThread::Touch() { m_lastActivity.store(platform::NowSeconds()); }

int64_t CUIThread::GetConnectedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_connectedAt)
        .count();
}

bool CUIThread::RequestEndUnlessLoggedIn(const std::string& reply, const std::string& why) {
    // Only a swap from -1 succeeds, so a second request fails while one is pending. The stored
    // time is ms since the connection: one made at 3000 ms and read at 3500 ms gives
    // GetEndRequestedMs 500.
    int64_t none = -1;
    if (!m_endRequestedAt.compare_exchange_strong(none, GetConnectedMs())) return false;
    // Runs on this object's own thread, which owns the connection object.
    return QueueApc([this, reply, why] {
        // Clearing the mark when the connection stayed or is absent lets the next request through.
        if (!m_connection || !m_connection->EndUnlessLoggedIn(reply, why)) m_endRequestedAt.store(-1);
    });
}

int64_t CUIThread::GetEndRequestedMs() const {
    const int64_t at = m_endRequestedAt.load();
    return at < 0 ? -1 : GetConnectedMs() - at;
}

int CUIThread::Start() {
    SetCurrentThreadName("User Thread");
    logctx::Push(std::to_string(m_connectionId));

    bool attached = false;
    try {
        // A null connection counts as a failed attach.
        attached = m_connection && m_connection->Attach(m_socket);
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", e.what());
    }

    if (!attached) {
        VLOG_ERROR("Server", "Error: Unable to Attach socket to thread. Terminating connection.");
        SetExitCode(kExitAttachFailed);
        // Nobody else will close it: the controller handed it over for good.
        if (m_socket >= 0) ::close(m_socket);
        m_socket = -1;
    } else {
        bool welcomed = false;
        try {
            m_connection->Initialize(m_connectionId, m_passiveAddress, m_localAddress, m_requiresSecureControl,
                                     m_requiresSecureData, m_dontUseExternalIPForLocal);
            welcomed = m_connection->SendWelcome();
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", e.what());
        }

        if (!welcomed) {
            VLOG_ERROR("Server", "Error: Unable to send Welcome message. Terminating connection.");
            SetExitCode(kExitConnectionFailed);
        } else {
            bool served = false;
            try {
                // m_shutdownEvent exists here because Create made it before the thread started.
                served = m_connection->EventLoop(*m_shutdownEvent);
            } catch (const std::exception& e) {
                VLOG_ERROR("Server", e.what());
            }
            if (!served) {
                VLOG_ERROR("Server", "Error: EventLoop. Terminating connection.");
                SetExitCode(kExitConnectionFailed);
            }
            try {
                // Closing runs whether or not the event loop succeeded.
                m_connection->CloseConnection();
            } catch (const std::exception& e) {
                VLOG_ERROR("Server", e.what());
            }
        }
    }

    // Posted on every path, including a failed attach, so the controller always reaps the thread.
    GetCommandQueue()->Post(CRemoveUserMsg(m_connectionId, m_interfaceId));

    // Releases OpenSSL's per-thread state before the thread ends.
    OPENSSL_thread_stop();
    logctx::Pop();
    logctx::Remove();
    return 1;
}
