// The send loop: anchoring, the reference exchange (SEND_REFS, RECV_REFS)
// within the appliance's window, and the fan-out recovery.
#include <cstring>

#include "dedup/segment/qz_qzcp.h"
#include "dedup/stream/qzcl_qzcp_priv.h"
#include "runtime/qz_panic.h"

// Looks at no more than the first n records and stops at the ring's count, so an empty ring or n
// of 0 gives false.
bool qzcl_qzcp_has_right_ref(qz_ringbuf_t *rb, qz_uint32_t n)
{
    for (qz_uint32_t i = 0; i < n && i < rb->count; ++i)
        if (seg_ref_is_right(&qzcp_rec(rb, i)->ref))
            return true;
    return false;
}

void qzcp_release_acked(qzcl_qzcp_ctx_t *c)
{
    // The lock covers the read of seq alone. A value that grows right afterwards just leaves some
    // records for the next call.
    qz_mutex_lock(&c->async_mutex);
    const qz_uint32_t acked = c->resend.seq;
    qz_mutex_unlock(&c->async_mutex);
    qz_ringbuf_t *rb = c->resend.segs_to_send_rb;
    // Stops at the first record not below acked, so it relies on the ring being in ascending seq
    // order. With acked at 7 and records 5, 6, 7, the first two are freed and 7 stays.
    while (rb->count != 0 && qzcp_rec(rb, 0)->seq < acked) {
        auto *r = static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(rb));
        qzcl_qzcp_free_seg_pages(r);
    }
}

// Moves references from the front of refs_to_send_rb into refs_staging and sends them in one call.
// *sent counts those that use up window, which the caller adds to the pending count. A nonzero
// again repeats a batch already accounted for: the pending ring, checksum and statistics are then
// left alone.
qz_err_t *qzcl_qzcp_send_refs(qzcl_qzcp_ctx_t *c, qz_uint32_t n, qz_uint32_t window, qz_uint32_t *sent,
                              qz_uint32_t again)
{
    *sent = 0;
    qz_ringbuf_t *rb = c->refs_to_send_rb;
    const qz_uint64_t first_offset = c->send_offset;
    qz_uint64_t bytes = 0;
    qz_uint32_t taken = 0, nrefs = 0;
    if (n > c->client_window)
        n = c->client_window;
    while (taken < n && window > 0 && rb->count != 0) {
        qzcl_qzcp_seg_t *r = qzcp_rec(rb, 0);
        const qz_uint32_t kind = seg_ref_kind(&r->ref);
        // A LEFT goes out only if a RIGHT is within the part of the ring the window covers. With
        // LEFT, RIGHT queued, a window of 1 holds the LEFT back and a window of 2 lets both go.
        // The held flag keeps the send loop from trying again until an answer brings progress.
        if (seg_ref_is_left(&r->ref) && !qzcl_qzcp_has_right_ref(rb, window < rb->count ? window : rb->count)) {
            c->stats.n_partial_marker_not_sent++;
            c->partial_marker_held = 1;
            break;
        }
        r = static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(rb));
        ++taken;
        // These kinds expect an answer, so they use window and wait in segs_to_send_rb. A batch of
        // FULL, LEFT, EMBEDDED, RIGHT puts 4 references on the wire but sets *sent to 3, since the
        // RIGHT is covered by its LEFT.
        if (seg_ref_is_full(&r->ref) || kind == SEG_REF_LEFT) {
            if (!again && qz_ringbuf_enq(c->segs_to_send_rb, r, 1) != 1)
                return qz_err_fmt(QZ_ERR_FULL, "qzcp pending segment ring full");
            ++*sent;
            --window;
        } else if (kind == SEG_REF_EMBEDDED) {
            ++*sent;
            --window;
            c->stats.n_embedded_markers++;
            if (!again) {
                // Before the group's LEFT, which is the ring's last record.
                qz_ringbuf_t *s = c->segs_to_send_rb;
                // Needs a LEFT already in the ring to go in front of, and one free slot for moving
                // it back.
                if (s->count == 0 || qzcp_free_recs(s) == 0)
                    return qz_err_fmt(QZ_ERR_FULL, "qzcp pending segment ring full");
                // Copied by value because its slot is overwritten next. A ring of A, LEFT becomes
                // A, EMBEDDED, LEFT.
                qzcl_qzcp_seg_t left = *qzcp_rec(s, s->count - 1);
                *qzcp_rec(s, s->count - 1) = *r;
                QZ_ASSERT(qz_ringbuf_enq(s, &left, 1) == 1);
            }
        } else if (kind == SEG_REF_INLINE) {
            c->stats.n_inlined_markers++;
        }
        std::memcpy(&c->refs_staging[nrefs++], &r->ref, sizeof(seg_ref_t));
        // A repeated batch was added to the checksum on its first attempt; adding it again would
        // count its bytes twice.
        if (!again) {
            qzcp_chksum_add(&c->chk.chksum_ctx, r->ref.fp.chksum, r->ref.size);
            c->stats.n_segments++;
            c->stats.n_bytes += r->ref.size;
            // Every reference is assumed to be held by the server until qzcl_qzcp_recv_refs
            // subtracts those it asks for.
            c->stats.run_identical_segments++;
            c->stats.run_identical_bytes += r->ref.size;
        }
        bytes += r->ref.size;
        // Advances before the call is made, so on failure the offset and the ring are already
        // moved. The send loop saves both beforehand for this reason.
        c->send_offset += r->ref.size;
    }
    // Happens when the ring is empty, the window is 0, or the first record is a held LEFT. No call
    // is made and no sequence number is used.
    if (nrefs == 0)
        return nullptr;
    // A batch must not end inside a LEFT and RIGHT pair.
    const seg_ref_t *last = &c->refs_staging[nrefs - 1];
    QZ_ASSERT(seg_ref_is_full(last) || seg_ref_is_right(last));
    c->stats.n_send_refs_calls++;
    // Read before the call, so that a duplicate status can be tied to a reconnect during it.
    const qz_uint64_t gen = qzcp_reconnects(c);
    qzcp_sw_start(c, QZSW_SEND_REFS);
    c->stats.n_wire_bytes += static_cast<qz_uint64_t>(nrefs) * QZ_QZCP_XDR_SEG_REF_LEN + QZCL_QZCP_WIRE_SEND_REFS;
    QZP_SEND_REFS3args a;
    std::memset(&a, 0, sizeof(a));
    qzcp_fh3(c, &a.file);
    a.offset = first_offset;
    a.length = bytes;
    a.refs.refs_len = nrefs;
    a.refs.refs_val = c->refs_staging;
    a.idx = c->ctx_idx;
    a.seq = c->send_refs_seq++;
    a.flags = static_cast<nfsstat3>(c->offset_rebased ? 1 : 0);
    if (c->check_sends) {
        if (!qz_qzcp_refs_fp_valid(c->refs_staging, nrefs))
            qzcp_log(c, 1, 0, "%s() qzcp seq %d fingerprint SHA1 is ALL 0xfafafafa - this might be a problem.",
                     __func__, a.seq);
        seg_ref_t *list = c->refs_staging;
        if (!qz_qzcp_generate_refs_net_order_crc(nrefs, &list, nrefs, &a.refs_crc))
            qzcp_log(c, 0, QZ_LOG_ERR, "%s(): Unable to generate refs CRC while Recovering", __func__);
    }
    nfsstat3 res{};
    enum clnt_stat st = RPC_FAILED;
    qz_err_t *err = qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzp_send_refs_3), &a, &st, &res, 0,
                                     "QZCP_SEND_REFS", 59);
    if (err != nullptr && qz_errno(err) == 5549)
        return err;
    qzcp_sw_stop(c, QZSW_SEND_REFS);
    if (err != nullptr)
        return err;
    const qz_uint32_t status = static_cast<qz_uint32_t>(res);
    if (st != RPC_SUCCESS) {
        qzcp_log(c, 0, QZ_LOG_WARNING, "%s: Error on QZCP_SEND_REFS  %d: %s", __func__, static_cast<int>(st),
                 clnt_sperrno(st));
        return qzcp_rpc_err(st);
    }
    if (status == 0)
        return nullptr;
    // Status 17 is "already exists". After a reconnect it means the first transmission had arrived
    // and the repeat hit it, so the batch counts as delivered. Without a reconnect it is an error
    // like the others.
    if (status == 17 && qzcp_reconnects(c) != gen) {
        qzcp_log(c, 0, QZ_LOG_INFO, "%s: recovery caused  duplicate QZCP_SEND_REFS", __func__);
        return nullptr;
    }
    // Returned with their own codes, since the send loop picks these two out to start the fan-out
    // recovery.
    if (status == 5048 || status == 5105)
        return qz_err_fmt(static_cast<qz_errno_t>(status), "fanout error on QZCP_SEND_REFS (res %d)",
                          static_cast<int>(status));
    // 5549 of the reply: the failover, for the HA recovery.
    if (status == 5549)
        return qz_err_fmt(5549, "HA failover on QZCP_SEND_REFS");
    return qzcp_status_err(status, "server error %u on QZCP_SEND_REFS", status);
}

// *count is the capacity of buf on entry and the number of segments asked for on return. The three
// outputs are written only on success. It also reports failures of earlier asynchronous sends,
// which have no caller of their own to return to.
qz_err_t *qzcl_qzcp_recv_refs(qzcl_qzcp_ctx_t *c, seg_ref_t *buf, qz_uint32_t *count, qz_uint32_t *window,
                              qz_uint32_t *pending)
{
    const qz_uint32_t cap = *count;
    qz_uint32_t got = 0, new_window = c->refs_window, new_pending = 0;
    // Without deduplication there is no call to the server: the answer is built locally as if it
    // lacked every segment, and the window stays as it is.
    if ((*c->ff->open_flags & QZCL_OF_NO_DEDUP) != 0) {
        qz_ringbuf_t *s = c->segs_to_send_rb;
        // Every reference sent and unanswered is missing; a LEFT carries its
        // right part's size as the appliance would report it.
        for (qz_uint32_t i = 0; i < s->count && got < cap && got < c->num_refs_pending_at_server; ++i) {
            // The unanswered references are the newest records, at the ring's end. With 5 records
            // and 3 pending, the walk covers indexes 2, 3 and 4.
            const qzcl_qzcp_seg_t *r = qzcp_rec(s, s->count - c->num_refs_pending_at_server + i);
            buf[got] = r->ref;
            // A LEFT of 3000 bytes with a right part of 1200 is reported as 4200. A record with
            // right_size 0 keeps its size.
            buf[got].size = static_cast<qz_uint16_t>(r->ref.size + r->right_size);
            ++got;
        }
        // What did not fit into buf stays pending for the next call: 300 pending with room for 256
        // leaves 44.
        new_pending = c->num_refs_pending_at_server - got;
    } else {
        c->stats.n_recv_refs_calls++;
        c->stats.n_wire_bytes += QZCL_QZCP_WIRE_RECV_REFS;
        QZP_RECV_REFS3args a;
        std::memset(&a, 0, sizeof(a));
        qzcp_fh3(c, &a.file);
        a.max_refs = cap;
        a.idx = c->ctx_idx;
        a.seq = c->recv_refs_seq++;
        QZP_RECV_REFS3res r;
        std::memset(&r, 0, sizeof(r));
        // Gives the XDR decoder a buffer, so the references land directly in buf and nothing is
        // allocated for them.
        r.refs.refs_val = buf;
        r.refs.refs_len = cap;
        enum clnt_stat st = RPC_FAILED;
        qzcp_sw_start(c, QZSW_RECV_REFS);
        qz_err_t *err = qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzp_recv_refs_3), &a, &st, &r, 0,
                                         "QZCP_RECV_REFS", 61);
        qzcp_sw_stop(c, QZSW_RECV_REFS);
        if (err != nullptr)
            return err;
        if (st != RPC_SUCCESS) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: failed to communicate with destination, error code %d (%s)", __func__,
                     static_cast<int>(st), clnt_sperrno(st));
            return qz_err_fmt(QZ_ERR_RPC_OP, "%s: failed to communicate with destination, error code %d (%s)",
                              __func__, static_cast<int>(st), clnt_sperrno(st));
        }
        if (r.eno != 0) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s res.eno = %d", __func__, static_cast<int>(r.eno));
            return qzcp_status_err(static_cast<qz_uint32_t>(r.eno), "recv refs failed");
        }
        got = r.refs.refs_len;
        // Checked before any entry is used: the length comes from the reply, and the data must
        // still be in the caller's buffer.
        if (got > cap || r.refs.refs_val != buf)
            return qz_err_fmt(QZ_ERR_RPC_CORRUPTED, "recv refs: answer of %u references for %u", got, cap);
        new_window = r.refs_window;
        new_pending = r.refs_pending;
    }
    // Both values are copied under one lock so that they belong together. The lock is released
    // before the recovery, which may take time.
    qz_mutex_lock(&c->async_mutex);
    const qz_int32_t eno = c->eno;
    const qz_uint32_t recovery = c->send_segs_recovery_needed;
    qz_mutex_unlock(&c->async_mutex);
    if (eno != 0) {
        qzcp_log(c, 0, QZ_LOG_ERR, "%s c->eno = %d, c->send_segs_recovery_needed = %d", __func__, eno, recovery);
        if (!recovery)
            return qz_err_fmt(eno, "asynchronous segment send failed");
        if (qz_err_t *e = qzcl_qzcp_send_segs_recover(c, 0))
            return e;
    }
    // Segments asked for were not identical after all. After 10 full references are sent and 3 are
    // asked for, 7 remain in the run.
    for (qz_uint32_t i = 0; i < got; ++i) {
        c->stats.run_identical_segments--;
        c->stats.run_identical_bytes -= buf[i].size;
    }
    *count = got;
    // The appliance's numbers, bounded by what this stream can have out.
    *window = new_window > c->server_ref_limit ? c->server_ref_limit : new_window;
    *pending = new_pending;
    return nullptr;
}

// Drops all queued references and sets prev_anchor_pp to the page position where segmentation
// restarts. The caller must have put send_offset back to the restart point first, as the search
// compares against it. The pages themselves are not freed here.
void qzcl_qzcp_reset_rb_on_fanout(qzcl_qzcp_ctx_t *c)
{
    qzcp_ring_empty(c->refs_anchored_rb);
    qzcp_ring_empty(c->refs_to_send_rb);
    bool found = false;
    qz_pointer_t restart{};
    qz_ringbuf_t *s = c->segs_to_send_rb;
    while (s->count != 0) {
        auto *r = static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(s));
        // The first page-holding record that starts at send_offset supplies the position. The loop
        // still continues, because the ring has to end up empty.
        if (!found && qzcp_rec_holds_pages(&r->ref) && r->offset == c->send_offset) {
            restart = r->data_pp;
            found = true;
        }
        (void)r;
    }
    if (found) {
        c->prev_anchor_pp = restart;
    } else {
        // Without a matching record, the restart is at logical offset 0 of the page list, the
        // oldest byte still held.
        qz_page_logical_to_physical(&c->page_list, 0, &c->prev_anchor_pp);
    }
    qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, Done reset ring buffers and offset=%llu found=%d", __func__,
             __LINE__, c->ctx_idx, static_cast<unsigned long long>(c->send_offset), found ? 1 : 0);
}

namespace {

qz_err_t *do_send_segs(qzcl_qzcp_ctx_t *c, qz_uint32_t got, qz_uint32_t window, const char *what)
{
    if (got != 0) {
        if (qz_err_t *e = qzcl_qzcp_send_segs(c, c->refs_staging, got)) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to %s failed. [ERR=%d]", __func__, what, qz_errno(e));
            return e;
        }
    }
    // Summed in 64 bits so that a large window cannot wrap before the cap. A window of 10 with 4
    // segments asked for gives 14, cut to 12 if server_ref_limit is 12.
    qz_uint64_t w = static_cast<qz_uint64_t>(window) + got;
    c->refs_window = static_cast<qz_uint32_t>(w > c->server_ref_limit ? c->server_ref_limit : w);
    return nullptr;
}

// Accounts an answer: pending is bounded by what was sent unanswered.
void take_pending(qzcl_qzcp_ctx_t *c, qz_uint32_t pending)
{
    // The count can only fall here: with 5 pending, a reply of 8 leaves 5 and a reply of 2 gives
    // 2.
    c->num_refs_pending_at_server = pending < c->num_refs_pending_at_server ? pending : c->num_refs_pending_at_server;
}

// Recovers from a fan-out error in two stages. It first collects all outstanding answers and sends
// the same batch again. If that fails with a fan-out error as well, it rewinds the stream to where
// the batch began, so that the data is cut into segments anew. The saved arguments are the state
// from before the first attempt.
qz_err_t *fanout(qzcl_qzcp_ctx_t *c, qz_err_t *first, const qzcl_qzcp_chk_block_t &saved_chk,
                 qz_uint64_t saved_send_offset, qz_uint32_t saved_head, qz_uint32_t saved_count, qz_uint32_t n,
                 bool *progress)
{
    qzcp_log(c, 0, QZ_LOG_ERR,
             "%s: send ref failed, fanout 1:forced_resegmentation=%llu, detect_marker=%d, "
             "num_refs_pending_at_server=%u, [ERR=%d]\n",
             __func__, static_cast<unsigned long long>(c->stats.n_forced_resegmentations), c->detect_markers,
             c->num_refs_pending_at_server, qz_errno(first));
    print_qzcl_qzcp_ctx_details(c);
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    // References sent before the failed batch are settled first, so the repeat starts with none
    // pending. The failed batch itself was never added to this count.
    while (c->num_refs_pending_at_server != 0) {
        qzcl_qzcp_pause(c);
        // Reset on each pass, because qzcl_qzcp_recv_refs overwrites got with the number of
        // answers.
        qz_uint32_t got = c->client_window, window = 0, pending = 0;
        qz_err_t *e = qzcl_qzcp_recv_refs(c, c->refs_staging, &got, &window, &pending);
        if (e == nullptr) {
            take_pending(c, pending);
            e = do_send_segs(c, got, window, "send seg");
        }
        if (e == nullptr)
            e = qzcp_drain_check(c, &d, qzcp_progress_mark(c), "fan-out drain");
        if (e != nullptr) {
            if (qz_errno(e) == 5549)
                return e;
            c->partial_marker_held = 0;
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to recv ref/send seg failed. [ERR=%d]", __func__, qz_errno(e));
            return e;
        }
    }
    c->partial_marker_held = 0;
    const qz_uint32_t before = qzcp_failover_cnt(c);
    qz_err_t *we = qzcp_wait_all(c->file);
    if (qzcp_failed_over(c, before)) {
        qzcp_log(c, 0, QZ_LOG_ERR, "%s: detected that an HA failover recovery occurred during qzcl_wait_all_rpcs",
                 __func__);
        return qz_err_fmt(5549, "%s: HA failover error", __func__);
    }
    if (we != nullptr)
        qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to RPC wait failed. [ERR=%d]", __func__, qz_errno(we));
    qz_err_t *re = qzcp_settle(c, we);
    qzcp_release_acked(c);
    if (re != nullptr && qz_errno(re) == 5549)
        return re;
    c->send_offset = saved_send_offset;
    // Dequeuing moved just head and count, so putting them back makes the taken records visible
    // again. This holds only while their slots have not been reused.
    c->refs_to_send_rb->head = saved_head;
    c->refs_to_send_rb->count = saved_count;
    qz_uint32_t was = 0, now = 0;
    seg_chksum_final_t0(&saved_chk.chksum_ctx, &was);
    seg_chksum_final_t0(&c->chk.chksum_ctx, &now);
    qzcp_log(c, 0, QZ_LOG_INFO, "%s:%d save_chksum_ctx xor=%x, c->chksum_ctx xor=%x", __func__, __LINE__, was, now);
    qz_uint32_t sent = 0;
    qz_err_t *e = qzcl_qzcp_send_refs(c, n, c->refs_window - c->window_reserve, &sent, 1);
    if (e == nullptr) {
        c->num_refs_pending_at_server += sent;
        // Stops at 0 instead of wrapping, as the field is unsigned.
        c->refs_window -= sent < c->refs_window ? sent : c->refs_window;
        *progress = true;
        return nullptr;
    }
    qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to send refs2 failed. [ERR=%d]", __func__, qz_errno(e));
    const qz_errno_t code = qz_errno(e);
    if (code == 5549)
        return e;
    // Segmenting again is tried only for the two fan-out codes, and only if detect_markers or
    // client_fanout was on. Other failures go to the caller.
    if ((code != 5048 && code != 5105) || (!c->detect_markers && !c->client_fanout)) {
        print_qzcl_qzcp_ctx_details(c);
        qzcp_log(c, 1, QZ_LOG_ERR,
                 "%s: send ref 2 failed, forced_resegmentation=%llu, detect_marker=%d, client_fanout=%d [ERR=%d]",
                 __func__, static_cast<unsigned long long>(c->stats.n_forced_resegmentations), c->detect_markers,
                 c->client_fanout, code);
        return e;
    }
    // Keeps the recovery from cycling: once more than one resegmentation was forced and the last
    // began at this same offset, the error is final.
    if (c->stats.n_forced_resegmentations > 1 && c->forced_reseg_offset == saved_send_offset) {
        qzcp_log(c, 1, QZ_LOG_ERR, "%s: send ref 2 failed after forced_resegmentation - %llu:%d:%d:%llu [ERR=%d]",
                 __func__, static_cast<unsigned long long>(c->stats.n_forced_resegmentations), c->detect_markers,
                 c->client_fanout, static_cast<unsigned long long>(c->forced_reseg_offset), code);
        print_qzcl_qzcp_ctx_details(c);
        return e;
    }
    // Anchoring may have run ahead of sending. All three offsets return to the batch's start, so
    // segments anchored beyond it are cut again as well.
    c->send_offset = c->anchor_offset = c->prev_anchor_offset = saved_send_offset;
    // The failed batch was added to the running checksum. Its bytes will be added again when the
    // new segments are sent, so the old value must come back.
    c->chk = saved_chk;
    // Runs after send_offset is rewound, since it looks for the record at that offset.
    qzcl_qzcp_reset_rb_on_fanout(c);
    QZ_ASSERT(c->prev_anchor_pp.page != nullptr);
    c->anchor_pp = c->prev_anchor_pp;
    c->stats.n_forced_resegmentations++;
    c->forced_reseg_offset = saved_send_offset;
    // With this off, a further fan-out error passes the test above only when client_fanout is set.
    c->detect_markers = 0;
    c->server_fanout_forced_reseg = 1;
    c->pause_anchoring = 0;
    print_qzcl_qzcp_ctx_details(c);
    qzcp_log(c, 1, QZ_LOG_INFO,
             "%s: FANOUT 2 - do resegmentation: forced_reseg=%llu, detect_marker=%d, client_fanout=%d, send_offset=%lu",
             __func__, static_cast<unsigned long long>(c->stats.n_forced_resegmentations), c->detect_markers,
             c->client_fanout, static_cast<unsigned long>(c->send_offset));
    *progress = true;
    return nullptr;
}

} // namespace

// Each pass anchors new data, sends references as the window allows, and collects answers along
// with the segments they ask for. It repeats while a pass makes progress and then returns without
// waiting, so a successful return does not mean that everything was sent.
qz_err_t *qzcl_qzcp_send_file_loop(qzcl_qzcp_ctx_t *c, qz_uint32_t force)
{
    for (;;) {
        bool progress = false;
        qz_uint32_t fresh = 0;
        if (qz_err_t *e = qzcl_qzcp_anchor(c, &fresh, force)) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to anchor failed. [ERR=%d]", __func__, qz_errno(e));
            return e;
        }
        progress = fresh != 0;
        const qz_uint32_t n = c->refs_to_send_rb->count;
        // The reserve is kept out of use: a window of 10 with a reserve of 8 leaves 2 for this
        // batch, and a window of 8 sends nothing.
        if (n > 0 && c->refs_window > c->window_reserve && !c->partial_marker_held) {
            if (c->client_fanout) {
                qzcp_log(c, 0, QZ_LOG_INFO, "%s:%d - client fanout: idx=%u, num_recs rb: %u:%u:%u, num_recs_before=%u",
                         __func__, __LINE__, c->ctx_idx, c->refs_anchored_rb->count, n, c->segs_to_send_rb->count, n);
                print_qzcl_qzcp_ctx_details(c);
            }
            // Saved before the send, which changes checksum, offset and ring even if its call
            // fails. The recovery needs the state from before the batch.
            const qzcl_qzcp_chk_block_t saved_chk = c->chk;
            const qz_uint64_t saved_send = c->send_offset;
            const qz_uint32_t head = c->refs_to_send_rb->head, count = c->refs_to_send_rb->count;
            qz_uint32_t sent = 0;
            qz_err_t *e = qzcl_qzcp_send_refs(c, n, c->refs_window - c->window_reserve, &sent, 0);
            if (e == nullptr) {
                c->num_refs_pending_at_server += sent;
                c->refs_window -= sent < c->refs_window ? sent : c->refs_window;
                // Judged by the ring and not by sent, because some kinds leave the ring without
                // being counted in sent.
                progress = progress || c->refs_to_send_rb->count != count;
            } else if (qz_errno(e) == 5549) {
                qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to send ref failed. [ERR=%d]", __func__, qz_errno(e));
                return e;
            } else if (qz_errno(e) != 5048 && qz_errno(e) != 5105) {
                return e;
            } else if ((e = fanout(c, e, saved_chk, saved_send, head, count, n, &progress)) != nullptr) {
                return e;
            }
        }
        const qz_uint64_t now = qz_clock_monotonic_ns() / 1000u; // microseconds, as recv_retry_at
        // Answers are also fetched with nothing pending when the window is used up, since a reply
        // is what can widen it again. A recv_retry_at of 0 means there is no delay to observe.
        if ((c->num_refs_pending_at_server != 0 || c->refs_window <= c->window_reserve) &&
            (c->recv_retry_at == 0 || now >= c->recv_retry_at)) {
            const qz_uint32_t before = c->num_refs_pending_at_server;
            qz_uint32_t got = c->client_window, window = 0, pending = 0;
            qz_err_t *e = qzcl_qzcp_recv_refs(c, c->refs_staging, &got, &window, &pending);
            if (e != nullptr) {
                qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to recv refs2 failed. [ERR=%d]", __func__, qz_errno(e));
                return e;
            }
            take_pending(c, pending);
            // An answer with no segments asked for and no drop in pending counts as no news. The
            // next request is put off by 1 ms, then 5 ms, then 10 ms for each later one. Nothing
            // sleeps here: the time is noted and checked on later passes.
            if (c->num_refs_pending_at_server >= before && got == 0) {
                c->recv_retry_at = now + (c->retry_count == 0 ? 1000u : c->retry_count == 1 ? 5000u : 10000u);
                c->retry_count++;
            } else {
                // News resets the delay and lets a held LEFT be tried again, as the window may now
                // cover its RIGHT.
                c->recv_retry_at = 0;
                c->retry_count = 0;
                c->partial_marker_held = 0;
                progress = true;
            }
            if (c->num_refs_pending_at_server == 0)
                qzcp_publish_identical(c);
            // Goes before the trimming below, which removes records from the pending ring and
            // frees their pages.
            if ((e = do_send_segs(c, got, window, "send segs2")) != nullptr)
                return e;
            // Records the appliance answered and did not ask for are segments
            // it holds: they go now, so that a full ring never holds the
            // writer while nothing is pending.
            qz_ringbuf_t *s = c->segs_to_send_rb;
            // Drops the oldest records first: with 5 in the ring and 2 still pending, 3 go and the
            // 2 newest stay.
            while (s->count > c->num_refs_pending_at_server) {
                auto *r = static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(s));
                if (qzcp_rec_holds_pages(&r->ref))
                    qzcl_qzcp_free_seg_pages(r);
            }
        }
        qzcp_release_acked(c);
        // Waiting is left to the caller, which can pause and call again.
        if (!progress)
            return nullptr;
    }
}
