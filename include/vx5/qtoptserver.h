// The toolkit application server: one shared Qt application object inside a
// host process whose own event loop (vx5/host.h) drives the main thread, calls
// that any thread can have run on the GUI thread, and main windows that show
// Qt content inside the host's own windows.
#pragma once

#include <vx5/export.h>

#include <QEvent>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QSize>

#include <mutex>

class QApplication;
class QKeyEvent;
class QPaintEvent;
class QResizeEvent;
class QPoint;
class QString;

// A receiver class that derives from this marker (publicly, beside QObject) is
// held by a plain pointer in a marshalled call: whoever posts the call keeps
// the receiver alive until it has run. Every other receiver is guarded and
// arrives as null when it was destroyed meanwhile.
class VX5_EXPORT IWithoutProtection_vx5 {};

// Receives the marshalled calls on the GUI thread and runs them. The server
// makes the one dispatcher (CAppServer_vx5::s_marshallDispatcher); a host only
// posts to it.
class CMarshallDispatcher : public QObject {
public:
    CMarshallDispatcher();
    ~CMarshallDispatcher() override;

    // A marshalled call: runs it and answers false. Any other event: ignored,
    // answers true. Null: false.
    bool event(QEvent* e) override;
};

// One call to be run on the GUI thread: a function, its receiver and up to
// three values. Create it with new on any thread and post it:
//     QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher, event);
// From then on Qt's post queue owns the event and deletes it after delivery,
// or undelivered when the dispatcher goes away first. The callback runs even
// when the receiver comes out null.
class VX5_EXPORT TMarshallEvent_vx5 : public QEvent {
public:
    // The event types, by what the callback takes besides the receiver.
    enum MarshallType {
        NoValue = 1256,     // callback(receiver)
        IntValue = 1257,    // callback(receiver, int)
        UIntValue = 1258,   // callback(receiver, unsigned int)
        ObjectValue = 1259, // callback(receiver, other), other guarded as well
        ThreeInts = 1260,   // callback(receiver, a, b, c)
        StringValue = 1261, // callback(receiver, text), text owned by the event
    };

    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*));
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int), int value);
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, unsigned int),
                       unsigned int value);
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QObject*), QObject* other);
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int, int, int), int a, int b,
                       int c);
    // The event takes `text` over (it may be null) and deletes it with itself;
    // the callback gets this very object and must not delete it.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QString*), QString* text);
    ~TMarshallEvent_vx5() override;

    TMarshallEvent_vx5(const TMarshallEvent_vx5&) = delete;
    TMarshallEvent_vx5& operator=(const TMarshallEvent_vx5&) = delete;

    // Makes the call; GUI thread. Neither deletes nor changes the event.
    void process();

private:
    QPointer<QObject> m_guardedReceiver;
    QObject* m_receiver = nullptr; // only for an unprotected receiver
    void (*m_callback)();          // of the type's signature
    union {
        int i;
        unsigned int u;
        QPointer<QObject>* other; // ObjectValue, owned
        QString* text;            // StringValue, owned
    } m_arg1;
    int m_arg2 = 0;
    int m_arg3 = 0;
};

// The reference-counted, process-wide server through which every client of the
// host process reaches Qt.
class VX5_EXPORT CAppServer_vx5 {
public:
    // Creates the server with a use count of 1, or adds a use to the existing
    // one. A call that creates the server sets Qt up: the application object
    // with its pump on the host's main loop when the process has none, and the
    // dispatcher. Such calls (the first, and the first after a teardown) are
    // made on the main thread; later ones on any thread.
    static CAppServer_vx5* Instance();

    // Adds a use. Only for a holder of a use. Returns nothing: a count read
    // here could be stale at once, usageCount() is the place to read it.
    void use();
    // Removes a use. The last one, made on the main thread, destroys the
    // server and, when the server created the application object, has the
    // next pump pass shut it down. Made on another thread, the last release
    // leaves the server alive with a count of 0 for the next Instance().
    void release();
    long usageCount() const;
    // qApp: the application object, whoever made it, or null.
    QApplication* app() const;

    // Shows the wait cursor until the pump next runs. Main thread only.
    static void PrepareForBusyAction();

    // The server's recursive lock: made when the library is loaded, never
    // destroyed or replaced. A std::recursive_mutex, which ThreadSanitizer
    // sees, in place of Qt's out-of-line recursive mutex, which it cannot.
    static std::recursive_mutex* s_lock;
    // Null until the first set-up and again once the application object has
    // been destroyed.
    static CMarshallDispatcher* s_marshallDispatcher;

private:
    CAppServer_vx5();
    ~CAppServer_vx5();
    CAppServer_vx5(const CAppServer_vx5&) = delete;
    CAppServer_vx5& operator=(const CAppServer_vx5&) = delete;

    mutable long m_useCount;
};

// moc is shown this class as CForeignWindowWrapper, the name that the
// meta-object system knows it by (className(), qobject_cast, inherits(), the
// context of tr()); the compiler and the linker see CForeignWindowWrapper_vx5.
// The library compiles moc's output with the one name mapped to the other.
#ifdef Q_MOC_RUN
#define VX5_FOREIGN_WINDOW_WRAPPER CForeignWindowWrapper
#define VX5_FOREIGN_WINDOW_WRAPPER_EXPORT
#else
#define VX5_FOREIGN_WINDOW_WRAPPER CForeignWindowWrapper_vx5
#define VX5_FOREIGN_WINDOW_WRAPPER_EXPORT VX5_EXPORT
#endif

// A frameless main window that shows Qt content inside a window of the host,
// named by its window handle, or inside a Qt widget, named by its window id.
// In a host window it sits in an intermediate main window that is bound into
// the host window at its content origin. Main thread only, while the
// application object exists.
class VX5_FOREIGN_WINDOW_WRAPPER_EXPORT VX5_FOREIGN_WINDOW_WRAPPER : public QMainWindow {
    Q_OBJECT

public:
    // Made parentless; then moved to `handle` as mySetParent does, with `pos`
    // and `size` (null: 0, 0). With handle 0 it stays parentless, and `pos`
    // and `size` are not applied.
    VX5_FOREIGN_WINDOW_WRAPPER(int handle, const QPoint* pos, const QSize* size);
    // Deletes the intermediate window it holds, after leaving it.
    ~VX5_FOREIGN_WINDOW_WRAPPER() override;

    // Moves the wrapper into the host window or the Qt widget that `handle`
    // names, at `pos` with `size` inside a host window (in a Qt widget at 0, 0
    // and unshown, its size unchanged), or with 0 takes it out of its host
    // window, unshown. The handle it already holds changes nothing. `flag`
    // has no effect.
    void mySetParent(int handle, const QPoint* pos, const QSize* size, bool flag);

    // Resizes the wrapper; an intermediate window it holds takes the same size
    // and keeps its content origin.
    virtual void resize(int w, int h);
    void resize(const QSize& s) { resize(s.width(), s.height()); }

    // Hides the window, emitting aboutToHide() first; on every call.
    virtual void hide();
    // Every way of hiding the wrapper comes here (hide() through a QWidget*,
    // close(), setVisible(false), a move out of its parent): aboutToHide()
    // is emitted first, on every call, also when it is hidden already.
    void setVisible(bool visible) override;

    // Ignores the key, so that Qt offers it to the parent.
    void keyPressEvent(QKeyEvent* e) override;

Q_SIGNALS:
    void aboutToHide();

protected:
    // However the wrapper was resized (also through a QWidget*), an
    // intermediate window it holds takes the same size at its content origin.
    void resizeEvent(QResizeEvent* e) override;
    // The wrapper paints no background of its own. Its child widgets that
    // paint none either (no autoFillBackground, not opaque) show their
    // palette's background, as they would in a window that erases itself.
    void paintEvent(QPaintEvent* e) override;

private:
    int m_foreignWindow;               // the host window it sits in; 0 for none
    QMainWindow* m_intermediateWindow; // owned; null when none is held
    std::recursive_mutex m_mutex;      // serialises mySetParent and construction
};

#undef VX5_FOREIGN_WINDOW_WRAPPER
#undef VX5_FOREIGN_WINDOW_WRAPPER_EXPORT
