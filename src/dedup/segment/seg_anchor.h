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
    // T and U by nibble, byte by byte ([T low, T high, U low, U high][byte of
    // the entry][nibble]): both tables are linear, so an entry is the XOR of
    // its two nibbles' entries. The vector slide looks them up 16 at a time.
    alignas(16) qz_uint8_t nib[4][4][16];
};

struct ssa_anchor_ctx_t;
typedef int (*ssa_update_fn_t)(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
typedef void (*ssa_slide_fn_t)(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);

// Windows a segment's scan hashed past its cut, kept for the next segment
// (ssa_anchor_ctx_next): per block of SSA_CARRY_BLOCK windows, counted from
// the start of the stream, the block's largest hash and the latest window
// holding it.
#define SSA_CARRY_BLOCK 512u
#define SSA_CARRY_BLOCKS (0xFFFFu / SSA_CARRY_BLOCK + 2u)

struct ssa_block_t {
    qz_uint32_t val;
    qz_uint32_t off; // window offset in the segment
};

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
    // Versions 4 and 5: the blocks of this segment's windows, and those
    // carried over from the segment before.
    qz_uint64_t stream_pos; // this segment's start in the stream
    qz_uint32_t skip_to;    // window offset at which the next fill starts
    qz_uint32_t jump_from;  // first window offset the carried blocks cover (0: none)
    qz_uint32_t jump_to;    // last window offset they cover
    qz_uint32_t blk_n;      // closed blocks in blk
    qz_uint32_t blk_carried; // carried blocks, in blk after the closed ones
    qz_uint32_t blk_left;   // windows still to come in the open block
    qz_uint32_t resumed;    // the fill resumes the search after the carried windows
    qz_uint32_t track;      // keep the blocks (set by ssa_anchor_ctx_next)
    ssa_block_t blk_open;   // the open block so far
    ssa_block_t blk[SSA_CARRY_BLOCKS];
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
// Prepares ctx, whose cut is due, for the segment that starts at that cut:
// as ssa_anchor_ctx_init, but for versions 4 and 5 the windows its search
// hashed past the cut are not hashed again (from the second segment of a stream on: a context from
// ssa_anchor_ctx_init keeps no record of its windows). The caller feeds it
// the stream from the cut, as it would a new context; the cuts are the same.
void ssa_anchor_ctx_next(ssa_anchor_ctx_t *ctx);
qz_uint32_t ssa_clamp_seg_size(qz_uint32_t size, ssa_fenv_t *fenv);
// Whether the Rabin slides may use AVX2 (on from the start where the
// processor has it; enable is ignored where it has not). The cuts are the
// same either way: tests and benchmarks compare the two. Returns the setting
// before the call.
int ssa_vector_slide(int enable);

// The update functions and version-9 slides (chosen by ssa_anchor_ctx_init).
int ssa_anchor_ctx_update_common(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
int ssa_anchor_ctx_update9(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t len);
void ssa_window_slide_9(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
void ssa_window_slide_9_unroll(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
void ssa_window_slide_9_unroll_v35(ssa_anchor_ctx_t *ctx, const qz_uint8_t *buf, size_t steps);
