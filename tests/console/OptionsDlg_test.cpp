// The page dialog the console's editors share: OK asks every page in order
// and a page that rejects keeps the dialog open, Cancel applies nothing, the
// wizard walks its pages, one dialog at a time, and a page's exception
// reaches the opener. The dialogs run modally; each test answers them from a
// timer, as an operator would with the mouse.
#include "console/OptionsDlg.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTimer>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/console/ConsoleTestSupport.h"

namespace {

using namespace consoletest;

// Records each callback under the page's name in a shared journal, so tests can compare the order
// of calls across pages. m_accepts sets OnOK's answer and may be changed while the dialog is open.
struct CRecordingPage : CEmbeddedDlg {
    CRecordingPage(std::vector<std::string>& journal, std::string name, bool accepts = true)
        : m_journal(journal), m_name(std::move(name)), m_accepts(accepts) {}
    void OnInitDialog() override { m_journal.push_back(m_name + " init"); }
    bool OnOK() override {
        m_journal.push_back(m_name + (m_accepts ? " ok" : " rejects"));
        return m_accepts;
    }
    void OnCancel() override { m_journal.push_back(m_name + " cancel"); }
    void OnShowPage() override { m_journal.push_back(m_name + " shown"); }
    // A reference: the journal must outlive the page.
    std::vector<std::string>& m_journal;
    std::string m_name;
    bool m_accepts;
};

TEST(OptionsDlg, OkAsksEveryPageInOrderAndARejectingPageKeepsTheDialogOpen) {
    std::vector<std::string> journal;
    CRecordingPage first(journal, "a"), second(journal, "b", false);
    COptionsDlg dialog(nullptr);
    dialog.SetTitle("Server Manager");
    dialog.AddPage("General", QIcon(), &first);
    dialog.AddPage("Logging", QIcon(), &second);
    // Answer runs each handler in turn against the open dialog; the second runs only because the
    // first OK was refused.
    Answer({[](COptionsDlg& open) {
                EXPECT_EQ(open.windowTitle(), "Server Manager - General");
                open.OkButton()->click();
            },
            [&second](COptionsDlg& open) {
                // The rejecting page is in view, the dialog still open.
                EXPECT_EQ(open.CurrentPage(), 1);
                EXPECT_EQ(open.windowTitle(), "Server Manager - Logging");
                second.m_accepts = true;
                open.OkButton()->click();
            }});
    // DoModal gives 1 when the dialog is accepted and 0 when it is cancelled.
    EXPECT_EQ(dialog.DoModal(), 1);
    // Every page is initialised but only the first is shown. On the second OK, every page is asked
    // again from the first one, which is why "a ok" appears twice.
    const std::vector<std::string> expected = {"a init", "b init", "a shown", "a ok", "b rejects", "b shown",
                                               "a ok",   "b ok"};
    EXPECT_EQ(journal, expected);
}

TEST(OptionsDlg, CancelAppliesNothingAndEscapeCancelsToo) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "escape" : "cancel button");
        std::vector<std::string> journal;
        CRecordingPage first(journal, "a");
        COptionsDlg dialog(nullptr);
        dialog.AddPage("General", QIcon(), &first);
        Answer({[escape](COptionsDlg& open) {
            if (escape) {
                // QDialog::reject is what Escape triggers, so both paths are checked to end the
                // same way.
                open.reject();
            } else {
                open.CancelButton()->click();
            }
        }});
        EXPECT_EQ(dialog.DoModal(), 0);
        // Cancel tells each page, and no page's OnOK is called.
        const std::vector<std::string> expected = {"a init", "a shown", "a cancel"};
        EXPECT_EQ(journal, expected);
    }
}

TEST(OptionsDlg, WizardWalksItsPagesAndFinishesOnTheLast) {
    std::vector<std::string> journal;
    CRecordingPage first(journal, "a"), second(journal, "b");
    // The true argument makes this a wizard: OK reads "Next" until the last page, and the pages
    // are asked only at Finish.
    COptionsDlg dialog(nullptr, true);
    dialog.SetTitle("Getting Started Wizard");
    dialog.AddPage("User Creation", QIcon(), &first);
    dialog.AddPage("Security", QIcon(), &second);
    Answer({[](COptionsDlg& open) {
                EXPECT_FALSE(open.BackButton()->isEnabled());
                EXPECT_EQ(open.OkButton()->text(), "&Next >");
                open.OkButton()->click();
            },
            [](COptionsDlg& open) {
                EXPECT_TRUE(open.BackButton()->isEnabled());
                EXPECT_EQ(open.OkButton()->text(), "&Finish");
                open.BackButton()->click();
            },
            [](COptionsDlg& open) {
                EXPECT_EQ(open.CurrentPage(), 0);
                open.OkButton()->click();
            },
            [](COptionsDlg& open) { open.OkButton()->click(); }});
    EXPECT_EQ(dialog.DoModal(), 1);
    // Next and Back only show pages; the pages are asked in order, on Finish alone.
    const std::vector<std::string> expected = {"a init", "b init", "a shown", "b shown", "a shown",
                                               "b shown", "a ok",   "b ok"};
    EXPECT_EQ(journal, expected);
}

TEST(OptionsDlg, OnlyOneDialogAtATimeAndAPageExceptionReachesTheOpener) {
    std::vector<std::string> journal;
    struct CThrowingPage : CRecordingPage {
        using CRecordingPage::CRecordingPage;
        // Throws where a page would answer, to check that the exception passes out through
        // DoModal.
        bool OnOK() override { throw std::runtime_error("page failed"); }
    } page(journal, "a");
    COptionsDlg dialog(nullptr);
    dialog.AddPage("General", QIcon(), &page);
    int second = -1;
    Answer({[&second](COptionsDlg& open) {
        std::vector<std::string> otherJournal;
        CRecordingPage other(otherJournal, "x");
        COptionsDlg another(nullptr);
        another.AddPage("Other", QIcon(), &other);
        // While one dialog is open, another returns 0 at once without calling any of its pages.
        second = another.DoModal();
        EXPECT_TRUE(otherJournal.empty());
        open.OkButton()->click();
    }});
    // The page's exception leaves DoModal, and the open-dialog record is cleared so that a later
    // dialog can open.
    EXPECT_THROW(dialog.DoModal(), std::runtime_error);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(COptionsDlg::Current(), nullptr);
    // The failing dialog was cancelled: its pages heard so.
    EXPECT_EQ(journal.back(), "a cancel");
}

}  // namespace
