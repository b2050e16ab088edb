// The thread of one FTP control connection.
//
// The controller creates a CUIThread for every accepted connection, gives it
// the socket and the interface's values, Creates and Resumes it. The thread
// builds the connection object through the factory it was given, attaches the
// socket, sends the welcome text and runs the connection's event loop until
// the client leaves or the shutdown event is set; then it posts a
// CRemoveUserMsg so the controller reaps it.
//
// Ownership: the controller owns the CUIThread and deletes it after its thread
// has ended (see CThreadBase). The thread owns the connection object while it
// runs (created in Run, destroyed in Finish) and the socket once it is
// attached; when attaching fails the thread closes the socket itself.
//
// Threads: setters before Resume (owner's thread); Touch and SetLoggedIn from
// the connection's thread (and its transfers); GetLastActivity, IsLoggedIn,
// GetConnectedMs, RequestEndUnlessLoggedIn and GetShutdownEvent from any
// thread. The shutdown event lives as long as the object, so setting it is
// safe even after the thread has ended; so does the activity (Activity),
// which the connection's thread writes and the controller reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/ConnectionActivity.h"
#include "core/ThreadBase.h"
#include "net/IPAddress.h"
#include "platform/Event.h"

class CUIThread;

// The control connection as its thread drives it. Destroying the object
// closes whatever socket it has taken over.
class IConnection {
public:
    virtual ~IConnection() = default;
    // Takes over the accepted socket. On false the socket is still the caller's.
    virtual bool Attach(int socket) = 0;
    virtual void Initialize(int32_t connectionId, const CIPAddress& passiveAddress, const CIPAddress& localAddress,
                            bool requiresSecureControl, bool requiresSecureData,
                            bool dontUseExternalIPForLocal) = 0;
    virtual bool SendWelcome() = 0;
    // Serves the client until it leaves or `shutdownEvent` is set. False on
    // failure.
    virtual bool EventLoop(CEvent& shutdownEvent) = 0;
    // Closes the connection down after the event loop.
    virtual void CloseConnection() = 0;
    // Ends the connection unless it is logged in: sends `reply` first (none
    // when empty) and logs `why`. Runs on the connection's own thread.
    // Returns whether it ended the connection.
    virtual bool EndUnlessLoggedIn(const std::string& /*reply*/, const std::string& /*why*/) { return false; }
};

class CUIThread : public CThreadBase {
public:
    // Builds the connection object of `thread`, on that thread.
    using ConnectionFactory = std::function<std::unique_ptr<IConnection>(CUIThread& thread)>;

    // Exit codes of a connection thread.
    enum : int {
        kExitNormal = 0,
        kExitAttachFailed = -2,
        kExitConnectionFailed = -6,  // welcome or event loop failed
        kExitKilled = -10,           // ended forcibly by the controller
    };

    explicit CUIThread(ConnectionFactory factory);
    ~CUIThread() override;

    // Also creates the shutdown event (not set), or clears it when it exists.
    bool Create(int priority = kPriorityNormal) override;
    // Destroys the connection object and returns the exit code.
    int Finish() override;
    // Builds the connection object, runs Start and returns Finish().
    int Run() override;
    // The body of the connection thread; returns 1.
    int Start();

    void SetSocket(int socket) { m_socket = socket; }
    void SetConnectionId(int32_t connectionId) { m_connectionId = connectionId; }
    void SetInterfaceId(int32_t interfaceId) { m_interfaceId = interfaceId; }
    void SetLocalAddress(const CIPAddress& address) { m_localAddress = address; }
    void SetPassiveAddress(const CIPAddress& address) { m_passiveAddress = address; }
    void SetRequiresSecureControl(bool value) { m_requiresSecureControl = value; }
    void SetRequiresSecureData(bool value) { m_requiresSecureData = value; }
    void SetDontUseExternalIPForLocal(bool value) { m_dontUseExternalIPForLocal = value; }
    // The connection came to the interface's implicit TLS port.
    void SetImplicitTls(bool value) { m_implicitTls = value; }

    int GetSocket() const { return m_socket; }
    int32_t GetConnectionId() const { return m_connectionId; }
    int32_t GetInterfaceId() const { return m_interfaceId; }
    const CIPAddress& GetLocalAddress() const { return m_localAddress; }
    const CIPAddress& GetPassiveAddress() const { return m_passiveAddress; }
    bool GetRequiresSecureControl() const { return m_requiresSecureControl; }
    bool GetRequiresSecureData() const { return m_requiresSecureData; }
    bool GetDontUseExternalIPForLocal() const { return m_dontUseExternalIPForLocal; }
    bool GetImplicitTls() const { return m_implicitTls; }

    // Records activity now (the idle check compares against it).
    void Touch();
    int64_t GetLastActivity() const { return m_lastActivity.load(); }
    // Whether the connection is logged in: kept up to date by the connection,
    // read by the controller, which leaves logged-in connections alone when
    // it ends the ones that never logged in.
    void SetLoggedIn(bool loggedIn) {
        m_loggedIn.store(loggedIn);
        if (loggedIn) m_hasLoggedIn.store(true);
    }
    bool IsLoggedIn() const { return m_loggedIn.load(); }
    // Whether it has ever logged in (the login time-out spares it then).
    bool HasLoggedIn() const { return m_hasLoggedIn.load(); }
    // Milliseconds since the connection was accepted (the object was made).
    int64_t GetConnectedMs() const;
    // Asks the connection thread to end its connection unless it has logged
    // in by the time the request runs there (IConnection::EndUnlessLoggedIn):
    // the decision is the connection's own, so a login that wins the race
    // stands. One request at a time: false while an earlier one waits to run
    // (or when the thread does not run); one that found the connection
    // logged in makes way for the next.
    bool RequestEndUnlessLoggedIn(const std::string& reply, const std::string& why);
    // Milliseconds since that request was queued; -1 when none was.
    int64_t GetEndRequestedMs() const;

    // The event that asks the connection to end; null before Create.
    CEvent* GetShutdownEvent() const { return m_shutdownEvent.get(); }
    // The connection object while the thread runs (its own thread only).
    IConnection* GetConnection() const { return m_connection.get(); }
    // What the connection is doing now: its own thread writes, any thread
    // reads a snapshot. Lives as long as the object.
    CConnectionActivity& Activity() { return m_activity; }
    const CConnectionActivity& Activity() const { return m_activity; }

private:
    ConnectionFactory m_factory;
    int m_socket = -1;
    int32_t m_connectionId = 0;
    int32_t m_interfaceId = -1;
    CIPAddress m_localAddress;
    CIPAddress m_passiveAddress;
    std::unique_ptr<IConnection> m_connection;
    std::atomic<int64_t> m_lastActivity;
    const std::chrono::steady_clock::time_point m_connectedAt = std::chrono::steady_clock::now();
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_hasLoggedIn{false};
    std::atomic<int64_t> m_endRequestedAt{-1};  // ms after m_connectedAt; -1 none
    std::unique_ptr<CEvent> m_shutdownEvent;
    CConnectionActivity m_activity;
    bool m_requiresSecureControl = false;
    bool m_requiresSecureData = false;
    bool m_dontUseExternalIPForLocal = false;
    bool m_implicitTls = false;
};
