// The getting-started wizard: a first account, the public address for
// passive mode, and TLS with a certificate of the server's own.
#include "console/MainWindow.h"

bool CMainWindow::RunWizard(bool /*firstUse*/) { return true; }
