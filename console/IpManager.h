// The pages of the "IP Manager": "General" edits the address list and its
// mode, "Auto-Blocking" the automatic blocking of addresses that fail to log
// in too often.
//
// Addresses added to or removed from either list take effect at once (under
// BlockListLock, or the tracker's LoginFailureLock); the list's mode and the
// four blocking values wait for OK.
//
// Threads: the GUI thread only. No lock is held while a box waits for the
// operator.
#pragma once

#include <QString>
#include <cstdint>

#include "console/OptionsDlg.h"

class CIPBlockList;
class CLoginFailureTracker;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;

// Local date and time of seconds since 1970: "MM/DD/YYYY  hh:mm:ss", the hour
// padded with a space.
QString BlockTimeText(int64_t seconds);

// The "General" page.
class CIPBlockDlg : public CEmbeddedDlg {
public:
    explicit CIPBlockDlg(CIPBlockList& list, QWidget* parent = nullptr);

    void OnInitDialog() override;
    void OnShowPage() override;
    // Applies the mode.
    bool OnOK() override;

    // The commands.
    void OnAdd();
    void OnDelete();
    void OnRangeToggled();
    void OnSelectRow();

    // The controls, for tests.
    QTreeWidget* AddressList() const { return m_list; }
    QCheckBox* RangeBox() const { return m_range; }
    QLabel* FromLabel() const { return m_fromLabel; }
    QLineEdit* FromField() const { return m_from; }
    QLineEdit* ToField() const { return m_to; }
    QPushButton* AddButton() const { return m_add; }
    QPushButton* DeleteButton() const { return m_delete; }
    // 0: only listed addresses may log in; 1: listed addresses may not.
    QRadioButton* ModeChoice(int mode) const { return mode ? m_deny : m_allow; }

private:
    CIPBlockList& m_blockList;
    QTreeWidget* m_list = nullptr;
    QCheckBox* m_range = nullptr;
    QLabel* m_fromLabel = nullptr;
    QLineEdit* m_from = nullptr;
    QLineEdit* m_to = nullptr;
    QPushButton* m_add = nullptr;
    QPushButton* m_delete = nullptr;
    QRadioButton* m_allow = nullptr;
    QRadioButton* m_deny = nullptr;
};

// The "Auto-Blocking" page.
class CIPBlockDlg1 : public CEmbeddedDlg {
public:
    // The largest value each number takes.
    static constexpr int32_t kMaxValue = 2000000;

    explicit CIPBlockDlg1(CLoginFailureTracker& tracker, QWidget* parent = nullptr);

    void OnInitDialog() override;
    void OnShowPage() override;
    // Stores the four values in the tracker.
    bool OnOK() override;

    void OnDelete();
    void UpdateEnabled();

    // The controls, for tests.
    QCheckBox* EnableBox() const { return m_enable; }
    QLineEdit* AttemptsField() const { return m_attempts; }
    QLineEdit* ResetField() const { return m_reset; }
    QRadioButton* BlockForChoice() const { return m_blockFor; }
    QRadioButton* ForeverChoice() const { return m_forever; }
    QLineEdit* MinutesField() const { return m_minutes; }
    QTreeWidget* WatchList() const { return m_list; }
    QPushButton* DeleteButton() const { return m_delete; }

    // A field's text as a decimal number, clamped to 0..kMaxValue.
    static int32_t ClampedNumber(const QString& text);

private:
    CLoginFailureTracker& m_tracker;
    QCheckBox* m_enable = nullptr;
    QLineEdit* m_attempts = nullptr;
    QLineEdit* m_reset = nullptr;
    QRadioButton* m_blockFor = nullptr;
    QRadioButton* m_forever = nullptr;
    QLineEdit* m_minutes = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_delete = nullptr;
};
