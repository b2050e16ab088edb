/*
 * Implements the interface entries and the process-wide collection that owns them. Each new
 * CInterface takes its id from a global atomic counter. Copies carry that id, the shared values
 * and the counters, but not the listeners or the per-client maps. CInterfaces keeps its entries in
 * a vector of unique_ptr under one recursive mutex, so a locked helper can call Find or IndexOf
 * while already holding it. Per-address admission keeps two maps of an entry in step: connection
 * id to client address, and address to its count.
 */
#include "core/Interfaces.h"

#include <strings.h>

#include <algorithm>

#include "core/Listener.h"
#include "core/Settings.h"

namespace {

// Incremented before use, so the first interface gets 0.
std::atomic<int32_t> g_lastInterfaceId{-1};

std::mutex g_instanceLock;
CInterfaces* g_instance = nullptr;  // guarded by g_instanceLock

}  // namespace

// The atomic pre-increment returns the new value, so entries made on different threads at the same
// moment still get distinct ids: 0, 1, 2 and so on.
CInterface::CInterface() : interfaceId(++g_lastInterfaceId) {}

CInterface::~CInterface() = default;

// The id is set first and operator= assigns the rest. It leaves listener, implicitListener and
// both client maps alone, so a copy starts with none of them.
CInterface::CInterface(const CInterface& other) : interfaceId(other.interfaceId) { *this = other; }

CInterface& CInterface::operator=(const CInterface& other) {
    if (this == &other) return *this;
    CInterfaceValues::operator=(other);
    address = other.address;
    listening = other.listening;
    interfaceId = other.interfaceId;
    // Atomics cannot be copied, so each counter is loaded and then stored. A change made on
    // another thread between those two steps is not captured in the copy.
    currentConnections.store(other.currentConnections.load());
    totalConnections.store(other.totalConnections.load());
    reserved = other.reserved;
    return *this;
}

bool CInterface::operator==(const CInterface& other) const {
    return CInterfaceValues::operator==(other) && address == other.address && listening == other.listening &&
           interfaceId == other.interfaceId && currentConnections.load() == other.currentConnections.load() &&
           reserved == other.reserved;
}

CInterfaceMsg CInterface::ToRecord() const {
    CInterfaceMsg record;
    // Assigning through the CInterfaceValues base copies only the shared values; the other fields
    // are set one by one below. Status keeps the record's default, and GetRecord sets it to 0.
    static_cast<CInterfaceValues&>(record) = *this;
    record.interfaceId = interfaceId;
    record.address = CIPAddress(address);
    record.active = listening;
    record.currentConnections = currentConnections.load();
    return record;
}

void CInterface::SetFromRecord(const CInterfaceMsg& record) {
    CInterfaceValues::operator=(record);
    address = record.address.GetText();
    listening = record.active;
}

// ---------------------------------------------------------------------------
// CInterfaces

CInterfaces::~CInterfaces() { DeleteAll(); }

// The pointer outlives the lock taken here. It stays valid only while the entry remains in the
// collection, so callers on other threads hold Lock() around its use.
CInterface* CInterfaces::Find(int32_t interfaceId) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (const auto& entry : m_entries)
        if (entry->interfaceId == interfaceId) return entry.get();
    return nullptr;
}

CInterface* CInterfaces::FindByAddress(const std::string& address) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    int index = IndexOf(address);
    return index < 0 ? nullptr : m_entries[static_cast<size_t>(index)].get();
}

int CInterfaces::IndexOf(const std::string& address) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (::strcasecmp(m_entries[i]->address.c_str(), address.c_str()) == 0) return static_cast<int>(i);
    return -1;
}

size_t CInterfaces::GetCount() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_entries.size();
}

CInterface* CInterfaces::GetAt(size_t index) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return index < m_entries.size() ? m_entries[index].get() : nullptr;
}

void CInterfaces::Append(std::unique_ptr<CInterface> entry) {
    if (!entry) return;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_entries.push_back(std::move(entry));
}

bool CInterfaces::Erase(int32_t interfaceId) {
    // The entry is moved out under the lock and destroyed when `erased` goes out of scope, after
    // the lock is released. Its listeners are therefore torn down without holding the collection
    // lock.
    std::unique_ptr<CInterface> erased;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const auto& entry) { return entry->interfaceId == interfaceId; });
        if (it == m_entries.end()) return false;
        erased = std::move(*it);
        m_entries.erase(it);
    }
    return true;
}

void CInterfaces::DeleteAll() {
    std::vector<std::unique_ptr<CInterface>> entries;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        entries.swap(m_entries);
    }
}

bool CInterfaces::GetRecord(int32_t interfaceId, CInterfaceMsg& record) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const CInterface* entry = Find(interfaceId);
    if (!entry) return false;
    record = entry->ToRecord();
    record.status = 0;
    return true;
}

std::vector<CInterfaceMsg> CInterfaces::GetRecords() const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::vector<CInterfaceMsg> records;
    records.reserve(m_entries.size());
    for (const auto& entry : m_entries) records.push_back(entry->ToRecord());
    return records;
}

bool CInterfaces::AdjustConnections(int32_t interfaceId, int32_t delta) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CInterface* entry = Find(interfaceId);
    if (!entry) return false;
    // A negative delta lowers the current count, and only a positive one adds to the total. For
    // example, +1 then -1 leaves current unchanged and total one higher.
    entry->currentConnections.fetch_add(delta);
    if (delta > 0) entry->totalConnections.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    return true;
}

int32_t CInterfaces::GetConnections(int32_t interfaceId) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const CInterface* entry = Find(interfaceId);
    return entry ? entry->currentConnections.load() : -1;
}

bool CInterfaces::GetAllowLogin(int32_t interfaceId) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const CInterface* entry = Find(interfaceId);
    return entry && entry->allowLogin != 0;
}

bool CInterfaces::SetAllowLogin(int32_t interfaceId, bool allow) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CInterface* entry = Find(interfaceId);
    if (!entry) return false;
    entry->allowLogin = allow ? 1 : 0;
    return true;
}

bool CInterfaces::AdmitClient(int32_t interfaceId, int32_t connectionId, const std::string& clientAddress) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CInterface* entry = Find(interfaceId);
    if (!entry) return false;
    int32_t& held = entry->connectionsOfClient[clientAddress];
    // A limit of 0 or less means no per-address limit. With a limit of 2 and an address already
    // holding 2, the connection is refused and no count changes.
    if (entry->connectionLimitPerAddress > 0 && held >= entry->connectionLimitPerAddress) {
        if (held == 0) entry->connectionsOfClient.erase(clientAddress);
        return false;
    }
    // A connection id that was already admitted reports success without being counted a second
    // time.
    if (!entry->clientOfConnection.emplace(connectionId, clientAddress).second) return true;  // counted already
    ++held;
    return true;
}

void CInterfaces::ReleaseClient(int32_t interfaceId, int32_t connectionId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    CInterface* entry = Find(interfaceId);
    if (!entry) return;
    auto it = entry->clientOfConnection.find(connectionId);
    if (it == entry->clientOfConnection.end()) return;
    auto count = entry->connectionsOfClient.find(it->second);
    // The address's count is dropped when it falls to 0, so the map holds only addresses that
    // still have live connections.
    if (count != entry->connectionsOfClient.end() && --count->second <= 0) entry->connectionsOfClient.erase(count);
    entry->clientOfConnection.erase(it);
}

int32_t CInterfaces::GetClientConnections(int32_t interfaceId, const std::string& clientAddress) const {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const CInterface* entry = Find(interfaceId);
    if (!entry) return 0;
    auto it = entry->connectionsOfClient.find(clientAddress);
    return it == entry->connectionsOfClient.end() ? 0 : it->second;
}

CInterfaceValues InterfaceDefaultValues(const CSettings& settings) {
    CInterfaceValues values;
    // Each shared-value row of the settings table expands below into one assignment from its
    // getter. Holding the settings lock across all of them makes the values a consistent set.
    std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
#define VANTRELL_INTERFACE_SHARED_VALUE(Name, Field, ...) values.Field = settings.Get##Name();
#include "core/SettingsTable.inc"
    return values;
}

CInterfaces* GetInterfaces() {
    // Created lazily on first call under its own mutex. The returned pointer is used after the
    // lock is released and stays valid until DeleteInterfaces.
    std::lock_guard<std::mutex> guard(g_instanceLock);
    if (!g_instance) g_instance = new CInterfaces();
    return g_instance;
}

void DeleteInterfaces() {
    CInterfaces* instance;
    {
        std::lock_guard<std::mutex> guard(g_instanceLock);
        // The global is cleared under the lock and the collection is deleted outside it; a later
        // GetInterfaces builds a fresh, empty one.
        instance = g_instance;
        g_instance = nullptr;
    }
    delete instance;
}
