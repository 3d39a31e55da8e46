// Automatic detection and fixed multi-algorithm sets.
#include <gtest/gtest.h>

#include <vector>

#include "dedup/marker/qz_marker_priv.h"
#include "runtime/qz_pool.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

const qz_uint8_t k_cv1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
const qz_uint8_t k_besr1[8] = {'$', 'C', 'A', 'N', '`', 0, 0, 0};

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

TEST(MarkerMulti, MarkersTouchingThroughAPunchedListJoin)
{
    // custom1 20 bytes at 100, fdr1 40 at 120, besr1 96 at 160: besr1 (in
    // registry order before fdr1) does not touch custom1's marker alone; it
    // joins once fdr1's has, found over the range with the marker punched
    // (the search around a marker sees the first 16 pages of the range).
    qz_marker_stream s(2000);
    s.text(100, "MARK").put(128, {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5}).put(160, k_besr1, 8);
    const qz_uint32_t all = QZ_MARKER_ALGO_FLAG_CUSTOM1 | QZ_MARKER_ALGO_FLAG_BESR1 | QZ_MARKER_ALGO_FLAG_FDR1;
    qzp_marker_info p = qz_marker_params(all);
    qz_marker_params_custom(&p, "MARK", 0, 20);
    p.qz_marker_algo_count = 3;
    for (const auto &shape : {std::vector<qz_uint32_t>{}, std::vector<qz_uint32_t>{110}, std::vector<qz_uint32_t>{37}}) {
        qz_marker_stats_t st{};
        auto ctx = qz_marker_ctx_make(p, &st);
        auto pl = qz_marker_pages(s.b, shape);
        qz_marker_t m = find(ctx.get(), *pl, 0, 2000);
        EXPECT_EQ(m.kind, QZ_MARKER_HEADER);
        EXPECT_EQ(m.off, 100u);
        EXPECT_EQ(m.size, 156u);
        EXPECT_EQ(m.algo_flags, all);
    }
}

TEST(MarkerMulti, DiscoveryEndsAtTheCountOrARepeat)
{
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_AUTO);
    p.qz_marker_algo_count = 2;
    p.qz_auto_detect_window = 1 << 20;
    {
        // Two signatures, one range each: two members, and the set stays.
        qz_marker_stream s(8000);
        s.put(500, k_cv1, 8).put(4500, k_besr1, 8);
        auto pl = qz_marker_pages(s.b, {333});
        auto ctx = qz_marker_ctx_make(p, nullptr);
        ASSERT_EQ(ctx->algo_idx, QZ_MARKER_IDX_AUTO);
        qz_marker_t m = find(ctx.get(), *pl, 0, 4000);
        EXPECT_EQ(m.off, 500u);
        EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_CV1);
        m = find(ctx.get(), *pl, 4000, 4000);
        EXPECT_EQ(m.off, 500u);
        EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_BESR1);
        m = find(ctx.get(), *pl, 0, 8000);
        EXPECT_EQ(ctx->algo_idx, QZ_MARKER_IDX_AUTO); // a set of two stays a set
        EXPECT_EQ(m.off, 500u);
        EXPECT_EQ(m.algo_flags, QZ_MARKER_ALGO_FLAG_CV1);
    }
    {
        // A window of 0 falls back at once, twice to the same algorithm:
        // final with one member, which the set then becomes.
        qzp_marker_info q = p;
        q.qz_auto_detect_window = 0;
        q.qz_auto_fallback_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_CV1);
        qz_marker_stream s(4000);
        s.put(700, k_cv1, 8);
        auto pl = qz_marker_pages(s.b, {});
        auto ctx = qz_marker_ctx_make(q, nullptr);
        qz_marker_t m = find(ctx.get(), *pl, 0, 4000);
        EXPECT_EQ(m.off, 700u);
        EXPECT_EQ(ctx->algo_idx, QZ_MARKER_IDX_AUTO);
        m = find(ctx.get(), *pl, 0, 4000);
        EXPECT_EQ(ctx->algo_idx, QZ_MARKER_IDX_CV1);
        EXPECT_EQ(m.off, 700u);
    }
}

TEST(MarkerAuto, AnchoringAlgorithmIsKeptAtItsRate)
{
    // A cv1 header 1000 bytes into every 4 KiB range; the window is counted
    // in the bytes up to each marker: nine markers over 9,000 bytes.
    struct case_t {
        qz_uint32_t rates;
        qz_uint32_t idx_after;
    };
    for (const case_t c : {case_t{(65535u << 16) | 1u, QZ_MARKER_IDX_CV1},
                           case_t{(65535u << 16) | 1000u, QZ_MARKER_IDX_NONE}}) {
        SCOPED_TRACE(c.rates);
        qz_marker_stream s(64 * 1024);
        for (size_t at = 1000; at + 8 < s.b.size(); at += 4096)
            s.put(at, k_cv1, 8);
        auto pl = qz_marker_pages(s.b, {1500});
        // Detection over two algorithms that both anchor.
        const qz_uint32_t mask = QZ_MARKER_ALGO_FLAG_CV1 | QZ_MARKER_ALGO_FLAG_BESR1;
        qzp_marker_info p = auto_params(8192, QZ_MARKER_ALGO_FLAG_OFF);
        p.qz_marker_algo_flags = static_cast<nfsstat3>(mask);
        p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(mask);
        p.qz_auto_rate_range = c.rates;
        auto ctx = qz_marker_ctx_make(p, nullptr);
        qz_uint32_t k = 0;
        for (; k < 16 && ctx->algo_idx == QZ_MARKER_IDX_AUTO; k++) {
            qz_pointer_t r;
            qz_page_logical_to_physical(&pl->list, k * 4096, &r);
            ctx->find(ctx.get(), &r, 4096);
            if (ctx->algo_idx == QZ_MARKER_IDX_AUTO || c.idx_after == QZ_MARKER_IDX_CV1) {
                EXPECT_EQ(ctx->marker.off, 1000u) << k; // reported while detecting
            }
        }
        EXPECT_EQ(k, 9u);
        EXPECT_EQ(ctx->algo_idx, c.idx_after);
    }
}

TEST(MarkerPages, PunchedListsReadAsTheBytesWithTheHoleTakenOut)
{
    std::vector<qz_uint8_t> bytes(600);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<qz_uint8_t>(i * 7 + 3);
    struct case_t {
        std::vector<qz_uint32_t> shape;
        qz_uint32_t from, n, max_pages, hole_off, hole_n;
    };
    const case_t cases[] = {
        {{}, 0, 600, 16, 100, 50},          // one page, split by the hole
        {{100}, 30, 500, 16, 70, 100},      // the hole ends where a page ends
        {{100}, 30, 500, 16, 60, 200},      // across several pages
        {{64}, 0, 600, 16, 0, 64},          // a whole first page
        {{64}, 0, 600, 16, 550, 50},        // the end of the range
        {{10}, 5, 400, 16, 20, 5},          // more pages than headers: 155 bytes covered
        {{}, 0, 600, 16, 10, 0},            // nothing to punch
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << "+" << c.n << " hole " << c.hole_off << "+" << c.hole_n);
        auto pl = qz_marker_pages(bytes, c.shape);
        qz_pointer_t r;
        qz_page_logical_to_physical(&pl->list, c.from, &r);
        qz_page_t pages[QZ_MARKER_PAGE_LIST_MAX], spare;
        qz_marker_page_ptr_t mp;
        const qz_uint32_t covered = qz_marker_make_page_list(&r, c.n, &mp, pages, c.max_pages, c.n);
        std::vector<qz_uint8_t> want(bytes.begin() + c.from, bytes.begin() + c.from + covered);
        EXPECT_LE(mp.count, c.max_pages);
        qz_marker_punch_hole(&mp, c.hole_off, c.hole_n, &spare);
        want.erase(want.begin() + c.hole_off, want.begin() + c.hole_off + c.hole_n);
        std::vector<qz_uint8_t> got(want.size());
        qz_pointer_t p = mp.ptr;
        ASSERT_EQ(qz_page_read(got.data(), static_cast<qz_uint32_t>(got.size()), &p), nullptr);
        EXPECT_EQ(got, want);
        qz_uint8_t extra;
        EXPECT_NE(qz_page_read(&extra, 1, &p), nullptr); // nothing past the list
    }
}

} // namespace
