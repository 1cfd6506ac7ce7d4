// The transport core: channel delivery, SysEx assembly, and the hand-off to
// the push thread, each beside the floor it is measured against.
#include "alloc_hook.h"
#include "bare_transport.h"
#include "latency.h"
#include "stamp_observer.h"

#include <vx5/transport.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vx5test::BareTransport;

struct SinkObserver : TMIDIReaderRefConInterface {
    unsigned long bytes = 0;
    int read(int length, const void* data, bool, bool) override
    {
        bytes += static_cast<unsigned>(length) + *static_cast<const unsigned char*>(data);
        benchmark::DoNotOptimize(bytes);
        return length;
    }
};

// Floor of a direct delivery: one virtual call to an observer.
void BM_Floor_VirtualCall(benchmark::State& state)
{
    SinkObserver sink;
    TMIDIReaderRefConInterface* observer = &sink;
    benchmark::DoNotOptimize(observer);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    for (auto _ : state)
        observer->read(3, note, true, false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Floor_VirtualCall);

void BM_Read_NoteToOneObserver(benchmark::State& state)
{
    auto* transport = new BareTransport;
    SinkObserver sink;
    transport->registerMIDIobserver(&sink);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    transport->read(3, note, true, false);
    const unsigned long before = vx5test::allocationsOnThisThread();
    for (auto _ : state)
        transport->read(3, note, true, false);
    const unsigned long allocations = vx5test::allocationsOnThisThread() - before;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor=BM_Floor_VirtualCall");
    if (vx5test::allocationCountingAvailable())
        state.counters["allocs_per_msg"] =
            static_cast<double>(allocations) / static_cast<double>(state.iterations());
    transport->Release();
}
BENCHMARK(BM_Read_NoteToOneObserver);

constexpr std::size_t kSysexSize = 1 << 20;
constexpr std::size_t kPiece = 256;

std::vector<unsigned char> bigSysex()
{
    return vx5bench::sysexOf(kSysexSize);
}

// Floor of assembly: copying the same bytes, piece by piece, into a buffer.
void BM_Floor_Memcpy1MiBIn256BytePieces(benchmark::State& state)
{
    const auto message = bigSysex();
    std::vector<unsigned char> out(kSysexSize);
    for (auto _ : state) {
        for (std::size_t off = 0; off < kSysexSize; off += kPiece)
            std::memcpy(out.data() + off, message.data() + off, kPiece);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSysexSize));
}
BENCHMARK(BM_Floor_Memcpy1MiBIn256BytePieces);

// A whole 1 MiB message assembled from 256-byte pieces (then destroyed, as
// no push thread runs).
void BM_Read_Sysex1MiBIn256BytePieces(benchmark::State& state)
{
    const auto message = bigSysex();
    auto* transport = new BareTransport;
    const unsigned long before = vx5test::allocationsOnThisThread();
    for (auto _ : state) {
        for (std::size_t off = 0; off < kSysexSize; off += kPiece)
            transport->read(kPiece, message.data() + off, true, false);
    }
    if (vx5test::allocationCountingAvailable())
        state.counters["allocs_per_msg"] =
            static_cast<double>(vx5test::allocationsOnThisThread() - before) /
            static_cast<double>(state.iterations());
    state.SetLabel("floor=BM_Floor_Memcpy1MiBIn256BytePieces");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSysexSize));
    transport->Release();
}
BENCHMARK(BM_Read_Sysex1MiBIn256BytePieces);

// Floor of assembly under the transport's rule that read() holds its
// recursive mutex throughout: the same copies, each inside a lock and an
// unlock of a std::recursive_mutex, as every read() call pays.
void BM_Floor_LockedMemcpy1MiBIn256BytePieces(benchmark::State& state)
{
    const auto message = bigSysex();
    std::vector<unsigned char> out(kSysexSize);
    std::recursive_mutex mutex;
    for (auto _ : state) {
        for (std::size_t off = 0; off < kSysexSize; off += kPiece) {
            std::lock_guard lock(mutex);
            std::memcpy(out.data() + off, message.data() + off, kPiece);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSysexSize));
}
BENCHMARK(BM_Floor_LockedMemcpy1MiBIn256BytePieces);

// The same assembly with a push thread running, which delivers each message
// to an observer and hands its storage back for the next one.
void BM_Read_Sysex1MiBIn256BytePiecesToPushThread(benchmark::State& state)
{
    const auto message = bigSysex();
    auto* transport = new BareTransport;
    SinkObserver sink;
    transport->registerMIDIobserver(&sink);
    transport->startPusherThread();
    for (auto _ : state) {
        for (std::size_t off = 0; off < kSysexSize; off += kPiece)
            transport->read(kPiece, message.data() + off, true, false);
    }
    state.SetLabel("floor=BM_Floor_Memcpy1MiBIn256BytePieces");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSysexSize));
    transport->Release(); // stops the push thread; what it still holds is not timed
}
BENCHMARK(BM_Read_Sysex1MiBIn256BytePiecesToPushThread)->UseRealTime();

// Latency from read() completing a message to the observer's call on the
// push thread, one message at a time.
using vx5bench::StampObserver;

void BM_HandOff_ReadToPushThreadObserver(benchmark::State& state)
{
    auto* transport = new BareTransport;
    StampObserver observer;
    transport->registerMIDIobserver(&observer);
    transport->startPusherThread();
    const unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        transport->read(sizeof sysex, sysex, true, false);
        latencies.add(observer.wait() - sent);
    }
    latencies.report(state);
    state.SetLabel("floor=BM_Floor_ConditionVariableHandOff");
    transport->Release();
}
BENCHMARK(BM_HandOff_ReadToPushThreadObserver)->Iterations(20000)->UseRealTime();

// Floor of the hand-off, done the way the push thread does it and no more:
// the item is queued under a lock and the worker woken while it is held; the
// worker takes the item under the lock, lets go of it, and only then calls
// the observer.
void BM_Floor_ConditionVariableHandOff(benchmark::State& state)
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<const unsigned char*> queue;
    bool stop = false;
    StampObserver observer;
    const unsigned char sysex[] = {0xF0, 0x7D, 0x01, 0xF7};
    std::thread worker([&] {
        for (;;) {
            const unsigned char* item;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stop || !queue.empty(); });
                if (stop)
                    return;
                item = queue.front();
                queue.pop_front();
            }
            observer.read(sizeof sysex, item, true, false);
        }
    });
    vx5bench::Latencies latencies;
    for (auto _ : state) {
        const auto sent = vx5bench::now();
        {
            std::lock_guard lock(mutex);
            queue.push_back(sysex);
            wake.notify_all();
        }
        latencies.add(observer.wait() - sent);
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        wake.notify_all();
    }
    worker.join();
    latencies.report(state);
}
BENCHMARK(BM_Floor_ConditionVariableHandOff)->Iterations(20000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
