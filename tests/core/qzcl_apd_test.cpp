// The access-pattern detector: classification and patterns over read
// sequences, region growth, the settings it cannot use, the close summary.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/qz_apd.h"
#include "core/qzcl_read.h"
#include "core/qzcl_test_fixture.h"

namespace {
// Feeds made-up reads to the access-pattern detector and checks the pattern, the read-ahead state,
// the region sizes and the summary text that result. Tests on the fixture put settings on a fake
// connection, open a file, attach a detector context to it and then report reads through
// qzcl_apd_update_access; no data is read. The plain tests drive the region and percentage
// functions directly. The detector's state hangs off the open file, so each table case starts with
// a reset of the fake and ends by closing the file before its connection.
constexpr qz_uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
constexpr qz_uint32_t SEQ = QZ_ACCESS_PATTERN_SEQUENTIAL, RND = QZ_ACCESS_PATTERN_RANDOM,
                      RINC = QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL;

struct rd_io {
    qz_uint64_t offset;
    qz_uint32_t len;
};

class QzclApd : public QzclCore {
protected:
    // The settings travel through the connection record, so they must be stored there before
    // qzcl_init_apd_ctx builds the file's context. The connection index stays in cd_ so that a
    // test can inspect or disconnect it afterwards.
    qzcl_file_t *file_with(const qzcl_apd_defaults_t &settings)
    {
        cd_ = connect();
        qzcl->conn[cd_].apd = settings;
        qzcl_file_t *f = open_file(cd_, "su1/f", QZCL_OF_READ);
        qzcl_init_apd_ctx(&qzcl->conn[cd_], f);
        return f;
    }
    qz_int32_t cd_ = -1;
};

qzcl_apd_defaults_t defaults(qz_uint64_t threshold = 0)
{
    qzcl_apd_defaults_t d{};
    d.pattern = SEQ;
    d.data_threshold = threshold;
    d.region_size_mib = 2048;
    d.regions = 16;
    // Through apd_pct_to_count these three become the counts 15, 0 and 14 out of 16.
    d.pct[0] = 95;
    d.pct[1] = 5;
    d.pct[2] = 90;
    return d;
}

// Each read starts `gap` bytes after the end of the one before; with 64 KiB reads and a gap of
// 4096 the starts are 69632 bytes apart. A gap of 0 makes them adjacent.
std::vector<rd_io> forward(qz_uint64_t start, int n, qz_uint32_t len, qz_uint64_t gap = 0)
{
    std::vector<rd_io> v;
    for (int i = 0; i < n; i++)
        v.push_back({start + i * (len + gap), len});
    return v;
}

std::vector<rd_io> concat(std::vector<rd_io> a, const std::vector<rd_io> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct seq_case {
    const char *name;
    qz_uint64_t threshold;
    std::vector<rd_io> reads;
    // Pattern and read-ahead after each of the last reads.
    std::vector<qz_uint32_t> last_patterns;
    // Must be as long as last_patterns, because one index walks both.
    std::vector<bool> last_ra;
};

TEST_F(QzclApd, ReadSequencesGivePatternsAndSwitchReadAhead)
{
    const qz_uint64_t base = 1 * GiB;
    // The expected values follow the counts 15 for sequential and 14 for random incremental. After
    // 20 sequential reads, one, two and three stray reads leave 15, 14 and 13 of the last 16
    // sequential, hence SEQ, RINC, RND. Read-ahead stays on just for SEQ.
    std::vector<seq_case> cases = {
        {"17 sequential reads of 64 KiB", 0, forward(0, 17, 64 * KiB), {SEQ, SEQ}, {true, true}},
        {"three lower reads touching none after 20 sequential", 0,
         concat(forward(base, 20, 64 * KiB), {{base - 10 * MiB, 4096}, {base - 20 * MiB, 4096}, {base - 30 * MiB, 4096}}),
         {SEQ, RINC, RND},
         {true, false, false}},
        {"adjacent backward reads", 0,
         [&] {
             std::vector<rd_io> v;
             for (int i = 0; i < 20; i++)
                 v.push_back({base - i * 64 * KiB, static_cast<qz_uint32_t>(64 * KiB)});
             return v;
         }(),
         {SEQ},
         {true}},
        {"gaps of 4096 with a threshold of 4096", 4096, forward(0, 20, 64 * KiB, 4096), {SEQ}, {true}},
        {"gaps of 4096 without a threshold", 0, forward(0, 20, 64 * KiB, 4096), {RINC}, {false}},
    };
    for (const seq_case &c : cases) {
        SCOPED_TRACE(c.name);
        qzcl_fake_reset();
        qzcl_file_t *f = file_with(defaults(c.threshold));
        ASSERT_NE(f->rd, nullptr);
        ASSERT_NE(f->rd->apd, nullptr);
        // Earlier reads merely build up history. With 17 reads and two expected patterns this is
        // 15, so the reads at index 15 and 16 are checked. A case needs at least as many reads as
        // patterns, or the unsigned subtraction wraps.
        size_t first_checked = c.reads.size() - c.last_patterns.size();
        for (size_t i = 0; i < c.reads.size(); i++) {
            qzcl_apd_update_access(f, c.reads[i].offset, c.reads[i].len);
            if (i < first_checked)
                continue;
            size_t k = i - first_checked;
            EXPECT_EQ(f->rd->cur_pattern, c.last_patterns[k]) << "read " << i;
            EXPECT_EQ(f->ra_on != 0, c.last_ra[k]) << "read " << i;
            // ra_stopped has to mirror ra_on: set exactly when read-ahead is off.
            EXPECT_EQ(f->rd->ra_stopped != 0, !c.last_ra[k]) << "read " << i;
        }
        close_file(f);
        qzcl_fake_disconnect(cd_);
    }
}

TEST(QzApd, RegionsGrowToTakeAFarOffsetAndOneRegionTakesAll)
{
    apd_fctx ctx;
    apd_file_ctx_init(&ctx, SEQ, 0, 2 * GiB, 16, 15, 0, 14, 0);
    // Sixteen regions of 2 GiB end at 32 GiB, short of this offset, so the regions must grow.
    // Dividing the offset by 15 rather than 16 puts it in the last region: 15 times the
    // rounded-down size is 10 bytes below 40 GiB.
    apd_region_t *r = apd_get_region_ctx(&ctx, 40 * GiB, 64 * KiB);
    EXPECT_EQ(ctx.region_size, 40 * GiB / 15);
    EXPECT_EQ(r, &ctx.region[15]);
    EXPECT_EQ(ctx.region[15].start, 15 * (40 * GiB / 15));
    apd_file_ctx_destroy(&ctx);

    apd_file_ctx_init(&ctx, SEQ, 0, 2 * GiB, 1, 15, 0, 14, 0);
    // With a single region, a division by regions - 1 would be a division by zero, so this count
    // needs its own path, which ends with a region as large as the type allows.
    for (qz_uint64_t off : std::vector<qz_uint64_t>{0, 40 * GiB, 1ull << 63, ~0ull - 1})
        EXPECT_EQ(apd_get_region_ctx(&ctx, off, 1), &ctx.region[0]) << off;
    EXPECT_EQ(ctx.region_size, ~0ull);
    apd_file_ctx_destroy(&ctx);

    // A file size sets the region size (rounded up).
    apd_file_ctx_init(&ctx, SEQ, 0, 2 * GiB, 4, 15, 0, 14, 10);
    // 10 / 4 is 2.5; rounding down to 2 would cover just 8 bytes, while 3 covers 12.
    EXPECT_EQ(ctx.region_size, 3u);
    apd_file_ctx_destroy(&ctx);
}

TEST(QzApd, PercentagesBecomeCountsOutOf16)
{
    // The fraction is dropped: 95 * 16 / 100 is 15.2 and gives 15, while 5 gives 0.8 and so 0.
    // Values above 100 stop at 16.
    EXPECT_EQ(apd_pct_to_count(95), 15u);
    EXPECT_EQ(apd_pct_to_count(5), 0u);
    EXPECT_EQ(apd_pct_to_count(90), 14u);
    EXPECT_EQ(apd_pct_to_count(101), 16u);
    EXPECT_EQ(apd_pct_to_count(0xFFFFFFFFu), 16u);
}

TEST_F(QzclApd, UnusableSettingsAreClampedAndTheConnectionKeepsThem)
{
    struct clamp_case {
        const char *name;
        std::function<void(qzcl_apd_defaults_t &)> set;
    };
    // Each case spoils the otherwise usable defaults in one respect. 2^60 MiB is 2^80 bytes, which
    // does not fit in 64 bits.
    std::vector<clamp_case> cases = {
        {"regions 0", [](auto &d) { d.regions = 0; }},
        {"regions 17", [](auto &d) { d.regions = 17; }},
        {"regions 2^32-1", [](auto &d) { d.regions = 0xFFFFFFFFu; }},
        {"region size 0", [](auto &d) { d.region_size_mib = 0; }},
        {"region size 2^60 MiB", [](auto &d) { d.region_size_mib = 1ull << 60; }},
        {"region size 2^60 MiB with one region", [](auto &d) { d.region_size_mib = 1ull << 60, d.regions = 1; }},
        {"percentages 101", [](auto &d) { d.pct[0] = d.pct[1] = d.pct[2] = 101; }},
        {"percentages 2^32-1", [](auto &d) { d.pct[0] = d.pct[1] = d.pct[2] = 0xFFFFFFFFu; }},
        {"pattern 7", [](auto &d) { d.pattern = 7; }},
    };
    for (const clamp_case &c : cases) {
        SCOPED_TRACE(c.name);
        qzcl_fake_reset();
        qzcl_apd_defaults_t raw = defaults();
        c.set(raw);
        qzcl_file_t *f = file_with(raw);
        apd_fctx *a = f->rd->apd;
        ASSERT_NE(a, nullptr);
        EXPECT_GE(a->regions, 1u);
        EXPECT_LE(a->regions, 16u);
        EXPECT_NE(a->region_size, 0u);
        // Keeps regions * region_size within 64 bits, so region starts cannot wrap.
        EXPECT_LE(a->region_size, ~0ull / a->regions);
        EXPECT_LE(a->seq_threshold, 16u);
        EXPECT_LE(a->rand_threshold, 16u);
        EXPECT_LE(a->rinc_threshold, 16u);
        EXPECT_LT(a->default_pattern, QZ_ACCESS_PATTERN_MAX);
        // Far and wrapping offsets neither divide by zero nor overflow.
        for (qz_uint64_t off : std::vector<qz_uint64_t>{0, 40 * GiB, 1ull << 63, ~0ull - 65536, ~0ull})
            for (int i = 0; i < 18; i++)
                qzcl_apd_update_access(f, off - (off > 1 ? i : 0), 65536);
        EXPECT_STRNE(apd_pattern_name(f->rd->cur_pattern), "UNKNOWN");
        char buf[8192];
        EXPECT_GT(qzcl_apd_summary_text(f, buf, sizeof buf), 0u);
        // Clamping applies to the file's context alone; the connection's copy must stay as it was
        // set, unusable values included.
        EXPECT_EQ(std::memcmp(&qzcl->conn[cd_].apd, &raw, sizeof raw), 0) << "the connection keeps the values";
        close_file(f);
        qzcl_fake_disconnect(cd_);
    }
}

TEST_F(QzclApd, DefaultsAreStoredWhenTheConnectionHasNone)
{
    // Settings that are entirely zero count as not set and are replaced in the connection itself,
    // unlike a single bad field, which stays there.
    qzcl_file_t *f = file_with(qzcl_apd_defaults_t{});
    EXPECT_EQ(qzcl->conn[cd_].apd.regions, 16u);
    EXPECT_EQ(qzcl->conn[cd_].apd.region_size_mib, 2048u);
    EXPECT_EQ(f->rd->apd->seq_threshold, 15u);
    EXPECT_EQ(f->rd->apd->rand_threshold, 0u);
    EXPECT_EQ(f->rd->apd->rinc_threshold, 14u);
    EXPECT_EQ(f->rd->apd->region_size, 2 * GiB);
}

TEST_F(QzclApd, SummaryAtCloseByteForByte)
{
    qzcl_file_t *f = file_with(defaults());
    char buf[8192];
    qzcl_apd_summary_text(f, buf, sizeof buf);
    EXPECT_STREQ(buf, "\nStravo File Access Pattern Summary:\nReads:\nNo recorded access\n");
    for (int i = 0; i < 3; i++)
        qzcl_apd_update_access(f, i * 65536ull, 65536);
    // Lands in the second 2 GiB region, so it gets a row of its own, headed by the region's start,
    // 2147483648, and not by the read's offset. As the first read there it counts as sequential
    // despite the jump.
    qzcl_apd_update_access(f, 2 * GiB + 4096, 100);
    qzcl_apd_summary_text(f, buf, sizeof buf);
    EXPECT_STREQ(buf, "\nStravo File Access Pattern Summary:\nReads:\n"
                      "\t    Offset\t       IOs\t       Seq\t  Rand-Inc\tPat                 \n"
                      "\t         0\t         3\t         3\t         0\tSEQUENTIAL          \n"
                      "\t2147483648\t         1\t         1\t         0\tSEQUENTIAL          \n"
                      "2 accessed regions (detected as 2 Seq, 0 Rand, 0 Rand-Inc) with 4 total IOs (4 total seq, 0 "
                      "total rand_inc)\n");
    qzcl_print_apd_summary(f);
}
} // namespace
