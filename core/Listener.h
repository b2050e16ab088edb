// One interface's listening socket.
//
// A CListener is created by the listener thread when an interface starts and
// deleted by it when the interface stops; the interface entry owns it. Its
// handlers run on the listener thread inside the wait loop: OnAccept takes the
// next connection id, applies the interface's login switch, its connection
// limit, the IP block list and the limit per client address, and hands an
// admitted socket to the controller as a CInsertUserMsg (the controller then
// owns the descriptor).
//
// Threads: listener thread only (see CWinsockBase).
#pragma once

#include <cstdint>

#include "net/WinsockBase.h"

class CListener : public CWinsockBase {
public:
    // `implicitTls`: the interface's implicit TLS port, whose clients begin
    // with the TLS handshake.
    explicit CListener(int32_t interfaceId, bool implicitTls = false)
        : m_interfaceId(interfaceId), m_implicitTls(implicitTls) {}
    ~CListener() override;

    void OnAccept(int error) override;
    // Closes the socket, then the base's handling.
    void OnClose(int error) override;
    // Logged only: the controller's periodic refresh adds and removes
    // interfaces. Linux does not deliver this event.
    void OnAddressListChanged(int error) override;
    void OnRoutingInterfaceChanged(int error) override;

    int32_t GetInterfaceId() const { return m_interfaceId; }
    bool IsImplicitTls() const { return m_implicitTls; }
    // The port the socket is bound to (the one the system chose when the
    // interface asked for port 0); 0 without a bound socket. Any thread that
    // holds the interfaces lock.
    unsigned GetBoundPort() const;

private:
    int32_t m_interfaceId;
    bool m_implicitTls;
};

// The next connection id (0 first), from the process-wide counter under its
// own lock. Every accepted connection takes one, also one that is refused.
int32_t TakeConnectionId();
