/*
 * Keeps the transfers list and one rate meter per connection in step with the server's transfer
 * messages, and feeds each byte delta into the controller's download or upload meter. NewTransfer
 * creates the row and the meter, UpdateProgress moves both, and EndTransfer drops both. On each
 * timer tick IdleCheck resets a controller meter that has stood still. Rows are found by the
 * connection id stored under Qt::UserRole in the id column. Uploads are kept apart by the flag
 * stored under UserRole in the type column.
 */
#include "console/TransferRows.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTreeWidget>
#include <algorithm>
#include <utility>

#include "console/MainWindow.h"
#include "core/ComMsg.h"
#include "core/Server.h"

namespace {

// Whole kilobytes, rounded down.
QString Kilobytes(uint64_t bytes) { return QString::number(bytes / 1024) + " KB"; }

}  // namespace

void CProgressBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const QVariant bar = index.data(CTransferRows::kBarRole);
    // Only download progress cells carry the bar role, so upload cells and every other column
    // paint their text the ordinary way.
    if (!bar.isValid()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    // The cell's own background (selection, alternate rows) first, then the
    // bar inside it.
    QStyleOptionViewItem cell(option);
    initStyleOption(&cell, index);
    // The text is cleared so that the plain cell does not draw its own text under the bar, which
    // shows the percentage itself.
    cell.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

    QStyleOptionProgressBar progress;
    progress.initFrom(widget);
    progress.state = option.state | QStyle::State_Horizontal;
    // The bar is inset two pixels on each side so that the selection background stays visible
    // around it.
    progress.rect = option.rect.adjusted(2, 2, -2, -2);
    progress.minimum = 0;
    progress.maximum = 100;
    // Clamped so that a stored value outside 0-100 still draws a full or empty bar.
    progress.progress = std::clamp(bar.toInt(), 0, 100);
    progress.text = QString::number(progress.progress) + "%";
    progress.textVisible = true;
    progress.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &progress, painter, widget);
}

CTransferRows::CTransferRows(QTreeWidget* list, CXProgress::TickSource tick) : m_list(list), m_tick(std::move(tick)) {
    m_list->setItemDelegateForColumn(kProgressColumn, new CProgressBarDelegate(m_list));
}

CTransferRows::~CTransferRows() = default;

QIcon CTransferRows::ConnectionIcon(bool secure) {
    return QIcon(secure ? ":/console/icons/connection-secure.svg" : ":/console/icons/connection-plain.svg");
}

QTreeWidgetItem* CTransferRows::FindRow(int32_t connectionId) const {
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        if (row->data(kIdColumn, Qt::UserRole).toInt() == connectionId) return row;
    }
    return nullptr;
}

const CXProgress* CTransferRows::Meter(int32_t connectionId) const {
    const auto it = m_meters.find(connectionId);
    return it == m_meters.end() ? nullptr : it->second.get();
}

void CTransferRows::NewTransfer(const CNewTransferMsg& message) {
    const int32_t id = message.GetConnectionId();
    auto meter = std::make_unique<CXProgress>(m_tick);
    // The meter starts at the resume offset, so a download resumed at 40 KB of 100 KB shows 40%
    // before any update.
    meter->Reset(message.startOffset, message.fileSize);
    // Assigning over an existing entry destroys the meter of an earlier transfer on the same
    // connection.
    m_meters[id] = std::move(meter);
    // A connection runs one transfer at a time: a row it left behind goes.
    delete FindRow(id);

    const bool upload = message.direction == CNewTransferMsg::kUpload;
    auto* row = new QTreeWidgetItem;
    row->setText(kIdColumn, QString::number(id));
    // A nonzero flag marks the connection as secure and selects the padlocked icon.
    row->setIcon(kIdColumn, ConnectionIcon(message.flag != 0));
    row->setData(kIdColumn, Qt::UserRole, id);
    row->setText(kUserColumn, QString::fromStdString(message.userName));
    row->setText(kTypeColumn, upload ? "Upload" : "Download");
    row->setData(kTypeColumn, Qt::UserRole, upload);
    row->setText(kFileColumn, QString::fromStdString(message.filePath));
    row->setToolTip(kFileColumn, row->text(kFileColumn));
    if (upload) {
        row->setText(kProgressColumn, "N/A");
        row->setText(kRemainingColumn, "N/A");
    } else {
        row->setText(kSizeColumn, Kilobytes(message.fileSize));
        // Only downloads get the bar role; an upload's size cell stays empty until its first
        // update.
        row->setData(kProgressColumn, kBarRole, 0);
    }
    m_list->addTopLevelItem(row);
}

void CTransferRows::UpdateProgress(const CUpdateProgressMsg& message, CServer& controller) {
    const int32_t id = message.GetConnectionId();
    QTreeWidgetItem* row = FindRow(id);
    const auto it = m_meters.find(id);
    if (!row || it == m_meters.end()) return;
    CXProgress& meter = *it->second;
    const uint64_t position = message.position;
    // A position behind the meter's adds nothing to the totals.
    const uint64_t delta = position > meter.GetPosition() ? position - meter.GetPosition() : 0;

    if (row->data(kTypeColumn, Qt::UserRole).toBool()) {
        CXProgress& uploads = controller.GetUploadMeter();
        uploads.Add(delta);
        controller.SetUploadRate(uploads.GetSampledRate());
        // Its size is not known: the total is what has arrived so far.
        meter.SetTotal(position);
        meter.Update(position);
        row->setText(kSizeColumn, Kilobytes(position) + " / Unknown");
    } else {
        CXProgress& downloads = controller.GetDownloadMeter();
        downloads.Add(delta);
        controller.SetDownloadRate(downloads.GetSampledRate());
        meter.Update(position);
        const int percent = meter.GetPercent();
        // The bar is written only when the percentage changes, so repeated updates at the same
        // value do not repaint the cell.
        if (row->data(kProgressColumn, kBarRole).toInt() != percent) row->setData(kProgressColumn, kBarRole, percent);
        row->setText(kSizeColumn, Kilobytes(position) + " / " + Kilobytes(meter.GetTotal()));
        row->setText(kRemainingColumn, QString::fromStdString(meter.GetRemainingText()));
    }
    // The speed column shows this transfer's own sampled rate, not the controller's total.
    row->setText(kSpeedColumn, CMainWindow::SpeedText(meter.GetSampledRate()));
}

void CTransferRows::EndTransfer(int32_t id) {
    // Both steps tolerate a connection without a row or meter, which lets the remove-user path
    // call this blindly.
    delete FindRow(id);
    m_meters.erase(id);
}

bool CTransferRows::StoodStill(CIdleWatch& watch, CXProgress& meter) {
    // Any movement only records the new position; the count is cleared only after a reset. With
    // three still ticks, a move, then two still ticks, the fifth still tick resets the meter.
    if (meter.GetPosition() != watch.remembered) {
        watch.remembered = meter.GetPosition();
        return false;
    }
    if (++watch.count < kIdleTicks) return false;
    meter.Reset(0, 0);
    watch.count = 0;
    return true;
}

void CTransferRows::IdleCheck(CServer& controller) {
    if (StoodStill(m_downloadWatch, controller.GetDownloadMeter())) controller.SetDownloadRate(0);
    if (StoodStill(m_uploadWatch, controller.GetUploadMeter())) controller.SetUploadRate(0);
}

// ---------------------------------------------------------------------------
// The main window's part: the transfer messages, the timer tick and the
// connections rows' icons.

bool CMainWindow::HandleTransferMessage(const CComMsg& message) {
    // The casts rely on each message's kind matching its class. True means the message is fully
    // handled here; false leaves it to the window's other handlers.
    switch (message.GetKind()) {
        case CNewTransferMsg::kKind:
            m_transferRows->NewTransfer(static_cast<const CNewTransferMsg&>(message));
            return true;
        case CUpdateProgressMsg::kKind:
            m_transferRows->UpdateProgress(static_cast<const CUpdateProgressMsg&>(message), GetServer());
            return true;
        case CEndTransferMsg::kKind:
            m_transferRows->EndTransfer(message.GetConnectionId());
            return true;
        case CRemoveUserMsg::kKind:
            // A download that failed on the kernel path says nothing more: a
            // row its connection left behind goes with the connection.
            m_transferRows->EndTransfer(message.GetConnectionId());
            return false;  // the connections row is the window's
        case CTimerMsg::kKind:
            RefreshStatus();
            // The status is refreshed before the idle check, so a rate reset to 0 appears on the
            // following tick.
            m_transferRows->IdleCheck(GetServer());
            return true;
        case CConnectionChangeMsg::kKind:
            // Only the connections row gets the new icon; a running transfer's row keeps the icon
            // chosen when it was created.
            if (QTreeWidgetItem* row = FindConnectionRow(message.GetConnectionId()))
                row->setIcon(kIdColumn,
                             CTransferRows::ConnectionIcon(static_cast<const CConnectionChangeMsg&>(message).secure != 0));
            return true;
        default:
            return false;
    }
}
