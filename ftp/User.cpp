#include "ftp/User.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/Settings.h"
#include "ftp/ReplyText.h"
#include "ftp/TlsSessionOwners.h"
#include "ftp/VirtualPath.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RootedPath.h"
#include "platform/WorkQueue.h"

namespace {

constexpr int kReceiveWaitMs = 500;

constexpr char kUnrecognizedCommand[] = "502 Unrecognized command\r\n";
constexpr char kUnsupportedTwoSpaces[] = "502  Unrecognized or unsupported command\r\n";

bool IsOneOf(const std::string& command, std::initializer_list<const char*> words) {
    for (const char* word : words)
        if (command == word) return true;
    return false;
}

// The refusal for a word without a handler, by its letters: "ST" with a third
// letter that leads to neither STOR/STOU nor STRU, and "PR", have texts of
// their own.
const char* UnrecognizedReply(const std::string& command) {
    if (command.size() >= 2 && command[0] == 'S' && command[1] == 'T' &&
        (command.size() < 3 || (command[2] != 'O' && command[2] != 'R')))
        return kUnrecognizedCommand;
    if (command.size() >= 2 && command[0] == 'P' && command[1] == 'R') return kUnsupportedTwoSpaces;
    return reply::kUnsupported;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

void Post(const CComMsg& message) { GetCommandQueue()->Post(message); }

// The command line as the log has it: the passwords of PASS and of SITE PSWD
// (old and new) masked, since the log is read by more people than the
// accounts' owners (GET /log, the console, log files kept for months).
std::string LoggedCommandLine(const std::string& command, const std::string& argument) {
    if (strcasecmp(command.c_str(), "pass") == 0) return command + " ***********";
    if (strcasecmp(command.c_str(), "site") == 0) {
        const std::vector<std::string> words = Words(argument);
        if (!words.empty() && strcasecmp(words[0].c_str(), "PSWD") == 0) return command + " PSWD ***********";
    }
    return command + " " + argument;
}

// The command line as the live view shows it: as the log has it, without the
// space of an empty argument.
std::string ShownCommandLine(const std::string& argument, const std::string& logLine) {
    if (argument.empty() && !logLine.empty() && logLine.back() == ' ') return logLine.substr(0, logLine.size() - 1);
    return logLine;
}

// Commands served before login: those that log in or secure the connection,
// and those that clients send first and that change nothing a login guards
// (FEAT to learn whether to send AUTH; NOOP, SYST, OPTS UTF8 and LANG to set
// up the session; HOST to name the site before USER, CLNT to name the
// client, HELP).
bool PassesLoginGate(const std::string& command, const std::string& argument) {
    if (IsOneOf(command, {"AUTH", "PROT", "PBSZ", "USER", "PASS", "QUIT", "FEAT", "NOOP", "SYST", "LANG"}))
        return true;
    if (IsOneOf(command, {"HOST", "CLNT", "HELP"})) return true;
    if (command != "OPTS") return false;
    const std::vector<std::string> words = Words(argument);
    return !words.empty() && strcasecmp(words[0].c_str(), "UTF8") == 0;
}


}  // namespace

CUser::CUser(CUIThread& owner) : thread(&owner), tlsSessionTag(CTlsSessionOwners::NewTag()) {
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    currentDirectory = "/";
}

CUser::~CUser() {
    CTlsSessionOwners::GetInstance().Close(tlsSessionTag);
    try {
        ReleaseLoginSlot();
    } catch (const std::exception& e) {
        VLOG_ERROR("User", "Unable to release the login slot: " << e.what());
    }
    CExternalLib::ReleaseSequence(authSequence);
}

CEvent& CUser::ShutdownEvent() {
    CEvent* event = thread ? thread->GetShutdownEvent() : nullptr;
    return event ? *event : ownShutdownEvent;
}

bool CUser::Attach(int socket) {
    if (!CBlockingSocket::Attach(socket)) return false;
    // Every reply goes out whole in one send; holding a short reply back
    // until the client acknowledges the previous one (its delayed ACK) would
    // only add some 40 ms to each transfer's "226".
    const int on = 1;
    SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Clients send ABOR (or the Telnet synch before it) as urgent data. Out
    // of line, the urgent byte would be cut out of the stream, and with it
    // the end of the ABOR line.
    SetSockOpt(SOL_SOCKET, SO_OOBINLINE, &on, sizeof(on));
    return true;
}

void CUser::Initialize(int32_t id, const CIPAddress& passive, const CIPAddress& local, bool secureControlRequired,
                       bool secureDataRequired, bool dontUseExternal) {
    InitializeConnection();
    connectionId = static_cast<uint32_t>(id);
    passiveAddress = passive;
    if (local.IsSet()) localAddress = local;
    requiresSecureControl = secureControlRequired;
    requiresSecureData = secureDataRequired;
    dontUseExternalIPForLocal = dontUseExternal;
}

void CUser::InitializeConnection() {
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    input.Clear();
    holdsLoginSlot = 0;
    roots.clear();
    CBlockingSocket::GetPeerAddress(clientAddress);
    dataEndpoint.address = clientAddress;
    dataEndpoint.port = 20;
    dataEndpoint.ipv6 = clientAddress.GetText().find(':') != std::string::npos ? 1 : 0;
    CBlockingSocket::GetLocalAddress(localAddress);
    requiresSecureData = false;
    requiresSecureControl = false;
    secureControl = false;
    secureData = false;
    ResetLogin();
}

void CUser::CloseConnection() {
    CTlsSessionOwners::GetInstance().Close(tlsSessionTag);
    ReleaseLoginSlot();
    EndImpersonation();
    Close();
}

void CUser::ResetLogin() {
    ReleaseLoginSlot();
    loggedIn = 0;
    if (thread) thread->SetLoggedIn(false);
    singleRootMode = 0;
    passiveMode = 0;
    EndImpersonation();
    restartOffset = 0;
    transferType = TypeASCII;
    transferMode = ModeStream;
    compressionLevel = 8;
    fileStructure = 0;
    userName.clear();
    anonymousLogin = false;
    PublishTlsSessionOwner();
    renameFrom.clear();
    currentDirectory = "/";
    roots.clear();
    ResetHashAndInfoState();
    machineListingFacts = 0xFFFFFFFFu;
}

void CUser::EndImpersonation() {
    // Forgets the identity too: only a fresh validation may bring it back.
    if (authSequence.impersonating || authSequence.haveContext) CExternalLib::ReleaseSequence(authSequence);
}

bool CUser::Ended() { return ShutdownEvent().IsSet() || GetSocket() == kInvalidSocket; }

void CUser::EndConnection() {
    // Before the client can see the connection end: from then on the
    // sessions issued here count for no other connection.
    CTlsSessionOwners::GetInstance().Close(tlsSessionTag);
    Shutdown(SHUT_WR);
    Close();
    ShutdownEvent().Set();
}

bool CUser::DispatchEvents(CEvent& shutdownEvent) {
    for (;;) {
        bool readable = false;
        int waitError = 0;
        if (Pending() > 0) {
            // Decrypted bytes wait inside TLS; the socket will not signal them.
            readable = true;
        } else if (GetSocket() != kInvalidSocket) {
            int fds[3] = {GetSocket(), shutdownEvent.Fd(), EarlyDataWatchFd()};
            errno = 0;
            int rc = WaitAlertable(fds, 3, kReceiveWaitMs);
            if (rc == -2) waitError = errno ? errno : EBADF;
            readable = rc == 0;
            if (rc == 2) ServeEarlyDataConnection();
        }
        if (shutdownEvent.IsSet()) return true;
        if (waitError) {
            VLOG_ERROR("User", "Error DispatchEvents: " << platform::ErrorText(waitError));
            return false;
        }
        if (GetSocket() == kInvalidSocket) return true;
        if (readable && !ReceiveData()) return true;
    }
}

bool CUser::ReceiveData() {
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    int n = Receive(receiveBuffer, static_cast<int>(sizeof(receiveBuffer)));
    if (n == 0) {
        OnClose(0);
        return false;
    }
    if (n < 0) {
        int error = GetLastError();
        // TLS may need more of a record before it has anything to give.
        if (error == EAGAIN || error == EINTR) return true;
        OnClose(error ? error : EIO);
        return false;
    }
    input.Append(receiveBuffer, static_cast<size_t>(n));
    std::string line;
    while (!Ended()) {
        CCommandLineBuffer::Result result = input.Next(line);
        if (result == CCommandLineBuffer::Result::None) break;
        // Only a whole command line counts as activity: bytes trickled in
        // without a line end must not hold the connection open.
        if (thread) thread->Touch();
        if (result == CCommandLineBuffer::Result::TooLong)
            RefuseLine(LineFault::TooLong);
        else if (result == CCommandLineBuffer::Result::Malformed)
            RefuseLine(LineFault::Syntax);
        else
            HandleLine(line);
    }
    return true;
}

void CUser::RefuseLine(LineFault fault) {
    // The line itself is not logged: it may hold the very bytes (line breaks)
    // that would forge a log line.
    VLOG_ERROR("User", "Warning: Improperly formatted FTP message received");
    SendReply(LineReply(fault));
}

void CUser::HandleLine(const std::string& line) {
    std::string command, argument;
    const LineFault fault = SplitCommandLine(line, command, argument);
    if (fault != LineFault::None) {
        RefuseLine(fault);
        return;
    }
    std::string logLine = LoggedCommandLine(command, argument);
    if (logLine.size() > kReceiveBufferSize - 1) logLine.resize(kReceiveBufferSize - 1);
    std::memset(receiveBuffer, 0, sizeof(receiveBuffer));
    std::memcpy(receiveBuffer, logLine.data(), logLine.size());
    VLOG_COMMAND("User", receiveBuffer);
    Post(CLastCommandMsg(static_cast<int32_t>(connectionId), command));
    if (CConnectionActivity* activity = Activity()) activity->SetCommand(ShownCommandLine(argument, logLine));
    ++sessionCommands;
    HandleRequest(command, argument);
}

void CUser::HandleRequest(std::string& command, std::string& argument) {
    try {
        // FEAT passes both gates: clients ask for it first to learn whether to
        // send AUTH at all.
        if (requiresSecureControl && !secureControl && !IsOneOf(command, {"AUTH", "PROT", "PBSZ", "QUIT", "FEAT"}))
            SendReply("521 Not logged in - Secure authentication required\r\n");
        else if (!loggedIn && !PassesLoginGate(command, argument))
            SendReply("500 Not logged in\r\n");
        else if (!RunCommand(command, argument))
            SendReply(UnrecognizedReply(command));
    } catch (const std::exception& e) {
        // A handler that fails must not take the connection's thread with it.
        VLOG_ERROR("User", "Unable to handle " << command << ": " << e.what());
    }
    Post(CCommandUpdateMsg(static_cast<int32_t>(connectionId), 1));
}

bool CUser::RunCommand(const std::string& command, std::string& argument) {
    if (!command.empty() && static_cast<unsigned char>(command[0]) == 0xFF) {
        // Telnet IAC: the interrupt sequence clients send ahead of ABOR.
        SendReply("226 Abort command received\r\n");
        return true;
    }
    if (RunHashOrInfoCommand(command, argument)) return true;
    const std::string& c = command;
    if (c == "ABOR") SendReply("226 Abort command received\r\n");
    else if (c == "ACCT") SendReply("526 Account command unsupported\r\n");
    else if (c == "APPE") HandleAppendCommand(argument);
    else if (c == "AUTH") HandleAUTHCommand(argument);
    else if (c == "CDUP" || c == "XCUP") HandleCDUPCommand();
    else if (c == "CWD" || c == "XCWD") HandleCWDCommand(argument);
    else if (c == "DELE") HandleDELECommand(argument);
    else if (c == "EPRT") HandleEPRTCommand(argument);
    else if (c == "EPSV") HandleEPSVCommand(argument);
    else if (c == "FEAT") HandleFEATCommand();
    else if (c == "LIST") HandleLISTCommand(argument);
    else if (c == "LANG") HandleLANGCommand(argument);
    else if (c == "MDTM") HandleMDTMCommand(argument);
    else if (c == "MFCT") HandleMFCTCommand();
    else if (c == "MFMT") HandleMFMTCommand(argument);
    else if (c == "MKD" || c == "XMKD") HandleMKDCommand(argument);
    else if (c == "MLSD") HandleMLSDCommand(argument);
    else if (c == "MLST") HandleMLSTCommand(argument);
    else if (c == "MODE") HandleMODECommand(argument);
    else if (c == "NLST") HandleNLSTCommand(argument);
    else if (c == "NOOP") SendReply("200 NOOP command received\r\n");
    else if (c == "OPTS") HandleOPTSCommand(argument);
    else if (c == "PASV" || c == "P@SV") HandlePASVCommand();
    else if (c == "PASS") HandlePasswordCommand(argument);
    else if (c == "PBSZ") SendReply("200 PBSZ=0\r\n");
    else if (c == "PORT") HandlePORTCommand(argument);
    else if (c == "PROT") HandlePROTCommand(argument);
    else if (c == "PWD" || c == "XPWD")
        SendReply("257 \"" + reply::QuotePath(currentDirectory) + "\" is the current directory\r\n");
    else if (c == "QUIT") HandleQUITCommand();
    else if (c == "REIN") HandleREINCommand();
    else if (c == "REST") HandleRESTCommand(argument);
    else if (c == "RETR") HandleRETRCommand(argument);
    else if (c == "RMD" || c == "XRMD") HandleRMDCommand(argument);
    else if (c == "RNFR") HandleRNFRCommand(argument);
    else if (c == "RNTO") HandleRNTOCommand(argument);
    else if (c == "SITE") HandleSITECommand(argument);
    else if (c == "SIZE") HandleSIZECommand(argument);
    else if (c == "STOR") HandleSTORCommand(argument);
    else if (c == "STOU") HandleSTOUCommand();
    else if (c == "STRU") HandleSTRUCommand(argument);
    else if (c == "SYST") SendReply("215 UNIX Type: L8\r\n");
    else if (c == "TYPE") HandleTYPECommand(argument);
    else if (c == "USER") HandleUSERCommand(argument);
    else return false;
    return true;
}

int CUser::SendReply(const std::string& text) {
    if (!SendAll(text.data(), static_cast<int>(text.size()), ShutdownEvent())) return 0;
    std::string logged = text;
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.pop_back();
    VLOG_REPLY("User", logged);
    return 1;
}

void CUser::OnClose(int error) {
    if (error)
        VLOG_ERROR("User", "Error closing connection: " << platform::ErrorText(error));
    else
        VLOG_SYSTEM("User", "The connection was closed by the remote socket");
    CTlsSessionOwners::GetInstance().Close(tlsSessionTag);
    Close();
    ShutdownEvent().Set();
}

int CUser::HandleQUITCommand() {
    std::string goodbye;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        goodbye = GetSettings()->GetGoodbyeMsg();
    }
    if (!goodbye.empty()) SendAll(goodbye.data(), static_cast<int>(goodbye.size()), ShutdownEvent());
    EndConnection();
    return 1;
}

CPathContext CUser::PathContext() const {
    int follow;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        follow = GetSettings()->GetFollowSymlinksOutsideRoots();
    }
    return CPathContext{roots, singleRootMode != 0, currentDirectory, follow != 0};
}

bool CUser::ResolvePath(std::string& path, std::string& physical, uint32_t& permissions) const {
    return ::ResolvePath(PathContext(), path, physical, permissions);
}

bool CUser::ResolvePath(std::string& path, std::string& physical, uint32_t& permissions,
                        platform::CRootedPath& rooted) const {
    return ::ResolvePath(PathContext(), path, physical, permissions, rooted);
}

namespace {

// Whether a directory can be entered there: it exists beneath its root
// (reached through links that stay inside it) and is a directory. The
// virtual root of multi-root mode always can.
enum class DirectoryCheck { Ok, Missing, NotDirectory };
DirectoryCheck CheckDirectory(const platform::CRootedPath& rooted) {
    if (rooted.root.empty()) return DirectoryCheck::Ok;
    platform::CRootedEntry entry;
    struct stat info {};
    if (!entry.Resolve(rooted, true) || !entry.Stat(info)) return DirectoryCheck::Missing;
    return S_ISDIR(info.st_mode) ? DirectoryCheck::Ok : DirectoryCheck::NotDirectory;
}

}  // namespace

int CUser::HandleCWDCommand(std::string& argument) {
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) {
        SendReply("550 Path does not exist\r\n");
        return 0;
    }
    switch (CheckDirectory(rooted)) {
    case DirectoryCheck::Missing: SendReply("550 Path does not exist\r\n"); return 0;
    case DirectoryCheck::NotDirectory: SendReply("550 Path is not a directory\r\n"); return 0;
    case DirectoryCheck::Ok: break;
    }
    currentDirectory = physical.empty() ? std::string("/") : argument.substr(0, kMaxPathLength);
    SendReply("250 Change directory ok\r\n");
    return 1;
}

int CUser::HandleCDUPCommand() {
    if (currentDirectory == "/") {
        SendReply("400 You are already at the root\r\n");
        return 0;
    }
    std::string parent = currentDirectory;
    size_t slash = parent.rfind('/');
    parent = (slash == 0 || slash == std::string::npos) ? std::string("/") : parent.substr(0, slash);
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(parent, physical, permissions, rooted)) {
        SendReply("550 Invalid Path\r\n");
        return 0;
    }
    if (CheckDirectory(rooted) != DirectoryCheck::Ok) {
        SendReply("550 Path does not exist\r\n");
        return 0;
    }
    currentDirectory = parent;
    SendReply("250 Change directory ok\r\n");
    return 1;
}

int CUser::HandleAUTHCommand(const std::string& argument) {
    const std::string mechanism = reply::Upper(argument);
    const bool known = IsOneOf(mechanism, {"TLS", "TLS-C", "TLS-P", "SSL"});
    if (known && secureControl) {
        // The session is already under TLS: a second handshake inside it
        // would break it. Nothing changes.
        SendReply("503 Already using TLS\r\n");
        return 0;
    }
    if (!known || !CBlockingSocket::IsSSLInitialized()) {
        // Once the peer speaks TLS, dropping it here would leave the two ends
        // speaking different protocols: a refused AUTH then changes nothing.
        if (!secureControl) {
            secureData = false;
            SetUseSSL(false);
        }
        // 431: the connection stays open and usable in clear (421 would tell
        // the client that it is being closed).
        SendReply(known ? "431 The server is currently not accepting secure connections\r\n"
                        : "532 Authentication protocol unsupported\r\n");
        return 0;
    }

    SendReply("234 Authentication method accepted\r\n");
    // Whatever arrived behind the AUTH line was sent before the handshake and
    // so in clear: it must not pass for a command of the secured session.
    input.Clear();
    if (!SecureControlConnection(mechanism == "TLS-P" || mechanism == "SSL")) {
        SendReply("421 Unable to negotiate secure connection\r\n");
        EndConnection();
        return 0;
    }
    return 1;
}

bool CUser::SecureControlConnection(bool protectData) {
    secureControl = true;
    if (protectData) secureData = true;
    SetUseSSL(true);
    // The sessions issued here name this connection; its data connections,
    // and those of its client's other logins to the same account, may resume
    // them.
    SetSessionIssuer(tlsSessionTag);
    CTlsSessionOwners::GetInstance().Open(tlsSessionTag, clientAddress.GetText(),
                                          thread ? thread->GetInterfaceId() : -1);
    PublishTlsSessionOwner();

    timeval limit{kHandshakeTimeoutMs / 1000, 0};
    SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    int secured = SecureAccept();
    timeval none{0, 0};
    SetSockOpt(SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    SetSockOpt(SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));

    if (!secured) {
        CTlsSessionOwners::GetInstance().Close(tlsSessionTag);
        secureControl = false;
        secureData = false;
        SetUseSSL(false);
        VLOG_ERROR("User", "Unable to establish SSL connection");
        return false;
    }
    // Only the client that made a session holds its secret: a handshake that
    // resumed one comes from the client of the connection it was issued to.
    if (IsSessionReused()) CTlsSessionOwners::GetInstance().Resumed(tlsSessionTag, ResumedSessionIssuer());
    VLOG_CONNECT("User", "SSL connection established");
    Post(CConnectionChangeMsg(static_cast<int32_t>(connectionId), 1));
    if (CConnectionActivity* activity = Activity()) activity->SetSecureControl(true);
    return true;
}

void CUser::PublishTlsSessionOwner() {
    using Kind = CTlsSessionOwners::Kind;
    Kind kind = Kind::None;
    if (loggedIn)
        kind = anonymousLogin ? Kind::Anonymous : authSequence.haveContext ? Kind::SystemAccount : Kind::Account;
    CTlsSessionOwners::GetInstance().SetLogin(tlsSessionTag, kind, userName);
}

int CUser::HandlePROTCommand(const std::string& argument) {
    if (argument == "C") {
        secureData = false;
        SendReply("200 Clearing data channel\r\n");
        return 1;
    }
    if (argument == "P") {
        secureData = true;
        SendReply("200 PROT P OK, data channel will be secured\r\n");
        return 1;
    }
    SendReply("504 PROT setting not recognized\r\n");
    return 0;
}

int CUser::HandleTYPECommand(const std::string& argument) {
    const std::string type = reply::Upper(argument);
    if (type.empty() || type == "A" || type == "A N") {
        transferType = TypeASCII;
        SendReply("200 Type ASCII\r\n");
    } else if (type == "L 8") {
        transferType = TypeASCII;
        SendReply("200 Type ASCII Local Byte size 8\r\n");
    } else if (type == "I") {
        transferType = TypeImage;
        SendReply("200 Type Binary\r\n");
    } else {
        SendReply(reply::Fit("500 Type " + argument + " unknown\r\n", 128));
        return 0;
    }
    return 1;
}

int CUser::HandleMODECommand(const std::string& argument) {
    const std::string mode = reply::Upper(argument);
    if (mode.empty() || mode == "S") {
        transferMode = ModeStream;
        SendReply("200 Mode is Stream\r\n");
    } else if (mode == "Z") {
        transferMode = ModeCompressed;
        SendReply("200 MODE Z ok\r\n");
    } else {
        SendReply("504 Mode " + argument + " unsupported\r\n");
        return 0;
    }
    return 1;
}

int CUser::HandleSTRUCommand(const std::string& argument) {
    const std::string structure = reply::Upper(argument);
    if (structure.empty() || structure == "F") {
        fileStructure = 0;
        SendReply("200 File structure set\r\n");
        return 1;
    }
    if (structure == "R")
        SendReply("500 Record structure not implimented\r\n");
    else if (structure == "P")
        SendReply("500 Page structure not implimented\r\n");
    else
        SendReply("500 Structure unknown\r\n");
    return 0;
}

int CUser::HandleRESTCommand(const std::string& argument) {
    // Leading digits after optional blanks and sign; no digits read as 0.
    long long offset = std::strtoll(argument.c_str(), nullptr, 10);
    if (offset < 0) {
        SendReply("500 Invalid parameter passed to REST\r\n");
        return 0;
    }
    restartOffset = static_cast<uint64_t>(offset);
    SendReply(reply::Fit("350 Restarting at byte offset " + std::to_string(restartOffset) +
                             ". Send STOR or RETR to initiate transfer\r\n",
                         260));
    return 1;
}

int CUser::HandleFEATCommand() {
    SendReply(std::string(
        "211- Additional features supported include:\r\n"
        " MDTM\r\n"
        " SIZE\r\n"
        " REST STREAM\r\n"
        " AUTH TLS\r\n"
        " AUTH SSL\r\n"
        " PBSZ\r\n"
        " PROT\r\n"
        " LANG EN*\r\n"
        " SITE CHMOD\r\n"
        " SITE PSWD\r\n"
        " UTF8\r\n"
        " MODE Z\r\n"
        " EPSV\r\n") +
        HashAndInfoFeatures() + MachineListingFeatures() + "211 End\r\n");
    return 1;
}

int CUser::HandleOPTSCommand(std::string& argument) {
    // Fact names are answered in their own spelling: look at them before
    // the argument is upper-cased.
    if (strncasecmp(argument.c_str(), "MLST", 4) == 0 && (argument.size() == 4 || argument[4] == ' '))
        return HandleOPTSMLSTCommand(argument.size() > 5 ? argument.substr(5) : std::string());
    argument = reply::Upper(argument);
    const std::vector<std::string> words = Words(argument);
    if (words.size() >= 4 && words[0] == "MODE") {
        if (words[2] == "LEVEL") {
            long level = std::strtol(words[3].c_str(), nullptr, 10);
            if (level > INT_MAX) level = INT_MAX;
            if (level < INT_MIN) level = INT_MIN;
            compressionLevel = static_cast<int32_t>(level);
            SendReply(reply::Fit("200 MODE Z LEVEL set to " + std::to_string(compressionLevel) + ".\r\n", 128));
            return 1;
        }
        if (words[2] == "BLOCKSIZE") {
            SendReply("501 MODE Z BLOCKSIZE is not available.\r\n");
            return 0;
        }
    }
    // File names are UTF-8 bytes on this system whatever the client asks.
    if (words.size() == 2 && words[0] == "UTF8" && (words[1] == "ON" || words[1] == "OFF")) {
        SendReply(words[1] == "ON" ? "200 UTF8 set to on\r\n" : "200 UTF8 set to off\r\n");
        return 1;
    }
    SendReply("501 Unsupported feature\r\n");
    return 0;
}

int CUser::HandleLANGCommand(std::string& argument) {
    argument = reply::Upper(argument);
    if (argument.rfind("EN", 0) == 0) {
        SendReply("200 EN\r\n");
        return 1;
    }
    SendReply("501 Unsupported feature\r\n");
    return 0;
}
