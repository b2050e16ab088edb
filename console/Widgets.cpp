/*
 * Builds widgets with no parent, which the caller owns until a layout takes them: a label bound to
 * its control, and a flat list.
 */
#include "console/Widgets.h"

#include <QLabel>
#include <QTreeWidget>

QLabel* Buddy(const QString& text, QWidget* control) {
    auto* label = new QLabel(text);
    label->setBuddy(control);
    return label;
}

QTreeWidget* MakeRowList(const QStringList& headers) {
    auto* list = new QTreeWidget;
    list->setHeaderLabels(headers);
    // No expand lines or indent, since rows have no children.
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    return list;
}
