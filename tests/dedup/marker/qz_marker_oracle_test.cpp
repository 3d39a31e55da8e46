// Database block trains: boundaries at confirmed blocks and a 20-byte
// header marker (the first 4 bytes staying with the data before) per block.
#include <gtest/gtest.h>

#include "support/qz_marker_cuts.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

// Blocks of `block` bytes: header byte 0, the format byte and two zeros,
// a changing word at bytes 8-11, the tail repeating bytes 0, 8 and 9.
qz_marker_stream block_train(qz_uint32_t block, qz_uint32_t blocks, qz_uint32_t bad_tail = ~0u)
{
    qz_marker_stream s(size_t{block} * blocks + 64);
    const qz_uint8_t format = block == 8192 ? 0xA2 : 0xC2;
    for (qz_uint32_t k = 0; k < blocks; k++) {
        const size_t at = size_t{k} * block;
        s.put(at, {0x06, format, 0x00, 0x00}).be32(at + 8, 0x1000 + k);
        const qz_uint8_t *h = s.b.data() + at;
        s.put(at + block - 4, {0x00, h[0], h[8], static_cast<qz_uint8_t>(k == bad_tail ? h[9] ^ 0xFF : h[9])});
    }
    return s;
}

qzp_marker_info boundary_params()
{
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_ORACLE1);
    p.qz_anchor_on_boundary_type = QZ_ANCHOR_ON_BOUNDARY_ORACLE;
    return p;
}

struct block_search {
    qz_marker_stats_t st{};
    qz_marker_ctx_ptr ctx;
    std::unique_ptr<qz_page_testlist> pl;
    block_search(const qz_marker_stream &s, const qzp_marker_info &p)
        : ctx(qz_marker_ctx_make(p, &st)), pl(qz_marker_pages(s.b, {1000, 4096, 3}))
    {
    }
    qz_marker_t find(qz_uint32_t from, qz_uint32_t n, qz_marker_boundary_t *b)
    {
        qz_pointer_t r;
        qz_page_logical_to_physical(&pl->list, from, &r);
        qz_marker_t m{};
        qz_marker_and_boundary_find(ctx.get(), &r, from, n, &m, b);
        return m;
    }
};

TEST(MarkerOracle, TrainsGiveABoundaryAndAMarkerPerBlock)
{
    for (qz_uint32_t block : {8192u, 16384u}) {
        SCOPED_TRACE(block);
        const qz_uint32_t blocks = 5;
        qz_marker_stream s = block_train(block, blocks);
        block_search b(s, boundary_params());
        ASSERT_EQ(b.ctx->algo_idx, QZ_MARKER_IDX_ORACLE1);
        for (qz_uint32_t k = 0; k + 1 < blocks; k++) {
            qz_marker_boundary_t bd{};
            const qz_uint32_t from = k * block;
            // The cut at the previous second boundary used it up (the
            // segmentation clears it); see the carried test below.
            b.ctx->boundary.carried = 0;
            qz_marker_t m = b.find(from, block + 64 + 20 + (k + 2 < blocks ? block : 0), &bd);
            ASSERT_EQ(m.kind, QZ_MARKER_HEADER) << k;
            EXPECT_EQ(m.off, 0u);
            EXPECT_EQ(m.size, 20u);
            EXPECT_EQ(m.keep, 4u);
            EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_ORACLE1);
            EXPECT_EQ(bd.first.found, 1u);
            EXPECT_EQ(bd.first.off, 0u);
            EXPECT_EQ(bd.second.found, 1u);
            EXPECT_EQ(bd.second.off, block);
        }
        EXPECT_EQ(b.ctx->block_size, block);
        EXPECT_EQ(b.st.w[QZ_MSTAT_ORACLE_BLOCK_SIZE], block);
    }
}

TEST(MarkerOracle, DisagreeingTailIsNotConfirmed)
{
    qz_marker_stream s = block_train(8192, 4, 0);
    block_search b(s, boundary_params());
    qz_marker_boundary_t bd{};
    qz_marker_t m = b.find(0, static_cast<qz_uint32_t>(s.b.size()), &bd);
    ASSERT_EQ(m.kind, QZ_MARKER_HEADER);
    EXPECT_EQ(m.off, 8192u);
    EXPECT_EQ(bd.first.off, 8192u);
    EXPECT_EQ(bd.second.off, 16384u);
}

TEST(MarkerOracle, SixteenKiBSecondBoundaryIsCarried)
{
    // A train confirmed at the range start keeps its second boundary for
    // the next search of 16 KiB blocks, which then takes it without
    // searching; 8 KiB blocks are searched afresh.
    for (qz_uint32_t block : {16384u, 8192u}) {
        qz_marker_stream s = block_train(block, 4);
        block_search b(s, boundary_params());
        qz_marker_boundary_t bd{};
        const qz_uint32_t n = 3 * block;
        ASSERT_EQ(b.find(0, n, &bd).kind, QZ_MARKER_HEADER);
        EXPECT_EQ(bd.carried, 1u);
        qz_pointer_t r = b.pl->begin();
        b.ctx->find(b.ctx.get(), &r, n);
        if (block == 16384) {
            EXPECT_EQ(b.ctx->marker.kind, QZ_MARKER_NONE);
            EXPECT_EQ(b.ctx->boundary.first.found, 1u);
            EXPECT_EQ(b.ctx->boundary.first.off, block);
            EXPECT_EQ(b.ctx->boundary.second.found, 0u);
            EXPECT_EQ(b.ctx->boundary.carried, 0u);
        } else {
            EXPECT_EQ(b.ctx->marker.kind, QZ_MARKER_HEADER);
            EXPECT_EQ(b.ctx->boundary.second.off, block);
        }
    }
}

TEST(MarkerOracle, MarkersWithoutBoundaries)
{
    qz_marker_stream s = block_train(8192, 3);
    s.put(8192 * 3 + 10, {0x00, 0xA2, 0x00, 0x00});
    block_search b(s, qz_marker_params(QZ_MARKER_ALGO_FLAG_ORACLE1));
    EXPECT_EQ(b.ctx->marker_size, 4u);
    EXPECT_EQ(b.ctx->hdr_search_size, 20u);
    qz_marker_boundary_t bd{};
    for (qz_uint32_t k = 0; k < 4; k++) {
        const qz_uint32_t at = k < 3 ? k * 8192 : 8192 * 3 + 10;
        qz_marker_t m = b.find(at + 1, static_cast<qz_uint32_t>(s.b.size()) - at - 1, &bd);
        // A header pattern that ends 3 bytes into the range starts before it.
        EXPECT_TRUE(m.kind == QZ_MARKER_NONE || m.off + at + 1 > at) << k;
        m = b.find(at, static_cast<qz_uint32_t>(s.b.size()) - at, &bd);
        ASSERT_EQ(m.kind, QZ_MARKER_HEADER) << k;
        EXPECT_EQ(m.off, 0u);
        EXPECT_EQ(m.size, 20u);
        EXPECT_EQ(bd.first.found, 0u);
    }
}

TEST(MarkerOracle, ArchiveLogsMakeDetectionGiveBoundariesUp)
{
    // Two boundaries in the 32,808 bytes the window took: 16 per 256 KiB,
    // within 8..64 the boundaries are kept, within 40..64 detection falls
    // back.
    struct case_t {
        bool archive_log;
        qz_uint32_t rates;
        qz_uint32_t idx_after;
    };
    for (const case_t c : {case_t{false, (64u << 16) | 8u, QZ_MARKER_IDX_ORACLE1},
                           case_t{true, (64u << 16) | 8u, QZ_MARKER_IDX_CV1},
                           case_t{false, (64u << 16) | 40u, QZ_MARKER_IDX_CV1}}) {
        const bool archive_log = c.archive_log;
        SCOPED_TRACE(testing::Message() << archive_log << " rates 0x" << std::hex << c.rates);
        qz_marker_stream s = block_train(8192, 6);
        if (archive_log)
            for (size_t at = 100; at + 4 < s.b.size(); at += 3000)
                s.put(at, {0x01, 0x22, 0x00, 0x00});
        qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_AUTO);
        p.qz_anchor_on_boundary_type = QZ_ANCHOR_ON_BOUNDARY_ORACLE;
        p.qz_auto_detect_window = 3 * 8192;
        p.qz_arclog_threshold = 5;
        p.qz_auto_fallback_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_CV1);
        p.qz_auto_rate_range = c.rates;
        block_search b(s, p);
        ASSERT_EQ(b.ctx->algo_idx, QZ_MARKER_IDX_AUTO);
        qz_marker_boundary_t bd{};
        // While detecting, block headers and boundaries are reported.
        for (qz_uint32_t k = 0; k < 4 && b.ctx->algo_idx == QZ_MARKER_IDX_AUTO; k++) {
            b.ctx->boundary.carried = 0;
            const bool detecting_after = k == 0;
            const qz_marker_t m = b.find(k * 8192, 8192 + 8192 + 20, &bd);
            if (detecting_after || c.idx_after == QZ_MARKER_IDX_ORACLE1) {
                EXPECT_EQ(m.kind, QZ_MARKER_HEADER) << k;
                EXPECT_EQ(bd.first.found, 1u) << k;
            }
        }
        EXPECT_EQ(b.ctx->algo_idx, c.idx_after);
        EXPECT_EQ(b.ctx->oracle_boundary_off, archive_log ? 1u : 0u);
    }
}

TEST(MarkerOracle, SegmentsEndAtBlockBoundaries)
{
    // Anchoring cuts at 12,000 bytes: every confirmed 8 KiB block is one
    // group that takes its header out (LEFT 4, EMBEDDED 16, RIGHT); the
    // last block, unconfirmed, falls to the forced cut.
    qz_marker_stream s = block_train(8192, 4);
    block_search b(s, boundary_params());
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(0, 12000, 16384, 48, 10, 0, fenv), nullptr);
    const auto run = qz_marker_cut_stream(b.ctx.get(), *b.pl, fenv);
    const std::vector<qz_marker_cut> want = {{4, SEG_REF_LEFT},  {16, SEG_REF_EMBEDDED}, {8172, SEG_REF_RIGHT},
                                             {4, SEG_REF_LEFT},  {16, SEG_REF_EMBEDDED}, {8172, SEG_REF_RIGHT},
                                             {4, SEG_REF_LEFT},  {16, SEG_REF_EMBEDDED}, {8172, SEG_REF_RIGHT},
                                             {8256, SEG_REF_FULL}};
    EXPECT_EQ(run.cuts, want) << qz_marker_cuts_text(run.cuts);
    EXPECT_EQ(b.st.w[QZ_MSTAT_BOUNDARY_CUTS], 3u);
    ssa_release(fenv);
}

} // namespace
