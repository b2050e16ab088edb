/*
 * Runs a set of CEmbeddedDlg pages in one modal dialog, either as an options box with a column of
 * icons or as a wizard, and lets one page run alone in a plain OK/Cancel dialog. COptionsDlg keeps
 * its pages in m_pages, each wrapped in a scroll area on a stacked widget, with an icon row for
 * each; ShowPage keeps the stack, the icon row, the title and the wizard buttons in step. Every
 * button command and Escape go through Guarded, which turns an exception into a cancel of all
 * pages and keeps it so that DoModal can rethrow it after exec returns.
 */
#include "console/OptionsDlg.h"

#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Set for the span of one DoModal and cleared by it or by the destructor, so that a second DoModal
// raises the open dialog instead of nesting.
COptionsDlg* g_current = nullptr;

}  // namespace

// The page is borrowed: it is reparented into a dialog on the stack for the run and handed back to
// its old parent afterwards. OK closes the dialog only when the page's OnOK answers true.
bool CEmbeddedDlg::DoModal(QWidget* parent, const QString& title) {
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&dialog);
    QWidget* oldParent = parentWidget();
    setParent(&dialog);
    layout->addWidget(this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, [this, &dialog] {
        if (OnOK()) dialog.accept();
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Shares the flag with COptionsDlg::DoModal, so OnInitDialog runs once whichever way the page
    // is first shown.
    if (!m_initialised) {
        m_initialised = true;
        OnInitDialog();
    }
    show();
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // Cancel, Escape and the close box all end here.
    if (!accepted) OnCancel();
    layout->removeWidget(this);
    // This must happen before the stack dialog is destroyed on return; the page is still its child
    // until then and would be deleted with it.
    setParent(oldParent);
    return accepted;
}

COptionsDlg::COptionsDlg(QWidget* parent, bool wizard) : QDialog(parent), m_wizard(wizard) {
    setWindowTitle("Options");
    m_icons = new QListWidget;
    m_icons->setViewMode(QListView::IconMode);
    m_icons->setFlow(QListView::TopToBottom);
    m_icons->setMovement(QListView::Static);
    m_icons->setWrapping(false);
    m_icons->setIconSize(QSize(32, 32));
    m_icons->setSpacing(4);
    // One cell per page, so that the icons stand in one column whatever
    // their names' lengths.
    m_icons->setGridSize(QSize(100, 58));
    m_icons->setSelectionMode(QAbstractItemView::SingleSelection);
    m_icons->setFixedWidth(110);
    m_stack = new QStackedWidget;

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    // Each command runs under Guarded, so an exception from a page ends the dialog instead of
    // leaving the slot. Auto-default is off so that Enter reaches only the button made default
    // below.
    auto make = [this, buttons](const QString& text, void (COptionsDlg::*command)()) {
        auto* button = new QPushButton(text);
        button->setAutoDefault(false);
        button->setMinimumWidth(75);
        buttons->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, command] { Guarded([this, command] { (this->*command)(); }); });
        return button;
    };
    if (m_wizard) {
        m_back = make("< &Back", &COptionsDlg::OnBack);
        m_next = make("&Next >", &COptionsDlg::OnNext);
        m_next->setDefault(true);
    } else {
        m_ok = make("OK", &COptionsDlg::OnOK);
        m_ok->setDefault(true);
    }
    m_cancel = make("Cancel", &COptionsDlg::OnCancel);

    auto* right = new QVBoxLayout;
    right->addWidget(m_stack, 1);
    right->addLayout(buttons);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_icons);
    layout->addLayout(right, 1);
    // In a wizard the pages are walked in order; the icons only show where
    // one is.
    if (m_wizard) m_icons->setEnabled(false);
    connect(m_icons, &QListWidget::currentRowChanged, this, [this](int row) {
        // ShowPage blocks this signal while it moves the row, and the check against m_current
        // skips reselecting the shown page; a row of -1 comes from an empty list.
        if (row >= 0 && row != m_current) Guarded([this, row] { ShowPage(row); });
    });
}

COptionsDlg::~COptionsDlg() {
    if (g_current == this) g_current = nullptr;
    // The pages belong to the opener: they leave the dialog before it goes.
    for (CPage& page : m_pages) {
        page.frame->takeWidget();
        page.page->setParent(nullptr);
    }
}

COptionsDlg* COptionsDlg::Current() { return g_current; }

CEmbeddedDlg* COptionsDlg::Page(int index) const {
    if (index < 0 || index >= PageCount()) return nullptr;
    return m_pages[static_cast<size_t>(index)].page;
}

// A page's index is its position in m_pages, in the stack and in the icon list, because all three
// grow together; call order sets page order. The page is added even when the icon is null.
bool COptionsDlg::AddPage(const QString& name, const QIcon& icon, CEmbeddedDlg* page) {
    auto* frame = new QScrollArea;
    frame->setWidgetResizable(true);
    frame->setFrameShape(QFrame::NoFrame);
    frame->setWidget(page);
    m_stack->addWidget(frame);
    m_pages.push_back(CPage{name, page, frame});
    auto* item = new QListWidgetItem(icon, name);
    item->setTextAlignment(Qt::AlignHCenter);
    item->setSizeHint(m_icons->gridSize());
    m_icons->addItem(item);
    return !icon.isNull();
}

// Only the latest exception is kept. CancelPages runs each page's OnCancel, and done(0) ends exec
// as rejected.
template <typename F>
void COptionsDlg::Guarded(F&& command) {
    try {
        command();
    } catch (...) {
        m_failure = std::current_exception();
        CancelPages();
        done(0);
    }
}

int COptionsDlg::DoModal() {
    if (g_current) {
        g_current->raise();
        g_current->activateWindow();
        return 0;
    }
    g_current = this;
    m_failure = nullptr;
    m_closing = false;
    int result = 0;
    // Page initialisation and sizing run before exec; if they throw, exec is skipped, g_current is
    // cleared and the exception is rethrown.
    Guarded([this] {
        QSize largest(0, 0);
        for (CPage& page : m_pages) {
            if (!page.page->Initialised()) {
                page.page->SetInitialised();
                page.page->OnInitDialog();
            }
            largest = largest.expandedTo(page.page->sizeHint());
        }
        // As large as the largest page, but never beyond the screen: the
        // pages scroll on a small one.
        QSize wanted = largest + QSize(m_icons->width() + 40, 70);
        if (const QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen())
            wanted = wanted.boundedTo(screen->availableGeometry().size() - QSize(20, 40));
        resize(wanted.expandedTo(QSize(420, 300)));
        if (!m_pages.empty()) ShowPage(0);
    });
    if (!m_failure) result = exec() == QDialog::Accepted ? 1 : 0;
    g_current = nullptr;
    if (m_failure) std::rethrow_exception(m_failure);
    return result;
}

void COptionsDlg::ShowPage(int index) {
    // An index out of range is ignored, which also covers a dialog with no pages.
    if (index < 0 || index >= PageCount()) return;
    m_current = index;
    const CPage& page = m_pages[static_cast<size_t>(index)];
    setWindowTitle(m_title + " - " + page.name);
    m_stack->setCurrentIndex(index);
    {
        // Without the blocker, moving the row would fire currentRowChanged and call ShowPage
        // again.
        const QSignalBlocker quiet(m_icons);
        m_icons->setCurrentRow(index);
    }
    if (m_wizard) {
        // On the last page Next reads "&Finish", and OnNext then runs OnOK.
        m_next->setText(index == PageCount() - 1 ? "&Finish" : "&Next >");
        m_back->setEnabled(index > 0);
    }
    page.page->OnShowPage();
    OkButton()->setFocus();
}

void COptionsDlg::OnOK() {
    if (!CanFinish()) return;
    // Pages are asked in order and the loop stops at the first that refuses; pages before it have
    // already written their values into the working copies.
    for (int i = 0; i < PageCount(); ++i) {
        if (!m_pages[static_cast<size_t>(i)].page->OnOK()) {
            // The page has said why; it stays in view.
            if (m_current != i && !m_wizard) ShowPage(i);
            return;
        }
    }
    // Marks the run closed, so that a later CancelPages does not call OnCancel on pages that have
    // applied their values.
    m_closing = true;
    accept();
}

void COptionsDlg::OnNext() {
    if (!CanGoNext()) return;
    if (m_current + 1 < PageCount()) {
        ShowPage(m_current + 1);
    } else {
        OnOK();
    }
}

void COptionsDlg::OnBack() {
    if (!CanGoBack() || m_current <= 0) return;
    ShowPage(m_current - 1);
}

void COptionsDlg::CancelPages() {
    // Runs OnCancel on the pages at most once per run, whether reached from Cancel, Escape or a
    // caught exception.
    if (m_closing) return;
    m_closing = true;
    for (CPage& page : m_pages) page.page->OnCancel();
}

void COptionsDlg::OnCancel() {
    if (!CanCancel()) return;
    CancelPages();
    QDialog::reject();
}

// Escape and the close box cancel as the Cancel button does.
void COptionsDlg::reject() {
    Guarded([this] { OnCancel(); });
}
