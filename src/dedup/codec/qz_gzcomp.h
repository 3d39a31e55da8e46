// gz codecs (QZ_LC_GZ, QZ_LC_GZFAST, QZ_LC_GZTUNED): one zlib stream per
// pass, a sync flush after every input piece, the final block and the
// Adler-32 trailer at the flush. The decoder reads one or more zlib streams
// written one after another.
#pragma once

#include <zlib.h>

#include "dedup/codec/qz_comp.h"

typedef struct qzgz_compressor {
    qz_uint32_t initialised; // 1 once deflate was set up
    qz_uint32_t heap_owned;  // 1: freed with the compressor
    z_stream stream;
} qzgz_compressor_t;

void *qzgz_compressor_alloc(int level);
void *qzgz_compressor_alloc_default(void);
void *qzgz_compressor_alloc_fast(void);
void *qzgz_compressor_alloc_tuned(void);
void qzgz_compressor_free(void *state);
qz_uint8_t *qzgz_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity);
int qzgz_flush(void *state);
int qzgz_compressed_len(void *state);
int qzgz_space_left(void *state);
int qzgz_compress_block(void *state, qz_pointer_t *src, int n);
int qzgz_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int);

extern const qzlc_funcs_t qzgz_funcs_default;
extern const qzlc_funcs_t qzgz_funcs_fast;
extern const qzlc_funcs_t qzgz_funcs_tuned;
