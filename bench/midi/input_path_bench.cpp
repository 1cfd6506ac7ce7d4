// The whole input path on the in-process service: from injecting bytes into
// a source to the observer's call, through the service's receive thread (and
// for system-exclusive data the transport's push thread).
#include "latency.h"
#include "stamp_observer.h"

#include <vx5/midi.h>
#include <vx5/transport.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace vx5::midi;

using vx5bench::StampObserver;

// A source with a transport listening to it.
struct Rig {
    Rig()
    {
        if (!selectBackend(Backend::InProcess))
            std::abort();
        source = createSource(QByteArray("bench"));
        transport = new TMacMIDI_vx5(nullptr);
        transport->registerMIDIobserver(&observer);
        transport->openInput(1);
    }
    ~Rig()
    {
        transport->Release();
        disposeEndpoint(source);
    }
    MIDIEndpointRef source;
    TMacMIDI_vx5* transport;
    StampObserver observer;
};

void BM_InProcess_NoteToObserver(benchmark::State& state)
{
    Rig rig;
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        sendFromSource(rig.source, note, sizeof note);
        latencies.add(rig.observer.wait() - sent);
    }
    latencies.report(state);
    state.SetLabel("floor=BM_Floor_ConditionVariableHandOff");
}
BENCHMARK(BM_InProcess_NoteToObserver)->Iterations(20000)->UseRealTime();

// A 4 KiB message injected as sixteen 256-byte packets, one after the other;
// timed from the first packet to the observer's call with the whole message.
void BM_InProcess_Sysex4KiBIn256BytePackets(benchmark::State& state)
{
    Rig rig;
    const std::vector<unsigned char> message = vx5bench::sysexOf(4096);
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        for (std::size_t off = 0; off < message.size(); off += 256)
            sendFromSource(rig.source, message.data() + off, 256);
        latencies.add(rig.observer.wait() - sent);
    }
    latencies.report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_InProcess_Sysex4KiBIn256BytePackets)->Iterations(5000)->UseRealTime();

} // namespace
