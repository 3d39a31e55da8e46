// The write entry and anchoring: pages in, references into the rings,
// pages released by reference counts as the references covering them go.
#include <unistd.h>

#include <cstring>

#include "dedup/marker/qz_marker_anchor.h"
#include "dedup/stream/qzcl_qzcp_priv.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"

namespace {

// Steps a pointer standing at the end of its page to the next page's start.
void normalise(qz_pointer_t *pp)
{
    // Empty pages are stepped over too. On the last page the pointer stays at the page's end, so a
    // page appended later is picked up by the next call.
    while (pp->page != nullptr && pp->offset >= pp->page->size) {
        qz_page_t *next = qz_page_next(pp->page);
        if (next == nullptr)
            return;
        pp->page = next;
        pp->offset = 0;
    }
}

bool ptr_empty(const qz_pointer_t *pp) { return pp->page == nullptr; }
void ptr_clear(qz_pointer_t *pp) { std::memset(pp, 0, sizeof(*pp)); }

} // namespace

// Takes one reference on each page that the n bytes from *pp touch, partly covered ones included,
// and leaves the caller's pointer as it was. With 4096-byte pages, offset 4000 and n 200, the
// first page gives 96 bytes and the second the other 104, so both counts rise by one.
qz_err_t *qzcl_qzcp_ref_pages(qz_pointer_t *pp, qz_uint32_t n)
{
    qz_pointer_t p = *pp;
    normalise(&p);
    qz_page_t *pg = p.page;
    qz_uint32_t off = p.offset;
    while (n > 0) {
        if (pg == nullptr)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "page reference past the stream's pages");
        const qz_uint32_t have = pg->size - off;
        qz_uint32_t old = qz_atomic32_read(&pg->refcnt);
        // The exchange returns the count it found. A value other than old means another thread
        // changed the count first, so it is read again and retried.
        while (qz_uint32_cmpxchg(&pg->refcnt, old, old + 1) != old)
            old = qz_atomic32_read(&pg->refcnt);
        // Taking the smaller of the two keeps the unsigned n from wrapping on the last page.
        n -= have < n ? have : n;
        pg = qz_page_next(pg);
        off = 0;
    }
    return nullptr;
}

// Drops one reference per page over n bytes. With `all` set every touched page is released, the
// mirror of qzcl_qzcp_ref_pages; with 0 only pages whose remaining bytes lie inside the range are.
// For 5000 bytes from the start of 4096-byte pages, `all` releases two pages and 0 only the first,
// as 904 bytes do not finish the second.
qz_err_t *qzcl_qzcp_free_pages(qz_pointer_t *pp, qz_uint32_t n, qz_uint32_t all)
{
    qz_pointer_t p = *pp;
    normalise(&p);
    qz_page_t *pg = p.page;
    qz_uint32_t off = p.offset;
    dl_list_t freed;
    dl_init(&freed);
    qz_err_t *err = nullptr;
    while (n > 0) {
        if (pg == nullptr) {
            err = qz_err_fmt(QZ_ERR_OVERFLOW, "page release past the stream's pages");
            break;
        }
        const qz_uint32_t have = pg->size - off;
        // The next page is fetched first, because pg may be moved to the freed list below.
        qz_page_t *next = qz_page_next(pg);
        if (all || have <= n) {
            qz_uint32_t old = qz_atomic32_read(&pg->refcnt);
            for (;;) {
                // Decrementing a count of 0 would wrap to the largest value and keep the page for
                // good, so it is reported as an error.
                if (old == 0) {
                    err = qz_err_fmt(QZ_ERR_UNINITIALIZED, "page reference count already 0");
                    break;
                }
                const qz_uint32_t seen = qz_uint32_cmpxchg(&pg->refcnt, old, old - 1);
                if (seen == old)
                    break;
                old = seen;
            }
            if (err != nullptr)
                break;
            // Only the thread whose exchange took the count from 1 to 0 gets here, so a page is
            // unlinked once.
            if (old == 1) {
                dl_remove_elem(p.list, &pg->dlink);
                dl_enqueue(&freed, &pg->dlink);
            }
        }
        n -= have < n ? have : n;
        pg = next;
        off = 0;
    }
    // Pages collected before an error have already left their list, so they are freed on that path
    // as well.
    if (freed.count != 0)
        qzcp_free_page_list(&freed);
    return err;
}

// A record with right_size set holds the pages of its right part besides its own. A page that both
// ranges touch is counted twice, and qzcl_qzcp_free_seg_pages takes both counts back.
void qzcl_qzcp_ref_seg_pages(qzcl_qzcp_seg_t *r)
{
    qz_err_t *e = qzcl_qzcp_ref_pages(&r->data_pp, r->ref.size);
    if (e != nullptr)
        qz_panic("%s: %s: %d: %s: error referencing pages for %u byte segment at offset %llu", __FILE__, __func__,
                 __LINE__, qz_errstr(e), r->ref.size, static_cast<unsigned long long>(r->offset));
    if (r->right_size != 0 && (e = qzcl_qzcp_ref_pages(&r->right_pp, r->right_size)) != nullptr)
        qz_panic("%s: %s: %d: %s: error referencing right pages for %u byte segment at offset %llu", __FILE__,
                 __func__, __LINE__, qz_errstr(e), r->right_size, static_cast<unsigned long long>(r->offset));
}

// Releases the same two ranges that qzcl_qzcp_ref_seg_pages took, so the pointers and sizes in the
// record must not change between the two calls.
void qzcl_qzcp_free_seg_pages(qzcl_qzcp_seg_t *r)
{
    qz_err_t *e = qzcl_qzcp_free_pages(&r->data_pp, r->ref.size, 1);
    if (e != nullptr)
        qz_panic("%s: %s: %d: %s: error dereferencing pages for %u byte segment at offset %llu", __FILE__, __func__,
                 __LINE__, qz_errstr(e), r->ref.size, static_cast<unsigned long long>(r->offset));
    if (r->right_size != 0 && (e = qzcl_qzcp_free_pages(&r->right_pp, r->right_size, 1)) != nullptr)
        qz_panic("%s: %s: %d: %s: error dereferencing right pages for %u byte segment at offset %llu", __FILE__,
                 __func__, __LINE__, qz_errstr(e), r->right_size, static_cast<unsigned long long>(r->offset));
}

// Hands all anchored records to the send ring and moves page ownership with them: from one
// reference per page for the stream to references held by the records. The caller must have
// checked that the send ring has room, as move_on does.
void qzcl_qzcp_transfer_refs(qzcl_qzcp_ctx_t *c)
{
    qz_ringbuf_t *a = c->refs_anchored_rb;
    if (a->count == 0)
        return;
    // The records are walked as a plain array from buf, which works only while the ring starts at
    // slot 0.
    QZ_ASSERT(a->head == 0);
    auto *first = reinterpret_cast<qzcl_qzcp_seg_t *>(a->buf);
    qz_uint64_t sum = 0;
    for (qz_uint32_t i = 0; i < a->count; ++i) {
        qzcl_qzcp_seg_t *r = first + i;
        if (qzcp_rec_holds_pages(&r->ref))
            qzcl_qzcp_ref_seg_pages(r);
        sum += r->ref.size;
    }
    qz_pointer_t start = first->data_pp;
    // This comes after the records took their references, so no page they need can drop to 0 in
    // between. Passing 0 spares a page that the batch ends inside; the batch that later reaches
    // its end releases it.
    if (qz_err_t *e = qzcl_qzcp_free_pages(&start, static_cast<qz_uint32_t>(sum), 0))
        qz_panic("%s: %s: %d: %s: error dereferencing pages for transfer of %llu bytes", __FILE__, __func__, __LINE__,
                 qz_errstr(e), static_cast<unsigned long long>(sum));
    // An empty send ring is exchanged for the anchored one, which saves copying the records. Ring
    // pointers read before this call may therefore name the other ring afterwards.
    if (c->refs_to_send_rb->count == 0) {
        qz_ringbuf_t *t = c->refs_to_send_rb;
        c->refs_to_send_rb = a;
        c->refs_anchored_rb = t;
    } else {
        QZ_ASSERT(qz_ringbuf_enq(c->refs_to_send_rb, a->buf, a->count) == 1);
    }
    qzcp_ring_empty(c->refs_anchored_rb);
    // With no page left on the list these positions would point at released pages, so they are
    // cleared.
    if (dl_is_empty(&c->page_list)) {
        ptr_clear(&c->write_pp);
        ptr_clear(&c->anchor_pp);
        ptr_clear(&c->prev_anchor_pp);
    }
}

void qzcl_qzcp_pause(qzcl_qzcp_ctx_t *c)
{
    c->stats.n_pauses++;
    qzcp_sw_start(c, QZSW_PAUSE);
    // Waits 1 ms at retry count 0, 5 ms at 1 and 10 ms from then on.
    usleep(c->retry_count == 0 ? 1000 : c->retry_count == 1 ? 5000 : 10000);
    qzcp_sw_stop(c, QZSW_PAUSE);
}

namespace {

// Moves the anchored references on, or pauses anchoring when they do not fit.
bool move_on(qzcl_qzcp_ctx_t *c)
{
    // The records move all together or not at all: 100 anchored records and 80 free slots leave
    // the ring as it is. The flag makes the next qzcl_qzcp_anchor call try this move before it
    // cuts anything new.
    if (qzcp_free_recs(c->refs_to_send_rb) < c->refs_anchored_rb->count) {
        c->pause_anchoring = 1;
        return false;
    }
    qzcl_qzcp_transfer_refs(c);
    return true;
}

qz_uint32_t ring_counts(const qzcl_qzcp_ctx_t *c, qz_uint32_t *b, qz_uint32_t *d)
{
    *b = c->refs_to_send_rb->count;
    *d = c->segs_to_send_rb->count;
    return c->refs_anchored_rb->count;
}

} // namespace

// Cuts the bytes between anchor_offset and write_offset into references, has them fingerprinted in
// batches and moves them to the send ring. A null result may also mean that anchoring paused for
// lack of room, so callers look at pause_anchoring and *new_refs for progress.
qz_err_t *qzcl_qzcp_anchor(qzcl_qzcp_ctx_t *c, qz_uint32_t *new_refs, qz_uint32_t force)
{
    *new_refs = 0;
    if (c->pause_anchoring) {
        // A forced re-segmentation lifts the pause at once; otherwise the records that are waiting
        // must move on first.
        if (c->server_fanout_forced_reseg) {
            qzcp_log(c, 0, QZ_LOG_INFO,
                     "%s():%d -Setting pause_anchoring (%d) to  FALSE. c->server_fanout_forced_reseg = %d", __func__,
                     __LINE__, c->pause_anchoring, c->server_fanout_forced_reseg);
            c->pause_anchoring = 0;
            print_qzcl_qzcp_ctx_details(c);
        } else if (!move_on(c)) {
            return nullptr;
        } else {
            c->pause_anchoring = 0;
        }
    }
    if (c->client_fanout) {
        qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, client_fanout=%d, set FALSE", __func__, __LINE__, c->ctx_idx,
                 c->client_fanout);
        print_qzcl_qzcp_ctx_details(c);
        c->client_fanout = 0;
    }
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    // sync becomes 1 when the table, its sse2 entry or the feature itself is absent.
    const qz_uint32_t sync = ops == nullptr || ops->sse2 == nullptr || !ops->sse2();
    seg_fp_pages_batch_init(&c->fp_batch, sync);
    qz_marker_ctx_t *mctx = *c->ff->marker_ctx;
    const qz_uint64_t interval = c->anchor_restart_interval;
    while (c->anchor_offset < c->write_offset) {
        // A transfer may swap the rings: the anchored ring is read anew.
        qz_ringbuf_t *rb = c->refs_anchored_rb;
        const qz_uint64_t pending = c->write_offset - c->anchor_offset;
        // Unless forced, a tail shorter than this waits for more data, so that the end of the
        // bytes written so far does not decide a cut. With an anchor_size of 48 and a seg_max_size
        // of 32768, at least 32816 bytes must be pending.
        if (!force && pending < static_cast<qz_uint64_t>(c->anchor_size) + c->seg_max_size)
            break;
        if (rb->count >= rb->capacity) {
            // A full ring is moved on as a forced pass would; its end is the
            // restart point of a later client fan-out.
            seg_fp_pages_batch_sync(&c->fp_batch);
            seg_fp_pages_batch_init(&c->fp_batch, sync);
            c->prev_anchor_offset = c->anchor_offset;
            c->prev_anchor_pp = c->anchor_pp;
            if (!move_on(c))
                return nullptr;
            continue;
        }
        qzcp_sw_start(c, QZSW_ANCHOR);
        QZ_ASSERT(!ptr_empty(&c->anchor_pp));
        // Each multiple of the interval is a restart point. Offset and page pointer are saved as a
        // pair, because a fan-out rollback needs both.
        if (c->anchor_offset % interval == 0) {
            c->prev_anchor_offset = c->anchor_offset;
            c->prev_anchor_pp = c->anchor_pp;
        }
        // A cut is not offered bytes beyond the next multiple. With an interval of 1000, offset
        // 2500 and 900 bytes pending, the range shrinks to 500 and reason becomes 2; at offset
        // 3000 the next multiple is 4000.
        const qz_uint64_t next_mult = (c->anchor_offset / interval + 1) * interval;
        qz_uint64_t range = pending;
        qz_uint32_t reason = 0;
        if (c->anchor_offset + range > next_mult) {
            range = next_mult - c->anchor_offset;
            reason = 2;
        }
        // The range is passed on as 32 bits, so it is limited before the cast.
        if (range > 0xFFFFFFFFu)
            range = 0xFFFFFFFFu;
        // Records are built in place behind those already counted. They become part of the ring
        // only when rb->count is raised after the cut is accepted.
        auto *rec = reinterpret_cast<qzcl_qzcp_seg_t *>(rb->buf + static_cast<size_t>(rb->count) * rb->size);
        const qz_uint32_t free_recs = rb->capacity - rb->count;
        std::memset(rec, 0, sizeof(*rec));
        normalise(&c->anchor_pp);
        rec->data_pp = c->anchor_pp;
        rec->offset = c->anchor_offset;
        qz_uint32_t count = 0;
        // The cutter gets a copy to advance, so anchor_pp still marks the start of the cut if the
        // result is refused.
        qz_pointer_t pos = c->anchor_pp;
        const qz_uint32_t added =
            qz_anchor_marker(mctx, rec, &count, &pos, static_cast<qz_uint32_t>(range), 1, free_recs,
                             c->detect_markers ? 0u : 1u, c->anchor_offset, c->fenv, sizeof(qzcl_qzcp_seg_t), 0, reason);
        (void)added;
        // A t1_fanout_max of 0 sets no limit. With a limit of 1000 and 995 records anchored, a
        // group of 8 would make 1003 and is refused.
        if (count > free_recs || (c->t1_fanout_max != 0 && rb->count + count > c->t1_fanout_max)) {
            qzcp_sw_stop(c, QZSW_ANCHOR);
            qz_uint32_t b, d;
            const qz_uint32_t an = ring_counts(c, &b, &d);
            qzcp_log(c, 0, QZ_LOG_INFO,
                     "%s():%d - idx=%u, new_refs=%u, refs_num=%u, max_refs=%u, t1_fanout_max=%u, anchored num_recs=%u",
                     __func__, __LINE__, c->ctx_idx, *new_refs, count, free_recs, c->t1_fanout_max, an);
            // Cutting again helps only if marker detection can still be turned off; when it is off
            // already, the violation goes to the caller.
            if (!c->detect_markers)
                return qz_err_fmt(5048, "fanout violation");
            c->detect_markers = 0;
            qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, detect_markers=%d", __func__, __LINE__, c->ctx_idx,
                     c->detect_markers);
            // The ring's records are dropped and anchoring goes back to the restart point, from
            // where the next call cuts again without marker detection. The batch is started anew
            // without a sync because the records it was given are gone.
            qzcp_ring_empty(rb);
            seg_fp_pages_batch_init(&c->fp_batch, sync);
            QZ_ASSERT(!ptr_empty(&c->prev_anchor_pp));
            c->anchor_offset = c->prev_anchor_offset;
            c->anchor_pp = c->prev_anchor_pp;
            *new_refs = 0;
            c->stats.n_resegmentations++;
            // Stays set after the return to tell of the rollback; the next call clears it.
            c->client_fanout = 1;
            print_qzcl_qzcp_ctx_details(c);
            qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, resegmentations=%llu, num_recs rb: %u:%u:%u", __func__,
                     __LINE__, c->ctx_idx, static_cast<unsigned long long>(c->stats.n_resegmentations), an, b, d);
            break;
        }
        qzcp_sw_stop(c, QZSW_ANCHOR);
        // The references of this cut: one, or a whole group.
        qz_uint64_t covered = 0;
        qz_pointer_t at = c->anchor_pp;
        // Offsets and page pointers are derived here from the sizes alone, laid end to end. Sizes
        // 100 and 50 from offset 1000 give records at 1000 and 1100, and covered ends at 150.
        for (qz_uint32_t i = 0; i < count; ++i) {
            qzcl_qzcp_seg_t *r = rec + i;
            r->ref.flags = static_cast<qz_uint8_t>((r->ref.flags & ~SEG_REF_CHKSUM_CRC32C) | c->chksum_flags);
            r->offset = c->anchor_offset + covered;
            r->data_pp = at;
            normalise(&r->data_pp);
            r->right_size = 0;
            covered += r->ref.size;
            qz_page_advance_pointer_or_panic(r->ref.size, &at);
        }
        // The LEFT record notes where the RIGHT one's bytes lie, so the pages of both ends can be
        // held and released through that single record.
        if (seg_ref_is_left(&rec->ref) && count >= 2 && seg_ref_is_right(&rec[count - 1].ref)) {
            rec->right_pp = rec[count - 1].data_pp;
            rec->right_size = rec[count - 1].ref.size;
        }
        qzcp_sw_start(c, QZSW_FP);
        for (qz_uint32_t i = 0; i < count;) {
            qzcl_qzcp_seg_t *r = rec + i;
            if (seg_ref_is_left(&r->ref)) {
                seg_fp_pages_batch_addref_t0(&c->fp_batch, &r->data_pp, &r->ref, sizeof(qzcl_qzcp_seg_t));
                i = count; // the group's references are filled with the LEFT's
            } else {
                if (seg_ref_kind(&r->ref) != SEG_REF_INLINE)
                    seg_fp_pages_batch_addref_t0(&c->fp_batch, &r->data_pp, &r->ref, sizeof(qzcl_qzcp_seg_t));
                ++i;
            }
        }
        qzcp_sw_stop(c, QZSW_FP);
        // The count, the page pointer and the offset advance together, so the ring's records end
        // exactly where the next cut begins.
        rb->count += count;
        c->anchor_pp = at;
        normalise(&c->anchor_pp);
        c->anchor_offset += covered;
        *new_refs += count;
        const bool at_mult = c->anchor_offset % interval == 0;
        if (at_mult || force) {
            // Fingerprints still pending are finished while their records are in this ring, since
            // move_on may swap or empty it.
            seg_fp_pages_batch_sync(&c->fp_batch);
            seg_fp_pages_batch_init(&c->fp_batch, sync);
            if (c->marker_capable && !c->detect_markers) {
                // Reaching a multiple turns detection back on and ends a forced re-segmentation.
                // Between multiples a forced pass turns it on only when no such re-segmentation is
                // under way.
                if (at_mult) {
                    c->detect_markers = 1;
                    if (c->server_fanout_forced_reseg) {
                        qz_uint32_t b, d;
                        const qz_uint32_t an = ring_counts(c, &b, &d);
                        qzcp_log(c, 0, QZ_LOG_INFO,
                                 "%s():%d - idx=%u, c->server_fanout_forced_reseg=%d, set FALSE, num_recs rb: %u:%u:%u",
                                 __func__, __LINE__, c->ctx_idx, c->server_fanout_forced_reseg, an, b, d);
                        c->server_fanout_forced_reseg = 0;
                        print_qzcl_qzcp_ctx_details(c);
                    }
                } else if (!c->server_fanout_forced_reseg) {
                    c->detect_markers = 1;
                }
                qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, force_anchor=%d", __func__, __LINE__, c->ctx_idx, force);
            }
            if (!move_on(c))
                return nullptr;
        }
    }
    // The loop can end at the size test with fingerprints still pending, so they are completed
    // before returning.
    seg_fp_pages_batch_sync(&c->fp_batch);
    // Catches records left by earlier calls when a forced pass finds nothing new to cut. If they
    // do not fit, they stay and anchoring is paused.
    if (force && c->refs_anchored_rb->count != 0)
        (void)move_on(c);
    if (c->client_fanout) {
        qz_uint32_t b, d;
        const qz_uint32_t an = ring_counts(c, &b, &d);
        qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - client fanout: idx=%u, anchor_offset=%llu, num_recs rb: %u:%u:%u",
                 __func__, __LINE__, c->ctx_idx, static_cast<unsigned long long>(c->anchor_offset), an, b, d);
    }
    return nullptr;
}
