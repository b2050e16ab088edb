// The data connection of one FTP control connection: downloads, uploads,
// MODE Z compression and directory listings.
//
// The control connection owns one CDataConnection for its whole life, tells
// it who its owner is once (SetOwner), prepares the socket for each transfer
// (connect or accept, TLS when PROT P is in force), calls exactly one
// operation below, replies according to its result and closes the socket.
// Each operation keeps its buffers, file and compressor local to the call,
// posts its progress and statistics messages to the command queue, and
// returns 1 for success or 0 for failure; none throws.
//
// Threads: everything runs on the thread of the owning control connection;
// only the owner's shutdown event is set from other threads. The process must
// ignore SIGPIPE (CBlockingSocket::StartWinsock), as sendfile(2) cannot be
// told not to raise it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/Profiles.h"
#include "net/BlockingSocket.h"
#include "platform/Event.h"
#include "platform/Files.h"
#include "platform/RootedPath.h"

class CComMsg;
class CConnectionActivity;
class CFileWrapper;
class CTransferRecord;
class DeflateStream;

// What a transfer and a listing read from the control connection that owns
// the data connection. The control connection implements it; it outlives the
// data connection's use of it.
class IDataConnectionOwner {
public:
    virtual ~IDataConnectionOwner() = default;

    // First field of every message posted.
    virtual int32_t GetConnectionId() const = 0;
    virtual std::string GetUserName() const = 0;
    // PROT P is in force.
    virtual bool GetSecureData() const = 0;
    // 0 stream, 3 MODE Z.
    virtual uint32_t GetTransferMode() const = 0;
    // zlib level for MODE Z.
    virtual int32_t GetCompressionLevel() const = 0;
    // Set when the connection must end; null means "never".
    virtual const CEvent* GetShutdownEvent() const = 0;
    // Records activity now, so the idle time-out spares a long transfer.
    virtual void Touch() = 0;
    // The control connection as the transfer's waits watch it: a client's
    // ABOR ends the transfer. Null (the default) watches nothing.
    virtual IWaitWatch* GetWaitWatch() { return nullptr; }
    // Where the live view reads what the transfers of this connection do:
    // their extent and position as their progress messages carry them, and
    // a listing's bytes. Null (the default) records nothing.
    virtual CConnectionActivity* GetActivity() { return nullptr; }

    // Path state for listings.
    virtual std::string GetCurrentDirectory() const = 0;
    virtual const std::vector<VirtualDirectory>& GetRoots() const = 0;
    virtual bool GetSingleRootMode() const = 0;
    // Resolves a client path (rewritten to the normalised virtual path) to
    // its physical path, the permission mask of its root and the root folder
    // with the part below it (`rooted`, which listings go through so that
    // links cannot lead them out of the root); false when the path is not
    // reachable. The virtual root of multi-root mode resolves to an empty
    // physical path and an empty root.
    virtual bool ResolvePath(std::string& path, std::string& physical, uint32_t& permissions,
                             platform::CRootedPath& rooted) = 0;
};

// Transfer modes of the owner.
enum : uint32_t { kTransferModeStream = 0, kTransferModeZ = 3 };

// Listing flags.
enum : uint32_t {
    LIST_LONG = 0x01,        // LIST, -l, -L: one long line per entry
    LIST_NO_DOTS = 0x02,     // NLST, -A: no "." and ".."
    LIST_ALL = 0x04,         // -a: accepted, changes nothing
    LIST_DIRS_ONLY = 0x08,   // -d: directories only
};

// One entry found in a directory (the counterpart of a find-data record).
struct FileFindData {
    std::string name;        // the entry's name, as listed
    std::string sourcePath;  // the physical path it was found at (owner look-ups)
    bool directory = false;
    bool readOnly = false;   // the owner lacks the write bit
    uint32_t mode = 0;       // type and permission bits (st_mode); 0 when not described from the disk
    uint32_t uid = 0;        // owner and group, when `mode` is set
    uint32_t gid = 0;
    uint64_t size = 0;
    int64_t lastWrite = 0;   // seconds since 1970, UTC
    uint32_t lastWriteNanos = 0;  // and the nanoseconds of that second
    uint64_t device = 0;     // file system and inode, when `mode` is set
    uint64_t inode = 0;
};

// The owner and group names of the ids a listing meets, each looked up once:
// a listing of a large folder names the same few accounts on every line.
// Lives for one listing, so a renamed account shows in the next.
class COwnerNames {
public:
    const std::string& User(uint32_t uid);
    const std::string& Group(uint32_t gid);

private:
    std::unordered_map<uint32_t, std::string> m_users;
    std::unordered_map<uint32_t, std::string> m_groups;
};

// How the last transfer ended, for callers that need more than 1 or 0.
enum class TransferEnd {
    Complete,         // every byte moved (result 1)
    OpenFailed,       // the file could not be opened; nothing moved
    SizeUnknown,      // append refused: the existing file's size could not be read; nothing written
    FileError,        // reading, writing or seeking the file failed, or the file ended early
    ConnectionLost,   // the peer reset or closed the socket, it failed or timed out
    Cancelled,        // the owner's shutdown event ended the transfer
    Aborted,          // the client's ABOR on the control connection ended it
    CompressionError, // the MODE Z stream could not be made or closed
};

class CDataConnection : public CBlockingSocket {
public:
    // Sizes that the listing and transmit paths work with.
    static constexpr size_t kListingBlockSize = 4096;
    // A listing goes out in sends of less than this many bytes.
    static constexpr size_t kListingSendSize = 16 * kListingBlockSize;
    static constexpr size_t kListingLineSize = 512;
    // The kernel path's first chunk, and the largest it grows to on a fast
    // link.
    static constexpr uint64_t kTransmitChunk = 0x20000;
    static constexpr uint64_t kMaxTransmitChunk = 0x400000;
    // A file (or the part of it after REST) of at most this size goes in one
    // chunk: the chunk's time limit keeps a slow client's progress reported
    // all the same, and a fast one costs one sendfile and one look at the
    // control connection per file instead of one per growing step.
    static constexpr uint64_t kSingleTransmitChunk = 0x100000;
    // How long one chunk may take before the client's progress so far is
    // reported (and its activity refreshed) and the rest goes in the next.
    static constexpr int kTransmitChunkLimitMs = 500;
    // The kernel path's next chunk after one of `last` bytes took `took`:
    // twice as large while chunks go by in under 50 ms (a fast link makes
    // few, large calls), half as large once one took over 250 ms (a slow
    // link still reports progress and activity often).
    static uint64_t NextTransmitChunk(uint64_t last, std::chrono::steady_clock::duration took);
    static constexpr int kDefaultBufferSize = 65536;

    CDataConnection();
    ~CDataConnection() override;

    void SetOwner(IDataConnectionOwner* owner) { m_owner = owner; }
    IDataConnectionOwner* GetOwner() const { return m_owner; }

    // Clocks, replaceable for tests: the millisecond tick counter of the
    // progress throttle and the wall clock (seconds since 1970) of listings.
    void SetTickClock(std::function<int64_t()> clock);
    void SetWallClock(std::function<int64_t()> clock);

    // Downloads: sends the file from `offset` (REST) to its end, compressed
    // under MODE Z. Statistic 2, or 4 on failure, with the file bytes sent.
    int SendFile(const char* path, uint64_t offset);
    // The kernel path (sendfile, chunks from 131072 bytes up to 4 MiB, a
    // file of at most 1 MiB in one) for uncompressed connections, plain or
    // with kernel TLS (where the kernel encrypts what sendfile hands it).
    // Statistic 2 or 4 with the absolute position reached. Under MODE Z, or through TLS that the library
    // encrypts itself, it hands over to SendFile, whose bytes the client can
    // read.
    int SendFileEx(const char* path, uint64_t offset);
    // Uploads: writes what the peer sends into the file, cutting it at
    // `offset` first (offset 0 creates or truncates). The upload ends when the
    // peer closes; a reset, a socket failure or a receive time-out makes it a
    // failed upload (result 0, TransferEnd::ConnectionLost) that keeps what
    // was written. Statistic 3, or 5 on failure, with the bytes written.
    int StoreFile(const char* path, uint64_t offset);
    // APPE: stores after the last byte of the file (creating it when
    // missing). The size is read from the opened file itself; when it cannot
    // be read nothing is written (result 0, TransferEnd::SizeUnknown).
    int AppendFile(const char* path);
    // The offset an append would start at: 1 with the size of an existing
    // file, or 0 for a file that does not exist; 0 (returned) when the file
    // exists but its size cannot be read, which must refuse the append.
    static int GetAppendOffset(const char* path, uint64_t& offset);

    // The same operations on a file beneath a root: it is opened (and an
    // upload created) there, through links that stay inside the root only.
    int SendFile(const platform::CRootedPath& path, uint64_t offset);
    int SendFileEx(const platform::CRootedPath& path, uint64_t offset);
    int StoreFile(const platform::CRootedPath& path, uint64_t offset);
    int AppendFile(const platform::CRootedPath& path);
    static int GetAppendOffset(const platform::CRootedPath& path, uint64_t& offset);

    // A download's file opened before the transfer begins: the command
    // resolves, opens and examines it once (OpenDownload), and the transfer
    // sends from that descriptor, of the size it had then, without looking
    // the path up again. `path` is the name the console shows.
    struct COpenedDownload {
        platform::CUniqueFd fd;
        uint64_t size = 0;
        std::string path;
    };
    // Opens the regular file at `path` beneath its root for a download, not
    // following a link as its last name and never waiting on a special file.
    // False (errno set, `file` empty) when the entry is anything else or
    // cannot be opened: a link (ELOOP), a folder, a device or pipe, or a
    // missing file; the command then takes the path-based way, which gives
    // each of them its own answer.
    static bool OpenDownload(const platform::CRootedPath& path, COpenedDownload& file);
    // The downloads of SendFile and SendFileEx from an opened file; the
    // descriptor is the transfer's from now on (closed when it ends).
    int SendFile(COpenedDownload& file, uint64_t offset);
    int SendFileEx(COpenedDownload& file, uint64_t offset);

    TransferEnd GetLastTransferEnd() const { return m_lastEnd; }

    // The speed limits of the following transfers in bytes per second (0:
    // none): downloads keep to the first, uploads to the second.
    void SetRateLimits(uint64_t downloadBytesPerSecond, uint64_t uploadBytesPerSecond) {
        m_downloadRate = downloadBytesPerSecond;
        m_uploadRate = uploadBytesPerSecond;
    }
    uint64_t GetDownloadRateLimit() const { return m_downloadRate; }
    uint64_t GetUploadRateLimit() const { return m_uploadRate; }

    // Listings. `kind` is 0 for LIST, 1 for NLST. 1 when the listing was
    // sent, 0 when the path does not resolve, sending failed or something
    // unexpected happened. `argument` is the command's argument as the
    // control connection split it, so it is within the command line's limits.
    int SendListing(const std::string& argument, int kind);
    // Listings go into `text` instead of the socket while it is set (null
    // sends them again): STAT lists a path over the control connection. The
    // text is taken as it is, never compressed.
    void SetListingCapture(std::string* text) { m_listingCapture = text; }
    // Lists one path beneath its root: a directory's entries, one file, or
    // the entries a wildcard pattern matches. A path that matches nothing
    // gives an empty listing; one that a link would lead out of the root
    // fails the listing (0).
    int SendDirectory(const platform::CRootedPath& path, uint32_t permissions, uint32_t flags);
    // Lists the owner's virtual directories as the entries of "/".
    int SendRootDirectory(uint32_t flags);
    // Sends the lines `next` hands out (each with its CR LF) until it returns
    // false, in the blocks and with the compression of a listing. 1 when all
    // were sent, 0 when sending failed or something unexpected happened.
    int SendLines(const std::function<bool(std::string& line)>& next);

    // Splits a LIST/NLST argument into option flags and a path;
    // `defaultPath` stands in for a missing path.
    static uint32_t ParseListingArgument(const std::string& argument, const std::string& defaultPath,
                                         std::string& path);
    // Turns a physical path into the pattern a listing searches.
    static void ApplySearchPattern(std::string& path, uint32_t flags);
    // The same for a path beneath a root (its `rest` becomes the pattern).
    static void ApplySearchPattern(platform::CRootedPath& path, uint32_t flags);
    // Formats one entry into `out` (at most size - 1 bytes); false when the
    // entry is not listed. `now` is the current UTC calendar time. With
    // `owners`, owner and group names come from (and go into) that cache.
    static bool FormatFileData(const std::string& directory, const FileFindData& entry, uint32_t flags,
                               uint32_t permissions, int useUtc, int lookUpOwner, const struct tm& now, char* out,
                               size_t size, COwnerNames* owners = nullptr);
    // The owner and group names of a file; "user" and "group" (and false)
    // when it cannot be examined.
    static bool GetOwnerGroupFromFile(const char* path, char* owner, size_t ownerSize, char* group,
                                      size_t groupSize);

private:
    // A transfer's record posts through the connection, reads its clock and
    // its cancellation checks, and leaves the outcome in m_lastEnd.
    friend class CTransferRecord;

    const CEvent& ShutdownEvent() const;
    IWaitWatch* WaitWatch() const;
    // Whether the client has asked to abort the transfer. With `pollControl`
    // the control connection is looked at once without waiting; without it
    // only what was already read counts (right after a wait that watched it).
    bool AbortRequested(bool pollControl = true) const;
    void Post(const CComMsg& message) const;
    int64_t TickMs() const;
    int StoreFileImpl(const char* path, uint64_t offset, bool append);
    // Opens the file of a transfer: beneath its root while a rooted
    // operation runs, by its plain path otherwise.
    bool OpenTransferFile(CFileWrapper& file, const char* path, uint32_t flags) const;
    // The downloads proper: from `opened` when given (its descriptor taken),
    // else from the file at `path`, opened here.
    int SendFileImpl(const char* path, COpenedDownload* opened, uint64_t offset);
    int SendFileExImpl(const char* path, COpenedDownload* opened, uint64_t offset);
    // Whether SendFileEx may send through sendfile: not under MODE Z, and
    // through TLS only where the kernel encrypts.
    bool KernelPathUsable() const;
    // Takes the download's file: `opened`'s descriptor, or the file at
    // `path`. False when it could not be opened (the record knows why).
    bool TakeDownloadFile(CFileWrapper& file, const char* path, COpenedDownload* opened,
                          CTransferRecord& record) const;
    // The socket's receive time-out in milliseconds, -1 for none.
    int ReceiveTimeoutMs() const;
    // Waits until the socket has something to read (or fails), `shutdown`
    // is set, the client asks to abort, or `timeoutMs` passes (-1: no limit):
    // 0 only on the time-out.
    int WaitReadable(const CEvent& shutdown, int timeoutMs) const;
    static bool ReadAppendOffset(CFileWrapper& file, uint64_t& offset);
    // Whether the peer has ended the TCP stream (an orderly FIN).
    bool PeerClosedStream() const;
    // Sends one listing block (compressed under MODE Z). False when it could
    // not be sent.
    bool SendListingBlock(const char* block, size_t size, bool finish, DeflateStream& compressor,
                          std::vector<unsigned char>& output);

    IDataConnectionOwner* m_owner = nullptr;
    uint64_t m_downloadRate = 0;
    uint64_t m_uploadRate = 0;
    // The file of the rooted operation that runs, if any.
    const platform::CRootedPath* m_rootedFile = nullptr;
    CEvent m_neverSet;
    std::function<int64_t()> m_tickClock;
    std::function<int64_t()> m_wallClock;
    TransferEnd m_lastEnd = TransferEnd::Complete;
    std::string* m_listingCapture = nullptr;
};
