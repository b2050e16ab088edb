#include "support/FtpTestServer.h"

#include <log4cxx/logmanager.h>
#include <log4cxx/ndc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "core/CommandQueue.h"
#include "core/UIThread.h"
#include "ftp/User.h"
#include "host/LogEvent.h"
#include "host/LogSetup.h"
#include "net/BlockingSocket.h"
#include "net/Certificate.h"
#include "platform/Time.h"

namespace {

std::mutex g_logLock;
std::vector<FtpTestLogLine> g_logLines;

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
    m_home = std::make_unique<CScopedEnv>("VANTRELL_HOME", m_sandbox.Path());
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd))) m_previousDirectory = cwd;

    {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logLines.clear();
    }
    m_sandbox.Write("log4j.xml", kLogConfiguration);
    logsetup::InitializeLogging(m_sandbox.Path(), &OnLogEvent, 60000);
    SetLogCallback([](std::unique_ptr<CLogInfoMsg> line) {
        std::lock_guard<std::mutex> guard(g_logLock);
        g_logLines.push_back({line->category, line->GetConnectionId(), line->text});
    });

    m_savedSettings = std::make_unique<CSettings>(*GetSettings());
    GetSettings()->SetWelcomeMsg(m_options.welcome);
    GetSettings()->SetGoodbyeMsg(m_options.goodbye);
    GetSettings()->SetDenyFXP(1);
    GetSettings()->SetDenyReservedPorts(1);
    GetSettings()->SetEnableNTAuthentication(0);
    GetSettings()->SetNTRootDirectory(m_sandbox.File("ntroot"));
    GetSettings()->SetAuthenticationDomain(".");

    InstallAccounts();

    if (m_options.tls) {
        const std::string certificate = m_sandbox.File("server.pem");
        if (!CreateSelfSignedCertificate(certificate.c_str(), nullptr, "", 2048, 2, "localhost", "", "",
                                         "Vantrell Test", "", "", "") ||
            !CBlockingSocket::InitializeSSL(certificate.c_str(), certificate.c_str(), "", nullptr))
            return;
    }

    m_loop = std::make_unique<CHeadlessMainLoop>([this](CComMsg& message) { OnMessage(message); });
    m_mainThread = std::thread([this] { m_loop->Run(); });
    GetCommandQueue()->Initialize(m_loop.get(), m_mainThread.get_id(), nullptr);

    const bool v6 = m_options.address.find(':') != std::string::npos;
    m_listenFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) return;
    int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof(*a);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*a);
    }
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(m_listenFd, 16) != 0)
        return;
    length = sizeof(storage);
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&storage), &length);
    m_port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    m_started = true;
}

CFtpTestServer::~CFtpTestServer() { Stop(); }

void CFtpTestServer::InstallAccounts() {
    const std::string ftp = FtpRoot();
    MakeFolder(ftp + "/pub/sub");
    MakeFolder(ftp + "/incoming");
    m_sandbox.Write("ftp/pub/readme.txt", "hello\n");

    ProfilesLock lock;
    CProfiles& profiles = CProfiles::GetInstance();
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
}

void CFtpTestServer::AddAccount(const UserProfile& profile) {
    ProfilesLock lock;
    CProfiles::GetInstance().AddProfile(profile);
}

bool CFtpTestServer::GetAccount(const std::string& name, UserProfile& profile) const {
    ProfilesLock lock;
    return CProfiles::GetInstance().GetProfile(name, profile);
}

void CFtpTestServer::AcceptLoop() {
    while (!m_stopAccepting.IsSet()) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_stopAccepting.Fd(), POLLIN, 0}};
        if (::poll(fds, 2, 200) <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ReapEnded();

        auto thread = std::make_unique<CUIThread>(
            [](CUIThread& owner) -> std::unique_ptr<IConnection> { return std::make_unique<CUser>(owner); });
        thread->SetSocket(fd);
        thread->SetConnectionId(m_nextConnectionId++);
        thread->SetInterfaceId(0);
        thread->SetLocalAddress(CIPAddress(m_options.address));
        thread->SetPassiveAddress(CIPAddress(m_options.passiveAddress));
        thread->SetRequiresSecureControl(m_options.requiresSecureControl);
        thread->SetRequiresSecureData(m_options.requiresSecureData);
        thread->SetDontUseExternalIPForLocal(m_options.dontUseExternalIPForLocal);
        if (!thread->Create() || thread->Resume() != 1) {
            ::close(fd);
            continue;
        }
        std::lock_guard<std::mutex> guard(m_threadsLock);
        m_threads.push_back(std::move(thread));
    }
}

void CFtpTestServer::ReapEnded() {
    std::lock_guard<std::mutex> guard(m_threadsLock);
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if (!(*it)->IsRunning() && (*it)->WaitForExit(0))
            it = m_threads.erase(it);
        else
            ++it;
    }
}

void CFtpTestServer::OnMessage(CComMsg& message) {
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
    std::lock_guard<std::mutex> guard(m_threadsLock);
    size_t live = 0;
    for (const auto& thread : m_threads)
        if (thread->IsRunning()) ++live;
    return live;
}

bool CFtpTestServer::WaitForNoConnections(int timeoutMs) const {
    return WaitFor([&] { return LiveConnections() == 0; }, std::chrono::milliseconds(timeoutMs));
}

void CFtpTestServer::Stop() {
    if (m_stopped) return;
    m_stopped = true;

    m_stopAccepting.Set();
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listenFd >= 0) ::close(m_listenFd);
    m_listenFd = -1;

    {
        std::lock_guard<std::mutex> guard(m_threadsLock);
        for (auto& thread : m_threads)
            if (thread->GetShutdownEvent()) thread->GetShutdownEvent()->Set();
        for (auto& thread : m_threads) thread->WaitForExit(15000);
        m_threads.clear();
    }

    if (m_loop) m_loop->Quit();
    if (m_mainThread.joinable()) m_mainThread.join();
    GetCommandQueue()->Initialize(nullptr, std::thread::id(), nullptr);
    m_loop.reset();

    if (m_options.tls) CBlockingSocket::ShutdownSSL();

    {
        ProfilesLock lock;
        CProfiles::GetInstance().ClearProfiles();
    }
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(0);
    tracker.SetFailedAttempLimit(0);
    tracker.SetTimeBeforeReset(0);
    tracker.SetBlockTime(0);
    tracker.RemoveRecord(CIPAddress(m_options.address));
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        CIPBlockList::GetInstance().Clear();
    }
    if (m_savedSettings) *GetSettings() = *m_savedSettings;

    SetLogCallback(nullptr);
    logsetup::ShutdownLogging();
    log4cxx::NDC::remove();
    log4cxx::LogManager::resetConfiguration();
    // Logging made the sandbox the current directory; it is about to go.
    if (!m_previousDirectory.empty() && ::chdir(m_previousDirectory.c_str()) != 0) m_previousDirectory.clear();
    m_home.reset();
}
