// What the tests of the User Manager and the IP Manager share: the console
// with the real server running, a real FTP client, and screenshots of a
// page.
#pragma once

#include <QString>
#include <QWidget>
#include <string>

#include "tests/console/ConsoleTestSupport.h"

namespace managertest {

using namespace consoletest;

// Message boxes answered Yes where they offer it.
class CPrompts : public CPromptRecorder {
public:
    CPrompts() : CPromptRecorder(QMessageBox::Yes) {}
};

class CManagerTest : public CConsoleWindowTest {
protected:
    CManagerTest() { m_window->StartServer(); }

    // Runs the Python script `script` (written to the sandbox) with the
    // server's port and `arguments`, the console's events running meanwhile;
    // answers what it printed.
    std::string RunClient(const std::string& script, const std::string& arguments = "") {
        const std::string output = m_home.File("client.out");
        if (RunPython(m_home, "client", script,
                      std::to_string(LoopbackPort()) + " " + arguments + " >" + output + " 2>&1").status != 0)
            std::fprintf(stderr, "the FTP client failed\n");
        return m_home.Read("client.out");
    }

    // Renders `widget` and writes it to the build folder as
    // "console-<name>-<platform>.png"; checks that it is a real render.
    static void Screenshot(QWidget& widget, const QString& name) {
        ProcessUntil([] { return false; }, 300);
        SaveScreenshot(widget, "console-" + name, 3);
    }
};

}  // namespace managertest
