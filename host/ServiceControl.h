// The system service as the console's Server Manager sees it: whether the
// systemd unit is installed, and installing or removing it the way
// `-RegServer` and `-UnregServer` do.
//
// The process uses the systemd form unless another one is set (tests set a
// recording one, so that they never touch the system's service manager).
//
// Threads: the GUI thread (or the one that set the control) only.
#pragma once

class IServiceControl {
public:
    virtual ~IServiceControl() = default;
    // Whether the unit file exists in the unit folder.
    virtual bool IsInstalled() = 0;
    // Writes and enables the unit (as `-RegServer`); false on failure, with
    // the reason logged.
    virtual bool Install() = 0;
    // Stops, disables and removes the unit (as `-UnregServer`); false on
    // failure, with the reason logged.
    virtual bool Uninstall() = 0;
};

// The control in use: the systemd one unless SetServiceControl gave another.
IServiceControl& GetServiceControl();
// Uses `control` (not owned) from now on; null goes back to systemd.
void SetServiceControl(IServiceControl* control);
