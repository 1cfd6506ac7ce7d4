// A JACK server that goes away under open ports and comes back: delivery
// stops, nothing crashes, later calls answer as for ports that are gone, the
// service sleeps meanwhile, and once the server is back a new accessor and
// transport get working MIDI in the same process. A process of its own,
// since it stops the server that its MIDI service is bound to.
#include "../midi/recorder.h"
#include "jack_fixture.h"
#include "thread_status.h"

#include <jack/jack_backend.h>
#include <vx5/transport.h>

using namespace vx5::midi;

namespace {

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment);

vx5test::JackServer& server()
{
    return static_cast<vx5test::JackEnvironment*>(g_environment)->server;
}

// Context switches of the MIDI service's threads (named "vx5-midi-..."), as
// the kernel counts them: how often they have woken up, whatever woke them.
long long wakeupsOfServiceThreads(int* threads = nullptr)
{
    long long total = 0;
    const auto service = vx5test::threadStatus("vx5-midi-");
    for (const auto& lines : service)
        for (const auto& [field, value] : lines)
            if (field.endsWith("ctxt_switches")) // voluntary and not
                total += value.toLongLong();
    if (threads)
        *threads = int(service.size());
    return total;
}

TEST(JackServerGone, OpenPortsSurviveTheServerAndANewTransportWorksOnceItIsBack)
{
    std::atomic<int> notices{0};
    setPortsChangedCallback([&] { ++notices; });
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5seq", "480", "0", "60", "100"});
    const pid_t dump = vx5test::spawn({"jack_midi_dump", "vx5dump"});
    const int in = vx5test::waitForPort("vx5seq:out", false);
    const int out = vx5test::waitForPort("vx5dump:input", true);
    ASSERT_NE(in, 0);
    ASSERT_NE(out, 0);

    vx5test::Recorder observer;
    TMIDITransport_vx5* t = MIDITransportInstance(nullptr);
    t->registerMIDIobserver(&observer);
    ASSERT_NE(t->openInput(in), 0);
    ASSERT_NE(t->openOutput(out), 0);
    ASSERT_TRUE(observer.waitFor(2));
    EXPECT_FALSE(serverGone());

    const int noticesBefore = notices.load();
    server().stop();
    ASSERT_TRUE(vx5test::eventually([] { return serverGone(); }));
    ASSERT_TRUE(vx5test::eventually([&] { return notices > noticesBefore; }))
        << "the host is told that the server went";
    EXPECT_EQ(MIDIGetNumberOfSources(), 0u);
    const std::size_t calls = observer.calls().size();

    // While the server is gone, the service's threads sleep.
    auto& jack = static_cast<detail::JackBackend&>(detail::backend());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t receiveBefore = jack.receiveWakeups();
    int threads = 0;
    const long long before = wakeupsOfServiceThreads(&threads);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long long wakeups = wakeupsOfServiceThreads() - before;
    EXPECT_EQ(threads, 3) << "the receive, watch and port-change threads";
    EXPECT_EQ(jack.receiveWakeups(), receiveBefore);
    EXPECT_EQ(wakeups, 0) << "wake-ups in one second without a server";

    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    EXPECT_FALSE(t->outputData(3, note));
    // Nothing can be sent without a server; closing is the fence after
    // which nothing more is delivered.
    t->closeInput();
    EXPECT_EQ(observer.calls().size(), calls) << "no delivery once the server went";
    EXPECT_EQ(t->openInput(1), 0);
    EXPECT_EQ(t->Release(), 0);

    TMIDITransport_vx5* later = MIDITransportInstance(nullptr);
    EXPECT_EQ(later->openOutput(1), 0) << "no client without a server";
    EXPECT_FALSE(later->outputData(3, note));
    EXPECT_EQ(later->Release(), 0);

    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "gone");
    EXPECT_EQ(accessor->numberOfPlugs(false), 0);
    accessor->Release();
    vx5test::stop(seq);
    vx5test::stop(dump);

    // The server comes back: a new accessor and transport work again.
    const int noticesGone = notices.load();
    ASSERT_TRUE(server().restart());
    const pid_t again = vx5test::spawn({"jack_midiseq", "vx5back", "480", "0", "64", "100"});
    int port = 0;
    ASSERT_TRUE(vx5test::eventually([&] {
        IMIDIPortAccessor_vx5* a = MIDIPortAccessor("vx5-tests", "back");
        port = a->numberOfPlugs(false) == 1 ? 1 : 0;
        a->Release();
        return port != 0;
    }));
    ASSERT_TRUE(vx5test::waitUntilConnectable("vx5back:out"));
    EXPECT_FALSE(serverGone());
    IMIDIPortAccessor_vx5* back = MIDIPortAccessor("vx5-tests", "back");
    TMIDITransport_vx5* revived = MIDITransportInstance(back);
    vx5test::Recorder heard;
    revived->registerMIDIobserver(&heard);
    EXPECT_EQ(revived->friendlyName(revived->getInpPortDescriptor(1)),
              QStringLiteral("vx5back:out"));
    ASSERT_NE(revived->openInput(1), 0);
    EXPECT_TRUE(heard.waitFor(2));
    EXPECT_EQ(heard.bytes().front().at(1), 64);
    EXPECT_EQ(revived->Release(), 0);
    back->Release();
    EXPECT_TRUE(vx5test::eventually([&] { return notices > noticesGone; }))
        << "the host is told that the server is back";
    setPortsChangedCallback({});
    vx5test::stop(again);
}

} // namespace
