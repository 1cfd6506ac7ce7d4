#include "push_thread.h"

#include "input_drops.h"

#include <cstring>

namespace {

void writeItem(CircularBuffer& queue, TMIDIEvent* event, bool& stored)
{
    unsigned char bytes[sizeof(TMIDIEvent*)];
    std::memcpy(bytes, &event, sizeof event);
    stored = queue.write(bytes, sizeof bytes) == static_cast<long>(sizeof bytes);
}

TMIDIEvent* readItem(CircularBuffer& queue)
{
    unsigned char bytes[sizeof(TMIDIEvent*)];
    queue.read(bytes, sizeof bytes);
    TMIDIEvent* event;
    std::memcpy(&event, bytes, sizeof event);
    return event;
}

} // namespace

TMIDIEventPushThread::TMIDIEventPushThread(TMIDITransport_vx5* transport)
    : m_transport(transport), m_stop(false), m_queue(kQueueItems * kItemSize)
{
}

TMIDIEventPushThread::~TMIDIEventPushThread()
{
    std::lock_guard lock(m_queueLock);
    while (m_queue.avail() >= kItemSize)
        vx5::detail::destroyEvent(readItem(m_queue));
}

void TMIDIEventPushThread::pushEvent(TMIDIEvent* event)
{
    std::lock_guard lock(m_queueLock);
    bool stored = false;
    writeItem(m_queue, event, stored);
    if (!stored && event) {
        vx5::detail::destroyEvent(event); // full: destroyed undelivered, and counted
        vx5::midi::detail::countInputDrops();
    }
    m_wakeUp.notify_all();
}

TMIDIEvent* TMIDIEventPushThread::takeQueuedEvent()
{
    std::lock_guard lock(m_queueLock);
    while (m_queue.avail() >= kItemSize)
        if (TMIDIEvent* event = readItem(m_queue))
            return event;
    return nullptr;
}

void TMIDIEventPushThread::run()
{
    for (;;) {
        TMIDIEvent* event;
        {
            std::unique_lock lock(m_queueLock);
            m_wakeUp.wait(lock, [this] {
                return m_stop.load(std::memory_order_acquire) || m_queue.avail() >= kItemSize;
            });
            if (m_stop.load(std::memory_order_acquire))
                return;
            event = readItem(m_queue);
        }
        if (!event)
            continue;
        if (!m_stop.load(std::memory_order_acquire))
            m_transport->doEvent(*event);
        // Its storage goes back to the transport for the next message.
        vx5::detail::finishEvent(*m_transport->m_observers, event);
    }
}
