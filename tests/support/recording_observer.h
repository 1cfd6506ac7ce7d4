// Test observers that record what a transport hands them.
#pragma once

#include "bare_transport.h"

#include <vx5/transport.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vx5test {

using Bytes = std::vector<unsigned char>;

// One call an observer received.
struct Call {
    Bytes bytes;
    std::thread::id thread;
    bool strictStart;
    bool reserved;
};

// Records every call with its bytes and thread; safe to call from any thread.
class RecordingObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        m_calls.push_back(
            {Bytes(p, p + length), std::this_thread::get_id(), strictStart, reserved});
        m_changed.notify_all();
        return length;
    }

    // Calls made on `thread` (direct ones when it is the thread that fed the
    // transport) or on any other thread (queued ones).
    std::vector<Bytes> bytesOn(std::thread::id thread, bool onThatThread = true) const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Bytes> out;
        for (const Call& c : m_calls)
            if ((c.thread == thread) == onThatThread)
                out.push_back(c.bytes);
        return out;
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Waits (at most `limit`) until `n` calls arrived off `thread`.
    bool waitForCallsOff(std::thread::id thread, std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            std::size_t k = 0;
            for (const Call& c : m_calls)
                k += c.thread != thread;
            return k >= n;
        });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

} // namespace vx5test
