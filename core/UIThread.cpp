#include "core/UIThread.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "host/Log.h"
#include "platform/Time.h"

CUIThread::CUIThread(ConnectionFactory factory)
    : m_factory(std::move(factory)), m_lastActivity(platform::NowSeconds()) {}

CUIThread::~CUIThread() {
    // Normally the thread has ended already; if not, its members must outlive it.
    ReleaseThread();
}

bool CUIThread::Create(int priority) {
    try {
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
    m_connection.reset();
    return CThreadBase::Finish();
}

int CUIThread::Run() {
    try {
        if (m_factory) m_connection = m_factory(*this);
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unable to create the connection: " << e.what());
        m_connection.reset();
    }
    Start();
    return Finish();
}

void CUIThread::Touch() { m_lastActivity.store(platform::NowSeconds()); }

int CUIThread::Start() {
    SetCurrentThreadName("User Thread");
    logctx::Push(std::to_string(m_connectionId));

    bool attached = false;
    try {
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
                served = m_connection->EventLoop(*m_shutdownEvent);
            } catch (const std::exception& e) {
                VLOG_ERROR("Server", e.what());
            }
            if (!served) {
                VLOG_ERROR("Server", "Error: EventLoop. Terminating connection.");
                SetExitCode(kExitConnectionFailed);
            }
            try {
                m_connection->CloseConnection();
            } catch (const std::exception& e) {
                VLOG_ERROR("Server", e.what());
            }
        }
    }

    GetCommandQueue()->Post(CRemoveUserMsg(m_connectionId, m_interfaceId));

    OPENSSL_thread_stop();
    logctx::Pop();
    logctx::Remove();
    return 1;
}
