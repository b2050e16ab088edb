// What the controller needs from the layer that serves the control
// connections, handed to it from above (the process entry, an embedder or a
// test), so that the server core knows the connections only by IConnection.
//
// The controller calls MakeConnection on each new connection thread, the
// other operations on the main thread while it initialises, starts and stops.
#pragma once

#include <memory>
#include <string>

class CUIThread;
class IConnection;

class IConnectionLayer {
public:
    virtual ~IConnectionLayer() = default;

    // Builds the object that serves the connection of `thread` (called on
    // that thread).
    virtual std::unique_ptr<IConnection> MakeConnection(CUIThread& thread) = 0;

    // Prepares logins with system accounts: true when they can be served,
    // with `controller` set to the name that `domain` resolves to (empty when
    // it resolves to none).
    virtual bool PrepareSystemAccounts(const std::string& domain, std::string& controller) = 0;

    // Makes the optimised download path available; false when it cannot be.
    virtual bool LoadOptimizedSend() = 0;
    // Gives it up again when the server stops.
    virtual void UnloadOptimizedSend() = 0;
};
