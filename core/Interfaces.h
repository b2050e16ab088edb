// The network interfaces the server serves: one CInterface per address, with
// its listening socket, and the process-wide collection CInterfaces.
//
// Ownership: the collection (GetInterfaces) owns its entries; an entry owns
// its CListener while it listens. A CListener is a socket of the listener
// thread's socket registry, so entries that hold one are created, changed and
// deleted on the listener thread only.
//
// Threads: only the listener thread changes the collection and its entries,
// and it holds Lock() while it does. Other threads (the controller, the
// console) read through the locked helpers (GetRecord, GetRecords,
// AdjustConnections, GetConnections) or hold Lock() themselves around their
// reads. The one exception is the allow-login flag, which the console sets
// (SetAllowLogin) under the lock while the listener thread runs. The current-connection counter is atomic: the controller counts
// connections up and down while the listener thread reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ComMsg.h"
#include "net/IPAddress.h"

class CListener;
class CSettings;

class CInterface : public CInterfaceValues {
public:
    // A new interface with the next process-wide interface id (the first is
    // 0), allowing logins, not listening.
    CInterface();
    ~CInterface();
    // Copies keep the id and every value; the listening socket stays with the
    // original (a copy is a snapshot).
    CInterface(const CInterface& other);
    CInterface& operator=(const CInterface& other);
    // Every value field (the listening socket is no value).
    bool operator==(const CInterface& other) const;
    bool operator!=(const CInterface& other) const { return !(*this == other); }

    // The interface record with status 0; "active" carries the listening flag.
    CInterfaceMsg ToRecord() const;
    // Takes every value of the record, "active" as the listening flag. The id
    // and the current-connection count are the interface's own and are kept.
    void SetFromRecord(const CInterfaceMsg& record);

    // Besides the shared values (CInterfaceValues):
    std::string address;            // dotted IPv4 or numeric IPv6 text; names its settings key
    int32_t listening = 0;          // the record's "active"
    int32_t interfaceId;
    std::unique_ptr<CListener> listener;     // present while the socket is open
    // The implicit TLS port's socket, present while it is open (only while
    // `listener` is, and only with an implicitSSLPort).
    std::unique_ptr<CListener> implicitListener;
    std::atomic<int32_t> currentConnections{0};
    // Connections served since the interface was made (the metrics page's
    // count), kept beside the current ones by AdjustConnections.
    std::atomic<uint64_t> totalConnections{0};
    int32_t reserved = 0;
    // The client address of every admitted connection still alive, and how
    // many each address holds. Live state under the collection's lock, like
    // the socket: copies start without it and comparisons ignore it.
    std::map<int32_t, std::string> clientOfConnection;
    std::map<std::string, int32_t> connectionsOfClient;
};

class CInterfaces {
public:
    CInterfaces() = default;
    ~CInterfaces();
    CInterfaces(const CInterfaces&) = delete;
    CInterfaces& operator=(const CInterfaces&) = delete;

    // Lookups; null or -1 when absent. Addresses compare without regard to
    // ASCII case (IPv6 text may be written either way).
    CInterface* Find(int32_t interfaceId) const;
    CInterface* FindByAddress(const std::string& address) const;
    int IndexOf(const std::string& address) const;
    size_t GetCount() const;
    CInterface* GetAt(size_t index) const;

    // Changes (listener thread). Each takes the lock itself.
    void Append(std::unique_ptr<CInterface> entry);
    // Deletes the entry with this id; false when there is none.
    bool Erase(int32_t interfaceId);
    void DeleteAll();

    // Locked reads for other threads.
    bool GetRecord(int32_t interfaceId, CInterfaceMsg& record) const;
    std::vector<CInterfaceMsg> GetRecords() const;
    // Adds `delta` to the interface's current connections (a positive one
    // to its total too); false when no interface has the id.
    bool AdjustConnections(int32_t interfaceId, int32_t delta) const;
    // The current connections, or -1 when no interface has the id.
    int32_t GetConnections(int32_t interfaceId) const;
    // Whether the interface admits logins, and the switch the console flips
    // while the server runs. The listener reads the flag under the lock when
    // it accepts a connection, so a change applies to the next connection.
    // Get is false and Set does nothing (false) when no interface has the id.
    bool GetAllowLogin(int32_t interfaceId) const;
    bool SetAllowLogin(int32_t interfaceId, bool allow) const;

    // Connections per client address. The listener admits a connection when
    // it accepts it, so a burst from one address is counted at once; the
    // controller releases it when the connection has ended (or never
    // started). AdmitClient is false, counting nothing, when the interface is
    // unknown or the address already holds the interface's
    // connectionLimitPerAddress. Releasing an id that is not counted does
    // nothing.
    bool AdmitClient(int32_t interfaceId, int32_t connectionId, const std::string& clientAddress);
    void ReleaseClient(int32_t interfaceId, int32_t connectionId);
    // The connections `clientAddress` holds on the interface (0 when unknown).
    int32_t GetClientConnections(int32_t interfaceId, const std::string& clientAddress) const;

    // Held by the listener thread while it changes entries; other threads
    // hold it around reads of entry fields. Recursive.
    std::recursive_mutex& Lock() const { return m_lock; }

private:
    mutable std::recursive_mutex m_lock;
    std::vector<std::unique_ptr<CInterface>> m_entries;  // insertion order
};

// The process-wide collection, created on first use.
CInterfaces* GetInterfaces();
// The values an interface takes from the server-wide settings (the "Default"
// key) where its own key has none, or when it is added by hand: read from
// `settings` together, under the settings lock.
CInterfaceValues InterfaceDefaultValues(const CSettings& settings);
// Deletes the process-wide collection (final clean-up, after the listener
// thread has ended and released every socket).
void DeleteInterfaces();
