// The administration service's thread ("SOAP Thread"): runs the service's
// request loop until the listening socket is closed.
#pragma once

#include <string>

#include "core/ThreadBase.h"

class CAdminService;

class CSoapThread : public CThreadBase {
public:
    explicit CSoapThread(CAdminService& service) : m_service(service) {}
    ~CSoapThread() override;

    int Run() override;

    void SetPort(int port) { m_port = port; }
    void SetKeyFile(const std::string& file) { m_keyFile = file; }
    void SetKeyPassword(const std::string& password) { m_keyPassword = password; }
    void SetDHFile(const std::string& file) { m_dhFile = file; }
    int GetPort() const { return m_port; }

private:
    CAdminService& m_service;
    int m_port = 10000;
    std::string m_keyFile;
    std::string m_keyPassword;
    std::string m_dhFile;
};
