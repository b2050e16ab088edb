/*
 * Makes self-signed certificates for the console in two ways, and both end in Create, which passes
 * the subject to CreateSelfSignedCertificate with each empty string turned into a null pointer and
 * reports the result in a message box. CreateWizardCertificate writes certificate and key into one
 * file at the default place and stores that path in the settings. CreatePageCertificate asks for
 * the subject through CSelfSignedDlg and writes to the caller's paths, or to the default place
 * when the certificate path is empty. Both ask before replacing an existing file, and both turn
 * any exception into an error box and false. CSubjectFields pairs the seven subject strings with
 * seven line edits in one fixed order, which the dialog and the wizard's Security page share.
 */
#include "console/CertificateFlow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <climits>

#include "console/ConsolePrompts.h"
#include "core/Settings.h"
#include "net/Certificate.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// Set by DoModal only while its exec runs, and put back afterwards; null while no subject dialog
// is running.
CSelfSignedDlg* g_open = nullptr;

const char kOverwriteTitle[] = "WARNING: Certificate already exists";
const char kOverwriteText[] =
    "A certificate or private key already exists at the path specified. Are you sure you want to overwrite it?";
const char kFailureTitle[] = "Unable to create certificate";

// The subject dialog takes at most this many characters per field.
constexpr int kFieldLength = 254;

bool Exists(const std::string& path) {
    struct stat st;
    // An empty path counts as absent without calling stat; any stat failure, not only a missing
    // file, also reads as absent.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& programFolder) { return platform::JoinPath(programFolder, "certificates"); }

// Asks before an existing file is replaced; true to go on.
bool MayOverwrite(QWidget* parent) {
    return ShowMessage(parent, QMessageBox::Warning, kOverwriteTitle, kOverwriteText,
                       QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// An empty field becomes a null pointer, so the certificate call gets no value for it; the pointer
// is only valid while `text` lives, which covers the single call in Create.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// Makes the certificate and says how it went.
bool Create(QWidget* parent, const std::string& certificatePath, const std::string& keyPath,
            const std::string& password, const CCertificateSubject& subject) {
    // The creation call answers nonzero on success; only that yes or no reaches this code, so the
    // message box below carries no further detail.
    const bool made =
        CreateSelfSignedCertificate(certificatePath.c_str(), OrNull(keyPath), OrNull(password), kSelfSignedKeyBits,
                                    kSelfSignedDays, OrNull(subject.commonName), OrNull(subject.state),
                                    OrNull(subject.city), OrNull(subject.organization), OrNull(subject.unit),
                                    OrNull(subject.email), OrNull(subject.country)) != 0;
    if (made) {
        VLOG_INFO("Server", "Self-signed certificate created: " << certificatePath);
        ShowMessage(parent, QMessageBox::Information, "Certificate created", "Self-signed certificate created.");
    } else {
        ShowMessage(parent, QMessageBox::Critical, kFailureTitle,
                    "There was an error while attempting to create the self-signed certificate.");
    }
    return made;
}

void ShowException(QWidget* parent) {
    ShowMessage(parent, QMessageBox::Critical, kFailureTitle,
                "There was an exception while attempting to create the self-signed certificate.");
}

}  // namespace

std::string MachineHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The length passed is one below the buffer size, so the last byte stays zero and the name is
    // terminated even if gethostname truncates it; a failed call or an empty name gives
    // "localhost".
    if (::gethostname(name, sizeof(name) - 1) != 0 || !name[0]) return "localhost";
    return name;
}

CCertificateSubject DefaultCertificateSubject() {
    CCertificateSubject subject;
    subject.commonName = MachineHostName();
    subject.organization = "Vantrell FTP Server";
    subject.country = "US";
    return subject;
}

std::string DefaultCertificatePath(const std::string& programFolder) {
    const std::string folder = FolderOf(programFolder);
    // The certificates folder is created as a side effect; CreatePageCertificate checks the same
    // path without this call before its dialog runs.
    platform::MakeFolders(folder);
    return platform::JoinPath(folder, "server.pem");
}

// `make` runs seven times, in the members' declaration order, so each field is its own widget;
// with the subject dialog's lambda each one is limited to kFieldLength characters.
CSubjectFields::CSubjectFields(const std::function<QLineEdit*()>& make)
    : commonName(make()), state(make()), organization(make()), unit(make()), city(make()), email(make()),
      country(make()) {}

QFormLayout* CSubjectFields::MakeForm() const {
    auto* form = new QFormLayout;
    form->addRow("Common Name:", commonName);
    form->addRow("State/Province:", state);
    form->addRow("Organization:", organization);
    form->addRow("Unit:", unit);
    form->addRow("City/Town:", city);
    form->addRow("Email:", email);
    form->addRow("Country:", country);
    return form;
}

// Show and Read pair members with fields the same way, so a subject shown and read back is
// unchanged unless the operator edits it or a field's length limit cut the text.
void CSubjectFields::Show(const CCertificateSubject& subject) {
    commonName->setText(QString::fromStdString(subject.commonName));
    state->setText(QString::fromStdString(subject.state));
    organization->setText(QString::fromStdString(subject.organization));
    unit->setText(QString::fromStdString(subject.unit));
    city->setText(QString::fromStdString(subject.city));
    email->setText(QString::fromStdString(subject.email));
    country->setText(QString::fromStdString(subject.country));
}

CCertificateSubject CSubjectFields::Read() const {
    CCertificateSubject subject;
    subject.commonName = commonName->text().toStdString();
    subject.state = state->text().toStdString();
    subject.organization = organization->text().toStdString();
    subject.unit = unit->text().toStdString();
    subject.city = city->text().toStdString();
    subject.email = email->text().toStdString();
    subject.country = country->text().toStdString();
    return subject;
}

std::array<QLineEdit*, 7> CSubjectFields::All() const {
    return {commonName, state, organization, unit, city, email, country};
}

CSelfSignedDlg::CSelfSignedDlg(QWidget* parent)
    : QDialog(parent), m_fields([] {
          auto* edit = new QLineEdit;
          edit->setMaxLength(kFieldLength);
          edit->setMinimumWidth(260);
          return edit;
      }) {
    setWindowTitle("Self-Signed Certificate Creation");
    // The proposed subject fills the fields before the layout is built, and the operator edits
    // from there.
    m_fields.Show(DefaultCertificateSubject());

    auto* intro = new QLabel("The certificate names this server to its clients. Fields left empty are not "
                             "part of it.");
    intro->setWordWrap(true);
    QFormLayout* form = m_fields.MakeForm();

    auto* buttons = new QDialogButtonBox;
    QPushButton* generate = buttons->addButton("&Generate", QDialogButtonBox::AcceptRole);
    QPushButton* cancel = buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    generate->setDefault(true);
    // Generate goes through OnGenerate instead of straight to accept, so the fields are copied
    // into m_subject before the dialog closes; Cancel only rejects and leaves m_subject empty.
    connect(generate, &QPushButton::clicked, this, [this] { OnGenerate(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    setMinimumWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(intro);
    layout->addLayout(form);
    layout->addWidget(buttons);
}

CSelfSignedDlg* CSelfSignedDlg::Current() { return g_open; }

void CSelfSignedDlg::OnGenerate() {
    m_subject = m_fields.Read();
    accept();
}

bool CSelfSignedDlg::DoModal() {
    // The earlier value is saved and restored after exec, so a dialog opened during another's exec
    // hands Current back to the outer one when it ends.
    CSelfSignedDlg* previous = g_open;
    g_open = this;
    if (parentWidget()) {
        // adjustSize gives the dialog its final size first, so rect().center() is right: a 440x300
        // dialog has rect centre (219,149), and over a window centred at (800,450) it moves to
        // (581,301).
        adjustSize();
        move(parentWidget()->window()->geometry().center() - rect().center());
    }
    const bool generated = exec() == QDialog::Accepted;
    g_open = previous;
    return generated;
}

bool CreateWizardCertificate(QWidget* parent, const std::string& programFolder, const CCertificateSubject& subject,
                             CSettings& settings) {
    try {
        const std::string path = DefaultCertificatePath(programFolder);
        // An existing file is replaced only after the operator answers Yes; No returns false with
        // nothing written.
        if (Exists(path) && !MayOverwrite(parent)) return false;
        // Certificate and key go to the same path, and the empty password becomes a null pointer
        // through OrNull.
        if (!Create(parent, path, path, {}, subject)) return false;
        // The settings change only after the certificate was made; a failure leaves the previous
        // certificate, key and password settings as they were.
        settings.SetServerCertificate(path);
        settings.SetServerPrivateKey(path);
        settings.SetServerCertificatePassword("");
        return true;
    } catch (...) {
        ShowException(parent);
        return false;
    }
}

bool CreatePageCertificate(QWidget* parent, const std::string& programFolder, std::string& certificatePath,
                           std::string& keyPath, const std::string& password) {
    try {
        // An empty path means the default place; a file there is not replaced
        // unasked either.
        const bool toDefault = certificatePath.empty();
        // The default path is only joined here, not created, so declining the overwrite question
        // or cancelling the dialog leaves no certificates folder behind.
        const std::string defaultPath = platform::JoinPath(FolderOf(programFolder), "server.pem");
        const std::string certificateTarget = toDefault ? defaultPath : certificatePath;
        const std::string keyTarget = toDefault ? defaultPath : keyPath;
        // Either file existing is enough to ask; an empty key path never counts as existing.
        if ((Exists(certificateTarget) || Exists(keyTarget)) && !MayOverwrite(parent)) return false;

        CSelfSignedDlg dialog(parent);
        // Cancel returns with the caller's paths unchanged, because they are rewritten only below.
        if (!dialog.DoModal()) return false;
        if (toDefault) {
            // Only now is the default folder created, and both paths go back to the caller
            // pointing at the one default file.
            certificatePath = DefaultCertificatePath(programFolder);
            keyPath = certificatePath;
        }
        // The subject is the one copied at Generate, and the caller's password goes with it, null
        // when empty.
        return Create(parent, certificatePath, keyPath, password, dialog.Subject());
    } catch (...) {
        ShowException(parent);
        return false;
    }
}
