/*
 * Shows the right-hand status pane: a table of interfaces (enable tick, id, address) and, below
 * it, a caption and a five-row property table for the one interface on display. CMainWindow turns
 * server messages into calls to AddInterface, RemoveInterface, SetInterfaceChecked and
 * RefreshInterface, while the operator's ticks travel the other way into StartInterface,
 * StopInterface and SetAllowLogin. The m_filling flag, set by the CFilling guard, marks changes
 * the pane makes itself, so the itemChanged and selection handlers ignore them. m_displayed holds
 * the id shown in the property table, -1 for none.
 */
#include "console/StatusDlg.h"

#include <QDockWidget>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>
#include <string>

#include "console/MainWindow.h"
#include "console/SystemInformation.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/Server.h"
#include "core/SystemInfo.h"
#include "host/ServiceHost.h"
#include "platform/Log.h"

namespace {

// Column 0 of an interface row carries the interface id (Qt::UserRole) and
// the check state the pane last knew, so that a change of the check box can
// be told from other changes of the item.
constexpr int kCheckedRole = Qt::UserRole + 1;

// Read-only, whole-row single selection, no grid row numbers, fixed row heights and no horizontal
// scrolling; the last column takes the spare width.
QTableWidget* MakeTable(const QStringList& columns) {
    auto* table = new QTableWidget(0, columns.size());
    table->setHorizontalHeaderLabels(columns);
    table->verticalHeader()->hide();
    table->setShowGrid(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setWordWrap(false);
    table->horizontalHeader()->setHighlightSections(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows as high as a line of text and a small margin, as in the other lists.
    table->verticalHeader()->setDefaultSectionSize(QFontMetrics(table->font()).height() + 8);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return table;
}

// Enabled and selectable but neither editable nor checkable.
QTableWidgetItem* TextItem(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

// The port the interface listens on: the bound one while it listens (the
// system chooses it for a stored port of 0), otherwise the stored one.
int32_t ShownPort(const CInterfaceMsg& record) {
    // An interface with stored port 0 that listens on 40123 shows 40123; if it is not active, or
    // its id is missing from the listening ports, the stored port is shown.
    if (record.active) {
        for (const CListeningPort& port : GetServer().GetListeningPorts())
            if (port.interfaceId == record.interfaceId) return static_cast<int32_t>(port.port);
    }
    return record.listenPort;
}

}  // namespace

// Restores the previous flag value instead of clearing it, so nested guards (AddInterface reaching
// ShowValues, which makes its own) keep the flag set until the outermost one ends.
class CStatusDlg::CFilling {
public:
    explicit CFilling(CStatusDlg& pane) : m_pane(pane), m_was(pane.m_filling) { pane.m_filling = true; }
    ~CFilling() { m_pane.m_filling = m_was; }
    CFilling(const CFilling&) = delete;
    CFilling& operator=(const CFilling&) = delete;

private:
    CStatusDlg& m_pane;
    bool m_was;
};

CStatusDlg::CStatusDlg(QWidget* parent) : QWidget(parent) {
    setFixedWidth(kWidth);
    m_interfaceList = MakeTable({"Enable", "#", "Interface"});
    m_interfaceList->setAccessibleName("Interfaces");
    m_caption = new QLabel;
    QFont bold = m_caption->font();
    bold.setBold(true);
    m_caption->setFont(bold);
    m_caption->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_propertyList = MakeTable({"Property", "Value"});
    m_propertyList->setAccessibleName("Interface properties");
    m_propertyList->setSelectionMode(QAbstractItemView::NoSelection);
    m_propertyList->setFocusPolicy(Qt::TabFocus);
    m_propertyList->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    const char* const properties[] = {"Current Connections", "Max Connections", "Listen Port", "", "Allow Logins"};
    m_propertyList->setRowCount(5);
    {
        CFilling filling(*this);
        for (int row = 0; row < 5; ++row) {
            m_propertyList->setItem(row, 0, TextItem(properties[row]));
            m_propertyList->setItem(row, 1, TextItem(""));
        }
        QTableWidgetItem* allow = m_propertyList->item(kAllowLoginsRow, 0);
        allow->setCheckState(Qt::Unchecked);
        // Nothing to switch until an interface is on display.
        allow->setFlags(Qt::ItemIsUserCheckable);
    }
    const QFontMetrics metrics(m_propertyList->font());
    m_propertyList->setColumnWidth(0, metrics.horizontalAdvance("Current Connections") + 40);
    // Five rows and the header, no more and no less.
    m_propertyList->setFixedHeight(m_propertyList->horizontalHeader()->sizeHint().height() +
                                   5 * m_propertyList->verticalHeader()->defaultSectionSize() +
                                   2 * m_propertyList->frameWidth());
    SetInterfaceColumnWidths();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(m_interfaceList, 1);
    layout->addWidget(m_caption);
    layout->addWidget(m_propertyList);

    connect(m_interfaceList, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        OnInterfaceItemChanged(item);
    });
    connect(m_interfaceList, &QTableWidget::itemSelectionChanged, this, [this] { OnSelectionChanged(); });
    connect(m_propertyList, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        OnPropertyItemChanged(item);
    });
}

void CStatusDlg::SetInterfaceColumnWidths() {
    // "Enable" and "#" as wide as their header texts and a margin; the
    // address takes the rest.
    const QFontMetrics metrics(m_interfaceList->horizontalHeader()->font());
    m_interfaceList->setColumnWidth(kEnableColumn, metrics.horizontalAdvance("Enable") + 15);
    m_interfaceList->setColumnWidth(kIdColumn, metrics.horizontalAdvance("#") + 15);
}

// Linear search on the id stored under Qt::UserRole in the enable column; -1 when absent.
int CStatusDlg::FindRow(int32_t interfaceId) const {
    for (int row = 0; row < m_interfaceList->rowCount(); ++row) {
        const QTableWidgetItem* item = m_interfaceList->item(row, kEnableColumn);
        if (item && item->data(Qt::UserRole).toInt() == interfaceId) return row;
    }
    return -1;
}

// Serves both new and known interfaces: a known id only has its texts and tick refreshed.
// kCheckedRole is set with the tick so a later itemChanged can tell an operator click from this
// update. The first interface becomes the displayed one; selectRow's selection signal is ignored
// while filling, hence the explicit DisplayInterface.
void CStatusDlg::AddInterface(const CInterfaceMsg& record) {
    CFilling filling(*this);
    int row = FindRow(record.interfaceId);
    if (row < 0) {
        row = m_interfaceList->rowCount();
        m_interfaceList->insertRow(row);
        auto* check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        check->setData(Qt::UserRole, record.interfaceId);
        m_interfaceList->setItem(row, kEnableColumn, check);
        m_interfaceList->setItem(row, kIdColumn, TextItem(""));
        m_interfaceList->setItem(row, kAddressColumn, TextItem(""));
    }
    m_interfaceList->item(row, kIdColumn)->setText(QString::number(record.interfaceId));
    const QString address = QString::fromStdString(record.address.GetText());
    m_interfaceList->item(row, kAddressColumn)->setText(address);
    m_interfaceList->item(row, kAddressColumn)->setToolTip(address);
    QTableWidgetItem* check = m_interfaceList->item(row, kEnableColumn);
    check->setCheckState(record.active ? Qt::Checked : Qt::Unchecked);
    check->setData(kCheckedRole, record.active != 0);
    if (m_displayed == -1) {
        m_interfaceList->selectRow(row);
        DisplayInterface(record.interfaceId);
    } else if (m_displayed == record.interfaceId) {
        ShowValues();
    }
}

void CStatusDlg::RemoveInterface(int32_t interfaceId) {
    CFilling filling(*this);
    const int row = FindRow(interfaceId);
    if (row >= 0) m_interfaceList->removeRow(row);
    // Another interface is not selected in its place; the property table stays empty until the
    // operator picks one.
    if (m_displayed == interfaceId || m_interfaceList->rowCount() == 0) {
        m_displayed = -1;
        ClearValues();
    }
}

void CStatusDlg::SetInterfaceChecked(int32_t interfaceId, bool checked) {
    CFilling filling(*this);
    const int row = FindRow(interfaceId);
    // Unknown ids are ignored, for example a status message arriving after the row was removed.
    if (row < 0) return;
    QTableWidgetItem* check = m_interfaceList->item(row, kEnableColumn);
    check->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    check->setData(kCheckedRole, checked);
}

void CStatusDlg::DisplayInterface(int32_t interfaceId) {
    m_displayed = interfaceId;
    ShowValues();
}

void CStatusDlg::RefreshInterface(int32_t interfaceId) {
    if (interfaceId == m_displayed) ShowValues();
}

// A negative count from the collection leaves the shown value untouched.
void CStatusDlg::ConnectionRemoved(int32_t interfaceId) {
    if (interfaceId != m_displayed) return;
    // The server has counted the connection off already: the collection's
    // count is the one shown less the connection that went.
    const int32_t count = GetInterfaces()->GetConnections(interfaceId);
    if (count < 0) return;
    CFilling filling(*this);
    m_propertyList->item(kCurrentConnectionsRow, 1)->setText(QString::number(count));
}

// An id that vanished from the collection clears the table instead of showing stale values. The
// allow-logins tick becomes enabled only here.
void CStatusDlg::ShowValues() {
    CInterfaceMsg record;
    if (m_displayed == -1 || !GetInterfaces()->GetRecord(m_displayed, record)) {
        ClearValues();
        return;
    }
    CFilling filling(*this);
    m_caption->setText(QString::fromStdString(record.address.GetText()));
    m_propertyList->item(kCurrentConnectionsRow, 1)->setText(QString::number(record.currentConnections));
    m_propertyList->item(kMaxConnectionsRow, 1)->setText(QString::number(record.connectionLimit));
    m_propertyList->item(kListenPortRow, 1)->setText(QString::number(ShownPort(record)));
    m_propertyList->item(kAllowLoginsRow, 1)->setText(record.allowLogin ? "Yes" : "No");
    QTableWidgetItem* allow = m_propertyList->item(kAllowLoginsRow, 0);
    allow->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    allow->setCheckState(record.allowLogin ? Qt::Checked : Qt::Unchecked);
}

// Also disables the allow-logins tick again, so nothing can be switched without an interface on
// display.
void CStatusDlg::ClearValues() {
    CFilling filling(*this);
    m_caption->clear();
    for (int row = 0; row < m_propertyList->rowCount(); ++row) m_propertyList->item(row, 1)->setText("");
    QTableWidgetItem* allow = m_propertyList->item(kAllowLoginsRow, 0);
    allow->setCheckState(Qt::Unchecked);
    allow->setFlags(Qt::ItemIsUserCheckable);
}

// Empties the list, re-enables it and forgets the displayed interface.
void CStatusDlg::Reset() {
    CFilling filling(*this);
    m_interfaceList->setRowCount(0);
    m_interfaceList->setEnabled(true);
    m_displayed = -1;
    ClearValues();
}

void CStatusDlg::SetListEnabled(bool enabled) { m_interfaceList->setEnabled(enabled); }

// With single selection the first selected item's row is the selected row.
void CStatusDlg::OnSelectionChanged() {
    if (m_filling) return;
    const QList<QTableWidgetItem*> selected = m_interfaceList->selectedItems();
    if (selected.isEmpty()) return;
    const QTableWidgetItem* check = m_interfaceList->item(selected.first()->row(), kEnableColumn);
    if (check) DisplayInterface(check->data(Qt::UserRole).toInt());
}

// itemChanged fires for any data change of the item, including its texts; comparing against
// kCheckedRole passes only a real change of the tick. The stored value is updated first so a
// repeated signal for the same state is ignored.
void CStatusDlg::OnInterfaceItemChanged(QTableWidgetItem* item) {
    if (m_filling || item->column() != kEnableColumn) return;
    const bool checked = item->checkState() == Qt::Checked;
    if (checked == item->data(kCheckedRole).toBool()) return;
    {
        CFilling filling(*this);
        item->setData(kCheckedRole, checked);
    }
    const int32_t interfaceId = item->data(Qt::UserRole).toInt();
    if (checked) {
        StartInterface(interfaceId, item);
    } else {
        StopInterface(interfaceId);
    }
}

// The start is only requested here; the outcome arrives later as an interface message. If the
// server is not running, the record is missing or the call throws, the tick is put back to
// unchecked and the failure logged.
void CStatusDlg::StartInterface(int32_t interfaceId, QTableWidgetItem* check) {
    bool asked = false;
    try {
        CInterfaceMsg record;
        if (GetServer().IsServerStarted() && GetInterfaces()->GetRecord(interfaceId, record)) {
            GetServer().InitializeInterface(interfaceId);
            asked = true;
        }
    } catch (const std::exception& error) {
        VLOG_ERROR("Server", "Starting interface " << interfaceId << " failed: " << error.what());
    }
    if (asked) return;
    VLOG_ERROR("Server", "Unable to start interface " << interfaceId);
    CFilling filling(*this);
    check->setCheckState(Qt::Unchecked);
    check->setData(kCheckedRole, false);
}

// Nothing happens while the server is stopped or the record is missing, and the tick stays
// unchecked either way. Listening ends before the open connections are dropped.
void CStatusDlg::StopInterface(int32_t interfaceId) {
    try {
        CInterfaceMsg record;
        if (!GetServer().IsServerStarted() || !GetInterfaces()->GetRecord(interfaceId, record)) return;
        GetServer().CleanupInterface(interfaceId);
        GetServer().DisconnectInterfaceConnections(interfaceId);
    } catch (const std::exception& error) {
        VLOG_ERROR("Server", "Stopping interface " << interfaceId << " failed: " << error.what());
    }
}

// Reacts only to the operator's tick in the allow-logins label cell of a displayed interface. If
// the collection refuses the change, ShowValues restores the tick from the stored record.
void CStatusDlg::OnPropertyItemChanged(QTableWidgetItem* item) {
    if (m_filling || item->row() != kAllowLoginsRow || item->column() != 0 || m_displayed == -1) return;
    const bool allow = item->checkState() == Qt::Checked;
    // The listener reads the flag under the collection's lock when it
    // accepts a connection: the next one sees the change.
    if (!GetInterfaces()->SetAllowLogin(m_displayed, allow)) {
        ShowValues();
        return;
    }
    CFilling filling(*this);
    m_propertyList->item(kAllowLoginsRow, 1)->setText(allow ? "Yes" : "No");
}

// ---------------------------------------------------------------------------
// The main window's side: the pane's place and the server messages about
// interfaces and the machine.

void CMainWindow::CreateStatusPane() {
    // A fixed dock on the right: the tabs keep the rest of the window. The
    // top margin lines the pane up with the tab pages, below the tab bar.
    auto* dock = new QDockWidget(this);
    // Without features the dock cannot be closed, moved or floated, and the empty title widget
    // hides its title bar.
    dock->setObjectName("StatusPane");
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dock->setTitleBarWidget(new QWidget(dock));
    auto* holder = new QWidget(dock);
    auto* layout = new QVBoxLayout(holder);
    // The top margin equals the tab bar's height so the pane lines up with the tab pages.
    layout->setContentsMargins(2, m_tabs->tabBar()->sizeHint().height(), 10, 3);
    m_statusDlg = new CStatusDlg(holder);
    // The list starts disabled; SetListEnabled turns it on from elsewhere.
    m_statusDlg->SetListEnabled(false);
    layout->addWidget(m_statusDlg);
    dock->setWidget(holder);
    addDockWidget(Qt::RightDockWidgetArea, dock);
}

// Dispatches on the message's kind, and each static_cast relies on that kind matching the type.
// Listening logs and ticks, failure to start unticks, stopped logs and unticks, and every
// interface message refreshes the property table if that interface is displayed.
void CMainWindow::OnStatusPaneMessage(const CComMsg& message) {
    switch (message.GetKind()) {
        case CNewHostnameMsg::kKind:
            DisplaySystemInformation();
            break;
        case CNewInterfaceMsg::kKind:
            m_statusDlg->AddInterface(static_cast<const CInterfaceMsg&>(message));
            break;
        case CInterfaceDeletedMsg::kKind:
            m_statusDlg->RemoveInterface(static_cast<const CInterfaceMsg&>(message).interfaceId);
            break;
        case CInterfaceMsg::kKind: {
            const auto& record = static_cast<const CInterfaceMsg&>(message);
            if (record.status == CInterfaceMsg::kListening) {
                InitializeInterface(record);
                m_statusDlg->SetInterfaceChecked(record.interfaceId, true);
            } else if (record.status == CInterfaceMsg::kFailedToStart) {
                m_statusDlg->SetInterfaceChecked(record.interfaceId, false);
            } else if (record.status == CInterfaceMsg::kStopped) {
                ShutdownInterface(record);
                m_statusDlg->SetInterfaceChecked(record.interfaceId, false);
            }
            m_statusDlg->RefreshInterface(record.interfaceId);
            break;
        }
        default:
            break;
    }
}

// The port is reported by ShownPort, so a stored port of 0 logs the port actually bound; the empty
// line separates entries in the log.
void CMainWindow::InitializeInterface(const CInterfaceMsg& record) {
    VLOG_SYSTEM("Server", "Interface " << record.interfaceId << " listening at " << record.address.GetText()
                                       << " on port " << ShownPort(record));
    VLOG_SYSTEM("Server", "");
}

void CMainWindow::ShutdownInterface(const CInterfaceMsg& record) {
    VLOG_SYSTEM("Server", "Shutting down local Interface " << record.interfaceId << " located at "
                                                          << record.address.GetText());
    VLOG_SYSTEM("Server", "");
}

// The processor name is derived from the vendor, family and model read from the processor, and the
// resulting lines are logged in order at SYSTEM level.
void CMainWindow::DisplaySystemInformation() {
    CSystemDescription system;
    const CProcessorId processor = ReadProcessorId();
    system.processorName = ProcessorName(processor.vendor, processor.family, processor.model);
    system.processorCount = GetSystemInfo().GetProcessorCount();
    system.operatingSystem = GetSystemInfo().GetDescription();
    system.hostName = GetServer().GetHostName();
    system.serviceInstalled = CServiceHost::IsServiceInstalled();
    // The window only ever runs outside service mode: the service runs the
    // headless daemon.
    system.serviceMode = false;
    for (const std::string& line : SystemInformationLines(system)) VLOG_SYSTEM("Server", line);
}

// A missing record only logs an error; otherwise the property table is refreshed if this interface
// is displayed.
void CMainWindow::OnUserInterface(int32_t interfaceId) {
    CInterfaceMsg record;
    if (!GetInterfaces()->GetRecord(interfaceId, record)) {
        VLOG_ERROR("Server", "Error inserting user: Unable to locate interface");
        return;
    }
    m_statusDlg->RefreshInterface(interfaceId);
}

// The log context is switched to the connection id for one line and set back to "Server", so the
// main thread's later lines keep their usual context.
void CMainWindow::OnUserRemoved(int32_t connectionId, int32_t interfaceId) {
    // The line goes under the connection's id, like the connection's own
    // lines; the main thread's context is "Server" again after it.
    logctx::Replace(std::to_string(connectionId));
    VLOG_CONNECT("Server", "Connection terminated.");
    logctx::Replace("Server");
    m_statusDlg->ConnectionRemoved(interfaceId);
}
