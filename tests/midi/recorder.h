// An observer that records what a transport hands it, from any thread.
#pragma once

#include <vx5/transport.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vx5test {

using Bytes = std::vector<unsigned char>;

// Records every call with its bytes and thread; safe from any thread.
class Recorder : public TMIDIReaderRefConInterface {
public:
    struct Call {
        Bytes bytes;
        std::thread::id thread;
    };

    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        add(Bytes(p, p + length));
        return length;
    }

    void add(Bytes bytes)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back({std::move(bytes), std::this_thread::get_id()});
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

    // Waits (at most 20 s, against hangs) until `n` calls arrived.
    bool waitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= n; });
    }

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

} // namespace vx5test
