// Access-pattern detection (see qz_apd.h).
#include "core/qz_apd.h"

#include <cstring>

#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
constexpr qz_uint64_t kMiB = 1ull << 20;
constexpr qz_uint64_t kAllBits = ~0ull;

// Indexed by pattern value, so the order must follow the QZ_ACCESS_PATTERN_ constants: 0, 1, 2.
const char *const kPatternNames[QZ_ACCESS_PATTERN_MAX] = {"SEQUENTIAL", "RANDOM", "RANDOM INCREMENTAL"};

// Holds the detector's mutex for a scope, so early returns also unlock it. Copying is deleted
// because a copy would unlock a second time.
struct apd_guard {
    apd_fctx *ctx;
    explicit apd_guard(apd_fctx *c) : ctx(c) { qz_lwmutex_lock(&ctx->mutex, nullptr); }
    ~apd_guard() { qz_lwmutex_unlock(&ctx->mutex, nullptr); }
    apd_guard(const apd_guard &) = delete;
    apd_guard &operator=(const apd_guard &) = delete;
};

// Adds without wrapping: comparing a with the room left above b detects overflow before it
// happens, and the sum then stays at the 64-bit maximum.
qz_uint64_t sat_add(qz_uint64_t a, qz_uint64_t b) { return a > kAllBits - b ? kAllBits : a + b; }

void region_reset(apd_region_t *r, qz_uint64_t start, qz_uint32_t pattern)
{
    std::memset(r, 0, sizeof *r);
    r->start = start;
    r->oldest = APD_RING_SIZE;
    r->pattern = pattern;
}

// The ring slot n reads before the newest (0: the newest).
const apd_io_t &ring_back(const apd_region_t *r, qz_uint32_t n)
{
    // Adding the ring size before subtracting keeps the unsigned value from dropping below zero
    // for n up to 15. With next = 2 and n = 3, (2 + 16 - 1 - 3) % 16 gives slot 14.
    return r->ring[(r->next + APD_RING_SIZE - 1 - n) % APD_RING_SIZE];
}
} // namespace

const char *apd_pattern_name(qz_uint32_t pattern)
{
    return pattern < QZ_ACCESS_PATTERN_MAX ? kPatternNames[pattern] : "UNKNOWN";
}

qz_uint32_t apd_pct_to_count(qz_uint32_t pct)
{
    if (pct > 100)
        pct = 100;
    // Integer division rounds down: 50 percent gives 8 reads, 30 percent gives 4.
    return APD_RING_SIZE * pct / 100;
}

void apd_file_ctx_init(apd_fctx *ctx, qz_uint32_t default_pattern, qz_uint64_t data_threshold,
                       qz_uint64_t region_size, qz_uint32_t regions, qz_uint32_t seq_threshold,
                       qz_uint32_t rand_threshold, qz_uint32_t rinc_threshold, qz_uint64_t file_size)
{
    // Zeroing must come before the mutex is initialised, since the mutex lives inside this record.
    std::memset(ctx, 0, sizeof *ctx);
    qz_lwmutex_init(&ctx->mutex);
    if (regions == 0 || regions > APD_MAX_IO_REGIONS_MAX)
        regions = APD_MAX_IO_REGIONS_MAX;
    if (default_pattern >= QZ_ACCESS_PATTERN_MAX)
        default_pattern = QZ_ACCESS_PATTERN_SEQUENTIAL;
    ctx->default_pattern = default_pattern;
    ctx->regions = regions;
    ctx->data_threshold = static_cast<qz_uint32_t>(data_threshold);
    ctx->seq_threshold = seq_threshold > APD_RING_SIZE ? APD_RING_SIZE : seq_threshold;
    ctx->rand_threshold = rand_threshold > APD_RING_SIZE ? APD_RING_SIZE : rand_threshold;
    ctx->rinc_threshold = rinc_threshold > APD_RING_SIZE ? APD_RING_SIZE : rinc_threshold;
    if (regions == 1) {
        ctx->region_size = kAllBits;
    } else {
        // A known file size overrides the configured region size. Rounding up lets the regions
        // reach the end of the file: 100 bytes in 16 regions gives 7, covering 112, where 6 would
        // cover just 96.
        if (file_size != 0)
            region_size = file_size / regions + (file_size % regions != 0 ? 1 : 0);
        // The lookups divide by the region size, so it must not stay 0.
        if (region_size == 0)
            region_size = APD_DEFAULT_REGION_MIB * kMiB;
        // The covered range, regions x size, must fit 64 bits.
        if (region_size > kAllBits / regions)
            region_size = kAllBits / regions;
        ctx->region_size = region_size;
    }
    for (qz_uint32_t i = 0; i < regions; i++)
        region_reset(&ctx->region[i], regions == 1 ? 0 : i * ctx->region_size, default_pattern);
}

void apd_file_ctx_destroy(apd_fctx *ctx) { qz_lwmutex_destroy(&ctx->mutex); }

// Finds the region for an offset and widens all regions when it lies past the covered range. With
// 16 regions of 10 bytes, offset 300 makes the size 300 / 15 = 20 and lands in region 15. Takes no
// lock itself.
apd_region_t *apd_get_region_ctx(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t /*length*/)
{
    if (ctx->regions == 1)
        return &ctx->region[0];
    // offset >= regions x size, by division so that nothing overflows.
    if (offset / ctx->region_size >= ctx->regions) {
        // offset >= regions here, so the new size is at least 1; the last
        // region starts at (regions - 1) x size <= offset.
        ctx->region_size = offset / (ctx->regions - 1);
        // Growth moves the starts; recorded reads, counts and patterns stay with their region
        // index.
        for (qz_uint32_t i = 0; i < ctx->regions; i++)
            ctx->region[i].start = i * ctx->region_size;
    }
    qz_uint64_t idx = offset / ctx->region_size;
    // The rounded-down size can still put the offset past the end: with 16 regions, offset 29
    // gives size 29 / 15 = 1 and index 29, which becomes 15.
    if (idx >= ctx->regions)
        idx = ctx->regions - 1;
    return &ctx->region[idx];
}

// Compares a read with stored ones and adjusts the region's counts, but leaves storing it to the
// caller. Must run before the ring slot is overwritten, because the class leaving the ring is read
// from there.
qz_uint32_t apd_classify_io(apd_fctx *ctx, apd_region_t *r, qz_uint64_t offset, qz_uint64_t length)
{
    // With a sequential default, a read may continue any stored read, so interleaved streams still
    // match; otherwise it is compared with the newest alone.
    qz_uint32_t n = ctx->default_pattern == QZ_ACCESS_PATTERN_SEQUENTIAL ? APD_RING_SIZE : 1;
    if (r->nreads < n)
        n = static_cast<qz_uint32_t>(r->nreads);
    bool newer = n > 0 && offset > ring_back(r, 0).offset;
    qz_uint64_t th = ctx->data_threshold;
    qz_uint64_t end = sat_add(offset, length);
    bool match = false;
    for (qz_uint32_t i = 0; i < n && !match; i++) {
        const apd_io_t &io = ring_back(r, i);
        qz_uint64_t low = io.offset > th ? io.offset - th : io.offset;
        // Both ends are inclusive. For a stored read at 1000 of length 100 and a threshold of 50,
        // a read starting at 1150 matches and one starting at 1151 does not.
        match = end >= low && offset <= sat_add(sat_add(io.offset, io.length), th);
    }
    qz_uint32_t cls;
    if (match) {
        cls = QZ_ACCESS_PATTERN_SEQUENTIAL;
        r->nseq++;
    } else if (newer) {
        cls = QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL;
        r->nrinc++;
    } else {
        cls = QZ_ACCESS_PATTERN_RANDOM;
    }
    // In a full ring, the next slot holds the oldest read. Taking its class out keeps the counts
    // limited to the reads stored.
    if (r->nreads >= APD_RING_SIZE) {
        const apd_io_t &gone = r->ring[r->next];
        if (gone.cls == QZ_ACCESS_PATTERN_SEQUENTIAL && r->nseq > 0)
            r->nseq--;
        else if (gone.cls == QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL && r->nrinc > 0)
            r->nrinc--;
    }
    return cls;
}

qz_uint32_t apd_file_access_update(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length)
{
    apd_guard g(ctx);
    apd_region_t *r = apd_get_region_ctx(ctx, offset, length);
    qz_uint32_t cls;
    // The first read has nothing to be compared with, so it takes the default class.
    if (r->nreads == 0) {
        cls = ctx->default_pattern;
        r->nseq = cls == QZ_ACCESS_PATTERN_SEQUENTIAL ? 1 : 0;
        r->nrinc = cls == QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL ? 1 : 0;
        r->oldest = 0;
    } else {
        cls = apd_classify_io(ctx, r, offset, length);
    }
    // Tested before nreads is incremented: the 17th read overwrites slot 0, and oldest moves to 1.
    if (r->nreads >= APD_RING_SIZE)
        r->oldest = (r->oldest + 1) % APD_RING_SIZE; // the oldest record is overwritten
    r->ring[r->next] = apd_io_t{offset, length, cls, 0};
    r->next = (r->next + 1) % APD_RING_SIZE;
    r->nreads++;
    // The default pattern stands for the first 16 reads; the counts decide from the 17th on.
    if (r->nreads <= APD_RING_SIZE) {
        r->pattern = ctx->default_pattern;
    } else {
        qz_uint32_t s = r->nseq, ri = r->nrinc;
        // Leaving SEQUENTIAL also requires enough non-sequential reads, which damps flipping. With
        // both thresholds at 9 and 8 sequential reads, a sequential region stays so, as 16 - 8 is
        // below 9, while another region remains non-sequential.
        if (s < ctx->seq_threshold &&
            (r->pattern != QZ_ACCESS_PATTERN_SEQUENTIAL || APD_RING_SIZE - s >= ctx->rand_threshold))
            r->pattern = s + ri < ctx->rinc_threshold ? QZ_ACCESS_PATTERN_RANDOM : QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL;
        else
            r->pattern = QZ_ACCESS_PATTERN_SEQUENTIAL;
    }
    return r->pattern;
}

qz_uint32_t apd_file_get_access_pattern(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t /*length*/)
{
    apd_guard g(ctx);
    // A single region spans the whole offset range. Without this return, the highest offset would
    // divide to 1 and get the default pattern.
    if (ctx->regions == 1)
        return ctx->region[0].pattern;
    if (offset / ctx->region_size >= ctx->regions)
        return ctx->default_pattern;
    return ctx->region[offset / ctx->region_size].pattern;
}

// Takes no lock, so the caller must hold the detector's mutex if other threads may record reads.
void apd_print_access_pattern_ctx(const apd_region_t *r, int selector)
{
    bool on = selector != 0 ? qz_trace_enabled(1, 0, 0) : qz_trace_enabled(1, 0x80000000u, 0);
    if (!on || r->nreads == 0)
        return;
    qz_uint32_t stored = r->nreads < APD_RING_SIZE ? static_cast<qz_uint32_t>(r->nreads) : APD_RING_SIZE;
    for (qz_uint32_t i = 0; i < stored; i++) {
        qz_uint32_t slot = (r->oldest + i) % APD_RING_SIZE;
        const apd_io_t &io = r->ring[slot];
        // The printed IO number is not wrapped, so it rises steadily from the oldest slot and can
        // exceed 15.
        qz_log_printf(global_dbg_log, 0x80000000u, "%s:IO:%u pattern:%u f_off=%llu size=%llu\t", __func__,
                      r->oldest + i, io.cls, static_cast<unsigned long long>(io.offset),
                      static_cast<unsigned long long>(io.length));
    }
}

void apd_print_region_access_pattern(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length)
{
    apd_guard g(ctx);
    // Uses the same lookup as recording, so tracing an offset past the covered range also widens
    // the regions.
    apd_print_access_pattern_ctx(apd_get_region_ctx(ctx, offset, length), 1);
}

int apd_print_access_pattern_summary(apd_fctx *ctx, char *buf, size_t size, size_t *pos, int with_table)
{
    apd_guard g(ctx);
    int accessed = 0, nseq = 0, nrand = 0, nrinc = 0, tseq = 0, trinc = 0;
    long long total = 0;
    for (qz_uint32_t i = 0; i < ctx->regions; i++) {
        const apd_region_t *r = &ctx->region[i];
        if (r->nreads == 0)
            continue;
        // The increment comes first in the condition, so regions are counted even when no table is
        // wanted.
        if (accessed++ == 0 && with_table)
            (void)qz_printbuf(buf, size, pos, "\t%10s\t%10s\t%10s\t%10s\t%-20s\n", "Offset", "IOs", "Seq", "Rand-Inc",
                              "Pat");
        if (with_table)
            (void)qz_printbuf(buf, size, pos, "\t%10lld\t%10lld\t%10d\t%10d\t%-20s\n",
                              static_cast<long long>(r->start), static_cast<long long>(r->nreads),
                              static_cast<int>(r->nseq), static_cast<int>(r->nrinc), apd_pattern_name(r->pattern));
        nseq += r->pattern == QZ_ACCESS_PATTERN_SEQUENTIAL;
        nrand += r->pattern == QZ_ACCESS_PATTERN_RANDOM;
        nrinc += r->pattern == QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL;
        total += static_cast<long long>(r->nreads);
        // These sums cover the reads still in the rings, at most 16 per region, whereas total
        // counts every recorded read.
        tseq += static_cast<int>(r->nseq);
        trinc += static_cast<int>(r->nrinc);
    }
    if (accessed > 0)
        (void)qz_printbuf(buf, size, pos,
                          "%d accessed regions (detected as %d Seq, %d Rand, %d Rand-Inc) with %lld total IOs (%d "
                          "total seq, %d total rand_inc)\n",
                          accessed, nseq, nrand, nrinc, total, tseq, trinc);
    return accessed;
}
