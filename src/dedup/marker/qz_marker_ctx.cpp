// The marker context: registry, building from the marker information
// (validated into the context's own copy), and the incremental search that
// keeps ranges from being searched twice.
#include <algorithm>
#include <cstring>

#include "dedup/marker/qz_marker_priv.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Builds marker contexts and runs their finders over successive ranges of a stream. Allocation
// copies and normalises the caller's settings, then initialisation picks a finder: one algorithm's
// parser, automatic detection or a set of algorithms. Each search goes through that finder, and
// the context remembers the pending marker or how far the stream was searched, so that the next
// call can start later or skip the search. The same initialisation runs again on a live context
// when detection settles on an algorithm, so it has to release the old state first.
const qz_marker_algo_row_t qz_marker_algo_table[QZ_MARKER_MAX_ALGOS] = {
    {"none", 0x1},     {"custom1", 0x2}, {"cv1", 0x4},     {"tsm1", 0x8},         {"lm1", 0x10},   {"eti1", 0x20},
    {"tsm2", 0x40},    {"hpdp1", 0x80},  {"auto", 0x100},  {"besr1", 0x200},      {"ssrt1", 0x400}, {"ism1", 0x800},
    {"mvx1", 0x1000},  {"oracle1", 0x2000}, {"ora_arclog1", 0x4000}, {"fdr1", 0x8000},
};

namespace {

constexpr int k_mtype_marker = 29;
constexpr qz_uint32_t k_debruijn[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                        31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};

using setup_fn_t = void (*)(qz_marker_ctx_t *);
// By registry row; none, auto and ora_arclog1 have no parser.
constexpr setup_fn_t k_setup[QZ_MARKER_MAX_ALGOS] = {
    nullptr,               custom1_marker_ctx_init, cv1_marker_ctx_init,  tsm1_marker_ctx_init,
    lm1_marker_ctx_init,   eti1_marker_ctx_init,    tsm2_marker_ctx_init, hpdp1_marker_ctx_init,
    nullptr,               besr1_marker_ctx_init,   ssrt1_marker_ctx_init, ism1_marker_ctx_init,
    mvx1_marker_ctx_init,  oracle1_marker_ctx_init, nullptr,              fdr1_marker_ctx_init,
};

// Memory from here goes back through qz_numa_free_aligned with the same alignment of 16 and the
// same size, as qz_marker_ctx_free does.
void *aligned_alloc16(size_t size, const char *label)
{
    return qz_numa_malloc_aligned_pc(size, 16, __FILE__, __LINE__, __func__, -1, k_mtype_marker, 0,
                                     __builtin_return_address(0), 0, label, label);
}

qz_uint32_t u32(nfsstat3 v) { return static_cast<qz_uint32_t>(v); }

// The mask a context of this marker information runs, after the
// normalisation of the anchoring setting; 0 when the information is not one
// this design handles (the reason in *why).
qz_uint32_t normalise(qzp_marker_info *p, const char **why)
{
    qz_uint32_t mask = u32(p->qz_marker_algo_flags);
    const qz_uint32_t anchor = u32(p->qz_anchor_on_marker_algo);
    // The anchoring algorithm may be oracle1, off, or exactly the configured mask; another value
    // is replaced by off and the stream carries on with a warning.
    if (anchor != QZ_MARKER_ALGO_FLAG_ORACLE1 && anchor != QZ_MARKER_ALGO_FLAG_OFF && anchor != mask) {
        p->qz_anchor_on_marker_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_OFF);
        qz_log(1, QZ_LOG_WARNING, "MSG-QZR-00037",
               "Error in configuring marker registry CS_ANCHOR_ON_MARKER_ALGO. Setting CS_ANCHOR_ON_MARKER_ALGO "
               "registry to its default value");
    }
    if (mask == 0) {
        *why = "no algorithm";
        return 0;
    }
    if (mask & ~QZ_MARKER_ALGO_FLAGS_ALL) {
        *why = "unknown algorithm flags";
        return 0;
    }
    if ((mask & QZ_MARKER_ALGO_FLAG_AUTO) && mask != QZ_MARKER_ALGO_FLAG_AUTO) {
        *why = "automatic detection combined with other algorithms";
        return 0;
    }
    const qz_uint32_t fixed_anchor = u32(p->qz_anchor_on_marker_algo);
    qz_uint32_t ctx_mask = mask;
    // This case writes the widened mask back to the parameters, while the anchoring case below
    // widens only the mask the context runs. With tsm1 (0x8) configured, both become 0x6008 here.
    if (mask != QZ_MARKER_ALGO_FLAG_AUTO && u32(p->qz_anchor_on_boundary_type) == QZ_ANCHOR_ON_BOUNDARY_ORACLE) {
        mask |= QZ_MARKER_ALGO_FLAG_ORACLE1 | QZ_MARKER_ALGO_FLAG_ARCLOG1;
        p->qz_marker_algo_flags = static_cast<nfsstat3>(mask);
        ctx_mask = mask;
    } else if (fixed_anchor != QZ_MARKER_ALGO_FLAG_OFF && mask != QZ_MARKER_ALGO_FLAG_AUTO) {
        ctx_mask |= fixed_anchor;
        if (fixed_anchor & QZ_MARKER_ALGO_FLAG_ORACLE1)
            ctx_mask |= QZ_MARKER_ALGO_FLAG_ARCLOG1;
    }
    // Block boundaries with their archive-log count: the block parser counts
    // the archive-log patterns itself.
    if (ctx_mask == (QZ_MARKER_ALGO_FLAG_ORACLE1 | QZ_MARKER_ALGO_FLAG_ARCLOG1))
        ctx_mask = QZ_MARKER_ALGO_FLAG_ORACLE1;
    // No set holds more members than the registry has rows.
    if (p->qz_marker_algo_count > QZ_MARKER_MAX_ALGOS)
        p->qz_marker_algo_count = QZ_MARKER_MAX_ALGOS;
    // Automatic detection is exempt because a set can discover its members. The test comes after
    // the oracle1 and ora_arclog1 pair was reduced to oracle1, so that pair also counts as one
    // algorithm.
    if (qz_marker_popcount(ctx_mask) == 1 && ctx_mask != QZ_MARKER_ALGO_FLAG_AUTO && p->qz_marker_algo_count >= 2) {
        *why = "one algorithm named for a set of several";
        return 0;
    }
    return ctx_mask;
}

} // namespace

qz_uint32_t qz_marker_popcount(qz_uint32_t mask) { return static_cast<qz_uint32_t>(__builtin_popcount(mask)); }

// Works because row i of the registry has flag 1 << i: the bit number is the row number. A new row
// must keep this, and k_setup must follow the same order. Two or more flags share the automatic
// row, whether they end up as a set or as detection; a zero mask gives row 0.
qz_uint32_t qz_marker_flag2idx(qz_uint32_t mask)
{
    if (qz_marker_popcount(mask) >= 2)
        return QZ_MARKER_IDX_AUTO;
    const qz_uint32_t low = mask & (0u - mask);
    // Multiplying by a power of two shifts the de Bruijn constant so that its top five bits differ
    // for each bit position. For oracle1, 0x2000 is bit 13, the top five bits come out as 18, and
    // entry 18 of the table is 13.
    return k_debruijn[static_cast<qz_uint32_t>(low * 0x077CB531u) >> 27];
}

void qz_marker_boundary_clear(qz_marker_boundary_t *b) { *b = qz_marker_boundary_t{}; }

// Elements of the auto pool need at least this size, since auto_marker_ctx_init clears that many
// bytes of what the pool hands out.
size_t qz_marker_auto_subctx_size(void) { return sizeof(qz_marker_auto_subctx_t); }
size_t qz_marker_oracle1_subctx_size(void) { return sizeof(qz_marker_oracle1_subctx_t); }

// Returns the matcher's position, or -1 for no hit, an empty range or an empty pattern. Zero is a
// valid hit, so callers test for >= 0.
qz_int64_t qz_marker_search(qz_matcher_t *m, const qz_pointer_t *range, qz_uint32_t from, qz_uint32_t len)
{
    if (len == 0 || m->size == 0)
        return -1;
    qz_pointer_t p = *range;
    qz_uint32_t moved = 0;
    // The pointer moves inside the assertion, so QZ_ASSERT_AS has to evaluate its argument in
    // every build. The move is made on a copy, which leaves the caller's range where it was.
    QZ_ASSERT_AS(qz_page_advance_pointer(from, &p, &moved) == nullptr, "e == QZ_OK");
    qz_matcher_reset(m);
    if (!qz_marker_iterate_int(qz_matcher_match, m, len, &p))
        return -1;
    return m->position;
}

bool qz_marker_read(const qz_pointer_t *range, qz_uint32_t size, qz_uint64_t off, void *dst, qz_uint32_t n)
{
    // Testing off first keeps size - off from wrapping, and no sum is formed that could overflow.
    // With size 100 and off 98, a read of 4 is refused because only 2 bytes remain. It also makes
    // the narrowing of off below lossless.
    if (off > size || n > size - off)
        return false;
    qz_pointer_t p = *range;
    qz_uint32_t moved = 0;
    QZ_ASSERT_AS(qz_page_advance_pointer(static_cast<qz_uint32_t>(off), &p, &moved) == nullptr, "e == QZ_OK");
    QZ_ASSERT_AS(qz_page_read(static_cast<qz_uint8_t *>(dst), n, &p) == nullptr, "e == QZ_OK");
    return true;
}

bool qz_marker_match_at_offset(const qz_pointer_t *range, qz_uint32_t size, const qz_matcher_t *m, qz_uint64_t off)
{
    qz_uint8_t buf[QZ_MATCHER_MAX_PATTERN_SIZE];
    // An empty pattern is refused explicitly, since comparing zero bytes would count as a match
    // everywhere.
    if (m->size == 0 || !qz_marker_read(range, size, off, buf, m->size))
        return false;
    return std::memcmp(buf, m->pattern, m->size) == 0;
}

int default_sig_match_func(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size)
{
    // Callers must check for a signature first, as the automatic finder does before it calls
    // sig_match.
    QZ_ASSERT_AS(ctx->sig_matcher.size != 0, "ctx->sig_matcher.pattern_size != 0");
    return qz_marker_search(&ctx->sig_matcher, range, 0, size) >= 0;
}

void qz_marker_set_id_pattern(qz_marker_ctx_t *ctx, const void *pattern, qz_uint32_t n)
{
    if (n > QZ_MATCHER_MAX_PATTERN_SIZE) {
        // Logged before the clamp so that the message shows the requested length. The name lookup
        // needs algo_idx, which qz_marker_ctx_init sets before it runs a parser's setup. A clamped
        // pattern matches on its leading bytes only.
        qz_log(QZ_MARKER_LOG_MODULE, QZ_LOG_WARNING, nullptr,
               "Marker algo %s sets ID pattern of length %u. Maximum allowed length is %u\n",
               qz_marker_algo_table[ctx->algo_idx].name, n, QZ_MATCHER_MAX_PATTERN_SIZE);
        n = QZ_MATCHER_MAX_PATTERN_SIZE;
    }
    qz_matcher_init(&ctx->sig_matcher, n, pattern);
}

// The default release, which assumes the subcontext is an oracle1 one when it gives the size.
// Automatic detection and sets hold other types and install their own function. Clearing the
// pointer makes a second call do nothing.
void qz_marker_subctx_free(qz_marker_ctx_t *ctx)
{
    if (ctx->subctx == nullptr)
        return;
    if (ctx->oracle1_pool && qz_pool_contains_ptr(ctx->oracle1_pool, ctx->subctx))
        qz_pool_free(ctx->oracle1_pool, ctx->subctx);
    else
        qz_numa_free_aligned(ctx->subctx, 16, sizeof(qz_marker_oracle1_subctx_t), 0);
    ctx->subctx = nullptr;
}

void qz_marker_ctx_init(qz_marker_ctx_t *ctx, qz_uint32_t mask, qz_uint32_t top_level, qz_marker_stats_t *stats,
                        const qzp_marker_info *params)
{
    // The magic tells a live context from a zeroed one, so memory must be cleared before its first
    // initialisation. When a finder re-initialises its own context, its subcontext is gone after
    // this call and must not be used again.
    if (ctx->magic == QZ_MARKER_CTX_MAGIC && ctx->subctx && ctx->subctx_free)
        ctx->subctx_free(ctx);
    // Re-initialisation and qz_marker_ctx_alloc pass the context's own copy, which needs no
    // copying onto itself.
    if (params != &ctx->params)
        ctx->params = *params;
    ctx->marker_params = &ctx->params;
    ctx->magic = QZ_MARKER_CTX_MAGIC;
    ctx->stats = stats;
    // A mask this build cannot run detects nothing (checked by the caller;
    // this keeps an embedded initialisation orderly as well).
    if (mask == 0 || (mask & ~QZ_MARKER_ALGO_FLAGS_ALL))
        mask = QZ_MARKER_ALGO_FLAG_OFF;
    // The pools, excluded_flags and oracle_boundary_off are not reset here: init_member sets the
    // first two before the call, and the automatic finder sets the last just before it switches
    // algorithm.
    ctx->algo_flags = mask;
    ctx->marker = qz_marker_t{};
    qz_marker_boundary_clear(&ctx->boundary);
    ctx->base = 0;
    ctx->algo_idx = qz_marker_flag2idx(mask);
    ctx->find = nullptr;
    ctx->subctx_free = qz_marker_subctx_free;
    ctx->sig_match = default_sig_match_func;
    ctx->log_once = 1;
    std::memset(ctx->id, 0, sizeof ctx->id);
    std::memset(&ctx->sig_matcher, 0, sizeof ctx->sig_matcher);
    ctx->hdr_search_size = 0;
    ctx->marker_size = 0;
    ctx->subctx = nullptr;
    if (ctx->algo_idx == QZ_MARKER_IDX_AUTO) {
        // Several algorithms together when the appliance asks for a set
        // (named by the mask, or discovered); else automatic detection.
        const bool set = top_level && ctx->params.qz_marker_algo_count >= 2;
        // Without memory for the subcontext the context still comes out usable, with no finder, so
        // searches report no marker.
        if (!(set ? multi_marker_ctx_init(ctx) : auto_marker_ctx_init(ctx))) {
            ctx->algo_flags = QZ_MARKER_ALGO_FLAG_OFF;
            ctx->algo_idx = QZ_MARKER_IDX_NONE;
            ctx->find = nullptr;
        }
    } else if (k_setup[ctx->algo_idx]) {
        k_setup[ctx->algo_idx](ctx);
    }
    // Whatever the setup left at zero is taken from the first ID pattern. The marker size sets how
    // far a later search backs up, and the signature matters because automatic detection drops
    // candidates without one, ora_arclog1 excepted.
    if (ctx->marker_size == 0)
        ctx->marker_size = ctx->id[0].size;
    if (ctx->hdr_search_size == 0)
        ctx->hdr_search_size = ctx->id[0].size;
    if (ctx->sig_matcher.size == 0 && ctx->id[0].size != 0)
        qz_marker_set_id_pattern(ctx, ctx->id[0].pattern, ctx->id[0].size);
}

// Returns null only when the context itself cannot be allocated; unusable settings give a context
// with detection off. The pools are borrowed and must outlive the context, since its subcontext
// may go back to them.
qz_marker_ctx_t *qz_marker_ctx_alloc(qz_marker_stats_t *stats, const qzp_marker_info *params, qz_pool_t *auto_pool,
                                     qz_pool_t *oracle1_pool)
{
    auto *ctx = static_cast<qz_marker_ctx_t *>(aligned_alloc16(sizeof(qz_marker_ctx_t), "marker ctx"));
    if (ctx == nullptr)
        return nullptr;
    std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
    ctx->params = *params;
    const char *why = nullptr;
    // Works on the context's copy, so the caller's settings stay unchanged and the warning below
    // can show the original values.
    qz_uint32_t mask = normalise(&ctx->params, &why);
    if (mask == 0) {
        qz_log(QZ_MARKER_LOG_MODULE, QZ_LOG_WARNING, nullptr,
               "marker detection off for this stream: %s (algorithm mask 0x%x, count %u)", why,
               u32(params->qz_marker_algo_flags), params->qz_marker_algo_count);
        mask = QZ_MARKER_ALGO_FLAG_OFF;
    }
    // Set before initialisation, which may already take a subcontext from a pool.
    ctx->auto_pool = auto_pool;
    ctx->oracle1_pool = oracle1_pool;
    qz_marker_ctx_init(ctx, mask, 1, stats, &ctx->params);
    return ctx;
}

void qz_marker_ctx_free(qz_marker_ctx_t *ctx)
{
    if (ctx == nullptr)
        return;
    qz_marker_check_magic(ctx);
    if (ctx->subctx_free)
        ctx->subctx_free(ctx);
    ctx->magic = 0;
    qz_numa_free_aligned(ctx, 16, sizeof(qz_marker_ctx_t), 0);
}

// Bytes go to the row of the algorithm the context runs at that moment, so they move from the
// automatic row to the chosen one once detection ends.
void qz_marker_add_bytes(qz_marker_ctx_t *ctx, qz_uint64_t n)
{
    if (ctx->stats)
        ctx->stats->w[QZ_MSTAT_BYTES + ctx->algo_idx] += n;
}

namespace {

void count_marker(qz_marker_ctx_t *ctx, const qz_marker_t &m, int delta)
{
    qz_marker_stats_t *s = ctx->stats;
    if (s == nullptr || m.kind >= QZ_MARKER_KIND_COLUMNS)
        return;
    // A delta of -1 becomes the largest 64-bit value, and unsigned wraparound turns the addition
    // into a subtraction.
    qz_mstat_count(s, ctx->algo_idx, m.kind) += static_cast<qz_uint64_t>(static_cast<qz_int64_t>(delta));
    if (ctx->algo_idx != QZ_MARKER_IDX_AUTO || m.kind == QZ_MARKER_NONE)
        return;
    // Sets and running detection also credit the algorithms behind the marker. Flags 0x2008 count
    // under auto, tsm1 and oracle1, and once as merged.
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++)
        if (m.algo_flags & qz_marker_algo_table[i].flag)
            qz_mstat_count(s, i, m.kind) += static_cast<qz_uint64_t>(static_cast<qz_int64_t>(delta));
    if (qz_marker_popcount(m.algo_flags) >= 2)
        s->w[QZ_MSTAT_MERGED] += static_cast<qz_uint64_t>(static_cast<qz_int64_t>(delta));
}

void report(qz_marker_ctx_t *ctx, qz_marker_t *out, qz_marker_boundary_t *bout, const qz_marker_t &m)
{
    *out = m;
    if (bout)
        *bout = ctx->boundary;
}

} // namespace

void qz_marker_and_boundary_find(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint64_t stream_off,
                                 qz_uint32_t size, qz_marker_t *out, qz_marker_boundary_t *bout)
{
    qz_marker_check_magic(ctx);
    const qz_marker_t none{};
    if (ctx->find == nullptr) {
        report(ctx, out, bout, none);
        return;
    }
    const qz_uint64_t end = stream_off + size;
    qz_uint32_t from = 0;
    // Here base + marker.off is a stream position: the start of the marker if there is one, else
    // the end of what has been searched. A range that starts before base gets no use of it and is
    // searched whole.
    if (stream_off >= ctx->base) {
        const qz_uint64_t at = ctx->base + ctx->marker.off;
        if (ctx->marker.kind != QZ_MARKER_NONE) {
            if (at >= end) {
                report(ctx, out, bout, none); // still pending, beyond this range
                return;
            }
            if (at >= stream_off) {
                // The marker was counted when first found and will be counted again after this
                // search, so the earlier count is taken back. The search restarts at the marker's
                // own start.
                count_marker(ctx, ctx->marker, -1);
                if (ctx->stats)
                    qz_mstat_count(ctx->stats, ctx->algo_idx, QZ_MARKER_COL_RESUMED)++;
                from = static_cast<qz_uint32_t>(at - stream_off);
            }
        } else {
            if (at >= end) {
                report(ctx, out, bout, none); // searched already
                return;
            }
            // Backs up by the marker size so that a marker straddling the old end is still found.
            // With 1500 searched, a range at 1400 and a marker size of 16, the search starts at
            // offset 84, stream position 1484.
            if (at > stream_off + ctx->marker_size)
                from = static_cast<qz_uint32_t>(at - ctx->marker_size - stream_off);
        }
    }
    qz_pointer_t p = *range;
    qz_uint32_t moved = 0;
    QZ_ASSERT_AS(qz_page_advance_pointer(from, &p, &moved) == nullptr, "e == QZ_OK");
    // Preset to the whole search length, so a finder that leaves it alone marks everything as
    // searched; one that lowers it gets the remainder searched again.
    ctx->unjudged = size - from;
    ctx->find(ctx, &p, size - from);
    // Finders report offsets from where their search began; adding from makes them relative to the
    // caller's range. An offset of 10 in a search started at 84 becomes 94.
    if (ctx->marker.kind != QZ_MARKER_NONE)
        ctx->marker.off += from;
    if (ctx->boundary.first.found)
        ctx->boundary.first.off += from;
    if (ctx->boundary.second.found)
        ctx->boundary.second.off += from;
    // Updated only after the search, because the finder may re-initialise the context and reset
    // base to 0.
    ctx->base = stream_off;
    if (ctx->marker.kind == QZ_MARKER_NONE)
        ctx->marker = qz_marker_t{0, QZ_MARKER_NONE,
                                  ctx->boundary.first.found ? ctx->boundary.first.off
                                                            : std::min(size, from + ctx->unjudged),
                                  0, 0};
    // Without a marker the stored offset only records search progress, so the caller gets an empty
    // marker instead.
    report(ctx, out, bout, ctx->marker.kind != QZ_MARKER_NONE ? ctx->marker : none);
    count_marker(ctx, *out, 1);
}
