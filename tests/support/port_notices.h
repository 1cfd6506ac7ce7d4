// Counts the MIDI service's port-change notices and the threads they came
// on, from the moment it is made until it goes.
#pragma once

#include <vx5/midi.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace vx5test {

struct PortNotices {
    // `quiet`: how long no notice must come before the count counts as
    // settled.
    explicit PortNotices(std::chrono::milliseconds quiet) : m_quiet(quiet)
    {
        vx5::midi::setPortsChangedCallback([this] {
            std::lock_guard lock(mutex);
            ++count;
            threads.insert(std::this_thread::get_id());
        });
    }
    ~PortNotices() { vx5::midi::setPortsChangedCallback({}); }
    PortNotices(const PortNotices&) = delete;
    PortNotices& operator=(const PortNotices&) = delete;

    // The count once no notice has come for a while.
    int settled()
    {
        for (int last = -1;;) {
            std::this_thread::sleep_for(m_quiet);
            std::lock_guard lock(mutex);
            if (count == last)
                return count;
            last = count;
        }
    }

    std::mutex mutex;
    int count = 0;
    std::set<std::thread::id> threads;

private:
    const std::chrono::milliseconds m_quiet;
};

} // namespace vx5test
