// Delivery of assembled messages by the push thread: order, wake-ups, stop
// with messages waiting, restart, a full queue, and messages announced or
// begun before they are complete.
#include "gate_observer.h"
#include "recording_observer.h"

#include "push_thread.h"
#include "transport_p.h"

#include <gtest/gtest.h>

#include <atomic>

using vx5test::BareTransport;
using vx5test::Bytes;
using vx5test::feed;
using vx5test::GateObserver;
using vx5test::numbered;
using vx5test::numberOf;
using vx5test::RecordingObserver;

namespace {

class PushThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_created = ledger().created.load();
        m_destroyed = ledger().destroyed.load();
    }
    static vx5::detail::EventLedger& ledger() { return vx5::detail::eventLedger(); }
    std::uint64_t createdSince() const { return ledger().created.load() - m_created; }
    std::uint64_t destroyedSince() const { return ledger().destroyed.load() - m_destroyed; }

private:
    std::uint64_t m_created = 0, m_destroyed = 0;
};

TEST_F(PushThread, KeepsOrderOverManyMessages)
{
    constexpr unsigned kMessages = 20000;
    auto* transport = new BareTransport;
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    transport->startPusherThread();
    const auto self = std::this_thread::get_id();
    for (unsigned i = 0; i < kMessages; ++i) {
        feed(transport, numbered(i));
        // Stay below the queue's capacity so that none is dropped.
        if (i % 2000 == 1999) {
            ASSERT_TRUE(o.waitForCallsOff(self, i + 1));
        }
    }
    ASSERT_TRUE(o.waitForCallsOff(self, kMessages));
    transport->stopPusherThread();
    const auto got = o.bytesOn(self, false);
    ASSERT_EQ(got.size(), kMessages);
    for (unsigned i = 0; i < kMessages; ++i)
        ASSERT_EQ(numberOf(got[i]), i);
    EXPECT_EQ(createdSince(), kMessages);
    EXPECT_EQ(destroyedSince(), kMessages);
    transport->Release();
}

TEST_F(PushThread, MessageQueuedRightAfterStartIsDeliveredWithoutAnotherWakeUp)
{
    for (int round = 0; round < 200; ++round) {
        auto* transport = new BareTransport;
        RecordingObserver o;
        transport->registerMIDIobserver(&o);
        transport->startPusherThread();
        feed(transport, numbered(round));
        ASSERT_TRUE(o.waitForCallsOff(std::this_thread::get_id(), 1)) << "round " << round;
        transport->Release();
    }
    EXPECT_EQ(createdSince(), destroyedSince());
}

TEST_F(PushThread, StopWithMessagesWaitingDeliversNoneAndDestroysAll)
{
    auto* transport = new BareTransport;
    GateObserver gate;
    transport->registerMIDIobserver(&gate);
    transport->startPusherThread();
    TMIDIEventPushThread* pusher = transport->pusher();

    feed(transport, numbered(0));
    // The push thread is now inside delivery #0.
    ASSERT_TRUE(gate.waitUntilEntered()) << "the push thread never delivered";
    for (unsigned i = 1; i <= 5; ++i)
        feed(transport, numbered(i));

    std::thread stopper([&] { transport->stopPusherThread(); });
    // Release the delivery only once the stop has been requested.
    const auto limit = std::chrono::steady_clock::now() + vx5test::kWaitLimit;
    while (!pusher->stopRequested() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    const bool requested = pusher->stopRequested();
    gate.open();
    stopper.join();
    ASSERT_TRUE(requested) << "stopPusherThread() never asked the thread to stop";

    ASSERT_EQ(gate.delivered().size(), 1u);
    EXPECT_EQ(numberOf(gate.delivered()[0]), 0u);
    EXPECT_EQ(createdSince(), 6u);
    EXPECT_EQ(destroyedSince(), 6u);

    // Completed after the stop: destroyed by read() itself, reaches nobody.
    feed(transport, numbered(7));
    EXPECT_EQ(gate.delivered().size(), 1u);
    EXPECT_EQ(destroyedSince(), 7u);
    transport->Release();
}

TEST_F(PushThread, StartAndStopAreIdempotentAndRestartDeliversAgain)
{
    auto* transport = new BareTransport;
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    const auto self = std::this_thread::get_id();

    transport->stopPusherThread(); // no thread: nothing happens
    transport->startPusherThread();
    TMIDIEventPushThread* first = transport->pusher();
    transport->startPusherThread();
    EXPECT_EQ(transport->pusher(), first);
    feed(transport, numbered(1));
    ASSERT_TRUE(o.waitForCallsOff(self, 1));
    transport->stopPusherThread();
    transport->stopPusherThread();
    EXPECT_EQ(transport->pusher(), nullptr);

    transport->startPusherThread();
    feed(transport, numbered(2));
    ASSERT_TRUE(o.waitForCallsOff(self, 2));
    const auto got = o.bytesOn(self, false);
    EXPECT_EQ(numberOf(got[0]), 1u);
    EXPECT_EQ(numberOf(got[1]), 2u);
    transport->Release();
    EXPECT_EQ(createdSince(), destroyedSince());
}

// With the observer stalled, more messages complete than the queue holds:
// the ones that do not fit are destroyed undelivered and none is lost track
// of or delivered twice.
TEST_F(PushThread, FullQueueLosesTrackOfNothing)
{
    constexpr unsigned kMessages = 3 * TMIDIEventPushThread::kQueueItems;
    auto* transport = new BareTransport;
    GateObserver gate;
    transport->registerMIDIobserver(&gate);
    transport->startPusherThread();

    feed(transport, numbered(0));
    ASSERT_TRUE(gate.waitUntilEntered()) << "the push thread never delivered";
    for (unsigned i = 1; i < kMessages; ++i)
        feed(transport, numbered(i));
    EXPECT_EQ(createdSince(), kMessages);
    // Everything beyond the stalled one and a full queue is gone already.
    EXPECT_EQ(destroyedSince(), kMessages - 1 - TMIDIEventPushThread::kQueueItems);

    gate.open();
    // Then the queue drains in order: 0, then 1..4096.
    const unsigned expected = 1 + TMIDIEventPushThread::kQueueItems;
    EXPECT_TRUE(gate.waitForDelivered(expected)) << "the queue did not drain";
    transport->stopPusherThread();
    const auto got = gate.delivered();
    ASSERT_EQ(got.size(), expected);
    for (unsigned i = 0; i < expected; ++i)
        ASSERT_EQ(numberOf(got[i]), i);
    EXPECT_EQ(destroyedSince(), kMessages);
    transport->Release();
}

// A message under way keeps the thread standing by until it is queued; one
// that never comes lets it go back to sleep; either way the next message is
// delivered (no wake-up is lost between the announcement's post and the
// queue's).
TEST_F(PushThread, MessagesUnderWayAreDeliveredAndOneThatNeverComesIsLetGo)
{
    struct Case {
        const char* name;
        bool announced; // as the input port does when a SysEx begins
        int pieces;     // of the message that follows: 0 none, 1 whole, 2 split
    };
    const Case cases[] = {
        {"announced, then whole", true, 1},
        {"announced, then in two pieces", true, 2},
        {"begun by its first piece", false, 2},
        {"announced, and nothing follows", true, 0},
    };
    const auto self = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* transport = new BareTransport;
        RecordingObserver o;
        transport->registerMIDIobserver(&o);
        transport->startPusherThread();
        vx5::midi::detail::InputHerald& herald = *transport->pusher()->herald();
        if (c.announced)
            herald.announce();
        const Bytes message = numbered(42);
        if (c.pieces == 1) {
            feed(transport, message);
        } else if (c.pieces == 2) {
            feed(transport, Bytes(message.begin(), message.begin() + 2));
            EXPECT_TRUE(herald.expecting.load()) << "the first piece announced nothing";
            feed(transport, Bytes(message.begin() + 2, message.end()));
        }
        // Stood by or not, the thread ends up asleep with nothing expected.
        EXPECT_TRUE(vx5test::eventually([&] { return !herald.expecting.load(); }))
            << "the thread never stopped standing by";
        feed(transport, numbered(7));
        const std::size_t expected = c.pieces > 0 ? 2 : 1;
        ASSERT_TRUE(o.waitForCallsOff(self, expected));
        const auto got = o.bytesOn(self, false);
        if (c.pieces > 0) {
            EXPECT_EQ(got.front(), message);
        }
        EXPECT_EQ(numberOf(got.back()), 7u);
        transport->Release();
    }
    EXPECT_EQ(createdSince(), destroyedSince());
}

} // namespace
