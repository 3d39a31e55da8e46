// The stream checksum's append of a piece known by its checksum and length:
// the same register as feeding the piece's bytes, for lengths around the
// byte edges of its shift tables, with either checksum kind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dedup/stream/qzcl_qzcp_priv.h"

namespace {

std::vector<qz_uint8_t> bytes(size_t n, qz_uint32_t seed)
{
    std::vector<qz_uint8_t> b(n);
    for (auto &c : b) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<qz_uint8_t>(seed >> 16);
    }
    return b;
}

// Both multiplies of the shift (the carry-less one where the processor has
// it), each checked against the bytes.
class QzcpChksumAdd : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { was_ = qzcp_chksum_use_clmul(GetParam()); }
    void TearDown() override { qzcp_chksum_use_clmul(was_); }
    int was_ = 0;
};

TEST_P(QzcpChksumAdd, MatchesTheBytesFedWholeForEveryLengthEdge)
{
    const qz_uint32_t lens[] = {1, 2, 3, 255, 256, 257, 511, 2048, 4095, 8191, 65280, 65535};
    for (qz_uint32_t flags : {0u, static_cast<qz_uint32_t>(SEG_REF_CHKSUM_CRC32C)}) {
        // A head of 1000 bytes, then each piece after the one before.
        const std::vector<qz_uint8_t> head = bytes(1000, 7);
        seg_chksum_ctx_t fed, added, combined;
        seg_chksum_init_t0(&fed, flags);
        seg_chksum_update_t0(&fed, head.data(), head.size());
        added = combined = fed;
        qz_uint32_t seed = 100;
        for (qz_uint32_t len : lens) {
            const std::vector<qz_uint8_t> piece = bytes(len, seed++);
            qz_uint32_t own = 0;
            seg_chksum_buf_t0(piece.data(), piece.size(), flags, &own);
            seg_chksum_update_t0(&fed, piece.data(), piece.size());
            qzcp_chksum_add(&added, own, len);
            seg_chksum_combine_t0(&combined, own, len);
            qz_uint32_t want = 0, got = 0, other = 0;
            seg_chksum_final_t0(&fed, &want);
            seg_chksum_final_t0(&added, &got);
            seg_chksum_final_t0(&combined, &other);
            EXPECT_EQ(got, want) << "flags " << flags << " length " << len;
            EXPECT_EQ(got, other) << "flags " << flags << " length " << len;
        }
        EXPECT_EQ(std::memcmp(&added, &combined, sizeof added), 0) << "lengths counted alike, flags " << flags;
    }
}

// Many pieces of every length class in a row, against the bytes: a wrong
// reduction of a product shows within a few pieces.
TEST_P(QzcpChksumAdd, LongRunOfPiecesMatchesTheBytes)
{
    seg_chksum_ctx_t fed, added;
    seg_chksum_init_t0(&fed, SEG_REF_CHKSUM_CRC32C);
    added = fed;
    qz_uint32_t seed = 1;
    for (int i = 0; i < 300; i++) {
        seed = seed * 1103515245u + 12345u;
        const qz_uint32_t len = 1 + (seed >> 8) % (i % 3 == 0 ? 255u : 65535u);
        const std::vector<qz_uint8_t> piece = bytes(len, seed);
        qz_uint32_t own = 0;
        seg_chksum_buf_t0(piece.data(), piece.size(), SEG_REF_CHKSUM_CRC32C, &own);
        seg_chksum_update_t0(&fed, piece.data(), piece.size());
        qzcp_chksum_add(&added, own, len);
    }
    qz_uint32_t want = 0, got = 0;
    seg_chksum_final_t0(&fed, &want);
    seg_chksum_final_t0(&added, &got);
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Multiply, QzcpChksumAdd, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &i) { return i.param ? "clmul" : "bitwise"; });

// A register of 0 (nothing but zero bytes so far) stays 0 under the shift.
TEST(QzcpChksumAddZero, ZeroRegisterTakesThePieceAsItIs)
{
    seg_chksum_ctx_t c;
    seg_chksum_init_t0(&c, SEG_REF_CHKSUM_CRC32C);
    qzcp_chksum_add(&c, 0x12345678u, 4096);
    qz_uint32_t got = 0;
    seg_chksum_final_t0(&c, &got);
    EXPECT_EQ(got, 0x12345678u);
    EXPECT_EQ(c.u.crc.length, 4096u);
}

} // namespace
