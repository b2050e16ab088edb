// Messages between the server's threads.
//
// Every piece of inter-thread traffic is an object derived from CComMsg: to
// the main thread through the command queue (CommandQueue.h), to the listener
// thread as queued work, to the console's log pane through the log callback
// (host/LogEvent.h). Each class fixes its kind number; a receiver switches on
// GetKind() and casts to the class of that kind.
//
// Ownership: a message belongs to whoever built it. The command queue delivers
// a heap copy that the receiver owns; a message queued to the listener thread
// is owned by the work item that carries it. A message is never shared between
// threads: each thread works on its own object. All texts are owned copies.
#pragma once

#include <cstdint>
#include <string>

#include "net/IPAddress.h"
#include "platform/MainLoop.h"

class CListenerThread;

class CComMsg : public CLoopMessage {
public:
    // The base's own kind, which no component sends.
    static constexpr int32_t kKind = 32868;

    // Kind 32868, connection id 0.
    CComMsg();
    virtual ~CComMsg() = default;

    // Copies the connection id and the creation time. The kind stays: it is
    // fixed by the class, so a message never claims a class it does not have.
    CComMsg& operator=(const CComMsg& other);

    // The connection the message is about; 0 for none, -1 for a log line of
    // no connection.
    int32_t GetConnectionId() const { return m_connectionId; }
    void SetConnectionId(int32_t connectionId) { m_connectionId = connectionId; }
    int32_t GetKind() const override { return m_kind; }
    // What a connection reports for the views and the statistics (its last
    // command, a transfer's start, progress and end, a statistic) can wait a
    // moment; what changes the server's state (a connection accepted or
    // ended, an address blocked, an interface) cannot.
    bool CanWait() const override;
    // Seconds since 1970, taken when the message was built (not when copied).
    int64_t GetCreated() const { return m_created; }

protected:
    CComMsg(int32_t connectionId, int32_t kind);
    // A copy keeps the connection id, the kind and the creation time. Only the
    // classes copy themselves, so a copy is never cut down to a bare base.
    CComMsg(const CComMsg& other) = default;

private:
    int32_t m_connectionId;
    int32_t m_kind;
    int64_t m_created;
};

// One log line for the console's log pane.
class CLogInfoMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32869;
    // Category codes.
    enum : int32_t { kSystem = 1, kCommand = 2, kError = 4, kConnection = 8, kServerReply = 16 };

    CLogInfoMsg(int32_t connectionId, std::string text, int32_t category);
    CLogInfoMsg();
    CLogInfoMsg(const CLogInfoMsg&) = default;
    CLogInfoMsg& operator=(const CLogInfoMsg&) = default;

    std::string text;
    int32_t category = 0;
};

// The command line a connection has just received.
class CLastCommandMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32870;

    CLastCommandMsg(int32_t connectionId, std::string command);
    CLastCommandMsg();
    CLastCommandMsg(const CLastCommandMsg&) = default;
    CLastCommandMsg& operator=(const CLastCommandMsg&) = default;

    std::string command;
};

// An accepted control connection for the controller to start a thread for.
// The socket is a plain descriptor number: the message does not own it.
class CInsertUserMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32871;

    CInsertUserMsg(int32_t connectionId, int32_t interfaceId, const CIPAddress& clientAddress,
                   const CIPAddress& passiveAddress, const CIPAddress& interfaceAddress, int socket);
    CInsertUserMsg();
    CInsertUserMsg(const CInsertUserMsg&) = default;
    CInsertUserMsg& operator=(const CInsertUserMsg&) = default;

    int32_t interfaceId = 0;
    CIPAddress clientAddress;
    CIPAddress passiveAddress;
    CIPAddress interfaceAddress;
    int socket = -1;  // no descriptor
    // Accepted on the interface's implicit TLS port: the connection begins
    // with the TLS handshake.
    bool implicitTls = false;
};

// A connection thread has ended.
class CRemoveUserMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32872;

    CRemoveUserMsg(int32_t connectionId, int32_t interfaceId);
    CRemoveUserMsg();
    CRemoveUserMsg(const CRemoveUserMsg&) = default;
    CRemoveUserMsg& operator=(const CRemoveUserMsg&) = default;

    int32_t interfaceId = 0;
};

// The user name a client gave with USER.
class CModifyUserNameMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32873;

    CModifyUserNameMsg(int32_t connectionId, std::string userName);
    CModifyUserNameMsg();
    CModifyUserNameMsg(const CModifyUserNameMsg&) = default;
    CModifyUserNameMsg& operator=(const CModifyUserNameMsg&) = default;

    std::string userName;
};

// The control connection's protection changed (1: now under TLS).
class CConnectionChangeMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32874;

    CConnectionChangeMsg(int32_t connectionId, uint8_t secure);
    CConnectionChangeMsg();
    CConnectionChangeMsg(const CConnectionChangeMsg&) = default;
    CConnectionChangeMsg& operator=(const CConnectionChangeMsg&) = default;

    uint8_t secure = 0;
};

// A command line has been handled (status 1: complete).
class CCommandUpdateMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32875;

    CCommandUpdateMsg(int32_t connectionId, int32_t status);
    CCommandUpdateMsg();
    CCommandUpdateMsg(const CCommandUpdateMsg&) = default;
    CCommandUpdateMsg& operator=(const CCommandUpdateMsg&) = default;

    int32_t status = 0;
};

// The result of a login attempt.
class CLoginStatusMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32876;

    CLoginStatusMsg(int32_t connectionId, std::string userName, int32_t success);
    CLoginStatusMsg();
    CLoginStatusMsg(const CLoginStatusMsg&) = default;
    CLoginStatusMsg& operator=(const CLoginStatusMsg&) = default;

    std::string userName;
    int32_t success = 0;
};

// Bytes moved so far by a running transfer.
class CUpdateProgressMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32877;

    CUpdateProgressMsg(int32_t connectionId, uint64_t position);
    CUpdateProgressMsg();
    CUpdateProgressMsg(const CUpdateProgressMsg&) = default;
    CUpdateProgressMsg& operator=(const CUpdateProgressMsg&) = default;

    uint64_t position = 0;
};

// An amount to add to one statistic.
class CModifyStatMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32878;

    CModifyStatMsg(int32_t connectionId, int32_t statistic, int64_t amount);
    CModifyStatMsg();
    CModifyStatMsg(const CModifyStatMsg&) = default;
    CModifyStatMsg& operator=(const CModifyStatMsg&) = default;

    int32_t statistic = 0;
    int64_t amount = 0;
};

// The machine's host name, found when the interfaces are discovered.
class CNewHostnameMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32879;

    explicit CNewHostnameMsg(std::string hostName);
    CNewHostnameMsg();
    CNewHostnameMsg(const CNewHostnameMsg&) = default;
    CNewHostnameMsg& operator=(const CNewHostnameMsg&) = default;

    std::string hostName;
};

// A new WAN address for the listener thread (force 1: every interface and the
// defaults switch to passive mode 0).
class CNewWANAddressMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32880;

    CNewWANAddressMsg(std::string address, int32_t force);
    CNewWANAddressMsg();
    CNewWANAddressMsg(const CNewWANAddressMsg&) = default;
    CNewWANAddressMsg& operator=(const CNewWANAddressMsg&) = default;

    std::string address;
    int32_t force = 0;
};

// The values an interface and the record that describes it share, written
// once: CInterface (core/Interfaces.h) and CInterfaceMsg derive from it, copy
// it and compare it as one, and the listener reads and writes the stored ones
// in the interface's settings key (core/SettingsTable.inc).
class CInterfaceValues {
public:
    CIPAddress passiveAddress;        // announced in passive-mode replies
    std::string passiveHostName;      // PassiveDNS
    int32_t passiveMode = 0;          // 0 detected WAN address, 1 fixed, 2 host name
    int32_t requiresSecureControl = 0;
    int32_t requiresSecureData = 0;
    int32_t userSpecified = 0;
    int32_t allowLogin = 1;
    bool dontUseExternalIPForLocal = true;
    int32_t listenPort = 0;
    int32_t connectionLimit = 0;
    // Connections one client address may hold on the interface; 0 = no limit.
    int32_t connectionLimitPerAddress = 0;
    // A second port of the interface where TLS starts at once; 0 = none.
    int32_t implicitSSLPort = 0;
    // Transfer speed limits in KiB/s; 0 = none. The anonymous ones apply to
    // anonymous sessions besides the general ones.
    int32_t downloadRateLimit = 0;
    int32_t uploadRateLimit = 0;
    int32_t anonymousDownloadRateLimit = 0;
    int32_t anonymousUploadRateLimit = 0;

    bool operator==(const CInterfaceValues& other) const = default;
};

// An interface record and its status (1 listening, 2 failed to start, 3
// stopped). The subclasses carry the same record under their own kinds.
//
// Two records are equal when every field but the status (and the base's
// fields) is equal. Assigning copies every field but the status; the
// connection id and creation time come along, the kind stays the target's.
class CInterfaceMsg : public CComMsg, public CInterfaceValues {
public:
    static constexpr int32_t kKind = 32881;
    enum : int32_t { kListening = 1, kFailedToStart = 2, kStopped = 3 };

    CInterfaceMsg(int32_t status, int32_t interfaceId, const CIPAddress& address, const CIPAddress& passiveAddress,
                  int32_t passiveMode, int32_t active, int32_t requiresSecureControl, int32_t requiresSecureData,
                  int32_t userSpecified, int32_t allowLogin, bool dontUseExternalIPForLocal, int32_t listenPort,
                  int32_t connectionLimit, int32_t currentConnections, std::string passiveHostName);
    CInterfaceMsg();
    // Copies every field, the status included; the kind is this class's.
    CInterfaceMsg(const CInterfaceMsg& other);
    CInterfaceMsg& operator=(const CInterfaceMsg& other);

    bool operator==(const CInterfaceMsg& other) const;
    bool operator!=(const CInterfaceMsg& other) const { return !(*this == other); }

    // Besides the shared values: what happened to the interface, its id and
    // address, whether it listens, and its live connections.
    int32_t status = 0;
    int32_t interfaceId = -1;
    CIPAddress address;
    int32_t active = 1;
    int32_t currentConnections = 0;

protected:
    explicit CInterfaceMsg(int32_t kind);
    CInterfaceMsg(const CInterfaceMsg& other, int32_t kind);
};

// The listener removed an interface.
class CInterfaceDeletedMsg : public CInterfaceMsg {
public:
    static constexpr int32_t kKind = 32884;
    CInterfaceDeletedMsg();
    // The record of `record` (everything but its status) under this kind.
    explicit CInterfaceDeletedMsg(const CInterfaceMsg& record);
    CInterfaceDeletedMsg(const CInterfaceDeletedMsg& other);
    CInterfaceDeletedMsg& operator=(const CInterfaceDeletedMsg&) = default;
    using CInterfaceMsg::operator=;
};

// The listener added an interface.
class CNewInterfaceMsg : public CInterfaceMsg {
public:
    static constexpr int32_t kKind = 32885;
    CNewInterfaceMsg();
    explicit CNewInterfaceMsg(const CInterfaceMsg& record);
    CNewInterfaceMsg(const CNewInterfaceMsg& other);
    CNewInterfaceMsg& operator=(const CNewInterfaceMsg&) = default;
    using CInterfaceMsg::operator=;
};

// Asks the listener to add or update an interface.
class CAddInterfaceMsg : public CInterfaceMsg {
public:
    static constexpr int32_t kKind = 32886;
    CAddInterfaceMsg();
    explicit CAddInterfaceMsg(const CInterfaceMsg& record);
    CAddInterfaceMsg(const CAddInterfaceMsg& other);
    CAddInterfaceMsg& operator=(const CAddInterfaceMsg&) = default;
    using CInterfaceMsg::operator=;
};

// Asks the listener to remove an interface.
class CRemoveInterfaceMsg : public CInterfaceMsg {
public:
    static constexpr int32_t kKind = 32887;
    CRemoveInterfaceMsg();
    explicit CRemoveInterfaceMsg(const CInterfaceMsg& record);
    CRemoveInterfaceMsg(const CRemoveInterfaceMsg& other);
    CRemoveInterfaceMsg& operator=(const CRemoveInterfaceMsg&) = default;
    using CInterfaceMsg::operator=;
};

// A command for the listener thread.
class CListenerThreadMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32888;
    enum : int32_t {
        kStartInterface = 0,
        kStartAllInterfaces = 1,
        kStopInterface = 2,
        kStopAllInterfaces = 3,
        kCleanup = 4,
    };

    // `parameter` is the interface id for commands 0 and 2, else 0.
    CListenerThreadMsg(int32_t command, int32_t parameter, CListenerThread* listenerThread);
    CListenerThreadMsg();
    CListenerThreadMsg(const CListenerThreadMsg&) = default;
    CListenerThreadMsg& operator=(const CListenerThreadMsg&) = default;

    int32_t command = 0;
    int32_t parameter = 0;
    CListenerThread* listenerThread = nullptr;  // not owned
};

// A transfer has started (direction 1: upload).
class CNewTransferMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32889;
    enum : int32_t { kDownload = 0, kUpload = 1 };

    CNewTransferMsg(int32_t connectionId, std::string userName, std::string filePath, uint64_t fileSize,
                    uint64_t startOffset, int32_t flag, int32_t direction);
    CNewTransferMsg();
    CNewTransferMsg(const CNewTransferMsg&) = default;
    CNewTransferMsg& operator=(const CNewTransferMsg&) = default;

    std::string userName;
    std::string filePath;
    uint64_t fileSize = 0;
    uint64_t startOffset = 0;
    int32_t flag = 0;
    int32_t direction = 0;
};

// A transfer has ended.
class CEndTransferMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32890;

    explicit CEndTransferMsg(int32_t connectionId);
    CEndTransferMsg();
    CEndTransferMsg(const CEndTransferMsg&) = default;
    CEndTransferMsg& operator=(const CEndTransferMsg&) = default;
};

// A connection's failed logins have just put its client address on the block
// list: the controller ends the other connections from that address that
// have not logged in.
class CAddressBlockedMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32892;

    CAddressBlockedMsg(int32_t connectionId, const CIPAddress& address);
    CAddressBlockedMsg();
    CAddressBlockedMsg(const CAddressBlockedMsg&) = default;
    CAddressBlockedMsg& operator=(const CAddressBlockedMsg&) = default;

    CIPAddress address;
};

// A housekeeping tick, for the console's rate meters.
class CTimerMsg : public CComMsg {
public:
    static constexpr int32_t kKind = 32891;

    CTimerMsg();
    CTimerMsg(const CTimerMsg&) = default;
    CTimerMsg& operator=(const CTimerMsg&) = default;
};
