// Answering the console's dialogs from a test, as an operator would: modal
// page dialogs and the certificate subject dialog from a timer once they
// are open, message boxes and file choices through the prompt handler (each
// one recorded).
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "console/CertificateFlow.h"
#include "console/ConsolePrompts.h"
#include "console/OptionsDlg.h"

namespace console_answers {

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

// Runs `steps` one after the other once a page dialog is open; each step
// sees the open dialog. A step that opens a dialog of its own is answered by
// another timer (a timer does not fire again while its step runs).
inline void AnswerPageDialog(std::vector<std::function<void(COptionsDlg&)>> steps) {
    auto* remaining = new std::deque<std::function<void(COptionsDlg&)>>(steps.begin(), steps.end());
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [remaining, timer] {
        COptionsDlg* open = COptionsDlg::Current();
        if (!open || !open->isVisible()) return;
        if (remaining->empty()) {
            timer->stop();
            timer->deleteLater();
            delete remaining;
            return;
        }
        auto step = std::move(remaining->front());
        remaining->pop_front();
        step(*open);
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
// lives: records every box, answers a box by its title (No when no answer is
// set for a Yes/No box, otherwise Ok), and file choices from a queue (empty:
// cancelled).
class CPromptRecorder {
public:
    CPromptRecorder() {
        CPromptHandler handler;
        handler.message = [this](const CMessagePrompt& prompt) {
            messages.push_back(prompt);
            const auto found = answers.find(prompt.title.toStdString());
            if (found != answers.end()) return found->second;
            return (prompt.buttons & QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
        };
        handler.file = [this](const CFilePrompt& prompt) {
            files.push_back(prompt);
            if (chosen.empty()) return QString();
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

    std::map<std::string, QMessageBox::StandardButton> answers;
    std::deque<QString> chosen;
    std::vector<CMessagePrompt> messages;
    std::vector<CFilePrompt> files;
};

// Writes a render of `widget` to the build folder as `name`-<platform>.png
// and checks that it is a real one (a blank render has a colour or two).
inline void SaveScreenshot(QWidget& widget, const QString& name) {
    const QImage shot = widget.grab().toImage();
    ASSERT_FALSE(shot.isNull()) << name.toStdString();
    QSet<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8) << name.toStdString() << ": a blank render has one or two colours";
    const QString path = QCoreApplication::applicationDirPath() + "/../" + name + "-" +
                         QGuiApplication::platformName() + ".png";
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    std::fprintf(stderr, "screenshot: %s\n", path.toUtf8().constData());
}

}  // namespace console_answers
