// none codec (QZ_LC_NONE): the block is the bytes themselves.
#pragma once

#include "dedup/codec/qz_comp.h"

typedef qzlc_outbuf_t qzno_compressor_t;

void *qzno_compressor_alloc(void);
void qzno_compressor_free(void *state);
qz_uint8_t *qzno_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity);
// Bytes written; also the compressed_len slot.
int qzno_flush(void *state);
int qzno_space_left(void *state);
int qzno_compress_block(void *state, qz_pointer_t *src, int n);
int qzno_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int);

// Copies n bytes from the pages at pp into buf; pp is not moved. 5002 when
// the list ends first.
qz_err_t *qzno_pp2buf(qz_uint8_t *buf, qz_uint32_t n, const qz_pointer_t *pp);
// Copies buf into the pages at pp and moves pp past them. 5002 when the list
// ends first.
qz_err_t *qzno_buf2pp(const qz_uint8_t *buf, qz_uint32_t n, qz_pointer_t *pp);

extern const qzlc_funcs_t qzno_funcs;
