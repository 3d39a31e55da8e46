// Automatic detection and fixed multi-algorithm sets.
#include <gtest/gtest.h>

#include "runtime/qz_pool.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

const qz_uint8_t k_cv1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};

qz_marker_t find(qz_marker_ctx_t *ctx, qz_page_testlist &pl, qz_uint32_t from, qz_uint32_t n)
{
    qz_pointer_t r;
    qz_page_logical_to_physical(&pl.list, from, &r);
    qz_marker_t m{};
    qz_marker_and_boundary_find(ctx, &r, from, n, &m, nullptr);
    return m;
}

qzp_marker_info auto_params(qz_uint32_t window, qz_uint32_t fallback)
{
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_AUTO);
    p.qz_auto_detect_window = window;
    p.qz_auto_fallback_algo = static_cast<nfsstat3>(fallback);
    p.qz_auto_ism_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_ISM1);
    return p;
}

TEST(MarkerAuto, DecisionsTable)
{
    struct case_t {
        const char *name;
        qz_uint32_t window, fallback;
        void (*plant)(qz_marker_stream &);
        qz_uint32_t idx_after; // algorithm after the first search
        qz_uint32_t marker_off; // 0: none
    };
    const case_t cases[] = {
        // A window of 0 decides at once; no hits: the fallback, which
        // searches the same range.
        {"window 0 falls back", 0, QZ_MARKER_ALGO_FLAG_CV1, [](qz_marker_stream &s) { s.put(500, k_cv1, 8); }, 2, 500},
        {"signature chooses", 1 << 20, QZ_MARKER_ALGO_FLAG_OFF, [](qz_marker_stream &s) { s.put(700, k_cv1, 8); }, 2,
         700},
        {"ism1 signature", 4000, QZ_MARKER_ALGO_FLAG_CV1, [](qz_marker_stream &s) { s.text(0, "INFORMIX:"); }, 11, 0},
        {"nothing seen", 4000, QZ_MARKER_ALGO_FLAG_OFF, [](qz_marker_stream &) {}, 0, 0},
        {"hostile fallback mask", 0, 0x10006, [](qz_marker_stream &s) { s.put(500, k_cv1, 8); }, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qz_marker_stream s(4000);
        c.plant(s);
        auto pl = qz_marker_pages(s.b, {333});
        qz_marker_stats_t st{};
        auto ctx = qz_marker_ctx_make(auto_params(c.window, c.fallback), &st);
        ASSERT_EQ(ctx->algo_idx, QZ_MARKER_IDX_AUTO);
        EXPECT_GE(ctx->hdr_search_size, 4096u);
        qz_marker_t m = find(ctx.get(), *pl, 0, 4000);
        EXPECT_EQ(ctx->algo_idx, c.idx_after);
        EXPECT_EQ(m.kind != QZ_MARKER_NONE, c.marker_off != 0);
        if (c.marker_off) {
            EXPECT_EQ(m.off, c.marker_off);
        }
    }
}

TEST(MarkerAuto, SubContextsComeFromPoolsAndGoBack)
{
    qz_pool_t *apool = qz_pool_create("marker_auto_detection_subctx_pool",
                                      static_cast<qz_uint32_t>(qz_marker_auto_subctx_size()), 1, 0, 1, 29);
    qz_pool_t *opool = qz_pool_create("marker_oracle1_subctx_pool",
                                      static_cast<qz_uint32_t>(qz_marker_oracle1_subctx_size()), 1, 0, 1, 29);
    ASSERT_NE(apool, nullptr);
    ASSERT_NE(opool, nullptr);
    qzp_marker_info p = auto_params(1 << 20, 0);
    qz_marker_ctx_t *a = qz_marker_ctx_alloc(nullptr, &p, apool, opool);
    qz_marker_ctx_t *b = qz_marker_ctx_alloc(nullptr, &p, apool, opool); // pool exhausted: heap
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(qz_pool_contains_ptr(apool, a->subctx));
    EXPECT_FALSE(qz_pool_contains_ptr(apool, b->subctx));
    qz_marker_ctx_free(b);
    qz_marker_ctx_free(a);
    void *again = qz_pool_alloc(apool, QZ_TRUE);
    EXPECT_NE(again, nullptr);
    qz_pool_free(apool, again);
    void *o = qz_pool_alloc(opool, QZ_TRUE);
    EXPECT_NE(o, nullptr); // the oracle1 member's state went back too
    qz_pool_free(opool, o);
    qz_pool_destroy(apool);
    qz_pool_destroy(opool);
}

TEST(MarkerMulti, TouchingMarkersMerge)
{
    // custom1 (20 bytes at 100) and fdr1 (40 bytes at 120): one marker at
    // 100 of 60 bytes with both flags, counted in both rows and as merged.
    qz_marker_stream s(2000);
    s.text(100, "MARK").put(128, {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5});
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CUSTOM1 | QZ_MARKER_ALGO_FLAG_FDR1);
    qz_marker_params_custom(&p, "MARK", 0, 20);
    p.qz_marker_algo_count = 2;
    qz_marker_stats_t st{};
    auto ctx = qz_marker_ctx_make(p, &st);
    ASSERT_EQ(ctx->algo_idx, QZ_MARKER_IDX_AUTO);
    auto pl = qz_marker_pages(s.b, {50});
    qz_marker_t m = find(ctx.get(), *pl, 0, 2000);
    EXPECT_EQ(m.kind, QZ_MARKER_HEADER);
    EXPECT_EQ(m.off, 100u);
    EXPECT_EQ(m.size, 60u);
    EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_CUSTOM1 | QZ_MARKER_ALGO_FLAG_FDR1);
    EXPECT_EQ(qz_mstat_count(&st, QZ_MARKER_IDX_CUSTOM1, QZ_MARKER_HEADER), 1u);
    EXPECT_EQ(qz_mstat_count(&st, 15, QZ_MARKER_HEADER), 1u);
    EXPECT_EQ(qz_mstat_count(&st, QZ_MARKER_IDX_AUTO, QZ_MARKER_HEADER), 1u);
    EXPECT_EQ(st.w[QZ_MSTAT_MERGED], 1u);

    // Apart, the earlier one wins.
    qz_marker_stream t(2000);
    t.text(300, "MARK").put(128, {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5});
    auto pl2 = qz_marker_pages(t.b, {});
    auto ctx2 = qz_marker_ctx_make(p, nullptr);
    m = find(ctx2.get(), *pl2, 0, 2000);
    EXPECT_EQ(m.off, 120u);
    EXPECT_EQ(m.size, 40u);
    EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_FDR1);
}

} // namespace
