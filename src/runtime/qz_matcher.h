#pragma once
// Streaming search for a pattern of at most 16 bytes across successive pieces
// of a stream. A partial match is kept between pieces so that a pattern split
// between two pieces is found; the position counts the bytes consumed so the
// caller learns where the pattern ended.

#include <cstddef>

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

#define QZ_MATCHER_MAX_PATTERN_SIZE 16

struct qz_matcher_t;
typedef int (*qz_matcher_fn_t)(const void *buf, size_t len, qz_matcher_t *m);

struct qz_matcher_t {
    // Vector k: the four pattern bytes from offset k, repeated four times
    // (patterns of 7 bytes and more).
    alignas(16) qz_uint8_t vec[4][16];
    qz_matcher_fn_t search;
    qz_uint8_t pattern[QZ_MATCHER_MAX_PATTERN_SIZE];
    qz_uint32_t size;
    qz_uint32_t position; // bytes consumed since the last reset or find
    qz_uint32_t partial;  // leading pattern bytes matched so far
    // Prefix function of the pattern: on a mismatch after k matched bytes
    // the match falls back to fail[k - 1] bytes, not to 0 or 1.
    qz_uint8_t fail[QZ_MATCHER_MAX_PATTERN_SIZE];
    qz_uint32_t found; // the last call found the pattern: count afresh
};

// Prepares the matcher. A pattern above QZ_MATCHER_MAX_PATTERN_SIZE stops the
// process (a programming error); use qz_matcher_init_checked for patterns
// that come from outside.
void qz_matcher_init(qz_matcher_t *m, qz_uint32_t pattern_size, const void *pattern);
// As qz_matcher_init, for patterns that come from a stream or the appliance:
// an over-long pattern is error 5008 (the matcher then never matches).
qz_err_t *qz_matcher_init_checked(qz_matcher_t *m, qz_uint32_t pattern_size, const void *pattern);
void qz_matcher_reset(qz_matcher_t *m);
// Feeds one piece; 1 when the pattern completes within it, else 0. After a
// find, m->position is the number of bytes consumed up to and including the
// pattern's last byte; the next call starts counting from the byte after it.
int qz_matcher_match(const void *buf, size_t len, qz_matcher_t *m);
int qz_matcher_match_bytes(const void *buf, size_t len, qz_matcher_t *m);
int qz_matcher_match_blocks(const void *buf, size_t len, qz_matcher_t *m);
