// The User Manager on the real server: accounts made, cloned, renamed and
// deleted in the live list; the permissions of a directory stored when the
// operator moves on or presses OK, never on Cancel; the path and simple-mode
// rules; the property boxes; the system-accounts page; and a real FTP client
// logging in with an account made here and meeting its permissions.
#include "console/UserManager.h"

#include <unistd.h>

#include <filesystem>

#include <QCheckBox>
#include <QKeyEvent>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>

#include "accounts/Profiles.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "platform/SystemAccounts.h"
#include "support/ThrowawayAccount.h"
#include "tests/console/ManagerTestSupport.h"

namespace {

using namespace managertest;

// Page 0 of the dialog is taken as the users page, and the cast result is dereferenced as it
// comes, so every test that calls this relies on that order of pages.
CConfigUserDlg& UsersPage(COptionsDlg& dialog) { return *dynamic_cast<CConfigUserDlg*>(dialog.Page(0)); }

// Reads a copy of the account from the server's live list under ProfilesLock, so each check sees
// what the server holds at that moment, not what the dialog shows; a missing name fails the check
// but still returns the default profile.
UserProfile Live(const std::string& name) {
    ProfilesLock lock;
    UserProfile profile;
    EXPECT_TRUE(CProfiles::GetInstance().GetProfile(name, profile)) << name;
    return profile;
}

// Takes the same lock as Live, so a presence check never races the page writing to the live list.
bool LiveExists(const std::string& name) {
    ProfilesLock lock;
    return CProfiles::GetInstance().ProfileExists(name);
}

// Puts an account into the live list before the dialog opens, so the page lists it when it fills
// its trees.
void Store(const UserProfile& profile) {
    ProfilesLock lock;
    CProfiles::GetInstance().AddProfile(profile);
}

// Looks the directory up by name in a fresh copy of the account and returns its stored mask; the
// check fails when the account lacks that directory.
uint32_t LivePermissions(const std::string& account, const std::string& directory) {
    VirtualDirectory stored;
    EXPECT_TRUE(Live(account).GetDirectory(directory, stored)) << account << " " << directory;
    return stored.Permissions;
}

// An empty name selects the top-level item, the "Users" root, which is how the tests reach the
// no-account state; ASSERT_NE here ends only this helper, not the calling test.
void SelectAccount(CConfigUserDlg& page, const QString& name) {
    QTreeWidgetItem* item = name.isEmpty() ? page.AccountTree()->topLevelItem(0) : page.FindAccount(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    // Changing the current item is what drives the page, so selection alone loads the account and
    // stores any pending permissions.
    page.AccountTree()->setCurrentItem(item);
}

// "/" selects the top-level item of the directory tree, the account's root, since FindDirectory is
// only used for named directories.
void SelectDirectory(CConfigUserDlg& page, const QString& name) {
    QTreeWidgetItem* item = name == "/" ? page.DirectoryTree()->topLevelItem(0) : page.FindDirectory(name);
    ASSERT_NE(item, nullptr) << name.toStdString();
    page.DirectoryTree()->setCurrentItem(item);
}

// Types `text` into the label editor of `item` and presses Return, as the
// operator renames in a tree.
void Rename(QTreeWidget* tree, QTreeWidgetItem* item, const QString& text) {
    // The label editor is a QLineEdit made inside the viewport; only a visible one counts, because
    // a closed editor can linger until it is deleted later.
    auto openEditor = [tree] {
        for (QLineEdit* candidate : tree->viewport()->findChildren<QLineEdit*>())
            if (candidate->isVisible()) return candidate;
        return static_cast<QLineEdit*>(nullptr);
    };
    // A new account opens its editor itself.
    if (tree->currentItem() != item || !openEditor()) {
        // The item is made current before editItem so the page's selection handling has already
        // run when the rename comes in.
        tree->setCurrentItem(item);
        tree->editItem(item, 0);
    }
    QLineEdit* editor = nullptr;
    // Opening the editor can take a turn of the event loop, so the helper waits for it, with 2000
    // as the limit, instead of looking once.
    ProcessUntil([&] { return (editor = openEditor()) != nullptr; }, 2000);
    ASSERT_NE(editor, nullptr) << "no label editor";
    editor->setText(text);
    // Return commits the edit, which hands the new text to the page's rename handling; a refused
    // name leaves the item's old text in place.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(editor, &press);
    // The view closes the editor and deletes it later.
    QPointer<QLineEdit> closing(editor);
    ProcessUntil([&] { return !closing || !closing->isVisible(); }, 2000);
}

// Returns the texts of the direct children in tree order; a null root gives an empty list.
QStringList Children(QTreeWidgetItem* root) {
    QStringList names;
    for (int i = 0; root && i < root->childCount(); ++i) names << root->child(i)->text(0);
    return names;
}

// Only names the shared fixture from ManagerTestSupport for these tests; it adds nothing of its
// own.
class UserManagerTest : public CManagerTest {};

TEST_F(UserManagerTest, NewCloneRenameAndDeleteChangeTheLiveAccountsAndTheFileOnClose) {
    // The fourth argument is the login limit and the last the disabled flag, as the clone checks
    // read back 3 and 1; -1 in that fourth place shows as Unlimited in the erin test.
    UserProfile existing("newuser1", "secret", 0, 3, 0, 1);
    existing.AddDirectory("pub", "/srv/pub", AllowDownload | AllowRename);
    Store(existing);
    CPrompts prompts;
    // The first handler works the open dialog; the second closes it, here with Cancel, so the file
    // checks below test what closing without OK leaves.
    Answer({[&](COptionsDlg& open) {
                EXPECT_EQ(open.windowTitle(), "User Manager - Users");
                CConfigUserDlg& page = UsersPage(open);
                QTreeWidgetItem* root = page.AccountTree()->topLevelItem(0);
                EXPECT_EQ(root->text(0), "Users");
                EXPECT_EQ(Children(root), QStringList{"newuser1"});
                // newuser1 is taken, case aside: the next names follow it.
                page.OnNew();
                // With newuser1 present, NewUser1 counts as taken ignoring case, so the first New
                // makes NewUser2 and the second NewUser3.
                page.OnNew();
                EXPECT_TRUE(LiveExists("NewUser2"));
                EXPECT_TRUE(LiveExists("NewUser3"));
                EXPECT_EQ(page.AccountTree()->currentItem()->text(0), "NewUser3") << "the new account is selected";
                // A new account starts with an empty password.
                EXPECT_TRUE(Live("NewUser3").PasswordMatches(""));

                // A clone keeps the flags, the logins and the directories, not the password.
                SelectAccount(page, "newuser1");
                // The clone takes the next free number, 4, after NewUser2 and NewUser3.
                page.OnClone();
                const UserProfile clone = Live("NewUser4");
                EXPECT_EQ(clone.GetMaxLogins(), 3);
                EXPECT_EQ(clone.GetDisabled(), 1);
                EXPECT_EQ(clone.GetRoots().size(), 1u);
                EXPECT_EQ(LivePermissions("NewUser4", "pub"), AllowDownload | AllowRename);
                EXPECT_TRUE(clone.PasswordMatches(""));
                EXPECT_FALSE(clone.PasswordMatches("secret"));
                // With the root selected, Clone makes an empty account.
                SelectAccount(page, "");
                // With the Users root current there is no source account, so the clone NewUser5
                // has no directories.
                page.OnClone();
                EXPECT_TRUE(Live("NewUser5").GetRoots().empty());

                // Renames: refused without a word when empty or taken (the
                // account's own name in other letters included).
                QTreeWidgetItem* item = page.FindAccount("NewUser5");
                // The refused names are empty, another account's name in other letters, and the
                // account's own name in other letters; each leaves both the tree text and the live
                // key as they were.
                for (const char* refused : {"", "newuser2", "NEWUSER5"}) {
                    Rename(page.AccountTree(), item, refused);
                    EXPECT_EQ(item->text(0), "NewUser5") << refused;
                    EXPECT_TRUE(LiveExists("NewUser5")) << refused;
                }
                // None of the three refusals raises a message box.
                EXPECT_TRUE(prompts.messages.empty());
                // A rename replaces the live key, so the old name is gone at once, not only on
                // closing.
                Rename(page.AccountTree(), item, "dave");
                EXPECT_TRUE(LiveExists("dave"));
                EXPECT_FALSE(LiveExists("NewUser5"));
                SelectAccount(page, "dave");
                // The directory group title names the selected account.
                EXPECT_EQ(page.DirectoryGroup()->title(), "Virtual Root Directory for : dave");

                // Delete asks first; Cancel keeps the account.
                prompts.queued = {QMessageBox::Cancel};
                // The queued Cancel answers this first confirmation only; the second call meets no
                // queued answer and the account is deleted.
                page.OnDeleteUser();
                EXPECT_EQ(prompts.TakeTitle(), "Delete User Confirmation");
                EXPECT_TRUE(LiveExists("dave"));
                page.OnDeleteUser();
                EXPECT_EQ(prompts.TakeTitle(), "Delete User Confirmation");
                EXPECT_FALSE(LiveExists("dave"));
                EXPECT_EQ(page.FindAccount("dave"), nullptr);
                // After the delete no account is current, so the property list is emptied.
                EXPECT_EQ(page.PropertyList()->topLevelItemCount(), 0);
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    // The dialog is modal: OnConfigureUsers returns only after the second handler has closed it,
    // so the checks below see its final effect.
    m_window->OnConfigureUsers();

    // Cancel takes nothing back, and the file was written on closing.
    CProfiles fromFile;
    // A fresh CProfiles reads the written file, so these checks test the file, not the live list:
    // the four accounts made are there, dave was deleted and NewUser5 was renamed away.
    ASSERT_EQ(fromFile.ReadUsersFile(m_home.File("users.pro")), PROFILES_OK);
    for (const char* name : {"newuser1", "NewUser2", "NewUser3", "NewUser4"})
        EXPECT_TRUE(fromFile.ProfileExists(name)) << name;
    EXPECT_FALSE(fromFile.ProfileExists("dave"));
    EXPECT_FALSE(fromFile.ProfileExists("NewUser5"));
}

TEST_F(UserManagerTest, PermissionsAreStoredOnSelectionChangeAndOnOkButNotOnCancel) {
    // A bit no row stands for is dropped once the mask is stored.
    constexpr uint32_t kStray = 0x40;
    // Each ending pairs with the mask pub must hold afterwards: only Cancel with nothing else
    // selected keeps the original Download plus stray bit, every other ending stores Download plus
    // Upload.
    struct CCase {
        const char* ending;
        uint32_t expected;
    } const cases[] = {
        {"ok", AllowDownload | AllowUpload},
        {"cancel", AllowDownload | kStray},
        {"other directory, then cancel", AllowDownload | AllowUpload},
        {"other account, then cancel", AllowDownload | AllowUpload},
    };
    // Every pass stores alice and bob again before the dialog opens, so each case starts with pub
    // at Download plus the stray bit and inc at 0.
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.ending);
        UserProfile alice("alice", "pw", 0, -1, 0, 0);
        alice.AddDirectory("pub", "/srv/pub", AllowDownload | kStray);
        alice.AddDirectory("inc", "/srv/inc", 0);
        Store(alice);
        Store(UserProfile("bob", "pw", 0, -1, 0, 0));
        const std::string ending = test.ending;
        Answer({[&](COptionsDlg& open) {
                    CConfigUserDlg& page = UsersPage(open);
                    SelectAccount(page, "alice");
                    QTreeWidget* list = page.DirectoryList();
                    // With an account selected and no directory, the list shows the root-level
                    // directories, one row each.
                    ASSERT_EQ(list->topLevelItemCount(), 2) << "the root-level list";
                    EXPECT_EQ(list->topLevelItem(0)->text(0), "inc") << "sorted by name";
                    // The permission column for pub shows "D" and ten spaces; the stray bit adds
                    // no letter.
                    EXPECT_EQ(list->topLevelItem(1)->text(2), "D" + QString(10, ' '));
                    SelectDirectory(page, "pub");
                    // Selecting pub turns the same list into six permission rows, in the order
                    // checked below.
                    ASSERT_EQ(list->topLevelItemCount(), 6);
                    const char* const rows[] = {"Download", "Upload", "Rename", "Delete", "Create Directory",
                                                "Display Hidden"};
                    for (int i = 0; i < 6; ++i) EXPECT_EQ(list->topLevelItem(i)->text(0), rows[i]);
                    EXPECT_EQ(list->topLevelItem(0)->text(1), "Allow");
                    EXPECT_EQ(list->topLevelItem(1)->text(1), "Deny");
                    // Ticking the Upload row changes its text to Allow at once, yet the live mask
                    // stays as it was until the page stores it.
                    list->topLevelItem(1)->setCheckState(0, Qt::Checked);
                    EXPECT_EQ(list->topLevelItem(1)->text(1), "Allow");
                    EXPECT_EQ(LivePermissions("alice", "pub"), AllowDownload | kStray) << "not stored yet";
                    // Moving to another directory or account stores the pending mask first, so the
                    // later Cancel finds it already stored.
                    if (ending.find("directory") != std::string::npos) SelectDirectory(page, "inc");
                    if (ending.find("account") != std::string::npos) SelectAccount(page, "bob");
                },
                [&](COptionsDlg& open) {
                    (ending == "ok" ? open.OkButton() : open.CancelButton())->click();
                }});
        m_window->OnConfigureUsers();
        // inc was never touched, so its mask stays 0 in every case.
        EXPECT_EQ(LivePermissions("alice", "pub"), test.expected);
        EXPECT_EQ(LivePermissions("alice", "inc"), 0u);
    }
}

TEST(UserManagerText, PermissionLetters) {
    // Each mask pairs with the exact text PermissionText gives: 0 yields twelve spaces, all six
    // flags "DURXCS" with no padding, and the stray 0x40 adds nothing beside the S.
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "            "},
        {AllowDownload | AllowRename, "D  R      "},
        {AllowDownload | AllowUpload | AllowRename | AllowDelete | AllowDirectoryCreation | AllowDisplayHidden,
         "DURXCS"},
        {AllowDisplayHidden | 0x40, "          S"},
        {AllowUpload, "  U        "},
    };
    for (const auto& [mask, text] : cases) EXPECT_EQ(CConfigUserDlg::PermissionText(mask), text) << mask;
}

TEST_F(UserManagerTest, DirectoriesFollowThePathRulesAndSimpleModeKeepsToOne) {
    UserProfile bob("bob", "pw", 0, -1, 0, 0);
    bob.AddDirectory("pub", "/srv/pub", AllowDownload);
    Store(bob);
    CPrompts prompts;
    Answer({[&](COptionsDlg& open) {
                CConfigUserDlg& page = UsersPage(open);
                // Without an account there is nobody to add to.
                page.PathField()->setText("/srv/lost");
                // With no account current there is nothing to add to, so the page reports "Cannot
                // find user" and stores nothing.
                page.OnAddDirectory();
                EXPECT_EQ(prompts.TakeTitle(), "Cannot find user");

                SelectAccount(page, "bob");
                EXPECT_EQ(page.DirectoryGroup()->title(), "Virtual Root Directory for : bob");
                // Outside simple mode the add button adds to the root.
                EXPECT_EQ(page.AddDirectoryButton()->text(), "Add &to Root");
                // Each path gives the box title expected, the name of the directory added and the
                // path stored: "/srv/ftp/docs/" adds docs with the slash dropped, "relative" and
                // "/" add nothing without a box, a 259-character path gives Path Size Error, and
                // "/elsewhere/PUB" clashes with pub ignoring case.
                struct CPath {
                    std::string path;
                    const char* box;   // "" when none
                    const char* name;  // "" when nothing is added
                    const char* stored;
                } const paths[] = {
                    {"/srv/ftp/incoming", "", "incoming", "/srv/ftp/incoming"},
                    {"/srv/ftp/docs/", "", "docs", "/srv/ftp/docs"},
                    {"relative", "", "", ""},
                    {"/", "", "", ""},
                    {"/" + std::string(258, 'a'), "Path Size Error", "", ""},
                    {"/elsewhere/PUB", "Rename Error", "", ""},
                };
                for (const CPath& test : paths) {
                    SCOPED_TRACE(test.path.substr(0, 40));
                    // The count before the add lets a refusal be checked as adding nothing.
                    const size_t before = Live("bob").GetRoots().size();
                    page.PathField()->setText(QString::fromStdString(test.path));
                    page.OnAddDirectory();
                    // TakeTitle gives "" when no box was shown, which is how the silent refusals
                    // are told apart from the boxed ones.
                    EXPECT_EQ(prompts.TakeTitle(), test.box);
                    // An empty name means nothing should have been added, so the else branch only
                    // checks the count.
                    if (*test.name) {
                        VirtualDirectory added;
                        ASSERT_TRUE(Live("bob").GetDirectory(test.name, added));
                        EXPECT_EQ(added.Path, test.stored);
                        EXPECT_EQ(added.Permissions, 0u) << "a new directory grants nothing";
                        EXPECT_EQ(page.DirectoryTree()->currentItem()->text(0), test.name) << "and is selected";
                    } else {
                        EXPECT_EQ(Live("bob").GetRoots().size(), before);
                    }
                }

                // The folder picker fills the path field.
                prompts.file = "/srv/chosen";
                // The picker is answered with prompts.file, and the call is recorded in
                // prompts.files for the checks that follow.
                page.OnBrowse();
                ASSERT_EQ(prompts.files.size(), 1u);
                EXPECT_EQ(prompts.files[0].kind, CFilePrompt::kFolder);
                EXPECT_EQ(prompts.files[0].caption, "Select the user's root directory");
                EXPECT_EQ(page.PathField()->text(), "/srv/chosen");

                // Simple mode asks first; No leaves it off.
                QTreeWidgetItem* simple = page.PropertyList()->topLevelItem(CConfigUserDlg::kSimpleRow);
                // No leaves the row unticked, its text FALSE and the stored flag 0.
                prompts.queued = {QMessageBox::No};
                simple->setCheckState(1, Qt::Checked);
                EXPECT_EQ(prompts.TakeTitle(), "Change to Simple mode?");
                EXPECT_EQ(simple->checkState(1), Qt::Unchecked);
                EXPECT_EQ(simple->text(1), "FALSE");
                EXPECT_EQ(Live("bob").GetSimpleDirectories(), 0);
                // With no queued answer this second tick is accepted and simple mode is stored.
                simple->setCheckState(1, Qt::Checked);
                EXPECT_EQ(prompts.TakeTitle(), "Change to Simple mode?");
                EXPECT_EQ(simple->text(1), "TRUE");
                EXPECT_EQ(Live("bob").GetSimpleDirectories(), 1);
                // bob now holds pub, incoming and docs; switching mode removes none of them.
                EXPECT_EQ(Live("bob").GetRoots().size(), 3u) << "switching keeps every directory";
                EXPECT_EQ(page.DirectoryGroup()->title(), "Root Directory for : bob");
                // In simple mode the add button assigns the root instead.
                EXPECT_EQ(page.AddDirectoryButton()->text(), "Assign R&oot");
                page.PathField()->setText("/srv/more");
                // Simple mode refuses another directory while the account already holds more than
                // one, here 3, and the count stays unchanged.
                page.OnAddDirectory();
                EXPECT_EQ(prompts.TakeTitle(), "Cannot add root");
                EXPECT_EQ(Live("bob").GetRoots().size(), 3u);

                // Renaming in the tree: refusals, then a rename that keeps
                // the path and permissions and moves the directory last.
                QTreeWidgetItem* docs = page.FindDirectory("docs");
                ASSERT_NE(docs, nullptr);
                // Slashes in either direction, an empty name and PUB (pub in other letters) are
                // each refused with Rename Error, and the tree text goes back to docs.
                const std::pair<const char*, const char*> renames[] = {
                    {"a/b", "Rename Error"}, {"a\\b", "Rename Error"}, {"", "Rename Error"}, {"PUB", "Rename Error"}};
                for (const auto& [name, title] : renames) {
                    docs->setText(0, name);
                    EXPECT_EQ(prompts.TakeTitle(), title) << name;
                    EXPECT_EQ(docs->text(0), "docs") << name;
                }
                SelectDirectory(page, "pub");
                // Row 2 is Rename; ticking it leaves a pending change on pub, which must survive
                // the rename on the next line.
                page.DirectoryList()->topLevelItem(2)->setCheckState(0, Qt::Checked);
                page.FindDirectory("pub")->setText(0, "Public");
                EXPECT_EQ(prompts.TakeTitle(), "");
                // The renamed directory moves to the end of the roots, keeping its path and now
                // holding Download plus Rename.
                const std::vector<VirtualDirectory> roots = Live("bob").GetRoots();
                ASSERT_EQ(roots.size(), 3u);
                EXPECT_EQ(roots.back().Name, "Public");
                EXPECT_EQ(roots.back().Path, "/srv/pub");
                EXPECT_EQ(roots.back().Permissions, AllowDownload | AllowRename)
                    << "the pending change went with the renamed directory";

                // In the root-level list a bad name is dropped without a word.
                SelectDirectory(page, "/");
                // Renames in the root-level list are dropped without a box, unlike those in the
                // directory tree.
                QTreeWidgetItem* row = page.DirectoryList()->topLevelItem(0);
                const QString before = row->text(0);
                row->setText(0, "x/y");
                EXPECT_EQ(row->text(0), before);
                EXPECT_TRUE(prompts.messages.empty());

                // A row of the root-level list leads to its directory.
                QTreeWidgetItem* incomingRow = nullptr;
                // The row is found by text, because its position depends on the list's sorting.
                for (int i = 0; i < page.DirectoryList()->topLevelItemCount(); ++i)
                    if (page.DirectoryList()->topLevelItem(i)->text(0) == "incoming")
                        incomingRow = page.DirectoryList()->topLevelItem(i);
                ASSERT_NE(incomingRow, nullptr);
                // Activating a row, as a double click or Enter would, selects that directory in
                // the tree, and the list turns into its permission rows, Download first.
                emit page.DirectoryList()->itemActivated(incomingRow, 0);
                EXPECT_EQ(page.DirectoryTree()->currentItem()->text(0), "incoming");
                EXPECT_EQ(page.DirectoryList()->topLevelItem(0)->text(0), "Download");

                // Delete asks first.
                SelectDirectory(page, "incoming");
                // Cancel keeps the directory and the count at 3; the second call, with no queued
                // answer, deletes it.
                prompts.queued = {QMessageBox::Cancel};
                page.OnDeleteDirectory();
                EXPECT_EQ(prompts.TakeTitle(), "Delete Virtual Directory Confirmation");
                EXPECT_EQ(Live("bob").GetRoots().size(), 3u);
                page.OnDeleteDirectory();
                EXPECT_EQ(prompts.TakeTitle(), "Delete Virtual Directory Confirmation");
                VirtualDirectory gone;
                EXPECT_FALSE(Live("bob").GetDirectory("incoming", gone));
                EXPECT_EQ(page.FindDirectory("incoming"), nullptr);
                // After the delete the selection falls back to the root "/".
                EXPECT_EQ(page.DirectoryTree()->currentItem()->text(0), "/");
            },
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureUsers();
}

TEST_F(UserManagerTest, PropertyBoxesChangeThePasswordAndTheLogins) {
    Store(UserProfile("erin", "old", 0, -1, 0, 0));
    CPrompts prompts;
    Answer({[&](COptionsDlg& open) {
                CConfigUserDlg& page = UsersPage(open);
                SelectAccount(page, "erin");
                QTreeWidget* properties = page.PropertyList();
                // Five rows, in the order below; the password row shows stars, not the password.
                ASSERT_EQ(properties->topLevelItemCount(), 5);
                const std::pair<const char*, const char*> rows[] = {{"Is Anonymous", "FALSE"},
                                                                    {"Password", "*******"},
                                                                    {"Simultaneous Logins", "Unlimited"},
                                                                    {"Simple Directories", "FALSE"},
                                                                    {"Account is Disabled", "FALSE"}};
                for (int i = 0; i < 5; ++i) {
                    EXPECT_EQ(properties->topLevelItem(i)->text(0), rows[i].first);
                    EXPECT_EQ(properties->topLevelItem(i)->text(1), rows[i].second);
                }

                // Two different texts keep the box open.
                AnswerModal<CPropertyDlg>([&](CPropertyDlg& box) {
                    EXPECT_TRUE(box.PasswordMode());
                    box.FirstField()->setText("abc");
                    box.SecondField()->setText("abd");
                    box.accept();
                    EXPECT_EQ(prompts.TakeTitle(), "Passwords do not match");
                    EXPECT_TRUE(box.isVisible());
                    box.SecondField()->setText("abc");
                    box.accept();
                });
                page.EditProperty(CConfigUserDlg::kPasswordRow);
                EXPECT_TRUE(Live("erin").PasswordMatches("abc"));
                // After the new password the row shows one star per character, three for "abc".
                EXPECT_EQ(properties->topLevelItem(1)->text(1), "***");

                // Each case is what is typed, what is stored and what the row shows: 7 stores 7;
                // -3 is refused and 7 stays; Unlimited stores -1; "12x" stores 12 but shows "12x";
                // "abc" stores 0 but shows "abc".
                struct CLogins {
                    bool unlimited;
                    const char* typed;
                    int stored;
                    const char* shown;
                } const logins[] = {{false, "7", 7, "7"},       {false, "-3", 7, "7"}, {true, "", -1, "Unlimited"},
                                    {false, "12x", 12, "12x"}, {false, "abc", 0, "abc"}};
                for (const CLogins& test : logins) {
                    SCOPED_TRACE(test.typed);
                    AnswerModal<CPropertyDlg>([&](CPropertyDlg& box) {
                        EXPECT_FALSE(box.PasswordMode());
                        if (test.unlimited) {
                            box.UnlimitedChoice()->setChecked(true);
                        } else {
                            box.NumberChoiceButton()->setChecked(true);
                            box.FirstField()->setText(test.typed);
                        }
                        box.accept();
                    });
                    page.EditProperty(CConfigUserDlg::kLoginsRow);
                    EXPECT_EQ(Live("erin").GetMaxLogins(), test.stored);
                    EXPECT_EQ(properties->topLevelItem(2)->text(1), test.shown);
                }
                // Cancel changes nothing.
                AnswerModal<CPropertyDlg>([](CPropertyDlg& box) {
                    box.UnlimitedChoice()->setChecked(true);
                    box.reject();
                });
                page.EditProperty(CConfigUserDlg::kLoginsRow);
                EXPECT_EQ(Live("erin").GetMaxLogins(), 0);

                // The flags are stored as they are ticked.
                properties->topLevelItem(CConfigUserDlg::kAnonymousRow)->setCheckState(1, Qt::Checked);
                properties->topLevelItem(CConfigUserDlg::kDisabledRow)->setCheckState(1, Qt::Checked);
                EXPECT_EQ(Live("erin").GetAnonymous(), 1);
                EXPECT_EQ(Live("erin").GetDisabled(), 1);
                EXPECT_EQ(properties->topLevelItem(0)->text(1), "TRUE");

                // The context menu: on the property list only "&Properties".
                auto texts = [](QMenu* menu) {
                    QStringList entries;
                    for (QAction* action : menu->actions())
                        entries << (action->isSeparator() ? QString("-")
                                                          : action->text() + (action->isEnabled() ? "" : " (off)"));
                    delete menu;
                    return entries;
                };
                // On the property list only Properties is enabled; on an account in the tree every
                // entry but Properties is.
                EXPECT_EQ(texts(page.BuildContextMenu(CConfigUserDlg::kPropertyList, properties->topLevelItem(1))),
                          (QStringList{"New (off)", "&Clone (off)", "&Rename (off)", "Delete (off)", "-",
                                       "&Sort (off)", "-", "&Properties"}));
                EXPECT_EQ(texts(page.BuildContextMenu(CConfigUserDlg::kAccountTree, page.FindAccount("erin"))),
                          (QStringList{"New", "&Clone", "&Rename", "Delete", "-", "&Sort", "-", "&Properties (off)"}));
            },
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureUsers();
}

TEST_F(UserManagerTest, ARealClientLogsInWithTheNewAccountAndMeetsItsPermissions) {
    // The file lies under files/pub, the folder this test adds as carol's directory.
    m_home.Write("files/pub/hello.txt", "hello from pub");
    CPrompts prompts;
    Answer({[&](COptionsDlg& open) {
                CConfigUserDlg& page = UsersPage(open);
                // With no accounts stored, the first New makes NewUser1.
                page.OnNew();
                QTreeWidgetItem* item = page.FindAccount("NewUser1");
                ASSERT_NE(item, nullptr);
                Rename(page.AccountTree(), item, "carol");
                EXPECT_TRUE(LiveExists("carol"));
                AnswerModal<CPropertyDlg>([](CPropertyDlg& box) {
                    box.FirstField()->setText("pw1");
                    box.SecondField()->setText("pw1");
                    box.accept();
                });
                page.EditProperty(CConfigUserDlg::kPasswordRow);
                // The field gets an absolute path under the test home, so the directory added is
                // named pub.
                page.PathField()->setText(QString::fromStdString(m_home.File("files/pub")));
                page.OnAddDirectory();
                SelectDirectory(page, "pub");
                page.DirectoryList()->topLevelItem(0)->setCheckState(0, Qt::Checked);  // Download
                EXPECT_TRUE(prompts.messages.empty());
            },
            // OK stores the pending Download permission.
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureUsers();

    CProfiles fromFile;
    // Reading the file back shows that OK wrote the pending Download bit.
    ASSERT_EQ(fromFile.ReadUsersFile(m_home.File("users.pro")), PROFILES_OK);
    UserProfile stored;
    ASSERT_TRUE(fromFile.GetProfile("carol", stored));
    VirtualDirectory pub;
    ASSERT_TRUE(stored.GetDirectory("pub", pub));
    EXPECT_EQ(pub.Permissions, static_cast<uint32_t>(AllowDownload));

    // RunClient runs this ftplib script against the server, the port coming as its first argument;
    // each print line is matched below.
    const std::string output = RunClient(
        "import ftplib, io, sys\n"
        "ftp = ftplib.FTP()\n"
        "ftp.connect('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
        "print('login', ftp.login('carol', 'pw1')[:3])\n"
        "print('names', ' '.join(sorted(n.strip('/') for n in ftp.nlst())))\n"
        "ftp.cwd('pub')\n"
        "data = []\n"
        "ftp.retrbinary('RETR hello.txt', data.append)\n"
        "print('retr', b''.join(data).decode())\n"
        "try:\n"
        "    ftp.storbinary('STOR new.txt', io.BytesIO(b'x'))\n"
        "    print('stor allowed')\n"
        "except ftplib.error_perm as e:\n"
        "    print('stor refused', str(e)[:3])\n"
        "ftp.quit()\n");
    // Expected: login 230, only pub in the listing, the file read back, and STOR refused with 550
    // since only Download is granted; new.txt must not exist on disk afterwards.
    EXPECT_NE(output.find("login 230"), std::string::npos) << output;
    EXPECT_NE(output.find("names pub\n"), std::string::npos) << output;
    EXPECT_NE(output.find("retr hello from pub"), std::string::npos) << output;
    EXPECT_NE(output.find("stor refused 550"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(m_home.File("files/pub/new.txt")));
}

// Makes the system account "guest" with a password for the test's lifetime
// (only where none exists and the test runs as root).
class CGuestAccount {
public:
    CGuestAccount() {
        platform::SystemAccount existing;
        // Nothing is made when the test runs without root or a guest account already exists;
        // m_made is true only when both useradd and chpasswd succeed.
        if (::geteuid() != 0 || platform::FindSystemAccount("guest", existing)) return;
        m_made = std::system("useradd -M -s /usr/sbin/nologin guest >/dev/null 2>&1 && "
                             "echo 'guest:Gu3st-pass' | chpasswd >/dev/null 2>&1") == 0;
    }
    ~CGuestAccount() {
        // Only an account this object made is removed, so an existing guest is never deleted.
        if (m_made && std::system("userdel guest >/dev/null 2>&1") != 0)
            std::fprintf(stderr, "the account guest could not be removed\n");
    }
    bool Made() const { return m_made; }
    // usermod -L locks the password, which the refusal test uses to make guest no way in.
    bool Lock() { return std::system("usermod -L guest >/dev/null 2>&1") == 0; }

private:
    bool m_made = false;
};

// Forces the system-accounts flag on, so the second page is built, and sets the settings to a
// known start: integration off, domain ".", home "/srv/ftp", mapping 2, no group.
class SystemUsersPageTest : public UserManagerTest {
protected:
    SystemUsersPageTest() {
        m_available = CExternalLib::WindowsAccountsAvailable.load();
        CExternalLib::WindowsAccountsAvailable = true;
        CSettings* settings = GetSettings();
        settings->SetEnableNTAuthentication(0);
        settings->SetAuthenticationDomain(".");
        settings->SetNTRootDirectory("/srv/ftp");
        settings->SetNTUserDirectoryMappingMode(2);
        settings->SetRequireSecurityGroup(0);
        settings->SetSecurityGroup("");
    }
    // The saved flag is put back so later tests see the platform's own value.
    ~SystemUsersPageTest() override { CExternalLib::WindowsAccountsAvailable = m_available; }

    static CConfigUserDlg1& SystemPage(COptionsDlg& dialog) {
        // Page 1 is taken as the system-accounts page, dereferenced as it comes.
        return *dynamic_cast<CConfigUserDlg1*>(dialog.Page(1));
    }

    bool m_available = false;
};

TEST_F(SystemUsersPageTest, TheSystemAccountsAreListedAndTheValuesAppliedOnOkOnly) {
    const std::string why = CThrowawayAccount::WhyUnavailable();
    // Skips when no throwaway account can be made on this machine, with the reason given.
    if (!why.empty()) GTEST_SKIP() << why;
    CThrowawayAccount account;
    ASSERT_TRUE(account.Created()) << account.Problem();
    const QString name = QString::fromStdString(account.Name());
    CPrompts prompts;
    // Cancel runs first, then OK: the same steps, so only the closing button differs in what is
    // applied.
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "ok" : "cancel");
        Answer({[&](COptionsDlg& open) {
                    ASSERT_EQ(open.PageCount(), 2);
                    open.ShowPage(1);
                    EXPECT_EQ(open.windowTitle(), "User Manager - NT Users");
                    CConfigUserDlg1& page = SystemPage(open);
                    EXPECT_EQ(page.DomainField()->text(), ".");
                    EXPECT_EQ(page.GlobalHomeField()->text(), "/srv/ftp");
                    EXPECT_TRUE(page.MappingChoice(2)->isChecked());
                    // The list and the domain field stay off until integration is ticked.
                    EXPECT_FALSE(page.AccountList()->isEnabled()) << "off until integration is on";
                    EXPECT_FALSE(page.DomainField()->isEnabled());

                    page.Integrate()->click();
                    // A message means integration was refused; the skip inside the handler ends
                    // the whole test through the IsSkipped check below.
                    if (!prompts.messages.empty()) {
                        // A usable "guest" on this machine refuses it; the
                        // refusal has its own test.
                        GTEST_SKIP() << "this machine has a usable guest account";
                    }
                    ASSERT_TRUE(page.Integrate()->isChecked());
                    EXPECT_TRUE(page.AccountList()->isEnabled());
                    // Mapping 2 uses each account's own home, so the global home field is off.
                    EXPECT_FALSE(page.GlobalHomeField()->isEnabled()) << "the account's own home is used";
                    EXPECT_FALSE(page.GroupField()->isEnabled());
                    QList<QTreeWidgetItem*> rows = page.AccountList()->findItems(name, Qt::MatchExactly);
                    ASSERT_EQ(rows.size(), 1);
                    page.AccountList()->setCurrentItem(rows[0]);
                    EXPECT_EQ(page.UserNameField()->text(), name);
                    EXPECT_EQ(page.HomeField()->text(), QString::fromStdString(account.Home()));
                    EXPECT_FALSE(page.DisabledBox()->isChecked());
                    EXPECT_FALSE(page.LockedBox()->isChecked());
                    // Mapping 1 turns the global home on; after reselecting, the home reads the
                    // global root plus the name, e.g. "/srv/ftp/" plus the account name.
                    page.MappingChoice(1)->setChecked(true);
                    EXPECT_TRUE(page.GlobalHomeField()->isEnabled());
                    // Clearing and then resetting the selection makes the page load the row again
                    // with the new mapping.
                    page.AccountList()->setCurrentItem(nullptr);
                    page.AccountList()->setCurrentItem(rows[0]);
                    EXPECT_EQ(page.HomeField()->text(), "/srv/ftp/" + name);

                    // A locked account counts as disabled: hidden until asked for.
                    ASSERT_EQ(std::system(("usermod -L " + account.Name() + " >/dev/null 2>&1").c_str()), 0);
                    page.RefreshButton()->click();
                    EXPECT_TRUE(page.AccountList()->findItems(name, Qt::MatchExactly).isEmpty());
                    page.ShowDisabled()->click();
                    rows = page.AccountList()->findItems(name, Qt::MatchExactly);
                    ASSERT_EQ(rows.size(), 1);
                    page.AccountList()->setCurrentItem(rows[0]);
                    EXPECT_TRUE(page.DisabledBox()->isChecked());
                    EXPECT_TRUE(page.LockedBox()->isChecked());
                    ASSERT_EQ(std::system(("usermod -U " + account.Name() + " >/dev/null 2>&1").c_str()), 0);

                    // Ticking Require Group turns the group field on.
                    page.RequireGroup()->click();
                    EXPECT_TRUE(page.GroupField()->isEnabled());
                    page.GroupField()->setText("ftpusers");
                },
                [ok](COptionsDlg& open) { (ok ? open.OkButton() : open.CancelButton())->click(); }});
        m_window->OnConfigureUsers();
        // A fatal failure or skip inside the handler ends the test here, before the settings are
        // checked.
        if (HasFatalFailure() || IsSkipped()) return;
        CSettings* settings = GetSettings();
        // Cancel leaves the start values; OK applies integration, mapping 1 and the ftpusers
        // group, and the domain stays ".".
        EXPECT_EQ(settings->GetEnableNTAuthentication(), ok ? 1 : 0);
        EXPECT_EQ(settings->GetNTUserDirectoryMappingMode(), ok ? 1 : 2);
        EXPECT_EQ(settings->GetRequireSecurityGroup(), ok ? 1 : 0);
        EXPECT_EQ(settings->GetSecurityGroup(), ok ? "ftpusers" : "");
        EXPECT_EQ(settings->GetAuthenticationDomain(), ".");
        // The store holds what the server holds, at once.
        CRegistrySettings stored;
        stored.Load(kSettingsPath);
        EXPECT_EQ(stored.GetEnableNTAuthentication(), settings->GetEnableNTAuthentication());
        EXPECT_EQ(stored.GetSecurityGroup(), settings->GetSecurityGroup());
    }
}

TEST_F(SystemUsersPageTest, IntegrationIsRefusedWhileAGuestAccountCanLogIn) {
    CGuestAccount guest;
    // Skips unless CGuestAccount could make guest itself, which needs root and no existing guest.
    if (!guest.Made()) GTEST_SKIP() << "needs root and no account named guest";
    CPrompts prompts;
    Answer({[&](COptionsDlg& open) {
                open.ShowPage(1);
                CConfigUserDlg1& page = SystemPage(open);
                // With guest able to log in, the tick is refused with one critical box and the
                // controls stay off.
                page.Integrate()->click();
                ASSERT_EQ(prompts.messages.size(), 1u);
                EXPECT_EQ(prompts.messages[0].title, "Unable to enable NT integration");
                EXPECT_EQ(prompts.messages[0].icon, QMessageBox::Critical);
                EXPECT_EQ(prompts.messages[0].text,
                          "You cannot enable NT user integration if you have the built-in 'guest'\n account "
                          "enabled. Please see the Help file for further explanation.");
                EXPECT_FALSE(page.Integrate()->isChecked());
                EXPECT_FALSE(page.AccountList()->isEnabled());
                // Locked, it is no way in.
                ASSERT_TRUE(guest.Lock());
                prompts.messages.clear();
                page.Integrate()->click();
                EXPECT_TRUE(prompts.messages.empty());
                EXPECT_TRUE(page.Integrate()->isChecked());
            },
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureUsers();
    EXPECT_EQ(GetSettings()->GetEnableNTAuthentication(), 1);
}

TEST_F(SystemUsersPageTest, WithoutSystemAccountsThereIsOnlyTheUsersPage) {
    // With the flag off the dialog builds only the users page.
    CExternalLib::WindowsAccountsAvailable = false;
    int pages = 0;
    Answer({[&](COptionsDlg& open) {
        pages = open.PageCount();
        open.CancelButton()->click();
    }});
    m_window->OnConfigureUsers();
    EXPECT_EQ(pages, 1);
}

// Each page as the operator sees it, written to the build folder; run under
// Xvfb too by the test "console.manager_screenshots_xvfb".
TEST_F(SystemUsersPageTest, ManagerScreenshotsOfTheUserManagerPages) {
    // anna holds two directories with different masks, so both screenshots show rows in use.
    UserProfile anna("anna", "pw", 0, 2, 0, 0);
    anna.AddDirectory("pub", "/srv/ftp/pub", AllowDownload | AllowRename);
    anna.AddDirectory("incoming", "/srv/ftp/incoming", AllowUpload | AllowDirectoryCreation);
    Store(anna);
    // Anonymous is stored too so the account tree shows more than one entry.
    Store(UserProfile("Anonymous", "", 1, -1, 1, 0));
    // Integration is on, so the system page shows its list enabled in the screenshot.
    GetSettings()->SetEnableNTAuthentication(1);
    Answer({[&](COptionsDlg& open) {
                open.resize(1024, 600);
                CConfigUserDlg& page = UsersPage(open);
                SelectAccount(page, "anna");
                // The dialog's minimum size must fit within 1024 by 600, the size the screenshots
                // use.
                EXPECT_LE(open.minimumSizeHint().width(), 1024);
                EXPECT_LE(open.minimumSizeHint().height(), 600);
                Screenshot(open, "user-manager-users");
                SelectDirectory(page, "pub");
                Screenshot(open, "user-manager-permissions");
                open.ShowPage(1);
                CConfigUserDlg1& system = SystemPage(open);
                system.ShowDisabled()->click();
                // The list may be empty on a machine without listed accounts, so the first row is
                // selected only when present.
                if (QTreeWidgetItem* first = system.AccountList()->topLevelItem(0))
                    system.AccountList()->setCurrentItem(first);
                Screenshot(open, "user-manager-system-users");
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    m_window->OnConfigureUsers();
}

}  // namespace
