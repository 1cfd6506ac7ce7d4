// An observer that stamps the moment a call arrives and wakes the side that
// waits for it (the end point of the latency benchmarks), and the messages
// they send.
#pragma once

#include "latency.h"

#include <vx5/transport.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vx5bench {

// Ends the benchmark run with a message and a failure, without the exit
// handlers: a transport or server in the state that led here may not let go
// of the process.
[[noreturn]] inline void failRun(const char* what)
{
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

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

    // The stamp of the next call (waits for it). A call that has not come
    // within `limit` (a message lost on the way: a server that misses its
    // cycles under load may drop one) fails the run rather than leaving it
    // waiting for good.
    Clock::time_point wait(std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return m_arrived; }))
            failRun("no call reached the observer in time (a message was lost)");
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
