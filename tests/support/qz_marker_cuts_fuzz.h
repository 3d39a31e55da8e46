// The checks of the marker fuzzer (no GoogleTest: failures abort).
#pragma once

#include "dedup/marker/qz_marker_anchor.h"
#include "support/qz_marker_fixture.h"

using qz_marker_fail_fn = void (*)(const char *);

// The reference comes first and the record's size is passed along with the array, so that the code
// under test steps over writer_fields from one reference to the next.
struct qz_marker_fuzz_rec {
    seg_ref_t ref;
    qz_uint8_t writer_fields[44];
};

// Segments the list call by call in windows of at most `range` bytes;
// every list must be well formed and cover exactly what it says.
inline void qz_marker_fuzz_segment(qz_marker_ctx_t *ctx, qz_page_testlist &pl, ssa_fenv_t *fenv, qz_uint32_t range,
                                   qz_marker_fail_fn fail)
{
    const qz_uint32_t total = pl.total();
    qz_marker_fuzz_rec recs[256];
    for (qz_uint32_t off = 0, calls = 0; off < total; calls++) {
        // Each call has to cover at least one byte, so a list of total bytes cannot need more than
        // total calls; the 8 is slack.
        if (calls > total + 8)
            fail("no progress");
        qz_pointer_t p;
        qz_page_logical_to_physical(&pl.list, off, &p);
        // range must be above 0. With 1000 bytes and a range of 400 the windows are 400, 400 and
        // 200 if each is covered in full. QZ_CUT_FORCED goes with the windows that end before the
        // list does.
        const qz_uint32_t avail = total - off < range ? total - off : range;
        qz_uint32_t count = 0;
        const qz_uint32_t n = qz_anchor_marker(ctx, recs, &count, &p, avail, 1, 256, 0, off, fenv, sizeof recs[0], 0,
                                               avail < total - off ? QZ_CUT_FORCED : 0);
        if (n == 0 || n != count || n > 256)
            fail("reference count");
        qz_uint32_t covered = 0;
        for (qz_uint32_t i = 0; i < n; i++) {
            const seg_ref_t &r = recs[i].ref;
            const qz_uint32_t kind = seg_ref_kind(&r);
            if (r.size == 0 || r.type != SEG_TYPE_L0)
                fail("reference size or type");
            if (kind == SEG_REF_LEFT) {
                // After LEFT comes either one embedded reference or a run of inline ones, which
                // may be empty; j then has to stand on RIGHT.
                qz_uint32_t j = i + 1;
                if (j < n && seg_ref_kind(&recs[j].ref) == SEG_REF_EMBEDDED) {
                    if (recs[j].ref.size % 4 || recs[j].ref.size > QZ_EMBEDDED_MAX_SZ)
                        fail("embedded size");
                    j++;
                } else {
                    while (j < n && seg_ref_kind(&recs[j].ref) == SEG_REF_INLINE) {
                        if (recs[j].ref.size > SEG_INLINE_MAX_SZ)
                            fail("inline size");
                        j++;
                    }
                }
                if (j >= n || seg_ref_kind(&recs[j].ref) != SEG_REF_RIGHT)
                    fail("group without RIGHT");
                // The group's bytes start covered bytes into the window, so covered must already
                // include every reference before it.
                qz_pointer_t g = p;
                qz_uint32_t moved = 0;
                if (qz_page_advance_pointer(covered, &g, &moved) != nullptr)
                    fail("group past the list");
                covered += seg_fp_embedded_region(&g, &recs[i].ref, sizeof recs[0]);
                // Leaves i on RIGHT, and the loop's increment moves to the first reference after
                // the group.
                i = j;
            } else if (kind == SEG_REF_FULL) {
                covered += r.size;
            } else {
                fail("reference outside a group");
            }
        }
        // Covering less than the window is allowed, as the next window starts where this one
        // stopped. Covering nothing would repeat the same window.
        if (covered == 0 || covered > avail)
            fail("coverage");
        off += covered;
    }
}

// The incremental search over successive overlapping ranges.
inline void qz_marker_fuzz_search(qz_marker_ctx_t *ctx, qz_page_testlist &pl, qz_uint32_t range,
                                  qz_marker_fail_fn fail)
{
    const qz_uint32_t total = pl.total();
    for (qz_uint32_t off = 0; off < total;) {
        const qz_uint32_t n = total - off < range ? total - off : range;
        qz_pointer_t p;
        qz_page_logical_to_physical(&pl.list, off, &p);
        // Both results are cleared for each range, so a marker found earlier cannot pass for a new
        // one; what carries over is in ctx.
        qz_marker_t m{};
        qz_marker_boundary_t b{};
        qz_marker_and_boundary_find(ctx, &p, off, n, &m, &b);
        // The offset counts from the start of this range, not of the list.
        if (m.kind != QZ_MARKER_NONE && m.off >= n)
            fail("marker outside its range");
        if (m.kind != QZ_MARKER_NONE && m.size == 0)
            fail("marker of 0 bytes");
        // Step on as a writer would: past the marker, or by most of the range.
        const qz_uint32_t step = m.kind != QZ_MARKER_NONE ? m.off + 1 : (n > 16 ? n - n / 4 : n);
        // The step is at least 1, so the loop ends. A marker at 10 gives 11; without one, a range
        // of 400 gives 300 and its last 100 bytes are searched again, while 16 bytes or fewer are
        // passed whole.
        off += step;
    }
}
