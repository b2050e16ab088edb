// The administration service's SOAP interface, read by soapcpp2 at build time
// (the generated serializers, dispatcher, WSDL and schema go to the build
// folder). Element names, their order and types are the wire format that
// clients are built against: change nothing here without changing them too.

//gsoap vantrell service name: Vantrell
//gsoap vantrell service namespace: urn:vantrell
//gsoap vantrell service location: http://localhost:10000/
//gsoap vantrell service style: document
//gsoap vantrell service encoding: literal
//gsoap vantrell schema namespace: urn:vantrell
//gsoap vantrell schema elementForm: qualified
//gsoap vantrell schema attributeForm: unqualified

#import "stlvector.h"

typedef std::string xsd__anyType;

// One directory of an account.
class vantrell__VirtualDirectory {
public:
    std::string Name 1;
    std::string Path 1;
    ULONG64 dwPermissions 1;
};

// One account as GetUserInformation returns it.
class vantrell__User {
public:
    std::string UserName 1;
    int nPassword[20];
    bool Anonymous 1;
    int nMaxLogins 1;
    bool bSimpleDirectories 1;
    bool bEnabled 1;
    std::vector<vantrell__VirtualDirectory> Directories 0;
};

// One live control connection.
class vantrell__Connection {
public:
    ULONG64 ID 1;
    int InterfaceID 1;
    std::string UserName 1;
    std::string IPAddr 1;
};

class vantrell__UserListResult {
public:
    std::vector<std::string> UserList 0;
    bool bResult 1;
};

class vantrell__UserInformationResult {
public:
    vantrell__User UserInformation 1;
    bool bResult 1;
};

class vantrell__ConnectionListResult {
public:
    std::vector<vantrell__Connection> ConnectionList 0;
    bool bResult 1;
};

// Declared schema types that no operation carries.
class vantrell__DirectoryPermissions {
public:
    bool AllowDownload 1;
    bool AllowUpload 1;
    bool AllowRename 1;
    bool AllowDelete 1;
    bool AllowDirectoryCreation 1;
    bool AllowDisplayHidden 1;
};

class vantrell__Root {
public:
    std::string Name 1;
    std::string Path 1;
    vantrell__DirectoryPermissions Permissions 1;
};

class vantrell__Profile {
public:
    std::string UserName 1;
    std::string SHA1Password 1;
    bool Anonymous 1;
    int MaxLogins 1;
    bool SimpleDirectories 1;
    bool Disabled 1;
    std::vector<vantrell__Root> Roots 0;
    xsd__anyType any 0;
};

class vantrell__ProfileList {
public:
    std::vector<vantrell__Profile> Profile 0;
};

// The operations, in the order the dispatcher tries them.
int vantrell__StartServer(bool &vantrell__bResult);
int vantrell__StopServer(bool &vantrell__bResult);
int vantrell__ServerStarted(bool &vantrell__bResult);
int vantrell__AddUser(std::string vantrell__User, std::string vantrell__Pass, bool vantrell__bAnon, int vantrell__nMaxLogins, bool vantrell__bSimpleDirectories,
                      bool vantrell__bEnabled, bool &vantrell__bResult);
int vantrell__DeleteUser(std::string vantrell__User, bool &vantrell__bResult);
int vantrell__AddRoot(std::string vantrell__User, std::string vantrell__RootName, std::string vantrell__RootPath, ULONG64 vantrell__Permissions,
                      bool &vantrell__bResult);
int vantrell__DeleteRoot(std::string vantrell__User, std::string vantrell__RootName, bool &vantrell__bResult);
int vantrell__GetUserList(vantrell__UserListResult &result);
int vantrell__GetUserInformation(std::string vantrell__UserName, vantrell__UserInformationResult &result);
int vantrell__GetConnectedUserList(vantrell__ConnectionListResult &result);
int vantrell__ChangePassword(std::string vantrell__UserName, std::string vantrell__OldPassword, std::string vantrell__NewPassword, bool &vantrell__Result);
int vantrell__RenameUser(std::string vantrell__UserName, std::string vantrell__NewUserName, bool &vantrell__Result);
int vantrell__TerminateConnection(ULONG64 vantrell__ConnectionID, bool &vantrell__Result);
