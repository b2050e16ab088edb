// What the console's tests share: running the GUI thread's events until
// something holds, the window with the real server in-process on a
// temporary program folder, answers to modal dialogs and message boxes as
// an operator would give them, Python FTP clients run while the server
// serves, and checked screenshots.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/CertificateFlow.h"
#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/OptionsDlg.h"
#include "console/QtMainLoop.h"
#include "core/Server.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/Sandbox.h"

namespace consoletest {

// Runs the GUI thread's events until `done` holds or `ms` pass.
inline bool ProcessUntil(const std::function<bool()>& done, int ms = 20000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The port the running server listens on at `address` (0: none).
inline unsigned PortOf(const std::string& address) {
    for (const CListeningPort& port : GetServer().GetListeningPorts())
        if (port.address == address) return port.port;
    return 0;
}

inline unsigned LoopbackPort() { return PortOf("127.0.0.1"); }

// Runs `steps` one after the other from the event loop once the page dialog
// is open; each step sees the open dialog. A step that opens a box of its
// own waits for it without the next step starting meanwhile. The last step
// should close the dialog. Gives up (cancelling the dialog) after a while,
// so that a fault cannot hang the test.
inline void Answer(std::vector<std::function<void(COptionsDlg&)>> steps) {
    struct CState {
        std::vector<std::function<void(COptionsDlg&)>> steps;
        bool busy = false;
        int ticks = 0;
    };
    auto* state = new CState{std::move(steps)};
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [state, timer] {
        if (state->busy) return;
        COptionsDlg* open = COptionsDlg::Current();
        if (++state->ticks > 3000 || (state->steps.empty() && (!open || !open->isVisible()))) {
            if (state->ticks > 3000 && open) {
                ADD_FAILURE() << "the dialog was still open";
                open->reject();
            }
            timer->stop();
            timer->deleteLater();
            delete state;
            return;
        }
        if (!open || !open->isVisible() || state->steps.empty()) return;
        auto step = std::move(state->steps.front());
        state->steps.erase(state->steps.begin());
        state->busy = true;
        struct CIdleAgain {
            bool& busy;
            ~CIdleAgain() { busy = false; }
        } idleAgain{state->busy};  // also when the step throws
        step(*open);
    });
    timer->start();
}

// Answers the next modal box of type T (opened by something the caller is
// about to do) with `answer`, from the event loop; the page dialog itself
// is never taken for it.
template <typename T>
void AnswerModal(std::function<void(T&)> answer) {
    auto* timer = new QTimer;
    auto* ticks = new int(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, ticks, answer] {
        QWidget* modal = QApplication::activeModalWidget();
        T* box = modal && modal != COptionsDlg::Current() && modal->isVisible() ? dynamic_cast<T*>(modal) : nullptr;
        if (!box && ++*ticks < 1000) return;
        timer->stop();
        timer->deleteLater();
        delete ticks;
        if (box) {
            answer(*box);
        } else {
            ADD_FAILURE() << "no box was opened";
        }
    });
    timer->start();
}

// Answers the next certificate subject dialog once it is open.
inline void AnswerSubjectDialog(std::function<void(CSelfSignedDlg&)> answer) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [answer = std::move(answer), timer] {
        CSelfSignedDlg* open = CSelfSignedDlg::Current();
        if (!open || !open->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        answer(*open);
    });
    timer->start();
}

// Stands in for the operator at message boxes and file choices while it
// lives and records every one. A box gets the answer set for its title,
// else the next queued answer, else `answer` where the box offers it, else
// OK. A file choice gets the next chosen name, else `file` ("": cancelled).
class CPromptRecorder {
public:
    explicit CPromptRecorder(QMessageBox::StandardButton preferred = QMessageBox::Ok) : answer(preferred) {
        CPromptHandler handler;
        handler.message = [this](const CMessagePrompt& prompt) {
            messages.push_back(prompt);
            const auto found = answers.find(prompt.title.toStdString());
            if (found != answers.end()) return found->second;
            if (!queued.empty()) {
                const QMessageBox::StandardButton next = queued.front();
                queued.pop_front();
                return next;
            }
            return prompt.buttons.testFlag(answer) ? answer : QMessageBox::Ok;
        };
        handler.file = [this](const CFilePrompt& prompt) {
            files.push_back(prompt);
            if (chosen.empty()) return file;
            const QString next = chosen.front();
            chosen.pop_front();
            return next;
        };
        SetPromptHandler(handler);
    }
    ~CPromptRecorder() { SetPromptHandler({}); }
    CPromptRecorder(const CPromptRecorder&) = delete;
    CPromptRecorder& operator=(const CPromptRecorder&) = delete;

    // The titles of the boxes shown, in order.
    std::vector<std::string> Titles() const {
        std::vector<std::string> titles;
        for (const CMessagePrompt& prompt : messages) titles.push_back(prompt.title.toStdString());
        return titles;
    }
    // The title of the last box, "" when none was shown.
    QString LastTitle() const { return messages.empty() ? QString() : messages.back().title; }
    // The same, and forgets the boxes.
    QString TakeTitle() {
        const QString title = LastTitle();
        messages.clear();
        return title;
    }

    std::map<std::string, QMessageBox::StandardButton> answers;
    std::deque<QMessageBox::StandardButton> queued;
    QMessageBox::StandardButton answer;
    std::deque<QString> chosen;
    QString file;
    std::vector<CMessagePrompt> messages;
    std::vector<CFilePrompt> files;
};

// Writes `script` to the sandbox as "<name>.py" and runs it with Python on a
// thread of its own, the GUI thread's events running meanwhile (the server
// runs on them): "python3 <name>.py <arguments>", where the arguments may
// redirect its output. `meanwhile` runs once the client has started. The
// client is waited for in any case; `ended` says whether it ended within
// `ms`.
struct CClientRun {
    int status = -1;  // the shell's
    bool ended = false;
};
inline CClientRun RunPython(const CSandbox& home, const std::string& name, const std::string& script,
                            const std::string& arguments, int ms = 60000,
                            const std::function<void()>& meanwhile = nullptr) {
    home.Write(name + ".py", script);
    const std::string command = "python3 " + home.File(name + ".py") + " " + arguments;
    std::atomic<bool> done{false};
    std::atomic<int> status{-1};
    std::thread client([&] {
        status = std::system(command.c_str());
        done = true;
    });
    if (meanwhile) meanwhile();
    CClientRun run;
    run.ended = ProcessUntil([&] { return done.load(); }, ms);
    client.join();
    run.status = status;
    return run;
}

// A Python FTP client that logs in as `user` (password "secret") on the
// port given first, downloads /files/big.bin in binary over a passive data
// connection with a small receive window, reading about 3 MB a second, so
// that the download stays under way for a while; bounded by a deadline.
// Prints what it received and the final reply; exits 0 when all of the size
// given second came and the server said 226.
inline std::string SlowDownloadScript(const std::string& user) {
    return "import ftplib, socket, sys, time\n"
           "port, size = int(sys.argv[1]), int(sys.argv[2])\n"
           "ftp = ftplib.FTP()\n"
           "ftp.connect('127.0.0.1', port, timeout=30)\n"
           "ftp.login('" + user + "', 'secret')\n"
           "ftp.voidcmd('TYPE I')\n"
           "host, dport = ftplib.parse227(ftp.sendcmd('PASV'))\n"
           "data = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
           "data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)\n"
           "data.settimeout(30)\n"
           "data.connect(('127.0.0.1', dport))\n"
           "ftp.sendcmd('RETR /files/big.bin')\n"
           "received, deadline = 0, time.time() + 90\n"
           "while time.time() < deadline:\n"
           "    chunk = data.recv(16384)\n"
           "    if not chunk:\n"
           "        break\n"
           "    received += len(chunk)\n"
           "    time.sleep(len(chunk) / 3145728.0)\n"
           "data.close()\n"
           "reply = ftp.voidresp()\n"
           "ftp.quit()\n"
           "print(received, reply)\n"
           "sys.exit(0 if received == size and reply.startswith('226') else 1)\n";
}

// How many different colours an image holds, sampling every `step`th pixel
// of every `step`th row.
inline int ColourCount(const QImage& image, int step = 3) {
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += step)
        for (int x = 0; x < image.width(); x += step) colours.insert(image.pixel(x, y));
    return colours.size();
}

// Where a screenshot called `name` goes: the build folder, the platform in
// use in its name.
inline QString ScreenshotPath(const QString& name) {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../" + name + "-" +
                           QGuiApplication::platformName() + ".png");
}

// Writes `shot` to `path` and says where.
inline void WriteScreenshot(const QImage& shot, const QString& path) {
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    std::fprintf(stderr, "screenshot: %s\n", path.toUtf8().constData());
}

// Writes a render of `widget` to the build folder as `name`-<platform>.png
// and checks that it is a real one (a blank render has a colour or two),
// sampling every `step`th pixel.
inline void SaveScreenshot(QWidget& widget, const QString& name, int step = 2) {
    const QImage shot = widget.grab().toImage();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    EXPECT_GT(ColourCount(shot, step), 8) << name.toStdString() << ": a blank render has one or two colours";
    WriteScreenshot(shot, ScreenshotPath(name));
}

// The console's window with the real server in-process: a temporary program
// folder with quiet settings, the server's instances on it, and the window
// serving loopback only on a port the system chooses (not started).
class CConsoleWindowTest : public ::testing::Test {
protected:
    // `makeWindow` false: the fixture makes it once it has prepared the
    // settings the window reads.
    explicit CConsoleWindowTest(bool makeWindow = true) {
        PrepareQuietHome(m_home, true);
        m_instances = std::make_unique<CServerInstances>(m_home.Path(), &OnLogEvent);
        if (makeWindow) MakeWindow();
    }
    ~CConsoleWindowTest() override {
        m_window.reset();
        m_instances.reset();
    }

    // A new window in place of the one before (which goes first).
    void MakeWindow() {
        m_window.reset();
        CServerStartOptions options;
        options.interfaceAddresses = {"127.0.0.1"};
        options.listenPort = 0;
        m_window = std::make_unique<CMainWindow>(m_loop, options);
    }

    CSandbox m_home;
    CQtMainLoop m_loop;
    std::unique_ptr<CServerInstances> m_instances;
    std::unique_ptr<CMainWindow> m_window;
};

}  // namespace consoletest
