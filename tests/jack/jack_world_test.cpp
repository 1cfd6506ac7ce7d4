// Ports of other programs that come and go, on a real JACK server: stable
// numbers and identities, opening the port that was listed, connections that
// follow their port by name, and the port-change notice.
#include "../midi/recorder.h"
#include "jack_fixture.h"
#include "jack_loopback.h"
#include "port_notices.h"

#include <jack/jack_backend.h>
#include <vx5/transport.h>

#include <QMap>

#include <atomic>
#include <memory>
#include <set>

using namespace vx5::midi;
using vx5test::Bytes;
using vx5test::Recorder;

namespace {

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment);

using vx5test::newTransport;
using vx5test::TransportPtr;

// A sequencer peer playing one note over and over, stopped when it goes.
struct Sequencer {
    Sequencer(const char* name, int note)
        : port(QByteArray(name) + ":out"),
          pid(vx5test::spawn({"jack_midiseq", name, "2400", "0", std::to_string(note), "600"}))
    {
    }
    ~Sequencer() { stop(); }
    void stop()
    {
        vx5test::stop(pid);
        pid = -1;
    }
    bool listed() const { return vx5test::waitForPort(port, false) != 0; }
    QByteArray port;
    pid_t pid;
};

// Identity by friendly name, from an accessor over the present ports.
QMap<QString, QUuid> identities(const char* product)
{
    QMap<QString, QUuid> out;
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", product);
    const QMap<QUuid, QString>& table = accessor->plugs(false);
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        out.insert(it.value(), it.key());
    accessor->Release();
    return out;
}

TEST(JackWorld, PeersStartedInOppositeOrdersGetTheSameNumbersAndIdentities)
{
    QMap<QString, QUuid> runs[2];
    for (int run = 0; run < 2; ++run) {
        // Started alpha first, then beta first.
        std::unique_ptr<Sequencer> first, second;
        first = std::make_unique<Sequencer>(run == 0 ? "vx5alpha" : "vx5beta", 60);
        ASSERT_TRUE(first->listed());
        second = std::make_unique<Sequencer>(run == 0 ? "vx5beta" : "vx5alpha", 61);
        ASSERT_TRUE(second->listed());
        runs[run] = identities("order");
    }
    ASSERT_TRUE(runs[0].contains("1;vx5alpha:out<[Inp]>"))
        << runs[0].keys().join(' ').toStdString();
    ASSERT_TRUE(runs[0].contains("2;vx5beta:out<[Inp]>"));
    EXPECT_EQ(runs[0], runs[1]);
}

TEST(JackWorld, ANumberOpensThePortThatWasListedUnderItOrNothing)
{
    Sequencer b("vx5b", 60);
    ASSERT_TRUE(b.listed());
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "named");
    const int number = accessor->numberOfPlugs(false);
    ASSERT_EQ(number, 1);
    // A port sorted before it comes: the present list has another port
    // at that position now.
    Sequencer a("vx5a", 70);
    ASSERT_TRUE(a.listed());
    ASSERT_EQ(vx5test::portNumber("vx5a:out", false), 1);
    {
        TransportPtr t(MIDITransportInstance(accessor));
        Recorder heard;
        t->registerMIDIobserver(&heard);
        ASSERT_NE(t->openInput(number), 0);
        ASSERT_TRUE(heard.waitFor(4));
        t->closeInput();
        for (const Bytes& b : heard.bytes())
            EXPECT_EQ(b.at(1), 60) << "heard the port now at that position";
    }
    // The named port has gone: nothing is opened.
    b.stop();
    ASSERT_TRUE(vx5test::eventually([] { return vx5test::portNumber("vx5b:out", false) == 0; }));
    {
        TransportPtr t(MIDITransportInstance(accessor));
        Recorder heard;
        t->registerMIDIobserver(&heard);
        EXPECT_EQ(t->openInput(number), 0);
        // The fence: another transport hears the port now listed first; all
        // input is handed over by one receive thread, so had `t` opened it,
        // it would have heard the same notes by then.
        TransportPtr other(MIDITransportInstance(nullptr));
        Recorder fence;
        other->registerMIDIobserver(&fence);
        ASSERT_NE(other->openInput(vx5test::portNumber("vx5a:out", false)), 0);
        ASSERT_TRUE(fence.waitFor(2));
        EXPECT_TRUE(heard.calls().empty());
    }
    accessor->Release();
}

TEST(JackWorld, ASourceKilledAndRestartedUnderTheSameNameIsHeardAgain)
{
    auto seq = std::make_unique<Sequencer>("vx5again", 62);
    ASSERT_TRUE(seq->listed());
    const int number = vx5test::portNumber(seq->port, false);
    TransportPtr t(MIDITransportInstance(nullptr));
    Recorder heard;
    t->registerMIDIobserver(&heard);
    ASSERT_NE(t->openInput(number), 0);
    ASSERT_TRUE(heard.waitFor(2));
    seq.reset();
    ASSERT_TRUE(
        vx5test::eventually([] { return vx5test::portNumber("vx5again:out", false) == 0; }));
    const std::size_t before = heard.calls().size();
    seq = std::make_unique<Sequencer>("vx5again", 62);
    EXPECT_TRUE(heard.waitFor(before + 2)) << "not heard after the source came back";
}

TEST(JackWorld, AnInputAndAnOutputFollowAPeerThatComesBackUnderItsName)
{
    Recorder received;
    TransportPtr receiver(MIDITransportInstance(nullptr));
    TransportPtr sender(MIDITransportInstance(nullptr));
    receiver->registerMIDIobserver(&received);
    auto loop = std::make_unique<vx5test::JackLoopback>("vx5follow");
    ASSERT_TRUE(loop->ok());
    ASSERT_NE(receiver->openInput(vx5test::waitForPort("vx5follow:out", false)), 0);
    ASSERT_NE(sender->openOutput(vx5test::waitForPort("vx5follow:in", true)), 0);
    const unsigned char note[] = {0x90, 0x40, 0x40};
    // PipeWire makes new connections usable a moment after they were asked for.
    ASSERT_TRUE(vx5test::eventually([&] {
        return sender->outputData(3, note) && received.waitFor(1, std::chrono::milliseconds(40));
    }));

    loop.reset();
    ASSERT_TRUE(vx5test::eventually([] { return vx5test::portNumber("vx5follow:in", true) == 0; }));
    const std::size_t heard = received.calls().size();
    EXPECT_FALSE(sender->outputData(3, note)) << "the destination is gone";
    loop = std::make_unique<vx5test::JackLoopback>("vx5follow");
    ASSERT_TRUE(loop->ok());
    // Both connections come back by themselves; the transports are untouched.
    ASSERT_TRUE(vx5test::waitUntilConnectable("vx5follow:in"));
    ASSERT_TRUE(vx5test::eventually([&] {
        return sender->outputData(3, note) &&
               received.waitFor(heard + 1, std::chrono::milliseconds(40));
    }));
    EXPECT_EQ(received.bytes().back(), (Bytes{0x90, 0x40, 0x40}));
}

std::atomic<std::thread::id> g_processThread{};
void noteProcessThread(bool begin)
{
    if (begin)
        g_processThread.store(std::this_thread::get_id());
}

TEST(JackWorld, EachChangeOfOtherProgramsPortsIsToldOnceAndOurOwnAreNot)
{
    // A test before this one may have left changes that are still being
    // told; each case counts from where the notices have settled.
    vx5test::PortNotices notices(std::chrono::milliseconds(400));
    struct Case {
        const char* what;
        std::function<void()> change;
        int calls;
    };
    std::unique_ptr<Sequencer> peer;
    std::unique_ptr<vx5test::JackLoopback> loop;
    // PipeWire's JACK (0.3) renames a port for its own client only: other
    // clients, the service among them, keep seeing the old name, and so
    // there is no change to tell.
    bool renameSeen = true;
    TransportPtr own(MIDITransportInstance(nullptr));
    const Case cases[] = {
        {"a peer starts", [&] { peer = std::make_unique<Sequencer>("vx5told", 60); }, 1},
        {"a peer stops", [&] { peer.reset(); }, 1},
        {"a client with two ports starts",
         [&] { loop = std::make_unique<vx5test::JackLoopback>("vx5told2"); }, 1},
        {"a port is renamed",
         [&] {
             renameSeen = false;
             jack_client_t* c = jack_client_open("vx5rename", JackNoStartServer, nullptr);
             jack_port_t* p =
                 jack_port_register(c, "before", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
             jack_activate(c);
             // Registering is one change; the rename made at once with it is
             // coalesced into it, so wait for it first.
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             jack_port_rename(c, p, "after");
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             renameSeen = vx5test::portNumber("vx5rename:after", false) != 0;
             jack_client_close(c);
         },
         3},
        {"our own input and output come and go",
         [&] {
             own->openInput(0);
             own->openOutput(0);
             own->closeInput();
             own->closeOutput();
         },
         0},
    };
    detail::JackBackend::setCycleHook(noteProcessThread);
    for (const Case& c : cases) {
        const int before = notices.settled();
        c.change();
        const int calls = std::string(c.what) == "a port is renamed" && !renameSeen ? 2 : c.calls;
        EXPECT_EQ(notices.settled() - before, calls) << c.what;
    }
    detail::JackBackend::setCycleHook(nullptr);
    std::lock_guard lock(notices.mutex);
    EXPECT_FALSE(notices.threads.contains(g_processThread.load()));
    EXPECT_FALSE(notices.threads.contains(std::this_thread::get_id()));
}

TEST(JackWorld, NoNoticeComesOnceTheCallbackIsRemoved)
{
    std::atomic<int> calls{0};
    setPortsChangedCallback([&] { ++calls; });
    {
        Sequencer peer("vx5quiet", 60);
        ASSERT_TRUE(peer.listed());
        ASSERT_TRUE(vx5test::eventually([&] { return calls > 0; }));
        setPortsChangedCallback({});
        calls = 0;
    }
    Sequencer another("vx5quiet2", 60);
    ASSERT_TRUE(another.listed());
    // The fence: notices are told one after the other, so once a callback
    // set now has been told of a later change, that of `another` has been
    // told (or folded into it) too.
    std::atomic<int> later{0};
    setPortsChangedCallback([&] { ++later; });
    Sequencer third("vx5quiet3", 60);
    ASSERT_TRUE(third.listed());
    ASSERT_TRUE(vx5test::eventually([&] { return later > 0; }));
    setPortsChangedCallback({});
    EXPECT_EQ(calls.load(), 0);
}

} // namespace
