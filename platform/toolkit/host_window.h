// The toolkit build's main windows in host windows, written on plain Qt 6.
// Private to the vx5 libraries.
#pragma once

#include <vx5/host.h>

#include <QMainWindow>

#include <mutex>

class QWindow;

// QMainWindow with a fourth constructor argument, the handle of a host window.
// For a handle that names a host window it is a top-level window bound into
// that window: its native window is a child of the host window, at the host
// window's content origin and shown there, so its window id is one that
// GetWindowBounds accepts and its drawing port's local origin is the host
// window's content origin. For handle 0, or one that names no window, it is an
// ordinary main window.
class HostMainWindow : public QMainWindow {
public:
    HostMainWindow(QWidget* parent, const char* name, Qt::WindowFlags flags, int foreignHandle);
    ~HostMainWindow() override;

    // A top-level window's geometry is global: for a bound window, `x` and `y`
    // are root coordinates, placed in the host window's own. When the host
    // window cannot be asked where it is, the position stays as it was.
    void setGeometry(int x, int y, int w, int h);

    bool isBound() const { return m_host != nullptr; }

protected:
    // A key that nothing inside the window took goes on to the host: sent
    // through the host's application handler chain as a keyboard event (raw
    // key down or up) with the X key code, the text and the X modifier state.
    // It counts as taken when a handler there handled it.
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;

private:
    QWindow* m_host = nullptr; // the host window as Qt knows it
    WindowRef m_handle;
};

// Qt 3's reparent(parent, position, show) on Qt 6: the widget keeps its flags
// other than its type; without a parent it becomes a window. Not shown unless
// `show`.
void reparent(QWidget* widget, QWidget* parent, const QPoint& position, bool show);

// Lets `widget` update its screen again and asks for a repaint.
void setMacUpdateEnable(QWidget* widget);

// Waits until the X server has carried out what Qt asked of it, so that the
// host layer's own connection sees Qt's windows as they are.
void syncToolkitWindowSystem();

// The toolkit's drawing-port lock: held while the drawing-port state is saved,
// used and restored as one unit.
std::mutex& drawingPortLock();
