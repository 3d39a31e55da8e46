// The library's anchoring against the one-window-at-a-time update it
// replaced (seg_anchor_scalar.h): for every version, flag and parameter set,
// over data of several kinds fed in pieces of several sizes, with fresh and
// carried contexts, the two agree after every call: what it returns, the
// cut, and the context's state that the next call and the next segment see.
#include "dedup/segment/seg_anchor.h"
#include "dedup/segment/seg_anchor_scalar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct params {
    unsigned version, min, avg, max, anchor, flags;
};

std::string name_of(const params &p)
{
    return "v" + std::to_string(p.version) + "_min" + std::to_string(p.min) + "_avg" + std::to_string(p.avg) + "_max" +
           std::to_string(p.max) + "_win" + std::to_string(p.anchor) + "_flags" + std::to_string(p.flags);
}

// The window's bytes oldest first, as far as the context keeps them.
std::vector<qz_uint8_t> window_of(const ssa_anchor_ctx_t &c)
{
    const ssa_fenv_t *f = c.fenv;
    const bool kept = (f->version <= 7) && !(f->version == 9 && (f->flags & SSA_FLAG_FAST9));
    std::vector<qz_uint8_t> w;
    if (!kept)
        return w;
    if (c.state == SSA_STATE_FILL)
        w.assign(c.win_buf, c.win_buf + c.win_fill);
    else if (c.state == SSA_STATE_SLIDE)
        for (qz_uint32_t k = 0; k < f->anchor_size; k++)
            w.push_back(c.win_buf[(c.win_head + k) % f->anchor_size]);
    return w;
}

// Every field a later call or ssa_anchor_ctx_next reads; empty when equal.
std::string diff(const ssa_anchor_ctx_t &a, const ssa_anchor_ctx_t &b)
{
    std::string d;
    auto cmp = [&](const char *n, qz_uint64_t x, qz_uint64_t y) {
        if (x != y)
            d += std::string(n) + " " + std::to_string(x) + " != " + std::to_string(y) + "; ";
    };
    cmp("state", a.state, b.state);
    cmp("target", a.target, b.target);
    cmp("bytes_seen", a.bytes_seen, b.bytes_seen);
    cmp("win_fill", a.win_fill, b.win_fill);
    cmp("hash", a.hash, b.hash);
    cmp("curr_win.off", a.curr_win.off, b.curr_win.off);
    cmp("best_val", a.best_val, b.best_val);
    cmp("best_off", a.best_off, b.best_off);
    cmp("stream_pos", a.stream_pos, b.stream_pos);
    cmp("skip_to", a.skip_to, b.skip_to);
    cmp("jump_from", a.jump_from, b.jump_from);
    cmp("jump_to", a.jump_to, b.jump_to);
    cmp("blk_n", a.blk_n, b.blk_n);
    cmp("blk_carried", a.blk_carried, b.blk_carried);
    cmp("blk_left", a.blk_left, b.blk_left);
    cmp("resumed", a.resumed, b.resumed);
    cmp("track", a.track, b.track);
    cmp("blk_open.val", a.blk_open.val, b.blk_open.val);
    cmp("blk_open.off", a.blk_open.off, b.blk_open.off);
    if (d.empty()) {
        for (qz_uint32_t i = 0; i < a.blk_n + a.blk_carried && i < SSA_CARRY_BLOCKS; i++) {
            cmp("blk.val", a.blk[i].val, b.blk[i].val);
            cmp("blk.off", a.blk[i].off, b.blk[i].off);
        }
        if (window_of(a) != window_of(b))
            d += "window bytes; ";
    }
    return d;
}

enum class data_kind { random, zeros, repetitive, marker_like, mixed };

const char *kind_name(data_kind k)
{
    switch (k) {
    case data_kind::random: return "random";
    case data_kind::zeros: return "zeros";
    case data_kind::repetitive: return "repetitive";
    case data_kind::marker_like: return "marker_like";
    case data_kind::mixed: return "mixed";
    }
    return "";
}

std::vector<qz_uint8_t> make_data(data_kind k, size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<qz_uint8_t> d(n, 0);
    switch (k) {
    case data_kind::random:
        for (auto &b : d)
            b = static_cast<qz_uint8_t>(rng());
        break;
    case data_kind::zeros:
        break;
    case data_kind::repetitive: {
        // Units of 5, 48 (one window: every window hashes alike) and 700
        // bytes, one after the other: ties everywhere.
        const size_t units[] = {5, 48, 700};
        for (size_t at = 0, u = 0; at < n; u++) {
            std::vector<qz_uint8_t> unit(units[u % 3]);
            for (auto &b : unit)
                b = static_cast<qz_uint8_t>(rng());
            for (size_t r = 0; r < 9000 && at < n; r++, at++)
                d[at] = unit[r % unit.size()];
        }
        break;
    }
    case data_kind::marker_like:
        // 512-byte records of a backup format: a fixed header, a record
        // number, a mostly zero payload with a little text in it.
        for (size_t at = 0, rec = 0; at < n; at += 512, rec++) {
            static const char hdr[] = "\x7fQZBKREC\x01\x00\x00\x02volume-0001/file.dat";
            for (size_t i = 0; i < sizeof hdr && at + i < n; i++)
                d[at + i] = static_cast<qz_uint8_t>(hdr[i]);
            for (size_t i = 0; i < 4 && at + 40 + i < n; i++)
                d[at + 40 + i] = static_cast<qz_uint8_t>(rec >> (8 * i));
            if (rec % 3 == 0)
                for (size_t i = 64; i < 200 && at + i < n; i++)
                    d[at + i] = static_cast<qz_uint8_t>("the quick brown fox "[i % 20]);
        }
        break;
    case data_kind::mixed:
        for (auto &b : d)
            b = static_cast<qz_uint8_t>(rng());
        for (size_t at = 0; at + 20000 < n; at += 37000) {
            std::memset(d.data() + at + 1000, 0, 9000 + at % 5000);
            std::memcpy(d.data() + at + 15000, d.data() + at, 4000); // a repeat
        }
        break;
    }
    return d;
}

// How a stream is fed: each call takes the next of `sizes`, cycling; with
// `aligned`, pieces end at multiples of the (one) size, as pages do.
struct feeding {
    const char *name;
    std::vector<size_t> sizes;
    bool aligned;
};

// Cuts the whole stream with both forms side by side. Returns the cuts.
std::vector<size_t> cut_both(const params &p, const std::vector<qz_uint8_t> &d, const feeding &fd, bool carried)
{
    ssa_fenv_t *fl = ssa_alloc(), *fr = ssa_alloc();
    EXPECT_EQ(ssa_init(p.min, p.avg, p.max, p.anchor, p.version, p.flags, fl), nullptr);
    EXPECT_EQ(ssa_init(p.min, p.avg, p.max, p.anchor, p.version, p.flags, fr), nullptr);
    std::vector<size_t> cuts;
    ssa_anchor_ctx_t a, b;
    ssa_anchor_ctx_init(&a, fl);
    ssa_anchor_ctx_init(&b, fr);
    size_t start = 0, pos = 0, call = 0;
    bool ok = true;
    while (pos < d.size() && ok) {
        size_t len = fd.sizes[call++ % fd.sizes.size()];
        if (fd.aligned)
            len -= pos % len;
        len = std::min(len, d.size() - pos);
        const int ra = ssa_anchor_ctx_update(d.data() + pos, len, &a);
        const int rb = seg_anchor_scalar::update(&b, d.data() + pos, len);
        const std::string df = diff(a, b);
        if (ra != rb || !df.empty()) {
            ADD_FAILURE() << "stream offset " << pos << " (segment from " << start << "), piece " << len
                          << ": returns " << ra << " / " << rb << "; " << df;
            ok = false;
            break;
        }
        pos += len;
        if (ra == 0)
            continue;
        cuts.push_back(a.target);
        start += a.target;
        pos = start; // the next segment is fed from its cut
        if (carried) {
            ssa_anchor_ctx_next(&a);
            seg_anchor_scalar::next(&b);
            const std::string dn = diff(a, b);
            if (!dn.empty()) {
                ADD_FAILURE() << "carried to " << start << ": " << dn;
                ok = false;
            }
        } else {
            ssa_anchor_ctx_init(&a, fl);
            ssa_anchor_ctx_init(&b, fr);
        }
    }
    EXPECT_EQ(fl->num_anchor_cuts, fr->num_anchor_cuts);
    EXPECT_EQ(fl->num_forced_cuts, fr->num_forced_cuts);
    ssa_release(fl);
    ssa_release(fr);
    return cuts;
}

// With and without the vector slide (where the processor has one).
struct vector_setting {
    explicit vector_setting(bool on) : before(ssa_vector_slide(on)) {}
    ~vector_setting() { ssa_vector_slide(before); }
    int before;
};

class SsaScalarForm : public ::testing::TestWithParam<std::tuple<params, bool>> {};

TEST_P(SsaScalarForm, SameCutsAndStatesForAnyDataAndFeeding)
{
    const params p = std::get<0>(GetParam());
    const vector_setting vec(std::get<1>(GetParam()));
    const feeding feeds[] = {
        {"pages of 32 KiB", {32768}, true},
        {"pages of 4 KiB", {4096}, true},
        {"pieces of 4097", {4097}, false},
        {"odd pieces", {777, 1, 65536, 3001, 48, 47, 49, 20000, 255, 256, 257}, false},
        {"one piece", {1u << 30}, false},
    };
    const feeding bytes{"bytes", {1}, false};
    const data_kind kinds[] = {data_kind::random, data_kind::zeros, data_kind::repetitive, data_kind::marker_like,
                               data_kind::mixed};
    for (data_kind k : kinds) {
        const std::vector<qz_uint8_t> d = make_data(k, 160000, p.version * 7 + p.anchor);
        const std::vector<qz_uint8_t> head(d.begin(), d.begin() + 20000);
        for (bool carried : {false, true}) {
            SCOPED_TRACE(std::string(kind_name(k)) + (carried ? ", carried" : ", fresh contexts"));
            std::vector<size_t> first;
            for (const feeding &fd : feeds) {
                SCOPED_TRACE(fd.name);
                const std::vector<size_t> cuts = cut_both(p, d, fd, carried);
                if (&fd == feeds)
                    first = cuts;
                else
                    EXPECT_EQ(cuts, first);
            }
            SCOPED_TRACE("bytes");
            cut_both(p, head, bytes, carried);
            EXPECT_GE(first.size(), 2u); // the largest forced cuts leave two in the zeros
        }
    }
}

// Mask versions where every segment's first window matches: each cut falls
// at its first window, before any slide (the cuts are then min bytes apart).
TEST(SsaScalarFormEdges, EverySegmentCutAtItsFirstWindow)
{
    for (unsigned version : {1u, 3u}) {
        const params p{version, 1024, 2048, 8192, 48, 0};
        SCOPED_TRACE(name_of(p));
        ssa_fenv_t *fenv = ssa_alloc();
        ASSERT_EQ(ssa_init(p.min, p.avg, p.max, p.anchor, p.version, 0, fenv), nullptr);
        // A window whose hash matches the mask, found by trying.
        std::mt19937 rng(version);
        std::vector<qz_uint8_t> w(p.anchor);
        for (;;) {
            qz_uint32_t h = 0;
            for (auto &b : w) {
                b = static_cast<qz_uint8_t>(rng());
                h = ((h << 8) | b) ^ fenv->T[h >> 24];
            }
            if ((h & fenv->anchor_mask) == fenv->anchor_mask)
                break;
        }
        const qz_uint32_t first = fenv->skip_first_n_bytes;
        ssa_release(fenv);
        std::vector<qz_uint8_t> d = make_data(data_kind::random, 200000, version);
        for (size_t at = first; at + w.size() <= d.size(); at += p.min)
            std::memcpy(d.data() + at, w.data(), w.size());
        const feeding feeds[] = {
            {"pages of 32 KiB", {32768}, true},
            {"pages of 4 KiB", {4096}, true},
            {"odd pieces", {777, 1, 65536, 3001, 48, 47, 49}, false},
            {"one piece", {1u << 30}, false},
        };
        for (bool vec_on : {false, true}) {
            const vector_setting vec(vec_on);
            for (const feeding &fd : feeds) {
                SCOPED_TRACE(std::string(fd.name) + (vec_on ? ", vector" : ""));
                for (bool carried : {false, true}) {
                    const std::vector<size_t> cuts = cut_both(p, d, fd, carried);
                    ASSERT_GT(cuts.size(), 100u);
                    EXPECT_EQ(std::count(cuts.begin(), cuts.end(), size_t{p.min}), ptrdiff_t(cuts.size()));
                }
            }
        }
    }
}

// Parameter sets drawn at random within the limits (a fixed seed): window
// sizes, distances and search ranges the table does not name.
TEST(SsaScalarFormEdges, RandomParameterSets)
{
    std::mt19937 rng(29);
    for (int round = 0; round < 48; round++) {
        params p{1 + static_cast<unsigned>(rng() % 6), 0, 0, 0, 1 + static_cast<unsigned>(rng() % 64), 0};
        if (p.version <= 3) {
            const unsigned dist = 1u << (4 + rng() % 10);
            p.min = rng() % (dist + 1);
            if (p.version == 2 && p.min == 0)
                p.min = 1;
            p.avg = p.min + dist;
            p.max = p.avg + rng() % (65536 - p.avg);
        } else {
            p.avg = 64 + rng() % 8192;
            p.min = p.version == 5 ? rng() % p.avg : 0;
        }
        SCOPED_TRACE(name_of(p));
        const std::vector<qz_uint8_t> d =
            make_data(static_cast<data_kind>(rng() % 5), 96000 + rng() % 1000, static_cast<unsigned>(rng()));
        std::vector<size_t> sizes(7);
        for (auto &z : sizes)
            z = 1 + rng() % (rng() % 2 ? 40000 : 600);
        const feeding random_pieces{"random pieces", sizes, false};
        const feeding pages{"pages", {4096u << (rng() % 4)}, true};
        for (bool vec_on : {false, true}) {
            const vector_setting vec(vec_on);
            for (bool carried : {false, true}) {
                const std::vector<size_t> a = cut_both(p, d, random_pieces, carried);
                EXPECT_EQ(cut_both(p, d, pages, carried), a);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    EveryVersion, SsaScalarForm,
    ::testing::Combine(::testing::Values(
        // The mask versions: the appliance's setting, small and tiny sizes,
        // a mask of 0 (every window matches), the largest sizes and windows.
        params{1, 1024, 2048, 8192, 48, 0}, params{1, 256, 512, 700, 16, 0}, params{1, 0, 16, 64, 4, 0},
        params{1, 1, 2, 8, 4, 0}, params{1, 4096, 8192, 65535, 64, 0}, params{2, 1024, 2048, 8192, 48, 0},
        params{2, 1, 2, 8, 4, 0}, params{2, 1024, 2048, 8192, 1, 0}, params{2, 2048, 4096, 16384, 16, 0},
        params{1, 1024, 2048, 8192, 63, 0}, params{3, 1024, 2048, 8192, 48, 0},
        params{3, 1024, 2048, 8192, 48, 3}, params{3, 0, 1, 8, 4, 0}, params{3, 2048, 6144, 14336, 48, 0},
        params{3, 512, 1024, 65535, 33, 0},
        // The maximum versions, whose contexts carry windows (4, 5).
        params{4, 0, 2048, 0, 48, 0}, params{4, 64, 512, 0, 48, 0}, params{4, 0, 8192, 0, 64, 0},
        params{4, 0, 300, 0, 1, 0}, params{5, 1024, 2048, 0, 48, 0}, params{5, 2048, 8192, 0, 48, 0},
        params{5, 64, 512, 0, 48, 0}, params{5, 0, 16, 0, 4, 0}, params{6, 0, 2048, 0, 48, 0},
        params{6, 0, 8192, 0, 17, 0},
        // The other hashes share the update's steps.
        params{7, 1024, 2048, 0, 48, 0}, params{8, 1024, 2048, 0, 32, 0}, params{9, 1024, 2048, 0, 48, 0},
        params{9, 1024, 2048, 0, 48, SSA_FLAG_FAST9}, params{9, 1024, 2048, 0, 48, SSA_FLAG_FAST9 | SSA_FLAG_SSE2},
        params{10, 0, 8192, 0, 48, 0}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<params, bool>> &i) {
        return name_of(std::get<0>(i.param)) + (std::get<1>(i.param) ? "_vector" : "_scalar");
    });

} // namespace
