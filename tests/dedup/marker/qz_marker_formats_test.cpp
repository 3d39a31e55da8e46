// The format parsers, one fixture table per format: crafted bytes ->
// (offset, size, kind) or none, and the rejected-candidate count. Every
// fixture is also searched over pages of several shapes and, where its
// trigger pattern lies, across a range end (the next range resumes one
// marker size before the previous horizon).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/qz_marker_fixture.h"
#include "support/qz_marker_params.h"

namespace {

// Runs the format parsers on crafted bytes and compares kind, offset and size with a table. A row
// holds the algorithm mask, a function that plants bytes and edits settings, the expected result
// and the place of the trigger pattern. search() builds a new stream, page list and context for
// each call, so calls share no search state. The tests vary page shapes and range ends and expect
// the row's result each time; rejected candidates are counted in the one-page test.
struct fixture_t {
    const char *name;
    qz_uint32_t mask;
    size_t len;
    std::function<void(qz_marker_stream &, qzp_marker_info &)> plant;
    qz_uint32_t kind;
    qz_uint32_t off;
    qz_uint32_t size;
    qz_uint64_t rejected;
    qz_uint32_t trigger; // offset of the pattern that finds it (range-end splits)
    qz_uint32_t trigger_len;
};

const qz_uint8_t k_cv1[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
const qz_uint8_t k_tsm1[8] = {0x52, 0x46, 0x45, 0x53, 0x02, 0x00, 0x20, 0x00};
const qz_uint8_t k_tsm2[8] = {0x53, 0x45, 0x46, 0x52, 0x00, 0x02, 0x00, 0x20};
// Not a trigger itself: 48 bytes before k_tsm1 it moves the marker's start back to itself, so 60
// and 108 give offset 60 and size 48 + 32 = 80. At a distance of 40 it is ignored.
const qz_uint8_t k_zmnp[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
// The byte before the pattern picks the kind: '2' gives a 44-byte header, '1' a 426-byte
// end-of-file marker. At offset 0 there is no such byte, so nothing is reported.
const qz_uint8_t k_eti1[7] = {0x1E, 0xD4, 0x5B, 0x82, 0xF0, 0x3A, 0xB9};
const qz_uint8_t k_besr1[8] = {'$', 'C', 'A', 'N', '`', 0, 0, 0};
const qz_uint8_t k_ssrt1[8] = {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0x00, 0x00, 0x00};
const qz_uint8_t k_fdr1[6] = {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5};

void cv1_tag(qz_marker_stream &s, size_t at, qz_uint32_t t, qz_uint32_t a, qz_uint32_t b, qz_uint32_t f)
{
    s.put(at, k_cv1, 8).be32(at + 32, t).be32(at + 36, a).be32(at + 40, b).be32(at + 72, f);
}

// A volume label at off: "VOL", the name 21 bytes on, the entries.
void lm1_label(qz_marker_stream &s, size_t off, std::vector<std::pair<qz_uint32_t, qz_uint32_t>> entries,
               qz_uint32_t count_word)
{
    // The count word is passed apart from the entries so that a row can make them disagree. The
    // name may also stand 10 bytes after "VOL", which lm1_vol_10_before plants by hand.
    s.text(off, "VOL").text(off + 21, "LINDMAR  ").be32(off + 160, count_word);
    size_t at = off + 164;
    for (auto [type, len] : entries) {
        s.be32(at, type).be32(at + 28, len);
        at += 32;
        // These two types are followed by len bytes of payload. So {28, 828} gives 164 + 32 + 828
        // = 1024, while 832 gives 1028 and is rejected. A length of 0xFFFFFFF0 would wrap the sum
        // to 180 in 32 bits and look like a small label; it must be rejected too.
        if (type == 28 || type == 0xFFFFFFFFu)
            at += len;
    }
}

void mvx1_hdr(qz_marker_stream &s, size_t off, qz_uint32_t size)
{
    // The trigger text lies 64 bytes into the header, so a hit at 114 leads back to 50. A size
    // word of 72 is accepted; 10 and 4097 are rejected, as is a header whose byte at 4 is cleared.
    s.put(off + 4, {0xFF, 0x6B, 0x65, 0x5A}).le32(off + 8, 512).le32(off + 60, size).text(off + 64, "mvx ulsk");
}

void hpdp1_rec(qz_marker_stream &s, size_t at, qz_uint8_t type, qz_uint8_t subtype)
{
    // Type and subtype 1/2 make a plain 88-byte marker; 5/7 opens an end-of-file group that 9/7 or
    // 3/7 closes. Records at 100 and 200 give 200 + 88 - 100 = 188. With the closing record at
    // 4200 the span would be 4188, above 4096, so the first record counts as a plain header.
    s.put(at, {0xAA, 0xAA, 0xAA, 0xAA, 0, 0, 0, type, 1, 2, 3, subtype, 0x00, 0x00, 0x03, 0xEA});
}

// With this flag an end-of-file marker is dropped, not turned into a header: those rows expect
// kind 0 and no rejection.
void eof_off(qz_marker_stream &, qzp_marker_info &p) { p.qz_marker_config_flags = QZ_DISABLE_EOF_MARKERS; }

const std::vector<fixture_t> &fixtures()
{
    using S = qz_marker_stream;
    using P = qzp_marker_info;
    // Kinds are 0 none, 1 header, 2 end of file and 6 custom boundary. A size may pass the
    // stream's end, as in cv1_tagged_short: 96 bytes at 100 of 150. In cv1_eof_1448 the last
    // pattern at 1452 gives 1452 + 96 - 100 = 1448.
    static const std::vector<fixture_t> t = {
        {"cv1_96", 0x4, 600, [](S &s, P &) { s.put(100, k_cv1, 8); }, 1, 100, 96, 0, 100, 8},
        {"cv1_192", 0x4, 600, [](S &s, P &) { s.put(100, k_cv1, 8).put(196, k_cv1, 8); }, 1, 100, 192, 0, 100, 8},
        {"cv1_eof_1448", 0x4, 2000, [](S &s, P &) { s.put(100, k_cv1, 8).put(196, k_cv1, 8).put(1452, k_cv1, 8); },
         2, 100, 1448, 0, 100, 8},
        {"cv1_eof_disabled", 0x4, 2000,
         [](S &s, P &p) { s.put(100, k_cv1, 8).put(1452, k_cv1, 8); eof_off(s, p); }, 0, 0, 0, 0, 100, 8},
        {"cv1_tagged_chain", 0x4, 1000,
         [](S &s, P &p) {
             p.qz_cv1_tagged = 1;
             cv1_tag(s, 100, 1, 0, 200, 0);
             // The first tag's payload length of 200 leads here: 100 + 96 + 200 = 396. This tag
             // closes the chain, so the kind is end of file and the size 396 + 96 - 100 = 392.
             cv1_tag(s, 396, 2, 0, 0, 1);
         },
         2, 100, 392, 0, 100, 8},
        {"cv1_tagged_payload_wraps", 0x4, 1000,
         [](S &s, P &p) {
             p.qz_cv1_tagged = 1;
             // 0xFFFFFFA0 + 96 is 0 in 32 bits, so an unchecked sum would lead back to this same
             // tag. The row expects a plain 96-byte header.
             cv1_tag(s, 100, 1, 0, 0xFFFFFFA0u, 0);
         },
         1, 100, 96, 0, 100, 8},
        {"cv1_tagged_short", 0x4, 150, [](S &s, P &p) { p.qz_cv1_tagged = 1; s.put(100, k_cv1, 8); }, 1, 100, 96, 0,
         100, 8},
        {"tsm1_32_close_to_start", 0x8, 300, [](S &s, P &) { s.put(0, k_zmnp, 8).put(40, k_tsm1, 8); }, 1, 40, 32,
         0, 40, 8},
        {"tsm1_80", 0x8, 300, [](S &s, P &) { s.put(60, k_zmnp, 8).put(108, k_tsm1, 8); }, 1, 60, 80, 0, 108, 8},
        {"tsm2_32", 0x40, 300, [](S &s, P &) { s.put(50, k_tsm2, 8); }, 1, 50, 32, 0, 50, 8},
        {"lm1_1024", 0x10, 2000, [](S &s, P &) { lm1_label(s, 100, {{28, 828}}, 1); }, 1, 100, 1024, 0, 121, 9},
        {"lm1_1028_rejected", 0x10, 2000, [](S &s, P &) { lm1_label(s, 100, {{28, 832}}, 1); }, 0, 0, 0, 1, 121, 9},
        {"lm1_count_3_rejected", 0x10, 2000, [](S &s, P &) { lm1_label(s, 100, {}, 3); }, 0, 0, 0, 1, 121, 9},
        {"lm1_ffffffff_payload", 0x10, 2000, [](S &s, P &) { lm1_label(s, 100, {{0xFFFFFFFFu, 4}, {7, 0}}, 2); }, 1,
         100, 232, 0, 121, 9},
        {"lm1_vol_10_before", 0x10, 600,
         [](S &s, P &) { s.text(100, "VOL").text(110, "LINDMAR  ").be32(260, 0); }, 1, 100, 164, 0, 110, 9},
        {"lm1_length_near_2_32", 0x10, 2000, [](S &s, P &) { lm1_label(s, 100, {{28, 0xFFFFFFF0u}}, 1); }, 0, 0, 0,
         1, 121, 9},
        {"lm1_range_ends_in_header", 0x10, 200, [](S &s, P &) { s.text(100, "VOL").text(121, "LINDMAR  "); }, 0, 0, 0, 0, 121, 9},
        {"eti1_at_range_start", 0x20, 100, [](S &s, P &) { s.put(0, k_eti1, 7); }, 0, 0, 0, 0, 0, 7},
        {"eti1_44", 0x20, 100, [](S &s, P &) { s.text(0, "2").put(1, k_eti1, 7); }, 1, 0, 44, 0, 1, 7},
        {"eti1_eof_426", 0x20, 100, [](S &s, P &) { s.text(30, "1").put(31, k_eti1, 7); }, 2, 30, 426, 0, 31, 7},
        {"eti1_eof_disabled", 0x20, 100, [](S &s, P &p) { s.text(30, "1").put(31, k_eti1, 7); eof_off(s, p); }, 0, 0,
         0, 0, 31, 7},
        {"mvx1_72", 0x1000, 300, [](S &s, P &) { mvx1_hdr(s, 50, 72); }, 1, 50, 72, 0, 114, 8},
        {"mvx1_4097_rejected", 0x1000, 300, [](S &s, P &) { mvx1_hdr(s, 50, 4097); }, 0, 0, 0, 1, 114, 8},
        {"mvx1_10_rejected", 0x1000, 300, [](S &s, P &) { mvx1_hdr(s, 50, 10); }, 0, 0, 0, 1, 114, 8},
        {"mvx1_hdr2_rejected", 0x1000, 300, [](S &s, P &) { mvx1_hdr(s, 50, 72); s.put(54, {0}); }, 0, 0, 0, 1, 114,
         8},
        {"hpdp1_88", 0x80, 400, [](S &s, P &) { hpdp1_rec(s, 100, 1, 2); }, 1, 100, 88, 0, 100, 16},
        {"hpdp1_312", 0x80, 600, [](S &s, P &) { hpdp1_rec(s, 300, 1, 2); s.text(156, "nNBSABCD"); }, 1, 76, 312, 0,
         300, 16},
        {"hpdp1_eof", 0x80, 600, [](S &s, P &) { hpdp1_rec(s, 100, 5, 7); hpdp1_rec(s, 200, 9, 7); }, 2, 100, 188, 0,
         100, 16},
        {"hpdp1_eof_nested", 0x80, 800,
         [](S &s, P &) {
             hpdp1_rec(s, 100, 5, 7);
             hpdp1_rec(s, 190, 1, 2);
             // A second opening record inside the group must not end or restart it: the closing
             // one at 320 gives 320 + 88 - 100 = 308.
             hpdp1_rec(s, 220, 5, 7);
             hpdp1_rec(s, 320, 3, 7);
         },
         2, 100, 308, 0, 100, 16},
        {"hpdp1_eof_over_4096", 0x80, 4400, [](S &s, P &) { hpdp1_rec(s, 100, 5, 7); hpdp1_rec(s, 4200, 9, 7); }, 1,
         100, 88, 0, 100, 16},
        {"hpdp1_eof_disabled", 0x80, 600,
         [](S &s, P &p) { hpdp1_rec(s, 100, 5, 7); hpdp1_rec(s, 200, 9, 7); eof_off(s, p); }, 0, 0, 0, 0, 100, 16},
        {"ism1_160", 0x800, 600, [](S &s, P &) { s.zero(200, 126).put(326, {0x80, 0x00}); }, 1, 200, 160, 0, 200, 16},
        {"ism1_too_close_to_start", 0x800, 600, [](S &s, P &) { s.zero(0, 100).put(100, {0x80, 0x00}); }, 0, 0, 0, 0,
         0, 16},
        {"besr1_96", 0x200, 300, [](S &s, P &) { s.put(50, k_besr1, 8); }, 1, 50, 96, 0, 50, 8},
        {"ssrt1_1100", 0x400, 300, [](S &s, P &) { s.put(50, k_ssrt1, 8); }, 1, 50, 1100, 0, 50, 8},
        {"fdr1_40", 0x8000, 300, [](S &s, P &) { s.put(20, k_fdr1, 6); }, 1, 12, 40, 0, 20, 6},
        {"fdr1_pos_below_14", 0x8000, 300, [](S &s, P &) { s.put(2, k_fdr1, 6); }, 0, 0, 0, 0, 2, 6},
        {"custom1_header", 0x2, 300,
         [](S &s, P &p) { qz_marker_params_custom(&p, "MARK", 6, 64); s.text(106, "MARK"); }, 1, 100, 64, 0, 106, 4},
        {"custom1_boundary", 0x2, 300,
         [](S &s, P &p) {
             qz_marker_params_custom(&p, "MARK", 6, 64);
             // The flag changes the kind from 1 to 6; the offset is still 106 - 6 = 100.
             p.qz_marker_misc_flags = QZ_MARKER_MISC_CUSTOM_BOUNDARY;
             s.text(106, "MARK");
         },
         6, 100, 64, 0, 106, 4},
        {"custom1_size_0_is_none", 0x2, 300,
         [](S &s, P &p) { qz_marker_params_custom(&p, "MARK", 6, 0); s.text(106, "MARK"); }, 0, 0, 0, 0, 106, 4},
    };
    return t;
}

struct result_t {
    qz_uint32_t kind, off, size;
    qz_uint64_t rejected;
};

qz_uint64_t total_rejected(qz_marker_stats_t &st)
{
    qz_uint64_t n = 0;
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++)
        n += qz_mstat_count(&st, i, QZ_MARKER_COL_REJECTED);
    return n;
}

// One search over [from, end) of the stream laid out over pages of `shape`,
// after a first range [0, first_end) when first_end is non-zero. Offsets
// are returned from the stream start.
result_t search(const fixture_t &f, const std::vector<qz_uint32_t> &shape, qz_uint32_t first_end, qz_uint32_t from)
{
    qz_marker_stream s(f.len);
    qzp_marker_info p = qz_marker_params(f.mask);
    // The planting function may edit the settings, so it has to run before the context is built
    // from them.
    f.plant(s, p);
    auto pl = qz_marker_pages(s.b, shape);
    qz_marker_stats_t st{};
    auto ctx = qz_marker_ctx_make(p, &st);
    qz_marker_t m{};
    const qz_uint32_t n = static_cast<qz_uint32_t>(f.len);
    if (first_end) {
        qz_pointer_t r = pl->begin();
        qz_marker_and_boundary_find(ctx.get(), &r, 0, first_end, &m, nullptr);
        if (m.kind != QZ_MARKER_NONE)
            return {m.kind, m.off, m.size, total_rejected(st)};
    }
    qz_pointer_t r;
    qz_page_logical_to_physical(&pl->list, from, &r);
    qz_marker_and_boundary_find(ctx.get(), &r, from, n - from, &m, nullptr);
    if (m.kind == QZ_MARKER_NONE)
        return {0, 0, 0, total_rejected(st)};
    EXPECT_EQ(m.algo_flags, f.mask);
    return {m.kind, m.off + from, m.size, total_rejected(st)};
}

void expect_result(const fixture_t &f, const result_t &r, const std::string &how)
{
    SCOPED_TRACE(std::string(f.name) + " " + how);
    EXPECT_EQ(r.kind, f.kind);
    EXPECT_EQ(r.off, f.off);
    EXPECT_EQ(r.size, f.size);
}

TEST(MarkerFormats, FixtureTableOnOnePage)
{
    for (const auto &f : fixtures()) {
        const result_t r = search(f, {}, 0, 0);
        expect_result(f, r, "one page");
        EXPECT_EQ(r.rejected, f.rejected) << f.name;
    }
}

TEST(MarkerFormats, FixtureTableOverPageShapes)
{
    const std::vector<std::vector<qz_uint32_t>> shapes = {{1}, {7}, {13, 1, 5}, {64}, {4096}};
    // The cut shape puts k pattern bytes on the first page, the next 3 bytes on the second and the
    // rest on a third. For cv1 at 100 and k = 3 the pages end at 103 and 106, so the match spans
    // two page edges.
    for (const auto &f : fixtures()) {
        for (const auto &shape : shapes)
            expect_result(f, search(f, shape, 0, 0), "pages of " + std::to_string(shape[0]));
        // Pages split inside the trigger pattern, at each of its bytes.
        for (qz_uint32_t k = 1; k < f.trigger_len; k++)
            expect_result(f, search(f, {f.trigger + k, 3, 100000}, 0, 0), "page cut in pattern " + std::to_string(k));
    }
}

TEST(MarkerFormats, FixtureTableAcrossRangeEnds)
{
    for (const auto &f : fixtures()) {
        // A first range that ends inside the trigger pattern sees nothing of
        // it; the next range (starting earlier, as after a cut) resumes one
        // marker size before the horizon and finds the whole marker.
        for (qz_uint32_t k = 1; k < f.trigger_len; k++) {
            // For mvx1_72 and k = 1 the first range ends at 115; stepping back its marker size of
            // 72 gives 43, ahead of the marker at 50. A step too short would miss the marker's
            // start.
            const qz_uint32_t first_end = f.trigger + k;
            expect_result(f, search(f, {5, 11}, first_end, 0), "range end in pattern " + std::to_string(k));
        }
        // A range that starts past the pattern's start never reports it.
        if (f.kind != QZ_MARKER_NONE && f.off + 1 < f.len) {
            // A later hit is allowed: in cv1_192 a start at 101 still meets the second pattern at
            // 196.
            const result_t r = search(f, {}, 0, f.off + 1);
            EXPECT_TRUE(r.kind == QZ_MARKER_NONE || r.off > f.off) << f.name;
        }
    }
}

} // namespace
