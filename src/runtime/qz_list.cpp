/*
 * Implements two containers: lists whose links live inside the caller's elements, and rings of
 * fixed-size records held in one allocation. The list functions only relink elements and never
 * allocate or free them. A ring stores the index of its oldest record and a count, and the next
 * free slot follows from both modulo the capacity. Bulk transfers share one copy helper that
 * handles the wrap, while the single-record calls hand out pointers into the ring's own storage.
 */
#include "runtime/qz_list.h"

#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_panic.h"

namespace {
// Every read of a header checks that its head, tail and count agree.
inline void check_header(const dl_list_t *list)
{
    if (list->head == nullptr) {
        QZ_ASSERT(list->count == 0);
    } else {
        QZ_ASSERT(list->count != 0);
    }
}

inline void poison(dl_elem_t *e) { e->next = e->prev = DL_POISON; }
}  // namespace

void dl_init(dl_list_t *list)
{
    list->head = list->tail = nullptr;
    list->count = 0;
}

// The old links are overwritten unread, so the element needs no preparation, but it must not still
// be on a list, whose neighbours would keep pointing at it.
void dl_enqueue(dl_list_t *list, dl_elem_t *elem)
{
    elem->next = nullptr;
    if (list->head != nullptr) {
        elem->prev = list->tail;
        list->tail->next = elem;
        list->tail = elem;
    } else {
        elem->prev = nullptr;
        list->head = list->tail = elem;
    }
    list->count++;
}

dl_elem_t *_dl_dequeue(dl_list_t *list)
{
    check_header(list);
    dl_elem_t *e = list->head;
    if (e == nullptr)
        return nullptr;
    list->head = e->next;
    if (list->head != nullptr)
        list->head->prev = nullptr;
    else
        list->tail = nullptr;
    QZ_ASSERT(list->count > 0);
    list->count--;
    poison(e);
    return e;
}

dl_elem_t *_dl_first(dl_list_t *list)
{
    check_header(list);
    return list->head;
}

dl_elem_t *_dl_last(dl_list_t *list)
{
    check_header(list);
    return list->tail;
}

qz_bool_t dl_is_empty(dl_list_t *list)
{
    check_header(list);
    return list->head == nullptr;
}

dl_elem_t *dl_remove_elem(dl_list_t *list, dl_elem_t *elem)
{
    // Both links are read before the element is poisoned; returning the successor lets a caller
    // remove elements while walking the list.
    dl_elem_t *n = elem->next;
    dl_elem_t *p = elem->prev;
    if (n == nullptr) {
        // Membership is checked only at the ends of the list; for an element in the middle it is a
        // precondition.
        QZ_ASSERT(list->tail == elem);
        list->tail = p;
    } else {
        n->prev = p;
    }
    if (p == nullptr) {
        QZ_ASSERT(list->head == elem);
        list->head = n;
    } else {
        p->next = n;
    }
    QZ_ASSERT(list->count > 0);
    list->count--;
    poison(elem);
    return n;
}

// Takes constant time, since only the joint is relinked, and leaves src empty and reusable. The
// two must be different lists, because the final dl_init would otherwise empty the result.
void dl_concat(dl_list_t *src, dl_list_t *dst)
{
    if (src->tail != nullptr) {
        if (dst->tail != nullptr) {
            dst->tail->next = src->head;
            src->head->prev = dst->tail;
            dst->tail = src->tail;
        } else {
            dst->head = src->head;
            dst->tail = src->tail;
        }
    }
    dst->count += src->count;
    dl_init(src);
}

void dl_split(dl_list_t *old, dl_list_t *newl, dl_elem_t *elem)
{
    dl_init(newl);
    qz_uint32_t cnt = 0;
    // Counts the elements before elem, so the cost grows with its position. Splitting A, B, C, D
    // at C gives cnt 2: A, B stay and C, D move. Splitting at the head leaves the old list empty.
    for (dl_elem_t *e = old->head; e != elem; e = e->next) {
        QZ_ASSERT(e != nullptr);  // elem must be on the old list
        cnt++;
    }
    QZ_ASSERT(old->count >= cnt);
    newl->head = elem;
    newl->tail = old->tail;
    newl->count = old->count - cnt;
    // elem->prev is still needed here and below, so it is cleared last.
    old->tail = elem->prev;
    if (elem->prev != nullptr)
        elem->prev->next = nullptr;
    else
        old->head = nullptr;
    old->count = cnt;
    elem->prev = nullptr;
}

qz_ringbuf_t *qz_ringbuf_alloc(qz_uint32_t count, qz_uint32_t size, int mtype)
{
    if (count == 0 || size == 0)
        return nullptr;
    size_t bytes;
    // A product or sum that overflows yields null instead of a block too small for its records.
    if (__builtin_mul_overflow(static_cast<size_t>(count), static_cast<size_t>(size), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(qz_ringbuf_t), &bytes))
        return nullptr;
    auto *rb = static_cast<qz_ringbuf_t *>(qz_malloc(bytes, mtype));
    if (rb == nullptr)
        return nullptr;
    rb->buf = reinterpret_cast<qz_uint8_t *>(rb + 1);
    rb->capacity = count;
    rb->size = size;
    rb->head = 0;
    rb->count = 0;
    return rb;
}

namespace {
// Copies n records between the ring's slots from `slot` on and a flat
// buffer, in at most two pieces.
void ring_copy(const qz_ringbuf_t *rb, qz_uint32_t slot, qz_uint8_t *flat, qz_uint32_t n, bool into_ring)
{
    // Slots left before the end of the storage. With capacity 8, slot 6 and n 5, two records use
    // slots 6 and 7 and the other three use slots 0 to 2. Without a wrap the second piece has
    // length zero.
    qz_uint32_t first = rb->capacity - slot;
    if (first > n)
        first = n;
    size_t a = static_cast<size_t>(first) * rb->size;
    size_t b = static_cast<size_t>(n - first) * rb->size;
    qz_uint8_t *at = rb->buf + static_cast<size_t>(slot) * rb->size;
    if (into_ring) {
        std::memcpy(at, flat, a);
        std::memcpy(rb->buf, flat + a, b);
    } else {
        std::memcpy(flat, at, a);
        std::memcpy(flat + a, rb->buf, b);
    }
}
}  // namespace

int qz_ringbuf_enq(qz_ringbuf_t *rb, const void *src, qz_uint32_t n)
{
    // The count never exceeds the capacity, so this subtraction cannot wrap, whereas count + n
    // could.
    if (n > rb->capacity - rb->count)
        return 0;
    if (n == 0)
        return 1;
    // The sum is widened because head plus count may pass 32 bits in a very large ring. With
    // capacity 8, head 6 and count 3, the slot is 9 % 8 = 1.
    qz_uint32_t slot = static_cast<qz_uint32_t>((static_cast<qz_uint64_t>(rb->head) + rb->count) % rb->capacity);
    ring_copy(rb, slot, static_cast<qz_uint8_t *>(const_cast<void *>(src)), n, true);
    rb->count += n;
    return 1;
}

void *qz_ringbuf_enq_slot(qz_ringbuf_t *rb)
{
    if (rb->count >= rb->capacity)
        return nullptr;
    qz_uint32_t slot = static_cast<qz_uint32_t>((static_cast<qz_uint64_t>(rb->head) + rb->count) % rb->capacity);
    // The record counts as held before the caller has filled it, so it must be written before
    // anything reads the ring.
    rb->count++;
    return rb->buf + static_cast<size_t>(slot) * rb->size;
}

void *qz_ringbuf_deq(qz_ringbuf_t *rb)
{
    if (rb->count == 0)
        return nullptr;
    // The pointer stays usable only until an enqueue reuses the slot; after a dequeue from a full
    // ring, that is the very next one.
    void *p = rb->buf + static_cast<size_t>(rb->head) * rb->size;
    rb->head = (rb->head + 1) % rb->capacity;
    rb->count--;
    return p;
}

int qz_ringbuf_peek(const qz_ringbuf_t *rb, void *dst, qz_uint32_t offset, qz_uint32_t n)
{
    // Summed in 64 bits, so a huge offset cannot wrap round and pass the test.
    if (static_cast<qz_uint64_t>(offset) + n > rb->count)
        return 0;
    if (n == 0)
        return 1;
    qz_uint32_t slot = static_cast<qz_uint32_t>((static_cast<qz_uint64_t>(rb->head) + offset) % rb->capacity);
    ring_copy(rb, slot, static_cast<qz_uint8_t *>(dst), n, false);
    return 1;
}
