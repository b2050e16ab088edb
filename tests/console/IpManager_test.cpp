// The IP Manager on the real server: the address list's refusals, additions
// that take effect at once and a mode that waits for OK, the auto-blocking
// values clamped and copied to the settings on OK, the watch list, and a real
// client from a blocked loopback address turned away.
#include "console/IpManager.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <ctime>
#include <mutex>

#include "accounts/IPBlockList.h"
#include "accounts/LoginFailureTracker.h"
#include "accounts/Profiles.h"
#include "core/Settings.h"
#include "tests/console/ManagerTestSupport.h"

namespace {

using namespace managertest;

// Page 0 of the IP Manager holds the address list and the mode; page 1 holds auto-blocking.
CIPBlockDlg& GeneralPage(COptionsDlg& dialog) { return *dynamic_cast<CIPBlockDlg*>(dialog.Page(0)); }
CIPBlockDlg1& BlockingPage(COptionsDlg& dialog) { return *dynamic_cast<CIPBlockDlg1*>(dialog.Page(1)); }

// Builds the entry the way the list holds it: a single address has an empty To and 0, a range has
// 1. It is checked under the block-list lock, because the dialog and the server share the
// singleton.
bool Listed(const char* from, const char* to = nullptr) {
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    return CIPBlockList::GetInstance().ContainsEntry(
        BlockListEntry(CIPAddress(from), to ? CIPAddress(to) : CIPAddress(), to ? 1 : 0));
}

// The range box is set first, because it switches the To field and the From label; To is only
// filled for a range.
void Add(CIPBlockDlg& page, const char* from, const char* to = nullptr) {
    page.RangeBox()->setChecked(to != nullptr);
    page.FromField()->setText(from);
    if (to) page.ToField()->setText(to);
    page.AddButton()->click();
}

class IpManagerTest : public CManagerTest {};

TEST_F(IpManagerTest, TheAddressListRefusesDuplicatesAndInvertedRanges) {
    // Records the message boxes; TakeTitle hands back the next title and drops it, giving an empty
    // text when no box was shown.
    CPrompts prompts;
    Answer({[&](COptionsDlg& open) {
                // The title joins the dialog's name and the page's name, and it changes with the
                // page.
                EXPECT_EQ(open.windowTitle(), "IP Manager - General");
                CIPBlockDlg& page = GeneralPage(open);
                EXPECT_EQ(page.FromLabel()->text(), "IP Address");
                EXPECT_FALSE(page.ToField()->isEnabled());
                page.RangeBox()->setChecked(true);
                EXPECT_EQ(page.FromLabel()->text(), "IP From");
                EXPECT_TRUE(page.ToField()->isEnabled());

                // box is the title of the message that an add must show, and an empty text for an
                // add that goes through silently.
                struct CAdd {
                    const char* from;
                    const char* to;  // null: a single address
                    const char* box;
                    bool listed;
                } const cases[] = {
                    {"10.0.0.5", nullptr, "", true},
                    {"10.0.0.5", nullptr, "Duplicate Address", true},
                    // The same address opening a range is another entry.
                    {"10.0.0.5", "10.0.0.9", "", true},
                    {"10.0.0.5", "10.0.0.9", "Duplicate Address", true},
                    {"10.0.0.9", "10.0.0.1", "Invalid Range", false},
                    {"10.0.0.7", "10.0.0.7", "", true},
                    // Compared as unsigned numbers, not as texts.
                    {"9.255.255.255", "10.0.0.0", "", true},
                    {"200.0.0.1", "100.0.0.1", "Invalid Range", false},
                    {"300.1.1.1", nullptr, "Invalid Address", false},
                    {"", nullptr, "Invalid Address", false},
                };
                // The cases run in order on one list, so each duplicate refers to the add above
                // it.
                for (const CAdd& test : cases) {
                    SCOPED_TRACE(std::string(test.from) + " " + (test.to ? test.to : "-"));
                    Add(page, test.from, test.to);
                    EXPECT_EQ(prompts.TakeTitle(), test.box);
                    // An empty From has no entry to look up.
                    if (*test.from) {
                        EXPECT_EQ(Listed(test.from, test.to), test.listed);
                    }
                    // The From field is cleared after an add and after a duplicate; only the
                    // Invalid boxes, whose titles start with 'I', may leave the text for
                    // correcting.
                    EXPECT_TRUE(page.FromField()->text().isEmpty() || *test.box == 'I');
                }
                QTreeWidget* list = page.AddressList();
                ASSERT_EQ(list->topLevelItemCount(), 4);
                EXPECT_EQ(list->topLevelItem(0)->text(0), "10.0.0.5");
                // A single address leaves the To column empty; an entry with no time limit reads
                // Forever in the third column.
                EXPECT_EQ(list->topLevelItem(0)->text(1), "");
                EXPECT_EQ(list->topLevelItem(1)->text(1), "10.0.0.9");
                EXPECT_EQ(list->topLevelItem(1)->text(2), "Forever");

                // Selecting a row fills the fields.
                list->setCurrentItem(list->topLevelItem(1));
                // Selecting a range row fills both fields and ticks the range box; selecting a
                // single address unticks it and clears To.
                EXPECT_EQ(page.FromField()->text(), "10.0.0.5");
                EXPECT_TRUE(page.RangeBox()->isChecked());
                EXPECT_EQ(page.ToField()->text(), "10.0.0.9");
                list->setCurrentItem(list->topLevelItem(0));
                EXPECT_FALSE(page.RangeBox()->isChecked());
                EXPECT_TRUE(page.ToField()->text().isEmpty());

                // Delete removes the selected rows' entries at once.
                list->clearSelection();
                list->topLevelItem(1)->setSelected(true);
                list->topLevelItem(2)->setSelected(true);
                page.DeleteButton()->click();
                EXPECT_FALSE(Listed("10.0.0.5", "10.0.0.9"));
                EXPECT_FALSE(Listed("10.0.0.7", "10.0.0.7"));
                EXPECT_TRUE(Listed("10.0.0.5"));
                // Left are the single address and the range from 9.255.255.255.
                EXPECT_EQ(list->topLevelItemCount(), 2);
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    // Opens the IP Manager modally; the first queued step works the page and the second cancels.
    m_window->OnConfigureIpAccess();
    // Cancel took nothing back, and the list was saved.
    EXPECT_TRUE(Listed("10.0.0.5"));
    CIPBlockList saved;
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    // A fresh list read from blockList.xml in the program folder shows that the adds and deletes
    // were written to disk.
    ASSERT_TRUE(saved.Load(m_home.File("blockList.xml"))) << saved.GetErrorText();
    EXPECT_TRUE(saved.ContainsEntry(BlockListEntry(CIPAddress("10.0.0.5"), CIPAddress(), 0)));
    EXPECT_EQ(saved.GetEntries().size(), 2u);
}

TEST_F(IpManagerTest, TheModeIsAppliedOnOkAndARealClientFromABlockedAddressIsTurnedAway) {
    // For each source address after the port, the client reports "in" on a login, "refused" with
    // the reply code on a permanent error, and "turned away" when the connection is dropped or
    // fails.
    const std::string client =
        "import ftplib, sys\n"
        "for source in sys.argv[2:]:\n"
        "    try:\n"
        "        ftp = ftplib.FTP(source_address=(source, 0), timeout=20)\n"
        "        ftp.connect('127.0.0.1', int(sys.argv[1]))\n"
        "        ftp.login('anonymous', 'a@b')\n"
        "        print(source, 'in')\n"
        "        ftp.quit()\n"
        "    except ftplib.error_perm as e:\n"
        "        print(source, 'refused', str(e)[:3])\n"
        "    except (OSError, EOFError, ftplib.Error) as e:\n"
        "        print(source, 'turned away')\n";
    {
        ProfilesLock lock;
        // An anonymous account, so any source that is let through can log in.
        CProfiles::GetInstance().AddProfile(UserProfile("anonymous", "", 1, -1, 0, 0));
    }
    // Before any change, both loopback sources get in.
    ASSERT_EQ(RunClient(client, "127.0.0.1 127.0.0.2"), "127.0.0.1 in\n127.0.0.2 in\n");

    // Deny-listed: 127.0.0.2 is refused from now on.
    Answer({[&](COptionsDlg& open) {
                CIPBlockDlg& page = GeneralPage(open);
                // Mode choice 1, the deny list, is ticked when the dialog opens; the added address
                // is blocked at once.
                EXPECT_TRUE(page.ModeChoice(1)->isChecked()) << "deny-listed at first";
                Add(page, "127.0.0.2");
            },
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    m_window->OnConfigureIpAccess();
    EXPECT_EQ(RunClient(client, "127.0.0.1 127.0.0.2"), "127.0.0.1 in\n127.0.0.2 turned away\n");

    // Allow-listed waits for OK: Cancel leaves the list deny-listed.
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "ok" : "cancel");
        Answer({[&](COptionsDlg& open) {
                    // Choice 0 switches to the allow list, which only takes effect on OK.
                    GeneralPage(open).ModeChoice(0)->setChecked(true);
                },
                [ok](COptionsDlg& open) { (ok ? open.OkButton() : open.CancelButton())->click(); }});
        m_window->OnConfigureIpAccess();
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        EXPECT_EQ(CIPBlockList::GetInstance().GetMode(), !ok);
    }
    // Now only the listed 127.0.0.2 gets in.
    EXPECT_EQ(RunClient(client, "127.0.0.1 127.0.0.2"), "127.0.0.1 turned away\n127.0.0.2 in\n");
    {
        // Put back for the next tests of this process.
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // The singleton outlives this test, so deny mode and an empty list are put back.
        CIPBlockList::GetInstance().SetMode(true);
        CIPBlockList::GetInstance().Clear();
    }
}

TEST_F(IpManagerTest, AutoBlockingValuesAreClampedAndReachTheSettingsOnOkOnly) {
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    // The tracker starts from known values, with -1 as the block time, the value that Forever
    // stores.
    tracker.SetAllowAutoBlocking(0);
    tracker.SetFailedAttempLimit(5);
    tracker.SetTimeBeforeReset(120);
    tracker.SetBlockTime(-1);
    struct CCase {
        const char* attempts;
        const char* reset;
        const char* minutes;  // null: "&Forever"
        // Negative attempts become 0; anything above 2000000 is cut to 2000000 in all three
        // fields; text that is not a number, or is empty, reads 0; Forever stores -1, and -1
        // minutes becomes 0.
        int32_t expectedAttempts, expectedReset, expectedBlock;
    } const cases[] = {
        {"-5", "30", "45", 0, 30, 45},
        {"2000001", "99999999999", "2000000", 2000000, 2000000, 2000000},
        {"abc", "", nullptr, 0, 0, -1},
        {"7", "0", "-1", 7, 0, 0},
    };
    for (const CCase& test : cases) {
        SCOPED_TRACE(test.attempts);
        // Read for each case, so Cancel is compared against the values that the previous case
        // confirmed.
        const int32_t settingsBefore = GetSettings()->GetFailedAttempLimit();
        // For each case Cancel runs first and OK second.
        for (const bool ok : {false, true}) {
            Answer({[&](COptionsDlg& open) {
                        // ShowPage(1) moves to auto-blocking and renames the dialog.
                        open.ShowPage(1);
                        EXPECT_EQ(open.windowTitle(), "IP Manager - Auto-Blocking");
                        CIPBlockDlg1& page = BlockingPage(open);
                        // Unticking the enable box disables the fields and the watch list, and
                        // ticking it enables them again; it is left ticked, so OK saves 1.
                        page.EnableBox()->setChecked(false);
                        EXPECT_FALSE(page.AttemptsField()->isEnabled());
                        EXPECT_FALSE(page.WatchList()->isEnabled());
                        page.EnableBox()->setChecked(true);
                        EXPECT_TRUE(page.AttemptsField()->isEnabled());
                        EXPECT_TRUE(page.MinutesField()->isEnabled());
                        page.AttemptsField()->setText(test.attempts);
                        page.ResetField()->setText(test.reset);
                        if (test.minutes) {
                            page.BlockForChoice()->setChecked(true);
                            page.MinutesField()->setText(test.minutes);
                        } else {
                            page.ForeverChoice()->setChecked(true);
                        }
                    },
                    [ok](COptionsDlg& open) { (ok ? open.OkButton() : open.CancelButton())->click(); }});
            m_window->OnConfigureIpAccess();
            // Cancel leaves the settings as they were.
            if (!ok) {
                EXPECT_EQ(GetSettings()->GetFailedAttempLimit(), settingsBefore) << "Cancel applies nothing";
                continue;
            }
            // OK gives the values to both the tracker and the global settings.
            EXPECT_EQ(tracker.GetAllowAutoBlocking(), 1);
            EXPECT_EQ(tracker.GetFailedAttempLimit(), test.expectedAttempts);
            EXPECT_EQ(tracker.GetTimeBeforeReset(), test.expectedReset);
            EXPECT_EQ(tracker.GetBlockTime(), test.expectedBlock);
            EXPECT_EQ(GetSettings()->GetAllowAutoBlocking(), 1);
            EXPECT_EQ(GetSettings()->GetFailedAttempLimit(), test.expectedAttempts);
            EXPECT_EQ(GetSettings()->GetTimeBeforeReset(), test.expectedReset);
            EXPECT_EQ(GetSettings()->GetBlockTime(), test.expectedBlock);
            // ... and the store, at once.
            CRegistrySettings stored;
            // A separate settings object, loaded from kSettingsPath, shows that OK also wrote the
            // values to the store straight away.
            stored.Load(kSettingsPath);
            EXPECT_EQ(stored.GetFailedAttempLimit(), test.expectedAttempts);
            EXPECT_EQ(stored.GetBlockTime(), test.expectedBlock);
        }
    }
    // Auto-blocking is turned back off for the tests that follow.
    tracker.SetAllowAutoBlocking(0);
}

TEST_F(IpManagerTest, TheWatchListShowsTheFailuresAndDeleteForgetsThem) {
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(1);
    tracker.SetFailedAttempLimit(10);
    tracker.SetTimeBeforeReset(60);
    tracker.SetBlockTime(30);
    // One timestamp for every failure, so the watch list's time column can be predicted.
    const int64_t now = std::time(nullptr);
    tracker.RegisterLoginResult(CIPAddress("192.0.2.1"), false, now);
    tracker.RegisterLoginResult(CIPAddress("192.0.2.1"), false, now);
    tracker.RegisterLoginResult(CIPAddress("192.0.2.2"), false, now);
    Answer({[&](COptionsDlg& open) {
                open.ShowPage(1);
                CIPBlockDlg1& page = BlockingPage(open);
                // A block time of 30 in the tracker opens the page with "block for" chosen and 30
                // minutes filled in.
                EXPECT_TRUE(page.BlockForChoice()->isChecked());
                EXPECT_EQ(page.MinutesField()->text(), "30");
                QTreeWidget* list = page.WatchList();
                ASSERT_EQ(list->topLevelItemCount(), 2);
                EXPECT_EQ(list->topLevelItem(0)->text(0), "192.0.2.1");
                // The second column counts the failures, and the third column is the time given to
                // RegisterLoginResult, formatted by BlockTimeText.
                EXPECT_EQ(list->topLevelItem(0)->text(1), "2");
                EXPECT_EQ(list->topLevelItem(0)->text(2), BlockTimeText(now));
                list->topLevelItem(0)->setSelected(true);
                // Delete drops the tracker's record at once, not on OK, which is why Cancel still
                // leaves one record.
                page.DeleteButton()->click();
                EXPECT_EQ(list->topLevelItemCount(), 1);
                // The tracker's records are read under the tracker's own lock.
                std::lock_guard<std::recursive_mutex> guard(tracker.LoginFailureLock());
                ASSERT_EQ(tracker.GetRecords().size(), 1u);
                EXPECT_EQ(tracker.GetRecords()[0].Address.GetText(), "192.0.2.2");
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    m_window->OnConfigureIpAccess();
    // The record that is left is removed so that later tests start with an empty watch list.
    tracker.RemoveRecord(CIPAddress("192.0.2.2"));
    tracker.SetAllowAutoBlocking(0);
}

TEST(IpManagerText, DateAndTimeInTheLocalZone) {
    struct tm noon {};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 2;  // March
    noon.tm_mday = 4;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    // A tm_isdst of -1 lets mktime decide on daylight saving, so the text comes out in the local
    // zone whatever that zone is.
    const int64_t started = static_cast<int64_t>(std::mktime(&noon));
    // A block of 30 minutes from 12:00:00 lasts until 12:30:00.
    EXPECT_EQ(BlockTimeText(started + 30 * 60), "03/04/2026  12:30:00");
    noon.tm_hour = 9;
    noon.tm_min = 5;
    noon.tm_sec = 7;
    // mktime normalises the struct and may write tm_isdst, so it is reset before the struct is
    // used again.
    noon.tm_isdst = -1;
    EXPECT_EQ(BlockTimeText(std::mktime(&noon)), "03/04/2026   9:05:07") << "the hour is padded with a space";
}

TEST_F(IpManagerTest, AnEntryThatRunsOutShowsWhenInTheUntilColumn) {
    struct tm noon {};
    noon.tm_year = 2030 - 1900;
    noon.tm_mon = 0;
    noon.tm_mday = 2;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    BlockListEntry timed(CIPAddress("198.51.100.4"), CIPAddress(), 0);
    timed.BlockedSince = std::mktime(&noon);
    // An entry blocked from noon for 30 shows noon plus 30 minutes in the Until column.
    timed.BlockFor = 30;
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // Added directly under the lock, without the dialog, so only the display is tested.
        CIPBlockList::GetInstance().AddEntry(timed);
    }
    Answer({[&](COptionsDlg& open) {
                QTreeWidget* list = GeneralPage(open).AddressList();
                ASSERT_EQ(list->topLevelItemCount(), 1);
                EXPECT_EQ(list->topLevelItem(0)->text(2), "01/02/2030  12:30:00");
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    m_window->OnConfigureIpAccess();
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    // Cleared so that the next tests start with an empty list.
    CIPBlockList::GetInstance().Clear();
}

// Both pages as the operator sees them, written to the build folder; run
// under Xvfb too by the test "console.manager_screenshots_xvfb".
TEST_F(IpManagerTest, ManagerScreenshotsOfTheIpManagerPages) {
    {
        std::lock_guard<std::recursive_mutex> guard(BlockListLock());
        // A single address and a range, so the list shows both kinds of entry in the screenshot.
        CIPBlockList::GetInstance().AddAddress(CIPAddress("203.0.113.9"), CIPAddress(), 0);
        CIPBlockList::GetInstance().AddAddress(CIPAddress("10.1.0.1"), CIPAddress("10.1.0.254"), 1);
    }
    CLoginFailureTracker& tracker = CLoginFailureTracker::GetInstance();
    tracker.SetAllowAutoBlocking(1);
    tracker.SetFailedAttempLimit(10);
    tracker.SetTimeBeforeReset(60);
    tracker.SetBlockTime(30);
    // One failure, with no time given, fills the watch list.
    tracker.RegisterLoginResult(CIPAddress("192.0.2.77"), false);
    Answer({[&](COptionsDlg& open) {
                open.resize(1024, 600);
                // The minimum size hints must fit the size of the screenshots.
                EXPECT_LE(open.minimumSizeHint().width(), 1024);
                EXPECT_LE(open.minimumSizeHint().height(), 600);
                Screenshot(open, "ip-manager-general");
                open.ShowPage(1);
                Screenshot(open, "ip-manager-auto-blocking");
            },
            [](COptionsDlg& open) { open.CancelButton()->click(); }});
    m_window->OnConfigureIpAccess();
    // The failure, auto-blocking and list entries are undone for the tests that follow.
    tracker.RemoveRecord(CIPAddress("192.0.2.77"));
    tracker.SetAllowAutoBlocking(0);
    std::lock_guard<std::recursive_mutex> guard(BlockListLock());
    CIPBlockList::GetInstance().Clear();
}

}  // namespace
