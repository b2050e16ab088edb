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
#include <vector>

#include "accounts/Profiles.h"

// One live connection as the administration service lists it.
struct CConnectedUser {
    int32_t connectionId = 0;
    std::string userName;
    int32_t interfaceId = -1;
    std::string clientAddress;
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
};
