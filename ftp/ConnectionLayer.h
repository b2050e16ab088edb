// The FTP control connection as the controller builds it: every accepted
// connection is served by a CUser, system accounts and the optimised download
// path come from CExternalLib. The process entry (and a test that runs the
// real server) hands one of these to CServer.
#pragma once

#include "core/ConnectionLayer.h"

class CFtpConnectionLayer : public IConnectionLayer {
public:
    std::unique_ptr<IConnection> MakeConnection(CUIThread& thread) override;
    bool PrepareSystemAccounts(const std::string& domain, std::string& controller) override;
    bool LoadOptimizedSend() override;
    void UnloadOptimizedSend() override;
};
