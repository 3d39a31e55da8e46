#pragma once
// Marker detection: backup applications put headers and trailers into their
// streams whose bytes change on every backup. A marker context runs the
// format parsers of one stream over its pages, range by range, and reports
// the next marker (offset, size, kind) so that segments can be cut around it.
//
// The context is built from the connection's marker information, which
// comes from the appliance: it is validated and normalised into the
// context's own copy, so a hostile or odd record never stops the process
// and the connection's record is only read.

#include <cstddef>

#include "proto/ksv_common.h"
#include "runtime/qz_matcher.h"
#include "runtime/qz_page.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_types.h"

#define QZ_MARKER_MAX_ALGOS 16u
#define QZ_MARKER_CTX_MAGIC 0x5FDDFACEu
#define QZ_MARKER_PAGE_PTR_MAGIC 0xABBACAFEu
#define QZ_MARKER_ID_MATCHERS 3u

// Registry flags (row index in the comment).
#define QZ_MARKER_ALGO_FLAG_OFF 0x1u        // 0 none
#define QZ_MARKER_ALGO_FLAG_CUSTOM1 0x2u    // 1
#define QZ_MARKER_ALGO_FLAG_CV1 0x4u        // 2
#define QZ_MARKER_ALGO_FLAG_TSM1 0x8u       // 3
#define QZ_MARKER_ALGO_FLAG_LM1 0x10u       // 4
#define QZ_MARKER_ALGO_FLAG_ETI1 0x20u      // 5
#define QZ_MARKER_ALGO_FLAG_TSM2 0x40u      // 6
#define QZ_MARKER_ALGO_FLAG_HPDP1 0x80u     // 7
#define QZ_MARKER_ALGO_FLAG_AUTO 0x100u     // 8
#define QZ_MARKER_ALGO_FLAG_BESR1 0x200u    // 9
#define QZ_MARKER_ALGO_FLAG_SSRT1 0x400u    // 10
#define QZ_MARKER_ALGO_FLAG_ISM1 0x800u     // 11
#define QZ_MARKER_ALGO_FLAG_MVX1 0x1000u    // 12
#define QZ_MARKER_ALGO_FLAG_ORACLE1 0x2000u // 13
#define QZ_MARKER_ALGO_FLAG_ARCLOG1 0x4000u // 14
#define QZ_MARKER_ALGO_FLAG_FDR1 0x8000u    // 15
#define QZ_MARKER_ALGO_FLAGS_ALL 0xFFFFu

#define QZ_MARKER_IDX_NONE 0u
#define QZ_MARKER_IDX_CUSTOM1 1u
#define QZ_MARKER_IDX_CV1 2u
#define QZ_MARKER_IDX_AUTO 8u
#define QZ_MARKER_IDX_ORACLE1 13u
#define QZ_MARKER_IDX_ARCLOG1 14u

// Kinds; 3 and 4 are statistics columns only (pending-marker resumes and
// rejected candidates).
#define QZ_MARKER_NONE 0u
#define QZ_MARKER_HEADER 1u
#define QZ_MARKER_EOF 2u
#define QZ_MARKER_COL_RESUMED 3u
#define QZ_MARKER_COL_REJECTED 4u
#define QZ_MARKER_BOUNDARY 6u
#define QZ_MARKER_KIND_COLUMNS 7u

// Marker information bits.
#define QZ_DISABLE_EOF_MARKERS 0x1u
#define QZ_MARKER_MISC_KEEP_IN_BOUNDARY 0x1u
#define QZ_MARKER_MISC_CUSTOM_BOUNDARY 0x2u
#define QZ_ANCHOR_ON_BOUNDARY_NONE 0u
#define QZ_ANCHOR_ON_BOUNDARY_ORACLE 1u

struct qz_marker_algo_row_t {
    const char *name;
    qz_uint32_t flag;
};
extern const qz_marker_algo_row_t qz_marker_algo_table[QZ_MARKER_MAX_ALGOS];

// Index of the single set bit of a mask (de Bruijn multiply), 8 for a mask
// of two or more bits. A mask of 0 gives 0 (row none).
qz_uint32_t qz_marker_flag2idx(qz_uint32_t mask);
#define QZ_MARKER_ALGO_FLAG2IDX(mask) qz_marker_flag2idx(mask)
qz_uint32_t qz_marker_popcount(qz_uint32_t mask);

struct qz_marker_t {
    qz_uint32_t algo_flags;
    qz_uint32_t kind;
    qz_uint32_t off;  // from the start of the searched range
    qz_uint32_t keep; // leading marker bytes that stay with the data before it
    qz_uint32_t size;
};
static_assert(sizeof(qz_marker_t) == 20, "marker descriptor is five words");

struct qz_marker_boundary_pos_t {
    qz_uint32_t found;
    qz_uint32_t off;
};
struct qz_marker_boundary_t {
    qz_marker_boundary_pos_t first;
    qz_marker_boundary_pos_t second;
    qz_uint32_t type;
    qz_uint32_t carried; // a second boundary found earlier is still to be used
};
static_assert(sizeof(qz_marker_boundary_t) == 24, "boundary descriptor is 24 bytes");
void qz_marker_boundary_clear(qz_marker_boundary_t *b);

// Statistics: 163 words, sent to the appliance as they are. Every word
// index is named here once.
enum qz_marker_stat_word_t : qz_uint32_t {
    QZ_MSTAT_COUNTS = 0,   // 16 rows x 7 kind columns
    QZ_MSTAT_BYTES = 112,  // 16, bytes written per active algorithm
    QZ_MSTAT_REASONS = 128, // 19 cut reasons
    QZ_MSTAT_CDC_BEFORE_PENDING = 147,
    QZ_MSTAT_WINDOW_END_NO_CUT = 148,
    QZ_MSTAT_BYTES_AFTER_NO_CUT = 149,
    QZ_MSTAT_MERGED = 150,     // markers found by two or more algorithms at once
    QZ_MSTAT_LM1_RESETS = 151, // lm1 labels that ran past their range
    QZ_MSTAT_UNUSED_152 = 152,
    QZ_MSTAT_INLINE_REFS = 153,
    QZ_MSTAT_ANCHOR_RUNS = 154,
    QZ_MSTAT_UNUSED_155 = 155,
    QZ_MSTAT_NEVER_156 = 156, // never changed
    QZ_MSTAT_UNUSED_157 = 157,
    QZ_MSTAT_ANCHOR_CUTS = 158,
    QZ_MSTAT_FAR_MARKERS = 159,
    QZ_MSTAT_BOUNDARY_CUTS = 160,
    QZ_MSTAT_BOUNDARY_MARKER_CUTS = 161,
    QZ_MSTAT_ORACLE_BLOCK_SIZE = 162,
    QZ_MSTAT_WORDS = 163,
};
#define QZ_MARKER_REASONS 19u

struct qz_marker_stats_t {
    qz_uint64_t w[QZ_MSTAT_WORDS];
};
static_assert(sizeof(qz_marker_stats_t) == 163 * 8, "marker statistics are 163 words");

inline qz_uint64_t &qz_mstat_count(qz_marker_stats_t *s, qz_uint32_t idx, qz_uint32_t col)
{
    return s->w[QZ_MSTAT_COUNTS + idx * QZ_MARKER_KIND_COLUMNS + col];
}

struct qz_marker_ctx_t;
typedef void (*qz_marker_find_fn_t)(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size);
typedef int (*qz_marker_sig_fn_t)(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size);
typedef void (*qz_marker_subctx_free_fn_t)(qz_marker_ctx_t *ctx);

struct alignas(16) qz_marker_ctx_t {
    qz_uint32_t magic;
    qz_uint32_t algo_flags;
    qz_uint32_t excluded_flags;
    qz_uint32_t boundary_mode;
    qz_uint32_t algo_idx;
    qz_marker_find_fn_t find;
    qz_marker_t marker;
    qz_marker_boundary_t boundary;
    qz_uint32_t block_size;
    qz_uint32_t oracle_boundary_off;
    qz_uint64_t base;
    qz_matcher_t id[QZ_MARKER_ID_MATCHERS];
    qz_uint32_t hdr_search_size;
    qz_uint32_t marker_size;
    void *subctx;
    qz_marker_subctx_free_fn_t subctx_free;
    qz_matcher_t sig_matcher;
    qz_marker_sig_fn_t sig_match;
    qz_uint32_t log_once;
    qz_marker_stats_t *stats;
    const qzp_marker_info *marker_params; // points at params below
    qz_pool_t *auto_pool;
    qz_pool_t *oracle1_pool;
    // The validated, normalised copy of the connection's marker information.
    qzp_marker_info params;
    // Set by a parser that found a candidate the range end cut off: bytes
    // from here on (from the start of its range) were not judged, and the
    // next search resumes before them.
    qz_uint32_t unjudged;
};

// oracle1's per-stream state (block train, cached header and tail bytes).
struct qz_marker_oracle1_subctx_t {
    qz_uint32_t match;
    qz_uint32_t reset;
    qz_uint32_t byte_order; // 1 little-endian tail, 2 big-endian tail
    qz_uint8_t tail[4];
    qz_uint8_t head0;
    qz_uint8_t head8[4];
    qz_uint8_t prev_head0;
    qz_uint8_t prev_head8[4];
    qz_matcher_t *tail_matcher;
    qz_uint32_t in_train;
};

// Automatic detection's state: its members are whole contexts.
struct qz_marker_auto_subctx_t {
    qz_uint32_t examined;
    qz_uint32_t window;
    qz_marker_ctx_t members[QZ_MARKER_MAX_ALGOS];
    qz_uint32_t count;
    qz_uint32_t ism1_seen;
    qz_uint32_t hits;
    qz_int32_t anchor_ctx_offset;
    qz_uint32_t anchor_marker_type;
    qz_uint32_t arclog_at_start;
    qz_uint32_t anchor_on_boundary_type;
    qz_uint32_t boundary_hits;
};

size_t qz_marker_auto_subctx_size(void);
size_t qz_marker_oracle1_subctx_size(void);

// One context per stream; null only when memory is exhausted. A marker
// information that this design does not handle gives a context that
// detects nothing (row none), with one warning.
qz_marker_ctx_t *qz_marker_ctx_alloc(qz_marker_stats_t *stats, const qzp_marker_info *params, qz_pool_t *auto_pool,
                                     qz_pool_t *oracle1_pool);
void qz_marker_ctx_init(qz_marker_ctx_t *ctx, qz_uint32_t mask, qz_uint32_t top_level, qz_marker_stats_t *stats,
                        const qzp_marker_info *params);
void qz_marker_ctx_free(qz_marker_ctx_t *ctx);
void qz_marker_subctx_free(qz_marker_ctx_t *ctx);

// The incremental search of the range of `size` bytes at stream offset
// `stream_off`: bytes already searched are not searched again, and a
// pending marker is reported again while it lies in the range.
void qz_marker_and_boundary_find(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint64_t stream_off,
                                 qz_uint32_t size, qz_marker_t *out, qz_marker_boundary_t *bout);
void qz_marker_add_bytes(qz_marker_ctx_t *ctx, qz_uint64_t n);

int default_sig_match_func(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size);
void qz_marker_set_id_pattern(qz_marker_ctx_t *ctx, const void *pattern, qz_uint32_t n);
