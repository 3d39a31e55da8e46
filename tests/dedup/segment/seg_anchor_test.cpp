#include "dedup/segment/seg_anchor.h"
#include "support/seg_anchor_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// The version rules, written out again for the model.
struct model_params {
    unsigned version, A, min, max, avg, F, SL, adj, mask;
};

model_params model_of(unsigned v, unsigned m, unsigned a, unsigned x, unsigned A)
{
    model_params p{v, A, m, x, a, m, 0, 0, 0};
    switch (v) {
    case 2: p.adj = 1; break;
    case 3: p.F = 0; p.SL = m; break;
    case 4: p.min = 1; p.max = 2 * a - 1; p.F = 1; break;
    case 5: case 7: case 8: case 9: p.max = 2 * a - m; break;
    case 6: p.min = 3 * a / 4; p.max = 2 * a - p.min; p.F = p.min; break;
    case 10: p.min = 0; p.max = a; p.F = 0; break;
    default: break;
    }
    if (v <= 3)
        p.mask = (a - m - 1) << (v == 2 ? 6 : 0);
    return p;
}

// The hash of one window, straight from its bytes.
qz_uint32_t window_hash(const model_params &p, const qz_uint8_t *w)
{
    qz_uint32_t h = 0;
    for (unsigned i = 0; i < p.A; i++) {
        qz_uint8_t b = w[i];
        if (p.version <= 6) {
            // Polynomial long division, one bit at a time.
            for (int k = 7; k >= 0; k--) {
                bool top = h & 0x80000000u;
                h = (h << 1) | ((b >> k) & 1);
                if (top)
                    h ^= 0x45C2B6A1u;
            }
        } else if (p.version == 7) {
            h = ((h << 8) | (h >> 24)) ^ b;
        } else if (p.version == 8) {
            h = 2 * h + b;
        } else {
            h = (h << 1) ^ b;
        }
    }
    return h;
}

// The cut of a segment starting at s, or none when n bytes do not decide it.
std::optional<size_t> model_cut(const model_params &p, const qz_uint8_t *s, size_t n)
{
    const size_t E = p.max - p.SL, L = E + p.A;
    if (p.version == 10)
        return n >= L ? std::optional<size_t>(p.avg) : std::nullopt;
    if (p.version <= 3) {
        for (size_t w = p.F; w <= E; w++) {
            if (w + p.A > n)
                return std::nullopt;
            if ((window_hash(p, s + w) & p.mask) == p.mask) {
                size_t cut = w - p.adj + p.SL;
                return n >= cut ? std::optional<size_t>(cut) : std::nullopt;
            }
        }
        return E - p.F; // forced
    }
    if (n < L)
        return std::nullopt;
    size_t best_off = p.F;
    qz_uint32_t best = window_hash(p, s + p.F);
    for (size_t w = p.F + 1; w <= E; w++) {
        qz_uint32_t h = window_hash(p, s + w);
        if (h >= best) {
            best = h;
            best_off = w;
        }
    }
    return best_off;
}

std::vector<size_t> model_segments(const model_params &p, const std::vector<qz_uint8_t> &d)
{
    std::vector<size_t> segs;
    for (size_t start = 0;;) {
        auto c = model_cut(p, d.data() + start, d.size() - start);
        if (!c)
            return segs;
        segs.push_back(*c);
        start += *c;
    }
}

std::vector<size_t> cut_stream(ssa_fenv_t *fenv, const std::vector<qz_uint8_t> &d, size_t piece)
{
    return seg_anchor_cut_stream(fenv, d, piece);
}

// How often the carried windows started at the next segment's first window
// (the search jumps before hashing any), and how often any were carried.
struct carry_count {
    size_t carried = 0, at_first = 0;
};

// The same, with one context carried from segment to segment.
std::vector<size_t> cut_stream_next(ssa_fenv_t *fenv, const std::vector<qz_uint8_t> &d, size_t piece,
                                    carry_count *count = nullptr)
{
    std::vector<size_t> segs;
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    for (size_t start = 0;;) {
        if (!seg_anchor_feed_segment(&ctx, d, start, piece))
            return segs;
        segs.push_back(ctx.target);
        start += ctx.target;
        ssa_anchor_ctx_next(&ctx);
        if (count && ctx.jump_from) {
            count->carried++;
            count->at_first += ctx.jump_from == fenv->skip_first_n_bytes;
        }
    }
}

struct anchor_case {
    unsigned version, min, avg, max, anchor, flags;
};

class SsaVersions : public ::testing::TestWithParam<anchor_case> {};

std::vector<qz_uint8_t> test_stream(unsigned seed, size_t n)
{
    std::mt19937 rng(seed);
    std::vector<qz_uint8_t> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = static_cast<qz_uint8_t>(rng());
    // Low-entropy stretches (zeros, a repeated short phrase) exercise ties
    // and segment heads whose best hash stays small.
    std::memset(d.data() + n / 5, 0, 3000);
    for (size_t i = n / 2; i < n / 2 + 5000; i++)
        d[i] = static_cast<qz_uint8_t>("abcab"[i % 5]);
    return d;
}

TEST_P(SsaVersions, SameCutsForAnyFeedingAndMatchTheModel)
{
    const anchor_case c = GetParam();
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(c.min, c.avg, c.max, c.anchor, c.version, c.flags, fenv), nullptr);
    const model_params p = model_of(c.version, c.min, c.avg, c.max, c.anchor);
    EXPECT_EQ(fenv->min, p.min);
    EXPECT_EQ(fenv->max, p.max);
    auto d = test_stream(c.version * 31 + c.flags, 120000);
    auto want = model_segments(p, d);
    ASSERT_GT(want.size(), 3u);
    EXPECT_EQ(cut_stream(fenv, d, 0), want);
    EXPECT_EQ(cut_stream(fenv, d, 4096), want);
    EXPECT_EQ(cut_stream(fenv, d, 1000), want);
    EXPECT_EQ(cut_stream(fenv, d, 1), want);
    // A context carried to the next segment skips what it hashed: same cuts.
    EXPECT_EQ(cut_stream_next(fenv, d, 0), want);
    EXPECT_EQ(cut_stream_next(fenv, d, 4096), want);
    EXPECT_EQ(cut_stream_next(fenv, d, 1000), want);
    EXPECT_EQ(cut_stream_next(fenv, d, 1), want);
    for (size_t s : want) {
        EXPECT_LE(s, p.max);
        EXPECT_GT(s, 0u);
    }
    // All-zero data: every window ties, so the latest one wins.
    std::vector<qz_uint8_t> zeros(30000, 0);
    EXPECT_EQ(cut_stream(fenv, zeros, 0), model_segments(p, zeros));
    EXPECT_EQ(cut_stream(fenv, zeros, 200), model_segments(p, zeros));
    EXPECT_EQ(cut_stream_next(fenv, zeros, 200), model_segments(p, zeros));
    EXPECT_EQ(fenv->changeable, 0u);
    ssa_release(fenv);
}

INSTANTIATE_TEST_SUITE_P(
    AllVersions, SsaVersions,
    ::testing::Values(anchor_case{1, 1024, 2048, 8192, 48, 0}, anchor_case{2, 1024, 2048, 8192, 48, 0},
                      anchor_case{3, 1024, 2048, 8192, 48, 0}, anchor_case{1, 256, 512, 700, 16, 0},
                      anchor_case{4, 0, 2048, 0, 48, 0}, anchor_case{5, 1024, 2048, 0, 48, 0},
                      anchor_case{6, 0, 2048, 0, 48, 0}, anchor_case{7, 1024, 2048, 0, 48, 0},
                      anchor_case{8, 1024, 2048, 0, 32, 0}, anchor_case{9, 1024, 2048, 0, 48, 0},
                      anchor_case{9, 1024, 2048, 0, 48, SSA_FLAG_FAST9},
                      anchor_case{9, 1024, 2048, 0, 48, SSA_FLAG_FAST9 | SSA_FLAG_SSE2},
                      anchor_case{9, 100, 300, 0, 64, SSA_FLAG_FAST9 | SSA_FLAG_SSE2},
                      anchor_case{10, 0, 8192, 0, 48, 0}),
    [](const ::testing::TestParamInfo<anchor_case> &i) {
        const anchor_case &c = i.param;
        return "v" + std::to_string(c.version) + "_min" + std::to_string(c.min) + "_avg" + std::to_string(c.avg) +
               "_win" + std::to_string(c.anchor) + "_flags" + std::to_string(c.flags);
    });

// Versions 4 and 5 carried over a long stream of short segments: many carry
// windows over, some from the first window on; the cuts are the model's.
TEST(Ssa, CarriedContextCutsAsTheModel)
{
    for (unsigned version : {4u, 5u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ssa_fenv_t *fenv = ssa_alloc();
        ASSERT_EQ(ssa_init(64, 512, 0, 48, version, 0, fenv), nullptr);
        const model_params p = model_of(version, 64, 512, 0, 48);
        auto d = test_stream(version, 1u << 20);
        auto want = model_segments(p, d);
        carry_count count;
        EXPECT_EQ(cut_stream_next(fenv, d, 0, &count), want);
        EXPECT_GT(count.carried, want.size() / 4);
        EXPECT_GT(count.at_first, 0u);
        EXPECT_EQ(cut_stream_next(fenv, d, 777), want);
        ssa_release(fenv);
    }
    // Ties across the jump: random bytes, then a stretch repeating a 5-byte
    // unit (its windows repeat their hashes every 5 bytes), then zeros. The
    // third segment's largest hash comes back every 5 windows, both before
    // the windows the second segment carries over and among them: the latest,
    // a carried one, must win.
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(64, 512, 0, 48, 5, 0, fenv), nullptr);
    const model_params p = model_of(5, 64, 512, 0, 48);
    std::mt19937 rng(3);
    std::vector<qz_uint8_t> d(6000, 0);
    for (size_t i = 0; i < 1200; i++)
        d[i] = static_cast<qz_uint8_t>(rng());
    for (int i = 0; i < 3; i++)
        rng(); // (the draws that placed the stretch when it was found)
    qz_uint8_t unit[5];
    for (auto &u : unit)
        u = static_cast<qz_uint8_t>(rng());
    for (size_t i = 1336; i < 1893; i++)
        d[i] = unit[(i - 1336) % 5];
    auto want = model_segments(p, d);
    ASSERT_GE(want.size(), 3u);
    carry_count count;
    EXPECT_EQ(cut_stream_next(fenv, d, 0, &count), want);
    EXPECT_GT(count.carried, 0u);
    ssa_release(fenv);
}

TEST(Ssa, FixedSizeNeedsAvgPlusWindow)
{
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(0, 8192, 8192, 48, 10, 0, fenv), nullptr);
    std::vector<qz_uint8_t> d(8192 + 48, 7);
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    EXPECT_EQ(ssa_anchor_ctx_update(d.data(), d.size() - 1, &ctx), 0);
    EXPECT_NE(ssa_anchor_ctx_update(d.data() + d.size() - 1, 1, &ctx), 0);
    EXPECT_EQ(ctx.target, 8192u);
    ssa_release(fenv);
}

TEST(Ssa, SkipLastCutsAfterTheAnchor)
{
    // Version 3: after an anchor at window offset p the cut falls at p + min,
    // and the update keeps returning 0 until that many bytes are in.
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(1024, 2048, 8192, 48, 3, 0, fenv), nullptr);
    auto d = test_stream(3, 20000);
    const model_params p = model_of(3, 1024, 2048, 8192, 48);
    size_t cut = *model_cut(p, d.data(), d.size());
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    size_t i = 0;
    while (!ssa_anchor_ctx_update(d.data() + i, 1, &ctx))
        i++;
    EXPECT_EQ(ctx.state, SSA_STATE_ANCHOR);
    EXPECT_EQ(i + 1, cut);
    EXPECT_EQ(ctx.target, cut);
    // All-zero data never matches the mask: forced cut of max - min bytes.
    std::vector<qz_uint8_t> zeros(20000, 0);
    EXPECT_EQ(cut_stream(fenv, zeros, 4096), std::vector<size_t>({8192 - 1024, 8192 - 1024}));
    EXPECT_EQ(fenv->num_forced_cuts, 2u);
    ssa_release(fenv);
}

struct bad_case {
    unsigned version, min, avg, max, anchor;
    const char *text;
};

TEST(Ssa, RefusedParametersName5008Condition)
{
    const bad_case cases[] = {
        {7, 1024, 2048, 0, 30, "anchor_size % 4 == 0"},
        {8, 1024, 2048, 0, 31, "anchor_size >= 8 * win_val_size"},
        {9, 1024, 2048, 0, 31, "anchor_size >= 8 * win_val_size"},
        {5, 0, 0, 0, 48, "seg_avg_size == 0"},
        {1, 1500, 2048, 8192, 48, "version <= 3 && 2 * seg_min_size > seg_avg_size"},
        {1, 512, 2048, 1024, 48, "seg_max_size < seg_avg_size"},
        {1, 512, 2048, 70000, 48, "seg_max_size > MAXUINT16"},
        {5, 1024, 40000, 0, 48, "seg_max_size > MAXUINT16"},
        {0, 1024, 2048, 4096, 48, "version >= 1"},
        {11, 1024, 2048, 4096, 48, "version <= 10"},
        {2, 0, 2048, 8192, 48, "adjust_size <= seg_min_size"},
        {1, 1000, 2048, 8192, 48, "(fenv->anchor_mask & fenv->anchor_dist)"},
        {5, 1024, 2048, 0, 0, "anchor_size >= 1 && anchor_size <= 64"},
        {5, 1024, 2048, 0, 65, "anchor_size >= 1 && anchor_size <= 64"},
        {5, 3000, 2048, 0, 48, "seg_max_size < seg_avg_size"},
    };
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(1024, 2048, 8192, 48, 1, 0, fenv), nullptr);
    const qz_uint32_t max_before = fenv->max, mask_before = fenv->anchor_mask;
    for (const bad_case &c : cases) {
        qz_err_t *e = ssa_init(c.min, c.avg, c.max, c.anchor, c.version, 0, fenv);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
        EXPECT_STREQ(qz_errno_str(qz_errno(e)), "invalid argument");
        EXPECT_STREQ(qz_errstr(e), c.text);
        EXPECT_EQ(fenv->version, 1u);
        EXPECT_EQ(fenv->max, max_before);
        EXPECT_EQ(fenv->anchor_mask, mask_before);
    }
    ssa_release(fenv);
}

// A minimum of 0 (1 with version 2) is accepted, as the version rules allow;
// where the first window is the cut, the model's cut of 0 bytes becomes one
// of 1 byte (else the stream would never move on), and every other cut is
// the model's.
TEST(Ssa, MinimumZeroAcceptedFirstWindowCutsOneByte)
{
    struct zero_case {
        unsigned version, min, avg, max, anchor, flags;
    };
    const zero_case cases[] = {
        {1, 0, 1, 8, 4, 0},    {1, 0, 16, 64, 4, 0}, {2, 1, 2, 8, 4, 0},
        {3, 0, 1, 8, 4, 0},    {5, 0, 16, 0, 4, 0},  {9, 0, 64, 0, 32, 0},
        {9, 0, 64, 0, 32, SSA_FLAG_FAST9}, {9, 0, 64, 0, 32, SSA_FLAG_FAST9 | SSA_FLAG_SSE2},
    };
    for (const zero_case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " min " + std::to_string(c.min) + " avg " +
                     std::to_string(c.avg) + " flags " + std::to_string(c.flags));
        const model_params p = model_of(c.version, c.min, c.avg, c.max, c.anchor);
        // A stream whose first window is the cut: a random one where that
        // window matches the mask or has the largest hash; for version 9,
        // 32 bytes of 1 (hash 0xFFFFFFFF, every later window below it) and
        // zeros.
        std::vector<qz_uint8_t> d;
        for (unsigned seed = 1; d.empty(); seed++) {
            ASSERT_LT(seed, 1000u);
            std::vector<qz_uint8_t> t = test_stream(seed, 12000);
            if (c.version == 9)
                for (size_t i = 0; i < 1000; i++)
                    t[i] = i < c.anchor ? 1 : 0;
            auto cut = model_cut(p, t.data(), t.size());
            if (cut && *cut == 0)
                d = t;
        }
        ssa_fenv_t *fenv = ssa_alloc();
        ASSERT_EQ(ssa_init(c.min, c.avg, c.max, c.anchor, c.version, c.flags, fenv), nullptr);
        std::vector<size_t> want;
        for (size_t start = 0;;) {
            auto cut = model_cut(p, d.data() + start, d.size() - start);
            if (!cut)
                break;
            want.push_back(*cut ? *cut : 1);
            start += want.back();
        }
        ASSERT_GT(want.size(), 2u);
        ASSERT_EQ(want[0], 1u);
        ssa_anchor_ctx_t ctx; // before cutting whole streams, which a 0-byte cut would never end
        ssa_anchor_ctx_init(&ctx, fenv);
        ASSERT_NE(ssa_anchor_ctx_update(d.data(), d.size(), &ctx), 0);
        ASSERT_EQ(ctx.target, 1u);
        EXPECT_EQ(cut_stream(fenv, d, 0), want);
        EXPECT_EQ(cut_stream(fenv, d, 1), want);
        EXPECT_EQ(cut_stream(fenv, d, 4096), want);
        ssa_release(fenv);
    }
}

TEST(Ssa, FrozenAfterFirstUse5012)
{
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(2048, 8192, 0, 48, 5, 3, fenv), nullptr);
    EXPECT_EQ(fenv->max, 14336u);
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    qz_uint8_t b = 1;
    ssa_anchor_ctx_update(&b, 1, &ctx);
    EXPECT_EQ(fenv->changeable, 0u);
    // Same min, max, window and version: accepted without change.
    EXPECT_EQ(ssa_init(2048, 8192, 12345, 48, 5, 1, fenv), nullptr);
    EXPECT_EQ(fenv->flags, 3u);
    qz_err_t *e = ssa_init(2048, 4096, 0, 48, 5, 3, fenv);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INUSE);
    EXPECT_STREQ(qz_errstr(e), "in use");
    EXPECT_STREQ(qz_errno_str(qz_errno(e)), "in use");
    EXPECT_EQ(fenv->max, 14336u);
    ssa_release(fenv);
}

TEST(Ssa, DefaultEnvironmentAndClamp)
{
    ASSERT_EQ(ssa_init(1024, 2048, 8192, 48, 1, 0, nullptr), nullptr);
    ssa_fenv_t *def = ssa_default_fenv();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(ssa_clamp_seg_size(8192, nullptr), 8192u);
    EXPECT_EQ(ssa_clamp_seg_size(8193, nullptr), 8192u - 1024u);
    EXPECT_EQ(def->num_clamp_kept, 1u);
    EXPECT_EQ(def->num_clamped, 1u);
    ssa_release(nullptr);
    EXPECT_EQ(ssa_default_fenv(), nullptr);
}

TEST(Ssa, UnknownVersionAtContextStops)
{
    ssa_fenv_t *fenv = ssa_alloc();
    fenv->version = 12;
    ssa_anchor_ctx_t ctx;
    EXPECT_DEATH(ssa_anchor_ctx_init(&ctx, fenv), "anchoring version 12 not implemented");
    ssa_release(fenv);
}

TEST(Ssa, AnchorOffTheWindowInvariantStops)
{
    // Mask 0 (avg - min = 1): the first window is an anchor.
    ssa_fenv_t *fenv = ssa_alloc();
    ASSERT_EQ(ssa_init(1, 2, 8, 4, 1, 0, fenv), nullptr);
    ssa_anchor_ctx_t ctx;
    ssa_anchor_ctx_init(&ctx, fenv);
    const qz_uint8_t d[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ssa_anchor_ctx_update(d, 1, &ctx), 0);
    ctx.curr_win.off += 3;
    EXPECT_DEATH(ssa_anchor_ctx_update(d + 1, 4, &ctx),
                 "!\\(ssa_ctx->bytes_seen == ssa_ctx->curr_win.off \\+ fenv->anchor_size\\)");
    ssa_release(fenv);
}

} // namespace
