// The pump of the hosted application on the host's loop: how long a call
// posted on a worker thread takes to run on the main thread (beside Qt's own
// loop with a queued invokeMethod, in the same run), how many posted calls one
// pump pass drains per second, what an idle pump tick costs, and the CPU an
// idle host loop uses: alone, with the pump, and beside a bare 1 ms ppoll tick.
#include "application.h"
#include "latency.h"

#include <vx5/host.h>
#include <vx5/qtoptserver.h>

#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>

#include <atomic>
#include <random>
#include <semaphore>
#include <thread>

namespace {

using vx5bench::Clock;
using vx5bench::Latencies;

// The server, made by the first benchmark that needs Qt.
CAppServer_vx5* server = nullptr;
void needServer()
{
    if (!server)
        server = CAppServer_vx5::Instance();
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Percent of one core over 10 s of the host loop, running before any server
// exists (nothing due: it sleeps in the kernel throughout) or with the pump's
// 1 ms passes.
void idleCpu(benchmark::State& state)
{
    constexpr double kSeconds = 10.0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        RunCurrentEventLoop(kSeconds);
        state.counters["idle_cpu_pct"] = (cpuSeconds() - before) / kSeconds * 100.0;
    }
}

// The floor for the pump's idle cost: a bare thread that wakes from ppoll
// every 1 ms and does nothing, the least a 1 ms timer can cost here.
double bareTickCpuPct = -1;

void BM_IdleBare1msPpollTickCpu(benchmark::State& state)
{
    constexpr double kSeconds = 10.0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        const auto end = Clock::now() + std::chrono::duration<double>(kSeconds);
        auto due = Clock::now();
        while (Clock::now() < end) {
            due += std::chrono::milliseconds(1);
            const auto left = std::max(due - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            ::ppoll(nullptr, 0, &ts, nullptr);
        }
        bareTickCpuPct = (cpuSeconds() - before) / kSeconds * 100.0;
        state.counters["idle_cpu_pct"] = bareTickCpuPct;
    }
}
BENCHMARK(BM_IdleBare1msPpollTickCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_IdleHostLoopCpu(benchmark::State& state)
{
    if (server)
        state.SkipWithError("runs only before the server is made (run it first or alone)");
    else
        idleCpu(state);
}
BENCHMARK(BM_IdleHostLoopCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The host loop's own cost of a 1 ms timer whose procedure does nothing.
void BM_IdleHostLoopEmpty1msTimerCpu(benchmark::State& state)
{
    EventLoopTimerUPP upp = NewEventLoopTimerUPP([](EventLoopTimerRef, void*) {});
    EventLoopTimerRef timer = nullptr;
    InstallEventLoopTimer(GetMainEventLoop(), 0.0, 0.001, upp, nullptr, &timer);
    idleCpu(state);
    RemoveEventLoopTimer(timer);
    DisposeEventLoopTimerUPP(upp);
    if (bareTickCpuPct >= 0)
        state.counters["over_floor_pct"] = state.counters["idle_cpu_pct"] - bareTickCpuPct;
}
BENCHMARK(BM_IdleHostLoopEmpty1msTimerCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_IdleHostLoopWithPumpCpu(benchmark::State& state)
{
    needServer();
    // Qt's start-up work done first: what is measured is the idle loop.
    RunCurrentEventLoop(0.5);
    idleCpu(state);
    if (bareTickCpuPct >= 0) {
        state.counters["over_floor_pct"] = state.counters["idle_cpu_pct"] - bareTickCpuPct;
        state.SetLabel("floor=BM_IdleBare1msPpollTickCpu");
    }
}
BENCHMARK(BM_IdleHostLoopWithPumpCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A worker that posts one item each time it is told to, stamping the moment.
// It waits a random 0-2 ms first, so that posts fall at any point of the
// pump's 1 ms period instead of just after the pass that ended the last wait.
class Poster {
public:
    template <typename Post> explicit Poster(Post post)
    {
        m_thread = std::thread([this, post] {
            std::minstd_rand random(42);
            std::uniform_int_distribution<int> delay(0, 2000);
            for (;;) {
                m_go.acquire();
                if (m_stop)
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
                sent = Clock::now();
                post();
            }
        });
    }
    ~Poster()
    {
        m_stop = true;
        m_go.release();
        m_thread.join();
    }
    void postOne() { m_go.release(); }

    // Written by the worker before it posts; read by the receiver, which the
    // post orders after it.
    Clock::time_point sent;

private:
    std::binary_semaphore m_go{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

Poster* poster = nullptr;
Latencies* latencies = nullptr;
bool arrived = false;

void onArrival(QObject*)
{
    latencies->add(Clock::now() - poster->sent);
    arrived = true;
    QuitApplicationEventLoop();
}

void BM_MarshalledCallLatencyHostLoop(benchmark::State& state)
{
    needServer();
    Latencies samples;
    Poster worker([] {
        QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                new TMarshallEvent_vx5(nullptr, onArrival));
    });
    poster = &worker;
    latencies = &samples;
    for (auto _ : state) {
        arrived = false;
        worker.postOne();
        while (!arrived)
            RunCurrentEventLoop(1.0);
    }
    samples.report(state);
    state.SetLabel("floor=BM_QueuedInvokeLatencyQtLoop");
}
BENCHMARK(BM_MarshalledCallLatencyHostLoop)->Iterations(3000)->UseRealTime();

void BM_QueuedInvokeLatencyQtLoop(benchmark::State& state)
{
    needServer();
    Latencies samples;
    QObject receiver;
    QEventLoop loop;
    Poster worker([&] {
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
                samples.add(Clock::now() - worker.sent);
                loop.quit();
            },
            Qt::QueuedConnection);
    });
    for (auto _ : state) {
        worker.postOne();
        loop.exec();
    }
    samples.report(state);
}
BENCHMARK(BM_QueuedInvokeLatencyQtLoop)->Iterations(3000)->UseRealTime();

// A pump tick that asks Qt's dispatcher whether it has work (as a tick does
// when something besides the pump ran since the last one), with nothing
// posted and no timer due. Back to back, so with warm caches; most ticks of
// an idle loop only compare the due time they learnt.
void BM_IdlePumpPass(benchmark::State& state)
{
    needServer();
    RunCurrentEventLoop(0.5);
    for (auto _ : state)
        pumpTimerProc(nullptr, nullptr);
}
BENCHMARK(BM_IdlePumpPass);

int drained = 0;

void BM_PumpPassDrainsPostedCalls(benchmark::State& state)
{
    needServer();
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        drained = 0;
        for (int i = 0; i < calls; ++i)
            QApplication::postEvent(CAppServer_vx5::s_marshallDispatcher,
                                    new TMarshallEvent_vx5(nullptr, [](QObject*) { ++drained; }));
        state.ResumeTiming();
        pumpTimerProc(nullptr, nullptr);
    }
    if (drained != calls)
        state.SkipWithError("a pass left calls undelivered");
    state.SetItemsProcessed(state.iterations() * calls);
    state.counters["calls_per_s"] =
        benchmark::Counter(double(calls) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpPassDrainsPostedCalls)->Arg(10000)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (server) {
        server->release();
        while (qApp)
            RunCurrentEventLoop(0.01);
    }
    return 0;
}
