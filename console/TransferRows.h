// The "Transfers" list of the console's main window: one row per running
// transfer with its size, speed, progress bar and time remaining, a rate
// meter per row, and the controller's two meters that add all downloads and
// all uploads up for the status bar and the tray.
//
// Threads: the GUI thread only (the meters, the controller's meters and its
// rates included); the messages arrive there after the controller handled
// them.
#pragma once

#include <QIcon>
#include <QStyledItemDelegate>
#include <cstdint>
#include <map>
#include <memory>

#include "core/XProgress.h"

class CComMsg;
class CNewTransferMsg;
class CServer;
class CUpdateProgressMsg;
class QTreeWidget;
class QTreeWidgetItem;

// Draws the style's progress bar in a cell that carries a bar value
// (CTransferRows::kBarRole); other cells as usual.
class CProgressBarDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class CTransferRows {
public:
    enum Column {
        kIdColumn = 0, kUserColumn, kTypeColumn, kSizeColumn, kSpeedColumn, kProgressColumn, kRemainingColumn,
        kFileColumn
    };
    // The "Progress" cell of a download keeps its bar's value (0-100) under
    // this role; an upload's has none and reads "N/A".
    static constexpr int kBarRole = Qt::UserRole + 1;
    // Timer ticks a controller meter may stand still before it is reset.
    static constexpr int kIdleTicks = 5;

    // `list` is the window's transfers list (not owned); the meters made for
    // new rows take their time from `tick` (the monotonic clock when empty).
    explicit CTransferRows(QTreeWidget* list, CXProgress::TickSource tick = {});
    ~CTransferRows();
    CTransferRows(const CTransferRows&) = delete;
    CTransferRows& operator=(const CTransferRows&) = delete;

    // A new row and meter; a second start on the same connection replaces
    // the first.
    void NewTransfer(const CNewTransferMsg& message);
    // Moves the row, its meter and the controller's meter of its direction;
    // a connection without a row is left alone.
    void UpdateProgress(const CUpdateProgressMsg& message, CServer& controller);
    // Removes the connection's row and forgets its meter (the transfer
    // ended, or the connection did); nothing when it has none.
    void EndTransfer(int32_t connectionId);
    // The timer's idle rule: a controller meter that has stood still on
    // kIdleTicks ticks is reset and its rate shown as 0. A move in between
    // does not start the count again.
    void IdleCheck(CServer& controller);

    QTreeWidgetItem* FindRow(int32_t connectionId) const;
    // The row's meter; null when the connection has none.
    const CXProgress* Meter(int32_t connectionId) const;
    size_t MeterCount() const { return m_meters.size(); }

    // The icon of a connection or transfer row: plain, or padlocked when the
    // connection is protected by TLS.
    static QIcon ConnectionIcon(bool secure);

private:
    struct CIdleWatch {
        uint64_t remembered = 0;
        int count = 0;
    };
    // One tick of the idle rule for one meter: true when it was reset.
    static bool StoodStill(CIdleWatch& watch, CXProgress& meter);

    QTreeWidget* m_list;
    CXProgress::TickSource m_tick;
    std::map<int32_t, std::unique_ptr<CXProgress>> m_meters;
    CIdleWatch m_downloadWatch;
    CIdleWatch m_uploadWatch;
};
