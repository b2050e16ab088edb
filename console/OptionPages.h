// The pages of the Server Manager (all but "Security", console/SecurityPage.h):
// each edits the dialog's working copies - the settings copy, the console
// preferences copy, the interface list copy - and writes them back when the
// dialog is closed with OK. Nothing here reaches the running server; the
// apply step (CMainWindow::CheckSettings) does.
//
// Every control carries the name of the value it edits as its object name
// ("Timeout", "LogLevel.System", ...), for tests and accessibility tools.
//
// Threads: the GUI thread only.
#pragma once

#include <QString>
#include <string>
#include <vector>

#include "console/OptionsDlg.h"
#include "core/ComMsg.h"

class CRegistrySettings;
class CUISettings;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QWidget;

// Sets a tooltip that wraps at 300 pixels and stays 15 seconds.
void SetPageToolTip(QWidget* control, const QString& text);
// A number typed into a field: unsigned decimal, a field that is not a
// number reads 0; a number beyond the 32-bit range reads as its largest
// value.
int64_t ReadFieldNumber(const QLineEdit* field);

// "General".
class CConfigDlg6 : public CEmbeddedDlg {
public:
    CConfigDlg6(CRegistrySettings& settings, CUISettings& preferences);
    void OnInitDialog() override;
    bool OnOK() override;

private:
    CRegistrySettings& m_settings;
    CUISettings& m_preferences;
    QCheckBox* m_useTimeout;
    QLineEdit* m_timeout;
    QCheckBox* m_hideAtStartup;
    QCheckBox* m_autoDetectWan;
    QCheckBox* m_firewall;
    QCheckBox* m_detectIPv6;
    QCheckBox* m_loginNotification;
};

// "Logging".
class CConfigDlg0 : public CEmbeddedDlg {
public:
    CConfigDlg0(CRegistrySettings& settings, CUISettings& preferences);
    void OnInitDialog() override;
    bool OnOK() override;

private:
    void EnableControls();

    CRegistrySettings& m_settings;
    CUISettings& m_preferences;
    QCheckBox* m_logToScreen;
    QLineEdit* m_logLength;
    QLabel* m_logLengthLabel;
    QCheckBox* m_autoLog;
    // System, Commands, Errors, Connections, Replies: bits 0x01 to 0x10.
    std::vector<QCheckBox*> m_levels;
};

// "Interfaces": the "Default" values and each interface's own.
class CConfigDlg1 : public CEmbeddedDlg {
public:
    CConfigDlg1(CRegistrySettings& settings, std::vector<CInterfaceMsg>& interfaces);
    void OnInitDialog() override;
    bool OnOK() override;

    // "&Add" and "&Delete" (the buttons call these).
    void OnAdd();
    void OnDelete();
    QListWidget* EntryList() const { return m_list; }

private:
    // Which entry: the "Default" values or the interface of an address.
    struct CEntry {
        bool isDefault = false;
        std::string address;
    };
    void OnSelectionChanged();
    void ShowPassiveFields();
    void EnableEditing(bool on);
    // The controls into the entry's values / the entry's values into them.
    void StoreInto(const CEntry& entry);
    void LoadFrom(const CEntry& entry);
    CInterfaceValues DefaultValues() const;
    CInterfaceMsg* FindRecord(const std::string& address);

    CRegistrySettings& m_settings;
    std::vector<CInterfaceMsg>& m_interfaces;
    bool m_haveSelection = false;
    CEntry m_previous;
    QListWidget* m_list;
    QLineEdit* m_listenPort;
    QLineEdit* m_connectionLimit;
    QLineEdit* m_perAddress;
    QLineEdit* m_implicitPort;
    // Speed limits in KiB/s: every session's, anonymous sessions'.
    QLineEdit* m_downloadLimit;
    QLineEdit* m_uploadLimit;
    QLineEdit* m_anonymousDownloadLimit;
    QLineEdit* m_anonymousUploadLimit;
    QCheckBox* m_secureControl;
    QCheckBox* m_secureData;
    QCheckBox* m_dontUseExternal;
    QButtonGroup* m_passiveMode;
    QLineEdit* m_passiveAddress;
    QLineEdit* m_passiveHost;
    QLineEdit* m_newAddress;
    std::vector<QWidget*> m_editing;
};

// "Remote Access": the administration service.
class CConfigDlg5 : public CEmbeddedDlg {
public:
    explicit CConfigDlg5(CRegistrySettings& settings);
    void OnInitDialog() override;
    bool OnOK() override;
    // "Set &New Password".
    void OnSetPassword();

private:
    void EnableControls();

    CRegistrySettings& m_settings;
    bool m_passwordChanged = false;
    std::string m_newPassword;
    QCheckBox* m_allowSoap;
    QCheckBox* m_secure;
    QLineEdit* m_port;
    QCheckBox* m_webAccess;
    QLineEdit* m_user;
    QPushButton* m_setPassword;
    QLineEdit* m_trustedProxies;
    std::vector<QWidget*> m_dependent;
};

// "Messages": the four replies, edited as lines.
class CConfigDlg2 : public CEmbeddedDlg {
public:
    explicit CConfigDlg2(CRegistrySettings& settings);
    void OnInitDialog() override;
    bool OnOK() override;
    void OnShowPage() override { m_shown = true; }

    // The lines a field shows; with `wrapped`, long ones split where the
    // field wraps them at its present width.
    static std::vector<std::string> DisplayedLines(const QPlainTextEdit* field, bool wrapped);

private:
    struct CMessageField {
        QPlainTextEdit* field;
        const char* code;
        const char* name;
    };
    CRegistrySettings& m_settings;
    std::vector<CMessageField> m_fields;
    // Whether the fields have been laid out at their real width.
    bool m_shown = false;
};

// "Miscellaneous".
class CConfigDlg4 : public CEmbeddedDlg {
public:
    explicit CConfigDlg4(CRegistrySettings& settings);
    void OnInitDialog() override;
    bool OnOK() override;

private:
    CRegistrySettings& m_settings;
    QRadioButton* m_listUtc;
    QRadioButton* m_listLocal;
    QRadioButton* m_mdtmUtc;
    QRadioButton* m_mdtmLocal;
    QCheckBox* m_setModifyTime;
    QCheckBox* m_setAccessTime;
    QCheckBox* m_suppressBubble;
    QCheckBox* m_ownerGroup;
};

// "Advanced": buffers, passive ports, data connection rules, the service,
// and the login and link rules.
class CConfigDlg3 : public CEmbeddedDlg {
public:
    explicit CConfigDlg3(CRegistrySettings& settings);
    void OnInitDialog() override;
    bool OnOK() override;

private:
    CRegistrySettings& m_settings;
    QLineEdit* m_send;
    QLineEdit* m_receive;
    QLineEdit* m_startPort;
    QLineEdit* m_endPort;
    QCheckBox* m_denyFxp;
    QCheckBox* m_denyReserved;
    QCheckBox* m_service;
    QCheckBox* m_sendFile;
    QLineEdit* m_loginAttempts;
    QLineEdit* m_loginTimeout;
    QCheckBox* m_followLinks;
    QCheckBox* m_privileged;
};
