#include "dedup/codec/qz_gzcomp.h"

#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp_pages.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_panic.h"

int qzgz_tuned_level = Z_DEFAULT_COMPRESSION;

namespace {

// Output kept free beyond deflateBound() of a piece: the sync-flush marker
// of the piece and the final block with the trailer of the flush.
constexpr qz_uint32_t FLUSH_RESERVE = 32;

// Bytes that deflateBound() says n input bytes can take, plus the reserve.
qz_uint64_t need_for(z_stream *zs, qz_uint32_t n)
{
    return static_cast<qz_uint64_t>(deflateBound(zs, n)) + FLUSH_RESERVE;
}

} // namespace

void *qzgz_compressor_alloc(int level)
{
    auto *st = static_cast<qzgz_compressor_t *>(qz_malloc_failhard(sizeof(qzgz_compressor_t), QZ_MTYPE_BUF));
    std::memset(st, 0, sizeof(*st));
    st->heap_owned = 1;
    int err = deflateInit2(&st->stream, level, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
    QZ_ASSERT(err == Z_OK);
    st->initialised = 1;
    return st;
}

void *qzgz_compressor_alloc_default(void)
{
    return qzgz_compressor_alloc(Z_DEFAULT_COMPRESSION);
}

void *qzgz_compressor_alloc_fast(void)
{
    return qzgz_compressor_alloc(1);
}

void *qzgz_compressor_alloc_tuned(void)
{
    return qzgz_compressor_alloc(qzgz_tuned_level);
}

void qzgz_compressor_free(void *state)
{
    auto *st = static_cast<qzgz_compressor_t *>(state);
    if (st->initialised) {
        // Z_DATA_ERROR only says a pass was left unfinished.
        int err = deflateEnd(&st->stream);
        if (err != Z_DATA_ERROR)
            QZ_ASSERT(err == Z_OK);
    }
    if (st->heap_owned)
        qz_free(st);
}

qz_uint8_t *qzgz_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *, qz_uint32_t capacity)
{
    auto *st = static_cast<qzgz_compressor_t *>(state);
    int err = deflateReset(&st->stream);
    QZ_ASSERT(err == Z_OK);
    st->stream.next_out = out;
    st->stream.avail_out = capacity;
    return out;
}

int qzgz_compressed_len(void *state)
{
    auto *st = static_cast<qzgz_compressor_t *>(state);
    return qzlc_to_int(st->stream.total_out);
}

// The largest n whose deflateBound() still fits the free output.
int qzgz_space_left(void *state)
{
    z_stream *zs = &static_cast<qzgz_compressor_t *>(state)->stream;
    qz_uint32_t lo = 0, hi = zs->avail_out;
    if (need_for(zs, 0) > zs->avail_out)
        return 0;
    while (lo < hi) {
        qz_uint32_t mid = lo + (hi - lo + 1) / 2;
        if (need_for(zs, mid) <= zs->avail_out)
            lo = mid;
        else
            hi = mid - 1;
    }
    return qzlc_to_int(lo);
}

// Most that one page piece of k bytes adds to the stream when it is deflated
// with its own sync flush: deflate's bound for k bytes less that of none
// (the stream's wrapper), plus the piece's block headers (7, as deflate
// counts them), the flush marker (an empty stored block, 5) and the stream
// header the first piece writes (2).
constexpr qz_uint32_t PIECE_OVERHEAD = 7 + 5 + 2;

static qz_uint64_t piece_bound(z_stream *zs, qz_uint32_t k)
{
    return static_cast<qz_uint64_t>(deflateBound(zs, k)) - deflateBound(zs, 0) + PIECE_OVERHEAD;
}

// Whether a call fits before any byte goes in: each piece, after what the
// pieces before it can have written, must still pass the bound deflate is
// given for it. False too when the list ends first.
static bool call_fits(z_stream *zs, const qz_pointer_t *src, qz_uint32_t n)
{
    qzlc_src_t in(src);
    qz_uint64_t before = 0;
    while (n > 0) {
        const qz_uint8_t *p;
        const qz_uint32_t k = in.piece(&p, n);
        if (k == 0 || before + need_for(zs, k) > zs->avail_out)
            return false;
        before += piece_bound(zs, k);
        n -= k;
    }
    return true;
}

int qzgz_compress_block(void *state, qz_pointer_t *src, int n)
{
    auto *st = static_cast<qzgz_compressor_t *>(state);
    z_stream *zs = &st->stream;
    // Refused before any byte goes in, so a refusal leaves the stream as it
    // was and the caller may flush it or go on with a smaller block.
    if (n < 0 || zs->next_out == nullptr || qzgz_space_left(st) < n ||
        !call_fits(zs, src, static_cast<qz_uint32_t>(n)))
        return -1;
    qzlc_src_t in(src);
    qz_uint32_t left = static_cast<qz_uint32_t>(n);
    while (left > 0) {
        const qz_uint8_t *p = nullptr;
        const qz_uint32_t k = in.piece(&p, left);
        zs->next_in = const_cast<Bytef *>(p);
        zs->avail_in = k;
        int err = deflate(zs, Z_SYNC_FLUSH);
        QZ_ASSERT((err == Z_STREAM_END) || (err == Z_OK) || (err == Z_BUF_ERROR));
        // Within the bound deflate takes every byte and leaves room; should
        // zlib ever write more, the block is refused, never half-flushed.
        if (zs->avail_in != 0 || zs->avail_out == 0)
            return -1;
        left -= k;
    }
    return qzgz_space_left(st);
}

int qzgz_flush(void *state)
{
    auto *c = static_cast<qzgz_compressor_t *>(state);
    QZ_PANIC_IF(c->stream.next_out == NULL); // flushed before any reset
    z_stream *zs = &c->stream;
    zs->avail_in = 0;
    int err = deflate(zs, Z_FINISH);
    if (err != Z_STREAM_END)
        return -1; // no room left for the final block: the caller resets
    return qzgz_compressed_len(state);
}

int qzgz_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int)
{
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, 15) != Z_OK)
        return Z_MEM_ERROR;
    zs.next_in = const_cast<Bytef *>(src);
    zs.avail_in = *len;
    qzlc_dst_t out(dst);
    qz_uint8_t spill; // lets inflate read a trailer once the pages are full
    int result;
    for (;;) {
        qz_uint8_t *at;
        qz_uint32_t room = out.room(&at);
        if (room == 0) {
            at = &spill;
            room = 1;
        }
        zs.next_out = at;
        zs.avail_out = room;
        uInt in_before = zs.avail_in;
        int err = inflate(&zs, Z_FINISH);
        qz_uint32_t wrote = room - zs.avail_out;
        if (at == &spill) {
            if (wrote > 0) {
                result = Z_DATA_ERROR; // more output than the pages hold
                break;
            }
        } else {
            out.advance(wrote);
        }
        if (err == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                result = out.produced > INT_MAX ? Z_DATA_ERROR : static_cast<int>(out.produced);
                break;
            }
            // Another zlib stream follows in the same block.
            if (inflateReset(&zs) != Z_OK) {
                result = Z_STREAM_ERROR;
                break;
            }
            continue;
        }
        if (err == Z_OK || err == Z_BUF_ERROR) {
            // Without the end of the stream, running out of input is a
            // truncated stream, and no progress at all is a stuck one.
            if (zs.avail_in == 0 || (wrote == 0 && zs.avail_in == in_before)) {
                result = Z_DATA_ERROR;
                break;
            }
            continue;
        }
        result = err < 0 ? err : Z_DATA_ERROR; // Z_NEED_DICT included
        break;
    }
    inflateEnd(&zs);
    return result;
}

#define QZGZ_FUNCS(alloc_fn)                                                                          \
    {                                                                                                 \
        alloc_fn, qzgz_compressor_free, qzgz_compressor_reset, qzgz_flush, qzgz_compressed_len,       \
            qzgz_space_left, qzgz_compress_block, qzgz_decompress_block, nullptr, nullptr, nullptr, \
            nullptr                                                                                   \
    }
const qzlc_funcs_t qzgz_funcs_default = QZGZ_FUNCS(qzgz_compressor_alloc_default);
const qzlc_funcs_t qzgz_funcs_fast = QZGZ_FUNCS(qzgz_compressor_alloc_fast);
const qzlc_funcs_t qzgz_funcs_tuned = QZGZ_FUNCS(qzgz_compressor_alloc_tuned);
