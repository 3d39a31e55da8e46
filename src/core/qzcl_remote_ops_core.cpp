// The client core's side of the remote layer's operations table: slots,
// pins, the global and TLS-context mutexes, the feature word, locations,
// redirection, re-resolution of the current file, reconnect recovery, and
// the HA failover recovery with its appliance list.
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_cache.h"
#include "core/qzcl_fhcache.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_remote_ops.h"

namespace {
// A successful get pins the slot and has to be paired with ops_put_conn; when an error comes back
// there is nothing to put.
qz_err_t *ops_get_conn(int cd, struct qzcl_conn **conn) { return qzcl_get_conn(cd, conn); }
void ops_put_conn(struct qzcl_conn *conn) { qzcl_put_conn(conn); }
void ops_disconnect(int cd) { (void)qzcl_disconnect(cd); }
// This is the same mutex that jobs_remfile_finish, jobs_remfile_undo and the failure path of
// jobs_remfile_claim take for themselves, so those calls belong outside a section guarded by this
// lock.
void ops_global_lock(void) { qz_mutex_lock(&qzcl->mutex); }
void ops_global_unlock(void) { qz_mutex_unlock(&qzcl->mutex); }
void ops_ssl_lock(void) { qz_mutex_lock(&qzcl->ssl_ctx_mutex); }
void ops_ssl_unlock(void) { qz_mutex_unlock(&qzcl->ssl_ctx_mutex); }
qz_uint32_t *ops_conn_features(struct qzcl_conn *conn) { return qzcl_conn_features_word(conn); }

// The current file's pair (metadata node, data node), else the connection's.
void ops_object_locations(struct qzcl_conn *conn, qzcl_location_t *md, qzcl_location_t *data)
{
    // The pointer is read once, so both locations come from the same source and a file's metadata
    // node is never paired with the connection's data node.
    const qzcl_file_t *f = conn->cur_file;
    *md = f != nullptr ? f->md_loc : conn->md_loc;
    *data = f != nullptr ? f->data_loc : conn->data_loc;
}

qz_err_t *ops_redirect(struct qzcl_conn **conn, const char *host, const char *ip)
{
    return qzcl_redirect_connection(conn, host, ip);
}

qz_err_t *ops_resolve_current_file(struct qzcl_conn *conn)
{
    qzcl_file_t *f = conn->cur_file;
    // With no current file, or a file record whose path is empty, there is nothing to look up
    // again, and that counts as success.
    if (f == nullptr || f->nv->path[0] == '\0')
        return nullptr;
    // The resolver takes the connection by address and may replace it. The local copy absorbs such
    // a change, so the caller goes on with the connection it passed in; the new handle goes
    // straight into the file's record.
    qzcl_conn_t *c = conn;
    return qzcl_resolve_pathname_flags(&c, f->nv->path, 0, &f->nv->fh);
}

qz_err_t *ops_recover(struct qzcl_conn *conn) { return qzcl_recover_stravo(conn); }
void ops_ha_recovery(const char *host) { qzcl_HA_recovery(host); }
void ops_ha_insert(int cd) { qzcl_HA_insert_qzr_list_entry(cd); }

// ---- Connecting, reconnecting, describing and polling ----

qz_uint32_t *ops_conn_spec_features(struct qzcl_conn *conn) { return &conn->features; }

struct qzcl_conn *ops_slot(int cd)
{
    // The range test has to come first, because cd indexes the array right after it. A slot
    // without an nv record counts as no slot, which lets the callers below dereference nv freely.
    return cd >= 0 && cd < QZCL_MAX_CONNS && qzcl->conn[cd].nv != nullptr ? &qzcl->conn[cd] : nullptr;
}

// The remote layer's slot states are the replay record's: claimed while it
// connects, open once connected; a closing slot is neither free nor usable.
qz_uint32_t ops_slot_state(int cd)
{
    struct qzcl_conn *c = ops_slot(cd);
    if (c == nullptr)
        return QZCL_SLOT_FREE;
    // The acquire load pairs with the release store in ops_set_slot_state: a thread that sees the
    // open state also sees the cd written before it.
    switch (__atomic_load_n(&c->nv->state, __ATOMIC_ACQUIRE)) {
    case QZCL_NV_CONN_FREE:
        return QZCL_SLOT_FREE;
    case QZCL_NV_CONN_OPEN:
        return QZCL_SLOT_CONNECTED;
    default:
        return QZCL_SLOT_CONNECTING;
    }
}

void ops_set_slot_state(int cd, qz_uint32_t state)
{
    struct qzcl_conn *c = ops_slot(cd);
    if (c == nullptr)
        return;
    // Any state other than connected or connecting frees the slot, so an unexpected value from the
    // caller ends up as free, not as open.
    qz_uint32_t nv = state == QZCL_SLOT_CONNECTED    ? QZCL_NV_CONN_OPEN
                     : state == QZCL_SLOT_CONNECTING ? QZCL_NV_CONN_CLAIMED
                                                     : QZCL_NV_CONN_FREE;
    // The slot learns its own number before the state is published below. In the reverse order
    // another thread could find an open slot with a stale cd.
    if (nv == QZCL_NV_CONN_OPEN)
        c->cd = cd;
    __atomic_store_n(&c->nv->state, nv, __ATOMIC_RELEASE);
}

// Hands out the address of the live counter, not a copy, so what the remote layer writes there is
// at once what the core reads.
qz_int32_t *ops_conn_count(void) { return &qzcl->conn_count; }
qz_uint32_t ops_conn_limit(void) { return qzcl_max_conn_allowed; }
void ops_init_conn_for_ksv(struct qzcl_conn *conn, qz_uint32_t param) { qzcl_init_conn_for_ksv(conn, param); }
qz_err_t *ops_set_version(int cd, const qzcl_client_version_t *v) { return qzcl_set_version(cd, v); }
const qzcl_client_version_t *ops_conn_version(struct qzcl_conn *conn) { return &conn->version; }
// Only the pointer is stored; the array has to stay valid for as long as the connection refers to
// it.
void ops_set_conn_cds(struct qzcl_conn *conn, qz_int32_t *cds) { conn->cds = cds; }
// Returns the address of the field so that the remote layer can install or replace the record.
// Until it does the pointer may be null, which qzcl_conn_fss_code reads as no capabilities.
qzcl_server_info_t **ops_server_info(struct qzcl_conn *conn) { return &conn->server_info; }

// The detector's connection defaults follow the appliance's figures.
void ops_set_apd(struct qzcl_conn *conn, const qzcl_apd_config_t *apd)
{
    // The values are taken over one by one, so only these fields and the three percentages change
    // in the connection's own structure.
    conn->apd.data_threshold = apd->data_threshold;
    conn->apd.region_size_mib = apd->region_size_mib;
    conn->apd.pattern = apd->pattern;
    conn->apd.regions = apd->regions;
    for (int i = 0; i < 3; i++)
        conn->apd.pct[i] = apd->pct[i];
}

char *ops_system_name(struct qzcl_conn *conn) { return conn->system_name; }
void ops_count_poll_err(struct qzcl_conn *conn) { qzcl_stat_add(conn, QZCL_ST_poll_errs, 1); }
qz_err_t *ops_reconnect_if_needed(struct qzcl_conn *conn, int *recovered)
{
    return qzcl_reconnect_if_needed(conn, recovered);
}
qz_uint32_t *ops_reconnect_cancel(void) { return &qzcl->reconnect_cancel; }

// The block's words in the remote layer's order (QZCL_PARAM_*).
void ops_get_params(qz_uint32_t w[8])
{
    // Each word is placed by its index constant, so the order in w does not depend on the layout
    // of qzcl_params_t. The caller must supply room for all eight words, as the array bound in the
    // signature is not enforced.
    const qzcl_params_t &p = qzcl->params;
    w[QZCL_PARAM_FLAGS] = p.flags;
    w[QZCL_PARAM_SYNC_SIZE] = p.sync_size;
    w[QZCL_PARAM_HA_BUFFER_SIZE] = p.ha_buffer_size;
    w[QZCL_PARAM_BUFFER_MIB] = p.buffer_size;
    w[QZCL_PARAM_API_TIMEOUT] = p.api_timeout;
    w[QZCL_PARAM_BYPASS_CACHE_LOCK] = p.bypass_cache_lock;
    // The trace-ring word lives in the field no_flag_0x20; ops_set_params uses the same pairing,
    // and the two must change together.
    w[QZCL_PARAM_TRACE_RING] = p.no_flag_0x20;
    w[QZCL_PARAM_TRACE_RING_MIB] = p.trace_ring_mib;
}

void ops_set_params(const qz_uint32_t w[8])
{
    // All eight words are overwritten, so a caller that wants to change one of them first fetches
    // the block with ops_get_params, edits that word and passes the whole block back.
    qzcl_params_t &p = qzcl->params;
    p.flags = w[QZCL_PARAM_FLAGS];
    p.sync_size = w[QZCL_PARAM_SYNC_SIZE];
    p.ha_buffer_size = w[QZCL_PARAM_HA_BUFFER_SIZE];
    p.buffer_size = w[QZCL_PARAM_BUFFER_MIB];
    p.api_timeout = w[QZCL_PARAM_API_TIMEOUT];
    p.bypass_cache_lock = w[QZCL_PARAM_BYPASS_CACHE_LOCK];
    p.no_flag_0x20 = w[QZCL_PARAM_TRACE_RING];
    p.trace_ring_mib = w[QZCL_PARAM_TRACE_RING_MIB];
}

// This client core never runs in FIPS mode (the login refuses to switch it on).
qz_uint32_t ops_fips_mode(void) { return 0; }

qz_err_t *ops_mkdir(int cd, const char *path, qz_uint32_t mode) { return qzcl_mkdir(cd, path, mode); }
qz_err_t *ops_rmdir(int cd, const char *path) { return qzcl_rmdir(cd, path); }
qz_err_t *ops_resolve_pathname(struct qzcl_conn **conn, const char *path, qzcl_fh_t *fh)
{
    return qzcl_resolve_pathname(conn, path, fh);
}
void ops_log_qzr(struct qzcl_conn *conn, qz_uint32_t type, qz_uint32_t level, const char *text)
{
    qzcl_log_qzr_msg(conn, type, level, text);
}

// ---- Metadata, retention, tokens and snapshots ----

qz_err_t *ops_get_file(int fd, struct qzcl_file **file) { return qzcl_get_file(fd, file); }
void ops_put_file(struct qzcl_file *file) { qzcl_put_file(file); }
void ops_file_view(struct qzcl_file *f, qzcl_file_view_t *v)
{
    // The handle is copied, but path and remote_host still point into the file's record. The view
    // is therefore good only while the file stays pinned, and not after ops_put_file.
    qzcl_conn_t *c = qzcl_get_conn_from_file(f);
    v->conn = c;
    v->cd = static_cast<qz_int32_t>(f->nv->cd);
    v->fh = f->nv->fh;
    v->open_flags = f->nv->open_flags;
    v->path = f->nv->path;
    v->remote_host = f->remote_host;
    v->system_name = c != nullptr ? c->system_name : nullptr;
    v->node = f->md_loc.host;
}
qz_err_t *ops_sync_file(struct qzcl_file *file, int flag)
{
    qz_err_t *err = qzcl_do_sync_write_and_commit(file, flag);
    // The error is recorded against the descriptor as well as returned, so the failure stays with
    // the file even if this caller drops the result.
    if (err != nullptr)
        qzcl_set_filep_error(file->dfd, qz_errno(err));
    return err;
}
qz_err_t *ops_resolve_flags(struct qzcl_conn **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh)
{
    return qzcl_resolve_pathname_flags(conn, path, flags, fh);
}
qz_err_t *ops_resolve_follow(int cd, struct qzcl_conn **conn, const char *path, qzcl_fh_t *fh)
{
    return qzcl_resolve_pathname_follow(cd, conn, path, fh, nullptr, 0);
}
void ops_cache_lock(void) { qz_mutex_lock(&qzcl->cache_mutex); }
void ops_cache_unlock(void) { qz_mutex_unlock(&qzcl->cache_mutex); }
// Meant to run between ops_cache_lock and ops_cache_unlock; callers that do not hold the cache
// mutex use jobs_cache_flush instead.
void ops_cache_flush_locked(void) { qzcl_cache_flush_locked(qzcl->fh_cache); }
void ops_cache_remove(struct qzcl_conn *conn, const char *path) { qzcl_cache_fh_lock_and_remove(conn, path); }
qz_err_t *ops_referral_redirect(struct qzcl_conn **conn, qzcl_fh_t *fh, const char *name)
{
    return qzcl_referral_redirect_connection(conn, fh, name, nullptr, 0);
}

// ---- The remote jobs' file records, resolution and caches ----

struct qzcl_conn *jobs_conn_of_file(struct qzcl_file *f) { return qzcl_get_conn_from_file(f); }

void jobs_end_dedup(struct qzcl_file *f)
{
    // Only a file with an open stream has something to close. A failed close, including the 5045
    // of an absent provider, is logged and not passed on.
    if (f->qzcp_ctx != nullptr) {
        if (qz_err_t *e = QZ_CALL_OPTIONAL(qzcl_qzcp_close, qzcl_get_conn_from_file(f), f, 0))
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s: closing the deduplicating stream failed: %s", __func__,
                   qz_errstr(e));
    }
    // The flag is cleared whatever the close returned, so a failure cannot leave the file marked
    // as deduplicating.
    f->nv->open_flags &= ~QZCL_OF_KRN;
}

void jobs_cache_flush(void)
{
    // The handle cache is optional: without one there is nothing stale to drop, and the call does
    // nothing.
    if (qzcl->fh_cache != nullptr)
        qzcl_cache_flush(qzcl->fh_cache);
}
void jobs_cache_invalidate_dir(struct qzcl_conn *conn, const char *path, const qzcl_fh_t *fh)
{
    if (qzcl->fh_cache != nullptr)
        qzcl_cache_fh_invalidate_dir(qzcl->fh_cache, conn, path, fh);
}
void jobs_mark_files(const char *host, const char *path, int flag)
{
    (void)qzcl_mark_files_under_path(host, path, flag);
}
qz_err_t *jobs_referral_info(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *path)
{
    // The call needs somewhere to put attributes, but they are discarded here; the caller gets
    // only the error result.
    qzcl_stat_t attr{};
    return qzcl_get_referral_info(conn, fh, path, &attr);
}

// First step of a remote file's record: it reserves a slot that is not yet open. The caller then
// completes it with jobs_remfile_finish or gives it back with jobs_remfile_undo. On failure *file
// and *fd are left untouched and no slot stays reserved.
qz_err_t *jobs_remfile_claim(struct qzcl_conn *conn, const char *path, const char *host, struct qzcl_file **file,
                             int *fd)
{
    qzcl_file_t *f = nullptr;
    if (qz_err_t *e = qzcl_alloc_file_slot_nonduplicate(conn, &f, path, host, 0))
        return e;
    // Any host string already in the slot is released before the field is overwritten, otherwise
    // it would leak.
    qz_free(f->remote_host);
    f->remote_host = qz_strdup(host);
    if (f->remote_host == nullptr) {
        // The slot is given back as in jobs_remfile_undo: the path is emptied and the slot
        // released within one hold of the global mutex, so no other holder sees a half-cleared
        // record.
        qz_mutex_lock(&qzcl->mutex);
        f->nv->path[0] = '\0';
        qzcl_dealloc_file_slot(f);
        qz_mutex_unlock(&qzcl->mutex);
        return qz_err_fmt(QZ_ERR_NOMEM, "failed to alloc memory for rm_open_hostname");
    }
    f->nv->cd = static_cast<qz_uint32_t>(conn->cd);
    f->nv->open_flags = QZCL_OF_REMOTE | QZCL_OF_WRITE;
    *file = f;
    *fd = f->dfd;
    return nullptr;
}

void jobs_remfile_finish(struct qzcl_file *f, const qzcl_fh_t *fh)
{
    qz_mutex_lock(&qzcl->mutex);
    // The handle is stored before the state is released as open; a reader that acquires the open
    // state can then rely on the handle being complete.
    f->nv->fh = *fh;
    __atomic_store_n(&f->nv->state, QZCL_NV_FILE_OPEN, __ATOMIC_RELEASE);
    qz_mutex_unlock(&qzcl->mutex);
}

void jobs_remfile_undo(struct qzcl_file *f)
{
    qz_mutex_lock(&qzcl->mutex);
    // The host string belongs to the slot, so it is freed here, and the pointer is cleared so that
    // the next user of the slot does not free it a second time.
    qz_free(f->remote_host);
    f->remote_host = nullptr;
    f->nv->path[0] = '\0';
    qzcl_dealloc_file_slot(f);
    qz_mutex_unlock(&qzcl->mutex);
}

// The entries are matched to the structure by position. Several neighbours share one signature,
// such as the global and TLS lock calls, so the compiler would not notice if two were swapped. A
// new operation must go in at the same place as in the structure's declaration.
const qzcl_remote_core_ops_t g_core_ops = {
    QZCL_REMOTE_CORE_OPS_MAGIC,
    ops_get_conn,
    ops_put_conn,
    ops_disconnect,
    ops_global_lock,
    ops_global_unlock,
    ops_ssl_lock,
    ops_ssl_unlock,
    ops_conn_features,
    ops_object_locations,
    ops_redirect,
    ops_resolve_current_file,
    ops_ha_recovery,
    ops_recover,
    ops_conn_spec_features,
    ops_slot,
    ops_slot_state,
    ops_set_slot_state,
    ops_conn_count,
    ops_conn_limit,
    ops_init_conn_for_ksv,
    ops_set_version,
    ops_conn_version,
    ops_set_conn_cds,
    ops_ha_insert,
    ops_server_info,
    ops_set_apd,
    ops_system_name,
    ops_count_poll_err,
    ops_reconnect_if_needed,
    ops_reconnect_cancel,
    ops_get_params,
    ops_set_params,
    ops_fips_mode,
    ops_mkdir,
    ops_rmdir,
    ops_resolve_pathname,
    ops_log_qzr,
    ops_get_file,
    ops_put_file,
    ops_file_view,
    ops_sync_file,
    ops_resolve_flags,
    ops_resolve_follow,
    ops_cache_lock,
    ops_cache_unlock,
    ops_cache_flush_locked,
    ops_cache_remove,
    ops_referral_redirect,
    jobs_conn_of_file,
    jobs_end_dedup,
    jobs_cache_flush,
    jobs_cache_invalidate_dir,
    jobs_mark_files,
    jobs_referral_info,
    jobs_remfile_claim,
    jobs_remfile_finish,
    jobs_remfile_undo,
    qzcl_file_stats_ref,
};

} // namespace

void qzcl_remote_ops_core_register(void)
{
    // The registration call is a weak symbol, and its address is null when the remote layer is not
    // linked in; the core then simply runs without registering. The table has static storage, so
    // the pointer handed over stays valid.
    if (qzcl_remote_core_ops_register != nullptr)
        qzcl_remote_core_ops_register(&g_core_ops);
}

void qzcl_remote_ops_core_unregister(void)
{
    // A null table withdraws the one registered earlier.
    if (qzcl_remote_core_ops_register != nullptr)
        qzcl_remote_core_ops_register(nullptr);
}
