// The scheduling of the threads that hand input on to the host: the
// service's receive thread and each transport's push thread. A backend
// whose server runs its clients real-time publishes the real-time priority
// just below theirs; each of those threads asks for it the next time it
// wakes, so that input is handed on before the host's other work. 0, the
// default: the threads run as they were started.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>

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
