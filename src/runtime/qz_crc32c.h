#pragma once
// CRC-32C (Castagnoli, reflected 0x82F63B78) and the rotating XOR checksum.
// Both keep a small running context so that a stream may be fed in pieces of
// any size. The CRC register is plain: no initial or final inversion is
// applied here; callers pick the start value and any final inversion.

#include <cstddef>

#include "runtime/qz_types.h"

struct qz_crc32c_ctx_t {
    qz_uint64_t length; // bytes fed so far
    qz_uint32_t crc;    // the register
};

// Rotating XOR checksum context: the stream's little-endian 32-bit words,
// aligned to the start of the stream, XORed together.
struct qz_xor32_ctx_t {
    qz_uint32_t length; // bytes fed so far, modulo 2^32
    qz_uint32_t xor_sum;
};

// The 64-bit engine under the XOR checksum: byte p of the stream lands in
// byte p mod 8 of the accumulator.
struct qz_xor64_ctx_t {
    qz_uint64_t length;
    qz_uint64_t acc;
};

void qz_crc32c_update(qz_crc32c_ctx_t *ctx, const void *buf, size_t len);
void qz_crc32c_update_bytes(qz_crc32c_ctx_t *ctx, const void *buf, size_t len);
void qz_crc32c_extend_zeros(qz_crc32c_ctx_t *ctx, qz_uint64_t count);
void qz_crc32c_combine(qz_crc32c_ctx_t *ctx, qz_uint32_t piece_crc, qz_uint64_t piece_len);
qz_uint32_t qz_crc32c_gf2_multiply(qz_uint32_t a, qz_uint32_t b);

// Selects the processor's crc32 instruction for long inputs (the default
// where the processor has it) or the table blocks; returns the previous
// choice. Both give the same register; tests and benchmarks switch it.
int qz_crc32c_use_hw(int enable);

// One-shot helper: the register after feeding buf from `crc`.
qz_uint32_t qz_crc32c_buf(qz_uint32_t crc, const void *buf, size_t len);

void qz_xor32_buf(qz_xor32_ctx_t *ctx, const void *buf, size_t len);
void qz_xor64_buf(qz_xor64_ctx_t *ctx, const void *buf, size_t len);
void qz_xor64_merge(qz_xor64_ctx_t *ctx, qz_uint64_t value, size_t count);
