/*
 * Each IConnectionLayer hook is forwarded to CUser or CExternalLib. PrepareSystemAccounts fails
 * only when authentication cannot start; the controller lookup's result is ignored.
 */
#include "ftp/ConnectionLayer.h"

#include "ftp/ExternalLib.h"
#include "ftp/User.h"

std::unique_ptr<IConnection> CFtpConnectionLayer::MakeConnection(CUIThread& thread) {
    return std::make_unique<CUser>(thread);
}

bool CFtpConnectionLayer::PrepareSystemAccounts(const std::string& domain, std::string& controller) {
    if (!CExternalLib::InitializeAuthentication()) return false;
    controller.clear();
    CExternalLib::FindDomainController(domain.c_str(), controller);
    return true;
}

// The argument 1 asks for the optimised send every time it is loaded.
bool CFtpConnectionLayer::LoadOptimizedSend() { return CExternalLib::LoadTransmitFile(1) != 0; }

void CFtpConnectionLayer::UnloadOptimizedSend() { CExternalLib::UnloadTransmitFile(); }
