// The input path on a JACK server: from a peer's event to the observer's
// call. The peer is a second transport in this process on the same server
// (jackd, dummy driver, 64-frame period at 48 kHz, started here), so both
// ends read one clock; the path crosses the server's graph, the receive
// thread and, for SysEx, the push thread.
#include "jack_ports.h"
#include "latency.h"
#include "stamp_observer.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace vx5::midi;

constexpr int kPeriodFrames = 64;

// The full JACK name of the source that our output port `port` is.
QByteArray sourceNameOf(int port)
{
    std::optional<QByteArray> shortName;
    MIDIObjectGetStringProperty(MIDIPortRef(port), MIDIPropertyID::Name, &shortName);
    for (ItemCount i = 0; i < MIDIGetNumberOfSources(); ++i) {
        std::optional<QByteArray> name;
        MIDIObjectGetStringProperty(MIDIGetSource(i), MIDIPropertyID::Name, &name);
        if (shortName && name && name->endsWith(":" + *shortName))
            return *name;
    }
    return {};
}

// A server, a sending transport and a receiving one aimed at each other.
struct Rig {
    Rig()
    {
        if (!server.start(kPeriodFrames) || !selectBackend(Backend::Jack))
            std::abort();
        sender = MIDITransportInstance(nullptr);
        receiver = MIDITransportInstance(nullptr);
        receiver->registerMIDIobserver(&observer);
        const QByteArray out = sourceNameOf(sender->openOutput(0));
        receiver->openInput(vx5test::portNumber(out, false));
        jack_client_t* look = jack_client_open("vx5bench look", JackNoStartServer, nullptr);
        const char** ports = jack_port_get_all_connections(look, jack_port_by_name(look, out));
        const QByteArray in = ports ? QByteArray(ports[0]) : QByteArray();
        jack_free(ports);
        jack_client_close(look);
        if (sender->openOutput(vx5test::portNumber(in, true)) == 0)
            std::abort();
    }
    static Rig& get()
    {
        static Rig rig;
        return rig;
    }
    vx5test::JackServer server;
    TMIDITransport_vx5* sender = nullptr;
    TMIDITransport_vx5* receiver = nullptr;
    vx5bench::StampObserver observer;
};

void BM_Jack_NoteToObserver(benchmark::State& state)
{
    Rig& rig = Rig::get();
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        rig.sender->outputData(sizeof note, note);
        latencies.add(rig.observer.wait() - sent);
    }
    latencies.report(state);
    state.counters["period_us"] = kPeriodFrames * 1e6 / 48000;
}
BENCHMARK(BM_Jack_NoteToObserver)->Iterations(2000)->UseRealTime();

// A 4 KiB message sent as sixteen 256-byte events; timed from the first
// to the observer's call with the whole message.
void BM_Jack_Sysex4KiBIn256ByteEvents(benchmark::State& state)
{
    Rig& rig = Rig::get();
    const std::vector<unsigned char> message = vx5bench::sysexOf(4096);
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        for (std::size_t off = 0; off < message.size(); off += 256)
            rig.sender->outputData(256, message.data() + off);
        latencies.add(rig.observer.wait() - sent);
    }
    latencies.report(state);
    state.counters["period_us"] = kPeriodFrames * 1e6 / 48000;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_Jack_Sysex4KiBIn256ByteEvents)->Iterations(1000)->UseRealTime();

} // namespace
