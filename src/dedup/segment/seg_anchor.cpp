// Content-defined anchoring: fingerprint environments and the rolling-hash
// anchor contexts of all ten versions.
#include "dedup/segment/seg_anchor.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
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

// Rabin windows in independent lanes. A window's hash depends only on its
// own anchor_size bytes, so a run of windows splits into four chains, each
// later one primed by filling the window before its first step; the chains
// hide one another's table latency, which bounds a single chain.
constexpr size_t k_lane_min = 256;   // fewer windows: one chain (the primes would not pay)
// Mask versions: the first match ends the search, and lies anchor_dist
// windows on, on average; a pass of about half that wastes little past it.
constexpr size_t k_run_mask_max = 1024;
constexpr size_t k_run_max = 4096;   // maximum versions: every window counts

inline qz_uint32_t rabin_step(const ssa_fenv_t *f, qz_uint32_t h, qz_uint8_t o, qz_uint8_t b)
{
    h ^= f->U[o];
    return ((h << 8) | b) ^ f->T[h >> 24];
}

inline qz_uint32_t rabin_insert(const ssa_fenv_t *f, qz_uint32_t h, qz_uint8_t b)
{
    return ((h << 8) | b) ^ f->T[h >> 24];
}

// out[t] = the hash of the window whose newest byte is in[t], for t < n;
// h is that of the window ending at in[-1], whose bytes in[-A..-1] are
// readable.
void rabin_hashes(const ssa_fenv_t *f, const qz_uint8_t *in, size_t n, qz_uint32_t h, qz_uint32_t *out)
{
    const qz_uint32_t A = f->anchor_size;
    const qz_uint8_t *qa = in - A;
    size_t j = 0;
    if (n >= k_lane_min) {
        const size_t c = n / 4, c2 = 2 * c, c3 = 3 * c;
        qz_uint32_t h0 = h, h1 = 0, h2 = 0, h3 = 0;
        for (qz_uint32_t k = 0; k < A; k++) {
            h1 = rabin_insert(f, h1, qa[c + k]);
            h2 = rabin_insert(f, h2, qa[c2 + k]);
            h3 = rabin_insert(f, h3, qa[c3 + k]);
        }
        for (; j < c; j++) {
            h0 = rabin_step(f, h0, qa[j], in[j]);
            h1 = rabin_step(f, h1, qa[j + c], in[j + c]);
            h2 = rabin_step(f, h2, qa[j + c2], in[j + c2]);
            h3 = rabin_step(f, h3, qa[j + c3], in[j + c3]);
            out[j] = h0;
            out[j + c] = h1;
            out[j + c2] = h2;
            out[j + c3] = h3;
        }
        h = h3;
        j = 4 * c;
    }
    for (; j < n; j++)
        out[j] = h = rabin_step(f, h, qa[j], in[j]);
}

// The Rabin slides on AVX2: 32 lanes, each hash kept as four byte planes (a
// vector per byte of the hash, a byte per lane), so that a table lookup is
// two 16-entry byte shuffles per plane (one per nibble of the index: the
// tables are linear) and the shift by 8 is a rename of the planes. Each
// lane's bytes come 16 steps at a time, transposed from its row of the
// input. Table lookups one lane at a time (gathers) are slower than the
// scalar lanes on the processors at hand; shuffles are not.
constexpr size_t k_vec_lanes = 32;
constexpr size_t k_vec_unit = k_vec_lanes * 16; // windows per lane block of 16 steps

const bool g_have_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
bool g_use_avx2 = g_have_avx2; // ssa_vector_slide; read relaxed

inline bool use_avx2() { return __atomic_load_n(&g_use_avx2, __ATOMIC_RELAXED); }

// r[q] = (row q | row q + 16) -> o[s] = (byte s of rows 0..15 | of rows 16..31).
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void transpose16x2(const __m256i r[16], __m256i o[16])
{
    __m256i a[16], b[16];
    for (int i = 0; i < 8; i++) {
        a[i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        a[i + 8] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    for (int g = 0; g < 2; g++)
        for (int i = 0; i < 4; i++) {
            b[g * 8 + i] = _mm256_unpacklo_epi16(a[g * 8 + 2 * i], a[g * 8 + 2 * i + 1]);
            b[g * 8 + i + 4] = _mm256_unpackhi_epi16(a[g * 8 + 2 * i], a[g * 8 + 2 * i + 1]);
        }
    for (int q = 0; q < 4; q++)
        for (int i = 0; i < 2; i++) {
            a[q * 4 + i] = _mm256_unpacklo_epi32(b[q * 4 + 2 * i], b[q * 4 + 2 * i + 1]);
            a[q * 4 + i + 2] = _mm256_unpackhi_epi32(b[q * 4 + 2 * i], b[q * 4 + 2 * i + 1]);
        }
    for (int q = 0; q < 8; q++) {
        o[2 * q] = _mm256_unpacklo_epi64(a[2 * q], a[2 * q + 1]);
        o[2 * q + 1] = _mm256_unpackhi_epi64(a[2 * q], a[2 * q + 1]);
    }
}

// The entries of the index bytes whose nibbles are lo and hi, in one byte plane.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i nib_look(__m256i tab_lo, __m256i tab_hi, __m256i lo,
                                                                                __m256i hi)
{
    return _mm256_xor_si256(_mm256_shuffle_epi8(tab_lo, lo), _mm256_shuffle_epi8(tab_hi, hi));
}

[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i load_rows(const qz_uint8_t *lo, const qz_uint8_t *hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

// The windows ending at in[0..n): n is a multiple of k_vec_unit, in[-A..-1]
// are readable. MASK: returns the first t whose window matches the mask, or
// n; *h_out is that window's hash (with n, the hash of the window ending at
// in[n - 1]). Else returns n, with *h_out as for n, and takes the largest
// hash into *best and its window's offset (off + t + 1) into *best_off where
// it is at least *best (the later window wins ties, in order). Every lane
// starts from hash 0 over the anchor_size bytes before its first window (a
// window's hash is that of its own bytes alone).
// OUT (MASK false): nothing taken; out[t] = every window's hash instead.
// h_first: also the hash of the window ending at in[-1] (the first lane's
// start), which with the maximum rule opens *best at offset off.
template <bool MASK, bool OUT = false>
__attribute__((target("avx2"))) size_t rabin_vec(const ssa_fenv_t *f, const qz_uint8_t *in, size_t n,
                                                  qz_uint32_t *h_out, qz_uint32_t *best = nullptr,
                                                  qz_uint32_t *best_off = nullptr, qz_uint32_t off = 0,
                                                  qz_uint32_t *out = nullptr, qz_uint32_t *h_first = nullptr)
{
    const qz_uint32_t A = f->anchor_size, mask = f->anchor_mask;
    const size_t c = n / k_vec_lanes;
    const __m256i lo4 = _mm256_set1_epi8(0x0f);
    __m256i nt[16];
    for (int t = 0; t < 16; t++)
        nt[t] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(f->nib[t / 4][t % 4])));
    __m256i H0 = _mm256_setzero_si256(), H1 = H0, H2 = H0, H3 = H0;
    // One step's insertion of the byte vector b into the planes X0..X3.
#define QZ_SSA_INSERT(X0, X1, X2, X3, b)                                                                          \
    do {                                                                                                          \
        const __m256i tl = _mm256_and_si256(X3, lo4), th = _mm256_and_si256(_mm256_srli_epi16(X3, 4), lo4); \
        H3 = _mm256_xor_si256(X2, nib_look(nt[3], nt[7], tl, th));                                           \
        H2 = _mm256_xor_si256(X1, nib_look(nt[2], nt[6], tl, th));                                           \
        H1 = _mm256_xor_si256(X0, nib_look(nt[1], nt[5], tl, th));                                           \
        H0 = _mm256_xor_si256(b, nib_look(nt[0], nt[4], tl, th));                                            \
    } while (0)

    // The lanes' first windows, from blocks of 16 bytes that end with the
    // window's last byte: the bytes before the window are masked to 0
    // (inserting a 0 into hash 0 leaves 0). The first lane's may not be
    // readable: they come from a copy.
    const qz_uint32_t A16 = (A + 15) / 16 * 16;
    alignas(16) qz_uint8_t lane0[SSA_WINDOW_MAX] = {};
    std::memcpy(lane0 + A16 - A, in - A, A);
    alignas(16) static const qz_uint8_t k_lead[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const __m128i lead = _mm_loadu_si128(reinterpret_cast<const __m128i *>(k_lead + 16 - (A16 - A)));
    const __m256i lead2 = _mm256_inserti128_si256(_mm256_castsi128_si256(lead), lead, 1);
    __m256i r[16], I[16], O[16];
    for (qz_uint32_t b0 = 0; b0 < A16; b0 += 16) {
        const size_t back = A16 - b0;
        r[0] = load_rows(lane0 + b0, in + 16 * c - back);
        for (int q = 1; q < 16; q++)
            r[q] = load_rows(in + q * c - back, in + (q + 16) * c - back);
        if (b0 == 0)
            for (int q = 0; q < 16; q++)
                r[q] = _mm256_and_si256(r[q], lead2);
        transpose16x2(r, I);
        for (int s = 0; s < 16; s++) {
            const __m256i X0 = H0, X1 = H1, X2 = H2, X3 = H3;
            QZ_SSA_INSERT(X0, X1, X2, X3, I[s]);
        }
    }
    if (h_first != nullptr) {
        alignas(32) qz_uint8_t first_pl[4][k_vec_lanes];
        _mm256_store_si256(reinterpret_cast<__m256i *>(first_pl[0]), H0);
        _mm256_store_si256(reinterpret_cast<__m256i *>(first_pl[1]), H1);
        _mm256_store_si256(reinterpret_cast<__m256i *>(first_pl[2]), H2);
        _mm256_store_si256(reinterpret_cast<__m256i *>(first_pl[3]), H3);
        *h_first = first_pl[0][0] | first_pl[1][0] << 8 | first_pl[2][0] << 16 |
                   static_cast<qz_uint32_t>(first_pl[3][0]) << 24;
        if constexpr (!MASK && !OUT) {
            *best = *h_first;
            *best_off = off;
        }
    }
    const __m256i M0 = _mm256_set1_epi8(static_cast<char>(mask)), M1 = _mm256_set1_epi8(static_cast<char>(mask >> 8)),
                  M2 = _mm256_set1_epi8(static_cast<char>(mask >> 16)), M3 = _mm256_set1_epi8(static_cast<char>(mask >> 24));
    qz_uint32_t found = 0, first[k_vec_lanes], hv[k_vec_lanes];
    // MASK: a block's match bytes and hash planes, step by step.
    alignas(32) qz_uint8_t hit[16][k_vec_lanes], pl[16][4][k_vec_lanes];
    __m256i any = _mm256_setzero_si256();
    // Maximum rule: per lane the largest hash and the step of its latest
    // window, in four vectors of 32-bit lanes 4j..4j+3 | 16+4j..16+4j+3.
    __m256i bv[4], bs[4];
    for (int j = 0; j < 4; j++)
        bv[j] = bs[j] = _mm256_setzero_si256();
    alignas(32) qz_uint32_t blk[16][k_vec_lanes]; // OUT: a block's hashes, step by step
    for (size_t s0 = 0; s0 < c && !(MASK && (found & 1)); s0 += 16) {
        for (int q = 0; q < 16; q++)
            r[q] = load_rows(in + q * c + s0, in + (q + 16) * c + s0);
        transpose16x2(r, I);
        for (int q = 0; q < 16; q++)
            r[q] = load_rows(in + q * c + s0 - A, in + (q + 16) * c + s0 - A);
        transpose16x2(r, O);
        for (int s = 0; s < 16; s++) {
            const __m256i o = O[s];
            const __m256i ol = _mm256_and_si256(o, lo4), oh = _mm256_and_si256(_mm256_srli_epi16(o, 4), lo4);
            const __m256i X0 = _mm256_xor_si256(H0, nib_look(nt[8], nt[12], ol, oh));
            const __m256i X1 = _mm256_xor_si256(H1, nib_look(nt[9], nt[13], ol, oh));
            const __m256i X2 = _mm256_xor_si256(H2, nib_look(nt[10], nt[14], ol, oh));
            const __m256i X3 = _mm256_xor_si256(H3, nib_look(nt[11], nt[15], ol, oh));
            QZ_SSA_INSERT(X0, X1, X2, X3, I[s]);
            if constexpr (!MASK) {
                const __m256i w01a = _mm256_unpacklo_epi8(H0, H1), w01b = _mm256_unpackhi_epi8(H0, H1);
                const __m256i w23a = _mm256_unpacklo_epi8(H2, H3), w23b = _mm256_unpackhi_epi8(H2, H3);
                const __m256i v[4] = {_mm256_unpacklo_epi16(w01a, w23a), _mm256_unpackhi_epi16(w01a, w23a),
                                      _mm256_unpacklo_epi16(w01b, w23b), _mm256_unpackhi_epi16(w01b, w23b)};
                if constexpr (OUT) {
                    for (int j = 0; j < 4; j++)
                        _mm256_store_si256(reinterpret_cast<__m256i *>(blk[s] + 8 * j), v[j]);
                    continue;
                }
                const __m256i sv = _mm256_set1_epi32(static_cast<int>(s0 + s));
                for (int j = 0; j < 4; j++) {
                    const __m256i m = _mm256_max_epu32(v[j], bv[j]);
                    bs[j] = _mm256_blendv_epi8(bs[j], sv, _mm256_cmpeq_epi32(m, v[j]));
                    bv[j] = m;
                }
                continue;
            }
            const __m256i e01 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(H0, M0), M0),
                                                 _mm256_cmpeq_epi8(_mm256_and_si256(H1, M1), M1));
            const __m256i e23 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_and_si256(H2, M2), M2),
                                                 _mm256_cmpeq_epi8(_mm256_and_si256(H3, M3), M3));
            const __m256i e = _mm256_and_si256(e01, e23);
            // Looked at once per block: matches are rare.
            any = _mm256_or_si256(any, e);
            _mm256_store_si256(reinterpret_cast<__m256i *>(hit[s]), e);
            _mm256_store_si256(reinterpret_cast<__m256i *>(pl[s][0]), H0);
            _mm256_store_si256(reinterpret_cast<__m256i *>(pl[s][1]), H1);
            _mm256_store_si256(reinterpret_cast<__m256i *>(pl[s][2]), H2);
            _mm256_store_si256(reinterpret_cast<__m256i *>(pl[s][3]), H3);
        }
        if constexpr (MASK) {
            if ((static_cast<qz_uint32_t>(_mm256_movemask_epi8(any)) & ~found) != 0) {
                for (int s = 0; s < 16; s++) {
                    const __m256i e = _mm256_load_si256(reinterpret_cast<const __m256i *>(hit[s]));
                    const qz_uint32_t bits = static_cast<qz_uint32_t>(_mm256_movemask_epi8(e)) & ~found;
                    for (qz_uint32_t m = bits; m != 0; m &= m - 1) {
                        const int k = __builtin_ctz(m);
                        first[k] = static_cast<qz_uint32_t>(s0 + s);
                        hv[k] = pl[s][0][k] | pl[s][1][k] << 8 | pl[s][2][k] << 16 |
                                static_cast<qz_uint32_t>(pl[s][3][k]) << 24;
                    }
                    found |= bits;
                }
            }
            any = _mm256_setzero_si256();
        }
        if constexpr (OUT) {
            // 8 steps x 8 lanes at a time, transposed into the lanes' rows.
            for (int half = 0; half < 16; half += 8)
                for (int j = 0; j < 4; j++) {
                    __m256i t[8], u[8];
                    for (int q = 0; q < 8; q++)
                        t[q] = _mm256_load_si256(reinterpret_cast<const __m256i *>(blk[half + q] + 8 * j));
                    for (int q = 0; q < 8; q += 2) {
                        u[q] = _mm256_unpacklo_epi32(t[q], t[q + 1]);
                        u[q + 1] = _mm256_unpackhi_epi32(t[q], t[q + 1]);
                    }
                    for (int q = 0; q < 8; q += 4) {
                        t[q] = _mm256_unpacklo_epi64(u[q], u[q + 2]);
                        t[q + 1] = _mm256_unpackhi_epi64(u[q], u[q + 2]);
                        t[q + 2] = _mm256_unpacklo_epi64(u[q + 1], u[q + 3]);
                        t[q + 3] = _mm256_unpackhi_epi64(u[q + 1], u[q + 3]);
                    }
                    for (int e = 0; e < 4; e++) { // element e and e + 4 of the blk rows
                        const size_t k = 4 * j + e;
                        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k * c + s0 + half),
                                            _mm256_permute2x128_si256(t[e], t[e + 4], 0x20));
                        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + (k + 16) * c + s0 + half),
                                            _mm256_permute2x128_si256(t[e], t[e + 4], 0x31));
                    }
                }
        }
    }
#undef QZ_SSA_INSERT
    if constexpr (!MASK && !OUT) {
        alignas(32) qz_uint32_t lv[4][8], ls[4][8];
        for (int j = 0; j < 4; j++) {
            _mm256_store_si256(reinterpret_cast<__m256i *>(lv[j]), bv[j]);
            _mm256_store_si256(reinterpret_cast<__m256i *>(ls[j]), bs[j]);
        }
        for (size_t k = 0; k < k_vec_lanes; k++) {
            const size_t j = k % 16 / 4, e = k % 4 + (k < 16 ? 0 : 4);
            if (lv[j][e] >= *best) {
                *best = lv[j][e];
                *best_off = off + static_cast<qz_uint32_t>(k * c + ls[j][e] + 1);
            }
        }
    }
    if (found != 0) {
        const int k = __builtin_ctz(found);
        *h_out = hv[k];
        return k * c + first[k];
    }
    alignas(32) qz_uint8_t last[4][k_vec_lanes];
    _mm256_store_si256(reinterpret_cast<__m256i *>(last[0]), H0);
    _mm256_store_si256(reinterpret_cast<__m256i *>(last[1]), H1);
    _mm256_store_si256(reinterpret_cast<__m256i *>(last[2]), H2);
    _mm256_store_si256(reinterpret_cast<__m256i *>(last[3]), H3);
    const size_t k = k_vec_lanes - 1;
    *h_out = last[0][k] | last[1][k] << 8 | last[2][k] << 16 | static_cast<qz_uint32_t>(last[3][k]) << 24;
    return n;
}

// The first t with (h[t] & mask) == mask, or n.
inline size_t first_match(const qz_uint32_t *h, size_t n, qz_uint32_t mask)
{
    const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
    size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(h + j + 4));
        const __m128i e =
            _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(a, m), m), _mm_cmpeq_epi32(_mm_and_si128(b, m), m));
        if (_mm_movemask_epi8(e) != 0)
            break;
    }
    for (; j < n; j++)
        if ((h[j] & mask) == mask)
            return j;
    return n;
}

// The largest of h[0..n), n >= 1 (SSE2 compares signed: the sign bits are
// flipped around the compare).
inline qz_uint32_t range_max(const qz_uint32_t *h, size_t n)
{
    const __m128i s = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i m0 = s, m1 = s; // flipped 0
    size_t j = 0;
    auto take = [](__m128i m, __m128i v) {
        const __m128i gt = _mm_cmpgt_epi32(v, m);
        return _mm_or_si128(_mm_and_si128(gt, v), _mm_andnot_si128(gt, m));
    };
    for (; j + 8 <= n; j += 8) {
        m0 = take(m0, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + j)), s));
        m1 = take(m1, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(h + j + 4)), s));
    }
    m0 = take(m0, m1);
    alignas(16) qz_uint32_t lane[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(lane), _mm_xor_si128(m0, s));
    qz_uint32_t m = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
    for (; j < n; j++)
        m = std::max(m, h[j]);
    return m;
}

// The last t with h[t] == v; one exists.
inline size_t last_of(const qz_uint32_t *h, size_t n, qz_uint32_t v)
{
    while (h[--n] != v) {
    }
    return n;
}

// Mask versions: about one anchor distance per pass of the vector slide, most
// searches end in the first.
inline size_t vec_mask_run(const ssa_fenv_t *f)
{
    return std::clamp<size_t>(f->anchor_dist, 2 * k_vec_unit, 8 * k_vec_unit) / k_vec_unit * k_vec_unit;
}

// The first pass of the vector slide, run by the fill (whose window it
// hashes on the way) before the slide that takes it.
struct vec_ahead {
    size_t n, j;         // windows hashed; mask versions: the first match, or n
    qz_uint32_t h;       // as rabin_vec's h_out
    qz_uint32_t best, best_off; // maximum rule: the best so far, from the fill's window on
};

// Slides up to `steps` windows over `in`. Mask versions stop after the first
// window that matches (*hit); maximum versions keep the largest hash (the
// later window wins ties). `pre`: the window's bytes are the anchor_size
// bytes before `in` (filled from this same input), so the outgoing bytes
// are read in place. Returns the steps taken.
// `ahead`: the slide's first vector pass, already run (pre only).
template <hash_kind K, bool MASK, bool TRACK = false>
size_t slide_run(ssa_anchor_ctx_t *c, const qz_uint8_t *in, size_t steps, bool pre, bool *hit,
                 const vec_ahead *ahead = nullptr)
{
    const ssa_fenv_t *f = c->fenv;
    const qz_uint32_t A = f->anchor_size, mask = f->anchor_mask;
    qz_uint32_t h = c->hash, best = c->best_val, best_off = c->best_off, off = c->curr_win.off;
    qz_uint32_t bv = c->blk_open.val, bo = c->blk_open.off, bl = c->blk_left;
    size_t i = 0;
    *hit = false;
    // The block bookkeeping of one window, for the segment after the cut (a
    // block opens at value 0, which its first window always reaches).
    auto close_block = [&] {
        if (c->blk_n < SSA_CARRY_BLOCKS)
            c->blk[c->blk_n++] = {bv, bo};
        bv = 0;
        bl = SSA_CARRY_BLOCK;
    };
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
            if constexpr (TRACK) {
                if (h >= bv) {
                    bv = h;
                    bo = off;
                }
                if (--bl == 0)
                    close_block();
            }
        }
        return false;
    };
    // While the window begins before this input, the outgoing bytes are the
    // buffered ones.
    const size_t from_buf = uses_outgoing(K) && !pre ? std::min<size_t>(steps, A) : 0;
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
    if constexpr (K == hash_kind::rabin) {
        // The window lies in the input from here on: the hashes of a run of
        // windows come from the lanes, then the run's windows are judged in
        // order, as one at a time would.
        if constexpr (MASK) {
            const size_t run = vec_mask_run(f);
            const bool vec = use_avx2();
            while ((ahead != nullptr || vec) && !*hit && steps - i >= k_vec_unit) {
                size_t n, j;
                if (ahead != nullptr) {
                    n = ahead->n;
                    j = ahead->j;
                    h = ahead->h;
                    ahead = nullptr;
                } else {
                    n = std::min<size_t>(steps - i, run) / k_vec_unit * k_vec_unit;
                    j = rabin_vec<true>(f, in + i, n, &h);
                }
                const size_t took = j < n ? j + 1 : n;
                off += static_cast<qz_uint32_t>(took);
                i += took;
                *hit = j < n;
            }
        }
        if constexpr (!MASK && !TRACK) {
            // The whole run at once: only the largest hash counts.
            if (ahead != nullptr) {
                h = ahead->h;
                best = ahead->best;
                best_off = ahead->best_off;
                off += static_cast<qz_uint32_t>(ahead->n);
                i += ahead->n;
            } else if (use_avx2() && steps - i >= k_vec_unit) {
                const size_t n = (steps - i) / k_vec_unit * k_vec_unit;
                rabin_vec<false>(f, in + i, n, &h, &best, &best_off, off);
                off += static_cast<qz_uint32_t>(n);
                i += n;
            }
        }
        if (!*hit && steps - i >= k_lane_min) {
            qz_uint32_t hb[MASK ? k_run_mask_max : k_run_max];
            const size_t run = MASK ? std::clamp<size_t>(f->anchor_dist / 2, k_lane_min, k_run_mask_max) : k_run_max;
            while (i < steps) {
                const size_t n = std::min<size_t>(steps - i, run);
                size_t done = 0;
                if (TRACK && use_avx2() && n >= k_vec_unit) {
                    done = n / k_vec_unit * k_vec_unit;
                    rabin_vec<false, true>(f, in + i, done, &h, nullptr, nullptr, 0, hb);
                }
                rabin_hashes(f, in + i + done, n - done, h, hb + done);
                if constexpr (MASK) {
                    const size_t j = first_match(hb, n, mask);
                    if (j < n) {
                        h = hb[j];
                        off += static_cast<qz_uint32_t>(j + 1);
                        i += j + 1;
                        *hit = true;
                        break;
                    }
                } else {
                    for (size_t t = 0; t < n;) {
                        const size_t len = TRACK ? std::min<size_t>(n - t, bl) : n - t;
                        const qz_uint32_t m = range_max(hb + t, len);
                        if (m >= best || (TRACK && m >= bv)) {
                            const qz_uint32_t at = off + static_cast<qz_uint32_t>(t + last_of(hb + t, len, m) + 1);
                            if (m >= best) {
                                best = m;
                                best_off = at;
                            }
                            if (TRACK && m >= bv) {
                                bv = m;
                                bo = at;
                            }
                        }
                        if constexpr (TRACK) {
                            bl -= static_cast<qz_uint32_t>(len);
                            if (bl == 0)
                                close_block();
                        }
                        t += len;
                    }
                }
                h = hb[n - 1];
                off += static_cast<qz_uint32_t>(n);
                i += n;
            }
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
    if (uses_outgoing(K) && !*hit && (pre ? i > 0 : i > A)) {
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
    bool pre = false; // the whole window came from this input, just before p
    vec_ahead ahead{};
    bool have_ahead = false;
    if (c->state == SSA_STATE_FILL) {
        size_t take = std::min<size_t>(n, A - c->win_fill);
        pre = take == A;
        qz_uint32_t h = c->hash;
        bool filled = false;
        if constexpr (K == hash_kind::rabin) {
            // A whole vector pass follows: its first lane hashes this window
            // while the others prime theirs, cheaper than the fill's chain.
            if (pre && !c->track && !c->resumed && use_avx2()) {
                const size_t follow = std::min<size_t>(L - (c->bytes_seen + A), n - A);
                const size_t nv = std::min(follow, mask ? vec_mask_run(f) : follow) / k_vec_unit * k_vec_unit;
                if (nv != 0) {
                    ahead.n = nv;
                    if (mask)
                        ahead.j = rabin_vec<true>(f, p + A, nv, &ahead.h, nullptr, nullptr, 0, nullptr, &h);
                    else
                        ahead.j = rabin_vec<false>(f, p + A, nv, &ahead.h, &ahead.best, &ahead.best_off,
                                                   c->curr_win.off, nullptr, &h);
                    have_ahead = filled = true;
                }
            }
        }
        for (size_t i = 0; i < take && !filled; i++)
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
        const vec_ahead *va = have_ahead ? &ahead : nullptr;
        used = mask        ? slide_run<K, true>(c, p, steps, pre, &hit, va)
               : c->track ? slide_run<K, false, true>(c, p, steps, pre, &hit)
                          : slide_run<K, false>(c, p, steps, pre, &hit, va);
    } else {
        used = c->track ? slide_run<K, false, true>(c, p, steps, pre, &hit)
                        : slide_run<K, false>(c, p, steps, pre, &hit);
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
    for (int b = 0; b < 4; b++)
        for (qz_uint32_t n = 0; n < 16; n++) {
            fenv->nib[0][b][n] = static_cast<qz_uint8_t>(fenv->T[n] >> (8 * b));
            fenv->nib[1][b][n] = static_cast<qz_uint8_t>(fenv->T[n << 4] >> (8 * b));
            fenv->nib[2][b][n] = static_cast<qz_uint8_t>(fenv->U[n] >> (8 * b));
            fenv->nib[3][b][n] = static_cast<qz_uint8_t>(fenv->U[n << 4] >> (8 * b));
        }
    qz_mutex_unlock(&fenv->mutex);
    return nullptr;
}

void ssa_anchor_ctx_init(ssa_anchor_ctx_t *ctx, ssa_fenv_t *fenv)
{
    if (fenv == nullptr)
        fenv = g_default_fenv;
    QZ_ASSERT(fenv != NULL);
    // Called for every segment: the blocks are read only below blk_n +
    // blk_carried, so they are left as they are (a kilobyte each time).
    std::memset(ctx, 0, offsetof(ssa_anchor_ctx_t, blk));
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

int ssa_vector_slide(int enable)
{
    return __atomic_exchange_n(&g_use_avx2, enable != 0 && g_have_avx2, __ATOMIC_RELAXED);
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
