// A byte ring of variable-length records, the in-memory store of the trace
// ring: records are appended at the write position and drained oldest
// first; a record that does not fit drops the oldest ones until it does.
// No lock of its own: the owner serialises every operation on a ring.
#pragma once

#include <cstddef>

#include "runtime/qz_types.h"

#define DRNG_MAGIC 0x474E5244u
#define DR_MAGIC 0x4452u
// Longest payload: 4 + length must fit a u16.
#define QZ_DRING_MAX_PAYLOAD 65531u

// Header, followed in the same block by the data area.
typedef struct qz_dring {
    qz_uint32_t magic;
    qz_uint8_t *start;
    qz_uint8_t *wr;
    qz_uint8_t *rd;
    qz_uint32_t size;
    qz_uint32_t free;
    qz_uint32_t count;
} qz_dring_t;

// One block for the header and size bytes of data; null when out of memory.
qz_dring_t *qz_dring_alloc(qz_uint32_t size);
void _qz_dring_init(qz_dring_t *rb, qz_uint8_t *data, qz_uint32_t size);
// Frees a ring made by qz_dring_alloc; anything without the magic is left.
void qz_dring_free(qz_dring_t *rb);
void qz_dring_reset(qz_dring_t *rb);
// 0 when stored; -1 for a length of 0, above QZ_DRING_MAX_PAYLOAD or with
// its 4-byte header larger than the data area.
qz_int16_t qz_dring_enq(qz_dring_t *rb, const void *payload, qz_uint16_t len);
// Removes up to n whole records, oldest first, their payloads back to back
// at the start of buf (cleared over buf_size first); the number removed (0
// when the oldest does not fit), -1 when the ring holds none (buf untouched).
qz_int16_t qz_dring_n_deq(qz_dring_t *rb, void *buf, qz_uint32_t buf_size, qz_uint32_t n);
qz_int16_t qz_dring_deq(qz_dring_t *rb, void *buf, qz_uint32_t buf_size);
// Drops the oldest records until needed bytes are free.
void qz_dring_cleanup_space(qz_dring_t *rb, qz_uint16_t needed);
qz_uint32_t qz_dring_rec_count(qz_dring_t *rb);
qz_uint32_t qz_dring_free_space(qz_dring_t *rb);
