#include "core/Listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>

#include "accounts/IPBlockList.h"
#include "core/CommandQueue.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/ListenerTestHook.h"
#include "core/Settings.h"
#include "core/VantrellException.h"
#include "platform/Log.h"

namespace {

std::mutex g_connectionIdLock;
int32_t g_nextConnectionId = 0;  // guarded by g_connectionIdLock

// Sends a refusal text as it is stored (no terminating zero). The client is
// dropped right after, so a short or failed send is not worth reporting. A
// client of the implicit TLS port expects a TLS handshake first, which this
// thread does not wait for: it is closed without the text.
void SendRefusal(CWinsockBase& socket, const std::string& text, bool implicitTls) {
    if (!text.empty() && !implicitTls) socket.Send(text.data(), static_cast<int>(text.size()));
}

}  // namespace

int32_t TakeConnectionId() {
    std::lock_guard<std::mutex> guard(g_connectionIdLock);
    return g_nextConnectionId++;
}

void CListenerTestHook::ResetConnectionIds() {
    std::lock_guard<std::mutex> guard(g_connectionIdLock);
    g_nextConnectionId = 0;
}

CListener::~CListener() = default;

unsigned CListener::GetBoundPort() const {
    if (GetSocket() == kInvalidSocket) return 0;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(GetSocket(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

void CListener::OnAccept(int error) {
    const int32_t connectionId = TakeConnectionId();
    logctx::Replace(std::to_string(connectionId));

    CWinsockBase accepted;
    try {
        if (error != 0) throw CWinsockBaseException(error);
        if (!Accept(accepted)) throw CWinsockBaseException(GetLastSocketError());

        // Entries are changed on this thread only, so no lock is needed to
        // read - except the allow-login flag, which the console switches.
        CInterface* entry = GetInterfaces()->Find(m_interfaceId);
        if (!entry) throw CVantrellException("Unable to find interface for connection", 4);

        VLOG_CONNECT("Server", "Incoming connection request on interface "
                                   << entry->address << (m_implicitTls ? " (implicit TLS)" : ""));

        if (!GetInterfaces()->GetAllowLogin(m_interfaceId)) {
            SendRefusal(accepted, GetSettings()->GetWelcomeMsgDeniedMsg(), m_implicitTls);
            throw CVantrellException("Logins are disabled on this interface - connection closed", 8);
        }
        if (!(entry->currentConnections.load() < entry->connectionLimit)) {
            SendRefusal(accepted, GetSettings()->GetConnectionLimitMsg(), m_implicitTls);
            throw CVantrellException("Max connections on interface - connection closed", 8);
        }

        CIPAddress client;
        if (!accepted.GetPeerAddress(client)) throw CWinsockBaseException(GetLastSocketError());
        if (!CIPBlockList::GetInstance().IsAllowed(client)) {
            throw CVantrellException("Connection request rejected from blocked address " + client.GetText(), 8);
        }

        // One address may not take every place of the interface; it is
        // counted from here until the controller has reaped the connection.
        if (!GetInterfaces()->AdmitClient(m_interfaceId, connectionId, client.GetText())) {
            SendRefusal(accepted, GetSettings()->GetConnectionLimitMsg(), m_implicitTls);
            throw CVantrellException("Max connections from address " + client.GetText() +
                                         " on interface - connection closed",
                                     8);
        }

        VLOG_CONNECT("Server", "Connection request accepted from " << client.GetText());
        const int socket = accepted.Detach();
        CInsertUserMsg message(connectionId, m_interfaceId, client, entry->passiveAddress,
                               CIPAddress(entry->address), socket);
        message.implicitTls = m_implicitTls;
        if (!GetCommandQueue()->Post(message)) {
            // Nobody took the descriptor: drop the client rather than leak it.
            VLOG_ERROR("Server", "Unable to hand the connection to the server - connection closed");
            GetInterfaces()->ReleaseClient(m_interfaceId, connectionId);
            ::close(socket);
        }
    } catch (const CWinsockBaseException& e) {
        VLOG_CONNECT("Server", e.GetErrorText());
    } catch (const CVantrellException& e) {
        VLOG_CONNECT("Server", e.GetMessage());
        accepted.Close();
    } catch (const std::exception& e) {
        VLOG_ERROR("Server", "Unexpected exception while accepting a connection: " << e.what());
    }

    logctx::Replace("Server");
    CWinsockBase::OnAccept(error);
}

void CListener::OnClose(int error) {
    Close();
    CWinsockBase::OnClose(error);
}

void CListener::OnAddressListChanged(int error) {
    VLOG_SYSTEM("User", "New address detected");
    CWinsockBase::OnAddressListChanged(error);
}

void CListener::OnRoutingInterfaceChanged(int error) { CWinsockBase::OnRoutingInterfaceChanged(error); }
