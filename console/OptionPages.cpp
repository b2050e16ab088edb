/*
 * Builds the Server Manager's option pages and moves values between their controls and the
 * settings. Each page's constructor lays out and names its controls. OnInitDialog copies the
 * current CRegistrySettings (and, on some pages, the console preferences or the interface records)
 * into them, and OnOK writes them back. The Remote Access and Advanced pages check every value
 * before writing any, and answer false when one is refused. The Interfaces page edits one list
 * entry at a time, storing the previous entry's fields whenever the selection moves and once more
 * on OK. The Messages page converts between stored replies and field lines through MessageText.
 */
#include "console/OptionPages.h"

#include <QAbstractTextDocumentLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "console/ConsolePrompts.h"
#include "console/MessageText.h"
#include "console/Widgets.h"
#include "core/Interfaces.h"
#include "core/Settings.h"
#include "core/SettingsTable.h"
#include "core/UISettings.h"
#include "net/IPAddress.h"

namespace {

// How long a page tooltip stays up, in milliseconds (15 seconds); SetPageToolTip applies it to
// every control it is given.
constexpr int kToolTipMs = 15000;

// A checkbox with its label, its object name taken from the setting it stands for.
QCheckBox* MakeCheck(const char* text, const char* name) {
    auto* box = new QCheckBox(QString::fromUtf8(text));
    box->setObjectName(name);
    return box;
}

// A line edit limited to `maxLength` characters. 32767 is also the widget's own default limit, so
// a field without a smaller limit behaves as a plain line edit.
QLineEdit* MakeField(const char* name, int maxLength = 32767) {
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setMaxLength(maxLength);
    return field;
}

// Ten characters hold any unsigned 32-bit value in decimal, but also values above the signed
// 32-bit range. FieldValue and the Advanced page's bounds checks deal with those.
QLineEdit* MakeNumberField(const char* name) {
    QLineEdit* field = MakeField(name, 10);
    field->setMaximumWidth(110);
    return field;
}

void ShowNumber(QLineEdit* field, int64_t value) { field->setText(QString::number(value)); }

// A number for a value without bounds of its own: at most the largest
// 32-bit value.
int32_t FieldValue(const QLineEdit* field) {
    // ReadFieldNumber is never negative, so the result lies between 0 and 2147483647: "9999999999"
    // gives 2147483647.
    return static_cast<int32_t>(std::min<int64_t>(ReadFieldNumber(field), std::numeric_limits<int32_t>::max()));
}

std::string Text(const QLineEdit* field) { return field->text().toStdString(); }

// Looks the name up among the server settings first, then among the defaults. The name has to be
// in one of the two tables, since the pointer found is dereferenced.
const CSettingInfo& SettingOf(const char* name) {
    const CSettingInfo* info = FindSetting(SettingKey::Settings, name);
    if (!info) info = FindSetting(SettingKey::Default, name);
    return *info;
}

// "New Password:" and "Re-Enter Password:", both masked; OK only when they
// match. Answers whether a password was given.
bool AskNewPassword(QWidget* parent, std::string& password) {
    QDialog box(parent);
    box.setWindowTitle("Change Property");
    // Both password fields take at most 254 characters and echo as masked.
    auto* first = MakeField("NewPassword", 254);
    auto* second = MakeField("ReEnterPassword", 254);
    first->setEchoMode(QLineEdit::Password);
    second->setEchoMode(QLineEdit::Password);
    auto* form = new QFormLayout;
    form->addRow(Buddy("&New Password:", first), first);
    form->addRow(Buddy("&Re-Enter Password:", second), second);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* layout = new QVBoxLayout(&box);
    layout->addLayout(form);
    layout->addWidget(buttons);
    // On a mismatch the error is shown and the dialog is not accepted, so it stays open with both
    // entries for another try. Only matching entries accept it.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, [&] {
        if (first->text() != second->text()) {
            ShowMessage(&box, QMessageBox::Critical, "Passwords do not match", "Passwords must match.");
            return;
        }
        box.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &box, &QDialog::reject);
    // The password is read only after exec returns Accepted. Cancel or the close box leave
    // `password` untouched.
    if (box.exec() != QDialog::Accepted) return false;
    password = first->text().toStdString();
    return true;
}

}  // namespace

// The text is escaped for HTML, so characters such as < show as typed. CR LF and LF both become
// <br> line breaks inside the fixed-width cell.
void SetPageToolTip(QWidget* control, const QString& text) {
    QString plain = text;
    plain.replace("\r\n", "\n");
    // Rich text wraps; a fixed-width table keeps it to 300 pixels.
    control->setToolTip("<table width=\"300\"><tr><td>" + plain.toHtmlEscaped().replace("\n", "<br>") +
                        "</td></tr></table>");
    control->setToolTipDuration(kToolTipMs);
}

// Reads a field as a non-negative decimal: blank text and text that is not a number both read 0. A
// number above the signed 64-bit range is clamped. Example: "10000000000000000000" parses as
// unsigned but exceeds 9223372036854775807, so that maximum is returned.
int64_t ReadFieldNumber(const QLineEdit* field) {
    const QString text = field->text().trimmed();
    if (text.isEmpty()) return 0;
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok, 10);
    if (!ok) {
        // All digits but too long: as large as it can be.
        const bool digits = std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit(); });
        return digits ? std::numeric_limits<int64_t>::max() : 0;
    }
    return static_cast<int64_t>(std::min<qulonglong>(value, std::numeric_limits<int64_t>::max()));
}

// --- General ------------------------------------------------------------------------

CConfigDlg6::CConfigDlg6(CRegistrySettings& settings, CUISettings& preferences)
    : m_settings(settings), m_preferences(preferences) {
    m_useTimeout = MakeCheck("&Use idle connection timeout", "UseTimeout");
    m_timeout = MakeNumberField("Timeout");
    m_hideAtStartup = MakeCheck("&Minimize window to tray on startup", "HideAtStartup");
    m_autoDetectWan = MakeCheck("&Detect WAN IP at Startup", "AutoDetectWAN");
    m_firewall = MakeCheck("&Add to Windows Firewall Exception list", "ExcludeFromWindowsFirewall");
    m_detectIPv6 = MakeCheck("D&etect IPv6", "DetectIPv6");
    m_loginNotification = MakeCheck("D&isplay taskbar notification window on user login", "DisplayLoginNotification");
    // The exception list belongs to Windows' own firewall; Linux has none the
    // server could join on its own.
    m_firewall->setEnabled(false);
    // The box stays visible but disabled, with a tooltip that says what to do instead.
    SetPageToolTip(m_firewall,
                   "Only on Windows: on Linux, open the FTP and passive ports in the system's firewall "
                   "(nftables, firewalld or ufw) yourself.");

    // The timeout row is indented 20 pixels so it sits under the checkbox that switches it on.
    auto* timeoutRow = new QHBoxLayout;
    timeoutRow->addSpacing(20);
    timeoutRow->addWidget(Buddy("Idle Connection Timeout (seconds):", m_timeout));
    timeoutRow->addWidget(m_timeout);
    timeoutRow->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_useTimeout);
    layout->addLayout(timeoutRow);
    for (QWidget* box : {static_cast<QWidget*>(m_hideAtStartup), static_cast<QWidget*>(m_autoDetectWan),
                         static_cast<QWidget*>(m_firewall), static_cast<QWidget*>(m_detectIPv6),
                         static_cast<QWidget*>(m_loginNotification)})
        layout->addWidget(box);
    layout->addStretch(1);
    // The timeout field is usable only while the timeout is on; this keeps it so whenever the user
    // toggles the box.
    connect(m_useTimeout, &QCheckBox::toggled, m_timeout, &QWidget::setEnabled);
}

void CConfigDlg6::OnInitDialog() {
    m_useTimeout->setChecked(m_settings.GetUseTimeout() != 0);
    // toggled fires only when the state changes, so the field's enabled state is also set here
    // directly. This covers a box that already was in the loaded state.
    m_timeout->setEnabled(m_useTimeout->isChecked());
    // Stored in milliseconds, shown in whole seconds: 90500 shows as 90. The fraction of a second
    // is dropped and written back as 90000 on OK.
    ShowNumber(m_timeout, static_cast<uint32_t>(m_settings.GetTimeout()) / 1000);
    m_hideAtStartup->setChecked(m_preferences.GetHideAtStartup() != 0);
    m_autoDetectWan->setChecked(m_settings.GetAutoDetectWAN() != 0);
    m_firewall->setChecked(m_settings.GetExcludeFromWindowsFirewall() != 0);
    m_detectIPv6->setChecked(m_settings.GetDetectIPv6() != 0);
    m_loginNotification->setChecked(m_settings.GetDisplayLoginNotification() != 0);
}

bool CConfigDlg6::OnOK() {
    m_settings.SetUseTimeout(m_useTimeout->isChecked() ? 1 : 0);
    // Seconds on the page, milliseconds in the settings.
    const int64_t milliseconds = ReadFieldNumber(m_timeout) * 1000;
    // The cap, 2147483000, is the largest whole number of seconds, in milliseconds, that fits a
    // signed 32-bit value. A field of 3000000 seconds (3000000000 ms) is stored as 2147483000.
    m_settings.SetTimeout(static_cast<int32_t>(
        std::min<int64_t>(milliseconds, std::numeric_limits<int32_t>::max() / 1000 * 1000)));
    // HideAtStartup is written to the console preferences, the other boxes to the server settings.
    m_preferences.SetHideAtStartup(m_hideAtStartup->isChecked() ? 1 : 0);
    m_settings.SetAutoDetectWAN(m_autoDetectWan->isChecked() ? 1 : 0);
    m_settings.SetDetectIPv6(m_detectIPv6->isChecked() ? 1 : 0);
    m_settings.SetDisplayLoginNotification(m_loginNotification->isChecked() ? 1 : 0);
    return true;
}

// --- Logging ------------------------------------------------------------------------

CConfigDlg0::CConfigDlg0(CRegistrySettings& settings, CUISettings& preferences)
    : m_settings(settings), m_preferences(preferences) {
    m_logToScreen = MakeCheck("&Log messages to the screen", "LogToScreen");
    m_logLength = MakeNumberField("OnscreenLogLength");
    // The label is kept so EnableControls can grey it out together with the length field.
    m_logLengthLabel = Buddy("&Onscreen log length (lines):", m_logLength);
    m_autoLog = MakeCheck("&Automatically create log file", "AutoLog");
    // The log file is written as log4j.xml in the program folder says; the
    // value is kept as it is.
    m_autoLog->setVisible(false);
    // The order of these rows is the bit order of LogLevel: row i is bit 1 << i. So System is 1,
    // Commands 2, Errors 4, Connections 8 and Server Replies 16.
    const char* const levels[][2] = {{"Log &System Messages", "LogLevel.System"},
                                     {"Log &Commands", "LogLevel.Commands"},
                                     {"Log &Error Messages", "LogLevel.Errors"},
                                     {"Log C&onnection Messages", "LogLevel.Connections"},
                                     {"Log Se&rver Reply Messages", "LogLevel.Replies"}};
    for (const auto& level : levels) m_levels.push_back(MakeCheck(level[0], level[1]));

    auto* lengthRow = new QHBoxLayout;
    lengthRow->addSpacing(20);
    lengthRow->addWidget(m_logLengthLabel);
    lengthRow->addWidget(m_logLength);
    lengthRow->addStretch(1);
    auto* categories = new QGroupBox("Log Categories");
    auto* categoryLayout = new QVBoxLayout(categories);
    for (QCheckBox* box : m_levels) categoryLayout->addWidget(box);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_logToScreen);
    layout->addLayout(lengthRow);
    layout->addWidget(m_autoLog);
    layout->addWidget(categories);
    layout->addStretch(1);
    // Both boxes decide which controls are enabled, so a change to either re-runs EnableControls.
    connect(m_logToScreen, &QCheckBox::toggled, this, [this] { EnableControls(); });
    connect(m_autoLog, &QCheckBox::toggled, this, [this] { EnableControls(); });
}

void CConfigDlg0::EnableControls() {
    // The categories matter while either output is on; the length field only concerns the screen
    // log.
    const bool categories = m_autoLog->isChecked() || m_logToScreen->isChecked();
    for (QCheckBox* box : m_levels) box->setEnabled(categories);
    m_logLength->setEnabled(m_logToScreen->isChecked());
    m_logLengthLabel->setEnabled(m_logToScreen->isChecked());
}

void CConfigDlg0::OnInitDialog() {
    m_logToScreen->setChecked(m_settings.GetLogToScreen() != 0);
    m_autoLog->setChecked(m_settings.GetAutoLog() != 0);
    ShowNumber(m_logLength, m_preferences.GetOnscreenLogLength());
    const int32_t level = m_settings.GetLogLevel();
    // Example: a LogLevel of 5 checks System and Error Messages and leaves the other three
    // unchecked.
    for (size_t i = 0; i < m_levels.size(); ++i) m_levels[i]->setChecked((level & (1 << i)) != 0);
    // Called after the boxes are set, since setChecked on a box already in that state emits no
    // toggled signal.
    EnableControls();
}

bool CConfigDlg0::OnOK() {
    m_settings.SetLogToScreen(m_logToScreen->isChecked() ? 1 : 0);
    m_settings.SetAutoLog(m_autoLog->isChecked() ? 1 : 0);
    // A signed number; text that is none reads 0.
    bool ok = false;
    const int lines = m_logLength->text().trimmed().toInt(&ok);
    // Unlike the other number fields this does not go through ReadFieldNumber, so a negative
    // number such as "-3" is stored as typed.
    m_preferences.SetOnscreenLogLength(ok ? lines : 0);
    int32_t level = 0;
    // The checked boxes are ORed back into a mask, the inverse of OnInitDialog's reading.
    for (size_t i = 0; i < m_levels.size(); ++i)
        if (m_levels[i]->isChecked()) level |= 1 << i;
    m_settings.SetLogLevel(level);
    return true;
}

// --- Interfaces ---------------------------------------------------------------------

CConfigDlg1::CConfigDlg1(CRegistrySettings& settings, std::vector<CInterfaceMsg>& interfaces)
    : m_settings(settings), m_interfaces(interfaces) {
    // The entry list: a "Default" row followed by one row per interface record. Only one row is
    // edited at a time.
    m_list = new QListWidget;
    m_list->setObjectName("Interfaces");
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setMinimumWidth(150);
    m_list->setMaximumWidth(200);
    m_listenPort = MakeNumberField("ListenPort");
    m_connectionLimit = MakeNumberField("ConnectionLimit");
    m_perAddress = MakeNumberField("ConnectionLimitPerAddress");
    m_implicitPort = MakeNumberField("ImplicitSSLPort");
    m_downloadLimit = MakeNumberField("DownloadRateLimit");
    m_uploadLimit = MakeNumberField("UploadRateLimit");
    m_anonymousDownloadLimit = MakeNumberField("AnonymousDownloadRateLimit");
    m_anonymousUploadLimit = MakeNumberField("AnonymousUploadRateLimit");
    m_secureControl = MakeCheck("&Require Secure Control", "RequiresSecureControl");
    m_secureData = MakeCheck("&Require Secure Data", "RequiresSecureData");
    m_dontUseExternal = MakeCheck("Don't Use External IP for Local Connections", "DontUseExternalIPForLocal");
    auto* autoDetect = new QRadioButton("&Auto Detect");
    auto* fixed = new QRadioButton("&Use different IP for PASV command\n(Usually a router address)");
    auto* dns = new QRadioButton("Use a &DNS service");
    autoDetect->setObjectName("PassiveMode.AutoDetect");
    fixed->setObjectName("PassiveMode.Address");
    dns->setObjectName("PassiveMode.DNS");
    SetPageToolTip(autoDetect, "Vantrell will attempt to autodetect you WAN IP during startup");
    SetPageToolTip(fixed,
                   "Allows you to specify an IP address that will be used when clients issue passive connection "
                   "requests");
    SetPageToolTip(dns,
                   "Allows you to specify a DNS address that Vantrell will occasionally lookup to resolve an IP "
                   "address to use when clients issue passive requests");
    // The button ids are the stored PassiveMode values: 0 auto detect, 1 a fixed address, 2 a DNS
    // name. ShowPassiveFields, StoreInto and LoadFrom all use these ids.
    m_passiveMode = new QButtonGroup(this);
    m_passiveMode->addButton(autoDetect, 0);
    m_passiveMode->addButton(fixed, 1);
    m_passiveMode->addButton(dns, 2);
    m_passiveAddress = MakeField("PASVAddress", 127);
    m_passiveHost = MakeField("PassiveDNS", 255);
    m_newAddress = MakeField("NewInterface", 127);
    auto* add = new QPushButton("&Add");
    auto* remove = new QPushButton("&Delete");
    add->setObjectName("Add");
    remove->setObjectName("Delete");
    // Neither button is an auto-default, so neither becomes the button that Enter in a field
    // presses.
    add->setAutoDefault(false);
    remove->setAutoDefault(false);

    auto* values = new QFormLayout;
    QLabel* portLabel = Buddy("&Listening Socket:", m_listenPort);
    QLabel* limitLabel = Buddy("&Connection Limit:", m_connectionLimit);
    values->addRow(portLabel, m_listenPort);
    values->addRow(limitLabel, m_connectionLimit);
    QLabel* perAddressLabel = Buddy("Connections &per address:", m_perAddress);
    SetPageToolTip(m_perAddress, "Connections one client address may hold on this interface; 0 means no limit");
    values->addRow(perAddressLabel, m_perAddress);
    QLabel* implicitLabel = Buddy("I&mplicit TLS port:", m_implicitPort);
    SetPageToolTip(m_implicitPort,
                   "A second port where clients begin with TLS (ftps://; 990 is the usual one); 0 means none");
    values->addRow(implicitLabel, m_implicitPort);
    values->addRow(m_secureControl);
    values->addRow(m_secureData);

    // Speed limits: downloads and uploads of every session and of anonymous
    // sessions, in a grid of their own.
    auto* limits = new QGroupBox("Speed limits (KiB/s, 0 = none)");
    auto* limitsGrid = new QGridLayout(limits);
    QLabel* downloadsLabel = new QLabel("Downloads");
    QLabel* uploadsLabel = new QLabel("Uploads");
    QLabel* allLabel = Buddy("All &sessions:", m_downloadLimit);
    QLabel* anonymousLabel = Buddy("An&onymous:", m_anonymousDownloadLimit);
    limitsGrid->addWidget(downloadsLabel, 0, 1);
    limitsGrid->addWidget(uploadsLabel, 0, 2);
    limitsGrid->addWidget(allLabel, 1, 0);
    limitsGrid->addWidget(m_downloadLimit, 1, 1);
    limitsGrid->addWidget(m_uploadLimit, 1, 2);
    limitsGrid->addWidget(anonymousLabel, 2, 0);
    limitsGrid->addWidget(m_anonymousDownloadLimit, 2, 1);
    limitsGrid->addWidget(m_anonymousUploadLimit, 2, 2);
    SetPageToolTip(m_downloadLimit, "The most each session may download, in KiB per second; 0 means no limit");
    SetPageToolTip(m_uploadLimit, "The most each session may upload, in KiB per second; 0 means no limit");
    SetPageToolTip(m_anonymousDownloadLimit,
                   "The most an anonymous session may download, in KiB per second; 0 means no limit");
    SetPageToolTip(m_anonymousUploadLimit,
                   "The most an anonymous session may upload, in KiB per second; 0 means no limit");

    auto* passive = new QGroupBox("PASV Options");
    auto* passiveLayout = new QVBoxLayout(passive);
    passiveLayout->addWidget(m_dontUseExternal);
    passiveLayout->addWidget(autoDetect);
    passiveLayout->addWidget(fixed);
    passiveLayout->addWidget(m_passiveAddress);
    passiveLayout->addWidget(dns);
    passiveLayout->addWidget(m_passiveHost);

    auto* right = new QVBoxLayout;
    right->addLayout(values);
    right->addWidget(limits);
    right->addWidget(passive);
    right->addStretch(1);
    auto* top = new QHBoxLayout;
    top->addWidget(m_list);
    top->addLayout(right, 1);

    auto* addRow = new QHBoxLayout;
    addRow->addWidget(Buddy("Add an &Interface:", m_newAddress));
    addRow->addWidget(m_newAddress, 1);
    addRow->addWidget(add);
    addRow->addWidget(remove);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(addRow);

    // Every control that edits an entry's values. EnableEditing switches them as a set, and they
    // stay disabled until a row is selected.
    m_editing = {portLabel,    m_listenPort,   limitLabel,        m_connectionLimit, perAddressLabel,
                 m_perAddress, m_secureControl, m_secureData,     m_dontUseExternal, autoDetect,
                 fixed,        dns,             m_passiveAddress, m_passiveHost};
    // The implicit-TLS and speed-limit controls join the same set, so they are enabled and
    // disabled with the rest.
    for (QWidget* control : std::initializer_list<QWidget*>{
             implicitLabel, m_implicitPort, downloadsLabel, uploadsLabel, allLabel, anonymousLabel, m_downloadLimit,
             m_uploadLimit, m_anonymousDownloadLimit, m_anonymousUploadLimit})
        m_editing.push_back(control);
    connect(m_list, &QListWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    connect(m_passiveMode, &QButtonGroup::idClicked, this, [this] { ShowPassiveFields(); });
    connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
}

void CConfigDlg1::OnInitDialog() {
    m_list->clear();
    auto* defaults = new QListWidgetItem("Default");
    // The Default row is told apart by the true value under Qt::UserRole. Interface rows carry
    // none, which reads false in OnSelectionChanged.
    defaults->setData(Qt::UserRole, true);
    m_list->addItem(defaults);
    // Interface rows show each record's address text, in the order of m_interfaces.
    for (const CInterfaceMsg& record : m_interfaces) m_list->addItem(QString::fromStdString(record.address.GetText()));
    // No row starts selected and m_haveSelection is false. The first selection change therefore
    // loads an entry without storing the blank fields into any.
    m_list->clearSelection();
    m_list->setCurrentRow(-1, QItemSelectionModel::NoUpdate);
    m_haveSelection = false;
    // Auto detect is checked until an entry is loaded, so ShowPassiveFields hides both passive
    // fields.
    m_passiveMode->button(0)->setChecked(true);
    ShowPassiveFields();
    EnableEditing(false);
}

void CConfigDlg1::EnableEditing(bool on) {
    for (QWidget* control : m_editing) control->setEnabled(on);
}

void CConfigDlg1::ShowPassiveFields() {
    // checkedId is -1 with nothing checked, which hides both fields as auto detect does.
    const int mode = m_passiveMode->checkedId();
    m_passiveAddress->setVisible(mode == 1);
    m_passiveHost->setVisible(mode == 2);
}

CInterfaceValues CConfigDlg1::DefaultValues() const { return InterfaceDefaultValues(m_settings); }

// Matches the stored address text exactly and returns the first record with that text. It returns
// null when there is none, as after the record was deleted.
CInterfaceMsg* CConfigDlg1::FindRecord(const std::string& address) {
    for (CInterfaceMsg& record : m_interfaces)
        if (record.address.GetText() == address) return &record;
    return nullptr;
}

void CConfigDlg1::StoreInto(const CEntry& entry) {
    CInterfaceValues values;
    values.listenPort = FieldValue(m_listenPort);
    values.connectionLimit = FieldValue(m_connectionLimit);
    values.connectionLimitPerAddress = FieldValue(m_perAddress);
    values.implicitSSLPort = FieldValue(m_implicitPort);
    values.downloadRateLimit = FieldValue(m_downloadLimit);
    values.uploadRateLimit = FieldValue(m_uploadLimit);
    values.anonymousDownloadRateLimit = FieldValue(m_anonymousDownloadLimit);
    values.anonymousUploadRateLimit = FieldValue(m_anonymousUploadLimit);
    // checkedId is -1 when no button is checked; that case is stored as auto detect (0).
    values.passiveMode = std::max(0, m_passiveMode->checkedId());
    // The address text is converted as it stands whatever the passive mode is, and the DNS name is
    // kept alongside it.
    values.passiveAddress = CIPAddress(Text(m_passiveAddress));
    values.passiveHostName = Text(m_passiveHost);
    values.requiresSecureControl = m_secureControl->isChecked() ? 1 : 0;
    values.requiresSecureData = m_secureData->isChecked() ? 1 : 0;
    values.dontUseExternalIPForLocal = m_dontUseExternal->isChecked();
    // The Default row's values go to the server settings; any other row's values go to its record
    // in m_interfaces.
    if (entry.isDefault) {
        m_settings.SetListenPort(values.listenPort);
        m_settings.SetConnectionLimit(values.connectionLimit);
        m_settings.SetConnectionLimitPerAddress(values.connectionLimitPerAddress);
        m_settings.SetImplicitSSLPort(values.implicitSSLPort);
        m_settings.SetDownloadRateLimit(values.downloadRateLimit);
        m_settings.SetUploadRateLimit(values.uploadRateLimit);
        m_settings.SetAnonymousDownloadRateLimit(values.anonymousDownloadRateLimit);
        m_settings.SetAnonymousUploadRateLimit(values.anonymousUploadRateLimit);
        m_settings.SetPassiveMode(values.passiveMode);
        m_settings.SetPASVAddress(values.passiveAddress);
        m_settings.SetPassiveDNS(values.passiveHostName);
        m_settings.SetRequiresSecureControl(values.requiresSecureControl);
        m_settings.SetRequiresSecureData(values.requiresSecureData);
        m_settings.SetDontUseExternalIPForLocal(values.dontUseExternalIPForLocal);
        return;
    }
    // A deleted interface has nothing left to store into.
    CInterfaceMsg* record = FindRecord(entry.address);
    if (!record) return;
    record->listenPort = values.listenPort;
    record->connectionLimit = values.connectionLimit;
    record->connectionLimitPerAddress = values.connectionLimitPerAddress;
    record->implicitSSLPort = values.implicitSSLPort;
    record->downloadRateLimit = values.downloadRateLimit;
    record->uploadRateLimit = values.uploadRateLimit;
    record->anonymousDownloadRateLimit = values.anonymousDownloadRateLimit;
    record->anonymousUploadRateLimit = values.anonymousUploadRateLimit;
    record->passiveMode = values.passiveMode;
    record->passiveAddress = values.passiveAddress;
    record->passiveHostName = values.passiveHostName;
    record->requiresSecureControl = values.requiresSecureControl;
    record->requiresSecureData = values.requiresSecureData;
    record->dontUseExternalIPForLocal = values.dontUseExternalIPForLocal;
}

void CConfigDlg1::LoadFrom(const CEntry& entry) {
    // Values start from the defaults, and a found record overwrites them through its
    // CInterfaceValues part. So a row whose record is gone shows the defaults.
    CInterfaceValues values = DefaultValues();
    if (!entry.isDefault) {
        if (const CInterfaceMsg* record = FindRecord(entry.address)) values = *record;
    }
    ShowNumber(m_listenPort, values.listenPort);
    ShowNumber(m_connectionLimit, values.connectionLimit);
    ShowNumber(m_perAddress, values.connectionLimitPerAddress);
    ShowNumber(m_implicitPort, values.implicitSSLPort);
    ShowNumber(m_downloadLimit, values.downloadRateLimit);
    ShowNumber(m_uploadLimit, values.uploadRateLimit);
    ShowNumber(m_anonymousDownloadLimit, values.anonymousDownloadRateLimit);
    ShowNumber(m_anonymousUploadLimit, values.anonymousUploadRateLimit);
    m_secureControl->setChecked(values.requiresSecureControl != 0);
    m_secureData->setChecked(values.requiresSecureData != 0);
    m_dontUseExternal->setChecked(values.dontUseExternalIPForLocal);
    // A stored mode with no button (outside 0 to 2) shows as auto detect.
    QAbstractButton* mode = m_passiveMode->button(values.passiveMode);
    (mode ? mode : m_passiveMode->button(0))->setChecked(true);
    m_passiveAddress->setText(QString::fromStdString(values.passiveAddress.GetText()));
    m_passiveHost->setText(QString::fromStdString(values.passiveHostName));
    ShowPassiveFields();
    // The address also goes into the add field, which is where OnDelete reads the address to
    // remove.
    m_newAddress->setText(entry.isDefault ? QString() : QString::fromStdString(entry.address));
}

void CConfigDlg1::OnSelectionChanged() {
    const QList<QListWidgetItem*> selected = m_list->selectedItems();
    // An emptied selection, as after OnDelete's clearSelection, changes nothing and leaves the
    // fields as they are.
    if (selected.isEmpty()) return;
    EnableEditing(true);
    // The fields still hold the previous entry, so they are stored into it before the new one is
    // loaded. Loading first would overwrite the edits unsaved.
    if (m_haveSelection) StoreInto(m_previous);
    CEntry entry;
    entry.isDefault = selected.front()->data(Qt::UserRole).toBool();
    if (!entry.isDefault) entry.address = selected.front()->text().toStdString();
    m_previous = entry;
    m_haveSelection = true;
    LoadFrom(entry);
}

void CConfigDlg1::OnAdd() {
    // Cut to the field's 127-character limit before trimming; the error message shows the text as
    // typed.
    const QString typed = m_newAddress->text().left(127);
    const std::string text = typed.trimmed().toStdString();
    std::string address;
    // Only a numeric address can be listened on.
    if (text.empty() || !CIPAddress::CanonicalText(text, address)) {
        ShowMessage(this, QMessageBox::Critical, "Invalid Address", typed + " is not a valid address");
        return;
    }
    for (const CInterfaceMsg& record : m_interfaces) {
        std::string existing;
        // Existing records are compared both as stored and in canonical form, so two spellings of
        // the same address count as one.
        if (record.address.GetText() == address ||
            (CIPAddress::CanonicalText(record.address.GetText(), existing) && existing == address)) {
            ShowMessage(this, QMessageBox::Critical, "Address already exists",
                        "This address already exists in the interface list.");
            return;
        }
    }
    CInterfaceMsg record;
    // The new record takes the Default row's values through its CInterfaceValues part. The fields
    // set below then override them, including both secure requirements, which start off whatever
    // the defaults say.
    static_cast<CInterfaceValues&>(record) = DefaultValues();
    record.address = CIPAddress(address);
    record.interfaceId = -1;
    // It listens as soon as the dialog is closed with OK (an interface that
    // did not would be kept so, and never serve).
    record.active = 1;
    record.allowLogin = 1;
    record.userSpecified = 1;
    record.currentConnections = 0;
    record.requiresSecureControl = 0;
    record.requiresSecureData = 0;
    // The record joins m_interfaces at once, so OnDelete can take it out again before OK.
    m_interfaces.push_back(record);
    m_list->addItem(QString::fromStdString(address));
}

void CConfigDlg1::OnDelete() {
    // The address to delete is the one in the add field (LoadFrom puts the selected row's address
    // there), compared exactly rather than canonically. Empty text matches no record.
    const std::string address = m_newAddress->text().trimmed().toStdString();
    const auto found = std::find_if(m_interfaces.begin(), m_interfaces.end(), [&](const CInterfaceMsg& record) {
        return !address.empty() && record.address.GetText() == address;
    });
    if (found == m_interfaces.end()) return;
    // Only records with userSpecified set may be removed, and OnAdd sets it on every record it
    // creates.
    if (!found->userSpecified) {
        ShowMessage(this, QMessageBox::Critical, "Can't delete interface",
                    "You can only delete interfaces that were manually added.");
        return;
    }
    m_interfaces.erase(found);
    // Row 0 is the Default row, so the search starts at 1 and never removes it.
    for (int row = 1; row < m_list->count(); ++row) {
        if (m_list->item(row)->text().toStdString() == address) {
            // Signals are blocked while the row is taken out, so OnSelectionChanged does not run
            // during the removal and store or load any fields.
            const QSignalBlocker quiet(m_list);
            delete m_list->takeItem(row);
            break;
        }
    }
    // When the removed entry was the one being edited, editing stops so neither a later selection
    // change nor OnOK stores its fields. StoreInto would find no record for it anyway.
    if (m_haveSelection && !m_previous.isDefault && m_previous.address == address) {
        m_haveSelection = false;
        m_list->clearSelection();
        EnableEditing(false);
    }
}

bool CConfigDlg1::OnOK() {
    // The entry still shown has not been stored yet; with no selection there is nothing to store.
    if (m_haveSelection) StoreInto(m_previous);
    return true;
}

// --- Remote Access ------------------------------------------------------------------

CConfigDlg5::CConfigDlg5(CRegistrySettings& settings) : m_settings(settings) {
    m_allowSoap = MakeCheck("&Allow SOAP Access", "AllowSOAPAccess");
    m_secure = MakeCheck("&Secure HTTP (HTTPS)", "UseSecureSOAPAccess");
    m_port = MakeNumberField("SOAPPort");
    m_webAccess = MakeCheck("&Enable Web Access", "EnableWebAccess");
    m_user = MakeField("SOAPUser", 511);
    m_setPassword = new QPushButton("Set &New Password");
    m_setPassword->setObjectName("SOAPPassword");
    m_setPassword->setAutoDefault(false);
    m_trustedProxies = MakeField("TrustedProxies", 1024);
    SetPageToolTip(m_allowSoap,
                   "Allowing SOAP access will allow programmers to access Vantrell FTP Server with web "
                   "services\r\n\r\nNOTE: You will need to restart Vantrell FTP Server to enable SOAP access");
    SetPageToolTip(m_secure,
                   "Enabling this option changes SOAP and remote administration sockets to use HTTPS instead of HTTP");
    SetPageToolTip(m_setPassword,
                   "Sets the password that web users are prompted for when they attempt to login to the server's "
                   "web administration page");
    SetPageToolTip(m_webAccess,
                   "Enabling this option allows remote users to remotely administer some FTP Server options by "
                   "logging in over HTTP. The server is listening on the same HTTP port used for SOAP access.");
    SetPageToolTip(m_trustedProxies,
                   "Addresses of reverse proxies, separated by commas, whose X-Forwarded-Host and "
                   "X-Forwarded-Proto headers the administration service believes");

    QLabel* portLabel = Buddy("Port:", m_port);
    QLabel* userLabel = Buddy("Username:", m_user);
    QLabel* proxiesLabel = Buddy("&Trusted proxies:", m_trustedProxies);
    auto* form = new QFormLayout;
    form->addRow(m_secure);
    form->addRow(portLabel, m_port);
    form->addRow(m_webAccess);
    form->addRow(userLabel, m_user);
    auto* passwordRow = new QHBoxLayout;
    passwordRow->addWidget(m_setPassword);
    passwordRow->addStretch(1);
    form->addRow(passwordRow);
    form->addRow(proxiesLabel, m_trustedProxies);
    auto* group = new QGroupBox("Remote Administration");
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->addWidget(m_allowSoap);
    groupLayout->addLayout(form);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addStretch(1);
    // The controls that follow AllowSOAPAccess, all greyed out while it is off.
    m_dependent = {m_secure, portLabel, m_port, m_webAccess, userLabel, m_user, m_setPassword, proxiesLabel,
                   m_trustedProxies};
    connect(m_allowSoap, &QCheckBox::toggled, this, [this] { EnableControls(); });
    connect(m_setPassword, &QPushButton::clicked, this, [this] { OnSetPassword(); });
}

void CConfigDlg5::EnableControls() {
    for (QWidget* control : m_dependent) control->setEnabled(m_allowSoap->isChecked());
}

void CConfigDlg5::OnInitDialog() {
    m_allowSoap->setChecked(m_settings.GetAllowSOAPAccess() != 0);
    m_secure->setChecked(m_settings.GetUseSecureSOAPAccess() != 0);
    ShowNumber(m_port, static_cast<uint32_t>(m_settings.GetSOAPPort()));
    m_webAccess->setChecked(m_settings.GetEnableWebAccess() != 0);
    m_user->setText(QString::fromStdString(m_settings.GetSOAPUser()));
    m_trustedProxies->setText(QString::fromStdString(m_settings.GetTrustedProxies()));
    // A password set during an earlier opening of the page is dropped; only one set in this
    // opening is saved.
    m_passwordChanged = false;
    m_newPassword.clear();
    EnableControls();
}

void CConfigDlg5::OnSetPassword() {
    std::string password;
    if (!AskNewPassword(this, password)) return;
    // Held until OnOK, so a page closed without OK never stores it.
    m_newPassword = password;
    m_passwordChanged = true;
}

bool CConfigDlg5::OnOK() {
    // Trusted proxies are believed by address: each must be one.
    const QStringList proxies = m_trustedProxies->text().split(',', Qt::SkipEmptyParts);
    for (const QString& proxy : proxies) {
        if (!CIPAddress::IsAddressText(proxy.trimmed().toStdString())) {
            ShowMessage(this, QMessageBox::Critical, "Invalid Address",
                        proxy.trimmed() + " is not a valid address");
            // Returns before any setter runs, so a refused list leaves every setting of this page
            // unchanged.
            return false;
        }
    }
    m_settings.SetAllowSOAPAccess(m_allowSoap->isChecked() ? 1 : 0);
    m_settings.SetUseSecureSOAPAccess(m_secure->isChecked() ? 1 : 0);
    m_settings.SetSOAPPort(FieldValue(m_port));
    m_settings.SetEnableWebAccess(m_webAccess->isChecked() ? 1 : 0);
    m_settings.SetSOAPUser(Text(m_user));
    QStringList trimmed;
    for (const QString& proxy : proxies) trimmed << proxy.trimmed();
    m_settings.SetTrustedProxies(trimmed.join(',').toStdString());
    // Only the result of Sha1Digest on the new password is stored, and only when one was set;
    // otherwise the stored value stays.
    if (m_passwordChanged) m_settings.SetSOAPPassword(Sha1Digest(m_newPassword));
    return true;
}

// --- Messages -----------------------------------------------------------------------

CConfigDlg2::CConfigDlg2(CRegistrySettings& settings) : m_settings(settings) {
    // Each row holds the label, the object name, the FTP reply code the stored message uses, and
    // the name used in the error message. The row order is the order of the values arrays in
    // OnInitDialog and OnOK.
    const char* const fields[][4] = {{"Welcome Message", "WelcomeMsg", "220", "Welcome"},
                                     {"Goodbye Message", "GoodbyeMsg", "221", "Goodbye"},
                                     {"Max Connections Message", "ConnectionLimitMsg", "421", "Max Connections"},
                                     {"Login Unavailable Message", "WelcomeMsgDeniedMsg", "421", "Denied Welcome"}};
    auto* layout = new QVBoxLayout(this);
    for (const auto& field : fields) {
        auto* edit = new QPlainTextEdit;
        edit->setObjectName(field[1]);
        // Lines wrap at the field's width, at a word boundary where there is one. DisplayedLines
        // lays text out the same way, so what is saved matches what is shown.
        edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        // Tab moves to the next control instead of being typed into the message.
        edit->setTabChangesFocus(true);
        edit->setMinimumHeight(56);
        layout->addWidget(Buddy(field[0], edit));
        layout->addWidget(edit, 1);
        m_fields.push_back(CMessageField{edit, field[2], field[3]});
    }
}

void CConfigDlg2::OnInitDialog() {
    const std::string values[] = {m_settings.GetWelcomeMsg(), m_settings.GetGoodbyeMsg(),
                                  m_settings.GetConnectionLimitMsg(), m_settings.GetWelcomeMsgDeniedMsg()};
    for (size_t i = 0; i < m_fields.size(); ++i) {
        // Example: "220-Hello\r\n220 World\r\n" shows as the two lines Hello and World. The
        // trailing line break is chopped so no empty line appears below them.
        QString lines = QString::fromStdString(ReplyToLines(values[i]));
        lines.replace("\r\n", "\n");
        if (lines.endsWith('\n')) lines.chop(1);
        m_fields[i].field->setPlainText(lines);
    }
}

// With `wrapped`, each block is split where the field wraps it, so one long typed line shown on
// three rows becomes three lines. Otherwise, or while the viewport has no width yet, each block is
// one line; an empty block gives one empty line.
std::vector<std::string> CConfigDlg2::DisplayedLines(const QPlainTextEdit* field, bool wrapped) {
    std::vector<std::string> lines;
    const QTextDocument* document = field->document();
    // The usable width is the viewport less the document margin on both sides.
    const qreal width = field->viewport()->width() - 2 * document->documentMargin();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (!wrapped || width <= 0 || text.isEmpty()) {
            lines.push_back(text.toStdString());
            continue;
        }
        // Laid out as the field lays it out: the same font, width and wrap.
        QTextLayout layout(text, field->font());
        QTextOption option = document->defaultTextOption();
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Each line gets the full width, so its length is what fits on one row of the field.
            line.setLineWidth(width);
            lines.push_back(text.mid(line.textStart(), line.textLength()).toStdString());
        }
        layout.endLayout();
    }
    return lines;
}

bool CConfigDlg2::OnOK() {
    // Values start as stored, so a field left unedited, or one whose reply cannot be built, keeps
    // its stored message.
    std::string values[] = {m_settings.GetWelcomeMsg(), m_settings.GetGoodbyeMsg(),
                            m_settings.GetConnectionLimitMsg(), m_settings.GetWelcomeMsgDeniedMsg()};
    for (size_t i = 0; i < m_fields.size(); ++i) {
        const CMessageField& field = m_fields[i];
        // A message nobody edited stays exactly as stored (its lines are not
        // split again at the width of a field nobody looked at).
        if (!field.field->document()->isModified()) continue;
        // m_shown picks whether lines are split as wrapped on screen or taken as typed.
        const CGatheredLines gathered = GatherLines(DisplayedLines(field.field, m_shown));
        // A truncated message is still saved with the lines gathered before the limit; the warning
        // only informs the user.
        if (gathered.truncated) {
            ShowMessage(this, QMessageBox::Warning, "Message too large",
                        QString("Unable to save the entire message. The message size exceeded\nthe maximum "
                                "possible message length of %1 bytes.\nThe message will be truncated.")
                            .arg(kMessageTextLimit));
        }
        if (const auto reply = LinesToReply(gathered.text, field.code)) {
            values[i] = *reply;
        } else {
            // When no reply can be built (it would reach kMessageReplyLimit), the stored message
            // stays and the page still answers true.
            ShowMessage(this, QMessageBox::Warning, "Unable to save Message!",
                        QString("Unable to save ") + field.name +
                            " message! Vantrell was unable\nto convert the message to an FTP string.");
        }
    }
    m_settings.SetWelcomeMsg(values[0]);
    m_settings.SetGoodbyeMsg(values[1]);
    m_settings.SetConnectionLimitMsg(values[2]);
    m_settings.SetWelcomeMsgDeniedMsg(values[3]);
    return true;
}

// --- Miscellaneous ------------------------------------------------------------------

CConfigDlg4::CConfigDlg4(CRegistrySettings& settings) : m_settings(settings) {
    // Builds one group of two radio buttons. Sharing the group box as parent makes them exclusive,
    // so checking one unchecks the other.
    auto pair = [this](const char* title, const char* name, QRadioButton*& utc, QRadioButton*& local) {
        auto* group = new QGroupBox(title);
        utc = new QRadioButton("Universal Time (UTC)");
        local = new QRadioButton("Local Time");
        utc->setObjectName(QString(name) + ".UTC");
        local->setObjectName(QString(name) + ".Local");
        auto* layout = new QVBoxLayout(group);
        layout->addWidget(utc);
        layout->addWidget(local);
        return group;
    };
    QGroupBox* list = pair("Directory Listing Time Format", "ListUsesUTC", m_listUtc, m_listLocal);
    QGroupBox* mdtm = pair("MDTM Time Format", "MDTMUsesUTC", m_mdtmUtc, m_mdtmLocal);
    m_setModifyTime = MakeCheck("Set &Modification Time", "MDTMSetModifyTime");
    m_setAccessTime = MakeCheck("Set &Access Time", "MDTMSetAccessTime");
    m_suppressBubble = MakeCheck("&Suppress startup notification bubble", "SuppressStartupBubble");
    m_ownerGroup = MakeCheck("&Retrieve owner/group information for file listings", "GetOwnerGroupInfo");
    auto* times = new QHBoxLayout;
    times->addWidget(list);
    times->addWidget(mdtm);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(times);
    layout->addWidget(m_setModifyTime);
    layout->addWidget(m_setAccessTime);
    layout->addWidget(m_suppressBubble);
    layout->addWidget(m_ownerGroup);
    layout->addStretch(1);
}

// Exactly one button of each pair is checked: UTC when the stored value is nonzero, local time
// otherwise.
void CConfigDlg4::OnInitDialog() {
    (m_settings.GetListUsesUTC() != 0 ? m_listUtc : m_listLocal)->setChecked(true);
    (m_settings.GetMDTMUsesUTC() != 0 ? m_mdtmUtc : m_mdtmLocal)->setChecked(true);
    m_setModifyTime->setChecked(m_settings.GetMDTMSetModifyTime() != 0);
    m_setAccessTime->setChecked(m_settings.GetMDTMSetAccessTime() != 0);
    m_suppressBubble->setChecked(m_settings.GetSuppressStartupBubble() != 0);
    m_ownerGroup->setChecked(m_settings.GetGetOwnerGroupInfo() != 0);
}

bool CConfigDlg4::OnOK() {
    // Local time is stored as 0 because the UTC button is unchecked; the local buttons themselves
    // are never read.
    m_settings.SetListUsesUTC(m_listUtc->isChecked() ? 1 : 0);
    m_settings.SetMDTMUsesUTC(m_mdtmUtc->isChecked() ? 1 : 0);
    m_settings.SetMDTMSetModifyTime(m_setModifyTime->isChecked() ? 1 : 0);
    m_settings.SetMDTMSetAccessTime(m_setAccessTime->isChecked() ? 1 : 0);
    m_settings.SetSuppressStartupBubble(m_suppressBubble->isChecked() ? 1 : 0);
    m_settings.SetGetOwnerGroupInfo(m_ownerGroup->isChecked() ? 1 : 0);
    return true;
}

// --- Advanced -----------------------------------------------------------------------

CConfigDlg3::CConfigDlg3(CRegistrySettings& settings) : m_settings(settings) {
    m_send = MakeNumberField("SndBuffers");
    m_receive = MakeNumberField("RcvBuffers");
    m_startPort = MakeNumberField("StartPASVPort");
    m_endPort = MakeNumberField("EndPASVPort");
    m_denyFxp = MakeCheck("&Deny FXP Transfers", "DenyFXP");
    m_denyReserved = MakeCheck("D&eny Reserved Ports (Ports below 1025)", "DenyReservedPorts");
    m_service = MakeCheck("&Install as a Service", "IsService");
    m_sendFile = MakeCheck("&Use optimized file sending", "UseOptimizedSendFile");
    m_loginAttempts = MakeNumberField("MaxLoginAttemptsPerConnection");
    m_loginTimeout = MakeNumberField("LoginTimeout");
    m_followLinks = MakeCheck("&Follow symbolic links out of account directories", "FollowSymlinksOutsideRoots");
    m_privileged = MakeCheck("Allow r&oot and system accounts to log in", "AllowPrivilegedSystemAccounts");
    SetPageToolTip(m_startPort,
                   "This number is the first port, in a range of ports, available for use for passive FTP "
                   "transfers. If clients are using passive FTP, then routers must be configured to forward the "
                   "specified range of ports listed here to the machine running Vantrell FTP Server.");
    SetPageToolTip(m_endPort,
                   "This number is the last port available for use for passive FTP transfers. If clients are using "
                   "passive FTP, then routers must be configured to forward the specified range of ports listed "
                   "here to the machine running Vantrell FTP Server.");
    SetPageToolTip(m_denyFxp,
                   "Checking this option will disable server to server transfers. When this option is checked and "
                   "clients attempt to initiate a file transfer to a machine other than their own, the server will "
                   "not allow the option.");
    SetPageToolTip(m_service, "Installs the systemd unit vantrell.service, which starts the server with the system");
    SetPageToolTip(m_loginAttempts, "Failed passwords after which a connection is closed; 0 means no limit");
    SetPageToolTip(m_loginTimeout, "Milliseconds a connection may take to log in before it is closed; 0 means no limit");
    SetPageToolTip(m_followLinks,
                   "Lets symbolic links inside an account's directories lead anywhere on the disk; otherwise a link "
                   "that leads out of its directory is refused");
    SetPageToolTip(m_privileged,
                   "Lets root and system accounts below UID_MIN log in with their system password");

    auto* buffers = new QGroupBox("Socket Buffers");
    auto* bufferLayout = new QFormLayout(buffers);
    bufferLayout->addRow(Buddy("Send:", m_send), m_send);
    bufferLayout->addRow(Buddy("Receive:", m_receive), m_receive);
    auto* ports = new QGroupBox("PASV Port Range");
    auto* portLayout = new QFormLayout(ports);
    portLayout->addRow(Buddy("Start:", m_startPort), m_startPort);
    portLayout->addRow(Buddy("End:", m_endPort), m_endPort);
    auto* top = new QHBoxLayout;
    top->addWidget(buffers);
    top->addWidget(ports);

    auto* service = new QGroupBox("System Service");
    auto* serviceLayout = new QVBoxLayout(service);
    serviceLayout->addWidget(m_service);

    auto* logins = new QGroupBox("Logins and Links");
    auto* loginLayout = new QFormLayout(logins);
    loginLayout->addRow(Buddy("Failed logins per &connection:", m_loginAttempts), m_loginAttempts);
    loginLayout->addRow(Buddy("&Login time-out (milliseconds):", m_loginTimeout), m_loginTimeout);
    loginLayout->addRow(m_followLinks);
    loginLayout->addRow(m_privileged);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(m_denyFxp);
    layout->addWidget(m_denyReserved);
    layout->addWidget(m_sendFile);
    layout->addWidget(service);
    layout->addWidget(logins);
    layout->addStretch(1);
}

void CConfigDlg3::OnInitDialog() {
    ShowNumber(m_send, static_cast<uint32_t>(m_settings.GetSndBuffers()));
    ShowNumber(m_receive, static_cast<uint32_t>(m_settings.GetRcvBuffers()));
    ShowNumber(m_startPort, static_cast<uint32_t>(m_settings.GetStartPASVPort()));
    ShowNumber(m_endPort, static_cast<uint32_t>(m_settings.GetEndPASVPort()));
    m_denyFxp->setChecked(m_settings.GetDenyFXP() != 0);
    m_denyReserved->setChecked(m_settings.GetDenyReservedPorts() != 0);
    m_service->setChecked(m_settings.GetIsService() != 0);
    m_sendFile->setChecked(m_settings.GetUseOptimizedSendFile() != 0);
    ShowNumber(m_loginAttempts, static_cast<uint32_t>(m_settings.GetMaxLoginAttemptsPerConnection()));
    ShowNumber(m_loginTimeout, static_cast<uint32_t>(m_settings.GetLoginTimeout()));
    m_followLinks->setChecked(m_settings.GetFollowSymlinksOutsideRoots() != 0);
    m_privileged->setChecked(m_settings.GetAllowPrivilegedSystemAccounts() != 0);
}

bool CConfigDlg3::OnOK() {
    // A number field, the setting whose table bounds limit it, and the value read from it.
    struct CBounded {
        QLineEdit* field;
        const char* name;
        int64_t value;
    };
    std::vector<CBounded> numbers = {{m_send, "SndBuffers", 0},
                                     {m_receive, "RcvBuffers", 0},
                                     {m_startPort, "StartPASVPort", 0},
                                     {m_endPort, "EndPASVPort", 0},
                                     {m_loginAttempts, "MaxLoginAttemptsPerConnection", 0},
                                     {m_loginTimeout, "LoginTimeout", 0}};
    bool inBounds = true;
    // All six numbers are read and checked before anything is written, so one value out of range
    // keeps all this page's settings as they were.
    for (CBounded& number : numbers) {
        // Because ReadFieldNumber clamps, a very long number reads as a huge value and fails the
        // bounds rather than wrapping into range.
        number.value = ReadFieldNumber(number.field);
        const CSettingInfo& info = SettingOf(number.name);
        if (number.value < info.min || number.value > info.max) inBounds = false;
    }
    // The passive range must not run backwards: start 5000 with end 4000 is refused, while equal
    // start and end are allowed.
    if (numbers[3].value - numbers[2].value < 0) inBounds = false;
    if (!inBounds) {
        ShowMessage(this, QMessageBox::Warning, "Out of bounds error",
                    "The data entered for some of the values is out of range.");
        // Answering false leaves this page's settings untouched.
        return false;
    }
    m_settings.SetSndBuffers(static_cast<int32_t>(numbers[0].value));
    m_settings.SetRcvBuffers(static_cast<int32_t>(numbers[1].value));
    m_settings.SetStartPASVPort(static_cast<int32_t>(numbers[2].value));
    m_settings.SetEndPASVPort(static_cast<int32_t>(numbers[3].value));
    m_settings.SetMaxLoginAttemptsPerConnection(static_cast<int32_t>(numbers[4].value));
    m_settings.SetLoginTimeout(static_cast<int32_t>(numbers[5].value));
    m_settings.SetDenyFXP(m_denyFxp->isChecked() ? 1 : 0);
    m_settings.SetDenyReservedPorts(m_denyReserved->isChecked() ? 1 : 0);
    // IsService is only stored here; this page does nothing else with it.
    m_settings.SetIsService(m_service->isChecked() ? 1 : 0);
    m_settings.SetUseOptimizedSendFile(m_sendFile->isChecked() ? 1 : 0);
    m_settings.SetFollowSymlinksOutsideRoots(m_followLinks->isChecked() ? 1 : 0);
    m_settings.SetAllowPrivilegedSystemAccounts(m_privileged->isChecked() ? 1 : 0);
    return true;
}
