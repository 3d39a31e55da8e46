// The anchor contexts' update as it was written first: one rolling hash,
// one window at a time. The tests hold the library's faster forms to its
// cuts and context states, byte for byte; the anchoring benchmark measures
// it beside them.
#pragma once

#include <algorithm>
#include <cstring>

#include "dedup/segment/seg_anchor.h"

namespace seg_anchor_scalar {

inline qz_uint32_t rotl32(qz_uint32_t v, unsigned n) { return (v << n) | (v >> (32 - n)); }

// The hash families, by what they do with the incoming and outgoing byte.
enum class hash_kind { rabin, rotxor, shiftadd, shiftxor, fixed };

inline hash_kind kind_of(qz_uint32_t version)
{
    switch (version) {
    case 1: case 2: case 3: case 4: case 5: case 6: return hash_kind::rabin;
    case 7: return hash_kind::rotxor;
    case 8: return hash_kind::shiftadd;
    case 9: return hash_kind::shiftxor;
    case 10: return hash_kind::fixed;
    default: break;
    }
    return hash_kind::fixed;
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

inline size_t slide_fixed(ssa_anchor_ctx_t *c, size_t steps)
{
    c->curr_win.off += static_cast<qz_uint32_t>(steps);
    c->bytes_seen += static_cast<qz_uint32_t>(steps);
    c->best_off = c->fenv->avg;
    return steps;
}

inline int count_rest(ssa_anchor_ctx_t *c, size_t n)
{
    c->bytes_seen += static_cast<qz_uint32_t>(n);
    return c->bytes_seen >= c->target;
}

inline void take_anchor(ssa_anchor_ctx_t *ssa_ctx)
{
    ssa_fenv_t *fenv = ssa_ctx->fenv;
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

inline void take_forced(ssa_anchor_ctx_t *c)
{
    ssa_fenv_t *f = c->fenv;
    __atomic_fetch_add(&f->num_forced_cuts, 1, __ATOMIC_RELAXED);
    c->target = f->max - f->skip_last_n_bytes - f->skip_first_n_bytes;
    c->state = SSA_STATE_FORCED;
}

// The first window of a segment's search opens the block it falls in.
inline void track_first(ssa_anchor_ctx_t *c, qz_uint32_t h)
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
inline void carry_jump(ssa_anchor_ctx_t *c)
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
template <hash_kind K, bool FAST9> inline int update_impl(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n)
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

inline int update_rabin(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::rabin, false>(c, p, n); }
inline int update_rotxor(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::rotxor, false>(c, p, n); }
inline int update_shiftadd(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::shiftadd, false>(c, p, n); }
inline int update_shiftxor(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::shiftxor, false>(c, p, n); }
inline int update_fixed(ssa_anchor_ctx_t *c, const qz_uint8_t *p, size_t n) { return update_impl<hash_kind::fixed, false>(c, p, n); }

// Feeds the next piece; as ssa_anchor_ctx_update, without the freeze.
inline int update(ssa_anchor_ctx_t *c, const void *buf, size_t len)
{
    const qz_uint8_t *p = static_cast<const qz_uint8_t *>(buf);
    if (c->fenv->version == 9 && (c->fenv->flags & SSA_FLAG_FAST9))
        update_impl<hash_kind::shiftxor, true>(c, p, len);
    else
        switch (kind_of(c->fenv->version)) {
        case hash_kind::rabin: update_rabin(c, p, len); break;
        case hash_kind::rotxor: update_rotxor(c, p, len); break;
        case hash_kind::shiftadd: update_shiftadd(c, p, len); break;
        case hash_kind::shiftxor: update_shiftxor(c, p, len); break;
        case hash_kind::fixed: update_fixed(c, p, len); break;
        }
    return (c->state == SSA_STATE_ANCHOR || c->state == SSA_STATE_FORCED) && c->bytes_seen >= c->target;
}

// As ssa_anchor_ctx_next.
inline void next(ssa_anchor_ctx_t *ctx)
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

} // namespace seg_anchor_scalar
