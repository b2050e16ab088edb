// The SOAP operations: each takes the request's values, calls one operation
// of the controller and returns its result. Requests reach them only after
// the service has authenticated them (admin/AdminService.cpp). Each works
// with the controller under the service's LockController, so that requests
// served by different workers still reach the server one at a time; the
// answer is sent after the operation returns, with the controller free.
#include "accounts/AccountValidation.h"
#include "admin/AdminService.h"
#include "soapH.h"

namespace {

// Looks up the admin service that owns this gSOAP context; Controller reaches the server through
// that service, so every operation below works on the service's own controller.
CAdminService& Service(soap* context) { return CAdminService::Of(context); }
CServerImpl& Controller(soap* context) { return Service(context).Server(); }

}  // namespace

int vantrell__StartServer(soap* context, bool& bResult) {
    // The guard is kept in a named variable so the controller stays locked until the function
    // returns; other workers' requests wait here and reach the server one at a time.
    const auto order = Service(context).LockController();
    // The controller reports success as a nonzero int, which becomes the bool answer.
    bResult = Controller(context).StartServer() != 0;
    return SOAP_OK;
}

int vantrell__StopServer(soap* context, bool& bResult) {
    const auto order = Service(context).LockController();
    // The server (and this service with it) stops once this answer is sent
    // and the connection is closed.
    Service(context).RequestServerStop();
    // Turning keep-alive off makes gSOAP close the connection after this answer, which is the
    // point at which the stop goes ahead.
    context->keep_alive = 0;
    bResult = true;
    return SOAP_OK;
}

int vantrell__ServerStarted(soap* context, bool& bResult) {
    const auto order = Service(context).LockController();
    bResult = Controller(context).IsServerStarted() != 0;
    return SOAP_OK;
}

int vantrell__AddUser(soap* context, std::string User, std::string Pass, bool bAnon, int nMaxLogins,
                      bool bSimpleDirectories, bool bEnabled, bool& bResult) {
    const auto order = Service(context).LockController();
    // A name the users file cannot keep, or one with control characters, is
    // refused like any failed operation: nothing is stored.
    if (!accounts::ValidateUserName(User).empty()) {
        bResult = false;
        return SOAP_OK;
    }
    // The controller takes its flags as ints, so each bool is passed as 1 or 0.
    bResult = Controller(context).AddUser(User, Pass, bAnon ? 1 : 0, nMaxLogins, bSimpleDirectories ? 1 : 0,
                                          bEnabled ? 1 : 0) != 0;
    return SOAP_OK;
}

int vantrell__DeleteUser(soap* context, std::string User, bool& bResult) {
    const auto order = Service(context).LockController();
    bResult = Controller(context).DeleteUser(User) != 0;
    return SOAP_OK;
}

int vantrell__AddRoot(soap* context, std::string User, std::string RootName, std::string RootPath,
                      ULONG64 Permissions, bool& bResult) {
    const auto order = Service(context).LockController();
    // The directory name and the path are both checked before the controller is called, so a bad
    // value in either refuses the whole root.
    if (!accounts::ValidateDirectoryName(RootName).empty() || !accounts::ValidateDirectoryPath(RootPath).empty()) {
        bResult = false;
        return SOAP_OK;
    }
    // Only the low 32 bits of the permissions are kept, so 0x100000005 arrives as 5.
    bResult = Controller(context).AddRoot(User, RootName, RootPath, static_cast<uint32_t>(Permissions)) != 0;
    return SOAP_OK;
}

int vantrell__DeleteRoot(soap* context, std::string User, std::string RootName, bool& bResult) {
    const auto order = Service(context).LockController();
    bResult = Controller(context).DeleteRoot(User, RootName) != 0;
    return SOAP_OK;
}

int vantrell__GetUserList(soap* context, vantrell__UserListResult& result) {
    const auto order = Service(context).LockController();
    std::vector<std::string> names;
    result.bResult = Controller(context).GetUserList(names) != 0;
    // The names are moved into the result; on failure it holds whatever the controller left in the
    // list.
    result.UserList = std::move(names);
    return SOAP_OK;
}

int vantrell__GetUserInformation(soap* context, std::string UserName, vantrell__UserInformationResult& result) {
    const auto order = Service(context).LockController();
    UserProfile profile;
    // Every field is reset first, so a failed lookup answers with an empty name, a zero digest and
    // no directories rather than values already in the result.
    vantrell__User& user = result.UserInformation;
    user.UserName.clear();
    for (int& byte : user.nPassword) byte = 0;
    user.Anonymous = false;
    user.nMaxLogins = 0;
    user.bSimpleDirectories = false;
    user.bEnabled = false;
    user.Directories.clear();
    result.bResult = Controller(context).GetUserInformation(UserName, profile) != 0;
    if (result.bResult) {
        user.UserName = profile.GetName();
        const PasswordDigest& digest = profile.GetPasswordDigest();
        // Each byte of the stored password digest becomes one int in nPassword, in the same order.
        for (size_t i = 0; i < digest.size(); ++i) user.nPassword[i] = digest[i];
        user.Anonymous = profile.GetAnonymous() != 0;
        user.nMaxLogins = profile.GetMaxLogins();
        user.bSimpleDirectories = profile.GetSimpleDirectories() != 0;
        user.bEnabled = profile.GetDisabled() != 0;
        // Each virtual root becomes one SOAP directory with its name, path and permission bits.
        for (const VirtualDirectory& root : profile.GetRoots()) {
            vantrell__VirtualDirectory directory;
            directory.Name = root.Name;
            directory.Path = root.Path;
            directory.dwPermissions = root.Permissions;
            user.Directories.push_back(directory);
        }
    }
    return SOAP_OK;
}

int vantrell__GetConnectedUserList(soap* context, vantrell__ConnectionListResult& result) {
    const auto order = Service(context).LockController();
    std::vector<CConnectedUser> users;
    result.bResult = Controller(context).GetConnectedUserList(users) != 0;
    // The list is cleared before filling, so it holds only the connections this call returned.
    result.ConnectionList.clear();
    for (const CConnectedUser& user : users) {
        vantrell__Connection connection;
        // The connection ID is sent as its unsigned 32-bit form, so an ID of -1 goes out as
        // 0xFFFFFFFF.
        connection.ID = static_cast<uint32_t>(user.connectionId);
        connection.InterfaceID = user.interfaceId;
        connection.UserName = user.userName;
        connection.IPAddr = user.clientAddress;
        result.ConnectionList.push_back(connection);
    }
    return SOAP_OK;
}

int vantrell__ChangePassword(soap* context, std::string UserName, std::string OldPassword, std::string NewPassword,
                             bool& Result) {
    const auto order = Service(context).LockController();
    Result = Controller(context).ChangePassword(UserName, OldPassword, NewPassword) != 0;
    return SOAP_OK;
}

int vantrell__RenameUser(soap* context, std::string UserName, std::string NewUserName, bool& Result) {
    const auto order = Service(context).LockController();
    // Only the new name is checked against the account rules; the controller decides whether
    // UserName exists.
    if (!accounts::ValidateUserName(NewUserName).empty()) {
        Result = false;
        return SOAP_OK;
    }
    Result = Controller(context).RenameUser(UserName, NewUserName) != 0;
    return SOAP_OK;
}

int vantrell__TerminateConnection(soap* context, ULONG64 ConnectionID, bool& Result) {
    const auto order = Service(context).LockController();
    // The ID is cut to 32 bits and read back as signed, undoing the cast in the connection list:
    // 0xFFFFFFFF becomes -1 again.
    Result = Controller(context).TerminateConnection(static_cast<int32_t>(static_cast<uint32_t>(ConnectionID))) != 0;
    return SOAP_OK;
}
