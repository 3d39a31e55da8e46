// Pool get/put, uncontended and from 8 threads, beside malloc/free of the
// same size in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/qz_init.h"
#include "runtime/qz_pool.h"

namespace {

// Times taking and returning one 256-byte buffer, first from malloc, then from a pool that main
// creates and the benchmark threads share through g_pool.
qz_pool_t *g_pool;

void BM_malloc_free_256(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = std::malloc(256);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_malloc_free_256)->Threads(1)->Threads(8)->UseRealTime();

void BM_pool_get_put_256(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = qz_pool_alloc(g_pool, QZ_FALSE);
        benchmark::DoNotOptimize(p);
        qz_pool_free(g_pool, p);
    }
}
BENCHMARK(BM_pool_get_put_256)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qz_cycles_set_per_msec(1000000);
    qz_init("qz_pool_bench");
    // The pool's 256-byte objects match the malloc size, and it must exist before the benchmark
    // threads start.
    g_pool = qz_pool_create("bench", 256, 64, 0, QZ_POOL_FLAG_WAIT, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroyed only after the last run, while the runtime is still up.
    qz_pool_destroy(g_pool);
    qz_shutdown();
    return 0;
}
