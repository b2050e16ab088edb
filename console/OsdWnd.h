// The login notification: a small window at the bottom right of the primary
// screen's work area that shows who is logging in, stays opaque for about
// three seconds, fades for about seven and goes. It never takes the focus
// and lets clicks through to what lies below it; a new notification restarts
// the cycle.
//
// Threads: the GUI thread only.
#pragma once

#include <QBasicTimer>
#include <QIcon>
#include <QString>
#include <QWidget>

class CComMsg;

class COsdWnd : public QWidget {
public:
    // The window's size in device-independent pixels (the toolkit scales it
    // on a high-density screen).
    static constexpr int kWidth = 170;
    static constexpr int kHeight = 45;
    // The timer's period and the ticks of the cycle.
    static constexpr int kTickMs = 100;
    static constexpr int kOpaqueTicks = 30;
    static constexpr int kLastTick = 100;

    // What one timer tick does with the counter it finds: the opacity to show
    // (0 to 255), the counter afterwards, and whether the cycle is over (the
    // window hidden, the counter back at 0, the timer stopped).
    struct Tick {
        int opacity;
        int counter;
        bool finished;
    };
    static Tick NextTick(int counter, int opacity);

    COsdWnd();
    ~COsdWnd() override;

    // Stores the text at full opacity (the next Show displays it).
    void SetText(const QString& text);
    // Shows the window without activating it and starts the cycle again.
    void Show();
    // SetText then Show.
    void Notify(const QString& text);

    QString Text() const { return m_text; }
    int Counter() const { return m_counter; }
    int Opacity() const { return m_opacity; }
    bool IsRunning() const { return m_timer.isActive(); }
    // Runs one tick by hand (what the timer does).
    void RunTick();
    // The place the window takes: the bottom-right corner of the primary
    // screen's work area.
    static QRect Place();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QString m_text = "User Connected...";
    QIcon m_icon;
    QFont m_font;
    int m_counter = 0;
    int m_opacity = 255;
    QBasicTimer m_timer;
};

// The notification a server message asks for, or an empty text for a message
// that asks for none: a new connection ("User Logging in from\n " and the
// client's address), a user name given, a login's result.
QString LoginNotificationText(const CComMsg& message);
