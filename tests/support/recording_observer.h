// The observer that the tests use to record what a transport (or a MIDI
// service's read procedure) hands them, and the bounded waits on it.
#pragma once

#include "bare_transport.h"
#include "wait_limit.h"

#include <vx5/transport.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx5test {

using Bytes = std::vector<unsigned char>;

// One call an observer received.
struct Call {
    Bytes bytes;
    std::thread::id thread;
    bool strictStart = true;
    bool reserved = false;
};

// Records every call with its bytes and thread; safe to call from any thread.
class RecordingObserver : public TMIDIReaderRefConInterface {
public:
    using Call = vx5test::Call;

    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        add(Bytes(p, p + length), strictStart, reserved);
        return length;
    }

    // Records a call made by other means (a read procedure's packet).
    void add(Bytes bytes, bool strictStart = true, bool reserved = false)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({std::move(bytes), std::this_thread::get_id(), strictStart, reserved});
        m_changed.notify_all();
    }

    std::vector<Call> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::vector<Bytes> bytes() const
    {
        std::vector<Bytes> out;
        for (const Call& c : calls())
            out.push_back(c.bytes);
        return out;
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

    // Waits (at most `limit`) until `done(calls)` holds; false when it never did.
    bool waitUntil(const std::function<bool(const std::vector<Call>&)>& done,
                   std::chrono::milliseconds limit = kWaitLimit) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return done(m_calls); });
    }

    // Waits until `n` calls arrived.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = kWaitLimit) const
    {
        return waitUntil([n](const std::vector<Call>& c) { return c.size() >= n; }, limit);
    }

    // Waits until `n` calls arrived off `thread`.
    bool waitForCallsOff(std::thread::id thread, std::size_t n,
                         std::chrono::milliseconds limit = kWaitLimit) const
    {
        return waitUntil(
            [&](const std::vector<Call>& calls) {
                std::size_t k = 0;
                for (const Call& c : calls)
                    k += c.thread != thread;
                return k >= n;
            },
            limit);
    }

    // Waits until a call carried exactly `message`: the fence that shows that
    // everything sent before it on the same path has been handed over.
    bool waitForMessage(const Bytes& message, std::chrono::milliseconds limit = kWaitLimit) const
    {
        return waitUntil(
            [&](const std::vector<Call>& calls) {
                for (const Call& c : calls)
                    if (c.bytes == message)
                        return true;
                return false;
            },
            limit);
    }

    // Forgets every call recorded so far.
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// The name the MIDI service tests have always used.
using Recorder = RecordingObserver;

} // namespace vx5test
