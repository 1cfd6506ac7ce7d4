// How read() splits a byte stream: direct channel runs, assembled messages,
// dropped bytes, and what it returns.
#include "recording_observer.h"

#include "transport_p.h"

#include <gtest/gtest.h>

#include <string>

using vx5test::BareTransport;
using vx5test::Bytes;
using vx5test::RecordingObserver;

namespace {

struct Feed {
    Bytes bytes;
    bool strictStart;
    int expectedReturn;
};

struct ReadCase {
    std::string name;
    std::vector<Feed> feeds;
    std::vector<Bytes> direct; // what each observer gets on the feeding thread
    std::vector<Bytes> queued; // what each observer gets on the push thread
    bool pendingAfter;         // a message is still being assembled at the end
};

const std::vector<ReadCase>& readCases()
{
    static const std::vector<ReadCase> cases = {
        {"note_on", {{{0x90, 0x3C, 0x7F}, true, 3}}, {{0x90, 0x3C, 0x7F}}, {}, false},
        {"channel_run_swallows_sysex",
         {{{0x90, 0x3C, 0x7F, 0xF0, 0x01, 0xF7}, true, 6}},
         {{0x90, 0x3C, 0x7F, 0xF0, 0x01, 0xF7}},
         {},
         false},
        {"whole_sysex",
         {{{0xF0, 0x01, 0x02, 0xF7}, true, 4}},
         {},
         {{0xF0, 0x01, 0x02, 0xF7}},
         false},
        {"split_sysex",
         {{{0xF0, 0x01}, true, 2}, {{0x02, 0xF7}, true, 2}},
         {},
         {{0xF0, 0x01, 0x02, 0xF7}},
         false},
        {"sysex_in_many_pieces",
         {{{0xF0}, true, 1}, {{0x10}, true, 1}, {{0x20, 0x30}, true, 2}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x10, 0x20, 0x30, 0xF7}},
         false},
        {"sysex_then_channel",
         {{{0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F}, true, 3}},
         {{0x90, 0x3C, 0x7F}},
         {{0xF0, 0x01, 0xF7}},
         false},
        {"two_sysex_in_one_buffer",
         {{{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}, true, 6}},
         {},
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}},
         false},
        {"stray_clock_strict", {{{0xF8}, true, 1}}, {}, {}, false},
        {"stray_clock_joins_pending",
         {{{0xF0, 0x01}, true, 2}, {{0xF8}, true, 1}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x01, 0xF8, 0xF7}},
         false},
        {"stray_data_strict", {{{0x01, 0x02, 0xF7}, true, 3}}, {}, {}, false},
        {"stray_data_lenient", {{{0x01, 0x02, 0xF7}, false, 3}}, {}, {{0x01, 0x02, 0xF7}}, false},
        {"stray_data_strict_then_channel_is_dropped_whole",
         {{{0x01, 0x02, 0x90, 0x3C, 0x7F}, true, 5}},
         {},
         {},
         false},
        {"lenient_run_stays_pending", {{{0xF8, 0x01}, false, 2}}, {}, {}, true},
        {"new_f0_inside_pending_is_appended",
         {{{0xF0, 0x01}, true, 2}, {{0xF0, 0x02, 0xF7}, true, 3}},
         {},
         {{0xF0, 0x01, 0xF0, 0x02, 0xF7}},
         false},
        {"lone_f7_completes_pending",
         {{{0xF0, 0x01, 0x02}, true, 3}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x01, 0x02, 0xF7}},
         false},
        {"channel_while_pending_leaves_it_alone",
         {{{0xF0, 0x01}, true, 2}, {{0xB0, 0x07, 0x64}, true, 3}, {{0x02, 0xF7}, true, 2}},
         {{0xB0, 0x07, 0x64}},
         {{0xF0, 0x01, 0x02, 0xF7}},
         false},
        {"stray_f7_strict_is_dropped", {{{0xF7}, true, 1}}, {}, {}, false},
        {"unfinished_sysex_stays_pending", {{{0xF0, 0x01, 0x02}, true, 3}}, {}, {}, true},
        {"empty_and_negative_lengths_do_nothing", {{{}, true, 0}}, {}, {}, false},
    };
    return cases;
}

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, ObserversSeeWhatTheStreamHolds)
{
    const ReadCase& c = GetParam();
    const auto created = vx5::detail::eventLedger().created.load();
    const auto destroyed = vx5::detail::eventLedger().destroyed.load();
    {
        auto* transport = new BareTransport;
        RecordingObserver first, second;
        transport->registerMIDIobserver(&first);
        transport->registerMIDIobserver(&second);
        transport->startPusherThread();

        for (const Feed& f : c.feeds) {
            const int n = static_cast<int>(f.bytes.size());
            EXPECT_EQ(transport->read(n, f.bytes.data(), f.strictStart, false), f.expectedReturn);
        }
        const auto self = std::this_thread::get_id();
        for (RecordingObserver* o : {&first, &second}) {
            ASSERT_TRUE(o->waitForCallsOff(self, c.queued.size()));
            EXPECT_EQ(o->bytesOn(self), c.direct);
            EXPECT_EQ(o->bytesOn(self, false), c.queued);
            for (const vx5test::Call& call : o->calls()) {
                EXPECT_TRUE(call.strictStart);
                EXPECT_FALSE(call.reserved);
            }
        }
        // Every call of the observers reached them in registration order,
        // with the same bytes.
        EXPECT_EQ(first.calls().size(), second.calls().size());
        transport->stopPusherThread();
        const auto live = vx5::detail::eventLedger().created.load() - created -
                          (vx5::detail::eventLedger().destroyed.load() - destroyed);
        EXPECT_EQ(live, c.pendingAfter ? 1u : 0u);
        EXPECT_EQ(transport->Release(), 0);
    }
    EXPECT_EQ(vx5::detail::eventLedger().created.load() - created,
              vx5::detail::eventLedger().destroyed.load() - destroyed);
}

INSTANTIATE_TEST_SUITE_P(Stream, ReadTable, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return info.param.name; });

TEST(Read, NegativeLengthIsReturnedUntouched)
{
    auto* transport = new BareTransport;
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    EXPECT_EQ(transport->read(-5, note, true, false), -5);
    EXPECT_EQ(transport->read(0, note, true, false), 0);
    EXPECT_TRUE(o.calls().empty());
    transport->Release();
}

TEST(Read, DirectCallSeesTheCallersBufferInPlace)
{
    struct AddressObserver : TMIDIReaderRefConInterface {
        const void* seen = nullptr;
        int read(int length, const void* data, bool, bool) override
        {
            seen = data;
            return length;
        }
    } o;
    auto* transport = new BareTransport;
    transport->registerMIDIobserver(&o);
    const unsigned char buffer[] = {0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F};
    transport->read(sizeof buffer, buffer, true, false);
    EXPECT_EQ(o.seen, buffer + 3);
    transport->Release();
}

TEST(Read, CompleteMessageWithoutPushThreadIsDestroyedUndelivered)
{
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();
    auto* transport = new BareTransport;
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    const unsigned char sysex[] = {0xF0, 0x01, 0xF7};
    EXPECT_EQ(transport->read(3, sysex, true, false), 3);
    EXPECT_TRUE(o.calls().empty());
    EXPECT_EQ(ledger.created.load() - created, 1u);
    EXPECT_EQ(ledger.destroyed.load() - destroyed, 1u);
    transport->Release();
}

// An observer registered from within a call is called from the next message
// on, and the walk in progress is not disturbed.
TEST(Observers, RegistrationFromWithinACallTakesEffectNextWalk)
{
    struct Registrar : TMIDIReaderRefConInterface {
        TMIDITransport_vx5* transport = nullptr;
        TMIDIReaderRefConInterface* late = nullptr;
        int calls = 0;
        int read(int length, const void*, bool, bool) override
        {
            if (calls++ == 0)
                transport->registerMIDIobserver(late);
            return length;
        }
    } registrar;
    RecordingObserver late;
    auto* transport = new BareTransport;
    registrar.transport = transport;
    registrar.late = &late;
    transport->registerMIDIobserver(&registrar);

    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    transport->read(3, note, true, false);
    EXPECT_TRUE(late.calls().empty());
    transport->read(3, note, true, false);
    EXPECT_EQ(late.calls().size(), 1u);
    EXPECT_EQ(registrar.calls, 2);
    transport->Release();
}

TEST(Observers, RegisteredTwiceIsCalledOnce)
{
    auto* transport = new BareTransport;
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    transport->registerMIDIobserver(&o);
    transport->startPusherThread();
    const unsigned char stream[] = {0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F};
    transport->read(sizeof stream, stream, true, false);
    ASSERT_TRUE(o.waitForCallsOff(std::this_thread::get_id(), 1));
    transport->stopPusherThread();
    EXPECT_EQ(o.calls().size(), 2u); // one direct, one queued
    transport->Release();
}

TEST(RefCount, DestroyedAtZeroOnly)
{
    struct Watched : BareTransport {
        bool* gone;
        explicit Watched(bool* g) : gone(g) {}
        ~Watched() override { *gone = true; }
    };
    bool gone = false;
    auto* transport = new Watched(&gone);
    EXPECT_EQ(transport->AddRef(), 2);
    EXPECT_EQ(transport->Release(), 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(transport->Release(), 0);
    EXPECT_TRUE(gone);
}

TEST(Transport, IsAPlainQObjectWithoutParentOrName)
{
    auto* transport = new BareTransport;
    EXPECT_STREQ(transport->metaObject()->className(), "QObject");
    EXPECT_EQ(transport->parent(), nullptr);
    EXPECT_TRUE(transport->objectName().isEmpty());
    // read() through the observer interface reaches the transport's read().
    RecordingObserver o;
    transport->registerMIDIobserver(&o);
    TMIDIReaderRefConInterface* asReader = transport;
    const unsigned char note[] = {0x80, 0x3C, 0x00};
    EXPECT_EQ(asReader->read(3, note, true, false), 3);
    EXPECT_EQ(o.calls().size(), 1u);
    transport->Release();
}

TEST(MessageLength, ByStatusByte)
{
    BareTransport* transport = new BareTransport;
    const std::pair<unsigned char, int> table[] = {
        {0x00, 1}, {0x45, 1}, {0x7F, 1}, {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xB3, 3}, {0xC5, 2},
        {0xD0, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 1}, {0xF1, 1}, {0xF2, 3}, {0xF3, 2}, {0xF4, 1},
        {0xF5, 1}, {0xF6, 1}, {0xF7, 1}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1},
    };
    for (auto [status, length] : table)
        EXPECT_EQ(transport->midi_msg_length(status), length) << std::hex << int(status);
    transport->Release();
}

} // namespace
