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
#include <array>
#include <functional>
#include <string>

class CSettings;
class QFormLayout;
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

// The seven fields of a subject, as the subject dialog and the wizard's
// Security page show them.
struct CSubjectFields {
    // `make` makes each field, empty.
    explicit CSubjectFields(const std::function<QLineEdit*()>& make);

    // A form of the fields in the subject's order, each beside its label.
    QFormLayout* MakeForm() const;
    void Show(const CCertificateSubject& subject);
    CCertificateSubject Read() const;
    // The fields in the subject's order.
    std::array<QLineEdit*, 7> All() const;

    QLineEdit* commonName;
    QLineEdit* state;
    QLineEdit* organization;
    QLineEdit* unit;
    QLineEdit* city;
    QLineEdit* email;
    QLineEdit* country;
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
    const CSubjectFields& SubjectFields() const { return m_fields; }

    // The one open now, if any (for tests, which answer it).
    static CSelfSignedDlg* Current();

    void OnGenerate();

private:
    CSubjectFields m_fields;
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
