// "&Server Manager": the options dialog over the server's settings, the
// console preferences and the served interfaces.
#include "console/MainWindow.h"

void CMainWindow::OnConfigureServer() {}
