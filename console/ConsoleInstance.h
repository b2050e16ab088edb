// The console's end of the one-instance-per-program-folder rule: a local
// socket in the program folder. A later start connects to it and asks the
// running console to bring its window forward.
//
// Threads: the GUI thread.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;

// The console's end of the one-instance rule: a local socket in the program
// folder. A later start connects to it and asks the running console to bring
// its window forward.
class CConsoleInstance : public QObject {
public:
    CConsoleInstance();
    ~CConsoleInstance() override;

    // The socket's path for `programFolder`.
    static std::string SocketPath(const std::string& programFolder);

    // Listens in `programFolder` (replacing a socket a crashed console left);
    // `raise` runs on the GUI thread for each later start. False when the
    // socket cannot be made.
    bool Listen(const std::string& programFolder, std::function<void()> raise);

    // Asks the console running in `programFolder` to come forward. False when
    // none answers within `timeoutMs`.
    static bool RaiseRunning(const std::string& programFolder, int timeoutMs = 3000);

private:
    std::unique_ptr<QLocalServer> m_server;
    std::function<void()> m_raise;
};

