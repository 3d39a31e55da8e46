// Anchoring throughput per version, fed in 32 KiB pages as the writer does,
// beside a plain byte scan (the cost of touching every byte once).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "dedup/segment/seg_anchor.h"
#include "support/seg_anchor_feed.h"
#include "support/seg_bench_ratio.h"

namespace {

constexpr size_t k_len = 8u << 20;
constexpr size_t k_page = 32768;

const std::vector<qz_uint8_t> &data()
{
    static std::vector<qz_uint8_t> d = [] {
        std::vector<qz_uint8_t> v(k_len);
        std::mt19937 rng(5);
        for (auto &c : v)
            c = static_cast<qz_uint8_t>(rng());
        return v;
    }();
    return d;
}

size_t cut_all(ssa_fenv_t *fenv) { return seg_anchor_cut_stream(fenv, data(), k_page).size(); }

// The same cuts with one context carried from segment to segment
// (ssa_anchor_ctx_next), which does not hash again the windows its scan
// hashed past the cut.
size_t cut_all_carried(ssa_fenv_t *fenv)
{
    const std::vector<qz_uint8_t> &d = data();
    size_t segs = 0;
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    for (size_t start = 0;;) {
        bool cut = false;
        for (size_t pos = start; pos < d.size() && !cut;) {
            const size_t len = std::min(k_page - pos % k_page, d.size() - pos);
            cut = ssa_anchor_ctx_update(d.data() + pos, len, &ctx) != 0;
            pos += len;
        }
        if (!cut)
            return segs;
        segs++;
        start += ctx.target;
        ssa_anchor_ctx_next(&ctx);
    }
}

void anchor(benchmark::State &st, unsigned version, unsigned flags, bool carried)
{
    ssa_fenv_t *fenv = ssa_alloc();
    const unsigned window = version == 8 ? 32 : 48;
    // The mask versions need avg - min to be a power of two.
    const unsigned avg = version <= 3 ? 6144 : 8192;
    if (ssa_init(2048, avg, 14336, window, version, flags, fenv) != nullptr ||
        (carried && cut_all_carried(fenv) != cut_all(fenv))) {
        st.SkipWithError("ssa_init failed, or carried contexts cut otherwise");
        ssa_release(fenv);
        return;
    }
    size_t segs = 0;
    for (auto _ : st)
        segs = carried ? cut_all_carried(fenv) : cut_all(fenv);
    st.counters["segments"] = static_cast<double>(segs);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_len));
    ssa_release(fenv);
}

void ref_scan(benchmark::State &st)
{
    const std::vector<qz_uint8_t> &d = data();
    for (auto _ : st) {
        qz_uint32_t h = 0;
        for (qz_uint8_t b : d)
            h = (h << 1) ^ b;
        benchmark::DoNotOptimize(h);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_len));
}

} // namespace

BENCHMARK_CAPTURE(anchor, v1, 1, 0, false)->Name("anchor:v1_rabin_mask");
BENCHMARK_CAPTURE(anchor, v2, 2, 0, false)->Name("anchor:v2_rabin_mask_shifted");
BENCHMARK_CAPTURE(anchor, v3, 3, 0, false)->Name("anchor:v3_rabin_mask_skip_last");
BENCHMARK_CAPTURE(anchor, v4, 4, 0, false)->Name("anchor:v4_rabin_max");
BENCHMARK_CAPTURE(anchor, v5, 5, 0, false)->Name("anchor:v5_rabin_max");
BENCHMARK_CAPTURE(anchor, v4c, 4, 0, true)->Name("anchor:v4_rabin_max_carried");
BENCHMARK_CAPTURE(anchor, v5c, 5, 0, true)->Name("anchor:v5_rabin_max_carried");
BENCHMARK_CAPTURE(anchor, v6, 6, 0, false)->Name("anchor:v6_rabin_max");
BENCHMARK_CAPTURE(anchor, v7, 7, 0, false)->Name("anchor:v7_rotxor_max");
BENCHMARK_CAPTURE(anchor, v8, 8, 0, false)->Name("anchor:v8_shiftadd_max");
BENCHMARK_CAPTURE(anchor, v9, 9, 0, false)->Name("anchor:v9_shiftxor_max");
BENCHMARK_CAPTURE(anchor, v9u, 9, SSA_FLAG_FAST9, false)->Name("anchor:v9_unrolled");
BENCHMARK_CAPTURE(anchor, v9s, 9, SSA_FLAG_FAST9 | SSA_FLAG_SSE2, false)->Name("anchor:v9_unrolled_v35");
BENCHMARK_CAPTURE(anchor, v10, 10, 0, false)->Name("anchor:v10_fixed");
BENCHMARK(ref_scan)->Name("anchor:ref_byte_scan");

int main(int argc, char **argv) { return seg_bench_main(argc, argv); }
