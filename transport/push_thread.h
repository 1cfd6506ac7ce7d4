// The thread that delivers reassembled messages to a transport's observers.
// It sleeps on a semaphore that the receive thread posts once per batch of
// messages, after letting go of the queue's lock, so that a wake-up costs
// one hand-off and the woken thread never waits for the lock. Its
// scheduling follows the priority the MIDI service publishes for the
// threads that hand input on, and its semaphore is that of an InputHerald
// (input_threads.h), which the input port may hold too.
#pragma once

#include "transport_p.h"

#include "input_threads.h"

#include <QThread>

#include <atomic>
#include <cstdint>
#include <memory>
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

    // A message is under way: its first pieces have been read and the rest
    // is to come. The thread, woken if it sleeps, stands by until the
    // message is queued, watching for its pieces at the server's pace
    // (input_threads.h), so that the hand-off at its end needs no wake-up
    // from sleep; it goes back to sleep once pieces stop coming. Called by
    // the transport's read() under the transport's lock, like pushEvent().
    void expectEvent()
    {
        noteProgress();
        m_herald->announce();
    }
    // Another piece of the message under way has been read. Only ever
    // called under the transport's lock, so a plain increment suffices.
    void noteProgress()
    {
        std::atomic<std::uint32_t>& progress = m_herald->progress;
        progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    // How the thread is woken, for the input port its messages come
    // through (MIDIPortSetHerald()).
    const std::shared_ptr<vx5::midi::detail::InputHerald>& herald() const { return m_herald; }

    // Asks the thread to stop delivering and leave run(). Set once.
    void requestStop() { m_stop.store(true, std::memory_order_release); }
    bool stopRequested() const { return m_stop.load(std::memory_order_acquire); }

protected:
    void run() override;

private:
    // Waits until pushEvent() has queued something since the last wake-up:
    // while a message is under way, awake; otherwise asleep.
    void waitForEvents();
    // Stands by while a message is under way and pieces keep coming;
    // returns once pushEvent() has posted, or the message has ended or
    // stalled, or a stop was asked for. True when it took the semaphore's
    // post.
    bool standBy();

    TMIDITransport_vx5* m_transport;
    std::atomic<bool> m_stop;
    CircularBuffer m_queue;
    std::mutex m_queueLock; // guards m_queue
    // Its `wake` is posted by pushEvent() when it queued; the thread calls
    // woken() when it wakes, before it empties the queue.
    // `expecting` is set by expectEvent() (or the input port's announce())
    // and cleared by pushEvent(); `progress` counts the pieces read
    // meanwhile.
    const std::shared_ptr<vx5::midi::detail::InputHerald> m_herald;
};
