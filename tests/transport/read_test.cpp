// How read() splits a byte stream: direct channel runs, assembled messages,
// dropped bytes, and what it returns.
#include "recording_observer.h"

#include "transport_p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

using vx5test::BareTransport;
using vx5test::Bytes;
using vx5test::RecordingObserver;

namespace {

// Feeds hand-made MIDI byte streams to a transport's read() and checks what its observers receive,
// what it returns and how many event objects it creates and destroys. The table cases pair a list
// of reads with the calls expected on the feeding thread and on the push thread, which are told
// apart by the recorded thread id. Since the push thread runs on its own time, a fence message
// goes last and the checks wait for it before comparing. The plain tests after the table cover
// buffer addresses, long messages, registration, reference counting and message lengths.
struct Feed {
    Bytes bytes;
    // Decides what happens to stray bytes when no message is pending: the stream 01 02 F7 is
    // dropped when this is true and delivered as a message when it is false.
    bool strictStart;
    int expectedReturn;
    // Lets a case pass 0 or a negative length together with a buffer that does hold bytes; left
    // empty, the size of `bytes` is used.
    std::optional<int> length = {}; // what read() is told, when not the size
};

// Direct and queued calls are kept in separate lists because they come from two threads, so their
// order relative to each other is not fixed; the order within one list is checked.
struct ReadCase {
    std::string name;
    std::vector<Feed> feeds;
    std::vector<Bytes> direct; // what each observer gets on the feeding thread
    std::vector<Bytes> queued; // what each observer gets on the push thread
    // Nothing can read this state from outside, so the test proves it through the fence, which
    // gets appended to these bytes and arrives as one message with them.
    Bytes pending;             // the message still being assembled at the end
};

const std::vector<ReadCase>& readCases()
{
    // Braces nest as name, feeds, direct, queued, pending, and within a feed as bytes,
    // strictStart, expected return, optional length. In sysex_then_channel six bytes go in: F0 01
    // F7 is queued, 90 3C 7F is called directly, and the expected return is 3, not 6.
    static const std::vector<ReadCase> cases = {
        {"note_on", {{{0x90, 0x3C, 0x7F}, true, 3}}, {{0x90, 0x3C, 0x7F}}, {}, {}},
        {"channel_run_swallows_sysex",
         {{{0x90, 0x3C, 0x7F, 0xF0, 0x01, 0xF7}, true, 6}},
         {{0x90, 0x3C, 0x7F, 0xF0, 0x01, 0xF7}},
         {},
         {}},
        {"whole_sysex", {{{0xF0, 0x01, 0x02, 0xF7}, true, 4}}, {}, {{0xF0, 0x01, 0x02, 0xF7}}, {}},
        {"split_sysex",
         {{{0xF0, 0x01}, true, 2}, {{0x02, 0xF7}, true, 2}},
         {},
         {{0xF0, 0x01, 0x02, 0xF7}},
         {}},
        {"sysex_in_many_pieces",
         {{{0xF0}, true, 1}, {{0x10}, true, 1}, {{0x20, 0x30}, true, 2}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x10, 0x20, 0x30, 0xF7}},
         {}},
        {"sysex_then_channel",
         {{{0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F}, true, 3}},
         {{0x90, 0x3C, 0x7F}},
         {{0xF0, 0x01, 0xF7}},
         {}},
        {"two_sysex_in_one_buffer",
         {{{0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}, true, 6}},
         {},
         {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}},
         {}},
        {"stray_clock_strict", {{{0xF8}, true, 1}}, {}, {}, {}},
        {"stray_clock_joins_pending",
         {{{0xF0, 0x01}, true, 2}, {{0xF8}, true, 1}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x01, 0xF8, 0xF7}},
         {}},
        {"stray_data_strict", {{{0x01, 0x02, 0xF7}, true, 3}}, {}, {}, {}},
        {"stray_data_lenient", {{{0x01, 0x02, 0xF7}, false, 3}}, {}, {{0x01, 0x02, 0xF7}}, {}},
        {"stray_data_strict_then_channel_is_dropped_whole",
         {{{0x01, 0x02, 0x90, 0x3C, 0x7F}, true, 5}},
         {},
         {},
         {}},
        {"lenient_run_stays_pending", {{{0xF8, 0x01}, false, 2}}, {}, {}, {0xF8, 0x01}},
        {"new_f0_inside_pending_is_appended",
         {{{0xF0, 0x01}, true, 2}, {{0xF0, 0x02, 0xF7}, true, 3}},
         {},
         {{0xF0, 0x01, 0xF0, 0x02, 0xF7}},
         {}},
        {"lone_f7_completes_pending",
         {{{0xF0, 0x01, 0x02}, true, 3}, {{0xF7}, true, 1}},
         {},
         {{0xF0, 0x01, 0x02, 0xF7}},
         {}},
        {"channel_while_pending_leaves_it_alone",
         {{{0xF0, 0x01}, true, 2}, {{0xB0, 0x07, 0x64}, true, 3}, {{0x02, 0xF7}, true, 2}},
         {{0xB0, 0x07, 0x64}},
         {{0xF0, 0x01, 0x02, 0xF7}},
         {}},
        {"stray_f7_strict_is_dropped", {{{0xF7}, true, 1}}, {}, {}, {}},
        {"stray_f7_after_a_message_is_dropped",
         {{{0xF0, 0x01, 0xF7, 0xF7}, true, 4}},
         {},
         {{0xF0, 0x01, 0xF7}},
         {}},
        {"unfinished_sysex_stays_pending",
         {{{0xF0, 0x01, 0x02}, true, 3}},
         {},
         {},
         {0xF0, 0x01, 0x02}},
        // The length is what counts, whatever the buffer holds.
        {"empty_and_negative_lengths_do_nothing",
         {{{0x90, 0x3C, 0x7F}, true, 0, 0},
          {{0x90, 0x3C, 0x7F}, true, -5, -5},
          {{0xF0, 0x01, 0xF7}, true, -1, -1},
          {{}, true, 0}},
         {},
         {},
         {}},
    };
    return cases;
}

// Records into a log shared by several observers, so that the order in which
// they were called shows.
class LoggingObserver : public RecordingObserver {
public:
    struct Entry {
        int tag;
        std::thread::id thread;
        Bytes bytes;
    };
    // The log and its mutex are held by reference and shared between observers, so both must
    // outlive every observer built on them.
    LoggingObserver(int tag, std::vector<Entry>& log, std::mutex& mutex)
        : m_tag(tag), m_log(log), m_mutex(mutex)
    {
    }
    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        {
            // The scope ends before the base class takes its own lock, so the two mutexes are
            // never held together.
            std::lock_guard lock(m_mutex);
            m_log.push_back({m_tag, std::this_thread::get_id(), Bytes(p, p + length)});
        }
        // Logging comes before the base class records the call. Once a wait on the base class sees
        // a message, the shared log therefore already has its entry.
        return RecordingObserver::read(length, data, strictStart, reserved);
    }

private:
    int m_tag;
    std::vector<Entry>& m_log;
    std::mutex& m_mutex;
};

// A message none of the cases sends: once it has come through the push
// thread, everything queued before it has been delivered too.
const Bytes kFence = {0xF0, 0x7D, 0x66, 0x65, 0x6E, 0xF7};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, ObserversSeeWhatTheStreamHolds)
{
    const ReadCase& c = GetParam();
    // The ledger counts for the whole process, and earlier cases have moved it, so the test works
    // with differences from these starting values.
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load();
    const auto destroyed = ledger.destroyed.load();
    // Events created since the start of this case and not yet destroyed; 0 means that none leaked.
    const auto live = [&] {
        return (ledger.created.load() - created) - (ledger.destroyed.load() - destroyed);
    };
    {
        auto* transport = new BareTransport;
        // Declared ahead of the observers, which refer to both, so that they are destroyed after
        // them.
        std::mutex logMutex;
        std::vector<LoggingObserver::Entry> log;
        LoggingObserver first(0, log, logMutex), second(1, log, logMutex);
        transport->registerMIDIobserver(&first);
        transport->registerMIDIobserver(&second);
        // Must run before the first feed: a message completed while there is no push thread is
        // destroyed without reaching an observer.
        transport->startPusherThread();

        for (const Feed& f : c.feeds) {
            const int n = f.length.value_or(static_cast<int>(f.bytes.size()));
            EXPECT_EQ(transport->read(n, f.bytes.data(), f.strictStart, false), f.expectedReturn);
        }
        // The fence completes the pending message, if any, or goes alone;
        // either way it is the last thing the push thread delivers.
        transport->read(static_cast<int>(kFence.size()), kFence.data(), true, false);
        // With F0 01 02 pending, the last message is F0 01 02 F0 7D 66 65 6E F7, because an F0
        // inside a pending message is appended rather than starting a new one. With nothing
        // pending it is the fence alone.
        Bytes last = c.pending;
        last.insert(last.end(), kFence.begin(), kFence.end());
        std::vector<Bytes> queued = c.queued;
        queued.push_back(last);
        // Both waits are needed: the observers are called one after the other, so the first may
        // have the fence while the second does not yet. After both, nothing more is queued and the
        // log can be read without its mutex.
        ASSERT_TRUE(first.waitForMessage(last) && second.waitForMessage(last))
            << "the fence did not come through the push thread";

        const auto self = std::this_thread::get_id();
        for (RecordingObserver* o :
             {static_cast<RecordingObserver*>(&first), static_cast<RecordingObserver*>(&second)}) {
            EXPECT_EQ(o->bytesOn(self), c.direct);
            EXPECT_EQ(o->bytesOn(self, false), queued);
            for (const vx5test::Call& call : o->calls()) {
                // Observers see true here even for bytes that were fed with strictStart false, as
                // in stray_data_lenient.
                EXPECT_TRUE(call.strictStart);
                EXPECT_FALSE(call.reserved);
            }
        }
        // On each path, every message reached the observers in registration
        // order, first then second, with the same bytes.
        for (const bool direct : {true, false}) {
            // The two threads may interleave their entries in the shared log, so the pairing of
            // tags 0 and 1 holds only after splitting it by thread.
            std::vector<LoggingObserver::Entry> path;
            for (const auto& e : log)
                if ((e.thread == self) == direct)
                    path.push_back(e);
            // An odd count must end the test here, since the loop below reads path[i + 1].
            ASSERT_EQ(path.size() % 2, 0u);
            for (std::size_t i = 0; i < path.size(); i += 2) {
                EXPECT_EQ(path[i].tag, 0) << (direct ? "direct" : "queued") << " call " << i;
                EXPECT_EQ(path[i + 1].tag, 1) << (direct ? "direct" : "queued") << " call " << i;
                EXPECT_EQ(path[i].bytes, path[i + 1].bytes);
            }
        }
        transport->stopPusherThread();
        // Checked before the transport is released, so that events left behind by the stopped push
        // thread are not hidden by the transport's own destruction.
        EXPECT_EQ(live(), 0u);
        EXPECT_EQ(transport->Release(), 0);
    }
    EXPECT_EQ(live(), 0u);
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Stream, ReadTable, ::testing::ValuesIn(readCases()),
                         [](const auto& info) { return info.param.name; });

// No push thread is started, so the leading SysEx reaches nobody and `seen` can come only from the
// direct call. Its value, buffer + 3, shows that the channel bytes were not copied first.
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

// The message still counts as consumed, so read() returns 3, and its one event is already
// destroyed when read() returns. No wait is needed for the ledger checks.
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

// A piece that continues a long message, which has room to spare, ends the
// message exactly at its first 0xF7 wherever that stands (or nowhere), and
// keeps the other bytes, status bytes among them, in order. The bytes after
// the 0xF7 may not open a message and are dropped.
TEST(Read, PieceOfALongMessageEndsItAtItsFirstF7)
{
    // 1100 bytes make the message's size run ahead to 2048: every piece
    // below fits in the room left.
    Bytes opening(1100);
    opening[0] = 0xF0;
    // The mask keeps these bytes below 0x80, so none of them can be taken for a status byte or end
    // the message early; i = 26 gives 130 & 0x7F = 2.
    for (std::size_t i = 1; i < opening.size(); ++i)
        opening[i] = static_cast<unsigned char>(i * 5 & 0x7F);
    const Bytes ending = {0x01, 0xF7};

    // Around every step of the copy: 16-byte steps below 128, two 128-byte
    // blocks (overlapping) up to 256, and a run of blocks beyond.
    for (const int length : {1,   2,   15,  16,  17,  31,  48,  63,  64,  65, 127,
                             128, 129, 200, 255, 256, 257, 300, 384, 385, 640}) {
        Bytes piece(static_cast<std::size_t>(length));
        // Steps of 7 modulo 128 repeat no value within 128 consecutive bytes, so a byte that is
        // lost or shifted by less than that shows in the comparison.
        for (int i = 0; i < length; ++i)
            piece[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i * 7 + 3) & 0x7F);
        // Status bytes other than 0xF7 within a message are its bytes.
        for (const int at : {1, 17, 64, 250})
            if (at < length)
                piece[static_cast<std::size_t>(at)] = at % 2 ? 0xF8 : 0xFE;

        // -1 stands for a piece without any 0xF7, which leaves the message open.
        std::vector<int> endings = {-1};
        // Positions count from both the start and the end of the piece; those outside it or
        // already listed are skipped. For length 17 this leaves -1, 0, 1, 15 and 16.
        for (const int at : {0, 1, 15, 16, 31, 47, 63, 64, 127, 128, 255, 256, length - 129,
                             length - 128, length - 17, length - 16, length - 1})
            if (at >= 0 && at < length &&
                std::find(endings.begin(), endings.end(), at) == endings.end())
                endings.push_back(at);
        for (const int f7 : endings) {
            SCOPED_TRACE(testing::Message() << "piece of " << length << ", 0xF7 at " << f7);
            Bytes fed = piece;
            Bytes expected = opening;
            if (f7 < 0) {
                expected.insert(expected.end(), piece.begin(), piece.end());
                expected.insert(expected.end(), ending.begin(), ending.end());
            } else {
                fed[static_cast<std::size_t>(f7)] = 0xF7;
                // A second 0xF7 further on must not be where it ends.
                if (f7 + 3 < length)
                    fed[static_cast<std::size_t>(f7 + 3)] = 0xF7;
                // The 0xF7 itself belongs to the message, hence the + 1. With 0xF7 at 1 in a piece
                // of 17, two bytes are added to the 1100 of the opening and the other 15 must
                // vanish.
                expected.insert(expected.end(), fed.begin(), fed.begin() + f7 + 1);
            }

            auto* transport = new BareTransport;
            RecordingObserver o;
            transport->registerMIDIobserver(&o);
            transport->startPusherThread();
            EXPECT_EQ(
                transport->read(static_cast<int>(opening.size()), opening.data(), true, false),
                static_cast<int>(opening.size()));
            // The whole length is returned even when the bytes after the 0xF7 are dropped.
            EXPECT_EQ(transport->read(length, fed.data(), true, false), length);
            if (f7 < 0) {
                EXPECT_EQ(transport->read(2, ending.data(), true, false), 2);
            }
            transport->read(static_cast<int>(kFence.size()), kFence.data(), true, false);
            // The match is exact, so this also proves that the long message was closed: had it
            // still been open, the fence would have been appended to it and the wait would fail.
            ASSERT_TRUE(o.waitForMessage(kFence));
            // Comparing the full list of calls also shows that the dropped tail produced no
            // message of its own.
            EXPECT_EQ(o.bytes(), (std::vector<Bytes>{expected, kFence}));
            transport->Release();
        }
    }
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
            // Registers during the first call alone, while the transport is still walking its
            // observers.
            if (calls++ == 0)
                transport->registerMIDIobserver(late);
            return length;
        }
    } registrar;
    RecordingObserver late;
    auto* transport = new BareTransport;
    // Both pointers must be set before a byte is fed, because the first call uses them.
    registrar.transport = transport;
    registrar.late = &late;
    transport->registerMIDIobserver(&registrar);

    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    transport->read(3, note, true, false);
    // Channel messages are delivered on this thread before read() returns, so the counts can be
    // checked without waiting.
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
    // One SysEx and one note, so that a double registration would show on the queued path as well
    // as on the direct one.
    const unsigned char stream[] = {0xF0, 0x01, 0xF7, 0x90, 0x3C, 0x7F};
    transport->read(sizeof stream, stream, true, false);
    transport->read(static_cast<int>(kFence.size()), kFence.data(), true, false);
    ASSERT_TRUE(o.waitForMessage(kFence));
    transport->stopPusherThread();
    const Bytes sysex(stream, stream + 3), note(stream + 3, stream + 6);
    const auto self = std::this_thread::get_id();
    EXPECT_EQ(o.bytesOn(self), std::vector<Bytes>{note});
    EXPECT_EQ(o.bytesOn(self, false), (std::vector<Bytes>{sysex, kFence}));
    transport->Release();
}

// A new transport starts with one reference, held by its creator, so AddRef() gives 2. Release()
// returns the count that is left, and the object deletes itself when that is 0; the pointer must
// not be used afterwards.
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
    // className() names the nearest class that has its own meta-object, so adding Q_OBJECT to a
    // transport class that BareTransport is or derives from would break this.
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
    // Data bytes count as 1. Channel messages take 3 bytes except 0xC0 to 0xDF, which take 2. F0
    // gives 1, since the status byte alone cannot tell how long a SysEx is.
    const std::pair<unsigned char, int> table[] = {
        {0x00, 1}, {0x45, 1}, {0x7F, 1}, {0x80, 3}, {0x9F, 3}, {0xA0, 3}, {0xB3, 3}, {0xC5, 2},
        {0xD0, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 1}, {0xF1, 1}, {0xF2, 3}, {0xF3, 2}, {0xF4, 1},
        {0xF5, 1}, {0xF6, 1}, {0xF7, 1}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1},
    };
    // The status is cast to int because a stream would print an unsigned char as a character, not
    // as a hex number.
    for (auto [status, length] : table)
        EXPECT_EQ(transport->midi_msg_length(status), length) << std::hex << int(status);
    transport->Release();
}

} // namespace
