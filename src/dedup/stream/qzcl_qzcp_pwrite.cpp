// The write entry: appends the caller's pages to the stream (small writes
// merged into the last page's room), runs the send loop, and holds the
// writer while the stream has no room.
#include <unistd.h>

#include <cstring>

#include "dedup/stream/qzcl_qzcp_priv.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_panic.h"

// Never returns null: a failed close reports its own error, otherwise the result is
// QZ_ERR_OVERFLOW carrying msg. The file pointer is read before the close, and the context is not
// touched after it.
qz_err_t *qzcp_refuse_nonseq(qzcl_qzcp_ctx_t *c, const char *msg)
{
    qzcp_stat_add(c->conn, "qzcp_n_non_seq_writes", 1);
    struct qzcl_file *file = c->file;
    qz_err_t *err = qzcl_qzcp_close(c->conn, file, 0);
    if (err != nullptr)
        return err;
    qz_log(0, QZ_LOG_ERR, nullptr, "%s: %s. [ERR=%d]", __func__, msg, 0);
    return qz_err_fmt(QZ_ERR_OVERFLOW, "%s", msg);
}

namespace {

// Runs the send loop until everything up to write_offset is sent and no reference is pending at
// the server. A restart may overwrite the offsets only after that, since they still describe the
// old data until then.
qz_err_t *drain_for_restart(qzcl_qzcp_ctx_t *c)
{
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    bool first = true;
    while (c->send_offset < c->write_offset || c->num_refs_pending_at_server != 0) {
        // The first pass goes straight to the send loop; the pause comes only between passes.
        if (!first)
            qzcl_qzcp_pause(c);
        first = false;
        qz_err_t *e = qzcl_qzcp_send_file_loop(c, 1);
        if (e == nullptr)
            e = qzcp_drain_check(c, &d, qzcp_progress_mark(c), "restart");
        if (e != nullptr) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to send file loop failed. [ERR=%d]", __func__, qz_errno(e));
            return e;
        }
    }
    return nullptr;
}

// Appends count bytes of pages to the stream.
void append_pages(qzcl_qzcp_ctx_t *c, dl_list_t *pages, qz_uint32_t count)
{
    // Emptiness and the old tail must be read before the concat, which puts the new pages behind
    // the old ones and moves the tail.
    const bool was_empty = dl_is_empty(&c->page_list);
    for (qz_page_t *pg = qz_page_first(pages); pg != nullptr; pg = qz_page_next(pg))
        qz_atomic32_set(&pg->refcnt, 1);
    qz_page_t *old_last = was_empty ? nullptr : qz_page_from_elem(c->page_list.tail);
    dl_concat(pages, &c->page_list);
    if (was_empty) {
        // With no older pages the anchor starts at byte 0 of the new list and the write position
        // lies count bytes further on.
        qz_page_logical_to_physical(&c->page_list, 0, &c->anchor_pp);
        c->write_pp = c->anchor_pp;
        qz_page_advance_pointer_or_panic(count, &c->write_pp);
        c->prev_anchor_pp = c->anchor_pp;
        return;
    }
    // The write position must lie in the last old page, because the room left is worked out from
    // that page's size below.
    QZ_ASSERT(c->write_pp.page == old_last);
    // A missing anchor is allowed only when everything written is anchored, as after a block
    // restart that left pages on the list. The new bytes then start at the write position, and so
    // does the anchor.
    if (c->anchor_pp.page == nullptr) {
        QZ_ASSERT(c->anchor_offset == c->write_offset);
        c->anchor_pp = c->write_pp;
    }
    // Here w is the fill of the last page and s its size. With s = 4096 and w = 1000 there is room
    // for 3096 bytes: a write of 500 is moved into it, while one of 5000 leaves the page cut to
    // 1000 so that the stream's bytes stay contiguous across pages. HA files take the cut in
    // either case, which keeps their new pages in place.
    const qz_uint32_t w = c->write_pp.offset, s = old_last->size;
    if (s == w) {
        qz_page_advance_pointer_or_panic(count, &c->write_pp);
    } else {
        qzcp_stat_add(c->conn, "qzcp_n_unaligned_writes", 1);
        if (s - w < count || *c->ff->ha_on) {
            old_last->size = w;
            qz_page_advance_pointer_or_panic(count, &c->write_pp);
        } else {
            // The move closes the gap of s - w bytes, and the position it leaves in `at` becomes
            // the new write position.
            qz_pointer_t at = c->write_pp;
            qz_page_move_left(&at, s - w, count);
            c->write_pp = at;
            // The new pages are empty now.
            dl_list_t rest;
            dl_init(&rest);
            qz_page_t *next = qz_page_next(old_last);
            if (next != nullptr) {
                // Pages behind the old last one held just the moved bytes. Their count of 1 from
                // the start of this method goes back to 0 before they are freed.
                dl_split(&c->page_list, &rest, &next->dlink);
                for (qz_page_t *pg = qz_page_first(&rest); pg != nullptr; pg = qz_page_next(pg))
                    qz_atomic32_set(&pg->refcnt, 0);
                qzcp_free_page_list(&rest);
            }
        }
    }
    // An anchor at the very end of its page moves to the start of the next one. For example, an
    // anchor at offset 1000 in a page just cut to 1000 bytes would otherwise point at no data.
    if (c->anchor_pp.page != nullptr && c->anchor_pp.offset >= c->anchor_pp.page->size &&
        qz_page_next(c->anchor_pp.page) != nullptr) {
        c->anchor_pp.page = qz_page_next(c->anchor_pp.page);
        c->anchor_pp.offset = 0;
    }
}

// The records that count against client_window. Anchored references are not among them, so the
// write loop tests refs_anchored_rb separately.
qz_uint32_t ring_total(const qzcl_qzcp_ctx_t *c)
{
    return c->refs_to_send_rb->count + c->segs_to_send_rb->count + c->resend.segs_to_send_rb->count;
}

} // namespace

// Once the pages are appended they belong to the stream. Before that, a zero count or a failed
// restart drain frees them, and earlier returns leave the list as it was passed in. *written is 0
// unless the whole count was accepted; there are no partial writes.
qz_err_t *qzcl_qzcp_pwrite(struct qzcl_conn *conn, struct qzcl_file *file, dl_list_t *pages, qz_uint32_t count,
                           qz_uint64_t offset, qz_uint32_t *written)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_pwrite");
    const qzcl_qzcp_file_fields_t *ff = ops->file_fields(file);
    auto *c = static_cast<qzcl_qzcp_ctx_t *>(*ff->qzcp_ctx);
    if (written != nullptr)
        *written = 0;
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "qzcp connection to %s closed", qzcp_host(conn));
    bool restart = false;
    if (offset != c->write_offset) {
        // A restart must land on a block boundary: with 8 units the block is 32768 bytes, so
        // offset 65536 qualifies and 70000 does not. The zero test also guards the modulo. After
        // the first restart only forward jumps are accepted.
        const qz_uint64_t block = static_cast<qz_uint64_t>(*ff->fixed_block_units) * 4096u;
        restart = (*ff->open_flags & QZCL_OF_BLOCK_RESTART) != 0 && block != 0 && offset % block == 0 &&
                  (!c->offset_rebased || offset >= c->write_offset);
        if (!restart) {
            qzcp_log(c, 1, QZ_LOG_WARNING,
                     "%s(): shut down qzcp context; Non-sequential write offset=%llu count=%llu pid=%d", __func__,
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(count),
                     static_cast<int>(getpid()));
            return qzcp_refuse_nonseq(c, "Non-sequential writes are not supported");
        }
    }
    // The offset was checked first, so an empty write at a refused offset still closes the stream,
    // and one at a valid restart offset moves nothing.
    if (count == 0) {
        qzcp_free_page_list(pages);
        return nullptr;
    }
    qz_err_t *err = nullptr;
    if (restart) {
        // The new pages are set aside while the old data drains, then put back on the caller's
        // list before either outcome, so that one list is freed on failure or appended on success.
        dl_list_t parked;
        dl_init(&parked);
        if (*ff->ha_on) {
            ops->ha_park_pages(file, pages);
        } else {
            dl_concat(pages, &parked);
        }
        err = drain_for_restart(c);
        if (*ff->ha_on)
            ops->ha_unpark_pages(file, pages);
        else
            dl_concat(&parked, pages);
        if (err != nullptr) {
            qzcp_free_page_list(pages);
            return err;
        }
        // All offsets jump together, which keeps the anchor equal to the write offset as
        // append_pages asserts. The data is no longer one contiguous run, and the checksum is
        // marked disabled.
        c->write_offset = c->send_offset = c->anchor_offset = c->prev_anchor_offset = offset;
        c->offset_rebased = 1;
        c->chk.chksum_disabled = 1;
        std::memset(&c->anchor_pp, 0, sizeof(c->anchor_pp));
        std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));
        // Pages still on the list need their write position, because append_pages asserts that it
        // lies in the last one.
        if (dl_is_empty(&c->page_list))
            std::memset(&c->write_pp, 0, sizeof(c->write_pp));
    }
    if (!dl_is_empty(&c->page_list) && c->write_pp.page == nullptr)
        QZ_PANIC_TEXT("qzcp stream pages without a write position");
    append_pages(c, pages, count);
    // Advanced only after the append, which compares anchor_offset with the old write offset.
    c->write_offset += count;
    // Sampled before the first send, so that a failover during that send is noticed after a later
    // wait too.
    const qz_uint32_t failovers = qzcp_failover_cnt(c);
    err = qzcl_qzcp_send_file_loop(c, 0);
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    while (err == nullptr) {
        const qz_uint32_t max_bufs = qzcp_ha_max_bufs(file);
        // Keeps 32 buffers in reserve: 64 buffers allow 32 pages. At 32 or fewer the limit is 0
        // instead of wrapping around.
        const qz_uint32_t limit = max_bufs > 32 ? max_bufs - 32 : 0;
        const qz_uint32_t free_bufs = qzcp_free_bufs(file);
        if (free_bufs < 32 || (c->page_list.count >= limit && c->resend.segs_to_send_rb->count != 0)) {
            qzcp_log(c, 1, QZ_LOG_INFO, "%s(): waiting for buffers. [FREE_BUFS=%d] [PAGE_COUNT=%d]", __func__,
                     static_cast<int>(free_bufs), static_cast<int>(c->page_list.count));
            usleep(10000);
            qz_err_t *we = qzcp_wait_all(file);
            // Tested before the wait's error is settled, because after a failover the loop must
            // end with 5549 and not resend.
            if (qzcp_failed_over(c, failovers)) {
                qzcp_log(c, 0, QZ_LOG_INFO,
                         "%s: detected that an HA failover recovery occurred during qzcl_wait_all_rpcs", __func__);
                err = qz_err_fmt(5549, "HA failover occurred");
                break;
            }
            if ((err = qzcp_settle(c, we)) != nullptr)
                break;
            qzcp_release_acked(c);
        }
        if (ring_total(c) < c->client_window && c->page_list.count < limit)
            break;
        // Without this exit a full page list with nothing in flight would keep the writer here
        // until the drain bound failed the write.
        if (c->page_list.count >= limit && free_bufs >= 32 && ring_total(c) == 0 &&
            c->refs_anchored_rb->count == 0 && c->anchor_offset == c->write_offset)
            break; // nothing the stream could release by waiting
        // Unacknowledged messages hold the rings: their replies are
        // processed here, since no other thread need be polling. The wait
        // returns with a reply; when its acknowledgement made room, the
        // throttling sleep would only idle the writer.
        bool room = false;
        if (c->resend.segs_to_send_rb->count != 0) {
            const qz_uint32_t held = ring_total(c);
            // A failed wait is answered with a resend, and only the resend's error ends the write.
            if (qzcp_wait_one(c->conn) != nullptr && (err = qzcl_qzcp_send_segs_recover(c, 0)) != nullptr)
                break;
            qzcp_release_acked(c);
            room = ring_total(c) < held;
        }
        if (room) {
            err = qzcl_qzcp_send_file_loop(c, 0);
            // The ring total is part of the mark, so acknowledgements that only shrink the rings
            // also count as progress.
            if (err == nullptr)
                err = qzcp_drain_check(c, &d, qzcp_progress_mark(c) + ring_total(c), "write");
            if (err != nullptr)
                qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to send file loop2 failed. [ERR=%d]", __func__, qz_errno(err));
            continue;
        }
        qzcl_qzcp_pause(c);
        c->retry_count++;
        const qz_uint64_t p = c->stats.n_pauses;
        const qz_uint64_t pv = c->print_value;
        // Logs at cubes of print_value to thin out repeated lines: with print_value 3 the line
        // comes at pause 27, and the next one at pause 64.
        if (p == pv * pv * pv) {
            qzcp_log(c, 1, 0,
                     "%s(): pausing in write loop, %d %d %d %d %llu page_list = %d free_buffs = %d retry_count = %d, "
                     "print_value = %d",
                     __func__, c->refs_to_send_rb->count, c->segs_to_send_rb->count,
                     c->resend.segs_to_send_rb->count, c->client_window, static_cast<unsigned long long>(p),
                     c->page_list.count, free_bufs, c->retry_count, c->print_value);
            c->print_value++;
        }
        err = qzcl_qzcp_send_file_loop(c, 0);
        if (err == nullptr)
            err = qzcp_drain_check(c, &d, qzcp_progress_mark(c) + ring_total(c), "write");
        if (err != nullptr)
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to send file loop2 failed. [ERR=%d]", __func__, qz_errno(err));
    }
    // After a failover the counters are left alone, and the file's statistics are refreshed only
    // while the file still points to this context.
    if (err == nullptr || qz_errno(err) != 5549) {
        c->retry_count = 0;
        if (*ff->qzcp_ctx == c)
            qzcp_refresh_file_stats(c);
    }
    if (err == nullptr) {
        if (written != nullptr)
            *written = count;
        return nullptr;
    }
    qz_log(0, QZ_LOG_ERR, nullptr, "%s: Error in qzcl qzcp pwrite. [ERR=%d]", __func__, qz_errno(err));
    if (qz_errno(err) == 5549) {
        qzcp_logc(conn, 1, QZ_LOG_DEBUG, "%s: detected that an HA failover recovery has occurred", __func__);
        // Only an HA file is replayed by the recovery: then the bytes count
        // as written.
        if (*ff->ha_on && *ff->ha_state == 0) {
            if (written != nullptr)
                *written = count;
            return nullptr;
        }
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: Error detected in HA recovery\n", __func__);
    }
    return err;
}
