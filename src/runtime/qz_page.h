// Page lists and page pointers.
//
// A page list is a counted list of pages; the used bytes of its pages, laid
// end to end, form one byte stream. A page pointer addresses one byte of such
// a stream. The operations here move pointers and visit, copy or shift runs
// of bytes that may cross any number of page boundaries.
#pragma once

#include "runtime/qz_error.h"
#include "runtime/qz_list.h"
#include "runtime/qz_types.h"

struct qz_pool;

// Header at the start of every page.
typedef struct qz_page {
    dl_elem_t dlink;        // links in its page list
    struct qz_pool *pgpool; // pool that handed the page out (not used here)
    qz_uint32_t size;       // bytes of the page that belong to the stream
    qz_uint8_t *data;       // first byte of the page's data
    qz_uint32_t refcnt;     // 1 when a page pool hands the page out
} qz_page_t;

// Addresses one byte of a page list's stream. offset runs from 0 to the
// page's size inclusive; offset == size stands at the end of that page.
typedef struct qz_pointer {
    dl_list_t *list;
    qz_page_t *page;
    qz_uint32_t offset;
} qz_pointer_t;

// State of a pull iteration, set up by its user (qz_page_iter_init helps).
typedef struct qz_page_iter {
    qz_uint32_t length;    // total bytes of the iteration
    qz_page_t *page;       // page to read next
    qz_uint32_t offset;    // offset of the first byte (only before the first piece)
    dl_list_t *list;
    qz_uint32_t remaining; // bytes still to deliver
} qz_page_iter_t;

// Callback of qz_page_iterate / qz_page_iterate3: one contiguous piece.
typedef qz_err_t *(*qz_page_iter_cb_t)(qz_uint8_t *data, qz_uint32_t len, void *arg);
// Callback of qz_page_iterate2 (checksum and digest updates): no result.
typedef void (*qz_page_iter2_cb_t)(void *arg, qz_uint8_t *data, qz_uint32_t len);

// The page that holds the links elem (elem is a page's dlink).
inline qz_page_t *qz_page_from_elem(dl_elem_t *elem)
{
    return reinterpret_cast<qz_page_t *>(elem);
}
// The page after pg in its list, NULL at the tail.
inline qz_page_t *qz_page_next(qz_page_t *pg)
{
    return pg ? qz_page_from_elem(pg->dlink.next) : nullptr;
}
// The first page of a list, NULL for an empty list.
inline qz_page_t *qz_page_first(dl_list_t *list)
{
    return qz_page_from_elem(list->head);
}

// Points pp at the first byte of list.
void qz_page_pointer_init(qz_pointer_t *pp, dl_list_t *list);

// Moves pp n bytes forward; *moved = n. At the end of the list: 5002
// (QZ_ERR_OVERFLOW), pp unchanged, *moved = the bytes that were left.
qz_err_t *qz_page_advance_pointer(qz_uint32_t n, qz_pointer_t *pp, qz_uint32_t *moved);
// As above; running off the end stops the process.
void qz_page_advance_pointer_or_panic(qz_uint32_t n, qz_pointer_t *pp);

// Hands each contiguous piece of the next n bytes to cb. Returns the first
// error of a callback, 5002 at the end of the list, or NULL; only on NULL
// does pp move past the n bytes. Zero bytes make one call of length 0.
qz_err_t *qz_page_iterate(qz_page_iter_cb_t cb, void *arg, qz_uint32_t n, qz_pointer_t *pp);
// As qz_page_iterate for callbacks without a result: NULL or 5002.
qz_err_t *qz_page_iterate2(qz_page_iter2_cb_t cb, void *arg, qz_uint32_t n, qz_pointer_t *pp);
// As qz_page_iterate but pp is only read. Returns the first non-NULL callback
// result, else the last one's. Too few bytes in the list stops the process.
qz_err_t *qz_page_iterate3(qz_page_iter_cb_t cb, void *arg, qz_uint32_t n, const qz_pointer_t *pp);

// Sets up a pull iteration of length bytes from byte offset of page pg.
void qz_page_iter_init(qz_page_iter_t *it, dl_list_t *list, qz_page_t *pg,
                       qz_uint32_t offset, qz_uint32_t length);
// Delivers the next contiguous piece: *data = its start, result = its
// length (at most remaining); 0 once remaining is 0. Empty pages are
// stepped over; running out of pages with bytes remaining stops the process.
qz_uint32_t qz_page_iterate4_next(qz_page_iter_t *it, qz_uint8_t **data);

// Sets pp to the byte offset bytes after the start of list's stream. An
// offset equal to the bytes of the first k pages lands at the end of page k.
void qz_page_logical_to_physical(dl_list_t *list, qz_uint32_t offset, qz_pointer_t *pp);

// Moves the length bytes that start shift bytes after pp down to pp
// (overlap allowed) and leaves pp just after them.
void qz_page_move_left(qz_pointer_t *pp, qz_uint32_t shift, qz_uint32_t length);

// Copy n bytes between the stream at pp and a flat buffer; results and the
// pointer rule of qz_page_iterate. Pages' size fields are not changed.
qz_err_t *qz_page_read(qz_uint8_t *dst, qz_uint32_t n, qz_pointer_t *pp);
qz_err_t *qz_page_write(const qz_uint8_t *src, qz_uint32_t n, qz_pointer_t *pp);
