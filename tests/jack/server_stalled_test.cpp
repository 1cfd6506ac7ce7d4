// A JACK server that is stopped (SIGSTOP) when the process first uses the
// MIDI service: the first call comes back within a few seconds, answering
// as for a server that has gone, and once the server runs again the service
// serves on it. A process of its own: the first use of the service is the
// point.
#include "../midi/recorder.h"
#include "jack_ports.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace vx5::midi;

namespace {

TEST(JackServerStalled, TheFirstCallDoesNotWaitForAStoppedServer)
{
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    vx5test::JackServer server;
    ASSERT_TRUE(server.start());
    const pid_t seq = vx5test::spawn({"jack_midiseq", "vx5stall", "480", "0", "60", "100"});
    ASSERT_TRUE(vx5test::waitUntilConnectable("vx5stall:out"));

    kill(server.pid(), SIGSTOP);
    const auto start = std::chrono::steady_clock::now();
    const ItemCount sources = MIDIGetNumberOfSources();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(sources, 0u);
    EXPECT_EQ(activeBackend(), Backend::Jack);
    EXPECT_TRUE(serverGone());
    // Later calls while it is still stopped do not wait at all.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(MIDIGetNumberOfDestinations(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));

    kill(server.pid(), SIGCONT);
    ASSERT_TRUE(vx5test::eventually([] { return MIDIGetNumberOfSources() == 1; }));
    EXPECT_FALSE(serverGone());
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "stalled");
    TMIDITransport_vx5* t = MIDITransportInstance(accessor);
    vx5test::Recorder heard;
    t->registerMIDIobserver(&heard);
    ASSERT_NE(t->openInput(1), 0);
    EXPECT_TRUE(heard.waitFor(2));
    t->Release();
    accessor->Release();
    vx5test::stop(seq);
    server.stop();
}

} // namespace
