// The threads that call observers follow the server's scheduling: on a
// server that runs its clients real-time, the receive thread (channel
// messages) and the push thread (SysEx) run SCHED_FIFO just below the
// server's clients; once the service serves a server that does not, they
// are back to SCHED_OTHER. A process of its own: the service's threads are
// the process's, and the first server here is a real-time one.
#include "jack_loopback.h"
#include "jack_ports.h"
#include "scheduling_observer.h"

#include <jack/thread.h>
#include <midi_service.h>
#include <vx5/transport.h>

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace std::chrono_literals;
using vx5test::Scheduling;

namespace {

bool realTimeGranted()
{
    bool granted = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }).join();
    return granted;
}

// The real-time priority of the server's clients; 0 when it runs none.
int clientPriority()
{
    jack_client_t* probe = jack_client_open("vx5sched probe", JackNoStartServer, nullptr);
    if (!probe)
        return -1;
    const int priority = jack_is_realtime(probe) ? jack_client_real_time_priority(probe) : 0;
    jack_client_close(probe);
    return priority;
}

struct Callers {
    std::optional<Scheduling> channel, sysex;
};

// Through a loop client of the test's own: one transport's output to
// another's input, which reports the scheduling of the threads calling
// its observer.
Callers callersThroughLoop()
{
    vx5test::JackLoopback loop("vx5sched");
    EXPECT_TRUE(loop.ok());
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "scheduling");
    TMIDITransport_vx5* receiver = MIDITransportInstance(accessor);
    TMIDITransport_vx5* sender = MIDITransportInstance(accessor);
    vx5test::SchedulingObserver seen;
    receiver->registerMIDIobserver(&seen);
    EXPECT_NE(receiver->openInput(vx5test::waitForPort(loop.output(), false)), 0);
    EXPECT_NE(sender->openOutput(vx5test::waitForPort(loop.input(), true)), 0);
    const unsigned char note[] = {0x90, 0x40, 0x7F};
    const unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0x02, 0xF7};
    const auto both = [&] {
        sender->outputData(3, note);
        sender->outputData(5, sysex);
        return seen.seen(false, 100ms) && seen.seen(true, 100ms);
    };
    // Once through, and again: what is checked is a later delivery.
    EXPECT_TRUE(vx5test::eventually(both));
    seen.clear();
    EXPECT_TRUE(vx5test::eventually(both));
    Callers callers{seen.seen(false, 0ms), seen.seen(true, 0ms)};
    receiver->closeInput();
    receiver->Release();
    sender->Release();
    accessor->Release();
    return callers;
}

TEST(JackScheduling, ObserversAreCalledJustBelowARealTimeServerAndAsStartedOtherwise)
{
    if (vx5test::onPipeWire())
        GTEST_SKIP() << "PipeWire grants real-time scheduling by means of its own";
    if (!realTimeGranted())
        GTEST_SKIP() << "this process may not use real-time scheduling";
    QTemporaryDir settings;
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
    vx5test::JackServer server;
    ASSERT_TRUE(server.start(256, vx5test::JackServer::kRealtime));
    const int priority = clientPriority();
    ASSERT_GT(priority, 1) << "jackd -R runs its clients real-time";

    const Scheduling raised{SCHED_FIFO, priority - 1};
    const Callers onRealTime = callersThroughLoop();
    EXPECT_EQ(onRealTime.channel, raised) << "the receive thread";
    EXPECT_EQ(onRealTime.sysex, raised) << "the push thread";

    // The same service on a server that does not run real-time.
    server.stop();
    ASSERT_TRUE(server.restart(false));
    ASSERT_EQ(clientPriority(), 0);
    // The next use of the service opens a client on it.
    ASSERT_TRUE(vx5test::eventually([] {
        vx5::midi::MIDIGetNumberOfSources();
        return !vx5::midi::serverGone();
    }));
    const Scheduling asStarted{SCHED_OTHER, 0};
    const Callers onOther = callersThroughLoop();
    EXPECT_EQ(onOther.channel, asStarted) << "the receive thread";
    EXPECT_EQ(onOther.sysex, asStarted) << "the push thread";
    server.stop();
}

} // namespace
