// Codec switch: one small interface in front of the compressors.
//
// A compression type number (chosen by the appliance) selects a constant
// operations table; a compressor pairs that table with one codec state. The
// codecs read their input from page lists and decode into page lists.
#pragma once

#include "runtime/qz_error.h"
#include "runtime/qz_page.h"
#include "runtime/qz_types.h"

// Compression types, a u32 on the wire and in memory.
constexpr qz_uint32_t QZ_LC_INVALID = 0; // never held by a compressor
constexpr qz_uint32_t QZ_LC_LZ = 1;
constexpr qz_uint32_t QZ_LC_NONE = 2;
constexpr qz_uint32_t QZ_LC_GZ = 3;      // deflate at zlib's default level
constexpr qz_uint32_t QZ_LC_SMK = 4;
constexpr qz_uint32_t QZ_LC_GZFAST = 5;  // deflate at level 1
constexpr qz_uint32_t QZ_LC_GZTUNED = 6; // deflate at qzgz_tuned_level
constexpr qz_uint32_t QZ_LC_MAX = 6;

// The encryption argument every caller passes: low byte 1, no encryption.
constexpr qz_uint32_t QZLC_ENC_NONE_ARG = 0xFF01;

// Operations of one compression type. Codec operations report failure with
// negative integers; only the switch turns them into error records.
typedef struct qzlc_funcs {
    void *(*alloc)(void);
    void (*free)(void *state);
    // Starts a pass writing to out (spare when out is null; only lz reads it).
    qz_uint8_t *(*reset)(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity);
    int (*flush)(void *state);
    int (*compressed_len)(void *state);
    int (*space_left)(void *state);
    // Takes n bytes at src (src is not moved): space left, or -1.
    int (*compress_block)(void *state, qz_pointer_t *src, int n);
    // Decodes *len bytes into the pages at dst (dst is not moved): bytes
    // decoded, or negative. The two trailing integers are always 0.
    int (*decompress_block)(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int);
    int (*decompress_pages)(qz_pointer_t *src, qz_uint32_t n, qz_pointer_t *dst);
    void (*unused10)(void);
    void (*unused11)(void);
    void (*unused12)(void);
} qzlc_funcs_t;

typedef struct qzlc_compressor {
    qz_uint32_t lctype;        // 1 to 6
    qz_uint32_t enctype;       // low byte of the creation argument
    void *state;               // the codec's state
    const qzlc_funcs_t *funcs; // shared, read-only
    qz_uint32_t external;      // 1: state handed in by the creator, not freed here
} qzlc_compressor_t;

// Output bookkeeping shared by the lz, none and smk states (their first member).
typedef struct qzlc_outbuf {
    qz_uint32_t capacity;
    qz_uint32_t used;
    qz_uint8_t *output;
} qzlc_outbuf_t;

// Level of QZ_LC_GZTUNED; -1 (zlib's default) unless changed.
extern int qzgz_tuned_level;
// Lets the decoding front end use decompress_pages; on from start.
extern bool qzlc_decompress_pages_enabled;

// The table of a type 1..6, null for any other type. An encryption type of 2
// or more is a broken caller and stops the process.
const qzlc_funcs_t *qzlc_init_funcs(qz_uint32_t lctype, qz_uint32_t enctype);

// Creates a compressor; state null makes one with the table's alloc.
qz_err_t *qzlc_compressor_alloc_impl(qz_uint32_t lctype, qz_uint32_t enc_arg, qzlc_compressor_t **out,
                                     void *state);
void qzlc_compressor_free(qzlc_compressor_t *comp);

// Starts a pass into out (capacity bytes).
inline qz_uint8_t *qzlc_reset(qzlc_compressor_t *comp, qz_uint8_t *out, qz_uint32_t capacity)
{
    return comp->funcs->reset(comp->state, out, nullptr, capacity);
}
// Output bytes of the pass so far (after qzlc_flush: the whole block).
inline int qzlc_compressed_len(qzlc_compressor_t *comp)
{
    return comp->funcs->compressed_len(comp->state);
}

// Compresses n bytes of a flat buffer into the pass: 5002 when they do not fit.
qz_err_t *qzlc_compress_block(qzlc_compressor_t *comp, const qz_uint8_t *buf, int n);
// Ends the pass: 5002 when the codec fails.
qz_err_t *qzlc_flush(qzlc_compressor_t *comp);

// Decodes n compressed bytes (from flat when not null, else from the pages at
// src) into the pages at dst and checks that exactly expected bytes came out:
// 5011 otherwise, 5045 for an unknown type.
qz_err_t *_qzlc_decompress_data_intern(qz_uint32_t lctype, qz_uint32_t enc_arg, const qz_uint8_t *flat,
                                       qz_pointer_t *src, qz_uint32_t n, qz_pointer_t *dst,
                                       qz_uint32_t expected, qz_uint32_t reserved);
