// Four-lane SHA-1 (FIPS 180-4) on SSE2.
#include "dedup/segment/qz_sha1.h"

#include <cpuid.h>
#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

#include "runtime/qz_panic.h"

namespace {

constexpr qz_uint32_t k_iv[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

// n must lie between 1 and 31; the rounds use 1, 5 and 30.
inline __m128i rotl(__m128i x, int n) { return _mm_or_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n)); }

// SSE2 has no byte shuffle, so this swaps the bytes of each 16-bit half and then the halves:
// 0x11223344 becomes 0x22114433, then 0x44332211. The constant 0xB1 picks halves 1, 0, 3, 2.
inline __m128i bswap32(__m128i x)
{
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    x = _mm_shufflelo_epi16(x, 0xB1);
    return _mm_shufflehi_epi16(x, 0xB1);
}

// Same result as (b & c) | (~b & d), with one operation less.
inline __m128i f_choose(__m128i b, __m128i c, __m128i d) { return _mm_xor_si128(d, _mm_and_si128(b, _mm_xor_si128(c, d))); }
inline __m128i f_parity(__m128i b, __m128i c, __m128i d) { return _mm_xor_si128(_mm_xor_si128(b, c), d); }
inline __m128i f_major(__m128i b, __m128i c, __m128i d)
{
    return _mm_or_si128(_mm_and_si128(b, c), _mm_and_si128(d, _mm_or_si128(b, c)));
}

// One block of each of the four lanes; p[l] points at lane l's 64 bytes.
// Lanes outside `live` keep their chaining values and accumulators.
void compress_x4(qz_sha1_ctx_t *ctx, const qz_uint8_t *const p[4], const __m128i live, qz_uint32_t mask)
{
    // A ring of 16 message words; each vector holds the same word of all four lanes, lane 0 in the
    // lowest element.
    __m128i w[16];
    for (int g = 0; g < 4; g++) {
        // Unaligned loads, because a lane may be hashed straight from the caller's run.
        __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[0] + 16 * g));
        __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[1] + 16 * g));
        __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[2] + 16 * g));
        __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[3] + 16 * g));
        // Transposes four words of four lanes: the 32-bit unpacks pair lanes 0 with 1 and 2 with
        // 3, and the 64-bit unpacks join the pairs. SHA-1 reads its words big-endian, hence the
        // byte swap afterwards.
        __m128i t0 = _mm_unpacklo_epi32(x0, x1), t1 = _mm_unpackhi_epi32(x0, x1);
        __m128i t2 = _mm_unpacklo_epi32(x2, x3), t3 = _mm_unpackhi_epi32(x2, x3);
        w[4 * g + 0] = bswap32(_mm_unpacklo_epi64(t0, t2));
        w[4 * g + 1] = bswap32(_mm_unpackhi_epi64(t0, t2));
        w[4 * g + 2] = bswap32(_mm_unpacklo_epi64(t1, t3));
        w[4 * g + 3] = bswap32(_mm_unpackhi_epi64(t1, t3));
    }
    // The accumulators: XOR of the block's 8-byte little-endian words.
    for (int l = 0; l < 4; l++) {
        // A lane outside the mask is handed another lane's bytes, which must not reach its
        // accumulator.
        if (!(mask & (1u << l)))
            continue;
        qz_uint64_t v = 0, q[8];
        std::memcpy(q, p[l], 64);
        for (int i = 0; i < 8; i++)
            v ^= q[i];
        ctx->xor_acc[l] ^= v;
    }

    // Row i of h holds chaining word i of the four lanes, so it loads as one vector. The aligned
    // loads and stores need h on a 16-byte boundary.
    __m128i *hv = reinterpret_cast<__m128i *>(ctx->h);
    __m128i a = _mm_load_si128(hv + 0), b = _mm_load_si128(hv + 1), c = _mm_load_si128(hv + 2),
            d = _mm_load_si128(hv + 3), e = _mm_load_si128(hv + 4);
    const __m128i a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

// Word t is derived from words t-3, t-8, t-14 and t-16, written as +13, +8, +2 and +0 modulo 16.
// For t = 16 that is w[13], w[8], w[2] and w[0], and the result replaces w[0]. Rounds must
// therefore run in ascending order, each expanding its word once.
#define QZ_SHA1_W(t)                                                                                     \
    ((t) < 16 ? w[(t)&15]                                                                               \
              : (w[(t)&15] = rotl(_mm_xor_si128(_mm_xor_si128(w[((t) + 13) & 15], w[((t) + 8) & 15]),   \
                                                _mm_xor_si128(w[((t) + 2) & 15], w[(t)&15])),            \
                                  1)))
// Instead of moving five values, a round updates e and b in place, and the next round is called
// with the names shifted by one.
#define QZ_SHA1_R(a, b, c, d, e, F, K, t)                                                                \
    do {                                                                                                \
        e = _mm_add_epi32(_mm_add_epi32(e, rotl(a, 5)),                                                  \
                          _mm_add_epi32(_mm_add_epi32(F(b, c, d), K), QZ_SHA1_W(t)));                   \
        b = rotl(b, 30);                                                                                \
    } while (0)
// After five rounds the names are back where they began, so each group can start again with a, b,
// c, d, e.
#define QZ_SHA1_R5(F, K, t)                                                                              \
    do {                                                                                                \
        QZ_SHA1_R(a, b, c, d, e, F, K, (t) + 0);                                                        \
        QZ_SHA1_R(e, a, b, c, d, F, K, (t) + 1);                                                        \
        QZ_SHA1_R(d, e, a, b, c, F, K, (t) + 2);                                                        \
        QZ_SHA1_R(c, d, e, a, b, F, K, (t) + 3);                                                        \
        QZ_SHA1_R(b, c, d, e, a, F, K, (t) + 4);                                                        \
    } while (0)

    const __m128i k1 = _mm_set1_epi32(0x5A827999), k2 = _mm_set1_epi32(0x6ED9EBA1),
                  k3 = _mm_set1_epi32(static_cast<int>(0x8F1BBCDCu)), k4 = _mm_set1_epi32(static_cast<int>(0xCA62C1D6u));
    QZ_SHA1_R5(f_choose, k1, 0);
    QZ_SHA1_R5(f_choose, k1, 5);
    QZ_SHA1_R5(f_choose, k1, 10);
    QZ_SHA1_R5(f_choose, k1, 15);
    QZ_SHA1_R5(f_parity, k2, 20);
    QZ_SHA1_R5(f_parity, k2, 25);
    QZ_SHA1_R5(f_parity, k2, 30);
    QZ_SHA1_R5(f_parity, k2, 35);
    QZ_SHA1_R5(f_major, k3, 40);
    QZ_SHA1_R5(f_major, k3, 45);
    QZ_SHA1_R5(f_major, k3, 50);
    QZ_SHA1_R5(f_major, k3, 55);
    QZ_SHA1_R5(f_parity, k4, 60);
    QZ_SHA1_R5(f_parity, k4, 65);
    QZ_SHA1_R5(f_parity, k4, 70);
    QZ_SHA1_R5(f_parity, k4, 75);
#undef QZ_SHA1_R5
#undef QZ_SHA1_R
#undef QZ_SHA1_W

    // live is all ones or all zeros per lane, so this picks the new value for a working lane and
    // the old one for an idle lane.
    auto keep = [&](__m128i oldv, __m128i newv) {
        return _mm_or_si128(_mm_and_si128(live, newv), _mm_andnot_si128(live, oldv));
    };
    _mm_store_si128(hv + 0, keep(a0, _mm_add_epi32(a0, a)));
    _mm_store_si128(hv + 1, keep(b0, _mm_add_epi32(b0, b)));
    _mm_store_si128(hv + 2, keep(c0, _mm_add_epi32(c0, c)));
    _mm_store_si128(hv + 3, keep(d0, _mm_add_epi32(d0, d)));
    _mm_store_si128(hv + 4, keep(e0, _mm_add_epi32(e0, e)));
}

// The instruction takes its round function as an immediate, so F has to be a template argument. F
// from 0 to 3 selects both the function and the constant of one 20-round stretch.
template <int F> __attribute__((target("sha,sse4.1"))) inline __m128i sha_rnds(__m128i abcd, __m128i e)
{
    return _mm_sha1rnds4_epu32(abcd, e, F);
}

// The lane loops are unrolled so that the lanes' values stay in registers
// and their dependency chains overlap; -O2 alone leaves them as loops.
#define QZ_SHA1_LANES _Pragma("GCC unroll 4")

// N lanes' blocks on the processor's SHA instructions, interleaved so that
// the lanes' dependency chains overlap: the same chaining values and
// accumulators as the SSE2 lanes.
template <int N>
__attribute__((target("sha,sse4.1"))) void compress_shani(qz_sha1_ctx_t *ctx, const unsigned *lane,
                                                          const qz_uint8_t *const *src, qz_uint32_t blocks)
{
    // Reverses all 16 bytes: each word becomes big-endian and the first word lands in the highest
    // element, where the SHA instructions expect it.
    const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd[N], e0[N], acc[N], m[N][4], e[N], prev[N], abcd_save[N], e_save[N];
    const qz_uint8_t *p[N];
    QZ_SHA1_LANES for (int k = 0; k < N; k++) {
        const unsigned l = lane[k];
        p[k] = src[k];
        // _mm_set_epi32 takes the highest element first, so h[0] goes on top; e0 likewise carries
        // h[4] in its top element.
        abcd[k] = _mm_set_epi32(static_cast<int>(ctx->h[0][l]), static_cast<int>(ctx->h[1][l]),
                                static_cast<int>(ctx->h[2][l]), static_cast<int>(ctx->h[3][l]));
        e0[k] = _mm_set_epi32(static_cast<int>(ctx->h[4][l]), 0, 0, 0);
        acc[k] = _mm_setzero_si128();
    }
    for (qz_uint32_t b = 0; b < blocks; b++) {
        QZ_SHA1_LANES for (int k = 0; k < N; k++) {
            QZ_SHA1_LANES for (int i = 0; i < 4; i++) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p[k] + 16 * i));
                // Accumulates the bytes as loaded, before the reversal. Folding the two 64-bit
                // halves at the end then equals the XOR of 8-byte words that compress_x4 computes.
                acc[k] = _mm_xor_si128(acc[k], x);
                m[k][i] = _mm_shuffle_epi8(x, bswap);
            }
            p[k] += 64;
            abcd_save[k] = abcd[k];
            e_save[k] = e0[k];
            // The first group adds E directly. Later groups use sha1nexte, which also rotates the
            // A saved in prev by 30 to get their E; here E is already in final form.
            e[k] = _mm_add_epi32(e0[k], m[k][0]);
            prev[k] = abcd[k];
            abcd[k] = sha_rnds<0>(abcd[k], e[k]);
        }
        // Group g uses W(g), kept in m[g % 4]; from g = 4 on it is derived
        // from the four before it.
#define QZ_SHA1_NI(g, F)                                                                                 \
    QZ_SHA1_LANES for (int k = 0; k < N; k++) {                                                         \
        if ((g) >= 4)                                                                                   \
            m[k][(g) % 4] = _mm_sha1msg2_epu32(                                                         \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[k][(g) % 4], m[k][((g) + 1) % 4]), m[k][((g) + 2) % 4]), \
                m[k][((g) + 3) % 4]);                                                                   \
        e[k] = _mm_sha1nexte_epu32(prev[k], m[k][(g) % 4]);                                             \
        prev[k] = abcd[k];                                                                              \
        abcd[k] = sha_rnds<F>(abcd[k], e[k]);                                                           \
    }
        // Each group is four rounds, so group 0 above and these 19 make 80. The function number
        // changes every five groups. The order is fixed, as each group overwrites the schedule
        // entry from four groups before.
        QZ_SHA1_NI(1, 0) QZ_SHA1_NI(2, 0) QZ_SHA1_NI(3, 0) QZ_SHA1_NI(4, 0)
        QZ_SHA1_NI(5, 1) QZ_SHA1_NI(6, 1) QZ_SHA1_NI(7, 1) QZ_SHA1_NI(8, 1) QZ_SHA1_NI(9, 1)
        QZ_SHA1_NI(10, 2) QZ_SHA1_NI(11, 2) QZ_SHA1_NI(12, 2) QZ_SHA1_NI(13, 2) QZ_SHA1_NI(14, 2)
        QZ_SHA1_NI(15, 3) QZ_SHA1_NI(16, 3) QZ_SHA1_NI(17, 3) QZ_SHA1_NI(18, 3) QZ_SHA1_NI(19, 3)
#undef QZ_SHA1_NI
        QZ_SHA1_LANES for (int k = 0; k < N; k++) {
            // The closing E is still the unrotated A of the last group's start, so sha1nexte
            // rotates it and adds the saved E in one step.
            e0[k] = _mm_sha1nexte_epu32(prev[k], e_save[k]);
            abcd[k] = _mm_add_epi32(abcd[k], abcd_save[k]);
        }
    }
    QZ_SHA1_LANES for (int k = 0; k < N; k++) {
        const unsigned l = lane[k];
        alignas(16) qz_uint32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(v), abcd[k]);
        // Undoes the load order: the top element is h[0]. The state returns to the layout
        // compress_x4 uses, so either path can continue a message.
        ctx->h[0][l] = v[3];
        ctx->h[1][l] = v[2];
        ctx->h[2][l] = v[1];
        ctx->h[3][l] = v[0];
        _mm_store_si128(reinterpret_cast<__m128i *>(v), e0[k]);
        ctx->h[4][l] = v[3];
        alignas(16) qz_uint64_t a[2];
        _mm_store_si128(reinterpret_cast<__m128i *>(a), acc[k]);
        ctx->xor_acc[l] ^= a[0] ^ a[1];
    }
}

#undef QZ_SHA1_LANES

// Packs the chosen lanes together and hashes them four at once, or in pairs with a single one left
// over: three lanes run as 2 + 1. The slots' cur and avail are not moved here; qz_sha1_update_x4
// does that for both paths.
void run_shani(qz_sha1_ctx_t *ctx, qz_uint32_t mask, qz_uint32_t blocks)
{
    unsigned lane[4];
    const qz_uint8_t *src[4];
    int n = 0;
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
        if (mask & (1u << l)) {
            lane[n] = l;
            src[n++] = ctx->src[l].cur;
        }
    int k = 0;
    if (n == 4) {
        compress_shani<4>(ctx, lane, src, blocks);
        return;
    }
    for (; k + 2 <= n; k += 2)
        compress_shani<2>(ctx, lane + k, src + k, blocks);
    if (k < n)
        compress_shani<1>(ctx, lane + k, src + k, blocks);
}

// Leaf 7 is asked for the SHA extension and leaf 1 for what the code around it uses; the byte
// shuffle needs SSSE3.
bool cpu_has_sha()
{
    unsigned a, b, c, d;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d) || !(b & (1u << 29)))
        return false;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 19)) && (c & (1u << 9)); // SSE4.1, SSSE3
}

// Shared by all contexts and set during static initialization; qz_sha1_use_shani can change it
// later.
bool g_use_shani = cpu_has_sha();

// Brings the slot's current run to at least 64 bytes: through the block
// buffer from the pending run and the callback, padding at the message end.
void refill_slot(qz_sha1_ctx_t *ctx, unsigned l)
{
    qz_sha1_slot_t *s = &ctx->src[l];
    // A pending run becomes the current one without copying, so the bulk of a long run is hashed
    // in place. Only its last bytes, fewer than 64, go through the block buffer.
    if (s->avail == 0 && s->pend_len) {
        s->cur = s->pend;
        s->avail = s->pend_len;
        s->pend = nullptr;
        s->pend_len = 0;
    }
    // A final slot may still hold the second of two padding blocks; its callback has already
    // reported the end and must not be asked again.
    if (s->avail >= 64 || ctx->state[l] == QZ_SHA1_STATE_FINAL)
        return;
    qz_uint8_t *buf = ctx->block[l];
    qz_uint32_t have = s->avail;
    if (have)
        std::memmove(buf, s->cur, have);
    while (have < 64) {
        const qz_uint8_t *run = s->pend;
        qz_uint32_t len = s->pend_len;
        s->pend = nullptr;
        s->pend_len = 0;
        // The callback is asked only when nothing is pending. It returns a length and sets run;
        // length 0 ends the message.
        if (len == 0)
            len = s->fn(s->arg, &run);
        if (len == 0) {
            ctx->state[l] = QZ_SHA1_STATE_FINAL;
            // count has so far grown by whole blocks only, so adding the tail gives the message
            // length without padding.
            ctx->count[l] += have;
            // The 0x80 byte and the 8-byte length need 9 bytes. A tail of 55 fits one block
            // exactly, with no zero bytes between; a tail of 56 needs two blocks and 63 zeros. An
            // empty tail still yields a full padding block, so the buffer must hold 128 bytes.
            qz_uint32_t total = have < 56 ? 64 : 128;
            buf[have] = 0x80;
            std::memset(buf + have + 1, 0, total - have - 1 - 8);
            // The length is stored in bits, big-endian, in the last 8 bytes. Padding blocks pass
            // through the same compression, so they enter the XOR accumulator too.
            qz_uint64_t bits = ctx->count[l] * 8;
            for (int i = 0; i < 8; i++)
                buf[total - 1 - i] = static_cast<qz_uint8_t>(bits >> (8 * i));
            have = total;
            break;
        }
        qz_uint32_t take = len < 64 - have ? len : 64 - have;
        std::memcpy(buf + have, run, take);
        have += take;
        // The rest is kept as a pointer into the callback's memory, which must stay valid until
        // the callback is asked again or the message ends.
        if (take < len) {
            s->pend = run + take;
            s->pend_len = len - take;
        }
    }
    s->cur = buf;
    s->avail = have;
}

} // namespace

// Returns the previous setting so that a caller can restore it. Enabling has no effect on a
// processor without the instructions.
int qz_sha1_use_shani(int enable)
{
    const int was = g_use_shani;
    g_use_shani = enable && cpu_has_sha();
    return was;
}

// Zeroing leaves every output pointer null, which marks every slot free. Using it on a context
// with messages in progress drops them.
void qz_sha1_init(qz_sha1_ctx_t *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++) {
        for (int i = 0; i < 5; i++)
            ctx->h[i][l] = k_iv[i];
        ctx->state[l] = QZ_SHA1_STATE_ACTIVE;
    }
}

// The output pointer doubles as the occupied flag: set by qz_sha1_init_slot, cleared by
// qz_sha1_finish_slot.
bool qz_sha1_slot_is_free(const qz_sha1_ctx_t *ctx, unsigned slot) { return ctx->output[slot] == nullptr; }

// Starts a message without checking whether the slot is in use; qz_sha1_occupy_slot is the checked
// form. No data is fetched yet: the callback first runs in a refill.
void qz_sha1_init_slot(qz_sha1_ctx_t *ctx, unsigned slot, void *output, qz_sha1_data_fn_t fn, void *arg,
                       qz_uint32_t seed, qz_uint32_t want_xor)
{
    for (int i = 0; i < 5; i++)
        ctx->h[i][slot] = k_iv[i];
    ctx->count[slot] = 0;
    // The seed fills the low half of the accumulator, so it is XORed into the folded 4-byte
    // result.
    ctx->xor_acc[slot] = seed;
    ctx->state[slot] = QZ_SHA1_STATE_ACTIVE;
    ctx->src[slot] = qz_sha1_slot_t{fn, arg, nullptr, 0, nullptr, 0};
    ctx->want_xor[slot] = want_xor;
    ctx->output[slot] = output;
}

void qz_sha1_occupy_slot(qz_sha1_ctx_t *ctx, unsigned slot, void *output, qz_sha1_data_fn_t fn, void *arg,
                         qz_uint32_t seed, qz_uint32_t want_xor)
{
    // A null output would leave the slot looking free, and qz_sha1_compute would skip it.
    QZ_ASSERT(slot < QZ_SHA1_SLOTS && output != nullptr);
    QZ_ASSERT(qz_sha1_slot_is_free(ctx, slot));
    qz_sha1_init_slot(ctx, slot, output, fn, arg, seed, want_xor);
}

// Tops up the masked slots and returns how many blocks all of them can advance together. The bits
// in *finished are set before those blocks are hashed, so a digest may be read only after hashing
// them. The mask must name at least one slot.
qz_uint32_t qz_sha1_refill(qz_sha1_ctx_t *ctx, qz_uint32_t mask, qz_uint32_t *finished)
{
    qz_uint32_t least = ~0u;
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++) {
        if (!(mask & (1u << l)))
            continue;
        refill_slot(ctx, l);
        if (ctx->src[l].avail < least)
            least = ctx->src[l].avail;
    }
    // A final slot's run is a whole number of blocks, so the one with the shortest run ends in
    // this step. With 640 bytes in one slot and a final 128 in another, 2 blocks are hashed and
    // the second slot is reported.
    qz_uint32_t f = 0;
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
        if ((mask & (1u << l)) && ctx->state[l] == QZ_SHA1_STATE_FINAL && ctx->src[l].avail == least)
            f |= 1u << l;
    *finished = f;
    return least / 64;
}

// Hashes until at least one masked slot completes its message. The others keep their state and
// remaining input for a later call. The mask must not be 0, since __builtin_ctz is undefined for
// it.
qz_uint32_t qz_sha1_update_x4(qz_sha1_ctx_t *ctx, qz_uint32_t mask)
{
    const __m128i live = _mm_set_epi32(mask & 8 ? -1 : 0, mask & 4 ? -1 : 0, mask & 2 ? -1 : 0, mask & 1 ? -1 : 0);
    const unsigned first = static_cast<unsigned>(__builtin_ctz(mask));
    for (;;) {
        qz_uint32_t finished = 0;
        qz_uint32_t blocks = qz_sha1_refill(ctx, mask, &finished);
        if (g_use_shani) {
            run_shani(ctx, mask, blocks);
        } else {
            const qz_uint8_t *p[4];
            // compress_x4 loads from all four pointers, so an idle lane borrows the first working
            // lane's data; its result is discarded.
            for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
                p[l] = ctx->src[(mask & (1u << l)) ? l : first].cur;
            for (qz_uint32_t i = 0; i < blocks; i++) {
                compress_x4(ctx, p, live, mask);
                for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
                    p[l] += 64;
            }
        }
        for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++) {
            if (!(mask & (1u << l)))
                continue;
            qz_sha1_slot_t *s = &ctx->src[l];
            s->cur += 64 * blocks;
            s->avail -= 64 * blocks;
            // Once a slot is final, its count already holds the full length, and the remaining
            // blocks include padding.
            if (ctx->state[l] == QZ_SHA1_STATE_ACTIVE)
                ctx->count[l] += 64ull * blocks;
        }
        if (finished)
            return finished;
    }
}

// Writes the digest big-endian, 20 bytes, or 24 when the XOR word was asked for, so the output
// must have room for it. Call it only after the slot's last padding block has been hashed.
void qz_sha1_finish_slot(qz_sha1_ctx_t *ctx, unsigned slot)
{
    qz_uint8_t out[24];
    for (int i = 0; i < 5; i++) {
        qz_uint32_t v = ctx->h[i][slot];
        out[4 * i + 0] = static_cast<qz_uint8_t>(v >> 24);
        out[4 * i + 1] = static_cast<qz_uint8_t>(v >> 16);
        out[4 * i + 2] = static_cast<qz_uint8_t>(v >> 8);
        out[4 * i + 3] = static_cast<qz_uint8_t>(v);
    }
    size_t n = QZ_SHA1_DIGEST_LEN;
    if (ctx->want_xor[slot]) {
        // Folds 64 bits to 32: 0x0000000100000003 gives 1 ^ 3 = 2. The word is stored in host byte
        // order, unlike the digest.
        qz_uint32_t x = static_cast<qz_uint32_t>(ctx->xor_acc[slot] >> 32) ^ static_cast<qz_uint32_t>(ctx->xor_acc[slot]);
        std::memcpy(out + 20, &x, 4);
        n += 4;
    }
    std::memcpy(ctx->output[slot], out, n);
    // Frees the slot for the next message.
    ctx->output[slot] = nullptr;
}

// Returns the mask of slots whose digests were written. A caller can occupy those again and call
// once more while the others carry on from where they stopped.
qz_uint32_t qz_sha1_compute(qz_sha1_ctx_t *ctx, qz_uint32_t mask)
{
    qz_uint32_t occupied = 0;
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
        if (!qz_sha1_slot_is_free(ctx, l))
            occupied |= 1u << l;
    // Free slots have no callback or output to work with, so their bits are dropped; an empty
    // result must not reach qz_sha1_update_x4.
    mask &= occupied;
    if (mask == 0)
        return 0;
    qz_uint32_t finished = qz_sha1_update_x4(ctx, mask);
    for (unsigned l = 0; l < QZ_SHA1_SLOTS; l++)
        if (finished & (1u << l))
            qz_sha1_finish_slot(ctx, l);
    return finished;
}
