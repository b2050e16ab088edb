/*
 * Sends every operator prompt along one of three routes, checked in order: a test's installed
 * handler, a fixed answer that changes nothing once the main loop is quitting, or the real Qt
 * dialog. The message and file handlers are checked separately, so installing only one still shows
 * the other kind of prompt for real.
 */
#include "console/ConsolePrompts.h"

#include <QFileDialog>

#include "console/QtMainLoop.h"

namespace {

// A function-local static, built empty on first use; SetPromptHandler replaces it whole.
CPromptHandler& Handler() {
    static CPromptHandler handler;
    return handler;
}

}  // namespace

void SetPromptHandler(CPromptHandler handler) { Handler() = std::move(handler); }

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
    if (Handler().message) return Handler().message(CMessagePrompt{icon, title, text, buttons});
    // The program is ending: nobody is asked any more, and the answer is the
    // one that changes nothing.
    if (CQtMainLoop::Quitting()) {
        // For example, Yes|No answers No, Ok|Cancel answers Cancel, and a box with only Yes
        // answers NoButton.
        for (const QMessageBox::StandardButton answer : {QMessageBox::Cancel, QMessageBox::No, QMessageBox::Ok})
            if (buttons.testFlag(answer)) return answer;
        return QMessageBox::NoButton;
    }
    QMessageBox box(icon, title, text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString AskForFile(QWidget* parent, const CFilePrompt& prompt) {
    if (Handler().file) return Handler().file(prompt);
    if (CQtMainLoop::Quitting()) return {};
    if (prompt.kind == CFilePrompt::kFolder)
        return QFileDialog::getExistingDirectory(parent, prompt.caption, prompt.path, QFileDialog::ShowDirsOnly);
    // The dialog starts on the prompt's filter; the filter the operator picks ends up in this copy
    // and is not returned.
    QString selected = prompt.selectedFilter;
    if (prompt.kind == CFilePrompt::kSave)
        return QFileDialog::getSaveFileName(parent, prompt.caption, prompt.path, prompt.filters, &selected);
    return QFileDialog::getOpenFileName(parent, prompt.caption, prompt.path, prompt.filters, &selected);
}
