// The remote administration service's view of the server: every operation
// the administration service (and the console) calls on the controller.
//
// CServer derives from this class and implements the operations; the
// administration service's own half (its request loop and page handling) is
// added on top in admin/. Only our own types appear here, so the core can
// include this header without knowing how the service speaks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "accounts/Profiles.h"
#include "core/ComMsg.h"
#include "core/ConnectionActivity.h"
#include "core/StatisticsView.h"

class CSettings;

// One live connection as the administration service lists it.
struct CConnectedUser {
    CConnectedUser() = default;
    // A connection with no activity recorded.
    CConnectedUser(int32_t id, std::string user, int32_t interface, std::string address)
        : connectionId(id), userName(std::move(user)), interfaceId(interface), clientAddress(std::move(address)) {}

    int32_t connectionId = 0;
    std::string userName;
    int32_t interfaceId = -1;
    std::string clientAddress;
    // When it connected, its last command and the transfer that runs on it.
    CActivitySnapshot activity;
};

// One interface as the administration service shows it: its record (with
// "active" as the listening flag and its live connections) and the ports its
// sockets are bound to now (0: that socket is not open).
struct CInterfaceState {
    CInterfaceMsg record;
    unsigned port = 0;
    unsigned implicitTlsPort = 0;
};

class CServerImpl {
public:
    virtual ~CServerImpl() = default;

    virtual int IsServerStarted() = 0;
    virtual std::string GetProgramDirectory() = 0;
    virtual std::string GetHostName() = 0;
    // A statistics counter by its number (core/StatisticNumber.h); safe from
    // any thread.
    virtual int64_t GetStatistic(int number) const = 0;
    virtual void Cleanup() = 0;
    virtual int StartServer() = 0;
    virtual void StopServer() = 0;
    virtual void InitializeInterface(int32_t interfaceId) = 0;
    virtual void CleanupInterface(int32_t interfaceId) = 0;
    virtual void DisconnectInterfaceConnections(int32_t interfaceId) = 0;
    virtual void DisconnectConnection(int32_t connectionId) = 0;
    virtual void SaveProfiles() = 0;
    virtual void SaveBlockList() = 0;
    virtual void LoadProfiles() = 0;
    virtual void LoadBlockList() = 0;
    virtual void SaveProfileAndBlockList() = 0;
    virtual void LoadProfileAndBlockList() = 0;

    // Accounts and connections (the administration service's operations).
    virtual int AddUser(const std::string& name, const std::string& password, int anonymous, int maxLogins,
                        int simpleDirectories, int disabled) = 0;
    virtual int DeleteUser(const std::string& name) = 0;
    virtual int AddRoot(const std::string& user, const std::string& name, const std::string& path,
                        uint32_t permissions) = 0;
    virtual int DeleteRoot(const std::string& user, const std::string& name) = 0;
    virtual int GetUserList(std::vector<std::string>& names) = 0;
    virtual int GetConnectedUserList(std::vector<CConnectedUser>& users) = 0;
    virtual int GetUserInformation(const std::string& name, UserProfile& profile) = 0;
    virtual int TerminateConnection(int32_t connectionId) = 0;
    virtual int ChangePassword(const std::string& user, const std::string& oldPassword,
                               const std::string& newPassword) = 0;
    virtual int RenameUser(const std::string& oldName, const std::string& newName) = 0;

    // The interfaces and the settings of the running server, changed as the
    // options dialog changes them (the JSON API's operations).
    // The interfaces served now, in collection order.
    virtual std::vector<CInterfaceState> GetInterfaceStates() = 0;
    // Adds an interface (interfaceId -1) or changes one through the listener
    // thread, waits until that is done and saves the interface's settings key
    // and the list of interfaces added by hand. False when the listener
    // thread did not carry the change out.
    virtual bool ApplyInterface(const CInterfaceMsg& record) = 0;
    // Removes an interface (its settings key goes with it) the same way.
    virtual bool DeleteInterface(const CInterfaceMsg& record) = 0;
    // The settings record has changed from `before` to `after`: what the
    // running server holds of it apart from the record is brought in line.
    virtual void ApplyChangedSettings(const CSettings& before, const CSettings& after) = 0;
    // Stops the server and starts it again, as the console's restart does;
    // the administration service keeps running meanwhile. Returns once the
    // server serves again (or has failed to start).
    virtual void RestartServer() = 0;
    // Statistics for the administration service, from any thread: the
    // counters with the last hour's transfers, and the report's HTML (the
    // text of the console's report file, no file written). False where the
    // controller keeps none.
    virtual bool GetStatisticsView(CStatisticsView& view) {
        (void)view;
        return false;
    }
    virtual bool GetStatisticsReport(std::string& html) {
        (void)html;
        return false;
    }
};
