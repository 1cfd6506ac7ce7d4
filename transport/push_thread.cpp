#include "push_thread.h"

#include "input_drops.h"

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
    : m_transport(transport), m_stop(false), m_queue(kQueueItems * kItemSize),
      m_herald(std::make_shared<vx5::midi::detail::InputHerald>())
{
    setObjectName(QStringLiteral("vx5-push")); // its thread's name
}

TMIDIEventPushThread::~TMIDIEventPushThread()
{
    {
        std::lock_guard lock(m_queueLock);
        while (m_queue.avail() >= kItemSize)
            vx5::detail::destroyEvent(readItem(m_queue));
    }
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
    m_herald->expecting.store(false, std::memory_order_relaxed);
    m_herald->wake.post();
}

bool TMIDIEventPushThread::standBy()
{
    using vx5::midi::detail::Watched;
    // The pieces of a message come at the pace of the server's cycle, when
    // it has one: the thread watches for them as the receive thread does,
    // for as many cycles, beginning with the rest of the cycle that opened
    // the message (its last pieces may be on their way). Without one, it
    // stays awake until none has come for kUnpaced.
    constexpr int kCycles = 3;
    constexpr auto kUnpaced = std::chrono::milliseconds(20);
    // The count of pieces is looked at once in kProgressLook at most (see
    // InputHerald::progress), which is soon enough beside the cycles and kUnpaced.
    constexpr auto kProgressLook = std::chrono::microseconds(50);
    vx5::midi::detail::InputHerald& herald = *m_herald;
    std::uint32_t seen = herald.progress.load(std::memory_order_relaxed);
    auto nextLook = std::chrono::steady_clock::now() + kProgressLook;
    const auto poll = [&] {
        if (!herald.expecting.load(std::memory_order_relaxed) || herald.wake.outstanding() ||
            m_stop.load(std::memory_order_acquire))
            return Watched::Done;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextLook)
            return Watched::Nothing;
        nextLook = now + kProgressLook;
        if (const std::uint32_t progress = herald.progress.load(std::memory_order_relaxed);
            progress != seen) {
            seen = progress;
            return Watched::Renewed;
        }
        return Watched::Nothing;
    };
    bool woken = false;
    const auto sleepUntil = [&](std::chrono::steady_clock::time_point until) {
        woken = vx5::midi::detail::semWaitUntil(herald.wake.semaphore(), until);
        return woken;
    };
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::nanoseconds cycle = vx5::midi::detail::inputCycle();
    const bool ended =
        cycle.count() > 0
            ? vx5::midi::detail::watchCycles(now, cycle, 0, kCycles, poll, sleepUntil)
            : vx5::midi::detail::watchCycles(now, kUnpaced, 1, 1, poll,
                                             [](std::chrono::steady_clock::time_point) {
                                                 return false; // awake throughout
                                             });
    if (!ended)
        herald.expecting.store(false, std::memory_order_relaxed); // stalled
    return woken;
}

void TMIDIEventPushThread::waitForEvents()
{
    vx5::midi::detail::InputHerald& herald = *m_herald;
    if (herald.expecting.load(std::memory_order_relaxed) && standBy()) {
        herald.wake.woken(); // woken through the semaphore: its post is taken
        return;
    }
    // Also when the stand-by saw a message queued meanwhile: its post is
    // there, and taken now. Left for later, it would keep the flag set, and
    // with the next message already under way every stand-by would end at
    // once on the flag, the thread spinning through its loop.
    while (sem_wait(herald.wake.semaphore()) != 0 && errno == EINTR) {
    }
    herald.wake.woken();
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
