#include "transfer/DataConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "core/ComMsg.h"
#include "core/CommandQueue.h"
#include "core/Settings.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Time.h"
#include "transfer/Compressor.h"
#include "transfer/FileWrapper.h"
#include "transfer/TransferRecord.h"
#include "transfer/SendFile.h"

namespace {

// Read for downloads (others may keep reading and writing the file), write
// without sharing for uploads, which either keep the content (REST, APPE) or
// start the file afresh.
constexpr uint32_t kDownloadFlags = FILE_ACCESS_READ | FILE_SHARE_READWRITE | FILE_SEQUENTIAL;
constexpr uint32_t kUploadKeepFlags = FILE_ACCESS_WRITE | 0x10 | FILE_CREATE | FILE_NO_TRUNCATE;
constexpr uint32_t kUploadNewFlags = FILE_ACCESS_WRITE | 0x10 | FILE_CREATE;

// The block a download reads from its file and sends, or an upload receives
// and writes, at a time: the buffer setting. Each block is one send (one
// SSL_write through TLS) and one receive at most, and waits only when the
// socket cannot take or give more.
size_t BlockSize(int32_t setting) {
    return static_cast<size_t>(setting > 0 ? setting : CDataConnection::kDefaultBufferSize);
}

// A download encrypted by us reads and sends at least this much at a time,
// whatever the buffer setting: each block costs a file read, the cork around
// its records and a look at the control connection, which a 64 KiB block
// pays sixteen thousand times a GiB. The records themselves stay full-sized
// (16 KiB) either way.
constexpr size_t kMinTlsDownloadBlock = 256 * 1024;

// The pipe a plain upload is spliced through, socket -> pipe -> file: the
// kernel moves the received pages into the pipe and copies them once, into
// the file, instead of twice through a buffer of ours. Not valid (Ok false)
// when no pipe could be made: the upload then receives into its buffer.
class CUploadPipe {
public:
    static constexpr int kCapacity = 256 * 1024;
    CUploadPipe() {
        if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
            return;
        }
        ::fcntl(m_fds[1], F_SETPIPE_SZ, kCapacity);  // a smaller pipe only means more calls
        const int size = ::fcntl(m_fds[1], F_GETPIPE_SZ);
        m_capacity = size > 0 ? size : 4096;
    }
    ~CUploadPipe() {
        if (m_fds[0] >= 0) ::close(m_fds[0]);
        if (m_fds[1] >= 0) ::close(m_fds[1]);
    }
    CUploadPipe(const CUploadPipe&) = delete;
    CUploadPipe& operator=(const CUploadPipe&) = delete;
    bool Ok() const { return m_fds[0] >= 0; }
    int ReadEnd() const { return m_fds[0]; }
    int WriteEnd() const { return m_fds[1]; }
    int Capacity() const { return m_capacity; }

private:
    int m_fds[2];
    int m_capacity = 0;
};

// Closes a transfer's file; a failure is logged but changes nothing about
// the transfer. `what` is "downloaded" or "uploaded".
void CloseTransferFile(CFileWrapper& file, const char* what) {
    if (!file.Close())
        VLOG_ERROR("User", "Unable to close " << what << " file: "
                                              << platform::ErrorText(static_cast<int>(file.GetLastError())));
}

// Puts the socket into non-blocking mode for the life of the object, so that
// the kernel transmit path waits in poll, where the shutdown event is seen.
class CNonBlockingScope {
public:
    explicit CNonBlockingScope(int fd) : m_fd(fd), m_flags(::fcntl(fd, F_GETFL)) {
        if (m_flags >= 0) ::fcntl(m_fd, F_SETFL, m_flags | O_NONBLOCK);
    }
    ~CNonBlockingScope() {
        if (m_flags >= 0) ::fcntl(m_fd, F_SETFL, m_flags);
    }
    CNonBlockingScope(const CNonBlockingScope&) = delete;
    CNonBlockingScope& operator=(const CNonBlockingScope&) = delete;

private:
    int m_fd;
    int m_flags;
};

}  // namespace

CDataConnection::CDataConnection() : CBlockingSocket(false) {
    SetSessionTickets(0);
    SetKernelTls(true);
}

CDataConnection::~CDataConnection() = default;

void CDataConnection::SetTickClock(std::function<int64_t()> clock) { m_tickClock = std::move(clock); }

void CDataConnection::SetWallClock(std::function<int64_t()> clock) { m_wallClock = std::move(clock); }

int64_t CDataConnection::TickMs() const { return m_tickClock ? m_tickClock() : platform::MonotonicMs(); }

const CEvent& CDataConnection::ShutdownEvent() const {
    const CEvent* event = m_owner ? m_owner->GetShutdownEvent() : nullptr;
    return event ? *event : m_neverSet;
}

IWaitWatch* CDataConnection::WaitWatch() const { return m_owner ? m_owner->GetWaitWatch() : nullptr; }

bool CDataConnection::AbortRequested(bool pollControl) const {
    IWaitWatch* watch = WaitWatch();
    if (!watch) return false;
    bool readable = false;
    if (const int fd = pollControl ? watch->WatchedFd() : -1; fd >= 0) {
        pollfd control = {fd, POLLIN, 0};
        readable = ::poll(&control, 1, 0) > 0;
    }
    return watch->Interrupts(readable);
}

void CDataConnection::Post(const CComMsg& message) const { GetCommandQueue()->Post(message); }

namespace {

// Points the connection's rooted file at `path` for the life of the object.
class CRootedFileScope {
public:
    CRootedFileScope(const platform::CRootedPath*& slot, const platform::CRootedPath& path) : m_slot(slot) {
        m_slot = &path;
    }
    ~CRootedFileScope() { m_slot = nullptr; }
    CRootedFileScope(const CRootedFileScope&) = delete;
    CRootedFileScope& operator=(const CRootedFileScope&) = delete;

private:
    const platform::CRootedPath*& m_slot;
};

}  // namespace

bool CDataConnection::OpenTransferFile(CFileWrapper& file, const char* path, uint32_t flags) const {
    return m_rootedFile ? file.Open(*m_rootedFile, flags) != 0 : file.Open(path, flags) != 0;
}

int CDataConnection::SendFile(const platform::CRootedPath& path, uint64_t offset) {
    CRootedFileScope scope(m_rootedFile, path);
    return SendFile(path.Full().c_str(), offset);
}

int CDataConnection::SendFileEx(const platform::CRootedPath& path, uint64_t offset) {
    CRootedFileScope scope(m_rootedFile, path);
    return SendFileEx(path.Full().c_str(), offset);
}

int CDataConnection::StoreFile(const platform::CRootedPath& path, uint64_t offset) {
    CRootedFileScope scope(m_rootedFile, path);
    return StoreFile(path.Full().c_str(), offset);
}

int CDataConnection::AppendFile(const platform::CRootedPath& path) {
    CRootedFileScope scope(m_rootedFile, path);
    return AppendFile(path.Full().c_str());
}

int CDataConnection::GetAppendOffset(const platform::CRootedPath& path, uint64_t& offset) {
    offset = 0;
    platform::CRootedEntry entry;
    struct stat st;
    if (entry.Resolve(path, true) && entry.Stat(st)) {
        offset = static_cast<uint64_t>(st.st_size);
        return 1;
    }
    const int error = errno;
    if (error == ENOENT) return 1;
    VLOG_ERROR("User", platform::ErrorText(error));
    return 0;
}

bool CDataConnection::OpenDownload(const platform::CRootedPath& path, COpenedDownload& file) {
    file.fd.Reset();
    if (path.root.empty()) {
        errno = ENOENT;
        return false;
    }
    // The last name is not followed: a link there is left to the path-based
    // way, which reads it and walks its target beneath the root.
    platform::CRootedEntry entry;
    if (!entry.Resolve(path, false)) return false;
    // O_NONBLOCK only keeps the open of a pipe from waiting for a writer; a
    // regular file reads as ever with it.
    platform::CUniqueFd fd(entry.Open(O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) return false;
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    file.fd = std::move(fd);
    file.size = static_cast<uint64_t>(st.st_size);
    file.path = path.Full();
    return true;
}

int CDataConnection::SendFile(COpenedDownload& file, uint64_t offset) { return SendFileImpl(nullptr, &file, offset); }

int CDataConnection::SendFileEx(COpenedDownload& file, uint64_t offset) {
    return KernelPathUsable() ? SendFileExImpl(nullptr, &file, offset) : SendFileImpl(nullptr, &file, offset);
}

bool CDataConnection::TakeDownloadFile(CFileWrapper& file, const char* path, COpenedDownload* opened,
                                       CTransferRecord& record) const {
    const bool taken = opened ? file.AdoptExamined(opened->fd.Release(), kDownloadFlags) != 0
                              : OpenTransferFile(file, path, kDownloadFlags);
    if (!taken) record.OpenFailed(file.GetLastError());
    return taken;
}

int CDataConnection::SendFile(const char* path, uint64_t offset) { return SendFileImpl(path, nullptr, offset); }

int CDataConnection::SendFileImpl(const char* path, COpenedDownload* opened, uint64_t offset) {
    m_lastEnd = TransferEnd::Complete;
    if (!m_owner || (!path && !opened)) {
        VLOG_ERROR("User", "SendFile called without an owner or a path");
        m_lastEnd = TransferEnd::OpenFailed;
        return 0;
    }
    CTransferRecord record(*this, CTransferRecord::Kind::Download, offset);
    const CEvent& shutdown = ShutdownEvent();
    IWaitWatch* watch = WaitWatch();

    try {
        const bool compressed = m_owner->GetTransferMode() == kTransferModeZ;
        size_t block = BlockSize(GetSettings()->GetSndBuffers());
        if (GetUseSSL() && !compressed) block = std::max(block, kMinTlsDownloadBlock);
        std::vector<char> buffer(block);
        CFileWrapper file;
        if (!TakeDownloadFile(file, path, opened, record)) return record.Result();
        record.Opened();
        const int level = m_owner->GetCompressionLevel();
        DeflateStream compressor;
        std::vector<unsigned char> output;
        if (compressed) output.reserve(DeflateStream::OutputBound(buffer.size()));

        try {
            const uint64_t size = opened ? opened->size : file.GetSize();
            if (offset > size)
                throw CTransferFailure("No more bytes available from file - Ending transfer", TransferEnd::FileError);
            const uint64_t remaining = size - offset;
            // A file just opened is at its first byte.
            if (offset != 0 &&
                file.Seek(static_cast<int64_t>(offset), SeekOrigin::Begin) == CFileWrapper::kSeekFailed)
                throw CFileWrapperException(file.GetLastError());
            record.Begin(opened ? opened->path.c_str() : path, offset, size);

            uint64_t moved = 0;
            while (moved < remaining) {
                // Never past the size announced: a file that grows
                // meanwhile is sent as it was when the transfer began.
                size_t want = static_cast<size_t>(record.StepLimit(std::min<uint64_t>(buffer.size(), remaining - moved)));
                size_t got = file.Read(buffer.data(), want);
                if (got == 0)
                    throw CTransferFailure("No more bytes available from file - Ending transfer", TransferEnd::FileError);
                const void* data = buffer.data();
                size_t length = got;
                if (compressed) {
                    output.resize(DeflateStream::OutputBound(got));
                    if (compressor.Compress(buffer.data(), got, output, level, false) < 0)
                        throw CTransferFailure("Unable to start compression stream", TransferEnd::CompressionError);
                    data = output.data();
                    length = output.size();
                }
                if (!SendAll(data, static_cast<int>(length), shutdown, watch)) {
                    record.ThrowIfStopped();
                    throw CBlockingSocketException(GetLastError());
                }
                moved += got;
                record.Moved(got);
                record.Pace(length);
                // A client that reads as fast as we send never makes the
                // send wait, where its control connection is watched.
                record.ThrowIfAborted();
                record.Tick();
            }
            if (compressed) {
                output.resize(DeflateStream::OutputBound(0));
                if (compressor.Compress(nullptr, 0, output, level, true) < 0 ||
                    !SendAll(output.data(), static_cast<int>(output.size()), shutdown, watch)) {
                    record.ThrowIfAborted();
                    throw CTransferFailure("Unable to close compression stream", TransferEnd::CompressionError);
                }
            }
            record.Complete();
        } catch (const CBaseException& e) {
            record.Fail(e);
        }
        CloseTransferFile(file, "downloaded");
    } catch (const std::exception& e) {
        // Only allocation can get here (a buffer setting too large to honour).
        record.Unexpected(e, "SendFile");
    }
    return record.Result();
}

uint64_t CDataConnection::NextTransmitChunk(uint64_t last, std::chrono::steady_clock::duration took) {
    if (took < std::chrono::milliseconds(50)) return std::min(last * 2, kMaxTransmitChunk);
    if (took > std::chrono::milliseconds(250)) return std::max(last / 2, kTransmitChunk);
    return last;
}

// The kernel path cannot compress, and it encrypts only where the kernel
// holds the connection's TLS keys (kernel TLS): anywhere else what it sent
// would be garbage to this client.
bool CDataConnection::KernelPathUsable() const {
    return !(m_owner && (m_owner->GetTransferMode() == kTransferModeZ || (GetUseSSL() && !KernelTlsSend())));
}

int CDataConnection::SendFileEx(const char* path, uint64_t offset) {
    return KernelPathUsable() ? SendFileExImpl(path, nullptr, offset) : SendFile(path, offset);
}

int CDataConnection::SendFileExImpl(const char* path, COpenedDownload* opened, uint64_t offset) {
    m_lastEnd = TransferEnd::Complete;
    if (!m_owner || (!path && !opened)) {
        VLOG_ERROR("User", "SendFileEx called without an owner or a path");
        m_lastEnd = TransferEnd::OpenFailed;
        return 0;
    }
    CTransferRecord record(*this, CTransferRecord::Kind::KernelDownload, offset);
    const CEvent& shutdown = ShutdownEvent();
    IWaitWatch* watch = WaitWatch();
    uint64_t chunk = kTransmitChunk;

    CFileWrapper file;
    if (!TakeDownloadFile(file, path, opened, record)) return record.Result();
    record.Opened();
    try {
        // A file just opened is at its first byte.
        if (offset != 0 && file.Seek(static_cast<int64_t>(offset), SeekOrigin::Begin) == CFileWrapper::kSeekFailed)
            throw CFileWrapperException(file.GetLastError());
        const uint64_t size = opened ? opened->size : file.GetSize();
        if (offset < size) {
            const uint64_t left = size - offset;
            chunk = record.StepLimit(left <= kSingleTransmitChunk ? left : kTransmitChunk);
        }
        record.Begin(opened ? opened->path.c_str() : path, offset, size);
        m_owner->Touch();

        CNonBlockingScope nonBlocking(GetSocket());
        for (;;) {
            const uint64_t position = record.Position();
            if (position >= size) {
                record.Complete();
                CloseTransferFile(file, "downloaded");
                break;
            }
            int error = 0;
            uint64_t sent = 0;
            const auto chunkStarted = std::chrono::steady_clock::now();
            if (!SendFileToSocket(GetSocket(), file.GetFd(), chunk, &shutdown, error, &sent,
                                  kTransmitChunkLimitMs, watch)) {
                if (error == ECANCELED) {
                    record.ThrowIfStopped();
                    throw CTransferFailure("File Transfer cancelled", TransferEnd::Cancelled);
                }
                throw CTransferFailure("VantrellTransmitFile failed",
                                       error == ENODATA ? TransferEnd::FileError : TransferEnd::ConnectionLost, error);
            }
            // A slow client may have taken only part of the chunk in the
            // time allowed; the rest goes in the next one.
            record.Moved(sent);
            record.Pace(sent);
            // A client that reads as fast as the kernel sends never makes
            // the chunk wait, where its control connection is watched.
            record.ThrowIfAborted();
            // sendfile has advanced the file's position by what it sent, so
            // the next chunk starts at record.Position() without a seek.
            // (The control connection was looked at just above.)
            if (record.Tick()) record.ThrowIfStopped(false);
            chunk = sent < chunk ? kTransmitChunk
                                 : NextTransmitChunk(chunk, std::chrono::steady_clock::now() - chunkStarted);
            chunk = record.StepLimit(chunk);
            if (size - record.Position() < chunk) chunk = size - record.Position();
        }
    } catch (const CBaseException& e) {
        record.Fail(e);
    } catch (const std::exception& e) {
        record.Unexpected(e, "SendFileEx");
    }
    return record.Result();
}

int CDataConnection::StoreFile(const char* path, uint64_t offset) { return StoreFileImpl(path, offset, false); }

int CDataConnection::AppendFile(const char* path) { return StoreFileImpl(path, 0, true); }

int CDataConnection::GetAppendOffset(const char* path, uint64_t& offset) {
    offset = 0;
    struct stat st;
    if (path && ::stat(path, &st) == 0) {
        offset = static_cast<uint64_t>(st.st_size);
        return 1;
    }
    int error = path ? errno : EINVAL;
    if (error == ENOENT) return 1;
    VLOG_ERROR("User", platform::ErrorText(error));
    return 0;
}

int CDataConnection::StoreFileImpl(const char* path, uint64_t offset, bool append) {
    m_lastEnd = TransferEnd::Complete;
    if (!m_owner || !path) {
        VLOG_ERROR("User", "StoreFile called without an owner or a path");
        m_lastEnd = TransferEnd::OpenFailed;
        return 0;
    }
    CTransferRecord record(*this, CTransferRecord::Kind::Upload, offset);
    const CEvent& shutdown = ShutdownEvent();

    try {
        std::vector<char> buffer(BlockSize(GetSettings()->GetRcvBuffers()));
        CFileWrapper file;
        if (!OpenTransferFile(file, path, (offset != 0 || append) ? kUploadKeepFlags : kUploadNewFlags)) {
            record.OpenFailed(file.GetLastError());
            return record.Result();
        }
        if (append && !ReadAppendOffset(file, offset)) {
            record.Fail(TransferEnd::SizeUnknown);
            return record.Result();
        }
        record.Opened();
        record.Begin(path, offset, offset);
        try {
            if (offset != 0) file.SetLength(offset);
            // Under MODE Z the client sends a zlib stream of the file.
            const bool compressed = m_owner->GetTransferMode() == kTransferModeZ;
            InflateStream inflater;
            std::vector<unsigned char> plain;
            const int waitMs = ReceiveTimeoutMs();
            // Every receive takes what has arrived without waiting; only
            // when nothing has does the upload wait, watching the stop
            // (an ended connection, the server stopping) and the client's
            // ABOR, so that a client that stops sending cannot keep them
            // waiting for the receive time-out. A client that keeps the
            // socket full costs one receive and one write per block.
            CNonBlockingScope nonBlocking(GetSocket());
            // A plain upload that is stored as it arrives is spliced into the
            // file; TLS and MODE Z need the bytes in a buffer of ours.
            std::optional<CUploadPipe> pipe;
            if (!compressed && !GetUseSSL()) pipe.emplace();
            bool splicing = pipe && pipe->Ok();
            bool splicedAny = false;
            for (;;) {
                int received = splicing ? ReceiveIntoPipe(pipe->WriteEnd(), pipe->Capacity())
                                        : Receive(buffer.data(), static_cast<int>(buffer.size()));
                if (received == 0) break;
                if (received < 0) {
                    int error = GetLastError();
                    if (splicing && !splicedAny && (error == EINVAL || error == ENOSYS)) {
                        splicing = false;  // a socket or kernel that cannot splice: receive instead
                        continue;
                    }
                    if (error == EAGAIN || error == EWOULDBLOCK) {
                        const int ready = WaitReadable(shutdown, waitMs);
                        // The wait has just looked at the control connection.
                        record.ThrowIfStopped(false);
                        if (ready == 0) throw CBlockingSocketException(ETIMEDOUT);
                        continue;
                    }
                    // A TLS client that just closes its socket without
                    // the closing alert ends its upload like a plain one.
                    // A reset is never an orderly end: the rest of the
                    // upload may have been thrown away with it.
                    if (GetUseSSL() && error != ECONNRESET && PeerClosedStream()) break;
                    throw CBlockingSocketException(error);
                }
                if (compressed) {
                    if (inflater.Decompress(buffer.data(), static_cast<size_t>(received), plain) < 0)
                        throw CTransferFailure("Invalid compressed data received", TransferEnd::CompressionError);
                    file.Write(plain.data(), plain.size());
                    record.Moved(plain.size());
                } else if (splicing) {
                    splicedAny = true;
                    file.WriteFromPipe(pipe->ReadEnd(), static_cast<size_t>(received));
                    record.Moved(static_cast<uint64_t>(received));
                } else {
                    file.Write(buffer.data(), static_cast<size_t>(received));
                    record.Moved(static_cast<uint64_t>(received));
                }
                record.Pace(static_cast<uint64_t>(received));
                if (record.Tick()) record.ThrowIfStopped();
            }
            if (compressed && !inflater.Finished())
                throw CTransferFailure("Compressed data ended before the end of its stream",
                                       TransferEnd::CompressionError);
            record.Complete();
        } catch (const CBaseException& e) {
            record.Fail(e);
        }
        CloseTransferFile(file, "uploaded");
    } catch (const std::exception& e) {
        record.Unexpected(e, "StoreFile");
    }
    return record.Result();
}

int CDataConnection::ReceiveTimeoutMs() const {
    timeval limit{};
    socklen_t length = sizeof(limit);
    if (::getsockopt(GetSocket(), SOL_SOCKET, SO_RCVTIMEO, &limit, &length) != 0) return -1;
    const int64_t ms = static_cast<int64_t>(limit.tv_sec) * 1000 + limit.tv_usec / 1000;
    return ms > 0 ? static_cast<int>(std::min<int64_t>(ms, INT32_MAX)) : -1;
}

int CDataConnection::WaitReadable(const CEvent& shutdown, int timeoutMs) const {
    IWaitWatch* watch = WaitWatch();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs >= 0) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            left = static_cast<int>(std::max<int64_t>(rest.count(), 0));
        }
        pollfd waits[3] = {{GetSocket(), POLLIN, 0}, {shutdown.Fd(), POLLIN, 0},
                           {watch ? watch->WatchedFd() : -1, POLLIN, 0}};
        const int ready = ::poll(waits, 3, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready < 0 ? 1 : 0;  // a failure: let the receive report it
        // The control connection spoke: the client may have asked to abort;
        // anything else waits for the end of the transfer.
        if (waits[2].revents != 0 && watch->Interrupts(true)) return 1;
        if (waits[0].revents != 0 || waits[1].revents != 0) return ready;
    }
}

bool CDataConnection::ReadAppendOffset(CFileWrapper& file, uint64_t& offset) {
    try {
        offset = file.GetSize();
        return true;
    } catch (const CFileWrapperException& e) {
        // Writing from 0 instead would destroy the file's content.
        VLOG_ERROR("User", e.GetErrorText());
        return false;
    }
}

bool CDataConnection::PeerClosedStream() const {
    char probe;
    ssize_t n;
    do {
        n = ::recv(GetSocket(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}
