// The toolkit application server: one shared Qt application object inside a
// host process whose own event loop (vx5/host.h) drives the main thread, and
// calls that any thread can have run on the GUI thread.
#pragma once

#include <vx5/export.h>

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <mutex>

class QApplication;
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
