// What the tests of the User Manager and the IP Manager share: the console
// with the real server running in-process on a temporary program folder,
// answers to the page dialog and to the boxes it opens, a real FTP client,
// and screenshots of a page.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QSet>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsolePrompts.h"
#include "console/MainWindow.h"
#include "console/OptionsDlg.h"
#include "console/QtMainLoop.h"
#include "core/Server.h"
#include "host/ChildProcess.h"
#include "host/LogEvent.h"
#include "host/ServerRun.h"
#include "support/Sandbox.h"

namespace managertest {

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
        step(*open);
        state->busy = false;
    });
    timer->start();
}

// Answers the next modal box of type T (opened by something the caller is
// about to do) with `answer`, from the event loop.
template <typename T>
void AnswerModal(std::function<void(T&)> answer) {
    auto* timer = new QTimer;
    auto* ticks = new int(0);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, ticks, answer] {
        T* box = dynamic_cast<T*>(QApplication::activeModalWidget());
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

// Answers message boxes and folder choices in place of the operator and
// keeps what was asked. Message boxes get the queued answers first, then
// Yes or OK.
class CPrompts {
public:
    CPrompts() {
        CPromptHandler handler;
        handler.message = [this](const CMessagePrompt& prompt) {
            seen.push_back(prompt);
            if (!answers.empty()) {
                const QMessageBox::StandardButton answer = answers.front();
                answers.pop_front();
                return answer;
            }
            return (prompt.buttons & QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok;
        };
        handler.file = [this](const CFilePrompt& prompt) {
            files.push_back(prompt);
            return folder;
        };
        SetPromptHandler(handler);
    }
    ~CPrompts() { SetPromptHandler({}); }

    // The title of the last box, "" when none was shown; forgets the boxes.
    QString TakeTitle() {
        const QString title = seen.empty() ? QString() : seen.back().title;
        seen.clear();
        return title;
    }

    std::vector<CMessagePrompt> seen;
    std::deque<QMessageBox::StandardButton> answers;
    std::vector<CFilePrompt> files;
    QString folder;
};

class CManagerTest : public ::testing::Test {
protected:
    CManagerTest() {
        PrepareQuietHome(m_home, true);
        m_instances = std::make_unique<CServerInstances>(m_home.Path(), &OnLogEvent);
        CServerStartOptions options;
        options.interfaceAddresses = {"127.0.0.1"};
        options.listenPort = 0;
        m_window = std::make_unique<CMainWindow>(m_loop, options);
        m_window->StartServer();
    }
    ~CManagerTest() override {
        m_window.reset();
        m_instances.reset();
    }

    unsigned LoopbackPort() {
        for (const CListeningPort& port : GetServer().GetListeningPorts())
            if (port.address == "127.0.0.1") return port.port;
        return 0;
    }

    // Runs the Python script `script` (written to the sandbox) with the
    // server's port and `arguments`, the console's events running meanwhile;
    // answers what it printed.
    std::string RunClient(const std::string& script, const std::string& arguments = "") {
        m_home.Write("client.py", script);
        const std::string output = m_home.File("client.out");
        const std::string command = "python3 " + m_home.File("client.py") + " " + std::to_string(LoopbackPort()) +
                                    " " + arguments + " >" + output + " 2>&1";
        std::atomic<bool> done{false};
        std::thread client([&] {
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the FTP client failed\n");
            done = true;
        });
        ProcessUntil([&] { return done.load(); }, 60000);
        client.join();
        return m_home.Read("client.out");
    }

    // Renders `widget` and writes it to the build folder as
    // "console-<name>-<platform>.png"; checks that it is a real render.
    static void Screenshot(QWidget& widget, const QString& name) {
        ProcessUntil([] { return false; }, 300);
        const QImage shot = widget.grab().toImage();
        ASSERT_FALSE(shot.isNull());
        QSet<QRgb> colours;
        for (int y = 0; y < shot.height(); y += 3)
            for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
        EXPECT_GT(colours.size(), 8) << "a blank render has one or two colours";
        const QString path = QCoreApplication::applicationDirPath() + "/../console-" + name + "-" +
                             QGuiApplication::platformName() + ".png";
        EXPECT_TRUE(shot.save(path)) << path.toStdString();
        std::fprintf(stderr, "screenshot: %s\n", QDir::cleanPath(path).toUtf8().constData());
    }

    CSandbox m_home;
    CQtMainLoop m_loop;
    std::unique_ptr<CServerInstances> m_instances;
    std::unique_ptr<CMainWindow> m_window;
};

}  // namespace managertest
