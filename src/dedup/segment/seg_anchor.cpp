// Content-defined anchoring: fingerprint environments and the rolling-hash
// anchor contexts of all ten versions.
#include "dedup/segment/seg_anchor.h"

#include <algorithm>
#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {

constexpr qz_uint32_t k_rabin_poly = 0x45C2B6A1u;
constexpr qz_uint32_t k_v9_win_min = 32; // 8 * win_val_size: a byte matters for 32 shifts
constexpr int k_log_module = 0;
constexpr int k_mtype_ssa = QZ_MTYPE_BUF;

ssa_fenv_t *g_default_fenv = nullptr;

inline qz_uint32_t rotl32(qz_uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The hash families, by what they do with the incoming and outgoing byte.
enum class hash_kind { rabin, rotxor, shiftadd, shiftxor, fixed };

hash_kind kind_of(qz_uint32_t version)
{
    switch (version) {
    case 1: case 2: case 3: case 4: case 5: case 6: return hash_kind::rabin;
    case 7: return hash_kind::rotxor;
    case 8: return hash_kind::shiftadd;
    case 9: return hash_kind::shiftxor;
    case 10: return hash_kind::fixed;
    default: break;
    }
    qz_panic_prepare();
    qz_panic("%s: %s: %d: anchoring version %u not implemented", __FILE__, __func__, __LINE__, version);
}

template <hash_kind K> inline qz_uint32_t h_fill(const ssa_fenv_t *f, qz_uint32_t h, qz_uint8_t b)
{
    if constexpr (K == hash_kind::rabin)
        return ((h << 8) | b) ^ f->T[h >> 24];
    else if constexpr (K == hash_kind::rotxor)
        return rotl32(h, 8) ^ b;
    else if constexpr (K == hash_kind::shiftadd)
        return 2 * h + b;
    else
        return (h << 1) ^ b;
}

template <hash_kind K> inline qz_uint32_t h_slide(const ssa_fenv_t *f, qz_uint32_t h, qz_uint8_t o, qz_uint8_t b)
{
    if constexpr (K == hash_kind::rabin)
        return h_fill<K>(f, h ^ f->U[o], b);
    else if constexpr (K == hash_kind::rotxor)
        return rotl32(h, 8) ^ o ^ b;
    else
        return h_fill<K>(f, h, b);
}

constexpr bool uses_outgoing(hash_kind k) { return k == hash_kind::rabin || k == hash_kind::rotxor; }

inline bool mask_rule(const ssa_fenv_t *f) { return f->version <= 3; }

// Slides up to `steps` windows over `in`. Mask versions stop after the first
// window that matches (*hit); maximum versions keep the largest hash (the
// later window wins ties). Returns the steps taken.
template <hash_kind K, bool MASK, bool TRACK = false>
size_t slide_run(ssa_anchor_ctx_t *c, const qz_uint8_t *in, size_t steps, bool *hit)
{
    const ssa_fenv_t *f = c->fenv;
    const qz_uint32_t A = f->anchor_size, mask = f->anchor_mask;
    qz_uint32_t h = c->hash, best = c->best_val, best_off = c->best_off, off = c->curr_win.off;
    qz_uint32_t bv = c->blk_open.val, bo = c->blk_open.off, bl = c->blk_left;
    size_t i = 0;
    *hit = false;
    auto step = [&](qz_uint8_t o, qz_uint8_t b) {
        h = h_slide<K>(f, h, o, b);
        off++;
        if constexpr (MASK) {
            if ((h & mask) == mask)
                return true;
        } else {
            if (h >= best) {
                best = h;
                best_off = off;
            }
            // The windows' blocks, for the segment after the cut (a block
            // opens at value 0, which its first window always reaches).
            if constexpr (TRACK) {
                if (h >= bv) {
                    bv = h;
                    bo = off;
                }
                if (--bl == 0) {
                    if (c->blk_n < SSA_CARRY_BLOCKS)
                        c->blk[c->blk_n++] = {bv, bo};
                    bv = 0;
                    bl = SSA_CARRY_BLOCK;
                }
            }
        }
        return false;
    };
    // While the window begins before this input, the outgoing bytes are the
    // buffered ones.
    const size_t from_buf = uses_outgoing(K) ? std::min<size_t>(steps, A) : 0;
    qz_uint32_t head = c->win_head;
    for (; i < from_buf; i++) {
        const qz_uint8_t o = c->win_buf[head];
        c->win_buf[head] = in[i];
        head = head + 1 == A ? 0 : head + 1;
        if (step(o, in[i])) {
            *hit = true;
            i++;
            break;
        }
    }
    if (!*hit) {
        for (; i < steps; i++) {
            if ((i & 255) == 0)
                __builtin_prefetch(in + i + 256);
            if (step(uses_outgoing(K) ? in[i - A] : 0, in[i])) {
                *hit = true;
                i++;
                break;
            }
        }
    }
    if (uses_outgoing(K) && !*hit && i > A) {
        std::memcpy(c->win_buf, in + i - A, A);
        head = 0;
    }
    c->win_head = head;
    if constexpr (MASK) {
        best = h;
        best_off = off;
    }
    c->hash = h;
    c->best_val = best;
    c->best_off = best_off;
    c->blk_open = {bv, bo};
    c->blk_left = bl;
    c->bytes_seen += static_cast<qz_uint32_t>(off - c->curr_win.off);
    c->curr_win.off = off;
    return i;
}

size_t slide_fixed(ssa_anchor_ctx_t *c, size_t steps)
{
    c->curr_win.off += static_cast<qz_uint32_t>(steps);
    c->bytes_seen += static_cast<qz_uint32_t>(steps);
    c->best_off = c->fenv->avg;
    return steps;
}

int count_rest(ssa_anchor_ctx_t *c, size_t n)
{
    c->bytes_seen += static_cast<qz_uint32_t>(n);
    return c->bytes_seen >= c->target;
}

void take_anchor(ssa_anchor_ctx_t *ssa_ctx)
{
    ssa_fenv_t *fenv = ssa_ctx->fenv;
    QZ_ASSERT(ssa_ctx->bytes_seen == ssa_ctx->curr_win.off + fenv->anchor_size);
    __atomic_fetch_add(&fenv->num_anchor_cuts, 1, __ATOMIC_RELAXED);
    // The open block holds windows unless one closed just now.
    if (ssa_ctx->blk_left != SSA_CARRY_BLOCK && ssa_ctx->blk_n < SSA_CARRY_BLOCKS) {
        ssa_ctx->blk[ssa_ctx->blk_n++] = ssa_ctx->blk_open;
        ssa_ctx->blk_left = SSA_CARRY_BLOCK;
    }
    // With a minimum of 0 (1 with version 2) the first window may be the
    // cut: a segment still takes at least one byte, or the stream would not
    // move on.
    const qz_uint32_t target = ssa_ctx->best_off - fenv->adjust_size + fenv->skip_last_n_bytes;
    ssa_ctx->target = target ? target : 1;
    ssa_ctx->state = SSA_STATE_ANCHOR;
}

void take_forced(ssa_anchor_ctx_t *c)
{
    ssa_fenv_t *f = c->fenv;
    __atomic_fetch_add(&f->num_forced_cuts, 1, __ATOMIC_RELAXED);
    c->target = f->max - f->skip_last_n_bytes - f->skip_first_n_bytes;
    c->state = SSA_STATE_FORCED;
}

// The first window of a segment's search opens the block it falls in.
void track_first(ssa_anchor_ctx_t *c, qz_uint32_t h)
{
    const qz_uint32_t off = c->curr_win.off;
    c->blk_left = SSA_CARRY_BLOCK - static_cast<qz_uint32_t>((c->stream_pos + off) % SSA_CARRY_BLOCK);
    c->blk_open = {h, off};
    if (--c->blk_left == 0) {
        c->blk[c->blk_n++] = c->blk_open;
        c->blk_open.val = 0;
        c->blk_left = SSA_CARRY_BLOCK;
    }
}

// The search has reached the windows the segment before already hashed: their
// blocks join the best (they are later than every window so far, so they win
// ties), the last of them stays open, and the bytes up to the last of their
// windows pass unhashed; the fill there resumes the search.
void carry_jump(ssa_anchor_ctx_t *c)
{
    const bool have = c->state != SSA_STATE_SKIP;
    qz_uint32_t best = c->best_val, boff = c->best_off;
    const qz_uint32_t end = c->blk_n + c->blk_carried;
    for (qz_uint32_t i = c->blk_n; i < end; i++) {
        if ((!have && i == c->blk_n) || c->blk[i].val >= best) {
            best = c->blk[i].val;
            boff = c->blk[i].off;
        }
    }
    c->best_val = best;
    c->best_off = boff;
    const qz_uint32_t left =
        SSA_CARRY_BLOCK - 1 - static_cast<qz_uint32_t>((c->stream_pos + c->jump_to) % SSA_CARRY_BLOCK);
    if (left == 0) {
        c->blk_n = end;
        c->blk_open.val = 0;
        c->blk_left = SSA_CARRY_BLOCK;
    } else {
        c->blk_n = end - 1;
        c->blk_open = c->blk[end - 1];
        c->blk_left = left;
    }
    c->blk_carried = 0;
    c->skip_to = c->jump_to;
    c->jump_from = 0;
    c->jump_to = 0;
    c->resumed = 1;
    c->state = SSA_STATE_SKIP;
}

// The steps every version shares; FAST9 slides through the context's slide
// function and keeps no window buffer.
template <hash_kind K, bool FAST9> int update_impl(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n)
{
    const ssa_fenv_t *f = c->fenv;
    const qz_uint32_t A = f->anchor_size;
    const qz_uint32_t E = f->max - f->skip_last_n_bytes, L = E + A;
    const bool mask = mask_rule(f);

    if (c->state >= SSA_STATE_ANCHOR)
        return count_rest(c, n);
    if (c->state == SSA_STATE_SKIP) {
        for (;;) {
            const qz_uint32_t to = c->skip_to;
            if (c->bytes_seen < to) {
                size_t take = std::min<size_t>(n, to - c->bytes_seen);
                c->bytes_seen += static_cast<qz_uint32_t>(take);
                p += take;
                n -= take;
                if (c->bytes_seen < to)
                    return 0;
            }
            if (FAST9 || !c->jump_from || to != c->jump_from)
                break;
            carry_jump(c);
        }
        c->state = SSA_STATE_FILL;
        c->curr_win.off = c->skip_to;
        c->hash = 0;
        c->win_fill = 0;
        c->win_head = 0;
    }
    if (c->state == SSA_STATE_FILL) {
        size_t take = std::min<size_t>(n, A - c->win_fill);
        qz_uint32_t h = c->hash;
        for (size_t i = 0; i < take; i++)
            h = h_fill<K == hash_kind::fixed ? hash_kind::shiftxor : K>(f, h, p[i]);
        if (!FAST9 && uses_outgoing(K))
            std::memcpy(c->win_buf + c->win_fill, p, take);
        c->hash = h;
        c->win_fill += static_cast<qz_uint32_t>(take);
        c->bytes_seen += static_cast<qz_uint32_t>(take);
        p += take;
        n -= take;
        if (!c->resumed) {
            c->best_val = h;
            c->best_off = c->curr_win.off;
        }
        if (c->win_fill < A)
            return 0;
        c->state = SSA_STATE_SLIDE;
        if (!FAST9 && c->track && !c->resumed)
            track_first(c, h);
        c->resumed = 0;
        if (!FAST9) {
            if (mask ? (h & f->anchor_mask) == f->anchor_mask : c->curr_win.off == E) {
                take_anchor(c);
                return count_rest(c, n);
            }
            if (c->bytes_seen == L) {
                take_forced(c);
                return count_rest(c, n);
            }
        }
    }
    // Sliding, up to the windows the segment before hashed.
    size_t steps = std::min<size_t>(L - c->bytes_seen, n);
    if (!FAST9 && c->jump_from)
        steps = std::min<size_t>(steps, c->jump_from - 1 + A - c->bytes_seen);
    bool hit = false;
    size_t used;
    if constexpr (FAST9) {
        c->slide(c, p, steps);
        used = steps;
    } else if constexpr (K == hash_kind::fixed) {
        used = slide_fixed(c, steps);
    } else if constexpr (K == hash_kind::rabin) {
        used = mask        ? slide_run<K, true>(c, p, steps, &hit)
               : c->track ? slide_run<K, false, true>(c, p, steps, &hit)
                          : slide_run<K, false>(c, p, steps, &hit);
    } else {
        used = c->track ? slide_run<K, false, true>(c, p, steps, &hit) : slide_run<K, false>(c, p, steps, &hit);
    }
    p += used;
    n -= used;
    if (!FAST9 && c->jump_from && c->curr_win.off + 1 == c->jump_from) {
        carry_jump(c);
        return update_impl<K, FAST9>(c, p, n);
    }
    if (hit || (!mask && c->curr_win.off == E)) {
        take_anchor(c);
        return count_rest(c, n);
    }
    if (c->bytes_seen == L) {
        take_forced(c);
        return count_rest(c, n);
    }
    return 0;
}

int update_rabin(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::rabin, false>(c, p, n); }
int update_rotxor(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::rotxor, false>(c, p, n); }
int update_shiftadd(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::shiftadd, false>(c, p, n); }
int update_shiftxor(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::shiftxor, false>(c, p, n); }
int update_fixed(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::fixed, false>(c, p, n); }

} // namespace

int ssa_anchor_ctx_update_common(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t len)
{
    switch (kind_of(c->fenv->version)) {
    case hash_kind::rabin: return update_rabin(c, buf, len);
    case hash_kind::rotxor: return update_rotxor(c, buf, len);
    case hash_kind::shiftadd: return update_shiftadd(c, buf, len);
    case hash_kind::shiftxor: return update_shiftxor(c, buf, len);
    case hash_kind::fixed: return update_fixed(c, buf, len);
    }
    return 0;
}

int ssa_anchor_ctx_update9(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t len)
{
    return update_impl<hash_kind::shiftxor, true>(c, buf, len);
}

namespace {

// The common update, resolved once per context to its version's entry.
ssa_update_fn_t common_for(qz_uint32_t version)
{
    switch (kind_of(version)) {
    case hash_kind::rabin: return update_rabin;
    case hash_kind::rotxor: return update_rotxor;
    case hash_kind::shiftadd: return update_shiftadd;
    case hash_kind::shiftxor: return update_shiftxor;
    case hash_kind::fixed: return update_fixed;
    }
    return ssa_anchor_ctx_update_common;
}

} // namespace

ssa_fenv_t *ssa_alloc(void)
{
    void *mem = qz_numa_malloc_aligned_pc(sizeof(ssa_fenv_t), alignof(ssa_fenv_t), __FILE__, __LINE__, __func__, -1,
                                          k_mtype_ssa, 0, __builtin_return_address(0), 0, "ssa fenv", "ssa fenv");
    ssa_fenv_t *fenv = static_cast<ssa_fenv_t *>(mem);
    QZ_PANIC_IF(fenv == NULL);
    std::memset(static_cast<void *>(fenv), 0, sizeof *fenv);
    qz_mutex_init(&fenv->mutex, "ssa fenv mutex");
    fenv->changeable = 1;
    return fenv;
}

void ssa_release(ssa_fenv_t *fenv)
{
    if (fenv == nullptr) {
        fenv = g_default_fenv;
        g_default_fenv = nullptr;
        if (fenv == nullptr)
            return;
    } else if (fenv == g_default_fenv) {
        g_default_fenv = nullptr;
    }
    qz_mutex_destroy(&fenv->mutex);
    qz_numa_free_aligned(fenv, alignof(ssa_fenv_t), sizeof(ssa_fenv_t), 0);
}

ssa_fenv_t *ssa_default_fenv(void) { return g_default_fenv; }

qz_err_t *ssa_init(qz_uint32_t seg_min_size, qz_uint32_t seg_avg_size, qz_uint32_t seg_max_size,
                   qz_uint32_t anchor_size, qz_uint32_t version, qz_uint32_t flags, ssa_fenv_t *fenv)
{
    // Effective sizes by the version's rules, in 64 bits: the appliance's
    // values must not wrap before they are checked.
    const qz_int64_t m = seg_min_size, a = seg_avg_size, x = seg_max_size;
    qz_int64_t min = m, max = x, skip_first = m, skip_last = 0, adjust = 0;
    switch (version) {
    case 1: break;
    case 2: adjust = 1; break;
    case 3: skip_first = 0; skip_last = m; break;
    case 4: min = 1; max = 2 * a - 1; skip_first = 1; break;
    case 5: case 7: case 8: case 9: max = 2 * a - m; break;
    case 6: min = 3 * a / 4; max = 2 * a - min; skip_first = min; break;
    case 10: min = 0; max = a; skip_first = 0; break;
    default: max = x == 0 ? 0 : 2 * a - m; break;
    }
    const bool mask_version = version >= 1 && version <= 3;
    const qz_int64_t dist = a - min;

    const char *violated = nullptr;
    if (version == 7 && anchor_size % 4 != 0)
        violated = "anchor_size % 4 == 0";
    else if ((version == 8 || version == 9) && anchor_size < k_v9_win_min)
        violated = "anchor_size >= 8 * win_val_size";
    else if (seg_avg_size == 0)
        violated = "seg_avg_size == 0";
    else if (mask_version && 2 * min > a)
        violated = "version <= 3 && 2 * seg_min_size > seg_avg_size";
    else if (max < a)
        violated = "seg_max_size < seg_avg_size";
    else if (max > 0xFFFF)
        violated = "seg_max_size > MAXUINT16";
    else if (version == 0)
        violated = "version >= 1";
    else if (version > SSA_VERSION_MAX)
        violated = "version <= 10";
    else if (adjust > min)
        violated = "adjust_size <= seg_min_size";
    else if (mask_version && (dist <= 0 || (dist & (dist - 1)) != 0))
        violated = "(fenv->anchor_mask & fenv->anchor_dist)";
    else if (anchor_size == 0 || anchor_size > SSA_WINDOW_MAX)
        violated = "anchor_size >= 1 && anchor_size <= 64";
    // A minimum of 0 (or of 1 with version 2) is accepted: take_anchor keeps
    // the cut from falling at 0 bytes.
    if (violated)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", violated);

    if (fenv == nullptr)
        fenv = g_default_fenv;
    if (fenv && fenv->min == min && fenv->max == max && fenv->anchor_size == anchor_size && fenv->version == version) {
        qz_log(k_log_module, QZ_LOG_INFO, nullptr, "Not changing ssa fenv.\n");
        return nullptr;
    }
    qz_log(k_log_module, QZ_LOG_INFO, nullptr, "New fingerprint environment.\n");
    if (fenv == nullptr)
        fenv = g_default_fenv = ssa_alloc();

    qz_mutex_lock(&fenv->mutex);
    if (__atomic_load_n(&fenv->changeable, __ATOMIC_ACQUIRE) == 0) {
        qz_mutex_unlock(&fenv->mutex);
        qz_log(k_log_module, QZ_LOG_INFO, "MSG-QZR-00032",
               "The fingerprint environment can not be changed without restarting the filesystem.\n");
        return qz_err(QZ_ERR_INUSE);
    }
    fenv->max = static_cast<qz_uint32_t>(max);
    fenv->anchor_size = anchor_size;
    fenv->version = version;
    fenv->min = static_cast<qz_uint32_t>(min);
    fenv->avg = seg_avg_size;
    fenv->flags = flags;
    if (mask_version) {
        fenv->anchor_dist = static_cast<qz_uint32_t>(dist);
        fenv->mask_left_shift = version == 2 ? 6 : 0;
        fenv->anchor_mask = (fenv->anchor_dist - 1) << fenv->mask_left_shift;
    }
    fenv->adjust_size = static_cast<qz_uint32_t>(adjust);
    fenv->skip_first_n_bytes = static_cast<qz_uint32_t>(skip_first);
    fenv->skip_last_n_bytes = static_cast<qz_uint32_t>(skip_last);
    qz_log(k_log_module, QZ_LOG_INFO, nullptr,
           "Segmentation: version [%u], min [%u], avg [%u], max [%u], mask = [0x%x], skip_first [%u], skip_last [%u]",
           version, fenv->min - fenv->adjust_size, fenv->avg - fenv->adjust_size, fenv->max - fenv->adjust_size,
           fenv->anchor_mask, fenv->skip_first_n_bytes, fenv->skip_last_n_bytes);
    fenv->num_anchor_cuts = fenv->num_forced_cuts = fenv->num_clamp_kept = fenv->num_clamped = 0;

    // T[t] = t * x^32 mod P; U[v] = the hash of a window whose first byte is
    // v and whose other bytes are 0.
    for (qz_uint32_t t = 0; t < 256; t++) {
        qz_uint32_t r = t;
        for (int i = 0; i < 32; i++)
            r = (r << 1) ^ ((r & 0x80000000u) ? k_rabin_poly : 0);
        fenv->T[t] = r;
    }
    qz_uint8_t scratch[SSA_WINDOW_MAX] = {};
    for (qz_uint32_t v = 0; v < 256; v++) {
        scratch[0] = static_cast<qz_uint8_t>(v);
        qz_uint32_t h = 0;
        for (qz_uint32_t i = 0; i < anchor_size; i++)
            h = h_fill<hash_kind::rabin>(fenv, h, scratch[i]);
        fenv->U[v] = h;
    }
    qz_mutex_unlock(&fenv->mutex);
    return nullptr;
}

void ssa_anchor_ctx_init(ssa_anchor_ctx_t *ctx, ssa_fenv_t *fenv)
{
    if (fenv == nullptr)
        fenv = g_default_fenv;
    QZ_ASSERT(fenv != NULL);
    std::memset(ctx, 0, sizeof *ctx);
    ctx->fenv = fenv;
    ctx->state = SSA_STATE_SKIP;
    ctx->skip_to = fenv->skip_first_n_bytes;
    ctx->blk_left = SSA_CARRY_BLOCK;
    ctx->update = common_for(fenv->version);
    if (fenv->version == 9 && (fenv->flags & SSA_FLAG_FAST9)) {
        ctx->update = ssa_anchor_ctx_update9;
        ctx->slide = (fenv->flags & SSA_FLAG_SSE2) ? ssa_window_slide_9_unroll_v35 : ssa_window_slide_9_unroll;
    }
}

void ssa_anchor_ctx_next(ssa_anchor_ctx_t *ctx)
{
    ssa_fenv_t *f = ctx->fenv;
    const qz_uint32_t T = ctx->target, F = f->skip_first_n_bytes, E = f->max - f->skip_last_n_bytes;
    const qz_uint64_t pos = ctx->stream_pos, next = pos + T;
    // The blocks from the first one wholly past the next segment's first
    // window to the one holding the last window searched.
    const qz_uint64_t first = pos + T + F, id_first = first / SSA_CARRY_BLOCK;
    const qz_uint64_t id_c = id_first + (first % SSA_CARRY_BLOCK != 0), id_e = (pos + E) / SSA_CARRY_BLOCK;
    const qz_uint64_t id_0 = (pos + F) / SSA_CARRY_BLOCK;
    // Versions 4 and 5: the Rabin hash costs more than keeping the blocks, and
    // their search reaches far past the cut (the others lose by it).
    const bool max_rule = f->version == 4 || f->version == 5;
    ssa_block_t keep[SSA_CARRY_BLOCKS];
    qz_uint32_t n = 0, from = 0, to = 0;
    if (max_rule && ctx->track && ctx->state == SSA_STATE_ANCHOR && id_c <= id_e && id_e - id_0 < ctx->blk_n) {
        from = static_cast<qz_uint32_t>(id_c * SSA_CARRY_BLOCK - next);
        to = E - T;
        // Worth it, and the jump falls after the window's bytes are in.
        if (to >= from + f->anchor_size) {
            for (qz_uint64_t id = id_c; id <= id_e; id++) {
                keep[n] = ctx->blk[id - id_0];
                keep[n++].off -= T;
            }
        }
    }
    ssa_anchor_ctx_init(ctx, f);
    ctx->stream_pos = next;
    ctx->track = max_rule;
    if (n) {
        const qz_uint32_t at = static_cast<qz_uint32_t>(id_c - id_first); // after the block rehashed
        std::memcpy(ctx->blk + at, keep, n * sizeof keep[0]);
        ctx->blk_carried = n;
        ctx->jump_from = from;
        ctx->jump_to = to;
    }
}

int ssa_anchor_ctx_update(const void *buf, size_t len, void *arg)
{
    ssa_anchor_ctx_t *ctx = static_cast<ssa_anchor_ctx_t *>(arg);
    ssa_fenv_t *fenv = ctx->fenv;
    if (__atomic_load_n(&fenv->changeable, __ATOMIC_ACQUIRE)) {
        qz_mutex_lock(&fenv->mutex);
        __atomic_store_n(&fenv->changeable, 0, __ATOMIC_RELEASE);
        qz_mutex_unlock(&fenv->mutex);
    }
    ctx->update(ctx, static_cast<const qz_uint8_t *>(buf), len);
    return (ctx->state == SSA_STATE_ANCHOR || ctx->state == SSA_STATE_FORCED) && ctx->bytes_seen >= ctx->target;
}

qz_uint32_t ssa_clamp_seg_size(qz_uint32_t size, ssa_fenv_t *fenv)
{
    if (fenv == nullptr)
        fenv = g_default_fenv;
    if (size <= fenv->max) {
        __atomic_fetch_add(&fenv->num_clamp_kept, 1, __ATOMIC_RELAXED);
        return size;
    }
    __atomic_fetch_add(&fenv->num_clamped, 1, __ATOMIC_RELAXED);
    return fenv->max - fenv->min;
}
