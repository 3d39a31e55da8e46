// lz codec (QZ_LC_LZ): a fast single-pass LZ77 coder with a byte-oriented
// block format of the system's own.
//
// A block is a sequence of tokens without header or length; the first byte t
// of a token decides its form:
//   0x01-0x3F  literal run: the next t bytes are output as they are
//   0x40-0x7F  match: distance ((t & 0x3F) << 8) | b1, length b2 + 3
//   0x80-0xFF  short match: length ((t >> 4) & 7) + 3,
//              distance ((t & 0x0F) << 8) | b1
//   0x00       invalid
// A match copies bytes from distance bytes back in the decoded output, one
// at a time in increasing order. The output of a pass is the concatenation
// of its blocks and decodes as one stream.
#pragma once

#include "dedup/codec/qz_comp.h"

constexpr qz_uint32_t QZLZ_HASH_SIZE = 2048;
constexpr qz_uint32_t QZLZ_STAGING = 131072;
// A block is compressed as soon as more than this is staged after a chunk.
constexpr qz_uint32_t QZLZ_STAGE_TRIGGER = 98304;

typedef struct qzlz_compressor {
    qzlc_outbuf_t out;
    // Positions in the staging buffer by hash of three bytes; kept from block
    // to block (a stale entry is used only after the bytes compare equal).
    qz_uint32_t hash[QZLZ_HASH_SIZE];
    qz_uint32_t pending;
    qz_uint8_t staging[QZLZ_STAGING];
} qzlz_compressor_t;

void *qzlz_compressor_alloc(void);
void qzlz_compressor_free(void *state);
qz_uint8_t *qzlz_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity);
int qzlz_flush(void *state);
int qzlz_space_left(void *state);
int qzlz_compress_block(void *state, qz_pointer_t *src, int n);
int qzlz_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int);
int qzlz_decompress_pages(qz_pointer_t *src, qz_uint32_t n, qz_pointer_t *dst);

// Compresses n bytes of block b into the output after what is there; returns
// the new total of output bytes.
qz_uint32_t qzlz_compress_buf(qzlz_compressor_t *st, const qz_uint8_t *b, qz_uint32_t n);

extern const qzlc_funcs_t qzlz_funcs;
