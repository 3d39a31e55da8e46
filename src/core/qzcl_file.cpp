// File slots: claim and release, pins, lookups by path, the sticky error
// and the application's private data.
#include <cstdio>
#include <cstring>

#include "core/qzcl_core.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_read.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {
inline bool qzcl_inited() { return __atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE) != 0; }
inline qz_uint64_t self_tid() { return qz_log_thread_id(); }
// The acquire load pairs with the release stores in claim_slot and qzcl_dealloc_file_slot: a
// thread that sees a slot as claimed also sees the path and connection number written before it.
inline qz_uint32_t nv_state(const qzcl_file_t *f) { return __atomic_load_n(&f->nv->state, __ATOMIC_ACQUIRE); }

// The file's own HA recovery thread passes its pins without locking.
inline bool is_ha_owner(const qzcl_file_t *f)
{
    // State 2 alone is not enough. Other threads also see it while a recovery runs and must still
    // wait on the rwlock, so the owner id is compared as well.
    return __atomic_load_n(&f->ha_state, __ATOMIC_ACQUIRE) == 2 &&
           __atomic_load_n(&f->ha_owner, __ATOMIC_ACQUIRE) == self_tid();
}

// The recorded id lets qzcl_get_file_locked_by_thread find a thread's file. Readers share the lock
// but there is one field, so under a read lock it names the latest thread to set it; 0 means
// nobody.
inline void set_owner(qzcl_file_t *f, qz_uint64_t t) { __atomic_store_n(&f->lock_owner, t, __ATOMIC_RELEASE); }

// Turns a number into a slot without looking at the slot's state, so a free or merely claimed slot
// is returned too. Callers test the state themselves, and the locking ones do it after they have
// the lock.
qz_err_t *file_lookup(qz_int32_t dfd, qzcl_file_t **file)
{
    *file = nullptr;
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    qzcl_file_t *f = qzcl_fseg_get_file(dfd, nullptr);
    if (f == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd out of range");
    *file = f;
    return nullptr;
}

qz_err_t *ha_failed_err(const qzcl_file_t *f, const char *func)
{
    return qz_err_fmt(5548, "%s(): dfd %ld, file %s marked as HA recovery failed", func, static_cast<long>(f->dfd),
                      f->nv->path);
}

// The host a slot's file lives on: its remote host, else its connection's
// appliance.
const char *file_host(const qzcl_file_t *f)
{
    return f->remote_host != nullptr ? f->remote_host : qzcl_get_conn_from_file(f)->system_name;
}

// Matches whole path components. "/a/b" matches "/a/b" and, when exact is 0, "/a/b/c", but not
// "/a/bc", because the character after the prefix is neither the end nor a slash. Pass path
// without a trailing slash: "/a/" does not match "/a/b".
bool path_under(const char *fpath, const char *path, int exact)
{
    size_t n = std::strlen(path);
    if (std::strncmp(fpath, path, n) != 0)
        return false;
    return fpath[n] == '\0' || (!exact && fpath[n] == '/');
}

// The caller holds qzcl->mutex and has just seen the slot free under it. A claimed slot is not an
// open one, so the pin functions still refuse it until its state is set to open.
void claim_slot(qzcl_conn_t *conn, qzcl_file_t *f, const char *path)
{
    qz_safe_strncpy(f->nv->path, path, sizeof f->nv->path);
    f->nv->cd = static_cast<qz_uint32_t>(conn->cd);
    // Stored after the path and connection number, so no reader can see the slot taken while those
    // still belong to its previous file.
    __atomic_store_n(&f->nv->state, QZCL_NV_FILE_CLAIMED, __ATOMIC_RELEASE);
    conn->num_open_files++;
    qzcl->num_open_files++;
}
} // namespace

void qzcl_initialize_file(qzcl_file_t *file, qz_int32_t dfd)
{
    // The lock names are built inside the slot before the init calls, which are handed pointers to
    // them, so the text lives as long as the locks do.
    std::snprintf(file->lock_names[0], sizeof file->lock_names[0], "qzcl file %d rwlock", dfd);
    std::snprintf(file->lock_names[1], sizeof file->lock_names[1], "qzcl async_mutex %d", dfd);
    std::snprintf(file->lock_names[2], sizeof file->lock_names[2], "qzcl ra_mutex %d", dfd);
    qz_rwlock_init(&file->rwlock, file->lock_names[0]);
    dl_init(&file->async_pending_bufs);
    dl_init(&file->pending_bufs);
    dl_init(&file->written_bufs);
    dl_init(&file->pool_free);
    dl_init(&file->ha_bufs);
    dl_init(&file->ha_synth_parms);
    dl_init(&file->ra_list);
    qz_mutex_init(&file->async_mutex, file->lock_names[1]);
    qz_cond_init(&file->async_wait_cond, "qzcl async_wait cond");
    file->dfd = dfd;
    qz_mutex_init(&file->ra_mutex, file->lock_names[2]);
    file->marker_ctx = nullptr;
    file->pool_region = nullptr;
}

// Nobody may hold or wait for the slot's locks at this point. Pointers are cleared once freed, so
// a second pass over the slot does not free them again.
void qzcl_destroy_file(qzcl_file_t *file)
{
    qz_rwlock_destroy(&file->rwlock);
    qz_mutex_destroy(&file->async_mutex);
    qz_cond_destroy(&file->async_wait_cond);
    qz_mutex_destroy(&file->ra_mutex);
    if (file->marker_ctx != nullptr && qz_marker_ctx_free != nullptr)
        qz_marker_ctx_free(static_cast<qz_marker_ctx_t *>(file->marker_ctx));
    file->marker_ctx = nullptr;
    qz_free(file->remote_host);
    file->remote_host = nullptr;
    qzcl_release_client_buffers(file);
}

// ---- Claim and release. ----

qz_err_t *qzcl_check_and_grow_file_slots(void)
{
    // The caller holds qzcl->mutex, which guards the count and the table. With 100 slots and 99
    // open files this returns at once; with 100 open the table grows, provided growth is
    // configured and both upper limits are still above 100.
    if (qzcl->num_open_files < qzcl->num_files)
        return nullptr;
    if (qzcl->config.incr_files == 0)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded %d", qzcl->num_open_files);
    if (qzcl->num_open_files >= static_cast<qz_int32_t>(qzcl->config.max_files) ||
        qzcl->num_open_files >= static_cast<qz_int32_t>(qzcl_max_open_file_limit))
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded, increment limit reached");
    qz_err_t *err = qzcl_fseg_grow();
    if (err != nullptr)
        qz_log(0, QZ_LOG_ERR, nullptr, "%s()%d: Failed to grow file descriptor table", __func__, __LINE__);
    return err;
}

qz_err_t *qzcl_alloc_file_slot(qzcl_conn_t *conn, qzcl_file_t **file, const char *path)
{
    *file = nullptr;
    if (std::strlen(path) > QZCL_MAX_PATH)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Pathname too long");
    qz_mutex_lock(&qzcl->mutex);
    // Done inside the same hold of the mutex as the scan below, so a slot added by the growth
    // cannot be claimed by another thread first.
    qz_err_t *err = qzcl_check_and_grow_file_slots();
    if (err == nullptr) {
        qzcl_fseg_itr_t itr;
        qzcl_file_t *f = qzcl_fseg_get_first(&itr);
        while (f != nullptr && f->nv->state != QZCL_NV_FILE_FREE)
            f = qzcl_fseg_get_next(&itr);
        // The open count and the slot states are separate records, so a scan that finds nothing is
        // handled here even though the count promised room.
        if (f == nullptr)
            err = qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded");
        else {
            claim_slot(conn, f, path);
            *file = f;
        }
    }
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

qz_err_t *qzcl_alloc_file_slot_nonduplicate(qzcl_conn_t *conn, qzcl_file_t **file, const char *path,
                                            const char *host, int mode)
{
    *file = nullptr;
    if (std::strlen(path) > QZCL_MAX_PATH)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Pathname too long");
    // The search for a duplicate and the claim share one hold of the mutex. If it were dropped in
    // between, two callers could both find the path unused and both claim it.
    qz_mutex_lock(&qzcl->mutex);
    qz_err_t *err = qzcl_check_and_grow_file_slots();
    qzcl_file_t *free_slot = nullptr;
    if (err == nullptr) {
        qzcl_fseg_itr_t itr;
        for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr)) {
            if (f->nv->state == QZCL_NV_FILE_FREE) {
                // The first free slot is remembered but the scan goes on, because a duplicate may
                // sit in a later slot.
                if (free_slot == nullptr)
                    free_slot = f;
                continue;
            }
            // Slots that are only claimed count as duplicates too, since just the free ones were
            // skipped above. Files marked gone do not block their old path.
            if (f->gone || std::strcmp(f->nv->path, path) != 0 || std::strcmp(file_host(f), host) != 0)
                continue;
            // Mode 0 conflicts with any holder of the path, other modes only with one opened for
            // writing. Two opens with mode 1 can therefore coexist as long as the first lacks
            // QZCL_OF_WRITE.
            if (mode == 0 || (f->nv->open_flags & QZCL_OF_WRITE)) {
                err = qz_err_fmt(QZ_ERR_EXIST, "%s is in use on host %s", path, host);
                break;
            }
        }
    }
    // Tested after the loop so that a path in use is reported as such even when the table is also
    // full.
    if (err == nullptr && free_slot == nullptr)
        err = qz_err_fmt(QZ_ERR_OVERFLOW, "max files exceeded");
    if (err == nullptr) {
        claim_slot(conn, free_slot, path);
        *file = free_slot;
    }
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

void qzcl_dealloc_file_slot(qzcl_file_t *file)
{
    // Fetched before the slot is freed, as a later claim overwrites its connection number. The
    // counters below are changed by claims under qzcl->mutex, which is not taken here, so the
    // caller has to hold it.
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qzcl_read_file_release(file);
    __atomic_store_n(&file->nv->state, QZCL_NV_FILE_FREE, __ATOMIC_RELEASE);
    if (--conn->num_open_files < 0)
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: unexpected num_open_files: %d\n", __func__, conn->num_open_files);
    // The slot can be reused for another file, so the connection must not go on pointing at it.
    if (conn->cur_file == file)
        conn->cur_file = nullptr;
    if (--qzcl->num_open_files < 0)
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: unexpected qzcl->num_open_files: %d\n", __func__, qzcl->num_open_files);
}

// ---- Pins. ----

qz_err_t *qzcl_get_file(qz_int32_t dfd, qzcl_file_t **file)
{
    qzcl_file_t *f;
    if (qz_err_t *err = file_lookup(dfd, &f))
        return err;
    // The recovering thread may hold the write lock already, and asking for a read lock would make
    // it wait for itself.
    if (is_ha_owner(f)) {
        *file = f;
        return nullptr;
    }
    qz_rwlock_rdlock(&f->rwlock);
    // Checked only once the lock is held: the file may have been closed while this thread waited.
    // On each error the lock is dropped again and the caller's *file is left as it was.
    if (nv_state(f) != QZCL_NV_FILE_OPEN) {
        qz_rwlock_rdunlock(&f->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd (%ld) not opened", static_cast<long>(dfd));
    }
    if (__atomic_load_n(&f->ha_state, __ATOMIC_ACQUIRE) == 3) {
        qz_rwlock_rdunlock(&f->rwlock);
        return ha_failed_err(f, __func__);
    }
    set_owner(f, self_tid());
    *file = f;
    return nullptr;
}

void qzcl_put_file(qzcl_file_t *file)
{
    // Repeats the test made when pinning. Its answer must be the same for a pin and its matching
    // unpin, or a lock would be left held or released twice.
    if (is_ha_owner(file))
        return;
    // Cleared before the unlock. Done afterwards, it could wipe out the id of the next holder.
    set_owner(file, 0);
    qz_rwlock_rdunlock(&file->rwlock);
}

qz_err_t *qzcl_get_file_excl(qz_int32_t dfd, qzcl_file_t **file)
{
    qzcl_file_t *f;
    if (qz_err_t *err = file_lookup(dfd, &f))
        return err;
    // The recovering thread holds the file already: its pins nest without
    // the lock, and their unpins leave the outer hold in place.
    if (is_ha_owner(f)) {
        *file = f;
        return nullptr;
    }
    qz_rwlock_wrlock(&f->rwlock);
    if (nv_state(f) != QZCL_NV_FILE_OPEN) {
        qz_rwlock_wrunlock(&f->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd not opened(%ld)", static_cast<long>(dfd));
    }
    set_owner(f, self_tid());
    if (__atomic_load_n(&f->ha_state, __ATOMIC_ACQUIRE) == 3) {
        set_owner(f, 0);
        qz_rwlock_wrunlock(&f->rwlock);
        return ha_failed_err(f, __func__);
    }
    *file = f;
    return nullptr;
}

void qzcl_put_file_excl(qzcl_file_t *file)
{
    if (is_ha_owner(file))
        return;
    set_owner(file, 0);
    qz_rwlock_wrunlock(&file->rwlock);
}

qz_err_t *qzcl_ha_get_file_excl(qz_int32_t dfd, qzcl_file_t **file)
{
    // Unlike qzcl_get_file_excl there is no shortcut for the recovery owner, so a thread that
    // already holds the file must not call this. After error 5548 the file is locked and has to be
    // released; after the other errors no lock is held.
    qzcl_file_t *f;
    if (qz_err_t *err = file_lookup(dfd, &f))
        return err;
    qz_rwlock_wrlock(&f->rwlock);
    if (nv_state(f) != QZCL_NV_FILE_OPEN) {
        qz_rwlock_wrunlock(&f->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd not opened(%ld)", static_cast<long>(dfd));
    }
    set_owner(f, self_tid());
    *file = f;
    // A failed recovery must not keep close from releasing the file: it is
    // handed out locked together with the error.
    if (__atomic_load_n(&f->ha_state, __ATOMIC_ACQUIRE) == 3) {
        // Back to 0, so the failure is reported by this call once and later pins are not refused
        // because of it.
        __atomic_store_n(&f->ha_state, 0u, __ATOMIC_RELEASE);
        return ha_failed_err(f, __func__);
    }
    return nullptr;
}

qz_err_t *qzcl_get_file_nolock(qz_int32_t dfd, qzcl_file_t **file)
{
    if (file == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfilep is NULL");
    qzcl_file_t *f;
    if (qz_err_t *err = file_lookup(dfd, &f))
        return err;
    // Holds only for this moment, because no lock is taken: without a pin or lock of its own the
    // caller may see the file closed right after. A failed recovery is not reported here.
    if (nv_state(f) != QZCL_NV_FILE_OPEN)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd (%ld) not opened", static_cast<long>(dfd));
    *file = f;
    return nullptr;
}

qz_err_t *qzcl_get_file_rdlock(qzcl_file_t *file)
{
    // Same rules as qzcl_get_file for a caller that already has the slot pointer; qzcl_put_file
    // releases it.
    if (is_ha_owner(file))
        return nullptr;
    qz_rwlock_rdlock(&file->rwlock);
    if (nv_state(file) != QZCL_NV_FILE_OPEN) {
        qz_rwlock_rdunlock(&file->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd not opened");
    }
    if (__atomic_load_n(&file->ha_state, __ATOMIC_ACQUIRE) == 3) {
        qz_rwlock_rdunlock(&file->rwlock);
        return qz_err_fmt(5548, "%s(): file %s marked as HA recovery failed", __func__, file->nv->path);
    }
    set_owner(file, self_tid());
    return nullptr;
}

// Has neither the shortcut for the recovery owner nor the check for a failed recovery, so a file
// in state 3 can still be locked through it. Release with qzcl_put_file_excl.
qz_err_t *qzcl_get_file_wrlock(qzcl_file_t *file)
{
    qz_rwlock_wrlock(&file->rwlock);
    if (nv_state(file) != QZCL_NV_FILE_OPEN) {
        qz_rwlock_wrunlock(&file->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "dfd not opened");
    }
    set_owner(file, self_tid());
    return nullptr;
}

// ---- Lookups. ----

namespace {
bool same_logical_conn(const qzcl_file_t *f, const qzcl_conn_t *conn)
{
    const qzcl_conn_t *fc = qzcl_get_conn_from_file(f);
    // Different connections count as one when they share the same cds. The null test keeps two
    // connections without any from matching each other.
    return fc == conn || (fc->cds != nullptr && fc->cds == conn->cds);
}

bool path_match(const qzcl_file_t *f, const qzcl_conn_t *conn, const char *path)
{
    // A file with a remote host of its own is left out, since its path belongs to that host and
    // not to the connection's appliance.
    return nv_state(f) == QZCL_NV_FILE_OPEN && same_logical_conn(f, conn) && !f->gone && f->remote_host == nullptr &&
           std::strcmp(f->nv->path, path) == 0;
}
} // namespace

qz_err_t *qzcl_get_file_by_pathname(qz_int32_t cd, const char *path, qzcl_file_t **file)
{
    *file = nullptr;
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    if (cd < 0 || cd >= QZCL_MAX_CONNS)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max connections exceeded");
    const qzcl_conn_t *conn = &qzcl->conn[cd];
    // The file's rwlock is taken only after qzcl->mutex is dropped, so a slow holder of one file
    // does not block the whole table. In that gap the file may close or its slot be reused, hence
    // the second match below and a limit of ten tries.
    for (int round = 0; round < 10; round++) {
        qzcl_file_t *found = nullptr;
        qz_mutex_lock(&qzcl->mutex);
        qzcl_fseg_itr_t itr;
        for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr && found == nullptr;
             f = qzcl_fseg_get_next(&itr))
            if (path_match(f, conn, path))
                found = f;
        qz_mutex_unlock(&qzcl->mutex);
        if (found == nullptr)
            break;
        // The file was closed or its recovery failed after it was found. The error is dropped and
        // the table searched again.
        if (qzcl_get_file_rdlock(found) != nullptr)
            continue;
        qz_mutex_lock(&qzcl->mutex);
        bool still = path_match(found, conn, path);
        qz_mutex_unlock(&qzcl->mutex);
        if (still) {
            *file = found;
            return nullptr;
        }
        qzcl_put_file(found);
    }
    // Callers get this same error when no file matches and when all ten tries lost the race.
    return qz_err(QZ_ERR_UNMATCHED);
}

qzcl_file_t *qzcl_get_file_under_path(const char *host, const char *path, int exact, int first,
                                      qzcl_fseg_itr_t *itr)
{
    // A walk starts with first set and goes on with the same iterator. The caller keeps
    // qzcl->mutex for the whole walk. The host is compared with the connection's appliance, not
    // with a file's remote host.
    qzcl_file_t *f = first ? qzcl_fseg_get_first(itr) : qzcl_fseg_get_next(itr);
    for (; f != nullptr; f = qzcl_fseg_get_next(itr))
        if (f->nv->state != QZCL_NV_FILE_FREE && !f->gone &&
            std::strcmp(qzcl_get_conn_from_file(f)->system_name, host) == 0 && path_under(f->nv->path, path, exact))
            return f;
    return nullptr;
}

qz_err_t *qzcl_get_file_locked_by_thread(qz_uint64_t thread, qzcl_file_t **file)
{
    *file = nullptr;
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    qz_err_t *err = nullptr;
    qz_mutex_lock(&qzcl->mutex);
    qzcl_fseg_itr_t itr;
    for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr)) {
        // Unpinned files carry owner 0, so thread must be a real, nonzero id. The file is returned
        // without a new pin; what protects it is the lock that thread already holds.
        if (nv_state(f) != QZCL_NV_FILE_OPEN || !f->ha_enabled ||
            __atomic_load_n(&f->lock_owner, __ATOMIC_ACQUIRE) != thread)
            continue;
        if (f->ha_include_source) {
            qz_log(0, QZ_LOG_INFO, nullptr, "Skipping include source file %s !!!", f->nv->path);
            continue;
        }
        *file = f;
        break;
    }
    if (*file == nullptr)
        err = qz_err(QZ_ERR_UNMATCHED);
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

int qzcl_mark_files_under_path(const char *host, const char *path, int exact)
{
    qz_mutex_lock(&qzcl->mutex);
    qzcl_fseg_itr_t itr;
    for (qzcl_file_t *f = qzcl_get_file_under_path(host, path, exact, 1, &itr); f != nullptr;
         f = qzcl_get_file_under_path(host, path, exact, 0, &itr))
        f->gone = 1;
    qz_mutex_unlock(&qzcl->mutex);
    return 0;
}

// ---- Sticky error and private data. ----

void qzcl_set_filep_error(qz_int32_t dfd, qz_errno_t code)
{
    // Looked up without a lock, so this can be called by a thread that already has the file
    // pinned, even exclusively.
    qzcl_file_t *f = nullptr;
    if (qz_err_t *err = qzcl_get_file_nolock(dfd, &f)) {
        qz_log(0, QZ_LOG_ERR, nullptr,
               "%s: qzcl_get_file_nolock failed with error code: %d and cannot set requested error %d", __func__,
               qz_errno(err), code);
        return;
    }
    // Connections with this feature bit take no part in sticky errors: nothing is stored here and
    // qzcl_get_filep_error ignores the field.
    if (qzcl_get_conn_from_file(f)->features & 0x1u) {
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: Skip setting error %d for file:%s", __func__, code, f->nv->path);
        return;
    }
    // Code 0 does not clear an earlier error, while a later nonzero code replaces it.
    if (code != 0) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: Setting error for file %s: %d-%s.", __func__, f->nv->path, code,
               qz_errno_str(code));
        __atomic_store_n(&f->sticky_error, static_cast<qz_uint32_t>(code), __ATOMIC_RELEASE);
    }
}

qz_err_t *qzcl_get_filep_error(qz_int32_t dfd)
{
    qzcl_file_t *f;
    if (qz_err_t *err = qzcl_get_file(dfd, &f)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_get_file failed with error code: %d", __func__, qz_errno(err));
        return err;
    }
    qz_err_t *err = nullptr;
    qz_uint32_t code = __atomic_load_n(&f->sticky_error, __ATOMIC_ACQUIRE);
    if (!(qzcl_get_conn_from_file(f)->features & 0x1u) && code != 0)
        err = qz_err_fmt(static_cast<qz_errno_t>(code),
                         "A previous operation on this file has failed with error code: %d and no further APIs can "
                         "be processed until the file is closed",
                         static_cast<int>(code));
    qzcl_put_file(f);
    return err;
}

void qzcl_do_priv_set(qzcl_file_t *file, const qzcl_priv_t *data)
{
    qzcl_nv_file_t *nv = file->nv;
    // The exclusive-or below only switches between the two copies while the index is 0 or 1.
    QZ_ASSERT(nv->cur_priv == 0 || nv->cur_priv == 1);
    qz_mutex_lock(&qzcl->mutex);
    if (data != nullptr) {
        // New data goes into the copy not in use, and the index moves only after data and sequence
        // are in place, so the current copy stays whole until then. With cur_priv 0, copy 1 is
        // filled and becomes current. Without data, the current copy just gets the new sequence.
        qz_uint32_t other = nv->cur_priv ^ 1u;
        std::memcpy(&nv->priv[other], data, sizeof(qzcl_priv_t));
        nv->priv_seq[other] = qzcl->write_seq;
        nv->cur_priv = other;
    } else {
        nv->priv_seq[nv->cur_priv] = qzcl->write_seq;
    }
    qz_mutex_unlock(&qzcl->mutex);
}
