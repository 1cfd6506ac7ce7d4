// The thread that delivers reassembled messages to a transport's observers.
// It sleeps on a semaphore that the receive thread posts once per batch of
// messages, after letting go of the queue's lock, so that a wake-up costs
// one hand-off and the woken thread never waits for the lock. Its
// scheduling follows the priority the MIDI service publishes for the
// threads that hand input on (input_priority.h).
#pragma once

#include "transport_p.h"

#include <QThread>

#include <semaphore.h>

#include <atomic>
#include <mutex>

class TMIDIEventPushThread : public QThread {
public:
    // The queue holds 4096 messages whatever the width of a pointer.
    static constexpr long kQueueItems = 4096;
    static constexpr long kItemSize = static_cast<long>(sizeof(TMIDIEvent*));

    // Does not start the thread. `transport` outlives the thread.
    explicit TMIDIEventPushThread(TMIDITransport_vx5* transport);
    // Only once the thread has finished: destroys the messages still queued.
    ~TMIDIEventPushThread() override;

    // Queues `event` (may be null: a wake-up only) and wakes the thread. The
    // thread owns a queued message. When the queue is full the message is
    // destroyed undelivered and counted in vx5::midi::droppedInputEvents():
    // an item is never written in part.
    void pushEvent(TMIDIEvent* event);

    // Takes the oldest queued message out (null when none), for a caller
    // that delivers it itself while the thread is not started: the
    // white-box fuzzers, which check each input's messages at once. The
    // caller owns the message.
    TMIDIEvent* takeQueuedEvent();

    // Asks the thread to stop delivering and leave run(). Set once.
    void requestStop() { m_stop.store(true, std::memory_order_release); }
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // Waits until pushEvent() has queued something since the last wake-up.
    void waitForEvents();

    TMIDITransport_vx5* m_transport;
    std::atomic<bool> m_stop;
    CircularBuffer m_queue;
    std::mutex m_queueLock; // guards m_queue
    // Posted by pushEvent() when it queued and the thread has not been told
    // yet; the thread clears the flag when it wakes, before it empties the
    // queue, so that what is queued after that posts again.
    sem_t m_ready;
    std::atomic<bool> m_signalled{false};
};
