// Marker search per algorithm over 64 MiB in 32 KiB pages, without markers
// and with dense markers (a header every 4 KiB; 8 KiB database blocks),
// beside the bare matcher scanning the same pages for the algorithm's ID
// pattern 0; and marker-aware segmentation with detection on over
// marker-free data, beside anchoring plus the bare matcher over the same
// bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "dedup/marker/qz_marker_anchor.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"
#include "support/seg_bench_ratio.h"

namespace {

constexpr size_t k_len = 64u << 20;
constexpr qz_uint32_t k_page = 32768;
// One search covers two pages; the 64 MiB stream is 2048 pages, or 1024 searches when no marker
// cuts a range short.
constexpr qz_uint32_t k_range = 65536;

// One row per algorithm: the flag selects it in the parameters, plant writes one header at a
// stream offset, and spacing is the distance between headers in the dense stream.
struct algo_t {
    const char *name;
    qz_uint32_t flag;
    void (*plant)(qz_marker_stream &, size_t at);
    qz_uint32_t spacing;
};

void plant_bytes(qz_marker_stream &s, size_t at, std::initializer_list<qz_uint8_t> v) { s.put(at, v); }

// Rows are addressed by index, also in the cache of stream_for(). The anchoring benchmarks use the
// plain stream of row 0 together with the CV1 flag, so cv1 should stay first. A new row's header
// must fit in the 200 bytes that the planting loop keeps free.
const algo_t k_algos[] = {
    {"cv1", QZ_MARKER_ALGO_FLAG_CV1, [](qz_marker_stream &s, size_t at) { s.put(at, "TAGHD01", 8); }, 4096},
    {"tsm1", QZ_MARKER_ALGO_FLAG_TSM1,
     [](qz_marker_stream &s, size_t at) { plant_bytes(s, at, {0x52, 0x46, 0x45, 0x53, 0x02, 0x00, 0x20, 0x00}); }, 4096},
    {"eti1", QZ_MARKER_ALGO_FLAG_ETI1,
     [](qz_marker_stream &s, size_t at) { plant_bytes(s, at, {'2', 0x1E, 0xD4, 0x5B, 0x82, 0xF0, 0x3A, 0xB9}); }, 4096},
    {"lm1", QZ_MARKER_ALGO_FLAG_LM1,
     [](qz_marker_stream &s, size_t at) { s.text(at, "VOL").text(at + 21, "LINDMAR  ").be32(at + 160, 0); }, 4096},
    {"hpdp1", QZ_MARKER_ALGO_FLAG_HPDP1,
     [](qz_marker_stream &s, size_t at) {
         plant_bytes(s, at, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 1, 1, 2, 3, 2, 0x00, 0x00, 0x03, 0xEA});
     },
     4096},
    {"besr1", QZ_MARKER_ALGO_FLAG_BESR1, [](qz_marker_stream &s, size_t at) { s.put(at, "$CAN`\0\0\0", 8); }, 4096},
    {"ssrt1", QZ_MARKER_ALGO_FLAG_SSRT1,
     [](qz_marker_stream &s, size_t at) { plant_bytes(s, at, {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0, 0, 0}); }, 4096},
    {"ism1", QZ_MARKER_ALGO_FLAG_ISM1,
     [](qz_marker_stream &s, size_t at) { s.zero(at, 126).put(at + 126, {0x80, 0x00}); }, 4096},
    {"mvx1", QZ_MARKER_ALGO_FLAG_MVX1,
     [](qz_marker_stream &s, size_t at) {
         // Only these fields are written; the bytes between them keep their random content.
         s.put(at + 4, {0xFF, 0x6B, 0x65, 0x5A}).le32(at + 8, 512).le32(at + 60, 72).text(at + 64, "mvx ulsk");
     },
     4096},
    {"fdr1", QZ_MARKER_ALGO_FLAG_FDR1,
     [](qz_marker_stream &s, size_t at) { plant_bytes(s, at + 8, {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5}); }, 4096},
    {"oracle1", QZ_MARKER_ALGO_FLAG_ORACLE1,
     [](qz_marker_stream &s, size_t at) { s.put(at, {0x06, 0xA2, 0x00, 0x00}).be32(at + 8, static_cast<qz_uint32_t>(at)); },
     8192},
};

qz_marker_stream random_stream()
{
    // The same seed for every call, so the plain streams are identical and a dense stream differs
    // from them only where headers were planted.
    qz_marker_stream s(k_len);
    std::mt19937 rng(11);
    for (auto &c : s.b)
        c = static_cast<qz_uint8_t>(rng());
    return s;
}

struct data_t {
    std::unique_ptr<qz_page_testlist> pl;
};

const data_t &stream_for(size_t algo, bool dense)
{
    // Filled on demand and kept until exit, so a filtered run builds only the streams it uses,
    // while a full run holds a plain and a dense one for each algorithm. There is no locking; the
    // benchmarks here run on a single thread.
    static std::unique_ptr<data_t> cache[sizeof k_algos / sizeof k_algos[0]][2];
    auto &slot = cache[algo][dense];
    if (!slot) {
        // Headers go in from offset 64 while 200 bytes remain: a spacing of 4096 gives 16384 of
        // them, 8192 gives 8192. The longest plant, lm1, ends 164 bytes after its start, so none
        // runs past the stream.
        qz_marker_stream s = random_stream();
        if (dense)
            for (size_t at = 64; at + 200 < k_len; at += k_algos[algo].spacing)
                k_algos[algo].plant(s, at);
        slot = std::make_unique<data_t>(data_t{qz_marker_pages(s.b, {k_page})});
    }
    return *slot;
}

void advance(qz_pointer_t *p, qz_uint32_t n)
{
    qz_uint32_t moved = 0;
    qz_err_t *e = qz_page_advance_pointer(n, p, &moved);
    // The error is not acted on, so callers have to keep their steps within the stream.
    benchmark::DoNotOptimize(e);
}

qzp_marker_info params_for(const algo_t &a)
{
    qzp_marker_info p = qz_marker_params(a.flag);
    return p;
}

// The stream range by range as segmentation searches it: on from past each
// marker, else from the end of the range.
void find_all(benchmark::State &st, size_t algo, bool dense)
{
    // Fetched before the loop, so building the stream on first use is not timed.
    const data_t &d = stream_for(algo, dense);
    const qz_uint32_t total = d.pl->total();
    size_t markers = 0;
    for (auto _ : st) {
        // Every pass gets a new context, so nothing found in the previous pass carries over;
        // making it is part of the measured time.
        qz_marker_ctx_ptr ctx = qz_marker_ctx_make(params_for(k_algos[algo]), nullptr);
        // Cleared per pass, so the counter reports the markers of one pass and not a sum over
        // iterations.
        markers = 0;
        qz_pointer_t p = d.pl->begin();
        for (qz_uint32_t off = 0; off < total;) {
            const qz_uint32_t n = std::min(k_range, total - off);
            qz_marker_t m{};
            qz_marker_and_boundary_find(ctx.get(), &p, off, n, &m, nullptr);
            qz_uint32_t step = n;
            if (m.kind != QZ_MARKER_NONE) {
                markers++;
                // The offset counts from the start of the range. A marker at 64 of size 8 gives a
                // step of 72; one at 65530 of size 512 would give 66042 and is cut to the range's
                // 65536. The minimum size of 1 guarantees progress when a marker at offset 0 has
                // size 0.
                step = std::min(n, m.off + std::max<qz_uint32_t>(m.size, 1));
            }
            advance(&p, step);
            off += step;
        }
    }
    st.counters["markers"] = static_cast<double>(markers);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
}

qz_uint32_t scan_matcher(qz_matcher_t *m, const qz_page_testlist &pl)
{
    qz_uint32_t hits = 0;
    // Reset once per scan and not per page, so a pattern that straddles two pages is still
    // followed.
    qz_matcher_reset(m);
    for (const auto &pg : pl.pages)
        for (qz_uint32_t at = 0; at < pg->size;) {
            // The matcher's position runs on across pages until a hit, after which counting
            // restarts at 0. The difference is what this call used of the current page: a position
            // going from 1000 to 1500 moves at by 500.
            const qz_uint32_t before = m->found ? 0 : m->position;
            // Without a hit the rest of the page has been consumed, so the scan goes on with the
            // next page.
            if (!qz_matcher_match(pg->data + at, pg->size - at, m))
                break;
            hits++;
            at += m->position - before;
        }
    return hits;
}

void ref_matcher(benchmark::State &st, size_t algo, bool dense)
{
    const data_t &d = stream_for(algo, dense);
    qz_marker_ctx_ptr ctx = qz_marker_ctx_make(params_for(k_algos[algo]), nullptr);
    // A copy of the context's matcher, which the scans can change freely; ctx stays alive until
    // the function ends.
    qz_matcher_t m = ctx->id[0];
    qz_uint32_t hits = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(hits = scan_matcher(&m, *d.pl));
    st.counters["hits"] = hits;
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * d.pl->total()));
}

ssa_fenv_t *fenv()
{
    // Set up once and kept for the whole process; both anchoring benchmarks use it, so they cut
    // segments by the same parameters.
    static ssa_fenv_t *f = [] {
        ssa_fenv_t *e = ssa_alloc();
        ssa_init(2048, 8192, 14336, 48, 9, 0, e);
        return e;
    }();
    return f;
}

// Larger than the bare reference, so the call below is given sizeof(ring_rec) as the record size
// and the references lie that far apart.
struct ring_rec {
    seg_ref_t ref;
    qz_uint8_t writer_fields[44];
};

void anchor_marker(benchmark::State &st)
{
    const data_t &d = stream_for(0, false);
    const qz_uint32_t total = d.pl->total();
    std::vector<ring_rec> recs(64);
    for (auto _ : st) {
        qz_marker_ctx_ptr ctx = qz_marker_ctx_make(qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1), nullptr);
        qz_pointer_t p = d.pl->begin();
        for (qz_uint32_t off = 0; off < total;) {
            qz_uint32_t count = 0;
            const qz_uint32_t n = qz_anchor_marker(ctx.get(), recs.data(), &count, &p, total - off, 1, 64, 0, off,
                                                   fenv(), sizeof(ring_rec), 0, 0);
            // The sizes of the returned records tell how far the call got, and the next one starts
            // there. The loop relies on each call yielding at least one segment that is not empty.
            qz_uint32_t covered = 0;
            for (qz_uint32_t i = 0; i < n; i++)
                covered += recs[i].ref.size;
            advance(&p, covered);
            off += covered;
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
}

// Anchoring with a fresh context per segment, and the bare matcher over
// the same bytes.
void ref_anchor_and_matcher(benchmark::State &st)
{
    const data_t &d = stream_for(0, false);
    const qz_uint32_t total = d.pl->total();
    qz_marker_ctx_ptr ctx = qz_marker_ctx_make(qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1), nullptr);
    qz_matcher_t m = ctx->id[0];
    for (auto _ : st) {
        qz_pointer_t p = d.pl->begin();
        for (qz_uint32_t off = 0; off < total;) {
            ssa_anchor_ctx_t a;
            ssa_anchor_ctx_init(&a, fenv());
            const qz_uint32_t n = total - off;
            // A non-null result from the walk means that the callback found a boundary, not that
            // something failed; the segment then ends at a.target. Otherwise the walk reached the
            // end and the whole rest is the last segment.
            const qz_uint32_t cut =
                qz_page_iterate3([](qz_uint8_t *b, qz_uint32_t l, void *c) -> qz_err_t * {
                    // Only its address matters, as the signal to stop; being static, it outlives
                    // the callback.
                    static qz_err_t stop{};
                    return ssa_anchor_ctx_update(b, l, c) ? &stop : nullptr;
                }, &a, n, &p) != nullptr ? a.target : n;
            advance(&p, cut);
            off += cut;
        }
        // A second walk over the same pages, while the bytes below are counted once; the rate is
        // therefore for both jobs together and compares directly with anchor_marker.
        benchmark::DoNotOptimize(scan_matcher(&m, *d.pl));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
}

void register_all()
{
    for (size_t i = 0; i < sizeof k_algos / sizeof k_algos[0]; i++)
        for (int dense = 0; dense < 2; dense++) {
            // Names come out as "cv1:find/dense" and "cv1:ref_matcher/dense", so each search
            // stands beside its reference.
            const std::string g = std::string(k_algos[i].name) + ":";
            const std::string arg = dense ? "/dense" : "/plain";
            benchmark::RegisterBenchmark((g + "find" + arg).c_str(), find_all, i, dense != 0)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((g + "ref_matcher" + arg).c_str(), ref_matcher, i, dense != 0)
                ->Unit(benchmark::kMillisecond);
        }
    benchmark::RegisterBenchmark("anchor_marker:qz_anchor_marker/plain", anchor_marker)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("anchor_marker:ref_anchor_and_matcher/plain", ref_anchor_and_matcher)
        ->Unit(benchmark::kMillisecond);
}

} // namespace

int main(int argc, char **argv)
{
    // Registration is done by hand because the names come from the table, and it has to precede
    // the run.
    register_all();
    return seg_bench_main(argc, argv);
}
