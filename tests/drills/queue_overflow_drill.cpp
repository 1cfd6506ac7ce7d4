// Drill: an observer stalls while 100 000 SysEx messages complete. Every
// message must end up delivered once or destroyed undelivered, and as many
// destroyed as were created.
#include "recording_observer.h"

#include "push_thread.h"
#include "transport_p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using vx5test::BareTransport;

namespace {

class StallingObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        const unsigned n = p[1] | (p[2] << 7) | (p[3] << 14);
        std::unique_lock lock(m_mutex);
        m_numbers.push_back(n);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_flowing; });
        return length;
    }
    void waitForFirst()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_numbers.empty(); });
    }
    void letFlow()
    {
        std::lock_guard lock(m_mutex);
        m_flowing = true;
        m_changed.notify_all();
    }
    std::vector<unsigned> numbers()
    {
        std::lock_guard lock(m_mutex);
        return m_numbers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_flowing = false;
    std::vector<unsigned> m_numbers;
};

TEST(Drill, QueueOverflowWithAStalledObserver)
{
    constexpr unsigned kMessages = 100000;
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();

    StallingObserver observer;
    auto* transport = new BareTransport;
    transport->registerMIDIobserver(&observer);
    transport->startPusherThread();

    auto send = [&](unsigned n) {
        const unsigned char m[] = {0xF0, static_cast<unsigned char>(n & 0x7F),
                                   static_cast<unsigned char>((n >> 7) & 0x7F),
                                   static_cast<unsigned char>((n >> 14) & 0x7F), 0xF7};
        transport->read(sizeof m, m, true, false);
    };
    send(0);
    observer.waitForFirst();
    for (unsigned n = 1; n < kMessages; ++n)
        send(n);
    observer.letFlow();
    // What was queued drains; then a stop ends the thread.
    const std::size_t queued = 1 + TMIDIEventPushThread::kQueueItems;
    for (int spin = 0; observer.numbers().size() < queued && spin < 60000; ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    transport->stopPusherThread();
    transport->Release();

    const auto numbers = observer.numbers();
    const std::set<unsigned> unique(numbers.begin(), numbers.end());
    EXPECT_EQ(unique.size(), numbers.size()) << "a message was delivered twice";
    EXPECT_EQ(numbers.size(), queued);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(ledger.created.load() - created, kMessages);
    EXPECT_EQ(ledger.destroyed.load() - destroyed, kMessages);
}

} // namespace
