// smk codec (QZ_LC_SMK): input is staged in blocks of 128 KiB and each block
// is compressed on its own (block format: qz_smkcomp_core.h).
#pragma once

#include "dedup/codec/qz_comp.h"
#include "dedup/codec/qz_smkcomp_core.h"

constexpr qz_uint32_t QZSMK_STAGING = 131072;

typedef struct qzsmk_compressor {
    qzlc_outbuf_t out;
    qz_uint32_t pending;
    qz_uint8_t staging[QZSMK_STAGING];
} qzsmk_compressor_t;

void *qzsmk_compressor_alloc(void);
void qzsmk_compressor_free(void *state);
qz_uint8_t *qzsmk_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity);
int qzsmk_flush(void *state);
// Output bytes written; also serves the lz codec (same leading record).
int qzsmk_compressed_len(void *state);
int qzsmk_space_left(void *state);
int qzsmk_compress_block(void *state, qz_pointer_t *src, int n);

extern const qzlc_funcs_t qzsmk_funcs;
