// Small widget makers the console's pages share, so that a label, a list or
// a field looks and behaves the same on every page.
#pragma once

#include <QString>
#include <QStringList>

class QLabel;
class QTreeWidget;
class QWidget;

// A label for `control`; its mnemonic (if any) moves the focus there.
QLabel* Buddy(const QString& text, QWidget* control);

// A flat list of rows under `headers` (no tree lines, rows of one height);
// the page sets how it is selected and edited.
QTreeWidget* MakeRowList(const QStringList& headers);
