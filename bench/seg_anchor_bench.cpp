// Anchoring throughput per version, fed in 32 KiB pages as the writer does,
// beside a plain byte scan (the cost of touching every byte once) and, for
// the Rabin versions, beside the one-window-at-a-time update the tests keep
// as the reference form (names ending in "_scalar") and the library's own
// slides without AVX2 (ending in "_novec": four scalar lanes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "dedup/segment/seg_anchor.h"
#include "dedup/segment/seg_anchor_scalar.h"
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

// The library's update, or the reference form.
struct anchor_entry {
    int (*update)(ssa_anchor_ctx_t *, const void *, size_t);
    void (*next)(ssa_anchor_ctx_t *);
};
int lib_update(ssa_anchor_ctx_t *ctx, const void *buf, size_t len) { return ssa_anchor_ctx_update(buf, len, ctx); }
const anchor_entry k_lib{lib_update, ssa_anchor_ctx_next};
const anchor_entry k_scalar{seg_anchor_scalar::update, seg_anchor_scalar::next};

// Cuts the data into segments, page by page: a fresh context per segment,
// or one carried from segment to segment (ssa_anchor_ctx_next), which does
// not hash again the windows its scan hashed past the cut.
size_t cut_all(ssa_fenv_t *fenv, const anchor_entry &e, bool carried = false)
{
    const std::vector<qz_uint8_t> &d = data();
    size_t segs = 0;
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    for (size_t start = 0;;) {
        bool cut = false;
        for (size_t pos = start; pos < d.size() && !cut;) {
            const size_t len = std::min(k_page - pos % k_page, d.size() - pos);
            cut = e.update(&ctx, d.data() + pos, len) != 0;
            pos += len;
        }
        if (!cut)
            return segs;
        segs++;
        start += ctx.target;
        if (carried)
            e.next(&ctx);
        else
            ssa_anchor_ctx_init(&ctx, fenv);
    }
}

// min 0: the benchmark's sizes (min 2048, avg 8192 or, for the mask
// versions, 6144: avg - min must be a power of two; max 14336).
void anchor(benchmark::State &st, unsigned version, unsigned flags, bool carried, bool scalar = false,
            unsigned min = 0, unsigned avg = 0, unsigned max = 0, bool novec = false)
{
    struct vec_off {
        explicit vec_off(bool off) : before(off ? ssa_vector_slide(0) : -1) {}
        ~vec_off()
        {
            if (before >= 0)
                ssa_vector_slide(before);
        }
        int before;
    } vec(novec);
    const anchor_entry &e = scalar ? k_scalar : k_lib;
    ssa_fenv_t *fenv = ssa_alloc();
    const unsigned window = version == 8 ? 32 : 48;
    if (min == 0) {
        min = 2048;
        avg = version <= 3 ? 6144 : 8192;
        max = 14336;
    }
    if (ssa_init(min, avg, max, window, version, flags, fenv) != nullptr ||
        (carried && cut_all(fenv, e, true) != cut_all(fenv, e)) ||
        (scalar && cut_all(fenv, k_scalar) != cut_all(fenv, k_lib))) {
        st.SkipWithError("ssa_init failed, or carried contexts or the reference form cut otherwise");
        ssa_release(fenv);
        return;
    }
    size_t segs = 0;
    for (auto _ : st)
        segs = cut_all(fenv, e, carried);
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
BENCHMARK_CAPTURE(anchor, v1r, 1, 0, false, true)->Name("anchor:v1_rabin_mask_scalar");
BENCHMARK_CAPTURE(anchor, v2, 2, 0, false)->Name("anchor:v2_rabin_mask_shifted");
BENCHMARK_CAPTURE(anchor, v2r, 2, 0, false, true)->Name("anchor:v2_rabin_mask_shifted_scalar");
BENCHMARK_CAPTURE(anchor, v3, 3, 0, false)->Name("anchor:v3_rabin_mask_skip_last");
BENCHMARK_CAPTURE(anchor, v3r, 3, 0, false, true)->Name("anchor:v3_rabin_mask_skip_last_scalar");
// The simulated appliance's (and the stream's usual) setting.
BENCHMARK_CAPTURE(anchor, v3a, 3, 0, false, false, 1024, 2048, 8192)->Name("anchor:v3_min1024_avg2048_max8192");
BENCHMARK_CAPTURE(anchor, v3ar, 3, 0, false, true, 1024, 2048, 8192)->Name("anchor:v3_min1024_avg2048_max8192_scalar");
BENCHMARK_CAPTURE(anchor, v3an, 3, 0, false, false, 1024, 2048, 8192, true)
    ->Name("anchor:v3_min1024_avg2048_max8192_novec");
BENCHMARK_CAPTURE(anchor, v5n, 5, 0, false, false, 0, 0, 0, true)->Name("anchor:v5_rabin_max_novec");
BENCHMARK_CAPTURE(anchor, v5cn, 5, 0, true, false, 0, 0, 0, true)->Name("anchor:v5_rabin_max_carried_novec");
BENCHMARK_CAPTURE(anchor, v4, 4, 0, false)->Name("anchor:v4_rabin_max");
BENCHMARK_CAPTURE(anchor, v5, 5, 0, false)->Name("anchor:v5_rabin_max");
BENCHMARK_CAPTURE(anchor, v4r, 4, 0, false, true)->Name("anchor:v4_rabin_max_scalar");
BENCHMARK_CAPTURE(anchor, v5r, 5, 0, false, true)->Name("anchor:v5_rabin_max_scalar");
BENCHMARK_CAPTURE(anchor, v4c, 4, 0, true)->Name("anchor:v4_rabin_max_carried");
BENCHMARK_CAPTURE(anchor, v5c, 5, 0, true)->Name("anchor:v5_rabin_max_carried");
BENCHMARK_CAPTURE(anchor, v4cr, 4, 0, true, true)->Name("anchor:v4_rabin_max_carried_scalar");
BENCHMARK_CAPTURE(anchor, v5cr, 5, 0, true, true)->Name("anchor:v5_rabin_max_carried_scalar");
BENCHMARK_CAPTURE(anchor, v6, 6, 0, false)->Name("anchor:v6_rabin_max");
BENCHMARK_CAPTURE(anchor, v6r, 6, 0, false, true)->Name("anchor:v6_rabin_max_scalar");
BENCHMARK_CAPTURE(anchor, v7, 7, 0, false)->Name("anchor:v7_rotxor_max");
BENCHMARK_CAPTURE(anchor, v8, 8, 0, false)->Name("anchor:v8_shiftadd_max");
BENCHMARK_CAPTURE(anchor, v9, 9, 0, false)->Name("anchor:v9_shiftxor_max");
BENCHMARK_CAPTURE(anchor, v9u, 9, SSA_FLAG_FAST9, false)->Name("anchor:v9_unrolled");
BENCHMARK_CAPTURE(anchor, v9s, 9, SSA_FLAG_FAST9 | SSA_FLAG_SSE2, false)->Name("anchor:v9_unrolled_v35");
BENCHMARK_CAPTURE(anchor, v10, 10, 0, false)->Name("anchor:v10_fixed");
BENCHMARK(ref_scan)->Name("anchor:ref_byte_scan");

int main(int argc, char **argv) { return seg_bench_main(argc, argv); }
