// Every message box and file choice the console puts to the operator goes
// through here, so that a test can answer them in place of a person (a test
// installs a handler; without one the real dialogs are shown).
//
// Threads: the GUI thread only.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

struct CMessagePrompt {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

struct CFilePrompt {
    // kFolder chooses a folder of the file system (filters unused).
    enum Kind { kOpen, kSave, kFolder };
    Kind kind = kOpen;
    QString caption;
    // Folder or proposed file.
    QString path;
    // Filters as the file dialog takes them ("Profile File (*.pro);;All (*.*)").
    QString filters;
    QString selectedFilter;
};

// What a test answers in place of the operator.
struct CPromptHandler {
    // The button pressed.
    std::function<QMessageBox::StandardButton(const CMessagePrompt&)> message;
    // The file chosen; empty when the choice is cancelled.
    std::function<QString(const CFilePrompt&)> file;
};

// Installs (or, with an empty handler, removes) the handler that answers
// in place of the operator.
void SetPromptHandler(CPromptHandler handler);

// A message box; answers the button pressed (Escape and the close box answer
// the box's cancel or no button, or Ok for a box without one).
QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                        const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok);

// A file choice; empty when cancelled.
QString AskForFile(QWidget* parent, const CFilePrompt& prompt);
