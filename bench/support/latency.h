// Latency samples for benchmarks: collected per iteration, reported as
// median, 99th percentile and maximum in microseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vx5bench {

using Clock = std::chrono::steady_clock;
inline Clock::time_point now()
{
    return Clock::now();
}

class Latencies {
public:
    Latencies() { m_samples.reserve(1 << 16); }
    void add(Clock::duration d)
    {
        m_samples.push_back(std::chrono::duration<double, std::micro>(d).count());
    }
    // Fraction q (0..1) of the sorted samples.
    double quantile(double q)
    {
        if (m_samples.empty())
            return 0;
        std::sort(m_samples.begin(), m_samples.end());
        const auto i = static_cast<std::size_t>(q * static_cast<double>(m_samples.size() - 1));
        return m_samples[i];
    }
    void report(benchmark::State& state)
    {
        state.counters["p50_us"] = quantile(0.5);
        state.counters["p99_us"] = quantile(0.99);
        state.counters["max_us"] = quantile(1.0);
    }
    std::size_t size() const { return m_samples.size(); }

private:
    std::vector<double> m_samples;
};

} // namespace vx5bench
