// A certificate of the server's own, made from the console: the subject
// dialog, and the two ways to it - the getting-started wizard's (into the
// default place, stored in the settings) and the Security page's (into the
// page's own paths).
//
// Both ask before a file is overwritten and say how it went in a message box
// (console/ConsolePrompts.h, so that tests answer them).
//
// Threads: the GUI thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

class CSettings;
class QLineEdit;

// Key length and validity of the certificates made here. The key is as long
// as today's TLS libraries accept at their default security level.
inline constexpr int kSelfSignedKeyBits = 2048;
inline constexpr int kSelfSignedDays = 730;

// The subject of a certificate to make; an empty field is left out.
struct CCertificateSubject {
    std::string commonName;
    std::string state;
    std::string organization;
    std::string unit;
    std::string city;
    std::string email;
    std::string country;
};

// The subject the console proposes: this machine's name, our organisation
// and country "US"; the rest empty.
CCertificateSubject DefaultCertificateSubject();

// The machine's host name ("localhost" when it has none).
std::string MachineHostName();

// The default place of a made certificate below `programFolder`:
// "certificates/server.pem", the folder created when missing.
std::string DefaultCertificatePath(const std::string& programFolder);

// "Self-Signed Certificate Creation": the seven subject fields, "&Generate"
// and "Cancel".
class CSelfSignedDlg : public QDialog {
public:
    explicit CSelfSignedDlg(QWidget* parent = nullptr);

    // Runs the dialog; true when "&Generate" closed it.
    bool DoModal();
    // The fields as they were when "&Generate" was pressed.
    const CCertificateSubject& Subject() const { return m_subject; }

    // The fields, for tests (in the order of the subject).
    QLineEdit* CommonNameEdit() const { return m_commonName; }
    QLineEdit* StateEdit() const { return m_state; }
    QLineEdit* OrganizationEdit() const { return m_organization; }
    QLineEdit* UnitEdit() const { return m_unit; }
    QLineEdit* CityEdit() const { return m_city; }
    QLineEdit* EmailEdit() const { return m_email; }
    QLineEdit* CountryEdit() const { return m_country; }

    // The one open now, if any (for tests, which answer it).
    static CSelfSignedDlg* Current();

    void OnGenerate();

private:
    QLineEdit* m_commonName;
    QLineEdit* m_state;
    QLineEdit* m_organization;
    QLineEdit* m_unit;
    QLineEdit* m_city;
    QLineEdit* m_email;
    QLineEdit* m_country;
    CCertificateSubject m_subject;
};

// The getting-started wizard's way: certificate and key together into the
// default place below `programFolder` (asking first when a file is there),
// and on success that path as ServerCertificate and ServerPrivateKey with no
// key password in `settings`. True when the certificate was made.
bool CreateWizardCertificate(QWidget* parent, const std::string& programFolder, const CCertificateSubject& subject,
                             CSettings& settings);

// The Security page's way: asks first when the certificate or the key file
// is there, then for the subject; an empty certificate path becomes the
// default place below `programFolder`, for the key as well (the paths are
// given back changed). The key is encrypted under `password` when one is
// given. True when the certificate was made.
bool CreatePageCertificate(QWidget* parent, const std::string& programFolder, std::string& certificatePath,
                           std::string& keyPath, const std::string& password);
