// A gate that holds the push thread inside a delivery, and SysEx messages
// that carry a number, for the tests and drills of the push thread.
#pragma once

#include "recording_observer.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace vx5test {

// A SysEx message that carries `n` in its data bytes.
inline Bytes numbered(unsigned n)
{
    return {0xF0, static_cast<unsigned char>(n & 0x7F), static_cast<unsigned char>((n >> 7) & 0x7F),
            static_cast<unsigned char>((n >> 14) & 0x7F), 0xF7};
}

inline unsigned numberOf(const Bytes& b)
{
    return b[1] | (b[2] << 7) | (b[3] << 14);
}

inline void feed(TMIDITransport_vx5* t, const Bytes& b)
{
    t->read(static_cast<int>(b.size()), b.data(), true, false);
}

// Holds the push thread inside its first delivery until open() is called;
// every delivery from then on passes at once.
class GateObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        std::unique_lock lock(m_mutex);
        m_delivered.emplace_back(p, p + length);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        return length;
    }
    // False when the push thread did not come in within `limit`.
    [[nodiscard]] bool waitUntilEntered(std::chrono::milliseconds limit = kWaitLimit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_entered; });
    }
    // False when fewer than `n` deliveries came in within `limit`.
    [[nodiscard]] bool waitForDelivered(std::size_t n, std::chrono::milliseconds limit = kWaitLimit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_delivered.size() >= n; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    std::vector<Bytes> delivered()
    {
        std::lock_guard lock(m_mutex);
        return m_delivered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
    std::vector<Bytes> m_delivered;
};

} // namespace vx5test
