// "&Server Manager": the options dialog over the server's settings, the
// console preferences and the served interfaces, and the step that applies
// what it edited to the running server.
#include <QIcon>
#include <mutex>
#include <vector>

#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/OptionPages.h"
#include "console/OptionsDlg.h"
#include "console/SecurityPage.h"
#include "core/ComMsg.h"
#include "core/Interfaces.h"
#include "core/Server.h"
#include "core/Settings.h"
#include "ftp/ExternalLib.h"
#include "host/ServiceControl.h"
#include "platform/Log.h"
#include "platform/Paths.h"

// The pages edit copies of the interface records, the console preferences and the settings; the
// live objects change only when the dialog ends with 1, through CheckSettings.
void CMainWindow::OnConfigureServer() {
    try {
        // The working copies: nothing reaches the server before OK.
        std::vector<CInterfaceMsg> interfaces = GetInterfaces()->GetRecords();
        CRegistryUISettings preferences(m_preferences);
        CRegistrySettings settings;
        {
            // The recursive settings lock is held while the live IsService value is refreshed and
            // the CSettings part of the live object is copied. Because the live value now reflects
            // the system, CheckSettings installs or removes the unit only when the operator
            // changed the page's choice.
            std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
            // Whether the unit is installed is the system's to say, now.
            GetSettings()->SetIsService(GetServiceControl().IsInstalled() ? 1 : 0);
            static_cast<CSettings&>(settings) = *GetSettings();
        }
        // A server without its own program directory falls back to the platform's program folder,
        // where new certificates are placed.
        std::string programFolder = GetServer().GetProgramDirectory();
        if (programFolder.empty()) programFolder = platform::GetProgramFolder();

        CConfigDlg6 general(settings, preferences);
        CConfigDlg0 logging(settings, preferences);
        CConfigDlg1 interfacePage(settings, interfaces);
        CConfigDlgSecurity security(settings, programFolder);
        CConfigDlg5 remoteAccess(settings);
        CConfigDlg2 messages(settings);
        CConfigDlg4 miscellaneous(settings);
        CConfigDlg3 advanced(settings);
        // The pages are declared before the dialog, so they are destroyed after it and outlive
        // every use the dialog makes of them.
        COptionsDlg dialog(this);
        dialog.AddPage("General", QIcon(":/console/icons/page-general.svg"), &general);
        dialog.AddPage("Logging", QIcon(":/console/icons/page-logging.svg"), &logging);
        dialog.AddPage("Interfaces", QIcon(":/console/icons/page-interfaces.svg"), &interfacePage);
        dialog.AddPage("Security", QIcon(":/console/icons/page-security.svg"), &security);
        dialog.AddPage("Remote Access", QIcon(":/console/icons/page-remote.svg"), &remoteAccess);
        dialog.AddPage("Messages", QIcon(":/console/icons/page-messages.svg"), &messages);
        dialog.AddPage("Miscellaneous", QIcon(":/console/icons/page-misc.svg"), &miscellaneous);
        dialog.AddPage("Advanced", QIcon(":/console/icons/page-advanced.svg"), &advanced);
        dialog.SetTitle("Server Manager");
        // Any result other than 1 discards all working copies.
        if (dialog.DoModal() != 1) return;

        // Preferences are applied and saved first, and the on-screen log length is taken from
        // them.
        m_preferences = preferences;
        m_logLength = m_preferences.GetOnscreenLogLength();
        m_preferences.Save(kSettingsPath);
        CheckSettings(settings, interfaces);
    } catch (const std::exception& error) {
        VLOG_ERROR("Server", "Server Manager: " << error.what());
        ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                    "A problem was encountered while running the Server Manager. Attempting to recover...");
    } catch (...) {
        ShowMessage(this, QMessageBox::Warning, "User Manager Exception",
                    "A problem was encountered while running the Server Manager. Attempting to recover...");
    }
}

// Applies the dialog's result in a fixed order: service unit, interfaces, download mode, then the
// settings themselves replace the live ones and are saved.
void CMainWindow::CheckSettings(CRegistrySettings& settings, std::vector<CInterfaceMsg>& interfaces) {
    CSettings* live = GetSettings();

    // The systemd unit.
    if ((settings.GetIsService() != 0) != (live->GetIsService() != 0)) {
        if (settings.GetIsService() != 0) {
            // A failed install resets the working value to 0 so the stored setting does not claim
            // a service; a failed uninstall leaves the value as chosen.
            if (!GetServiceControl().Install()) {
                VLOG_ERROR("Server", "Unable to install server as a service");
                settings.SetIsService(0);
            }
        } else if (!GetServiceControl().Uninstall()) {
            VLOG_ERROR("Server", "Unable to uninstall server as a service");
        }
    }

    // The interfaces: changed ones are updated, those deleted on the page
    // removed, those added there added; the listener thread does the work.
    CServer& server = GetServer();
    // Each live record is matched by id against the edited list: a changed match is sent as an add
    // message, which updates it, and a live record with no match was deleted on the page.
    for (const CInterfaceMsg& current : GetInterfaces()->GetRecords()) {
        const CInterfaceMsg* edited = nullptr;
        for (const CInterfaceMsg& record : interfaces)
            if (record.interfaceId == current.interfaceId) edited = &record;
        if (edited) {
            if (*edited != current && !server.AddNewInterface(CAddInterfaceMsg(*edited)))
                VLOG_ERROR("Server", "Unable to update interface " << edited->address.GetText());
        } else if (!server.RemoveInterface(CRemoveInterfaceMsg(current))) {
            VLOG_ERROR("Server", "Unable to remove interface " << current.address.GetText());
        }
    }
    for (const CInterfaceMsg& record : interfaces) {
        // Records created on the page carry id -1, existing ones their stored id, so only new
        // records are added here.
        if (record.interfaceId != -1) continue;
        if (!server.AddNewInterface(CAddInterfaceMsg(record)))
            VLOG_ERROR("Server", "Unable to add interface " << record.address.GetText());
    }

    // Downloads through sendfile, or by copying.
    if (live->GetUseOptimizedSendFile() != 0 && settings.GetUseOptimizedSendFile() == 0) {
        CExternalLib::UnloadTransmitFile();
    } else if (live->GetUseOptimizedSendFile() == 0 && settings.GetUseOptimizedSendFile() != 0 &&
               CExternalLib::LoadTransmitFile(1) == 0) {
        VLOG_WARN("Server", "Unable initialize kernel transfer mode");
    }

    {
        // The live settings are replaced under the lock; saving happens after the guard is
        // released.
        std::lock_guard<std::recursive_mutex> guard(GetSettingsLock());
        *live = settings;
    }
    live->Save(kSettingsPath);
}
