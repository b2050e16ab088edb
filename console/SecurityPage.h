// The "Security" page of the Server Manager: TLS on or off, the server's
// certificate, key and key password, and a certificate of the server's own
// made on request.
#pragma once

#include <QIcon>
#include <string>

#include "console/OptionsDlg.h"

class CRegistrySettings;
class QCheckBox;
class QLineEdit;
class QPushButton;

// The icons of the Security page and of the getting-started wizard's pages,
// by file name below "icons/" ("security.svg", "wizard-user.svg",
// "wizard-network.svg").
QIcon SecurityIcon(const char* name);

class CConfigDlgSecurity : public CEmbeddedDlg {
public:
    // Edits `settings` (the dialog's working copy); certificates made here
    // go below the program folder.
    CConfigDlgSecurity(CRegistrySettings& settings, std::string programFolder);

    void OnInitDialog() override;
    bool OnOK() override;

    // The page's icon in the dialog's icon column.
    static QIcon Icon();

    // The controls, for tests.
    QCheckBox* EnableBox() const { return m_enable; }
    QLineEdit* CertificateEdit() const { return m_certificate; }
    QPushButton* BrowseButton() const { return m_browse; }
    QCheckBox* PasswordBox() const { return m_protected; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QPushButton* CreateButton() const { return m_create; }
    QCheckBox* SessionReuseBox() const { return m_sessionReuse; }

    // The commands behind the controls.
    void OnEnableToggled(bool ticked);
    void OnPasswordToggled(bool ticked);
    void OnBrowse();
    void OnCreateCertificate();

private:
    void EnableControls();

    CRegistrySettings& m_settings;
    std::string m_programFolder;
    QCheckBox* m_enable = nullptr;
    QLineEdit* m_certificate = nullptr;
    QPushButton* m_browse = nullptr;
    QCheckBox* m_protected = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_create = nullptr;
    // RequireTLSSessionReuse.
    QCheckBox* m_sessionReuse = nullptr;
    // The private key's own field and picker: kept hidden (certificate and
    // key share one file) and showing the certificate's path.
    QLineEdit* m_key = nullptr;
    QPushButton* m_keyBrowse = nullptr;
};
