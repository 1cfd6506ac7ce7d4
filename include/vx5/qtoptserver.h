/// \file
/// The toolkit application server: one shared Qt application object inside a
/// host process whose own event loop (vx5/host.h) drives the main thread, calls
/// that any thread can have run on the GUI thread, and main windows that show
/// Qt content inside the host's own windows.
///
/// Threads. The main thread is the process's initial thread, the one that runs
/// the host's event loop (NS_Utilities::mainThreadRunning() is true there); it
/// is also Qt's GUI thread. These belong to the main thread: the
/// CAppServer_vx5::Instance() call that creates the server (the first, and the
/// first after a teardown), the last CAppServer_vx5::release() that is to
/// destroy the server, CAppServer_vx5::PrepareForBusyAction(), the delivery
/// and running of marshalled calls (CMarshallDispatcher,
/// TMarshallEvent_vx5::process()), and everything of the foreign window
/// wrapper CForeignWindowWrapper_vx5, which is used only while the application
/// object exists. Any thread may call CAppServer_vx5::Instance() while some
/// use keeps the server alive, CAppServer_vx5::use(),
/// CAppServer_vx5::release() (a last release made off the main thread leaves
/// the server alive with a count of 0) and CAppServer_vx5::usageCount(), and may create a
/// TMarshallEvent_vx5 and post it to the dispatcher. A thread that holds a use of the server may
/// read CAppServer_vx5::s_marshallDispatcher: it is written on the main thread only, when the
/// server sets Qt up and when the application object is destroyed, and an application object that
/// the server made is not destroyed while a use is held.
///
/// The pump. When the server made the application object, its pump, a 1 ms
/// timer on the host's main event loop, delivers Qt's posted events (the
/// marshalled calls among them) and fires Qt's due timers: marshalled calls run
/// on the main thread while the host runs its loop (RunApplicationEventLoop(),
/// RunCurrentEventLoop()), in the order in which a thread posted them. When
/// the host brought an application object of its own, the server uses that one
/// and makes no pump: the calls run when the host has Qt deliver posted events.
///
/// Ownership and lifetimes. Each use of the server is its holder's:
/// CAppServer_vx5::Instance() and CAppServer_vx5::use() give one and
/// CAppServer_vx5::release() takes it back; a holder does not touch the server
/// after its own release. The last release on the main thread deletes the
/// server; when the server made the application object, the next pump pass
/// then makes Qt's running event loops return and deletes that object, and the
/// dispatcher with it. An application object that the host made stays the
/// host's: the server never deletes it, and the dispatcher goes when the host
/// deletes it. A marshalled call is made with new by its poster; once posted,
/// it belongs to Qt's post queue, which deletes it after delivery, or
/// undelivered when the dispatcher goes first. A foreign window wrapper belongs
/// to its maker, or, once moved into a Qt widget, to that widget as its child;
/// closing it deletes it soon after (Qt::WA_DeleteOnClose, a deferred
/// delete). The intermediate window that it holds in a host window is its own,
/// and it deletes it; the host's window stays the host's.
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

/// A receiver class that derives from this marker (publicly, beside QObject) is
/// held by a plain pointer in a marshalled call: whoever posts the call keeps
/// the receiver alive until it has run. Every other receiver is guarded and
/// arrives as null when it was destroyed meanwhile.
class VX5_EXPORT IWithoutProtection_vx5 {};

/// Receives the marshalled calls on the GUI thread and runs them. The server
/// makes the one dispatcher (CAppServer_vx5::s_marshallDispatcher); a host only
/// posts to it.
class CMarshallDispatcher : public QObject {
public:
    /// A dispatcher without a parent, living on the thread that makes it. The
    /// server alone makes it, on the main thread; the library does not export
    /// this constructor.
    CMarshallDispatcher();
    /// Deleted by the server's post routine while the application object is
    /// destroyed; the calls still queued for it are deleted undelivered.
    ~CMarshallDispatcher() override;

    /// A marshalled call: runs it and answers false. Any other event: ignored,
    /// answers true. Null: false.
    /// An event that carries a marshalled call's type but is no
    /// TMarshallEvent_vx5 is ignored like any other. GUI thread.
    bool event(QEvent* e) override;
};

/// One call to be run on the GUI thread: a function, its receiver and up to
/// three values. Create it with new on any thread and post it:
///
///     QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher, event);
///
/// From then on Qt's post queue owns the event and deletes it after delivery,
/// or undelivered when the dispatcher goes away first. The callback runs even
/// when the receiver comes out null.
/// The receiver may be null from the start; a call made with a null callback
/// runs nothing.
class VX5_EXPORT TMarshallEvent_vx5 : public QEvent {
public:
    /// The event types, by what the callback takes besides the receiver.
    /// They lie in Qt's range of user event types.
    enum MarshallType {
        NoValue = 1256,     ///< callback(receiver)
        IntValue = 1257,    ///< callback(receiver, int)
        UIntValue = 1258,   ///< callback(receiver, unsigned int)
        ObjectValue = 1259, ///< callback(receiver, other), other guarded as well
        ThreeInts = 1260,   ///< callback(receiver, a, b, c)
        StringValue = 1261, ///< callback(receiver, text), text owned by the event
    };

    /// A call of `callback(receiver)` (NoValue). Any thread.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*));
    /// A call of `callback(receiver, value)` (IntValue). Any thread.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int), int value);
    /// A call of `callback(receiver, value)` (UIntValue). Any thread.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, unsigned int),
                       unsigned int value);
    /// A call of `callback(receiver, other)` (ObjectValue). Any thread. `other`
    /// is guarded like a receiver: it arrives as null when it was destroyed
    /// meanwhile. The event never deletes it.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QObject*), QObject* other);
    /// A call of `callback(receiver, a, b, c)` (ThreeInts). Any thread.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int, int, int), int a, int b,
                       int c);
    /// A call of `callback(receiver, text)` (StringValue). Any thread.
    /// The event takes `text` over (it may be null) and deletes it with itself;
    /// the callback gets this very object and must not delete it.
    TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QString*), QString* text);
    /// Deletes what the event owns: the text of a StringValue call and the
    /// guard of an ObjectValue call's other object (never that object).
    ~TMarshallEvent_vx5() override;

    /// Not copyable: the event owns what it carries.
    TMarshallEvent_vx5(const TMarshallEvent_vx5&) = delete;
    /// Not copyable: the event owns what it carries.
    TMarshallEvent_vx5& operator=(const TMarshallEvent_vx5&) = delete;

    /// Makes the call; GUI thread. Neither deletes nor changes the event.
    /// Guarded objects are read at this moment, null when destroyed meanwhile.
    /// The dispatcher calls it when the event is delivered.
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

/// The reference-counted, process-wide server through which every client of the
/// host process reaches Qt.
/// Made and destroyed through Instance() and release() alone.
class VX5_EXPORT CAppServer_vx5 {
public:
    /// Creates the server with a use count of 1, or adds a use to the existing
    /// one. A call that creates the server sets Qt up: the application object
    /// with its pump on the host's main loop when the process has none, and the
    /// dispatcher. Such calls (the first, and the first after a teardown) are
    /// made on the main thread; later ones on any thread.
    /// Never null. An application object made here has no arguments, runs as a
    /// plugin of the host's process (Qt::AA_PluginApplication), without the
    /// desktop's settings and without a native menu bar. While it exists, a
    /// handler of it sits in the host's application handler chain and passes
    /// every event on to the handlers installed before it, so that a send
    /// answers what they answered; before it passes on a menu event
    /// (kEventClassMenu) it closes Qt's open popups. An application object
    /// that the host made before is used as it is and gets no pump.
    static CAppServer_vx5* Instance();

    /// Adds a use. Only for a holder of a use. Returns nothing: a count read
    /// here could be stale at once, usageCount() is the place to read it.
    /// Any thread.
    void use();
    /// Removes a use. The last one, made on the main thread, destroys the
    /// server and, when the server created the application object, has the
    /// next pump pass shut it down. Made on another thread, the last release
    /// leaves the server alive with a count of 0 for the next Instance().
    /// Any thread; the caller does not touch the server after it.
    void release();
    /// The use count now, read atomically; any thread. It may change at once.
    long usageCount() const;
    /// qApp: the application object, whoever made it, or null.
    /// Any thread that holds a use may ask; the object is the main thread's.
    QApplication* app() const;

    /// Shows the wait cursor until the pump next runs. Main thread only.
    /// It sets Qt's override cursor and posts a marshalled call that restores
    /// it, so calls nest, one restore each; with the host's own application
    /// object the cursor goes when Qt next delivers posted events. Does nothing
    /// off the main thread, without an application object or dispatcher, or
    /// while Qt is closing down.
    static void PrepareForBusyAction();

    /// The server's recursive lock: made when the library is loaded, never
    /// destroyed or replaced. A std::recursive_mutex, which ThreadSanitizer
    /// sees, in place of Qt's out-of-line recursive mutex, which it cannot.
    /// Instance(), release(), and the server's set-up and teardown hold it.
    static std::recursive_mutex* s_lock;
    /// The one dispatcher that marshalled calls are posted to.
    /// Null until the first set-up and again once the application object has
    /// been destroyed. Written on the main thread only (see the file comment
    /// for reading it elsewhere).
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
/// The foreign window wrapper's class name: CForeignWindowWrapper_vx5 for the
/// compiler and the linker, CForeignWindowWrapper for moc and the meta-object
/// system. Defined for this header alone: it is undefined again at its end.
#define VX5_FOREIGN_WINDOW_WRAPPER CForeignWindowWrapper_vx5
/// The foreign window wrapper's export marker: #VX5_EXPORT for the compiler,
/// nothing for moc. Defined for this header alone.
#define VX5_FOREIGN_WINDOW_WRAPPER_EXPORT VX5_EXPORT
#endif

/// A frameless main window that shows Qt content inside a window of the host,
/// named by its window handle, or inside a Qt widget, named by its window id.
/// In a host window it sits in an intermediate main window that is bound into
/// the host window at its content origin. Main thread only, while the
/// application object exists.
/// In code its name is CForeignWindowWrapper_vx5; the meta-object system knows
/// it as CForeignWindowWrapper. It is a native window of its own (it has an X
/// window id), is deleted soon after it is closed (Qt::WA_DeleteOnClose, a
/// deferred delete), has no context menu, and accepts drops.
class VX5_FOREIGN_WINDOW_WRAPPER_EXPORT VX5_FOREIGN_WINDOW_WRAPPER : public QMainWindow {
    Q_OBJECT

public:
    /// Made parentless; then moved to `handle` as mySetParent does, with `pos`
    /// and `size` (null: 0, 0). With handle 0 it stays parentless, and `pos`
    /// and `size` are not applied.
    VX5_FOREIGN_WINDOW_WRAPPER(int handle, const QPoint* pos, const QSize* size);
    /// Deletes the intermediate window it holds, after leaving it.
    /// Emits no aboutToHide(); the host window stays.
    ~VX5_FOREIGN_WINDOW_WRAPPER() override;

    /// Moves the wrapper into the host window or the Qt widget that `handle`
    /// names, at `pos` with `size` inside a host window (in a Qt widget at 0, 0
    /// and unshown, its size unchanged), or with 0 takes it out of its host
    /// window, unshown. The handle it already holds changes nothing. `flag`
    /// has no effect.
    /// In a host window, `pos` is in the host window's content coordinates and
    /// the wrapper is shown and raised; an intermediate window it held in
    /// another host window is left and deleted first.
    void mySetParent(int handle, const QPoint* pos, const QSize* size, bool flag);

    /// Resizes the wrapper; an intermediate window it holds takes the same size
    /// and keeps its content origin.
    virtual void resize(int w, int h);
    /// Resizes the wrapper to `s` through resize(int, int), an override of it
    /// included.
    void resize(const QSize& s) { resize(s.width(), s.height()); }

    /// Hides the window, emitting aboutToHide() first; on every call.
    virtual void hide();
    /// Every way of hiding the wrapper comes here (hide() through a QWidget*,
    /// close(), setVisible(false), a move out of its parent): aboutToHide()
    /// is emitted first, on every call, also when it is hidden already.
    void setVisible(bool visible) override;

    /// Ignores the key, so that Qt offers it to the parent.
    /// In a host window the parent is the intermediate window, which sends the
    /// key on through the host's application handler chain (vx5/host.h).
    void keyPressEvent(QKeyEvent* e) override;

Q_SIGNALS:
    /// Emitted just before the wrapper is hidden, on every request to hide it,
    /// also when it is hidden already; not when it is destroyed. Main thread.
    void aboutToHide();

protected:
    /// However the wrapper was resized (also through a QWidget*), an
    /// intermediate window it holds takes the same size at its content origin.
    void resizeEvent(QResizeEvent* e) override;
    /// The wrapper paints no background of its own. Its child widgets that
    /// paint none either (no autoFillBackground, not opaque) show their
    /// palette's background, as they would in a window that erases itself.
    void paintEvent(QPaintEvent* e) override;

private:
    int m_foreignWindow;               // the host window it sits in; 0 for none
    QMainWindow* m_intermediateWindow; // owned; null when none is held
    std::recursive_mutex m_mutex;      // serialises mySetParent and construction
};

#undef VX5_FOREIGN_WINDOW_WRAPPER
#undef VX5_FOREIGN_WINDOW_WRAPPER_EXPORT
