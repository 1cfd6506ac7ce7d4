// What the input path does when a peer or a flood goes beyond what it can
// hold: a message without end is cut off and counted, assembly starts again
// at the next message, and whatever a queue has no room for is counted in
// droppedInputEvents().
#include "recording_observer.h"

#include "transport_p.h"

#include <vx5/midi.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using vx5test::BareTransport;
using vx5test::Bytes;
using vx5test::RecordingObserver;

namespace {

std::uint64_t drops()
{
    return vx5::midi::droppedInputEvents();
}

// A transport with a push thread and one recording observer.
struct Rig {
    RecordingObserver observer;
    BareTransport* transport = new BareTransport;
    const std::thread::id feeder = std::this_thread::get_id();

    Rig()
    {
        // The service answers droppedInputEvents(); no JACK server is needed.
        vx5::midi::selectBackend(vx5::midi::Backend::InProcess);
        transport->registerMIDIobserver(&observer);
        transport->startPusherThread();
    }
    ~Rig() { transport->Release(); }
    TMIDIObserverRecord& record() { return *(transport->*(&Access::m_observers)); }
    void feed(const Bytes& b, bool strict = true)
    {
        transport->read(static_cast<int>(b.size()), b.data(), strict, false);
    }

private:
    struct Access : BareTransport {
        using BareTransport::m_observers;
    };
};

TEST(InputLimits, AnUnendingSysexStaysBoundedIsCountedAndTheNextMessageArrives)
{
    Rig rig;
    const std::uint64_t before = drops();
    constexpr qsizetype kPiece = 64 << 10;
    Bytes piece(kPiece, 0x55);
    rig.feed({0xF0, 0x01});
    qsizetype fed = 2, largest = 0;
    while (fed <= vx5::detail::kMaxPendingMessage + 4 * kPiece) {
        rig.feed(piece);
        fed += kPiece;
        if (const TMIDIEvent* pending = rig.record().m_pendingEvent)
            largest = std::max(largest, pending->capacity());
    }
    EXPECT_LE(largest, vx5::detail::kMaxPendingMessage);
    EXPECT_EQ(rig.record().m_pendingEvent, nullptr) << "the overlong message was kept";
    EXPECT_EQ(drops() - before, 1u);
    if (const TMIDIEvent* spare = rig.record().spare.load()) {
        EXPECT_LE(spare->capacity(), vx5::detail::kMaxKeptCapacity) << "its storage was kept";
    }

    // Its end is skipped; the next message and a note arrive whole.
    rig.feed({0x55, 0x55, 0xF7});
    rig.feed({0xF0, 0x7D, 0x02, 0xF7});
    rig.feed({0x90, 0x3C, 0x7F});
    ASSERT_TRUE(rig.observer.waitForCallsOff(rig.feeder, 1));
    EXPECT_EQ(rig.observer.bytesOn(rig.feeder, false),
              (std::vector<Bytes>{{0xF0, 0x7D, 0x02, 0xF7}}));
    EXPECT_EQ(rig.observer.bytesOn(rig.feeder), (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));
    EXPECT_EQ(drops() - before, 1u);
}

// With the limit lowered to 8 bytes: where assembly starts again after a
// message that outgrew it.
struct LimitCase {
    std::string name;
    std::vector<std::pair<Bytes, bool>> feeds; // bytes, strictStart
    std::vector<Bytes> direct;
    std::vector<Bytes> queued;
    unsigned dropped;
};

class OverlongMessage : public testing::TestWithParam<LimitCase> {};

TEST_P(OverlongMessage, IsDroppedAndAssemblyResumesAtTheNextMessage)
{
    const LimitCase& c = GetParam();
    Rig rig;
    rig.record().maxPending = 8;
    const std::uint64_t before = drops();
    for (const auto& [bytes, strict] : c.feeds)
        rig.feed(bytes, strict);
    rig.feed({0xF0, 0x7E, 0xF7}); // a fence: everything queued before it has arrived
    std::vector<Bytes> queued = c.queued;
    queued.push_back({0xF0, 0x7E, 0xF7});
    ASSERT_TRUE(rig.observer.waitForCallsOff(rig.feeder, queued.size()));
    EXPECT_EQ(rig.observer.bytesOn(rig.feeder), c.direct);
    EXPECT_EQ(rig.observer.bytesOn(rig.feeder, false), queued);
    EXPECT_EQ(drops() - before, c.dropped);
    EXPECT_EQ(rig.record().m_pendingEvent, nullptr);
}

const Bytes k7 = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlongMessage,
    testing::Values(LimitCase{"exactly_the_limit_is_delivered",
                              {{cat({{0xF0}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0xF7}}), true}},
                              {},
                              {cat({{0xF0}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, {0xF7}})},
                              0},
                    LimitCase{"one_read_resumes_at_a_later_f0",
                              {{cat({{0xF0}, k7, {0x08, 0xF0, 0x0A, 0xF7}}), true}},
                              {},
                              {{0xF0, 0x0A, 0xF7}},
                              1},
                    LimitCase{"resumes_at_a_channel_byte_within_the_piece",
                              {{cat({{0xF0}, k7}), true}, {{0x08, 0x09, 0x90, 0x3C, 0x7F}, true}},
                              {{0x90, 0x3C, 0x7F}},
                              {},
                              1},
                    LimitCase{"its_end_and_stray_bytes_are_skipped",
                              {{cat({{0xF0}, k7}), true},
                               {{0x08, 0xF7}, true},
                               {{0x01, 0x02, 0xF7}, false},
                               {{0xF0, 0x03, 0xF7}, true}},
                              {},
                              {{0xF0, 0x03, 0xF7}},
                              1},
                    LimitCase{"a_channel_message_ends_the_skipping",
                              {{cat({{0xF0}, k7, {0x08}}), true},
                               {{0xB0, 0x07, 0x64}, true},
                               {{0x01, 0x02, 0xF7}, false}},
                              {{0xB0, 0x07, 0x64}},
                              {{0x01, 0x02, 0xF7}},
                              1},
                    LimitCase{"each_overlong_message_counts",
                              {{cat({{0xF0}, k7, {0x08, 0xF7}}), true},
                               {cat({{0xF0}, k7, k7, {0xF7}}), true},
                               {{0xF0, 0x04, 0xF7}, true}},
                              {},
                              {{0xF0, 0x04, 0xF7}},
                              2}),
    [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// Holds the service's receive thread inside the first direct call until
// released.
class StallingObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void*, bool, bool) override
    {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        return length;
    }
    void waitForFirst()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_calls > 0; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool waitForCalls(unsigned long n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_calls >= n; });
    }
    unsigned long calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned long m_calls = 0;
    bool m_released = false;
};

TEST(InputLimits, AFloodOfTheInProcessServiceCountsWhatItDrops)
{
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    ASSERT_TRUE(vx5::midi::selectBackend(vx5::midi::Backend::InProcess));
    const vx5::midi::MIDIEndpointRef source = vx5::midi::createSource(QByteArray("flood"));
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5test", "flood");
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
    StallingObserver observer;
    transport->registerMIDIobserver(&observer);
    ASSERT_NE(transport->openInput(transport->numberOfInputs()), 0);

    const std::uint64_t before = drops();
    constexpr unsigned long kSent = 100000;
    unsigned long refused = 0;
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    ASSERT_EQ(vx5::midi::sendFromSource(source, note, sizeof note), vx5::midi::kStatusOK);
    observer.waitForFirst(); // the receive thread is held from now on
    for (unsigned long i = 1; i < kSent; ++i) {
        const vx5::midi::OSStatus status = vx5::midi::sendFromSource(source, note, sizeof note);
        if (status != vx5::midi::kStatusOK) {
            EXPECT_EQ(status, vx5::midi::kStatusServiceFailed);
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u) << "the queue has no bound";
    EXPECT_EQ(drops() - before, refused);
    observer.release();
    EXPECT_TRUE(observer.waitForCalls(kSent - refused));
    transport->closeInput();
    EXPECT_EQ(observer.calls() + (drops() - before), kSent);

    transport->Release();
    accessor->Release();
    vx5::midi::disposeEndpoint(source);
}

} // namespace

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under a memory cap, growing a message finds no memory long before the size
// limit: the message is dropped and counted, and the host carries on. (Not
// in sanitizer builds, whose runtimes reserve address space beyond any cap.)
// Runs in a child process; exits 0 when all went as it should.
[[noreturn]] void growAMessageUnderAMemoryCap()
{
    // One malloc arena for all threads. Otherwise a thread's first
    // allocation maps a reserve of its own for an arena, twice the size
    // needed and then trimmed: read while a starting thread (the push
    // thread) does so, the mapped size below counts that passing reserve,
    // and the cap leaves room for the whole message.
    mallopt(M_ARENA_MAX, 1);
    Rig rig;
    const Bytes piece(64 << 10, 0x55);
    const Bytes next = {0xF0, 0x7D, 0x03, 0xF7};
    const std::uint64_t before = drops();
    // Room for 32 MiB more than is mapped now.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (rlim_t(32) << 20);
    const rlimit limit{cap, cap};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(2);
    rig.feed({0xF0, 0x01});
    for (int i = 0; i < 768; ++i) // 48 MiB: within the size limit, beyond the cap
        rig.feed(piece);
    rig.feed(next);
    const bool delivered = rig.observer.waitForCallsOff(rig.feeder, 1);
    const bool right =
        delivered && rig.observer.bytesOn(rig.feeder, false) == std::vector<Bytes>{next};
    std::_Exit(drops() - before == 1 && right ? 0 : 1);
}

TEST(InputLimitsDeathTest, NoMemoryForAMessageDropsItInsteadOfThrowing)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(growAMessageUnderAMemoryCap(), testing::ExitedWithCode(0), "");
}
#endif
