// The control connections that TLS sessions were issued to, and which of
// those sessions a data connection may resume.
//
// Every control connection has a tag of its own, unique for the life of the
// process, that the TLS sessions issued on it carry inside them (see
// CBlockingSocket::SetSessionIssuer: in the server's session cache or in a
// ticket only the server can read, so a client can neither forge nor alter
// it). While the connection is open its entry here says from which address,
// on which interface and under which login it runs; the entry goes when the
// connection ends.
//
// A TLS data connection passes when the session it resumed was issued to its
// own control connection, or to another control connection that is still
// open and logged in to the same account (same name, same kind of account)
// from the same client address on the same interface. Clients that keep one
// TLS session cache for all their connections to a server offer any of
// their connections' sessions; someone who merely reached the passive port
// holds no session of such a login at all, and obtaining one takes that
// account's password and a connection from the client's address.
//
// An anonymous login is open to everyone, so there a session of another
// control connection counts only when both are of the same TLS client: one
// of the two control connections' handshakes resumed a session of the other,
// or both go back that way to a third. Only the client that made a session
// holds its secret, so a control connection that resumes it comes from that
// client.
//
// A client with one session cache offers the session of its newest control
// connection, which may still be between its handshake and its login: a
// session of a connection that is open but not logged in is decided once
// that connection has logged in or ended, after at most kLoginWaitMs (a
// connection that does not log in by then, such as one opened by someone
// without the password, does not count).
//
// A session of a control connection that has ended no longer counts: its
// entry is gone with it, so this register holds only the connections that
// are open, and a client that goes on holds sessions of its open
// connections (each control handshake issues sessions of its own).
//
// Thread-safe: connection threads register, change and remove their own
// entries and read others' while they check a data connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

class CEvent;

class CTlsSessionOwners {
public:
    enum class Kind { None, Account, SystemAccount, Anonymous };

    // How long a data connection waits for the login of the control
    // connection its session was issued to.
    static constexpr int kLoginWaitMs = 5000;

    // What a control connection's entry holds.
    struct Owner {
        std::string address;  // the client's address, as text
        int32_t interfaceId = -1;
        Kind kind = Kind::None;  // None: not logged in
        std::string account;
        // The TLS client: the tag of the first of its control connections
        // here whose sessions the others' handshakes resumed (the
        // connection's own tag after a full handshake).
        std::string client;
    };

    static CTlsSessionOwners& GetInstance();

    // A new tag, never handed out before in this process. TLS sessions do not
    // outlive the process: its ticket keys and session cache are its own.
    static std::string NewTag();

    // The control connection `tag` is open (again) from `address` on
    // `interfaceId`, not logged in.
    void Open(const std::string& tag, const std::string& address, int32_t interfaceId);
    // Its handshake resumed a session issued to `issuerTag`: it is a
    // connection of the same TLS client as that one, when that one is open.
    void Resumed(const std::string& tag, const std::string& issuerTag);
    // It logged in (`kind` not None) or out (None); nothing when it is not open.
    void SetLogin(const std::string& tag, Kind kind, const std::string& account);
    // It has ended; its sessions no longer count.
    void Close(const std::string& tag);

    // Null when a data connection of the control connection `ownTag` may use
    // a TLS session issued to `issuerTag` (empty: the session carries no tag,
    // it was first made on a data connection); otherwise why not, for the
    // log. Waits for the issuer's login (see above) unless `stop` is set.
    const char* Refusal(const std::string& issuerTag, const std::string& ownTag, const CEvent* stop) const;

private:
    mutable std::mutex m_lock;
    // Signalled when an entry's login changes or an entry goes.
    mutable std::condition_variable m_changed;
    std::unordered_map<std::string, Owner> m_owners;
};
