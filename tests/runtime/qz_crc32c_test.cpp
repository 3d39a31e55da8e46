/*
 * Checks the CRC-32C and XOR-32 routines against slow models written independently of them. A
 * bit-at-a-time register is the reference for real data, and a GF(2) matrix built from it is the
 * reference for runs of zeros too long to feed byte by byte. The tests cover known check values,
 * split input, the table and instruction paths, combining, and counts past 4 GiB. The routines
 * work on the raw register, so a test that wants the customary checksum inverts it before and
 * after.
 */
#include "runtime/qz_crc32c.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "support/seg_path_switch.h"

namespace {

// Bit-at-a-time reflected CRC-32C: the model every fast path must equal.
qz_uint32_t crc_model(qz_uint32_t crc, const qz_uint8_t *p, size_t n)
{
    // Nothing is inverted on entry or exit, so a result can be passed back in as the start of the
    // next run; the tests below chain calls this way.
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0x82F63B78u : 0);
    }
    return crc;
}

// Zero-byte extension as a 32x32 matrix over GF(2), raised to a 64-bit power
// by squaring: independent of the library's power table and count folding.
struct gf2_matrix {
    // col[i] is the image of a register with only bit i set.
    qz_uint32_t col[32];
};

qz_uint32_t apply(const gf2_matrix &m, qz_uint32_t v)
{
    // The map is linear, so the result is the XOR of the columns picked by the set bits of v; v =
    // 5 gives col[0] ^ col[2].
    qz_uint32_t r = 0;
    for (int i = 0; i < 32; i++)
        if ((v >> i) & 1)
            r ^= m.col[i];
    return r;
}

gf2_matrix mul(const gf2_matrix &a, const gf2_matrix &b)
{
    // The product applies b first and then a, because each column of b is carried through a. The
    // one caller squares a matrix, where the order makes no difference.
    gf2_matrix r;
    for (int i = 0; i < 32; i++)
        r.col[i] = apply(a, b.col[i]);
    return r;
}

qz_uint32_t extend_model(qz_uint32_t crc, qz_uint64_t n)
{
    gf2_matrix m;
    const qz_uint8_t zero = 0;
    // Feeding one zero byte to each single-bit register yields the matrix for an extension by one
    // byte.
    for (int i = 0; i < 32; i++)
        m.col[i] = crc_model(1u << i, &zero, 1);
    // On each round m stands for 1, 2, 4, ... zero bytes, and the set bits of n choose which to
    // apply: n = 5 uses the matrices for 1 and 4 bytes. Even a 64-bit n takes at most 64 rounds,
    // and n = 0 returns crc unchanged.
    while (n) {
        if (n & 1)
            crc = apply(m, crc);
        m = mul(m, m);
        n >>= 1;
    }
    return crc;
}

std::vector<qz_uint8_t> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<qz_uint8_t> v(n);
    for (auto &b : v)
        b = static_cast<qz_uint8_t>(rng());
    return v;
}

qz_uint32_t crc_of(const std::vector<qz_uint8_t> &v, qz_uint32_t start = 0)
{
    // The context holds the length first and the register second; a start of 0 gives the form that
    // combining needs.
    qz_crc32c_ctx_t c{0, start};
    qz_crc32c_update(&c, v.data(), v.size());
    return c.crc;
}

TEST(QzCrc32c, PublishedVectors)
{
    struct vec {
        std::vector<qz_uint8_t> data;
        qz_uint32_t want;
    };
    std::vector<vec> cases;
    cases.push_back({{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xE3069283u});
    cases.push_back({std::vector<qz_uint8_t>(32, 0x00), 0x8A9136AAu});
    cases.push_back({std::vector<qz_uint8_t>(32, 0xFF), 0x62A8AB43u});
    std::vector<qz_uint8_t> up(32), down(32);
    for (int i = 0; i < 32; i++) {
        up[i] = static_cast<qz_uint8_t>(i);
        down[i] = static_cast<qz_uint8_t>(31 - i);
    }
    cases.push_back({up, 0x46DD794Eu});
    cases.push_back({down, 0x113FDB5Cu});
    for (const auto &c : cases) {
        // The customary checksum starts from all ones and is inverted at the end; the other tests
        // leave both steps out.
        qz_crc32c_ctx_t ctx{0, 0xFFFFFFFFu};
        qz_crc32c_update(&ctx, c.data.data(), c.data.size());
        EXPECT_EQ(ctx.crc ^ 0xFFFFFFFFu, c.want);
        EXPECT_EQ(ctx.length, c.data.size());
    }
}

TEST(QzCrc32c, AnySplitGivesTheSameRegister)
{
    std::mt19937 rng(1);
    auto data = random_bytes(rng, 1000);
    qz_crc32c_ctx_t whole{0, 0};
    qz_crc32c_update(&whole, data.data(), data.size());
    qz_crc32c_ctx_t pieces{0, 0};
    size_t off = 0;
    // These pieces take 279 bytes and the last call the remaining 721, so register and length must
    // both carry over from one call to the next at uneven offsets.
    for (size_t n : {size_t(1), size_t(7), size_t(135), size_t(136)}) {
        qz_crc32c_update(&pieces, data.data() + off, n);
        off += n;
    }
    qz_crc32c_update(&pieces, data.data() + off, data.size() - off);
    EXPECT_EQ(pieces.crc, whole.crc);
    EXPECT_EQ(pieces.length, 1000u);
    EXPECT_EQ(whole.crc, crc_model(0, data.data(), data.size()));
}

// Lengths around the block path's thresholds, every alignment, random splits.
// Run with the table blocks and with the processor's instruction.
class QzCrc32cPaths : public seg_path_switch_test<qz_crc32c_use_hw> {};
// The parameter is the setting for qz_crc32c_use_hw: 0 for the tables, 1 for the instruction.
INSTANTIATE_TEST_SUITE_P(TablesAndInstruction, QzCrc32cPaths, ::testing::Values(0, 1));

TEST_P(QzCrc32cPaths, RandomDifferentialAgainstBitwiseModel)
{
    std::mt19937 rng(7);
    auto data = random_bytes(rng, 9000);
    std::vector<size_t> lens = {0, 1, 63, 64, 135, 136, 137, 199, 200, 201, 255, 256, 1023, 4096, 8191};
    // The longest length is 8899 and the largest alignment 8, so a read ends at byte 8907 at the
    // latest, within the 9000 available.
    for (int i = 0; i < 40; i++)
        lens.push_back(rng() % 8900);
    for (size_t len : lens) {
        for (size_t align = 0; align < 9; align++) {
            const qz_uint8_t *p = data.data() + align;
            qz_uint32_t start = static_cast<qz_uint32_t>(rng());
            qz_uint32_t want = crc_model(start, p, len);
            qz_crc32c_ctx_t a{0, start}, b{0, start};
            qz_crc32c_update(&a, p, len);
            // The bytewise entry point must give the same register as the block path.
            qz_crc32c_update_bytes(&b, p, len);
            ASSERT_EQ(a.crc, want) << "len " << len << " align " << align;
            ASSERT_EQ(b.crc, want);
            // Random split into up to four pieces.
            qz_crc32c_ctx_t s{0, start};
            size_t off = 0;
            for (int k = 0; k < 3 && off < len; k++) {
                // n may be 0 or all that is left, so empty updates are exercised too, including an
                // empty closing call.
                size_t n = rng() % (len - off + 1);
                qz_crc32c_update(&s, p + off, n);
                off += n;
            }
            qz_crc32c_update(&s, p + off, len - off);
            ASSERT_EQ(s.crc, want);
            ASSERT_EQ(s.length, len);
        }
    }
}

// The instruction path, three interleaved streams joined by carry-less
// multiplication from 256 bytes on, against the table blocks: random lengths
// up to 1 MiB, lengths at the stream and chunk edges, unaligned starts.
TEST(QzCrc32c, InstructionPathEqualsTablesUpToOneMiB)
{
    // The first call saves the earlier setting, and the second reports whether the switch took
    // effect. The setting outlives this test, so it is put back on the skip path as well as at the
    // end.
    const int was = qz_crc32c_use_hw(1);
    if (!qz_crc32c_use_hw(1)) {
        qz_crc32c_use_hw(was);
        GTEST_SKIP() << "no crc32 instruction";
    }
    std::mt19937 rng(11);
    // The 64 spare bytes cover the longest length, 1 MiB, at the largest alignment, 63.
    auto data = random_bytes(rng, (1u << 20) + 64);
    std::vector<size_t> lens = {255, 256, 257, 263, 264, 279, 280, 24575, 24576, 24577, 24576 + 255,
                                24576 + 256, 2 * 24576 - 1, 2 * 24576 + 24, 1u << 15, 1u << 20};
    for (int i = 0; i < 24; i++)
        lens.push_back(rng() % ((1u << 20) + 1));
    for (int i = 0; i < 24; i++)
        lens.push_back(rng() % 4096);
    for (size_t len : lens) {
        const size_t align = rng() % 64;
        const qz_uint8_t *p = data.data() + align;
        const qz_uint32_t start = static_cast<qz_uint32_t>(rng());
        qz_crc32c_ctx_t hw{0, start}, tab{0, start};
        qz_crc32c_update(&hw, p, len);
        // The switch is global: the table run needs it off, and it must be on again before the
        // next length, or both runs would use the tables.
        qz_crc32c_use_hw(0);
        qz_crc32c_update(&tab, p, len);
        qz_crc32c_use_hw(1);
        ASSERT_EQ(hw.crc, tab.crc) << "len " << len << " align " << align;
        ASSERT_EQ(hw.length, len);
    }
    qz_crc32c_use_hw(was);
}

TEST(QzCrc32c, GF2MultiplyMatchesModel)
{
    std::mt19937 rng(3);
    EXPECT_EQ(qz_crc32c_gf2_multiply(0, 0x12345678u), 0u);
    EXPECT_EQ(qz_crc32c_gf2_multiply(0x12345678u, 0), 0u);
    // 0x80000000 is x^0, the unit.
    EXPECT_EQ(qz_crc32c_gf2_multiply(0x80000000u, 0xDEADBEEFu), 0xDEADBEEFu);
    for (int i = 0; i < 200; i++) {
        qz_uint32_t v = static_cast<qz_uint32_t>(rng());
        qz_uint32_t n = rng() % 100;
        // Multiplying by x^(8n) is the same as extending by n zero bytes.
        qz_uint32_t xn = extend_model(0x80000000u, n);
        EXPECT_EQ(qz_crc32c_gf2_multiply(v, xn), extend_model(v, n));
        // The product must not depend on the order of its operands, so both orders are compared
        // with the same model value.
        EXPECT_EQ(qz_crc32c_gf2_multiply(xn, v), extend_model(v, n));
    }
}

TEST(QzCrc32c, CombineEqualsConcatenation)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 50; i++) {
        auto a = random_bytes(rng, rng() % 3000);
        auto b = random_bytes(rng, rng() % 3000);
        std::vector<qz_uint8_t> ab(a);
        ab.insert(ab.end(), b.begin(), b.end());
        qz_crc32c_ctx_t ctx{0, 0};
        qz_crc32c_update(&ctx, a.data(), a.size());
        // The second checksum must start from a zero register, as crc_of does by default.
        // Extending the first register by b.size() zero bytes and XORing in that checksum then
        // equals running over both pieces.
        qz_crc32c_combine(&ctx, crc_of(b), b.size());
        EXPECT_EQ(ctx.crc, crc_of(ab));
        EXPECT_EQ(ctx.length, ab.size());
    }
    // A piece of length 0 only XORs its checksum in.
    qz_crc32c_ctx_t z{0, 0x1234u};
    qz_crc32c_combine(&z, 0x5678u, 0);
    EXPECT_EQ(z.crc, 0x1234u ^ 0x5678u);
}

// Files and includes reach 4 GiB and more: every count is 64-bit.
TEST(QzCrc32c, ExtendAndCombineBeyond4GiB)
{
    const qz_uint64_t big[] = {(1ull << 32) + 5, (1ull << 32) - 1, 1ull << 32, (1ull << 33) + 12345,
                               0x7FFFFFFFull * 3 + 1, 0xFFFFFFFFFFFFFFFFull, 1ull << 63, 0x123456789ABCull};
    std::mt19937 rng(5);
    for (qz_uint64_t n : big) {
        // Setting bit 0 keeps the register from being zero; a zero register stays zero for every
        // count and would hide a wrong one.
        qz_uint32_t start = static_cast<qz_uint32_t>(rng()) | 1;
        qz_crc32c_ctx_t c{100, start};
        qz_crc32c_extend_zeros(&c, n);
        EXPECT_EQ(c.crc, extend_model(start, n)) << n;
        // Both sides wrap alike in 64 bits: for n = 2^64 - 1 the length becomes 99.
        EXPECT_EQ(c.length, 100 + n);
        // Reduction modulo 2^31 - 1 leaves the register unchanged.
        qz_crc32c_ctx_t r{0, start};
        // For example, 2^32 - 1 is 2 * (2^31 - 1) + 1, so it must act like a single zero byte.
        qz_crc32c_extend_zeros(&r, n % 0x7FFFFFFFull);
        EXPECT_EQ(r.crc, c.crc);
        // Extending in two steps equals one step of the sum.
        qz_crc32c_ctx_t two{0, start};
        // An odd count splits unevenly: 2^32 + 5 becomes 2147483650 and 2147483651.
        qz_crc32c_extend_zeros(&two, n / 2);
        qz_crc32c_extend_zeros(&two, n - n / 2);
        EXPECT_EQ(two.crc, c.crc);
    }
    // A piece of 2^32 + 7 bytes known only by its CRC: A | zeros(2^32) | T,
    // where the piece's CRC is computed by the model from its parts.
    auto a = random_bytes(rng, 300);
    auto t = random_bytes(rng, 7);
    const qz_uint64_t zeros = 1ull << 32;
    // Leading zeros leave a zero register at zero, so this checksum equals that of the 7 tail
    // bytes alone. Only the length passed to combine tells of the 4 GiB before them, and cut to 32
    // bits it would read 7.
    qz_uint32_t piece_crc = crc_model(extend_model(0, zeros), t.data(), t.size());
    qz_crc32c_ctx_t ctx{0, 0};
    qz_crc32c_update(&ctx, a.data(), a.size());
    qz_crc32c_combine(&ctx, piece_crc, zeros + t.size());
    qz_uint32_t want = crc_model(extend_model(crc_of(a), zeros), t.data(), t.size());
    EXPECT_EQ(ctx.crc, want);
    EXPECT_EQ(ctx.length, a.size() + zeros + t.size());
    // A zero register stays zero and only the length grows.
    qz_crc32c_ctx_t zr{0, 0};
    qz_crc32c_extend_zeros(&zr, zeros);
    EXPECT_EQ(zr.crc, 0u);
    EXPECT_EQ(zr.length, zeros);
}

qz_uint32_t xor_model(const qz_uint8_t *p, size_t n)
{
    qz_uint32_t r = 0;
    // Byte i falls in lane i % 4, lowest lane first, so the input acts as little-endian words with
    // the last one padded with zeros.
    for (size_t i = 0; i < n; i++)
        r ^= static_cast<qz_uint32_t>(p[i]) << (8 * (i % 4));
    return r;
}

TEST(QzXor32, WordsAndSplits)
{
    const qz_uint8_t five[] = {1, 2, 3, 4, 5};
    qz_xor32_ctx_t c{0, 0};
    qz_xor32_buf(&c, five, sizeof five);
    // The first four bytes make 0x04030201; the fifth falls in the lowest lane again, and 1 ^ 5 =
    // 4.
    EXPECT_EQ(c.xor_sum, 0x04030204u);
    EXPECT_EQ(c.length, 5u);

    std::mt19937 rng(9);
    auto data = random_bytes(rng, 5000);
    for (int iter = 0; iter < 200; iter++) {
        size_t align = rng() % 8;
        // Length is at most 4991 and alignment at most 7, so reads stay within the 5000 bytes.
        size_t len = rng() % (data.size() - 8);
        const qz_uint8_t *p = data.data() + align;
        qz_xor32_ctx_t s{0, 0};
        size_t off = 0;
        while (off < len) {
            // Sizes run from 1 to 199, so pieces begin in different lanes, and each call must go
            // on in the lane where the one before it stopped.
            size_t n = 1 + 2 * (rng() % 100); // odd piece sizes
            n = std::min(n, len - off);
            qz_xor32_buf(&s, p + off, n);
            off += n;
        }
        ASSERT_EQ(s.xor_sum, xor_model(p, len)) << len;
        ASSERT_EQ(s.length, len);
    }
}

TEST(QzXor32, LengthBoundStops)
{
    qz_xor32_ctx_t c{0, 0};
    const qz_uint8_t b = 0;
    // Only one byte stands behind the pointer, so the bound has to stop the call before the data
    // is read.
    EXPECT_DEATH(qz_xor32_buf(&c, &b, UINT_MAX), "size < UINT_MAX");
}

} // namespace
