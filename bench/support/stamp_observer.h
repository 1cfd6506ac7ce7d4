// An observer that stamps the moment a call arrives and wakes the side that
// waits for it: the end point of the latency benchmarks.
#pragma once

#include "latency.h"

#include <vx5/transport.h>

#include <condition_variable>
#include <mutex>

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

} // namespace vx5bench
