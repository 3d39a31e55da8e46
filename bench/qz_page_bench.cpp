// Page-list read and write of 1 MiB through 32 KiB pages, beside a plain
// memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "support/qz_page_testlist.h"

namespace {

constexpr qz_uint32_t kPage = 32 * 1024;
constexpr qz_uint32_t kTotal = 1024 * 1024;

void BM_memcpy_1MiB(benchmark::State &state)
{
    std::vector<qz_uint8_t> src(kTotal, 1), dst(kTotal);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kTotal);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}
BENCHMARK(BM_memcpy_1MiB);

// One 1 MiB stream of 32 KiB pages, copied through `op` each iteration.
template <class Op> void page_copy_bench(benchmark::State &state, Op op)
{
    qz_page_testlist tl(std::vector<qz_uint32_t>(kTotal / kPage, kPage));
    std::vector<qz_uint8_t> flat(kTotal, 1);
    for (auto _ : state) {
        qz_pointer_t p = tl.begin();
        qz_err_t *e = op(flat.data(), &p);
        benchmark::DoNotOptimize(e);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
}

void BM_page_write_1MiB(benchmark::State &state)
{
    page_copy_bench(state, [](qz_uint8_t *buf, qz_pointer_t *p) { return qz_page_write(buf, kTotal, p); });
}
BENCHMARK(BM_page_write_1MiB);

void BM_page_read_1MiB(benchmark::State &state)
{
    page_copy_bench(state, [](qz_uint8_t *buf, qz_pointer_t *p) { return qz_page_read(buf, kTotal, p); });
}
BENCHMARK(BM_page_read_1MiB);

} // namespace

BENCHMARK_MAIN();
