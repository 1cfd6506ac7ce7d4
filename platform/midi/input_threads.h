// The threads that hand input on to the host: the service's receive thread
// and each transport's push thread.
//
// Their scheduling: a backend whose server runs its clients real-time
// publishes the real-time priority just below theirs; each of those threads
// asks for it the next time it wakes, so that input is handed on before the
// host's other work. 0, the default: the threads run as they were started.
//
// Their pace: a backend whose server hands input on once a cycle publishes
// the cycle's length, and while input streams both threads watch for the
// next cycle's input awake (watchCycles) rather than after a wake-up from
// sleep, yet asleep through most of each cycle.
//
// Their hand-offs: a push thread is woken through an InputHerald, which the
// backend's port that its input comes through may hold too.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace vx5::midi::detail {

inline std::atomic<int>& inputPriorityValue()
{
    static std::atomic<int> priority{0};
    return priority;
}

// From a backend, when it begins to serve a server: a SCHED_FIFO priority,
// or 0 for none.
inline void publishInputPriority(int priority)
{
    inputPriorityValue().store(priority > 0 ? priority : 0, std::memory_order_relaxed);
}

inline int inputPriority()
{
    return inputPriorityValue().load(std::memory_order_relaxed);
}

inline std::atomic<std::int64_t>& inputCycleValue()
{
    static std::atomic<std::int64_t> nanoseconds{0};
    return nanoseconds;
}

// From a backend, when it begins to serve a server: the length of the
// server's cycle, or 0 when input comes at no pace of the server's.
inline void publishInputCycle(std::chrono::nanoseconds cycle)
{
    inputCycleValue().store(cycle.count() > 0 ? cycle.count() : 0, std::memory_order_relaxed);
}

inline std::chrono::nanoseconds inputCycle()
{
    return std::chrono::nanoseconds(inputCycleValue().load(std::memory_order_relaxed));
}

// Takes a post of `semaphore`, waiting for one until `until` at the latest;
// false when none came by then.
inline bool semWaitUntil(sem_t* semaphore, std::chrono::steady_clock::time_point until)
{
    // steady_clock is CLOCK_MONOTONIC.
    const auto since = until.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec deadline{static_cast<time_t>(seconds.count()),
                            static_cast<long>((since - seconds).count())};
    for (;;) {
        if (sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// What a watcher's poll found.
enum class Watched {
    Nothing, // watch on
    Renewed, // input that keeps the watch going: count the cycles afresh
    Done,    // the watch is over
};

// Watches for input at the pace of `cycle`, in the cycles `from` to `to`
// after `seen` (0: the cycle of `seen` itself): asleep, through
// `sleepUntil(t)`, until kEarly before each moment at which that cycle's
// input would come, then awake, through `poll()` and yielding, until kLate
// after it. kEarly covers a wake-up from a timed
// sleep, kLate the cycles' jitter; with cycles too short for a sleep between
// the windows the watcher stays awake throughout. `sleepUntil` answers true
// when it was woken before `t` for a reason that ends the watch. True when
// the watch ended that way or by poll(); false when it ran out.
template <typename Poll, typename SleepUntil>
bool watchCycles(std::chrono::steady_clock::time_point seen, std::chrono::nanoseconds cycle,
                 int from, int to, Poll poll, SleepUntil sleepUntil)
{
    using namespace std::chrono_literals;
    constexpr auto kEarly = 300us, kLate = 300us;
    const bool sleepBetween = cycle > 2 * (kEarly + kLate);
    for (int k = from; cycle.count() > 0 && k <= to; ++k) {
        const auto due = seen + k * cycle;
        if (sleepBetween && sleepUntil(due - kEarly))
            return true;
        for (auto now = std::chrono::steady_clock::now(); now < due + kLate;
             now = std::chrono::steady_clock::now()) {
            const Watched watched = poll();
            if (watched == Watched::Done)
                return true;
            if (watched == Watched::Renewed) {
                seen = now;
                k = 0; // the next cycle after this input is the first again
                break;
            }
            sched_yield();
        }
    }
    return false;
}

// The semaphore an input thread sleeps on, posted at most once until the
// thread wakes: post() posts only when no post is outstanding, and the
// thread calls woken() when it wakes, before it takes its work, so that
// work handed over after that posts again. A batch costs one wake-up. Safe
// on a real-time thread: an atomic exchange and at most one post.
class WakeSignal {
public:
    WakeSignal() { sem_init(&m_semaphore, 0, 0); }
    ~WakeSignal() { sem_destroy(&m_semaphore); }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    void post() noexcept
    {
        if (!m_signalled.exchange(true))
            sem_post(&m_semaphore);
    }
    // A post is outstanding: the thread has work it has not woken for.
    bool outstanding() const noexcept { return m_signalled.load(); }
    void woken() noexcept { m_signalled.store(false); }
    sem_t* semaphore() noexcept { return &m_semaphore; }

private:
    sem_t m_semaphore;
    std::atomic<bool> m_signalled{false};
};

// Where a thread sleeps until its WakeSignal is posted. A thread woken on a
// CPU other than its poster's waits for that CPU to come out of idle, which
// costs tens of microseconds (on a virtual machine, the host must run the
// virtual CPU again first); woken on the poster's own CPU, it is only put
// in line there, and runs as soon as the poster lets go of the CPU.
//
// So before a sleep of unknown length the thread narrows its CPUs to the
// one its poster runs on (settle), and on waking it takes back the CPUs it
// had before (release), before it does any work, so that its work, the
// host's code among it, runs wherever the system puts it, as it did before.
// Only the sleep is placed: CPUs that the host gave the thread itself are
// what it goes back to, and a thread confined to one CPU already is left
// alone. A system that refuses either call ends the placement for good.
class SleepPlacement {
public:
    // Before a sleep: onto `cpu` alone, when it is one of the thread's own.
    void settle(int cpu) noexcept
    {
        if (!m_usable || m_settled || cpu < 0 || cpu >= CPU_SETSIZE)
            return;
        if (pthread_getaffinity_np(pthread_self(), sizeof m_before, &m_before) != 0) {
            m_usable = false;
            return;
        }
        if (CPU_COUNT(&m_before) < 2 || !CPU_ISSET(cpu, &m_before))
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0)
            m_settled = true;
        else
            m_usable = false;
    }

    // On waking: back to the CPUs it had. Should those no longer be allowed
    // (the process was moved to other CPUs meanwhile), to every CPU the
    // system allows it.
    void release() noexcept
    {
        if (!m_settled)
            return;
        m_settled = false;
        if (pthread_setaffinity_np(pthread_self(), sizeof m_before, &m_before) == 0)
            return;
        m_usable = false;
        cpu_set_t any;
        CPU_ZERO(&any);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            CPU_SET(cpu, &any);
        pthread_setaffinity_np(pthread_self(), sizeof any, &any);
    }

private:
    cpu_set_t m_before;
    bool m_usable = true;
    bool m_settled = false;
};

// How a push thread is woken, shared between the push thread and the
// input port its messages come through. The thread sleeps on `wake`.
// `expecting` says that a message is under way, for which the thread stands
// by awake rather than asleep (see push_thread.h); `progress` counts its
// pieces.
//
// announce() is for a backend whose process callback sees a SysEx begin on
// an input: it wakes the push thread there and then, so that its wake-up
// from sleep runs beside the receive thread's, not after it, and the thread
// stands by for the message the receive thread is about to assemble. Safe
// on a real-time thread: two atomic exchanges and at most one post.
struct InputHerald {
    void announce() noexcept
    {
        if (!expecting.exchange(true, std::memory_order_relaxed))
            wake.post();
    }

    WakeSignal wake;
    std::atomic<bool> expecting{false};
    // Written by the receive thread with every piece and read by the push
    // thread only now and then: a line of its own, so that the receive
    // thread does not keep taking it back from the push thread's core.
    alignas(64) std::atomic<std::uint32_t> progress{0};
};

// One thread's following of the published priority; used by that thread
// alone.
class InputScheduling {
public:
    // Asks for the published scheduling when it has changed since the last
    // call: SCHED_FIFO at its priority, or back to SCHED_OTHER when a thread
    // that was raised no longer should be. A system that refuses leaves the
    // thread as it is, silently.
    void follow()
    {
        const int wanted = inputPriority();
        if (wanted == m_wanted)
            return;
        m_wanted = wanted;
        sched_param param{};
        if (wanted > 0) {
            param.sched_priority = wanted;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
                m_raised = true;
        } else if (m_raised) {
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
            m_raised = false;
        }
    }

private:
    int m_wanted = 0;
    bool m_raised = false;
};

} // namespace vx5::midi::detail
