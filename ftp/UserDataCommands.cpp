// The transfer commands, passive mode and the opening of data connections,
// and the watch on the control connection while a transfer runs.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/ConnectionActivity.h"
#include "core/Interfaces.h"
#include "core/Settings.h"
#include "ftp/DataChannel.h"
#include "ftp/ExternalLib.h"
#include "ftp/FileCommands.h"
#include "ftp/ReplyText.h"
#include "ftp/TlsSessionOwners.h"
#include "ftp/User.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "transfer/DataConnection.h"
#include "transfer/RateLimiter.h"

namespace {

// Data sockets give up after this long without progress.
constexpr int kDataTimeoutMs = 90000;

constexpr char kNoDataChannel[] = "425 Use PORT, EPRT, PASV or EPSV first.\r\n";
constexpr char kTransferAborted[] = "426 Connection closed; transfer aborted.\r\n";
constexpr char kAbortReceived[] = "226 Abort command received\r\n";
constexpr char kTransferComplete[] = "226 Transfer complete\r\n";

// An upload that failed after its preliminary reply: 426 when the data
// connection broke or its stream ended short, 451 for a local failure (the
// file could not be opened, written or sized).
const char* UploadFailureReply(TransferEnd end) {
    switch (end) {
    case TransferEnd::ConnectionLost:
    case TransferEnd::Cancelled:
    case TransferEnd::Aborted:
    case TransferEnd::CompressionError: return "426 File transfer failed\r\n";
    default: return "451 File transfer failed\r\n";
    }
}

// Makes a socket non-blocking for the life of the object.
class CNonBlocking {
public:
    explicit CNonBlocking(int fd) : m_fd(fd), m_flags(fd >= 0 ? ::fcntl(fd, F_GETFL) : -1) {
        if (m_flags >= 0) ::fcntl(m_fd, F_SETFL, m_flags | O_NONBLOCK);
    }
    ~CNonBlocking() {
        if (m_flags >= 0) ::fcntl(m_fd, F_SETFL, m_flags);
    }
    CNonBlocking(const CNonBlocking&) = delete;
    CNonBlocking& operator=(const CNonBlocking&) = delete;

private:
    int m_fd;
    int m_flags;
};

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

// The data connection's view of its control connection, and the watch its
// waits keep on it.
class CUser::CDataOwner : public IDataConnectionOwner, public IWaitWatch {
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
    IWaitWatch* GetWaitWatch() override { return this; }
    CConnectionActivity* GetActivity() override { return m_user.Activity(); }

    int WatchedFd() const override { return m_user.TransferWatchFd(); }
    bool Interrupts(bool readable) override { return m_user.ReadDuringTransfer(readable); }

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

void CUser::ApplyRateLimits() {
    CInterfaceMsg values;
    if (!thread || !GetInterfaces()->GetRecord(thread->GetInterfaceId(), values)) {
        dataConnection->SetRateLimits(0, 0);
        return;
    }
    // An anonymous session keeps to the tighter of its two limits.
    auto limit = [this](int32_t general, int32_t anonymous) {
        const uint64_t all = CRateLimiter::FromKiBPerSecond(general);
        const uint64_t own = anonymousLogin ? CRateLimiter::FromKiBPerSecond(anonymous) : 0;
        if (!all || !own) return all ? all : own;
        return std::min(all, own);
    };
    dataConnection->SetRateLimits(limit(values.downloadRateLimit, values.anonymousDownloadRateLimit),
                                  limit(values.uploadRateLimit, values.anonymousUploadRateLimit));
}

void CUser::CloseDataConnection(bool shutdownFirst) {
    if (!dataConnection) return;
    if (shutdownFirst) dataConnection->Shutdown(SHUT_WR);
    dataConnection->Close();
}

void CUser::AbortDataConnection() {
    if (!dataConnection) return;
    if (dataConnection->GetSocket() != CBlockingSocket::kInvalidSocket) {
        const linger reset{1, 0};
        dataConnection->SetSockOpt(SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    }
    dataConnection->Close();
}

bool CUser::HasDataChannel() const {
    if (passiveMode) return passiveSocket && passiveSocket->GetSocket() != CBlockingSocket::kInvalidSocket;
    return activeEndpointSet;
}

void CUser::ClearDataChannel() {
    activeEndpointSet = false;
    if (passiveSocket) passiveSocket->Close();
    if (earlyDataAccepted && dataConnection) dataConnection->Close();
    earlyDataAccepted = false;
    earlyHandshake = 0;
    earlyDataStopped = false;
}

void CUser::TuneDataSocket() {
    const int on = 1;
    dataConnection->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    timeval timeout{kDataTimeoutMs / 1000, 0};
    dataConnection->SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    dataConnection->SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

int CUser::EarlyDataWatchFd() const {
    if (!secureData || !passiveMode || earlyDataStopped || !passiveSocket || !dataConnection ||
        passiveSocket->GetSocket() == CBlockingSocket::kInvalidSocket)
        return -1;
    if (!earlyDataAccepted) return passiveSocket->GetSocket();
    return earlyHandshake == 0 ? dataConnection->GetSocket() : -1;
}

void CUser::ServeEarlyDataConnection() {
    if (EarlyDataWatchFd() < 0) return;
    if (!earlyDataAccepted) {
        int denyFXP;
        {
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            denyFXP = GetSettings()->GetDenyFXP();
        }
        // The same rule as for a connection taken by the transfer itself.
        const int taken = passiveSocket->AcceptReady(*dataConnection, denyFXP ? &clientAddress : nullptr);
        if (taken < 0) {
            // The transfer command will try again and answer the failure.
            earlyDataStopped = true;
            return;
        }
        if (taken == 0) return;
        earlyDataAccepted = true;
        earlyHandshake = 0;
        dataConnection->SetUseSSL(true);
        TuneDataSocket();
        return;
    }
    const int step = dataConnection->SecureAcceptStep();
    if (step != 0) earlyHandshake = step;
}

int CUser::TransferWatchFd() const {
    if (!transferWatched || abortRequested || controlEndedInTransfer || heldCommands.Room() == 0) return -1;
    return GetSocket();
}

bool CUser::ReadDuringTransfer(bool readable) {
    if (abortRequested) return true;
    if (!transferWatched || controlEndedInTransfer || GetSocket() == kInvalidSocket) return false;
    // Decrypted bytes may wait inside TLS without the socket saying so.
    if (!readable && Pending() <= 0) return false;
    // Never wait here: a TLS record may have arrived only in part.
    CNonBlocking nonBlocking(GetSocket());
    char buffer[4096];
    while (heldCommands.Room() > 0) {
        const int n = Receive(buffer, static_cast<int>(std::min(sizeof(buffer), heldCommands.Room())));
        if (n > 0) {
            if (heldCommands.Append(buffer, static_cast<size_t>(n))) {
                abortRequested = true;
                VLOG_COMMAND("User", "ABOR");
                GetCommandQueue()->Post(CLastCommandMsg(static_cast<int32_t>(connectionId), "ABOR"));
                if (CConnectionActivity* activity = Activity()) activity->SetCommand("ABOR");
                break;
            }
            if (Pending() > 0) continue;
            break;
        }
        const int error = n < 0 ? GetLastError() : 0;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) break;
        // The client's side ended: the transfer goes on, and the loop learns
        // of the end when it reads again after the transfer.
        controlEndedInTransfer = true;
        break;
    }
    return abortRequested;
}

void CUser::BeginTransferWatch() {
    transferWatched = true;
    abortRequested = false;
    controlEndedInTransfer = false;
    ReadDuringTransfer(false);
}

void CUser::EndTransferWatch() {
    transferWatched = false;
    abortRequested = false;
    controlEndedInTransfer = false;
    if (heldCommands.Empty()) return;
    const std::string held = heldCommands.Take();
    input.Append(held.data(), held.size());
}

template <class Transfer, class FailureReply>
int CUser::RunTransfer(TransferDirection direction, const std::string& file, const char* preliminary,
                       Transfer transfer, const char* success, FailureReply failureReply) {
    struct CWatchScope {
        CUser& user;
        explicit CWatchScope(CUser& u) : user(u) { user.BeginTransferWatch(); }
        ~CWatchScope() { user.EndTransferWatch(); }
    } watch(*this);
    // The live view shows the transfer from its command on (while its data
    // connection is made, too); one that PrepareDataConnection refuses at
    // once is never shown. Once the transfer has run it leaves the view
    // before its reply, so that a client holding its 226 never finds it
    // still listed.
    struct CShownScope {
        CConnectionActivity* activity;
        void End() {
            if (activity) activity->EndTransfer();
            activity = nullptr;
        }
        ~CShownScope() { End(); }
    } shown{DataChannelRefusal() ? nullptr : Activity()};
    if (shown.activity) shown.activity->BeginTransfer(direction, file, secureData, transferMode == ModeCompressed);

    if (!PrepareDataConnection(preliminary)) {
        CloseDataConnection(false);
        if (abortRequested) {
            SendReply(kTransferAborted);
            SendReply(kAbortReceived);
        }
        return 0;
    }
    const int ok = transfer(*dataConnection);
    shown.End();
    ++(ok ? sessionTransfersDone : sessionTransfersFailed);
    if (abortRequested && !ok) {
        // The client's ABOR ended the transfer (RFC 959 4.1.3): the data
        // connection goes first, then the transfer's answer, then the ABOR's.
        AbortDataConnection();
        SendReply(kTransferAborted);
        SendReply(kAbortReceived);
        return 0;
    }
    SendReply(ok ? std::string(success) : std::string(failureReply(dataConnection->GetLastTransferEnd())));
    CloseDataConnection(true);
    // An ABOR that came as the transfer completed finds nothing to abort.
    if (abortRequested) SendReply(kAbortReceived);
    return ok;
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
    // Each PASV replaces the data channel set up before, even when it fails.
    ClearDataChannel();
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
    ClearDataChannel();
    passiveMode = 1;
    const unsigned port = OpenPassiveListener();
    if (port == 0) return 0;
    SendReply(FormatEPSVReply(port));
    return 1;
}

const char* CUser::DataChannelRefusal() const {
    if (requiresSecureData && !secureData) return "521 data connection cannot be opened with this PROT setting\r\n";
    // Without a channel set up for this transfer there is no one to connect
    // to: the client's own address at port 20 may be this very server.
    if (!HasDataChannel()) return kNoDataChannel;
    return nullptr;
}

int CUser::PrepareDataConnection(const char* reply) {
    if (const char* refusal = DataChannelRefusal()) {
        SendReply(refusal);
        return 0;
    }
    EnsureDataSockets();
    ApplyRateLimits();
    bool ready = false;
    int handshake = 0;
    if (passiveMode) {
        const bool early = earlyDataAccepted && dataConnection->IsConnected();
        if (early) handshake = earlyHandshake;
        earlyDataAccepted = false;
        earlyHandshake = 0;
        earlyDataStopped = false;
        if (early && secureData) {
            ready = true;
        } else if (early) {
            // PROT C came after the client connected for a secured transfer.
            VLOG_ERROR("User", "The data connection was made for another PROT setting");
            dataConnection->Close();
        } else {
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
                                                     denyFXP ? &clientAddress : nullptr, dataOwner.get()) != 0;
            if (!ready) {
                VLOG_ERROR("User", "Unable to accept passive connection");
                dataConnection->Close();
            }
        }
        // Every passive data connection needs its own PASV.
        passiveSocket->Close();
    } else {
        // An endpoint serves one transfer: the next one needs its own PORT
        // or EPRT.
        activeEndpointSet = false;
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
        if (!abortRequested) SendReply("425 Unable to open the data connection\r\n");
        return 0;
    }

    if (thread) thread->Touch();
    TuneDataSocket();

    if (!SendReply(reply ? reply : "150 Opening data connection\r\n")) {
        VLOG_ERROR("User", "Unable to send reply");
        return 0;
    }
    if (secureData) {
        // A handshake answered while the session waited for this command is
        // finished (or its failure answered) here.
        const int secured = handshake != 0 ? handshake > 0 : dataConnection->SecureAccept() != 0;
        if (!secured) {
            // The following data connections are in clear until the next PROT P.
            secureData = false;
            dataConnection->SetUseSSL(false);
            VLOG_ERROR("User", "Unable to secure data connection");
            SendReply("522 Unable to secure data connection\r\n");
            return 0;
        }
        VLOG_CONNECT("User", "SSL data connection established");
        int requireReuse;
        {
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            requireReuse = GetSettings()->GetRequireTLSSessionReuse();
        }
        // SECURITY: only the client holds the TLS sessions issued to its
        // control connections; a data connection that did not resume one of
        // this login's (see ftp/TlsSessionOwners.h) may come from anyone who
        // found the data port.
        if (requireReuse) {
            const std::string issuer = dataConnection->ResumedSessionIssuer();
            const char* refusal = CTlsSessionOwners::GetInstance().Refusal(issuer, tlsSessionTag, &ShutdownEvent());
            if (refusal) {
                VLOG_ERROR("User", refusal);
                SendReply("425 TLS session of data connection not resumed.\r\n");
                return 0;
            }
            if (issuer != tlsSessionTag)
                VLOG_DEBUG("User", "The data connection resumed the TLS session of another control connection of "
                                   "the same login");
        }
    }
    return 1;
}

int CUser::HandleRETRCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }
    if (!CheckPermission(CheckDownload, userName, "", permissions))
        return SendReply("550 User does not have download permission\r\n"), 0;
    // A regular file is resolved, opened and examined once, here, and the
    // transfer sends from that descriptor. Anything else (a link as the last
    // name, a folder, a special or missing file, one that cannot be opened)
    // is checked by path as it always was, and answered as before.
    CDataConnection::COpenedDownload opened;
    if (!CDataConnection::OpenDownload(rooted, opened)) {
        bool exists = false;
        struct stat st {};
        if (!ResolveTransferFile(rooted, exists, st) || !exists || S_ISDIR(st.st_mode))
            return SendReply("550 Invalid file path\r\n"), 0;
    }

    const uint64_t offset = restartOffset;
    restartOffset = 0;
    const bool optimized = !secureData && CExternalLib::TransmitFileAvailable;
    const bool open = opened.fd.Get() >= 0;
    return RunTransfer(
        TransferDirection::Download, argument, nullptr,
        [&](CDataConnection& data) {
            if (open) return optimized ? data.SendFileEx(opened, offset) : data.SendFile(opened, offset);
            return optimized ? data.SendFileEx(rooted, offset) : data.SendFile(rooted, offset);
        },
        kTransferComplete, [](TransferEnd) { return "550 File transfer failed\r\n"; });
}

int CUser::HandleSTORCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }
    bool exists = false;
    struct stat st {};
    const bool reachable = ResolveTransferFile(rooted, exists, st);
    if (exists && !CheckPermission(CheckDelete, userName, "", permissions))
        return SendReply("550 User requires delete permission to replace the file\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("550 User does not have upload permission\r\n"), 0;
    if (!reachable) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }

    const uint64_t offset = restartOffset;
    restartOffset = 0;
    return RunTransfer(
        TransferDirection::Upload, argument, nullptr,
        [&](CDataConnection& data) { return data.StoreFile(rooted, offset); }, kTransferComplete,
        UploadFailureReply);
}

int CUser::HandleAppendCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) return SendReply("550 Invalid Path\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("550 User does not have upload permission\r\n"), 0;
    bool exists = false;
    struct stat st {};
    const bool reachable = ResolveTransferFile(rooted, exists, st);
    if (exists && !CheckPermission(CheckDelete, userName, "", permissions))
        return SendReply("550 User requires delete permission to append to a file\r\n"), 0;
    if (!reachable) {
        restartOffset = 0;
        return SendReply("550 Invalid Path\r\n"), 0;
    }

    // An existing file whose size cannot be read must never be written from
    // its first byte.
    uint64_t offset = 0;
    if (!CDataConnection::GetAppendOffset(rooted, offset)) {
        restartOffset = 0;
        return SendReply("451 File transfer failed\r\n"), 0;
    }
    restartOffset = 0;
    return RunTransfer(
        TransferDirection::Upload, argument, nullptr,
        [&](CDataConnection& data) { return data.AppendFile(rooted); }, kTransferComplete,
        UploadFailureReply);
}

int CUser::HandleSTOUCommand() {
    std::string folder = currentDirectory, physicalFolder;
    uint32_t permissions = 0;
    platform::CRootedPath rootedFolder;
    if (!ResolvePath(folder, physicalFolder, permissions, rootedFolder)) return SendReply("550 Invalid Path\r\n"), 0;
    if (!CheckPermission(CheckUpload, userName, "", permissions))
        return SendReply("550 User does not have upload permission\r\n"), 0;
    // The unique file is made before the data connection opens: when no
    // data connection can follow it must not be made at all.
    if (const char* refusal = DataChannelRefusal()) return SendReply(refusal), 0;
    std::string name;
    if (physicalFolder.empty() || !filecommands::CreateUniqueFile(rootedFolder, name))
        return SendReply("400 Unable to create unique file\r\n"), 0;
    const platform::CRootedPath rooted = rootedFolder.Child(name);
    const std::string physical = rooted.Full();

    std::string virtualPath;
    ToVirtualPath(PathContext(), physical, virtualPath);
    const std::string preliminary = "150 FILE: " + virtualPath + "\r\n";
    return RunTransfer(
        TransferDirection::Upload, virtualPath, preliminary.c_str(),
        [&](CDataConnection& data) { return data.StoreFile(rooted, 0); }, kTransferComplete,
        UploadFailureReply);
}

std::string CUser::ListedPath(const std::string& path) const {
    std::string normalized;
    if (NormalizePath(currentDirectory, path.empty() ? currentDirectory : path, normalized)) return normalized;
    return path;
}

int CUser::HandleLISTCommand(std::string& argument) {
    std::string path;
    CDataConnection::ParseListingArgument(argument, currentDirectory, path);
    return RunTransfer(
        TransferDirection::Listing, ListedPath(path), nullptr,
        [&](CDataConnection& data) { return data.SendListing(argument, 0); }, kTransferComplete,
        [](TransferEnd) { return "550 List command failed\r\n"; });
}

int CUser::HandleNLSTCommand(std::string& argument) {
    std::string path;
    CDataConnection::ParseListingArgument(argument, currentDirectory, path);
    return RunTransfer(
        TransferDirection::Listing, ListedPath(path), nullptr,
        [&](CDataConnection& data) { return data.SendListing(argument, 1); }, kTransferComplete,
        [](TransferEnd) { return "550 NLST command failed\r\n"; });
}

int CUser::ListToText(std::string& argument, std::string& listing) {
    EnsureDataSockets();
    CDataConnection lister;
    lister.SetOwner(dataOwner.get());
    lister.SetListingCapture(&listing);
    return lister.SendListing(argument, 0);
}

int CUser::HandleMLSDCommand(std::string& argument) {
    std::function<bool(std::string&)> lines;
    if (!PrepareMachineListing(argument, lines)) return 0;
    return RunTransfer(
        TransferDirection::Listing, ListedPath(argument), nullptr,
        [&](CDataConnection& data) { return data.SendLines(lines); }, kTransferComplete,
        [](TransferEnd) { return "550 MLSD command failed\r\n"; });
}
