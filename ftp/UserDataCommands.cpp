// The transfer commands, passive mode and the opening of data connections.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <mutex>

#include "core/Settings.h"
#include "ftp/DataChannel.h"
#include "ftp/ExternalLib.h"
#include "ftp/FileCommands.h"
#include "ftp/ReplyText.h"
#include "ftp/User.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "transfer/DataConnection.h"

namespace {

// Data sockets give up after this long without progress.
constexpr int kDataTimeoutMs = 90000;

bool IsIPv6(const CIPAddress& address) { return address.GetText().find(':') != std::string::npos; }

// Resolves the file of a transfer beneath its root (links that lead out of
// it refused): false when it cannot be reached; `exists` and `st` say what
// is there.
bool ResolveTransferFile(const platform::CRootedPath& rooted, bool& exists, struct stat& st) {
    exists = false;
    if (rooted.root.empty()) return false;
    platform::CRootedEntry entry;
    if (!entry.Resolve(rooted, true)) return false;
    exists = entry.Stat(st);
    // A link still there leads nowhere: it is taken for nothing.
    if (exists && S_ISLNK(st.st_mode)) exists = false;
    return true;
}

}  // namespace

// The data connection's view of its control connection.
class CUser::CDataOwner : public IDataConnectionOwner {
public:
    explicit CDataOwner(CUser& user) : m_user(user) {}

    int32_t GetConnectionId() const override { return static_cast<int32_t>(m_user.connectionId); }
    std::string GetUserName() const override { return m_user.userName; }
    bool GetSecureData() const override { return m_user.secureData; }
    uint32_t GetTransferMode() const override { return m_user.transferMode; }
    int32_t GetCompressionLevel() const override { return m_user.compressionLevel; }
    const CEvent* GetShutdownEvent() const override { return &m_user.ShutdownEvent(); }
    void Touch() override {
        if (m_user.thread) m_user.thread->Touch();
    }
    std::string GetCurrentDirectory() const override { return m_user.currentDirectory; }
    const std::vector<VirtualDirectory>& GetRoots() const override { return m_user.roots; }
    bool GetSingleRootMode() const override { return m_user.singleRootMode != 0; }
    bool ResolvePath(std::string& path, std::string& physical, uint32_t& permissions,
                     platform::CRootedPath& rooted) override {
        return m_user.ResolvePath(path, physical, permissions, rooted);
    }

private:
    CUser& m_user;
};

void CUser::EnsureDataSockets() {
    if (!dataOwner) dataOwner = {new CDataOwner(*this), [](CDataOwner* p) { delete p; }};
    auto make = [this] {
        DataConnectionPtr socket{new CDataConnection, [](CDataConnection* p) { delete p; }};
        socket->SetOwner(dataOwner.get());
        return socket;
    };
    if (!dataConnection) dataConnection = make();
    if (!passiveSocket) passiveSocket = make();
}

void CUser::CloseDataConnection(bool shutdownFirst) {
    if (!dataConnection) return;
    if (shutdownFirst) dataConnection->Shutdown(SHUT_WR);
    dataConnection->Close();
}

unsigned CUser::OpenPassiveListener() {
    EnsureDataSockets();
    int error = 0;
    unsigned port = OpenPassiveSocket(*passiveSocket, localAddress, error);
    if (port == 0) {
        VLOG_ERROR("User", "Unable to create passive listening socket");
        VLOG_ERROR("User", "PASV command failed: " << platform::ErrorText(error));
        passiveSocket->Close();
        SendReply("421 PASV command failed\r\n");
    }
    return port;
}

int CUser::HandlePASVCommand() {
    passiveMode = 1;
    // A 227 reply can only carry an IPv4 address.
    if (IsIPv6(localAddress)) return SendReply(kPASVOverIPv6Reply), 0;
    const CIPAddress announce =
        ChoosePassiveAddress(localAddress, passiveAddress, clientAddress, dontUseExternalIPForLocal);
    const unsigned port = OpenPassiveListener();
    if (port == 0) return 0;
    SendReply(FormatPASVReply(announce, port));
    return 1;
}

int CUser::HandleEPSVCommand(std::string& argument) {
    if (reply::Upper(argument) == "ALL") return SendReply("200 EPSV ALL command okay\r\n");
    if (!argument.empty()) {
        const std::string protocol = IsIPv6(localAddress) ? "2" : "1";
        if (argument != protocol)
            return SendReply("522 Network protocol not supported, use (" + protocol + ")\r\n"), 0;
    }
    passiveMode = 1;
    const unsigned port = OpenPassiveListener();
    if (port == 0) return 0;
    SendReply(FormatEPSVReply(port));
    return 1;
}

int CUser::PrepareDataConnection(const char* reply) {
    if (requiresSecureData && !secureData) {
        SendReply("521 data connection cannot be opened with this PROT setting\r\n");
        return 0;
    }
    EnsureDataSockets();
    bool ready = false;
    if (passiveMode) {
        dataConnection->SetUseSSL(secureData);
        int denyFXP;
        {
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            denyFXP = GetSettings()->GetDenyFXP();
        }
        // SECURITY: a passive port is open to anyone who finds it; only the
        // client itself may take it, unless server-to-server transfers are
        // allowed.
        ready = passiveSocket->AcceptWithTimeout(*dataConnection, ShutdownEvent(), kDataTimeoutMs,
                                                 denyFXP ? &clientAddress : nullptr) != 0;
        if (!ready) {
            VLOG_ERROR("User", "Unable to accept passive connection");
            dataConnection->Close();
        }
        // Every passive data connection needs its own PASV.
        passiveSocket->Close();
    } else {
        dataConnection->Close();
        // The data connection leaves from port 20 of the interface; without
        // the privilege for that the system chooses the port.
        if (!dataConnection->CreateSocket(20, localAddress.c_str()) &&
            !dataConnection->CreateSocket(0, localAddress.c_str())) {
            VLOG_ERROR("User", "Unable to create socket : " << platform::ErrorText(dataConnection->GetLastError()));
            dataConnection->Close();
            SendReply("425 Unable to open the data connection\r\n");
            return 0;
        }
        dataConnection->SetUseSSL(secureData);
        ready = dataConnection->Connect(dataEndpoint.address.c_str(), static_cast<unsigned>(dataEndpoint.port)) != 0;
        if (!ready) {
            VLOG_ERROR("User", "Unable to connect : " << platform::ErrorText(dataConnection->GetLastError()));
            dataConnection->Close();
        }
    }
    if (!ready) {
        SendReply("425 Unable to open the data connection\r\n");
        return 0;
    }

    if (thread) thread->Touch();
    struct timeval timeout;
    timeout.tv_sec = kDataTimeoutMs / 1000;
    timeout.tv_usec = 0;
    dataConnection->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    dataConnection->SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));

    if (!SendReply(reply ? reply : "150 Opening data connection\r\n")) {
        VLOG_ERROR("User", "Unable to send reply");
        return 0;
    }
    if (secureData) {
        if (!dataConnection->SecureAccept()) {
            // The following data connections are in clear until the next PROT P.
            secureData = false;
            dataConnection->SetUseSSL(false);
            VLOG_ERROR("User", "Unable to secure data connection");
            SendReply("522 Unable to secure data connection\r\n");
            return 0;
        }
        VLOG_CONNECT("User", "SSL data connection established");
    }
    return 1;
}

int CUser::HandleRETRCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) {
        restartOffset = 0;
        return SendReply("500 Invalid Path\r\n"), 0;
    }
    if (!CheckPermission(CheckDownload, userName, "", permissions))
        return SendReply("500 User does not have download permission\r\n"), 0;
    bool exists = false;
    struct stat st {};
    if (!ResolveTransferFile(rooted, exists, st) || !exists || S_ISDIR(st.st_mode))
        return SendReply("550 Invalid file path\r\n"), 0;

    const uint64_t offset = restartOffset;
    restartOffset = 0;
    if (!PrepareDataConnection(nullptr)) {
        CloseDataConnection(false);
        return 0;
    }
    const bool optimized = !secureData && CExternalLib::TransmitFileAvailable;
    const int ok = optimized ? dataConnection->SendFileEx(rooted, offset) : dataConnection->SendFile(rooted, offset);
    SendReply(ok ? "226 Transfer complete\r\n" : "550 File transfer failed\r\n");
    CloseDataConnection(true);
    return ok;
}

int CUser::HandleSTORCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) {
        restartOffset = 0;
        return SendReply("500 Invalid Path\r\n"), 0;
    }
    bool exists = false;
    struct stat st {};
    const bool reachable = ResolveTransferFile(rooted, exists, st);
    if (exists && !CheckPermission(CheckDelete, userName, "", permissions))
        return SendReply("500 User requires delete permission to replace the file\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("500 User does not have upload permission\r\n"), 0;
    if (!reachable) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }

    const uint64_t offset = restartOffset;
    restartOffset = 0;
    if (!PrepareDataConnection(nullptr)) {
        CloseDataConnection(false);
        return 0;
    }
    const int ok = dataConnection->StoreFile(rooted, offset);
    SendReply(ok ? "226 Transfer complete\r\n" : "500 File transfer failed\r\n");
    CloseDataConnection(true);
    return ok;
}

int CUser::HandleAppendCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) return SendReply("500 Invalid Path\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("500 User does not have upload permission\r\n"), 0;
    bool exists = false;
    struct stat st {};
    const bool reachable = ResolveTransferFile(rooted, exists, st);
    if (exists && !CheckPermission(CheckDelete, userName, "", permissions))
        return SendReply("500 User requires delete permission to append to a file\r\n"), 0;
    if (!reachable) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }

    // An existing file whose size cannot be read must never be written from
    // its first byte.
    uint64_t offset = 0;
    if (!CDataConnection::GetAppendOffset(rooted, offset)) {
        restartOffset = 0;
        return SendReply("500 File transfer failed\r\n"), 0;
    }
    restartOffset = 0;
    if (!PrepareDataConnection(nullptr)) {
        CloseDataConnection(false);
        return 0;
    }
    const int ok = dataConnection->AppendFile(rooted);
    SendReply(ok ? "226 Transfer complete\r\n" : "500 File transfer failed\r\n");
    CloseDataConnection(true);
    return ok;
}

int CUser::HandleSTOUCommand() {
    std::string folder = currentDirectory, physicalFolder;
    uint32_t permissions = 0;
    platform::CRootedPath rootedFolder;
    if (!ResolvePath(folder, physicalFolder, permissions, rootedFolder)) return SendReply("500 Invalid Path\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("500 User does not have upload permission\r\n"), 0;
    std::string name;
    if (physicalFolder.empty() || !filecommands::CreateUniqueFile(rootedFolder, name))
        return SendReply("400 Unable to create unique file\r\n"), 0;
    const platform::CRootedPath rooted = rootedFolder.Child(name);
    const std::string physical = rooted.Full();

    std::string virtualPath;
    ToVirtualPath(PathContext(), physical, virtualPath);
    const std::string preliminary = "150 FILE: " + virtualPath + "\r\n";
    if (!PrepareDataConnection(preliminary.c_str())) {
        CloseDataConnection(false);
        return 0;
    }
    const int ok = dataConnection->StoreFile(rooted, 0);
    SendReply(ok ? "226 Transfer complete\r\n" : "500 File transfer failed\r\n");
    CloseDataConnection(true);
    return ok;
}

int CUser::HandleLISTCommand(std::string& argument) {
    if (!PrepareDataConnection(nullptr)) {
        CloseDataConnection(false);
        return 0;
    }
    const int ok = dataConnection->SendListing(argument, 0);
    SendReply(ok ? "226 Transfer complete\r\n" : "550 List command failed\r\n");
    CloseDataConnection(true);
    return ok;
}

int CUser::HandleNLSTCommand(std::string& argument) {
    if (!PrepareDataConnection(nullptr)) {
        CloseDataConnection(false);
        return 0;
    }
    const int ok = dataConnection->SendListing(argument, 1);
    SendReply(ok ? "226 Transfer complete\r\n" : "550 NLST command failed\r\n");
    CloseDataConnection(true);
    return ok;
}
