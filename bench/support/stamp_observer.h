// An observer that stamps the moment a call arrives and wakes the side that
// waits for it (the end point of the latency benchmarks), and the messages
// they send.
#pragma once

#include "latency.h"

#include <vx5/transport.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace vx5bench {

class StampObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void*, bool, bool) override
    {
        const auto stamp = now();
        std::lock_guard lock(m_mutex);
        m_stamp = stamp;
        m_arrived = true;
        m_changed.notify_one();
        return length;
    }

    // The stamp of the next call (waits for it).
    Clock::time_point wait()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_arrived; });
        m_arrived = false;
        return m_stamp;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_arrived = false;
    Clock::time_point m_stamp;
};

// A system-exclusive message of `size` bytes, F0 to F7.
inline std::vector<unsigned char> sysexOf(std::size_t size)
{
    std::vector<unsigned char> message(size);
    for (std::size_t i = 0; i < size; ++i)
        message[i] = static_cast<unsigned char>(i & 0x7F);
    message.front() = 0xF0;
    message.back() = 0xF7;
    return message;
}

} // namespace vx5bench
