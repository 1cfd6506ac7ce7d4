// read() on one thread with random chunks of a mixed stream, while the
// owner's thread registers observers and starts and stops the push thread.
// Run under ThreadSanitizer in CI. What each observer receives is checked
// against a reference run of the same chunks through a transport whose push
// thread runs throughout: direct calls exactly as there from the moment the
// observer was registered; queued calls a subsequence of the reference's,
// byte for byte, in order and none twice (a restart may drop what is
// queued); and once the restarts stop, everything on both paths.
#include "recording_observer.h"

#include "transport_p.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <random>

using vx5test::BareTransport;
using vx5test::Bytes;

namespace {

constexpr unsigned kSysexMessages = 100000;

Bytes numbered(unsigned n)
{
    return {0xF0, static_cast<unsigned char>(n & 0x7F), static_cast<unsigned char>((n >> 7) & 0x7F),
            static_cast<unsigned char>((n >> 14) & 0x7F), 0xF7};
}

// The number of the numbered message a queued call ends with. Pieces of a
// message begun leniently can come before it.
std::optional<unsigned> numberAtEnd(const Bytes& b)
{
    const std::size_t n = b.size();
    if (n < 5 || b[n - 5] != 0xF0 || b[n - 1] != 0xF7)
        return std::nullopt;
    return b[n - 4] | (b[n - 3] << 7) | (b[n - 2] << 14);
}

bool isChannel(unsigned char status)
{
    return status >= 0x80 && status <= 0xEF;
}

struct Chunk {
    std::size_t pos, size;
    bool strictStart;
};

struct Stream {
    Bytes bytes;
    std::vector<Chunk> chunks;
};

Stream mixedStream()
{
    Stream s;
    std::mt19937 rng(12345);
    unsigned next = 0;
    while (next < kSysexMessages) {
        switch (rng() % 4) {
        case 0:
            s.bytes.insert(s.bytes.end(), {0x90, static_cast<unsigned char>(rng() & 0x7F), 0x40});
            break;
        case 1:
            s.bytes.push_back(0xF8);
            break;
        default:
            const Bytes m = numbered(next++);
            s.bytes.insert(s.bytes.end(), m.begin(), m.end());
        }
    }
    std::mt19937 chunks(777);
    for (std::size_t pos = 0; pos < s.bytes.size();) {
        const std::size_t n = std::min<std::size_t>(1 + chunks() % 16, s.bytes.size() - pos);
        // Mostly strict, as the platform delivers; sometimes lenient.
        s.chunks.push_back({pos, n, chunks() % 8 != 0});
        pos += n;
    }
    return s;
}

// What a transport whose push thread runs throughout hands an observer: at
// most one direct call per read() (a channel run takes the rest of the
// buffer), by chunk, and the queued messages in order, by number.
struct Reference {
    std::vector<std::optional<Bytes>> directByChunk;
    std::size_t directCalls = 0;
    std::vector<Bytes> queued;
    std::map<unsigned, std::size_t> queuedByNumber; // those that end with a numbered one
};

const Bytes kFence = {0xF0, 0x7D, 0x66, 0x65, 0x6E, 0xF7};

// Checks each call as it comes against the reference run.
class CheckingObserver : public TMIDIReaderRefConInterface {
public:
    void aim(const Reference* reference, const std::atomic<std::size_t>* chunk,
             std::thread::id feeder)
    {
        m_reference = reference;
        m_chunk = chunk;
        m_feeder = feeder;
    }

    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        Bytes bytes(p, p + length);
        std::lock_guard lock(m_mutex);
        if (std::this_thread::get_id() == m_feeder) {
            const std::size_t chunk = m_chunk->load(std::memory_order_relaxed);
            if (!m_firstChunk)
                m_firstChunk = chunk;
            ++m_direct;
            if (chunk >= m_reference->directByChunk.size() ||
                m_reference->directByChunk[chunk] != bytes)
                m_faults.push_back("direct call in chunk " + std::to_string(chunk) +
                                   " differs from the reference");
            else if (!isChannel(bytes[0]))
                m_faults.push_back("direct call without a channel status");
            return length;
        }
        if (bytes == kFence) {
            m_fenced = true;
            m_changed.notify_all();
            return length;
        }
        ++m_queued;
        // Each queued call matches a later message of the reference's than
        // the call before it did.
        const std::vector<Bytes>& all = m_reference->queued;
        if (m_lost)
            return length;
        while (m_nextQueued < all.size() && all[m_nextQueued] != bytes)
            ++m_nextQueued;
        if (m_nextQueued == all.size()) {
            m_lost = true;
            m_faults.push_back("queued call " + std::to_string(m_queued) +
                               " twice, out of order or never queued by the reference");
        } else {
            ++m_nextQueued;
        }
        return length;
    }

    bool waitForFence()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, vx5test::kWaitLimit, [&] { return m_fenced; });
    }

    // The direct calls the reference made from the observer's first one on.
    std::size_t expectedDirect() const
    {
        std::size_t n = 0;
        if (m_firstChunk)
            for (std::size_t c = *m_firstChunk; c < m_reference->directByChunk.size(); ++c)
                n += m_reference->directByChunk[c].has_value();
        return n;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    const Reference* m_reference = nullptr;
    const std::atomic<std::size_t>* m_chunk = nullptr;
    std::thread::id m_feeder;
    std::optional<std::size_t> m_firstChunk;
    std::size_t m_nextQueued = 0;
    bool m_lost = false;
    std::size_t m_direct = 0, m_queued = 0;
    bool m_fenced = false;
    std::vector<std::string> m_faults;
};

void feedFence(TMIDITransport_vx5* transport)
{
    transport->read(static_cast<int>(kFence.size()), kFence.data(), true, false);
}

// Feeds the chunks through a transport whose push thread never stops, never
// more than a few messages ahead of it, so that none is dropped.
Reference referenceRun(const Stream& stream)
{
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();
    const auto live = [&] {
        return (ledger.created.load() - created) - (ledger.destroyed.load() - destroyed);
    };
    Reference ref;
    ref.directByChunk.resize(stream.chunks.size());
    vx5test::RecordingObserver queued;
    std::size_t chunk = 0;
    struct Direct : TMIDIReaderRefConInterface {
        Reference* ref;
        std::size_t* chunk;
        std::thread::id feeder = std::this_thread::get_id();
        int read(int length, const void* data, bool, bool) override
        {
            if (std::this_thread::get_id() != feeder)
                return length; // queued: the recorder takes those
            const auto* p = static_cast<const unsigned char*>(data);
            ref->directByChunk[*chunk] = Bytes(p, p + length);
            ++ref->directCalls;
            return length;
        }
    } direct;
    direct.ref = &ref;
    direct.chunk = &chunk;
    // The recorder gets both paths; only its queued calls are taken.
    auto* transport = new BareTransport;
    transport->registerMIDIobserver(&direct);
    transport->registerMIDIobserver(&queued);
    transport->startPusherThread();
    for (; chunk < stream.chunks.size(); ++chunk) {
        const Chunk& c = stream.chunks[chunk];
        transport->read(static_cast<int>(c.size), stream.bytes.data() + c.pos, c.strictStart,
                        false);
        if (live() > 1000) {
            const auto limit = std::chrono::steady_clock::now() + vx5test::kWaitLimit;
            while (live() > 64 && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        }
    }
    feedFence(transport);
    const bool fenced = queued.waitForMessage(kFence);
    transport->stopPusherThread();
    EXPECT_TRUE(fenced) << "the reference run's push thread did not deliver";
    EXPECT_EQ(transport->Release(), 0);
    for (Bytes& b : queued.bytesOn(std::this_thread::get_id(), false)) {
        if (b == kFence)
            continue;
        EXPECT_EQ(b.back(), 0xF7) << "a queued message that does not end its message";
        if (const auto number = numberAtEnd(b)) {
            EXPECT_EQ(ref.queuedByNumber.count(*number), 0u) << "message " << *number << " twice";
            ref.queuedByNumber[*number] = ref.queued.size();
        }
        ref.queued.push_back(std::move(b));
    }
    // Every message completed was delivered.
    EXPECT_EQ(ref.queued.size() + 1, ledger.created.load() - created);
    return ref;
}

TEST(Stress, ReadRacingRegistrationAndPushThreadRestarts)
{
    const Stream stream = mixedStream();
    const Reference ref = referenceRun(stream);
    ASSERT_GT(ref.directCalls, 1000u);
    ASSERT_GT(ref.queued.size(), kSysexMessages / 4);

    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();

    std::array<CheckingObserver, 24> observers;
    auto* transport = new BareTransport;
    std::atomic<std::size_t> chunk{0};
    std::atomic<bool> done{false};
    std::thread::id feederId;
    std::mutex started;
    started.lock();
    std::thread receiver([&] {
        std::lock_guard go(started);
        std::size_t reads = 0;
        for (std::size_t i = 0; i < stream.chunks.size(); ++i) {
            chunk.store(i, std::memory_order_relaxed);
            const Chunk& c = stream.chunks[i];
            transport->read(static_cast<int>(c.size), stream.bytes.data() + c.pos, c.strictStart,
                            false);
            // Give the owner's thread room to interleave its restarts.
            if (++reads % 512 == 0)
                std::this_thread::yield();
        }
        done = true;
    });
    feederId = receiver.get_id();
    for (CheckingObserver& o : observers)
        o.aim(&ref, &chunk, feederId);
    transport->registerMIDIobserver(&observers[0]);
    transport->startPusherThread();
    started.unlock();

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
    EXPECT_GT(restarts, 1u);
    while (registered < observers.size())
        transport->registerMIDIobserver(&observers[registered++]);

    // Racing over, the push thread running: the fence reaches everyone.
    feedFence(transport);
    for (CheckingObserver& o : observers)
        EXPECT_TRUE(o.waitForFence()) << "observer " << (&o - observers.data());

    for (CheckingObserver& o : observers) {
        const auto k = &o - observers.data();
        std::lock_guard lock(o.m_mutex);
        for (const std::string& fault : o.m_faults)
            ADD_FAILURE() << "observer " << k << ": " << fault;
        if (o.m_firstChunk) {
            EXPECT_EQ(o.m_direct, o.expectedDirect()) << "observer " << k << " missed direct calls";
        }
    }
    {
        CheckingObserver& first = observers[0];
        std::lock_guard lock(first.m_mutex);
        EXPECT_EQ(first.m_direct, ref.directCalls) << "registered first, it sees every direct call";
        EXPECT_GT(first.m_queued, 0u) << "the push thread delivered nothing while racing";
    }
    transport->stopPusherThread();
    EXPECT_EQ(transport->Release(), 0);
    EXPECT_GT(ledger.created.load() - created, 0u);
    EXPECT_EQ(ledger.created.load() - created, ledger.destroyed.load() - destroyed);
}

// After the restarts every observer, whenever it was registered, gets every
// message on both paths.
TEST(Stress, AfterRestartsEveryObserverGetsEverything)
{
    std::array<vx5test::RecordingObserver, 24> observers;
    auto* transport = new BareTransport;
    for (std::size_t i = 0; i < observers.size(); ++i) {
        transport->registerMIDIobserver(&observers[i]);
        transport->stopPusherThread();
        transport->startPusherThread();
    }
    std::vector<Bytes> direct, queued;
    for (unsigned n = 0; n < 200; ++n) {
        const Bytes m = numbered(kSysexMessages + n);
        const Bytes note = {0x90, static_cast<unsigned char>(n & 0x7F), 0x40};
        // The message in two pieces with a note between them.
        transport->read(2, m.data(), true, false);
        transport->read(3, note.data(), true, false);
        transport->read(3, m.data() + 2, true, false);
        direct.push_back(note);
        queued.push_back(m);
    }
    feedFence(transport);
    queued.push_back(kFence);
    const auto self = std::this_thread::get_id();
    for (const vx5test::RecordingObserver& o : observers) {
        const auto k = &o - observers.data();
        ASSERT_TRUE(o.waitForMessage(kFence)) << "observer " << k;
        EXPECT_EQ(o.bytesOn(self), direct) << "observer " << k;
        EXPECT_EQ(o.bytesOn(self, false), queued) << "observer " << k;
    }
    transport->stopPusherThread();
    EXPECT_EQ(transport->Release(), 0);
}

} // namespace
