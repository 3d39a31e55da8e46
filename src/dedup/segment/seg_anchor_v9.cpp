// Anchoring version 9: the unrolled and SSE2 slides (the plain one too).
// All give the cut the plain slide gives.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "dedup/segment/seg_anchor.h"

namespace {

// One version-9 slide step.
inline void v9_step(qz_uint32_t &h, qz_uint32_t &best, qz_uint32_t &best_off, qz_uint32_t off, qz_uint8_t b)
{
    h = (h << 1) ^ b;
    if (h >= best) {
        best = h;
        best_off = off;
    }
}

void v9_commit(ssa_anchor_ctx_t *c, qz_uint32_t h, qz_uint32_t best, qz_uint32_t best_off, size_t steps)
{
    c->hash = h;
    c->best_val = best;
    c->best_off = best_off;
    c->curr_win.off += static_cast<qz_uint32_t>(steps);
    c->bytes_seen += static_cast<qz_uint32_t>(steps);
}

// Four chains over four quarters of q steps: chain 0 goes on from the
// context, each later one is primed from the anchor_size bytes before its
// quarter (a version-9 hash depends only on the last 32 bytes).
struct alignas(16) v9_chains {
    qz_uint32_t h[4], best[4], boff[4];
};

void v9_chains_start(const ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t q, v9_chains *s)
{
    const qz_uint32_t A = c->fenv->anchor_size;
    s->h[0] = c->hash;
    s->best[0] = c->best_val;
    s->boff[0] = c->best_off;
    for (int k = 1; k < 4; k++) {
        qz_uint32_t v = 0;
        for (size_t i = k * q - A; i < k * q; i++)
            v = (v << 1) ^ buf[i];
        s->h[k] = v;
        s->best[k] = 0;
        s->boff[k] = c->curr_win.off + static_cast<qz_uint32_t>(k * q) + 1;
    }
}

// Among the chains whose best equals the overall best, the last one wins.
void v9_chains_end(ssa_anchor_ctx_t *c, const v9_chains *s, size_t q)
{
    qz_uint32_t b = s->best[0], bo = s->boff[0];
    for (int k = 1; k < 4; k++) {
        if (s->best[k] >= b) {
            b = s->best[k];
            bo = s->boff[k];
        }
    }
    v9_commit(c, s->h[3], b, bo, 4 * q);
}

// Length of the run of zero bytes at the start of [p, p + n).
size_t ssa_zero_run_len(const qz_uint8_t *p, size_t n)
{
    size_t i = 0;
    while (i < n && (reinterpret_cast<uintptr_t>(p + i) & 7) != 0) {
        if (p[i])
            return i;
        i++;
    }
    for (; i + 8 <= n; i += 8) {
        qz_uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w)
            break;
    }
    while (i < n && p[i] == 0)
        i++;
    return i;
}

} // namespace

void ssa_window_slide_9(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t steps)
{
    qz_uint32_t h = c->hash, best = c->best_val, best_off = c->best_off, off = c->curr_win.off;
    for (size_t i = 0; i < steps; i++)
        v9_step(h, best, best_off, ++off, buf[i]);
    v9_commit(c, h, best, best_off, steps);
}

// Four interleaved chains over four equal quarters; each later chain is
// primed from the anchor_size bytes before its quarter, since a version-9
// hash depends only on the last 32 bytes.
void ssa_window_slide_9_unroll(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t steps)
{
    if (steps < 256) {
        ssa_window_slide_9(c, buf, steps);
        return;
    }
    const size_t q = steps / 4;
    const qz_uint32_t off0 = c->curr_win.off;
    v9_chains ch;
    v9_chains_start(c, buf, q, &ch);
    qz_uint32_t *h = ch.h, *best = ch.best, *boff = ch.boff;
    const qz_uint8_t *p0 = buf, *p1 = buf + q, *p2 = buf + 2 * q, *p3 = buf + 3 * q;
    for (size_t i = 0; i < q; i++) {
        if ((i & 63) == 0) {
            __builtin_prefetch(p0 + i + 256);
            __builtin_prefetch(p1 + i + 256);
            __builtin_prefetch(p2 + i + 256);
            __builtin_prefetch(p3 + i + 256);
        }
        const qz_uint32_t off = off0 + static_cast<qz_uint32_t>(i) + 1;
        v9_step(h[0], best[0], boff[0], off, p0[i]);
        v9_step(h[1], best[1], boff[1], off + static_cast<qz_uint32_t>(q), p1[i]);
        v9_step(h[2], best[2], boff[2], off + static_cast<qz_uint32_t>(2 * q), p2[i]);
        v9_step(h[3], best[3], boff[3], off + static_cast<qz_uint32_t>(3 * q), p3[i]);
    }
    v9_chains_end(c, &ch, q);
    ssa_window_slide_9(c, buf + 4 * q, steps - 4 * q);
}

namespace {

// Hashes 16 bytes of one chain from h, updating its best; returns the last
// position (0-15) whose value was not below the best, -1 for none.
int ssa_window9_scan16(const qz_uint8_t *p, qz_uint32_t *h, qz_uint32_t *best, qz_uint32_t *best_off,
                       qz_uint32_t off)
{
    int last = -1;
    qz_uint32_t v = *h;
    for (int i = 0; i < 16; i++) {
        v = (v << 1) ^ p[i];
        if (v >= *best) {
            *best = v;
            *best_off = off + static_cast<qz_uint32_t>(i) + 1;
            last = i;
        }
    }
    *h = v;
    return last;
}

// The four quarters (q steps each, q a multiple of 16 and at least the
// window) in the four 32-bit lanes of SSE2 vectors, 16 bytes per lane per
// pass. A pass in which no lane reaches its best is not looked at again; one
// in which some lane may is rescanned for those lanes byte by byte.
//
// SSE2 has no unsigned 32-bit compare or maximum, so the lanes hold the
// hashes with the top bit flipped (the flip commutes with the hash step:
// (h ^ S) << 1 == h << 1, so the flipped hash takes the byte with the top
// bit set), and a pass keeps only the signed 16-bit maximum of the flipped
// values: a lane whose upper halves all stayed below that of its best never
// reached it. One maximum per step, no compare, no register copies.
//
// Every lane is held to the largest best of all lanes, not to its own: a
// window below a value already seen anywhere cannot be the cut (the cut's
// hash is the largest of all), so it need not be looked at, and a lane that
// starts with best 0 does not rescan its first passes one by one. A lane's
// best may then stay below its true maximum, but only where that maximum is
// below the overall best, which v9_chains_end never takes.
void v9_quarters_sse2(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t q)
{
    const qz_uint32_t off0 = c->curr_win.off;
    v9_chains ch;
    v9_chains_start(c, buf, q, &ch);
    qz_uint32_t *best = ch.best, *boff = ch.boff;
    alignas(16) qz_uint32_t hs[4];
    const __m128i zero = _mm_setzero_si128(), sign = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128i top16 = _mm_set1_epi16(static_cast<short>(0x8000)), floor16 = top16;
    __m128i hv = _mm_xor_si128(_mm_load_si128(reinterpret_cast<const __m128i *>(ch.h)), sign);
    auto all_best = [&] {
        const qz_uint32_t g = std::max(std::max(best[0], best[1]), std::max(best[2], best[3]));
        return _mm_set1_epi32(static_cast<int>(g ^ 0x80000000u));
    };
    __m128i bs = all_best();
    for (size_t pos = 0; pos < q; pos += 16) {
        const __m128i x[4] = {_mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + pos)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + q + pos)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 2 * q + pos)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + 3 * q + pos))};
        if ((pos & 255) == 0)
            for (int k = 0; k < 4; k++)
                __builtin_prefetch(buf + k * q + pos + 256);
        // Bytes of step i of the four lanes, side by side.
        const __m128i t01l = _mm_unpacklo_epi8(x[0], x[1]), t01h = _mm_unpackhi_epi8(x[0], x[1]);
        const __m128i t23l = _mm_unpacklo_epi8(x[2], x[3]), t23h = _mm_unpackhi_epi8(x[2], x[3]);
        _mm_store_si128(reinterpret_cast<__m128i *>(hs), hv);
        __m128i top = floor16; // per lane, the upper halves' maximum in this pass
#define QZ_V9_STEP(bi)                                                                                   \
    hv = _mm_xor_si128(_mm_slli_epi32(hv, 1), (bi));                                                    \
    top = _mm_max_epi16(top, hv)
#define QZ_V9_STEP4(s4)                                                                                  \
    do {                                                                                                \
        const __m128i lo = _mm_unpacklo_epi8((s4), zero), hi = _mm_unpackhi_epi8((s4), zero);            \
        QZ_V9_STEP(_mm_unpacklo_epi16(lo, top16));                                                      \
        QZ_V9_STEP(_mm_unpackhi_epi16(lo, top16));                                                      \
        QZ_V9_STEP(_mm_unpacklo_epi16(hi, top16));                                                      \
        QZ_V9_STEP(_mm_unpackhi_epi16(hi, top16));                                                      \
    } while (0)
        QZ_V9_STEP4(_mm_unpacklo_epi16(t01l, t23l));
        QZ_V9_STEP4(_mm_unpackhi_epi16(t01l, t23l));
        QZ_V9_STEP4(_mm_unpacklo_epi16(t01h, t23h));
        QZ_V9_STEP4(_mm_unpackhi_epi16(t01h, t23h));
#undef QZ_V9_STEP4
#undef QZ_V9_STEP
        // The upper 16-bit halves (bytes 2 and 3 of each lane) decide.
        const int reached = ~_mm_movemask_epi8(_mm_cmpgt_epi16(bs, top)) & 0xCCCC;
        if (reached == 0)
            continue;
        for (int k = 0; k < 4; k++) {
            if (!(reached & (0xF << (4 * k))))
                continue;
            qz_uint32_t v = hs[k] ^ 0x80000000u;
            ssa_window9_scan16(buf + k * q + pos, &v, &best[k], &boff[k],
                               off0 + static_cast<qz_uint32_t>(k * q + pos));
        }
        bs = all_best();
    }
    _mm_store_si128(reinterpret_cast<__m128i *>(ch.h), _mm_xor_si128(hv, sign));
    v9_chains_end(c, &ch, q);
}

} // namespace

// Fast starts for the common low-entropy segment heads: a leading run of zero
// bytes is passed over while the best is 0, and while the best stays below
// 256 bytes are hashed one by one (16 of them leaving it below 256 hand the
// rest of the segment to the unrolled slide); the bulk runs the four
// quarters in SSE2 lanes.
void ssa_window_slide_9_unroll_v35(ssa_anchor_ctx_t *c, const qz_uint8_t *buf, size_t steps)
{
    size_t done = 0;
    while (done < steps) {
        if (c->best_val == 0 && c->hash == 0) {
            const size_t z = ssa_zero_run_len(buf + done, steps - done);
            if (z) {
                v9_commit(c, 0, 0, c->curr_win.off + static_cast<qz_uint32_t>(z), z);
                done += z;
                continue;
            }
        }
        if (c->best_val >= 256)
            break;
        const size_t n = std::min<size_t>(16, steps - done);
        ssa_window_slide_9(c, buf + done, n);
        done += n;
        if (n == 16 && c->best_val < 256) {
            c->slide = ssa_window_slide_9_unroll;
            ssa_window_slide_9_unroll(c, buf + done, steps - done);
            return;
        }
    }
    if (steps - done >= 256 + 24) {
        ssa_window_slide_9(c, buf + done, 24);
        done += 24;
        const size_t q = ((steps - done) / 4) & ~size_t(15);
        v9_quarters_sse2(c, buf + done, q);
        done += 4 * q;
    }
    ssa_window_slide_9(c, buf + done, steps - done);
}
