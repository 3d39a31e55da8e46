/*
 * Stores records back to back in a circular data area, each behind a 4-byte header of a marker and
 * a payload length. Enqueueing evicts if it must, reserves space, then writes header and payload
 * at wr; draining reads both at rd and gives the space back. Between calls free equals size minus
 * the sum of 4 + length over the stored records.
 */
#include "runtime/qz_dringbuf.h"

#include <cstdlib>
#include <cstring>

#include "runtime/qz_panic.h"

namespace {

#define QZ_DRING_CHECK(rb) QZ_ASSERT_AS((rb)->magic == DRNG_MAGIC, "rb->magic == DRNG_MAGIC")

// The caller must have reserved n bytes; nothing here checks for overrun. With 16 bytes of data,
// wr at offset 14 and n = 4, two bytes go to the end, two to the start, and wr becomes offset 2.
// An exact fit leaves wr at the end, and the next write wraps with first = 0.
inline void dring_write(qz_dring_t *rb, const void *src, qz_uint32_t n)
{
    qz_uint8_t *end = rb->start + rb->size;
    auto *s = static_cast<const qz_uint8_t *>(src);
    qz_uint32_t first = static_cast<qz_uint32_t>(end - rb->wr);
    if (n > first) {
        std::memcpy(rb->wr, s, first);
        std::memcpy(rb->start, s + first, n - first);
        rb->wr = rb->start + (n - first);
    } else {
        std::memcpy(rb->wr, s, n);
        rb->wr += n;
    }
}

// Copies n bytes out at the read position (dst null: skips them).
inline void dring_read(qz_dring_t *rb, void *dst, qz_uint32_t n)
{
    qz_uint8_t *end = rb->start + rb->size;
    auto *d = static_cast<qz_uint8_t *>(dst);
    qz_uint32_t first = static_cast<qz_uint32_t>(end - rb->rd);
    if (n > first) {
        if (d != nullptr) {
            std::memcpy(d, rb->rd, first);
            std::memcpy(d + first, rb->start, n - first);
        }
        rb->rd = rb->start + (n - first);
    } else {
        if (d != nullptr)
            std::memcpy(d, rb->rd, n);
        rb->rd += n;
    }
    if (rb->rd == end)
        rb->rd = rb->start;
}

// The oldest record's length, its header consumed.
inline qz_uint16_t dring_read_header(qz_dring_t *rb)
{
    qz_uint16_t hdr[2];
    // Strictly more than 4, since this path does not wrap: with exactly 4 bytes left rd would stop
    // at the end, so dring_read handles that case and moves it to the start.
    if (rb->start + rb->size - rb->rd > 4) {  // whole: one fixed-size load
        std::memcpy(hdr, rb->rd, sizeof(hdr));
        rb->rd += sizeof(hdr);
    } else {
        dring_read(rb, hdr, sizeof(hdr));
    }
    QZ_ASSERT_AS(hdr[0] == DR_MAGIC, "magic_log.len_rec == DR_MAGIC");
    return hdr[1];
}

}  // namespace

void _qz_dring_init(qz_dring_t *rb, qz_uint8_t *data, qz_uint32_t size)
{
    rb->magic = DRNG_MAGIC;
    rb->start = rb->wr = rb->rd = data;
    rb->size = size;
    rb->free = size;
    rb->count = 0;
}

qz_dring_t *qz_dring_alloc(qz_uint32_t size)
{
    auto *rb = static_cast<qz_dring_t *>(std::malloc(sizeof(qz_dring_t) + size));
    if (rb == nullptr)
        return nullptr;
    _qz_dring_init(rb, reinterpret_cast<qz_uint8_t *>(rb + 1), size);
    return rb;
}

void qz_dring_free(qz_dring_t *rb)
{
    if (rb == nullptr || rb->magic != DRNG_MAGIC)
        return;
    rb->magic = 0;
    std::free(rb);
}

void qz_dring_reset(qz_dring_t *rb)
{
    rb->wr = rb->rd = rb->start;
    rb->free = rb->size;
    rb->count = 0;
}

void qz_dring_cleanup_space(qz_dring_t *rb, qz_uint16_t needed)
{
    QZ_DRING_CHECK(rb);
    // needed includes the header. The count test ends the loop on an empty ring even when needed
    // exceeds size.
    while (needed > rb->free && rb->count > 0) {
        qz_uint16_t len = dring_read_header(rb);
        dring_read(rb, nullptr, len);
        rb->free += 4u + len;
        rb->count--;
    }
}

qz_int16_t qz_dring_enq(qz_dring_t *rb, const void *payload, qz_uint16_t len)
{
    QZ_DRING_CHECK(rb);
    if (len == 0 || len > QZ_DRING_MAX_PAYLOAD || 4u + len > rb->size)
        return -1;
    // The longest payload gives 4 + 65531 = 65535, the top of 16 bits. The size check above also
    // means that emptying the ring frees enough, so free cannot wrap below zero.
    qz_uint16_t total = static_cast<qz_uint16_t>(4u + len);
    if (total > rb->free)
        qz_dring_cleanup_space(rb, total);
    rb->free -= total;
    const qz_uint16_t hdr[2] = {static_cast<qz_uint16_t>(DR_MAGIC), len};
    if (rb->start + rb->size - rb->wr >= 4) {  // whole: one fixed-size store
        std::memcpy(rb->wr, hdr, sizeof(hdr));
        rb->wr += sizeof(hdr);
    } else {
        dring_write(rb, hdr, sizeof(hdr));
    }
    dring_write(rb, payload, len);
    rb->count++;
    return 0;
}

qz_int16_t qz_dring_n_deq(qz_dring_t *rb, void *buf, qz_uint32_t buf_size, qz_uint32_t n)
{
    QZ_DRING_CHECK(rb);
    if (rb->count == 0)
        return -1;
    if (n > rb->count)
        n = rb->count;
    if (n > 0x7FFFu)  // the count returned is 16 bits
        n = 0x7FFFu;
    std::memset(buf, 0, buf_size);
    auto *out = static_cast<qz_uint8_t *>(buf);
    qz_uint32_t room = buf_size;
    qz_int16_t done = 0;
    for (qz_uint32_t i = 0; i < n; i++) {
        // Reading the header moves rd, so a record too long for the remaining room is put back by
        // restoring it; free and count change only once a payload is out.
        qz_uint8_t *mark = rb->rd;
        qz_uint16_t len = dring_read_header(rb);
        if (len > room) {
            rb->rd = mark;
            break;
        }
        dring_read(rb, out, len);
        out += len;
        room -= len;
        rb->free += 4u + len;
        rb->count--;
        done++;
    }
    if (rb->count == 0)
        qz_dring_reset(rb);
    return done;
}

qz_int16_t qz_dring_deq(qz_dring_t *rb, void *buf, qz_uint32_t buf_size) { return qz_dring_n_deq(rb, buf, buf_size, 1); }

qz_uint32_t qz_dring_rec_count(qz_dring_t *rb)
{
    QZ_DRING_CHECK(rb);
    return rb->count;
}

qz_uint32_t qz_dring_free_space(qz_dring_t *rb) { return rb->free; }
