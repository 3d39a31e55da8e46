/*
 * Collects page data in a staging buffer and compresses it block by block into the caller's output
 * buffer. Until a block is compressed its bytes count as `pending`, so the free space reported is
 * an estimate that reserves room for them. Callers reset first, add data, and flush at the end, or
 * the last staged bytes never reach the output.
 */
#include "dedup/codec/qz_smkcomp.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp_pages.h"
#include "runtime/qz_alloc.h"

namespace {

// Does not check capacity: qzsmk_space_left has to have reserved the room. With nothing pending it
// adds 0 bytes.
void stage_compress(qzsmk_compressor_t *st)
{
    st->out.used += qzsmk_compress_buf(st->out.output + st->out.used, st->staging, st->pending);
    st->pending = 0;
}

} // namespace

void *qzsmk_compressor_alloc(void)
{
    return qzlc_state_zalloc(sizeof(qzsmk_compressor_t));
}

void qzsmk_compressor_free(void *state)
{
    qz_free(state);
}

qz_uint8_t *qzsmk_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *, qz_uint32_t capacity)
{
    auto *st = static_cast<qzsmk_compressor_t *>(state);
    st->pending = 0;
    return qzlc_outbuf_reset(&st->out, out, capacity);
}

int qzsmk_compressed_len(void *state)
{
    // Valid because `out` is the first member of the state; it must stay there.
    return qzlc_to_int(static_cast<const qzlc_outbuf_t *>(state)->used);
}

int qzsmk_space_left(void *state)
{
    auto *st = static_cast<const qzsmk_compressor_t *>(state);
    qz_int64_t free_bytes = static_cast<qz_int64_t>(st->out.capacity) - st->out.used;
    // With 16 bytes free and none pending, s is 14 and worst is 12, so 12 is returned; from 32
    // free bytes on, s is the limit.
    qz_int64_t s = (free_bytes / 8) * 7 - st->pending;
    // Every staged block may cost 4 bytes more than its length: in very small
    // buffers seven eighths is not a safe estimate.
    qz_int64_t worst = free_bytes - 4 * (free_bytes / QZSMK_STAGING + 1) - st->pending;
    return qzlc_to_int(std::min(s, worst));
}

int qzsmk_flush(void *state)
{
    auto *st = static_cast<qzsmk_compressor_t *>(state);
    qz_uint32_t before = st->out.used;
    stage_compress(st);
    // The bytes added by this flush, not the total.
    return static_cast<int>(st->out.used - before);
}

int qzsmk_compress_block(void *state, qz_pointer_t *src, int n)
{
    auto *st = static_cast<qzsmk_compressor_t *>(state);
    if (qzsmk_space_left(st) < n) {
        // Real output may be smaller than the reserve for pending bytes, so compress them and
        // measure again before refusing.
        stage_compress(st);
        if (qzsmk_space_left(st) < n)
            return -1;
    }
    if (n < 1)
        return qzsmk_space_left(st);
    auto full = [&] {
        if (st->pending == QZSMK_STAGING)
            stage_compress(st);
    };
    if (!qzlc_stage(src, static_cast<qz_uint32_t>(n), st->staging, QZSMK_STAGING, st->pending, full)) {
        stage_compress(st);
        return -1;
    }
    return qzsmk_space_left(st);
}

const qzlc_funcs_t qzsmk_funcs = {
    qzsmk_compressor_alloc, qzsmk_compressor_free, qzsmk_compressor_reset, qzsmk_flush,
    qzsmk_compressed_len,   qzsmk_space_left,      qzsmk_compress_block,   qzsmk_decompress_block,
    nullptr,                nullptr,               nullptr,                nullptr,
};
