// The listener thread: owns every listening socket, carries out the
// controller's interface commands, and detects the machine's public (WAN)
// address when it starts.
//
// Commands reach the thread as messages queued to its work queue (the
// counterpart of queued APCs): PostListenerCommand or QueueCommand hand a heap
// message over, ListenerApcProc runs it on the listener thread while that
// thread waits in its socket loop, one at a time and in queue order, and then
// deletes it. The thread reports back through the command queue:
// CNewHostnameMsg, CNewInterfaceMsg, CInterfaceMsg (status 1 listening, 2
// failed to start, 3 stopped), CInterfaceDeletedMsg and CInsertUserMsg.
//
// Ownership: the controller owns the one CListenerThread (a process-wide
// pointer to it is kept from construction to destruction for the command
// routine) and deletes it after its thread has ended. The interface entries
// live in the process-wide CInterfaces (core/Interfaces.h).
//
// Threads: Create, the event getters and the destructor on the owner's
// thread; QueueCommand and PostListenerCommand on any thread; the command
// operations (InitializeInterfaces ... UpdateInterfacesWithNewWANIP) on the
// listener thread only, because they create and delete its sockets. The
// settings-store operations and the WAN detection functions may run on any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ComMsg.h"
#include "core/ThreadBase.h"
#include "net/IPAddress.h"

class CEvent;
class CInterface;

// Settings of our own under "Settings": the two services asked for the WAN
// address, each "host" or "host:port" (port 80 when none is given). An empty
// text leaves that service out.
inline constexpr const char kWANServiceHost1Value[] = "WANServiceHost1";
inline constexpr const char kWANServiceHost2Value[] = "WANServiceHost2";
// The first service answers "GET /" with a page holding "Address: <ip></body>".
inline constexpr const char kDefaultWANServiceHost1[] = "checkip.dyndns.org";
// No public service known to answer "GET /xml/" with "<ip>...</ip>".
inline constexpr const char kDefaultWANServiceHost2[] = "";
// Receive and send time-out of one detection exchange.
inline constexpr int kWANDetectionTimeoutMs = 16000;

class CListenerThread : public CThreadBase {
public:
    // Becomes the process-wide listener thread.
    CListenerThread();
    ~CListenerThread() override;

    // Creates (or resets) the stop and started events, then the thread.
    bool Create(int priority = kPriorityNormal) override;
    // The events stay until the object dies: the controller may still set
    // or wait on them while the thread ends.
    int Finish() override;
    int Run() override;

    // Setting the stop event ends the thread; the started event is set once
    // the thread is ready for commands. Null before Create.
    CEvent* GetStopEvent() const { return m_stopEvent.get(); }
    CEvent* GetStartedEvent() const { return m_startedEvent.get(); }

    // Where to listen in place of what the machine and the settings say, for
    // a server told so at its start: `addresses` replace the discovered and
    // user-specified interfaces (when not empty), `port` replaces every
    // interface's stored ListenPort when it binds (when not -1; 0 lets the
    // system choose, also for the implicit TLS port of an interface that has
    // one). Set before Create.
    void SetListenPlan(std::vector<std::string> addresses, int32_t port) {
        m_planAddresses = std::move(addresses);
        m_planPort = port;
    }

    // Queues a command message (kinds 32880, 32886, 32887, 32888) to this
    // thread. False, with the message deleted, when the thread does not run.
    bool QueueCommand(std::unique_ptr<CComMsg> message);

    // The commands (listener thread only).
    int InitializeInterfaces();
    int ShutdownAllInterfaces();
    void ProcessAddInterfaceMsg(const CInterfaceMsg& record);
    void ProcessRemoveInterfaceMsg(const CInterfaceMsg& record);
    void ProcessInitializeInterfaceMsg(int32_t interfaceId);
    void ProcessShutdownInterfaceMsg(int32_t interfaceId);
    // Opens the interface's implicit TLS port when it has one (the
    // interface's own port is open already); a failure is logged and leaves
    // the interface without it.
    void OpenImplicitListener(CInterface& entry);
    void UpdateInterfacesWithNewWANIP(const CNewWANAddressMsg& message);

    // The per-interface settings key (settings path, backslash, address).
    // Fills the record's values from the key of record.address, absent values
    // taking the server-wide interface defaults; chooses the passive address.
    static void LoadInterfaceSettings(CInterfaceMsg& record);
    // Writes the values of an interface's key: the eleven of the original
    // layout, then ConnectionLimitPerAddress, ImplicitSSLPort and the rate
    // limits.
    static void SaveInterfaceSettings(const CInterface& entry);
    // Writes "UserSpecifiedInterfaces" from the collection.
    static void SaveUserSpecifiedInterfaces();
    // The "UserSpecifiedInterfaces" text (at most 259 characters).
    static std::string LoadUserSpecifiedInterfaces();

    // Asks the first WAN service, then the second. True with the address
    // when one of them gave a well-formed IPv4 address.
    static bool DetectWANAddress(std::string& address);
    // One exchange with service 1 or 2.
    static bool DetectWANAddress(int service, std::string& address);
    // The address in a service's reply: for service 1 the text from 8
    // characters after "Address:" up to "</body>", for service 2 the text
    // between "<ip>" and "</ip>", trimmed. It is taken only when it is a
    // dotted IPv4 address, because it ends up in every passive-mode reply.
    static bool ParseWANReply(int service, const std::string& reply, std::string& address);

private:
    // Closes an interface's socket; posts status 3 when it was listening.
    void CloseInterface(CInterface& entry);
    // Drops every socket still open when the thread ends: the sockets belong
    // to this thread's registry and cannot outlive it.
    void ReleaseListeners();

    std::unique_ptr<CEvent> m_stopEvent;
    std::unique_ptr<CEvent> m_startedEvent;
    std::vector<std::string> m_planAddresses;
    int32_t m_planPort = -1;
};

// The command routine: runs one queued command on the listener thread and
// deletes it. Does nothing when no listener thread exists.
void ListenerApcProc(std::unique_ptr<CComMsg> message);

// The process-wide listener thread, or null.
CListenerThread* GetListenerThread();

// Queues a command to the process-wide listener thread. When that fails the
// message is deleted and `failureText` (or a general text) is logged at
// ERROR level; returns false.
bool PostListenerCommand(std::unique_ptr<CComMsg> message, const char* failureText = nullptr);
// Queues CListenerThreadMsg `command` (with `parameter`, the interface id of
// commands 0 and 2).
bool PostListenerCommand(int32_t command, int32_t parameter, const char* failureText = nullptr);

// The detected (or administrator-set) WAN address; empty until then. Any
// thread.
CIPAddress GetWANAddress();
void SetWANAddress(const CIPAddress& address);
