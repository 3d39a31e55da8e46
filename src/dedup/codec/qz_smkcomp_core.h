// Core of the smk codec: the block coder and decoder on flat input.
//
// A block is a sequence of tokens without header or length; the top three
// bits of a token's first byte t select its form:
//   0x04-0x1F  literal run of t bytes (they follow)
//   0x01       literal run, count in the next byte (1 to 255)
//   0x02       literal run, count in the next two bytes, most significant first
//   0x03       literal run, count in the next three bytes, most significant first
//   0x00       invalid
//   001LLLLL OOOOOOTT                    match, length < 32, distance < 64
//   1LLLOOOO OOOOOOTT                    match, length < 8, distance < 1024
//   010LLLLL LOOOOOOO OOOOOOTT           match, length < 64, distance < 8192
//   011LLLLL LLLLLLLO OOOOOOOO OOOOOOTT  match, length < 4096, distance < 32768
// T counts literal bytes (0 to 3) that follow a match token directly. A
// match copies L bytes from D bytes back, one at a time in increasing order.
#pragma once

#include "runtime/qz_page.h"
#include "runtime/qz_types.h"

// Longest chunk compressed as one unit (a 24-bit literal count).
constexpr qz_uint32_t QZSMK_MAX_CHUNK = 16777215;

// Compresses n bytes into dst as one or more blocks; returns the bytes
// written. A chunk of m bytes never takes more than m + 4 bytes.
qz_uint32_t qzsmk_compress_buf(qz_uint8_t *dst, const qz_uint8_t *src, qz_uint32_t n);

// The decoder's input window.
typedef struct qzsmk_decompressor {
    const qz_uint8_t *src;
    qz_uint32_t len;
    qz_uint32_t pos;
} qzsmk_decompressor_t;

void qzsmk_decompressor_init(qzsmk_decompressor_t *d, const qz_uint8_t *src, qz_uint32_t len);

// Decodes *len bytes into the pages at dst (not moved): bytes decoded, or -1
// for corrupt input or a destination that ends first.
int qzsmk_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int);
