// One process-wide count of input that was lost on its way in: events that
// a queue had no room for (the JACK ring aside, which keeps a count of its
// own), messages cut off because they grew beyond any sensible size or
// memory ran out. The transport core and the service's backends add to it;
// droppedInputEvents() reports it.
#pragma once

#include <atomic>
#include <cstdint>

namespace vx5::midi::detail {

inline std::atomic<std::uint64_t>& inputDropCounter()
{
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

inline void countInputDrops(std::uint64_t n = 1)
{
    inputDropCounter().fetch_add(n, std::memory_order_relaxed);
}

inline std::uint64_t inputDrops()
{
    return inputDropCounter().load(std::memory_order_relaxed);
}

} // namespace vx5::midi::detail
