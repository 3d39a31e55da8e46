// The flush (send what is queued, wait for the file's WRITEs, resend what
// failed, commit), the commit loop with its verifier checks, write-back
// recovery, fsync and the truncation used at open.
//
// No path here drops written data: a failed COMMIT, a failed resend or a
// failed write-back puts the buffers back where they were, so that a later
// flush can still make them durable.
#include <cstring>

#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
inline qzcl_buf_t *buf_of(dl_elem_t *e) { return qzcl_buf_from_elem(e); }
inline bool krn_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_KRN) != 0; }
inline bool bypass_mode(const qzcl_file_t *f) { return (qzcl_nv_flags(f) & QZCL_OF_NVRAM_BYPASS) != 0; }

qz_uint32_t list_bytes(const dl_list_t *l)
{
    qz_uint32_t n = 0;
    for (dl_elem_t *e = l->head; e != nullptr; e = e->next)
        n += buf_of(e)->nv->dirty_len;
    return n;
}

// `front` goes before what `dst` holds; both lists keep their order.
void prepend(dl_list_t *dst, dl_list_t *front)
{
    dl_concat(dst, front);
    dl_concat(front, dst);
}

// A file's flushes run one at a time: two shared pins (an fsync beside a
// read) may flush at once, and write-back recovery owns the pending
// buffers while it resends them.  The owning thread may flush again from
// inside (HA recovery).
thread_local qzcl_file_t *t_flushing = nullptr;

struct flush_turn {
    qzcl_file_t *file;
    bool nested;
    explicit flush_turn(qzcl_file_t *f) : file(f), nested(t_flushing == f)
    {
        if (nested || !f->conds_made)
            return;
        qz_mutex_lock(&f->async_mutex);
        while (f->flush_busy)
            qz_cond_wait(&f->async_commit_cond, &f->async_mutex);
        f->flush_busy = 1;
        qz_mutex_unlock(&f->async_mutex);
        t_flushing = f;
    }
    ~flush_turn()
    {
        if (nested || !file->conds_made)
            return;
        t_flushing = nullptr;
        qz_mutex_lock(&file->async_mutex);
        file->flush_busy = 0;
        qz_cond_broadcast(&file->async_commit_cond);
        qz_mutex_unlock(&file->async_mutex);
    }
};

// Moves written_bufs into `list` and its bytes into committing_count.
void take_written(qzcl_file_t *file, dl_list_t *list, qz_uint32_t *bytes, bool committing)
{
    dl_init(list);
    qz_mutex_lock(&qzcl->mutex);
    dl_concat(&file->written_bufs, list);
    *bytes = file->written_count;
    if (committing)
        file->committing_count += *bytes;
    file->written_count = 0;
    qz_mutex_unlock(&qzcl->mutex);
}

// Puts a list taken by take_written back at the head of written_bufs.
void restore_written(qzcl_file_t *file, dl_list_t *list, qz_uint32_t bytes, bool committing)
{
    qz_mutex_lock(&qzcl->mutex);
    prepend(&file->written_bufs, list);
    file->written_count += bytes;
    if (committing) {
        QZ_ASSERT(file->committing_count >= bytes);
        file->committing_count -= bytes;
    }
    qz_mutex_unlock(&qzcl->mutex);
}

void commit_cleanup(qzcl_file_t *file, dl_list_t *list, qz_uint32_t bytes)
{
    qz_uint32_t sum = 0;
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e; (e = _dl_dequeue(list)) != nullptr;) {
        qzcl_buf_t *b = buf_of(e);
        QZ_ASSERT_AS(__atomic_load_n(&b->nv->state, __ATOMIC_ACQUIRE) == QZCL_NV_BUF_DIRTY,
                     "buf->nv->state == QZCL_NV_BUF_DIRTY");
        sum += b->nv->dirty_len;
        b->ha_retain = 0;
        qzcl_append_to_free_list(b);
    }
    QZ_ASSERT(sum == bytes);
    QZ_ASSERT(file->committing_count >= bytes);
    file->committing_count -= bytes;
    qz_mutex_unlock(&qzcl->mutex);
}

// Resends every buffer of written_bufs; they stay on it whatever happens.
qz_err_t *resend_written(qzcl_conn_t *conn, qzcl_file_t *file)
{
    dl_list_t list;
    qz_uint32_t bytes;
    take_written(file, &list, &bytes, false);
    qz_uint32_t stable = bypass_mode(file) ? QZCL_NVRAM_BYPASS : QZCL_UNSTABLE, sent = 0;
    qz_err_t *err = qzcl_send_bufs(conn, file, &list, 0, &stable, &sent);
    restore_written(file, &list, list_bytes(&list), false);
    (void)bytes;
    return err;
}

bool verifiers_match(const dl_list_t *list, const qz_uint8_t *verf)
{
    for (dl_elem_t *e = list->head; e != nullptr; e = e->next)
        if (std::memcmp(buf_of(e)->writeverf, verf, 8) != 0)
            return false;
    return true;
}

bool server_has_ha(const qzcl_conn_t *conn)
{
    return conn->server_info != nullptr && (conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] & QZCL_CAP_HA) != 0;
}
} // namespace

qz_err_t *do_write_and_commit_setup(qzcl_file_t *file, int force)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    if (qzcl_nv_flags(file) & QZCL_OF_ASYNC) {
        if (qz_err_t *werr = qzcl_wait_all_rpcs(file)) {
            // The wait's error stands: WRITEs may still be in flight, and
            // the caller must not go on as if they were done.
            qz_err_t *held = qz_err_fmt(qz_errno(werr), "%s", werr->msg);
            if (krn_mode(file) && file->qzcp_ctx == nullptr)
                return held;
            if (krn_mode(file)) {
                qz_log(0, QZ_LOG_WARNING, nullptr, "%s(): response error for QZCP_SEND_SEGS", __func__);
                (void)QZ_CALL_OPTIONAL(qzcl_qzcp_send_file_recover, file, 1);
            } else {
                qz_log(0, QZ_LOG_WARNING, nullptr, "%s(): writeback recover", __func__);
                (void)qzcl_do_sync_writeback(file);
            }
            return held;
        }
    }
    qz_mutex_lock(&file->async_mutex);
    qz_mutex_lock(&qzcl->mutex);
    qz_uint32_t ap = file->async_pending_count, pc = file->pending_count, wc = file->written_count,
                cc = file->committing_count;
    qz_mutex_unlock(&qzcl->mutex);
    qz_mutex_unlock(&file->async_mutex);
    if (ap + pc + wc + cc != 0) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: reached unstable count: async_pending=%lu pending=%lu written=%lu "
               "committing=%lu", file->nv->path, static_cast<unsigned long>(ap), static_cast<unsigned long>(pc),
               static_cast<unsigned long>(wc), static_cast<unsigned long>(cc));
        qz_err_t *err = krn_mode(file) ? QZ_CALL_OPTIONAL(qzcl_qzcp_send_file_recover, file, 1)
                                       : qzcl_do_sync_writeback(file);
        if (err != nullptr)
            return err;
    }
    if (krn_mode(file))
        return QZ_CALL_OPTIONAL(qzcl_qzcp_commit, conn, file, force);
    return nullptr;
}

qz_err_t *qzcl_do_commit(qzcl_file_t *file)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    bool bypass = bypass_mode(file);
    bool sent = false;
    qz_uint32_t size_valid = 0, resends = 0;
    qz_uint64_t size = 0;
    qz_err_t *err = nullptr;
    for (;;) {
        dl_list_t list;
        qz_uint32_t bytes;
        take_written(file, &list, &bytes, true);
        if (dl_is_empty(&list) && !file->writeverf_valid) {
            restore_written(file, &list, bytes, true);
            break;
        }
        qz_uint64_t verf_word = 0;
        size_valid = 0;
        qzcl_conn_t *c = conn;
        err = QZ_CALL_OPTIONAL(qzcl_nfs_ksv_commit, &c, &file->nv->fh, &verf_word, &file->ha_ctx_idx, &size_valid,
                               &size);
        qz_uint8_t verf[8];
        std::memcpy(verf, &verf_word, sizeof verf);
        sent = true;
        if (err != nullptr) {
            restore_written(file, &list, bytes, true);
            if (qz_errno(err) != 5549 || !file->ha_enabled)
                break;
            // HA failover: once recovery is over a new verifier makes the
            // next round resend what this commit did not cover.
            if (file->fss_value >= 1 && file->fss_value <= 4 && file->ha_state == 0)
                err = qzcl_HA_fss_sync_after_recovery(file);
            else if (__atomic_load_n(&file->ha_state, __ATOMIC_ACQUIRE) == 0)
                err = nullptr;
            if (err != nullptr)
                break;
            if (++resends > QZCL_COMMIT_MAX_RESENDS) {
                err = qz_err_fmt(QZ_ERR_IO, "commit failed over %u times", resends);
                break;
            }
            continue;
        }
        if (bypass && file->writeverf_valid) {
            qz_mutex_lock(&file->async_mutex);
            bool match = std::memcmp(file->writeverf, verf, 8) == 0;
            if (match)
                file->writeverf_valid = 0;
            qz_mutex_unlock(&file->async_mutex);
            if (!match) {
                restore_written(file, &list, bytes, true);
                qz_log(0, QZ_LOG_DEBUG, nullptr, "%s:%d:writeverf error\n", __FILE__, __LINE__);
                err = qz_err_fmt(QZ_ERR_IO, "writeverf mismatch");
                break;
            }
        }
        if (verifiers_match(&list, verf)) {
            commit_cleanup(file, &list, bytes);
            break;
        }
        // The appliance restarted between the WRITEs and this COMMIT.
        restore_written(file, &list, bytes, true);
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s:%d:writeverf error\n", __FILE__, __LINE__);
        if (++resends > QZCL_COMMIT_MAX_RESENDS) {
            err = qz_err_fmt(QZ_ERR_IO, "writeverf mismatch in commit after %u resends", resends - 1);
            break;
        }
        if ((err = resend_written(conn, file)) != nullptr)
            break;
    }
    if (sent && server_has_ha(conn)) {
        if (err == nullptr && size_valid) {
            qzcl_HA_sync_point(file, size);
            return nullptr;
        }
        qzcl_HA_disable_file(file, qz_err_fmt(QZ_ERR_SYSTEM, "failed to obtain filesize after commit"));
    }
    return err;
}

qz_err_t *qzcl_do_sync_writeback(qzcl_file_t *file)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    dl_list_t list;
    dl_init(&list);
    qz_mutex_lock(&qzcl->mutex);
    if (file->pending_count == 0) {
        qz_mutex_unlock(&qzcl->mutex);
        return nullptr;
    }
    if (file->writing_in_progress) {
        qz_mutex_unlock(&qzcl->mutex);
        return qz_err_fmt(QZ_ERR_INUSE, "%s: write-back recovery already running", file->nv->path);
    }
    dl_concat(&file->pending_bufs, &list);
    file->pending_count = 0;
    file->writing_in_progress = 1;
    qz_mutex_unlock(&qzcl->mutex);

    qzcl_stat_add(conn, QZCL_ST_n_wb_calls, 1);
    bool bypass = bypass_mode(file);
    qz_uint32_t stable = QZCL_UNSTABLE, sent = 0;
    if (bypass) {
        stable = QZCL_NVRAM_BYPASS;
        qzcl_stat_add(conn, QZCL_ST_n_unstable_write_reqs, 1);
    }
    qz_err_t *err = qzcl_send_bufs(conn, file, &list, 1, &stable, &sent);
    qz_mutex_lock(&qzcl->mutex);
    // Only the buffers still on the list are counted: stably answered
    // calls were released as they went.
    qz_uint32_t left = list_bytes(&list);
    if (err == nullptr) {
        if (stable == QZCL_UNSTABLE && !bypass) {
            dl_concat(&list, &file->written_bufs);
            file->written_count += left;
        } else {
            for (dl_elem_t *e; (e = _dl_dequeue(&list)) != nullptr;)
                qzcl_release_buf_locked(buf_of(e));
        }
    } else {
        // Unsent and unanswered buffers go back, in order, for the next try.
        prepend(&file->pending_bufs, &list);
        file->pending_count += left;
    }
    file->writing_in_progress = 0;
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

qz_err_t *qzcl_do_sync_write_and_commit(qzcl_file_t *file, int force)
{
    flush_turn turn(file);
    qz_err_t *err = nullptr;
    if (force || file->needs_flush) {
        err = do_write_and_commit_setup(file, force);
        if (err == nullptr && !krn_mode(file)) {
            qz_mutex_lock(&qzcl->mutex);
            bool written = file->written_count != 0;
            qz_mutex_unlock(&qzcl->mutex);
            if (written || bypass_mode(file))
                err = qzcl_do_commit(file);
        }
    }
    if (err == nullptr) {
        if (qz_uint32_t stored = __atomic_exchange_n(&file->nv->async_err, 0u, __ATOMIC_ACQ_REL)) {
            err = qz_err_fmt(static_cast<qz_errno_t>(stored), "async writeback or commit failure");
        } else if (!krn_mode(file) && qzcl_get_unstable_count(file) != 0) {
            // Done only when nothing is left to make durable.
            err = qz_err_fmt(QZ_ERR_IO, "%s: %u bytes still unstable after flush", file->nv->path,
                             qzcl_get_unstable_count(file));
        } else {
            file->needs_flush = 0;
        }
    }
    return qzcl_write_norm_err(err, "qzcl_do_sync_write_and_commit");
}

qz_err_t *qzcl_fsync(qz_int32_t dfd, int send_sync)
{
    qzcl_file_t *file;
    if (qz_err_t *err = qzcl_get_file(dfd, &file))
        return err;
    if (qzcl_nv_flags(file) & QZCL_OF_DIR) {
        qzcl_put_file(file);
        return nullptr;
    }
    qz_err_t *err = qzcl_do_sync_write_and_commit(file, 0);
    if (err != nullptr)
        qzcl_set_filep_error(dfd, qz_errno(err));
    else if (send_sync) {
        qzcl_conn_t *c = qzcl_get_conn_from_file(file);
        err = QZ_CALL_OPTIONAL(qzcl_nfs_sync, &c, &file->nv->fh);
    }
    qzcl_put_file(file);
    if (err != nullptr)
        qzcl_HA_disable_file(file, err);
    return err;
}

qz_err_t *qzcl_do_truncate(qzcl_conn_t *conn, const qzcl_fh_t *fh, qz_uint64_t size)
{
    sattr3 attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size.set_it = 1;
    attr.size.set_size3_u.size = size;
    return QZ_CALL_OPTIONAL(qzcl_nfs_setattr, &conn, fh, &attr);
}
