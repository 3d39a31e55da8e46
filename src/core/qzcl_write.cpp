// The write path: the checks of a write, the choice between the
// deduplicating stream and NFS writes, the stamping of buffers, and the
// flushes a write runs before queueing new data.
#include <cstring>

#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
// qzcl_pwrite is the entry: it pins connection and file, validates the request, stamps the buffers
// of HA files, drops read-ahead data, and then offers the pages to krn_write. When the stream does
// not take them, nfs_write flushes older data if it has to, turns the pages into dirty buffers and
// sends them. The connection pin comes before the file pin, and "qzcl mutex" guards buffer states
// and lists. A failed flush is stored in the file's async_err, which makes check_write refuse
// later writes.
inline qzcl_buf_t *buf_of(dl_elem_t *e) { return qzcl_buf_from_elem(e); }
// Read afresh at each use, because krn_write sets and clears the flag as it goes.
inline bool krn_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_KRN) != 0; }

// One counter serves all files, so the numbers order buffers across files; the ha_seq used by
// stamp_ha is counted per file.
qz_uint64_t next_write_seq()
{
    return __atomic_add_fetch(&qzcl->write_seq, 1u, __ATOMIC_ACQ_REL);
}

// The checks of steps 2 and 4, before any state changes.
qz_err_t *check_write(qzcl_file_t *file, const dl_list_t *pages, qz_uint32_t count, const qzcl_priv_t *priv)
{
    if (qzcl_nv_flags(file) & QZCL_OF_DIR)
        return qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory");
    // Earlier writes may have been reported as done before their data failed, so the stored code
    // is returned here for the next write.
    if (qz_uint32_t stored = __atomic_load_n(&file->nv->async_err, __ATOMIC_ACQUIRE))
        return qz_err_fmt(static_cast<qz_errno_t>(stored), "async write or commit failure (%d)",
                          static_cast<int>(stored));
    qz_uint32_t max_bufs = qzcl_max_file_bufs(file);
    if (count / QZCL_PAGE_SIZE > max_bufs)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page count exceeds max (%ld)", static_cast<long>(max_bufs));
    if (count > QZCL_MAX_WRITE)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "count exceeds max (%d)", static_cast<int>(QZCL_MAX_WRITE));
    if (count == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "zero length write requested");
    // priv->data is a fixed array, so a longer length would describe bytes beyond it.
    if (priv != nullptr && priv->len > sizeof priv->data)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "priv->length exceeds max (%d)", static_cast<int>(sizeof priv->data));
    if (pages == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "page list is NULL");
    if (!(qzcl_nv_flags(file) & QZCL_OF_WRITE))
        return qz_err_fmt(QZ_ERR_PRIVILEGE, "file not opened for writing");
    // Bytes not yet covered by a buffer. With a page size P and a count of P + 100, two buffers
    // take left to 100 and then 0, which passes. A third buffer finds left at 0 and fails, and a
    // single buffer leaves 100 and fails after the loop.
    qz_uint32_t left = count;
    // Held over the whole walk, because qzcl_setup_write_bufs changes buffer states and
    // sticky_bufp under the same mutex.
    qz_mutex_lock(&qzcl->mutex);
    qz_err_t *err = nullptr;
    for (dl_elem_t *e = pages->head; e != nullptr && err == nullptr; e = e->next) {
        qzcl_buf_t *b = buf_of(e);
        qz_uint32_t state = __atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE);
        // A sticky buffer is accepted only when both its own record and the file's sticky_bufp tie
        // it to this file; other buffers must be in the OWNED state.
        if (state == QZCL_NV_BUF_STICKY) {
            if (b->nv->dfd != static_cast<qz_uint32_t>(file->dfd))
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "sticky page dfd doesn't match file->dfd");
            else if (file->sticky_bufp != b)
                err = qz_err_fmt(QZ_ERR_INVALID_ARG, "sticky_bufp pointer mismatch");
        } else if (state != QZCL_NV_BUF_OWNED) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "buf not owned by client");
        }
        if (err == nullptr && left == 0)
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "count < page list total");
        // Subtracts no more than is left, since the unsigned value would otherwise wrap on a
        // partial last page.
        left -= left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
    }
    qz_mutex_unlock(&qzcl->mutex);
    if (err == nullptr && left != 0)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "count > page list total");
    return err;
}

// HA files stamp each buffer for replay.
void stamp_ha(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset)
{
    // Relies on check_write having matched the list to count, so that no buffer is stamped with a
    // length of zero.
    if (!file->ha_enabled)
        return;
    qz_uint32_t left = count;
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next) {
        qzcl_buf_t *b = buf_of(e);
        qz_uint32_t len = left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
        // Each buffer records its own range. A write of P + 100 bytes at offset 0, with page size
        // P, gives offset 0 with length P, then offset P with length 100.
        b->ha_offset = offset;
        b->ha_retain = 1;
        b->ha_len = len;
        b->ha_seq = __atomic_add_fetch(&file->ha_seq, 1u, __ATOMIC_ACQ_REL);
        offset += len;
        left -= len;
    }
}

// Gives stamped buffers that were never queued back to their free list.
void release_unsent(dl_list_t *list)
{
    qz_mutex_lock(&qzcl->mutex);
    // Each buffer is unlinked before its release, because the release puts it on another list. A
    // buffer with ha_retain set goes to its HA list instead.
    for (dl_elem_t *e; (e = _dl_dequeue(list)) != nullptr;)
        qzcl_release_buf_locked(buf_of(e));
    qz_mutex_unlock(&qzcl->mutex);
}

// Steps 8 to 10: the deduplicating stream, when the file uses one.  *done
// is set when the stream took the write.
qz_err_t *krn_write(qzcl_conn_t *conn, qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                    qz_uint32_t *written, bool *done)
{
    *done = false;
    qzcl_nv_file_t *nv = file->nv;
    // Only a file without an open stream goes through the open; one that has qzcp_ctx goes
    // straight on to the write below.
    if (krn_mode(file) && file->qzcp_ctx == nullptr) {
        if (!(qzcl_nv_flags(file) & QZCL_OF_KRN_CAPS_FRESH))
            if (qz_err_t *err = _qzcl_update_krn_vs_capabilities(file, conn))
                return err;
        // Below version 32 the nodedup option cannot be honoured, so the stream is given up
        // together with it and the file uses NFS.
        if ((qzcl_nv_flags(file) & QZCL_OF_NODEDUP) && conn->nfs_conn.qzr_max_version < 32) {
            qzcl_nv_flags_clear(file, QZCL_OF_NODEDUP | QZCL_OF_KRN);
            qz_log(0, QZ_LOG_INFO, nullptr, "qzcl_qzcp_open nodedup option is unsupported, falling back to NFS for %s",
                   nv->path);
        }
        // Tested again because the fallback above may just have cleared the flag.
        if (krn_mode(file)) {
            qzcl_conn_t *c = conn;
            if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_open, &c, &nv->fh, file, qzcl_nv_flags(file))) {
                // Cleared before the code is examined, so that the busy and overflow cases leave
                // the file in NFS mode and nfs_write gets the pages.
                qzcl_nv_flags_clear(file, QZCL_OF_KRN);
                qz_errno_t code = qz_errno(err);
                if (code == QZ_ERR_INUSE) {
                    qz_log(0, QZ_LOG_INFO, nullptr, "qzcl_qzcp_open is busy with %s, using NFS for %s",
                           conn->cur_file != nullptr ? conn->cur_file->nv->path : "", nv->path);
                } else if (code == QZ_ERR_OVERFLOW) {
                    qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_open: %s: falling back to NFS for %s", err->msg,
                           nv->path);
                } else if (code == QZ_ERR_PERM || code == 5177 || code == 5519) {
                    qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_open: %s: failing write %s", err->msg, nv->path);
                    (void)qzcl_free_pages(pages);
                    return err;
                } else {
                    qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_open: %s: failing", err->msg);
                }
            }
        }
    }
    // The hook is optional. Its answer 0 is what can bring a file that had fallen back to NFS into
    // KRN mode again.
    if (is_true_overwrite != nullptr && is_true_overwrite(file, offset) == 0) {
        // Set before the open because the open receives the flags. If the open fails the flag is
        // cleared again and the write simply continues over NFS.
        qzcl_nv_flags_set(file, QZCL_OF_KRN);
        qzcl_conn_t *c = conn;
        if (QZ_CALL_OPTIONAL(qzcl_qzcp_open, &c, &nv->fh, file, qzcl_nv_flags(file)) == nullptr) {
            qz_log(0, QZ_LOG_INFO, nullptr, "qzcl_qzcp_pwrite(): falling back to KRN from NFS for %s", nv->path);
            file->krn_reentry_count++;
        } else {
            qzcl_nv_flags_clear(file, QZCL_OF_KRN);
            qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_open: %s failing while entering in KRN for %s", nv->path,
                   nv->path);
        }
    }
    if (!krn_mode(file))
        return nullptr;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_pwrite, conn, file, pages, count, offset, written);
    // An overflow leaves *done false, so the caller passes the same list to nfs_write; this needs
    // the pages still to be on it. Any other failure counts as taken and is returned.
    if (err != nullptr && qz_errno(err) == QZ_ERR_OVERFLOW) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "qzcl_qzcp_pwrite: %s: falling back to NFS", nv->path);
        qzcl_nv_flags_clear(file, QZCL_OF_KRN);
        return nullptr;
    }
    *done = true;
    return err;
}

// A flush before or after queueing: a failure is stored as the file's
// asynchronous error and fails the write, unless one is stored already.
qz_err_t *flush_for_write(qzcl_conn_t *conn, qzcl_file_t *file)
{
    qz_err_t *err = qzcl_do_sync_write_and_commit(file, 0);
    // An error already stored is not returned by this write; the next qzcl_pwrite meets it in
    // check_write.
    if (err == nullptr || __atomic_load_n(&file->nv->async_err, __ATOMIC_ACQUIRE) != 0)
        return nullptr;
    // Storing the code makes later writes fail as well, since the flush covered data from earlier
    // calls and not just this one.
    __atomic_store_n(&file->nv->async_err, static_cast<qz_uint32_t>(qz_errno(err)), __ATOMIC_RELEASE);
    qzcl_stat_add(conn, QZCL_ST_async_errs, 1);
    return err;
}

// Step 11: NFS writes.
qz_err_t *nfs_write(qzcl_conn_t *conn, qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                    const qzcl_priv_t *priv, qz_uint32_t *written)
{
    // A null pool marks the first NFS write of this open. Making the pool and redirecting the
    // connection both hang on it, and later writes skip them.
    if (file->async_ctx_pool == nullptr) {
        if (qz_err_t *err = qzcl_make_ctx_pool(file))
            return err;
        if (conn->nfs_conn.server_flags & 0x2u) {
            if (qz_err_t *err = qzcl_redirect_from_dispatch_keep_pin(conn, "QZCP_OPEN_FILE", 57)) {
                qz_log(0, QZ_LOG_INFO, nullptr, "%s: Unable to redirect connection, error = %d (%s)", file->nv->path,
                       qz_errno(err), err->msg);
                return err;
            }
        }
    }
    // Runs before the unstable count is read, because the flush it may start can lower that count.
    qzcl_overlap_write_check(file, count, offset);
    qz_uint64_t unstable = qzcl_get_unstable_count(file);
    qz_mutex_lock(&qzcl->mutex);
    bool pending = file->pending_count != 0;
    qz_mutex_unlock(&qzcl->mutex);
    // Makes room first: with buffer_bytes at 4194304 and 3670016 bytes unstable, a write of
    // 1048576 would reach 4718592, so it flushes. Buffers still pending also force a flush, which
    // sends older data ahead of the new. The sum is 64-bit and cannot wrap.
    if (unstable + count > file->nv->buffer_bytes || pending)
        if (qz_err_t *err = flush_for_write(conn, file))
            return err;
    // Placed after the flush, so a synchronous write also follows the data queued before it.
    if (qzcl_nv_flags(file) & QZCL_OF_SYNC_WRITES)
        return qzcl_pwrite_do_sync(file, pages, count, offset, priv, written);
    dl_list_t writing;
    dl_init(&writing);
    qz_uint32_t send_now = qzcl_setup_write_bufs(file, pages, count, offset, priv, &writing, 0);
    qz_err_t *err = nullptr;
    if (send_now)
        err = qzcl_pwrite_do_async(file, &writing);
    // The list head lives on this stack frame, so buffers left on it would be lost at return. They
    // are released whatever happened, and an earlier error is kept in preference to the one made
    // here.
    if (!dl_is_empty(&writing)) {
        release_unsent(&writing);
        if (err == nullptr)
            err = send_now ? qz_err_fmt(QZ_ERR_IO, "qzcl_pwrite_do_async returned QZ_OK but buffers remained on the "
                                                   "writing_list")
                           : qz_err_fmt(QZ_ERR_IO, "In qzcl_pwrite qzcl_setup_write_bufs returned send_now of FALSE "
                                                   "but the writing list is not empty");
    }
    if (err != nullptr)
        return err;
    *written = count;
    file->write_stats[0] += count;
    file->write_stats[1] += count;
    file->write_stats[5] += count + 96u;
    // Data answered UNSTABLE stays in the file's pool until a COMMIT: flush
    // at the high-water mark, before the pool runs dry under the writer.
    if (qzcl_get_unstable_count(file) >= file->high_water)
        return flush_for_write(conn, file);
    return nullptr;
}
// The connection's shared pin before the file's exclusive one; the file
// names its connection, so look it up first and check that it stayed.
qz_err_t *pin_conn_then_file(qz_int32_t dfd, qzcl_conn_t **conn, qzcl_file_t **file)
{
    // This lookup takes no lock and serves only to learn which connection the file names. On
    // return the caller holds both pins, or neither if there was an error.
    if (qz_err_t *err = qzcl_get_file_nolock(dfd, file))
        return err;
    for (;;) {
        qz_int32_t cd = static_cast<qz_int32_t>((*file)->nv->cd);
        if (qz_err_t *err = qzcl_get_conn(cd, conn))
            return err;
        if (qz_err_t *err = qzcl_get_file_excl(dfd, file)) {
            qzcl_put_conn(*conn);
            return err;
        }
        // The file may have moved between the read of cd and the pin. If cd was 3 and is now 7,
        // connection 3 is the wrong one: both pins are dropped and the next pass pins 7.
        if (static_cast<qz_int32_t>((*file)->nv->cd) == cd)
            return nullptr;
        qzcl_put_file_excl(*file);
        qzcl_put_conn(*conn);
    }
}
} // namespace

qz_uint32_t qzcl_get_unstable_count(qzcl_file_t *file)
{
    // Both mutexes are held together, in the documented order, so that bytes moving from one count
    // to another under them are neither missed nor added twice. A caller must hold neither.
    qz_mutex_lock(&file->async_mutex);
    qz_mutex_lock(&qzcl->mutex);
    qz_uint32_t n = file->async_pending_count + file->pending_count + file->written_count + file->committing_count;
    qz_mutex_unlock(&qzcl->mutex);
    qz_mutex_unlock(&file->async_mutex);
    return n;
}

qz_uint32_t qzcl_setup_write_bufs(qzcl_file_t *file, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                                  const qzcl_priv_t *priv, dl_list_t *target, qz_uint32_t /*send_now*/)
{
    qz_uint32_t left = count;
    qz_uint64_t off = offset;
    // pending_count describes the file's own pending list only; buffers put on a caller's local
    // list are not added to it.
    bool to_pending = target == &file->pending_bufs;
    qz_mutex_lock(&qzcl->mutex);
    // Empties the caller's list: after the call the buffers belong to target.
    for (dl_elem_t *e; (e = _dl_dequeue(pages)) != nullptr;) {
        qzcl_buf_t *b = buf_of(e);
        qz_uint32_t len = left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
        b->nv->dirty_len = len;
        b->nv->offset = off;
        b->nv->dfd = static_cast<qz_uint32_t>(file->dfd);
        b->nv->seq = next_write_seq();
        // A buffer about to be written stops being the file's sticky one; a pointer left behind
        // would name a buffer that is no longer in the sticky state.
        if (file->sticky_bufp == b)
            file->sticky_bufp = nullptr;
        // The state is stored last, with release order, so that a reader which loads DIRTY with
        // acquire order also sees the length, offset, dfd and sequence number set above.
        __atomic_store_n(&b->nv->state, QZCL_NV_BUF_DIRTY, __ATOMIC_RELEASE);
        dl_enqueue(target, e);
        if (to_pending)
            file->pending_count += len;
        off += len;
        left -= len;
    }
    qz_mutex_unlock(&qzcl->mutex);
    qzcl_do_priv_set(file, priv);
    // Over the network every write goes out at once; holding buffers back
    // for coalescing is a shared-memory matter.
    return 1;
}

void qzcl_overlap_write_check(qzcl_file_t *file, qz_uint32_t count, qz_uint64_t offset)
{
    qz_uint64_t end = offset + count;
    bool overlap = false;
    qz_mutex_lock(&file->async_mutex);
    // Walked under the async mutex because completions on other polling threads take it for their
    // work on the file.
    for (dl_elem_t *e = file->async_ctx_list.head; e != nullptr && !overlap; e = e->next) {
        // The cast holds only while link is the first member of qzcl_async_ctx_t.
        auto *ctx = reinterpret_cast<qzcl_async_ctx_t *>(e);
        qz_uint64_t cs = ctx->offset, ce = ctx->offset + ctx->length;
        // The ranges exclude their ends, so touching is no overlap. For a new write of 4096 to
        // 8192, a call covering 0 to 4096 does not overlap, while one covering 0 to 5000 does.
        overlap = (cs > offset && cs < end) || (cs <= offset && ce > offset);
    }
    // Released before the flush below, since completions need this mutex to finish the calls being
    // flushed.
    qz_mutex_unlock(&file->async_mutex);
    if (!overlap)
        return;
    qzcl_stat_add(qzcl_get_conn_from_file(file), QZCL_ST_overlap_writes, 1);
    (void)qzcl_do_sync_write_and_commit(file, 1);
    // Set after the flush, because the data of the new write is still to come.
    file->needs_flush = 1;
}

qz_err_t *qzcl_pwrite(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                      const qzcl_priv_t *priv, qz_uint32_t *written)
{
    if (written != nullptr)
        *written = 0;
    qz_uint32_t dummy = 0;
    // With a stand-by target the helpers can store through written without a test, and the
    // periodic sync below can read it.
    if (written == nullptr)
        written = &dummy;
    qzcl_file_t *file = nullptr;
    qzcl_conn_t *conn = nullptr;
    if (qz_err_t *err = pin_conn_then_file(dfd, &conn, &file))
        return err;
    // Scheduled by a recovery another thread runs, which could not lock it.
    qzcl_HA_recover_scheduled(file);
    qz_err_t *err = nullptr;
    // Checked after the scheduled recovery above, so that a failure of that recovery stops this
    // write.
    if (__atomic_load_n(&file->ha_state, __ATOMIC_ACQUIRE) == 3)
        err = qz_err_fmt(5548, "%s(): file %s marked as HA recovery failed", __func__, file->nv->path);
    if (err == nullptr)
        err = check_write(file, pages, count, priv);
    if (err == nullptr) {
        // Set only once the request has passed its checks, and before any buffer is queued.
        file->needs_flush = 1;
        stamp_ha(file, pages, count, offset);
        if (file->ra_on) {
            if (conn->nfs_conn.server_flags & 0x2u) {
                // The pin moves with the connection: conn follows it.
                if (qz_err_t *rerr = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &conn, "QZP_READEXT", 110))
                    err = qz_err_fmt(qz_errno(rerr), "Cannot redirect RPC name=%s (%lu), Error: %d-%s.",
                                     "NFSPROC3_QZP_READEXT", 110ul, qz_errno(rerr), rerr->msg);
            }
            if (err == nullptr) {
                qz_log(0, QZ_LOG_INFO, nullptr, "Cleaning up readahead cache do_ra is %d ra_init is %d", 1, 1);
                // Bytes read ahead earlier may be older than the data about to be written, so the
                // cache is dropped and read-ahead is turned off for the file.
                qzcl_ra_cleanup(file, 1);
                file->ra_on = 0;
            }
        }
    }
    if (err == nullptr && qzcl_vplovi_connect != nullptr &&
        (err = qzcl_vplovi_connect(conn, QZCL_JOB_IMAGE_WRITE)) != nullptr)
        (void)qzcl_free_pages(pages);
    if (err == nullptr && static_cast<qz_int32_t>(file->nv->cd) != conn->cd) {
        // The file moved to another connection: pin that one first again.
        qzcl_put_file_excl(file);
        qzcl_put_conn(conn);
        // On failure no pin is held, so this returns at once and must not reach the releases at
        // the end.
        if ((err = pin_conn_then_file(dfd, &conn, &file)) != nullptr)
            return err;
    }
    // The chain stops at the first error, and the job is announced only when the connection is not
    // already marked as writing an image.
    if (err == nullptr && (err = qzcl_set_file_fss_value(conn, nullptr, file, offset)) == nullptr &&
        __atomic_load_n(&conn->nfs_conn.job, __ATOMIC_RELAXED) != QZCL_JOB_IMAGE_WRITE &&
        qzcl_vplovi_set_job != nullptr)
        qzcl_vplovi_set_job(conn->cd, QZCL_JOB_IMAGE_WRITE, file->nv->path);
    bool done = false;
    if (err == nullptr)
        err = krn_write(conn, file, pages, count, offset, written, &done);
    // Runs only when the stream neither failed nor took the pages.
    if (err == nullptr && !done)
        err = nfs_write(conn, file, pages, count, offset, priv, written);
    err = qzcl_write_norm_err(err, "qzcl_pwrite failed");
    if (err != nullptr)
        qzcl_log_qzr(conn, 2, 6, "%s returned the following error: [%d] %s", "qzcl_pwrite", qz_errno(err), err->msg);
    else if (file->marker_ctx != nullptr && qz_marker_add_bytes != nullptr)
        qz_marker_add_bytes(static_cast<qz_marker_ctx_t *>(file->marker_ctx), count);
    // These decisions are made while the file is still pinned exclusively, since they read its
    // fields and flags.
    bool periodic = err == nullptr && !file->ha_enabled && file->sync_size != 0;
    bool first_xattr = err == nullptr && !(qzcl_nv_flags(file) & QZCL_OF_XATTR_DONE);
    // Set under the exclusive pin, so that of several concurrent writers only one sends the
    // attribute.
    if (first_xattr)
        qzcl_nv_flags_set(file, QZCL_OF_XATTR_DONE);
    qzcl_put_file_excl(file);
    // A failed sync becomes the result of the call, although *written already holds the bytes
    // taken.
    if (periodic)
        err = qzcl_sync_after_write(file, offset + *written);
    if (first_xattr && (conn->nfs_conn.server_flags & 0x2u)) {
        static const char kLocal[] = "local";
        // The length 6 is the five letters of the value plus its terminating zero. A failure is
        // only logged and leaves the write's result alone.
        if (QZ_CALL_OPTIONAL(qzcl_set_file_xattr, conn->cd, dfd, "qz-kelmo-data-type", kLocal, 6, 0) != nullptr)
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Failed to set data-type XATTR on SU for '%s'\n", __func__,
                   file->nv->path);
    }
    // Released last, because the attribute call above still uses the connection.
    qzcl_put_conn(conn);
    return err;
}
