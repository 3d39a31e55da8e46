// Counter reserve/release, uncontended and from 8 threads, beside a counting
// semaphore in the same run (a semaphore has no thresholds, order or
// cancellation, so it is the floor, not the same service). The semaphore is
// a mutex and a condition variable: libstdc++ 12's std::counting_semaphore
// can miss a wake-up under contention and hang the run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "runtime/qz_counter.h"
#include "runtime/qz_init.h"

namespace {

qz_counter_t g_counter;
class semaphore {
public:
    explicit semaphore(int n) : count_(n) {}
    void acquire()
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [this] { return count_ > 0; });
        --count_;
    }
    void release()
    {
        {
            std::lock_guard lk(m_);
            ++count_;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;
};

semaphore g_sem(16);

void BM_semaphore_acquire_release(benchmark::State &state)
{
    for (auto _ : state) {
        g_sem.acquire();
        g_sem.release();
    }
}
BENCHMARK(BM_semaphore_acquire_release)->Threads(1)->Threads(8)->UseRealTime();

void BM_counter_reserve_release(benchmark::State &state)
{
    for (auto _ : state) {
        qz_counter_reserve(&g_counter, 1, 0);
        qz_counter_release(&g_counter, 1);
    }
}
BENCHMARK(BM_counter_reserve_release)->Threads(1)->Threads(8)->UseRealTime();

// Fewer units than threads: reservations queue and are served by releases.
void BM_counter_reserve_release_contended(benchmark::State &state)
{
    for (auto _ : state) {
        qz_counter_reserve(&g_counter, 12, 0);
        qz_counter_release(&g_counter, 12);
    }
}
BENCHMARK(BM_counter_reserve_release_contended)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qz_cycles_set_per_msec(1000000);
    qz_init("qz_counter_bench");
    qz_counter_init(&g_counter, "bench", QZ_COUNTER_ENFORCE_MAX, 16);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qz_counter_destroy(&g_counter);
    qz_shutdown();
    return 0;
}
