// TMacMIDI_vx5 on the in-process service: input from a source, output to a
// destination, and what opening, closing and destroying leave behind.
#include "midi_test_support.h"
#include "port_notices.h"

#include <mac_midi_p.h>

#include <atomic>

using namespace vx5::midi;
using vx5test::Bytes;
using vx5test::Recorder;

namespace {

// A transport whose service handles a test may look at.
class Transport : public TMacMIDI_vx5 {
public:
    using TMacMIDI_vx5::TMacMIDI_vx5;
    // Returns a copy, so a test can keep the refs and ask the service about them after the
    // transport is deleted.
    TMacMIDIHandles handles() const { return *m_handles; }
};

// A transport with a recorder registered as its observer.
struct Listening {
    Listening() { transport.registerMIDIobserver(&observer); }
    // Members are destroyed in reverse order of declaration. Declared the other way round, the
    // recorder would go first and leave the transport with a dangling observer pointer.
    Recorder observer; // outlives the transport
    Transport transport{nullptr};
};

// Asks for the object's name and takes any status but kStatusOK to mean that the service no longer
// knows the ref. This works alike for clients and ports.
bool exists(MIDIObjectRef object)
{
    std::optional<QByteArray> name;
    return MIDIObjectGetStringProperty(object, MIDIPropertyID::Name, &name) == kStatusOK;
}

// Builds one packet list with a packet for each element of `packets`; an empty element becomes a
// packet of length zero. All packets of a list share the 4096-byte buffer, headers included.
QByteArray listOf(const std::vector<Bytes>& packets)
{
    QByteArray list(4096, '\0');
    PacketListWriter writer(list.data(), static_cast<std::size_t>(list.size()));
    for (const Bytes& p : packets)
        writer.add(AudioGetCurrentHostTime(), p.data(), p.size());
    // Cuts the buffer down to what the writer filled, because inject() passes the array's size on
    // as the size of the list.
    list.resize(static_cast<qsizetype>(writer.size()));
    return list;
}

class MacTransport : public vx5test::MidiFixture {
protected:
    // Sends all packets as a single list, so a test chooses packet borders within a call and list
    // borders between calls. A failed ASSERT here returns from inject() alone; the calling test
    // runs on.
    void inject(MIDIEndpointRef src, const std::vector<Bytes>& packets)
    {
        const QByteArray list = listOf(packets);
        ASSERT_EQ(sendPacketListFromSource(src, list.constData(), std::size_t(list.size())),
                  kStatusOK);
    }
    // Proves that everything injected into `src` before has been delivered:
    // a port of the service's own, connected now, sees a timing-clock byte
    // that comes after it (and that a transport with nothing pending drops).
    void drain(MIDIEndpointRef src)
    {
        Recorder witness;
        MIDIClientRef client = 0;
        MIDIPortRef port = 0;
        ASSERT_EQ(MIDIClientCreate("drain", &client), kStatusOK);
        ASSERT_EQ(
            MIDIInputPortCreate(
                client, "drain",
                [](const MIDIPacketList*, void*, void* r) { static_cast<Recorder*>(r)->add({}); },
                nullptr, &port),
            kStatusOK);
        // Connecting only now keeps earlier traffic away from the witness, so the one call awaited
        // below can only come from something sent after this point.
        ASSERT_EQ(MIDIPortConnectSource(port, src, &witness), kStatusOK);
        inject(src, {{0xF8}});
        EXPECT_TRUE(witness.waitFor(1));
        // The port's callback writes to `witness`, a local, so the client and its port have to go
        // before this scope ends.
        MIDIClientDispose(client);
    }
};

TEST_F(MacTransport, OpenInputDeliversChannelDataDirectAndReassemblesSysExFromPackets)
{
    const auto src = source(QByteArray("Keyboard"));
    Listening in;
    ASSERT_EQ(in.transport.openInput(1), int(src));
    Recorder& observer = in.observer;

    inject(src, {{0x90, 0x3C, 0x7F}});
    // The SysEx is cut as F0 7E 01 | 02 03 | 04 F7: two packets in this list and the third at the
    // head of the next, where a control change follows it. Reassembly must therefore carry over
    // packets and lists alike.
    inject(src, {{0xF0, 0x7E, 0x01}, {0x02, 0x03}}); // one message in three packets
    inject(src, {{0x04, 0xF7}, {0xB0, 0x07, 0x64}});
    ASSERT_TRUE(observer.waitFor(3));

    const auto calls = observer.calls();
    ASSERT_EQ(calls.size(), 3u);
    std::vector<Bytes> direct, queued;
    // The note on was sent before any SysEx byte, so the first call marks the thread that delivers
    // channel data. The calls are then split by thread, since the order between the two threads is
    // not fixed: B0 07 64 may be heard before or after the SysEx.
    const auto receiveThread = calls.front().thread;
    for (const auto& c : calls)
        (c.thread == receiveThread ? direct : queued).push_back(c.bytes);
    EXPECT_EQ(direct, (std::vector<Bytes>{{0x90, 0x3C, 0x7F}, {0xB0, 0x07, 0x64}}));
    EXPECT_EQ(queued, (std::vector<Bytes>{{0xF0, 0x7E, 0x01, 0x02, 0x03, 0x04, 0xF7}}));
    EXPECT_NE(receiveThread, std::this_thread::get_id());
}

TEST_F(MacTransport, AThousandNotesArriveInOrder)
{
    const auto src = source(QByteArray("Seq"));
    Listening in;
    ASSERT_EQ(in.transport.openInput(1), int(src));
    Recorder& observer = in.observer;
    std::vector<Bytes> sent;
    for (int i = 0; i < 1000; ++i) {
        // Each pair of data bytes is unique, so a lost, repeated or swapped note shows up in the
        // comparison. For example, i = 130 gives note 2, velocity 16, and the last, i = 999, gives
        // 103 and 124, still within 0..127.
        sent.push_back(
            {0x90, static_cast<unsigned char>(i % 128), static_cast<unsigned char>(i / 8)});
        ASSERT_EQ(sendFromSource(src, sent.back().data(), 3), kStatusOK);
    }
    ASSERT_TRUE(observer.waitFor(1000));
    EXPECT_EQ(observer.bytes(), sent);
}

TEST_F(MacTransport, APacketOfLengthZeroIsSkipped)
{
    const auto src = source(QByteArray("Seq"));
    Listening in;
    ASSERT_EQ(in.transport.openInput(1), int(src));
    Recorder& observer = in.observer;
    inject(src, {{0x90, 0x40, 0x10}, {}, {0x80, 0x40, 0x00}});
    ASSERT_TRUE(observer.waitFor(2));
    // Two calls are already in; draining gives a wrongly delivered third one, for the empty
    // packet, time to show up before the comparison.
    drain(src);
    EXPECT_EQ(observer.bytes(), (std::vector<Bytes>{{0x90, 0x40, 0x10}, {0x80, 0x40, 0x00}}));
}

TEST_F(MacTransport, PortNumbersThatNameNoSourceConnectNothing)
{
    const auto src = source(QByteArray("Only"));
    // With one source in the service, 0 and -1 lie below the valid numbers and 2 lies just past
    // them.
    for (int port : {0, -1, 2}) {
        Listening in;
        Transport& t = in.transport;
        EXPECT_EQ(t.openInput(port), 0) << port;
        EXPECT_NE(t.handles().inputPort, 0u) << "the port stays open, with nothing connected";
        EXPECT_EQ(t.openInput(1), 0) << "an open input is not re-aimed";
        inject(src, {{0x90, 1, 1}});
        // An empty recorder proves something only once the note has passed through the service,
        // hence the drain before the check.
        drain(src);
        EXPECT_TRUE(in.observer.calls().empty()) << port;

        EXPECT_EQ(t.closeInput(), 0);
        EXPECT_EQ(t.openInput(1), int(src)) << "closing lets it open another source";
    }
}

TEST_F(MacTransport, AnOpenInputKeepsItsSource)
{
    const auto first = source(QByteArray("A"));
    source(QByteArray("B"));
    Transport t(nullptr);
    ASSERT_EQ(t.openInput(1), int(first));
    // The return value names the source that is connected, not the one asked for, so asking for 2
    // still gives the first source.
    EXPECT_EQ(t.openInput(2), int(first));
    EXPECT_EQ(t.closeInput(), 0);
    EXPECT_EQ(t.closeInput(), 0) << "nothing to close";
    EXPECT_EQ(t.handles().inputPort, 0u);
}

TEST_F(MacTransport, OutputDataSendsOnePacketOfAtMost4082Bytes)
{
    Recorder received;
    destination(QByteArray("Synth"), &received);
    Transport t(nullptr);
    // One byte more than the largest packet, so the same buffer serves the refused length 4083 and
    // the accepted 4082.
    const std::vector<unsigned char> data(4083, 0x55);

    EXPECT_FALSE(t.outputData(3, data.data())) << "before openOutput";
    EXPECT_TRUE(t.outputData(0, data.data())) << "nothing to send";
    ASSERT_NE(t.openOutput(1), 0);
    EXPECT_TRUE(t.outputData(0, data.data()));
    // A negative length counts as nothing to send, like zero: it succeeds and reaches no
    // destination.
    EXPECT_TRUE(t.outputData(-5, data.data()));
    EXPECT_FALSE(t.outputData(4083, data.data()));
    EXPECT_TRUE(received.calls().empty());
    EXPECT_TRUE(t.outputData(4082, data.data()));
    EXPECT_EQ(received.bytes(), std::vector<Bytes>{Bytes(data.begin(), data.begin() + 4082)});
}

TEST_F(MacTransport, OpenOutputLooksUpADestinationOnlyWhileItHasNone)
{
    Recorder one, two;
    destination(QByteArray("One"), &one);
    destination(QByteArray("Two"), &two);
    Transport t(nullptr);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};

    // Unlike openInput(), which returns the source, openOutput() returns its port. A nonzero
    // result therefore does not mean that a destination was found, as the failing outputData()
    // below shows.
    const int port = t.openOutput(5);
    ASSERT_NE(port, 0) << "a port, even with no destination 5";
    EXPECT_FALSE(t.outputData(3, note));
    EXPECT_EQ(t.openOutput(1), port) << "the same port, now aimed at destination 1";
    EXPECT_EQ(t.openOutput(2), port);
    EXPECT_TRUE(t.outputData(3, note));
    EXPECT_EQ(one.calls().size(), 1u) << "destination 1 is kept";
    EXPECT_TRUE(two.calls().empty());

    EXPECT_EQ(t.closeOutput(), 0);
    EXPECT_FALSE(exists(MIDIPortRef(port)));
    EXPECT_FALSE(t.outputData(3, note));
    EXPECT_EQ(t.closeOutput(), 0);
}

TEST_F(MacTransport, DestroyingATransportWithBothOpenDisposesItsPortsAndClient)
{
    const auto src = source(QByteArray("In"));
    Recorder received;
    destination(QByteArray("Out"), &received);
    Recorder observer;
    TMacMIDIHandles held;
    {
        auto* t = new Transport(nullptr);
        t->registerMIDIobserver(&observer);
        ASSERT_EQ(t->openInput(1), int(src));
        ASSERT_NE(t->openOutput(1), 0);
        // Copied while the transport lives, because Release() returning 0 means that the last
        // reference, and `t` with it, is gone.
        held = t->handles();
        for (MIDIObjectRef o : {held.client, held.inputPort, held.outputPort})
            EXPECT_TRUE(exists(o));
        EXPECT_EQ(t->Release(), 0);
    }
    for (MIDIObjectRef o : {held.client, held.inputPort, held.outputPort})
        EXPECT_FALSE(exists(o));
    // A channel message and a complete SysEx, so that both ways of delivery would be caught if
    // either still reached the observer.
    inject(src, {{0x90, 1, 1}, {0xF0, 1, 0xF7}});
    drain(src);
    EXPECT_TRUE(observer.calls().empty());
}

TEST_F(MacTransport, CountsComeFromTheAccessor)
{
    source(QByteArray("A"));
    source(QByteArray("B"));
    destination(QByteArray("C"));
    IMIDIPortAccessor_vx5* a = accessor();
    TMIDITransport_vx5* t = MIDITransportInstance(a);
    EXPECT_EQ(t->numberOfInputs(), 2);
    EXPECT_EQ(t->numberOfOutputs(), 1);
    EXPECT_EQ(t->Release(), 0);
    a->Release();

    // Without an accessor both counts are 0, although the service still holds two sources and a
    // destination.
    Transport bare(nullptr);
    EXPECT_EQ(bare.numberOfInputs(), 0);
    EXPECT_EQ(bare.numberOfOutputs(), 0);
}

TEST_F(MacTransport, ClosingAndReleasingWhileASourceStreamsIsSafe)
{
    const auto src = source(QByteArray("Stream"));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const unsigned char burst[] = {0x90, 0x3C, 0x7F, 0xF0, 0x01, 0x02, 0xF7, 0x80, 0x3C, 0x00};
        while (!stop) {
            sendFromSource(src, burst, sizeof burst);
            // Sends F0 01, a SysEx without its end, so a transport may be closed or released with
            // a half-assembled message in hand.
            sendFromSource(src, burst + 3, 2); // a message left pending
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
    });
    // One recorder serves all rounds and outlives every transport that points to it.
    Recorder observer;
    // The two conditions combine over the rounds: round 0 waits and releases while open, 1 closes
    // at once, 2 releases at once, 3 waits and then closes.
    for (int round = 0; round < 200; ++round) {
        auto* t = new Transport(nullptr);
        t->registerMIDIobserver(&observer);
        ASSERT_EQ(t->openInput(1), int(src));
        if (round % 3 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (round % 2)
            t->closeInput();
        t->Release();
    }
    stop = true;
    feeder.join();
    // Without this, the test would also pass if no message had ever reached a transport.
    EXPECT_FALSE(observer.calls().empty());
}

} // namespace

namespace {

TEST_F(MacTransport, ANumberOpensThePortTheAccessorListedUnderItOrNothing)
{
    const auto first = source(QByteArray("First"));
    const auto second = source(QByteArray("Second"));
    const auto out = destination(QByteArray("Out"));
    // The accessor's numbering is fixed here: 1 is First and 2 is Second, whatever the service's
    // own order becomes below.
    IMIDIPortAccessor_vx5* a = accessor();
    // The service's list changes after the accessor was made: the first
    // source goes, so the second stands at position 1 now.
    forget(first);
    forget(out);
    const auto other = destination(QByteArray("Other"));
    {
        Recorder heard;
        Transport t(a);
        t.registerMIDIobserver(&heard);
        EXPECT_EQ(t.openInput(1), 0) << "the port listed as 1 has gone";
        EXPECT_EQ(t.handles().source, 0u);
        // Even an input that found no source counts as open and would ignore the next number, so
        // it has to be closed first.
        t.closeInput();
        EXPECT_EQ(t.openInput(2), int(second));
        inject(second, {{0x90, 2, 2}});
        ASSERT_TRUE(heard.waitFor(1));
        EXPECT_NE(t.openOutput(1), 0);
        EXPECT_EQ(t.handles().destination, 0u) << "not the destination now at position 1";
        EXPECT_NE(t.handles().destination, other);
    }
    a->Release();
}

TEST_F(MacTransport, NullArgumentsAreRefusedWithoutACrash)
{
    const auto src = source(QByteArray("Keys"));
    destination(QByteArray("Synth"));
    IMIDIPortAccessor_vx5* a = accessor();
    {
        Recorder heard;
        Transport t(a);
        t.registerMIDIobserver(nullptr);
        t.registerMIDIobserver(&heard);
        ASSERT_NE(t.openInput(1), 0);
        ASSERT_NE(t.openOutput(1), 0);
        // Sends one message for each way of delivery, so both run over the observers after the
        // attempt to register null.
        inject(src, {{0x90, 1, 1}, {0xF0, 1, 0xF7}});
        ASSERT_TRUE(heard.waitFor(2)) << "a null observer was not registered";
        EXPECT_EQ(t.read(3, nullptr, true, false), 0);
        EXPECT_FALSE(t.outputData(3, nullptr));
        EXPECT_TRUE(t.outputData(0, nullptr)) << "nothing to send";
        TMIDITransport_vx5::MIDIPorts(a, false, nullptr);
    }
    a->Release();
}

} // namespace

namespace {

TEST_F(MacTransport, CreatingAndDisposingEndpointsIsToldOncePerBurst)
{
    vx5test::PortNotices notices(std::chrono::milliseconds(300));
    MIDIEndpointRef made[3] = {};
    Transport own(nullptr);
    struct Case {
        const char* what;
        std::function<void()> change;
        int calls;
    };
    // The cases build on each other: the third disposes what the first two made. `calls` is the
    // number of notices a change may cause, so two or three endpoints changed together count as 1.
    const Case cases[] = {
        {"a source is made", [&] { made[0] = source(QByteArray("A")); }, 1},
        {"a source and a destination at once",
         [&] {
             made[1] = source(QByteArray("B"));
             made[2] = destination(QByteArray("C"));
         },
         1},
        {"all three go",
         [&] {
             for (MIDIEndpointRef e : made)
                 forget(e);
         },
         1},
        {"our own ports come and go",
         [&] {
             // Number 0 names no endpoint, so this creates and disposes ports without connecting
             // them. Ports are not endpoints, and no notice is due.
             own.openInput(0);
             own.openOutput(0);
             own.closeInput();
             own.closeOutput();
         },
         0},
        {"nothing is disposed", [] { disposeEndpoint(987654321); }, 0},
    };
    for (const Case& c : cases) {
        // The notices so far are the baseline, so each case is charged with its own alone.
        const int before = notices.settled();
        c.change();
        EXPECT_EQ(notices.settled() - before, c.calls) << c.what;
    }
    std::lock_guard lock(notices.mutex);
    EXPECT_FALSE(notices.threads.contains(std::this_thread::get_id()))
        << "told on the thread that made the change";
}

TEST_F(MacTransport, ACallbackRemovedOrReplacedFromWithinItselfIsNotCalledAgain)
{
    std::atomic<int> first{0}, second{0};
    setPortsChangedCallback([&] {
        ++first;
        setPortsChangedCallback([&] { ++second; });
    });
    source(QByteArray("A"));
    // Waiting here keeps A and B in separate bursts. Made back to back, they could be told in one
    // call, and the second callback would miss its turn.
    ASSERT_TRUE(vx5test::eventually([&] { return first == 1; }));
    source(QByteArray("B"));
    ASSERT_TRUE(vx5test::eventually([&] { return second == 1; }));
    setPortsChangedCallback({});
    source(QByteArray("C"));
    // The fence: a callback set after the removal is told of a later change.
    std::atomic<int> third{0};
    setPortsChangedCallback([&] { ++third; });
    source(QByteArray("D"));
    // At least one, not exactly one: the notice for C may still be under way when this callback is
    // set, and would then count here too.
    ASSERT_TRUE(vx5test::eventually([&] { return third >= 1; }));
    // The callback refers to locals of this test, so it is removed before they go out of scope.
    setPortsChangedCallback({});
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
}

} // namespace
