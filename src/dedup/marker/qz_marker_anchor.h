#pragma once
// Marker-aware segmentation: turns the bytes available at a stream position
// into the segment references of the next cut, cutting around the markers
// the stream's marker context reports so that the data between them
// deduplicates. References go into the caller's records (record i at
// i * stride bytes, each starting with a seg_ref_t); every reference is 1 to
// SEG_SIZE_MAX bytes and every group is LEFT, one EMBEDDED or 0+ INLINE,
// RIGHT. A group is written whole or not at all.

#include "dedup/marker/qz_marker.h"
#include "dedup/segment/seg_anchor.h"
#include "dedup/segment/seg_common.h"

#define QZ_SHORT_LEFT_SEG_SIZE 4u

// Cut reasons (index into the statistics' reasons).
#define QZ_CUT_CDC 0u
#define QZ_CUT_MARKER 1u
#define QZ_CUT_FORCED 2u
#define QZ_CUT_LEFT 8u
#define QZ_CUT_EMBEDDED 9u
#define QZ_CUT_BEFORE_EOF 10u
#define QZ_CUT_BEFORE_PENDING 11u
#define QZ_CUT_MARKER_ALONE 12u
#define QZ_CUT_BEFORE_ANCHOR 16u
#define QZ_CUT_SECOND_BOUNDARY 17u
#define QZ_CUT_BEFORE_BOUNDARY 18u

// Returns the references added; *count grows by that number even for
// references that did not fit into the max_count free records.
qz_uint32_t qz_anchor_marker(qz_marker_ctx_t *ctx, void *recs, qz_uint32_t *count, qz_pointer_t *position,
                             qz_uint32_t size, qz_uint32_t must_cut, qz_uint32_t max_count, qz_uint32_t no_detection,
                             qz_uint64_t stream_off, ssa_fenv_t *fenv, qz_uint32_t stride, qz_uint32_t no_stats,
                             qz_uint32_t forced_reason);
