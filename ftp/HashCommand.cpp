// HASH, RANG and OPTS HASH: the digest of a file (or of a byte range of it)
// over the control connection, for clients that verify their transfers.
//
// The digest is computed on a worker thread of its own, reading a file that
// the session's thread opened (under the session's file identity, beneath
// its root). Meanwhile the session's thread watches its control connection as
// a running transfer does: ABOR or QUIT from the client, the client going
// away and the server's stop all cancel the computation, which stops before
// its next block. Other commands sent meanwhile are answered after the HASH,
// in order. Other sessions run on threads of their own and are not held up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "ftp/FileHash.h"
#include "ftp/ReplyText.h"
#include "ftp/User.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/RootedPath.h"
#include "platform/WorkQueue.h"

namespace {

// How often the wait for the worker looks again at what it cannot be woken
// for (decrypted control bytes waiting inside TLS).
constexpr int kHashWaitMs = 200;

constexpr char kHashSyntax[] = "501 Syntax error in parameters or arguments.\r\n";
constexpr char kHashAborted[] = "426 Hash aborted.\r\n";

// A decimal byte position: digits only, no sign, no overflow.
bool ParsePosition(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    value = parsed;
    return true;
}

// One computation on its worker thread. The thread is always joined before
// the job goes, also when the session's thread leaves by an exception.
class CHashJob {
public:
    CHashJob(platform::CUniqueFd file, uint64_t first, uint64_t length, filehash::Algorithm algorithm)
        : m_file(std::move(file)) {
        m_worker = std::thread([this, first, length, algorithm] {
            m_result = filehash::Compute(m_file.Get(), first, length, algorithm, m_cancel, m_hex, m_error);
            m_done.Set();
        });
    }
    ~CHashJob() { Stop(); }
    CHashJob(const CHashJob&) = delete;
    CHashJob& operator=(const CHashJob&) = delete;

    // Readable once the computation has ended.
    int DoneFd() const { return m_done.Fd(); }
    bool Done() const { return m_done.IsSet(); }
    // Cancels (when still running) and waits for the thread.
    void Stop() {
        m_cancel = true;
        if (m_worker.joinable()) m_worker.join();
    }
    // After Stop or Done.
    filehash::Result Result() const { return m_result; }
    const std::string& Hex() const { return m_hex; }
    int Error() const { return m_error; }

private:
    platform::CUniqueFd m_file;
    std::atomic<bool> m_cancel{false};
    CEvent m_done;
    filehash::Result m_result = filehash::Result::Cancelled;
    std::string m_hex;
    int m_error = 0;
    std::thread m_worker;
};

}  // namespace

int CUser::HandleOPTSHashCommand(const std::vector<std::string>& words) {
    if (words.size() == 1) return SendReply(std::string("200 ") + filehash::Name(hashAlgorithm) + "\r\n");
    filehash::Algorithm chosen;
    if (words.size() != 2 || !filehash::FromName(words[1], chosen)) {
        SendReply("501 Unknown algorithm, current selection not changed\r\n");
        return 0;
    }
    hashAlgorithm = chosen;
    return SendReply(std::string("200 ") + filehash::Name(hashAlgorithm) + "\r\n");
}

int CUser::HandleRANGCommand(const std::string& argument) {
    const size_t space = argument.find(' ');
    uint64_t first = 0, last = 0;
    if (space == std::string::npos || !ParsePosition(argument.substr(0, space), first) ||
        !ParsePosition(argument.substr(space + 1), last)) {
        hashRangeSet = false;
        return SendReply("501 Invalid RANG parameters\r\n"), 0;
    }
    // "RANG 1 0" takes back a range set before.
    if (first == 1 && last == 0) {
        hashRangeSet = false;
        return SendReply("350 Restarting at 0. Ending at EOF.\r\n");
    }
    if (first > last) {
        hashRangeSet = false;
        return SendReply("501 Invalid RANG parameters\r\n"), 0;
    }
    hashRangeSet = true;
    hashRangeFirst = first;
    hashRangeLast = last;
    return SendReply("350 Restarting at " + std::to_string(first) + ". Ending at " + std::to_string(last) + ".\r\n");
}

int CUser::HandleHASHCommand(std::string& argument) {
    // A range serves the one HASH after it, whatever that one's outcome.
    const bool ranged = hashRangeSet;
    const uint64_t rangeFirst = hashRangeFirst, rangeLast = hashRangeLast;
    hashRangeSet = false;
    if (argument.empty()) return SendReply(kHashSyntax), 0;

    // The reply names the file as the client did.
    const std::string shown = argument;
    std::string physical;
    uint32_t permissions = 0;
    platform::CRootedPath rooted;
    if (!ResolvePath(argument, physical, permissions, rooted)) return SendReply("550 Invalid Path\r\n"), 0;
    // A digest tells the file's content: it takes the right to download it.
    if (!CheckPermission(CheckDownload, userName, "", permissions))
        return SendReply("550 User does not have download permission\r\n"), 0;
    platform::CRootedEntry entry;
    struct stat st {};
    // Opened without waiting, so that a named pipe cannot hold the session.
    platform::CUniqueFd file(rooted.root.empty() || !entry.Resolve(rooted, true)
                                 ? -1
                                 : entry.Open(O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return SendReply("550 Invalid file path\r\n"), 0;

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t first = 0, length = size;
    std::string range = "0-" + std::to_string(size);
    if (ranged) {
        if (rangeFirst >= size) return SendReply("550 Range is past the end of the file\r\n"), 0;
        const uint64_t last = rangeLast < size ? rangeLast : size - 1;
        first = rangeFirst;
        length = last - first + 1;
        range = std::to_string(first) + "-" + std::to_string(last);
    }

    const filehash::Algorithm algorithm = hashAlgorithm;
    enum class End { Finished, Aborted, Quit, Gone };
    End end = End::Finished;
    CHashJob job(std::move(file), first, length, algorithm);
    {
        struct CWatchScope {
            CUser& user;
            explicit CWatchScope(CUser& u) : user(u) { user.BeginTransferWatch(); }
            ~CWatchScope() { user.EndTransferWatch(); }
        } watch(*this);

        while (!job.Done()) {
            const int fds[3] = {job.DoneFd(), ShutdownEvent().Fd(), TransferWatchFd()};
            const int rc = WaitAlertable(fds, 3, kHashWaitMs);
            if (rc == 0 || job.Done()) break;
            // A long computation is activity: the idle limit spares it, as it
            // spares a long transfer.
            if (thread) thread->Touch();
            if (ShutdownEvent().IsSet() || rc == -2) {
                end = End::Gone;
                break;
            }
            ReadDuringTransfer(rc == 2);
            if (abortRequested) {
                end = End::Aborted;
                break;
            }
            if (heldCommands.HoldsCommand("QUIT")) {
                end = End::Quit;
                break;
            }
            if (controlEndedInTransfer) {
                end = End::Gone;
                break;
            }
        }
        job.Stop();
        if (end == End::Finished && job.Result() == filehash::Result::Done) {
            SendReply(reply::Fit(std::string("213 ") + filehash::Name(algorithm) + " " + range + " " + job.Hex() +
                                     " " + shown + "\r\n",
                                 kReceiveBufferSize + 256));
        } else if (end == End::Finished) {
            VLOG_ERROR("User", "Unable to compute the hash of " << physical << ": "
                                                                << platform::ErrorText(job.Error()));
            SendReply("451 Hash failed: " + platform::ErrorText(job.Error()) + "\r\n");
        } else if (end == End::Aborted) {
            SendReply(kHashAborted);
            SendReply("226 Abort command received\r\n");
        } else if (end == End::Quit) {
            // The QUIT itself is served next, from what was held.
            SendReply(kHashAborted);
        }
    }
    return end == End::Finished && job.Result() == filehash::Result::Done ? 1 : 0;
}
