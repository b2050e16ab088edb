/*
 * Runs the real server on its own thread for the length of one test. The constructor empties the
 * shared log list, writes the logging configuration, starts Run and waits up to a minute for
 * Ready; if that wait runs out, Started() stays false. Run creates the process-wide instances,
 * applies settings and accounts through Prepare, starts the host, publishes the port and blocks in
 * the loop until Stop quits it. Handled messages are copied under m_recordLock and log lines under
 * g_logLock, while m_loop under m_stateLock shows whether the server still exists.
 */
#include "support/FtpTestServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/CommandQueue.h"
#include "core/ListenerTestHook.h"
#include "core/Server.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "net/BlockingSocket.h"
#include "net/Certificate.h"
#include "platform/posix/HeadlessMainLoop.h"

namespace {

// Shared by the callback Run installs, which captures nothing, and by LogLines. Each constructor
// empties it, so a fixture sees only lines from its own run.
std::mutex g_logLock;
std::vector<FtpTestLogLine> g_logLines;

// Written to log4j.xml in the sandbox before the server starts. It sends everything from TRACE up
// to Log/vantrell.log as level, context and message, which LogFile reads back.
constexpr char kLogConfiguration[] =
    "<?xml version=\"1.0\"?>\n"
    "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
    "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
    "    <param name=\"File\" value=\"Log/vantrell.log\"/>\n"
    "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
    "      <param name=\"ConversionPattern\" value=\"%p [%x] %m%n\"/>\n"
    "    </layout>\n"
    "  </appender>\n"
    "  <root><level value=\"TRACE\"/><appender-ref ref=\"file\"/></root>\n"
    "</log4j:configuration>\n";

// How long the fixture waits for the server to start or to stop.
constexpr auto kStartStopWait = std::chrono::seconds(60);

void MakeFolder(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace

bool CFtpTestServer::IPv6Available() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

CFtpTestServer::CFtpTestServer(FtpTestServerOptions options) : m_options(std::move(options)) {
    {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logLines.clear();
    }
    m_sandbox.Write("log4j.xml", kLogConfiguration);
    m_mainThread = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> lock(m_stateLock);
    // The predicate covers spurious wake-ups and a Ready that ran before the wait began.
    m_stateChanged.wait_for(lock, kStartStopWait, [this] { return m_ready; });
}

CFtpTestServer::~CFtpTestServer() { Stop(); }

void CFtpTestServer::Run() {
    CServerInstances instances(m_sandbox.Path(), &OnLogEvent, 60000);
    // Installed before the host starts and removed only after host.Stop, so start-up and shutdown
    // lines are captured too.
    SetLogCallback([](std::unique_ptr<CLogInfoMsg> line) {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logLines.push_back({line->category, line->GetConnectionId(), line->text});
    });
    CListenerTestHook::ResetConnectionIds();

    CHeadlessMainLoop loop;
    CServerStartOptions start;
    start.programFolder = m_sandbox.Path();
    start.interfaceAddresses = {m_options.address};
    // Port 0 lets the system choose; the loop below reads the chosen port back.
    start.listenPort = 0;
    CFtpServerHost host(start);
    GetServer().SetMessageObserver([this](const CComMsg& message) { Record(message); });

    bool started = Prepare() && host.Start(loop);
    unsigned port = 0;
    for (const CListeningPort& listening : GetServer().GetListeningPorts()) {
        // Only the listener on the fixture's own address counts, compared as CIPAddress values
        // rather than strings. If several match, the last one's ports win.
        if (CIPAddress(listening.address) != CIPAddress(m_options.address)) continue;
        port = listening.port;
        m_implicitPort = listening.implicitTlsPort;
    }
    // For example, with tls set but the TLS context not initialised, the port is open yet
    // Started() reports false.
    started = started && port != 0 && (!m_options.tls || CBlockingSocket::IsSSLInitialized()) &&
              (!m_options.implicitTls || m_implicitPort != 0);
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // Stop may run before m_loop is set. It then only sets m_quit, which the check below picks
        // up.
        m_loop = &loop;
        // Stopped before it was ready (a start that took too long).
        if (m_quit) loop.Quit();
    }
    Ready(started, port);

    loop.Run();
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        // Cleared under the lock before host.Stop, so LiveConnections stops querying the server
        // before it is torn down.
        m_loop = nullptr;
    }
    host.Stop();
    SetLogCallback(nullptr);
}

void CFtpTestServer::Ready(bool started, unsigned port) {
    std::lock_guard<std::mutex> guard(m_stateLock);
    m_started = started;
    m_port = port;
    m_ready = true;
    m_stateChanged.notify_all();
}

bool CFtpTestServer::Prepare() {
    CSettings& settings = *GetSettings();
    settings.Load(kSettingsPath);
    settings.SetWelcomeMsg(m_options.welcome);
    settings.SetGoodbyeMsg(m_options.goodbye);
    settings.SetDenyFXP(1);
    settings.SetDenyReservedPorts(1);
    settings.SetEnableNTAuthentication(0);
    settings.SetNTRootDirectory(m_sandbox.File("ntroot"));
    settings.SetAuthenticationDomain(".");
    settings.SetAutoDetectWAN(0);
    settings.SetAllowSOAPAccess(0);
    settings.SetRequiresSecureControl(m_options.requiresSecureControl ? 1 : 0);
    settings.SetRequiresSecureData(m_options.requiresSecureData ? 1 : 0);
    settings.SetDontUseExternalIPForLocal(m_options.dontUseExternalIPForLocal);
    settings.SetPASVAddress(CIPAddress(m_options.passiveAddress));
    settings.SetAllowSSL(m_options.tls ? 1 : 0);
    // Any port: the server listens where the system chooses.
    settings.SetImplicitSSLPort(m_options.implicitTls ? 990 : 0);
    if (m_options.tls) {
        const std::string certificate = m_sandbox.File("server.pem");
        // One PEM file holds both certificate and key, so both settings below get the same path.
        // If it cannot be created, Prepare fails and Started() is false.
        if (!CreateSelfSignedCertificate(certificate.c_str(), nullptr, "", 2048, 2, "localhost", "", "",
                                         "Vantrell Test", "", "", ""))
            return false;
        settings.SetServerCertificate(certificate);
        settings.SetServerPrivateKey(certificate);
        settings.SetServerCertificatePassword("");
    }
    // Saved before host.Start, so the server starts with these values.
    settings.Save(kSettingsPath);
    InstallAccounts();
    return true;
}

void CFtpTestServer::InstallAccounts() {
    const std::string ftp = FtpRoot();
    MakeFolder(ftp + "/pub/sub");
    MakeFolder(ftp + "/incoming");
    m_sandbox.Write("ftp/pub/readme.txt", "hello\n");

    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
    // Emptied under ProfilesLock, so accounts from an earlier fixture never reach this users file.
    profiles.ClearProfiles();

    UserProfile alice(kUser, kPassword, 0, -1, 0, 0);
    alice.AddDirectory("pub", ftp + "/pub", 0x9F);
    alice.AddDirectory("Incoming", ftp + "/incoming", 0x9F);
    profiles.AddProfile(alice);

    UserProfile sam(kSingleUser, kSinglePassword, 0, -1, 1, 0);
    sam.AddDirectory("files", ftp, 0x9F);
    profiles.AddProfile(sam);

    UserProfile anonymous(kAnonymous, "", 1, -1, 1, 0);
    anonymous.AddDirectory("pub", ftp + "/pub", AllowDownload);
    profiles.AddProfile(anonymous);

    UserProfile dora(kDisabled, kPassword, 0, -1, 0, 1);
    dora.AddDirectory("pub", ftp + "/pub", 0x9F);
    profiles.AddProfile(dora);
    // The server reads its accounts from the users file when it starts.
    profiles.WriteUsersFile(m_sandbox.File("users.pro"));
}

// Changes only the running server's in-memory list; users.pro is not rewritten.
void CFtpTestServer::AddAccount(const UserProfile& profile) {
    ProfilesLock lock;
    CProfiles::GetInstance().AddProfile(profile);
}

bool CFtpTestServer::GetAccount(const std::string& name, UserProfile& profile) const {
    ProfilesLock lock;
    return CProfiles::GetInstance().GetProfile(name, profile);
}

void CFtpTestServer::Record(const CComMsg& message) {
    // Messages are stored as copies. When CopyByKind returns null, the message is not recorded.
    std::unique_ptr<CComMsg> copy = CCommandQueue::CopyByKind(message);
    if (!copy) return;
    std::lock_guard<std::mutex> guard(m_recordLock);
    m_messages.push_back(std::shared_ptr<CComMsg>(std::move(copy)));
    m_recorded.notify_all();
}

std::vector<std::shared_ptr<CComMsg>> CFtpTestServer::Messages() const {
    std::lock_guard<std::mutex> guard(m_recordLock);
    return m_messages;
}

bool CFtpTestServer::WaitForMessage(const std::function<bool(const CComMsg&)>& predicate, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_recordLock);
    // The predicate runs with m_recordLock held, over every message recorded so far, including
    // those from before the call. It must not call Messages, which takes the same lock.
    return m_recorded.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto& message : m_messages)
            if (predicate(*message)) return true;
        return false;
    });
}

std::vector<FtpTestLogLine> CFtpTestServer::LogLines() const {
    std::lock_guard<std::mutex> guard(g_logLock);
    return g_logLines;
}

bool CFtpTestServer::WaitForLog(const std::function<bool(const FtpTestLogLine&)>& predicate, int timeoutMs) const {
    return WaitFor(
        [&] {
            for (const auto& line : LogLines())
                if (predicate(line)) return true;
            return false;
        },
        std::chrono::milliseconds(timeoutMs));
}

std::string CFtpTestServer::LogFile() const { return m_sandbox.Read("Log/vantrell.log"); }

size_t CFtpTestServer::LiveConnections() const {
    // Holding m_stateLock across the query keeps Run from clearing m_loop and stopping the host in
    // the middle of it.
    std::lock_guard<std::mutex> guard(m_stateLock);
    // The server exists as long as its loop runs.
    return m_loop ? GetServer().GetConnectionCount() : 0;
}

bool CFtpTestServer::WaitForNoConnections(int timeoutMs) const {
    return WaitFor([&] { return LiveConnections() == 0; }, std::chrono::milliseconds(timeoutMs));
}

void CFtpTestServer::Stop() {
    // A second call, such as the destructor's after an explicit Stop, returns here.
    if (m_stopped) return;
    m_stopped = true;
    {
        std::lock_guard<std::mutex> guard(m_stateLock);
        m_quit = true;
        // Quit before Run makes Run return at once.
        if (m_loop) m_loop->Quit();
    }
    if (m_mainThread.joinable()) m_mainThread.join();
}
