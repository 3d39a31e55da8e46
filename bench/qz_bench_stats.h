// Figures the benchmarks report: the process's CPU seconds and the p50/p99
// latencies of single calls.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace qzb {

inline double cpu_seconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Latencies of single calls in microseconds, by the steady clock.
class latencies {
public:
    explicit latencies(std::size_t expect = 1 << 16) { us_.reserve(expect); }
    using clock = std::chrono::steady_clock;
    static clock::time_point now() { return clock::now(); }
    void add(clock::time_point t0)
    {
        us_.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    // p50_us and p99_us of this thread, averaged over the run's threads.
    void report(benchmark::State &state)
    {
        if (us_.empty())
            return;
        std::sort(us_.begin(), us_.end());
        state.counters["p50_us"] = benchmark::Counter(us_[us_.size() / 2], benchmark::Counter::kAvgThreads);
        state.counters["p99_us"] = benchmark::Counter(us_[us_.size() * 99 / 100], benchmark::Counter::kAvgThreads);
    }

private:
    std::vector<double> us_;
};

}  // namespace qzb
