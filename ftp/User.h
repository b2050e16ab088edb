// One client's FTP control connection.
//
// A CUser is the control socket itself (it derives from CBlockingSocket, which
// encrypts once AUTH has secured the connection) and holds everything the
// client's commands build up: login, current directory, transfer parameters,
// data endpoint and protection level. Its receive loop reads the client's
// bytes, hands every complete command line to the dispatcher in order and
// sends the numbered replies. Commands run synchronously: one that moves data
// returns only when its transfer has ended.
//
// While a transfer runs, the control connection is still watched: the client
// may abort the transfer with ABOR; any other command it sends meanwhile is
// held and answered after the transfer, in order.
//
// Ownership: the connection thread (CUIThread) builds the CUser through its
// factory and owns it while it runs; the CUser owns its socket, its data
// connection and its passive listening socket, and releases its login slot
// and any system account identity when it ends.
//
// Threads: everything runs on the connection's own thread. Other threads
// reach the connection only through its CUIThread (shutdown event, last
// activity); messages to the console go through the command queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accounts/Profiles.h"
#include "core/UIThread.h"
#include "ftp/CommandLine.h"
#include "ftp/ExternalLib.h"
#include "ftp/FileHash.h"
#include "ftp/HeldCommands.h"
#include "ftp/VirtualPath.h"
#include "net/BlockingSocket.h"
#include "net/IPAddress.h"
#include "platform/Event.h"

// The data connection (transfer/DataConnection.h). Whoever creates one hands
// over a deleter from a unit that sees the whole class.
class CDataConnection;
using DataConnectionPtr = std::unique_ptr<CDataConnection, void (*)(CDataConnection*)>;

class CUser : public CBlockingSocket, public IConnection {
public:
    // The questions CheckPermission answers.
    enum PermissionCheck : int {
        CheckUserExists = 1,
        CheckPassword = 2,
        CheckDownload = 3,
        CheckUpload = 4,
        CheckRename = 5,
        CheckDelete = 6,
        CheckCreateDirectory = 7,
        CheckAnonymous = 8,
        TakeLoginSlot = 10,
        CheckDisabled = 11,
    };

    // Transfer types and modes as TYPE and MODE set them.
    enum : uint32_t { TypeASCII = 0, TypeImage = 1 };
    enum : uint32_t { ModeStream = 0, ModeCompressed = 3 };

    // Longest user name kept, in bytes.
    static constexpr size_t kMaxUserName = 254;
    // How long a failed login is held back before its reply.
    static constexpr int kFailedLoginDelayMs = 4000;
    // Limit of the TLS handshake of AUTH, so that a silent client cannot hold
    // the thread past a shutdown request for ever.
    static constexpr int kHandshakeTimeoutMs = 90000;

    explicit CUser(CUIThread& thread);
    ~CUser() override;

    // IConnection, as the connection thread drives it.
    bool Attach(int socket) override;
    void Initialize(int32_t connectionId, const CIPAddress& passiveAddress, const CIPAddress& localAddress,
                    bool requiresSecureControl, bool requiresSecureData, bool dontUseExternalIPForLocal) override;
    bool SendWelcome() override { return SendWelcomeMsg() != 0; }
    bool EventLoop(CEvent& shutdownEvent) override { return DispatchEvents(shutdownEvent); }
    void CloseConnection() override;
    bool EndUnlessLoggedIn(const std::string& reply, const std::string& why) override;

    // Lifecycle.
    void InitializeConnection();
    int SendWelcomeMsg();
    // The receive loop; false only when waiting on the socket failed.
    bool DispatchEvents(CEvent& shutdownEvent);
    // Gives back this connection's login slot, if it holds one.
    void ReleaseLoginSlot();

    // The loop's steps.
    bool ReceiveData();
    // Runs one command line. `argument` may be rewritten in place (paths are
    // normalised, OPTS and LANG upper-case it).
    void HandleRequest(std::string& command, std::string& argument);
    // 1 when the whole text went out (logged at REPLY), 0 otherwise.
    int SendReply(const std::string& text);
    void OnClose(int error);
    // Logs out, gives back the login slot and restores the defaults; leaves
    // the protection (AUTH, PROT) and the data endpoint alone.
    void ResetLogin();

    // Account and permission questions (see PermissionCheck); 1 yes, 0 no.
    int CheckPermission(int operation, const std::string& user, const std::string& password,
                        uint32_t permissions);

    // Resolves a client path in this connection's virtual tree: `path` becomes
    // the normalised virtual path, `physical` the Linux path ("" for the
    // virtual root of multi-root mode), `permissions` the directory's mask.
    bool ResolvePath(std::string& path, std::string& physical, uint32_t& permissions) const;
    // The same with the root folder and the part below it, for operations
    // that must stay inside the root.
    bool ResolvePath(std::string& path, std::string& physical, uint32_t& permissions,
                     platform::CRootedPath& rooted) const;
    // This connection's path state, with the site's choice about links that
    // lead out of the roots.
    CPathContext PathContext() const;

    // What the data connection and the tests read.
    uint32_t GetConnectionId() const { return connectionId; }
    CUIThread* GetThread() const { return thread; }
    // What the live view reads of this connection (its thread's); null
    // without a thread.
    CConnectionActivity* Activity() const { return thread ? &thread->Activity() : nullptr; }
    const std::string& GetUserName() const { return userName; }
    const std::string& GetCurrentDirectory() const { return currentDirectory; }
    const std::vector<VirtualDirectory>& GetRoots() const { return roots; }
    bool GetSingleRootMode() const { return singleRootMode != 0; }
    bool GetLoggedIn() const { return loggedIn != 0; }
    bool GetAnonymousLogin() const { return anonymousLogin; }
    bool GetHoldsLoginSlot() const { return holdsLoginSlot != 0; }
    bool GetSecureControl() const { return secureControl; }
    bool GetSecureData() const { return secureData; }
    uint32_t GetTransferType() const { return transferType; }
    uint32_t GetTransferMode() const { return transferMode; }
    int32_t GetCompressionLevel() const { return compressionLevel; }
    uint32_t GetFileStructure() const { return fileStructure; }
    uint64_t GetRestartOffset() const { return restartOffset; }
    bool GetPassiveMode() const { return passiveMode != 0; }
    const CIPAddress& GetClientAddress() const { return clientAddress; }
    using CBlockingSocket::GetLocalAddress;
    const CIPAddress& GetLocalAddress() const { return localAddress; }
    const CIPAddress& GetPassiveAddress() const { return passiveAddress; }
    const CConnectionEndpoint& GetDataEndpoint() const { return dataEndpoint; }
    const std::string& GetRenameFrom() const { return renameFrom; }
    // The event that ends this connection (its thread's shutdown event).
    CEvent& ShutdownEvent();

protected:
    // Connection and login.
    int HandleQUITCommand();
    int HandleUSERCommand(const std::string& argument);
    int HandlePasswordCommand(const std::string& argument);
    int HandleREINCommand();

    // Directory navigation.
    int HandleCWDCommand(std::string& argument);
    int HandleCDUPCommand();

    // Protection.
    int HandleAUTHCommand(const std::string& argument);
    // The control connection's TLS handshake (after AUTH, or at once on the
    // implicit TLS port), bounded by kHandshakeTimeoutMs; `protectData` also
    // makes PROT P the protection of the data connections. False, with the
    // connection left in clear and logged, when it failed.
    bool SecureControlConnection(bool protectData);
    // Tells the register of TLS session owners this connection's login as it
    // is now (nothing while the connection is not secured).
    void PublishTlsSessionOwner();
    int HandlePROTCommand(const std::string& argument);

    // Transfer parameters and features.
    int HandleTYPECommand(const std::string& argument);
    int HandleMODECommand(const std::string& argument);
    int HandleSTRUCommand(const std::string& argument);
    int HandleRESTCommand(const std::string& argument);
    int HandleFEATCommand();
    int HandleOPTSCommand(std::string& argument);
    int HandleLANGCommand(std::string& argument);

    // File commands and the data channel (UserDataCommands.cpp).
    int HandleRETRCommand(std::string& argument);
    int HandleSTORCommand(std::string& argument);
    int HandleAppendCommand(std::string& argument);
    int HandleSTOUCommand();
    int HandleLISTCommand(std::string& argument);
    int HandleNLSTCommand(std::string& argument);
    int HandleDELECommand(std::string& argument);
    int HandleMKDCommand(std::string& argument);
    int HandleRMDCommand(std::string& argument);
    int HandleRNFRCommand(std::string& argument);
    int HandleRNTOCommand(std::string& argument);
    int HandleSIZECommand(std::string& argument);
    int HandleMDTMCommand(std::string& argument);
    int HandleSITECommand(std::string& argument);
    int HandlePORTCommand(std::string& argument);
    int HandleEPRTCommand(std::string& argument);
    int HandlePASVCommand();
    int HandleEPSVCommand(std::string& argument);

    // HASH, RANG and OPTS HASH (HashCommand.cpp); HELP, STAT, ALLO, CLNT,
    // AVBL and HOST (InfoCommands.cpp).
    // Runs the handler of one of those words; false when it is none of them.
    bool RunHashOrInfoCommand(const std::string& command, std::string& argument);
    int HandleHASHCommand(std::string& argument);
    int HandleRANGCommand(const std::string& argument);
    // OPTS HASH [name]; `words` are OPTS's upper-cased words.
    int HandleOPTSHashCommand(const std::vector<std::string>& words);
    int HandleHELPCommand(const std::string& argument);
    int HandleSTATCommand(std::string& argument);
    int HandleCLNTCommand(const std::string& argument);
    int HandleAVBLCommand(std::string& argument);
    int HandleHOSTCommand(const std::string& argument);
    // The long listing LIST would send for `argument`, as text (STAT);
    // 0 when the path does not resolve.
    int ListToText(std::string& argument, std::string& listing);
    // The FEAT lines of these commands, each with its CR LF.
    std::string HashAndInfoFeatures() const;
    // Forgets what OPTS HASH and RANG set: a new login starts without them.
    // (HOST and CLNT, sent before USER, stay; REIN forgets HOST.)
    void ResetHashAndInfoState();

    // Machine-readable listings and modification times
    // (UserMachineListing.cpp; MLSD's transfer in UserDataCommands.cpp).
    // MLST answers with the facts of one entry on the control connection,
    // MLSD sends those of a directory's entries over the data connection.
    int HandleMLSTCommand(std::string& argument);
    int HandleMLSDCommand(std::string& argument);
    // OPTS MLST <fact;fact;...>: the facts that MLST and MLSD give from now
    // on (`facts` as the client wrote them).
    int HandleOPTSMLSTCommand(const std::string& facts);
    int HandleMFMTCommand(std::string& argument);
    int HandleMFCTCommand();
    // The FEAT lines of MLST (with this session's selection) and MFMT.
    std::string MachineListingFeatures() const;
    // Checks the directory of an MLSD and answers the client when it cannot
    // be listed (nothing sent otherwise); `lines` then hands out its fact
    // lines one at a time. False when refused.
    bool PrepareMachineListing(std::string& argument, std::function<bool(std::string& line)>& lines);

    // Data channel (UserDataCommands.cpp). Opens the data connection for one
    // transfer (accepting on the passive socket or connecting to the data
    // endpoint, TLS when PROT P is in force) and sends the preliminary reply
    // (`reply`, or "150 Opening data connection" when null). 1 when the data
    // socket is ready; 0 when it failed and the client has had its answer
    // (none yet when the client aborted the wait: the transfer answers that).
    // Either way the data channel the client set up is used up.
    int PrepareDataConnection(const char* reply);
    // Whether PASV/EPSV or PORT/EPRT set up a data channel for the next
    // transfer. Each transfer uses up its own.
    bool HasDataChannel() const;
    // The reply that refuses a transfer before its data connection opens
    // (protection required, no data channel), or null.
    const char* DataChannelRefusal() const;
    // Forgets the data channel set up so far (closing a passive listener and
    // a connection taken early from it).
    void ClearDataChannel();
    // While the session waits for its next command after PASV/EPSV with PROT
    // P in force, the passive connection is taken as soon as the client makes
    // it, and its TLS handshake is answered as soon as the client begins it:
    // clients that begin the handshake before they send the transfer command
    // wait for its answer before they go on. The descriptor the command wait
    // watches for that (-1 for none), and what is done when it is readable.
    int EarlyDataWatchFd() const;
    void ServeEarlyDataConnection();
    // Sets what every data socket gets: replies and records leave at once.
    void TuneDataSocket();
    // Opens the passive listening socket on a free port of the range; the
    // port, or 0 after answering "421 PASV command failed".
    unsigned OpenPassiveListener();
    // Creates the data connection objects on first use.
    void EnsureDataSockets();
    // Gives the data connection the speed limits of this session as its
    // interface has them now (a change applies from the next transfer).
    void ApplyRateLimits();
    // Shuts down the sending side of the data socket (after a transfer) and
    // closes it.
    void CloseDataConnection(bool shutdownFirst);
    // Closes the data socket with a reset: what was not yet delivered of an
    // aborted transfer is dropped.
    void AbortDataConnection();

private:
    // Runs the handler of an exact command word; false when the word has none.
    bool RunCommand(const std::string& command, std::string& argument);
    // Serves one complete line from the input buffer.
    void HandleLine(const std::string& line);
    // Answers a line that is not served, and logs that it was dropped.
    void RefuseLine(LineFault fault);
    // Whether the connection has been ended (QUIT, close, block, failed AUTH).
    bool Ended();
    // Shuts down, closes and asks the loop to end.
    void EndConnection();

    // One transfer command after its checks (UserDataCommands.cpp): opens the
    // data connection, runs `transfer` on it while the control connection is
    // watched, answers `success` or failureReply(how it ended) — or, when the
    // client sent ABOR meanwhile, "426" and "226" — and closes the data
    // connection. The transfer's result.
    // While it runs, the live view shows it as `direction` of `file` (the
    // client's virtual path); it is gone from there before the last reply.
    template <class Transfer, class FailureReply>
    int RunTransfer(TransferDirection direction, const std::string& file, const char* preliminary, Transfer transfer,
                    const char* success, FailureReply failureReply);
    // The virtual path a listing of `path` (relative to the current
    // directory, empty for it) shows in the live view.
    std::string ListedPath(const std::string& path) const;
    // The control connection as a running transfer watches it (see
    // IWaitWatch): the socket while there is room to hold what arrives, and
    // the read of what arrived, true once ABOR was among it.
    int TransferWatchFd() const;
    bool ReadDuringTransfer(bool readable);
    void BeginTransferWatch();
    // Hands what was held to the input, behind what was there before.
    void EndTransferWatch();
    // Login parts (UserLogin.cpp).
    int CheckUserExistsImpl(const std::string& user);
    int CheckPasswordImpl(const std::string& user, const std::string& password);
    int CheckSystemAccountLogin(const std::string& user, const std::string& password);
    int CheckAnonymousImpl(const std::string& user);
    int CheckDisabledImpl(const std::string& user);
    int TakeLoginSlotImpl(const std::string& user);
    // Ends a system account's file identity on this thread.
    void EndImpersonation();

    CExternalLib::_AUTH_SEQ authSequence;
    uint32_t connectionId = 0;
    // What the data connection reads of this connection (UserDataCommands.cpp);
    // declared first so that it outlives the sockets that point at it.
    class CDataOwner;
    std::unique_ptr<CDataOwner, void (*)(CDataOwner*)> dataOwner{nullptr, nullptr};
    DataConnectionPtr dataConnection{nullptr, nullptr};
    DataConnectionPtr passiveSocket{nullptr, nullptr};
    CIPAddress clientAddress;
    CConnectionEndpoint dataEndpoint;
    CIPAddress localAddress;
    std::string userName;          // at most kMaxUserName bytes
    std::string currentDirectory;  // absolute virtual path
    std::string renameFrom;
    CIPAddress passiveAddress;
    uint32_t transferType = TypeASCII;
    uint32_t transferMode = ModeStream;
    int32_t compressionLevel = 8;
    uint32_t fileStructure = 0;
    int32_t passiveMode = 0;
    // PORT or EPRT named the endpoint of the next active transfer.
    bool activeEndpointSet = false;
    // The data connection was taken from the passive socket before its
    // transfer command; its handshake: 0 not ended, 1 completed, -1 failed.
    // Taking it early gave up after a failure to accept.
    bool earlyDataAccepted = false;
    int earlyHandshake = 0;
    bool earlyDataStopped = false;
    // A transfer is running and watches the control connection; the client
    // asked to abort it; the client's side of the control connection ended
    // (read again once the transfer is over).
    bool transferWatched = false;
    bool abortRequested = false;
    bool controlEndedInTransfer = false;
    CHeldCommands heldCommands;
    // OPTS HASH's choice, and the byte range (first and last byte) that RANG
    // set for the next HASH.
    filehash::Algorithm hashAlgorithm = filehash::Algorithm::SHA256;
    bool hashRangeSet = false;
    uint64_t hashRangeFirst = 0;
    uint64_t hashRangeLast = 0;
    // The names HOST and CLNT gave, shown by STAT.
    std::string hostName;
    std::string clientName;
    // What STAT reports of the session: command lines served, data
    // transfers (listings included) that completed or failed.
    uint64_t sessionCommands = 0;
    uint64_t sessionTransfersDone = 0;
    uint64_t sessionTransfersFailed = 0;
    bool requiresSecureControl = false;
    bool requiresSecureData = false;
    bool dontUseExternalIPForLocal = false;
    std::vector<VirtualDirectory> roots;
    int32_t loggedIn = 0;
    // Failed PASS commands since the last successful one.
    int32_t failedLogins = 0;
    // The login was one of an anonymous account.
    bool anonymousLogin = false;
    // The last password accepted was a system account's (not a local one's).
    bool systemAccountLogin = false;
    CUIThread* thread;
    uint64_t restartOffset = 0;
    int32_t holdsLoginSlot = 0;
    int32_t singleRootMode = 0;
    bool secureControl = false;
    bool secureData = false;
    // The facts OPTS MLST selected (bits of mlsx::Fact; those not offered
    // are masked off when used).
    uint32_t machineListingFacts = 0xFFFFFFFFu;
    // The issuer tag of the TLS sessions issued on this control connection
    // (ftp/TlsSessionOwners.h): which sessions its data connections may
    // resume is decided by the tags of the sessions they offer.
    std::string tlsSessionTag;
    char receiveBuffer[kReceiveBufferSize];
    CCommandLineBuffer input;
    // Stands in for the thread's event when it has none.
    CEvent ownShutdownEvent;
};
