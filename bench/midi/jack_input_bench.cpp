// The input path on a JACK server: from a peer's event to the observer's
// call. The peer is a second transport in this process on the same server
// (jackd, dummy driver, 64-frame period at 48 kHz, started here), so both
// ends read one clock; the path crosses the server's graph (through the
// loopback client of the JACK tests' loop), the receive thread and, for
// SysEx, the push thread.
//
// The whole latency is mostly the wait for the server's cycle: a message
// sent just after a delivery waits about one period for the next cycle. So
// the figures reported as p50/p99/max are what this library adds beyond the
// cycle: from the end of our process callback (the cycle that took the event
// in) to the observer's call. They are exact while a delivery takes less than
// a period (the median is tens of µs against a 1333 µs period); a slower one
// would be measured from the cycle after, and come out short. The whole
// latency (latency_p50_us) and the period (period_us) stand beside them; the
// side-by-side run against RtMidi is where these paths meet a peer.
#include "jack_loop.h"
#include "latency.h"
#include "stamp_observer.h"

#include <jack/jack_backend.h>
#include <midi_service.h>
#include <vx5/transport.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace vx5::midi;

constexpr int kPeriodFrames = 64;

// When our last process callback ended, on the benchmarks' clock.
std::atomic<vx5bench::Clock::rep> g_cycleEnded{0};

void onCycle(bool begin)
{
    if (!begin)
        g_cycleEnded.store(vx5bench::now().time_since_epoch().count(), std::memory_order_release);
}

vx5bench::Clock::time_point lastCycleEnd()
{
    return vx5bench::Clock::time_point(
        vx5bench::Clock::duration(g_cycleEnded.load(std::memory_order_acquire)));
}

// A server and a loop of two transports on it.
struct Rig {
    Rig()
    {
        if (!server.start(kPeriodFrames) || !selectBackend(Backend::Jack))
            std::abort();
        detail::JackBackend::setCycleHook(onCycle);
        loop = std::make_unique<vx5test::JackLoop>();
        std::string error;
        if (!loop->open(&observer, &error)) {
            std::fprintf(stderr, "jack loop: %s\n", error.c_str());
            std::abort();
        }
    }
    static Rig& get()
    {
        static Rig rig;
        return rig;
    }
    vx5test::JackServer server;
    vx5bench::StampObserver observer;
    std::unique_ptr<vx5test::JackLoop> loop;
};

// Sends with `send`, then reports both figures.
template <typename Send> void measure(benchmark::State& state, Send send)
{
    Rig& rig = Rig::get();
    vx5bench::Latencies beyond, whole;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        if (!send(*rig.loop->sender))
            vx5bench::failRun("a send failed");
        const auto arrived = rig.observer.wait();
        whole.add(arrived - sent);
        beyond.add(arrived - lastCycleEnd());
    }
    beyond.report(state);
    state.counters["latency_p50_us"] = whole.quantile(0.5);
    state.counters["period_us"] = kPeriodFrames * 1e6 / 48000;
    state.SetLabel("absolute: beyond the cycle");
}

void BM_Jack_NoteToObserver(benchmark::State& state)
{
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    measure(state,
            [&](TMIDITransport_vx5& sender) { return sender.outputData(sizeof note, note); });
}
BENCHMARK(BM_Jack_NoteToObserver)->Iterations(2000)->UseRealTime();

// A 4 KiB message sent as sixteen 256-byte events; timed from the first
// to the observer's call with the whole message.
void BM_Jack_Sysex4KiBIn256ByteEvents(benchmark::State& state)
{
    const std::vector<unsigned char> message = vx5bench::sysexOf(4096);
    measure(state, [&](TMIDITransport_vx5& sender) {
        for (std::size_t off = 0; off < message.size(); off += 256)
            if (!sender.outputData(256, message.data() + off))
                return false;
        return true;
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_Jack_Sysex4KiBIn256ByteEvents)->Iterations(1000)->UseRealTime();

} // namespace
