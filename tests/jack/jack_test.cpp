// The transport on a real JACK server, with JACK's example clients as peers.
#include "../midi/recorder.h"
#include "alloc_hook.h"
#include "jack_fixture.h"
#include "jack_loopback.h"

#include <jack/jack_backend.h>
#include <vx5/transport.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

using namespace vx5::midi;
using vx5test::Bytes;
using vx5test::Recorder;

namespace {

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment);

// A transport that is released when the test ends.
struct Released {
    void operator()(TMIDITransport_vx5* t) const { t->Release(); }
};
using TransportPtr = std::unique_ptr<TMIDITransport_vx5, Released>;
TransportPtr newTransport()
{
    return TransportPtr(MIDITransportInstance(nullptr));
}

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

// One transport's output aimed at another transport's input, through a
// client of another program's (our own ports are never listed).
struct Loop {
    Loop()
    {
        EXPECT_TRUE(loopback.ok());
        receiver->registerMIDIobserver(&received);
        EXPECT_NE(receiver->openInput(vx5test::waitForPort(loopback.output(), false)), 0);
        EXPECT_NE(sender->openOutput(vx5test::waitForPort(loopback.input(), true)), 0);
    }
    vx5test::JackLoopback loopback;
    Recorder received;
    TransportPtr receiver = newTransport();
    TransportPtr sender = newTransport();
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
    const int port = vx5test::waitForPort("vx5seq:out", false);
    ASSERT_NE(port, 0);
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "jack");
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
    QTemporaryDir dir;
    const QString log = dir.filePath("dump.txt");
    const pid_t dump = vx5test::spawn({"stdbuf", "-oL", "jack_midi_dump"}, log.toStdString());
    const int port = vx5test::waitForPort("midi-monitor:input", true);
    ASSERT_NE(port, 0);

    TransportPtr t = newTransport();
    ASSERT_NE(t->openOutput(port), 0);
    const std::vector<Bytes> messages = {{0x90, 0x3C, 0x7F},
                                         {0xB0, 0x07, 0x64},
                                         {0xC3, 0x05},
                                         {0xE0, 0x00, 0x40},
                                         {0xF0, 0x7D, 0x01, 0x02, 0x03, 0xF7}};
    for (const Bytes& m : messages)
        ASSERT_TRUE(t->outputData(int(m.size()), m.data()));

    // Each line: "<frame>: <hex bytes> <description>".
    std::vector<Bytes> seen;
    ASSERT_TRUE(vx5test::eventually([&] {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        seen.clear();
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon < 0)
                continue;
            Bytes bytes;
            for (const QByteArray& word : line.mid(colon + 1).simplified().split(' ')) {
                bool ok = false;
                const uint value = word.toUInt(&ok, 16);
                if (!ok || word.size() != 2)
                    break;
                bytes.push_back(static_cast<unsigned char>(value));
            }
            seen.push_back(bytes);
        }
        return seen.size() >= messages.size();
    }));
    EXPECT_EQ(seen, messages);
    vx5test::stop(dump, SIGINT);
}

TEST(Jack, A4KiBSysExFromOneTransportReachesAnotherWhole)
{
    Loop loop;
    const Bytes message = sysex(4096);
    ASSERT_TRUE(loop.sender->outputData(2048, message.data()));
    ASSERT_TRUE(loop.sender->outputData(2048, message.data() + 2048));
    ASSERT_TRUE(loop.received.waitFor(1));
    EXPECT_EQ(loop.received.bytes(), std::vector<Bytes>{message});
}

TEST(Jack, AThousandMessagesSentInABurstAllArriveInOrder)
{
    Loop loop;
    std::vector<Bytes> sent;
    for (int i = 0; i < 1000; ++i) {
        sent.push_back({static_cast<unsigned char>(0x90 | (i % 16)),
                        static_cast<unsigned char>(i % 128), static_cast<unsigned char>(i / 8)});
        ASSERT_TRUE(loop.sender->outputData(3, sent.back().data())) << i;
    }
    ASSERT_TRUE(loop.received.waitFor(1000));
    EXPECT_EQ(loop.received.bytes(), sent);
    EXPECT_EQ(droppedInputEvents(), 0u);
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
    // Far more than the input ring holds while the receive thread waits.
    constexpr int kSent = 40000;
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    for (int i = 0; i < kSent; ++i) {
        ASSERT_TRUE(vx5test::eventually([&] { return loop.sender->outputData(3, note); }));
    }
    ASSERT_TRUE(vx5test::eventually([&] { return droppedInputEvents() > droppedBefore; }));
    // Every event either arrives or is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stalling.release();
    const auto dropped = static_cast<std::size_t>(droppedInputEvents() - droppedBefore);
    ASSERT_TRUE(loop.received.waitFor(kSent - dropped));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(loop.received.calls().size() + dropped, std::size_t(kSent));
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
        if (round % 4 == 0)
            observer.waitFor(observer.calls().size() + 1);
        if (round % 2)
            t->closeInput();
        t->Release();
    }
    EXPECT_FALSE(observer.calls().empty());
    vx5test::stop(seq);
}

TEST(Jack, APeerThatGoesAwayStopsDeliveryAndLaterCallsAnswerAsForAGonePort)
{
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5gone", "480", "0", "60", "100"});
    QTemporaryDir dir;
    const pid_t dump =
        vx5test::spawn({"jack_midi_dump", "vx5dump"}, dir.filePath("d").toStdString());
    const int in = vx5test::waitForPort("vx5gone:out", false);
    ASSERT_NE(in, 0);
    TransportPtr t = newTransport();
    Recorder observer;
    t->registerMIDIobserver(&observer);
    ASSERT_NE(t->openInput(in), 0);
    // Our input port is a destination too, listed in JACK's order, which
    // may put it before the dump's: the number is looked up after it exists.
    const int out = vx5test::waitForPort("vx5dump:input", true);
    ASSERT_NE(out, 0);
    ASSERT_NE(t->openOutput(out), 0);
    ASSERT_TRUE(observer.waitFor(2));
    const unsigned char note[] = {0x90, 1, 1};
    EXPECT_TRUE(t->outputData(3, note));

    vx5test::stop(seq);
    vx5test::stop(dump, SIGINT);
    ASSERT_TRUE(vx5test::eventually([] {
        return vx5test::portNumber("vx5gone:out", false) == 0 &&
               vx5test::portNumber("vx5dump:input", true) == 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t calls = observer.calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(observer.calls().size(), calls) << "no delivery from a port that is gone";
    EXPECT_FALSE(t->outputData(3, note)) << "the destination is gone";
    EXPECT_EQ(t->closeInput(), 0);
    EXPECT_EQ(t->closeOutput(), 0);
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
    Loop loop;
    const unsigned char first[] = {0x90, 1, 1};
    ASSERT_TRUE(loop.sender->outputData(3, first));
    ASSERT_TRUE(loop.received.waitFor(1));
    // Another transport's port comes and goes in the same JACK client.
    TransportPtr other = newTransport();
    other->openInput(0);
    other->closeInput();
    const unsigned char second[] = {0x90, 2, 2};
    ASSERT_TRUE(loop.sender->outputData(3, second));
    ASSERT_TRUE(loop.received.waitFor(2));
    EXPECT_EQ(loop.received.bytes(), (std::vector<Bytes>{{0x90, 1, 1}, {0x90, 2, 2}}));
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
