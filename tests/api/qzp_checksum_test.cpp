// Checksum exports against references written here: a bitwise CRC-32C
// (checked with the RFC 3720 vectors) with a zero-byte extension by GF(2)
// matrices, and the XOR32 of the stream's little-endian words.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_copy.h"

namespace {

// ---- references ----

constexpr uint32_t kPoly = 0x82F63B78u;  // Castagnoli, reflected

// The plain register: no inversion either end.
uint32_t crc_ref(uint32_t reg, const void *buf, size_t n)
{
    // A caller can feed a buffer in parts by passing the result back in as reg, and a zero
    // register stays zero over zero bytes. The combine and zero-extension references build on both
    // properties.
    const auto *p = static_cast<const uint8_t *>(buf);
    for (size_t i = 0; i < n; i++) {
        reg ^= p[i];
        // One step per bit, lowest first. When the low bit is 1, 0u - 1 is an all-ones mask and
        // the polynomial is folded in after the shift; when it is 0 the mask is 0 and only the
        // shift remains.
        for (int k = 0; k < 8; k++)
            reg = (reg >> 1) ^ (kPoly & (0u - (reg & 1u)));
    }
    return reg;
}

// Matrix times vector over GF(2): mat[i] is the image of bit i, and the images of the set bits are
// XORed. For vec = 5 the result is mat[0] ^ mat[2]. The loop stops once vec runs out of bits, so
// at most 32 entries are read.
uint32_t gf2_times(const uint32_t *mat, uint32_t vec)
{
    uint32_t sum = 0;
    for (int i = 0; vec != 0; i++, vec >>= 1)
        if (vec & 1u)
            sum ^= mat[i];
    return sum;
}

// Applies mat to each of its own columns, which doubles the number of shifts it stands for. The
// two arrays must be distinct, because mat is read again for every column while square is being
// written.
void gf2_square(uint32_t *square, const uint32_t *mat)
{
    for (int n = 0; n < 32; n++)
        square[n] = gf2_times(mat, mat[n]);
}

// The register after n zero bytes: the one-bit shift as a matrix, squared
// up to bytes and applied per bit of n.
uint32_t crc_ref_zeros(uint32_t reg, uint64_t n)
{
    uint32_t odd[32], even[32];
    // The one-bit shift, column by column: bit 0 falls out and leaves the polynomial behind, and
    // every other bit i moves to i - 1.
    odd[0] = kPoly;
    for (int i = 1; i < 32; i++)
        odd[i] = 1u << (i - 1);
    gf2_square(even, odd);  // 2 bits
    gf2_square(odd, even);  // 4 bits
    // Each half of the loop uses up one bit of n, with a matrix worth twice the bytes of the one
    // before. For n = 5, even (1 byte) is applied, odd (2 bytes) is skipped, then even (4 bytes)
    // is applied and the loop ends. With n = 0 the register comes back unchanged.
    while (n != 0) {
        gf2_square(even, odd);  // 8, 32, ... bits
        if (n & 1u)
            reg = gf2_times(even, reg);
        n >>= 1;
        if (n == 0)
            break;
        gf2_square(odd, even);
        if (n & 1u)
            reg = gf2_times(odd, reg);
        n >>= 1;
    }
    return reg;
}

// The XOR32 of bytes that start at stream position pos.
uint32_t xor_ref(uint32_t sum, uint64_t pos, const void *buf, size_t n)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    // The stream position, not the index in buf, picks the byte lane. A piece starting at pos 9
    // puts its first byte in bits 8 to 15, since 9 % 4 is 1.
    for (size_t i = 0; i < n; i++)
        sum ^= static_cast<uint32_t>(p[i]) << (8 * ((pos + i) % 4));
    return sum;
}

// Repeatable test data: the same seed gives the same bytes on every run. Bits 16 to 23 of the
// state are used because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

TEST(ChecksumReference, Rfc3720Vectors)
{
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xFF), up(32), down(32);
    for (int i = 0; i < 32; i++) {
        up[i] = static_cast<uint8_t>(i);
        down[i] = static_cast<uint8_t>(31 - i);
    }
    // The published vectors use the usual convention, a register starting at all ones and inverted
    // at the end, so the lambda adds both around the plain register.
    auto crc = [](const std::vector<uint8_t> &v) { return ~crc_ref(0xFFFFFFFFu, v.data(), v.size()); };
    EXPECT_EQ(crc(zeros), 0x8A9136AAu);
    EXPECT_EQ(crc(ones), 0x62A8AB43u);
    EXPECT_EQ(crc(up), 0x46DD794Eu);
    EXPECT_EQ(crc(down), 0x113FDB5Cu);
    EXPECT_EQ(~crc_ref(0xFFFFFFFFu, "123456789", 9), 0xE3069283u);
    // The matrix extension agrees with feeding the zeros.
    std::vector<uint8_t> z(1000, 0);
    // 1000 has bits set at both odd and even positions, so both halves of the squaring loop get
    // applied.
    EXPECT_EQ(crc_ref_zeros(0x1234567u, 1000), crc_ref(0x1234567u, z.data(), z.size()));
    // The first four bytes make 0x04030201; the fifth wraps to the lowest lane, where 0x01 ^ 0x05
    // gives 0x04.
    EXPECT_EQ(xor_ref(0, 0, "\x01\x02\x03\x04\x05", 5), 0x04030204u);
}

// ---- exports ----

class ChecksumTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        cf = &qzp_copy_fake_reset();
    }
    void TearDown() override
    {
        qzp_copy_fake_reset();
        ConnectedTest::TearDown();
    }
    // The reference of a whole buffer for a checksum type.
    static uint32_t ref(uint32_t type, const std::vector<uint8_t> &v)
    {
        // Starts from 0 with no inversion, so the exports are held to the plain register. Any type
        // other than CRC32C is treated as XOR32.
        return type == QZP_CHECKSUM_CRC32C ? crc_ref(0, v.data(), v.size()) : xor_ref(0, 0, v.data(), v.size());
    }
    qzp_copy_fake *cf = nullptr;
};

TEST_F(ChecksumTest, BuffersPiecesAndCombinesEqualTheReferences)
{
    const std::vector<uint8_t> data = bytes(5000, 7);
    for (uint32_t type : {QZP_CHECKSUM_XOR32, QZP_CHECKSUM_CRC32C}) {
        SCOPED_TRACE(type);
        for (size_t n : {0u, 1u, 3u, 9u, 135u, 136u, 137u, 5000u}) {
            std::vector<uint8_t> part(data.begin(), data.begin() + static_cast<long>(n));
            // A preset that is not a plausible result: for n = 0 the reference is 0, so a call
            // that left sum unwritten would be noticed.
            uint32_t sum = 0xDEADBEEFu;
            ASSERT_EQ(qzp_checksum_buf(data.data(), n, type, &sum), 0);
            EXPECT_EQ(sum, ref(type, part)) << n;
        }
        // Fed in uneven pieces through a context.
        void *ctx = nullptr;
        ASSERT_EQ(qzp_checksum_alloc(type, &ctx), 0);
        ASSERT_NE(ctx, nullptr);
        size_t off = 0;
        // The pieces start at offsets 0, 1, 8, 143, 279 and 282, and the remainder at 1282, which
        // covers all four lanes of an XOR word.
        for (size_t piece : {1u, 7u, 135u, 136u, 3u, 1000u}) {
            ASSERT_EQ(qzp_checksum_update(ctx, data.data() + off, piece), 0);
            off += piece;
        }
        ASSERT_EQ(qzp_checksum_update(ctx, data.data() + off, data.size() - off), 0);
        uint32_t sum = 0;
        ASSERT_EQ(qzp_checksum_final(ctx, &sum), 0);
        EXPECT_EQ(sum, ref(type, data));
        // A following piece known only by its checksum and length, at each
        // alignment of the XOR words.
        for (size_t split : {1000u, 1001u, 1002u, 1003u}) {
            // The same context is prepared again after its final, so each split starts from an
            // empty stream.
            ASSERT_EQ(qzp_checksum_init(ctx, type), 0);
            ASSERT_EQ(qzp_checksum_update(ctx, data.data(), split), 0);
            std::vector<uint8_t> tail(data.begin() + static_cast<long>(split), data.end());
            // The tail's checksum was taken as if it began at position 0. Combining has to move it
            // into place: after 1001 bytes its first byte belongs in lane 1 for XOR32, and for
            // CRC32C the head's register has to advance by the tail's length.
            ASSERT_EQ(qzp_checksum_combine(ctx, ref(type, tail), tail.size()), 0);
            ASSERT_EQ(qzp_checksum_final(ctx, &sum), 0);
            EXPECT_EQ(sum, ref(type, data)) << split;
        }
        EXPECT_EQ(qzp_checksum_free(ctx), 0);
    }
}

TEST_F(ChecksumTest, LengthsBeyond4GiBThroughUpdateAndCombine)
{
    const uint64_t big = (1ull << 32) + 5;
    // Zero pages the kernel maps on reading: 4 GiB of address space, no
    // memory.
    void *zeros = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED)
        GTEST_SKIP() << "no address space for 4 GiB";
    const char head[] = "123456789", tail[] = "abc";

    uint32_t want_crc = crc_ref(crc_ref_zeros(crc_ref(0, head, 9), big), tail, 3);
    // Cut to 32 bits the length would be 5: a different register.
    ASSERT_NE(want_crc, crc_ref(crc_ref_zeros(crc_ref(0, head, 9), 5), tail, 3));
    // The zeros add nothing to the XOR and only shift the tail's position: (9 + big) % 4 is 2, so
    // "abc" starts in lane 2.
    uint32_t want_xor = xor_ref(xor_ref(0, 0, head, 9), 9 + big, tail, 3);

    struct way {
        uint32_t type;
        bool combine;
        uint32_t want;
    } ways[] = {{QZP_CHECKSUM_CRC32C, false, want_crc},
                {QZP_CHECKSUM_CRC32C, true, want_crc},
                {QZP_CHECKSUM_XOR32, false, want_xor},
                {QZP_CHECKSUM_XOR32, true, want_xor}};
    for (const way &w : ways) {
        SCOPED_TRACE(std::to_string(w.type) + (w.combine ? " combine" : " update"));
        void *ctx = nullptr;
        ASSERT_EQ(qzp_checksum_alloc(w.type, &ctx), 0);
        // Lengths 9 here and 3 for the tail leave out the terminating NUL that both arrays carry.
        ASSERT_EQ(qzp_checksum_update(ctx, head, 9), 0);
        // Zeros from 0 have checksum 0 in both kinds.
        if (w.combine)
            ASSERT_EQ(qzp_checksum_combine(ctx, 0, big), 0);
        else
            ASSERT_EQ(qzp_checksum_update(ctx, zeros, big), 0);
        ASSERT_EQ(qzp_checksum_update(ctx, tail, 3), 0);
        uint32_t sum = 0;
        ASSERT_EQ(qzp_checksum_final(ctx, &sum), 0);
        EXPECT_EQ(sum, w.want);
        EXPECT_EQ(qzp_checksum_free(ctx), 0);
    }
    // The one-shot form keeps to below 4 GiB.
    uint32_t sum = 0;
    // Exactly 4 GiB is the first length refused, with the same 5008 as other bad arguments.
    EXPECT_EQ(qzp_checksum_buf(zeros, 1ull << 32, QZP_CHECKSUM_CRC32C, &sum), 5008);
    munmap(zeros, big);
}

TEST_F(ChecksumTest, RefusedArgumentsAndUnpreparedContexts)
{
    uint8_t b[4] = {1, 2, 3, 4};
    uint32_t sum = 0;
    void *ctx = nullptr;
    EXPECT_EQ(qzp_checksum_alloc(0, &ctx), 5008);
    EXPECT_EQ(qzp_checksum_alloc(3, &ctx), 5008);
    EXPECT_EQ(qzp_checksum_alloc(1, nullptr), 5008);
    // The refused allocations must leave the caller's pointer as it was.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(qzp_checksum_buf(nullptr, 4, 1, &sum), 5008);
    EXPECT_EQ(qzp_checksum_buf(b, 4, 3, &sum), 5008);
    EXPECT_EQ(qzp_checksum_buf(b, 4, 1, nullptr), 5008);
    // A block no alloc or init prepared is refused, not a stop of the process.
    alignas(8) unsigned char junk[96];
    std::memset(junk, 0x5A, sizeof(junk));
    EXPECT_EQ(qzp_checksum_update(junk, b, 4), 5008);
    EXPECT_EQ(qzp_checksum_combine(junk, 1, 4), 5008);
    EXPECT_EQ(qzp_checksum_final(junk, &sum), 5008);
    // Init works on storage the caller owns, so junk becomes a usable context without an alloc and
    // is never passed to free.
    EXPECT_EQ(qzp_checksum_init(junk, 2), 0);
    EXPECT_EQ(qzp_checksum_update(junk, b, 4), 0);
    EXPECT_EQ(qzp_checksum_final(junk, &sum), 0);
    EXPECT_EQ(sum, crc_ref(0, b, 4));
    EXPECT_EQ(qzp_checksum_init(junk, 0), 5008);
    EXPECT_EQ(qzp_checksum_init(nullptr, 1), 5008);
    EXPECT_EQ(qzp_checksum_update(junk, nullptr, 4), 5008);
    EXPECT_EQ(qzp_checksum_final(junk, nullptr), 5008);
    EXPECT_EQ(qzp_checksum_free(nullptr), 5008);
}

TEST_F(ChecksumTest, FileChecksumSizeIs64Bits)
{
    std::string su = "su1", n = "f";
    qzp_path_t p{su.c_str(), n.c_str()};
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_RDWR, 0644, &fd), 0);
    struct row {
        // Kinds 1 and 2 are reported as they are; 7 and 0 both come out as type 0, and the call
        // still succeeds.
        uint32_t kind, type;
    } rows[] = {{1, 1}, {2, 2}, {7, 0}, {0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        cf->file_kind = r.kind;
        cf->file_size = (5ull << 30) + 3;
        // type starts at 9, which no row expects, so an output left unwritten fails the check.
        uint32_t sum = 0, type = 9;
        uint64_t size = 0;
        ASSERT_EQ(qzp_checksum_file(fd, &sum, &type, &size), 0);
        EXPECT_EQ(sum, 0x12345678u);
        EXPECT_EQ(type, r.type);
        // Cut to 32 bits this size would read 1073741827.
        EXPECT_EQ(size, (5ull << 30) + 3);
    }
    // An error from the core reaches the caller unchanged. The failure stays set for the next two
    // calls, yet they expect 5008: a null output and a connection given in place of a file are
    // refused before the core's result matters.
    cf->fail["checksum_file"] = 5007;
    uint32_t sum = 0, type = 0;
    uint64_t size = 0;
    EXPECT_EQ(qzp_checksum_file(fd, &sum, &type, &size), 5007);
    EXPECT_EQ(qzp_checksum_file(fd, &sum, nullptr, &size), 5008);
    EXPECT_EQ(qzp_checksum_file(conn, &sum, &type, &size), 5008);
    EXPECT_EQ(qzp_close_file(fd), 0);
}

}  // namespace
