// The stream's context: open (with its scale-out redirect and the marker
// context), construction and destruction with the rings' capacities, close,
// commit and cleanup.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "dedup/stream/qzcl_qzcp_priv.h"
#include "dedup/stream/qzcl_qzcp_remote.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_thread.h"

namespace {

// Opens, builds, closes and frees the per-file context of the write stream. Open works on its own
// copy of the connection handle, repeats the call while the appliance reports that the file has
// moved, sizes the context from the reply and attaches it to the file only once everything has
// succeeded. Close drains the references, waits for the asynchronous sends and settles them,
// empties rings and pages, and then sends the end offset and checksum. Commit is a close that may
// keep the context. A context being dropped is detached from the file first and freed only when no
// send is in flight.
constexpr int QZCP_MTYPE = 29;

// Allocates n bytes of the context's buffers; 5001 with the text.
template <typename T>
qz_err_t *alloc_buf(T **p, size_t n, const char *fmt, qz_uint64_t shown)
{
    *p = static_cast<T *>(qz_malloc(n, QZCP_MTYPE));
    // The text in fmt must take exactly one unsigned value, the size to show.
    if (*p == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, fmt, static_cast<unsigned>(shown));
    return nullptr;
}

// Nulls the pointer after freeing, so teardown can run on a partly built context or twice on the
// same one.
template <typename T>
void free_buf(T **p)
{
    if (*p != nullptr)
        qz_free(*p);
    *p = nullptr;
}

// Open reply words the stream cannot run with: refused before anything is
// allocated.
qz_err_t *check_open_reply(const QZP_OPEN_FILE3res *r, qz_uint32_t version)
{
    // A limit of 0 would make the client window 0 and leave the rings and staging buffers without
    // room.
    if (r->server_max_refs == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcp open: reference limit 0");
    if (r->t1_seg_size == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcp open: anchor restart interval 0");
    if (r->max_data > QZ_XDR_DATA_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcp open: data limit %u above %u", r->max_data, QZ_XDR_DATA_MAX);
    // One message must hold one reference of the largest size.
    if (static_cast<qz_uint64_t>(r->max_data) / 8u * 7u < SEG_SIZE_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcp open: data limit %u holds no segment", r->max_data);
    // Below version 2 the algorithm word of the reply is ignored and XOR32 assumed, the same
    // choice qzcl_qzcp_ctx_init makes when it seeds the checksum.
    const qz_uint32_t algo = version < 2 ? QZ_CKSUM_XOR32 : static_cast<qz_uint32_t>(r->chksum_algo);
    if (algo != QZ_CKSUM_XOR32 && algo != QZ_CKSUM_CRC32C)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcp open: checksum algorithm %u", algo);
    return nullptr;
}

} // namespace

// Turns the open reply into limits, offsets, window and buffers. The steps after the mutex are
// chained through err: once one fails, the later allocating steps are skipped and a single exit
// tears down what was built.
qz_err_t *qzcl_qzcp_ctx_init(qzcl_qzcp_ctx_t *c, const QZP_OPEN_FILE3res *r)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_ctx_init");
    c->qzcp_version = static_cast<qz_uint32_t>(r->protocol_version);
    // Nothing has been built at this point, so a refused reply returns without any teardown.
    if (qz_err_t *e = check_open_reply(r, c->qzcp_version))
        return e;
    qz_mutex_init(&c->async_mutex, "qzcp async rpc mutex");
    // Set right after the mutex exists, since teardown destroys the mutex only when this is 1.
    c->mutex_made = 1;
    c->magic = QZCL_QZCP_CTX_MAGIC;
    c->eno = 0;
    c->send_segs_recovery_needed = 0;
    c->server_ref_limit = r->server_max_refs;
    c->anchor_version = r->anchor_version;
    c->max_data_size = r->max_data;
    c->seg_min_size = r->seg_min;
    c->seg_avg_size = r->seg_avg;
    c->anchor_size = r->anchor_size;
    c->anchor_restart_interval = r->t1_seg_size;
    c->ctx_idx = r->idx;
    c->max_refs_per_send = r->max_refs_per_send != 0 ? r->max_refs_per_send : QZCL_QZCP_DEFAULT_REFS_PER_SEND;
    // Holds the appliance's own figure, as well as the default, to the largest reference array a
    // message can encode.
    if (c->max_refs_per_send > QZ_XDR_REFS_MAX)
        c->max_refs_per_send = QZ_XDR_REFS_MAX;
    // Dividing first rounds down to a multiple of 7 and avoids overflow: 524288 gives 65536 * 7 =
    // 458752 bytes of segment data per message. check_open_reply has already made sure that one
    // segment of the largest size fits.
    c->seg_data_size = (c->max_data_size / 8u) * 7u;
    const qz_uint32_t caps = qzcp_caps(c->conn);
    c->marker_capable = (caps & 0x40u) != 0;
    c->check_sends = (caps & 0x80u) != 0;
    c->detect_markers = c->marker_capable;
    // Without marker support the fan-out limit is forced to 0, whatever the reply says.
    c->t1_fanout_max = c->marker_capable ? r->t1_fanout_max : 0;
    qzcp_log(c, 0, QZ_LOG_INFO, "%s():%d - idx=%u, detect_markers=%d", __func__, __LINE__, c->ctx_idx,
             c->detect_markers);

    qz_uint64_t start = r->start_offset;
    qz_uint32_t prior = r->prior_chksum;
    qz_uint32_t algo = static_cast<qz_uint32_t>(r->chksum_algo);
    // Older protocol versions start at offset 0 with no earlier checksum, so these reply words are
    // not used for them.
    if (c->qzcp_version < 2) {
        start = 0;
        prior = 0;
        algo = QZ_CKSUM_XOR32;
    }
    dl_init(&c->page_list);
    c->write_offset = start;
    c->offset_rebased = 0;

    qz_err_t *err = nullptr;
    c->fenv = ssa_alloc();
    if (c->fenv == nullptr) {
        err = qz_err_fmt(QZ_ERR_NOMEM, "qzcp anchoring environment");
    } else {
        // The variant argument is 3 when the core reports SSE2 and 1 otherwise, also when the
        // table has no sse2 entry.
        err = ssa_init(c->seg_min_size, c->seg_avg_size, r->seg_max, c->anchor_size, c->anchor_version,
                       ops->sse2 != nullptr && ops->sse2() ? 3u : 1u, c->fenv);
    }
    if (err == nullptr) {
        // Read back from the anchoring environment instead of the reply, so the window arithmetic
        // below uses the size that anchoring works with.
        c->seg_max_size = c->fenv->max;
        // Anchoring and sending both begin where the appliance says the stream starts, level with
        // write_offset; close relies on send_offset catching up with write_offset to know that it
        // has finished.
        c->anchor_offset = c->prev_anchor_offset = c->send_offset = start;
        *c->ff->recorded_size = start;
        std::memset(&c->anchor_pp, 0, sizeof(c->anchor_pp));
        std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));

        // The window is the number of largest-size segments that the HA buffers can hold, rounded
        // up. With 1024 buffers of 32768 bytes and segments of at most 32768 bytes, k is 1024.
        const qz_uint64_t bytes = static_cast<qz_uint64_t>(qzcp_ha_max_bufs(c->file)) * 32768u;
        qz_uint64_t k = (bytes + c->seg_max_size - 1) / c->seg_max_size;
        if (k > QZCL_QZCP_WINDOW_MAX)
            k = QZCL_QZCP_WINDOW_MAX;
        // With no HA buffers k would be 0 and the stream could never send a reference, so at least
        // one is allowed.
        if (k == 0)
            k = 1;
        // The client window becomes the smaller of k and the server's limit. With k 1024, a limit
        // of 4096 gives a reserve of 3072 and a window of 1024; a limit of 512 gives a reserve of
        // 0 and a window of 512.
        c->window_reserve = c->server_ref_limit > k ? c->server_ref_limit - static_cast<qz_uint32_t>(k) : 0;
        c->refs_window = c->server_ref_limit;
        c->client_window = c->server_ref_limit - c->window_reserve;
        c->partial_marker_held = 0;
        // Checked only on request by open flag. A window smaller than the fan-out limit is refused
        // with 5048; without marker support the limit is 0 and this cannot fail.
        if ((*c->ff->open_flags & QZCL_OF_WINDOW_CHECK) != 0 && c->client_window < c->t1_fanout_max)
            err = qz_err_fmt(5048, "max client window too small");
    }
    c->num_refs_pending_at_server = 0;
    c->recv_retry_at = 0;
    c->retry_count = 0;
    if (err == nullptr) {
        // The window is at least 1 here, as the server's limit was checked and k raised to 1, so
        // none of these sizes is 0.
        const qz_uint32_t w = c->client_window;
        const size_t refs = static_cast<size_t>(w) * sizeof(seg_ref_t);
        const size_t ring = static_cast<size_t>(w + 1) * sizeof(qzcl_qzcp_seg_t);
        const char *t_refs = "out of memory allocating %u byte qzcp segment reference staging buffers";
        const char *t_data = "out of memory allocating %u byte qzcp segment data buffers";
        const char *t_pend = "out of memory allocating ~%u byte qzcp pending segment ring buffers";
        // Each allocation runs only if the one before it succeeded, so err keeps the first failure
        // and its text.
        if ((err = alloc_buf(&c->refs_staging, refs, t_refs, refs)) == nullptr &&
            (err = alloc_buf(&c->resend.refs, refs, t_refs, refs)) == nullptr &&
            (err = alloc_buf(&c->seg_data, c->seg_data_size, t_data, c->seg_data_size)) == nullptr &&
            (err = alloc_buf(&c->resend.seg_data, c->seg_data_size, t_data, c->seg_data_size)) == nullptr) {
            c->refs_anchored_rb = qz_ringbuf_alloc(w, sizeof(qzcl_qzcp_seg_t), QZCP_MTYPE);
            c->refs_to_send_rb = qz_ringbuf_alloc(w, sizeof(qzcl_qzcp_seg_t), QZCP_MTYPE);
            c->segs_to_send_rb = qz_ringbuf_alloc(w + 1, sizeof(qzcl_qzcp_seg_t), QZCP_MTYPE);
            c->resend.segs_to_send_rb = qz_ringbuf_alloc(w + 1, sizeof(qzcl_qzcp_seg_t), QZCP_MTYPE);
            if (c->refs_anchored_rb == nullptr)
                err = qz_err_fmt(QZ_ERR_NOMEM, "out of memory allocating ~%u byte qzcp anchored reference ring buffer",
                                 static_cast<unsigned>(w * sizeof(qzcl_qzcp_seg_t)));
            else if (c->refs_to_send_rb == nullptr)
                err = qz_err_fmt(QZ_ERR_NOMEM, "out of memory allocating ~%u byte qzcp segment reference ring buffer",
                                 static_cast<unsigned>(w * sizeof(qzcl_qzcp_seg_t)));
            else if (c->segs_to_send_rb == nullptr || c->resend.segs_to_send_rb == nullptr)
                err = qz_err_fmt(QZ_ERR_NOMEM, t_pend, static_cast<unsigned>(ring));
        }
    }
    if (err == nullptr) {
        // The same flags seed the checksum and stay in the context; any algorithm other than
        // CRC32C is XOR32, as check_open_reply let nothing else through.
        c->chksum_flags = algo == QZ_CKSUM_CRC32C ? SEG_REF_CHKSUM_CRC32C : 0u;
        seg_chksum_init_t0(&c->chk.chksum_ctx, c->chksum_flags);
        // The full 64-bit start offset: the appliance's checksum covers it all.
        seg_chksum_combine_t0(&c->chk.chksum_ctx, prior, start);
        // Twice the data limit of one message, for the stream's buffer and the resend buffer
        // alike.
        c->comp_buf_size = 2u * c->max_data_size;
        c->chk.chksum_disabled = 0;
        err = qzlc_compressor_alloc_impl(static_cast<qz_uint32_t>(r->comp_type), QZLC_ENC_NONE_ARG, &c->compressor,
                                         nullptr);
    }
    if (err == nullptr) {
        const char *t = "out of memory allocating %u byte qzcp compression data buffers";
        if ((err = alloc_buf(&c->comp_buf, c->comp_buf_size, t, c->comp_buf_size)) == nullptr)
            err = alloc_buf(&c->resend.comp_buf, c->comp_buf_size, t, c->comp_buf_size);
    }
    if (err == nullptr) {
        // Sequence numbers begin at 1, because slot_seq uses 0 for a free slot.
        c->resend.seq = c->seg_seq = c->send_refs_seq = c->recv_refs_seq = 1;
        std::memset(c->send_slots, 0, sizeof(c->send_slots));
        std::memset(c->slot_seq, 0, sizeof(c->slot_seq));
        c->client_fanout = c->server_fanout_forced_reseg = 0;
        c->forced_reseg_offset = 0;
        return nullptr;
    }
    // The error is protected while teardown runs, so that calls made there cannot replace it
    // before it is returned.
    qz_thread_err_protect(err);
    qzcl_qzcp_ctx_destroy(c);
    qz_thread_err_unprotect(err);
    return err;
}

// Frees what the context owns but not the context itself, nor the marker context, which belongs to
// the file. It does not wait for sends, so callers must make sure that none is in flight.
void qzcl_qzcp_ctx_destroy(qzcl_qzcp_ctx_t *c)
{
    if (c == nullptr)
        return;
    if (c->fenv != nullptr)
        ssa_release(c->fenv);
    c->fenv = nullptr;
    if (c->page_list.head != nullptr)
        qzcp_free_page_list(&c->page_list);
    dl_init(&c->page_list);
    free_buf(&c->refs_staging);
    free_buf(&c->resend.refs);
    free_buf(&c->seg_data);
    free_buf(&c->resend.seg_data);
    free_buf(&c->comp_buf);
    free_buf(&c->resend.comp_buf);
    free_buf(&c->refs_anchored_rb);
    free_buf(&c->refs_to_send_rb);
    free_buf(&c->segs_to_send_rb);
    free_buf(&c->resend.segs_to_send_rb);
    if (c->compressor != nullptr)
        qzlc_compressor_free(c->compressor);
    c->compressor = nullptr;
    if (c->mutex_made)
        qz_mutex_destroy(&c->async_mutex);
    c->mutex_made = 0;
    // Cleared last, so that a context already torn down no longer carries the mark of a live one.
    c->magic = 0;
}

namespace {

// Returns null for a file without an open stream, for a null file and before the client core has
// registered its table, so callers need only one test.
qzcl_qzcp_ctx_t *ctx_of(struct qzcl_file *file)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr || file == nullptr)
        return nullptr;
    return static_cast<qzcl_qzcp_ctx_t *>(*ops->file_fields(file)->qzcp_ctx);
}

// Destroys and frees a context that the file no longer points at. No
// completion may run after it: sends still in flight are waited for, and
// failed by a bounce when the wait fails.
void ctx_free(qzcl_qzcp_ctx_t *c)
{
    // A context whose init never made the mutex cannot have sent anything, so there is nothing to
    // wait for.
    if (c->mutex_made && c->ff != nullptr) {
        qz_mutex_lock(&c->async_mutex);
        qz_uint32_t out = *c->ff->async_pending_count;
        // Released before waiting: completions need this mutex to lower the count, and holding it
        // here would block them.
        qz_mutex_unlock(&c->async_mutex);
        if (out != 0 && qzcp_wait_all(c->file) != nullptr) {
            qzcl_nfs_conn_t *nc = qzcl_nfs_of(c->conn);
            // The bounce runs under the connection's own mutex, a different one from the stream's,
            // which is not held at this point.
            qz_mutex_lock(&nc->async_mutex);
            (void)QZ_CALL_OPTIONAL(qzcl_nfs_bounce_connection, c->conn);
            qz_mutex_unlock(&nc->async_mutex);
        }
        // The count is read again because a bounce should have failed the remaining sends.
        qz_mutex_lock(&c->async_mutex);
        out = *c->ff->async_pending_count;
        qz_mutex_unlock(&c->async_mutex);
        // Stopping the process is preferred to freeing memory that a late completion would write
        // its status into.
        if (out != 0)
            qz_panic("%s: %u sends of stream %u still in flight", __func__, out, c->ctx_idx);
    }
    qzcl_qzcp_ctx_destroy(c);
    qz_free(c);
}

void set_last_error(const qzcl_qzcp_file_fields_t *ff, qz_err_t *err)
{
    *ff->last_error = err != nullptr ? qz_errno(err) : 0;
}

// Times and counts one open call. The call gets the address of the context's handle, so the caller
// must read c->conn again afterwards. A local failure is left in err, while the RPC status is the
// return value.
enum clnt_stat open_call(qzcl_qzcp_ctx_t *c, QZP_OPEN_FILE3args *a, QZP_OPEN_FILE3res *r, qz_err_t **err)
{
    enum clnt_stat st = RPC_FAILED;
    c->stats.n_open_file_calls++;
    qzcp_sw_start(c, QZSW_OPEN);
    *err = qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzp_open_file_3), a, &st, r, 0, "QZCP_OPEN_FILE", 57);
    qzcp_sw_stop(c, QZSW_OPEN);
    return st;
}

} // namespace

// All work is done on c->conn, which is copied back to the caller's handle on success and on
// failure alike, except for the early returns before the context exists. The file's context
// pointer is set only at the end, so a failed open never leaves a half-built stream on the file.
qz_err_t *qzcl_qzcp_open(struct qzcl_conn **connp, qzcl_fh_t *fh, struct qzcl_file *file, qz_uint32_t open_flags)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_open");
    if (connp == nullptr || *connp == nullptr || file == nullptr || fh == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl_qzcp_open: missing connection, handle or file");
    const qzcl_qzcp_file_fields_t *ff = ops->file_fields(file);
    qzcp_logc(*connp, 1, QZ_LOG_DEBUG, "%s(): Opening File %s via qzcp on hostname %s, pid=%d", __func__, ff->path,
              qzcp_host(*connp), static_cast<int>(getpid()));
    // Zeroed memory is required: init and teardown depend on null pointers and a mutex_made of 0.
    auto *c = static_cast<qzcl_qzcp_ctx_t *>(qz_calloc(1, sizeof(qzcl_qzcp_ctx_t), QZCP_MTYPE));
    if (c == nullptr) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_NOMEM, "qzcp context");
        set_last_error(ff, e);
        return e;
    }
    c->ff = ff;
    qzcp_sw_start(c, QZSW_TOTAL);
    qz_err_t *err = nullptr;
    bool built = false;
    c->conn = *connp;
    // This server flag asks for a redirect before the first call. The same bit decides below
    // whether status 5545 may be retried.
    if ((qzcl_nfs_of(c->conn)->server_flags & 0x2u) != 0) {
        if (qzcl_nfs_redirect_from_dispatch(&c->conn, "QZCP_OPEN_FILE", 57) != nullptr)
            err = qz_err_fmt(QZ_ERR_SYSTEM, "Cannot redirect RPC name=%s (%lu).", "NFSPROC3_QZP_OPEN_FILE", 57ul);
    }
    QZP_OPEN_FILE3res r;
    std::memset(&r, 0, sizeof(r));
    if (err == nullptr) {
        c->file = file;
        ops->set_current_file(c->conn, file);
        err = ops->set_conn_max_rpcs(c->conn, QZCL_QZCP_MAX_RPCS);
    }
    // Makes at most four calls with at most three redirects between them: a 5545 on the fourth
    // ends the open. Any other failure ends it at once.
    for (qz_uint32_t tries = 1; err == nullptr; ++tries) {
        QZP_OPEN_FILE3args a;
        std::memset(&a, 0, sizeof(a));
        // Borrowed from the caller's handle without copying, so fh has to stay valid throughout
        // the loop.
        a.file.data.data_len = fh->len;
        a.file.data.data_val = reinterpret_cast<char *>(fh->data);
        a.protocol_version = static_cast<nfsstat3>(2);
        a.request_limit = 65535;
        qz_uint32_t flags = open_flags;
        if ((*ff->open_state & 1u) != 0 && (*ff->open_state & 2u) == 0) {
            flags |= QZCL_OF_FIRST_OPEN;
            *ff->open_state |= 2u;
        }
        if (*ff->ha_on)
            flags |= QZCL_OF_HA_OPEN;
        a.open_flags = flags;
        // The client's timeout is sent only to appliances of version 17 or later; others get 0.
        a.client_timeout = qzcl_nfs_of(c->conn)->qzr_max_version >= 17 ? qzcl_nfs_of(c->conn)->conn_timeout : 0;
        a.open_arg = *ff->fss_value;
        const enum clnt_stat st = open_call(c, &a, &r, &err);
        if (err != nullptr)
            break;
        if (st != RPC_SUCCESS) {
            err = qzcp_rpc_err(st);
            break;
        }
        const qz_uint32_t status = static_cast<qz_uint32_t>(r.status);
        if (status == 0)
            break;
        // Only 5545 on a connection with the redirect flag means that the file may have moved;
        // every other status is final.
        if (status != 5545 || (qzcl_nfs_of(c->conn)->server_flags & 0x2u) == 0) {
            err = qzcp_status_err(status, "nfsproc3_qzcp_open_file_3 failed");
            break;
        }
        if (tries >= 4) {
            qzcp_logc(c->conn, 0, QZ_LOG_INFO,
                      "%s: nfsproc3_qzcp_open_file_3 returned %d. Exhausted retry attempts. Returning error", __func__,
                      static_cast<int>(status));
            err = qz_err_fmt(5545, "nfsproc3_qzcp_open_file_3 failed");
            break;
        }
        qzcp_logc(c->conn, 0, QZ_LOG_INFO,
                  "%s: nfsproc3_qzcp_open_file_3 returned %d. Possible file movement. Attempting to redirect (try %u).",
                  __func__, static_cast<int>(status), tries);
        if ((err = ops->referral_redirect(&c->conn, fh, ff->path)) != nullptr) {
            qzcp_logc(c->conn, 0, QZ_LOG_INFO, "%s: Unable to redirect connection, error = %d (%s)", __func__,
                      qz_errno(err), qz_errstr(err));
            break;
        }
        qzcp_logc(c->conn, 0, QZ_LOG_INFO, "%s: Connection redirected to the new location (%s) where the file has moved",
                  __func__, qzcp_host(c->conn));
        (void)ops->resolve_current_file(c->conn);
        // Clears the previous answer so that nothing from the old node's reply mixes with the next
        // one.
        std::memset(&r, 0, sizeof(r));
    }
    // A marker context left on the file by an earlier open is reused. One made here stays on the
    // file even if a later step of this open fails.
    if (err == nullptr && *ff->marker_ctx == nullptr) {
        // Fetched into the open's own record; the connection's copy is
        // written under its lock.
        qzp_marker_info info;
        std::memset(&info, 0, sizeof(info));
        err = QZ_CALL_OPTIONAL(qzcl_nfs_getmarkerinfo, &c->conn, &info, r.idx);
        if (err == nullptr) {
            ops->store_marker_info(c->conn, &info);
            qz_pool_t *ap = nullptr, *op = nullptr;
            ops->marker_pools(&ap, &op);
            *ff->marker_ctx = qz_marker_ctx_alloc(ff->marker_stats, &info, ap, op);
            if (*ff->marker_ctx == nullptr)
                err = qz_err_fmt(QZ_ERR_NOMEM, "qzcp marker context");
        }
    }
    if (err == nullptr) {
        err = qzcl_qzcp_ctx_init(c, &r);
        // Init cleans up after itself, so only a failure after this point needs a destroy in the
        // error path.
        built = err == nullptr;
    }
    if (err == nullptr && *ff->ha_on) {
        qzcl_stat_t st;
        std::memset(&st, 0, sizeof(st));
        // The size at the appliance is compared with the start offset of the reply; when they
        // differ, the size is kept as the synced offset.
        err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, &c->conn, fh, &st);
        if (err == nullptr && st.size != r.start_offset)
            c->synced_offset = st.size;
    }
    if (err == nullptr && (open_flags & QZCL_OF_KRN) != 0 && (qzcp_caps(c->conn) & 0x10u) != 0) {
        // Appliances below version 54 get the flag without regard to the reply; from 54 on, the
        // reply's own word decides. Version 53 with a 0 therefore sets it, and version 54 with a 0
        // does not.
        if (qzcl_nfs_of(c->conn)->qzr_max_version < 54 || static_cast<qz_uint32_t>(r.reentry) != 0)
            *ff->reentry_flag = 1;
    }
    *connp = c->conn;
    if (err != nullptr) {
        // Both the destroy and the free run before the error is used again, hence the protection
        // around them.
        qz_thread_err_protect(err);
        if (built)
            qzcl_qzcp_ctx_destroy(c);
        qz_free(c);
        qz_thread_err_unprotect(err);
        set_last_error(ff, err);
        return err;
    }
    // Reached only when every step has succeeded; from here on the file owns the context, and
    // close or cleanup must release it.
    ops->set_stream_open(c->conn, 1);
    *ff->qzcp_ctx = c;
    if (*ff->ha_on)
        *ff->ha_synced_offset = r.start_offset;
    std::memset(ff->stats_running, 0, QZCL_FST_COUNT * sizeof(qz_uint64_t));
    *ff->open_flags |= QZCL_OF_QZCP;
    *ff->last_error = 0;
    return nullptr;
}

// Drops the stream without draining it or sending a close call. The pointer is cleared before the
// wait in ctx_free, so that a lookup during the wait finds no stream. Does nothing when there is
// none.
void qzcl_qzcp_cleanup(struct qzcl_file *file)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr)
        return;
    *c->ff->qzcp_ctx = nullptr;
    ctx_free(c);
}

namespace {

// The end of a close whose stream failed over to the HA recovery.
qz_err_t *ha_after_failover(qzcl_qzcp_ctx_t *c, qz_uint64_t sync_offset, qz_err_t *err)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    const qzcl_qzcp_file_fields_t *ff = c->ff;
    // A nonzero state means that the recovery has not ended well, so the caller's error is handed
    // back and no sync point is recorded.
    if (*ff->ha_state != 0)
        return err;
    qz_err_t *e = nullptr;
    // The recovery may have detached the context, in which case there is nothing to synchronise
    // and only the sync point remains.
    if (*ff->qzcp_ctx != nullptr)
        e = ops->ha_fss_sync_after_recovery(c->file);
    // The state is tested again because the synchronisation itself can change it; the sync point
    // is recorded only after a successful one.
    if (e == nullptr && *ff->ha_state == 0)
        ops->ha_sync_point(c->file, sync_offset);
    return e;
}

// The context leaves the file for good.
void drop_ctx(qzcl_qzcp_ctx_t *c)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    *c->ff->qzcp_ctx = nullptr;
    // The connection is told before ctx_free, because the handle is read from the context that is
    // about to be freed.
    ops->set_current_file(c->conn, nullptr);
    ops->set_stream_open(c->conn, 0);
    ctx_free(c);
}

} // namespace

// Ends the stream, or only closes it off when keep applies. A failed drain or resend skips the
// close call but still empties the rings, does the accounting and reports the failure. An HA
// failover leaves by its own paths, as the recovery then takes over the stream.
qz_err_t *qzcl_qzcp_close(struct qzcl_conn *conn, struct qzcl_file *file, qz_uint32_t keep_arg)
{
    const qzcl_qzcp_core_ops_t *ops = qzcp_ops();
    if (ops == nullptr)
        return qzcp_no_core("qzcl_qzcp_close");
    const qzcl_qzcp_file_fields_t *ff = ops->file_fields(file);
    auto *c = static_cast<qzcl_qzcp_ctx_t *>(*ff->qzcp_ctx);
    if (conn == nullptr)
        conn = c != nullptr ? c->conn : nullptr;
    // Keeping the stream needs an appliance above version 25; for older ones the request is
    // ignored and the context is dropped.
    const bool keep = keep_arg != 0 && conn != nullptr && qzcl_nfs_of(conn)->qzr_max_version > 25;
    // Without a context the error recorded for the file is returned, such as that of a failed
    // open, so that a close does not hide it.
    if (c == nullptr)
        return qz_err(*ff->last_error != 0 ? *ff->last_error : QZ_ERR_ERROR_NOT_SET);
    // With no RPC client nothing can be drained or closed remotely, so the stream is dropped at
    // once and the close fails.
    if (qzcl_nfs_of(c->conn)->nfs_client == nullptr) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_SYSTEM, "connection no longer valid");
        drop_ctx(c);
        *ff->last_error = qz_errno(e);
        return e;
    }
    // Worked out before the drain and used by all HA exits. After a rebase with write_offset 1000
    // and a recorded size of 5000 it is 5000; without the rebase it is 1000. With HA off it is 0.
    const qz_uint64_t sync_offset =
        !*ff->ha_on ? 0 : (c->offset_rebased && *ff->recorded_size > c->write_offset ? *ff->recorded_size : c->write_offset);
    qzcp_log(c, 1, QZ_LOG_DEBUG, "%s(): Closing File %s via qzcp on hostname %s, pid is %d", __func__, ff->path,
             qzcp_host(c->conn), static_cast<int>(getpid()));

    qz_err_t saved_mask{};
    bool masked = false;
    qz_err_t *err = nullptr;
    bool resend_failed = false;
    qzcp_drain_t d;
    qzcp_drain_start(c, &d);
    // Finished only when all written bytes have been sent as references and the appliance owes no
    // answers. After each good pass the drain check compares a progress mark and can end the loop
    // with an error of its own.
    while (c->send_offset < c->write_offset || c->num_refs_pending_at_server != 0) {
        err = qzcl_qzcp_send_file_loop(c, 1);
        if (err == nullptr)
            err = qzcp_drain_check(c, &d, qzcp_progress_mark(c), "close");
        if (err == nullptr)
            continue;
        // Code 5549 reports that an HA recovery has run; the rings and pages are left alone here,
        // and the outcome depends on the file's HA state.
        if (qz_errno(err) == 5549) {
            qzcp_log(c, 1, QZ_LOG_DEBUG,
                     "%s: detected that an HA failover recovery has occurred during qzcl_qzcp_send_file_loop", __func__);
            return ha_after_failover(c, sync_offset, err);
        }
        if (qz_errno(err) == QZ_ERR_READ_ONLY) {
            qzcp_log(c, 0, QZ_LOG_ERR, "%s: Call to qzcl_qzcp_send_file_loop() failed. [ERR=%d]", __func__,
                     qz_errno(err));
            // Copied by value, since later calls may reuse the thread's error storage. The copy is
            // raised again at the end in place of whatever follows.
            saved_mask = *err;
            masked = true;
        }
        // Any failure ends the drain; the close call is skipped as after a
        // failed resend, and the failure is the close's result.
        resend_failed = true;
        break;
    }
    if (!resend_failed) {
        // The counter is sampled before the wait, so a failover during it is noticed even when the
        // wait itself reports success.
        const qz_uint32_t before = qzcp_failover_cnt(c);
        qz_err_t *we = qzcp_wait_all(c->file);
        if (qzcp_failed_over(c, before)) {
            qzcp_log(c, 1, QZ_LOG_DEBUG, "%s: detected that an HA failover recovery occurred during qzcl_wait_all_rpcs",
                     __func__);
            if (*ff->ha_state != 0)
                return qz_err_fmt(QZ_ERR_CORRUPTED, "%s: HA failover error", __func__);
            return ha_after_failover(c, sync_offset, nullptr);
        }
        {
            // Takes the result of the wait and brings failed sends to an end, resending where
            // needed. Only when it succeeds may the close call follow.
            err = qzcp_settle(c, we);
            if (err != nullptr && qz_errno(err) == 5549) {
                qzcp_log(c, 1, QZ_LOG_DEBUG,
                         "%s: detected that an HA failover recovery occurred during qzcl_qzcp_send_segs_recover",
                         __func__);
                if (*ff->ha_state != 0)
                    return qz_err_fmt(QZ_ERR_CORRUPTED, "%s: HA failover error", __func__);
                return ha_after_failover(c, sync_offset, nullptr);
            }
            resend_failed = err != nullptr;
        }
    }
    // Every record leaves the rings and every page the stream.
    for (qz_ringbuf_t *rb : {c->refs_anchored_rb, c->refs_to_send_rb, c->segs_to_send_rb, c->resend.segs_to_send_rb})
        qzcp_ring_empty(rb);
    // Counts are set to zero outright instead of being dropped one by one, since no record is left
    // in the rings to release its pages.
    for (qz_page_t *pg = qz_page_first(&c->page_list); pg != nullptr; pg = qz_page_next(pg))
        __atomic_store_n(&pg->refcnt, 0u, __ATOMIC_SEQ_CST);
    qzcp_free_page_list(&c->page_list);
    // These pointers lead into the pages just freed and must not outlive them, above all when the
    // stream is kept.
    std::memset(&c->anchor_pp, 0, sizeof(c->anchor_pp));
    std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));
    std::memset(&c->write_pp, 0, sizeof(c->write_pp));

    if (!resend_failed) {
        if (!keep && c->marker_capable)
            err = QZ_CALL_OPTIONAL(qzcl_nfs_send_marker_stats, &c->conn, ff->fh, ff->marker_stats);
        if (err != nullptr)
            return err;
        QZP_CLOSE_FILE3args a;
        QZP_CLOSE_FILE3res r;
        std::memset(&a, 0, sizeof(a));
        std::memset(&r, 0, sizeof(r));
        qzcp_fh3(c, &a.file);
        a.close_offset =
            c->offset_rebased && *ff->recorded_size > c->write_offset ? *ff->recorded_size : c->write_offset;
        seg_chksum_final_t0(&c->chk.chksum_ctx, &a.stream_chksum);
        a.anchor_version = c->anchor_version;
        // Counted since the open or the latest kept close, because keeping the stream clears the
        // statistics.
        a.n_segments = c->stats.n_segments;
        a.idx = c->ctx_idx;
        // Bit 4 tells the appliance that the stream stays open; bit 1 says that the checksum was
        // disabled.
        a.close_flags = (keep ? 4u : 0u) | (c->chk.chksum_disabled ? 1u : 0u);
        c->stats.n_close_file_calls++;
        // Sampled before the call so that a reconnect during it can be recognised when the status
        // is judged.
        const qz_uint64_t gen = qzcp_reconnects(c);
        enum clnt_stat st = RPC_FAILED;
        qzcp_sw_start(c, QZSW_CLOSE);
        err = qzcl_do_nfs_proc(&c->conn, qzcl_nfs_stub(nfsproc3_qzp_close_file_3), &a, &st, &r, 0,
                               "QZCP_CLOSE_FILE", 58);
        qzcp_sw_stop(c, QZSW_CLOSE);
        if (err != nullptr && qz_errno(err) == 5549) {
            qzcp_log(c, 0, QZ_LOG_INFO, "%s: detected that an HA failover recovery occurred during close file RPC",
                     __func__);
            if (*ff->ha_state != 0)
                return qz_err_fmt(QZ_ERR_CORRUPTED, "%s: HA failover error", __func__);
            qz_err_t *e = nullptr;
            // The context pointer is read again, as the recovery may have removed it. This thread
            // marks itself as the owner of a recovery in progress, synchronises the file and
            // leaves state 0 on success or 3 on failure; the owner is cleared either way.
            if (*ff->qzcp_ctx != nullptr) {
                *ff->ha_state = 2;
                *ff->ha_owner = static_cast<qz_uint64_t>(qz_log_thread_id());
                e = ops->ha_sync_file(c->file);
                if (e == nullptr) {
                    *ff->ha_state = 0;
                } else {
                    e = qz_err_fmt(5549, "sync error after successful HA failover");
                    *ff->ha_state = 3;
                }
                *ff->ha_owner = 0;
            }
            if (*ff->ha_state == 0)
                ops->ha_sync_point(c->file, sync_offset);
            // No second close call is made after a recovery; the result is that of the
            // synchronisation, null when it succeeded.
            return e;
        }
        if (err == nullptr && st != RPC_SUCCESS)
            err = qzcp_rpc_err(st);
        if (err == nullptr && r.status != 0) {
            // Status 9 after a reconnect is taken as success: the call was repeated, and the first
            // one had already closed the stream. Without a reconnect the same status is a real
            // failure.
            if (static_cast<qz_uint32_t>(r.status) == 9 && qzcp_reconnects(c) != gen)
                qzcp_log(c, 0, QZ_LOG_INFO, "%s: recovery duplicate close", __func__);
            else
                err = qzcp_status_err(static_cast<qz_uint32_t>(r.status), "close file failed");
        }
    }
    // Also reached after a failed drain, so that the accounting covers streams that did not close
    // properly.
    qzcp_sw_stop(c, QZSW_TOTAL);
    qzcp_account_close(c);
    // A failure to save the HA state becomes the result only if nothing failed earlier.
    if (qz_err_t *e = qzcl_qzcp_ha_save_state(c->file)) {
        qzcp_log(c, 0, QZ_LOG_ERR, "qzcl_qzcp_ha_save_state() for file %s failed, error = %d", ff->path, qz_errno(e));
        if (err == nullptr)
            err = e;
    }
    if (*ff->ha_on)
        ops->ha_sync_point(c->file, sync_offset);
    if (keep) {
        std::memset(&c->stats, 0, sizeof(c->stats));
        // The memset above has cleared the total stopwatch as well, so it is started again for the
        // next stretch of the stream.
        qzcp_sw_start(c, QZSW_TOTAL);
    } else {
        // Marker statistics run on across kept closes and are reset only when the stream ends.
        if (c->marker_capable && *ff->marker_ctx != nullptr)
            std::memset(ff->marker_stats, 0, sizeof(*ff->marker_stats));
        // The context is gone after this; the lines below use only ff, which belongs to the client
        // core.
        drop_ctx(c);
    }
    // The read-only failure of the drain wins over later errors, which are logged and then masked.
    if (masked) {
        if (err != nullptr && qz_errno(err) != QZ_ERR_READ_ONLY)
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: Masking Err: %d-%s with %d", __func__, qz_errno(err), qz_errstr(err),
                   QZ_ERR_READ_ONLY);
        err = qz_err_raise_saved(&saved_mask);
    }
    *ff->last_error = err != nullptr ? qz_errno(err) : 0;
    return err;
}

// A commit is carried out as a close, usually one that keeps the stream. A file without a stream,
// or one still at offset 0, has nothing to commit and succeeds.
qz_err_t *qzcl_qzcp_commit(struct qzcl_conn *conn, struct qzcl_file *file, qz_uint32_t no_keep)
{
    qzcl_qzcp_ctx_t *c = ctx_of(file);
    if (c == nullptr || c->write_offset == 0)
        return nullptr;
    const qzcl_qzcp_file_fields_t *ff = c->ff;
    qzcp_stat_add(c->conn, "qzcp_n_commits", 1);
    qzcp_log(c, 1, QZ_LOG_INFO, "%s(): Commit forcing close of qzcp file %s on hostname %s; pid=%d", __func__, ff->path,
             qzcp_host(c->conn), static_cast<int>(getpid()));
    qz_uint32_t keep = 1;
    if (no_keep)
        keep = 0;
    else if (qzcl_nfs_of(c->conn)->qzr_max_version < 29)
        keep = *ff->keep_open;
    qz_err_t *err = qzcl_qzcp_close(conn, file, keep);
    *ff->keep_open = 0;
    // Only the pointer is compared, because the close may have freed the context; it is touched
    // again only if the file still holds it.
    if (*ff->qzcp_ctx == c) {
        // Kept: the next writes restart anchoring where the stream stands.
        c->prev_anchor_offset = c->anchor_offset = c->send_offset = c->write_offset;
        std::memset(&c->prev_anchor_pp, 0, sizeof(c->prev_anchor_pp));
    }
    return err;
}
