/*
 * Runs the listener thread, which owns every listening socket. At start it detects the WAN
 * address, then waits on its stop event while commands queued from other threads (QueueCommand,
 * PostListenerCommand) run on it through ListenerApcProc. Those commands create, start, stop and
 * remove interface entries under the interfaces lock. Doing so opens or closes each address's
 * CListener and optional implicit-TLS listener, and posts status, new and deleted records to the
 * command queue. Interface values are loaded from and saved to a settings key named by the numeric
 * address, using the setting table's list of record members. WAN detection asks one or two HTTP
 * services for the address, and the result rewrites passive addresses.
 */
#include "core/ListenerThread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include "core/CommandQueue.h"
#include "core/Interfaces.h"
#include "core/Listener.h"
#include "core/ListenerTestHook.h"
#include "core/RegistryKey.h"
#include "core/Settings.h"
#include "platform/Log.h"
#include "net/BlockingSocket.h"
#include "net/Interfaces.h"
#include "net/WinsockBase.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/WorkQueue.h"

namespace {

// Set by the constructor and cleared by the destructor only while it still names that object.
// GetListenerThread, and through it every queued command, finds the thread here.
std::atomic<CListenerThread*> g_listenerThread{nullptr};

std::mutex g_wanLock;
CIPAddress g_wanAddress;  // guarded by g_wanLock

// Loaded afresh at each detection attempt, so a value set by the test hook applies to the next
// attempt.
std::atomic<int> g_wanTimeoutMs{kWANDetectionTimeoutMs};

// Network events of a listening socket: read, write, out-of-band, accept,
// connect, close and address-list change.
constexpr long kListenerEvents = 0x23F;
// Connections that arrive while the thread is busy wait in the system's
// queue; a full queue drops the next ones, whose clients only try again
// after a second or more (and longer each time). SOMAXCONN asks for as
// much as the system allows (net.core.somaxconn).
constexpr int kListenBacklog = SOMAXCONN;

// Texts of an interface key are read with at most 254 characters.
constexpr size_t kInterfaceTextCapacity = 255;
// "UserSpecifiedInterfaces" is read with at most 259 characters.
constexpr size_t kUserSpecifiedCapacity = kUserSpecifiedInterfacesReadLimit + 1;

// One detection exchange reads in pieces of at most 2047 bytes. A service
// that never stops sending is cut off here instead of filling memory.
constexpr size_t kWANReadPiece = 2047;
constexpr size_t kWANReplyLimit = 64 * 1024;

std::string SettingsKeyPath(const std::string& subkey) { return std::string(kSettingsPath) + "\\" + subkey; }

// Interface addresses name settings keys. Only numeric addresses are taken:
// any other text (a backslash above all) would name some other key, and
// removing the interface would delete that key.
bool IsNumericAddress(const std::string& text) { return CIPAddress::IsAddressText(text); }

// Strips spaces, tabs, CR and LF from both ends. For example, "  x \r\n" gives "x", and text made
// only of whitespace gives an empty string.
std::string TrimWhitespace(const std::string& text) {
    const char* const kSpace = " \t\r\n";
    size_t first = text.find_first_not_of(kSpace);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// "host" or "host:port" (port 80 when none is given).
bool SplitServiceHost(const std::string& setting, std::string& host, unsigned& port) {
    // "host" gives port 80, and "host:8080" gives host "host" with port 8080. A text with two or
    // more colons, such as numeric IPv6, is taken whole as the host. "host:", "host:0",
    // "host:99999" and "host:123456" all fail.
    host = setting;
    port = 80;
    size_t colon = setting.rfind(':');
    if (colon != std::string::npos && setting.find(':') == colon) {
        std::string digits = setting.substr(colon + 1);
        // Capping the port at five digits keeps stoul well within range before the 1..65535 check.
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        port = static_cast<unsigned>(std::stoul(digits));
        if (port == 0 || port > 65535) return false;
        host = setting.substr(0, colon);
    }
    return !host.empty();
}

std::string ReadServiceHost(int service) {
    CRegistryKey key;
    // Any service number other than 1 reads the second service's value and fallback.
    const char* name = service == 1 ? kWANServiceHost1Value : kWANServiceHost2Value;
    const char* fallback = service == 1 ? kDefaultWANServiceHost1 : kDefaultWANServiceHost2;
    // When the settings key cannot be opened, the built-in host is returned untrimmed.
    if (!key.Open(SettingsKeyPath("Settings"), CRegistryKey::kRead)) return fallback;
    return TrimWhitespace(key.ReadString(name, kInterfaceTextCapacity, fallback));
}

// The IPv4 address of a service host: a dotted address as it is, otherwise
// the first address the name resolves to.
bool ResolveServiceHost(const std::string& host, unsigned port, struct sockaddr_in& out) {
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts only a dotted IPv4 address; any other text goes to the resolver.
    if (::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1) return true;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    // A failed lookup returns before any result needs freeing. On success only the first IPv4
    // address returned is kept.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
    out.sin_addr = reinterpret_cast<const struct sockaddr_in*>(result->ai_addr)->sin_addr;
    ::freeaddrinfo(result);
    return true;
}

bool SendAllBytes(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE. A partial
        // send continues from where it stopped, an interrupted one is retried, and a return of 0
        // or an error fails the whole send.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Posts the entry's record with the given status to the command queue; the result of Post is not
// checked.
void PostInterfaceStatus(const CInterface& entry, int32_t status) {
    CInterfaceMsg message = entry.ToRecord();
    message.status = status;
    GetCommandQueue()->Post(message);
}

}  // namespace

void CListenerTestHook::SetWANDetectionTimeoutMs(int timeoutMs) { g_wanTimeoutMs.store(timeoutMs); }

CIPAddress GetWANAddress() {
    std::lock_guard<std::mutex> guard(g_wanLock);
    // Returns a copy, so the caller never holds the lock.
    return g_wanAddress;
}

void SetWANAddress(const CIPAddress& address) {
    std::lock_guard<std::mutex> guard(g_wanLock);
    g_wanAddress = address;
}

CListenerThread* GetListenerThread() { return g_listenerThread.load(); }

// ---------------------------------------------------------------------------
// The thread

CListenerThread::CListenerThread() { g_listenerThread.store(this); }

CListenerThread::~CListenerThread() {
    // Run uses the events; they must outlive the thread.
    ReleaseThread();
    // The compare-exchange clears the global only while it still points at this object, so a
    // thread object registered after it stays registered.
    CListenerThread* self = this;
    g_listenerThread.compare_exchange_strong(self, nullptr);
}

// A running thread is not created twice. The events are made once and reset on every Create, so a
// restart never sees the previous run's stop or start signal.
bool CListenerThread::Create(int priority) {
    if (IsRunning()) return false;
    if (!m_stopEvent) m_stopEvent = std::make_unique<CEvent>(false);
    if (!m_startedEvent) m_startedEvent = std::make_unique<CEvent>(false);
    m_stopEvent->Reset();
    m_startedEvent->Reset();
    return CThreadBase::Create(priority);
}

int CListenerThread::Finish() { return CThreadBase::Finish(); }

int CListenerThread::Run() {
    SetCurrentThreadName("Listener Thread");
    // CListener sockets belong to the listener thread's socket registry. This scope provides that
    // registry for the whole run, the wait and the final release included.
    CSocketRegistryScope registry;
    logctx::Push("Server");

    // The started event is set only after detection has finished, whether it found an address or
    // not. Each service attempt is bounded per connect, send and receive by g_wanTimeoutMs.
    if (GetSettings()->GetAutoDetectWAN()) {
        VLOG_SYSTEM("Server", "Attempting to detect WAN IP...");
        std::string address;
        if (DetectWANAddress(address)) {
            VLOG_SYSTEM("Server", "WAN IP detected as " << address);
            // Runs at the first wait, like every other command.
            QueueCommand(std::make_unique<CNewWANAddressMsg>(address, 0));
        } else {
            VLOG_WARN("Server", "Unable to detect WAN address. Please try again later.");
        }
        VLOG_SYSTEM("Server", "");
    }

    m_startedEvent->Set();

    // A true result means the stop event was seen. Any other result counts as a failure: the exit
    // code becomes -1 and every interface is shut down with its settings saved.
    if (WaitForEvents(*m_stopEvent, 0, kWaitInfinite)) {
        // The stop event is seen before queued work; commands sent before
        // the stop (saving the interfaces above all) still run.
        if (CWorkQueue* queue = CWorkQueue::Current()) queue->RunPending();
    } else {
        VLOG_ERROR("Server", "Unexpected error: Exiting Listener Thread");
        SetExitCode(-1);
        ShutdownAllInterfaces();
    }

    // Reached on both paths. It drops any listener still open, without posting status, while the
    // socket registry scope is still alive.
    ReleaseListeners();
    logctx::Remove();
    return Finish();
}

// A null message is refused. Otherwise the message is held in a shared_ptr so the queued closure
// can be copied, and it is moved out once when ListenerApcProc runs.
bool CListenerThread::QueueCommand(std::unique_ptr<CComMsg> message) {
    if (!message) return false;
    auto holder = std::make_shared<std::unique_ptr<CComMsg>>(std::move(message));
    return QueueApc([holder] { ListenerApcProc(std::move(*holder)); });
}

// Unlike CloseInterface this posts no status. The listening flag is cleared only for entries that
// still had a main listener.
void CListenerThread::ReleaseListeners() {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    for (size_t i = 0; i < interfaces->GetCount(); ++i) {
        CInterface* entry = interfaces->GetAt(i);
        entry->implicitListener.reset();
        if (entry->listener) {
            entry->listener.reset();
            entry->listening = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Commands

void ListenerApcProc(std::unique_ptr<CComMsg> message) {
    CListenerThread* thread = GetListenerThread();
    // A message that arrives while no listener thread is registered is dropped.
    if (!thread || !message) return;
    try {
        switch (message->GetKind()) {
        case CNewWANAddressMsg::kKind:
            thread->UpdateInterfacesWithNewWANIP(static_cast<const CNewWANAddressMsg&>(*message));
            break;
        case CAddInterfaceMsg::kKind:
            thread->ProcessAddInterfaceMsg(static_cast<const CInterfaceMsg&>(*message));
            break;
        case CRemoveInterfaceMsg::kKind:
            thread->ProcessRemoveInterfaceMsg(static_cast<const CInterfaceMsg&>(*message));
            break;
        case CListenerThreadMsg::kKind: {
            const auto& command = static_cast<const CListenerThreadMsg&>(*message);
            switch (command.command) {
            case CListenerThreadMsg::kStartInterface: thread->ProcessInitializeInterfaceMsg(command.parameter); break;
            case CListenerThreadMsg::kStartAllInterfaces: thread->InitializeInterfaces(); break;
            case CListenerThreadMsg::kStopInterface: thread->ProcessShutdownInterfaceMsg(command.parameter); break;
            case CListenerThreadMsg::kStopAllInterfaces: thread->ShutdownAllInterfaces(); break;
            // Deletes every entry, and any listener it owns, without posting a status or a deleted
            // record.
            case CListenerThreadMsg::kCleanup: GetInterfaces()->DeleteAll(); break;
            default: VLOG_ERROR("Server", "Unknown listener command " << command.command); break;
            }
            break;
        }
        default: VLOG_ERROR("Server", "Unknown listener message " << message->GetKind()); break;
        }
    } catch (const std::exception& e) {
        // Nothing may leave the command: it would end the thread's wait.
        VLOG_ERROR("Server", "Unexpected exception in a listener command: " << e.what());
    } catch (...) {
        VLOG_ERROR("Server", "Unexpected exception in a listener command");
    }
}

bool PostListenerCommand(std::unique_ptr<CComMsg> message, const char* failureText) {
    CListenerThread* thread = GetListenerThread();
    // Fails when no thread is registered or QueueCommand refuses the message. A failureText, when
    // given, replaces the default log line.
    if (thread && thread->QueueCommand(std::move(message))) return true;
    VLOG_ERROR("Server", (failureText ? failureText : "Unable to queue a command to the Listener thread"));
    return false;
}

// Wraps a numeric command and its parameter in a CListenerThreadMsg addressed to the currently
// registered thread.
bool PostListenerCommand(int32_t command, int32_t parameter, const char* failureText) {
    return PostListenerCommand(std::make_unique<CListenerThreadMsg>(command, parameter, GetListenerThread()),
                               failureText);
}

int CListenerThread::InitializeInterfaces() {
    try {
        // The host name is read into an 80-byte buffer and posted to the command queue before the
        // entries are rebuilt.
        char host[80] = {};
        if (!GetHostName(host, sizeof(host))) {
            VLOG_ERROR("Server", "Error: Unable to determine interfaces");
            return 0;
        }
        GetCommandQueue()->Post(CNewHostnameMsg(host));
        // Every existing entry is dropped, together with any open listener, before the list is
        // built again.
        GetInterfaces()->DeleteAll();

        std::vector<CIPAddress> addresses;
        // A non-empty m_planAddresses replaces discovery entirely: only those addresses are used,
        // and no user-specified ones are added.
        if (!m_planAddresses.empty()) {
            for (const std::string& address : m_planAddresses) addresses.emplace_back(address);
        } else {
            // IPv6 addresses are requested only when the DetectIPv6 setting is exactly 1.
            if (!DiscoverAllInterfaces(addresses, host, GetSettings()->GetDetectIPv6() == 1 ? 1 : 0)) {
                VLOG_ERROR("Server", "Error: Exception while searching for interfaces.");
                return 0;
            }
            if (auto added = ParseUserSpecifiedInterfaces(LoadUserSpecifiedInterfaces())) {
                for (const std::string& address : *added) addresses.emplace_back(address);
            }
        }

        // Each address gets its stored values, or the defaults, and goes through the same path as
        // an add command, so an address marked active starts listening here.
        for (const CIPAddress& address : addresses) {
            CAddInterfaceMsg record;
            record.address = address;
            LoadInterfaceSettings(record);
            ProcessAddInterfaceMsg(record);
        }
        return 1;
    } catch (...) {
        VLOG_ERROR("Server", "Error: Unexpected exception during InitializeInterfaces() method");
        return 0;
    }
}

void CListenerThread::ProcessAddInterfaceMsg(const CInterfaceMsg& record) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    const CIPAddress wan = GetWANAddress();
    // When the record's passive mode is 0 and a WAN address has been detected, the WAN address
    // replaces the record's passive address, for an existing entry and a new one alike.
    const CIPAddress passive = (record.passiveMode == 0 && wan.IsSet()) ? wan : record.passiveAddress;

    if (CInterface* entry = interfaces->Find(record.interfaceId)) {
        // The listening flag and the implicit port are captured before the shared values are
        // overwritten, because the branch below compares old with new.
        const bool wasListening = entry->listening != 0;
        const int32_t implicitPort = entry->implicitSSLPort;
        // Only the CInterfaceValues part is assigned; the entry's address, id, listeners and
        // counters stay.
        static_cast<CInterfaceValues&>(*entry) = record;
        entry->passiveAddress = passive;
        if (wasListening && !record.active) {
            // The stop clears the flag itself, and reports it only while set.
            ProcessShutdownInterfaceMsg(entry->interfaceId);
        } else {
            entry->listening = record.active;
            // A stopped interface that becomes active is started. One that is listening and stays
            // active reopens only its implicit-TLS socket, and only when that port changed. For
            // example, a change from 990 to 0 simply closes it, because OpenImplicitListener needs
            // a port in 1..65535.
            if (!wasListening && record.active) ProcessInitializeInterfaceMsg(entry->interfaceId);
            else if (wasListening && entry->listener && implicitPort != entry->implicitSSLPort)
                OpenImplicitListener(*entry);
        }
        return;
    }

    // A new entry needs a numeric address, because its text names the settings key the entry is
    // saved to and later deleted with.
    if (!IsNumericAddress(record.address.GetText())) {
        VLOG_ERROR("Server", "Unable to add interface " << record.address.GetText());
        return;
    }
    auto created = std::make_unique<CInterface>();
    CInterface* entry = created.get();
    entry->SetFromRecord(record);
    entry->passiveAddress = passive;
    interfaces->Append(std::move(created));
    // The new-interface record is posted before the start, so the start's status message is queued
    // after it.
    GetCommandQueue()->Post(CNewInterfaceMsg(entry->ToRecord()));
    if (record.active) ProcessInitializeInterfaceMsg(entry->interfaceId);
}

void CListenerThread::ProcessInitializeInterfaceMsg(int32_t interfaceId) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    CInterface* entry = interfaces->Find(interfaceId);
    if (!entry) {
        VLOG_ERROR("Server", "Error initializing interface: Unable to locate interface");
        return;
    }

    // Any listener the entry already had is replaced here.
    entry->listener = std::make_unique<CListener>(interfaceId);
    CListener& listener = *entry->listener;
    // A plan port of 0 or more overrides every interface's stored port. Port 0 lets the system
    // choose, which is why the bound port is the one logged below.
    const int32_t port = m_planPort >= 0 ? m_planPort : entry->listenPort;
    // Each later step runs only when the previous ones succeeded. The range check also keeps the
    // unsigned cast within 0..65535.
    bool ok = port >= 0 && port <= 65535;
    ok = ok && listener.CreateSocket(static_cast<unsigned>(port), entry->address.c_str());
    ok = ok && listener.EventSelect(kListenerEvents);
    if (ok) {
        unsigned long returned = 0;
        // The result of the address-list-change request is ignored, so it cannot fail the start.
        listener.IOCtl(SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &returned);
    }
    ok = ok && listener.Listen(kListenBacklog);

    if (ok) {
        entry->listening = 1;
        // The bound port, which is the one clients need when the system
        // chose it.
        VLOG_SYSTEM("Server", "Listening on " << entry->address << " port " << listener.GetBoundPort());
        // The listening status is posted after the implicit-TLS attempt, whatever that attempt's
        // outcome.
        OpenImplicitListener(*entry);
        PostInterfaceStatus(*entry, CInterfaceMsg::kListening);
    } else {
        VLOG_TRACE("Socket", "Listening on " << entry->address << " port " << port
                                             << " failed: " << platform::ErrorText(GetLastSocketError()));
        // The half-made listener is discarded, so the entry holds no socket after a failed start.
        entry->listener.reset();
        VLOG_ERROR("Server", "Unable to initialize interface " << entry->address);
        PostInterfaceStatus(*entry, CInterfaceMsg::kFailedToStart);
    }
}

void CListenerThread::OpenImplicitListener(CInterface& entry) {
    // The reset comes first, so a change of port closes the old socket before the new one opens.
    // An implicitSSLPort outside 1..65535 leaves no implicit socket at all.
    entry.implicitListener.reset();
    if (entry.implicitSSLPort <= 0 || entry.implicitSSLPort > 65535) return;
    // A failure here leaves the interface's own port serving: the implicit
    // port is an addition to it.
    entry.implicitListener = std::make_unique<CListener>(entry.interfaceId, true);
    CListener& listener = *entry.implicitListener;
    // A server told to let the system choose its port lets it choose this
    // one too.
    const int32_t port = m_planPort == 0 ? 0 : entry.implicitSSLPort;
    bool ok = listener.CreateSocket(static_cast<unsigned>(port), entry.address.c_str());
    ok = ok && listener.EventSelect(kListenerEvents);
    ok = ok && listener.Listen(kListenBacklog);
    if (!ok) {
        VLOG_ERROR("Server", "Unable to listen for implicit TLS on " << entry.address << " port "
                                                                     << entry.implicitSSLPort << ": "
                                                                     << platform::ErrorText(GetLastSocketError()));
        entry.implicitListener.reset();
        return;
    }
    // The listener still opens without TLS initialised; only a warning is logged.
    if (!CBlockingSocket::IsSSLInitialized())
        VLOG_WARN("Server", "Implicit TLS port " << entry.implicitSSLPort << " on " << entry.address
                                                 << " has no TLS certificate to offer yet");
    VLOG_SYSTEM("Server", "Listening for implicit TLS on " << entry.address << " port "
                                                           << listener.GetBoundPort());
}

void CListenerThread::CloseInterface(CInterface& entry) {
    if (entry.implicitListener) {
        // Writing is shut down and the socket closed before the object is dropped, the implicit
        // socket first and then the main one.
        entry.implicitListener->Shutdown(SHUT_WR);
        entry.implicitListener->Close();
        entry.implicitListener.reset();
    }
    if (entry.listener) {
        entry.listener->Shutdown(SHUT_WR);
        entry.listener->Close();
        entry.listener.reset();
    }
    // The stopped status is posted only while the flag is set, so closing an interface that is
    // already stopped posts nothing.
    if (entry.listening) {
        entry.listening = 0;
        PostInterfaceStatus(entry, CInterfaceMsg::kStopped);
    }
}

void CListenerThread::ProcessShutdownInterfaceMsg(int32_t interfaceId) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    CInterface* entry = interfaces->Find(interfaceId);
    if (!entry) {
        VLOG_ERROR("Server", "Error shutting down interface: Unable to locate interface");
        return;
    }
    CloseInterface(*entry);
}

void CListenerThread::ProcessRemoveInterfaceMsg(const CInterfaceMsg& record) {
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    CInterface* entry = interfaces->Find(record.interfaceId);
    if (!entry) return;
    // The deleted record is built and posted before the close, so it still carries the listening
    // flag as it was.
    GetCommandQueue()->Post(CInterfaceDeletedMsg(entry->ToRecord()));
    CloseInterface(*entry);
    // Copied because Erase destroys the entry.
    const std::string address = entry->address;
    interfaces->Erase(record.interfaceId);

    if (!IsNumericAddress(address)) return;
    CRegistryKey key;
    // Deletes the interface's whole settings key, which is named by its numeric address.
    if (key.Open(kSettingsPath)) key.DeleteTree(address);
}

int CListenerThread::ShutdownAllInterfaces() {
    // The list of user-specified addresses is saved first, while every entry is still present.
    SaveUserSpecifiedInterfaces();
    CInterfaces* interfaces = GetInterfaces();
    std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
    // Each pass removes the first entry, so the loop ends when GetAt(0) finds none.
    while (CInterface* entry = interfaces->GetAt(0)) {
        // The record and the saved settings are taken before the close, so both still reflect
        // whether the interface was listening; the stored active flag therefore records that
        // state.
        CInterfaceDeletedMsg deleted(entry->ToRecord());
        SaveInterfaceSettings(*entry);
        CloseInterface(*entry);
        interfaces->Erase(entry->interfaceId);
        GetCommandQueue()->Post(deleted);
    }
    return 1;
}

void CListenerThread::UpdateInterfacesWithNewWANIP(const CNewWANAddressMsg& message) {
    try {
        const CIPAddress wan(message.address);
        SetWANAddress(wan);

        CInterfaces* interfaces = GetInterfaces();
        {
            std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
            for (size_t i = 0; i < interfaces->GetCount(); ++i) {
                CInterface* entry = interfaces->GetAt(i);
                // Without force, only entries in passive mode 0 take the new address. With force
                // 1, every entry takes it and is switched to mode 0.
                if (message.force != 1 && entry->passiveMode != 0) continue;
                entry->passiveAddress = wan;
                entry->passiveMode = 0;
            }
        }

        // The interfaces lock is released before the settings lock is taken, so this path never
        // holds both at once. The server-wide passive values then follow the same force rule.
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        CSettings* settings = GetSettings();
        if (message.force != 1 && settings->GetPassiveMode() != 0) return;
        settings->SetPassiveMode(0);
        settings->SetPASVAddress(wan);
    } catch (...) {
        VLOG_ERROR("Server", "Error: Unexpected exception while updating Interfaces");
    }
}

// ---------------------------------------------------------------------------
// Settings store

namespace {

// The record's member of each value of an interface key, in table order
// (core/SettingsTable.inc).
using InterfaceField = std::variant<int32_t CInterfaceMsg::*, bool CInterfaceMsg::*, std::string CInterfaceMsg::*,
                                    CIPAddress CInterfaceMsg::*>;

const std::vector<InterfaceField>& InterfaceFields() {
    // Built once. InterfaceFieldOf indexes it by a row's position in
    // SettingsTable(SettingKey::Interface), so each entry here must sit at the same position as
    // its row.
    static const std::vector<InterfaceField> fields = {
#define VANTRELL_INTERFACE_SHARED_VALUE(Name, Field, ...) &CInterfaceMsg::Field,
#define VANTRELL_INTERFACE_OWN_VALUE(Name, Field, ...) &CInterfaceMsg::Field,
#include "core/SettingsTable.inc"
    };
    return fields;
}

const InterfaceField& InterfaceFieldOf(const CSettingInfo& info) {
    // Precondition: info is a row of the interface table. Its offset from the table start selects
    // the member, for example 3 for the fourth row.
    return InterfaceFields()[static_cast<size_t>(&info - SettingsTable(SettingKey::Interface).data())];
}

// The defaults of an interface key: the server-wide values as they are now,
// read together, and the defaults of the values only an interface key holds.
CInterfaceMsg InterfaceDefaults(CSettings* settings) {
    CInterfaceMsg defaults;
    static_cast<CInterfaceValues&>(defaults) = InterfaceDefaultValues(*settings);
#define VANTRELL_INTERFACE_OWN_VALUE(Name, Field, Type, Default, ...) defaults.Field = Default;
#include "core/SettingsTable.inc"
    return defaults;
}

// One value of an interface key; `value` holds its default.
void ReadInterfaceValue(CRegistryKey& key, const char* name, int32_t& value) {
    // The default passes through uint32_t and back, so a negative default such as -1 comes out as
    // -1 again.
    value = static_cast<int32_t>(key.ReadDword(name, static_cast<uint32_t>(value)));
}
void ReadInterfaceValue(CRegistryKey& key, const char* name, bool& value) {
    // Only a stored 1 reads as true; 0, 2 or any other number reads as false.
    value = key.ReadDword(name, value ? 1 : 0) == 1;
}
void ReadInterfaceValue(CRegistryKey& key, const char* name, std::string& value) {
    value = key.ReadString(name, kInterfaceTextCapacity, value);
}
void ReadInterfaceValue(CRegistryKey& key, const char* name, CIPAddress& value) {
    value = CIPAddress(key.ReadString(name, kInterfaceTextCapacity, value.GetText()));
}

}  // namespace

void CListenerThread::LoadInterfaceSettings(CInterfaceMsg& record) {
    CSettings* settings = GetSettings();
    const CInterfaceMsg defaults = InterfaceDefaults(settings);

    CRegistryKey key;
    if (IsNumericAddress(record.address.GetText())) key.Open(SettingsKeyPath(record.address.GetText()));
    for (const CSettingInfo* info : SettingsInLoadOrder(SettingKey::Interface)) {
        const InterfaceField& field = InterfaceFieldOf(*info);
        if (std::holds_alternative<CIPAddress CInterfaceMsg::*>(field)) {
            // The passive address, read last: with the server-wide passive
            // mode 0 and a detected WAN address the interface takes the WAN
            // address, which also becomes the server-wide passive address,
            // and its stored one is not read.
            const CIPAddress wan = GetWANAddress();
            // The settings lock covers only this check and the write of the server-wide passive
            // address. It is released at the end of this block, before any stored value is read.
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            if (settings->GetPassiveMode() == 0 && wan.IsSet()) {
                record.passiveAddress = wan;
                settings->SetPASVAddress(wan);
                continue;
            }
        }
        std::visit(
            [&](auto member) {
                // Each member first takes its default, and the read then passes that default as
                // the fallback for a value the key lacks.
                record.*member = defaults.*member;
                ReadInterfaceValue(key, info->name, record.*member);
            },
            field);
    }
}

void CListenerThread::SaveInterfaceSettings(const CInterface& entry) {
    if (!IsNumericAddress(entry.address)) return;
    CRegistryKey key;
    if (!key.Open(SettingsKeyPath(entry.address))) return;
    // The record carries the listening flag as "active" (InterfaceActive).
    const CInterfaceMsg record = entry.ToRecord();
    // Values are written in the save order of the interface table, each through the overload of
    // WriteSettingValue for its member's type.
    for (const CSettingInfo* info : SettingsInSaveOrder(SettingKey::Interface))
        std::visit([&](auto member) { WriteSettingValue(key, info->name, record.*member); }, InterfaceFieldOf(*info));
    key.Close();
}

void CListenerThread::SaveUserSpecifiedInterfaces() {
    // The addresses are collected under the interfaces lock and written after that lock is
    // released, so the settings write never holds it.
    std::vector<std::string> addresses;
    {
        CInterfaces* interfaces = GetInterfaces();
        std::lock_guard<std::recursive_mutex> guard(interfaces->Lock());
        for (size_t i = 0; i < interfaces->GetCount(); ++i) {
            const CInterface* entry = interfaces->GetAt(i);
            if (entry->userSpecified) addresses.push_back(entry->address);
        }
    }
    CRegistryKey key;
    if (!key.Open(SettingsKeyPath("Settings"))) return;
    key.WriteString("UserSpecifiedInterfaces", FormatUserSpecifiedInterfaces(addresses));
    key.Close();
}

std::string CListenerThread::LoadUserSpecifiedInterfaces() {
    CRegistryKey key;
    if (!key.Open(SettingsKeyPath("Settings"))) return std::string();
    // Returns empty when the settings key cannot be opened.
    return key.ReadString("UserSpecifiedInterfaces", kUserSpecifiedCapacity, "");
}

// ---------------------------------------------------------------------------
// WAN address detection

bool CListenerThread::ParseWANReply(int service, const std::string& reply, std::string& address) {
    std::string text;
    // Service 1 uses the text between "Address:" and "</body>". For example, "<body>Current IP
    // Address: a.b.c.d</body>" gives " a.b.c.d" before trimming.
    if (service == 1) {
        size_t start = reply.find("Address:");
        size_t end = reply.find("</body>");
        if (start == std::string::npos || end == std::string::npos) return false;
        // 8 is the length of "Address:". A "</body>" found before that point fails the check
        // below.
        start += 8;
        if (end < start) return false;
        text = reply.substr(start, end - start);
    } else if (service == 2) {
        // Service 2 uses the text between "<ip>" and the first "</ip>" after it; 4 is the length
        // of "<ip>".
        size_t start = reply.find("<ip>");
        if (start == std::string::npos) return false;
        start += 4;
        size_t end = reply.find("</ip>", start);
        if (end == std::string::npos) return false;
        text = reply.substr(start, end - start);
    } else {
        return false;
    }
    text = TrimWhitespace(text);
    // Only a trimmed IPv4 text is accepted, and `address` is left untouched on any failure.
    if (!CIPAddress::IsIPv4Text(text)) return false;
    address = text;
    return true;
}

bool CListenerThread::DetectWANAddress(int service, std::string& address) {
    if (service != 1 && service != 2) return false;
    const std::string setting = ReadServiceHost(service);
    std::string host;
    unsigned port = 80;
    // An empty setting, or one SplitServiceHost rejects, ends the attempt before any network call.
    if (setting.empty() || !SplitServiceHost(setting, host, port)) return false;

    struct sockaddr_in peer;
    if (!ResolveServiceHost(host, port, peer)) return false;

    platform::CUniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (socket.Get() < 0) return false;
    // Set before connecting: on Linux the send time-out also bounds connect.
    const int timeoutMs = g_wanTimeoutMs.load();
    struct timeval timeout;
    // The milliseconds are split into seconds and microseconds: 2500 gives 2 s and 500000 µs.
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    if (::setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        ::setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
        return false;
    if (::connect(socket.Get(), reinterpret_cast<const struct sockaddr*>(&peer), sizeof(peer)) != 0) return false;

    // The Host header carries the setting as written, including any port.
    const std::string request = service == 1
        ? "GET / HTTP/1.1\r\nHost: " + setting + "\r\nConnection: close\r\n\r\n"
        : "GET /xml/ HTTP/1.1\r\nHost: " + setting + "\r\nConnection: close\r\nAccept: */*\r\n\r\n";
    if (!SendAllBytes(socket.Get(), request)) return false;

    std::string reply;
    char buffer[2048];
    // The limit is checked before each read, so the reply can pass it by at most one piece: up to
    // 65535 + 2047 bytes.
    while (reply.size() < kWANReplyLimit) {
        ssize_t n = ::recv(socket.Get(), buffer, kWANReadPiece, 0);
        if (n < 0 && errno == EINTR) continue;
        // A receive time-out also ends the read, and whatever arrived by then is parsed.
        if (n <= 0) break;  // closed, failed or timed out
        reply.append(buffer, static_cast<size_t>(n));
    }
    socket.Reset();
    return ParseWANReply(service, reply, address);
}

bool CListenerThread::DetectWANAddress(std::string& address) {
    // The second service is asked only when the first gives no address.
    return DetectWANAddress(1, address) || DetectWANAddress(2, address);
}
