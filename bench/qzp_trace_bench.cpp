// The trace ring: qz_fisl_log lines at 1, 8 and 32 threads beside a
// std::mutex-guarded byte ring doing the same formatting and copy; qz_dring
// enqueue and dequeue of 100-byte records beside memcpy into an array ring.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/qz_dringbuf.h"
#include "runtime/qz_fisl.h"

namespace {

constexpr size_t kRing = 1024 * 1024;
const char kText[] = "Function: qzp_write, Params: qzp_fd[123456], buf[0x7ffd1234], count[65536]";

// The reference: format on the stack, copy into a byte ring under a mutex.
struct byte_ring {
    std::mutex mu;
    std::vector<char> data = std::vector<char>(kRing);
    size_t wr = 0;
    void put(const char *s, size_t n)
    {
        std::lock_guard<std::mutex> g(mu);
        size_t first = std::min(n, kRing - wr);
        std::memcpy(data.data() + wr, s, first);
        std::memcpy(data.data(), s + first, n - first);
        wr = (wr + n) % kRing;
    }
};
byte_ring g_ref;

void BM_reference_mutex_ring(benchmark::State &state)
{
    char line[4096];
    for (auto _ : state) {
        int n = std::snprintf(line, sizeof(line), "[%5u] [%llu] %s\n", 1234u, 5678ull, kText);
        g_ref.put(line, static_cast<size_t>(n));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reference_mutex_ring)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

void BM_fisl_log(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        qz_fisl_config_t cfg{};
        cfg.kind = QZ_FISL_KIND_SMS;
        cfg.buffer_size = kRing;
        cfg.mode = 1;
        qz_fisl_init(&cfg);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qz_fisl_log(1, 1, 0, 0, "[%5u] [%llu] %s\n", 1234u, 5678ull, kText));
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0)
        qz_fisl_shutdown(0);
}
BENCHMARK(BM_fisl_log)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The reference: fixed 100-byte slots copied in and out of an array.
void BM_reference_array_ring(benchmark::State &state)
{
    constexpr size_t slots = kRing / 104;
    std::vector<char> ring(slots * 104);
    char rec[100] = {1}, out[100];
    size_t wr = 0, rd = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + wr * 104, rec, sizeof(rec));
        wr = (wr + 1) % slots;
        std::memcpy(out, ring.data() + rd * 104, sizeof(out));
        rd = (rd + 1) % slots;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reference_array_ring);

void BM_dring_enq_deq(benchmark::State &state)
{
    qz_dring_t *rb = qz_dring_alloc(kRing);
    char rec[100] = {1}, out[100];
    // Half full, so records wrap at the end now and then.
    for (size_t i = 0; i < kRing / 2 / 104; i++)
        qz_dring_enq(rb, rec, sizeof(rec));
    for (auto _ : state) {
        qz_dring_enq(rb, rec, sizeof(rec));
        qz_dring_deq(rb, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    qz_dring_free(rb);
}
BENCHMARK(BM_dring_enq_deq);

}  // namespace

BENCHMARK_MAIN();
