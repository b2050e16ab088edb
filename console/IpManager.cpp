// "&IP Manager": the address list with its mode, and automatic blocking.
#include "console/IpManager.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/Widgets.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "platform/Log.h"

namespace {

std::string Std(const QString& text) { return text.toStdString(); }

// Rows are selected whole, and several can be selected at once; the Delete handlers of both pages
// walk every selected row.
QTreeWidget* MakeList(const QStringList& headers) {
    QTreeWidget* list = MakeRowList(headers);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    return list;
}

// A field for an IPv4 address (digits and dots; checked in full on use).
QLineEdit* AddressField() {
    auto* field = new QLineEdit;
    // The pattern only limits the field to 15 digits and dots, so text such as "999.1" still gets
    // through; OnAdd rejects it with IsIPv4Text.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9.]{0,15}"), field));
    field->setPlaceholderText("0.0.0.0");
    return field;
}

}  // namespace

// Formats a time in seconds as local month/day/year, then two spaces, then the time of day, with
// the hour padded by a space. For example, 9:05:03 on 3 July 2024 reads "07/03/2024   9:05:03".
// The result is an empty string when localtime_r cannot convert the value.
QString BlockTimeText(int64_t seconds) {
    const time_t when = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&when, &local)) return QString();
    char text[64];
    std::snprintf(text, sizeof(text), "%2.2d/%2.2d/%4.4d  %2d:%2.2d:%2.2d", local.tm_mon + 1, local.tm_mday,
                  local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
    return QString::fromLatin1(text);
}

// ---------------------------------------------------------------------------
// CIPBlockDlg

CIPBlockDlg::CIPBlockDlg(CIPBlockList& list, QWidget* parent) : CEmbeddedDlg(parent), m_blockList(list) {
    // Three group boxes are stacked: the address list (which takes the extra height), the range
    // entry row, and the allow/deny mode.
    auto* layout = new QVBoxLayout(this);
    auto* addresses = new QGroupBox("IP Addresses");
    auto* addressesLayout = new QVBoxLayout(addresses);
    // "To" stays empty for a single address; OnDelete and OnSelectRow tell a range from a single
    // address only by whether this column holds a valid IPv4 text.
    m_list = MakeList({"From", "To", "Until"});
    addressesLayout->addWidget(m_list);
    layout->addWidget(addresses, 1);

    auto* range = new QGroupBox("Address Range");
    auto* grid = new QGridLayout(range);
    m_range = new QCheckBox("A&ssign a Range of addresses");
    m_from = AddressField();
    m_to = AddressField();
    // The label is kept so that OnRangeToggled can retitle it between "IP Address" and "IP From".
    m_fromLabel = Buddy("IP Address", m_from);
    m_add = new QPushButton("&Add");
    m_delete = new QPushButton("&Delete");
    grid->addWidget(m_range, 0, 0, 1, 4);
    grid->addWidget(m_fromLabel, 1, 0);
    grid->addWidget(m_from, 1, 1);
    grid->addWidget(Buddy("IP To", m_to), 1, 2);
    grid->addWidget(m_to, 1, 3);
    grid->addWidget(m_add, 1, 4);
    grid->addWidget(m_delete, 1, 5);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    layout->addWidget(range);

    auto* mode = new QGroupBox("What does the IP Addresses box represent?");
    auto* modeLayout = new QVBoxLayout(mode);
    m_allow = new QRadioButton(
        "A&llows addresses listed to login to this server. All addresses not listed will be denied login.");
    m_deny = new QRadioButton("D&eny addresses listed from logging in. All other addresses will be allowed.");
    modeLayout->addWidget(m_allow);
    modeLayout->addWidget(m_deny);
    layout->addWidget(mode);

    setTabOrder(m_list, m_range);
    setTabOrder(m_range, m_from);
    setTabOrder(m_from, m_to);
    setTabOrder(m_to, m_add);
    setTabOrder(m_add, m_delete);
    setTabOrder(m_delete, m_allow);
    setTabOrder(m_allow, m_deny);

    connect(m_range, &QCheckBox::toggled, this, [this] { OnRangeToggled(); });
    connect(m_add, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_list, &QTreeWidget::currentItemChanged, this, [this] { OnSelectRow(); });
}

// Each of the three columns gets a third of the viewport's width, with a floor of 100. For
// example, a 450-pixel viewport gives 150 per column, and a 240-pixel one gives 80, which is
// raised to 100.
void CIPBlockDlg::OnShowPage() {
    // The list has its size once the page is in view.
    const int width = std::max(100, m_list->viewport()->width() / 3);
    for (int i = 0; i < 3; ++i) m_list->setColumnWidth(i, width);
}

// Rebuilds the rows from the live block list each time, and reads the entries and the mode
// together under the block list's lock.
void CIPBlockDlg::OnInitDialog() {
    m_list->clear();
    OnShowPage();
    bool denyListed = true;
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // A true mode means the listed addresses are denied; OnOK writes the mode back from the
        // Deny button in the same sense.
        denyListed = m_blockList.GetMode();
        for (const BlockListEntry& entry : m_blockList.GetEntries()) {
            // BlockFor is in minutes, and -1 means the block has no end. For example, BlockedSince
            // 1000 with BlockFor 5 shows the time 1300. The cast makes the multiplication happen
            // in 64 bits.
            const QString until =
                entry.BlockFor == -1 ? QString("Forever")
                                     : BlockTimeText(entry.BlockedSince + static_cast<int64_t>(entry.BlockFor) * 60);
            new QTreeWidgetItem(m_list, QStringList{QString::fromStdString(entry.Address.GetText()),
                                                    entry.IsRange ? QString::fromStdString(entry.AddressTo.GetText())
                                                                  : QString(),
                                                    until});
        }
    }
    (denyListed ? m_deny : m_allow)->setChecked(true);
    // Brings the label and the "To" field into line with the range box, which this method does not
    // reset.
    OnRangeToggled();
}

// Only the mode waits for the wizard to finish; OnAdd and OnDelete change the block list straight
// away, so cancelling does not undo them.
bool CIPBlockDlg::OnOK() {
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    m_blockList.SetMode(m_deny->isChecked());
    return true;
}

void CIPBlockDlg::OnRangeToggled() {
    const bool range = m_range->isChecked();
    m_fromLabel->setText(range ? "IP From" : "IP Address");
    m_to->setEnabled(range);
    if (!range) m_to->clear();
}

void CIPBlockDlg::OnAdd() {
    const bool range = m_range->isChecked();
    const std::string fromText = Std(m_from->text().trimmed());
    const std::string toText = range ? Std(m_to->text().trimmed()) : std::string();
    // The "To" text is checked only when a range is asked for; without one it is ignored.
    if (!CIPAddress::IsIPv4Text(fromText) || (range && !CIPAddress::IsIPv4Text(toText))) {
        ShowMessage(this, QMessageBox::Warning, "Invalid Address", "Please enter a valid IPv4 address.");
        return;
    }
    const CIPAddress from(fromText);
    const CIPAddress to = range ? CIPAddress(toText) : CIPAddress();
    enum { kAdded, kDuplicate, kInverted } outcome = kAdded;
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // The duplicate test runs before the order test, so an inverted range that is already
        // listed reports "Duplicate". The last argument is 1 for a range and 0 for a single
        // address, matching what AddAddress receives.
        if (m_blockList.ContainsEntry(BlockListEntry(from, to, range ? 1 : 0))) {
            outcome = kDuplicate;
        } else if (range && from.GetNumber() > to.GetNumber()) {
            outcome = kInverted;
        } else {
            m_blockList.AddAddress(from, to, range ? 1 : 0);
        }
    }
    // The lock's scope has ended by this point, so it is not held while a message box waits.
    if (outcome == kDuplicate) {
        ShowMessage(this, QMessageBox::Warning, "Duplicate Address",
                    "This address listing already appears in the Address box.");
    } else if (outcome == kInverted) {
        ShowMessage(this, QMessageBox::Warning, "Invalid Range",
                    "When entering a range of IP Addresses, the 'From' address\nhas to be less than or equal to the "
                    "'To' address.");
    } else {
        new QTreeWidgetItem(m_list, QStringList{QString::fromStdString(from.GetText()),
                                                QString::fromStdString(to.GetText()), "Forever"});
    }
    // Both fields are cleared whatever the outcome, including a rejected duplicate or inverted
    // range.
    m_from->clear();
    m_to->clear();
}

// Each entry is rebuilt from the row's own text, with the same shape OnAdd used. The row leaves
// the widget before the entry is removed from the live list, and the lock is taken once per row.
void CIPBlockDlg::OnDelete() {
    const QList<QTreeWidgetItem*> rows = m_list->selectedItems();
    for (QTreeWidgetItem* row : rows) {
        const std::string toText = Std(row->text(1));
        const bool range = CIPAddress::IsIPv4Text(toText);
        const BlockListEntry entry(CIPAddress(Std(row->text(0))), range ? CIPAddress(toText) : CIPAddress(),
                                   range ? 1 : 0);
        delete row;
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        m_blockList.RemoveEntry(entry);
    }
}

// Copies the current row into the entry fields so that it can be edited and added again.
void CIPBlockDlg::OnSelectRow() {
    QTreeWidgetItem* row = m_list->currentItem();
    if (!row) return;
    m_from->setText(row->text(0));
    const bool range = CIPAddress::IsIPv4Text(Std(row->text(1)));
    // The box is set before "To" is filled because unticking it clears "To"; when the state does
    // not change, no toggle fires.
    m_range->setChecked(range);
    if (range) m_to->setText(row->text(1));
}

// ---------------------------------------------------------------------------
// CIPBlockDlg1

CIPBlockDlg1::CIPBlockDlg1(CLoginFailureTracker& tracker, QWidget* parent) : CEmbeddedDlg(parent), m_tracker(tracker) {
    // The auto-blocking settings sit above the list of addresses with failed logins.
    auto* layout = new QVBoxLayout(this);
    m_enable = new QCheckBox("&Enable Auto-Blocking ( DoS protection )");
    layout->addWidget(m_enable);
    auto* numbers = new QGridLayout;
    m_attempts = new QLineEdit;
    m_reset = new QLineEdit;
    m_minutes = new QLineEdit;
    for (QLineEdit* field : {m_attempts, m_reset, m_minutes}) {
        // The fields accept an optional minus sign and up to 12 digits; OnOK clamps whatever is
        // typed.
        field->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]{0,12}"), field));
        field->setMaximumWidth(120);
    }
    numbers->addWidget(Buddy("&Failed Login Attempts before Auto-Block:", m_attempts), 0, 0);
    numbers->addWidget(m_attempts, 0, 1);
    numbers->addWidget(Buddy("&Time before login counter reset (minutes):", m_reset), 1, 0);
    numbers->addWidget(m_reset, 1, 1);
    numbers->setColumnStretch(2, 1);
    layout->addLayout(numbers);
    auto* timeout = new QGroupBox("Auto-Block Timeout");
    auto* timeoutLayout = new QHBoxLayout(timeout);
    m_blockFor = new QRadioButton("&Block For");
    m_forever = new QRadioButton("&Forever");
    m_minutes->setToolTip("Minutes");
    timeoutLayout->addWidget(m_blockFor);
    timeoutLayout->addWidget(m_minutes);
    timeoutLayout->addWidget(new QLabel("minutes"));
    timeoutLayout->addSpacing(20);
    timeoutLayout->addWidget(m_forever);
    timeoutLayout->addStretch(1);
    layout->addWidget(timeout);
    m_list = MakeList({"Address", "# Failed", "Last Failure"});
    layout->addWidget(m_list, 1);
    auto* buttons = new QHBoxLayout;
    m_delete = new QPushButton("&Delete");
    buttons->addStretch(1);
    buttons->addWidget(m_delete);
    layout->addLayout(buttons);

    setTabOrder(m_enable, m_attempts);
    setTabOrder(m_attempts, m_reset);
    setTabOrder(m_reset, m_blockFor);
    setTabOrder(m_blockFor, m_minutes);
    setTabOrder(m_minutes, m_forever);
    setTabOrder(m_forever, m_list);
    setTabOrder(m_list, m_delete);

    connect(m_enable, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDelete(); });
}

void CIPBlockDlg1::OnInitDialog() {
    m_enable->setChecked(m_tracker.GetAllowAutoBlocking() != 0);
    m_attempts->setText(QString::number(m_tracker.GetFailedAttempLimit()));
    m_reset->setText(QString::number(m_tracker.GetTimeBeforeReset()));
    // A block time of -1 stands for "Forever" and leaves the minutes field empty.
    if (m_tracker.GetBlockTime() == -1) {
        m_forever->setChecked(true);
        m_minutes->clear();
    } else {
        m_blockFor->setChecked(true);
        m_minutes->setText(QString::number(m_tracker.GetBlockTime()));
    }
    OnShowPage();
    m_list->clear();
    {
        // Records are read under the tracker's own lock.
        std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
        for (const LoginFailureRecord& record : m_tracker.GetRecords())
            new QTreeWidgetItem(m_list, QStringList{QString::fromStdString(record.Address.GetText()),
                                                    QString::number(record.FailureCount),
                                                    BlockTimeText(record.FirstFailure)});
    }
    // Enables or disables the controls according to the box as it has just been loaded.
    UpdateEnabled();
}

// The viewport width counts as at least 300 here. For example, a 500-pixel width gives "Address"
// 200, and 300 gives 100; the floor is 80.
void CIPBlockDlg1::OnShowPage() {
    // "Address" half the width less 50, "# Failed" 60, "Last Failure" the rest.
    const int width = std::max(300, m_list->viewport()->width());
    m_list->setColumnWidth(0, std::max(80, width / 2 - 50));
    m_list->setColumnWidth(1, 60);
}

// The Delete button is not in this set, so it stays enabled even when auto-blocking is off.
void CIPBlockDlg1::UpdateEnabled() {
    const bool on = m_enable->isChecked();
    for (QWidget* widget :
         std::initializer_list<QWidget*>{m_list, m_attempts, m_reset, m_minutes, m_blockFor, m_forever})
        widget->setEnabled(on);
}

// strtoll reads the leading integer, so empty or non-numeric text gives 0. The result is held to
// the range 0 to kMaxValue, so "-5" becomes 0.
int32_t CIPBlockDlg1::ClampedNumber(const QString& text) {
    const long long value = std::strtoll(text.trimmed().toStdString().c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, 0, kMaxValue));
}

// The values go to the live tracker; OnConfigureIpAccess copies them into the settings after the
// dialog returns 1.
bool CIPBlockDlg1::OnOK() {
    m_tracker.SetAllowAutoBlocking(m_enable->isChecked() ? 1 : 0);
    m_tracker.SetFailedAttempLimit(ClampedNumber(m_attempts->text()));
    m_tracker.SetTimeBeforeReset(ClampedNumber(m_reset->text()));
    // "Forever" is stored as -1; any typed minutes are clamped to 0 or more.
    m_tracker.SetBlockTime(m_forever->isChecked() ? -1 : ClampedNumber(m_minutes->text()));
    return true;
}

// Unlike the General page, this page holds the lock across the whole loop and removes records by
// address alone.
void CIPBlockDlg1::OnDelete() {
    const QList<QTreeWidgetItem*> rows = m_list->selectedItems();
    std::lock_guard<std::recursive_mutex> guard(m_tracker.LoginFailureLock());
    for (QTreeWidgetItem* row : rows) {
        m_tracker.RemoveRecord(CIPAddress(Std(row->text(0))));
        delete row;
    }
}

// ---------------------------------------------------------------------------
// The command

void CMainWindow::OnConfigureIpAccess() {
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    {
        // The pages and the dialog live in this inner block, so they are destroyed before the
        // block list is saved below.
        CIPBlockDlg general(CIPBlockList::GetInstance());
        CIPBlockDlg1 blocking(tracker);
        COptionsDlg dialog(this);
        dialog.SetTitle("IP Manager");
        dialog.AddPage("General", QIcon(":/console/icons/ip-general.svg"), &general);
        dialog.AddPage("Auto-Blocking", QIcon(":/console/icons/ip-autoblock.svg"), &blocking);
        try {
            // By this point each page's OnOK has already applied its values. The tracker's values
            // are then copied into the settings under the settings lock, so they can be saved.
            if (dialog.DoModal() == 1) {
                CSettings* settings = GetSettings();
                std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
                settings->SetAllowAutoBlocking(tracker.GetAllowAutoBlocking());
                settings->SetFailedAttempLimit(tracker.GetFailedAttempLimit());
                settings->SetTimeBeforeReset(tracker.GetTimeBeforeReset());
                settings->SetBlockTime(tracker.GetBlockTime());
                // Written now, not only when the server stops.
                settings->Save(kSettingsPath);
            }
        } catch (const std::exception& error) {
            // A standard exception is logged and reported; any other exception is only reported.
            VLOG_ERROR("Console", "The IP Manager failed: " << error.what());
            ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                        "A problem was encountered while running the IP Manager. Attempting to recover...");
        } catch (...) {
            ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                        "A problem was encountered while running the IP Manager. Attempting to recover...");
        }
    }
    // Addresses added or removed took effect at once, whatever the ending.
    GetServer().SaveBlockList();
}
