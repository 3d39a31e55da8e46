// Open and close of files: the access checks, the slot's set-up for
// writing and reading, and the flush, commit and release at close.
#include <cstdio>
#include <cstring>

#include "core/qzcl_fhcache.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_profiles.h"
#include "core/qzcl_read.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {
constexpr qz_uint64_t kNsPerSec = 1000000000ull;

// Selects the paths on which open and close may be sent to another node.
inline bool scale_out(const qzcl_conn_t *c) { return (c->nfs_conn.server_flags & 0x2u) != 0; }
inline qz_uint32_t cap_word(const qzcl_conn_t *c)
{
    // Without server information the word is 0, so every capability test on it fails and the
    // feature counts as absent.
    return c->server_info != nullptr ? c->server_info->w[QZCL_SERVER_INFO_CAP_WORD] : 0;
}

// The open's claim counts on the slot it ends on.
void move_file_to(qzcl_file_t *file, qzcl_conn_t *to)
{
    qz_mutex_lock(&qzcl->mutex);
    // Found through the slot's own descriptor, so it must be read before nv->cd is changed below.
    qzcl_conn_t *from = qzcl_get_conn_from_file(file);
    if (from != to) {
        // The count moves together with nv->cd under one hold of the mutex, so the slot is never
        // counted on two connections or on none.
        from->num_open_files--;
        to->num_open_files++;
        file->nv->cd = static_cast<qz_uint32_t>(to->cd);
    }
    to->cur_file = file;
    qz_mutex_unlock(&qzcl->mutex);
}

// Under "qzcl mutex": other opens scan claimed slots (path, host, flags).
void reset_slot(qzcl_file_t *file, qzcl_conn_t *conn, qz_uint32_t kind)
{
    qzcl_nv_file_t *nv = file->nv;
    qzcl_qzcp_ops_core_file_reset(file);
    qz_mutex_lock(&qzcl->mutex);
    __atomic_store_n(&file->sticky_error, 0u, __ATOMIC_RELEASE);
    nv->cd = static_cast<qz_uint32_t>(conn->cd);
    nv->open_kind = kind;
    nv->priv[0].len = nv->priv[1].len = 0;
    nv->cur_priv = 0;
    nv->priv_seq[0] = nv->priv_seq[1] = 0;
    nv->async_err = 0;
    file->gone = 0;
    // The slot owns this string; release_slot_locked frees it too and sets it to null, so a second
    // free does no harm.
    qz_free(file->remote_host);
    file->remote_host = nullptr;
    file->ha_state = 0;
    file->ha_owner = 0;
    file->ha_enabled = file->ha_recoveries = file->ha_pages = 0;
    file->ha_seq = file->ha_include_source = 0;
    file->ha_synced_offset = 0;
    file->ha_sync_active = 0;
    file->ha_include_seq = 1;
    file->ha_bytes = 0;
    file->writeverf_valid = 0;
    std::memset(file->writeverf, 0, sizeof file->writeverf);
    dl_init(&file->async_ctx_list);
    file->async_ctx_pool = nullptr;
    file->written_count = file->committing_count = file->pending_count = 0;
    // With conds_made at 0, a failed open will not destroy condition variables that were never
    // initialised.
    file->writing_in_progress = file->flush_busy = file->needs_flush = file->conds_made = 0;
    file->krn_reentry_count = file->krn_reentry_allowed = 0;
    file->qzcp_setting = file->fss_requested = 0;
    file->sync_size = 0;
    file->sync_mark = 0;
    file->repl_write = file->read_compress = file->ra_on = 0;
    std::memset(file->write_stats, 0, sizeof file->write_stats);
    qzcl_file_stats_clear(file);
    // Cleared whole; qzcl_open_ext then adds the flags of this open with qzcl_nv_flags_set.
    __atomic_store_n(&nv->open_flags, 0u, __ATOMIC_RELEASE);
    conn->cur_file = file;
    qz_mutex_unlock(&qzcl->mutex);
}

// Step 7: HA for an open that writes on a connection with the long time-out.
void setup_ha(qzcl_conn_t *conn, qzcl_file_t *file)
{
    // HA is optional: each early return here leaves ha_enabled at 0 and the open goes on without
    // it.
    if (conn->nfs_conn.conn_timeout < 600 || qzcl_nfs_qzp_ha_info == nullptr)
        return;
    qzcl_ha_info_t info;
    std::memset(&info, 0, sizeof info);
    // The record's version depends on the appliance: 2 below 56, 3 from 56 on.
    info.version = conn->nfs_conn.qzr_max_version < 56 ? 2 : 3;
    // The core reads the record's second word as the HA buffer size in MiB
    // and its third as HA enabled.
    if (qzcl_nfs_qzp_ha_info(conn, &info) != nullptr || !info.local_state)
        return;
    // A configured buffer size wins over the one the appliance reports.
    qz_uint32_t mib = qzcl->params.ha_buffer_size != 0 ? qzcl->params.ha_buffer_size : info.enabled;
    file->ha_enabled = 1;
    // With a size of 4 this gives 4 * 32 + 40 = 168 pages and an ha_bytes of 128, so the extra 40
    // count only towards the pages.
    file->ha_pages = mib * 32u + 40u;
    file->ha_bytes = static_cast<qz_uint64_t>(mib) * 32u;
    conn->nfs_conn.ha_in_use = 1;
}

// A name the appliance does not know (its NOENT, 5004) or that the path
// walk found nowhere (5049): the file may be created.
bool not_found(qz_err_t *err)
{
    qz_errno_t code = qz_errno(err);
    return code == QZ_ERR_UNMATCHED || code == QZ_ERR_NOT_FOUND;
}

// Adds only the log line; the error passes through unchanged. metadata is 0 for an existing file's
// own handle and 1 for the parent of a file about to be created.
qz_err_t *redirect_for(qzcl_conn_t **conn, qzcl_fh_t *fh, const char *path, int metadata, const char *func)
{
    qz_err_t *err = qzcl_referral_redirect_connection(conn, fh, path, nullptr, metadata);
    if (err != nullptr)
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: Unable to redirect connection(cd=%d). Error(%d) %s.", func, (*conn)->cd,
               qz_errno(err), err->msg);
    return err;
}

// Step 14: an existing file.
qz_err_t *open_existing(qzcl_conn_t **connp, qzcl_file_t *file, const char *path, qzcl_fh_t *fh, qz_uint32_t flags,
                        qz_uint32_t desired_access, qz_uint32_t access_bits, qz_uint32_t kind, qz_int32_t *cd_ptr)
{
    // Takes the connection by value, so if the call engine switches connections, only the lambda's
    // copy changes and the caller's stays as it was. Appliances below 34 get the short
    // access_bits, later ones the full desired_access.
    auto check_access = [&](qzcl_conn_t *c) -> qz_err_t * {
        if (c->nfs_conn.qzr_max_version < 34)
            return QZ_CALL_OPTIONAL(qzcl_nfs_access, &c, fh, access_bits);
        return QZ_CALL_OPTIONAL(qzcl_nfs_access_ext, &c, fh, desired_access);
    };
    qzcl_conn_t *conn = *connp;
    // Access is checked before the cache is touched or the open is moved, so a refused open leaves
    // both alone.
    if (qz_err_t *err = check_access(conn))
        return err;
    // The handle is cached only when the connection has this feature bit; open_create tests the
    // same one.
    if (conn->nfs_conn.feature_bits[0] & 0x4u) {
        qz_mutex_lock(&qzcl->cache_mutex);
        (void)qzcl_cache_fh_replace(qzcl->fh_cache, conn, path, fh);
        qz_mutex_unlock(&qzcl->cache_mutex);
    }
    if (scale_out(conn)) {
        if (qz_err_t *err = redirect_for(connp, fh, path, 0, __func__))
            return err;
        // connp may now point to another connection, so the local copy is renewed before it is
        // used again.
        conn = *connp;
        *cd_ptr = conn->cd;
        // Done before the lookup, so that if the lookup fails, the slot is already counted on the
        // connection that the caller goes on to release.
        move_file_to(file, conn);
        // The handle was obtained through the earlier connection, so the path is resolved again on
        // the one the file ends on.
        if (qz_err_t *err = qzcl_resolve_pathname_flags(connp, path, 0, fh)) {
            qz_log(0, QZ_LOG_ERR, nullptr,
                   "%s: Unable to resolve pathname after redirection to connection(cd=%d). Error(%d) %s.", __func__,
                   conn->cd, qz_errno(err), err->msg);
            return err;
        }
        return nullptr;
    }
    qzcl_stat_t attr;
    std::memset(&attr, 0, sizeof attr);
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, connp, fh, &attr))
        return err;
    if ((attr.mode & 0xF000u) == 0x4000u) {
        // Set before the refusal below. qzcl_do_close relies on this flag to skip flush and
        // commit, for which a directory has no data.
        qzcl_nv_flags_set(file, QZCL_OF_DIR);
        // A directory opens only with no flags at all and kind 0, so even a read open that asks
        // for read-ahead is refused.
        if (flags != 0 || kind != 0)
            return qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory");
    } else if ((attr.mode & 0xF000u) == 0xA000u) {
        // fh is passed to be replaced with the handle of the link's target.
        if (qz_err_t *err = qzcl_follow_symlinks(conn->cd, connp, path, fh, file, qzcl_nv_flags(file), kind,
                                                 nullptr, 0)) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_follow_symlinks() failed = %d [%s]", __func__, qz_errno(err),
                   err->msg);
            return err;
        }
        // The first check was made on the link itself; the target has its own permissions and
        // needs a check of its own.
        if (qz_err_t *err = check_access(*connp)) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_nfs_access() failed = %d [%s]", __func__, qz_errno(err),
                   err->msg);
            return err;
        }
    }
    return nullptr;
}

// Step 15: a new file.
qz_err_t *open_create(qzcl_conn_t **connp, qzcl_file_t *file, const char *path, qzcl_fh_t *fh, qz_uint32_t flags,
                      qz_uint32_t create_mode, const void *attr_config, qz_int32_t *cd_ptr)
{
    // Both strings are freed at the single exit at the end, so after the split no step may return
    // early; errors are carried in err instead.
    char *dir = nullptr, *base = nullptr;
    if (qz_err_t *err = qzcl_basename(path, &dir, &base))
        return err;
    qzcl_conn_t *conn = *connp;
    qzcl_fh_t parent;
    const char *parent_path;
    qz_err_t *err = nullptr;
    if (dir == nullptr) {
        // A file directly under the export root: the connection's root handle serves, and the
        // mount path is the key of its listing.
        parent = conn->nv->root_fh;
        parent_path = conn->nv->mount_path;
    } else {
        parent_path = dir;
        err = qzcl_resolve_pathname_flags(connp, dir, 0, &parent);
    }
    // Read once, so the decisions to lock and to unlock agree even if the parameter changes during
    // the open.
    bool bypass = qzcl->params.bypass_cache_lock != 0;
    bool locked = false;
    if (err == nullptr && !bypass) {
        // Held from the invalidation until the new handle is cached, so no other thread can store
        // a listing without the new file in between. move_file_to takes "qzcl mutex" inside this
        // hold, so code that holds that mutex must not wait for the cache mutex.
        qz_mutex_lock(&qzcl->cache_mutex);
        locked = true;
        qzcl_cache_fh_invalidate_dir(qzcl->fh_cache, *connp, parent_path, &parent);
    }
    // The block runs only after a successful redirection; a failed one leaves its error in err,
    // and the creation below is skipped.
    if (err == nullptr && scale_out(*connp) && (err = redirect_for(connp, &parent, parent_path, 1, __func__)) == nullptr) {
        *cd_ptr = (*connp)->cd;
        move_file_to(file, *connp);
    }
    if (err == nullptr) {
        // On success fh receives the handle of the new file, which the cache and the caller then
        // use.
        err = QZ_CALL_OPTIONAL(qzcl_nfs_create_ext, connp, &parent, base, flags, create_mode,
                               static_cast<const qzcl_create_attr_t *>(attr_config), fh);
        if (err != nullptr)
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: Unable to create filename %s. Error (%d) %s.", __func__, path,
                   qz_errno(err), err->msg);
    }
    if (err == nullptr && ((*connp)->nfs_conn.feature_bits[0] & 0x4u)) {
        // Without the bypass the mutex is already held here; with it, this one change still needs
        // a lock.
        if (bypass)
            qz_mutex_lock(&qzcl->cache_mutex);
        (void)qzcl_cache_fh_replace(qzcl->fh_cache, *connp, path, fh);
        if (bypass)
            qz_mutex_unlock(&qzcl->cache_mutex);
    }
    if (locked)
        qz_mutex_unlock(&qzcl->cache_mutex);
    // Asked after the cache mutex is released, so other threads do not wait for the appliance's
    // answer.
    if (err == nullptr && scale_out(*connp)) {
        qzcl_stat_t attr;
        qz_err_t *rerr = qzcl_get_referral_info(*connp, fh, path, &attr);
        // 5545 only says that the data lives on another node, which is no failure. Any other error
        // fails the open, although the file has been created by then.
        if (rerr != nullptr && qz_errno(rerr) != 5545) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_get_referral_info error(%d) %s.", __func__, qz_errno(rerr),
                   rerr->msg);
            err = rerr;
        }
    }
    qz_free(dir);
    qz_free(base);
    return err;
}

// Write completions of the file still in flight; they must run before the
// pool and contexts they use go.  The connection is bounced so that every
// call fails and completes, then polled for those completions.
bool drain_in_flight(qzcl_file_t *file)
{
    // Takes the mutex for each look, because completions remove their contexts from the list while
    // this function polls.
    auto in_flight = [file] {
        qz_mutex_lock(&file->async_mutex);
        bool n = !dl_is_empty(&file->async_ctx_list);
        qz_mutex_unlock(&file->async_mutex);
        return n;
    };
    if (!in_flight())
        return true;
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qz_log(0, QZ_LOG_WARNING, nullptr, "%s: WRITEs still in flight at close, resetting the connection",
           file->nv->path);
    if (qzcl_nfs_bounce_connection != nullptr) {
        qz_mutex_lock(&conn->nfs_conn.async_mutex);
        (void)qzcl_nfs_bounce_connection(conn);
        qz_mutex_unlock(&conn->nfs_conn.async_mutex);
    }
    qz_uint64_t start = qz_clock_monotonic_ns();
    // Ends when the list is empty, when the time limit has passed or when polling is impossible or
    // fails; it never waits without a bound.
    while (in_flight() && qz_time_diff_ns(qz_clock_monotonic_ns(), start) <= QZCL_RPC_WAIT_SECS * kNsPerSec)
        if (qzcl_poll_conn == nullptr || qzcl_poll_conn(conn, 0, 500) != nullptr)
            break;
    // Looked at once more, since a poll that failed may still have run the last completions.
    return !in_flight();
}

// Step 3 of the close: the slot's release, with "qzcl mutex" held.
void release_slot_locked(qzcl_file_t *file, bool pool_free_ok)
{
    qzcl_nv_file_t *nv = file->nv;
    qz_free(file->remote_host);
    file->remote_host = nullptr;
    // Emptied before the slot is given back, in the same hold of the mutex, so a scan of the slots
    // does not meet the old name.
    nv->path[0] = '\0';
    qzcl_dealloc_file_slot(file);
    nv->priv[0].len = nv->priv[1].len = 0;
    nv->priv_seq[0] = nv->priv_seq[1] = 0;
    if (file->marker_ctx != nullptr && qz_marker_ctx_free != nullptr)
        qz_marker_ctx_free(static_cast<qz_marker_ctx_t *>(file->marker_ctx));
    file->marker_ctx = nullptr;
    if (!pool_free_ok) {
        // A WRITE that never completed still points into the pool: leave
        // it allocated rather than let its completion write freed memory.
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: write pool kept: calls still in flight", __func__);
        // With these pointers null, the later steps find no pool to count or destroy, and the next
        // file in this slot starts without one.
        file->pool_region = nullptr;
        file->pool_bufs = nullptr;
        file->pool_nbufs = 0;
        file->async_ctx_pool = nullptr;
    }
    if (file->pool_region != nullptr) {
        // A count below pool_nbufs means some buffers were not returned. That is only logged; the
        // release goes on either way.
        if (file->pool_free.count == file->pool_nbufs)
            qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: All %d file buffers freed (%d) \n", __func__,
                   static_cast<int>(file->pool_nbufs), static_cast<int>(file->pool_free.count));
        else
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s: All %d file buffers should be freed - in pool %d\n", __func__,
                   static_cast<int>(file->pool_nbufs), static_cast<int>(file->pool_free.count));
    }
    // The list heads are reset, not walked, so nothing may still need an entry from them at this
    // point.
    dl_init(&file->async_pending_bufs);
    dl_init(&file->pending_bufs);
    dl_init(&file->written_bufs);
    file->async_pending_count = file->pending_count = file->written_count = file->committing_count = 0;
    qzcl_release_client_buffers(file);
    // Skipped when writes were still in flight, because the pointer was cleared above.
    if (file->async_ctx_pool != nullptr)
        qz_pool_destroy(file->async_ctx_pool);
    file->async_ctx_pool = nullptr;
}
} // namespace

qz_err_t *qzcl_open_ext(qz_int32_t *cd_ptr, const char *path, qz_uint32_t flags, qz_uint32_t desired_access,
                        qz_uint32_t create_mode, qz_uint32_t kind, const void *attr_config, qz_int32_t *dfd)
{
    // Set first, so the early error returns leave -1 and not an old descriptor.
    if (dfd != nullptr)
        *dfd = -1;
    if (cd_ptr == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid pointer to connection descriptor");
    qz_uint32_t acc = flags & QZCL_O_ACCMODE;
    bool writes = acc != 0;
    // A writing open must ask for ASYNC, and truncation needs write access. Plain read flags pass,
    // as neither half applies to them.
    if ((writes && !(flags & QZCL_O_ASYNC)) || ((flags & QZCL_O_TRUNC) && !writes))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "flags and mode combination invalid");
    qzcl_conn_t *conn;
    // Pins the connection: each return from here on must call qzcl_put_conn, on whichever
    // connection conn then points to.
    if (qz_err_t *err = qzcl_get_conn(*cd_ptr, &conn))
        return err;
    qz_err_t *err = nullptr;
    if (path == nullptr || std::strlen(path) > QZCL_MAX_PATH)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    else if (flags & QZCL_O_REFUSED)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "unsupported flag (0x%x)", flags & QZCL_O_REFUSED);
    if (err != nullptr) {
        qzcl_put_conn(conn);
        return err;
    }
    qzcl_fh_t fh;
    std::memset(&fh, 0, sizeof fh);
    // Looked up before a slot is claimed, so a path that cannot be opened costs no slot.
    qz_err_t *rerr = qzcl_resolve_pathname_flags(&conn, path, 0, &fh);
    bool exists = rerr == nullptr;
    if (exists && (flags & QZCL_O_CREAT) && (flags & QZCL_O_EXCL))
        err = qz_err_fmt(QZ_ERR_EXIST, "%s exists and (O_CREAT|O_EXCL) provided to qzcl_open", path);
    else if (!exists && (!(flags & QZCL_O_CREAT) || !not_found(rerr)))
        err = rerr;
    qzcl_file_t *file = nullptr;
    if (err == nullptr)
        err = !writes ? qzcl_alloc_file_slot(conn, &file, path)
                      : qzcl_alloc_file_slot_nonduplicate(conn, &file, path, conn->system_name, static_cast<int>(acc));
    if (err != nullptr) {
        qzcl_put_conn(conn);
        return err;
    }
    qzcl_nv_file_t *nv = file->nv;
    // Must come before setup_ha, whose ha_ fields it would otherwise clear.
    reset_slot(file, conn, kind);
    if (writes)
        setup_ha(conn, file);
    // A stream context left by the slot's previous file is cleaned up before its pointer is
    // dropped.
    if (file->qzcp_ctx != nullptr && qzcl_qzcp_cleanup != nullptr)
        qzcl_qzcp_cleanup(file);
    file->qzcp_ctx = nullptr;
    file->ha_ctx_idx = 0;

    // Calls of other files may still be running on this connection; they are waited for before the
    // file is set up.
    qz_uint32_t out = __atomic_load_n(&conn->outstanding_rpcs, __ATOMIC_ACQUIRE);
    if (out != 0) {
        // A reader on a busy connection loses both flags, and every later test in this function
        // sees the reduced set.
        if (!writes)
            flags &= ~(QZCL_O_ASYNC | QZCL_O_READAHEAD);
        qz_log(0, QZ_LOG_DEBUG, nullptr,
               "%s: New  file opened on connection with %d outstanding RPCs, cd=%d try poll_conn", __func__,
               static_cast<int>(out), conn->cd);
        // A failed wait fails the open: the blocks guarded by err below are skipped and the slot
        // is given back.
        if ((err = qzcl_wait_all_rpcs_conn(conn)) != nullptr)
            qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: Unable to handle all RPCs on connection with %d outstanding RPCs, cd=%d",
                   __func__, static_cast<int>(out), conn->cd);
    }
    qz_uint32_t access_bits = 0;
    if (err == nullptr) {
        qz_uint32_t of;
        if (acc == 0) {
            // A read open whose desired access holds no read bit gets neither the read flag nor an
            // access bit.
            of = (desired_access & QZCL_ACCESS_READ_BITS) ? QZCL_OF_READ : 0;
            access_bits = of != 0 ? 0x1u : 0;
        } else if (acc == 1) {
            of = QZCL_OF_WRITE;
            access_bits = 0xCu;
        } else {
            of = QZCL_OF_READ | QZCL_OF_WRITE;
            // The write value 0xC with the read value 0x1 added.
            access_bits = 0xDu;
        }
        nv->buffer_bytes = qzcl_max_file_bufs(file) * QZCL_PAGE_SIZE;
        // Widened before the product, since 75 times the size passes 32 bits once the buffer
        // exceeds some 57 million bytes. For 1,000,000 bytes the marks are 750,000 and 100,000.
        file->high_water = static_cast<qz_uint32_t>(static_cast<qz_uint64_t>(nv->buffer_bytes) * 75 / 100);
        file->low_water = nv->buffer_bytes / 10;
        file->async_pending_count = 0;
        if (!(flags & QZCL_O_READAHEAD))
            of |= QZCL_OF_NO_READAHEAD;
        // FSS1 wins when both bits are set.
        file->fss_requested = (flags & QZCL_O_FSS1) ? 1 : (flags & QZCL_O_FSS2) ? 2 : 0;
        file->qzcp_setting = (flags & QZCL_O_QZCP_SETTING) ? 1 : 0;
        file->fss_value = file->fss_write_code = 5;
        if (flags & QZCL_O_NODEDUP)
            of |= QZCL_OF_NODEDUP;
        // Applies to opens that can read. The flag bit is removed as well, so neither ra_on nor
        // the detector set-up further down takes effect.
        if (conn->nfs_conn.qzr_max_version >= 34 && acc != 1 && !(cap_word(conn) & QZCL_CAP_READAHEAD)) {
            qz_log(0, QZ_LOG_DEBUG, nullptr, "Warning: read ahead disabled for this host or QZR");
            of |= QZCL_OF_NO_READAHEAD;
            flags &= ~QZCL_O_READAHEAD;
        }
        if (flags & QZCL_O_READAHEAD)
            file->ra_on = 1;
        if (flags & QZCL_O_ASYNC)
            of |= QZCL_OF_ASYNC;
        if (flags & QZCL_O_READ_COMPRESS)
            of |= QZCL_OF_READ_COMPRESS;
        if (flags & QZCL_O_NVRAM_BYPASS)
            of |= QZCL_OF_NVRAM_BYPASS;
        // Stored before the file is opened, because open_existing hands these flags to
        // qzcl_follow_symlinks and may add the directory flag.
        qzcl_nv_flags_set(file, of);
        // Both receive the address of conn and may leave it on another connection; *cd_ptr then
        // follows it.
        err = exists ? open_existing(&conn, file, path, &fh, flags, desired_access, access_bits, kind, cd_ptr)
                     : open_create(&conn, file, path, &fh, flags, create_mode, attr_config, cd_ptr);
    }
    if (err == nullptr) {
        // Only for writers, and only where the appliance reports the capability; otherwise the
        // request is dropped without an error.
        if ((flags & QZCL_O_KRN) && conn->server_info != nullptr && (cap_word(conn) & QZCL_CAP_KRN) && writes) {
            qzcl_nv_flags_set(file, QZCL_OF_KRN | ((flags & QZCL_O_KRN_SUB) ? QZCL_OF_KRN_SUB : 0u));
        }
        qz_cond_init(&file->async_read_cond, "qzcl file-async-read");
        qz_cond_init(&file->async_commit_cond, "qzcl file-async-commit");
        // Lets the failure path and qzcl_do_close destroy the condition variables exactly once.
        file->conds_made = 1;
        if ((flags & QZCL_O_READ_COMPRESS) && conn->server_info != nullptr) {
            // Unlike the KRN request, read compression that the appliance lacks fails the open.
            if (!(cap_word(conn) & QZCL_CAP_READ_COMPRESS)) {
                qz_log(0, QZ_LOG_INFO, nullptr, "%s(): read compression is not enabled on the QZR", __func__);
                err = qz_err_fmt(QZ_ERR_NOTIMPL, "read compression is not enabled on the QZR");
            } else {
                file->read_compress = 1;
            }
        }
    }
    // Truncation last: no check after it can fail the open and leave the
    // file emptied for nothing.
    if (err == nullptr && (flags & QZCL_O_TRUNC))
        err = qzcl_do_truncate(conn, &fh, 0);
    // The slot becomes an open file or is given back in one hold of the mutex, so scans never see
    // a half-finished change.
    qz_mutex_lock(&qzcl->mutex);
    if (err == nullptr) {
        nv->fh = fh;
        QZ_ASSERT_AS(file == qzcl_fseg_get_file(file->dfd, nullptr), "file->dfd != dfd");
        // The release store makes the handle written above visible to a thread that reads this
        // state with acquire.
        __atomic_store_n(&nv->state, QZCL_NV_FILE_OPEN, __ATOMIC_RELEASE);
        file->sync_size = qzcl->params.sync_size;
        file->sync_mark = 0;
        __atomic_fetch_and(&nv->open_flags, ~QZCL_OF_KRN_CAPS_FRESH, __ATOMIC_ACQ_REL);
        // Needs both the parameter's lowest bit and an appliance of at least 25.
        file->repl_write = (qzcl->params.flags & 0x1u) && conn->nfs_conn.qzr_max_version >= 25 ? 1 : 0;
    } else {
        // A failure before the condition variables were made, in open_existing for example, must
        // not destroy them.
        if (file->conds_made) {
            qz_cond_destroy(&file->async_read_cond);
            qz_cond_destroy(&file->async_commit_cond);
            file->conds_made = 0;
        }
        nv->path[0] = '\0';
        qzcl_dealloc_file_slot(file);
    }
    qz_mutex_unlock(&qzcl->mutex);
    // The failure was handled under the mutex; only the pin is left to release.
    if (err != nullptr) {
        qzcl_put_conn(conn);
        return err;
    }
    // The detector set-up may ask the appliance: outside "qzcl mutex".
    if (flags & QZCL_O_READAHEAD) {
        (void)qzcl_profiles_apd_apply(conn->cd, conn, path);
        (void)qzcl_init_apd_ctx(conn, file);
    }
    if (writes && (flags & QZCL_O_FSS)) {
        // The file is already open here, so an error in this block no longer gives the slot back.
        qzcl_nv_flags_set(file, QZCL_OF_FSS);
        err = qzcl_set_file_fss_value(conn, nullptr, file, 0);
        // A copy, so the connection released at the end is still the pinned one if the call
        // switches.
        qzcl_conn_t *c = conn;
        if (err == nullptr && (err = QZ_CALL_OPTIONAL(qzcl_qzcp_open, &c, &nv->fh, file, qzcl_nv_flags(file))) != nullptr) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s(): qzcl_qzcp_open() failed %d %s", __func__, qz_errno(err), err->msg);
            // The code is replaced because the file itself may exist by now, which the caller has
            // to know before trying again.
            if (qz_errno(err) == QZ_ERR_OVERFLOW)
                err = qz_err_fmt(5521, "Unable to reserve write stream, but file was successfully created if the "
                                       "O_CREAT flag was specified.");
        }
    }
    // Set even when the stream set-up above failed: a caller that receives an error together with
    // a descriptor other than -1 still has to close it.
    if (dfd != nullptr)
        *dfd = file->dfd;
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s() success for file %s: file=%p, dfd=%ld, cd=%ld ", __func__, path,
           static_cast<void *>(file), static_cast<long>(file->dfd), static_cast<long>(conn->cd));
    // An open file does not keep the pin; later calls find the connection through the descriptor
    // stored in the slot.
    qzcl_put_conn(conn);
    return err;
}

qz_err_t *qzcl_open(qz_int32_t cd, const char *path, qz_uint32_t flags, qz_uint32_t create_mode, qz_uint32_t kind,
                    qz_int32_t *dfd)
{
    qz_uint32_t acc = flags & QZCL_O_ACCMODE;
    // One value for each access mode; 263 is the write value 262 with the read value 1 added.
    qz_uint32_t desired = acc == 0 ? 1u : acc == 1 ? 262u : 263u;
    // Only the local cd is updated by a redirection. The caller keeps its own descriptor, while
    // the file remembers the one it moved to.
    return qzcl_open_ext(&cd, path, flags, desired, create_mode, kind, nullptr, dfd);
}

qz_err_t *qzcl_do_close(qzcl_file_t *file)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qzcl_nv_file_t *nv = file->nv;
    qz_err_t *result = nullptr;
    // The close always runs to its end; the first error is the one reported, and later ones are
    // dropped.
    auto keep_first = [&result](qz_err_t *e) {
        if (result == nullptr && e != nullptr)
            result = e;
    };
    bool pool_free_ok = true;
    // Directories and remote files skip all data work and go straight to the release.
    if (!(qzcl_nv_flags(file) & (QZCL_OF_DIR | QZCL_OF_REMOTE))) {
        if (scale_out(conn)) {
            qzcl_conn_t *c = conn;
            if (qz_err_t *e = qzcl_redirect_from_dispatch_unpinned(&c, "QZP_READEXT", 110))
                // The data still goes out on the current connection.
                keep_first(qz_err_fmt(qz_errno(e), "Cannot redirect RPC name=%s (%lu), Error: %d-%s.",
                                      "NFSPROC3_QZP_READEXT", 110ul, qz_errno(e), e->msg));
            else
                conn = c;
        }
        // After a failed operation nothing more is written. The running calls of an asynchronous
        // file are waited for, and the stored code is returned.
        qz_uint32_t sticky = __atomic_load_n(&file->sticky_error, __ATOMIC_ACQUIRE);
        qz_err_t *flush_err = nullptr;
        if (sticky != 0) {
            if (qzcl_nv_flags(file) & QZCL_OF_ASYNC)
                (void)qzcl_wait_all_rpcs(file);
            flush_err = qz_err_fmt(static_cast<qz_errno_t>(sticky),
                                   "A previous operation on this file has failed and no further APIs can be "
                                   "processed");
        } else {
            flush_err = qzcl_do_sync_write_and_commit(file, 0);
            // A flush that succeeded must leave no data written but uncommitted.
            if (flush_err == nullptr)
                QZ_ASSERT_AS(qzcl_get_unstable_count(file) == 0, "qzcl_get_unstable_count(file) != 0");
        }
        keep_first(flush_err);
        // Pending reads and read-ahead end before the buffers they use are released further down.
        qzcl_pread_async_drain_pending(file);
        qzcl_ra_cleanup(file, 1);
        if ((qzcl_nv_flags(file) & QZCL_OF_KRN) && file->qzcp_ctx != nullptr) {
            if (sticky != 0) {
                // After a failed operation the stream context is only cleaned up locally, without
                // a closing call to the appliance.
                if (qzcl_qzcp_cleanup != nullptr)
                    qzcl_qzcp_cleanup(file);
            } else {
                // The final close: the stream's context goes with the file.
                keep_first(QZ_CALL_OPTIONAL(qzcl_qzcp_close, conn, file, 0));
            }
        } else if (!(qzcl_nv_flags(file) & QZCL_OF_WRITE) && conn->nfs_conn.qzr_max_version >= 21 &&
                   qzcl_nfs_access != nullptr) {
            qzcl_conn_t *c = conn;
            (void)qzcl_nfs_access(&c, &nv->fh, 0x40u);
        }
        // Must stay after the flush and before the release, which needs the answer to decide
        // whether the pool may be freed.
        pool_free_ok = drain_in_flight(file);
    }
    if (file->conds_made) {
        qz_cond_destroy(&file->async_read_cond);
        qz_cond_destroy(&file->async_commit_cond);
        file->conds_made = 0;
    }
    file->ha_enabled = 0;
    qzcl_HA_free_bufs(file);
    // Taken only for the release, so the flush and the waits above do not block other opens.
    qz_mutex_lock(&qzcl->mutex);
    release_slot_locked(file, pool_free_ok);
    qz_mutex_unlock(&qzcl->mutex);
    return result;
}

qz_err_t *qzcl_close(qz_int32_t dfd)
{
    qzcl_file_t *file = nullptr;
    qz_err_t *ha_failed = nullptr;
    // Returns with the file's lock held exclusively. Error 5548 that still delivers a file does
    // not stop the close; any other error, or no file, does.
    if (qz_err_t *err = qzcl_ha_get_file_excl(dfd, &file)) {
        if (qz_errno(err) != 5548 || file == nullptr)
            return err;
        // Keeps the message for the end, where it takes precedence over the result of the close.
        ha_failed = qz_err_fmt(5548, "%s", err->msg);
    }
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s() for file %s: file=%p, dfd=%ld", __func__, file->nv->path,
           static_cast<void *>(file), static_cast<long>(dfd));
    // A file scheduled for a recovery it will not see leaves it.
    qzcl_HA_unschedule(file);
    bool special = (file->repl_write & 0x2u) != 0;
    // Copied now, since the slot is released by qzcl_do_close and the handle is needed after it.
    qzcl_fh_t fh = file->nv->fh;
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qz_err_t *err;
    qz_mutex_lock(&qzcl->mutex);
    bool sticky_buf = file->sticky_bufp != nullptr;
    qz_mutex_unlock(&qzcl->mutex);
    // A sticky buffer still allocated refuses the close: the slot is not released and the file
    // stays open, but the lock is given up below all the same.
    if (sticky_buf) {
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "sticky buf allocated");
    } else {
        err = qzcl_do_close(file);
        if (special && qzcl_nfs_special_close != nullptr) {
            nfs_fh3 wire;
            std::memset(&wire, 0, sizeof wire);
            // Limits the length to the space in the wire handle, so the copy cannot run past it.
            wire.data.data_len = fh.len <= QZ_NFS_FH3_MAX ? fh.len : QZ_NFS_FH3_MAX;
            std::memcpy(wire.data.data_mem, fh.data, wire.data.data_len);
            // Points into wire itself, so the structure must stay in place until the call returns.
            wire.data.data_val = wire.data.data_mem;
            (void)qzcl_nfs_special_close(&conn, &wire);
        }
    }
    // The slot is free now: release the lock as the pin's owner did.
    __atomic_store_n(&file->lock_owner, 0u, __ATOMIC_RELEASE);
    // The owner is cleared before this unlock; the other way round, the zero could overwrite the
    // mark of the next holder.
    qz_rwlock_wrunlock(&file->rwlock);
    if (ha_failed != nullptr)
        return ha_failed;
    return qzcl_write_norm_err(err, "qzcl_close failed");
}
