/*
 * Builds the options page for TLS: a tick that enables explicit TLS, one path that serves as both
 * certificate and private key, an optional key password, a button that makes a certificate of the
 * server's own, and the tick for TLS session reuse on data connections. OnInitDialog copies the
 * working settings into the controls, the signal handlers keep the controls consistent while the
 * operator edits, and OnOK writes every control back into the same settings object. The hidden key
 * field follows the certificate field through a signal, so both always hold one path. SecurityIcon
 * also serves the wizard and registers the compiled resources on first use.
 */
#include "console/SecurityPage.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/CertificateFlow.h"
#include "console/ConsolePrompts.h"
#include "core/Settings.h"
#include "platform/Paths.h"

// The icons are compiled into the console library; a static library's
// resources are registered by hand, once.
static void InitialiseSecurityResources() {
    // A function-local static is initialised exactly once, even with concurrent first calls, so
    // Q_INIT_RESOURCE runs on the first SecurityIcon call and never again.
    static const bool done = [] {
        Q_INIT_RESOURCE(Security);
        return true;
    }();
    (void)done;
}

// Registers the resources before QIcon looks the name up; "security.svg" becomes
// ":/console/icons/security.svg".
QIcon SecurityIcon(const char* name) {
    InitialiseSecurityResources();
    return QIcon(QString(":/console/icons/") + name);
}

namespace {

// Passed as prompt.filters to AskForFile; the key picker's filter lists the same extensions
// because certificate and key share one file.
const char kCertificateFilter[] = "Certificates (*.p12 *.pem *.crt)";
const char kKeyFilter[] = "Private Key (*.p12 *.pem *.crt)";

// The width is the text's advance plus a 24-pixel margin. Without setAutoDefault(false) the button
// could become the dialog's default when it has focus, and Enter would open a file picker instead
// of confirming.
QPushButton* MakeBrowseButton() {
    auto* button = new QPushButton("...");
    button->setFixedWidth(button->fontMetrics().horizontalAdvance("...") + 24);
    button->setAutoDefault(false);
    button->setToolTip("Choose a file");
    return button;
}

}  // namespace

// Every widget ends up parented to the page through QGridLayout(box) and QVBoxLayout(this), so the
// page owns and deletes them.
CConfigDlgSecurity::CConfigDlgSecurity(CRegistrySettings& settings, std::string programFolder)
    : m_settings(settings), m_programFolder(std::move(programFolder)) {
    m_enable = new QCheckBox("&Enable Explicit SSL/TLS");
    auto* about = new QLabel(
        "Clients that ask for it (AUTH TLS) get an encrypted control connection, and encrypted transfers "
        "after PROT P. The server needs a certificate and its private key for that, in PEM form.");
    about->setWordWrap(true);

    m_certificate = new QLineEdit;
    m_browse = MakeBrowseButton();
    m_protected = new QCheckBox("Password Protected");
    m_password = new QLineEdit;
    m_password->setEchoMode(QLineEdit::Password);
    m_create = new QPushButton("C&reate Self-Signed Cert");
    m_create->setAutoDefault(false);
    m_key = new QLineEdit;
    m_keyBrowse = MakeBrowseButton();
    // The key row keeps its cell in the grid but stays hidden; nothing in this file shows it.
    m_key->hide();
    m_keyBrowse->hide();

    auto* certificateLabel = new QLabel("Certificate/Key:");
    certificateLabel->setBuddy(m_certificate);
    auto* passwordLabel = new QLabel("Key Password:");
    passwordLabel->setBuddy(m_password);

    // Grid columns: labels in 0, fields in 1 (the only stretching column), browse buttons in 2.
    // The create button sits in a row with a stretch so it keeps its natural width, and the hint
    // spans all three columns.
    auto* box = new QGroupBox("Server certificate");
    auto* grid = new QGridLayout(box);
    grid->addWidget(certificateLabel, 0, 0);
    grid->addWidget(m_certificate, 0, 1);
    grid->addWidget(m_browse, 0, 2);
    grid->addWidget(m_key, 1, 1);
    grid->addWidget(m_keyBrowse, 1, 2);
    grid->addWidget(m_protected, 2, 1);
    grid->addWidget(passwordLabel, 3, 0);
    grid->addWidget(m_password, 3, 1);
    auto* createRow = new QHBoxLayout;
    createRow->addWidget(m_create);
    createRow->addStretch(1);
    grid->addLayout(createRow, 4, 1);
    grid->setColumnStretch(1, 1);
    auto* hint = new QLabel("A certificate of the server's own encrypts as well as one signed by a certificate "
                            "authority; clients warn about it until their users choose to trust it.");
    hint->setWordWrap(true);
    // Disabled only to draw the hint greyed out as secondary text.
    hint->setEnabled(false);
    grid->addWidget(hint, 5, 0, 1, 3);

    m_sessionReuse = new QCheckBox("Data connections must resume a TLS &session of the same login");
    m_sessionReuse->setObjectName("RequireTLSSessionReuse");
    m_sessionReuse->setToolTip(
        "A data connection must resume a TLS session issued to its own control connection or to another open one "
        "logged in to the same account from the same address (anonymous logins: of the same TLS client). Someone "
        "else who reaches the data port cannot take the transfer. Clients that start a fresh TLS session on every "
        "data connection need this off.");

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_enable);
    layout->addWidget(about);
    layout->addWidget(box);
    layout->addWidget(m_sessionReuse);
    layout->addStretch(1);

    // The chain skips the hidden key controls, so Tab goes from the password straight to the
    // create button.
    setTabOrder(m_enable, m_certificate);
    setTabOrder(m_certificate, m_browse);
    setTabOrder(m_browse, m_protected);
    setTabOrder(m_protected, m_password);
    setTabOrder(m_password, m_create);
    setTabOrder(m_create, m_sessionReuse);

    // toggled fires for programmatic setChecked as well as clicks, so the enabled state follows
    // the box in both cases; clicked fires only for the operator.
    connect(m_enable, &QCheckBox::toggled, this, [this] { EnableControls(); });
    // Only the operator's tick warns about a missing certificate, not the
    // page's own reading of the settings.
    connect(m_enable, &QCheckBox::clicked, this, [this](bool ticked) { OnEnableToggled(ticked); });
    // OnInitDialog blocks this signal while it sets the tick, otherwise the handler would clear
    // and re-enable the password field.
    connect(m_protected, &QCheckBox::toggled, this, [this](bool ticked) { OnPasswordToggled(ticked); });
    // Every change of the certificate path, typed or chosen, is copied into the hidden key field.
    connect(m_certificate, &QLineEdit::textChanged, m_key, &QLineEdit::setText);
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    // An empty answer from AskForFile leaves the key field as it was.
    connect(m_keyBrowse, &QPushButton::clicked, this, [this] {
        CFilePrompt prompt;
        prompt.caption = "Private Key";
        prompt.path = m_key->text();
        prompt.filters = kKeyFilter;
        const QString chosen = AskForFile(this, prompt);
        if (!chosen.isEmpty()) m_key->setText(chosen);
    });
    connect(m_create, &QPushButton::clicked, this, [this] { OnCreateCertificate(); });
}

QIcon CConfigDlgSecurity::Icon() { return SecurityIcon("security.svg"); }

// Setting m_enable here fires toggled but not clicked, so no missing-certificate warning appears
// on opening. The password field is enabled only when a password is stored, and EnableControls
// leaves that state alone.
void CConfigDlgSecurity::OnInitDialog() {
    m_enable->setChecked(m_settings.GetAllowSSL() != 0);
    m_certificate->setText(QString::fromStdString(m_settings.GetServerCertificate()));
    const std::string password = m_settings.GetServerCertificatePassword();
    {
        const QSignalBlocker quiet(m_protected);
        m_protected->setChecked(!password.empty());
    }
    m_password->setText(QString::fromStdString(password));
    m_password->setEnabled(!password.empty());
    m_sessionReuse->setChecked(m_settings.GetRequireTLSSessionReuse() != 0);
    EnableControls();
}

// m_password and m_sessionReuse are not in the list: the password field follows the password tick
// alone, and the reuse tick stays usable with TLS off.
void CConfigDlgSecurity::EnableControls() {
    const bool on = m_enable->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(m_create), static_cast<QWidget*>(m_certificate),
                             static_cast<QWidget*>(m_key), static_cast<QWidget*>(m_browse),
                             static_cast<QWidget*>(m_keyBrowse), static_cast<QWidget*>(m_protected)})
        control->setEnabled(on);
}

// Unticking never warns. A path that is empty, missing or a directory (QFileInfo::isFile is false
// for both) warns; for example "/etc/ssl" gives the box.
void CConfigDlgSecurity::OnEnableToggled(bool ticked) {
    if (!ticked) return;
    const QString path = m_certificate->text();
    if (path.isEmpty() || !QFileInfo(path).isFile())
        ShowMessage(this, QMessageBox::Warning, "No certificate selected",
                    "NOTE: You have not yet selected a server certificate. A\nserver certificate is required for "
                    "SSL/TLSencryption.\nYou can generate a certificate byselecting\nthe 'Create Self-Signed Cert' "
                    "button.");
}

// Both ticking and unticking empty the field, so an unticked box always stores an empty password.
void CConfigDlgSecurity::OnPasswordToggled(bool ticked) {
    m_password->clear();
    m_password->setEnabled(ticked);
}

// With an empty field the picker starts in the "certificates" folder below the program folder;
// otherwise at the current path.
void CConfigDlgSecurity::OnBrowse() {
    CFilePrompt prompt;
    prompt.caption = "Certificate/Key";
    const QString current = m_certificate->text();
    prompt.path = current.isEmpty() ? QString::fromStdString(platform::JoinPath(m_programFolder, "certificates"))
                                    : current;
    prompt.filters = kCertificateFilter;
    const QString chosen = AskForFile(this, prompt);
    if (!chosen.isEmpty()) m_certificate->setText(chosen);
}

// CreatePageCertificate is given the current path and the typed password, and certificatePath may
// come back changed; the field is rewritten only when it differs, which also updates the hidden
// key field through textChanged.
void CConfigDlgSecurity::OnCreateCertificate() {
    std::string certificatePath = m_certificate->text().toStdString();
    // Certificate and key share the certificate's file.
    std::string keyPath = certificatePath;
    CreatePageCertificate(this, m_programFolder, certificatePath, keyPath, m_password->text().toStdString());
    if (certificatePath != m_certificate->text().toStdString())
        m_certificate->setText(QString::fromStdString(certificatePath));
}

// The one path is stored as both certificate and private key; the hidden key field is not read.
// Returning true means this page never holds the dialog open.
bool CConfigDlgSecurity::OnOK() {
    const std::string path = m_certificate->text().toStdString();
    m_settings.SetAllowSSL(m_enable->isChecked() ? 1 : 0);
    m_settings.SetServerCertificate(path);
    m_settings.SetServerPrivateKey(path);
    m_settings.SetServerCertificatePassword(m_password->text().toStdString());
    m_settings.SetRequireTLSSessionReuse(m_sessionReuse->isChecked() ? 1 : 0);
    return true;
}
