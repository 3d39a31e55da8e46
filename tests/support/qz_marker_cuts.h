// Drives marker-aware segmentation over a whole stream and checks what it
// writes: every list covers its bytes exactly, every reference is 1 to
// SEG_SIZE_MAX bytes, L0, not yet fingerprinted, and every group is LEFT,
// one EMBEDDED (a multiple of 4, at most 4096) or INLINE references (at
// most 20 each), RIGHT, which the group fingerprinting then accepts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dedup/marker/qz_marker_anchor.h"
#include "support/qz_page_testlist.h"

// The writer's ring record: a reference and the writer's own fields.
struct qz_marker_test_rec {
    seg_ref_t ref;
    qz_uint8_t writer_fields[44];
};

struct qz_marker_cut {
    qz_uint32_t size, kind;
    bool operator==(const qz_marker_cut &o) const = default;
};

inline std::string qz_marker_cuts_text(const std::vector<qz_marker_cut> &v)
{
    static const char *kinds[] = {"FULL", "RIGHT", "LEFT", "EMB", "INL"};
    std::string s;
    for (auto &c : v)
        s += std::string(kinds[c.kind]) + " " + std::to_string(c.size) + "; ";
    return s;
}

// Checks the references written from `first` on; returns the bytes they
// cover. A group is fingerprinted as the writer would.
inline qz_uint32_t qz_marker_check_refs(qz_marker_test_rec *recs, qz_uint32_t first, qz_uint32_t n,
                                        const qz_pointer_t &at)
{
    qz_uint32_t covered = 0;
    for (qz_uint32_t i = first; i < first + n; i++) {
        const seg_ref_t &r = recs[i].ref;
        EXPECT_EQ(r.type, SEG_TYPE_L0);
        EXPECT_GE(r.size, 1u);
        for (size_t b = 0; b < sizeof r.fp; b++)
            EXPECT_EQ(reinterpret_cast<const qz_uint8_t *>(&r.fp)[b], SEG_FP_UNFILLED_BYTE);
        const qz_uint32_t kind = seg_ref_kind(&r);
        if (kind == SEG_REF_LEFT) {
            qz_uint32_t j = i + 1;
            EXPECT_LT(j, first + n);
            if (j < first + n && seg_ref_kind(&recs[j].ref) == SEG_REF_EMBEDDED) {
                EXPECT_EQ(recs[j].ref.size % 4, 0u);
                EXPECT_LE(recs[j].ref.size, QZ_EMBEDDED_MAX_SZ);
                j++;
            } else {
                while (j < first + n && seg_ref_kind(&recs[j].ref) == SEG_REF_INLINE) {
                    EXPECT_LE(recs[j].ref.size, SEG_INLINE_MAX_SZ);
                    j++;
                }
            }
            EXPECT_LT(j, first + n);
            if (j >= first + n)
                return covered;
            EXPECT_EQ(seg_ref_kind(&recs[j].ref), SEG_REF_RIGHT);
            // The group fingerprinting accepts it (it stops the process on a
            // malformed group); copies keep the records unfilled for the caller.
            std::vector<qz_marker_test_rec> copy(recs + i, recs + j + 1);
            qz_pointer_t p = at;
            qz_uint32_t moved = 0;
            EXPECT_EQ(qz_page_advance_pointer(covered, &p, &moved), nullptr);
            qz_uint32_t g = 0;
            for (qz_uint32_t k = i; k <= j; k++)
                g += recs[k].ref.size;
            EXPECT_EQ(seg_fp_embedded_region(&p, &copy[0].ref, sizeof(qz_marker_test_rec)), g);
            covered += g;
            i = j;
            continue;
        }
        EXPECT_EQ(kind, SEG_REF_FULL) << "reference " << i << " outside a group";
        covered += r.size;
    }
    return covered;
}

struct qz_marker_cut_run {
    std::vector<qz_marker_cut> cuts;
    std::vector<qz_uint32_t> per_call; // references per call
};

// Segments [from, total) of the list call by call, as the writer does.
inline qz_marker_cut_run qz_marker_cut_stream(qz_marker_ctx_t *ctx, qz_page_testlist &pl, ssa_fenv_t *fenv,
                                             qz_uint32_t from = 0, qz_uint32_t max_calls = 100000,
                                             qz_uint32_t no_detection = 0)
{
    qz_marker_cut_run run;
    const qz_uint32_t total = pl.total();
    std::vector<qz_marker_test_rec> recs(512);
    qz_uint32_t off = from;
    for (qz_uint32_t call = 0; off < total && call < max_calls; call++) {
        qz_pointer_t p;
        qz_page_logical_to_physical(&pl.list, off, &p);
        qz_uint32_t count = 0;
        const qz_uint32_t added = qz_anchor_marker(ctx, recs.data(), &count, &p, total - off, 1,
                                                   static_cast<qz_uint32_t>(recs.size()), no_detection, off, fenv,
                                                   sizeof(qz_marker_test_rec), 0, 0);
        EXPECT_EQ(added, count);
        EXPECT_GT(added, 0u);
        if (added == 0)
            break;
        const qz_uint32_t covered = qz_marker_check_refs(recs.data(), 0, added, p);
        EXPECT_LE(covered, total - off);
        for (qz_uint32_t i = 0; i < added; i++)
            run.cuts.push_back({recs[i].ref.size, seg_ref_kind(&recs[i].ref)});
        run.per_call.push_back(added);
        off += covered;
    }
    if (run.per_call.size() < max_calls) {
        EXPECT_EQ(off, total);
    }
    return run;
}
