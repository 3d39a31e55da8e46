// NFS writes: runs of at most eight contiguous buffers go out as one
// asynchronous WRITE whose completion files the buffers (written, to be
// committed; pending, to be resent; or released), and the synchronous
// sender used by write-back recovery and the commit's resends.
#include <cstring>

#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {
constexpr qz_uint64_t kNsPerSec = 1000000000ull;

inline qzcl_buf_t *buf_of(dl_elem_t *e) { return qzcl_buf_from_elem(e); }
// A file with QZCL_OF_NVRAM_BYPASS set has its WRITEs sent with QZCL_NVRAM_BYPASS, its replies
// checked against the file's verifier, and its buffers released on success instead of waiting in
// written_bufs.
inline bool bypass_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_NVRAM_BYPASS) != 0; }

void check_dirty(const qzcl_buf_t *b)
{
    QZ_ASSERT_AS(b != nullptr && __atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_BUF_DIRTY,
                 "buf && buf->nv->state == QZCL_NV_BUF_DIRTY");
}

// One call's buffers from `from` on: at most eight, contiguous in offset
// and in memory.
qz_uint32_t gather_call(dl_elem_t *from, qzcl_buf_t **bufs, qz_uint64_t *offset, qz_uint32_t *length)
{
    // A short buffer ends a run. With dirty lengths of 8192, buffers at offsets 0 and 8192 join,
    // but one at 24576 does not, because 0 + 16384 is not 24576. A non-null `from` yields at least
    // one buffer; for null the result is 0 and *offset is left unset.
    qz_uint32_t n = 0;
    *length = 0;
    for (dl_elem_t *e = from; e != nullptr && n < QZCL_NFS_MAX_BUFS; e = e->next) {
        qzcl_buf_t *b = buf_of(e);
        // Both tests are needed: the WRITE carries one offset, one data pointer (that of bufs[0])
        // and one length, so a gap in the file or in memory would send the wrong bytes.
        if (n == 0)
            *offset = b->nv->offset;
        else if (b->nv->offset != *offset + *length ||
                 static_cast<qz_uint8_t *>(b->page.data) != static_cast<qz_uint8_t *>(bufs[0]->page.data) + *length)
            break;
        bufs[n++] = b;
        *length += b->nv->dirty_len;
    }
    return n;
}

// The verifier check, under the file's async mutex.
qz_err_t *check_verf_locked(qzcl_file_t *file, const qz_uint8_t *verf)
{
    // The first verifier seen is adopted and later ones must equal it. In NFS a changed verifier
    // means the server may have lost data that it had not yet committed.
    if (!file->writeverf_valid) {
        std::memcpy(file->writeverf, verf, sizeof file->writeverf);
        file->writeverf_valid = 1;
        return nullptr;
    }
    if (std::memcmp(file->writeverf, verf, sizeof file->writeverf) != 0)
        return qz_err_fmt(QZ_ERR_IO, "writeverf mismatch");
    return nullptr;
}

// The caller holds the async mutex, which also guards allocation from this pool, and has already
// taken the context off async_ctx_list.
void free_ctx_locked(qzcl_file_t *file, qzcl_async_ctx_t *ctx)
{
    qz_cond_destroy(&ctx->cond);
    qz_pool_free(file->async_ctx_pool, ctx);
}
} // namespace

// Statuses after which the completion puts the buffers on pending_bufs to be resent. Others are
// final, among them RPC_PROCUNAVAIL, which the asynchronous sender passes for a refused send.
int qzcl_rpc_recoverable(int s)
{
    return s == RPC_CANTSEND || s == RPC_CANTRECV || s == RPC_TIMEDOUT || s == RPC_PROGUNAVAIL ||
           s == RPC_PROGNOTREGISTERED || s == RPC_FAILED;
}

qz_err_t *qzcl_write_status_err(qz_uint32_t status, const char *text)
{
    if (qzcl_nfs_err_fmt != nullptr)
        return qzcl_nfs_err_fmt(status, "%s", text);
    // Without the formatter, a status that already lies in the qz error range is kept as the code.
    // Any other becomes QZ_ERR_SYSTEM, and the number survives only in the text.
    qz_errno_t code = status >= static_cast<qz_uint32_t>(QZ_ERR_FIRST) && status <= static_cast<qz_uint32_t>(QZ_ERR_LAST)
                          ? static_cast<qz_errno_t>(status)
                          : QZ_ERR_SYSTEM;
    return qz_err_fmt(code, "%s (nfs: %u)", text, status);
}

qz_err_t *qzcl_write_norm_err(qz_err_t *err, const char *text)
{
    if (err == nullptr)
        return nullptr;
    qz_errno_t code = qz_errno(err);
    // Codes in the qz range pass through untouched. The rest are taken for NFS statuses and
    // rebuilt with the given text.
    if (code >= QZ_ERR_FIRST && code <= QZ_ERR_MUST_BE_LAST)
        return err;
    return qzcl_write_status_err(static_cast<qz_uint32_t>(code), text);
}

// Takes the async mutex itself, so a caller already holding it, such as the completion, must use
// check_verf_locked instead.
qz_err_t *qzcl_check_and_set_writeverf(qzcl_file_t *file, const qz_uint8_t *verf)
{
    qz_mutex_lock(&file->async_mutex);
    qz_err_t *err = check_verf_locked(file, verf);
    qz_mutex_unlock(&file->async_mutex);
    return err;
}

void qzcl_reset_writeverf(qzcl_file_t *file)
{
    qz_mutex_lock(&file->async_mutex);
    // With the flag cleared, the next check adopts whatever verifier it is given instead of
    // reporting a mismatch.
    file->writeverf_valid = 0;
    std::memset(file->writeverf, 0, sizeof file->writeverf);
    qz_mutex_unlock(&file->async_mutex);
}

// Callers hold the qzcl mutex. The buffer must be off every list first, because the same
// page.dlink is used for whichever list it joins next.
void qzcl_release_buf_locked(qzcl_buf_t *b)
{
    if (b->ha_retain) {
        // Retention lasts for one release: the buffer goes to its ha_list now, and with the flag
        // cleared a later release sends it to the free list.
        b->ha_retain = 0;
        dl_enqueue(b->ha_list, &b->page.dlink);
    } else {
        qzcl_append_to_free_list(b);
    }
}

// ---- Contexts and lists. ----

qz_err_t *qzcl_make_ctx_pool(qzcl_file_t *file)
{
    qz_mutex_lock(&file->async_mutex);
    // The pool is made on first use. Testing and creating it under one hold of the mutex keeps two
    // first writers from each making one, and `made` lets only the creator log it.
    bool made = file->async_ctx_pool == nullptr;
    if (made)
        file->async_ctx_pool = qz_pool_create("qzcl_file_async_ctx_pool", sizeof(qzcl_async_ctx_t),
                                              QZCL_ASYNC_CTX_COUNT, 0, 0, QZ_MTYPE_BUF);
    bool ok = file->async_ctx_pool != nullptr;
    qz_mutex_unlock(&file->async_mutex);
    if (!ok)
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory for write context");
    if (made)
        qz_log(0, QZ_LOG_INFO, nullptr, "Allocated async_ctx_pool of size %llu",
               static_cast<unsigned long long>(QZCL_ASYNC_CTX_COUNT * sizeof(qzcl_async_ctx_t)));
    return nullptr;
}

qzcl_async_ctx_t *qzcl_alloc_pwrite_ctx(qzcl_file_t *file, qz_err_t **err)
{
    if ((*err = qzcl_make_ctx_pool(file)) != nullptr)
        return nullptr;
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    // The time limit covers all the attempts together, not each poll. It is tested after a poll,
    // so at least one poll runs before the wait is given up.
    qz_uint64_t start = qz_clock_monotonic_ns();
    for (;;) {
        qz_mutex_lock(&file->async_mutex);
        auto *ctx = static_cast<qzcl_async_ctx_t *>(qz_pool_alloc(file->async_ctx_pool, QZ_TRUE));
        qz_mutex_unlock(&file->async_mutex);
        if (ctx != nullptr) {
            std::memset(static_cast<void *>(ctx), 0, sizeof *ctx);
            // Zeroed links would look like those of a lone list element; the poison marks the
            // context as being on no list yet.
            ctx->link.next = ctx->link.prev = DL_POISON;
            qz_cond_init(&ctx->cond, "qzcl ctx cond");
            ctx->file = file;
            // Only a default: the asynchronous sender replaces it with the connection it was
            // redirected to.
            ctx->conn = conn;
            return ctx;
        }
        // Every context is in a WRITE in flight: their completions run only
        // inside a poll, which must not happen under the async mutex.
        if (qz_err_t *perr = QZ_CALL_OPTIONAL(qzcl_poll_conn, conn, 0, 500)) {
            *err = qz_err_fmt(QZ_ERR_IO, "%s:  %s", __func__, perr->msg);
            return nullptr;
        }
        if (qz_time_diff_ns(qz_clock_monotonic_ns(), start) > QZCL_RPC_WAIT_SECS * kNsPerSec) {
            *err = qz_err_fmt(QZ_ERR_IO, "%s(): no write context came back in %u seconds", __func__,
                              QZCL_RPC_WAIT_SECS);
            return nullptr;
        }
    }
}

// The caller holds the async mutex. async_pending_count is in bytes, not buffers, and must move
// together with the list, since the completion takes zero to mean that nothing is in flight.
void qzcl_append_to_async_list(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        check_dirty(bufs[i]);
        dl_enqueue(&file->async_pending_bufs, &bufs[i]->page.dlink);
        file->async_pending_count += bufs[i]->nv->dirty_len;
    }
}

void qzcl_remove_from_async_list(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        check_dirty(bufs[i]);
        dl_remove_elem(&file->async_pending_bufs, &bufs[i]->page.dlink);
        bufs[i]->page.dlink.next = bufs[i]->page.dlink.prev = DL_POISON;
        // The count is unsigned, so taking off more than was added would wrap to a huge value and
        // waiters for zero would not be woken.
        QZ_ASSERT(file->async_pending_count >= bufs[i]->nv->dirty_len);
        file->async_pending_count -= bufs[i]->nv->dirty_len;
    }
}

// Mode 1 files the buffers as pending, 2 releases them, and any other value files them as written.
// Call it with the async mutex and the qzcl mutex held, and only after
// qzcl_remove_from_async_list, because the async list and the target lists share the buffer's one
// link.
void qzcl_move_sent_bufs(qzcl_file_t *file, qzcl_buf_t **bufs, qz_uint32_t n, int mode)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        qzcl_buf_t *b = bufs[i];
        check_dirty(b);
        if (mode == 1) {
            dl_enqueue(&file->pending_bufs, &b->page.dlink);
            file->pending_count += b->nv->dirty_len;
        } else if (mode == 2) {
            qzcl_release_buf_locked(b);
        } else {
            dl_enqueue(&file->written_bufs, &b->page.dlink);
            file->written_count += b->nv->dirty_len;
        }
    }
}

// ---- The asynchronous sender and its completion. ----

qz_err_t *qzcl_pwrite_do_async(qzcl_file_t *file, dl_list_t *writing)
{
    // Sends everything on `writing` and returns without waiting for the replies. A returned error
    // means that a send could not be started, and the buffers not yet sent are still on `writing`.
    // A WRITE that fails later shows up in nv->async_err.
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    bool krn = (qzcl_nv_flags(file) & QZCL_OF_KRN) != 0;
    // The redirect happens before any buffer leaves `writing`, so a failure here returns the list
    // as it came.
    if (!krn && (conn->nfs_conn.server_flags & 0x2u)) {
        qzcl_conn_t *c = conn;
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &c, "NFSPROC3_QZP_WRITE", 30))
            return qz_err_fmt(qz_errno(err), "Cannot redirect RPC name=%s (%lu), Error: %d-%s.", "NFSPROC3_QZP_WRITE",
                              30ul, qz_errno(err), err->msg);
        conn = c;
    }
    qz_mutex_lock(&conn->rpc_mutex);
    // The limit on calls in flight is the number of contexts in a pool, unless a custom buffer
    // size is set and the file is not a QZCL_OF_KRN one; then params.buffer_size supplies the
    // number.
    __atomic_store_n(&conn->max_async_rpcs,
                     !krn && (qzcl->params.flags & QZCL_PARAM_CUSTOM_BUFSIZE) ? qzcl->params.buffer_size
                                                                             : QZCL_ASYNC_CTX_COUNT,
                     __ATOMIC_RELEASE);
    qz_mutex_unlock(&conn->rpc_mutex);

    while (!dl_is_empty(writing)) {
        qz_err_t *err = nullptr;
        // The context is obtained before the buffers are touched, and without the async mutex,
        // because waiting for one may poll and run completions that take that mutex.
        qzcl_async_ctx_t *ctx = qzcl_alloc_pwrite_ctx(file, &err);
        if (ctx == nullptr)
            return err;
        ctx->conn = conn;
        // Buffers change lists and the context is registered under one hold of the mutex, so
        // another holder never finds a buffer between the two lists. Each buffer leaves `writing`
        // before it is appended, as both lists use the same link.
        qz_mutex_lock(&file->async_mutex);
        ctx->num_bufs = gather_call(writing->head, ctx->bufs, &ctx->offset, &ctx->length);
        for (qz_uint32_t i = 0; i < ctx->num_bufs; i++)
            dl_remove_elem(writing, &ctx->bufs[i]->page.dlink);
        qzcl_append_to_async_list(file, ctx->bufs, ctx->num_bufs);
        dl_enqueue(&file->async_ctx_list, &ctx->link);
        qz_mutex_unlock(&file->async_mutex);

        if ((err = qzcl_wait_max_rpcs(file)) != nullptr) {
            // Nothing was sent, so no completion will clean up. The registration is undone here,
            // and the context is freed only after its buffer array has been used to rebuild the
            // list.
            qz_mutex_lock(&file->async_mutex);
            dl_remove_elem(&file->async_ctx_list, &ctx->link);
            qzcl_remove_from_async_list(file, ctx->bufs, ctx->num_bufs);
            // Back at the head of the writing list, in their order.
            dl_list_t back;
            dl_init(&back);
            for (qz_uint32_t i = 0; i < ctx->num_bufs; i++)
                dl_enqueue(&back, &ctx->bufs[i]->page.dlink);
            dl_concat(writing, &back);
            dl_concat(&back, writing);
            free_ctx_locked(file, ctx);
            qz_mutex_unlock(&file->async_mutex);
            return err;
        }
        qzcl_stat_add(conn, QZCL_ST_async_sends, 1);
        qz_uint32_t stable = QZCL_UNSTABLE;
        if (bypass_mode(file)) {
            stable = QZCL_NVRAM_BYPASS;
            qzcl_stat_add(conn, QZCL_ST_n_unstable_write_reqs, 1);
        }
        __atomic_fetch_add(&conn->outstanding_rpcs, 1u, __ATOMIC_ACQ_REL);
        // A refused send (bad arguments only) never reaches the completion.
        qz_err_t *serr = qzcl_nfs_write_remote_async != nullptr
                             ? qzcl_nfs_write_remote_async(file, ctx->bufs[0]->page.data, ctx->length, ctx->offset,
                                                           stable, file->fss_write_code, qzcl_pwrite_do_async_cb, ctx)
                             : qz_err_absent("qzcl_nfs_write_remote_async");
        // Running the completion by hand gives a refused send the same cleanup as a failed reply:
        // the status is not recoverable, so async_err is set, the buffers are released and the
        // context is freed. The loop then carries on with the next run.
        if (serr != nullptr)
            qzcl_pwrite_do_async_cb(ctx, RPC_PROCUNAVAIL, 0, 0, 0, nullptr);
    }
    return nullptr;
}

// Runs once for each WRITE, from a poll or directly from the sender. It decides on an outcome
// first, then moves all the buffers of the call together, and last wakes waiters and disposes of
// the context. It takes the async mutex, so whoever polls must not hold it.
void qzcl_pwrite_do_async_cb(void *arg, qz_uint32_t rpc_word, qz_uint32_t nfs_status, qz_uint32_t committed,
                             qz_uint32_t count, const qz_uint64_t *verf_word)
{
    const int rpc_status = static_cast<int>(rpc_word);
    // The verifier as the 8 bytes the buffers and the file keep.
    qz_uint8_t verf_bytes[8];
    const qz_uint8_t *verf = nullptr;
    if (verf_word != nullptr) {
        // The verifier is opaque: its bytes are copied as they lie in memory and only ever
        // compared for equality, so no byte order is applied.
        std::memcpy(verf_bytes, verf_word, sizeof verf_bytes);
        verf = verf_bytes;
    }
    auto *ctx = static_cast<qzcl_async_ctx_t *>(arg);
    QZ_ASSERT(ctx != nullptr);
    QZ_ASSERT(ctx->num_bufs <= QZCL_NFS_MAX_BUFS && ctx->file != nullptr);
    qzcl_file_t *file = ctx->file;
    qzcl_conn_t *conn = ctx->conn;
    bool bypass = bypass_mode(file);
    qzcl_stat_add(conn, QZCL_ST_async_completes, 1);
    qzcl_rpc_complete(ctx, conn);
    if (bypass)
        qzcl_stat_add(conn, QZCL_ST_n_unstable_writes, 1);

    // The async mutex before "qzcl mutex", as every other path takes them.
    qz_mutex_lock(&file->async_mutex);
    qz_err_t *err = nullptr;
    bool recoverable = false;
    if (rpc_status == RPC_SUCCESS && nfs_status == 0) {
        // Only bypass files compare verifiers here; for the others the verifier is just stored in
        // each buffer below. With HA on, the mismatch is turned into 5549, the value
        // qzcl_send_bufs looks for in async_err before it starts a recovery.
        if (bypass && verf != nullptr && (err = check_verf_locked(file, verf)) != nullptr && file->ha_enabled)
            err = qz_err_fmt(5549, "ha failover");
    } else if (rpc_status == RPC_SUCCESS) {
        err = qzcl_write_status_err(nfs_status, "nfs remote write error");
    } else if (qzcl_rpc_recoverable(rpc_status)) {
        recoverable = true;
        qzcl_stat_add(conn, QZCL_ST_async_rpc_retries, 1);
        qz_log(0, QZ_LOG_WARNING, nullptr,
               "%s: recoverable write error: rpc_status=%d offset=%llu num_bufs=%d count=%llu", file->nv->path,
               rpc_status, static_cast<unsigned long long>(ctx->offset), static_cast<int>(ctx->num_bufs),
               static_cast<unsigned long long>(ctx->length));
    } else {
        err = qz_err_fmt(QZ_ERR_RPC_OP, "unrecoverable nfs async rpc error (%d)", rpc_status);
        qzcl_stat_add(conn, QZCL_ST_async_rpc_errs, 1);
    }
    // Must come before the moves below, which enqueue the same links on other lists and would
    // corrupt the async list.
    qzcl_remove_from_async_list(file, ctx->bufs, ctx->num_bufs);
    qz_mutex_lock(&qzcl->mutex);
    if (recoverable) {
        qzcl_move_sent_bufs(file, ctx->bufs, ctx->num_bufs, 1);
    } else {
        // A short write counts as a failure of the whole call: if 65536 bytes were sent and 32768
        // are reported, none of the buffers is filed as written.
        if (err == nullptr && count != ctx->length)
            err = qz_err_fmt(QZ_ERR_IO, "buf send returned wrong length");
        if (err == nullptr) {
            for (qz_uint32_t i = 0; i < ctx->num_bufs; i++)
                if (verf != nullptr)
                    std::memcpy(ctx->bufs[i]->writeverf, verf, 8);
            // On success just one of the two moves applies. Data the server has not yet made
            // stable waits in written_bufs for a commit; data reported as QZCL_FILE_SYNC, and
            // bypass data, is released further down.
            if (!bypass && committed != QZCL_FILE_SYNC)
                qzcl_move_sent_bufs(file, ctx->bufs, ctx->num_bufs, 3);
        } else {
            // The first failure stays until a flush reports it.
            qz_uint32_t none = 0;
            (void)__atomic_compare_exchange_n(&file->nv->async_err, &none, static_cast<qz_uint32_t>(qz_errno(err)),
                                              false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
            qzcl_stat_add(conn, QZCL_ST_async_errs, 1);
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: async write error: errno=%d offset=%llu count=%llu str=%s",
                   file->nv->path, qz_errno(err), static_cast<unsigned long long>(ctx->offset),
                   static_cast<unsigned long long>(ctx->length), err->msg);
        }
        // Buffers of a failed call are released too, not resent, so async_err is what carries the
        // failure on to the flush.
        if (err != nullptr || committed == QZCL_FILE_SYNC || bypass)
            qzcl_move_sent_bufs(file, ctx->bufs, ctx->num_bufs, 2);
    }
    qz_mutex_unlock(&qzcl->mutex);
    // Tested after the buffers have reached their final lists and while the async mutex is still
    // held, so a woken waiter finds them already filed.
    if (file->async_pending_count == 0)
        qz_cond_broadcast(&file->async_wait_cond);
    // A context with a waiter is left on async_ctx_list and not freed here, because the waiter
    // still sleeps on its condition variable.
    if (ctx->waiter) {
        qz_cond_signal(&ctx->cond);
    } else {
        dl_remove_elem(&file->async_ctx_list, &ctx->link);
        free_ctx_locked(file, ctx);
    }
    qz_mutex_unlock(&file->async_mutex);
}

// ---- Synchronous sends. ----

qz_err_t *qzcl_send_bufs(qzcl_conn_t *conn, qzcl_file_t *file, dl_list_t *list, int release_as_sent,
                         qz_uint32_t *stable, qz_uint32_t *count)
{
    // Sends the list run by run, waiting for each reply, and stops at the first error. Buffers not
    // released on the way stay on `list` for the caller to file. The handle is a local copy, so it
    // can be replaced when the file has moved.
    qzcl_fh_t fh = file->nv->fh;
    // Read before the loop because *stable is also the output: at the end it is overwritten with
    // the result for the whole list.
    bool bypass_req = *stable == QZCL_NVRAM_BYPASS;
    *count = 0;
    bool unstable = false;
    qz_err_t *err = nullptr;
    qz_uint32_t ha_resends = 0;
    dl_elem_t *e = list->head;
    while (e != nullptr) {
        qzcl_buf_t *bufs[QZCL_NFS_MAX_BUFS];
        qz_uint64_t off = 0;
        qz_uint32_t len = 0;
        qz_uint32_t n = gather_call(e, bufs, &off, &len);
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: writing at offset=%llu num_bufs=%d count=%llu anchor_algo=%d",
               file->nv->path, static_cast<unsigned long long>(off), static_cast<int>(n),
               static_cast<unsigned long long>(len), static_cast<int>(file->fss_write_code));
        // Each call gets its own copy of the requested stability, since the reply overwrites it
        // and the next run must still ask for the original level.
        qz_uint32_t st = *stable, written = 0;
        qz_uint64_t verf_word = 0;
        // Taken before the call, so that a recovery which runs during it shows up as a changed
        // counter afterwards.
        const qz_uint32_t recoveries = __atomic_load_n(&file->ha_recoveries, __ATOMIC_ACQUIRE);
        qzcl_conn_t *wc = conn;
        err = QZ_CALL_OPTIONAL(qzcl_nfs_write_remote, &wc, &fh, file, bufs[0]->page.data, len, off, &st,
                               file->fss_write_code, &written, &verf_word);
        conn = wc; // the engine may have moved the call to another node
        qz_uint8_t verf[8];
        std::memcpy(verf, &verf_word, sizeof verf);
        if (err != nullptr && qz_errno(err) == 5545) {
            qz_log(0, QZ_LOG_INFO, nullptr,
                   "%s: nfsproc3_ksv_enhanced_write_3 returned %d. Possible file movement. Attempting to redirect.",
                   file->nv->path, 5545);
            qzcl_conn_t *c = conn;
            if ((err = qzcl_referral_redirect_connection(&c, &fh, file->nv->path, nullptr, 0)) != nullptr) {
                qz_log(0, QZ_LOG_INFO, nullptr, "%s: Unable to redirect connection, error = %d (%s)", file->nv->path,
                       qz_errno(err), err->msg);
                break;
            }
            conn = c;
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: Connection redirected to the new location (%s) where the file has moved",
                   file->nv->path, conn->nfs_conn.host_ip);
            qzcl_file_t *cur = conn->cur_file != nullptr ? conn->cur_file : file;
            qzcl_conn_t *rc = conn;
            if (qzcl_resolve_pathname_flags(&rc, cur->nv->path, 0, &cur->nv->fh) == nullptr && cur == file)
                fh = file->nv->fh; // later calls go to the file's new handle
        }
        if (err != nullptr)
            break;
        // The resend counter is raised only when the first two tests hold, and it is shared by all
        // the runs of this call. Once it passes QZCL_COMMIT_MAX_RESENDS, the short write is
        // reported as a wrong length.
        if (written != len && __atomic_load_n(&file->ha_recoveries, __ATOMIC_ACQUIRE) != recoveries &&
            ++ha_resends <= QZCL_COMMIT_MAX_RESENDS) {
            // A failover answered this call with nothing written, and the
            // recovery replayed only the file's retained data: this call's
            // buffers are not among it, so they go again.
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: write at offset=%llu sent again after HA recovery", file->nv->path,
                   static_cast<unsigned long long>(off));
            // `e` has not moved, so the same run is gathered and sent again.
            continue;
        }
        if (written != len) {
            err = qz_err_fmt(QZ_ERR_IO, "buf send returned wrong length");
            break;
        }
        // Bypass requests compare the verifier after each call. Other requests on a bypass file do
        // so only while none is held, which merely adopts the first one.
        if (bypass_req || (bypass_mode(file) && !file->writeverf_valid)) {
            if ((err = qzcl_check_and_set_writeverf(file, verf)) != nullptr) {
                if (file->ha_enabled && __atomic_load_n(&file->nv->async_err, __ATOMIC_ACQUIRE) == 5549) {
                    dl_list_t rest;
                    dl_init(&rest);
                    dl_split(list, &rest, e);
                    // The buffers split off at `e` are filed as pending before the recovery
                    // starts, and the qzcl mutex is dropped before qzcl_HA_recovery is called. The
                    // mismatch is still returned to the caller.
                    qz_mutex_lock(&qzcl->mutex);
                    for (dl_elem_t *r; (r = _dl_dequeue(&rest)) != nullptr;) {
                        dl_enqueue(&file->pending_bufs, r);
                        file->pending_count += buf_of(r)->nv->dirty_len;
                    }
                    qz_mutex_unlock(&qzcl->mutex);
                    qzcl_HA_recovery(conn->nv->host);
                }
                break;
            }
        }
        for (qz_uint32_t i = 0; i < n; i++)
            std::memcpy(bufs[i]->writeverf, verf, 8);
        // Must be read before the release below, which moves the buffers to another list and
        // rewrites their links.
        e = bufs[n - 1]->page.dlink.next;
        // One run that is not stable is enough to make the whole list report QZCL_UNSTABLE. Its
        // buffers stay on `list`, since their data is needed until a commit succeeds.
        if (st != 1 && !bypass_req) {
            unstable = true;
        } else if (release_as_sent || bypass_req) {
            qz_mutex_lock(&qzcl->mutex);
            for (qz_uint32_t i = 0; i < n; i++) {
                dl_remove_elem(list, &bufs[i]->page.dlink);
                qzcl_release_buf_locked(bufs[i]);
            }
            qz_mutex_unlock(&qzcl->mutex);
        }
        *count += len;
    }
    *stable = !unstable && !bypass_req ? QZCL_FILE_SYNC : QZCL_UNSTABLE;
    return err;
}

// Sends the pages and waits for the result. On success *written is the full count; on failure it
// is left unset, and the buffers still in `local` go back to `pages`.
qz_err_t *qzcl_pwrite_do_sync(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                              const qzcl_priv_t *priv, qz_uint32_t *written)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    dl_list_t local;
    dl_init(&local);
    QZ_ASSERT(qzcl_setup_write_bufs(file, pages, count, offset, priv, &local, 1) == 1);
    qz_uint32_t stable = QZCL_FILE_SYNC;
    bool bypass = bypass_mode(file);
    if (bypass) {
        stable = QZCL_NVRAM_BYPASS;
        qzcl_stat_add(conn, QZCL_ST_n_unstable_write_reqs, 1);
    }
    qz_uint32_t sent = 0;
    // With release_as_sent at 0, the buffers of ordinary files stay in `local` to be filed below.
    // Those of a bypass request are released run by run inside the call.
    qz_err_t *err = qzcl_send_bufs(conn, file, &local, 0, &stable, &sent);
    qz_mutex_lock(&qzcl->mutex);
    // The bypass test is needed because qzcl_send_bufs also reports QZCL_UNSTABLE for bypass
    // requests, whose buffers must not wait for a commit.
    if (err == nullptr && stable == QZCL_UNSTABLE && !bypass) {
        for (dl_elem_t *e; (e = _dl_dequeue(&local)) != nullptr;) {
            dl_enqueue(&file->written_bufs, e);
            file->written_count += buf_of(e)->nv->dirty_len;
        }
        *written = count;
    } else if (err == nullptr) {
        if (bypass && stable == QZCL_UNSTABLE)
            qzcl_stat_add(conn, QZCL_ST_n_unstable_writes, 1);
        for (dl_elem_t *e; (e = _dl_dequeue(&local)) != nullptr;)
            qzcl_release_buf_locked(buf_of(e));
        *written = count;
    } else {
        for (dl_elem_t *e; (e = _dl_dequeue(&local)) != nullptr;) {
            // The buffer stops being dirty before it is handed back, as it no longer belongs to a
            // write.
            __atomic_store_n(&buf_of(e)->nv->state, QZCL_NV_BUF_OWNED, __ATOMIC_RELEASE);
            dl_enqueue(pages, e);
        }
    }
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

// ---- The remote layer's view of an open file. ----

void qzcl_write_file_view(qzcl_file_t *file, qzcl_remote_file_view_t *out)
{
    // The view points into the live file and copies nothing but the connection pointer, so it must
    // not outlive the file.
    out->conn = qzcl_get_conn_from_file(file);
    out->fh = &file->nv->fh;
    out->open_state = nullptr;
    out->ha_on = &file->ha_enabled;
    out->include_stream = &file->ha_ctx_idx;
}

namespace {
// A file a WRITE is sent for is open whether or not it has read state: the
// write members are filled first and the read members when they can be.
bool core_file_view(qzcl_file_t *file, qzcl_remote_file_view_t *out)
{
    if (file == nullptr || file->nv == nullptr)
        return false;
    qzcl_write_file_view(file, out);
    (void)qzcl_read_file_view(file, out);
    return true;
}

// The table has static storage because its address is what gets registered.
const qzcl_remote_file_ops_t g_file_ops = {
    QZCL_REMOTE_FILE_OPS_MAGIC,
    core_file_view,
    qzcl_alloc_file_pages_nowait,
    qzcl_read_ra_view,
};
} // namespace

// Absent where the remote layer is not linked (the core's unit tests).
QZ_OPTIONAL_DECL(qzcl_remote_file_ops_register);

void qzcl_remote_file_ops_core_register(void)
{
    if (qzcl_remote_file_ops_register != nullptr)
        qzcl_remote_file_ops_register(&g_file_ops);
}

void qzcl_remote_file_ops_core_unregister(void)
{
    if (qzcl_remote_file_ops_register != nullptr)
        qzcl_remote_file_ops_register(nullptr);
}
