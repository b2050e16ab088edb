/*
 * Implements event-driven socket objects on Linux around a per-thread registry. Each CWinsockBase
 * takes a process-unique key in its creating thread's registry, which holds a map from key to
 * object, a table of keys and an epoll set. Once EventSelect chooses events, the object's
 * descriptor joins that edge-triggered set, tagged with its key. WaitForEvents runs on the calling
 * thread: it also watches a stop descriptor and the thread's work queue, lets CSocketDispatch turn
 * each epoll report into connect, accept, read, write or close events, and calls the object's On*
 * handlers. Only waits on the creating thread see an object's events. The registry is reference
 * counted by objects and running waits, and failures leave errno codes in a per-thread last-error
 * value.
 */
#include "net/WinsockBase.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Log.h"
#include "net/HashMap.h"
#include "net/WinsockBaseTestHook.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/Time.h"
#include "platform/WorkQueue.h"

// ---------------------------------------------------------------------------
// Per-thread state

namespace {

// The value GetLastSocketError returns; each thread has its own, and failing calls here store an
// errno code in it.
thread_local int t_lastSocketError = 0;

// Keys of socket registrations: process-wide, never reused, never 0.
std::atomic<SocketEventHandle> g_nextEventHandle{1};

// epoll tags of the two non-socket descriptors a wait watches. Socket keys
// count up from 1 and never get near these.
constexpr uint64_t kStopTag = ~0ull;
constexpr uint64_t kQueueTag = ~0ull - 1;

// Starting slot count of a registry's key table; AddHandle doubles it when full, so it grows 5,
// 10, 20 and so on.
constexpr int kInitialCapacity = 5;

// Event bit positions, for the per-event error codes.
enum {
    // Used only as indexes into CNetworkEvents::errors, so that each event type keeps its own
    // error code.
    FD_READ_BIT,
    FD_WRITE_BIT,
    FD_OOB_BIT,
    FD_ACCEPT_BIT,
    FD_CONNECT_BIT,
    FD_CLOSE_BIT,
    FD_QOS_BIT,
    FD_GROUP_QOS_BIT,
    FD_ROUTING_INTERFACE_CHANGE_BIT,
    FD_ADDRESS_LIST_CHANGE_BIT,
    // The count of the positions above (10); it sizes CNetworkEvents::errors.
    FD_MAX_EVENTS
};

// Maps a getaddrinfo or getnameinfo result code to an errno value for the last-error slot;
// EAI_SYSTEM passes errno through and falls back to EIO when errno is 0.
int ErrnoOfResolver(int rc) {
    switch (rc) {
    case EAI_SYSTEM: return errno ? errno : EIO;
    case EAI_MEMORY: return ENOMEM;
    case EAI_AGAIN: return EAGAIN;
    case EAI_FAMILY:
    case EAI_SOCKTYPE:
    case EAI_SERVICE:
    case EAI_BADFLAGS: return EINVAL;
    default: return EADDRNOTAVAIL;  // no such host or no address of that family
    }
}

// Zero-timeout poll, true only when the descriptor has input right now; RunWait uses it to check
// the stop handle's current state instead of relying on which epoll event came out first.
bool IsReadable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

// Reads the socket's pending error, which SO_ERROR also clears; returns getsockopt's own errno
// when that call fails.
int PendingSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// Sets or clears O_NONBLOCK and reports the previous state through wasOn; when the flag already
// has the wanted value the second fcntl is skipped. Returns false with errno set on failure.
bool SetNonBlocking(int fd, bool on, bool* wasOn = nullptr) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    if (wasOn) *wasOn = (flags & O_NONBLOCK) != 0;
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

// The registry of one thread. Lives in thread-local storage; its map and
// handle table exist while the reference count is positive.
struct CSocketRegistry {
    // Key to object. Dispatch consults it before each handler call, so an object that closed or
    // deleted itself gets no more calls.
    std::unique_ptr<CHashMap<CWinsockBase*, 5>> map;
    // Counts live socket objects plus running waits; Acquire allocates on reaching a positive
    // count and Release frees at zero.
    std::atomic<int> referenceCount{0};
    // Socket keys from slot 1 on; slot 0 holds the stop handle of the current wait, written by
    // RunWait.
    std::unique_ptr<uint64_t[]> handles;
    int handleCount = 1;  // slot 0 is the stop handle's
    int handleCapacity = kInitialCapacity;
    // The thread's wait set; -1 when creation failed, which makes Alive false and every wait fail
    // with EBADF.
    platform::CUniqueFd epoll;

    bool Alive() const { return map && handles && epoll.Get() >= 0; }

    // Doubles the table when full, copying only the used slots; e.g. count 5 at capacity 5 becomes
    // capacity 10 before the key goes into slot 5.
    void AddHandle(uint64_t handle) {
        if (handleCount == handleCapacity) {
            int capacity = handleCapacity * 2;
            auto grown = std::make_unique<uint64_t[]>(static_cast<size_t>(capacity));  // zeroed
            std::copy(handles.get(), handles.get() + handleCount, grown.get());
            handles = std::move(grown);
            handleCapacity = capacity;
        }
        handles[static_cast<size_t>(handleCount++)] = handle;
    }

    // Slot 0 belongs to the stop handle, which is no socket's key.
    void RemoveHandle(uint64_t handle) {
        // Unordered removal: the last key moves into the freed slot and its old slot is zeroed.
        // E.g. [stop, 7, 8, 9] minus 7 gives [stop, 9, 8] with count 3. An absent key or a freed
        // table changes nothing.
        if (!handles) return;
        for (int i = 1; i < handleCount; ++i) {
            if (handles[static_cast<size_t>(i)] == handle) {
                --handleCount;
                handles[static_cast<size_t>(i)] = handles[static_cast<size_t>(handleCount)];
                handles[static_cast<size_t>(handleCount)] = 0;
                return;
            }
        }
    }

    // Allocates only the pieces that are missing, so an epoll set that failed to open is tried
    // again on the next Acquire; a count still not positive after the increment allocates nothing.
    void Acquire() {
        if (referenceCount.fetch_add(1) + 1 <= 0) return;
        if (!map) map = std::make_unique<CHashMap<CWinsockBase*, 5>>();
        if (!handles) {
            handles = std::make_unique<uint64_t[]>(static_cast<size_t>(handleCapacity));
            handleCount = 1;
        }
        if (epoll.Get() < 0) {
            epoll = platform::CUniqueFd(::epoll_create1(EPOLL_CLOEXEC));
            if (epoll.Get() < 0) VLOG_ERROR("Socket", "Unable to create the socket wait set: " << platform::ErrorText(errno));
        }
    }

    // Frees the map, table and wait set only when the count falls to exactly zero; handleCapacity
    // is kept, so the next Acquire allocates at the last grown size.
    void Release() {
        if (referenceCount.fetch_sub(1) - 1 != 0) return;
        map.reset();
        handles.reset();
        handleCount = 1;
        epoll.Reset();
    }
};

namespace {
// One per thread; each object stores a pointer to the instance of the thread that constructed it.
thread_local CSocketRegistry t_registry;
}

int GetLastSocketError() { return t_lastSocketError; }
void SetLastSocketError(int error) { t_lastSocketError = error; }

void IgnoreBrokenPipeSignal() {
    // Cheap and idempotent; done again by every caller rather than once, so
    // that nothing that reset the disposition in between can leave it armed.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

// Sets SIGPIPE to be ignored process-wide, then takes a reference on the calling thread's
// registry; ReleaseSocketRegistry on the same thread drops it.
void AcquireSocketRegistry() {
    IgnoreBrokenPipeSignal();
    t_registry.Acquire();
}

void ReleaseSocketRegistry() { t_registry.Release(); }

// ---------------------------------------------------------------------------
// CWinsockBase

CWinsockBase::CWinsockBase() : m_registry(&t_registry) { AcquireSocketRegistry(); }

// Close must come first: it uses the map and wait set, which Release may free when this is the
// thread's last reference.
CWinsockBase::~CWinsockBase() {
    Close();
    m_registry->Release();
}

// The default handlers only record state in the object's flags; the error argument is ignored.
void CWinsockBase::OnConnect(int) {
    m_connected = 1;
    m_open = 1;
}

void CWinsockBase::OnAccept(int) {}

void CWinsockBase::OnClose(int) { m_open = 0; }

void CWinsockBase::OnReceive(int) { m_readReady = 1; }

void CWinsockBase::OnSend(int) { m_writeReady = 1; }

void CWinsockBase::OnAddressListChanged(int) {}

void CWinsockBase::OnRoutingInterfaceChanged(int) {}

// Gives the object a fresh key on every call, dropping any earlier key from the table first. Keys
// never repeat, so an event still queued for an old registration cannot be routed here. Relies on
// the map that the object's reference keeps allocated.
void CWinsockBase::Register() {
    CSocketRegistry& registry = *m_registry;
    if (m_event) {
        registry.RemoveHandle(m_event);
        m_event = 0;
    }
    m_event = g_nextEventHandle.fetch_add(1);
    registry.AddHandle(m_event);
    registry.map->Insert(m_event, this);
}

// Takes the descriptor out of the wait set and the key out of the table and the map. The map entry
// is removed only while it still points at this object. m_event stays set; Close clears it.
void CWinsockBase::Unregister() {
    if (!m_event) return;
    if (m_inEpoll && m_registry->epoll.Get() >= 0 && m_socket != kInvalidSocket) {
        ::epoll_ctl(m_registry->epoll.Get(), EPOLL_CTL_DEL, m_socket, nullptr);
    }
    m_inEpoll = false;
    m_selected = 0;
    if (m_registry->map) {
        CWinsockBase* owner = nullptr;
        if (m_registry->map->Lookup(m_event, owner) && owner == this) m_registry->map->Remove(m_event);
    }
    m_registry->RemoveHandle(m_event);
}

// Translates m_selected into epoll interest and returns 0 or an errno code; an empty mask removes
// the descriptor. E.g. FD_READ|FD_CLOSE gives EPOLLET|EPOLLIN|EPOLLRDHUP, and FD_CONNECT alone
// gives EPOLLET|EPOLLOUT.
int CWinsockBase::ApplySelection() {
    int epollFd = m_registry->epoll.Get();
    if (epollFd < 0) return EBADF;
    if (m_selected == 0) {
        if (m_inEpoll && ::epoll_ctl(epollFd, EPOLL_CTL_DEL, m_socket, nullptr) != 0) return errno;
        m_inEpoll = false;
        return 0;
    }
    // Edge-triggered: a state is reported when it arises, not for as long as
    // it lasts, which is what the handlers expect (one accept event per
    // arrival, one write event per writable phase).
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLET;
    if (m_selected & (FD_READ | FD_ACCEPT | FD_CLOSE)) ev.events |= EPOLLIN;
    if (m_selected & (FD_WRITE | FD_CONNECT)) ev.events |= EPOLLOUT;
    if (m_selected & FD_CLOSE) ev.events |= EPOLLRDHUP;
    ev.data.u64 = m_event;
    if (::epoll_ctl(epollFd, m_inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, m_socket, &ev) != 0) return errno;
    m_inEpoll = true;
    return 0;
}

// Re-adding the descriptor makes epoll look at its state afresh, so a state
// that still holds (another pending connection) is reported again.
void CWinsockBase::RearmSelection() {
    if (m_inEpoll) ApplySelection();
}

// Resolves the address twice: the first lookup picks the family, type and protocol of its first
// result, the second repeats it with AI_PASSIVE. It then creates the socket, sets SO_REUSEADDR and
// binds it. Returns 1, or 0 with the last error set.
int CWinsockBase::CreateSocket(unsigned port, const char* address) {
    // An object that holds a descriptor already is refused with EISCONN.
    if (m_socket != kInvalidSocket) {
        SetLastSocketError(EISCONN);
        return 0;
    }
    const std::string service = std::to_string(port);

    struct addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* first = nullptr;
    int rc = ::getaddrinfo(address, service.c_str(), &hints, &first);
    if (rc != 0) {
        SetLastSocketError(ErrnoOfResolver(rc));
        return 0;
    }

    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = first->ai_family;
    hints.ai_socktype = first->ai_socktype;
    hints.ai_protocol = first->ai_protocol;
    hints.ai_flags = AI_PASSIVE;
    ::freeaddrinfo(first);
    struct addrinfo* result = nullptr;
    rc = ::getaddrinfo(address, service.c_str(), &hints, &result);
    if (rc != 0) {
        SetLastSocketError(ErrnoOfResolver(rc));
        VLOG_TRACE("Socket", "2nd getaddrinfo failed");
        return 0;
    }
    // Frees the second lookup's list on every return from here on.
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo*)> resultGuard(result, ::freeaddrinfo);

    int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_CLOEXEC, result->ai_protocol);
    if (fd < 0) {
        SetLastSocketError(errno);
        VLOG_TRACE("Socket", "socket failed");
        return 0;
    }

    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        SetLastSocketError(errno);
        ::close(fd);
        return 0;
    }
    if (::bind(fd, result->ai_addr, result->ai_addrlen) != 0) {
        SetLastSocketError(errno);
        VLOG_TRACE("Socket", "bind failed");
        ::close(fd);
        return 0;
    }

    // Not established: Enumerate learns of a later connect from the TCP state. m_writeArmed starts
    // true so the first writable report becomes FD_WRITE.
    m_socket = fd;
    m_established = false;
    m_connectReported = false;
    m_closeReported = false;
    m_writeArmed = true;
    Register();
    // The socket stays blocking until EventSelect is given a nonzero mask.
    SetNonBlocking(fd, false);
    return 1;
}

// Refused with EISCONN once m_connected is set, as it is after Attach or OnConnect.
int CWinsockBase::Listen(int backlog) {
    if (m_connected) {
        SetLastSocketError(EISCONN);
        return 0;
    }
    if (::listen(m_socket, backlog) != 0) {
        SetLastSocketError(errno);
        return 0;
    }
    return 1;
}

// Retries on EINTR and keeps errno before RearmSelection can overwrite it. The rearm runs on
// success and failure alike, so under edge triggering a further pending connection is reported
// again.
int CWinsockBase::Accept(CWinsockBase& target) {
    int fd;
    do {
        fd = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    int error = errno;
    RearmSelection();
    if (fd < 0) {
        SetLastSocketError(error);
        return 0;
    }
    return target.Attach(fd);
}

// Takes over an already-connected descriptor after closing any current one. It is marked
// established with its connect already reported, so Enumerate derives no FD_CONNECT for it. A
// fresh key is registered, but the descriptor joins the wait set only through EventSelect.
int CWinsockBase::Attach(SocketHandle socket) {
    if (socket == kInvalidSocket) {
        SetLastSocketError(ENOTSOCK);
        return 0;
    }
    Close();
    m_socket = socket;
    m_established = true;
    m_connectReported = true;
    m_closeReported = false;
    m_writeArmed = true;
    m_madeNonBlocking = false;
    Register();
    m_connected = 1;
    m_open = 1;
    return 1;
}

// Gives up the descriptor without closing it, after taking it out of the wait set and the
// registry.
SocketHandle CWinsockBase::Detach() {
    Unregister();
    SocketHandle socket = m_socket;
    // The next owner works with blocking calls.
    if (socket != kInvalidSocket && m_madeNonBlocking) SetNonBlocking(socket, false);
    m_madeNonBlocking = false;
    m_socket = kInvalidSocket;
    m_connected = m_open = m_writeReady = m_readReady = 0;
    return socket;
}

// Unregisters, clears the key and closes the descriptor; calling it on an empty object only resets
// the flags.
void CWinsockBase::Close() {
    Unregister();
    m_event = 0;
    if (m_socket != kInvalidSocket) {
        ::close(m_socket);
        m_socket = kInvalidSocket;
    }
    m_madeNonBlocking = false;
    m_connected = m_open = m_writeReady = m_readReady = 0;
}

// A nonzero mask makes the socket non-blocking and records whether this object did so, which
// Detach later undoes. A mask of 0 only removes the descriptor from the wait set. On any failure
// the object is closed and 0 returned with the error.
int CWinsockBase::EventSelect(long mask) {
    int error = 0;
    if (m_socket == kInvalidSocket || !m_event) {
        error = ENOTSOCK;
    } else {
        bool wasNonBlocking = false;
        if (mask != 0 && !SetNonBlocking(m_socket, true, &wasNonBlocking)) {
            error = errno;
        } else {
            if (mask != 0 && !wasNonBlocking) m_madeNonBlocking = true;
            m_selected = mask & FD_ALL_EVENTS;
            // Re-armed so that the next writable report produces an FD_WRITE even if one was
            // delivered before.
            m_writeArmed = true;
            error = ApplySelection();
        }
    }
    if (error) {
        Close();
        SetLastSocketError(error);
        return 0;
    }
    return 1;
}

// FIONBIO reads an unsigned long from in; FIONREAD writes the readable byte count as an unsigned
// long, with negative counts clamped to 0. Change requests succeed with EWOULDBLOCK left as the
// last error, and other codes fail with EOPNOTSUPP.
int CWinsockBase::IOCtl(unsigned long code, const void* in, unsigned long inLength, void* out,
                        unsigned long outLength, unsigned long* returned) {
    if (returned) *returned = 0;
    if (m_socket == kInvalidSocket) {
        SetLastSocketError(ENOTSOCK);
        return 0;
    }
    switch (code) {
    case FIONBIO: {
        unsigned long value = 0;
        if (!in || inLength < sizeof(value)) {
            SetLastSocketError(EFAULT);
            return 0;
        }
        std::memcpy(&value, in, sizeof(value));
        if (!SetNonBlocking(m_socket, value != 0)) {
            SetLastSocketError(errno);
            return 0;
        }
        // Cleared by the caller's own request, so Detach no longer needs to restore blocking mode.
        if (value == 0) m_madeNonBlocking = false;
        return 1;
    }
    case FIONREAD: {
        int available = 0;
        if (!out || outLength < sizeof(unsigned long)) {
            SetLastSocketError(EFAULT);
            return 0;
        }
        if (::ioctl(m_socket, FIONREAD, &available) != 0) {
            SetLastSocketError(errno);
            return 0;
        }
        unsigned long value = static_cast<unsigned long>(std::max(available, 0));
        std::memcpy(out, &value, sizeof(value));
        if (returned) *returned = sizeof(value);
        return 1;
    }
    case SIO_ADDRESS_LIST_CHANGE:
    case SIO_ROUTING_INTERFACE_CHANGE:
        // Armed and pending, as a change request on a non-blocking socket is.
        SetLastSocketError(EWOULDBLOCK);
        return 1;
    default:
        SetLastSocketError(EOPNOTSUPP);
        return 0;
    }
}

// Requires m_open, which OnClose clears; otherwise fails with ENOTCONN.
int CWinsockBase::Shutdown(int how) {
    if (!m_open) {
        SetLastSocketError(ENOTCONN);
        return 0;
    }
    if (::shutdown(m_socket, how) != 0) {
        SetLastSocketError(errno);
        return 0;
    }
    return 1;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A would-block failure re-arms
// m_writeArmed, so the next writable report produces FD_WRITE.
int CWinsockBase::Send(const void* data, int length) {
    if (length < 0) {
        SetLastSocketError(EINVAL);
        return -1;
    }
    ssize_t sent;
    do {
        sent = ::send(m_socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) m_writeArmed = true;
        SetLastSocketError(error);
        return -1;
    }
    return static_cast<int>(sent);
}

// Converts the peer's address to numeric text; 128 bytes hold any numeric IPv4 or IPv6 form.
int CWinsockBase::GetPeerAddress(CIPAddress& address) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    if (::getpeername(m_socket, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0) {
        SetLastSocketError(errno);
        return 0;
    }
    char host[128];
    int rc = ::getnameinfo(reinterpret_cast<struct sockaddr*>(&peer), length, host, sizeof(host), nullptr, 0,
                           NI_NUMERICHOST);
    if (rc != 0) {
        SetLastSocketError(ErrnoOfResolver(rc));
        return 0;
    }
    return address.Set(host);
}

// ---------------------------------------------------------------------------
// The wait loop

struct CNetworkEvents {
    // The events found for one report, with errors indexed by the bit positions above.
    long events = 0;
    int errors[FD_MAX_EVENTS] = {};

    void Add(long event, int bit, int error) {
        events |= event;
        errors[bit] = error;
    }
};

// Turns what epoll reported for a socket into network events (and resets the
// object's one-shot states), then calls the handlers.
struct CSocketDispatch {
    // A listening socket yields at most FD_ACCEPT. A socket not yet established is judged by its
    // TCP state. An established one yields read, write and close. Returns false only when
    // getsockopt fails.
    static bool Enumerate(CWinsockBase& socket, uint32_t reported, CNetworkEvents& out) {
        const int fd = socket.m_socket;
        const long selected = socket.m_selected;

        int listening = 0;
        socklen_t length = sizeof(listening);
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) {
            SetLastSocketError(errno);
            return false;
        }
        if (listening) {
            if ((reported & EPOLLIN) && (selected & FD_ACCEPT)) out.Add(FD_ACCEPT, FD_ACCEPT_BIT, 0);
            return true;
        }

        // TCP_CLOSE with a pending error means a failed connect, reported once; TCP_CLOSE without
        // one means no connect was started, so nothing is reported. SYN_SENT or LISTEN is still
        // pending; any other state counts as established.
        if (!socket.m_established && !socket.m_connectReported &&
            (reported & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            struct tcp_info info;
            std::memset(&info, 0, sizeof(info));
            length = sizeof(info);
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
                SetLastSocketError(errno);
                return false;
            }
            if (info.tcpi_state == TCP_CLOSE) {
                // Either a connect that failed or a socket nobody connects.
                int error = PendingSocketError(fd);
                if (error) {
                    socket.m_connectReported = true;
                    if (selected & FD_CONNECT) out.Add(FD_CONNECT, FD_CONNECT_BIT, error);
                }
                return true;
            }
            if (info.tcpi_state != TCP_SYN_SENT && info.tcpi_state != TCP_LISTEN) {
                socket.m_established = true;
                socket.m_connectReported = true;
                if (selected & FD_CONNECT) out.Add(FD_CONNECT, FD_CONNECT_BIT, 0);
            }
        }
        if (!socket.m_established) return true;

        // A close is seen from RDHUP, HUP or ERR, or from a one-byte peek that returns 0 (end of
        // stream) or a hard error; MSG_PEEK leaves the data unread.
        bool closed = (reported & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        int closeError = (reported & EPOLLERR) ? PendingSocketError(fd) : 0;
        bool readable = false;
        if (reported & EPOLLIN) {
            char byte;
            ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                readable = true;
            } else if (n == 0) {
                closed = true;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                closed = true;
                if (!closeError) closeError = errno;
            }
        }

        if (readable && (selected & FD_READ)) out.Add(FD_READ, FD_READ_BIT, 0);
        // At most one FD_WRITE per armed phase, and none while the socket has an error pending.
        if ((reported & EPOLLOUT) && !closeError && socket.m_writeArmed && (selected & FD_WRITE)) {
            socket.m_writeArmed = false;
            out.Add(FD_WRITE, FD_WRITE_BIT, 0);
        }
        // At most one FD_CLOSE until Attach or CreateSocket resets m_closeReported.
        if (closed && !socket.m_closeReported && (selected & FD_CLOSE)) {
            socket.m_closeReported = true;
            out.Add(FD_CLOSE, FD_CLOSE_BIT, closeError);
        }
        return true;
    }

    // Calls handlers in the fixed order connect, accept, read, write, close. Before each call it
    // checks that the key still maps to the same object, and stops once it does not.
    static void Dispatch(CSocketRegistry& registry, SocketEventHandle key, CWinsockBase* owner,
                         const CNetworkEvents& events) {
        struct Step {
            long event;
            int bit;
            void (CWinsockBase::*handler)(int);
        };
        static const Step steps[] = {
            {FD_CONNECT, FD_CONNECT_BIT, &CWinsockBase::OnConnect},
            {FD_ACCEPT, FD_ACCEPT_BIT, &CWinsockBase::OnAccept},
            {FD_READ, FD_READ_BIT, &CWinsockBase::OnReceive},
            {FD_WRITE, FD_WRITE_BIT, &CWinsockBase::OnSend},
            {FD_CLOSE, FD_CLOSE_BIT, &CWinsockBase::OnClose},
        };
        for (const Step& step : steps) {
            if (!(events.events & step.event)) continue;
            // A handler may close or even delete its own object; stop then.
            CWinsockBase* current = nullptr;
            if (!registry.map || !registry.map->Lookup(key, current) || current != owner) return;
            (owner->*step.handler)(events.errors[step.bit]);
        }
    }
};

namespace {

// Adds a descriptor to the wait set for the length of one wait.
class CWaitWatch {
public:
    // A negative fd watches nothing and does not count as failed; the destructor removes only a
    // descriptor this watch added.
    CWaitWatch(int epollFd, int fd, uint64_t tag) : m_epollFd(epollFd) {
        if (fd < 0) return;
        struct epoll_event ev;
        std::memset(&ev, 0, sizeof(ev));
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0) {
            m_fd = fd;
        } else if (errno != EEXIST) {  // EEXIST: an enclosing wait watches it already
            m_failed = true;
            SetLastSocketError(errno);
        }
    }
    ~CWaitWatch() {
        if (m_fd >= 0) ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, m_fd, nullptr);
    }
    CWaitWatch(const CWaitWatch&) = delete;
    CWaitWatch& operator=(const CWaitWatch&) = delete;
    bool Failed() const { return m_failed; }

private:
    int m_epollFd;
    int m_fd = -1;
    bool m_failed = false;
};

// Takes one epoll event at a time against a monotonic deadline; a negative timeout waits without
// limit. Returns 1 when the stop handle is readable or a dispatched event is in mask, and 0 on
// timeout or error. E.g. timeout 500 ms with 200 ms spent on queue work leaves the next wait 300
// ms.
int RunWait(CSocketRegistry& registry, int stopHandle, long mask, int timeoutMs) {
    registry.handles[0] = static_cast<uint64_t>(static_cast<int64_t>(stopHandle));
    const int epollFd = registry.epoll.Get();
    CWorkQueue* queue = CWorkQueue::Current();
    CWaitWatch stopWatch(epollFd, stopHandle, kStopTag);
    CWaitWatch queueWatch(epollFd, queue ? queue->Fd() : -1, kQueueTag);
    if (stopWatch.Failed() || queueWatch.Failed()) return 0;

    const int64_t deadline = timeoutMs < 0 ? -1 : platform::MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - platform::MonotonicMs()));
        struct epoll_event ev;
        int n = ::epoll_wait(epollFd, &ev, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetLastSocketError(errno);
            return 0;
        }
        // A timeout returns 0 without changing the last error.
        if (n == 0) return 0;
        // The stop handle wins over everything else that is ready.
        if (stopHandle >= 0 && IsReadable(stopHandle)) return 1;
        if (ev.data.u64 == kStopTag) continue;  // reset again before we looked
        if (ev.data.u64 == kQueueTag) {
            if (queue) queue->RunPending();
            continue;
        }
        CWinsockBase* owner = nullptr;
        // A key no longer in the map ends the wait with ENOTSOCK.
        if (!registry.map || !registry.map->Lookup(ev.data.u64, owner)) {
            SetLastSocketError(ENOTSOCK);
            return 0;
        }
        CNetworkEvents events;
        if (!CSocketDispatch::Enumerate(*owner, ev.events, events)) return 0;
        CSocketDispatch::Dispatch(registry, ev.data.u64, owner, events);
        // Events outside mask still reach their handlers, but the wait goes on.
        if (events.events & mask) return 1;
    }
}

}  // namespace

// An exception thrown by a handler is logged and turned into a return of 0.
int WaitForEvents(int stopHandle, long mask, int timeoutMs) {
    // Our own reference keeps the registry alive even if a handler deletes
    // the thread's last socket object.
    CSocketRegistryScope scope;
    CSocketRegistry& registry = t_registry;
    if (!registry.Alive()) {
        SetLastSocketError(EBADF);
        return 0;
    }
    try {
        return RunWait(registry, stopHandle, mask, timeoutMs);
    } catch (const std::exception& e) {
        VLOG_ERROR("Socket", "Unexpected exception while dispatching socket events: " << e.what());
    } catch (...) {
        VLOG_ERROR("Socket", "Unexpected exception while dispatching socket events");
    }
    return 0;
}

// Waits on the event's descriptor as the stop handle.
int WaitForEvents(const CEvent& stop, long mask, int timeoutMs) { return WaitForEvents(stop.Fd(), mask, timeoutMs); }

// ---------------------------------------------------------------------------
// Test view

int CSocketRegistryTestHook::ReferenceCount() { return t_registry.referenceCount.load(); }
// True only when both the map and the key table are allocated.
bool CSocketRegistryTestHook::IsAllocated() { return t_registry.map != nullptr && t_registry.handles != nullptr; }
int CSocketRegistryTestHook::HandleCount() { return t_registry.handleCount; }
int CSocketRegistryTestHook::HandleCapacity() { return t_registry.handleCapacity; }

// Returns 0 for an index outside the current capacity or when the table is freed.
uint64_t CSocketRegistryTestHook::Slot(int index) {
    if (!t_registry.handles || index < 0 || index >= t_registry.handleCapacity) return 0;
    return t_registry.handles[static_cast<size_t>(index)];
}

CWinsockBase* CSocketRegistryTestHook::Owner(uint64_t key) {
    CWinsockBase* owner = nullptr;
    if (t_registry.map) t_registry.map->Lookup(key, owner);
    return owner;
}

// 0 while the map is freed.
size_t CSocketRegistryTestHook::MapSize() { return t_registry.map ? t_registry.map->Count() : 0; }
