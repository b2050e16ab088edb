// "&User Manager" and "&IP Manager": the accounts with their directories and
// permissions, and the address rules with automatic blocking.
#include "console/MainWindow.h"

void CMainWindow::OnConfigureUsers() {}

void CMainWindow::OnConfigureIpAccess() {}
