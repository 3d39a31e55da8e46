/*
 * Stores block data uncompressed behind the same function table that the smk codec fills. A reset
 * binds the output buffer, each compress call then appends page bytes at `used`, and flush just
 * reports the total because nothing is held back. Decompression copies the block straight back
 * into pages and needs no compressor state.
 */
#include "dedup/codec/qz_nocomp.h"

#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp_pages.h"
#include "runtime/qz_alloc.h"

void *qzno_compressor_alloc(void)
{
    void *st = qz_malloc_failhard(sizeof(qzno_compressor_t), QZ_MTYPE_BUF);
    std::memset(st, 0, sizeof(qzno_compressor_t));
    return st;
}

void qzno_compressor_free(void *state)
{
    qz_free(state);
}

qz_uint8_t *qzno_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *, qz_uint32_t capacity)
{
    return qzlc_outbuf_reset(static_cast<qzno_compressor_t *>(state), out, capacity);
}

int qzno_flush(void *state)
{
    return qzlc_to_int(static_cast<qzno_compressor_t *>(state)->used);
}

int qzno_space_left(void *state)
{
    auto *st = static_cast<qzno_compressor_t *>(state);
    return qzlc_to_int(st->capacity - st->used);
}

// With capacity 100 and used 90, n = 10 fits and n = 11 gives -1. A failed copy leaves `used`
// alone, so the next call writes over the same place.
int qzno_compress_block(void *state, qz_pointer_t *src, int n)
{
    auto *st = static_cast<qzno_compressor_t *>(state);
    if (n < 0 || static_cast<qz_int64_t>(st->capacity) - st->used < n)
        return -1;
    if (qzno_pp2buf(st->output + st->used, static_cast<qz_uint32_t>(n), src))
        return -1;
    st->used += static_cast<qz_uint32_t>(n);
    return qzno_space_left(st);
}

int qzno_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int)
{
    // qzno_buf2pp moves the pointer it is given, so a copy keeps the caller's dst in place.
    qz_pointer_t at = *dst;
    if (*len > INT_MAX || qzno_buf2pp(src, *len, &at))
        return -1;
    return static_cast<int>(*len);
}

qz_err_t *qzno_pp2buf(qz_uint8_t *buf, qz_uint32_t n, const qz_pointer_t *pp)
{
    qzlc_src_t in(pp);
    if (in.read(buf, n) != n)
        return qz_err(QZ_ERR_OVERFLOW);
    return nullptr;
}

qz_err_t *qzno_buf2pp(const qz_uint8_t *buf, qz_uint32_t n, qz_pointer_t *pp)
{
    qzlc_dst_t out(pp);
    if (!out.put(buf, n))
        return qz_err(QZ_ERR_OVERFLOW);
    // Reached after a complete copy: a failed call leaves pp where it was.
    pp->page = out.page;
    pp->offset = out.off;
    return nullptr;
}

const qzlc_funcs_t qzno_funcs = {
    qzno_compressor_alloc, qzno_compressor_free, qzno_compressor_reset, qzno_flush,
    qzno_flush,            qzno_space_left,      qzno_compress_block,   qzno_decompress_block,
    nullptr,               nullptr,              nullptr,               nullptr,
};
