// Cuts a stream with an anchoring environment the way the segmentation feeds
// it: from each segment's start, in pieces of `piece` bytes aligned to the
// stream (0: the whole rest at once). Returns the segment lengths; the tail
// that reaches no cut is left out.
#pragma once

#include <algorithm>
#include <vector>

#include "dedup/segment/seg_anchor.h"

// Feeds ctx the stream from `start`, in pieces of `piece` bytes aligned to
// the stream, until a cut: true with ctx->target the segment's length.
inline bool seg_anchor_feed_segment(ssa_anchor_ctx_t *ctx, const std::vector<qz_uint8_t> &d, size_t start,
                                    size_t piece)
{
    for (size_t pos = start; pos < d.size();) {
        size_t len = piece ? std::min(piece - pos % piece, d.size() - pos) : d.size() - pos;
        if (ssa_anchor_ctx_update(d.data() + pos, len, ctx) != 0)
            return true;
        pos += len;
    }
    return false;
}

inline std::vector<size_t> seg_anchor_cut_stream(ssa_fenv_t *fenv, const std::vector<qz_uint8_t> &d, size_t piece)
{
    std::vector<size_t> segs;
    for (size_t start = 0;;) {
        ssa_anchor_ctx_t ctx;
        ssa_anchor_ctx_init(&ctx, fenv);
        if (!seg_anchor_feed_segment(&ctx, d, start, piece))
            return segs;
        segs.push_back(ctx.target);
        start += ctx.target;
    }
}
