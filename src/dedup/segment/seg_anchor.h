#pragma once
// Content-defined anchoring: where the byte stream of a file is cut into
// segments. A window of anchor_size bytes slides over each segment; its
// rolling hash picks the cut within the version's minimum and maximum sizes.
// Ten versions exist and the client must cut exactly as the appliance's
// chosen version prescribes.

#include <cstddef>

#include "runtime/qz_error.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"

#define SSA_VERSION_MIN 1u
#define SSA_VERSION_MAX 10u
#define SSA_WINDOW_MAX 64u // the window buffer's size: the largest anchor_size

// Environment flags.
#define SSA_FLAG_FAST9 0x1u // version 9 runs the unrolled slide
#define SSA_FLAG_SSE2 0x2u  // ... and that slide uses SSE2

// Anchor context states.
#define SSA_STATE_SKIP 1u
#define SSA_STATE_FILL 2u
#define SSA_STATE_SLIDE 3u
#define SSA_STATE_ANCHOR 4u
#define SSA_STATE_FORCED 5u

struct alignas(32) ssa_fenv_t {
    qz_uint32_t version;
    qz_uint32_t T[256]; // byte insertion
    qz_uint32_t U[256]; // byte removal (depends on anchor_size)
    qz_uint32_t min;
    qz_uint32_t max;
    qz_uint32_t avg;
    qz_uint32_t anchor_dist;
    qz_uint32_t anchor_mask;
    qz_uint32_t anchor_size;
    qz_uint32_t mask_left_shift;
    qz_uint32_t adjust_size;
    qz_uint32_t skip_first_n_bytes;
    qz_uint32_t skip_last_n_bytes;
    qz_uint32_t changeable;
    qz_mutex_t mutex; // "ssa fenv mutex": guards the first-use freeze
    qz_uint32_t flags;
    // Counted with relaxed atomic adds: several contexts may share one
    // environment.
    qz_uint64_t num_anchor_cuts;
    qz_uint64_t num_forced_cuts;
    qz_uint64_t num_clamp_kept;
    qz_uint64_t num_clamped;
};

struct ssa_anchor_ctx_t;
typedef int (*ssa_update_fn_t)(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
typedef void (*ssa_slide_fn_t)(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);

struct ssa_win_t {
    qz_uint32_t off; // offset of the window's first byte from the segment start
};

struct ssa_anchor_ctx_t {
    ssa_fenv_t *fenv;
    qz_uint32_t state;
    qz_uint32_t target; // states 4 and 5: the segment's length
    qz_uint32_t bytes_seen;
    qz_uint32_t win_fill;
    qz_uint8_t win_buf[SSA_WINDOW_MAX]; // the window's bytes between calls, oldest at win_head
    qz_uint32_t win_head;
    qz_uint32_t hash;
    ssa_win_t curr_win;
    qz_uint32_t best_val;
    qz_uint32_t best_off;
    ssa_update_fn_t update;
    ssa_slide_fn_t slide;
};

// A new environment; exhausted memory stops the process.
ssa_fenv_t *ssa_alloc(void);
// Sets the environment (the process-wide default when fenv is null) for the
// appliance's parameters. Errors: 5008 for parameters outside the limits
// (the message names the violated condition), 5012 when a used environment
// would change. The environment is unchanged on error.
qz_err_t *ssa_init(qz_uint32_t seg_min_size, qz_uint32_t seg_avg_size, qz_uint32_t seg_max_size,
                   qz_uint32_t anchor_size, qz_uint32_t version, qz_uint32_t flags, ssa_fenv_t *fenv);
void ssa_release(ssa_fenv_t *fenv);
ssa_fenv_t *ssa_default_fenv(void);

void ssa_anchor_ctx_init(ssa_anchor_ctx_t *ctx, ssa_fenv_t *fenv);
// Feeds the next piece of the segment's bytes; non-zero once the cut is due
// (ctx->target is then the segment's length). Fits qz_page_iterate3.
int ssa_anchor_ctx_update(const void *buf, size_t len, void *ctx);
qz_uint32_t ssa_clamp_seg_size(qz_uint32_t size, ssa_fenv_t *fenv);

// The update functions and version-9 slides (chosen by ssa_anchor_ctx_init).
int ssa_anchor_ctx_update_common(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
int ssa_anchor_ctx_update9(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
void ssa_window_slide_9(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
void ssa_window_slide_9_unroll(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
void ssa_window_slide_9_unroll_v35(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
