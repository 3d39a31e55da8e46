// Helpers shared by the codecs: state set-up, and the page cursors (a reader
// over the compressor's input pages and a writer that decodes into
// destination pages). Both cursors stop cleanly at the end of their list, so
// data from outside never runs a codec off its pages.
#pragma once

#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_page.h"
#include "runtime/qz_types.h"

// A zero-filled codec state, or null when memory is short (the switch
// reports 5001).
inline void *qzlc_state_zalloc(size_t size)
{
    void *st = qz_malloc(size, QZ_MTYPE_BUF);
    if (st)
        std::memset(st, 0, size);
    return st;
}

// Starts a pass of the lz, none and smk codecs: output from the start of out.
inline qz_uint8_t *qzlc_outbuf_reset(qzlc_outbuf_t *ob, qz_uint8_t *out, qz_uint32_t capacity)
{
    ob->capacity = capacity;
    ob->used = 0;
    ob->output = out;
    return out;
}

// A codec count or estimate as the int of the operations table (saturating).
inline int qzlc_to_int(qz_int64_t v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

inline qz_page_t *qzlc_page_prev(qz_page_t *pg)
{
    return qz_page_from_elem(pg->dlink.prev);
}

// Reads forward from a page and offset; the caller's pointer is not moved.
struct qzlc_src_t {
    qz_page_t *page;
    qz_uint32_t off;

    explicit qzlc_src_t(const qz_pointer_t *pp) : page(pp->page), off(pp->offset) {}

    // The next contiguous piece of at most max bytes; 0 at the end of the list.
    qz_uint32_t piece(const qz_uint8_t **data, qz_uint32_t max)
    {
        while (page && off >= page->size) {
            page = qz_page_next(page);
            off = 0;
        }
        if (!page || max == 0)
            return 0;
        qz_uint32_t k = page->size - off;
        if (k > max)
            k = max;
        *data = page->data + off;
        off += k;
        return k;
    }

    // Copies up to n bytes; returns how many the list held.
    qz_uint32_t read(qz_uint8_t *dst, qz_uint32_t n)
    {
        qz_uint32_t got = 0;
        const qz_uint8_t *p;
        while (got < n) {
            qz_uint32_t k = piece(&p, n - got);
            if (k == 0)
                break;
            std::memcpy(dst + got, p, k);
            got += k;
        }
        return got;
    }
};

// Writes decoded bytes into the pages at a pointer (the pointer is not
// moved). A match may only reach back into what this writer produced.
struct qzlc_dst_t {
    qz_page_t *page;
    qz_uint32_t off;
    qz_uint64_t produced = 0;

    explicit qzlc_dst_t(const qz_pointer_t *pp) : page(pp->page), off(pp->offset) {}

    // Room at the write position (full pages are stepped over); 0 when the
    // pages have ended.
    qz_uint32_t room(qz_uint8_t **at)
    {
        while (page && off >= page->size) {
            page = qz_page_next(page);
            off = 0;
        }
        if (!page)
            return 0;
        *at = page->data + off;
        return page->size - off;
    }
    void advance(qz_uint32_t n)
    {
        off += n;
        produced += n;
    }

    bool put(const qz_uint8_t *src, qz_uint32_t n)
    {
        if (page && off <= page->size && n <= page->size - off) {
            qz_uint8_t *d = page->data + off;
            if (n <= 16) // short runs dominate: no call for them
                for (qz_uint32_t i = 0; i < n; i++)
                    d[i] = src[i];
            else
                std::memmove(d, src, n);
            advance(n);
            return true;
        }
        qz_uint8_t *at;
        while (n > 0) {
            qz_uint32_t k = room(&at);
            if (k == 0)
                return false;
            if (k > n)
                k = n;
            std::memmove(at, src, k);
            advance(k);
            src += k;
            n -= k;
        }
        return true;
    }

    // Copies len bytes from dist bytes back, one at a time in increasing
    // order (a distance below the length repeats bytes). Distance 0 and a
    // distance before the first byte produced are corrupt input.
    bool match(qz_uint32_t dist, qz_uint32_t len)
    {
        if (dist == 0 || dist > produced)
            return false;
        if (page && dist <= off && off <= page->size && len <= page->size - off) {
            qz_uint8_t *d = page->data + off;
            const qz_uint8_t *s = d - dist;
            if (dist >= len && len > 16)
                std::memcpy(d, s, len);
            else
                for (qz_uint32_t i = 0; i < len; i++)
                    d[i] = s[i];
            advance(len);
            return true;
        }
        return match_slow(dist, len);
    }

    // Raw access for a decoder's fast loop: the current page from the write
    // position, when more than `margin` bytes are free in it. Bytes from
    // `low` up to `d` are produced output that a match may copy; a token
    // that starts before `lim` may write up to `margin` bytes.
    struct window_t {
        qz_uint8_t *base, *start, *d, *low, *lim;
    };
    bool window(window_t *w, qz_uint32_t margin)
    {
        if (!page || off > page->size || page->size - off <= margin)
            return false;
        w->base = page->data;
        w->start = w->d = page->data + off;
        w->low = produced >= off ? page->data : w->d - produced;
        w->lim = page->data + page->size - margin;
        return true;
    }
    void commit(const window_t &w)
    {
        off = static_cast<qz_uint32_t>(w.d - w.base);
        produced += static_cast<qz_uint64_t>(w.d - w.start);
    }
    // Literal bytes into a window (nothing is written past them, so output
    // after the decoded end stays as it was).
    static qz_uint8_t *window_put(qz_uint8_t *d, const qz_uint8_t *s, qz_uint32_t n)
    {
        std::memcpy(d, s, n);
        return d + n;
    }
    // A match inside a window: one copy when source and target do not
    // overlap, 8 bytes at a time when they are at least 8 apart, else byte by
    // byte (a short distance repeats bytes).
    static qz_uint8_t *window_match(qz_uint8_t *d, qz_uint32_t dist, qz_uint32_t len)
    {
        const qz_uint8_t *m = d - dist;
        qz_uint32_t i = 0;
        if (dist >= len) {
            std::memcpy(d, m, len);
            return d + len;
        }
        if (dist >= 8)
            for (; i + 8 <= len; i += 8)
                std::memcpy(d + i, m + i, 8);
        for (; i < len; i++)
            d[i] = m[i];
        return d + len;
    }

private:
    bool match_slow(qz_uint32_t dist, qz_uint32_t len)
    {
        qz_uint8_t *at;
        if (len == 0)
            return true;
        if (room(&at) == 0)
            return false;
        // Walk back to the source byte; every byte in that range was produced
        // by this writer, so the earlier pages are there.
        qz_page_t *sp = page;
        qz_uint32_t avail = off, back = dist;
        while (back > avail) {
            back -= avail;
            sp = qzlc_page_prev(sp);
            avail = sp->size;
        }
        qz_uint32_t so = avail - back;
        for (qz_uint32_t i = 0; i < len; i++) {
            while (so >= sp->size) {
                sp = qz_page_next(sp);
                so = 0;
            }
            qz_uint8_t b = sp->data[so++];
            if (room(&at) == 0)
                return false;
            *at = b;
            advance(1);
        }
        return true;
    }
};

// Stages n bytes from the pages at pp (not moved) into a staging buffer of
// cap bytes, in chunks of at most what is free; after_chunk() runs after each
// chunk and may compress what is staged. False when the list ends first.
template <class F>
bool qzlc_stage(const qz_pointer_t *pp, qz_uint32_t n, qz_uint8_t *staging, qz_uint32_t cap, qz_uint32_t &pending,
                F after_chunk)
{
    qzlc_src_t in(pp);
    while (n > 0) {
        qz_uint32_t chunk = n < cap - pending ? n : cap - pending;
        qz_uint32_t got = in.read(staging + pending, chunk);
        pending += got;
        n -= got;
        if (got < chunk)
            return false;
        after_chunk();
    }
    return true;
}
