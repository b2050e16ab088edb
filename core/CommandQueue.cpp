/*
 * Implements the process-wide queue that carries messages to the main thread. Post reads the bound
 * loop, thread id and handler under m_lock. On the main thread it calls the handler directly;
 * elsewhere it asks CopyByKind for a typed heap copy and passes ownership to the main loop. The
 * single queue object is created and destroyed under g_queueLock, separately from the queue's own
 * lock.
 */
#include "core/CommandQueue.h"

#include <exception>
#include <utility>

#include "platform/Log.h"

namespace {

template <class T>
std::unique_ptr<CComMsg> CopyAs(const CComMsg& message) {
    // The kind is fixed by the class, so the cast only fails for a class that
    // does not belong to the kind; such a message is not copied.
    const T* typed = dynamic_cast<const T*>(&message);
    if (!typed) return nullptr;
    // T's copy constructor keeps the source's kind, connection id and creation time.
    return std::make_unique<T>(*typed);
}

std::mutex g_queueLock;
CCommandQueue* g_queue = nullptr;

}  // namespace

// A later call simply replaces the stored values under the lock.
bool CCommandQueue::Initialize(IMainLoop* mainLoop, std::thread::id mainThreadId, Handler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_mainLoop = mainLoop;
    m_mainThreadId = mainThreadId;
    m_handler = std::move(handler);
    return true;
}

bool CCommandQueue::Post(const CComMsg& message) {
    IMainLoop* mainLoop;
    std::thread::id mainThreadId;
    Handler handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        mainLoop = m_mainLoop;
        mainThreadId = m_mainThreadId;
        // The handler is copied only when it will be called on this thread.
        if (mainThreadId == std::this_thread::get_id()) handler = m_handler;
    }

    // The handler runs after the lock is released, so a handler that posts again on the main
    // thread does not block on the non-recursive m_lock. Before Initialize the stored id is the
    // default one, which matches no running thread, so the call takes the copy path and returns
    // false because the loop is null.
    if (mainThreadId == std::this_thread::get_id()) {
        if (!handler) return false;
        // Exceptions from the handler are logged and swallowed, and the post still counts as
        // delivered.
        try {
            handler(message);
        } catch (const std::exception& e) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.GetKind() << ": "
                                                                                << e.what());
        } catch (...) {
            VLOG_ERROR("Server", "Unexpected exception while handling message " << message.GetKind());
        }
        return true;
    }

    std::unique_ptr<CComMsg> copy = CopyByKind(message);
    // A kind without a copy is refused even when a loop is bound.
    if (!copy || !mainLoop) return false;
    return mainLoop->PostMessage(std::move(copy));
}

std::unique_ptr<CComMsg> CCommandQueue::CopyByKind(const CComMsg& message) {
    switch (message.GetKind()) {
    case CLastCommandMsg::kKind: return CopyAs<CLastCommandMsg>(message);
    case CInsertUserMsg::kKind: return CopyAs<CInsertUserMsg>(message);
    case CRemoveUserMsg::kKind: return CopyAs<CRemoveUserMsg>(message);
    case CModifyUserNameMsg::kKind: return CopyAs<CModifyUserNameMsg>(message);
    case CConnectionChangeMsg::kKind: return CopyAs<CConnectionChangeMsg>(message);
    case CCommandUpdateMsg::kKind: return CopyAs<CCommandUpdateMsg>(message);
    case CLoginStatusMsg::kKind: return CopyAs<CLoginStatusMsg>(message);
    case CUpdateProgressMsg::kKind: return CopyAs<CUpdateProgressMsg>(message);
    case CModifyStatMsg::kKind: return CopyAs<CModifyStatMsg>(message);
    case CNewHostnameMsg::kKind: return CopyAs<CNewHostnameMsg>(message);
    case CInterfaceMsg::kKind: return CopyAs<CInterfaceMsg>(message);
    case CInterfaceDeletedMsg::kKind: return CopyAs<CInterfaceDeletedMsg>(message);
    case CNewInterfaceMsg::kKind: return CopyAs<CNewInterfaceMsg>(message);
    case CAddInterfaceMsg::kKind: return CopyAs<CAddInterfaceMsg>(message);
    case CRemoveInterfaceMsg::kKind: return CopyAs<CRemoveInterfaceMsg>(message);
    case CNewTransferMsg::kKind: return CopyAs<CNewTransferMsg>(message);
    case CEndTransferMsg::kKind: return CopyAs<CEndTransferMsg>(message);
    case CTimerMsg::kKind: return CopyAs<CTimerMsg>(message);
    case CAddressBlockedMsg::kKind: return CopyAs<CAddressBlockedMsg>(message);
    // Covers log lines, WAN address and listener commands, the bare base kind and any unknown
    // number.
    default: return nullptr;
    }
}

CCommandQueue* GetCommandQueue() {
    std::lock_guard<std::mutex> guard(g_queueLock);
    // Created on first use, so any thread may be the first caller.
    if (!g_queue) g_queue = new CCommandQueue;
    return g_queue;
}

void DeleteCommandQueue() {
    std::lock_guard<std::mutex> guard(g_queueLock);
    // A later GetCommandQueue builds a fresh queue that must be initialised again.
    delete g_queue;
    g_queue = nullptr;
}
