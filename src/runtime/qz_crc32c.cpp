// CRC-32C and the rotating XOR checksum.
#include "runtime/qz_crc32c.h"

#include <nmmintrin.h>
#include <wmmintrin.h>

#include <array>
#include <climits>
#include <cstring>

#include "runtime/qz_panic.h"

namespace {

constexpr qz_uint32_t k_poly = 0x82F63B78u;

using crc_table_t = std::array<qz_uint32_t, 256>;

constexpr crc_table_t make_byte_table()
{
    crc_table_t t{};
    for (qz_uint32_t i = 0; i < 256; i++) {
        qz_uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ ((r & 1) ? k_poly : 0);
        t[i] = r;
    }
    return t;
}

constexpr crc_table_t k_byte = make_byte_table();
static_assert(k_byte[1] == 0xF26B8303u);

constexpr qz_uint32_t zero_byte(qz_uint32_t r) { return (r >> 8) ^ k_byte[r & 0xFF]; }

// Block table k (1..8): the byte table advanced over 64 - k further zero bytes,
// so a byte at offset o of a lane word is carried to the same lane of the
// next 64-byte block through table o + 1.
constexpr std::array<crc_table_t, 8> make_block_tables()
{
    std::array<crc_table_t, 8> tabs{};
    for (int k = 1; k <= 8; k++) {
        for (int i = 0; i < 256; i++) {
            qz_uint32_t r = k_byte[i];
            for (int z = 0; z < 64 - k; z++)
                r = zero_byte(r);
            tabs[k - 1][i] = r;
        }
    }
    return tabs;
}

constexpr std::array<crc_table_t, 8> k_block = make_block_tables();

constexpr qz_uint32_t gf2_multiply(qz_uint32_t a, qz_uint32_t b)
{
    if (a == 0 || b == 0)
        return 0;
    qz_uint32_t s = a < b ? a : b;
    qz_uint32_t l = a < b ? b : a;
    // Bit j of the 64-bit product stands for x^(63 - j): the upper half is
    // an ordinary reflected value, the lower half that value times x^32.
    qz_uint64_t acc = 0;
    for (int k = 0; k < 32; k++) {
        acc >>= 1;
        if ((s >> k) & 1)
            acc ^= static_cast<qz_uint64_t>(l) << 32;
    }
    for (int i = 0; i < 4; i++)
        acc = k_byte[acc & 0xFF] ^ (acc >> 8);
    return static_cast<qz_uint32_t>(acc);
}

// Power i: x^(8 * 2^i) modulo the polynomial, reflected.
constexpr std::array<qz_uint32_t, 32> make_powers()
{
    std::array<qz_uint32_t, 32> p{};
    p[0] = 0x00800000u;
    for (int i = 1; i < 32; i++)
        p[i] = gf2_multiply(p[i - 1], p[i - 1]);
    return p;
}

constexpr std::array<qz_uint32_t, 32> k_powers = make_powers();
static_assert(k_powers[1] == 0x00008000u && k_powers[2] == k_poly);

inline qz_uint32_t bytes_update(qz_uint32_t crc, const qz_uint8_t *p, size_t len)
{
    for (size_t i = 0; i < len; i++)
        crc = (crc >> 8) ^ k_byte[(crc ^ p[i]) & 0xFF];
    return crc;
}

inline qz_uint64_t load64(const qz_uint8_t *p)
{
    qz_uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline qz_uint32_t lane_carry(qz_uint64_t v)
{
    return k_block[0][v & 0xFF] ^ k_block[1][(v >> 8) & 0xFF] ^
           k_block[2][(v >> 16) & 0xFF] ^ k_block[3][(v >> 24) & 0xFF] ^
           k_block[4][(v >> 32) & 0xFF] ^ k_block[5][(v >> 40) & 0xFF] ^
           k_block[6][(v >> 48) & 0xFF] ^ k_block[7][v >> 56];
}

qz_uint32_t blocks_update(qz_uint32_t crc, const qz_uint8_t *p, size_t nblocks)
{
    qz_uint64_t carry[8] = {crc, 0, 0, 0, 0, 0, 0, 0};
    for (size_t b = 0; b + 1 < nblocks; b++, p += 64) {
        __builtin_prefetch(p + 240);
        qz_uint64_t next[8];
        for (int j = 0; j < 8; j++)
            next[j] = lane_carry(load64(p + 8 * j) ^ carry[j]);
        std::memcpy(carry, next, sizeof carry);
    }
    qz_uint8_t last[64];
    for (int j = 0; j < 8; j++) {
        qz_uint64_t v = load64(p + 8 * j) ^ carry[j];
        std::memcpy(last + 8 * j, &v, 8);
    }
    return bytes_update(0, last, sizeof last);
}

inline qz_uint64_t rotl64(qz_uint64_t v, unsigned bits)
{
    bits &= 63;
    return bits ? (v << bits) | (v >> (64 - bits)) : v;
}

inline qz_uint64_t gather(const qz_uint8_t *p, size_t n)
{
    qz_uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v ^= static_cast<qz_uint64_t>(p[i]) << (8 * (i & 7));
    return v;
}

// The processor's crc32 instruction computes the same reflected register
// without inversion; where present it replaces the table blocks.
__attribute__((target("sse4.2"))) qz_uint32_t hw_update(qz_uint32_t crc, const qz_uint8_t *p, size_t len)
{
    qz_uint64_t c = crc;
    for (; len >= 32; len -= 32, p += 32) {
        qz_uint64_t w[4];
        std::memcpy(w, p, sizeof w);
        c = _mm_crc32_u64(c, w[0]);
        c = _mm_crc32_u64(c, w[1]);
        c = _mm_crc32_u64(c, w[2]);
        c = _mm_crc32_u64(c, w[3]);
    }
    for (; len >= 8; len -= 8, p += 8)
        c = _mm_crc32_u64(c, load64(p));
    for (; len; len--, p++)
        c = _mm_crc32_u8(static_cast<qz_uint32_t>(c), *p);
    return static_cast<qz_uint32_t>(c);
}

// One crc32 instruction has a latency of three and a throughput of one, so
// from k_three_way_min bytes on the input runs as three interleaved streams
// of equal length, whose registers are joined by carry-less multiplication:
// with the streams' registers a, b, c over k bytes each,
//   crc = a * x^(16k) + b * x^(8k) + c  (mod P).
// The product of reflected a and m, as the 64-bit value crc32 reduces,
// stands for a * m * x^33, so the factors are x^(8k - 33) and x^(16k - 33).
constexpr size_t k_three_way_min = 256;
constexpr size_t k_stream_max = 8192; // bytes per stream of a full chunk
constexpr size_t k_stream_words = k_stream_max / 8;

// x^n modulo the polynomial, reflected (x^0 is bit 31).
constexpr qz_uint32_t x_pow(qz_uint64_t n)
{
    qz_uint32_t r = 0x80000000u, b = 0x40000000u;
    for (; n; n >>= 1) {
        if (n & 1)
            r = gf2_multiply(r, b);
        b = gf2_multiply(b, b);
    }
    return r;
}

// Entry j - 1: the two factors for streams of j words.
struct shift_pair_t {
    qz_uint32_t one, two;
};
using shift_table_t = std::array<shift_pair_t, k_stream_words>;

constexpr shift_table_t make_shift_table()
{
    shift_table_t t{};
    const qz_uint32_t x64 = x_pow(64), x128 = x_pow(128);
    qz_uint32_t one = x_pow(64 - 33), two = x_pow(128 - 33);
    for (size_t j = 0; j < k_stream_words; j++) {
        t[j] = {one, two};
        one = gf2_multiply(one, x64);
        two = gf2_multiply(two, x128);
    }
    return t;
}

constexpr shift_table_t k_shift = make_shift_table();
static_assert(k_shift[0].one == x_pow(31) && k_shift[1].two == x_pow(2 * 128 - 33));

__attribute__((target("sse4.2,pclmul"))) inline qz_uint64_t clmul(qz_uint32_t a, qz_uint32_t b)
{
    const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                           _mm_cvtsi32_si128(static_cast<int>(b)), 0);
    return static_cast<qz_uint64_t>(_mm_cvtsi128_si64(p));
}

// Three streams of `words` words each from p; returns the register after
// all 24 * words bytes.
__attribute__((target("sse4.2,pclmul"))) qz_uint32_t three_way(qz_uint32_t crc, const qz_uint8_t *p, size_t words)
{
    const size_t k = 8 * words;
    const qz_uint8_t *p1 = p + k, *p2 = p + 2 * k;
    qz_uint64_t a = crc, b = 0, c = 0;
    for (size_t i = 0; i < k; i += 8) {
        a = _mm_crc32_u64(a, load64(p + i));
        b = _mm_crc32_u64(b, load64(p1 + i));
        c = _mm_crc32_u64(c, load64(p2 + i));
    }
    const shift_pair_t f = k_shift[words - 1];
    const qz_uint64_t joined = clmul(static_cast<qz_uint32_t>(a), f.two) ^ clmul(static_cast<qz_uint32_t>(b), f.one);
    return static_cast<qz_uint32_t>(_mm_crc32_u64(0, joined) ^ c);
}

__attribute__((target("sse4.2,pclmul"))) qz_uint32_t hw3_update(qz_uint32_t crc, const qz_uint8_t *p, size_t len)
{
    for (; len >= 3 * k_stream_max; len -= 3 * k_stream_max, p += 3 * k_stream_max)
        crc = three_way(crc, p, k_stream_words);
    if (len >= k_three_way_min) {
        const size_t words = len / 24;
        crc = three_way(crc, p, words);
        p += 24 * words;
        len -= 24 * words;
    }
    return hw_update(crc, p, len);
}

bool g_use_hw = __builtin_cpu_supports("sse4.2");
const bool g_have_clmul = __builtin_cpu_supports("pclmul");

} // namespace

int qz_crc32c_use_hw(int enable)
{
    const int was = g_use_hw;
    g_use_hw = enable && __builtin_cpu_supports("sse4.2");
    return was;
}

void qz_crc32c_update_bytes(qz_crc32c_ctx_t *ctx, const void *buf, size_t len)
{
    ctx->crc = bytes_update(ctx->crc, static_cast<const qz_uint8_t *>(buf), len);
    ctx->length += len;
}

void qz_crc32c_update(qz_crc32c_ctx_t *ctx, const void *buf, size_t len)
{
    const qz_uint8_t *p = static_cast<const qz_uint8_t *>(buf);
    qz_uint32_t crc = ctx->crc;
    if (g_use_hw) {
        crc = len >= k_three_way_min && g_have_clmul ? hw3_update(crc, p, len) : hw_update(crc, p, len);
    } else if (len < 136) {
        crc = bytes_update(crc, p, len);
    } else {
        size_t head = (8 - (reinterpret_cast<uintptr_t>(p) & 7)) & 7;
        crc = bytes_update(crc, p, head);
        size_t nblocks = (len - head) / 64;
        crc = blocks_update(crc, p + head, nblocks);
        size_t done = head + nblocks * 64;
        crc = bytes_update(crc, p + done, len - done);
    }
    ctx->crc = crc;
    ctx->length += len;
}

qz_uint32_t qz_crc32c_gf2_multiply(qz_uint32_t a, qz_uint32_t b) { return gf2_multiply(a, b); }

void qz_crc32c_extend_zeros(qz_crc32c_ctx_t *ctx, qz_uint64_t count)
{
    ctx->length += count;
    if (count == 0 || ctx->crc == 0)
        return;
    // x^(8 * (2^31 - 1)) is 1 modulo the polynomial, so the count may be
    // reduced modulo 2^31 - 1 without changing the register.
    qz_uint64_t n = count;
    if (n >> 32) {
        n = (n >> 31) + (n & 0x7FFFFFFFu);
        n = (n >> 31) + (n & 0x7FFFFFFFu);
    }
    qz_uint32_t crc = ctx->crc;
    for (int i = 0; i < 32; i++)
        if ((n >> i) & 1)
            crc = gf2_multiply(crc, k_powers[i]);
    ctx->crc = crc;
}

void qz_crc32c_combine(qz_crc32c_ctx_t *ctx, qz_uint32_t piece_crc, qz_uint64_t piece_len)
{
    qz_crc32c_extend_zeros(ctx, piece_len);
    ctx->crc ^= piece_crc;
}

qz_uint32_t qz_crc32c_buf(qz_uint32_t crc, const void *buf, size_t len)
{
    qz_crc32c_ctx_t ctx{0, crc};
    qz_crc32c_update(&ctx, buf, len);
    return ctx.crc;
}

void qz_xor64_merge(qz_xor64_ctx_t *ctx, qz_uint64_t value, size_t count)
{
    ctx->acc ^= rotl64(value, static_cast<unsigned>(ctx->length & 7) * 8);
    ctx->length += count;
}

void qz_xor64_buf(qz_xor64_ctx_t *ctx, const void *buf, size_t len)
{
    const qz_uint8_t *p = static_cast<const qz_uint8_t *>(buf);
    if (len <= 64) {
        qz_xor64_merge(ctx, gather(p, len), len);
        return;
    }
    size_t head = (8 - (reinterpret_cast<uintptr_t>(p) & 7)) & 7;
    qz_xor64_merge(ctx, gather(p, head), head);
    p += head;
    len -= head;
    size_t words = len / 8;
    qz_uint64_t v = 0;
    for (size_t i = 0; i < words; i++) {
        if ((i & 63) == 0)
            __builtin_prefetch(p + 8 * i + 512);
        v ^= load64(p + 8 * i);
    }
    qz_xor64_merge(ctx, v, words * 8);
    qz_xor64_merge(ctx, gather(p + words * 8, len & 7), len & 7);
}

void qz_xor32_buf(qz_xor32_ctx_t *ctx, const void *buf, size_t size)
{
    QZ_ASSERT(size < UINT_MAX);
    qz_xor64_ctx_t x{ctx->length, ctx->xor_sum};
    qz_xor64_buf(&x, buf, size);
    ctx->length = static_cast<qz_uint32_t>(x.length);
    ctx->xor_sum = static_cast<qz_uint32_t>(x.acc >> 32) ^ static_cast<qz_uint32_t>(x.acc);
}
