/*
 * Embeds a Qt main window in a host's X window and passes on the keys it leaves unused. The
 * constructor settles whether the window is bound: m_host is set only once the host layer has
 * confirmed the handle, and while it is null, geometry and key calls take the plain Qt path. Bound
 * windows translate global positions through the host's current bounds and send keys as host
 * events. The free functions cover reparenting, repainting, X synchronisation and a shared lock.
 */
#include "host_window.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

HostMainWindow::HostMainWindow(QWidget* parent, const char* name, Qt::WindowFlags flags,
                               int foreignHandle)
    : QMainWindow(parent, flags), m_handle(static_cast<WindowRef>(foreignHandle))
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    Rect content;
    // Asked first through the host layer, whose errors are statuses: Qt would
    // print the X error of a window that is not there.
    if (m_handle == 0 || GetWindowBounds(m_handle, kWindowContentRgn, &content) != noErr)
        return;
    m_host = QWindow::fromWinId(m_handle);
    // windowHandle() is null until create() has made the native window. Binding comes before
    // show(), so the window never appears on the desktop by itself.
    create();
    windowHandle()->setParent(m_host);
    QWidget::setGeometry(0, 0, content.right - content.left, content.bottom - content.top);
    show();
    syncToolkitWindowSystem();
}

HostMainWindow::~HostMainWindow()
{
    if (m_host) {
        // The native window is a child of the host's: it goes first, the
        // host's stays.
        destroy();
        delete m_host;
    }
}

void HostMainWindow::setGeometry(int x, int y, int w, int h)
{
    if (!m_host) {
        QWidget::setGeometry(x, y, w, h);
        return;
    }
    Rect host;
    // With the host's content at (100, 50), a request for (130, 70) places the window at (30, 20)
    // inside it.
    if (GetWindowBounds(m_handle, kWindowContentRgn, &host) == noErr)
        QWidget::setGeometry(x - host.left, y - host.top, w, h);
    else
        QWidget::resize(w, h);
}

namespace {

bool sendKeyToHost(std::uint32_t kind, const QKeyEvent* key)
{
    EventRef event = nullptr;
    if (CreateEvent(kEventClassKeyboard, kind, &event) != noErr)
        return false;
    const std::uint32_t code = key->nativeScanCode();
    const std::uint32_t modifiers = key->nativeModifiers();
    const QByteArray text = key->text().toUtf8();
    SetEventParameter(event, kEventParamKeyCode, typeUInt32, sizeof code, &code);
    SetEventParameter(event, kEventParamKeyModifiers, typeUInt32, sizeof modifiers, &modifiers);
    // The size is in UTF-8 bytes without a terminator: 2 for "é", 0 for a key without text.
    SetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, std::uint32_t(text.size()),
                      text.constData());
    const OSStatus status = SendEventToApplication(event);
    ReleaseEvent(event);
    // A handler that fails with another status has still taken the key.
    return status != eventNotHandledErr;
}

} // namespace

void HostMainWindow::keyPressEvent(QKeyEvent* e)
{
    if (!m_host) {
        QMainWindow::keyPressEvent(e);
        return;
    }
    e->setAccepted(sendKeyToHost(e->isAutoRepeat() ? kEventRawKeyRepeat : kEventRawKeyDown, e));
}

void HostMainWindow::keyReleaseEvent(QKeyEvent* e)
{
    if (!m_host) {
        QMainWindow::keyReleaseEvent(e);
        return;
    }
    e->setAccepted(sendKeyToHost(kEventRawKeyUp, e));
}

void reparent(QWidget* widget, QWidget* parent, const QPoint& position, bool show)
{
    const Qt::WindowFlags flags = widget->windowFlags() & ~Qt::WindowType_Mask;
    // The old type bits must go, or a former window would stay top-level under its new parent.
    // setParent() also hides the widget and resets its position, so move() and show() follow it.
    widget->setParent(parent, parent ? flags : flags | Qt::Window);
    widget->move(position);
    if (show)
        widget->show();
}

void setMacUpdateEnable(QWidget* widget)
{
    widget->setUpdatesEnabled(true);
    widget->update();
}

void syncToolkitWindowSystem()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11)
        return;
    xcb_connection_t* xcb = x11->connection();
    // A round trip on Qt's own connection: the server has done all before it.
    std::free(xcb_get_input_focus_reply(xcb, xcb_get_input_focus(xcb), nullptr));
}

std::mutex& drawingPortLock()
{
    // Not recursive: a thread that holds it must not lock it again.
    static std::mutex lock;
    return lock;
}
