// Resend recovery (every unacknowledged message again, synchronously and in
// order, after a bounce when needed) and the stream's HA support.
#include <cstring>
#include <initializer_list>

#include "dedup/stream/qzcl_qzcp_priv.h"
#include "dedup/stream/qzcl_qzcp_remote.h"
#include "rpc/clnt_async.h"

namespace {

// Null stands for a missing operations table, a null file or a file without a stream; the callers
// treat all three alike.
qzcl_qzcp_ctx_t *ctx_of(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr || file == nullptr)
        return nullptr;
    return static_cast<qzcl_qzcp_ctx_t *>(*ops->file_fields(file)->qzcp_ctx);
}

// Resends message s: the records of s (older ones are released); *none
// when no record of s is left.
qz_err_t *resend_one(qzcl_qzcp_ctx_t *c, qz_uint32_t s, bool *none, bool *dup)
{
    // The caller holds async_mutex. It is released only around the RPC and is held again on every
    // return.
    qz_ringbuf_t *rb = c->resend.segs_to_send_rb;
    qz_uint32_t n = 0, len = 0;
    // Records stay until the appliance has the message: the ones of s are
    // counted, not taken.
    qz_uint32_t taken = 0;
    // Records lie in the ring in sequence order, so the walk stops at the first later one. With
    // sequences 3, 3, 4, 5 and s = 4, taken becomes 3 and n becomes 1: one record is sent, and
    // three leave the ring afterwards.
    while (taken < rb->count && qzcp_rec(rb, taken)->seq <= s) {
        qzcl_qzcp_seg_t *r = qzcp_rec(rb, taken);
        if (r->seq == s) {
            c->resend.refs[n] = r->ref;
            c->resend.refs[n].flags = 0;
            // A left part of 3000 bytes with a right part of 1096 goes out as one reference of
            // 4096. qzcp_gather lays the bytes out in the same order, and len grows by the same
            // sum, so references and data stay in step.
            c->resend.refs[n].size = static_cast<qz_uint16_t>(r->ref.size + r->right_size);
            if (qz_err_t *e = qzcp_gather(r, c->resend.seg_data + len))
                return e;
            len += r->ref.size + r->right_size;
            ++n;
        }
        ++taken;
    }
    *none = n == 0;
    if (n == 0) {
        for (qz_uint32_t i = 0; i < taken; ++i)
            qzcl_qzcp_free_seg_pages(static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(rb)));
        // Later records without any of s mean a hole in the sequence, which is an error. An empty
        // ring just ends the resend.
        if (rb->count != 0)
            return qz_err_fmt(5042, "could not find segments for send_segs #%u", s);
        return nullptr;
    }
    QZP_SEND_SEGS3args a;
    std::memset(&a, 0, sizeof(a));
    qzcp_fh3(c, &a.file);
    a.refs.refs_val = c->resend.refs;
    a.refs.refs_len = n;
    a.idx = c->ctx_idx;
    a.seq = s;
    if (qz_err_t *e = qzcp_seal_message(c, &a, c->resend.seg_data, len, c->resend.comp_buf, 1))
        return e;
    // Counted before the call, so failed attempts and repeated resends add to the wire statistics
    // as well.
    c->stats.n_wire_bytes += a.data.data_len + QZCL_QZCP_WIRE_SEND_SEGS;
    c->stats.n_post_lc_bytes += a.data.data_len;
    // The call blocks until the reply, so the lock is not held across it. The value in taken is
    // used again afterwards, which requires that nobody removes records from the head of this ring
    // meanwhile.
    qz_mutex_unlock(&c->async_mutex);
    nfsstat3 res{};
    enum clnt_stat st = RPC_FAILED;
    qz_err_t *err = qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzp_send_segs_3), &a, &st, &res, 0,
                                     "QZCP_SEND_SEGS", 62);
    qz_mutex_lock(&c->async_mutex);
    if (err != nullptr)
        return err;
    if (st != RPC_SUCCESS)
        return qzcp_rpc_err(st);
    const qz_uint32_t status = static_cast<qz_uint32_t>(res);
    // Status 17 is handled as success: the appliance already has the message, so its records are
    // released below and the caller counts a duplicate. Every other non-zero status returns with
    // the records still in the ring, ready for another attempt.
    if (status == 17) {
        *dup = true;
    } else if (status == 5549) {
        return qz_err_fmt(5549, "HA failover on resend of send_segs #%u", s);
    } else if (status != 0) {
        return qz_err_fmt(status == 9 ? QZ_ERR_STALE : static_cast<qz_errno_t>(status),
                          "server error %d: failed to resend send_segs #%u", static_cast<int>(status), s);
    }
    // The appliance has the message: only now its records go.
    for (qz_uint32_t i = 0; i < taken; ++i)
        qzcl_qzcp_free_seg_pages(static_cast<qzcl_qzcp_seg_t *>(qz_ringbuf_deq(rb)));
    return nullptr;
}

} // namespace

qz_err_t *qzcl_qzcp_send_segs_recover(qzcl_qzcp_ctx_t *c, qz_uint32_t reconnect)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_send_segs_recover");
    qz_mutex_lock(&c->async_mutex);
    // A failure that a resend cures (recorded with recovery needed) is
    // cleared by the resend; what the resend meets is recorded again below.
    const bool curable = c->send_segs_recovery_needed != 0;
    c->send_segs_recovery_needed = 0;
    // Read under the stream's lock together with the recovery flag. Asynchronous calls still
    // pending at this point force a bounce even when the caller did not ask to reconnect.
    const qz_uint32_t outstanding = *c->ff->async_pending_count;
    qz_mutex_unlock(&c->async_mutex);
    if (outstanding != 0 || reconnect) {
        qzcl_nfs_conn_t *nc = qzcl_nfs_of(c->conn);
        // This is the connection's lock, not the stream's. The stream's lock was released just
        // before, so the two are never nested here.
        qz_mutex_lock(&nc->async_mutex);
        qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_nfs_bounce_connection, c->conn);
        qz_mutex_unlock(&nc->async_mutex);
        if (e != nullptr)
            return e;
    }
    // From here on every exit has to set the stream open again, including the failover return
    // below.
    ops->set_stream_open(c->conn, 0);
    // The connection's write job starts again for the file.
    if (qzcl_vplovi_set_job != nullptr)
        qzcl_vplovi_set_job(qzcl_nfs_of(c->conn)->cd, QZCL_JOB_IMAGE_WRITE, c->ff->path);
    qz_mutex_lock(&c->async_mutex);
    // Only an RPC failure or one marked as curable is forgotten. Any other recorded error survives
    // the resend and is not overwritten at the end.
    if (c->eno == QZ_ERR_RPC_OP || curable)
        c->eno = 0;
    qzcp_log(c, 1, QZ_LOG_WARNING, "%s(): for ctx=%d resend_segs=%d", __func__, c->ctx_idx,
             c->resend.segs_to_send_rb->count);
    qz_err_t *err = nullptr;
    qz_uint32_t resent = 0, dups = 0;
    // resend.seq is the oldest message not yet acknowledged and seg_seq the next number to be
    // used. With 5 and 8, messages 5, 6 and 7 are resent and resend.seq ends at 8. It moves only
    // after a success, so a failure at 6 leaves 6 as the start of the next attempt.
    while (c->resend.seq < c->seg_seq && c->resend.segs_to_send_rb->count != 0) {
        const qz_uint32_t s = c->resend.seq;
        bool none = false, dup = false;
        err = resend_one(c, s, &none, &dup);
        if (err != nullptr || none)
            break;
        ++resent;
        dups += dup ? 1 : 0;
        c->resend.seq = s + 1;
    }
    // A failover is not recorded in eno, because a resend cannot cure it; the caller sees 5549 and
    // the HA path resets the stream's state.
    if (err != nullptr && qz_errno(err) == 5549) {
        qz_mutex_unlock(&c->async_mutex);
        ops->set_stream_open(c->conn, 1);
        return err;
    }
    // Every message up to seg_seq is with the appliance now.
    if (err == nullptr && c->resend.seq < c->seg_seq && c->resend.segs_to_send_rb->count == 0)
        c->resend.seq = c->seg_seq;
    // An error that was already standing takes precedence; the new one is then only returned.
    if (c->eno == 0 && err != nullptr) {
        // The next receive tries again.
        c->eno = qz_errno(err);
        c->send_segs_recovery_needed = 1;
        qzcp_log(c, 0, QZ_LOG_INFO, "%s: c->send_segs_recovery_needed = %d", __func__, c->send_segs_recovery_needed);
    }
    qz_mutex_unlock(&c->async_mutex);
    qzcp_log(c, 1, QZ_LOG_WARNING, "%s(): for ctx=%d  Recovered %d RPCs duplicates=%d: %s", __func__, c->ctx_idx,
             static_cast<int>(resent), static_cast<int>(dups), err != nullptr ? qz_errstr(err) : "OK");
    ops->set_stream_open(c->conn, 1);
    return err;
}

// The wait's own error is never returned: it only triggers the resend, whose result decides. A
// clean wait is not enough by itself, since completions may have failed their messages, and so the
// ring is checked too.
qz_err_t *qzcp_settle(qzcl_qzcp_ctx_t *c, qz_err_t *wait_err)
{
    qz_mutex_lock(&c->async_mutex);
    const bool unacked = c->resend.seq < c->seg_seq && c->resend.segs_to_send_rb->count != 0;
    qz_mutex_unlock(&c->async_mutex);
    if (wait_err == nullptr && !unacked)
        return nullptr;
    // The zeroed status equals RPC_SUCCESS, so without a client no reconnect is requested here.
    // The recovery still bounces the connection if calls are outstanding.
    struct rpc_err re {};
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(c->conn);
    qz_mutex_lock(&nc->async_mutex);
    if (nc->nfs_client != nullptr)
        clnt_async_geterr(nc->nfs_client, &re);
    qz_mutex_unlock(&nc->async_mutex);
    return qzcl_qzcp_send_segs_recover(c, re.re_status != RPC_SUCCESS ? 1u : 0u);
}

// The same recovery for callers that hold a file and not its stream context.
qz_err_t *qzcl_qzcp_send_file_recover(struct qzcl_file *file, qz_uint32_t reconnect)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file is null or has no qzcp_ctx");
    return qzcl_qzcp_send_segs_recover(c, reconnect);
}

// Runs the send loop once more and falls back to a synchronous resend when that released nothing.
// Useful for a caller that is short of buffers, since acknowledged messages give their pages back.
qz_err_t *qzcl_retry_send_loop(struct qzcl_file *file)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s(): Invalid qzcp context handle.", __func__);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcp context handle.");
    }
    const qz_uint32_t free_before = qzcp_free_bufs(file);
    // Each format passed in must take the function name and then six integers in exactly this
    // order; a null error selects the info level.
    auto stats = [&](const char *fmt, qz_err_t *e) {
        qzcp_log(c, 0, e != nullptr ? QZ_LOG_ERR : QZ_LOG_INFO, fmt, __func__, qzcp_free_bufs(file),
                 c->page_list.count, c->refs_to_send_rb->count, c->segs_to_send_rb->count,
                 c->resend.segs_to_send_rb->count, c->client_window);
    };
    stats("%s(): Buffer stats before re-attempting send loop [FREE_BUFS=%d] [PAGE_COUNT=%d] [REFS_TO_SEND=%d] "
          "[SEGS_TO_SEND=%d] [RESEND_SEGS_TOSEND=%d] [CLIENT_WINDOW=%d]",
          nullptr);
    print_qzcl_qzcp_ctx_details(c);
    qz_err_t *err = qzcl_qzcp_send_file_loop(c, 0);
    if (err != nullptr)
        stats("%s(): Error during re-attempt to send data [FREE_BUFS=%d] [PAGE_COUNT=%d] [REFS_TO_SEND=%d] "
              "[SEGS_TO_SEND=%d] [RESEND_SEGS_TOSEND=%d] [CLIENT_WINDOW=%d]",
              err);
    // Progress is judged by the free buffer count alone: 40 before and 40 after, with messages
    // still unacknowledged, starts the recovery, while 44 after does not.
    if (qzcp_free_bufs(file) == free_before && c->resend.segs_to_send_rb->count != 0) {
        qzcp_log(c, 0, QZ_LOG_INFO,
                 "%s{}: No buffers were freed, calling qzcl_qzcp_send_segs_recover to resend and ack the segs",
                 __func__);
        // The recovery's result replaces an error of the send loop, so the method succeeds if the
        // resend did.
        err = qzcl_qzcp_send_segs_recover(c, 0);
    }
    stats("%s(): Buffer stats after re-attempting send loop [FREE_BUFS=%d] [PAGE_COUNT=%d] [REFS_TO_SEND=%d] "
          "[SEGS_TO_SEND=%d] [RESEND_SEGS_TOSEND=%d] [CLIENT_WINDOW=%d]",
          nullptr);
    return err;
}

// Stores the checksum of the stream so far with the file, where qzcl_qzcp_ha_reset_state picks it
// up to continue from that point.
qz_err_t *qzcl_qzcp_ha_save_state(struct qzcl_file *file)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file is null or has no qzcp_ctx");
    seg_chksum_final_t0(&c->chk.chksum_ctx, c->ff->saved_chksum);
    return nullptr;
}

// Puts the stream back to a state in which everything before offset is done and nothing after it
// exists. The offset must be the one the saved checksum covers, because it serves as the length
// when the two are combined.
qz_err_t *qzcl_qzcp_ha_reset_state(struct qzcl_file *file, qz_uint64_t offset)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "file is null or has no qzcp_ctx");
    c->offset_rebased = 0;
    // append_pages gave these pages a count of 1; it is cleared before the list is freed.
    for (qz_page_t *pg = qz_page_first(&c->page_list); pg != nullptr; pg = qz_page_next(pg))
        __atomic_store_n(&pg->refcnt, 0u, __ATOMIC_SEQ_CST);
    qzcp_free_page_list(&c->page_list);
    c->detect_markers = c->marker_capable;
    qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, detect_markers=%d", __func__, __LINE__, c->ctx_idx,
             c->detect_markers);
    c->pause_anchoring = 0;
    // The context starts afresh and then takes in the saved checksum as one piece of offset bytes,
    // so later data extends it as if the stream had never stopped.
    seg_chksum_init_t0(&c->chk.chksum_ctx, c->chksum_flags);
    seg_chksum_combine_t0(&c->chk.chksum_ctx, *c->ff->saved_chksum, offset);
    // With equal offsets, an empty page list and the cleared positions below, the next write takes
    // the empty-list branch of append_pages and sets its anchor anew.
    c->write_offset = c->send_offset = c->anchor_offset = c->prev_anchor_offset = offset;
    qz_mutex_lock(&c->async_mutex);
    c->eno = 0;
    c->send_segs_recovery_needed = 0;
    // Equal sequence numbers mean that no message awaits an acknowledgement, so numbering restarts
    // at 1 with nothing to resend. The slots' sequences are cleared under the same lock.
    c->resend.seq = c->seg_seq = 1;
    std::memset(c->slot_seq, 0, sizeof(c->slot_seq));
    qz_mutex_unlock(&c->async_mutex);
    // Emptying resets only head and count; the old records are dropped without being visited.
    for (qz_ringbuf_t *rb : {c->refs_anchored_rb, c->refs_to_send_rb, c->segs_to_send_rb, c->resend.segs_to_send_rb})
        qzcp_ring_empty(rb);
    c->num_refs_pending_at_server = 0;
    c->recv_retry_at = 0;
    std::memset(&c->write_pp, 0, sizeof(c->write_pp));
    std::memset(&c->anchor_pp, 0, sizeof(c->anchor_pp));
    std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));
    std::memset(c->send_slots, 0, sizeof(c->send_slots));
    c->refs_window = c->server_ref_limit;
    c->retry_count = 0;
    c->send_refs_seq = c->recv_refs_seq = 1;
    // The stopwatches live inside the statistics, so the total one must be started after the
    // clearing, not before.
    std::memset(&c->stats, 0, sizeof(c->stats));
    qzcp_sw_start(c, QZSW_TOTAL);
    std::memset(c->ff->stats_running, 0, QZCL_FST_COUNT * sizeof(qz_uint64_t));
    std::memset(c->ff->marker_stats, 0, sizeof(*c->ff->marker_stats));
    return nullptr;
}

// *idx is written only on success. A stream that has not been given an index answers like a file
// without one.
qz_errno_t qzcl_qzcp_get_ctx_idx(struct qzcl_file *file, qz_uint32_t *idx)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (idx == nullptr || c == nullptr || c->ctx_idx == QZCL_QZCP_NO_IDX)
        return QZ_ERR_NOT_FOUND;
    *idx = c->ctx_idx;
    return 0;
}

// A result of 0 does not tell a file without a stream from one with nothing synced yet.
qz_uint64_t qzcl_qzcp_get_sync_offset(struct qzcl_file *file)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    return c != nullptr ? c->synced_offset : 0;
}

namespace {

// Common path of the HA requests: checks the appliance's version, makes the call and turns the
// status into an error with the given text. *time is set only on success and may be null when the
// caller has no use for it.
qz_err_t *ha_call(struct qzcl_conn **connp, qz_uint32_t op, qz_uint32_t count, qz_uint32_t *idx, const char *text,
                  qz_uint64_t *time)
{
    const qz_uint32_t v = qzcl_nfs_of(*connp)->qzr_max_version;
    if (v < 25)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible QZR Version %d, requires at least %d (5.7)",
                          static_cast<int>(v), 25);
    HA_RECOVERY3args a;
    HA_RECOVERY3res r;
    std::memset(&a, 0, sizeof(a));
    std::memset(&r, 0, sizeof(r));
    a.version = static_cast<nfsstat3>(1);
    a.option = static_cast<nfsstat3>(op);
    // The indexes are passed by pointer without a copy, so the caller's array has to stay valid
    // until the call returns.
    a.files.files_len = count;
    a.files.files_val = idx;
    enum clnt_stat st = RPC_FAILED;
    qz_err_t *err =
        qzcl_do_nfs_proc(connp, qzcl_nfs_stub(nfsproc3_ha_recovery_3), &a, &st, &r, 0, "HA_RECOVERY", 131);
    if (err != nullptr)
        return err;
    if (st != RPC_SUCCESS)
        return qzcp_rpc_err(st);
    // The recovery procedure answers NFS-style statuses (5006: recovery may
    // be skipped), unlike the stream's own procedures.
    if (r.status != 0)
        err = qzcl_nfs_err_fmt(static_cast<qz_uint32_t>(r.status), "%s", text);
    else if (time != nullptr)
        *time = r.failover_time;
    // Releases what decoding allocated inside r, so it comes after the last read of the result; r
    // itself is on the stack.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_HA_RECOVERY3res), reinterpret_cast<char *>(&r));
    return err;
}

} // namespace

// Option 1 concerns the appliance as a whole, hence no file indexes.
qz_err_t *qzcl_qzcp_ha_failover_qzr(struct qzcl_conn **conn)
{
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pointer for nfs_conn");
    return ha_call(conn, 1, 0, nullptr, "QZP HA Failover request failed", nullptr);
}

qz_err_t *qzcl_qzcp_ha_failover_time(struct qzcl_conn **conn, qz_uint64_t *time)
{
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pointer for nfs_conn");
    if (time == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pointer for time_ptr");
    return ha_call(conn, 2, 0, nullptr, "QZP HA Failover request failed", time);
}

// The arguments are checked before anything is sent, so a refused request never reaches the
// appliance.
qz_err_t *qzcl_qzcp_ha_recovery(struct qzcl_conn **conn, qz_uint32_t count, qz_uint32_t *indexes, qz_uint32_t option)
{
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pointer for nfs_conn");
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_ha_recovery");
    // ha_call tests the version again; testing it here makes an old appliance answer "not
    // supported" even when the other arguments are wrong.
    const qz_uint32_t v = qzcl_nfs_of(*conn)->qzr_max_version;
    if (v < 25)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible QZR Version %d, requires at least %d (5.7)",
                          static_cast<int>(v), 25);
    const qz_uint32_t limit = ops->open_file_limit();
    // A count equal to the limit is still accepted.
    if (count > limit)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "File count %d exceeds limit of %d", static_cast<int>(count),
                          static_cast<int>(limit));
    // Options 1 and 2 are refused because the two failover calls above use them; 0 and 3 to 7
    // pass.
    if (option != 0 && (option < 3 || option > 7))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid Option Parameter = %d", static_cast<int>(option));
    // A null array is fine as long as the count is 0.
    if (count != 0 && indexes == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "NULL pointer for indexes");
    return ha_call(conn, option, count, indexes, "QZP HA Recovery failed", nullptr);
}
