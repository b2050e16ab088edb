// The main thread's loop: what a window's message loop was to the server.
//
// Other threads hand messages to the main thread with PostMessage; the loop
// runs its message handler with each one on the main thread, in posting order,
// and then destroys it. A repeating timer runs its callback on the main thread
// too. The headless daemon uses CHeadlessMainLoop (platform/posix); the desktop
// console provides its own implementation over its toolkit's event loop.
//
// Threads: PostMessage and Quit from any thread (Quit also from a signal
// handler); everything else from the main thread, the one that calls Run.
// The host owns the loop and keeps it alive while anyone may post to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class CComMsg;

// What a loop holds while a message waits: the loop owns and destroys posted
// messages through this base, so it needs to know nothing of their classes.
// The server's messages (CComMsg) derive from it.
class CLoopMessage {
public:
    virtual ~CLoopMessage() = default;
    // The message's kind, for log lines about a message that failed.
    virtual int32_t GetKind() const = 0;
    // True when nobody waits for the message to be handled: a loop may then
    // gather it with others for a few milliseconds before it wakes, so that a
    // busy server wakes its main thread once per batch of such messages
    // rather than once for each.
    virtual bool CanWait() const { return false; }
};

class IMainLoop {
public:
    using MessageHandler = std::function<void(CComMsg& message)>;
    using TimerCallback = std::function<void()>;

    virtual ~IMainLoop() = default;

    // The receiver of posted messages (the window procedure's part).
    virtual void SetMessageHandler(MessageHandler handler) = 0;

    // Queues a message for the main thread. Never blocks for long. Returns
    // false, destroying the message, when the loop no longer takes messages.
    // `Message` is CComMsg or a class derived from it.
    template <class Message>
    bool PostMessage(std::unique_ptr<Message> message) {
        CComMsg* handled = message.get();
        return Post(std::unique_ptr<CLoopMessage>(std::move(message)), handled);
    }

    // Runs `callback` first `firstMs` after the call and then every
    // `intervalMs` (0: once), replacing any earlier timer. Returns false when
    // the timer could not be set.
    virtual bool SetTimer(int firstMs, int intervalMs, TimerCallback callback) = 0;
    virtual void CancelTimer() = 0;

    // Handles messages and timer ticks until Quit. Returns 0.
    virtual int Run() = 0;
    // Makes Run return. A Quit before Run makes Run return at once.
    virtual void Quit() = 0;

protected:
    // PostMessage's work: `owner` and `message` are the same object, as the
    // loop keeps it and as the handler receives it.
    virtual bool Post(std::unique_ptr<CLoopMessage> owner, CComMsg* message) = 0;
};
