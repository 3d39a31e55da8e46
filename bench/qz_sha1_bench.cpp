// The four-lane SHA-1 engine over 8 KiB segments beside OpenSSL's SHA-1 one
// segment at a time, and the fingerprint batch beside its one-at-a-time path.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <random>
#include <vector>

#include "dedup/segment/qz_sha1.h"
#include "dedup/segment/seg_common.h"
#include "support/qz_page_testlist.h"
#include "support/seg_bench_ratio.h"

namespace {

// Hashes the same 2 MiB of pseudo-random bytes, as 256 segments, through the four-lane engine and
// through OpenSSL, then fingerprints equally sized segments laid over a page list. engine refills
// a lane once qz_sha1_compute reports it finished, while batch adds its references one after
// another and syncs at the end of the pass.
constexpr size_t k_seg = 8192;
constexpr size_t k_segs = 256; // 2 MiB per pass

// Built once from a fixed seed, so runs hash the same bytes, and fetched before the timed loops
// start.
const std::vector<qz_uint8_t> &data()
{
    static std::vector<qz_uint8_t> d = [] {
        std::vector<qz_uint8_t> v(k_seg * k_segs);
        std::mt19937 rng(3);
        for (auto &c : v)
            c = static_cast<qz_uint8_t>(rng());
        return v;
    }();
    return d;
}

struct one_run {
    const qz_uint8_t *p;
    qz_uint32_t n;
};

// The first call hands over the whole segment and sets n to 0; the next returns 0, meaning no more
// input.
qz_uint32_t one_run_cb(void *arg, const qz_uint8_t **ptr)
{
    auto *r = static_cast<one_run *>(arg);
    *ptr = r->p;
    qz_uint32_t n = r->n;
    r->n = 0;
    return n;
}

void engine(benchmark::State &st, int shani)
{
    const int was = qz_sha1_use_shani(shani);
    const qz_uint8_t *d = data().data();
    qz_sha1_ctx_t *ctx = new qz_sha1_ctx_t;
    one_run runs[4];
    qz_uint8_t out[4][24];
    for (auto _ : st) {
        qz_sha1_init(ctx);
        size_t next = 0;
        qz_uint32_t busy = 0;
        while (next < k_segs || busy) {
            for (unsigned l = 0; l < 4 && next < k_segs; l++) {
                if (busy & (1u << l))
                    continue;
                runs[l] = {d + k_seg * next++, k_seg};
                qz_sha1_occupy_slot(ctx, l, out[l], one_run_cb, &runs[l], 0, 1);
                busy |= 1u << l;
            }
            // The call returns the mask of finished lanes. With busy 1111 and a result of 0101,
            // busy becomes 1010 and lanes 0 and 2 take the next segments.
            busy &= ~qz_sha1_compute(ctx, busy);
        }
        benchmark::DoNotOptimize(out);
    }
    delete ctx;
    // Puts back the setting found on entry, so the next benchmark is not affected.
    qz_sha1_use_shani(was);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_seg * k_segs));
}

void ref_openssl(benchmark::State &st)
{
    const qz_uint8_t *d = data().data();
    qz_uint8_t md[20];
    for (auto _ : st) {
        for (size_t i = 0; i < k_segs; i++)
            SHA1(d + k_seg * i, k_seg, md);
        benchmark::DoNotOptimize(md);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_seg * k_segs));
}

// Fingerprints (digest and XOR32) of 8 KiB references over 32 KiB pages.
void batch(benchmark::State &st, bool synchronous)
{
    // 256 * 8192 / 32768 = 64 pages, four segments to a page.
    std::vector<qz_uint32_t> sizes(k_segs * k_seg / 32768, 32768);
    qz_page_testlist pl(sizes);
    std::vector<seg_ref_t> refs(k_segs);
    seg_fp_batch_t *b = new seg_fp_batch_t;
    for (auto _ : st) {
        seg_fp_pages_batch_init(b, synchronous);
        qz_pointer_t pp = pl.begin();
        for (auto &r : refs) {
            r.size = k_seg;
            r.type = SEG_TYPE_L0;
            r.flags = 0;
            qz_page_advance_pointer_or_panic(seg_fp_pages_batch_addref_t0(b, &pp, &r, sizeof r), &pp);
        }
        // Inside the timed loop, so that work the batch has put off is counted and the references
        // are complete when read.
        seg_fp_pages_batch_sync(b);
        benchmark::DoNotOptimize(refs.data());
    }
    delete b;
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * k_seg * k_segs));
}

} // namespace

BENCHMARK_CAPTURE(engine, sse2, 0)->Name("sha1_8k:engine_sse2_lanes");
BENCHMARK_CAPTURE(engine, shani, 1)->Name("sha1_8k:engine_default");
BENCHMARK(ref_openssl)->Name("sha1_8k:ref_openssl_one_at_a_time");
BENCHMARK_CAPTURE(batch, batch, false)->Name("seg_fp_8k:batch");
BENCHMARK_CAPTURE(batch, sync, true)->Name("seg_fp_8k:ref_synchronous_evp");

int main(int argc, char **argv) { return seg_bench_main(argc, argv); }
