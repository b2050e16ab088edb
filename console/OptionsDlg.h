// The page dialog the console's editors share: a column of large icons on
// the left, one per page, the selected page on the right, and OK/Cancel - or,
// as a wizard, "< Back", "Next >"/"Finish" and "Cancel".
//
// Each page (a CEmbeddedDlg) edits working copies that its opener made; the
// page reads them into its controls in OnInitDialog and writes them back in
// OnOK. OK asks every page in page order; a page that rejects its values
// says why in a message box and the dialog stays open on that page. Only one
// page dialog is open at a time.
//
// Threads: the GUI thread only.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <exception>
#include <vector>

class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedWidget;

class CEmbeddedDlg : public QWidget {
public:
    explicit CEmbeddedDlg(QWidget* parent = nullptr) : QWidget(parent) {}
    ~CEmbeddedDlg() override = default;

    // Reads the working values into the controls; runs once, before the page
    // is first shown.
    virtual void OnInitDialog() {}
    // Applies the controls to the working copies and answers true; or shows
    // a message, applies nothing and answers false (the dialog stays open).
    virtual bool OnOK() { return true; }
    // The dialog is closing without applying.
    virtual void OnCancel() {}
    // Each time the dialog shows this page.
    virtual void OnShowPage() {}

    // Runs the page on its own as a modal dialog with OK and Cancel; answers
    // true when it was closed with OK and its OnOK accepted.
    bool DoModal(QWidget* parent, const QString& title);

    bool Initialised() const { return m_initialised; }
    void SetInitialised() { m_initialised = true; }

private:
    bool m_initialised = false;
};

class COptionsDlg : public QDialog {
public:
    COptionsDlg(QWidget* parent, bool wizard = false);
    ~COptionsDlg() override;

    // Adds a page (not owned: the opener owns its pages and must keep them
    // alive while the dialog runs). Answers whether the icon could be used.
    bool AddPage(const QString& name, const QIcon& icon, CEmbeddedDlg* page);
    void SetTitle(const QString& title) { m_title = title; }
    // Runs the dialog: 1 when closed with OK (or Finish), 0 otherwise. An
    // exception raised by a page cancels the dialog and is passed on here.
    // Answers 0 at once when another page dialog is open.
    int DoModal();
    void ShowPage(int index);

    // Asked before OK (or Finish), Cancel, Next and Back.
    virtual bool CanFinish() { return true; }
    virtual bool CanCancel() { return true; }
    virtual bool CanGoNext() { return true; }
    virtual bool CanGoBack() { return true; }

    // The page dialog that is open now, if any (for tests, which answer it).
    static COptionsDlg* Current();

    bool IsWizard() const { return m_wizard; }
    int CurrentPage() const { return m_current; }
    int PageCount() const { return static_cast<int>(m_pages.size()); }
    CEmbeddedDlg* Page(int index) const;
    // OK (or Next/Finish in a wizard), Cancel and Back (null outside a wizard).
    QPushButton* OkButton() const { return m_wizard ? m_next : m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* BackButton() const { return m_back; }
    QListWidget* IconList() const { return m_icons; }

    // The commands behind the buttons.
    void OnOK();
    void OnCancel();
    void OnNext();
    void OnBack();

    // Escape and the close box: as Cancel.
    void reject() override;

private:
    struct CPage {
        QString name;
        CEmbeddedDlg* page;
        QScrollArea* frame;
    };
    // Runs a command; an exception cancels the dialog and is kept for DoModal.
    template <typename F>
    void Guarded(F&& command);
    void CancelPages();

    bool m_wizard;
    QString m_title;
    std::vector<CPage> m_pages;
    int m_current = -1;
    QListWidget* m_icons = nullptr;
    QStackedWidget* m_stack = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_next = nullptr;
    std::exception_ptr m_failure;
    bool m_closing = false;
};
