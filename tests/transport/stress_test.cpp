// read() on one thread with random chunks of a mixed stream, while the
// owner's thread registers observers and starts and stops the push thread.
// Run under ThreadSanitizer in CI; here it checks that no message is
// delivered twice and that every message is destroyed exactly once.
#include "recording_observer.h"

#include "transport_p.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>

using vx5test::BareTransport;

namespace {

constexpr unsigned kSysexMessages = 100000;

// Counts, per message number, how often a queued call carried it.
class TallyObserver : public TMIDIReaderRefConInterface {
public:
    TallyObserver() : m_seen(kSysexMessages, 0) {}

    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        if (p[0] >= 0x80 && p[0] <= 0xEF) {
            m_direct.fetch_add(1, std::memory_order_relaxed);
            return length;
        }
        // Pieces of several messages can end up in one when chunks cut them;
        // every whole numbered message inside counts.
        std::lock_guard lock(m_mutex);
        for (int i = 0; i + 4 < length; ++i) {
            if (p[i] == 0xF0 && p[i + 4] == 0xF7) {
                unsigned n = p[i + 1] | (p[i + 2] << 7) | (p[i + 3] << 14);
                if (n < kSysexMessages && ++m_seen[n] > 1)
                    ++m_duplicates;
            }
        }
        return length;
    }

    unsigned duplicates()
    {
        std::lock_guard lock(m_mutex);
        return m_duplicates;
    }

private:
    std::mutex m_mutex;
    std::vector<unsigned char> m_seen;
    unsigned m_duplicates = 0;
    std::atomic<unsigned> m_direct{0};
};

std::vector<unsigned char> mixedStream(std::mt19937& rng)
{
    std::vector<unsigned char> s;
    unsigned next = 0;
    while (next < kSysexMessages) {
        switch (rng() % 4) {
        case 0:
            s.insert(s.end(), {0x90, static_cast<unsigned char>(rng() & 0x7F), 0x40});
            break;
        case 1:
            s.push_back(0xF8);
            break;
        default:
            s.insert(s.end(), {0xF0, static_cast<unsigned char>(next & 0x7F),
                               static_cast<unsigned char>((next >> 7) & 0x7F),
                               static_cast<unsigned char>((next >> 14) & 0x7F), 0xF7});
            ++next;
        }
    }
    return s;
}

TEST(Stress, ReadRacingRegistrationAndPushThreadRestarts)
{
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();

    std::array<TallyObserver, 24> observers;
    auto* transport = new BareTransport;
    transport->registerMIDIobserver(&observers[0]);
    transport->startPusherThread();

    std::mt19937 rng(12345);
    const auto stream = mixedStream(rng);
    std::atomic<bool> done{false};

    std::thread receiver([&] {
        std::mt19937 chunks(777);
        std::size_t pos = 0, reads = 0;
        while (pos < stream.size()) {
            const std::size_t n = std::min<std::size_t>(1 + chunks() % 16, stream.size() - pos);
            // Mostly strict, as the platform delivers; sometimes lenient.
            transport->read(static_cast<int>(n), stream.data() + pos, chunks() % 8 != 0, false);
            pos += n;
            // Give the owner's thread room to interleave its restarts.
            if (++reads % 512 == 0)
                std::this_thread::yield();
        }
        done = true;
    });

    std::size_t registered = 1, restarts = 0;
    while (!done) {
        ++restarts;
        if (registered < observers.size())
            transport->registerMIDIobserver(&observers[registered++]);
        transport->stopPusherThread();
        transport->startPusherThread();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    receiver.join();
    transport->stopPusherThread();
    EXPECT_EQ(transport->Release(), 0);

    EXPECT_GT(restarts, 1u);
    for (TallyObserver& o : observers)
        EXPECT_EQ(o.duplicates(), 0u);
    EXPECT_GT(ledger.created.load() - created, 0u);
    EXPECT_EQ(ledger.created.load() - created, ledger.destroyed.load() - destroyed);
}

} // namespace
