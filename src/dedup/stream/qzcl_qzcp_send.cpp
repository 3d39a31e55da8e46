// Segment sending: the data of the references the appliance lacks,
// gathered per message, compressed and sent asynchronously (SEND_SEGS),
// acknowledged cumulatively by the completions.
#include <cstring>

#include "dedup/segment/qz_qzcp.h"
#include "dedup/stream/qzcl_qzcp_priv.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_panic.h"

// Fills dst with ref.size bytes from data_pp and, directly behind them, right_size bytes from
// right_pp, so dst needs room for the sum: sizes 3000 and 1000 fill bytes 0 to 3999. The reads go
// through local copies of the page pointers, so the record's own pointers still name the start of
// the data if the segment has to be gathered again.
qz_err_t *qzcp_gather(const qzcl_qzcp_seg_t *rec, qz_uint8_t *dst)
{
    qz_pointer_t p = rec->data_pp;
    if (qz_err_t *e = qz_page_read(dst, rec->ref.size, &p))
        return e;
    if (rec->right_size != 0) {
        qz_pointer_t r = rec->right_pp;
        if (qz_err_t *e = qz_page_read(dst + rec->ref.size, rec->right_size, &r))
            return e;
    }
    return nullptr;
}

// Completes a message whose references are already set: compression type, payload and, with
// check_sends, both checksums. The payload is not copied. a->data ends up pointing into data or
// comp_buf, so that buffer must stay untouched until the message has been encoded. On error
// a->data is not filled in and the message must not be sent.
qz_err_t *qzcp_seal_message(qzcl_qzcp_ctx_t *c, QZP_SEND_SEGS3args *a, qz_uint8_t *data, qz_uint32_t len,
                            qz_uint8_t *comp_buf, int recovering)
{
    const qz_uint32_t n = a->refs.refs_len;
    // The fingerprints are checked against the uncompressed bytes, so this has to come before
    // compression. A mismatch is only logged; the message still goes on.
    if (c->check_sends) {
        char text[512];
        if (!qz_qzcp_verify_refs(a->refs.refs_val, n, data, len, sizeof(text), text))
            qzcp_log(c, 1, 0, "%s() qzcp seq %d fingerprint SHA1 %s", __func__, a->seq, text);
    }
    a->comp_type = static_cast<nfsstat3>(c->compressor->lctype);
    if (c->compressor->lctype == QZ_LC_NONE) {
        a->data.data_val = reinterpret_cast<char *>(data);
        a->data.data_len = len;
    } else {
        c->stats.n_compress_calls++;
        qzcp_sw_start(c, QZSW_COMPRESS);
        qzlc_reset(c->compressor, comp_buf, c->comp_buf_size);
        qz_err_t *e = qzlc_compress_block(c->compressor, data, static_cast<int>(len));
        if (e == nullptr)
            e = qzlc_flush(c->compressor);
        // -1 stands for a failed compression. The check below tests for a negative length before
        // the cast, since -1 as unsigned would be 4294967295.
        const int out = e == nullptr ? qzlc_compressed_len(c->compressor) : -1;
        qzcp_sw_stop(c, QZSW_COMPRESS);
        if (e == nullptr && (out < 0 || static_cast<qz_uint32_t>(out) > c->comp_buf_size))
            e = qz_err_fmt(QZ_ERR_OVERFLOW, "value exceeds upper bound");
        if (e != nullptr) {
            if (recovering)
                qzcp_log(c, 0, QZ_LOG_ERR, "%s(): Seg compression error while Recovering", __func__);
            return e;
        }
        a->data.data_val = reinterpret_cast<char *>(comp_buf);
        a->data.data_len = static_cast<u_int>(out);
    }
    if (c->check_sends) {
        if (!qz_qzcp_refs_fp_valid(a->refs.refs_val, n))
            qzcp_log(c, 1, 0, "%s() qzcp seq %d fingerprint SHA1 is ALL 0xfafafafa - this might be a problem.",
                     __func__, a->seq);
        // The call gets the address of a local pointer, so refs_val itself cannot be moved by it.
        seg_ref_t *list = a->refs.refs_val;
        // The message's own count is the limit: it never exceeds what it holds.
        if (!qz_qzcp_generate_refs_net_order_crc(n, &list, n, &a->refs_crc))
            qzcp_log(c, 0, QZ_LOG_ERR, recovering ? "%s(): Unable to generate refs CRC while Recovering"
                                                  : "%s(): Unable to generate refs CRC",
                     __func__);
        // This checksum covers the payload as it travels, after compression, and so can be
        // computed only once a->data is set.
        qz_crc32c_ctx_t crc{0, 0};
        qz_crc32c_update(&crc, a->data.data_val, a->data.data_len);
        a->data_crc = crc.crc;
    }
    return nullptr;
}

namespace {

bool fp_equal(const seg_ref_t *a, const seg_ref_t *b)
{
    return std::memcmp(&a->fp, &b->fp, sizeof(seg_fp_t)) == 0;
}

// Appends a record to the resend ring, waiting for acknowledgements when
// it is full.
qz_err_t *to_resend(qzcl_qzcp_ctx_t *c, const qzcl_qzcp_seg_t *rec)
{
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    // Space already acknowledged is reclaimed before anything blocks. Only if the ring is still
    // full does the loop wait for a completion, which may raise the acknowledged sequence number
    // for the next pass.
    while (qz_ringbuf_enq(c->resend.segs_to_send_rb, rec, 1) != 1) {
        qzcp_release_acked(c);
        if (qzcp_free_recs(c->resend.segs_to_send_rb) != 0)
            continue;
        // A failed wait does not end the loop: the stream is recovered, and only a failed recovery
        // is returned.
        if (qzcp_wait_one(c->conn) != nullptr) {
            if (qz_err_t *e = qzcl_qzcp_send_segs_recover(c, 0))
                return e;
        }
        if (qz_err_t *e = qzcp_drain_check(c, &d, qzcp_progress_mark(c), "resend ring"))
            return e;
    }
    return nullptr;
}

// Waits until the slot's last call has completed.
qz_err_t *slot_free(qzcl_qzcp_ctx_t *c, qz_uint32_t i)
{
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    for (;;) {
        qz_mutex_lock(&c->async_mutex);
        const qz_uint32_t busy = c->slot_seq[i];
        qz_mutex_unlock(&c->async_mutex);
        if (busy == 0)
            return nullptr;
        if (qz_err_t *e = qzcp_wait_one(c->conn))
            return e;
        if (qz_err_t *e = qzcp_drain_check(c, &d, qzcp_progress_mark(c), "send slot"))
            return e;
    }
}

// Tells the send errors that send_one answers with a recovery from those it returns as a final
// connection failure.
bool recoverable(enum clnt_stat st)
{
    return st == RPC_CANTSEND || st == RPC_CANTRECV || st == RPC_TIMEDOUT || st == RPC_PROGUNAVAIL ||
           st == static_cast<enum clnt_stat>(15) || st == RPC_FAILED;
}

// Sends one message with as many of the leading references as fit. Segments go from the pending
// ring through the gather buffer into the resend ring before the call is made, so an error from
// sealing onward leaves them available for a resend. *used stays untouched if gathering fails.
qz_err_t *send_one(qzcl_qzcp_ctx_t *c, seg_ref_t *refs, qz_uint32_t n, qz_uint32_t *used)
{
    const qz_uint32_t seq = c->seg_seq;
    // Sequence numbers that differ by QZCL_QZCP_SLOTS share a slot, which limits the calls in
    // flight to the number of slots.
    const qz_uint32_t si = seq % QZCL_QZCP_SLOTS;
    if (qz_err_t *e = slot_free(c, si))
        return e;
    QZP_SEND_SEGS3args *a = &c->send_slots[si].args;
    // Clearing has to follow slot_free, as the completion of the slot's previous call still reads
    // seq from it. It also leaves both checksums zero when check_sends is off.
    std::memset(&c->send_slots[si], 0, sizeof(c->send_slots[si]));
    qzcp_fh3(c, &a->file);
    a->refs.refs_val = refs;
    a->idx = c->ctx_idx;
    a->seq = seq;
    qz_uint32_t len = 0, k = 0;
    qz_ringbuf_t *pend = c->segs_to_send_rb;
    while (k < n) {
        const seg_ref_t *want = &refs[k];
        // One message always takes one reference at least (the data limit
        // holds one of the largest size).
        if (k > 0 && (static_cast<qz_uint64_t>(len) + want->size >= c->seg_data_size || k >= c->max_refs_per_send))
            break;
        qzcl_qzcp_seg_t *rec = nullptr;
        // Pending records and wanted references must be in the same order. Records ahead of the
        // match are not wanted by this list, so they are dropped and their pages freed; a
        // reference out of order would therefore find its record already gone.
        while (pend->count != 0) {
            qzcl_qzcp_seg_t *r = qzcp_rec(pend, 0);
            // The wanted size counts both parts of the record: 3000 bytes plus a right part of
            // 1000 match a reference of 4000.
            if (fp_equal(&r->ref, want) && static_cast<qz_uint32_t>(r->ref.size) + r->right_size == want->size) {
                rec = static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(pend));
                break;
            }
            qzcl_qzcp_free_seg_pages(static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(pend)));
        }
        // By now the pending ring has been emptied without a match, so there is no data to send
        // for this reference.
        if (rec == nullptr) {
            char text[323];
            size_t pos = 0;
            seg_ref_print_with_marker(text, sizeof(text), &pos, want, "qzcl_qzcp_send_segs: not found");
            return qz_err_fmt(5042, "a referenced segment was found missing %s", text);
        }
        // Only a message's first reference can fail here, as later ones end the loop earlier. That
        // test uses >= and this one >: with a limit of 1000, a single segment of 1000 passes,
        // while 600 followed by 400 is split over two messages.
        if (static_cast<qz_uint64_t>(len) + want->size > c->seg_data_size)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "segment of %u bytes exceeds the message limit %u", want->size,
                              c->seg_data_size);
        if (qz_err_t *e = qzcp_gather(rec, c->seg_data + len)) {
            qzcl_qzcp_free_seg_pages(rec);
            return e;
        }
        len += want->size;
        // The number is stamped before the record enters the resend ring, so that the entry tells
        // which message carries it.
        rec->seq = seq;
        if (qz_err_t *e = to_resend(c, rec)) {
            qzcl_qzcp_free_seg_pages(rec);
            return e;
        }
        ++k;
    }
    a->refs.refs_len = k;
    *used = k;
    if (qz_err_t *e = qzcp_seal_message(c, a, c->seg_data, len, c->comp_buf, 0))
        return e;
    c->stats.n_wire_bytes += a->data.data_len + QZCL_QZCP_WIRE_SEND_SEGS;
    c->stats.n_post_lc_bytes += a->data.data_len;
    c->stats.n_send_segs_calls++;
    qzcp_sw_start(c, QZSW_SEND_SEGS);
    // The failover count is sampled before the wait, which can block for long. If it has changed
    // afterwards, or the file has another context, this message is given up with 5549 before it is
    // counted as pending.
    const qz_uint32_t before = qzcp_failover_cnt(c);
    qz_err_t *we = qzcp_wait_max(c->file);
    if (qzcp_failed_over(c, before)) {
        qzcp_log(c, 0, QZ_LOG_ERR,
                 "%s: detected that an HA failover recovery occurred in file %s during qzcl_wait_max_rpcs", __func__,
                 c->ff->path);
        qzcp_sw_stop(c, QZSW_SEND_SEGS);
        return qz_err_fmt(5549, "%s: HA failover error", __func__);
    }
    // After a successful recovery the function carries on and sends the current message.
    if (we != nullptr) {
        if (qz_err_t *e = qzcl_qzcp_send_segs_recover(c, 0)) {
            qzcp_sw_stop(c, QZSW_SEND_SEGS);
            return e;
        }
    }
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    // The call is registered before it is sent, because its completion may run at once. That
    // handler asserts a pending count above zero and clears slot_seq; registering later could trip
    // the assertion or leave a finished slot marked busy.
    qz_mutex_lock(&c->async_mutex);
    c->send_slots[si].status = static_cast<nfsstat3>(0);
    c->slot_seq[si] = seq;
    (*c->ff->async_pending_count)++;
    c->seg_seq++;
    qz_mutex_unlock(&c->async_mutex);
    ops->rpc_started(c->conn);
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(c->conn);
    // This is the connection's mutex, not the context's, which was released above because the
    // completion needs it. Holding it over both the send and the error query keeps another sender
    // using this mutex from getting in between.
    qz_mutex_lock(&nc->async_mutex);
    CLIENT *cl = nc->nfs_client;
    clnt_async_send(cl, 62, cat_xdrproc(xdr_QZP_SEND_SEGS3args), a, cat_xdrproc(xdr_nfsstat3),
                    &c->send_slots[si].status, qzcl_qzcp_send_segs_complete, c);
    struct rpc_err re{};
    clnt_async_geterr(cl, &re);
    qz_mutex_unlock(&nc->async_mutex);
    qzcp_sw_stop(c, QZSW_SEND_SEGS);
    // A call that could not be sent asks for recovery with 1, while the failed waits above pass 0.
    if (re.re_status != RPC_SUCCESS) {
        if (!recoverable(re.re_status))
            return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "Unrecoverable rpc failure QZCP_SEND_SEGS retval=%d",
                              static_cast<int>(re.re_status));
        if (qz_err_t *e = qzcl_qzcp_send_segs_recover(c, 1))
            return e;
    }
    return nullptr;
}

} // namespace

// Sends the list in as many messages as needed: ten small references with a limit of four per
// message go out as 4, 4 and 2. An empty list sends nothing. Success means that the messages were
// handed over, not acknowledged.
qz_err_t *qzcl_qzcp_send_segs(qzcl_qzcp_ctx_t *c, seg_ref_t *refs, qz_uint32_t n)
{
    qz_err_t *err = nullptr;
    qz_uint32_t done = 0;
    while (done < n && err == nullptr) {
        qz_uint32_t used = 0;
        err = send_one(c, refs + done, n - done, &used);
        done += used;
    }
    // The first error sticks in eno, and later ones do not replace it. A failover (5549) is left
    // out, so it does not mark the context as failed. The mutex is needed because completions
    // write eno too.
    if (err == nullptr || qz_errno(err) != 5549) {
        qz_mutex_lock(&c->async_mutex);
        if (c->eno == 0)
            c->eno = err != nullptr ? qz_errno(err) : 0;
        qz_mutex_unlock(&c->async_mutex);
    }
    return err;
}

// Runs once a call has ended, well or badly, and must in each case free the slot and lower the
// pending count, or slot_free and the drains would wait in vain.
void qzcl_qzcp_send_segs_complete(CLIENT *, uint32_t, void *args, void *res, void *cb_arg, struct rpc_err err)
{
    auto *c = static_cast<qzcl_qzcp_ctx_t *>(cb_arg);
    auto *a = static_cast<QZP_SEND_SEGS3args *>(args);
    // The slot index is recovered from the argument pointer, which works only while args is the
    // first member of the slot.
    const qz_uint32_t si = static_cast<qz_uint32_t>(static_cast<qzcl_qzcp_slot_t *>(args) - c->send_slots);
    QZ_ASSERT(si < QZCL_QZCP_SLOTS);
    qz_mutex_lock(&c->async_mutex);
    const qz_uint32_t s = a->seq;
    const qz_uint32_t status = static_cast<qz_uint32_t>(*static_cast<nfsstat3 *>(res));
    if (err.re_status == RPC_SUCCESS && status == 0) {
        // resend.seq is the lowest number still awaited, and a success covers all before it. With
        // 5 awaited, a reply to 7 moves it to 8 and counts 5 and 6 as done; a later reply to 5 is
        // then just logged.
        if (s < c->resend.seq) {
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: duplicate send_segs #%u response (waiting for send_segs #%u)",
                   __func__, s, c->resend.seq);
        } else {
            if (s > c->resend.seq)
                qz_log(0, QZ_LOG_INFO, nullptr, "%s: assuming send_segs #%u-%u successful", __func__, c->resend.seq, s);
            c->resend.seq = s + 1;
        }
    } else if (err.re_status == RPC_SUCCESS && status == 5549) {
        // A failover reply changes neither eno nor resend.seq, so the records stay unacknowledged.
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: detected that an HA failover recovery has occurred", __func__);
    } else {
        if (err.re_status != RPC_SUCCESS)
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: send_segs #%u failed with RPC status %d", __func__, s,
                   static_cast<int>(err.re_status));
        else
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: send_segs #%u failed with server error %d", __func__, s,
                   static_cast<int>(status));
        // Only an error status from the server is recorded and requests recovery, and only if no
        // error came earlier. An RPC failure is just logged here.
        if (c->eno == 0 && err.re_status == RPC_SUCCESS) {
            c->eno = static_cast<qz_int32_t>(status);
            c->send_segs_recovery_needed = 1;
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: c->send_segs_recovery_needed = %d", __func__,
                   c->send_segs_recovery_needed);
        }
    }
    // The arguments and status have been read by now; once the mutex is released, slot_free may
    // hand the slot to a new message.
    c->slot_seq[si] = 0;
    qz_uint32_t *pending = c->ff->async_pending_count;
    QZ_ASSERT(*pending > 0);
    const bool zero = --*pending == 0;
    // Both pointers are copied under the mutex so that c is not touched after the unlock, when a
    // waiter that saw the count reach zero may go on to dispose of it.
    struct qzcl_conn *conn = c->conn;
    struct qzcl_file *file = c->file;
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (zero && ops != nullptr)
        ops->async_pending_zero(file);
    qz_mutex_unlock(&c->async_mutex);
    if (ops != nullptr)
        ops->rpc_complete(file, conn);
}
