// Database datafile blocks: fixed-size blocks that start with a 20-byte
// header (format byte A2 for 8 KiB, C2 for 16 KiB blocks, at byte 1) and
// end with a 4-byte tail repeating header bytes. A block is confirmed when
// its tail agrees with its header and the next block starts where the size
// says; confirmed blocks give boundaries, and every header is a marker.
#include <cstring>

#include "dedup/marker/qz_marker_priv.h"
#include "runtime/qz_alloc.h"

namespace {

constexpr qz_uint8_t k_id8k[3] = {0xA2, 0x00, 0x00};
constexpr qz_uint8_t k_id16k[3] = {0xC2, 0x00, 0x00};
constexpr qz_uint8_t k_arclog[4] = {0x01, 0x22, 0x00, 0x00};
constexpr qz_uint32_t k_hdr = 20;
constexpr qz_uint32_t k_keep = 4;

qz_marker_oracle1_subctx_t *sub(qz_marker_ctx_t *ctx)
{
    QZ_ASSERT(ctx->subctx != nullptr);
    return static_cast<qz_marker_oracle1_subctx_t *>(ctx->subctx);
}

bool boundaries_configured(const qz_marker_ctx_t *ctx)
{
    return static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_boundary_type) == QZ_ANCHOR_ON_BOUNDARY_ORACLE &&
           ctx->params.qz_marker_algo_count == 1;
}

void set_geometry(qz_marker_ctx_t *ctx, qz_uint32_t block)
{
    ctx->block_size = block;
    ctx->hdr_search_size = block + k_hdr;
    ctx->marker_size = block + k_hdr + 4;
    if (ctx->stats)
        ctx->stats->w[QZ_MSTAT_ORACLE_BLOCK_SIZE] = block;
}

void set_header(qz_marker_ctx_t *ctx, qz_uint64_t at)
{
    qz_marker_set(ctx, QZ_MARKER_HEADER, at, k_hdr);
    ctx->marker.keep = k_keep;
}

} // namespace

void oracle1_arc_log_check_pattern(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    for (qz_uint64_t s = 0; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[2], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        if (ctx->stats)
            qz_mstat_count(ctx->stats, QZ_MARKER_IDX_ARCLOG1, QZ_MARKER_HEADER)++;
        s += static_cast<qz_uint64_t>(pos);
    }
}

namespace {

// Whether the block whose header starts at h is followed by the next block
// and its tail repeats its header (either byte order).
bool oracle1_compare_block(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t h)
{
    qz_marker_oracle1_subctx_t *sc = sub(ctx);
    qz_uint8_t head[12], tail[24];
    const qz_uint64_t b = ctx->block_size;
    if (!qz_marker_read(range, n, h, head, sizeof head) || !qz_marker_read(range, n, h + b - 4, tail, sizeof tail))
        return false;
    sc->head0 = head[0];
    std::memcpy(sc->head8, head + 8, 4);
    std::memcpy(sc->tail, tail, 4);
    if (std::memcmp(tail + 5, ctx->id[0].pattern, 3) != 0)
        return false;
    if (tail[1] == head[0] && tail[2] == head[8] && tail[3] == head[9])
        sc->byte_order = 1;
    else if (tail[0] == head[10] && tail[1] == head[11] && tail[2] == head[0])
        sc->byte_order = 2;
    else
        return false;
    return true;
}

// From a candidate header at *h, the first confirmed block; candidates move
// on to the next header pattern at least 4 bytes further.
bool oracle1_match_tail(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t *h)
{
    qz_marker_oracle1_subctx_t *sc = sub(ctx);
    const qz_uint64_t need = qz_uint64_t{ctx->block_size} + k_hdr;
    while (*h + need <= n) {
        if (oracle1_compare_block(ctx, range, n, *h)) {
            sc->match = 1;
            ctx->boundary.carried = 1;
            std::memset(sc->tail, 0, sizeof sc->tail);
            return true;
        }
        sc->match = 0;
        qz_uint64_t from = *h + 4;
        for (;;) {
            if (from >= n)
                return false;
            const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(from),
                                                    static_cast<qz_uint32_t>(n - from));
            if (pos < 0)
                return false;
            if (pos >= static_cast<qz_int64_t>(k_keep)) {
                *h = from + static_cast<qz_uint64_t>(pos) - k_keep;
                break;
            }
            from += static_cast<qz_uint64_t>(pos); // ended within the first 4 bytes: once more after it
        }
    }
    return false;
}

void oracle1_marker_find_anchor_on_boundary(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_oracle1_subctx_t *sc = sub(ctx);
    qz_marker_boundary_t &bd = ctx->boundary;
    qz_marker_none(ctx);
    if (bd.carried && ctx->block_size == 16384 && bd.second.found && bd.second.off != 0) {
        const qz_uint32_t b2 = bd.second.off;
        qz_marker_boundary_clear(&bd);
        if (b2 <= n)
            bd.first = {1, b2};
        return;
    }
    const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, 0, n);
    if (pos < static_cast<qz_int64_t>(k_keep)) {
        qz_marker_boundary_clear(&bd);
        sc->in_train = 0;
        return;
    }
    const qz_uint64_t a = static_cast<qz_uint64_t>(pos) - k_keep;
    qz_uint64_t h = a;
    if (oracle1_match_tail(ctx, range, n, &h)) {
        set_header(ctx, h);
        bd.first = {1, static_cast<qz_uint32_t>(h)};
        bd.second = {1, static_cast<qz_uint32_t>(h + ctx->block_size)};
        bd.carried = h == 0;
        sc->in_train = 1;
        return;
    }
    qz_marker_boundary_clear(&bd);
    if (sc->in_train) {
        bd.first = {1, static_cast<qz_uint32_t>(a)};
        set_header(ctx, a);
    }
    sc->in_train = 0;
}

void oracle1_marker_find_anchor_on_marker(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    // A header pattern ending fewer than 4 bytes into the range belongs to a
    // block that starts before it: the search goes on after it.
    for (qz_uint64_t s = 0; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            break;
        s += static_cast<qz_uint64_t>(pos);
        if (s >= ctx->marker_size) {
            set_header(ctx, s - ctx->marker_size);
            return;
        }
    }
    qz_marker_none(ctx);
    qz_marker_boundary_clear(&ctx->boundary);
}

void oracle1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    if (boundaries_configured(ctx)) {
        // Without automatic detection in front, the signature test picks
        // the block geometry at the first range that shows blocks.
        if (ctx->boundary_mode == 0 && !oracle1_sig_match_func(ctx, range, n)) {
            qz_marker_none(ctx);
            qz_marker_boundary_clear(&ctx->boundary);
            return;
        }
        oracle1_marker_find_anchor_on_boundary(ctx, range, n);
    } else if ((static_cast<qz_uint32_t>(ctx->params.qz_marker_algo_flags) & QZ_MARKER_ALGO_FLAG_ORACLE1) ||
               ctx->params.qz_marker_algo_count > 1) {
        oracle1_marker_find_anchor_on_marker(ctx, range, n);
    } else {
        qz_marker_none(ctx);
        qz_marker_boundary_clear(&ctx->boundary);
    }
}

} // namespace

int oracle1_sig_match_func(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    const bool boundaries = boundaries_configured(ctx);
    if (!boundaries &&
        !(static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_marker_algo) & QZ_MARKER_ALGO_FLAG_ORACLE1)) {
        ctx->boundary_mode = 0;
        return 0;
    }
    qz_int64_t pos = qz_marker_search(&ctx->id[0], range, 0, n);
    bool big = false;
    if (pos < 4 && ctx->id[1].size) {
        pos = qz_marker_search(&ctx->id[1], range, 0, n);
        if (pos >= 4) {
            ctx->id[0] = ctx->id[1];
            std::memset(&ctx->id[1], 0, sizeof ctx->id[1]);
            big = true;
        }
    }
    if (pos >= 4) {
        if (boundaries)
            set_geometry(ctx, ctx->id[0].pattern[0] == 0xA2 && !big ? 8192 : 16384);
        else {
            ctx->hdr_search_size = k_hdr;
            ctx->marker_size = 4;
        }
        const qz_uint64_t upto = static_cast<qz_uint64_t>(pos) - ctx->marker_size + k_hdr;
        const qz_int64_t span = static_cast<qz_int64_t>(pos) - ctx->marker_size + k_hdr;
        oracle1_arc_log_check_pattern(ctx, range, span <= 0 ? 0 : static_cast<qz_uint32_t>(upto < n ? upto : n));
        ctx->boundary_mode = 1;
        return 1;
    }
    ctx->marker_size = 4;
    if (n >= 5)
        oracle1_arc_log_check_pattern(ctx, range, n - 4);
    ctx->boundary_mode = 0;
    return 0;
}

void oracle1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_id8k, sizeof k_id8k);
    qz_marker_set_id(ctx, 1, k_id16k, sizeof k_id16k);
    qz_marker_set_id(ctx, 2, k_arclog, sizeof k_arclog);
    void *sc = ctx->oracle1_pool ? qz_pool_alloc(ctx->oracle1_pool, QZ_TRUE) : nullptr;
    if (sc == nullptr)
        sc = qz_numa_malloc_aligned_pc(sizeof(qz_marker_oracle1_subctx_t), 16, __FILE__, __LINE__, __func__, -1, 29,
                                       0, __builtin_return_address(0), 0, "oracle1 subctx", "oracle1 subctx");
    if (sc == nullptr) {
        // No room for the block state: no blocks are detected.
        ctx->find = nullptr;
        return;
    }
    std::memset(sc, 0, sizeof(qz_marker_oracle1_subctx_t));
    ctx->subctx = sc;
    ctx->find = oracle1_marker_find_hdr;
    ctx->sig_match = oracle1_sig_match_func;
    ctx->subctx_free = qz_marker_subctx_free;
    if (boundaries_configured(ctx)) {
        set_geometry(ctx, 16384);
    } else {
        ctx->block_size = 16384;
        ctx->hdr_search_size = k_hdr;
        ctx->marker_size = 4;
    }
}
