// The remote administration service as the controller sees it: something to
// start with the server and stop with it. The service itself lives in admin/
// and registers itself at process start (see admin/AdminService.h), so that
// the core knows nothing of how it speaks.
#pragma once

class CServerImpl;

class IAdminService {
public:
    virtual ~IAdminService() = default;
    // Called by StartServer: starts the service for `server` when the
    // settings enable it and it does not run yet.
    virtual void Start(CServerImpl& server) = 0;
    // Called by StopServer: stops the service and waits for its thread
    // (unless called on that thread).
    virtual void Stop() = 0;
};

// The registered service, or null (none: the server runs without one).
// Registration happens once, before the server starts.
void SetAdminService(IAdminService* service);
IAdminService* GetAdminService();
