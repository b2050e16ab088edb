#include "console/ConsolePrompts.h"

#include <QFileDialog>

namespace {

CPromptHandler& Handler() {
    static CPromptHandler handler;
    return handler;
}

}  // namespace

void SetPromptHandler(CPromptHandler handler) { Handler() = std::move(handler); }

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text, QMessageBox::StandardButtons buttons) {
    if (Handler().message) return Handler().message(CMessagePrompt{icon, title, text, buttons});
    QMessageBox box(icon, title, text, buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QString AskForFile(QWidget* parent, const CFilePrompt& prompt) {
    if (Handler().file) return Handler().file(prompt);
    if (prompt.kind == CFilePrompt::kFolder)
        return QFileDialog::getExistingDirectory(parent, prompt.caption, prompt.path);
    QString selected = prompt.selectedFilter;
    if (prompt.kind == CFilePrompt::kSave)
        return QFileDialog::getSaveFileName(parent, prompt.caption, prompt.path, prompt.filters, &selected);
    return QFileDialog::getOpenFileName(parent, prompt.caption, prompt.path, prompt.filters, &selected);
}
