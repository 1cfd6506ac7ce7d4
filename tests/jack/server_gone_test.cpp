// A JACK server that goes away under open ports: delivery stops, nothing
// crashes, and later calls answer as for ports that are gone. A process of
// its own, since it stops the server that its MIDI service is bound to.
#include "../midi/recorder.h"
#include "jack_fixture.h"

#include <vx5/transport.h>

using namespace vx5::midi;

namespace {

auto* const g_environment = ::testing::AddGlobalTestEnvironment(new vx5test::JackEnvironment);

TEST(JackServerGone, OpenPortsSurviveTheServerAndAnswerAsGone)
{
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

    static_cast<vx5test::JackEnvironment*>(g_environment)->server.stop();
    ASSERT_TRUE(vx5test::eventually([] { return MIDIGetNumberOfSources() == 0; }));
    const std::size_t calls = observer.calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(observer.calls().size(), calls);

    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    EXPECT_FALSE(t->outputData(3, note));
    t->closeInput();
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
}

} // namespace
