// The command queue: how every thread hands a message to the main thread.
//
// One queue per process (GetCommandQueue). The main thread binds it with
// Initialize to its main loop, its own thread id and the handler that receives
// messages on the main thread (the controller's HandleServerMessage). Post
// then either calls that handler at once, when the caller is the main thread,
// or gives the main loop a heap copy of the message; the main loop runs its
// own message handler with the copy on the main thread and destroys it.
//
// Senders keep owning the message they pass to Post (it usually lives on their
// stack). Post may be called from any thread and never blocks for long; the
// messages of one sender arrive in the order they were posted. Initialize is
// meant for the main thread at start-up, before other threads post.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/ComMsg.h"
#include "platform/MainLoop.h"

class CCommandQueue {
public:
    using Handler = std::function<void(const CComMsg& message)>;

    CCommandQueue() = default;
    CCommandQueue(const CCommandQueue&) = delete;
    CCommandQueue& operator=(const CCommandQueue&) = delete;

    // Stores the main loop (not owned), the main thread's id and the handler
    // for messages posted on the main thread. Returns true.
    bool Initialize(IMainLoop* mainLoop, std::thread::id mainThreadId, Handler handler);

    // Delivers `message` to the main thread; the caller keeps owning it.
    // Returns false when nothing was delivered: a kind that has no copy, a
    // queue that is not initialised, or a main loop that refused the copy.
    bool Post(const CComMsg& message);

    // A heap copy of `message`, made by the copy constructor of the class of
    // its kind; null for the kinds that are not sent to the main thread
    // (32869 log lines, 32880 and 32888 listener commands, unknown kinds).
    static std::unique_ptr<CComMsg> CopyByKind(const CComMsg& message);

private:
    std::mutex m_lock;  // the fields are set at start-up and read by every sender
    IMainLoop* m_mainLoop = nullptr;
    std::thread::id m_mainThreadId;
    Handler m_handler;
};

// The process-wide command queue, created on first use.
CCommandQueue* GetCommandQueue();
// Destroys the process-wide queue (final clean-up, after every sender ended).
void DeleteCommandQueue();
