// The runtime's hot paths beside references: processor atomics against the
// mutex-serialised compare-and-exchange they replace, raising an error, and
// a log call nobody listens to.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include "runtime/qz_atomic.h"
#include "runtime/qz_error.h"
#include "runtime/qz_log.h"

namespace {

alignas(64) qz_uint32_t g_word;
pthread_mutex_t g_serialise = PTHREAD_MUTEX_INITIALIZER;

// Reference: one process-wide mutex around every compare-and-exchange.
qz_uint32_t serialised_cmpxchg(volatile qz_uint32_t *p, qz_uint32_t expected, qz_uint32_t desired)
{
    pthread_mutex_lock(&g_serialise);
    qz_uint32_t found = *p;
    if (found == expected)
        *p = desired;
    pthread_mutex_unlock(&g_serialise);
    return found;
}

void BM_ref_serialised_increment(benchmark::State &st)
{
    for (auto _ : st) {
        qz_uint32_t old;
        do
            old = __atomic_load_n(&g_word, __ATOMIC_RELAXED);
        while (serialised_cmpxchg(&g_word, old, old + 1) != old);
    }
}
BENCHMARK(BM_ref_serialised_increment)->ThreadRange(1, 4)->UseRealTime();

void BM_cmpxchg_increment(benchmark::State &st)
{
    for (auto _ : st) {
        qz_uint32_t old;
        do
            old = qz_atomic32_read(&g_word);
        while (qz_uint32_cmpxchg(&g_word, old, old + 1) != old);
    }
}
BENCHMARK(BM_cmpxchg_increment)->ThreadRange(1, 4)->UseRealTime();

// Separate words: the reference still serialises them, the atomics do not.
void BM_ref_serialised_private_words(benchmark::State &st)
{
    alignas(64) qz_uint32_t mine = 0;
    for (auto _ : st)
        serialised_cmpxchg(&mine, mine, mine + 1);
    benchmark::DoNotOptimize(mine);
}
BENCHMARK(BM_ref_serialised_private_words)->ThreadRange(1, 4)->UseRealTime();

void BM_fetch_add_private_words(benchmark::State &st)
{
    alignas(64) qz_uint32_t mine = 0;
    for (auto _ : st)
        qz_atomic32_inc(&mine);
    benchmark::DoNotOptimize(mine);
}
BENCHMARK(BM_fetch_add_private_words)->ThreadRange(1, 4)->UseRealTime();

void BM_raise_error(benchmark::State &st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(qz_err_fmt(QZ_ERR_IO, "write of %d bytes failed", 4096));
}
BENCHMARK(BM_raise_error);

void BM_log_nobody_listening(benchmark::State &st)
{
    for (auto _ : st)
        qz_log(2, QZ_LOG_DEBUG, nullptr, "offset %d length %d", 1, 2);
}
BENCHMARK(BM_log_nobody_listening);

}  // namespace

BENCHMARK_MAIN();
