// The thread that delivers reassembled messages to a transport's observers.
#pragma once

#include "transport_p.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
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
    TMIDITransport_vx5* m_transport;
    std::atomic<bool> m_stop;
    std::condition_variable m_wakeUp;
    CircularBuffer m_queue;
    std::mutex m_queueLock; // guards m_queue; paired with m_wakeUp
};
