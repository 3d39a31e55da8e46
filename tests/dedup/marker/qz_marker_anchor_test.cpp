// Marker-aware segmentation as tables of reference lists and reasons.
// Version 10 anchoring cuts at a fixed 5000 bytes (once 5048 are fed), so
// the cuts are computable by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/qz_marker_cuts.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

// Lays out byte streams with markers at known offsets, runs the marker-aware segmenter over them,
// and compares the resulting references, as size and kind pairs, with lists worked out by hand. A
// seg_t bundles what one run needs: the pages, the marker context, the anchoring state and the
// counters the context writes to. Tests plant bytes and set parameters first, build the seg_t from
// both, then cut, and read the counters last, since cutting is what fills them. Two tests swap in
// a version 9 guard where content-dependent cuts are wanted.
constexpr qz_uint32_t F = SEG_REF_FULL, L = SEG_REF_LEFT, E = SEG_REF_EMBEDDED, I = SEG_REF_INLINE,
                      R = SEG_REF_RIGHT;
const qz_uint8_t k_cv1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
const qz_uint8_t k_eti1[7] = {0x1E, 0xD4, 0x5B, 0x82, 0xF0, 0x3A, 0xB9};

struct fenv_guard {
    ssa_fenv_t *f = ssa_alloc();
    // A null result from ssa_init means success. The check is an EXPECT because a gtest ASSERT
    // returns from its function, which a constructor does not allow.
    fenv_guard(qz_uint32_t version = 10)
    {
        EXPECT_EQ(version == 10 ? ssa_init(0, 5000, 8192, 48, 10, 0, f) : ssa_init(2048, 8192, 65535, 48, 9, 0, f),
                  nullptr);
    }
    ~fenv_guard() { ssa_release(f); }
};

// The length at offset 60 is what the merge cases vary: a 2048-byte header at 1000 ends at 3048,
// exactly where the next one is planted.
void mvx1_hdr(qz_marker_stream &s, size_t off, qz_uint32_t size)
{
    s.put(off + 4, {0xFF, 0x6B, 0x65, 0x5A}).le32(off + 8, 512).le32(off + 60, size).text(off + 64, "mvx ulsk");
}

// st is declared before ctx because the context keeps its address: it must exist first and be
// destroyed last.
struct seg_t {
    qz_marker_stats_t st{};
    qz_marker_ctx_ptr ctx;
    std::unique_ptr<qz_page_testlist> pl;
    fenv_guard fenv;
    seg_t(const qz_marker_stream &s, const qzp_marker_info &p, std::vector<qz_uint32_t> shape = {777})
        : ctx(qz_marker_ctx_make(p, &st)), pl(qz_marker_pages(s.b, shape))
    {
    }
    std::vector<qz_marker_cut> first(qz_uint32_t from = 0) { return qz_marker_cut_stream(ctx.get(), *pl, fenv.f, from, 1).cuts; }
    qz_uint64_t reason(qz_uint32_t r) const { return st.w[QZ_MSTAT_REASONS + r]; }
    qz_uint64_t word(qz_uint32_t w) const { return st.w[w]; }
};

// Variadic because the commas inside a braced list would otherwise split it into several macro
// arguments. The failure text names got again but is evaluated only on a mismatch, so a passing
// check cuts once and the counters read afterwards reflect a single run.
#define EXPECT_CUTS(got, ...)                                                            \
    do {                                                                                 \
        const std::vector<qz_marker_cut> want_ = __VA_ARGS__;                            \
        EXPECT_EQ(got, want_) << qz_marker_cuts_text(got) << " != " << qz_marker_cuts_text(want_); \
    } while (0)

TEST(MarkerAnchor, NoMarkersEqualsAnchoringAlone)
{
    for (qz_uint32_t version : {10u, 9u}) {
        qz_marker_stream s(200000);
        for (size_t i = 0; i < s.b.size(); i++)
            s.b[i] = static_cast<qz_uint8_t>((i * 2654435761u) >> 13);
        seg_t with(s, qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1), {4096, 100});
        fenv_guard fe(version);
        auto a = qz_marker_cut_stream(with.ctx.get(), *with.pl, fe.f).cuts;
        auto b = qz_marker_cut_stream(with.ctx.get(), *with.pl, fe.f, 0, 100000, 1).cuts;
        EXPECT_EQ(a, b) << version;
        // Guards against two trivially equal lists. Version 10 gives about 40 cuts of 5000; in
        // version 9, three references of at most 65,535 bytes cover 196,605, so 200,000 bytes need
        // a fourth.
        EXPECT_GT(a.size(), 3u);
        for (auto &c : a)
            EXPECT_EQ(c.kind, F);
    }
}

TEST(MarkerAnchor, HeaderMarkerEmbeddedOrInline)
{
    qz_marker_stream s(20000);
    s.put(1000, k_cv1, 8);
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1);
    seg_t a(s, p);
    // Marker bytes do not count towards the 5000-byte cut: 1000 before the marker and 4000 after
    // it make up the segment, with the 96 embedded bytes on top.
    EXPECT_CUTS(a.first(), {{1000, L}, {96, E}, {4000, R}});
    EXPECT_EQ(a.reason(8), 1u);
    EXPECT_EQ(a.reason(9), 1u);
    EXPECT_EQ(a.reason(0), 1u);
    EXPECT_EQ(a.reason(1), 2u);

    p.qz_inline_markers = 1;
    // The limit is inclusive: a marker of exactly 96 bytes still goes inline, as four references
    // of 20 bytes and one of 16.
    p.qz_inline_marker_max = 96;
    seg_t b(s, p);
    EXPECT_CUTS(b.first(), {{1000, L}, {20, I}, {20, I}, {20, I}, {20, I}, {16, I}, {4000, R}});
    EXPECT_EQ(b.word(QZ_MSTAT_INLINE_REFS), 5u);
}

TEST(MarkerAnchor, AnchoringMarkerStartsASegment)
{
    qz_marker_stream s(20000);
    s.put(3000, k_cv1, 8);
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1);
    p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_CV1);
    seg_t a(s, p);
    auto run = qz_marker_cut_stream(a.ctx.get(), *a.pl, a.fenv.f, 0, 2);
    // Must stop the test on failure, because the next check builds a vector from the first four
    // elements.
    ASSERT_GE(run.cuts.size(), 4u);
    // The segment ends at the marker, so the next one has no data to its left. Its LEFT reference
    // is taken from the marker's first 4 bytes, leaving 92 to embed, and those 4 do not reduce the
    // 5000 bytes that follow.
    EXPECT_CUTS(std::vector<qz_marker_cut>(run.cuts.begin(), run.cuts.begin() + 4),
                {{3000, F}, {4, L}, {92, E}, {5000, R}});
    EXPECT_EQ(a.reason(16), 1u);
    EXPECT_EQ(a.word(QZ_MSTAT_ANCHOR_CUTS), 1u);
}

TEST(MarkerAnchor, Merges)
{
    struct case_t {
        const char *name;
        void (*plant)(qz_marker_stream &);
        qz_uint32_t mask, anchor;
        std::vector<qz_marker_cut> want;
    };
    // Merging depends on the total: 2048 + 2048 = 4096 can still be embedded, while 2048 + 2052 =
    // 4100 cannot, so the first segment stops at 1000. In the merged EOF case the second record
    // starts at 44 and is 426 bytes long, giving one 470-byte reference.
    const case_t cases[] = {
        {"2048 + 2052 not merged", [](qz_marker_stream &s) { mvx1_hdr(s, 1000, 2048); mvx1_hdr(s, 3048, 2052); },
         QZ_MARKER_ALGO_FLAG_MVX1, 1, {{1000, F}}},
        {"2048 + 2048 merged", [](qz_marker_stream &s) { mvx1_hdr(s, 1000, 2048); mvx1_hdr(s, 3048, 2048); },
         QZ_MARKER_ALGO_FLAG_MVX1, 1, {{1000, L}, {4096, E}, {4000, R}}},
        {"EOF after a header merged",
         [](qz_marker_stream &s) { s.text(0, "2").put(1, k_eti1, 7).text(44, "1").put(45, k_eti1, 7); },
         QZ_MARKER_ALGO_FLAG_ETI1, QZ_MARKER_ALGO_FLAG_ETI1, {{470, F}}},
        {"header after EOF not merged",
         [](qz_marker_stream &s) { s.text(0, "1").put(1, k_eti1, 7).text(426, "2").put(427, k_eti1, 7); },
         QZ_MARKER_ALGO_FLAG_ETI1, QZ_MARKER_ALGO_FLAG_ETI1, {{426, F}}},
        {"EOF at 0, not anchoring", [](qz_marker_stream &s) { s.text(0, "1").put(1, k_eti1, 7); },
         QZ_MARKER_ALGO_FLAG_ETI1, 1, {{426, F}}},
    };
    for (const auto &c : cases) {
        qz_marker_stream s(20000);
        c.plant(s);
        qzp_marker_info p = qz_marker_params(c.mask);
        p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(c.anchor);
        seg_t a(s, p);
        SCOPED_TRACE(c.name);
        EXPECT_CUTS(a.first(), c.want);
    }
}

TEST(MarkerAnchor, ForcedCutAndFullRing)
{
    qz_marker_stream s(3000);
    seg_t a(s, qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1));
    std::vector<qz_marker_test_rec> recs(4);
    qz_uint32_t count = 0;
    qz_pointer_t p = a.pl->begin();
    // 3000 bytes are fewer than the 5048 that version 10 needs to find a cut, so the single
    // reference comes from the forced flag alone.
    EXPECT_EQ(qz_anchor_marker(a.ctx.get(), recs.data(), &count, &p, 3000, 1, 4, 0, 0, a.fenv.f,
                               sizeof(qz_marker_test_rec), 0, QZ_CUT_FORCED),
              1u);
    EXPECT_EQ(recs[0].ref.size, 3000u);
    EXPECT_EQ(a.reason(QZ_CUT_FORCED), 1u);

    // A group needs three records: with two free, none is written and the
    // count passes max_count.
    qz_marker_stream g(20000);
    g.put(1000, k_cv1, 8);
    seg_t b(g, qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1));
    std::vector<qz_marker_test_rec> two(2);
    // The fill pattern makes a write visible: the size still reads 0x1111 below only if the record
    // was left alone.
    std::memset(two.data(), 0x11, two.size() * sizeof two[0]);
    count = 0;
    p = b.pl->begin();
    EXPECT_EQ(qz_anchor_marker(b.ctx.get(), two.data(), &count, &p, 20000, 1, 2, 0, 0, b.fenv.f,
                               sizeof(qz_marker_test_rec), 0, 0),
              3u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[0].ref.size, 0x1111u);
}

// Marker sizes no reference can carry: the marker becomes FULL references
// of its own; no reference is 0 bytes or above 65,535.
TEST(MarkerAnchor, UnembeddableMarkersAreCutAsTheirOwnSegments)
{
    struct case_t {
        qz_uint32_t size, anchor;
        std::vector<qz_marker_cut> want;
    };
    // 4100 is just over the 4096 that can be embedded, and 70000 is split as 65535 + 4465. A size
    // of 0 yields no marker, so the plain 5000-byte cut remains.
    const case_t cases[] = {
        {18, 1, {{1000, F}, {18, F}, {4000, F}}},
        {4100, 1, {{1000, F}, {4100, F}, {4000, F}}},
        {70000, 1, {{1000, F}, {65535, F}, {4465, F}, {4000, F}}},
        {0, 1, {{5000, F}}},
    };
    for (const auto &c : cases) {
        // Long enough for the largest case: 1000 + 70000 + 4000 bytes, plus the 48 more that must
        // be fed before the last cut.
        qz_marker_stream s(100000);
        s.text(1000, "MARK");
        qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CUSTOM1);
        qz_marker_params_custom(&p, "MARK", 0, c.size);
        seg_t a(s, p);
        SCOPED_TRACE(c.size);
        EXPECT_CUTS(a.first(), c.want);
    }
    // An anchoring marker of 4 bytes at offset 0: no SHORT group splits it.
    qz_marker_stream s(20000);
    s.text(0, "MARK");
    qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CUSTOM1);
    qz_marker_params_custom(&p, "MARK", 0, 4);
    p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_CUSTOM1);
    seg_t a(s, p);
    // Taking 4 bytes for a LEFT reference, as for the 96-byte marker above, would leave nothing to
    // embed here.
    EXPECT_CUTS(a.first(), {{4, F}, {5000, F}});
}

TEST(MarkerAnchor, WholeStreamsStayWellFormed)
{
    // Dense markers of several formats over realistic (version 9) cuts:
    // every list covers its range and every group fingerprints.
    qz_marker_stream s(300000);
    // Plants 104 headers, leaving 2804 bytes between one 96-byte marker and the next; the bound
    // keeps the last one inside the stream.
    for (size_t at = 700; at + 200 < s.b.size(); at += 2900)
        s.put(at, k_cv1, 8);
    for (qz_uint32_t anchor : {1u, QZ_MARKER_ALGO_FLAG_CV1}) {
        qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1);
        p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(anchor);
        p.qz_inline_markers = anchor == 1;
        p.qz_inline_marker_max = 200;
        seg_t a(s, p, {4096, 13, 999});
        // The seg_t's own guard is version 10, so the version 9 state has to be made separately
        // and passed in.
        fenv_guard v9(9);
        auto run = qz_marker_cut_stream(a.ctx.get(), *a.pl, v9.f);
        EXPECT_GT(run.cuts.size(), 50u);
    }
}

} // namespace
