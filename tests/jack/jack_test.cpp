// The transport on a real JACK server, with JACK's example clients as peers.
#include "../midi/recorder.h"
#include "alloc_hook.h"
#include "jack_fixture.h"
#include "jack_loop.h"
#include "midi_dump.h"
#include "thread_status.h"

#include <jack/jack_backend.h>
#include <vx5/transport.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace vx5::midi;
using vx5test::Bytes;
using vx5test::Recorder;

namespace {

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment);

using vx5test::newTransport;
using vx5test::TransportPtr;

// The JACK ports whose full names begin with `prefix`, as another client
// sees them, sorted.
std::vector<QByteArray> jackPortsBeginningWith(const QByteArray& prefix)
{
    std::vector<QByteArray> found;
    jack_client_t* c = jack_client_open("vx5test look", JackNoStartServer, nullptr);
    if (!c)
        return found;
    if (const char** ports = jack_get_ports(c, nullptr, nullptr, 0)) {
        for (const char** p = ports; *p; ++p)
            if (QByteArray(*p).startsWith(prefix))
                found.emplace_back(*p);
        jack_free(ports);
    }
    jack_client_close(c);
    std::sort(found.begin(), found.end());
    return found;
}

QByteArray ourClient()
{
    return static_cast<detail::JackBackend&>(detail::backend()).clientName();
}

// The shared loop rig, recording what the receiver gets.
struct Loop {
    Loop()
    {
        std::string error;
        EXPECT_TRUE(rig.open(&received, &error)) << error;
    }
    Recorder received; // outlives the rig's transports
    vx5test::JackLoop rig;
    vx5test::JackLoopback& loopback = rig.loopback;
    TMIDITransport_vx5* const receiver = rig.receiver;
    TMIDITransport_vx5* const sender = rig.sender;
};

Bytes sysex(std::size_t size)
{
    Bytes m(size);
    for (std::size_t i = 0; i < size; ++i)
        m[i] = static_cast<unsigned char>(i * 7 & 0x7F);
    m.front() = 0xF0;
    m.back() = 0xF7;
    return m;
}

TEST(Jack, NotesFromASequencerArriveThroughOpenInputExactly)
{
    const pid_t seq =
        vx5test::spawn({"jack_midiseq", "vx5seq", "4800", "0", "60", "1000", "2400", "63", "1000"});
    ASSERT_NE(vx5test::waitForPort("vx5seq:out", false), 0);
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "jack");
    // The accessor's number: it opens the port it was listed for, whatever
    // comes or goes meanwhile.
    const int port = vx5test::listedNumber(accessor, "vx5seq:out", false);
    ASSERT_NE(port, 0);
    {
        TransportPtr t(MIDITransportInstance(accessor));
        EXPECT_EQ(t->friendlyName(t->getInpPortDescriptor(port)), QStringLiteral("vx5seq:out"));
        Recorder observer;
        t->registerMIDIobserver(&observer);
        ASSERT_NE(t->openInput(port), 0);
        ASSERT_TRUE(observer.waitFor(12));
        t->closeInput();

        // The loop plays on 60, off 60, on 63, off 63, round and round; each
        // note is one direct call of exactly its three bytes.
        const std::vector<Bytes> cycle = {
            {0x90, 60, 64}, {0x80, 60, 64}, {0x90, 63, 64}, {0x80, 63, 64}};
        const auto got = observer.bytes();
        const auto first = std::find(cycle.begin(), cycle.end(), got.front());
        ASSERT_NE(first, cycle.end());
        std::size_t at = static_cast<std::size_t>(first - cycle.begin());
        for (const Bytes& b : got)
            EXPECT_EQ(b, cycle[at++ % 4]);
    }
    accessor->Release();
    vx5test::stop(seq);
}

TEST(Jack, BytesSentWithOutputDataArriveInAMidiDumpExactly)
{
    // Under PipeWire's JACK a jack_midi_dump started now and then shows
    // nothing at all; there the bytes are checked by a client of the test's
    // own (jack_data_test).
    if (vx5test::onPipeWire())
        GTEST_SKIP() << "jack_midi_dump is not reliable here under PipeWire";
    const vx5test::MidiDump dump;
    const int port = vx5test::MidiDump::port();
    ASSERT_NE(port, 0);

    TransportPtr t = newTransport();
    ASSERT_NE(t->openOutput(port), 0);
    ASSERT_TRUE(dump.prime(*t));
    const std::vector<Bytes> messages = {{0x90, 0x3C, 0x7F},
                                         {0xB0, 0x07, 0x64},
                                         {0xC3, 0x05},
                                         {0xE0, 0x00, 0x40},
                                         {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}};
    for (const Bytes& m : messages)
        ASSERT_TRUE(t->outputData(int(m.size()), m.data()));

    std::vector<Bytes> seen;
    ASSERT_TRUE(vx5test::eventually([&] {
        seen = dump.events();
        std::erase(seen, vx5test::MidiDump::kPrimer);
        return seen.size() >= messages.size();
    }));
    EXPECT_EQ(seen, messages);
}

TEST(Jack, A4KiBSysExFromOneTransportReachesAnotherWhole)
{
    Loop loop;
    const Bytes message = sysex(4096);
    ASSERT_TRUE(loop.sender->outputData(2048, message.data()));
    ASSERT_TRUE(loop.sender->outputData(2048, message.data() + 2048));
    // A short SysEx sent after it is the fence: SysEx goes by the push
    // thread in order, so once the fence came, the message came.
    const Bytes fence = {0xF0, 0x7D, 0x01, 0xF7};
    ASSERT_TRUE(loop.sender->outputData(int(fence.size()), fence.data()));
    ASSERT_TRUE(loop.received.waitForMessage(fence));
    EXPECT_EQ(loop.received.bytes(), (std::vector<Bytes>{message, fence}));
}

// The input threads watch for the next cycle's input at the server's pace
// (input_threads.h): the period they watch at is the server's, also after
// the server's period has changed under a running session.
TEST(Jack, TheInputThreadsWatchAtTheServersPeriodAsItChanges)
{
    if (vx5test::onPipeWire())
        GTEST_SKIP() << "PipeWire's JACK takes its period from the graph, not from a client";
    using std::chrono::nanoseconds;
    const auto period = [](int frames) { return nanoseconds(frames * 1'000'000'000LL / 48000); };
    jack_client_t* control = jack_client_open("vx5test period", JackNoStartServer, nullptr);
    ASSERT_NE(control, nullptr);
    struct Restore {
        jack_client_t* client;
        ~Restore()
        {
            jack_set_buffer_size(client, 256); // the period the other tests run at
            jack_client_close(client);
        }
    } restore{control};
    Loop loop;
    const Bytes note = {0x90, 0x3C, 0x40};
    ASSERT_TRUE(loop.sender->outputData(3, note.data()));
    ASSERT_TRUE(loop.received.waitForMessage(note));
    EXPECT_EQ(detail::inputCycle(), period(256));
    for (const int frames : {128, 512}) {
        ASSERT_EQ(jack_set_buffer_size(control, static_cast<jack_nframes_t>(frames)), 0);
        EXPECT_TRUE(vx5test::eventually([&] { return detail::inputCycle() == period(frames); }))
            << "still " << detail::inputCycle().count() << " ns after the period became " << frames
            << " frames";
    }
}

// Input packets carry the host time of their event: not before it was sent
// (give or take the server's estimate of its cycle's start), never later than
// the read procedure that gets them, and in order.
TEST(Jack, InputPacketsAreStampedWithTheHostTimeOfTheirEvent)
{
    struct Stamps {
        std::mutex mutex;
        std::vector<std::pair<MIDITimeStamp, MIDITimeStamp>> seen; // stamp, read at
    } stamps;
    Loop loop;
    MIDIClientRef client = 0;
    MIDIPortRef port = 0;
    ASSERT_EQ(MIDIClientCreate("stamps", &client), kStatusOK);
    ASSERT_EQ(MIDIInputPortCreate(
                  client, "stamps",
                  [](const MIDIPacketList* list, void*, void* r) {
                      const MIDITimeStamp readAt = AudioGetCurrentHostTime();
                      auto& into = *static_cast<Stamps*>(r);
                      std::lock_guard lock(into.mutex);
                      PacketListReader packets = readTrusted(list);
                      PacketView packet;
                      while (packets.next(packet))
                          into.seen.emplace_back(packet.timeStamp, readAt);
                  },
                  nullptr, &port),
              kStatusOK);
    const int source = vx5test::waitForPort(loop.loopback.output(), false);
    ASSERT_NE(source, 0);
    ASSERT_EQ(MIDIPortConnectSource(port, MIDIGetSource(ItemCount(source - 1)), &stamps),
              kStatusOK);
    // Once a note comes through the new connection, the stamps count.
    const unsigned char primer[] = {0x80, 0x00, 0x00};
    ASSERT_TRUE(vx5test::eventually([&] {
        loop.sender->outputData(3, primer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(stamps.mutex);
        return !stamps.seen.empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // stragglers
    {
        std::lock_guard lock(stamps.mutex);
        stamps.seen.clear();
    }
    constexpr int kNotes = 20;
    constexpr MIDITimeStamp kPeriod = 256 * 1'000'000'000ull / 48000;
    const MIDITimeStamp sentFrom = AudioGetCurrentHostTime();
    for (int i = 0; i < kNotes; ++i) {
        const unsigned char note[] = {0x90, static_cast<unsigned char>(i), 0x40};
        ASSERT_TRUE(loop.sender->outputData(3, note));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(vx5test::eventually([&] {
        std::lock_guard lock(stamps.mutex);
        return stamps.seen.size() >= std::size_t(kNotes);
    }));
    MIDIClientDispose(client);
    MIDITimeStamp previous = 0;
    for (const auto& [stamp, readAt] : stamps.seen) {
        EXPECT_GE(stamp + kPeriod, sentFrom);
        EXPECT_LE(stamp, readAt);
        EXPECT_GE(stamp, previous);
        previous = stamp;
    }
}

// The CPUs that the service's receive thread may run on now.
int receiveThreadCpus()
{
    for (const auto& lines : vx5test::threadStatus("vx5-midi-in"))
        for (const auto& [field, value] : lines) {
            if (field != "Cpus_allowed_list")
                continue;
            int count = 0;
            for (const QByteArray& range : value.split(',')) {
                const QList<QByteArray> ends = range.split('-');
                count += ends.size() == 2 ? ends[1].toInt() - ends[0].toInt() + 1 : 1;
            }
            return count;
        }
    return 0;
}

// Asleep between bursts of input, the receive thread waits on the one CPU
// that the server's cycles run on, so that the next burst wakes it there;
// but it takes back all of its CPUs before it hands anything on, so the
// host's code never runs confined to one.
TEST(Jack, TheReceiveThreadSleepsOnOneCpuAndHandsOnWithAllOfItsOwn)
{
    cpu_set_t own;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof own, &own), 0);
    const int cpus = CPU_COUNT(&own);
    if (cpus < 2)
        GTEST_SKIP() << "a single CPU leaves nothing to place";
    struct Observer : TMIDIReaderRefConInterface {
        std::atomic<int> calls{0};
        std::atomic<int> fewest{CPU_SETSIZE};
        int read(int length, const void*, bool, bool) override
        {
            cpu_set_t mine;
            pthread_getaffinity_np(pthread_self(), sizeof mine, &mine);
            fewest.store(std::min(fewest.load(), CPU_COUNT(&mine)));
            ++calls;
            return length;
        }
    } observer; // outlives the loop's transports
    Loop loop;
    loop.receiver->registerMIDIobserver(&observer);
    for (unsigned char i = 0; i < 5; ++i) {
        const Bytes note = {0x90, i, 0x40};
        ASSERT_TRUE(loop.sender->outputData(3, note.data()));
        ASSERT_TRUE(loop.received.waitForMessage(note));
        // A few cycles after input it sleeps until more comes.
        EXPECT_TRUE(vx5test::eventually([] { return receiveThreadCpus() == 1; }))
            << "asleep on " << receiveThreadCpus() << " CPUs";
    }
    EXPECT_GE(observer.calls.load(), 5);
    EXPECT_EQ(observer.fewest.load(), cpus);
}

TEST(Jack, AThousandMessagesSentInABurstAllArriveInOrder)
{
    Loop loop;
    const std::uint64_t droppedBefore = droppedInputEvents();
    std::vector<Bytes> sent;
    for (int i = 0; i < 1000; ++i) {
        sent.push_back({static_cast<unsigned char>(0x90 | (i % 16)),
                        static_cast<unsigned char>(i % 128),
                        static_cast<unsigned char>(i / 8 + 1)});
        ASSERT_TRUE(loop.sender->outputData(3, sent.back().data())) << i;
    }
    const Bytes fence = {0xB0, 0x79, 0x00};
    ASSERT_TRUE(loop.sender->outputData(int(fence.size()), fence.data()));
    sent.push_back(fence);
    ASSERT_TRUE(loop.received.waitForMessage(fence));
    EXPECT_EQ(loop.received.bytes(), sent);
    EXPECT_EQ(droppedInputEvents() - droppedBefore, 0u);
}

// Holds up the receive thread in its first call, so that input piles up.
class Stalling : public Recorder {
public:
    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return m_open; });
        lock.unlock();
        return Recorder::read(length, data, strictStart, reserved);
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_released.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_open = false;
};

TEST(Jack, InputThatArrivesFasterThanItIsTakenIsCountedAsDropped)
{
    Stalling stalling; // outlives the transports
    Loop loop;
    loop.receiver->registerMIDIobserver(&stalling);
    const std::uint64_t droppedBefore = droppedInputEvents();
    const std::uint64_t forwardedBefore = loop.loopback.forwarded();
    // Until the input ring, which nothing empties while the receive thread
    // waits, overflows; in bursts that a cycle carries whole (a server may
    // drop what does not fit into its own buffers, PipeWire does).
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (droppedInputEvents() == droppedBefore && std::chrono::steady_clock::now() < limit) {
        for (int i = 0; i < 32; ++i)
            ASSERT_TRUE(vx5test::eventually([&] { return loop.sender->outputData(3, note); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(droppedInputEvents(), droppedBefore);
    // Every event that reached our input either arrives or is counted.
    std::uint64_t forwarded = 0;
    ASSERT_TRUE(vx5test::eventually([&] {
        const std::uint64_t now = loop.loopback.forwarded();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return (forwarded = now) == loop.loopback.forwarded();
    }));
    forwarded -= forwardedBefore;
    stalling.release();
    const auto dropped = static_cast<std::size_t>(droppedInputEvents() - droppedBefore);
    ASSERT_TRUE(loop.received.waitFor(forwarded - dropped));
    // A message sent once the input has been emptied is the fence behind
    // which nothing more of the stream is on the way.
    const Bytes fence = {0x80, 0x3C, 0x00};
    ASSERT_TRUE(loop.sender->outputData(int(fence.size()), fence.data()));
    ASSERT_TRUE(loop.received.waitForMessage(fence));
    EXPECT_EQ(droppedInputEvents() - droppedBefore, dropped);
    EXPECT_EQ(loop.received.calls().size() - 1 + dropped, forwarded);
}

TEST(Jack, ClosingAndReleasingWhileAPeerStreamsIsSafe)
{
    // A note every 32 frames: as fast as the sequencer goes.
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5fast", "64", "0", "60", "32"});
    const int port = vx5test::waitForPort("vx5fast:out", false);
    ASSERT_NE(port, 0);
    Recorder observer;
    for (int round = 0; round < 40; ++round) {
        TMIDITransport_vx5* t = MIDITransportInstance(nullptr);
        t->registerMIDIobserver(&observer);
        ASSERT_NE(t->openInput(port), 0);
        if (round % 4 == 0) {
            ASSERT_TRUE(observer.waitFor(observer.calls().size() + 1)) << round;
        }
        if (round % 2)
            t->closeInput();
        t->Release();
    }
    EXPECT_FALSE(observer.calls().empty());
    vx5test::stop(seq);
}

TEST(Jack, APeerThatGoesAwayStopsDeliveryAndLaterCallsAnswerAsForAGonePort)
{
    Loop loop; // the fence's path, once the peers are gone
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5gone", "480", "0", "60", "100"});
    // The destination is a client of the test's own, which goes when it is
    // closed: under PipeWire's JACK a jack_midi_dump now and then fails to
    // activate.
    auto dump = std::make_unique<vx5test::JackLoopback>("vx5dump");
    ASSERT_TRUE(dump->ok());
    ASSERT_NE(vx5test::waitForPort("vx5gone:out", false), 0);
    ASSERT_NE(vx5test::waitForPort("vx5dump:in", true), 0);
    // Numbers from an accessor: each opens the port it was listed for.
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "gone");
    const int in = vx5test::listedNumber(accessor, "vx5gone:out", false);
    const int out = vx5test::listedNumber(accessor, "vx5dump:in", true);
    ASSERT_NE(in, 0);
    ASSERT_NE(out, 0);
    TransportPtr t = newTransport(accessor);
    Recorder observer;
    t->registerMIDIobserver(&observer);
    ASSERT_NE(t->openInput(in), 0);
    ASSERT_NE(t->openOutput(out), 0);
    ASSERT_TRUE(observer.waitFor(2));
    const unsigned char note[] = {0x90, 1, 1};
    // PipeWire makes a new connection usable a moment after it was asked for.
    EXPECT_TRUE(vx5test::eventually([&] { return t->outputData(3, note); }));

    vx5test::stop(seq);
    dump.reset();
    ASSERT_TRUE(vx5test::eventually([] {
        return vx5test::portNumber("vx5gone:out", false) == 0 &&
               vx5test::portNumber("vx5dump:in", true) == 0;
    }));
    // All input goes through one receive thread in turn: once a message
    // sent after the peer went has come round the loop, what the peer sent
    // before it went has been handed over. Nothing may follow it, up to
    // closeInput(), after which nothing is delivered at all.
    const Bytes fence = {0xB0, 0x79, 0x00};
    ASSERT_TRUE(loop.sender->outputData(int(fence.size()), fence.data()));
    ASSERT_TRUE(loop.received.waitForMessage(fence));
    const std::size_t calls = observer.calls().size();
    EXPECT_FALSE(t->outputData(3, note)) << "the destination is gone";
    ASSERT_TRUE(loop.sender->outputData(int(fence.size()), fence.data()));
    ASSERT_TRUE(loop.received.waitFor(2));
    EXPECT_EQ(t->closeInput(), 0);
    EXPECT_EQ(observer.calls().size(), calls) << "no delivery from a port that is gone";
    EXPECT_EQ(t->closeOutput(), 0);
    t.reset();
    accessor->Release();
}

TEST(Jack, OurPortsAreNamedAfterTheProgramNeverListedAndGoWhenClosed)
{
    const QByteArray client = ourClient();
    EXPECT_TRUE(client.startsWith("jack_transport_test")) << client.constData();
    TransportPtr first = newTransport();
    TransportPtr second = newTransport();
    first->openInput(0); // input ports connected to nothing
    second->openInput(0);
    const int output = second->openOutput(0);
    ASSERT_NE(output, 0);
    std::optional<QByteArray> outputName;
    MIDIObjectGetStringProperty(MIDIPortRef(output), MIDIPropertyID::Name, &outputName);
    const QByteArray zelmora = client + ':' + outputName.value_or("?");
    using Names = std::vector<QByteArray>;
    EXPECT_EQ(jackPortsBeginningWith(client + ':'),
              (Names{client + ":Input port", client + ":Input port 2", zelmora}));
    // Neither sources nor destinations of ours.
    for (const QByteArray& name : jackPortsBeginningWith(client + ':')) {
        EXPECT_EQ(vx5test::portNumber(name, false), 0) << name.constData();
        EXPECT_EQ(vx5test::portNumber(name, true), 0) << name.constData();
    }
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "own");
    for (bool output : {false, true})
        for (const QString& descriptor : accessor->plugs(output))
            EXPECT_FALSE(descriptor.contains(QString::fromUtf8(client + ':')))
                << descriptor.toStdString();
    accessor->Release();

    // A port that goes leaves nothing behind for other programs to see, and
    // the other ports keep working.
    first->closeInput();
    EXPECT_EQ(jackPortsBeginningWith(client + ':'), (Names{client + ":Input port 2", zelmora}));
    first->openInput(0);
    EXPECT_EQ(jackPortsBeginningWith(client + ':'),
              (Names{client + ":Input port", client + ":Input port 2", zelmora}));
    first->closeInput();
    second->closeInput();
    second->closeOutput();
    EXPECT_EQ(jackPortsBeginningWith(client + ':'), Names{});
}

TEST(Jack, ClosingOnePortKeepsTheOtherPortsConnected)
{
    // Another transport's port comes and goes in the same JACK client, its
    // port opened after the loop's, or before them (the loop's ports then
    // come after it in the process callback's walk).
    for (bool otherFirst : {false, true}) {
        SCOPED_TRACE(otherFirst ? "the other port opened first" : "the loop's ports opened first");
        TransportPtr other;
        if (otherFirst) {
            other = newTransport();
            other->openInput(0);
        }
        Loop loop;
        const unsigned char first[] = {0x90, 1, 1};
        ASSERT_TRUE(loop.sender->outputData(3, first));
        ASSERT_TRUE(loop.received.waitFor(1));
        if (!otherFirst) {
            other = newTransport();
            other->openInput(0);
        }
        other->closeInput();
        const unsigned char second[] = {0x90, 2, 2};
        ASSERT_TRUE(loop.sender->outputData(3, second));
        ASSERT_TRUE(loop.received.waitFor(2));
        EXPECT_EQ(loop.received.bytes(), (std::vector<Bytes>{{0x90, 1, 1}, {0x90, 2, 2}}));
    }
}

// Allocations made inside the process callbacks, counted on the JACK
// process thread between the callback's start and end.
std::atomic<unsigned long> g_allocations{0};
std::atomic<unsigned long> g_cycles{0};
thread_local unsigned long t_atStart = 0;
void countAllocations(bool begin)
{
    const unsigned long now = vx5test::allocationsOnThisThread();
    if (begin) {
        t_atStart = now;
        return;
    }
    g_allocations.fetch_add(now - t_atStart);
    g_cycles.fetch_add(1);
}

TEST(Jack, TheProcessCallbackAllocatesNothing)
{
    if (!vx5test::allocationCountingAvailable())
        GTEST_SKIP() << "allocations cannot be counted under a sanitizer";
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5alloc", "64", "0", "60", "32"});
    const int port = vx5test::waitForPort("vx5alloc:out", false);
    ASSERT_NE(port, 0);
    Loop loop;
    TransportPtr listener = newTransport();
    Recorder heard;
    listener->registerMIDIobserver(&heard);
    ASSERT_NE(listener->openInput(port), 0);

    detail::JackBackend::setCycleHook(countAllocations);
    const Bytes message = sysex(1024);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(loop.sender->outputData(int(message.size()), message.data()));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(loop.received.waitFor(200));
    detail::JackBackend::setCycleHook(nullptr);
    EXPECT_GT(g_cycles.load(), 20u);
    EXPECT_EQ(g_allocations.load(), 0u) << g_cycles.load();
    EXPECT_FALSE(heard.calls().empty());
    vx5test::stop(seq);
}

} // namespace
