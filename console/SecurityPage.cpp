#include "console/SecurityPage.h"

#include "core/Settings.h"

CConfigDlgSecurity::CConfigDlgSecurity(CRegistrySettings& settings, std::string programFolder)
    : m_settings(settings), m_programFolder(std::move(programFolder)) {}

void CConfigDlgSecurity::OnInitDialog() {}

bool CConfigDlgSecurity::OnOK() { return true; }
