#include "push_thread.h"

#include "input_drops.h"
#include "input_priority.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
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
    sem_init(&m_ready, 0, 0);
    setObjectName(QStringLiteral("vx5-push")); // its thread's name
}

TMIDIEventPushThread::~TMIDIEventPushThread()
{
    {
        std::lock_guard lock(m_queueLock);
        while (m_queue.avail() >= kItemSize)
            vx5::detail::destroyEvent(readItem(m_queue));
    }
    sem_destroy(&m_ready);
}

void TMIDIEventPushThread::pushEvent(TMIDIEvent* event)
{
    {
        std::lock_guard lock(m_queueLock);
        bool stored = false;
        writeItem(m_queue, event, stored);
        if (!stored && event) {
            vx5::detail::destroyEvent(event); // full: destroyed undelivered, and counted
            vx5::midi::detail::countInputDrops();
        }
    }
    m_expecting.store(false, std::memory_order_relaxed);
    if (!m_signalled.exchange(true))
        sem_post(&m_ready);
}

void TMIDIEventPushThread::standBy()
{
    // As long as the receive thread stays awake after input, a little
    // longer than one of a slow server's cycles.
    constexpr auto kStandby = std::chrono::milliseconds(20);
    std::uint32_t seen = m_progress.load(std::memory_order_relaxed);
    auto until = std::chrono::steady_clock::now() + kStandby;
    while (m_expecting.load(std::memory_order_relaxed) && !m_signalled.load() &&
           !m_stop.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (const std::uint32_t progress = m_progress.load(std::memory_order_relaxed);
            progress != seen) {
            seen = progress;
            until = now + kStandby;
        } else if (now >= until) {
            m_expecting.store(false, std::memory_order_relaxed); // stalled
            return;
        }
        sched_yield();
    }
}

void TMIDIEventPushThread::waitForEvents()
{
    if (m_expecting.load(std::memory_order_relaxed)) {
        standBy();
        if (m_signalled.load())
            return; // queued meanwhile: the semaphore's post is taken later
    }
    while (sem_wait(&m_ready) != 0 && errno == EINTR) {
    }
    m_signalled.store(false);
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
    vx5::midi::detail::InputScheduling scheduling;
    scheduling.follow();
    for (;;) {
        if (m_stop.load(std::memory_order_acquire)) {
            // What is still queued dies with the thread, undelivered. The
            // queue's lock is the thread's last act: QThread::wait() joins
            // through Qt's own lock, which a thread sanitizer does not see,
            // and the destructor takes this lock first, so everything done
            // here is seen to come before it.
            std::lock_guard lock(m_queueLock);
            return;
        }
        TMIDIEvent* event = nullptr;
        bool queued = false;
        {
            std::lock_guard lock(m_queueLock);
            queued = m_queue.avail() >= kItemSize;
            if (queued)
                event = readItem(m_queue);
        }
        if (!queued) {
            waitForEvents();
            scheduling.follow();
            continue;
        }
        if (!event)
            continue;
        if (!m_stop.load(std::memory_order_acquire))
            m_transport->doEvent(*event);
        // Its storage goes back to the transport for the next message.
        vx5::detail::finishEvent(*m_transport->m_observers, event);
    }
}
