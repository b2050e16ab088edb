/*
 * Shows the login notification window, fades it out under a timer, and decides which server
 * messages produce one. NextTick holds the arithmetic of one tick; RunTick applies it to m_counter
 * and m_opacity and hides the window when the cycle ends. Show places the window and restarts the
 * timer, and SetText resets opacity and counter, so a new notification during a fade starts again
 * at full opacity. CMainWindow::NotifyLogin filters by the setting and the connection, then
 * LoginNotificationText picks the text.
 */
#include "console/OsdWnd.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>

#include "console/MainWindow.h"
#include "core/ComMsg.h"
#include "core/Settings.h"

// The desktop's icons are compiled into this library; a static library's
// resources are registered by hand.
static void InitialiseDesktopResources() { Q_INIT_RESOURCE(Desktop); }

// Has no side effects, so it can be tested alone. Counters 0 to 30 return the opacity passed in;
// counter 31 gives (2550 - 32) / 10 = 251 and counter 100 gives (2550 - 2240) / 10 = 31, the last
// shown value. Counter 100 then becomes 101, above kLastTick, so it resets to 0 and finishes: 101
// ticks of 100 ms, about ten seconds.
COsdWnd::Tick COsdWnd::NextTick(int counter, int opacity) {
    Tick tick{opacity, counter, false};
    // 255 - (counter - 30) x 3.2, in whole numbers (tenths kept exact).
    if (counter > kOpaqueTicks) tick.opacity = (2550 - (counter - kOpaqueTicks) * 32) / 10;
    tick.counter = counter + 1;
    if (tick.counter > kLastTick) {
        tick.counter = 0;
        tick.finished = true;
    }
    return tick;
}

COsdWnd::COsdWnd()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus) {
    InitialiseDesktopResources();
    setWindowTitle("Vantrell Tip");
    setObjectName("VantrellTip");
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    m_icon = QIcon(":/console/icons/login-note.svg");
    m_font.setFamilies({"Verdana", "DejaVu Sans", "Sans Serif"});
    m_font.setPointSize(8);
    m_font.setWeight(QFont::Medium);
    m_font.setItalic(true);
    m_font.setHintingPreference(QFont::PreferNoHinting);
    setFixedSize(kWidth, kHeight);
}

COsdWnd::~COsdWnd() = default;

QRect COsdWnd::Place() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return QRect(0, 0, kWidth, kHeight);
    const QRect work = screen->availableGeometry();
    // QRect's right() and bottom() are one less than the edge, hence the +1. On a 1920x1040 work
    // area at the origin the window sits at 1750,995.
    return QRect(work.right() + 1 - kWidth, work.bottom() + 1 - kHeight, kWidth, kHeight);
}

void COsdWnd::SetText(const QString& text) {
    m_text = text;
    // Resetting here keeps RunTick from carrying on the fade of the previous notification.
    m_opacity = 255;
    m_counter = 0;
    setWindowOpacity(1.0);
}

void COsdWnd::Show() {
    // Stopping and hiding first lets a notification that arrives mid-fade start the cycle again at
    // the new place.
    m_timer.stop();
    m_counter = 0;
    hide();
    // The work area may have changed since the last notification (a panel
    // moved, a screen added).
    setGeometry(Place());
    show();
    update();
    m_timer.start(kTickMs, this);
}

void COsdWnd::Notify(const QString& text) {
    SetText(text);
    Show();
}

void COsdWnd::RunTick() {
    const Tick tick = NextTick(m_counter, m_opacity);
    // The window opacity is set only when the value changes, which happens only after the opaque
    // ticks; 255 maps to 1.0.
    if (tick.opacity != m_opacity) {
        m_opacity = tick.opacity;
        setWindowOpacity(m_opacity / 255.0);
    }
    update();
    m_counter = tick.counter;
    if (tick.finished) {
        hide();
        m_timer.stop();
    }
}

void COsdWnd::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timer.timerId()) {
        RunTick();
        return;
    }
    QWidget::timerEvent(event);
}

void COsdWnd::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A light card with a thin border, so that the note reads on any desktop.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QColor(0, 119, 70, 160));
    painter.setBrush(QColor(250, 252, 250));
    painter.drawRect(card);
    m_icon.paint(&painter, QRect(2, 5, 32, 32));
    painter.setFont(m_font);
    painter.setPen(QColor(0, 119, 70));
    painter.drawText(QRect(40, 8, width() - 42, height() - 9), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                     m_text);
}

QString LoginNotificationText(const CComMsg& message) {
    // Each cast relies on GetKind matching the message type. Any other kind gives an empty text,
    // which NotifyLogin takes as no notification.
    switch (message.GetKind()) {
        case CInsertUserMsg::kKind:
            return "User Logging in from\n " +
                   QString::fromStdString(static_cast<const CInsertUserMsg&>(message).clientAddress.GetText());
        case CModifyUserNameMsg::kKind:
            return "User '" + QString::fromStdString(static_cast<const CModifyUserNameMsg&>(message).userName) +
                   "'\n Attempting login...";
        case CLoginStatusMsg::kKind: {
            const auto& status = static_cast<const CLoginStatusMsg&>(message);
            return "User '" + QString::fromStdString(status.userName) +
                   (status.success ? "'\n Login successful" : "'\n Login failed");
        }
        default:
            return {};
    }
}

// The main window's side: which messages notify, and only with the setting on.
void CMainWindow::NotifyLogin(const CComMsg& message) {
    // A null window or a setting of 0 turns notifications off.
    if (!m_osd || GetSettings()->GetDisplayLoginNotification() == 0) return;
    // A user name for a connection without a row changes nothing, the
    // notification included.
    if (message.GetKind() == CModifyUserNameMsg::kKind && !FindConnectionRow(message.GetConnectionId())) return;
    const QString text = LoginNotificationText(message);
    if (!text.isEmpty()) m_osd->Notify(text);
}
