/*
 * Holds the process-wide register of open control connections, keyed by tag and guarded by one
 * mutex. Open adds an entry when TLS starts on a connection, Resumed links it to the issuing
 * client's tag, SetLogin records the login, and Close removes the entry. Refusal reads both
 * entries to decide whether a data connection's resumed session passes, waiting on the condition
 * variable that SetLogin and Close signal.
 */
#include "ftp/TlsSessionOwners.h"

#include <atomic>
#include <chrono>

#include "accounts/Profiles.h"
#include "platform/Event.h"

// One register shared by every connection thread, built on first use.
CTlsSessionOwners& CTlsSessionOwners::GetInstance() {
    static CTlsSessionOwners instance;
    return instance;
}

// The atomic counter keeps concurrent callers from drawing the same number; the first tag is
// "ctl-1".
std::string CTlsSessionOwners::NewTag() {
    static std::atomic<uint64_t> next{1};
    return "ctl-" + std::to_string(next.fetch_add(1));
}

// Replaces any earlier entry for the tag, so a reopened connection starts logged out, with itself
// as its own client.
void CTlsSessionOwners::Open(const std::string& tag, const std::string& address, int32_t interfaceId) {
    Owner owner;
    owner.address = address;
    owner.interfaceId = interfaceId;
    owner.client = tag;
    std::lock_guard<std::mutex> guard(m_lock);
    m_owners[tag] = std::move(owner);
}

// Copies the issuer's client rather than its tag, so chains collapse: if C resumed B and B resumed
// A, all three carry A's tag.
void CTlsSessionOwners::Resumed(const std::string& tag, const std::string& issuerTag) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto own = m_owners.find(tag);
    auto issuer = m_owners.find(issuerTag);
    if (own == m_owners.end() || issuer == m_owners.end()) return;
    own->second.client = issuer->second.client;
}

void CTlsSessionOwners::SetLogin(const std::string& tag, Kind kind, const std::string& account) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_owners.find(tag);
    if (found == m_owners.end()) return;
    found->second.kind = kind;
    found->second.account = kind == Kind::None ? std::string() : account;
    m_changed.notify_all();
}

void CTlsSessionOwners::Close(const std::string& tag) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_owners.erase(tag)) m_changed.notify_all();
}

const char* CTlsSessionOwners::Refusal(const std::string& issuerTag, const std::string& ownTag,
                                       const CEvent* stop) const {
    if (issuerTag.empty())
        return "The data connection did not resume a TLS session of its client's control connections";
    if (issuerTag == ownTag) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginWaitMs);
    std::unique_lock<std::mutex> lock(m_lock);
    // Entries are looked up again on each pass because the wait releases the lock, and entries may
    // change or vanish meanwhile.
    for (;;) {
        auto own = m_owners.find(ownTag);
        auto issuer = m_owners.find(issuerTag);
        if (own == m_owners.end() || own->second.kind == Kind::None)
            return "The data connection's control connection is not logged in";
        if (issuer == m_owners.end())
            return "The data connection resumed the TLS session of a control connection that has ended";
        const Owner& a = own->second;
        const Owner& b = issuer->second;
        if (b.kind == Kind::None) {
            // Waits in 100 ms slices, so the stop event and the deadline are checked even when
            // nothing is signalled.
            if (std::chrono::steady_clock::now() >= deadline || (stop && stop->IsSet()))
                return "The data connection resumed the TLS session of a control connection that has not logged in";
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        if (a.kind == Kind::Anonymous && a.client != b.client)
            return "The data connection of an anonymous login resumed the TLS session of another TLS client";
        // Account names compare as the login looks them up; a system
        // account's name is the system's, exact.
        const bool sameAccount =
            a.kind == b.kind &&
            (a.kind == Kind::SystemAccount ? a.account == b.account : accounts::NamesEqual(a.account, b.account));
        if (!sameAccount) return "The data connection resumed the TLS session of another login";
        if (a.address != b.address || a.interfaceId != b.interfaceId)
            return "The data connection resumed the TLS session of a login from another address";
        return nullptr;
    }
}
