// Searching range by range, as segmentation does (ranges that end anywhere,
// the next one starting at or before the previous window's end, a marker
// accepted only while it starts a header search size before the range
// end), finds exactly the markers one search over the whole stream on one
// page finds, whatever the page split.
#include <gtest/gtest.h>

#include <random>
#include <tuple>
#include <vector>

#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

using found_t = std::vector<std::tuple<qz_uint32_t, qz_uint32_t, qz_uint32_t>>; // off, size, kind

// Ties an algorithm flag to a function that writes one instance of that format's bytes at the
// given offset, drawing its variations from the shared generator.
struct format_t {
    qz_uint32_t flag;
    void (*plant)(qz_marker_stream &, size_t at, std::mt19937 &);
};

// No expected positions are stored with the patterns: the test takes them from the one-page
// search. A plant may write up to about 3,100 bytes past its offset (the second header of flag
// 0x80), which fits the 5,000 bytes or more between plants.
const format_t k_formats[] = {
    {0x4, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         // The length 8 takes in the string's terminating zero as a pattern byte.
         s.put(at, "TAGHD01", 8);
         if (r() % 2)
             s.put(at + 96, "TAGHD01", 8);
         if (r() % 3 == 0)
             s.put(at + 1352, "TAGHD01", 8);
     }},
    {0x8, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         // The first header is left out half the time, so the record 48 bytes on is searched for
         // both with and without it.
         if (r() % 2)
             s.put(at, {0x5A, 0x4D, 0x4E, 0x50, 0, 0, 0, 5});
         s.put(at + 48, {0x52, 0x46, 0x45, 0x53, 0x02, 0x00, 0x20, 0x00});
     }},
    {0x10, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         s.text(at, "VOL").text(at + 21, "LINDMAR  ").be32(at + 160, 1).be32(at + 164, 28).be32(at + 192, 4 * (r() % 200));
     }},
    {0x20, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         s.text(at, r() % 2 ? "2" : "1").put(at + 1, {0x1E, 0xD4, 0x5B, 0x82, 0xF0, 0x3A, 0xB9});
     }},
    {0x80, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         const bool eof = r() % 2;
         s.put(at, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, static_cast<qz_uint8_t>(eof ? 5 : 1), 1, 2, 3, 7, 0, 0, 3, 0xEA});
         // The second header starts 80 to 3,079 bytes on, so a range may end between the two.
         if (eof)
             s.put(at + 80 + r() % 3000, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, 9, 1, 2, 3, 7, 0, 0, 3, 0xEA});
     }},
    {0x200, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.put(at, "$CAN`\0\0\0", 8); }},
    {0x400, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.put(at, {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0, 0, 0}); }},
    {0x800, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.zero(at, 126).put(at + 126, {0x80, 0x00}); }},
    {0x1000, [](qz_marker_stream &s, size_t at, std::mt19937 &r) {
         s.put(at + 4, {0xFF, 0x6B, 0x65, 0x5A}).le32(at + 8, 512).le32(at + 60, 4 * (1 + r() % 1024)).text(at + 64, "mvx ulsk");
     }},
    {0x8000, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.put(at + 8, {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5}); }},
    {0x2, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.text(at + 6, "MARK"); }},
    {0x2000, [](qz_marker_stream &s, size_t at, std::mt19937 &) { s.put(at, {0x06, 0xA2, 0x00, 0x00}); }},
};

// Both searches must get their parameters here, or a difference in settings would look like a
// search error. The custom pattern's offset of 6 matches where the 0x2 entry plants its text.
qzp_marker_info params_for(qz_uint32_t flag)
{
    qzp_marker_info p = qz_marker_params(flag);
    qz_marker_params_custom(&p, "MARK", 6, 64);
    return p;
}

// The offset in the result counts from `from`, not from the start of the stream, so callers add
// their own position.
qz_marker_t find(qz_marker_ctx_t *ctx, qz_page_testlist &pl, qz_uint32_t from, qz_uint32_t n)
{
    qz_pointer_t r;
    qz_page_logical_to_physical(&pl.list, from, &r);
    qz_marker_t m{};
    qz_marker_and_boundary_find(ctx, &r, from, n, &m, nullptr);
    return m;
}

found_t whole_stream(const std::vector<qz_uint8_t> &b, qz_uint32_t flag)
{
    auto pl = qz_marker_pages(b, {});
    auto ctx = qz_marker_ctx_make(params_for(flag), nullptr);
    found_t f;
    const qz_uint32_t total = pl->total();
    for (qz_uint32_t pos = 0; pos < total;) {
        // A fresh context per search: nothing carried over.
        auto c = qz_marker_ctx_make(params_for(flag), nullptr);
        qz_marker_t m = find(c.get(), *pl, pos, total - pos);
        if (m.kind == QZ_MARKER_NONE)
            break;
        f.emplace_back(pos + m.off, m.size, m.kind);
        // Restarting one byte after the marker's start, not after its end, also finds markers that
        // overlap it: a hit at 100 makes the next search begin at 101.
        pos += m.off + 1;
    }
    return f;
}

// Unlike the reference, one context serves every range here, so state left by one search is there
// for the next.
found_t by_ranges(const std::vector<qz_uint8_t> &b, qz_uint32_t flag, std::mt19937 &rng)
{
    std::vector<qz_uint32_t> shape;
    for (int i = 0; i < 7; i++)
        shape.push_back(1 + rng() % 3000);
    auto pl = qz_marker_pages(b, shape);
    auto ctx = qz_marker_ctx_make(params_for(flag), nullptr);
    const qz_uint32_t hdr = ctx->hdr_search_size;
    const qz_uint32_t total = pl->total();
    found_t f;
    for (qz_uint32_t pos = 0; pos < total;) {
        const qz_uint32_t window = 1 + rng() % 9000;
        // The range reaches a header search size past the window, so a header starting at the
        // window's last byte can still be seen. With a window of 500 and a header size of 20, a
        // marker at 499 is accepted and one at 510 waits for a later range.
        const qz_uint32_t n = std::min(window + hdr, total - pos);
        const bool to_end = n == total - pos;
        qz_marker_t m = find(ctx.get(), *pl, pos, n);
        if (m.kind != QZ_MARKER_NONE && (to_end || m.off < window)) {
            f.emplace_back(pos + m.off, m.size, m.kind);
            pos += m.off + 1;
        } else if (m.kind != QZ_MARKER_NONE) {
            // Here m.off is at least the window, so the modulus is at least 1 and the step never
            // passes the marker. For window 9 and offset 12 it is 4 to 12.
            pos += window / 2 + rng() % (m.off - window / 2 + 1); // cut at or before it: it stays pending
        } else if (to_end) {
            break;
        } else {
            // A step of 1 to `window` bytes may search some bytes twice but leaves none of them
            // out.
            pos += 1 + rng() % window;
        }
    }
    return f;
}

TEST(MarkerProperty, RangeByRangeFindsWhatOneSearchFinds)
{
    std::mt19937 rng(20261227);
    for (const auto &fmt : k_formats) {
        for (int round = 0; round < 6; round++) {
            qz_marker_stream s(60000 + rng() % 20000);
            for (size_t at = 100 + rng() % 500; at + 6000 < s.b.size(); at += 5000 + rng() % 4000)
                fmt.plant(s, at, rng);
            const found_t want = whole_stream(s.b, fmt.flag);
            // Two empty lists would compare equal, so this makes sure the patterns were
            // recognised. Even the shortest stream with the widest spacing gets six plants.
            EXPECT_GE(want.size(), 3u) << std::hex << fmt.flag;
            // The generator runs on between repeats, so each gets another page split and other
            // ranges over the same bytes.
            for (int split = 0; split < 4; split++)
                EXPECT_EQ(by_ranges(s.b, fmt.flag, rng), want) << std::hex << fmt.flag << " round " << round;
        }
    }
}

} // namespace
