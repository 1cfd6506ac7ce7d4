// An observer that notes the scheduling of the thread that calls it: the
// receive thread for channel messages, the push thread for SysEx.
#pragma once

#include <vx5/transport.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vx5test {

struct Scheduling {
    int policy = SCHED_OTHER;
    int priority = 0;
    bool operator==(const Scheduling&) const = default;
};

inline Scheduling currentScheduling()
{
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    return s;
}

class SchedulingObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const bool sysex = length > 0 && *static_cast<const unsigned char*>(data) == 0xF0;
        std::lock_guard lock(m_mutex);
        (sysex ? m_sysex : m_channel) = currentScheduling();
        m_changed.notify_all();
        return length;
    }
    // The scheduling of the thread of the latest call with a SysEx message
    // (or a channel message), once there has been one.
    std::optional<Scheduling> seen(bool sysex, std::chrono::milliseconds wait) const
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, wait, [&] { return (sysex ? m_sysex : m_channel).has_value(); });
        return sysex ? m_sysex : m_channel;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_sysex.reset();
        m_channel.reset();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<Scheduling> m_sysex, m_channel;
};

} // namespace vx5test
