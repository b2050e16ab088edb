// The getting-started wizard's pages (CMainWindow::RunWizard runs them in a
// page dialog): a first account with one directory, the public address for
// passive mode, and TLS with a certificate of the server's own.
//
// Each page applies its values when the wizard finishes (OnOK, in page
// order); none of them keeps the wizard from finishing.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/CertificateFlow.h"
#include "console/OptionsDlg.h"
#include "net/IPAddress.h"

class CProfiles;
class CSettings;
class QCheckBox;
class QLineEdit;
class QPushButton;

// "User Creation": adds one account with one directory, unless an account
// of that name exists.
class CStartWizardDlg1 : public CEmbeddedDlg {
public:
    // Adds to `profiles`; the directory proposed is `defaultPath`.
    CStartWizardDlg1(CProfiles& profiles, std::string defaultPath);

    void OnInitDialog() override;
    bool OnOK() override;

    // The directory name the operator expects for a chosen folder: its last
    // part; empty for the file system's root.
    static QString DirectoryNameOf(const QString& folder);

    void OnCreateToggled(bool ticked);
    void OnAnonymousToggled(bool ticked);
    void OnBrowse();

    // The controls, for tests.
    QCheckBox* CreateBox() const { return m_create; }
    QCheckBox* AnonymousBox() const { return m_anonymous; }
    QLineEdit* NameEdit() const { return m_name; }
    QLineEdit* PasswordEdit() const { return m_password; }
    QLineEdit* RootEdit() const { return m_root; }
    QLineEdit* PathEdit() const { return m_path; }
    QPushButton* BrowseButton() const { return m_browse; }
    QCheckBox* DownloadBox() const { return m_download; }
    QCheckBox* UploadBox() const { return m_upload; }

private:
    CProfiles& m_profiles;
    std::string m_defaultPath;
    QCheckBox* m_create;
    QCheckBox* m_anonymous;
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLineEdit* m_root;
    QLineEdit* m_path;
    QPushButton* m_browse;
    QCheckBox* m_download;
    QCheckBox* m_upload;
};

// "Network Setup": whether the machine is on a private network, and - when
// the operator allows it each time the page is shown - its public address as
// a service outside sees it.
class CStartWizardDlg2 : public CEmbeddedDlg {
public:
    // Finds the public address into its argument; true on success.
    using Detector = std::function<bool(std::string& address)>;

    // `addresses`: the machine's own.
    explicit CStartWizardDlg2(std::vector<CIPAddress> addresses);

    void OnInitDialog() override;
    void OnShowPage() override;

    // The public address found; empty until a detection succeeded.
    const std::string& DetectedAddress() const { return m_detected; }

    // Replaces the detection (the controller's, which asks the two services
    // of the settings in turn); an empty function puts that back. For tests,
    // which must not reach outside.
    static void SetDetector(Detector detector);

    // The two read-only fields, for tests.
    QLineEdit* PrivateNetworkField() const { return m_privateField; }
    QLineEdit* DetectionField() const { return m_detectionField; }

private:
    std::vector<CIPAddress> m_addresses;
    std::string m_detected;
    QLineEdit* m_privateField;
    QLineEdit* m_detectionField;
};

// "Security": TLS on or off in the live settings and, when on, a certificate
// of the server's own at the default place.
class CStartWizardDlg3 : public CEmbeddedDlg {
public:
    CStartWizardDlg3(CSettings& settings, std::string programFolder);

    void OnInitDialog() override;
    bool OnOK() override;

    void OnEnableToggled(bool ticked);
    // The subject as the fields hold it.
    CCertificateSubject Subject() const;

    // The controls, for tests.
    QCheckBox* EnableBox() const { return m_enable; }
    const CSubjectFields& SubjectFields() const { return m_fields; }

private:
    CSettings& m_settings;
    std::string m_programFolder;
    QCheckBox* m_enable;
    CSubjectFields m_fields;
    // Starts the same certificate flow as finishing does; not shown.
    QPushButton* m_createNow;
};
