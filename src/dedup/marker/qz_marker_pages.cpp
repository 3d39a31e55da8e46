// Temporary page lists over a range of a stream (for the multi set's search
// around a marker): page headers that point into the stream's own pages.
#include <cstring>

#include "dedup/marker/qz_marker_priv.h"

namespace {

struct collect_t {
    qz_page_t *pages;
    qz_uint32_t max_pages;
    qz_uint32_t max_bytes;
    qz_uint32_t count;
    qz_uint32_t bytes;
};

qz_err_t s_full{};

qz_err_t *collect_piece(qz_uint8_t *data, qz_uint32_t len, void *arg)
{
    auto *c = static_cast<collect_t *>(arg);
    if (len == 0)
        return nullptr;
    if (c->count == c->max_pages || c->bytes == c->max_bytes)
        return &s_full;
    if (len > c->max_bytes - c->bytes)
        len = c->max_bytes - c->bytes;
    qz_page_t *pg = &c->pages[c->count++];
    std::memset(static_cast<void *>(pg), 0, sizeof *pg);
    pg->data = data;
    pg->size = len;
    pg->refcnt = 1;
    c->bytes += len;
    return nullptr;
}

void relink(qz_marker_page_ptr_t *mp)
{
    dl_init(&mp->list);
    for (qz_uint32_t i = 0; i < mp->count; i++)
        dl_enqueue(&mp->list, &mp->pages[i].dlink);
    qz_page_pointer_init(&mp->ptr, &mp->list);
}

} // namespace

qz_uint32_t qz_marker_make_page_list(const qz_pointer_t *range, qz_uint32_t n, qz_marker_page_ptr_t *mp,
                                     qz_page_t *pages, qz_uint32_t max_pages, qz_uint32_t max_bytes)
{
    collect_t c{pages, max_pages, max_bytes < n ? max_bytes : n, 0, 0};
    (void)qz_page_iterate3(collect_piece, &c, n, range);
    mp->magic = QZ_MARKER_PAGE_PTR_MAGIC;
    mp->punched_hole = 0;
    mp->count = c.count;
    mp->pages = pages;
    relink(mp);
    return c.bytes;
}

void qz_marker_punch_hole(qz_marker_page_ptr_t *mp, qz_uint32_t off, qz_uint32_t n, qz_page_t *spare)
{
    QZ_ASSERT_AS(mp->magic == QZ_MARKER_PAGE_PTR_MAGIC, "mp->magic == QZ_MARKER_PAGE_PTR_MAGIC");
    QZ_ASSERT_AS(!mp->punched_hole, "!mp->punched_hole");
    mp->punched_hole = 1;
    const qz_uint64_t end = qz_uint64_t{off} + n;
    // Each piece keeps what lies outside the hole, in place (a piece never
    // moves up the array); the second half of a piece the hole lies inside
    // takes the spare header, linked right after its first half.
    dl_init(&mp->list);
    qz_uint32_t kept = 0;
    qz_uint64_t pos = 0;
    const qz_uint32_t count = mp->count;
    for (qz_uint32_t i = 0; i < count; i++) {
        qz_page_t pg = mp->pages[i];
        const qz_uint64_t a = pos, b = pos + pg.size;
        pos = b;
        qz_page_t *tail = nullptr;
        if (n == 0 || b <= off || a >= end) {
            // wholly outside the hole
        } else if (a < off && b > end) {
            *spare = pg;
            spare->data = pg.data + (end - a);
            spare->size = static_cast<qz_uint32_t>(b - end);
            tail = spare;
            pg.size = static_cast<qz_uint32_t>(off - a);
        } else if (a < off) {
            pg.size = static_cast<qz_uint32_t>(off - a);
        } else if (b > end) {
            pg.data += end - a;
            pg.size = static_cast<qz_uint32_t>(b - end);
        } else {
            continue; // all of it is in the hole
        }
        mp->pages[kept] = pg;
        dl_enqueue(&mp->list, &mp->pages[kept++].dlink);
        if (tail)
            dl_enqueue(&mp->list, &tail->dlink);
    }
    mp->count = kept;
    qz_page_pointer_init(&mp->ptr, &mp->list);
}
