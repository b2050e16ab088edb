// "&User Manager": the accounts with their directories and permissions, and
// the logins with system accounts.
#include "console/UserManager.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "accounts/Profiles.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/Widgets.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "platform/Log.h"
#include "platform/SystemAccounts.h"

namespace {

// The permission rows of a directory, in their order, with their bits.
struct CPermissionRow {
    const char* label;
    uint32_t bit;
};
// StorePendingPermissions maps the i-th permission row to kPermissionRows[i].bit,
// FillPermissionList builds its rows in this order, and PermissionText pairs kPermissionRows[i]
// with kPermissionLetters[i]. So this table and the letter table must keep the same length and
// order, or masks are read and shown against the wrong bits.
constexpr CPermissionRow kPermissionRows[] = {
    {"Download", AllowDownload}, {"Upload", AllowUpload},
    {"Rename", AllowRename},     {"Delete", AllowDelete},
    {"Create Directory", AllowDirectoryCreation}, {"Display Hidden", AllowDisplayHidden}};
// The letters of the root-level list, in the same order.
constexpr const char* kPermissionLetters[] = {"D", "U", "R", "X", "C", "S"};

// The longest directory path the page takes.
constexpr int kMaxPathLength = 258;
// The longest password the box takes.
constexpr int kMaxPasswordLength = 254;

// Shared by OnAddDirectory and RenameDirectory, so an added name and a renamed name that collide
// both get the same warning.
const char kSameNameInRoot[] = "Cannot have 2 directories with the same name in the root.";

// QString::toStdString and fromStdString convert through UTF-8, so names go back and forth between
// the tree items and the profile store in UTF-8.
std::string Std(const QString& text) { return text.toStdString(); }
QString Qt8(const std::string& text) { return QString::fromStdString(text); }

// Every duplicate check on this page compares names through accounts::NamesEqual, not QString
// equality. The edit handlers still use == only to see whether the text changed at all.
bool SameName(const QString& a, const QString& b) { return accounts::NamesEqual(Std(a), Std(b)); }

// OnPropertyChanged compares a row's text with "TRUE" to tell whether a check box really changed,
// so these two strings must stay as they are.
QString FlagText(bool on) { return on ? "TRUE" : "FALSE"; }

// The stored name of an item (its text may be in the middle of an edit).
constexpr int kNameRole = Qt::UserRole;

// Each list opens its menu through customContextMenuRequested, which the constructor routes to
// ShowContextMenu. In-place editing starts on the edit key or on a click on an already selected
// item, but only for items that the fill code marks ItemIsEditable.
QTreeWidget* MakeList(const QStringList& headers) {
    QTreeWidget* list = MakeRowList(headers);
    list->setContextMenuPolicy(Qt::CustomContextMenu);
    list->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------
// CPropertyDlg

CPropertyDlg::CPropertyDlg(QWidget* parent, bool passwordMode, const QString& oldValue)
    : QDialog(parent), m_passwordMode(passwordMode) {
    // The one dialog has two forms: password mode has two hidden entries that must match, and the
    // other mode has a read-only old value and an Unlimited/Number choice with one entry.
    // NewValue, NumberChoice and accept read them according to m_passwordMode.
    setWindowTitle("Change Property");
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);
    if (passwordMode) {
        m_first = new QLineEdit;
        m_second = new QLineEdit;
        // Both password entries are capped at the same length, so a longer paste is cut the same
        // way in each and the match test in accept compares like with like.
        for (QLineEdit* field : {m_first, m_second}) {
            field->setEchoMode(QLineEdit::Password);
            field->setMaxLength(kMaxPasswordLength);
        }
        auto* first = new QLabel("&New Password:");
        auto* second = new QLabel("&Re-Enter Password:");
        first->setBuddy(m_first);
        second->setBuddy(m_second);
        form->addRow(first, m_first);
        form->addRow(second, m_second);
    } else {
        // The old value can be reached with Tab and selected, but not changed; it is there only to
        // show what the new value replaces.
        auto* old = new QLineEdit(oldValue);
        old->setReadOnly(true);
        old->setFocusPolicy(Qt::TabFocus);
        auto* oldLabel = new QLabel("&Old Value:");
        oldLabel->setBuddy(old);
        form->addRow(oldLabel, old);
        auto* group = new QGroupBox("New Value:");
        auto* grid = new QGridLayout(group);
        m_unlimited = new QRadioButton("&Unlimited");
        m_number = new QRadioButton("Nu&mber:");
        // In number mode m_first holds the number as raw text. EditProperty parses it, so the
        // field takes any characters up to the length cap.
        m_first = new QLineEdit;
        m_first->setMaxLength(kMaxPasswordLength);
        grid->addWidget(m_unlimited, 0, 0);
        grid->addWidget(m_number, 1, 0);
        grid->addWidget(m_first, 1, 1);
        layout->addWidget(group);
        // Typing a digit selects Number, so the user does not need an extra click. Neither radio
        // button starts checked, so a dialog accepted untouched reports kNone.
        connect(m_first, &QLineEdit::textEdited, this, [this] { m_number->setChecked(true); });
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* ok = new QPushButton("OK");
    auto* cancel = new QPushButton("Cancel");
    ok->setDefault(true);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // OK runs the accept override below, which can keep the dialog open. Cancel goes straight to
    // QDialog::reject.
    connect(ok, &QPushButton::clicked, this, &CPropertyDlg::accept);
    connect(cancel, &QPushButton::clicked, this, &CPropertyDlg::reject);
}

// In password mode this is the first entry, already checked against the second. In number mode it
// is the unparsed text.
QString CPropertyDlg::NewValue() const { return m_first->text(); }

// The result is kNone in password mode or when neither button is checked. EditProperty treats
// kNone as "leave the value alone".
CPropertyDlg::Choice CPropertyDlg::NumberChoice() const {
    if (m_passwordMode) return kNone;
    if (m_unlimited->isChecked()) return kUnlimited;
    if (m_number->isChecked()) return kNumber;
    return kNone;
}

void CPropertyDlg::accept() {
    // m_second is read only in password mode, the only mode that creates it. On a mismatch the
    // dialog stays open with both entries as typed.
    if (m_passwordMode && m_first->text() != m_second->text()) {
        ShowMessage(this, QMessageBox::Warning, "Passwords do not match", "Passwords must match.");
        return;
    }
    QDialog::accept();
}

// ---------------------------------------------------------------------------
// CConfigUserDlg

CConfigUserDlg::CConfigUserDlg(CProfiles& profiles, QWidget* parent) : CEmbeddedDlg(parent), m_profiles(profiles) {
    auto* layout = new QHBoxLayout(this);

    auto* accountsGroup = new QGroupBox("Vantrell User Accounts");
    auto* left = new QVBoxLayout(accountsGroup);
    // The account tree has one fixed root, m_accountRoot ("Users"), with one child per profile.
    // Code throughout skips that root as a non-account.
    m_accounts = MakeList({"Accounts"});
    m_accounts->setHeaderHidden(true);
    m_accounts->setRootIsDecorated(true);
    m_properties = MakeList({"Property", "Value"});
    // Property values are never edited as text in place. Check boxes go through OnPropertyChanged,
    // and the password and login rows go through EditProperty's dialog.
    m_properties->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_properties->header()->setStretchLastSection(false);
    m_properties->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_properties->setColumnWidth(1, 80);
    m_properties->setToolTip("Double-click the password or the logins (or press Enter) to change them");
    left->addWidget(m_accounts, 3);
    left->addWidget(m_properties, 2);
    auto* accountButtons = new QHBoxLayout;
    m_new = new QPushButton("&New");
    m_delete = new QPushButton("&Delete");
    m_clone = new QPushButton("&Clone");
    for (QPushButton* button : {m_new, m_delete, m_clone}) accountButtons->addWidget(button);
    left->addLayout(accountButtons);
    layout->addWidget(accountsGroup, 1);

    // UpdateCaptions replaces this title once an account is selected, and it is emptied when none
    // is.
    m_directoryGroup = new QGroupBox("Virtual Root Directory for :");
    auto* right = new QVBoxLayout(m_directoryGroup);
    auto* pathRow = new QHBoxLayout;
    m_browse = new QPushButton("...");
    m_browse->setToolTip("Choose a folder");
    m_browse->setFixedWidth(m_browse->fontMetrics().horizontalAdvance("....") + 24);
    m_path = new QLineEdit;
    m_path->setToolTip("The folder to add to the account's root");
    pathRow->addWidget(m_browse);
    pathRow->addWidget(m_path, 1);
    right->addLayout(pathRow);
    auto* directoryButtons = new QHBoxLayout;
    m_addDirectory = new QPushButton("Add &to Root");
    m_deleteDirectory = new QPushButton("Delete");
    directoryButtons->addWidget(m_addDirectory);
    directoryButtons->addWidget(m_deleteDirectory);
    directoryButtons->addStretch(1);
    right->addLayout(directoryButtons);
    m_status = new QLabel;
    right->addWidget(m_status);
    auto* views = new QHBoxLayout;
    m_directories = MakeList({"Directories"});
    m_directories->setHeaderHidden(true);
    m_directories->setRootIsDecorated(true);
    // The list serves two views. It has three columns (folder, path, letters) when "/" is
    // selected, and two columns (permission, Allow/Deny) for one directory. Handlers elsewhere
    // test columnCount() to tell which view is showing.
    m_directoryList = MakeList({"Folder", "Path", "Permissions"});
    views->addWidget(m_directories, 1);
    views->addWidget(m_directoryList, 2);
    right->addLayout(views, 1);
    layout->addWidget(m_directoryGroup, 1);

    setTabOrder(m_accounts, m_properties);
    setTabOrder(m_properties, m_new);
    setTabOrder(m_new, m_delete);
    setTabOrder(m_delete, m_clone);
    setTabOrder(m_clone, m_browse);
    setTabOrder(m_browse, m_path);
    setTabOrder(m_path, m_addDirectory);
    setTabOrder(m_addDirectory, m_deleteDirectory);
    setTabOrder(m_deleteDirectory, m_directories);
    setTabOrder(m_directories, m_directoryList);

    connect(m_new, &QPushButton::clicked, this, [this] { OnNew(); });
    connect(m_delete, &QPushButton::clicked, this, [this] { OnDeleteUser(); });
    connect(m_clone, &QPushButton::clicked, this, [this] { OnClone(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_addDirectory, &QPushButton::clicked, this, [this] { OnAddDirectory(); });
    connect(m_deleteDirectory, &QPushButton::clicked, this, [this] { OnDeleteDirectory(); });
    // Changing the selection commits any pending permission edits and rebuilds all the account
    // views (OnSelectAccount). Fills that run under m_filling are ignored there.
    connect(m_accounts, &QTreeWidget::currentItemChanged, this, [this] { OnSelectAccount(); });
    connect(m_accounts, &QTreeWidget::itemChanged, this, &CConfigUserDlg::OnAccountEdited);
    connect(m_properties, &QTreeWidget::itemChanged, this, &CConfigUserDlg::OnPropertyChanged);
    // itemActivated fires on double-click or Enter. The row index picks the editor, and
    // EditProperty ignores rows other than password and logins.
    connect(m_properties, &QTreeWidget::itemActivated, this,
            [this](QTreeWidgetItem* item) { EditProperty(m_properties->indexOfTopLevelItem(item)); });
    connect(m_directories, &QTreeWidget::currentItemChanged, this, [this] { OnSelectDirectory(); });
    connect(m_directories, &QTreeWidget::itemChanged, this, &CConfigUserDlg::OnDirectoryEdited);
    connect(m_directoryList, &QTreeWidget::itemChanged, this, &CConfigUserDlg::OnDirectoryListEdited);
    connect(m_directoryList, &QTreeWidget::itemActivated, this, &CConfigUserDlg::OnDirectoryListActivated);
    // Each list is tagged with its MenuSource, so one ShowContextMenu and BuildContextMenu pair
    // can serve all four lists.
    const std::pair<QTreeWidget*, MenuSource> menus[] = {{m_accounts, kAccountTree},
                                                         {m_directories, kDirectoryTree},
                                                         {m_directoryList, kDirectoryList},
                                                         {m_properties, kPropertyList}};
    for (const auto& [widget, source] : menus) {
        // The binding is copied into a plain variable because a C++17 lambda cannot capture a
        // structured binding.
        const MenuSource from = source;
        connect(widget, &QWidget::customContextMenuRequested, this,
                [this, from](const QPoint& position) { ShowContextMenu(from, position); });
    }
}

void CConfigUserDlg::OnInitDialog() {
    // m_filling is a counter, not a flag. While it is above zero every itemChanged and selection
    // handler returns at once, so nested fills can raise and lower it safely. Each item keeps its
    // stored name under kNameRole, so edit handlers can compare the edited text with the name in
    // the store.
    ++m_filling;
    m_accounts->clear();
    m_accountRoot = new QTreeWidgetItem(m_accounts, QStringList{"Users"});
    {
        // The lock covers only the read of the profile list. Tree items are built from the names
        // alone.
        ProfilesLock lock(m_profiles);
        for (const UserProfile& profile : m_profiles.GetProfileList()) {
            auto* item = new QTreeWidgetItem(m_accountRoot, QStringList{Qt8(profile.GetName())});
            item->setData(0, kNameRole, Qt8(profile.GetName()));
            item->setFlags(item->flags() | Qt::ItemIsEditable);
        }
    }
    m_accountRoot->sortChildren(0, Qt::AscendingOrder);
    m_accountRoot->setExpanded(true);
    --m_filling;
    // No account is current after the rebuild, so FillRootList finds no profile and leaves the
    // list empty with three column headers.
    FillRootList();
    m_directoryList->clear();
}

bool CConfigUserDlg::OnOK() {
    // Check boxes changed in the permission view are only marked until a selection change. This
    // writes them before the page closes, and returning true never blocks the close.
    StorePendingPermissions();
    return true;
}

// The result has one letter for each granted bit and two spaces for each missing one, in
// kPermissionRows order, and is shown in a monospace font. Example: a mask of
// AllowDownload|AllowDelete gives "D", two spaces for U, two for R, "X", then four spaces, i.e. "D
// X    ".
QString CConfigUserDlg::PermissionText(uint32_t mask) {
    QString text;
    for (size_t i = 0; i < std::size(kPermissionRows); ++i)
        text += (mask & kPermissionRows[i].bit) ? QString(kPermissionLetters[i]) : QString("  ");
    return text;
}

// The match is on the stored kNameRole name, not the visible text, so an item whose text is
// mid-edit is still found under its old name.
QTreeWidgetItem* CConfigUserDlg::FindAccount(const QString& name) const {
    if (!m_accountRoot) return nullptr;
    for (int i = 0; i < m_accountRoot->childCount(); ++i)
        if (SameName(m_accountRoot->child(i)->data(0, kNameRole).toString(), name)) return m_accountRoot->child(i);
    return nullptr;
}

// Top-level item 0 of the directory tree is the "/" root, and its children are the account's root
// directories. With no tree built, the result is nullptr.
QTreeWidgetItem* CConfigUserDlg::FindDirectory(const QString& name) const {
    QTreeWidgetItem* root = m_directories->topLevelItemCount() ? m_directories->topLevelItem(0) : nullptr;
    if (!root) return nullptr;
    for (int i = 0; i < root->childCount(); ++i)
        if (SameName(root->child(i)->data(0, kNameRole).toString(), name)) return root->child(i);
    return nullptr;
}

QString CConfigUserDlg::SelectedAccount() const {
    QTreeWidgetItem* item = m_accounts->currentItem();
    // The "Users" root and an empty selection both give an empty name, which every caller treats
    // as "no account".
    if (!item || item == m_accountRoot) return QString();
    return item->data(0, kNameRole).toString();
}

template <typename F>
bool CConfigUserDlg::ChangeAccount(const QString& name, F&& change) {
    ProfilesLock lock(m_profiles);
    UserProfile profile;
    if (!m_profiles.GetProfile(Std(name), profile)) return false;
    if (change(profile)) m_profiles.AddProfile(profile);
    return true;
}

// Changing an item's text raises itemChanged. Raising m_filling around it keeps the edit handlers
// from taking this programmatic change for a user edit.
void CConfigUserDlg::SetItemText(QTreeWidgetItem* item, int column, const QString& text) {
    ++m_filling;
    item->setText(column, text);
    --m_filling;
}

void CConfigUserDlg::ClearAccountViews() {
    ++m_filling;
    m_directories->clear();
    m_directoryList->clear();
    m_properties->clear();
    --m_filling;
    // The path field and status label are not tree widgets and raise no itemChanged, so they are
    // cleared outside the counter.
    m_path->clear();
    m_status->clear();
}

void CConfigUserDlg::OnSelectAccount() {
    if (m_filling) return;
    // This must run before ClearAccountViews. The permission check boxes being committed live in
    // m_directoryList, and clearing first would lose the previous account's edits.
    StorePendingPermissions();
    ClearAccountViews();
    const QString name = SelectedAccount();
    if (name.isEmpty()) {
        m_directoryGroup->setTitle(QString());
        return;
    }
    UserProfile profile;
    {
        ProfilesLock lock(m_profiles);
        // If the account vanished from the store, the views stay cleared and the title keeps its
        // earlier text.
        if (!m_profiles.GetProfile(Std(name), profile)) return;
    }
    FillProperties(profile);
    UpdateCaptions(name, profile.GetSimpleDirectories() != 0);
    FillDirectoryTree(profile);
}

void CConfigUserDlg::FillProperties(const UserProfile& profile) {
    ++m_filling;
    m_properties->clear();
    // checked is -1 for rows without a check box. Otherwise it gives the initial state of a check
    // box in column 1 (the value column), next to the TRUE/FALSE text.
    auto row = [this](const QString& property, const QString& value, int checked) {
        auto* item = new QTreeWidgetItem(m_properties, QStringList{property, value});
        if (checked >= 0) {
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(1, checked ? Qt::Checked : Qt::Unchecked);
        }
    };
    // The order of these five rows sets the row indices that OnPropertyChanged and EditProperty
    // compare with kAnonymousRow, kPasswordRow, kLoginsRow, kSimpleRow and kDisabledRow.
    // Reordering them means changing those constants too.
    row("Is Anonymous", FlagText(profile.GetAnonymous()), profile.GetAnonymous() != 0);
    // The stored password is never shown; the row holds a fixed mask until the password is
    // changed.
    row("Password", "*******", -1);
    row("Simultaneous Logins",
        profile.GetMaxLogins() == -1 ? QString("Unlimited") : QString::number(profile.GetMaxLogins()), -1);
    row("Simple Directories", FlagText(profile.GetSimpleDirectories()), profile.GetSimpleDirectories() != 0);
    row("Account is Disabled", FlagText(profile.GetDisabled()), profile.GetDisabled() != 0);
    --m_filling;
}

void CConfigUserDlg::UpdateCaptions(const QString& account, bool simple) {
    // In simple mode the account has a single directory that becomes its root, so the add button
    // assigns rather than adds.
    if (simple) {
        m_addDirectory->setText("Assign R&oot");
        m_directoryGroup->setTitle("Root Directory for : " + account);
    } else {
        m_addDirectory->setText("Add &to Root");
        m_directoryGroup->setTitle("Virtual Root Directory for : " + account);
    }
}

void CConfigUserDlg::FillDirectoryTree(const UserProfile& profile) {
    ++m_filling;
    m_path->clear();
    m_status->clear();
    m_directories->clear();
    // The tree has one "/" item with one child per root directory. Children are editable so they
    // can be renamed in place; the root is not.
    auto* root = new QTreeWidgetItem(m_directories, QStringList{"/"});
    for (const VirtualDirectory& directory : profile.GetRoots()) {
        auto* item = new QTreeWidgetItem(root, QStringList{Qt8(directory.Name)});
        item->setData(0, kNameRole, Qt8(directory.Name));
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    root->sortChildren(0, Qt::AscendingOrder);
    root->setExpanded(true);
    --m_filling;
    // Selecting the root normally fires OnSelectDirectory on its own, since m_filling is back to
    // zero. The explicit call covers the case where no signal is emitted; otherwise the list is
    // simply filled twice.
    m_directories->setCurrentItem(root);
    OnSelectDirectory();
}

void CConfigUserDlg::OnSelectDirectory() {
    if (m_filling) return;
    // Pending boxes are committed before the list is refilled for the new directory, for the same
    // reason as in OnSelectAccount.
    StorePendingPermissions();
    QTreeWidgetItem* item = m_directories->currentItem();
    if (!item) {
        ++m_filling;
        m_directoryList->clear();
        --m_filling;
        return;
    }
    // The parentless item is "/", which gets the three-column summary. A child gets its six
    // permission rows.
    if (!item->parent()) {
        FillRootList();
    } else {
        FillPermissionList(item->data(0, kNameRole).toString());
    }
}

void CConfigUserDlg::FillRootList() {
    ++m_filling;
    m_directoryList->clear();
    m_directoryList->setColumnCount(3);
    m_directoryList->setHeaderLabels({"Folder", "Path", "Permissions"});
    // Each column is a third of the viewport, but at least 90 pixels. Example: a 450-pixel
    // viewport gives 150 per column, and a 200-pixel one gives 90.
    const int width = std::max(90, m_directoryList->viewport()->width() / 3);
    for (int i = 0; i < 3; ++i) m_directoryList->setColumnWidth(i, width);
    // Sorting stays off so the rows keep the order of the std::sort below. Rows are editable so a
    // folder can be renamed from here, and OnDirectoryListEdited acts only on column 0.
    m_directoryList->setSortingEnabled(false);
    const QString account = SelectedAccount();
    UserProfile profile;
    bool found = false;
    if (!account.isEmpty()) {
        ProfilesLock lock(m_profiles);
        found = m_profiles.GetProfile(Std(account), profile);
    }
    if (found) {
        // Sorting by std::string compares bytes, so "Zeta" comes before "alpha". This order can
        // differ from the tree's Qt sort.
        std::vector<VirtualDirectory> roots = profile.GetRoots();
        // Byte order of the names.
        std::sort(roots.begin(), roots.end(),
                  [](const VirtualDirectory& a, const VirtualDirectory& b) { return a.Name < b.Name; });
        for (const VirtualDirectory& directory : roots) {
            auto* row = new QTreeWidgetItem(m_directoryList, QStringList{Qt8(directory.Name), Qt8(directory.Path),
                                                                        PermissionText(directory.Permissions)});
            row->setData(0, kNameRole, Qt8(directory.Name));
            row->setFlags(row->flags() | Qt::ItemIsEditable);
            row->setFont(2, QFont("monospace"));
        }
    }
    --m_filling;
}

void CConfigUserDlg::FillPermissionList(const QString& directory) {
    // The list is rebuilt as one row per permission, each a check box showing Allow or Deny. If
    // the account or directory is not found the list is left empty.
    ++m_filling;
    m_directoryList->clear();
    m_directoryList->setColumnCount(2);
    m_directoryList->setHeaderLabels({"Permission", "Status"});
    m_directoryList->setColumnWidth(0, std::max(120, m_directoryList->viewport()->width() / 2));
    const QString account = SelectedAccount();
    VirtualDirectory stored;
    bool found = false;
    {
        ProfilesLock lock(m_profiles);
        UserProfile profile;
        found = m_profiles.GetProfile(Std(account), profile) && profile.GetDirectory(Std(directory), stored);
    }
    if (found) {
        for (const CPermissionRow& permission : kPermissionRows) {
            const bool allowed = (stored.Permissions & permission.bit) != 0;
            auto* row = new QTreeWidgetItem(m_directoryList, QStringList{permission.label, allowed ? "Allow" : "Deny"});
            // Permission rows are checkable but not editable. That also leaves Rename disabled for
            // them in the context menu.
            row->setFlags((row->flags() | Qt::ItemIsUserCheckable) & ~Qt::ItemIsEditable);
            row->setCheckState(0, allowed ? Qt::Checked : Qt::Unchecked);
        }
        // The view remembers which account and directory its boxes belong to.
        // StorePendingPermissions writes into these even after the selection has moved on. The
        // change mark starts cleared because the boxes match the store.
        m_permissionAccount = account;
        m_permissionDirectory = directory;
        m_permissionsChanged = false;
    }
    --m_filling;
}

void CConfigUserDlg::StorePendingPermissions() {
    if (!m_permissionsChanged) return;
    // The mark is cleared first, so the early returns below also drop it.
    m_permissionsChanged = false;
    // Only a list with exactly one row per permission row is read, since the rows are mapped to
    // bits by position.
    if (m_directoryList->topLevelItemCount() != static_cast<int>(std::size(kPermissionRows))) return;
    uint32_t mask = 0;
    // Example: with only the Download and Upload rows checked, mask becomes
    // AllowDownload|AllowUpload.
    for (size_t i = 0; i < std::size(kPermissionRows); ++i)
        if (m_directoryList->topLevelItem(static_cast<int>(i))->checkState(0) == Qt::Checked)
            mask |= kPermissionRows[i].bit;
    const std::string directoryName = Std(m_permissionDirectory);
    ChangeAccount(m_permissionAccount, [&](UserProfile& profile) {
        VirtualDirectory directory;
        // Nothing is written if the directory is gone or the mask equals the stored one. Otherwise
        // the directory is re-added under its own name and path with the new mask.
        if (!profile.GetDirectory(directoryName, directory) || directory.Permissions == mask) return false;
        profile.AddDirectory(directory.Name, directory.Path, mask);
        return true;
    });
}

void CConfigUserDlg::OnPropertyChanged(QTreeWidgetItem* item, int column) {
    // Only the value column of the three check-box rows matters here. The password and login rows
    // change through EditProperty.
    if (m_filling || column != 1) return;
    const int row = m_properties->indexOfTopLevelItem(item);
    if (row != kAnonymousRow && row != kSimpleRow && row != kDisabledRow) return;
    const bool on = item->checkState(1) == Qt::Checked;
    // itemChanged also fires for changes that leave the check state as the TRUE/FALSE text already
    // says. Comparing the two ignores those.
    if (on == (item->text(1) == "TRUE")) return;
    const QString account = SelectedAccount();
    if (account.isEmpty()) return;
    // Only turning simple mode on asks for confirmation; turning it off or changing the other
    // flags does not. Declining unchecks the box under m_filling, so this handler does not run
    // again.
    if (row == kSimpleRow && on &&
        ShowMessage(this, QMessageBox::Warning, "Change to Simple mode?",
                    "If you switch to Simple directory mode, you will only be able to assign 1 virtual\n"
                    "directory. The assigned directory will become the root directory.\n\n"
                    " Are you sure you want to enable Simple mode?",
                    QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
        ++m_filling;
        item->setCheckState(1, Qt::Unchecked);
        --m_filling;
        return;
    }
    // The change lambda always returns true, so stored is false only when the account is missing.
    // The box is then put back.
    const bool stored = ChangeAccount(account, [&](UserProfile& profile) {
        if (row == kAnonymousRow) profile.SetAnonymous(on ? 1 : 0);
        if (row == kSimpleRow) profile.SetSimpleDirectories(on ? 1 : 0);
        if (row == kDisabledRow) profile.SetDisabled(on ? 1 : 0);
        return true;
    });
    if (!stored) {
        ++m_filling;
        item->setCheckState(1, on ? Qt::Unchecked : Qt::Checked);
        --m_filling;
        return;
    }
    SetItemText(item, 1, FlagText(on));
    // The simple flag changes the button text and group title, which must follow the stored value.
    if (row == kSimpleRow) UpdateCaptions(account, on);
}

// Password: the new value is cut to the length cap, stored, and shown as one star per character
// ("abc" shows "***", an empty password shows nothing). Logins: the dialog's choice is parsed,
// stored with SetMaxLogins, and the row updated only if the account still exists.
void CConfigUserDlg::EditProperty(int row) {
    const QString account = SelectedAccount();
    if (account.isEmpty() || (row != kPasswordRow && row != kLoginsRow)) return;
    QTreeWidgetItem* item = m_properties->topLevelItem(row);
    if (!item) return;
    if (row == kPasswordRow) {
        CPropertyDlg box(this, true);
        if (box.exec() != QDialog::Accepted) return;
        // The cap here repeats the entry's maxLength, so the stored and the starred lengths agree.
        const QString password = box.NewValue().left(kMaxPasswordLength);
        if (ChangeAccount(account, [&](UserProfile& profile) {
                profile.SetPassword(Std(password));
                return true;
            }))
            SetItemText(item, 1, QString(password.size(), '*'));
        return;
    }
    CPropertyDlg box(this, false, item->text(1));
    if (box.exec() != QDialog::Accepted) return;
    int logins = 0;
    QString shown;
    if (box.NumberChoice() == CPropertyDlg::kUnlimited) {
        logins = -1;
        shown = "Unlimited";
    } else if (box.NumberChoice() == CPropertyDlg::kNumber) {
        // Read as a decimal number from the start of the text; text that is
        // not a number reads 0.
        const long long value = std::strtoll(Std(box.NewValue()).c_str(), nullptr, 10);
        // Negative numbers are refused. Examples: "12abc" stores 12, "abc" stores 0, "-3" changes
        // nothing, and a value past INT32_MAX stores 2147483647. The row then shows the text as
        // typed.
        if (value < 0) return;
        logins = static_cast<int>(std::min<long long>(value, INT32_MAX));
        shown = box.NewValue();
    } else {
        return;
    }
    if (ChangeAccount(account, [&](UserProfile& profile) {
            profile.SetMaxLogins(logins);
            return true;
        }))
        SetItemText(item, 1, shown);
}

void CConfigUserDlg::OnNew() { AddAccount(nullptr); }

void CConfigUserDlg::AddAccount(const UserProfile* source) {
    try {
        QString name;
        // New accounts are named NewUser1, NewUser2 and so on, taking the first name the tree
        // lacks. With n accounts, at most n of the n+1 candidates can be taken, so one is always
        // free. Example: with NewUser1 and NewUser2 present, the name is NewUser3.
        for (int n = 1; n <= m_accountRoot->childCount() + 1; ++n) {
            name = QString("NewUser%1").arg(n);
            if (!FindAccount(name)) break;
        }
        // A clone copies every field of the source; the name and password are then replaced, so a
        // clone never carries the source's password.
        UserProfile profile = source ? *source : UserProfile();
        {
            ProfilesLock lock(m_profiles);
            UserProfile existing;
            // A name the tree lacks but the store holds is refused here, under the same lock as
            // the add.
            if (m_profiles.GetProfile(Std(name), existing)) {
                // The lock is released before the modal message box so it is not held while the
                // user reads it.
                lock.unlock();
                ShowMessage(this, QMessageBox::Warning, "Unable to add new user", "The specified user already exists");
                return;
            }
            profile.SetName(Std(name));
            profile.SetPassword("");
            m_profiles.AddProfile(profile);
        }
        // The item is inserted and sorted under m_filling. setCurrentItem then runs outside it, so
        // OnSelectAccount fills the views for the new account.
        ++m_filling;
        auto* item = new QTreeWidgetItem(m_accountRoot, QStringList{name});
        item->setData(0, kNameRole, name);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        m_accountRoot->sortChildren(0, Qt::AscendingOrder);
        m_accountRoot->setExpanded(true);
        --m_filling;
        m_accounts->setCurrentItem(item);
        // The in-place editor opens only when the page is on screen.
        if (isVisible()) m_accounts->editItem(item, 0);
    } catch (const std::exception& error) {
        VLOG_ERROR("Console", "Adding an account failed: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "Error adding user", "An error occured while attempting to add a new user");
    }
}

void CConfigUserDlg::OnClone() {
    QTreeWidgetItem* item = m_accounts->currentItem();
    // With no account selected, Clone acts as New.
    if (!item || item == m_accountRoot) {
        OnNew();
        return;
    }
    const QString name = item->data(0, kNameRole).toString();
    if (name.isEmpty()) {
        ShowMessage(this, QMessageBox::Warning, "Unable to clone user", "Error retrieving user name from tree");
        return;
    }
    UserProfile source;
    bool found = false;
    {
        ProfilesLock lock(m_profiles);
        found = m_profiles.GetProfile(Std(name), source);
    }
    if (!found) {
        ShowMessage(this, QMessageBox::Warning, "Unable to clone user", "Unable to find user profile");
        return;
    }
    AddAccount(&source);
}

void CConfigUserDlg::OnDeleteUser() {
    QTreeWidgetItem* item = m_accounts->currentItem();
    if (!item || item == m_accountRoot) return;
    if (ShowMessage(this, QMessageBox::Question, "Delete User Confirmation",
                    "Are you sure you want to delete the selected user?",
                    QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    try {
        const QString name = item->data(0, kNameRole).toString();
        {
            ProfilesLock lock(m_profiles);
            m_profiles.DeleteProfile(Std(name));
        }
        // The directory in view went with the account.
        m_permissionsChanged = false;
        // The root takes the selection, so that nothing stands selected
        // with empty lists.
        ++m_filling;
        // The root is made current under m_filling, so OnSelectAccount does not run for this move.
        // The views are then cleared by hand after the item is deleted.
        m_accounts->setCurrentItem(m_accountRoot);
        delete item;
        --m_filling;
        ClearAccountViews();
        m_directoryGroup->setTitle(QString());
    } catch (const std::exception& error) {
        VLOG_ERROR("Console", "Deleting an account failed: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "Error deleting user", "An error occured while attempting to delete a user");
    }
}

void CConfigUserDlg::OnAccountEdited(QTreeWidgetItem* item, int column) {
    if (m_filling || column != 0 || item == m_accountRoot) return;
    // The stored name under kNameRole is the account's name in the store, and the item text is
    // what the user typed.
    const QString oldName = item->data(0, kNameRole).toString();
    const QString newName = item->text(0);
    if (newName == oldName) return;
    // An empty name, or one the tree already has (this account's own
    // included, so a change of case alone), is dropped.
    bool taken = false;
    for (int i = 0; i < m_accountRoot->childCount(); ++i)
        if (SameName(m_accountRoot->child(i)->data(0, kNameRole).toString(), newName)) taken = true;
    if (newName.isEmpty() || taken) {
        SetItemText(item, 0, oldName);
        return;
    }
    try {
        // StorePendingPermissions writes by m_permissionAccount, so pending edits on this account
        // are committed under the old name before that name disappears.
        if (m_permissionAccount == oldName) StorePendingPermissions();
        bool renamed = false;
        {
            // A rename adds a copy of the profile under the new name and deletes the old one, both
            // under one lock. Nothing changes if the old profile is already gone.
            ProfilesLock lock(m_profiles);
            UserProfile profile;
            if (m_profiles.GetProfile(Std(oldName), profile)) {
                profile.SetName(Std(newName));
                m_profiles.AddProfile(profile);
                m_profiles.DeleteProfile(Std(oldName));
                renamed = true;
            }
        }
        if (!renamed) {
            SetItemText(item, 0, oldName);
            return;
        }
        ++m_filling;
        item->setData(0, kNameRole, newName);
        --m_filling;
        // The permission view keeps pointing at the same account under its new name.
        if (m_permissionAccount == oldName) m_permissionAccount = newName;
        if (m_accounts->currentItem() == item) {
            UserProfile profile;
            ProfilesLock lock(m_profiles);
            // The captions carry the account name, so they are redone for the current account. The
            // lock is released before touching widgets.
            const bool simple = m_profiles.GetProfile(Std(newName), profile) && profile.GetSimpleDirectories();
            lock.unlock();
            UpdateCaptions(newName, simple);
        }
    } catch (const std::exception& error) {
        VLOG_ERROR("Console", "Renaming an account failed: " << error.what());
        SetItemText(item, 0, oldName);
        ShowMessage(this, QMessageBox::Warning, "Error renaming user", "An error occured while attempting to rename a user");
    }
}

void CConfigUserDlg::OnBrowse() {
    CFilePrompt prompt;
    prompt.kind = CFilePrompt::kFolder;
    prompt.caption = "Select the user's root directory";
    prompt.path = m_path->text();
    // An empty result (dialog cancelled) leaves the path field as it was.
    const QString folder = AskForFile(this, prompt);
    if (!folder.isEmpty()) m_path->setText(folder);
}

void CConfigUserDlg::OnAddDirectory() {
    try {
        QString path = m_path->text();
        // The length is tested on the text as typed, before trailing slashes are removed.
        if (path.size() > kMaxPathLength) {
            ShowMessage(this, QMessageBox::Warning, "Path Size Error", "The path selected is too long.");
            return;
        }
        // The name is the last component of the path; a folder typed with a
        // closing "/" names the same folder.
        while (path.size() > 1 && path.endsWith('/')) path.chop(1);
        // Examples: "/srv/ftp/" becomes "/srv/ftp" and gives the name "ftp". A bare "/" keeps its
        // one character, so its name is empty and nothing happens. Text with no "/" at all, such
        // as "ftp", is ignored silently.
        const int slash = path.lastIndexOf('/');
        if (slash < 0) return;
        const QString name = path.mid(slash + 1);
        if (name.isEmpty()) return;
        // The collision is tested against the tree's children, which mirror the account's roots.
        if (FindDirectory(name)) {
            ShowMessage(this, QMessageBox::Warning, "Rename Error", kSameNameInRoot);
            return;
        }
        const QString account = SelectedAccount();
        UserProfile profile;
        bool found = false;
        {
            ProfilesLock lock(m_profiles);
            found = !account.isEmpty() && m_profiles.GetProfile(Std(account), profile);
        }
        if (!found) {
            ShowMessage(this, QMessageBox::Warning, "Cannot find user", "Unable to find listed user in the user database");
            return;
        }
        // A simple-mode account may hold only one directory.
        if (profile.GetSimpleDirectories() && !profile.GetRoots().empty()) {
            ShowMessage(this, QMessageBox::Warning, "Cannot add root",
                        "You cannot have more than one directory assigned\nwhen in Simple mode. If you wish to "
                        "change the root\ndirectory, please remove the current one.");
            return;
        }
        // The new directory starts with a mask of 0, so it grants nothing until boxes are checked
        // in its permission view. The path is stored with its trailing slashes removed.
        ChangeAccount(account, [&](UserProfile& stored) {
            stored.AddDirectory(Std(name), Std(path), 0);
            return true;
        });
        QTreeWidgetItem* root = m_directories->topLevelItem(0);
        if (!root) return;
        ++m_filling;
        auto* item = new QTreeWidgetItem(root, QStringList{name});
        item->setData(0, kNameRole, name);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        root->sortChildren(0, Qt::AscendingOrder);
        root->setExpanded(true);
        --m_filling;
        // Selecting the new child fires OnSelectDirectory, which shows its permission rows.
        m_directories->setCurrentItem(item);
    } catch (const std::exception& error) {
        VLOG_ERROR("Console", "Adding a directory failed: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "Error adding root directory",
                    "An error occured while attempting to add root directory");
    }
}

void CConfigUserDlg::OnDeleteDirectory() {
    QTreeWidgetItem* item = m_directories->currentItem();
    // Only root directories, the children of "/", can be deleted; the "/" item itself cannot.
    if (!item || !item->parent()) return;
    DeleteDirectory(item->data(0, kNameRole).toString());
}

bool CConfigUserDlg::DeleteDirectory(const QString& name) {
    const QString account = SelectedAccount();
    if (account.isEmpty() || name.isEmpty()) return false;
    if (ShowMessage(this, QMessageBox::Question, "Delete Virtual Directory Confirmation",
                    "Are you sure you want to delete the selected virtual directory?",
                    QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return false;
    ChangeAccount(account, [&](UserProfile& profile) {
        profile.RemoveDirectory(Std(name));
        return true;
    });
    // Pending edits for the deleted directory are dropped before the selection moves, so
    // OnSelectDirectory does not try to commit them.
    if (m_permissionDirectory == name) m_permissionsChanged = false;
    QTreeWidgetItem* root = m_directories->topLevelItem(0);
    // Making "/" current first means deleting the child cannot hand the selection to a sibling's
    // permission view.
    if (root) m_directories->setCurrentItem(root);
    ++m_filling;
    // The tree item is removed under m_filling. The summary is then rebuilt, so the deleted row
    // leaves the three-column list as well.
    delete FindDirectory(name);
    --m_filling;
    FillRootList();
    return true;
}

bool CConfigUserDlg::RenameDirectory(const QString& oldName, const QString& newName, bool fromTree) {
    // fromTree only decides whether an invalid name gets a message. A name collision is always
    // reported.
    if (newName.isEmpty() || newName.contains('/') || newName.contains('\\')) {
        if (fromTree) ShowMessage(this, QMessageBox::Warning, "Rename Error", "Invalid directory name");
        return false;
    }
    QTreeWidgetItem* root = m_directories->topLevelItem(0);
    if (!root) return false;
    for (int i = 0; i < root->childCount(); ++i) {
        const QString other = root->child(i)->data(0, kNameRole).toString();
        // The item being renamed is skipped, so unlike account renames a change of case alone is
        // allowed here.
        if (!SameName(other, oldName) && SameName(other, newName)) {
            ShowMessage(this, QMessageBox::Warning, "Rename Error", kSameNameInRoot);
            return false;
        }
    }
    const QString account = SelectedAccount();
    try {
        // Pending boxes are committed under the old name, because the directory is re-created
        // below with the permissions it holds in the store.
        if (m_permissionDirectory == oldName) StorePendingPermissions();
        bool renamed = false;
        // The rename removes the old entry and adds one under the new name with the same path and
        // permissions. It returns false without writing if the old directory is missing.
        ChangeAccount(account, [&](UserProfile& profile) {
            VirtualDirectory directory;
            if (!profile.GetDirectory(Std(oldName), directory)) return false;
            profile.RemoveDirectory(Std(oldName));
            profile.AddDirectory(Std(newName), directory.Path, directory.Permissions);
            renamed = true;
            return true;
        });
        if (!renamed) return false;
        if (m_permissionDirectory == oldName) m_permissionDirectory = newName;
        ++m_filling;
        // The tree child is matched on the exact stored name and updated under m_filling, so
        // OnDirectoryEdited does not take this for a second edit.
        for (int i = 0; i < root->childCount(); ++i) {
            QTreeWidgetItem* child = root->child(i);
            if (child->data(0, kNameRole).toString() == oldName) {
                child->setData(0, kNameRole, newName);
                child->setText(0, newName);
            }
        }
        root->sortChildren(0, Qt::AscendingOrder);
        --m_filling;
        return true;
    } catch (const std::exception& error) {
        VLOG_ERROR("Console", "Renaming a directory failed: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "Error renaming directory",
                    "An error occured while attempting to rename a directory");
        return false;
    }
}

void CConfigUserDlg::OnDirectoryEdited(QTreeWidgetItem* item, int column) {
    // Only children of "/" are renamed; "/" itself is never editable.
    if (m_filling || column != 0 || !item->parent()) return;
    const QString oldName = item->data(0, kNameRole).toString();
    const QString newName = item->text(0);
    if (newName == oldName) return;
    // When a rename is refused, the typed text is replaced by the stored name.
    if (!RenameDirectory(oldName, newName, true)) SetItemText(item, 0, oldName);
}

void CConfigUserDlg::OnDirectoryListEdited(QTreeWidgetItem* item, int column) {
    if (m_filling) return;
    // Two columns means the permission view. Checking a box only sets m_permissionsChanged and
    // updates the Allow/Deny text. The store is written later by StorePendingPermissions.
    if (m_directoryList->columnCount() == 2) {
        // A permission box: only marked; stored on the next selection or OK.
        if (column != 0) return;
        m_permissionsChanged = true;
        SetItemText(item, 1, item->checkState(0) == Qt::Checked ? "Allow" : "Deny");
        return;
    }
    if (column != 0) return;
    const QString oldName = item->data(0, kNameRole).toString();
    const QString newName = item->text(0);
    if (newName == oldName) return;
    // A failed rename here shows no invalid-name message, only the collision warning. The tree
    // child is renamed inside RenameDirectory, and this row then records the new name as its own.
    if (!RenameDirectory(oldName, newName, false)) {
        SetItemText(item, 0, oldName);
        return;
    }
    ++m_filling;
    item->setData(0, kNameRole, newName);
    --m_filling;
}

void CConfigUserDlg::OnDirectoryListActivated(QTreeWidgetItem* item) {
    // Activating a summary row selects the matching tree child. That fires OnSelectDirectory,
    // which switches the list to that directory's permissions.
    if (m_directoryList->columnCount() != 3 || !item) return;
    if (QTreeWidgetItem* directory = FindDirectory(item->data(0, kNameRole).toString()))
        m_directories->setCurrentItem(directory);
}

// A new menu is built for each right-click. In the property list only Properties is enabled; in
// the other lists everything except Properties is. The action lambdas capture item and widget, and
// they are used only while ShowContextMenu's exec runs.
QMenu* CConfigUserDlg::BuildContextMenu(MenuSource source, QTreeWidgetItem* item) {
    auto* menu = new QMenu("User Dlg Menu", this);
    QAction* add = menu->addAction("New");
    QAction* clone = menu->addAction("&Clone");
    QAction* rename = menu->addAction("&Rename");
    QAction* remove = menu->addAction("Delete");
    menu->addSeparator();
    QAction* sort = menu->addAction("&Sort");
    menu->addSeparator();
    QAction* properties = menu->addAction("&Properties");
    if (source == kPropertyList) {
        for (QAction* action : {add, clone, rename, remove, sort}) action->setEnabled(false);
    } else {
        properties->setEnabled(false);
    }
    QTreeWidget* widget = source == kAccountTree     ? m_accounts
                          : source == kDirectoryTree ? m_directories
                          : source == kDirectoryList ? m_directoryList
                                                     : m_properties;
    // Items that cannot be renamed: the two roots and the permission rows.
    const bool renamable = item && (item->flags() & Qt::ItemIsEditable);
    rename->setEnabled(rename->isEnabled() && renamable);
    connect(add, &QAction::triggered, this, [this] { OnNew(); });
    connect(clone, &QAction::triggered, this, [this] { OnClone(); });
    connect(rename, &QAction::triggered, this, [widget, item] {
        if (item) widget->editItem(item, 0);
    });
    connect(remove, &QAction::triggered, this, [this, source, item] {
        if (source == kAccountTree) {
            OnDeleteUser();
        } else if (source == kDirectoryTree) {
            OnDeleteDirectory();
        } else if (source == kDirectoryList && item && m_directoryList->columnCount() == 3) {
            DeleteDirectory(item->data(0, kNameRole).toString());
        }
    });
    connect(sort, &QAction::triggered, this, [this, source] {
        // Sorting moves items, so it runs under m_filling to keep the edit and selection handlers
        // quiet. Sort is disabled for the property list, so the last branch serves only the
        // account tree.
        ++m_filling;
        if (source == kDirectoryList) {
            if (m_directoryList->columnCount() == 3) m_directoryList->sortItems(0, Qt::AscendingOrder);
        } else if (source == kDirectoryTree) {
            if (QTreeWidgetItem* root = m_directories->topLevelItem(0)) root->sortChildren(0, Qt::AscendingOrder);
        } else {
            m_accountRoot->sortChildren(0, Qt::AscendingOrder);
        }
        --m_filling;
    });
    // An empty spot gives -1, which EditProperty ignores like any row other than password or
    // logins.
    connect(properties, &QAction::triggered, this,
            [this, item] { EditProperty(item ? m_properties->indexOfTopLevelItem(item) : -1); });
    return menu;
}

void CConfigUserDlg::ShowContextMenu(MenuSource source, const QPoint& position) {
    QTreeWidget* widget = source == kAccountTree     ? m_accounts
                          : source == kDirectoryTree ? m_directories
                          : source == kDirectoryList ? m_directoryList
                                                     : m_properties;
    QTreeWidgetItem* item = widget->itemAt(position);
    // The right-clicked item is made current first, because OnDeleteUser, OnClone and
    // OnDeleteDirectory act on the current item. In the account tree this also fires
    // OnSelectAccount. The property list keeps its selection.
    if (item && source != kPropertyList) widget->setCurrentItem(item);
    QMenu* menu = BuildContextMenu(source, item);
    menu->exec(widget->viewport()->mapToGlobal(position));
    // The menu is deleted with deleteLater once exec has returned.
    menu->deleteLater();
}

// ---------------------------------------------------------------------------
// CConfigUserDlg1

namespace {

// The index of each text is the mapping mode stored in the settings: 0 uses the global home, 1
// adds the account name below it, and 2 uses the account's own home directory, as OnSelectAccount
// shows.
const char* const kMappingTexts[] = {"Global Home", "Global Home\\%username%", "NT Home Directory"};

QLineEdit* ReadOnlyField() {
    auto* field = new QLineEdit;
    field->setReadOnly(true);
    return field;
}

}  // namespace

// This page reads and writes the CSettings copy passed in, never the live settings.
// OnConfigureUsers copies it back after the dialog closes.
CConfigUserDlg1::CConfigUserDlg1(CSettings& working, QWidget* parent) : CEmbeddedDlg(parent), m_working(working) {
    auto* layout = new QHBoxLayout(this);

    m_accountsGroup = new QGroupBox("NT User Accounts");
    m_accountsGroup->setToolTip("The accounts of this system (its passwd database and name services)");
    auto* left = new QVBoxLayout(m_accountsGroup);
    auto* domainRow = new QHBoxLayout;
    m_domain = new QLineEdit;
    m_domain->setToolTip("\".\" for this machine; another name is handed to the system's name services");
    domainRow->addWidget(Buddy("&Domain:", m_domain));
    domainRow->addWidget(m_domain, 1);
    left->addLayout(domainRow);
    m_accountList = new QTreeWidget;
    m_accountList->setHeaderHidden(true);
    m_accountList->setRootIsDecorated(false);
    m_accountList->setUniformRowHeights(true);
    left->addWidget(m_accountList, 1);
    auto* listRow = new QHBoxLayout;
    m_showDisabled = new QCheckBox("&Show Disabled Users");
    m_refresh = new QPushButton("&Refresh Users");
    listRow->addWidget(m_showDisabled);
    listRow->addStretch(1);
    listRow->addWidget(m_refresh);
    left->addLayout(listRow);
    m_requireGroup = new QCheckBox("&Require Security Group Membership");
    m_requireGroup->setToolTip("Only members of this system group may log in");
    m_group = new QLineEdit;
    m_group->setAccessibleName("Security group");
    left->addWidget(m_requireGroup);
    left->addWidget(m_group);
    layout->addWidget(m_accountsGroup, 1);

    auto* right = new QVBoxLayout;
    auto* global = new QGroupBox("NT User Global Settings");
    auto* globalLayout = new QVBoxLayout(global);
    m_integrate = new QCheckBox("&Integrate with Windows Authentication");
    m_integrate->setToolTip("Let the accounts of this system log in, checked through PAM");
    globalLayout->addWidget(m_integrate);
    auto* homeRow = new QHBoxLayout;
    m_globalHome = new QLineEdit;
    m_browse = new QPushButton("&...");
    m_browse->setFixedWidth(m_browse->fontMetrics().horizontalAdvance("....") + 24);
    homeRow->addWidget(Buddy("Global Home:", m_globalHome));
    homeRow->addWidget(m_globalHome, 1);
    homeRow->addWidget(m_browse);
    globalLayout->addLayout(homeRow);
    m_mappingGroup = new QGroupBox("NT User Directory Mapping");
    auto* mappingLayout = new QVBoxLayout(m_mappingGroup);
    for (int mode = 0; mode < 3; ++mode) {
        m_mapping[mode] = new QRadioButton(kMappingTexts[mode]);
        mappingLayout->addWidget(m_mapping[mode]);
        // The mapping choice decides whether the global home field is used, so every toggle
        // re-runs UpdateEnabled.
        connect(m_mapping[mode], &QRadioButton::toggled, this, [this] { UpdateEnabled(); });
    }
    m_mapping[1]->setToolTip("A folder of the account's name below the global home");
    m_mapping[2]->setToolTip("The account's home directory from the passwd database");
    globalLayout->addWidget(m_mappingGroup);
    right->addWidget(global);

    m_infoGroup = new QGroupBox("NT User Account Information:");
    auto* info = new QFormLayout(m_infoGroup);
    m_fullName = ReadOnlyField();
    m_comment = ReadOnlyField();
    m_home = ReadOnlyField();
    m_userName = ReadOnlyField();
    info->addRow("Full Name:", m_fullName);
    info->addRow("Comment:", m_comment);
    info->addRow("Home Directory:", m_home);
    info->addRow("User name:", m_userName);
    m_accountDisabled = new QCheckBox("&Account is Disabled");
    m_accountLocked = new QCheckBox("Account is &Locked Out");
    for (QCheckBox* box : {m_accountDisabled, m_accountLocked}) {
        // Shown, not changed: the system's tools change these.
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->setFocusPolicy(Qt::TabFocus);
        connect(box, &QCheckBox::clicked, box, [box](bool checked) { box->setChecked(!checked); });
        info->addRow(box);
    }
    m_accountDisabled->setToolTip("No usable password, or the account has expired");
    m_accountLocked->setToolTip("The password is locked");
    right->addWidget(m_infoGroup);
    right->addStretch(1);
    layout->addLayout(right, 1);

    connect(m_integrate, &QCheckBox::clicked, this, [this] { OnIntegrateToggled(); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { OnRefreshUsers(); });
    connect(m_showDisabled, &QCheckBox::clicked, this, [this] { OnRefreshUsers(); });
    connect(m_requireGroup, &QCheckBox::toggled, this, [this] { UpdateEnabled(); });
    connect(m_browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_accountList, &QTreeWidget::currentItemChanged, this, [this] { OnSelectAccount(); });
}

void CConfigUserDlg1::OnInitDialog() {
    m_domain->setText(Qt8(m_working.GetAuthenticationDomain()));
    // An empty stored domain is shown as ".".
    if (m_domain->text().isEmpty()) m_domain->setText(".");
    m_globalHome->setText(Qt8(m_working.GetNTRootDirectory()));
    m_integrate->setChecked(m_working.GetEnableNTAuthentication() != 0);
    const int mode = m_working.GetNTUserDirectoryMappingMode();
    // A stored mode outside 0 to 2 falls back to mode 0.
    m_mapping[mode >= 0 && mode < 3 ? mode : 0]->setChecked(true);
    m_requireGroup->setChecked(m_working.GetRequireSecurityGroup() != 0);
    m_group->setText(Qt8(m_working.GetSecurityGroup()));
    // Accounts are listed only when integration is on, since listing can be slow.
    if (m_integrate->isChecked()) FillAccountList();
    UpdateEnabled();
}

int CConfigUserDlg1::MappingMode() const {
    // The first checked button gives the mode; with none checked the mode is 0.
    for (int mode = 0; mode < 3; ++mode)
        if (m_mapping[mode]->isChecked()) return mode;
    return 0;
}

void CConfigUserDlg1::UpdateEnabled() {
    const bool on = m_integrate->isChecked();
    for (QWidget* widget : std::initializer_list<QWidget*>{m_domain, m_accountList, m_showDisabled, m_refresh,
                                                           m_requireGroup, m_mappingGroup, m_infoGroup})
        widget->setEnabled(on);
    // The group field is usable only with integration on and group membership required. The global
    // home and its browse button are off in mode 2, which uses each account's own home.
    m_group->setEnabled(on && m_requireGroup->isChecked());
    const bool global = MappingMode() != 2;
    m_globalHome->setEnabled(on && global);
    m_browse->setEnabled(on && global);
}

// Called only from OnOK, so changes reach the settings copy only when the dialog is accepted.
void CConfigUserDlg1::ReadControls() {
    m_working.SetAuthenticationDomain(Std(m_domain->text()));
    m_working.SetNTRootDirectory(Std(m_globalHome->text()));
    m_working.SetEnableNTAuthentication(m_integrate->isChecked() ? 1 : 0);
    m_working.SetNTUserDirectoryMappingMode(MappingMode());
    m_working.SetRequireSecurityGroup(m_requireGroup->isChecked() ? 1 : 0);
    m_working.SetSecurityGroup(Std(m_group->text()));
}

void CConfigUserDlg1::OnIntegrateToggled() {
    if (m_integrate->isChecked()) {
        // A "guest" account that can log in would let anyone in through the
        // system's accounts.
        platform::SystemAccountDetails guest;
        // Integration is refused only when the guest account exists, its shadow data could be
        // read, and it is not disabled. If the shadow data is unknown, integration is allowed.
        if (platform::GetSystemAccountDetails("guest", guest) && guest.shadowKnown && !guest.disabled) {
            ShowMessage(this, QMessageBox::Critical, "Unable to enable NT integration",
                        "You cannot enable NT user integration if you have the built-in 'guest'\n account enabled. "
                        "Please see the Help file for further explanation.");
            m_integrate->setChecked(false);
        } else {
            // The wait cursor is set and restored around the listing. OnRefreshUsers restores it
            // on the error path too.
            QApplication::setOverrideCursor(Qt::WaitCursor);
            FillAccountList();
            QApplication::restoreOverrideCursor();
        }
    }
    UpdateEnabled();
}

void CConfigUserDlg1::OnRefreshUsers() {
    // The list follows the controls as they stand; the settings copy takes
    // them only on OK.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        FillAccountList();
    } catch (const std::exception& error) {
        QApplication::restoreOverrideCursor();
        VLOG_ERROR("Console", "Listing the system's accounts failed: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "Error retrieving information",
                    "Unable to retrieve users from the given domain.");
        return;
    }
    QApplication::restoreOverrideCursor();
}

// The domain controller is looked up for the domain field as it stands, and the result is written
// to the settings copy, converted to a wide string. A failed lookup leaves a single message row in
// place of the accounts. Accounts that are disabled or locked get the greyed icon, and disabled
// ones are skipped unless Show Disabled is checked.
void CConfigUserDlg1::FillAccountList() {
    m_accountList->clear();
    std::string controller;
    if (!CExternalLib::FindDomainController(Std(m_domain->text()).c_str(), controller)) {
        new QTreeWidgetItem(m_accountList, QStringList{"GetDC Failed: Unable to Query"});
        return;
    }
    m_working.SetResolvedAuthenticationDomain(QString::fromStdString(controller).toStdWString());
    const QIcon icon(":/console/icons/system-users.svg");
    // The greyed icon is rendered once from the 16-pixel disabled pixmap and shared by all rows
    // that need it.
    const QIcon disabledIcon(icon.pixmap(16, 16, QIcon::Disabled));
    for (const platform::SystemAccountDetails& account : platform::ListSystemAccounts()) {
        if (account.disabled && !m_showDisabled->isChecked()) continue;
        auto* row = new QTreeWidgetItem(m_accountList, QStringList{Qt8(account.name)});
        row->setIcon(0, account.disabled || account.locked ? disabledIcon : icon);
    }
}

void CConfigUserDlg1::OnSelectAccount() {
    // The fields are cleared first, so a row whose details cannot be read shows nothing rather
    // than the previous account's data.
    for (QLineEdit* field : {m_fullName, m_comment, m_home, m_userName}) field->clear();
    m_accountDisabled->setChecked(false);
    m_accountLocked->setChecked(false);
    QTreeWidgetItem* row = m_accountList->currentItem();
    if (!row) return;
    platform::SystemAccountDetails account;
    if (!platform::GetSystemAccountDetails(Std(row->text(0)), account)) return;
    m_userName->setText(Qt8(account.name));
    m_fullName->setText(Qt8(account.fullName));
    m_comment->setText(Qt8(account.comment));
    m_accountDisabled->setChecked(account.disabled);
    m_accountLocked->setChecked(account.locked);
    // The home shown follows the mapping chosen on screen. Example: with global home "/srv/ftp"
    // and account "user1", mode 0 shows "/srv/ftp", mode 1 shows "/srv/ftp/user1", and mode 2
    // shows the passwd home.
    switch (MappingMode()) {
        case 0: m_home->setText(m_globalHome->text()); break;
        case 1: m_home->setText(m_globalHome->text() + "/" + Qt8(account.name)); break;
        default: m_home->setText(Qt8(account.homeDirectory)); break;
    }
}

void CConfigUserDlg1::OnBrowse() {
    CFilePrompt prompt;
    prompt.kind = CFilePrompt::kFolder;
    prompt.caption = "Select the user's root directory";
    prompt.path = m_globalHome->text();
    const QString folder = AskForFile(this, prompt);
    if (!folder.isEmpty()) m_globalHome->setText(folder);
}

bool CConfigUserDlg1::OnOK() {
    // The controls are written to the settings copy first. The resolved domain is refreshed only
    // when integration is on and the lookup succeeds; otherwise it keeps its earlier value.
    ReadControls();
    std::string controller;
    if (m_integrate->isChecked() && CExternalLib::FindDomainController(Std(m_domain->text()).c_str(), controller))
        m_working.SetResolvedAuthenticationDomain(QString::fromStdString(controller).toStdWString());
    m_applied = true;
    return true;
}

// ---------------------------------------------------------------------------
// The command

void CMainWindow::OnConfigureUsers() {
    // The settings are copied under the recursive settings lock, and the second page edits only
    // that copy. The Users page edits the profile store directly through CProfiles::GetInstance.
    std::unique_ptr<CSettings> working;
    {
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        working = std::make_unique<CSettings>(*GetSettings());
    }
    {
        // users and system are declared before dialog, so dialog is destroyed first and the pages
        // outlive it. The whole block ends before the copy is written back, so nothing still holds
        // a reference to *working.
        CConfigUserDlg users(CProfiles::GetInstance());
        std::unique_ptr<CConfigUserDlg1> system;
        COptionsDlg dialog(this);
        dialog.SetTitle("User Manager");
        dialog.AddPage("Users", QIcon(":/console/icons/users.svg"), &users);
        // The system-account page is added only when CExternalLib reports those accounts
        // available. Otherwise only the Users page is shown.
        if (CExternalLib::WindowsAccountsAvailable) {
            system = std::make_unique<CConfigUserDlg1>(*working);
            dialog.AddPage("NT Users", QIcon(":/console/icons/system-users.svg"), system.get());
        }
        // An exception thrown while the dialog runs is logged, if it is a std::exception, and
        // reported to the user. The steps below still run, so the copy and the profiles are saved
        // either way.
        try {
            dialog.DoModal();
        } catch (const std::exception& error) {
            VLOG_ERROR("Console", "The User Manager failed: " << error.what());
            ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                        "A problem was encountered while running the User Manager. Attempting to recover...");
        } catch (...) {
            ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                        "A problem was encountered while running the User Manager. Attempting to recover...");
        }
    }
    {
        // The copy goes back whether the dialog ended with OK or not. Without OK, its only
        // possible change is the resolved domain that FillAccountList sets.
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        *GetSettings() = *working;
    }
    // The system-account values are written now, not only when the server
    // stops: a crash in between would lose them.
    try {
        GetSettings()->Save(kSettingsPath);
    } catch (const std::exception& error) {
        VLOG_ERROR("Server", "Unable to save the settings: " << error.what());
    }
    // Profile edits were already made in the store; this writes them out.
    GetServer().SaveProfiles();
}
