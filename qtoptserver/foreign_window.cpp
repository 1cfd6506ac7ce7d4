// Main windows of Qt shown inside windows of the host.
#include "host_window.h"

#include <vx5/host.h>
#include <vx5/qtoptserver.h>

#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPoint>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QSize>

#include <cstdint>
#include <utility>

namespace {

// The wrapper's window flags in the old toolkit's numbering, and what each is
// in Qt 6: a window flag, a widget attribute, or nothing where Qt 6 always
// behaves so (its backing store never erases before a resize or a repaint).
struct OldFlag {
    std::uint32_t value;
    const char* name;
    Qt::WindowFlags windowFlag;
    Qt::WidgetAttribute attribute; // WA_AttributeCount: none
};
constexpr Qt::WidgetAttribute kNoAttribute = Qt::WA_AttributeCount;
constexpr OldFlag kWrapperFlags[] = {
    {0x00000010, "WStyle_Customize", Qt::CustomizeWindowHint, kNoAttribute},
    {0x00002000, "WStyle_NoBorder", Qt::FramelessWindowHint, kNoAttribute},
    {0x00010000, "WDestructiveClose", {}, Qt::WA_DeleteOnClose},
    {0x00100000, "WResizeNoErase", {}, kNoAttribute},
    {0x00400000, "WStaticContents", {}, Qt::WA_StaticContents},
    {0x00800000, "WRepaintNoErase", {}, kNoAttribute},
};
constexpr std::uint32_t oldFlags()
{
    std::uint32_t all = 0;
    for (const OldFlag& f : kWrapperFlags)
        all |= f.value;
    return all;
}
static_assert(oldFlags() == 0x00D12010);
// An intermediate window: WType_TopLevel (0x00000001) alone.
constexpr Qt::WindowFlags kIntermediateFlags = Qt::Window;
// setBackgroundMode(NoBackground), mode 2: the window paints all of itself.
constexpr Qt::WidgetAttribute kNoBackground[] = {Qt::WA_OpaquePaintEvent,
                                                 Qt::WA_NoSystemBackground};

Qt::WindowFlags wrapperWindowFlags()
{
    Qt::WindowFlags flags = Qt::Window;
    for (const OldFlag& f : kWrapperFlags)
        flags |= f.windowFlag;
    return flags;
}

// Saves the drawing-port state and restores it when it goes, also when what
// runs in between throws.
class SavedDrawingPort {
public:
    SavedDrawingPort() { SaveDrawingPortState(&m_state); }
    ~SavedDrawingPort() { RestoreDrawingPortState(&m_state); }
    SavedDrawingPort(const SavedDrawingPort&) = delete;
    SavedDrawingPort& operator=(const SavedDrawingPort&) = delete;

private:
    DrawingPortState m_state;
};

// Root coordinates of the local origin of `window`'s drawing port.
QPoint globalOrigin(QWidget* window)
{
    syncToolkitWindowSystem();
    Point origin{0, 0};
    std::lock_guard lock(drawingPortLock());
    SavedDrawingPort saved;
    SetPort(GetWindowPort(static_cast<WindowRef>(window->winId())));
    LocalToGlobal(&origin);
    return QPoint(origin.h, origin.v);
}

HostMainWindow* asHostWindow(QMainWindow* window)
{
    // Every intermediate window is made by mySetParent as one.
    return static_cast<HostMainWindow*>(window);
}

} // namespace

CForeignWindowWrapper_vx5::CForeignWindowWrapper_vx5(int handle, const QPoint* pos,
                                                     const QSize* size)
    : QMainWindow(nullptr, wrapperWindowFlags()), m_foreignWindow(0), m_intermediateWindow(nullptr)
{
    std::unique_lock lock(m_mutex);
    for (const OldFlag& f : kWrapperFlags)
        if (f.attribute != kNoAttribute)
            setAttribute(f.attribute);
    // A window of its own on the X server, wherever it sits, so that it has a
    // window id by which it can be named.
    setAttribute(Qt::WA_NativeWindow);
    // setDockMenuEnabled(false): no menu of the dock areas.
    setContextMenuPolicy(Qt::NoContextMenu);
    for (Qt::WidgetAttribute a : kNoBackground)
        setAttribute(a);
    mySetParent(handle, pos, size, true);
    setAcceptDrops(false);
    setAcceptDrops(true);
}

CForeignWindowWrapper_vx5::~CForeignWindowWrapper_vx5()
{
    // The wrapper is going, not being hidden: leaving the intermediate window
    // emits nothing.
    const QSignalBlocker quiet(this);
    // The intermediate window is a window of its own inside the host window;
    // left alone it would go on covering the host's content.
    if (QMainWindow* intermediate = std::exchange(m_intermediateWindow, nullptr)) {
        if (intermediate->isAncestorOf(this))
            reparent(this, nullptr, QPoint(0, 0), false);
        delete intermediate;
    }
}

void CForeignWindowWrapper_vx5::mySetParent(int handle, const QPoint* pos, const QSize* size, bool)
{
    std::lock_guard lock(m_mutex);
    const int x = pos ? pos->x() : 0;
    const int y = pos ? pos->y() : 0;
    const int width = size ? size->width() : 0;
    const int height = size ? size->height() : 0;
    if (handle == m_foreignWindow)
        return;

    if (handle != 0) {
        QWidget* widget = QWidget::find(static_cast<WId>(static_cast<unsigned int>(handle)));
        if (widget && widget != this) {
            // Into a Qt widget; a held intermediate window stays held.
            m_foreignWindow = 0;
            reparent(this, widget, QPoint(0, 0), false);
            setMacUpdateEnable(widget);
            return;
        }
    }
    m_foreignWindow = handle;

    auto leave = [this] {
        QMainWindow* old = std::exchange(m_intermediateWindow, nullptr);
        if (old->isAncestorOf(this))
            reparent(this, nullptr, QPoint(0, 0), false);
        delete old;
    };
    if (handle != 0) {
        if (m_intermediateWindow)
            leave();
        m_intermediateWindow = new HostMainWindow(nullptr, nullptr, kIntermediateFlags, handle);
        const QPoint g = globalOrigin(m_intermediateWindow);
        setMacUpdateEnable(this);
        asHostWindow(m_intermediateWindow)->setGeometry(g.x(), g.y(), width, height);
        reparent(this, m_intermediateWindow, QPoint(0, 0), true);
        setGeometry(x, y, width, height);
        raise();
    } else if (m_intermediateWindow) {
        leave();
    }
}

void CForeignWindowWrapper_vx5::resize(int w, int h)
{
    if (m_intermediateWindow) {
        syncToolkitWindowSystem();
        Rect content;
        // When the X server cannot say where it is, the intermediate window
        // keeps its geometry; the wrapper is resized all the same.
        if (GetWindowBounds(static_cast<WindowRef>(m_intermediateWindow->winId()),
                            kWindowContentRgn, &content) == noErr)
            asHostWindow(m_intermediateWindow)->setGeometry(content.left, content.top, w, h);
    }
    QWidget::resize(w, h);
}

void CForeignWindowWrapper_vx5::hide()
{
    // QWidget::hide() is setVisible(false), which emits the signal.
    QMainWindow::hide();
}

void CForeignWindowWrapper_vx5::setVisible(bool visible)
{
    if (!visible)
        emit aboutToHide();
    QMainWindow::setVisible(visible);
}

void CForeignWindowWrapper_vx5::resizeEvent(QResizeEvent* e)
{
    QMainWindow::resizeEvent(e);
    // resize(w, h) has placed the intermediate window already; a resize
    // through QWidget (or a layout, or setGeometry) comes only here. Resizing
    // a window leaves its origin where it is.
    if (m_intermediateWindow && m_intermediateWindow->size() != size())
        m_intermediateWindow->resize(size());
}

void CForeignWindowWrapper_vx5::paintEvent(QPaintEvent* e)
{
    // Qt 6 children erase nothing: they draw over their parent's pixels, and
    // the wrapper (NoBackground) has none to give, so a label would show
    // whatever the backing store held. Each child that paints no background
    // of its own gets its own palette's background under it here, as in the
    // old toolkit, where every child erased itself. The rest of the wrapper
    // stays unpainted.
    QPainter painter(this);
    for (QObject* object : children()) {
        if (!object->isWidgetType())
            continue;
        auto* child = static_cast<QWidget*>(object);
        if (child->isWindow() || child->isHidden() || child->autoFillBackground() ||
            child->testAttribute(Qt::WA_OpaquePaintEvent) ||
            child->testAttribute(Qt::WA_NoSystemBackground) ||
            child->testAttribute(Qt::WA_TranslucentBackground))
            continue;
        const QRegion under = e->region() & child->geometry();
        const QBrush brush = child->palette().brush(child->backgroundRole());
        for (const QRect& r : under)
            painter.fillRect(r, brush);
    }
}

void CForeignWindowWrapper_vx5::keyPressEvent(QKeyEvent* e)
{
    if (e)
        e->ignore();
}

// moc's output for the class declared above under its meta-object name.
#define CForeignWindowWrapper CForeignWindowWrapper_vx5
#include "moc_qtoptserver.cpp"
#undef CForeignWindowWrapper
