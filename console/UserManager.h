// The pages of the "User Manager": "Users" edits the server's own accounts
// with their directories and permissions; "NT Users" sets up logins with the
// system's accounts (PAM and the passwd database). CPropertyDlg is the small
// box that changes an account's password or its simultaneous logins.
//
// Account changes go into the live account list at once, each under
// ProfilesLock, so a connection that logs in next sees them; Cancel does not
// take them back. Only the permissions of the directory in view wait: they
// are stored when another directory or account is chosen, or on OK.
//
// Threads: the GUI thread only. No lock is held while a box waits for the
// operator.
#pragma once

#include <QDialog>
#include <QString>
#include <string>

#include "console/OptionsDlg.h"

class CProfiles;
class CSettings;
class UserProfile;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPoint;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

// "Change Property": a password (typed twice) or a number of simultaneous
// logins ("Unlimited" or a number).
class CPropertyDlg : public QDialog {
public:
    // The choice of a logins box.
    enum Choice { kNone = -1, kUnlimited = 0, kNumber = 1 };

    // A password box; or, with `passwordMode` false, a logins box showing
    // `oldValue`.
    CPropertyDlg(QWidget* parent, bool passwordMode, const QString& oldValue = QString());

    bool PasswordMode() const { return m_passwordMode; }
    // The new password, or the number as typed.
    QString NewValue() const;
    Choice NumberChoice() const;

    // The controls, for tests: the password and its repetition; the old
    // value, the two choices and the number field.
    QLineEdit* FirstField() const { return m_first; }
    QLineEdit* SecondField() const { return m_second; }
    QRadioButton* UnlimitedChoice() const { return m_unlimited; }
    QRadioButton* NumberChoiceButton() const { return m_number; }

    // A password box with two different texts says so and stays open.
    void accept() override;

private:
    bool m_passwordMode;
    QLineEdit* m_first = nullptr;
    QLineEdit* m_second = nullptr;
    QRadioButton* m_unlimited = nullptr;
    QRadioButton* m_number = nullptr;
};

// The "Users" page.
class CConfigUserDlg : public CEmbeddedDlg {
public:
    // The rows of the property list.
    enum PropertyRow { kAnonymousRow = 0, kPasswordRow, kLoginsRow, kSimpleRow, kDisabledRow };
    // Where a context menu was asked for.
    enum MenuSource { kAccountTree, kDirectoryTree, kDirectoryList, kPropertyList };

    explicit CConfigUserDlg(CProfiles& profiles, QWidget* parent = nullptr);

    void OnInitDialog() override;
    // Stores the permissions still pending.
    bool OnOK() override;

    // The commands.
    void OnNew();
    void OnClone();
    void OnDeleteUser();
    void OnBrowse();
    void OnAddDirectory();
    void OnDeleteDirectory();
    // The box of the password or logins row.
    void EditProperty(int row);
    // The menu for a right click on `source` over `item` (may be null); the
    // caller runs and deletes it.
    QMenu* BuildContextMenu(MenuSource source, QTreeWidgetItem* item);

    // The controls, for tests.
    QTreeWidget* AccountTree() const { return m_accounts; }
    QTreeWidget* PropertyList() const { return m_properties; }
    QTreeWidget* DirectoryTree() const { return m_directories; }
    QTreeWidget* DirectoryList() const { return m_directoryList; }
    QLineEdit* PathField() const { return m_path; }
    QPushButton* AddDirectoryButton() const { return m_addDirectory; }
    QPushButton* DeleteDirectoryButton() const { return m_deleteDirectory; }
    QPushButton* NewButton() const { return m_new; }
    QPushButton* DeleteButton() const { return m_delete; }
    QPushButton* CloneButton() const { return m_clone; }
    QLabel* StatusLine() const { return m_status; }
    QGroupBox* DirectoryGroup() const { return m_directoryGroup; }
    // The account item of that name (case aside), or null.
    QTreeWidgetItem* FindAccount(const QString& name) const;
    // The directory item of that name under "/", or null.
    QTreeWidgetItem* FindDirectory(const QString& name) const;

    // The permission letters of a mask ("D  R      " for download and rename).
    static QString PermissionText(uint32_t mask);

private:
    // The name of the selected account; empty when none (or the root) is.
    QString SelectedAccount() const;
    void OnSelectAccount();
    void OnSelectDirectory();
    void OnPropertyChanged(QTreeWidgetItem* item, int column);
    void OnAccountEdited(QTreeWidgetItem* item, int column);
    void OnDirectoryEdited(QTreeWidgetItem* item, int column);
    void OnDirectoryListEdited(QTreeWidgetItem* item, int column);
    void OnDirectoryListActivated(QTreeWidgetItem* item);
    void ShowContextMenu(MenuSource source, const QPoint& position);
    // Creates an account: empty, or a copy of `source`.
    void AddAccount(const UserProfile* source);
    // Fetches the account under ProfilesLock, lets `change` alter it and,
    // when it answers true, stores it. False when the account is missing.
    template <typename F>
    bool ChangeAccount(const QString& name, F&& change);
    // Stores the permissions of the directory in view when they changed.
    void StorePendingPermissions();
    void FillProperties(const UserProfile& profile);
    void FillDirectoryTree(const UserProfile& profile);
    void FillRootList();
    void FillPermissionList(const QString& directory);
    void UpdateCaptions(const QString& account, bool simple);
    void ClearAccountViews();
    // Renames a directory of the selected account; `fromTree` picks which
    // refusals are shown.
    bool RenameDirectory(const QString& oldName, const QString& newName, bool fromTree);
    bool DeleteDirectory(const QString& name);
    void SetItemText(QTreeWidgetItem* item, int column, const QString& text);

    CProfiles& m_profiles;
    QTreeWidget* m_accounts = nullptr;
    QTreeWidgetItem* m_accountRoot = nullptr;
    QTreeWidget* m_properties = nullptr;
    QPushButton* m_new = nullptr;
    QPushButton* m_delete = nullptr;
    QPushButton* m_clone = nullptr;
    QGroupBox* m_directoryGroup = nullptr;
    QPushButton* m_browse = nullptr;
    QLineEdit* m_path = nullptr;
    QPushButton* m_addDirectory = nullptr;
    QPushButton* m_deleteDirectory = nullptr;
    QLabel* m_status = nullptr;
    QTreeWidget* m_directories = nullptr;
    QTreeWidget* m_directoryList = nullptr;
    // Set while the page itself fills or changes items, so that the change
    // signals do not take it for the operator.
    int m_filling = 0;
    // The directory whose permissions are in the list, its account, and
    // whether a box was toggled since.
    QString m_permissionAccount;
    QString m_permissionDirectory;
    bool m_permissionsChanged = false;
};

// The "NT Users" page: logins with the system's accounts. Edits a working
// copy of the settings, written on OK.
class CConfigUserDlg1 : public CEmbeddedDlg {
public:
    explicit CConfigUserDlg1(CSettings& working, QWidget* parent = nullptr);

    void OnInitDialog() override;
    bool OnOK() override;

    // The commands.
    void OnIntegrateToggled();
    void OnRefreshUsers();
    void OnBrowse();
    void OnSelectAccount();
    // Whether OK applied the page.
    bool Applied() const { return m_applied; }

    // The controls, for tests.
    QLineEdit* DomainField() const { return m_domain; }
    QTreeWidget* AccountList() const { return m_accountList; }
    QCheckBox* ShowDisabled() const { return m_showDisabled; }
    QPushButton* RefreshButton() const { return m_refresh; }
    QCheckBox* RequireGroup() const { return m_requireGroup; }
    QLineEdit* GroupField() const { return m_group; }
    QCheckBox* Integrate() const { return m_integrate; }
    QLineEdit* GlobalHomeField() const { return m_globalHome; }
    QRadioButton* MappingChoice(int mode) const { return m_mapping[mode]; }
    QLineEdit* FullNameField() const { return m_fullName; }
    QLineEdit* CommentField() const { return m_comment; }
    QLineEdit* HomeField() const { return m_home; }
    QLineEdit* UserNameField() const { return m_userName; }
    QCheckBox* DisabledBox() const { return m_accountDisabled; }
    QCheckBox* LockedBox() const { return m_accountLocked; }

private:
    void ReadControls();
    void FillAccountList();
    void UpdateEnabled();
    int MappingMode() const;

    CSettings& m_working;
    bool m_applied = false;
    QLineEdit* m_domain = nullptr;
    QTreeWidget* m_accountList = nullptr;
    QCheckBox* m_showDisabled = nullptr;
    QPushButton* m_refresh = nullptr;
    QCheckBox* m_requireGroup = nullptr;
    QLineEdit* m_group = nullptr;
    QCheckBox* m_integrate = nullptr;
    QLineEdit* m_globalHome = nullptr;
    QPushButton* m_browse = nullptr;
    QRadioButton* m_mapping[3] = {};
    QLineEdit* m_fullName = nullptr;
    QLineEdit* m_comment = nullptr;
    QLineEdit* m_home = nullptr;
    QLineEdit* m_userName = nullptr;
    QCheckBox* m_accountDisabled = nullptr;
    QCheckBox* m_accountLocked = nullptr;
    QGroupBox* m_accountsGroup = nullptr;
    QGroupBox* m_mappingGroup = nullptr;
    QGroupBox* m_infoGroup = nullptr;
};
