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
// or several (detection again, over those), else none.
qz_uint32_t fallback_mask(qz_uint32_t mask)
{
    if (mask == 0 || (mask & ~QZ_MARKER_ALGO_FLAGS_ALL) || (mask & QZ_MARKER_ALGO_FLAG_AUTO))
        return QZ_MARKER_ALGO_FLAG_OFF;
    return mask;
}

void init_member(qz_marker_ctx_t *parent, qz_marker_ctx_t *m, qz_uint32_t flag, qz_uint32_t excluded = 0)
{
    std::memset(static_cast<void *>(m), 0, sizeof *m);
    m->auto_pool = parent->auto_pool;
    m->oracle1_pool = parent->oracle1_pool;
    m->excluded_flags = excluded;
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
    for (qz_uint32_t i = 0; i < sc->active + (sc->final_set ? 0u : 1u) && i < QZ_MARKER_MAX_ALGOS; i++)
        free_member(&sc->members[i]);
    qz_numa_free_aligned(sc->members, 16, sizeof(qz_marker_ctx_t) * QZ_MARKER_MAX_ALGOS, 0);
    qz_free(sc);
    ctx->subctx = nullptr;
}

// Joins a marker found over the punched list (positions before the current
// marker's offset are the stream's; the current marker's bytes are gone) to
// the current one when it reaches it, or takes it in place of the current
// one when it lies wholly before. True when the current marker changed.
bool multi_combine_marker(qz_marker_t *cur, const qz_marker_t &found)
{
    if (found.kind == QZ_MARKER_NONE || found.off > cur->off)
        return false;
    if (qz_uint64_t{found.off} + found.size < cur->off) {
        *cur = found;
        return true;
    }
    const qz_uint64_t size = qz_uint64_t{found.size} + cur->size;
    cur->algo_flags |= found.algo_flags;
    cur->kind = cur->kind == QZ_MARKER_EOF || found.kind == QZ_MARKER_EOF ? QZ_MARKER_EOF : QZ_MARKER_HEADER;
    cur->off = found.off;
    cur->size = static_cast<qz_uint32_t>(size < 0xFFFFFFFFu ? size : 0xFFFFFFFFu);
    return true;
}

// Detection mode: a fresh automatic-detection member in the next slot, over
// the set's mask less what was discovered.
void multi_embed_detector(qz_marker_ctx_t *ctx, multi_subctx_t *sc)
{
    init_member(ctx, &sc->members[sc->active], ctx->algo_flags, sc->discovered);
}

// The detecting member has chosen: a new member, or the end of discovery.
// True when the search must run again with the new member.
bool multi_discovered(qz_marker_ctx_t *ctx, multi_subctx_t *sc)
{
    qz_marker_ctx_t *m = &sc->members[sc->active];
    if (m->algo_idx == QZ_MARKER_IDX_AUTO)
        return false; // still detecting
    sc->discoveries++;
    const qz_uint32_t flag = m->algo_flags;
    if (flag == QZ_MARKER_ALGO_FLAG_OFF || m->find == nullptr || (sc->discovered & flag)) {
        free_member(m);
        sc->final_set = 1;
        return false;
    }
    sc->discovered |= flag;
    sc->active++;
    ctx->hdr_search_size = std::max(ctx->hdr_search_size, m->hdr_search_size);
    ctx->marker_size = std::max(ctx->marker_size, m->marker_size);
    if (sc->discoveries >= ctx->params.qz_marker_algo_count || sc->active >= QZ_MARKER_MAX_ALGOS)
        sc->final_set = 1;
    else
        multi_embed_detector(ctx, sc);
    return true;
}

void multi_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    auto *sc = static_cast<multi_subctx_t *>(ctx->subctx);
    if (sc->final_set && sc->active <= 1) {
        // A set of one member is that algorithm (of none, no algorithm).
        const qz_uint32_t flag = sc->active ? sc->members[0].algo_flags : QZ_MARKER_ALGO_FLAG_OFF;
        QZ_ASSERT_AS(flag != QZ_MARKER_ALGO_FLAG_AUTO, "algo != QZ_MARKER_ALGO_FLAG_AUTO");
        qz_marker_ctx_init(ctx, flag, 0, ctx->stats, &ctx->params);
        if (ctx->find)
            ctx->find(ctx, range, n);
        else
            qz_marker_none(ctx);
        return;
    }
    qz_marker_t best{};
    for (bool again = true; again;) {
        best = qz_marker_t{};
        for (qz_uint32_t i = 0; i < sc->active; i++) {
            qz_marker_ctx_t *m = &sc->members[i];
            if (m->find == nullptr)
                continue;
            m->find(m, range, n);
            best = combine(best, m->marker);
        }
        again = false;
        if (!sc->final_set) {
            qz_marker_ctx_t *d = &sc->members[sc->active];
            if (d->find)
                d->find(d, range, n);
            again = multi_discovered(ctx, sc);
        }
    }
    // Markers of the other members that touch the marker join it: they are
    // searched for over the range with the marker's own bytes punched out,
    // until nothing more joins (bounded: each join adds a member's flag,
    // each replacement moves the marker earlier).
    for (qz_uint32_t pass = 0; best.kind != QZ_MARKER_NONE && pass < 2 * QZ_MARKER_MAX_ALGOS; pass++) {
        qz_page_t pages[QZ_MARKER_PAGE_LIST_MAX];
        qz_page_t spare;
        qz_marker_page_ptr_t mp;
        qz_uint32_t len = qz_marker_make_page_list(range, n, &mp, pages, QZ_MARKER_PAGE_LIST_MAX, n);
        const qz_uint64_t end = qz_uint64_t{best.off} + best.size;
        if (end < len) {
            qz_marker_punch_hole(&mp, best.off, best.size, &spare);
            len -= best.size;
        }
        bool combined = false;
        for (qz_uint32_t i = 0; i < sc->active && !combined; i++) {
            qz_marker_ctx_t *m = &sc->members[i];
            if (m->find == nullptr || (best.algo_flags & m->algo_flags))
                continue;
            m->find(m, &mp.ptr, len);
            combined = multi_combine_marker(&best, m->marker);
        }
        if (!combined)
            break;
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

// Detection is over: the context becomes `mask` and searches the range. A
// mask of several algorithms detects again over them, from the next range
// on (so a window of 0 cannot turn detection into a loop).
void auto_become(qz_marker_ctx_t *ctx, qz_uint32_t mask, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_ctx_init(ctx, fallback_mask(mask), 0, ctx->stats, &ctx->params);
    if (ctx->find && ctx->algo_idx != QZ_MARKER_IDX_AUTO)
        ctx->find(ctx, range, n);
    else
        qz_marker_none(ctx);
}

// Hits per 256 KiB examined within the low and high halves of the
// appliance's rate range (inclusive); no hits never qualify.
bool auto_rate_in_range(qz_uint32_t hits, qz_uint32_t examined, qz_uint32_t range)
{
    const double r = examined / 262144.0;
    const double rate = r > 0 ? hits / r : 0.0;
    return rate != 0 && rate >= (range & 0xFFFFu) && rate <= (range >> 16);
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
    const qz_uint32_t anchoring = ctx->params.qz_marker_algo_count == 1
                                      ? static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_marker_algo)
                                      : 0u;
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
            if (anchoring & m->algo_flags) {
                // An anchoring algorithm: detection goes on over the window,
                // counting how often its markers come.
                if (sc->anchor_marker_type == 0)
                    sc->anchor_marker_type = m->algo_flags;
                m->find(m, range, n);
                if (m->marker.kind == QZ_MARKER_NONE)
                    return; // its signature without a valid marker
                sc->examined += m->marker.off;
                if (m->algo_flags != sc->anchor_marker_type)
                    return;
                if (m->marker.off != 0)
                    sc->hits++;
                ctx->marker = m->marker;
                if (sc->examined < sc->window)
                    return;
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
        if (sc->anchor_ctx_offset >= 0 || ctx->marker.kind == QZ_MARKER_NONE)
            sc->examined += n;
        if (sc->examined < sc->window)
            return;
    }
    const qz_uint32_t threshold = ctx->params.qz_arclog_threshold;
    const qz_uint64_t arclogs_now = arclog_count();
    const qz_uint32_t rates = ctx->params.qz_auto_rate_range;
    if (!sc->ism1_seen && sc->anchor_marker_type != 0 && auto_rate_in_range(sc->hits, sc->examined, rates)) {
        // The anchoring algorithm's markers came at the expected rate.
        auto_become(ctx, sc->anchor_marker_type, range, n);
        return;
    }
    if (!sc->ism1_seen && sc->anchor_ctx_offset >= 0) {
        // Blocks were seen: boundaries, unless the stream is an archive log
        // or they came at a rate outside the expected range.
        if (threshold && arclogs_now - sc->arclog_at_start >= threshold) {
            QZ_TRACE(8, 0x20000, 0,
                     "auto marker detection: Disabling Oracle boundary detection, archive log pattern count %u",
                     static_cast<qz_uint32_t>(arclogs_now - sc->arclog_at_start));
            ctx->oracle_boundary_off = 1;
            auto_become(ctx, static_cast<qz_uint32_t>(ctx->params.qz_auto_fallback_algo), range, n);
        } else if (!auto_rate_in_range(sc->boundary_hits, sc->examined, rates)) {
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

// A fixed set (one member per flag of the mask, in registry order) when the
// mask names no more algorithms than the set holds, else a set that
// discovers its members one detection at a time. False when no room for the
// members could be had.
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
    ctx->find = multi_marker_find_hdr;
    const qz_uint32_t mask = ctx->algo_flags;
    if ((mask & QZ_MARKER_ALGO_FLAG_AUTO) || qz_marker_popcount(mask) > ctx->params.qz_marker_algo_count) {
        // Discovery: one detecting member at a time.
        multi_embed_detector(ctx, sc);
        ctx->hdr_search_size = std::max(ctx->hdr_search_size, members[0].hdr_search_size);
        ctx->marker_size = std::max(ctx->marker_size, members[0].marker_size);
        return true;
    }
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
