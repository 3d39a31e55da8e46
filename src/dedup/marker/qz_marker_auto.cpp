// Automatic detection (the stream's first bytes are matched against every
// candidate's signature, then the context becomes the chosen algorithm or a
// fallback) and fixed multi-algorithm sets (several parsers over the same
// stream, touching markers merged).
#include <algorithm>
#include <cstring>

#include "dedup/marker/qz_marker_priv.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

constexpr int k_mtype = 29;

struct multi_subctx_t {
    qz_uint32_t active;
    qz_uint32_t discoveries;
    qz_uint32_t discovered;
    qz_uint32_t final_set;
    qz_marker_ctx_t *members;
};

void *alloc16(size_t size, const char *label)
{
    return qz_numa_malloc_aligned_pc(size, 16, __FILE__, __LINE__, __func__, -1, k_mtype, 0,
                                     __builtin_return_address(0), 0, label, label);
}

// A mask the appliance names for after detection: one registry algorithm,
// else none.
qz_uint32_t single_or_none(qz_uint32_t mask)
{
    if (qz_marker_popcount(mask) != 1 || (mask & ~QZ_MARKER_ALGO_FLAGS_ALL) || mask == QZ_MARKER_ALGO_FLAG_AUTO)
        return QZ_MARKER_ALGO_FLAG_OFF;
    return mask;
}

void init_member(qz_marker_ctx_t *parent, qz_marker_ctx_t *m, qz_uint32_t flag)
{
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    m->auto_pool = parent->auto_pool;
    m->oracle1_pool = parent->oracle1_pool;
    qz_marker_ctx_init(m, flag, 0, parent->stats, &parent->params);
}

void free_member(qz_marker_ctx_t *m)
{
    if (m->magic == QZ_MARKER_CTX_MAGIC && m->subctx_free)
        m->subctx_free(m);
    m->magic = 0;
}

// The later of two markers joins the earlier one when they touch.
qz_marker_t combine(const qz_marker_t &a, const qz_marker_t &b)
{
    if (a.kind == QZ_MARKER_NONE)
        return b;
    if (b.kind == QZ_MARKER_NONE)
        return a;
    const qz_marker_t &e = b.off < a.off ? b : a;
    const qz_marker_t &l = b.off < a.off ? a : b;
    if (qz_uint64_t{e.off} + e.size < l.off)
        return e;
    const qz_uint32_t kind = a.kind == QZ_MARKER_EOF || b.kind == QZ_MARKER_EOF ? QZ_MARKER_EOF : QZ_MARKER_HEADER;
    const qz_uint64_t size = qz_uint64_t{e.size} + l.size;
    return qz_marker_t{a.algo_flags | b.algo_flags, kind, e.off, e.keep,
                       static_cast<qz_uint32_t>(size < 0xFFFFFFFFu ? size : 0xFFFFFFFFu)};
}

void multi_subctx_free(qz_marker_ctx_t *ctx)
{
    auto *sc = static_cast<multi_subctx_t *>(ctx->subctx);
    if (sc == nullptr)
        return;
    for (qz_uint32_t i = 0; i < sc->active; i++)
        free_member(&sc->members[i]);
    qz_numa_free_aligned(sc->members, 16, sizeof(qz_marker_ctx_t) * QZ_MARKER_MAX_ALGOS, 0);
    qz_free(sc);
    ctx->subctx = nullptr;
}

void multi_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    auto *sc = static_cast<multi_subctx_t *>(ctx->subctx);
    qz_marker_t best{};
    for (qz_uint32_t i = 0; i < sc->active; i++) {
        qz_marker_ctx_t *m = &sc->members[i];
        if (m->find == nullptr)
            continue;
        m->find(m, range, n);
        best = combine(best, m->marker);
    }
    // Markers of the other members that start where the marker ends join
    // it, until none does.
    for (bool grown = best.kind != QZ_MARKER_NONE; grown;) {
        grown = false;
        const qz_uint64_t end = qz_uint64_t{best.off} + best.size;
        if (end >= n)
            break;
        qz_pointer_t p = *range;
        qz_uint32_t moved = 0;
        QZ_ASSERT_AS(qz_page_advance_pointer(static_cast<qz_uint32_t>(end), &p, &moved) == nullptr, "e == QZ_OK");
        for (qz_uint32_t i = 0; i < sc->active && !grown; i++) {
            qz_marker_ctx_t *m = &sc->members[i];
            if (m->find == nullptr || (best.algo_flags & m->algo_flags))
                continue;
            m->find(m, &p, static_cast<qz_uint32_t>(n - end));
            if (m->marker.kind != QZ_MARKER_NONE && m->marker.off == 0) {
                qz_marker_t next = m->marker;
                next.off = static_cast<qz_uint32_t>(end);
                best = combine(best, next);
                grown = true;
            }
        }
    }
    ctx->marker = best;
}

void auto_subctx_free(qz_marker_ctx_t *ctx)
{
    auto *sc = static_cast<qz_marker_auto_subctx_t *>(ctx->subctx);
    if (sc == nullptr)
        return;
    for (qz_uint32_t i = 0; i < sc->count; i++)
        free_member(&sc->members[i]);
    if (ctx->auto_pool && qz_pool_contains_ptr(ctx->auto_pool, sc))
        qz_pool_free(ctx->auto_pool, sc);
    else
        qz_numa_free_aligned(sc, 16, sizeof *sc, 0);
    ctx->subctx = nullptr;
}

// Detection is over: the context becomes `mask` and searches the range.
void auto_become(qz_marker_ctx_t *ctx, qz_uint32_t mask, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_ctx_init(ctx, single_or_none(mask), 0, ctx->stats, &ctx->params);
    if (ctx->find)
        ctx->find(ctx, range, n);
    else
        qz_marker_none(ctx);
}

void auto_marker_find_hdr_and_boundary(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    auto *sc = static_cast<qz_marker_auto_subctx_t *>(ctx->subctx);
    qz_marker_none(ctx);
    const qz_marker_stats_t *st = ctx->stats;
    auto arclog_count = [st] {
        return st ? st->w[QZ_MSTAT_COUNTS + QZ_MARKER_IDX_ARCLOG1 * QZ_MARKER_KIND_COLUMNS + QZ_MARKER_HEADER] : 0;
    };
    const bool blocks = static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_boundary_type) ==
                            QZ_ANCHOR_ON_BOUNDARY_ORACLE &&
                        ctx->params.qz_marker_algo_count == 1;
    if (sc->examined < sc->window) {
        if (sc->examined == 0)
            sc->arclog_at_start = static_cast<qz_uint32_t>(arclog_count());
        for (qz_uint32_t i = 0; i < sc->count && sc->anchor_ctx_offset < 0; i++) {
            qz_marker_ctx_t *m = &sc->members[i];
            if (m->algo_idx == QZ_MARKER_IDX_ARCLOG1 || m->sig_match == nullptr || m->sig_matcher.size == 0)
                continue;
            if (!m->sig_match(m, range, n))
                continue;
            if (m->algo_idx == 11) { // ism1: only remembered
                sc->ism1_seen = 1;
                continue;
            }
            if (blocks && m->algo_idx == QZ_MARKER_IDX_ORACLE1) {
                // Database blocks: detection goes on over the window, so
                // that archive logs can still turn boundaries off.
                sc->anchor_ctx_offset = static_cast<qz_int32_t>(i);
                sc->anchor_on_boundary_type = QZ_ANCHOR_ON_BOUNDARY_ORACLE;
                break;
            }
            auto_become(ctx, m->algo_flags, range, n);
            return;
        }
        if (sc->anchor_ctx_offset >= 0) {
            qz_marker_ctx_t *m = &sc->members[sc->anchor_ctx_offset];
            if (sc->examined > 0) // the signature test counted the first range
                oracle1_arc_log_check_pattern(m, range, n);
            m->boundary = ctx->boundary;
            m->find(m, range, n);
            ctx->marker = m->marker;
            ctx->boundary = m->boundary;
            ctx->boundary_mode = m->boundary_mode;
            ctx->block_size = m->block_size;
            if (m->boundary.first.found)
                sc->boundary_hits++;
        }
        sc->examined += n;
        if (sc->examined < sc->window)
            return;
    }
    const qz_uint32_t threshold = ctx->params.qz_arclog_threshold;
    const qz_uint64_t arclogs_now = arclog_count();
    if (sc->anchor_ctx_offset >= 0) {
        // Blocks were seen: boundaries, unless the stream is an archive log.
        if (threshold && arclogs_now - sc->arclog_at_start >= threshold) {
            QZ_TRACE(8, 0x20000, 0,
                     "auto marker detection: Disabling Oracle boundary detection, archive log pattern count %u",
                     static_cast<qz_uint32_t>(arclogs_now - sc->arclog_at_start));
            ctx->oracle_boundary_off = 1;
            auto_become(ctx, static_cast<qz_uint32_t>(ctx->params.qz_auto_fallback_algo), range, n);
        } else {
            const qz_marker_t found = ctx->marker;
            const qz_marker_boundary_t bd = ctx->boundary;
            qz_marker_ctx_init(ctx, QZ_MARKER_ALGO_FLAG_ORACLE1, 0, ctx->stats, &ctx->params);
            ctx->boundary = bd;
            ctx->marker = found;
        }
        return;
    }
    // The window is examined without a choice: fall back.
    const qz_uint32_t mask = static_cast<qz_uint32_t>(sc->ism1_seen ? ctx->params.qz_auto_ism_algo
                                                                     : ctx->params.qz_auto_fallback_algo);
    auto_become(ctx, mask, range, n);
}

} // namespace

// Fixed set: one member per flag of the mask, in registry order. False when
// no room for the members could be had.
bool multi_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    auto *sc = static_cast<multi_subctx_t *>(qz_malloc(sizeof(multi_subctx_t), k_mtype));
    auto *members = static_cast<qz_marker_ctx_t *>(alloc16(sizeof(qz_marker_ctx_t) * QZ_MARKER_MAX_ALGOS, "multi"));
    if (sc == nullptr || members == nullptr) {
        qz_free(sc);
        if (members)
            qz_numa_free_aligned(members, 16, sizeof(qz_marker_ctx_t) * QZ_MARKER_MAX_ALGOS, 0);
        qz_log(QZ_MARKER_LOG_MODULE, QZ_LOG_WARNING, nullptr, "marker set: memory no longer available (5001)");
        return false;
    }
    std::memset(sc, 0, sizeof *sc);
    sc->members = members;
    ctx->subctx = sc;
    ctx->subctx_free = multi_subctx_free;
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++) {
        const qz_uint32_t flag = qz_marker_algo_table[i].flag;
        if (!(ctx->algo_flags & flag) || i == QZ_MARKER_IDX_NONE || i == QZ_MARKER_IDX_AUTO)
            continue;
        qz_marker_ctx_t *m = &members[sc->active++];
        init_member(ctx, m, flag);
        ctx->hdr_search_size = std::max(ctx->hdr_search_size, m->hdr_search_size);
        ctx->marker_size = std::max(ctx->marker_size, m->marker_size);
    }
    sc->final_set = 1;
    ctx->find = multi_marker_find_hdr;
    return true;
}

bool auto_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    void *mem = ctx->auto_pool ? qz_pool_alloc(ctx->auto_pool, QZ_TRUE) : nullptr;
    if (mem == nullptr)
        mem = alloc16(sizeof(qz_marker_auto_subctx_t), "marker auto subctx");
    if (mem == nullptr)
        return false;
    auto *sc = static_cast<qz_marker_auto_subctx_t *>(mem);
    std::memset(static_cast<void *>(sc), 0, sizeof *sc);
    ctx->subctx = sc;
    ctx->subctx_free = auto_subctx_free;
    sc->window = ctx->params.qz_auto_detect_window;
    sc->anchor_ctx_offset = -1;
    const qz_uint32_t mask = ctx->algo_flags;
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++) {
        const qz_uint32_t flag = qz_marker_algo_table[i].flag;
        if (i == QZ_MARKER_IDX_NONE || i == QZ_MARKER_IDX_AUTO || (ctx->excluded_flags & flag))
            continue;
        if (mask != QZ_MARKER_ALGO_FLAG_AUTO && !(mask & flag))
            continue;
        qz_marker_ctx_t *m = &sc->members[sc->count];
        init_member(ctx, m, flag);
        if (m->sig_matcher.size == 0 && i != QZ_MARKER_IDX_ARCLOG1) {
            free_member(m); // no signature: not a candidate
            continue;
        }
        sc->count++;
        ctx->hdr_search_size = std::max(ctx->hdr_search_size, m->hdr_search_size);
        ctx->marker_size = std::max(ctx->marker_size, m->sig_matcher.size);
    }
    ctx->find = auto_marker_find_hdr_and_boundary;
    return true;
}
