/*
 * Builds the messages that threads hand to each other and fixes how they copy. Every constructor
 * passes its class's kKind to the protected base constructor, which also stamps the creation time.
 * So the kind always matches the class, and a default-built message has connection id 0. The
 * interface record classes share CInterfaceMsg's assignment, which copies everything but the
 * status. Their copy constructors go through the kind-taking copy constructor, so a copy keeps its
 * own kind. CanWait sorts kinds into the reports a receiver may delay and the state changes it may
 * not.
 */
#include "core/ComMsg.h"

#include <utility>

#include "platform/Time.h"

// Gives the base's own kind, 32868, which no sender uses.
CComMsg::CComMsg() : CComMsg(0, kKind) {}

// The creation time is read here only; copies and assignments carry it over, so it stays the time
// of the first build.
CComMsg::CComMsg(int32_t connectionId, int32_t kind)
    : m_connectionId(connectionId), m_kind(kind), m_created(platform::NowSeconds()) {}

// The kind is deliberately not assigned. For example, assigning a message of kind 32886 into one
// of kind 32885 leaves the target at 32885 with the source's connection id and time.
CComMsg& CComMsg::operator=(const CComMsg& other) {
    m_connectionId = other.m_connectionId;
    m_created = other.m_created;
    return *this;
}

// Texts are taken by value and moved in, so a caller passing a temporary pays for one string only.
CLogInfoMsg::CLogInfoMsg(int32_t connectionId, std::string text_, int32_t category_)
    : CComMsg(connectionId, kKind), text(std::move(text_)), category(category_) {}
CLogInfoMsg::CLogInfoMsg() : CComMsg(0, kKind) {}

CLastCommandMsg::CLastCommandMsg(int32_t connectionId, std::string command_)
    : CComMsg(connectionId, kKind), command(std::move(command_)) {}
CLastCommandMsg::CLastCommandMsg() : CComMsg(0, kKind) {}

CInsertUserMsg::CInsertUserMsg(int32_t connectionId, int32_t interfaceId_, const CIPAddress& clientAddress_,
                               const CIPAddress& passiveAddress_, const CIPAddress& interfaceAddress_, int socket_)
    : CComMsg(connectionId, kKind),
      interfaceId(interfaceId_),
      clientAddress(clientAddress_),
      passiveAddress(passiveAddress_),
      interfaceAddress(interfaceAddress_),
      socket(socket_) {}
CInsertUserMsg::CInsertUserMsg() : CComMsg(0, kKind) {}

CRemoveUserMsg::CRemoveUserMsg(int32_t connectionId, int32_t interfaceId_)
    : CComMsg(connectionId, kKind), interfaceId(interfaceId_) {}
CRemoveUserMsg::CRemoveUserMsg() : CComMsg(0, kKind) {}

CModifyUserNameMsg::CModifyUserNameMsg(int32_t connectionId, std::string userName_)
    : CComMsg(connectionId, kKind), userName(std::move(userName_)) {}
CModifyUserNameMsg::CModifyUserNameMsg() : CComMsg(0, kKind) {}

CConnectionChangeMsg::CConnectionChangeMsg(int32_t connectionId, uint8_t secure_)
    : CComMsg(connectionId, kKind), secure(secure_) {}
CConnectionChangeMsg::CConnectionChangeMsg() : CComMsg(0, kKind) {}

CCommandUpdateMsg::CCommandUpdateMsg(int32_t connectionId, int32_t status_)
    : CComMsg(connectionId, kKind), status(status_) {}
CCommandUpdateMsg::CCommandUpdateMsg() : CComMsg(0, kKind) {}

CLoginStatusMsg::CLoginStatusMsg(int32_t connectionId, std::string userName_, int32_t success_)
    : CComMsg(connectionId, kKind), userName(std::move(userName_)), success(success_) {}
CLoginStatusMsg::CLoginStatusMsg() : CComMsg(0, kKind) {}

CUpdateProgressMsg::CUpdateProgressMsg(int32_t connectionId, uint64_t position_)
    : CComMsg(connectionId, kKind), position(position_) {}
CUpdateProgressMsg::CUpdateProgressMsg() : CComMsg(0, kKind) {}

CModifyStatMsg::CModifyStatMsg(int32_t connectionId, int32_t statistic_, int64_t amount_)
    : CComMsg(connectionId, kKind), statistic(statistic_), amount(amount_) {}
CModifyStatMsg::CModifyStatMsg() : CComMsg(0, kKind) {}

// Host name and WAN address messages concern no connection, so their connection id is always 0.
CNewHostnameMsg::CNewHostnameMsg(std::string hostName_) : CComMsg(0, kKind), hostName(std::move(hostName_)) {}
CNewHostnameMsg::CNewHostnameMsg() : CComMsg(0, kKind) {}

CNewWANAddressMsg::CNewWANAddressMsg(std::string address_, int32_t force_)
    : CComMsg(0, kKind), address(std::move(address_)), force(force_) {}
CNewWANAddressMsg::CNewWANAddressMsg() : CComMsg(0, kKind) {}

// The constructor has no parameters for the per-address limit, the implicit TLS port and the rate
// limits. Those keep their CInterfaceValues defaults, all 0.
CInterfaceMsg::CInterfaceMsg(int32_t status_, int32_t interfaceId_, const CIPAddress& address_,
                             const CIPAddress& passiveAddress_, int32_t passiveMode_, int32_t active_,
                             int32_t requiresSecureControl_, int32_t requiresSecureData_, int32_t userSpecified_,
                             int32_t allowLogin_, bool dontUseExternalIPForLocal_, int32_t listenPort_,
                             int32_t connectionLimit_, int32_t currentConnections_, std::string passiveHostName_)
    : CComMsg(0, kKind),
      status(status_),
      interfaceId(interfaceId_),
      address(address_),
      active(active_),
      currentConnections(currentConnections_) {
    // These fields belong to the CInterfaceValues base, so they cannot be named in the initializer
    // list above and are assigned here instead.
    passiveAddress = passiveAddress_;
    passiveMode = passiveMode_;
    requiresSecureControl = requiresSecureControl_;
    requiresSecureData = requiresSecureData_;
    userSpecified = userSpecified_;
    allowLogin = allowLogin_;
    dontUseExternalIPForLocal = dontUseExternalIPForLocal_;
    listenPort = listenPort_;
    connectionLimit = connectionLimit_;
    passiveHostName = std::move(passiveHostName_);
}
CInterfaceMsg::CInterfaceMsg() : CComMsg(0, kKind) {}
// Used by the subclasses so that each record carries its own kind from the start.
CInterfaceMsg::CInterfaceMsg(int32_t kind) : CComMsg(0, kind) {}
CInterfaceMsg::CInterfaceMsg(const CInterfaceMsg& other) : CInterfaceMsg(other, kKind) {}

// The base is built with the wanted kind and connection id 0. The assignment then brings the
// connection id, the creation time and all record fields except the status.
CInterfaceMsg::CInterfaceMsg(const CInterfaceMsg& other, int32_t kind) : CComMsg(0, kind) {
    *this = other;
    // The status is copied separately because operator= skips it. A copy of a record with status 2
    // therefore also has status 2.
    status = other.status;
}

CInterfaceMsg& CInterfaceMsg::operator=(const CInterfaceMsg& other) {
    // Self-assignment is returned early, before any field is touched.
    if (this == &other) return *this;
    // Base assignment copies the id and the time but keeps this object's kind.
    CComMsg::operator=(other);
    CInterfaceValues::operator=(other);
    // The status is not part of the record: it says what happened to it.
    interfaceId = other.interfaceId;
    address = other.address;
    active = other.active;
    currentConnections = other.currentConnections;
    return *this;
}

// The status and the base's fields are left out. Two records that differ only in status 1 versus 3
// compare equal.
bool CInterfaceMsg::operator==(const CInterfaceMsg& other) const {
    return CInterfaceValues::operator==(other) && interfaceId == other.interfaceId && address == other.address &&
           active == other.active && currentConnections == other.currentConnections;
}

CInterfaceDeletedMsg::CInterfaceDeletedMsg() : CInterfaceMsg(kKind) {}
// The assignment resolves to CInterfaceMsg::operator= through the using-declaration. The status
// therefore stays 0 from default construction, and the kind stays 32884.
CInterfaceDeletedMsg::CInterfaceDeletedMsg(const CInterfaceMsg& record) : CInterfaceMsg(kKind) { *this = record; }
// Unlike the record constructor above, a same-class copy keeps the status.
CInterfaceDeletedMsg::CInterfaceDeletedMsg(const CInterfaceDeletedMsg& other) : CInterfaceMsg(other, kKind) {}

CNewInterfaceMsg::CNewInterfaceMsg() : CInterfaceMsg(kKind) {}
CNewInterfaceMsg::CNewInterfaceMsg(const CInterfaceMsg& record) : CInterfaceMsg(kKind) { *this = record; }
CNewInterfaceMsg::CNewInterfaceMsg(const CNewInterfaceMsg& other) : CInterfaceMsg(other, kKind) {}

CAddInterfaceMsg::CAddInterfaceMsg() : CInterfaceMsg(kKind) {}
CAddInterfaceMsg::CAddInterfaceMsg(const CInterfaceMsg& record) : CInterfaceMsg(kKind) { *this = record; }
CAddInterfaceMsg::CAddInterfaceMsg(const CAddInterfaceMsg& other) : CInterfaceMsg(other, kKind) {}

CRemoveInterfaceMsg::CRemoveInterfaceMsg() : CInterfaceMsg(kKind) {}
CRemoveInterfaceMsg::CRemoveInterfaceMsg(const CInterfaceMsg& record) : CInterfaceMsg(kKind) { *this = record; }
CRemoveInterfaceMsg::CRemoveInterfaceMsg(const CRemoveInterfaceMsg& other) : CInterfaceMsg(other, kKind) {}

CListenerThreadMsg::CListenerThreadMsg(int32_t command_, int32_t parameter_, CListenerThread* listenerThread_)
    : CComMsg(0, kKind), command(command_), parameter(parameter_), listenerThread(listenerThread_) {}
CListenerThreadMsg::CListenerThreadMsg() : CComMsg(0, kKind) {}

CNewTransferMsg::CNewTransferMsg(int32_t connectionId, std::string userName_, std::string filePath_,
                                 uint64_t fileSize_, uint64_t startOffset_, int32_t flag_, int32_t direction_)
    : CComMsg(connectionId, kKind),
      userName(std::move(userName_)),
      filePath(std::move(filePath_)),
      fileSize(fileSize_),
      startOffset(startOffset_),
      flag(flag_),
      direction(direction_) {}
CNewTransferMsg::CNewTransferMsg() : CComMsg(0, kKind) {}

// Only the connection id is carried; the receiver knows which transfer ended from the connection
// alone.
CEndTransferMsg::CEndTransferMsg(int32_t connectionId) : CComMsg(connectionId, kKind) {}
CEndTransferMsg::CEndTransferMsg() : CComMsg(0, kKind) {}

CTimerMsg::CTimerMsg() : CComMsg(0, kKind) {}

CAddressBlockedMsg::CAddressBlockedMsg(int32_t connectionId, const CIPAddress& address_)
    : CComMsg(connectionId, kKind), address(address_) {}
CAddressBlockedMsg::CAddressBlockedMsg() : CComMsg(0, kKind) {}

// Only the six kinds listed return true. Every other kind returns false, including accepted or
// ended connections, login results, blocked addresses, interface records and log lines.
bool CComMsg::CanWait() const {
    switch (m_kind) {
    case CLastCommandMsg::kKind:
    case CCommandUpdateMsg::kKind:
    case CUpdateProgressMsg::kKind:
    case CModifyStatMsg::kKind:
    case CNewTransferMsg::kKind:
    case CEndTransferMsg::kKind:
        return true;
    default:
        return false;
    }
}
