/*
 * Walks byte runs that cross page boundaries in a page list, and builds pointer movement,
 * callbacks, a pull iteration and copying on that walk. Most operations pass a small lambda to one
 * template that cuts the run into contiguous pieces; a wrapper around it commits the caller's
 * pointer only on success. The pull iteration and the left shift step through pages themselves,
 * because one must return between pieces and the other follows two positions at once. Nothing here
 * takes a lock or changes a page's size.
 */
#include "runtime/qz_page.h"

#include <cstring>

#include "runtime/qz_panic.h"

#ifndef QZ_OK
#define QZ_OK NULL // the success result of an error-returning call
#endif

namespace {

enum class walk_rc { ok, cb_error, end };

struct walk_result {
    walk_rc rc;
    qz_err_t *err;     // the callback's error for cb_error
    qz_uint32_t left;  // bytes still wanted when the list ended
    qz_page_t *page;   // where the walk ended (ok only)
    qz_uint32_t offset;
};

// Hands every contiguous piece of the n bytes from (pg, off) to piece(data,
// len), which returns an error record or NULL. Empty pieces are skipped
// except the final one, so a walk of 0 bytes makes exactly one call. The
// end stays at a page's end (offset == size) rather than at offset 0 of the
// next page.
template <class Piece>
inline walk_result page_walk(qz_page_t *pg, qz_uint32_t off, qz_uint32_t n, Piece &&piece)
{
    // An offset past the size would make the unsigned subtraction below wrap to a huge length.
    QZ_ASSERT(pg == NULL || off <= pg->size);
    qz_uint32_t avail = pg ? pg->size - off : 0;
    // With pages of 100 and 50 bytes, off 90 and n 30, the loop hands out 10 bytes and moves to
    // the second page; the last call gets 20 bytes and the walk ends there at offset 20.
    while (avail < n) {
        if (avail != 0) {
            if (qz_err_t *e = piece(pg->data + off, avail))
                return {walk_rc::cb_error, e, 0, nullptr, 0};
            n -= avail;
        }
        pg = qz_page_next(pg);
        if (pg == nullptr)
            return {walk_rc::end, nullptr, n, nullptr, 0};
        off = 0;
        avail = pg->size;
    }
    if (qz_err_t *e = piece(pg ? pg->data + off : nullptr, n))
        return {walk_rc::cb_error, e, 0, nullptr, 0};
    return {walk_rc::ok, nullptr, 0, pg, off + n};
}

// Walk from pp and move pp only when the whole run went through.
template <class Piece>
inline qz_err_t *page_walk_move(qz_pointer_t *pp, qz_uint32_t n, Piece &&piece)
{
    // Only the pointer is held back on failure: pieces already handed out before an error or the
    // list's end keep their effects.
    walk_result r = page_walk(pp->page, pp->offset, n, piece);
    switch (r.rc) {
    case walk_rc::ok:
        pp->page = r.page;
        pp->offset = r.offset;
        return nullptr;
    case walk_rc::cb_error:
        return r.err;
    case walk_rc::end:
        break;
    }
    return qz_err(QZ_ERR_OVERFLOW);
}

[[noreturn]] void not_enough_bytes(const char *func, unsigned long left)
{
    qz_panic_prepare();
    qz_panic("%s: %s: %d: %s: not enough bytes in page list, size left: %lu", __FILE__, func,
             __LINE__, func, left);
}

} // namespace

void qz_page_pointer_init(qz_pointer_t *pp, dl_list_t *list)
{
    pp->list = list;
    // An empty list gives a NULL page, on which a walk of 0 bytes still succeeds and a longer one
    // reports the end.
    pp->page = qz_page_first(list);
    pp->offset = 0;
}

qz_err_t *qz_page_advance_pointer(qz_uint32_t n, qz_pointer_t *pp, qz_uint32_t *moved)
{
    qz_uint32_t count = 0;
    qz_err_t *e = page_walk_move(pp, n, [&](qz_uint8_t *, qz_uint32_t len) -> qz_err_t * {
        // Counting per piece rather than copying n gives the right figure on overflow too, since
        // the pieces before the list's end have already been seen.
        count += len;
        return nullptr;
    });
    if (moved)
        *moved = count;
    return e;
}

void qz_page_advance_pointer_or_panic(qz_uint32_t n, qz_pointer_t *pp)
{
    qz_uint32_t moved = 0;
    qz_err_t *e = qz_page_advance_pointer(n, pp, &moved);
    if (e != nullptr) {
        // The error record is logged first because the panic text carries none of its details.
        qz_err_log_error(e);
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Fatal Error\n", __FILE__, __func__, __LINE__);
    }
}

qz_err_t *qz_page_iterate(qz_page_iter_cb_t cb, void *arg, qz_uint32_t n, qz_pointer_t *pp)
{
    return page_walk_move(pp, n, [&](qz_uint8_t *d, qz_uint32_t len) { return cb(d, len, arg); });
}

qz_err_t *qz_page_iterate2(qz_page_iter2_cb_t cb, void *arg, qz_uint32_t n, qz_pointer_t *pp)
{
    return page_walk_move(pp, n, [&](qz_uint8_t *d, qz_uint32_t len) -> qz_err_t * {
        cb(arg, d, len);
        return nullptr;
    });
}

qz_err_t *qz_page_iterate3(qz_page_iter_cb_t cb, void *arg, qz_uint32_t n, const qz_pointer_t *pp)
{
    walk_result r = page_walk(pp->page, pp->offset, n,
                              [&](qz_uint8_t *d, qz_uint32_t len) { return cb(d, len, arg); });
    // The shortage is detected only after the callback has received all the bytes that were there.
    if (r.rc == walk_rc::end)
        not_enough_bytes(__func__, r.left);
    return r.err;
}

void qz_page_iter_init(qz_page_iter_t *it, dl_list_t *list, qz_page_t *pg, qz_uint32_t offset,
                       qz_uint32_t length)
{
    it->length = length;
    it->page = pg;
    it->offset = offset;
    it->list = list;
    it->remaining = length;
}

qz_uint32_t qz_page_iterate4_next(qz_page_iter_t *it, qz_uint8_t **data)
{
    // Must come before the page is looked at, which may be NULL once the last piece has been
    // delivered.
    if (it->remaining == 0)
        return 0;
    qz_page_t *pg = it->page;
    qz_uint32_t avail;
    // An empty page (or an iteration that starts at a page's end) is stepped
    // over: a 0 result must only ever mean the end of the iteration.
    for (;;) {
        if (pg == nullptr)
            not_enough_bytes(__func__, it->remaining);
        QZ_ASSERT(it->offset <= pg->size);
        avail = pg->size - it->offset;
        *data = pg->data + it->offset;
        // The starting offset applies to the first page alone; later pages, including those
        // reached by stepping over an empty one, are read from their start.
        it->offset = 0;
        if (avail != 0)
            break;
        pg = qz_page_next(pg);
    }
    qz_uint32_t len = avail < it->remaining ? avail : it->remaining;
    it->remaining -= len;
    // Leaving the page is right even when len is less than avail, because that happens only for
    // the final piece.
    it->page = qz_page_next(pg);
    return len;
}

void qz_page_logical_to_physical(dl_list_t *list, qz_uint32_t offset, qz_pointer_t *pp)
{
    qz_page_t *page = qz_page_first(list);
    for (;;) {
        if (page == NULL)
            QZ_PANIC_TEXT("page == NULL");
        // With pages of 100 and 50 bytes, offset 100 stays on the first page at its end, while 120
        // becomes offset 20 on the second.
        if (offset <= page->size)
            break;
        offset -= page->size;
        page = qz_page_next(page);
    }
    pp->list = list;
    pp->page = page;
    pp->offset = offset;
}

void qz_page_move_left(qz_pointer_t *pp, qz_uint32_t shift, qz_uint32_t length)
{
    // The source runs on a private copy, so pp can serve as the destination cursor.
    qz_pointer_t src = *pp;
    qz_pointer_t *pp2 = &src;
    qz_uint32_t moved = 0;
    qz_err_t *e = qz_page_advance_pointer(shift, pp2, &moved);
    QZ_ASSERT(e == QZ_OK);
    while (length > 0) {
        QZ_ASSERT(pp->page != NULL);
        // Skipping full and empty pages on both sides leaves room in each, so the chunk is never 0
        // and the loop makes progress.
        while (pp->offset == pp->page->size) {
            pp->page = qz_page_next(pp->page);
            QZ_ASSERT(pp->page != NULL);
            pp->offset = 0;
        }
        QZ_ASSERT(pp2->page != NULL);
        while (pp2->offset == pp2->page->size) {
            pp2->page = qz_page_next(pp2->page);
            QZ_ASSERT(pp2->page != NULL);
            pp2->offset = 0;
        }
        // The chunk is the smallest of three limits. With two 8-byte pages, pp at offset 6, shift
        // 3 and length 7, the first chunk is 2 bytes and the second 5.
        qz_uint32_t chunk = length;
        if (pp->page->size - pp->offset < chunk)
            chunk = pp->page->size - pp->offset;
        if (pp2->page->size - pp2->offset < chunk)
            chunk = pp2->page->size - pp2->offset;
        // Source and destination may overlap within a page, as in that second chunk, which moves
        // bytes 3 to 7 down to 0. Working upwards keeps later source bytes from being overwritten
        // before they are read.
        std::memmove(pp->page->data + pp->offset, pp2->page->data + pp2->offset, chunk);
        pp->offset += chunk;
        pp2->offset += chunk;
        length -= chunk;
    }
}

qz_err_t *qz_page_read(qz_uint8_t *dst, qz_uint32_t n, qz_pointer_t *pp)
{
    return page_walk_move(pp, n, [&](qz_uint8_t *d, qz_uint32_t len) -> qz_err_t * {
        // A walk of 0 bytes from a NULL page passes a null d, which memcpy does not allow even for
        // length 0.
        if (len != 0)
            std::memcpy(dst, d, len);
        dst += len;
        return nullptr;
    });
}

// When the list is too short, the bytes up to its end have already been overwritten although pp
// stays put.
qz_err_t *qz_page_write(const qz_uint8_t *src, qz_uint32_t n, qz_pointer_t *pp)
{
    return page_walk_move(pp, n, [&](qz_uint8_t *d, qz_uint32_t len) -> qz_err_t * {
        if (len != 0)
            std::memcpy(d, src, len);
        src += len;
        return nullptr;
    });
}
