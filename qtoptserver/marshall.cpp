// Marshalled calls: a function, its receiver and its values, carried to the
// GUI thread in a posted event and called there by the dispatcher.
#include "handover.h"

#include <vx5/qtoptserver.h>

#include <QString>

namespace {

template <typename Callback> auto erase(Callback callback)
{
    return reinterpret_cast<void (*)()>(callback);
}

template <typename Callback> Callback restore(void (*callback)())
{
    return reinterpret_cast<Callback>(callback);
}

// An unprotected receiver is the poster's to keep alive: it is held plainly,
// with no guard; every other receiver is guarded.
void hold(QObject* receiver, QPointer<QObject>& guarded, QObject*& plain)
{
    if (receiver && dynamic_cast<IWithoutProtection_vx5*>(receiver))
        plain = receiver;
    else
        guarded = receiver;
}

bool isMarshallType(int type)
{
    return type >= TMarshallEvent_vx5::NoValue && type <= TMarshallEvent_vx5::StringValue;
}

} // namespace

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*))
    : QEvent(QEvent::Type(NoValue)), m_callback(erase(callback)), m_arg1{}
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int),
                                       int value)
    : QEvent(QEvent::Type(IntValue)), m_callback(erase(callback)), m_arg1{.i = value}
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, unsigned int),
                                       unsigned int value)
    : QEvent(QEvent::Type(UIntValue)), m_callback(erase(callback)), m_arg1{.u = value}
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QObject*),
                                       QObject* other)
    : QEvent(QEvent::Type(ObjectValue)),
      m_callback(erase(callback)), m_arg1{.other = new QPointer<QObject>(other)}
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, int, int, int),
                                       int a, int b, int c)
    : QEvent(QEvent::Type(ThreeInts)), m_callback(erase(callback)), m_arg1{.i = a}, m_arg2(b),
      m_arg3(c)
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::TMarshallEvent_vx5(QObject* receiver, void (*callback)(QObject*, QString*),
                                       QString* text)
    : QEvent(QEvent::Type(StringValue)), m_callback(erase(callback)), m_arg1{.text = text}
{
    hold(receiver, m_guardedReceiver, m_receiver);
    handover::posted(this);
}

TMarshallEvent_vx5::~TMarshallEvent_vx5()
{
    handover::received(this);
    if (type() == QEvent::Type(ObjectValue)) {
        delete m_arg1.other;
        m_arg1.other = nullptr;
    } else if (type() == QEvent::Type(StringValue)) {
        delete m_arg1.text;
        m_arg1.text = nullptr;
    }
}

void TMarshallEvent_vx5::process()
{
    handover::received(this);
    // A call made without a function has nothing to run.
    if (!m_callback)
        return;
    QObject* receiver = m_receiver ? m_receiver : m_guardedReceiver.data();
    switch (int(type())) {
    case NoValue:
        restore<void (*)(QObject*)>(m_callback)(receiver);
        break;
    case IntValue:
        restore<void (*)(QObject*, int)>(m_callback)(receiver, m_arg1.i);
        break;
    case UIntValue:
        restore<void (*)(QObject*, unsigned int)>(m_callback)(receiver, m_arg1.u);
        break;
    case ObjectValue:
        // Read from its guard now: null if the object died meanwhile.
        restore<void (*)(QObject*, QObject*)>(m_callback)(receiver, m_arg1.other->data());
        break;
    case ThreeInts:
        restore<void (*)(QObject*, int, int, int)>(m_callback)(receiver, m_arg1.i, m_arg2, m_arg3);
        break;
    case StringValue:
        restore<void (*)(QObject*, QString*)>(m_callback)(receiver, m_arg1.text);
        break;
    default:
        break;
    }
}

CMarshallDispatcher::CMarshallDispatcher() : QObject(nullptr) {}

CMarshallDispatcher::~CMarshallDispatcher() = default;

bool CMarshallDispatcher::event(QEvent* e)
{
    if (!e)
        return false;
    // Even its type was written on the posting thread.
    handover::received(e);
    // Only a real marshalled call is run: any event may carry one of its
    // numbers (they lie in Qt's user range), and such an event is ignored
    // like every other one.
    if (isMarshallType(e->type())) {
        if (auto* call = dynamic_cast<TMarshallEvent_vx5*>(e)) {
            call->process();
            return false;
        }
    }
    // Not handed on to QObject::event: the dispatcher answers nothing else.
    return true;
}
