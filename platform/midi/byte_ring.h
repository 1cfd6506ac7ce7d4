// A byte queue between one producer thread and one consumer thread, without
// locks, allocation or system calls once made: what a real-time thread may
// use. A write is all or nothing, so records (a header and its data) are
// never seen in part.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vx5::midi::detail {

class ByteRing {
public:
    // Holds `capacity` bytes, rounded up to a power of two.
    explicit ByteRing(std::size_t capacity)
    {
        std::size_t size = 1;
        while (size < capacity)
            size <<= 1;
        m_data = std::make_unique<std::uint8_t[]>(size);
        m_mask = size - 1;
    }

    // Producer side.
    std::size_t writeSpace() const
    {
        return m_mask + 1 -
               (m_tail.load(std::memory_order_relaxed) - m_head.load(std::memory_order_acquire));
    }
    // Appends the two pieces as one record, or nothing when it does not fit.
    bool write(const void* a, std::size_t na, const void* b = nullptr, std::size_t nb = 0)
    {
        if (writeSpace() < na + nb)
            return false;
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        copyIn(tail, a, na);
        copyIn(tail + na, b, nb);
        m_tail.store(tail + na + nb, std::memory_order_release);
        return true;
    }

    // Consumer side.
    std::size_t readSpace() const
    {
        return m_tail.load(std::memory_order_acquire) - m_head.load(std::memory_order_relaxed);
    }
    // Copies `n` bytes from `offset` bytes on without taking them.
    bool peek(void* out, std::size_t n, std::size_t offset = 0) const
    {
        if (readSpace() < offset + n)
            return false;
        copyOut(m_head.load(std::memory_order_relaxed) + offset, out, n);
        return true;
    }
    // Takes `n` bytes, copying them to `out` unless it is null.
    bool read(void* out, std::size_t n)
    {
        if (readSpace() < n)
            return false;
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (out)
            copyOut(head, out, n);
        m_head.store(head + n, std::memory_order_release);
        return true;
    }

private:
    void copyIn(std::size_t at, const void* data, std::size_t n)
    {
        const std::size_t start = at & m_mask;
        const std::size_t first = n < m_mask + 1 - start ? n : m_mask + 1 - start;
        if (n)
            std::memcpy(m_data.get() + start, data, first);
        if (n > first)
            std::memcpy(m_data.get(), static_cast<const std::uint8_t*>(data) + first, n - first);
    }
    void copyOut(std::size_t at, void* out, std::size_t n) const
    {
        const std::size_t start = at & m_mask;
        const std::size_t first = n < m_mask + 1 - start ? n : m_mask + 1 - start;
        if (n)
            std::memcpy(out, m_data.get() + start, first);
        if (n > first)
            std::memcpy(static_cast<std::uint8_t*>(out) + first, m_data.get(), n - first);
    }

    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_mask = 0;
    // Counters that only grow; their difference is what is queued.
    alignas(64) std::atomic<std::size_t> m_head{0}; // written by the consumer
    alignas(64) std::atomic<std::size_t> m_tail{0}; // written by the producer
};

} // namespace vx5::midi::detail
