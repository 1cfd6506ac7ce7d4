// Drill: an observer stalls while 100 000 SysEx messages complete. Every
// message must end up delivered once or dropped and counted as dropped, and
// as many destroyed as were created.
#include "gate_observer.h"

#include "push_thread.h"
#include "transport_p.h"

#include <vx5/midi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using vx5test::BareTransport;
using vx5test::GateObserver;

namespace {

TEST(Drill, QueueOverflowWithAStalledObserver)
{
    constexpr unsigned kMessages = 100000;
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();
    ASSERT_TRUE(vx5::midi::selectBackend(vx5::midi::Backend::InProcess));
    const std::uint64_t droppedBefore = vx5::midi::droppedInputEvents();

    GateObserver observer;
    auto* transport = new BareTransport;
    transport->registerMIDIobserver(&observer);
    transport->startPusherThread();

    vx5test::feed(transport, vx5test::numbered(0));
    ASSERT_TRUE(observer.waitUntilEntered()) << "the push thread never delivered";
    for (unsigned n = 1; n < kMessages; ++n)
        vx5test::feed(transport, vx5test::numbered(n));
    observer.open();
    // What was queued drains; then a stop ends the thread.
    const std::size_t queued = 1 + TMIDIEventPushThread::kQueueItems;
    EXPECT_TRUE(observer.waitForDelivered(queued, std::chrono::seconds(60)))
        << "the queue did not drain";
    transport->stopPusherThread();
    transport->Release();

    std::vector<unsigned> numbers;
    for (const vx5test::Bytes& m : observer.delivered())
        numbers.push_back(vx5test::numberOf(m));
    const std::set<unsigned> unique(numbers.begin(), numbers.end());
    EXPECT_EQ(unique.size(), numbers.size()) << "a message was delivered twice";
    EXPECT_EQ(numbers.size(), queued);
    EXPECT_EQ(numbers.size() + (vx5::midi::droppedInputEvents() - droppedBefore), kMessages)
        << "a message was lost without being counted";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(ledger.created.load() - created, kMessages);
    EXPECT_EQ(ledger.destroyed.load() - destroyed, kMessages);
}

} // namespace
