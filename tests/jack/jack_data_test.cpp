// Bulk data through the JACK backend: SysEx longer than one packet, long
// bursts that back up the output, and what the process thread does then.
#include "../midi/recorder.h"
#include "alloc_hook.h"
#include "jack_fixture.h"
#include "jack_loopback.h"
#include "midi_dump.h"

#include <jack/jack_backend.h>
#include <vx5/transport.h>

#include <atomic>
#include <memory>
#include <mutex>

using namespace vx5::midi;
using vx5test::Bytes;
using vx5test::Recorder;

namespace {

auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment(/*bulkData=*/true));

using vx5test::newTransport;
using vx5test::TransportPtr;

constexpr int kPacket = 4082; // what one outputData call carries

Bytes sysex(std::size_t size)
{
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i)
        m[i] = static_cast<unsigned char>((i * 7 + i / 128) & 0x7F);
    m.front() = 0xF0;
    m.back() = 0xF7;
    return m;
}

// Sends a message as consecutive packets of at most kPacket bytes.
bool sendInPackets(TMIDITransport_vx5& t, const Bytes& message)
{
    for (std::size_t at = 0; at < message.size(); at += kPacket) {
        const int n = int(std::min<std::size_t>(kPacket, message.size() - at));
        if (!t.outputData(n, message.data() + at))
            return false;
    }
    return true;
}

Bytes joined(const std::vector<Bytes>& pieces)
{
    Bytes all;
    for (const Bytes& b : pieces)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Libjack reports through these; one called on the process thread is a
// write on it.
std::atomic<unsigned long> g_jackReports{0};
void countReport(const char*)
{
    g_jackReports.fetch_add(1);
}

// Watches the process thread for the length of each of our cycles.
void watchCycle(bool begin)
{
    vx5test::watchRealTimeThread(begin);
}

// One transport's output aimed at another's input through a client of the
// test's own.
struct Loop {
    Loop()
    {
        EXPECT_TRUE(loopback.ok());
        receiver->registerMIDIobserver(&received);
        EXPECT_NE(receiver->openInput(vx5test::waitForPort(loopback.output(), false)), 0);
        EXPECT_NE(sender->openOutput(vx5test::waitForPort(loopback.input(), true)), 0);
        const unsigned char primer[] = {0xB0, 0x7B, 0x00};
        EXPECT_TRUE(vx5test::eventually([&] {
            sender->outputData(3, primer);
            return received.waitFor(1, std::chrono::milliseconds(40));
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received.clear();
    }
    vx5test::JackLoopback loopback;
    Recorder received;
    TransportPtr receiver = newTransport();
    TransportPtr sender = newTransport();
};

// Sizes: one JACK event of more than one packet, and a message larger than
// any JACK buffer, which goes over many cycles.
const std::size_t kSysExSizes[] = {4104, 1 << 20};

TEST(JackData, SysExOfManyPacketsReachesOurInputWhole)
{
    Loop loop;
    for (std::size_t size : kSysExSizes) {
        SCOPED_TRACE(size);
        loop.received.clear();
        const Bytes message = sysex(size);
        ASSERT_TRUE(sendInPackets(*loop.sender, message));
        // SysEx reaches the observer through the transport's push thread,
        // so nothing sent after it is a marker of its end.
        std::vector<Bytes> got;
        ASSERT_TRUE(vx5test::eventually([&] {
            got = loop.received.bytes();
            return joined(got).size() >= message.size();
        })) << joined(got).size()
            << " bytes arrived, dropped " << droppedInputEvents();
        EXPECT_TRUE(joined(got) == message) << joined(got).size();
    }
}

// A JACK client of the test's own that keeps every event its input gets,
// as it got it: what another program sees of our output.
class EventRecorder {
public:
    EventRecorder()
    {
        m_bytes.reserve(4u << 20);
        m_sizes.reserve(1u << 16);
        m_client = jack_client_open("vx5record", JackNoStartServer, nullptr);
        if (!m_client)
            return;
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(m_client, process, this);
        if (jack_activate(m_client) != 0) {
            jack_client_close(m_client);
            m_client = nullptr;
        }
    }
    ~EventRecorder()
    {
        if (m_client)
            jack_client_close(m_client);
    }
    bool ok() const { return m_client != nullptr; }
    QByteArray input() const { return QByteArray(jack_get_client_name(m_client)) + ":in"; }
    // The events so far, each as it came.
    std::vector<Bytes> events() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<Bytes> out;
        std::size_t at = 0;
        for (std::size_t size : m_sizes) {
            out.emplace_back(m_bytes.begin() + qsizetype(at),
                             m_bytes.begin() + qsizetype(at + size));
            at += size;
        }
        return out;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_bytes.clear();
        m_sizes.clear();
    }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<EventRecorder*>(arg);
        vx5::midi::detail::JackBackend::otherClientCycle(true);
        void* in = jack_port_get_buffer(self.m_in, frames);
        {
            std::lock_guard lock(self.m_mutex); // a test's client: it may wait
            const jack_nframes_t count = jack_midi_get_event_count(in);
            for (jack_nframes_t i = 0; i < count; ++i) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, in, i) != 0)
                    continue;
                self.m_bytes.insert(self.m_bytes.end(), event.buffer, event.buffer + event.size);
                self.m_sizes.push_back(event.size);
            }
        }
        vx5::midi::detail::JackBackend::otherClientCycle(false);
        return 0;
    }
    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    mutable std::mutex m_mutex;
    Bytes m_bytes;
    std::vector<std::size_t> m_sizes;
};

// Another program's view: a message that fits a JACK buffer comes as one
// event, a longer one as consecutive events that are it, in order.
TEST(JackData, SysExOfManyPacketsReachesAnotherClientByteExact)
{
    EventRecorder recorder;
    ASSERT_TRUE(recorder.ok());
    const int port = vx5test::waitForPort(recorder.input(), true);
    ASSERT_NE(port, 0);
    TransportPtr t = newTransport();
    ASSERT_NE(t->openOutput(port), 0);
    const Bytes primer = {0xB0, 0x7B, 0x00};
    ASSERT_TRUE(vx5test::eventually([&] {
        t->outputData(int(primer.size()), primer.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return !recorder.events().empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Bytes marker = {0x90, 0x41, 0x02};
    for (std::size_t size : kSysExSizes) {
        SCOPED_TRACE(size);
        recorder.clear();
        const Bytes message = sysex(size);
        ASSERT_TRUE(sendInPackets(*t, message));
        ASSERT_TRUE(t->outputData(3, marker.data()));
        std::vector<Bytes> seen;
        ASSERT_TRUE(vx5test::eventually([&] {
            seen = recorder.events();
            return !seen.empty() && seen.back() == marker;
        }));
        seen.pop_back();
        EXPECT_TRUE(joined(seen) == message) << joined(seen).size();
        if (size <= 4104) {
            EXPECT_EQ(seen.size(), 1u);
        }
    }
}

// jack_midi_dump skips events of more than 4096 bytes; what it takes, a
// SysEx sent as two packets, it shows as one event, byte for byte.
TEST(JackData, SysExOfTwoPacketsReachesAMidiDumpAsOneEvent)
{
    // Under PipeWire's JACK, a jack_midi_dump started by the test now and
    // then shows nothing at all, not even the primer; the recorder above
    // shows what another client gets on both servers.
    if (vx5test::onPipeWire())
        GTEST_SKIP() << "jack_midi_dump is not reliable here under PipeWire";
    const vx5test::MidiDump dump;
    const int port = vx5test::MidiDump::port();
    ASSERT_NE(port, 0);
    TransportPtr t = newTransport();
    ASSERT_NE(t->openOutput(port), 0);
    ASSERT_TRUE(dump.prime(*t));
    const Bytes message = sysex(4096);
    ASSERT_TRUE(t->outputData(2048, message.data()));
    ASSERT_TRUE(t->outputData(2048, message.data() + 2048));
    const Bytes marker = {0x90, 0x41, 0x02};
    ASSERT_TRUE(t->outputData(3, marker.data()));
    std::vector<Bytes> seen;
    ASSERT_TRUE(vx5test::eventually([&] {
        seen = dump.events();
        return !seen.empty() && seen.back() == marker;
    }));
    std::erase(seen, vx5test::MidiDump::kPrimer);
    EXPECT_EQ(seen, (std::vector<Bytes>{message, marker}));
}

// 100 000 notes sent as fast as the sender can: far more than the server's
// cycles carry, so the output ring fills and sends wait for room. All arrive,
// in order, and the process thread neither allocates, writes nor locks.
TEST(JackData, ABurstThatBacksUpTheOutputArrivesWholeAndTheProcessThreadStaysQuiet)
{
    Loop loop;
    void (*error)(const char*) = jack_error_callback;
    jack_set_error_function(countReport);
    const unsigned long violationsBefore = vx5test::realTimeViolations();
    detail::JackBackend::setCycleHook(watchCycle);
    constexpr int kCount = 100'000;
    std::vector<Bytes> sent;
    sent.reserve(kCount);
    for (int i = 0; i < kCount; ++i)
        sent.push_back({static_cast<unsigned char>(0x90 | (i % 16)),
                        static_cast<unsigned char>(i % 128),
                        static_cast<unsigned char>(i / 128 % 127 + 1)});
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(loop.sender->outputData(3, sent[std::size_t(i)].data())) << i;
    // A large SysEx after it, which waits in the ring too.
    const Bytes big = sysex(256 * 1024);
    ASSERT_TRUE(sendInPackets(*loop.sender, big));
    std::vector<Bytes> got;
    const bool all = vx5test::eventually([&] {
        got = loop.received.bytes();
        return got.size() >= std::size_t(kCount) + 1;
    });
    detail::JackBackend::setCycleHook(nullptr);
    jack_set_error_function(error);
    ASSERT_TRUE(all) << got.size() << " arrived, dropped " << droppedInputEvents();
    const std::vector<Bytes> notes(got.begin(), got.begin() + kCount);
    EXPECT_TRUE(notes == sent);
    EXPECT_TRUE(got.back() == big) << got.back().size();
    EXPECT_EQ(g_jackReports.load(), 0u);
    if (vx5test::allocationCountingAvailable()) {
        EXPECT_EQ(vx5test::realTimeViolations(), violationsBefore)
            << vx5test::lastRealTimeViolation();
    }
}

} // namespace
