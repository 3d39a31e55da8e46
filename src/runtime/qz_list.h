// Counted intrusive doubly linked lists and rings of fixed-size records.
// Neither locks anything: the owner of the record holding one guards it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/qz_types.h"

// Links of an element that is on no list.
#define DL_POISON (reinterpret_cast<dl_elem_t *>(static_cast<std::uintptr_t>(0xdeadbeefu)))

struct dl_elem_t {
    dl_elem_t *next;
    dl_elem_t *prev;
};

struct dl_list_t {
    dl_elem_t *head;
    dl_elem_t *tail;
    qz_uint32_t count;
};

void dl_init(dl_list_t *list);
void dl_enqueue(dl_list_t *list, dl_elem_t *elem);
dl_elem_t *_dl_dequeue(dl_list_t *list);
dl_elem_t *_dl_first(dl_list_t *list);
dl_elem_t *_dl_last(dl_list_t *list);
qz_bool_t dl_is_empty(dl_list_t *list);
// Returns the element that followed elem (null for the tail).
dl_elem_t *dl_remove_elem(dl_list_t *list, dl_elem_t *elem);
void dl_concat(dl_list_t *src, dl_list_t *dst);
// newl receives elem and everything after it.
void dl_split(dl_list_t *old, dl_list_t *newl, dl_elem_t *elem);

// The record that embeds the links at member `field`.
#define DL_ENTRY(elem, type, field) \
    (reinterpret_cast<type *>(reinterpret_cast<char *>(elem) - offsetof(type, field)))

// A ring of `capacity` records of `size` bytes, stored right after the header
// in the same block.  Released by qz_free of the ring.
struct qz_ringbuf_t {
    qz_uint8_t *buf;
    qz_uint32_t capacity;
    qz_uint32_t size;
    qz_uint32_t head;
    qz_uint32_t count;
};

qz_ringbuf_t *qz_ringbuf_alloc(qz_uint32_t count, qz_uint32_t size, int mtype);
// 1 when all n records fit (copied in order), 0 with nothing changed otherwise.
int qz_ringbuf_enq(qz_ringbuf_t *rb, const void *src, qz_uint32_t n);
void *qz_ringbuf_enq_slot(qz_ringbuf_t *rb);
void *qz_ringbuf_deq(qz_ringbuf_t *rb);
// 1 after copying n records starting `offset` after the oldest; 0 when fewer are held.
int qz_ringbuf_peek(const qz_ringbuf_t *rb, void *dst, qz_uint32_t offset, qz_uint32_t n);
