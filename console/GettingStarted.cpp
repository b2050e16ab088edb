// The getting-started wizard: a first account, the public address for
// passive mode, and TLS with a certificate of the server's own.
#include "console/GettingStarted.h"

#include <sys/stat.h>

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "accounts/AccountValidation.h"
#include "accounts/Profiles.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/QtMainLoop.h"
#include "console/SecurityPage.h"
#include "console/Widgets.h"
#include "core/ComMsg.h"
#include "core/ListenerThread.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "net/Interfaces.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace {

// Empty until SetDetector installs one; while it is empty, OnShowPage calls the listener thread's
// real WAN address detection.
CStartWizardDlg2::Detector& DetectorOverride() {
    static CStartWizardDlg2::Detector detector;
    return detector;
}

// The heading of a wizard page: its icon, its name and what it is for.
QWidget* Banner(const char* icon, const QString& title, const QString& purpose) {
    auto* banner = new QWidget;
    banner->setAutoFillBackground(true);
    QPalette palette = banner->palette();
    // The banner is painted in the palette's Base colour, the colour of text areas, so it stands
    // apart from the page below it.
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    banner->setPalette(palette);
    auto* picture = new QLabel;
    picture->setPixmap(SecurityIcon(icon).pixmap(48, 48));
    auto* heading = new QLabel(title);
    QFont font = heading->font();
    font.setBold(true);
    // The heading is bold at 1.3 times the inherited point size; for example, 9 pt becomes 11.7
    // pt.
    font.setPointSizeF(font.pointSizeF() * 1.3);
    heading->setFont(font);
    auto* text = new QLabel(purpose);
    text->setWordWrap(true);
    auto* words = new QVBoxLayout;
    words->addWidget(heading);
    words->addWidget(text);
    auto* layout = new QHBoxLayout(banner);
    layout->addWidget(picture, 0, Qt::AlignTop);
    layout->addLayout(words, 1);
    return banner;
}

QLineEdit* Field(int maxLength = 0) {
    auto* edit = new QLineEdit;
    // Zero or a negative length leaves the line edit's own default limit in place.
    if (maxLength > 0) edit->setMaxLength(maxLength);
    return edit;
}

}  // namespace

// ---------------------------------------------------------------------------
// User Creation

CStartWizardDlg1::CStartWizardDlg1(CProfiles& profiles, std::string defaultPath)
    : m_profiles(profiles), m_defaultPath(std::move(defaultPath)) {
    m_create = new QCheckBox("&Create initial user");
    m_anonymous = new QCheckBox("&Anonymous");
    // As long as the users file keeps them.
    m_name = Field(static_cast<int>(accounts::kMaxUserNameLength));
    m_password = Field();
    // Masked input; whether it is enabled follows the Anonymous box through OnCreateToggled and
    // OnAnonymousToggled.
    m_password->setEchoMode(QLineEdit::Password);
    m_root = Field(static_cast<int>(accounts::kMaxDirectoryNameLength));
    m_path = Field();
    m_path->setReadOnly(true);
    m_browse = new QPushButton("...");
    // Not an auto-default button, so pressing Enter in a field of the page does not open the
    // folder chooser.
    m_browse->setAutoDefault(false);
    // Just wide enough for its three dots plus 24 pixels of padding.
    m_browse->setFixedWidth(m_browse->fontMetrics().horizontalAdvance("...") + 24);
    m_browse->setToolTip("Choose the folder the account's directory shows");
    m_download = new QCheckBox("Allow &Download");
    m_upload = new QCheckBox("Allow &Upload");

    // Labels sit in column 0 and the fields span columns 1 and 2, except in row 4, where the
    // read-only path takes column 1 and the browse button column 2; only column 1 stretches.
    auto* form = new QGridLayout;
    form->addWidget(m_anonymous, 0, 1);
    form->addWidget(Buddy("User Name:", m_name), 1, 0);
    form->addWidget(m_name, 1, 1, 1, 2);
    form->addWidget(Buddy("Password:", m_password), 2, 0);
    form->addWidget(m_password, 2, 1, 1, 2);
    form->addWidget(Buddy("Initial Root:", m_root), 3, 0);
    form->addWidget(m_root, 3, 1, 1, 2);
    form->addWidget(m_path, 4, 1);
    form->addWidget(m_browse, 4, 2);
    auto* permissions = new QHBoxLayout;
    permissions->addWidget(m_download);
    permissions->addWidget(m_upload);
    permissions->addStretch(1);
    form->addLayout(permissions, 5, 1, 1, 2);
    form->setColumnStretch(1, 1);
    auto* box = new QGroupBox;
    box->setLayout(form);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Banner("wizard-user.svg", "User Creation",
                             "Clients log in with an account of the server. An anonymous account takes any "
                             "password; its directory is what every client sees."));
    layout->addWidget(m_create);
    layout->addWidget(box);
    layout->addStretch(1);

    connect(m_create, &QCheckBox::toggled, this, [this](bool ticked) { OnCreateToggled(ticked); });
    connect(m_anonymous, &QCheckBox::toggled, this, [this](bool ticked) { OnAnonymousToggled(ticked); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
}

void CStartWizardDlg1::OnInitDialog() {
    // Order matters: ticking Create first fires OnCreateToggled while Anonymous is still clear,
    // which enables the password; ticking Anonymous next disables it again through
    // OnAnonymousToggled.
    m_create->setChecked(true);
    m_anonymous->setChecked(true);
    m_download->setChecked(true);
    m_upload->setChecked(true);
    // Set once more directly, so the password stays off even when a box was already ticked and so
    // emitted no toggled signal.
    m_password->setEnabled(false);
    m_name->setText("Anonymous");
    m_root->setText("ftproot");
    m_path->setText(QString::fromStdString(m_defaultPath));
}

void CStartWizardDlg1::OnCreateToggled(bool ticked) {
    // The casts give the list a single element type; every control except the password follows the
    // Create box.
    for (QWidget* control : {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_root),
                             static_cast<QWidget*>(m_path), static_cast<QWidget*>(m_browse),
                             static_cast<QWidget*>(m_anonymous), static_cast<QWidget*>(m_download),
                             static_cast<QWidget*>(m_upload)})
        control->setEnabled(ticked);
    // An anonymous account takes any password: its field stays off.
    m_password->setEnabled(ticked && !m_anonymous->isChecked());
}

// Only the password reacts to Anonymous, and its text is kept either way, so OnOK still reads
// whatever was typed.
void CStartWizardDlg1::OnAnonymousToggled(bool ticked) { m_password->setEnabled(!ticked); }

QString CStartWizardDlg1::DirectoryNameOf(const QString& folder) {
    QString path = folder;
    while (path.size() > 1 && path.endsWith('/')) path.chop(1);
    // Trailing slashes are dropped while keeping at least one character, and whatever follows the
    // last slash is the name: "/srv/ftp/" gives "ftp", "ftp" gives "ftp", and "/" or "//" give an
    // empty name, which OnBrowse ignores.
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

void CStartWizardDlg1::OnBrowse() {
    try {
        CFilePrompt prompt;
        prompt.kind = CFilePrompt::kFolder;
        prompt.caption = "Select the user's root directory";
        // The chooser opens at the current folder; a cancelled choice comes back empty and leaves
        // both fields as they were.
        prompt.path = m_path->text();
        const QString folder = AskForFile(this, prompt);
        if (folder.isEmpty()) return;
        const QString name = DirectoryNameOf(folder);
        // Both fields change together, so the root name always matches the last part of the chosen
        // path.
        if (name.isEmpty()) return;
        m_root->setText(name);
        m_path->setText(folder);
    } catch (...) {
        ShowMessage(this, QMessageBox::Critical, "Error browsing",
                    "An error occured while attempting to browse for a directory");
    }
}

bool CStartWizardDlg1::OnOK() {
    // Every path returns true, so this page never keeps the wizard open; each case that makes no
    // account simply returns early.
    if (!m_create->isChecked()) return true;
    const std::string name = m_name->text().toStdString();
    const std::string password = m_password->text().toStdString();
    const std::string directory = m_root->text().toStdString();
    const std::string path = m_path->text().toStdString();
    // An empty user name makes no account and logs nothing, unlike the refusals below.
    if (name.empty()) return true;
    // What the users file could not keep is not made at all.
    for (const std::string& refusal : {accounts::ValidateUserName(name), accounts::ValidateDirectoryName(directory),
                                       accounts::ValidateDirectoryPath(path)}) {
        // All three checks run before the loop; the first non-empty refusal, taken in the order
        // name, directory name, path, is the one logged.
        if (!refusal.empty()) {
            VLOG_WARN("Server", "The getting-started wizard made no account: " << refusal);
            return true;
        }
    }

    // The profiles lock is held from the lookup to the save, so the name check and the add cannot
    // interleave with another change made under the lock.
    ProfilesLock lock(m_profiles);
    UserProfile existing;
    // An existing account with this name is left untouched and nothing is added.
    if (m_profiles.GetProfile(name, existing)) return true;
    uint32_t permissions = 0;
    if (m_download->isChecked()) permissions |= AllowDownload;
    if (m_upload->isChecked()) permissions |= AllowUpload;
    // The folder is made only when stat fails on it, and mkdir creates one level with mode 0755,
    // reduced by the umask.
    struct stat st;
    // One level only; an account whose folder could not be made is still
    // made, and says so at login.
    if (!path.empty() && ::stat(path.c_str(), &st) != 0) ::mkdir(path.c_str(), 0755);
    // The third argument is 1 for an anonymous account and 0 otherwise; the account gets one
    // directory, named by the Initial Root field and mapped to the chosen path with the ticked
    // permissions.
    UserProfile account(name, password, m_anonymous->isChecked() ? 1 : 0, -1, 0, 0);
    account.AddDirectory(directory, path, permissions);
    m_profiles.AddProfile(account);
    // The held lock is passed to the save, so the save runs in the same locked section as the add.
    SaveProfilesChange(lock, m_profiles);
    return true;
}

// ---------------------------------------------------------------------------
// Network Setup

CStartWizardDlg2::CStartWizardDlg2(std::vector<CIPAddress> addresses) : m_addresses(std::move(addresses)) {
    m_privateField = Field();
    m_privateField->setReadOnly(true);
    m_detectionField = Field();
    m_detectionField->setReadOnly(true);

    auto* checks = new QLabel(
        "When this machine reaches the Internet through a router or a firewall, clients outside can only "
        "reach the server when the router or firewall:\n"
        "  \u2022 forwards port 21 to this machine,\n"
        "  \u2022 lets this machine open outgoing connections from port 20 (active-mode transfers),\n"
        "  \u2022 lets clients in on the passive-mode ports (Server Manager, \"Advanced\", \"PASV Port Range\").\n"
        "In passive mode the server gives clients the public address found below.");
    checks->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Banner("wizard-network.svg", "Network Setup",
                             "Clients outside a private network need the address the Internet knows this "
                             "machine by."));
    layout->addWidget(m_privateField);
    layout->addWidget(checks);
    layout->addWidget(m_detectionField);
    layout->addStretch(1);
}

void CStartWizardDlg2::SetDetector(Detector detector) { DetectorOverride() = std::move(detector); }

void CStartWizardDlg2::OnInitDialog() {
    bool onPrivate = false;
    // One private address among those discovered is enough; with an empty list the page asks the
    // question instead.
    for (const CIPAddress& address : m_addresses) onPrivate = onPrivate || address.IsPrivate();
    m_privateField->setText(onPrivate ? "You appear to be on a private network"
                                      : "Is this machine on a private network? If so...");
}

void CStartWizardDlg2::OnShowPage() {
    const auto answer = ShowMessage(
        this, QMessageBox::Question, "Continue with WAN IP auto-detection",
        "Vantrell FTP Server will now attempt to determine the IP address\nof this machine on the Internet. To do "
        "this, the application\nwill have to query an external site. Vantrell FTP Server\ndoes not exchange ANY "
        "information with this site.\n\nAllow WAN IP auto-detection?",
        QMessageBox::Yes | QMessageBox::No);
    // Any answer but Yes, including the No that a quitting loop returns, skips the query and
    // leaves the earlier result in m_detected.
    if (answer != QMessageBox::Yes) return;
    // The cursor is restored after the try block, so an exception swallowed by the catch still
    // gives the normal cursor back.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        std::string address;
        const Detector& detector = DetectorOverride();
        // An installed detector takes the place of the real query; both fill `address` and answer
        // whether one was found.
        const bool found = detector ? detector(address) : CListenerThread::DetectWANAddress(address);
        // A failed detection clears any earlier result, so RunWizard then applies no address.
        m_detected = found ? address : std::string();
        m_detectionField->setText(found ? "WAN IP Detected: " + QString::fromStdString(address)
                                        : QString("Unable to detect WAN address."));
    } catch (...) {
        // The page simply shows no address.
    }
    QApplication::restoreOverrideCursor();
}

// ---------------------------------------------------------------------------
// Security

CStartWizardDlg3::CStartWizardDlg3(CSettings& settings, std::string programFolder)
    : m_settings(settings), m_programFolder(std::move(programFolder)), m_fields([] { return Field(); }) {
    m_enable = new QCheckBox("&Enable SSL/TLS");
    m_createNow = new QPushButton("&Create Cert");
    m_createNow->hide();

    QFormLayout* form = m_fields.MakeForm();
    auto* box = new QGroupBox("Certificate");
    box->setLayout(form);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Banner("security.svg", "Security",
                             "With SSL/TLS clients can encrypt their logins and transfers. The wizard makes a "
                             "certificate of the server's own with the details below when it finishes."));
    layout->addWidget(m_enable);
    layout->addWidget(box);
    layout->addWidget(m_createNow);
    layout->addStretch(1);

    connect(m_enable, &QCheckBox::toggled, this, [this](bool ticked) { OnEnableToggled(ticked); });
    connect(m_createNow, &QPushButton::clicked, this,
            [this] { CreateWizardCertificate(this, m_programFolder, Subject(), m_settings); });
}

void CStartWizardDlg3::OnInitDialog() {
    const CCertificateSubject proposed = DefaultCertificateSubject();
    m_fields.Show(proposed);
    m_enable->setChecked(m_settings.GetAllowSSL() != 0);
    // Called by hand because setChecked(false) on a box that is already clear emits no toggled
    // signal, and the fields would otherwise stay enabled.
    OnEnableToggled(m_enable->isChecked());
}

void CStartWizardDlg3::OnEnableToggled(bool ticked) {
    // All lists the seven fields in subject order, the same fields Read takes the subject from.
    for (QLineEdit* field : m_fields.All()) field->setEnabled(ticked);
    m_createNow->setEnabled(ticked);
}

CCertificateSubject CStartWizardDlg3::Subject() const {
    return m_fields.Read();
}

bool CStartWizardDlg3::OnOK() {
    const bool on = m_enable->isChecked();
    m_settings.SetAllowSSL(on ? 1 : 0);
    // The certificate goes to the default place and, when made, its path is stored as certificate
    // and key; the page returns true whatever came of it, and AllowSSL stays as ticked.
    if (on) CreateWizardCertificate(this, m_programFolder, Subject(), m_settings);
    return true;
}

// ---------------------------------------------------------------------------
// The wizard

bool CMainWindow::RunWizard(bool firstUse) {
    try {
        CServer& server = GetServer();
        std::string programFolder = server.GetProgramDirectory();
        // The server's own program directory is used first; the platform's program folder is used
        // only when that is empty.
        if (programFolder.empty()) programFolder = platform::GetProgramFolder();

        // A zero-filled 80-byte buffer for the host name, which is then passed on to the interface
        // discovery.
        char hostName[80] = {};
        GetHostName(hostName, sizeof(hostName));
        std::vector<CIPAddress> addresses;
        // IPv6 addresses are included only when DetectIPv6 is exactly 1.
        DiscoverAllInterfaces(addresses, hostName, GetSettings()->GetDetectIPv6() == 1 ? 1 : 0);

        // The pages live on this stack frame and the dialog gets their addresses, so they stay
        // valid for the whole DoModal; the users page proposes "ftproot" under the program folder.
        CStartWizardDlg1 users(CProfiles::GetInstance(), platform::JoinPath(programFolder, "ftproot"));
        CStartWizardDlg2 network(std::move(addresses));
        CStartWizardDlg3 security(*GetSettings(), programFolder);
        COptionsDlg dialog(this, true);
        dialog.SetTitle("Getting Started Wizard");
        dialog.AddPage("User Creation", SecurityIcon("wizard-user.svg"), &users);
        dialog.AddPage("Network Setup", SecurityIcon("wizard-network.svg"), &network);
        dialog.AddPage("Security", CConfigDlgSecurity::Icon(), &security);

        // 1 means the wizard was finished; only then are the network and security results applied.
        if (dialog.DoModal() == 1) {
            const std::string& detected = network.DetectedAddress();
            if (!detected.empty()) {
                // A detected address turns on automatic WAN detection and is handed to the server
                // at once.
                GetSettings()->SetAutoDetectWAN(1);
                server.SetNewWANIP(CNewWANAddressMsg(detected, 1));
            }
            // This runs even when the Security page left TLS off, so the server takes up whatever
            // AllowSSL and certificate settings now hold.
            server.ReInitializeSSL();
            return true;
        }
        // Outside the first start, a cancel needs no follow-up question and counts as done.
        if (!firstUse) return true;
        // Closed because the program is ending: the wizard comes again at
        // the next start.
        if (CQtMainLoop::Quitting()) return false;
        const auto again = ShowMessage(this, QMessageBox::Question, "Show Getting Started Wizard next time?",
                                       "You have cancelled the Getting Started Wizard.\nWould you like to see it "
                                       "again the next time you start Vantrell FTP Server?",
                                       QMessageBox::Yes | QMessageBox::No);
        // True lets StartUp clear the first-use flag; answering Yes keeps the wizard for the next
        // start, and any other answer drops it.
        return again != QMessageBox::Yes;
    } catch (...) {
        ShowMessage(this, QMessageBox::Warning, "Getting Started Wizard Exception",
                    "A problem was encountered while running the Getting Started Wizard. Attempting to recover...");
        // False leaves the first-use flag set, so the wizard comes again at the next start.
        return false;
    }
}
