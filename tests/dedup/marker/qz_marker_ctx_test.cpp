// The marker context: registry, building from (possibly hostile) marker
// information, and the incremental search over successive ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/qz_log.h"
#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

// Tests the marker context in three stages: the algorithm table, building a context from a
// settings record, and the search a context carries on from one range to the next. Building
// corrects a copy of the record, so tests compare the caller's record before and after. A search
// reports offsets relative to its own range and keeps its position in the context, so the order of
// calls matters in the search tests.
const qz_uint8_t k_cv1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};

// The log callback takes no user pointer, so lines go to a global. Nothing locks it: logging must
// stay on one thread while a capture is registered.
std::vector<std::string> g_lines;
void capture(int, const char *line) { g_lines.emplace_back(line); }
struct log_capture {
    log_capture()
    {
        // Cleared before registering, so counts cover this object's lifetime and not an earlier
        // case's lines.
        g_lines.clear();
        qz_log_client_register_cbfn(capture);
    }
    ~log_capture() { qz_log_client_deregister_cbfn(capture); }
    size_t count(const char *text) const
    {
        size_t n = 0;
        for (auto &l : g_lines)
            n += l.find(text) != std::string::npos;
        return n;
    }
};

TEST(MarkerRegistry, RowsAndFlagToIndex)
{
    const char *names[] = {"none", "custom1", "cv1",  "tsm1",    "lm1",         "eti1", "tsm2", "hpdp1",
                           "auto", "besr1",   "ssrt1", "ism1",   "mvx1",        "oracle1", "ora_arclog1", "fdr1"};
    // Position and flag must agree, because FLAG2IDX turns a flag straight into a row number: cv1
    // is row 2 and its flag 0x4.
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++) {
        EXPECT_STREQ(qz_marker_algo_table[i].name, names[i]);
        EXPECT_EQ(qz_marker_algo_table[i].flag, 1u << i);
    }
    // A mask with several bits maps to 8, the row of auto: 0x24 has bits 2 and 5 and gives 8. An
    // empty mask gives 0, the row of none.
    struct {
        qz_uint32_t mask, idx;
    } cases[] = {{0x3, 8}, {0x24, 8}, {0x6000, 8}, {0xFFFF, 8}, {0x80000001u, 8}, {0x100, 8}, {0, 0}};
    // Runs past the 16 named rows: the macro does no range check, so 0x10000 gives 16 and must be
    // rejected before it indexes the table.
    for (qz_uint32_t bit = 0; bit < 32; bit++)
        EXPECT_EQ(QZ_MARKER_ALGO_FLAG2IDX(1u << bit), bit);
    for (auto c : cases)
        EXPECT_EQ(QZ_MARKER_ALGO_FLAG2IDX(c.mask), c.idx) << std::hex << c.mask;
}

TEST(MarkerRegistry, RecordSizes)
{
    EXPECT_EQ(sizeof(qz_marker_boundary_t), 24u);
    EXPECT_EQ(sizeof(qz_marker_stats_t), 163u * sizeof(qz_uint64_t));
    EXPECT_EQ(alignof(qz_marker_ctx_t), 16u);
    EXPECT_GE(qz_marker_auto_subctx_size(), QZ_MARKER_MAX_ALGOS * sizeof(qz_marker_ctx_t));
    EXPECT_GE(qz_marker_oracle1_subctx_size(), sizeof(void *));
}

// Settings the appliance may send that the design does not handle: every
// one gives an orderly context, and the connection's record is not written.
TEST(MarkerContext, HostileSettingsGiveOrderlyContexts)
{
    struct case_t {
        const char *name;
        void (*edit)(qzp_marker_info *);
        qz_uint32_t idx;   // algorithm the context runs
        bool finds_custom; // a planted custom1 marker is reported
    };
    // Three outcomes: a bad algorithm mask or count turns detection off (index 0); a bad pattern
    // length or offset, or size 0, keeps index 1 but finds nothing; other odd sizes still find the
    // marker. With offset 0xFFFFFFFE, 110 minus the offset wraps to 112 in 32 bits, a false
    // position that must not be reported.
    const case_t cases[] = {
        {"mask 0", [](qzp_marker_info *p) { p->qz_marker_algo_flags = 0; }, 0, false},
        {"flag above the registry", [](qzp_marker_info *p) { p->qz_marker_algo_flags = 0x10000; }, 0, false},
        {"auto with another flag", [](qzp_marker_info *p) { p->qz_marker_algo_flags = 0x100 | 0x4; }, 0, false},
        {"one flag, count 2", [](qzp_marker_info *p) { p->qz_marker_algo_count = 2; }, 0, false},
        {"count 0xFFFFFFFF", [](qzp_marker_info *p) { p->qz_marker_algo_count = 0xFFFFFFFFu; }, 0, false},
        {"pattern length 0", [](qzp_marker_info *p) { p->qz_custom_pattern_len = 0; }, 1, false},
        {"pattern length 17", [](qzp_marker_info *p) { p->qz_custom_pattern_len = 17; }, 1, false},
        {"pattern length 513", [](qzp_marker_info *p) { p->qz_custom_pattern_len = 513; }, 1, false},
        {"pattern offset near 2^32", [](qzp_marker_info *p) { p->qz_custom_marker_offset = 0xFFFFFFFEu; }, 1, false},
        {"signature 600", [](qzp_marker_info *p) { p->qz_custom_sig_len = 600; }, 1, true},
        {"custom size 0", [](qzp_marker_info *p) { p->qz_custom_marker_size = 0; }, 1, false},
        {"custom size 18", [](qzp_marker_info *p) { p->qz_custom_marker_size = 18; }, 1, true},
        {"custom size 4100", [](qzp_marker_info *p) { p->qz_custom_marker_size = 4100; }, 1, true},
        {"custom size 70000", [](qzp_marker_info *p) { p->qz_custom_marker_size = 70000; }, 1, true},
    };
    qz_marker_stream s(400);
    s.text(110, "MARK");
    auto pl = qz_marker_pages(s.b, {33});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qzp_marker_info p = qz_marker_params(QZ_MARKER_ALGO_FLAG_CUSTOM1);
        qz_marker_params_custom(&p, "MARK", 10, 64);
        c.edit(&p);
        // Taken after the edit, so the comparison below catches writes made by building alone.
        const qzp_marker_info before = p;
        qz_marker_stats_t st{};
        log_capture logs;
        auto ctx = qz_marker_ctx_make(p, &st);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0);
        EXPECT_EQ(ctx->algo_idx, c.idx);
        EXPECT_EQ(ctx->marker_params, &ctx->params);
        EXPECT_LE(ctx->sig_matcher.size, QZ_MATCHER_MAX_PATTERN_SIZE);
        EXPECT_LE(ctx->params.qz_marker_algo_count, QZ_MARKER_MAX_ALGOS);
        if (c.idx == 0) {
            EXPECT_EQ(logs.count("marker detection off"), 1u);
        }
        qz_marker_t m{};
        qz_pointer_t r = pl->begin();
        qz_marker_and_boundary_find(ctx.get(), &r, 0, 400, &m, nullptr);
        EXPECT_EQ(m.kind != QZ_MARKER_NONE, c.finds_custom);
        if (c.finds_custom) {
            // The pattern at 110 sits 10 bytes into the marker, hence 100. The size comes back as
            // configured, even 70000 in a 400-byte stream, so off + size may pass the range end.
            EXPECT_EQ(m.off, 100u);
            EXPECT_EQ(m.size, p.qz_custom_marker_size);
        }
    }
}

TEST(MarkerContext, AnchorSettingCorrectedInOwnCopy)
{
    // An anchor outside the mask is replaced by 0x1 in the copy, with one log line: 0x8 with mask
    // 0x4 becomes 0x1, and so does 0x0. An anchor of 0x1 is kept silently.
    struct {
        qz_uint32_t anchor, mask, kept, logged, ctx_mask;
    } cases[] = {
        {0x4, 0x4, 0x4, 0, 0x4},
        {0x8, 0x4, 0x1, 1, 0x4},
        {0x1, 0x4, 0x1, 0, 0x4},
        {0x0, 0x4, 0x1, 1, 0x4},
    };
    for (auto c : cases) {
        qzp_marker_info p = qz_marker_params(c.mask);
        p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(c.anchor);
        log_capture logs;
        auto ctx = qz_marker_ctx_make(p, nullptr);
        EXPECT_EQ(static_cast<qz_uint32_t>(p.qz_anchor_on_marker_algo), c.anchor); // the connection's record
        EXPECT_EQ(static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_marker_algo), c.kept);
        EXPECT_EQ(logs.count("Setting CS_ANCHOR_ON_MARKER_ALGO registry to its default value"), c.logged);
        EXPECT_EQ(ctx->algo_flags, c.ctx_mask);
    }
}

TEST(MarkerContext, SignatureDefaultsToPatternAndSizesToIt)
{
    struct {
        // A later search steps back marker_size bytes from the horizon, so msz must reach from the
        // marker's start to the end of its trigger pattern. For 0x8000 the pattern starts 8 bytes
        // in and is 6 long, hence 14.
        qz_uint32_t mask, hdr, msz, sig;
    } cases[] = {{0x4, 4096, 8, 8},   {0x8, 56, 56, 8},     {0x10, 512, 512, 9}, {0x20, 8, 8, 7},
                 {0x80, 4112, 240, 8}, {0x200, 96, 96, 8},  {0x400, 1100, 8, 8}, {0x800, 160, 160, 9},
                 {0x1000, 72, 72, 8}, {0x8000, 40, 14, 6}, {0x40, 56, 56, 8}};
    for (auto c : cases) {
        auto ctx = qz_marker_ctx_make(qz_marker_params(c.mask), nullptr);
        EXPECT_EQ(ctx->hdr_search_size, c.hdr) << std::hex << c.mask;
        EXPECT_EQ(ctx->marker_size, c.msz) << std::hex << c.mask;
        EXPECT_EQ(ctx->sig_matcher.size, c.sig) << std::hex << c.mask;
        EXPECT_NE(ctx->find, nullptr);
    }
}

// ctx holds a pointer to st, so it is declared last and destroyed first, and the object must stay
// where it was built.
struct cv1_stream {
    qz_marker_stream s{3000};
    std::unique_ptr<qz_page_testlist> pl;
    qz_marker_stats_t st{};
    qz_marker_ctx_ptr ctx;
    explicit cv1_stream(std::vector<size_t> at)
    {
        for (size_t a : at)
            s.put(a, k_cv1, 8);
        pl = qz_marker_pages(s.b, {100});
        ctx = qz_marker_ctx_make(qz_marker_params(QZ_MARKER_ALGO_FLAG_CV1), &st);
    }
    qz_marker_t find(qz_uint32_t from, qz_uint32_t n)
    {
        qz_pointer_t r;
        qz_page_logical_to_physical(&pl->list, from, &r);
        qz_marker_t m{};
        qz_marker_and_boundary_find(ctx.get(), &r, from, n, &m, nullptr);
        return m;
    }
    qz_uint64_t count(qz_uint32_t col) { return qz_mstat_count(&st, QZ_MARKER_IDX_CV1, col); }
};

TEST(MarkerSearch, PendingMarkerBeyondRangeIsFoundLater)
{
    cv1_stream c({1000});
    qz_marker_t m = c.find(0, 2000);
    ASSERT_EQ(m.kind, QZ_MARKER_HEADER);
    EXPECT_EQ(m.off, 1000u);
    // The writer cut before it: a range that ends before it reports nothing.
    m = c.find(500, 400);
    EXPECT_EQ(m.kind, QZ_MARKER_NONE);
    // The next range that holds it reports it again, relative to that range,
    // searched from the marker on (counted as a resume, not twice).
    m = c.find(900, 1000);
    ASSERT_EQ(m.kind, QZ_MARKER_HEADER);
    EXPECT_EQ(m.off, 100u);
    EXPECT_EQ(c.count(QZ_MARKER_HEADER), 1u);
    EXPECT_EQ(c.count(QZ_MARKER_COL_RESUMED), 1u);
    // Past it, the search goes on to the next one.
    m = c.find(1096, 1900);
    EXPECT_EQ(m.kind, QZ_MARKER_NONE);
}

TEST(MarkerSearch, HorizonIsNotSearchedTwice)
{
    cv1_stream c({1996});
    // Nothing in [0, 2000): the pattern at 1996 is cut by the range end.
    EXPECT_EQ(c.find(0, 2000).kind, QZ_MARKER_NONE);
    // With nothing found, marker.off holds the horizon, the end of the searched range, and not a
    // marker's offset.
    EXPECT_EQ(c.ctx->marker.off, 2000u);
    // A range inside what was searched reports nothing without searching.
    EXPECT_EQ(c.find(100, 1500).kind, QZ_MARKER_NONE);
    // The next range resumes 8 bytes before the horizon and finds it.
    qz_marker_t m = c.find(1500, 1500);
    ASSERT_EQ(m.kind, QZ_MARKER_HEADER);
    // The horizon 2000 less the 8-byte marker_size of cv1 is 1992, ahead of the pattern at 1996;
    // counted from 1500 that is 496.
    EXPECT_EQ(m.off, 496u);
    // A range before the base searches afresh.
    m = c.find(0, 3000);
    EXPECT_EQ(m.off, 1996u);
}

TEST(MarkerSearch, CountsKindsAndBytes)
{
    cv1_stream c({10, 1000});
    qz_marker_t m = c.find(0, 3000);
    EXPECT_EQ(m.off, 10u);
    // Each call starts one 96-byte marker after the last hit: 10 + 96 = 106, and 106 + 894 = 1000.
    m = c.find(106, 2894);
    EXPECT_EQ(m.off, 894u);
    m = c.find(1096, 1904);
    EXPECT_EQ(m.kind, QZ_MARKER_NONE);
    EXPECT_EQ(c.count(QZ_MARKER_HEADER), 2u);
    EXPECT_EQ(c.count(QZ_MARKER_NONE), 1u);
    // The caller feeds the byte counter; the three searches above added nothing to it.
    qz_marker_add_bytes(c.ctx.get(), 3000);
    EXPECT_EQ(c.st.w[QZ_MSTAT_BYTES + QZ_MARKER_IDX_CV1], 3000u);
}

TEST(MarkerSearch, NoneContextReportsNothing)
{
    qz_marker_stats_t st{};
    auto ctx = qz_marker_ctx_make(qz_marker_params(QZ_MARKER_ALGO_FLAG_OFF), &st);
    qz_marker_stream s(200);
    s.put(20, k_cv1, 8);
    auto pl = qz_marker_pages(s.b, {});
    qz_pointer_t r = pl->begin();
    // Filled with ones so that a search that left its outputs untouched would fail the checks
    // below.
    qz_marker_t m{1, 1, 1, 1, 1};
    qz_marker_boundary_t b{{1, 1}, {1, 1}, 1, 1};
    qz_marker_and_boundary_find(ctx.get(), &r, 0, 200, &m, &b);
    EXPECT_EQ(m.kind, QZ_MARKER_NONE);
    EXPECT_EQ(b.first.found, 0u);
}

} // namespace
