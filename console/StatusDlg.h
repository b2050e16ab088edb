// The status pane on the right of the main window: the interfaces the server
// serves, each with a check box that starts and stops it, and the values of
// the interface on display - its connections, connection limit, port and
// whether it admits logins, which the operator can switch here.
//
// The rows follow the server's interface messages (the main window hands
// them in); the values are read from the interfaces collection. While the
// pane changes rows itself (the filling flag) it does not take the changes
// for the operator's.
//
// Threads: the GUI thread only.
#pragma once

#include <QWidget>
#include <cstdint>

class CInterfaceMsg;
class QLabel;
class QTableWidget;
class QTableWidgetItem;

class CStatusDlg : public QWidget {
public:
    static constexpr int kWidth = 227;
    // The columns of the interface list and the rows of the property list.
    enum InterfaceColumn { kEnableColumn = 0, kIdColumn, kAddressColumn };
    enum PropertyRow { kCurrentConnectionsRow = 0, kMaxConnectionsRow, kListenPortRow, kEmptyRow, kAllowLoginsRow };

    explicit CStatusDlg(QWidget* parent = nullptr);

    // Adds the interface's row, or updates it when there is one; the check
    // box shows whether it is active. With nothing on display the interface
    // goes on display.
    void AddInterface(const CInterfaceMsg& record);
    // Takes the interface's row away; what was on display goes with it.
    void RemoveInterface(int32_t interfaceId);
    // Sets the row's check box without starting or stopping anything.
    void SetInterfaceChecked(int32_t interfaceId, bool checked);
    // Puts the interface on display.
    void DisplayInterface(int32_t interfaceId);
    // Shows the values again when the interface is the one on display.
    void RefreshInterface(int32_t interfaceId);
    // A connection of the interface ended: its count on display goes down.
    void ConnectionRemoved(int32_t interfaceId);
    // The server started: no rows, the list usable, nothing on display.
    void Reset();
    // The server stopped: the list cannot be used.
    void SetListEnabled(bool enabled);

    // -1 when nothing is on display.
    int32_t DisplayedInterface() const { return m_displayed; }
    QTableWidget* InterfaceList() const { return m_interfaceList; }
    QTableWidget* PropertyList() const { return m_propertyList; }
    QLabel* Caption() const { return m_caption; }
    // The row of the interface, or -1.
    int FindRow(int32_t interfaceId) const;

private:
    // Sets the filling flag for its lifetime.
    class CFilling;

    void OnInterfaceItemChanged(QTableWidgetItem* item);
    void OnPropertyItemChanged(QTableWidgetItem* item);
    void OnSelectionChanged();
    void StartInterface(int32_t interfaceId, QTableWidgetItem* check);
    void StopInterface(int32_t interfaceId);
    void ShowValues();
    void ClearValues();
    void SetInterfaceColumnWidths();

    QTableWidget* m_interfaceList = nullptr;
    QLabel* m_caption = nullptr;
    QTableWidget* m_propertyList = nullptr;
    int32_t m_displayed = -1;
    bool m_filling = false;
};
