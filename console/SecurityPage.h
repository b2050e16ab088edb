// The "Security" page of the Server Manager: TLS on or off, the server's
// certificate, key and key password, and a certificate of the server's own
// made on request.
#pragma once

#include <string>

#include "console/OptionsDlg.h"

class CRegistrySettings;

class CConfigDlgSecurity : public CEmbeddedDlg {
public:
    // Edits `settings` (the dialog's working copy); certificates made here
    // go below the program folder.
    CConfigDlgSecurity(CRegistrySettings& settings, std::string programFolder);

    void OnInitDialog() override;
    bool OnOK() override;

private:
    CRegistrySettings& m_settings;
    std::string m_programFolder;
};
