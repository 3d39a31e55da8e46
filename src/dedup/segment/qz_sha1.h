#pragma once
// Four-lane SHA-1: four slots hash four independent messages, one 64-byte
// block of each per pass of 128-bit SSE2 instructions. Each slot pulls its
// message run by run through a data callback, so segments are hashed where
// the pages hold them. Every slot also XORs the little-endian 8-byte words
// of its padded message into a 64-bit accumulator (the segment checksum's
// by-product).

#include "runtime/qz_types.h"

#define QZ_SHA1_SLOTS 4
#define QZ_SHA1_DIGEST_LEN 20

// Returns the length of the message's next run and stores its start in *ptr;
// 0 ends the message (and every later call returns 0 again).
typedef qz_uint32_t (*qz_sha1_data_fn_t)(void *arg, const qz_uint8_t **ptr);

struct qz_sha1_slot_t {
    qz_sha1_data_fn_t fn;
    void *arg;
    const qz_uint8_t *cur; // current run
    qz_uint32_t avail;     // bytes available in the current run
    const qz_uint8_t *pend; // pending run
    qz_uint32_t pend_len;
};

#define QZ_SHA1_STATE_ACTIVE 1u
#define QZ_SHA1_STATE_FINAL 3u

struct alignas(16) qz_sha1_ctx_t {
    qz_uint8_t block[QZ_SHA1_SLOTS][128]; // a block spanning two runs; the padding
    qz_uint32_t h[5][QZ_SHA1_SLOTS];      // interleaved: Hi of slots 0-3 form a vector
    qz_uint64_t xor_acc[QZ_SHA1_SLOTS];
    qz_uint64_t count[QZ_SHA1_SLOTS]; // message bytes, without padding
    qz_sha1_slot_t src[QZ_SHA1_SLOTS];
    qz_uint32_t state[QZ_SHA1_SLOTS];
    qz_uint32_t want_xor[QZ_SHA1_SLOTS];
    void *output[QZ_SHA1_SLOTS]; // non-null exactly while the slot is occupied
};

// Where the processor has SHA instructions the lanes' blocks run on them
// (the default), else on the SSE2 lanes; same digests and accumulators.
// Returns the previous choice; tests and benchmarks switch it.
int qz_sha1_use_shani(int enable);

void qz_sha1_init(qz_sha1_ctx_t *ctx);
bool qz_sha1_slot_is_free(const qz_sha1_ctx_t *ctx, unsigned slot);
void qz_sha1_init_slot(qz_sha1_ctx_t *ctx, unsigned slot, void *output, qz_sha1_data_fn_t fn, void *arg,
                       qz_uint32_t seed, qz_uint32_t want_xor);
// Occupies a free slot; a busy slot stops the process. `output` receives the
// 20-byte digest and, with want_xor, a sixth 32-bit word (host order): the
// accumulator's halves XORed.
void qz_sha1_occupy_slot(qz_sha1_ctx_t *ctx, unsigned slot, void *output, qz_sha1_data_fn_t fn, void *arg,
                         qz_uint32_t seed, qz_uint32_t want_xor);
// Runs the occupied slots of `mask` until at least one has hashed its whole
// message; writes and frees those and returns their mask (0 for a mask with
// no occupied slot).
qz_uint32_t qz_sha1_compute(qz_sha1_ctx_t *ctx, qz_uint32_t mask);

// Internal steps, exposed for the tests.
qz_uint32_t qz_sha1_refill(qz_sha1_ctx_t *ctx, qz_uint32_t mask, qz_uint32_t *finished);
qz_uint32_t qz_sha1_update_x4(qz_sha1_ctx_t *ctx, qz_uint32_t mask);
void qz_sha1_finish_slot(qz_sha1_ctx_t *ctx, unsigned slot);
