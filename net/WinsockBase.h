// Event-driven sockets: CWinsockBase, the per-thread socket registry and the
// wait loop that dispatches network events to the objects' virtual handlers.
//
// Every thread that owns CWinsockBase objects has one socket registry (thread-
// local): a map from each registered socket's event key to its object, and the
// table of handles the wait covers (slot 0 is the caller's stop handle). The
// registry is kept alive by a reference count: each object holds one reference
// for its lifetime, and a thread that runs WaitForEvents holds one for its
// whole run (CSocketRegistryScope). WaitForEvents waits with one epoll set over
// all sockets of the thread, the stop handle and the thread's CWorkQueue, whose
// work runs inside the wait (the way asynchronous procedure calls would).
//
// Ownership: an object owns its socket descriptor and its event key; Close and
// the destructor release both; Detach hands the descriptor to the caller.
//
// Threads: an object, and the registry it is registered in, belong to the
// thread that constructed it; only that thread may call its operations, and
// its handlers run on that thread inside WaitForEvents. Only the last socket
// error is per thread (GetLastSocketError).
//
// Error codes are errno values. Operations never throw; a failing operation
// returns 0 (or -1 for Send) and leaves the errno value as the thread's last
// socket error, which callers turn into CWinsockBaseException where they want
// an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/IPAddress.h"
#include "platform/BaseException.h"

class CEvent;
struct CSocketRegistry;

// A socket descriptor; kInvalidSocket (all bits set) when none.
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

// The key of a socket's registration: its "event object". Never 0 for a live
// one; unique for the life of the process, so a reused descriptor number can
// never be mistaken for an earlier socket.
using SocketEventHandle = uint64_t;

// Network events, with the values of the sockets API this design comes from.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr long FD_QOS = 0x40;
constexpr long FD_GROUP_QOS = 0x80;
constexpr long FD_ROUTING_INTERFACE_CHANGE = 0x100;
constexpr long FD_ADDRESS_LIST_CHANGE = 0x200;
constexpr long FD_ALL_EVENTS = 0x3FF;

// Socket control codes for IOCtl besides FIONBIO and FIONREAD (sys/ioctl.h).
// A change request is accepted and reported as pending (EWOULDBLOCK); no
// change is ever signalled.
constexpr unsigned long SIO_ROUTING_INTERFACE_CHANGE = 0x88000015UL;
constexpr unsigned long SIO_ADDRESS_LIST_CHANGE = 0x28000017UL;

// Wait without a time-out.
constexpr int kWaitInfinite = -1;

// The calling thread's last socket error (an errno value; 0 when none).
int GetLastSocketError();
void SetLastSocketError(int error);

// Makes SIGPIPE harmless for the whole process (a peer that closes while we
// send must not end the server). Idempotent and thread-safe; called by the
// first registry acquisition, and meant to be called by the process entry too.
void IgnoreBrokenPipeSignal();

class CWinsockBase {
public:
    CWinsockBase();
    // Closes the socket, then releases the registry reference.
    virtual ~CWinsockBase();
    CWinsockBase(const CWinsockBase&) = delete;
    CWinsockBase& operator=(const CWinsockBase&) = delete;

    // Handlers, called by WaitForEvents with the event's error code (0 when
    // none). Base behaviour: connect sets connected and open; close clears
    // open; receive sets read ready; send sets write ready; the others do
    // nothing.
    virtual void OnConnect(int error);
    virtual void OnAccept(int error);
    virtual void OnClose(int error);
    virtual void OnReceive(int error);
    virtual void OnSend(int error);
    virtual void OnAddressListChanged(int error);
    virtual void OnRoutingInterfaceChanged(int error);

    // Creates a TCP socket for `address` (numeric or a name; null: any
    // address) and `port`, sets SO_REUSEADDR, binds it and registers it. The
    // socket's family follows the address. Fails with EISCONN when the object
    // already has a socket (which is left as it is).
    int CreateSocket(unsigned port, const char* address = nullptr);
    // Fails with EISCONN when connected.
    int Listen(int backlog);
    // Accepts one pending connection into `target` (Attach).
    int Accept(CWinsockBase& target);
    // Takes ownership of `socket` (closing the current one), registers it and
    // marks the object connected and open. Fails for kInvalidSocket.
    int Attach(SocketHandle socket);
    // Unregisters and gives the descriptor up, in blocking mode; the object is
    // left without socket. kInvalidSocket when there was none.
    SocketHandle Detach();
    // Unregisters, forgets the event key and closes the socket.
    void Close();
    // Selects the network events (FD_*) to be dispatched for this socket; puts
    // the socket into non-blocking mode. A mask of 0 cancels the selection.
    // On failure the object is closed.
    int EventSelect(long mask);
    // FIONBIO (in: unsigned long, non-zero for non-blocking), FIONREAD (out:
    // unsigned long, bytes readable), SIO_ADDRESS_LIST_CHANGE and
    // SIO_ROUTING_INTERFACE_CHANGE (accepted, pending). Other codes fail with
    // EOPNOTSUPP.
    int IOCtl(unsigned long code, const void* in, unsigned long inLength, void* out, unsigned long outLength,
              unsigned long* returned);
    // Only while open: shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR.
    int Shutdown(int how);
    // One send (never raises SIGPIPE): the bytes sent, or -1 with the error as
    // last socket error. After EWOULDBLOCK the next writable state is reported
    // as a write event again.
    int Send(const void* data, int length);
    // The peer's numeric address.
    int GetPeerAddress(CIPAddress& address);

    SocketHandle GetSocket() const { return m_socket; }
    SocketEventHandle GetEventHandle() const { return m_event; }
    bool IsConnected() const { return m_connected != 0; }
    bool IsOpen() const { return m_open != 0; }
    bool IsWriteReady() const { return m_writeReady != 0; }
    bool IsReadReady() const { return m_readReady != 0; }

protected:
    SocketHandle m_socket = kInvalidSocket;
    SocketEventHandle m_event = 0;
    int32_t m_connected = 0;
    int32_t m_open = 0;
    int32_t m_writeReady = 0;
    int32_t m_readReady = 0;

private:
    friend struct CSocketDispatch;

    void Register();
    void Unregister();
    int ApplySelection();
    void RearmSelection();

    CSocketRegistry* m_registry;  // of the constructing thread
    long m_selected = 0;                 // FD_* mask in force
    bool m_inEpoll = false;              // descriptor is in the registry's epoll set
    bool m_madeNonBlocking = false;      // EventSelect switched the descriptor to non-blocking
    bool m_established = false;          // connected at the TCP level (accepted or connect completed)
    bool m_connectReported = false;      // a connect outcome was dispatched
    bool m_writeArmed = true;            // next writable state is reported
    bool m_closeReported = false;        // the close event was dispatched
};

// Brackets a thread's use of the registry: AcquireSocketRegistry adds one
// reference (creating the registry when it has none), ReleaseSocketRegistry
// drops one (deleting it at zero).
void AcquireSocketRegistry();
void ReleaseSocketRegistry();

class CSocketRegistryScope {
public:
    CSocketRegistryScope() { AcquireSocketRegistry(); }
    ~CSocketRegistryScope() { ReleaseSocketRegistry(); }
    CSocketRegistryScope(const CSocketRegistryScope&) = delete;
    CSocketRegistryScope& operator=(const CSocketRegistryScope&) = delete;
};

// Waits for the network events of the calling thread's sockets and dispatches
// them to their objects' handlers (connect, accept, read, write, close, in
// that order); runs the thread's queued work while waiting. Returns 1 when the
// stop handle (a descriptor readable while signalled; kInvalidSocket for none)
// is signalled or when a dispatched event is in `mask`; 0 on time-out
// (milliseconds, kWaitInfinite for none; counted from the call), on failure, or
// when a handler or queued work throws (logged).
int WaitForEvents(int stopHandle, long mask, int timeoutMs);
int WaitForEvents(const CEvent& stop, long mask, int timeoutMs);

// A socket failure; the text is the system's for the errno value.
class CWinsockBaseException : public CBaseException {
public:
    explicit CWinsockBaseException(int error) : CBaseException(error) {}

    int GetError() const { return GetErrno(); }
};
