// The client core's side of the remote layer's operations table: slots,
// pins, the global and TLS-context mutexes, the feature word, locations,
// redirection, re-resolution of the current file, reconnect recovery, and
// the HA failover recovery with its appliance list.
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"

namespace {
qz_err_t *ops_get_conn(int cd, struct qzcl_conn **conn) { return qzcl_get_conn(cd, conn); }
void ops_put_conn(struct qzcl_conn *conn) { qzcl_put_conn(conn); }
void ops_disconnect(int cd) { (void)qzcl_disconnect(cd); }
void ops_global_lock(void) { qz_mutex_lock(&qzcl->mutex); }
void ops_global_unlock(void) { qz_mutex_unlock(&qzcl->mutex); }
void ops_ssl_lock(void) { qz_mutex_lock(&qzcl->ssl_ctx_mutex); }
void ops_ssl_unlock(void) { qz_mutex_unlock(&qzcl->ssl_ctx_mutex); }
qz_uint32_t *ops_conn_features(struct qzcl_conn *conn) { return qzcl_conn_features_word(conn); }

// The current file's pair (metadata node, data node), else the connection's.
void ops_object_locations(struct qzcl_conn *conn, qzcl_location_t *md, qzcl_location_t *data)
{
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
    if (f == nullptr || f->nv->path[0] == '\0')
        return nullptr;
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
    return cd >= 0 && cd < QZCL_MAX_CONNS && qzcl->conn[cd].nv != nullptr ? &qzcl->conn[cd] : nullptr;
}

// The remote layer's slot states are the replay record's: claimed while it
// connects, open once connected; a closing slot is neither free nor usable.
qz_uint32_t ops_slot_state(int cd)
{
    struct qzcl_conn *c = ops_slot(cd);
    if (c == nullptr)
        return QZCL_SLOT_FREE;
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
    qz_uint32_t nv = state == QZCL_SLOT_CONNECTED    ? QZCL_NV_CONN_OPEN
                     : state == QZCL_SLOT_CONNECTING ? QZCL_NV_CONN_CLAIMED
                                                     : QZCL_NV_CONN_FREE;
    if (nv == QZCL_NV_CONN_OPEN)
        c->cd = cd;
    __atomic_store_n(&c->nv->state, nv, __ATOMIC_RELEASE);
}

qz_int32_t *ops_conn_count(void) { return &qzcl->conn_count; }
qz_uint32_t ops_conn_limit(void) { return qzcl_max_conn_allowed; }
void ops_init_conn_for_ksv(struct qzcl_conn *conn, qz_uint32_t param) { qzcl_init_conn_for_ksv(conn, param); }
qz_err_t *ops_set_version(int cd, const qzcl_client_version_t *v) { return qzcl_set_version(cd, v); }
const qzcl_client_version_t *ops_conn_version(struct qzcl_conn *conn) { return &conn->version; }
void ops_set_conn_cds(struct qzcl_conn *conn, qz_int32_t *cds) { conn->cds = cds; }
qzcl_server_info_t **ops_server_info(struct qzcl_conn *conn) { return &conn->server_info; }

// The detector's connection defaults follow the appliance's figures.
void ops_set_apd(struct qzcl_conn *conn, const qzcl_apd_config_t *apd)
{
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
    const qzcl_params_t &p = qzcl->params;
    w[QZCL_PARAM_FLAGS] = p.flags;
    w[QZCL_PARAM_SYNC_SIZE] = p.sync_size;
    w[QZCL_PARAM_HA_BUFFER_SIZE] = p.ha_buffer_size;
    w[QZCL_PARAM_BUFFER_MIB] = p.buffer_size;
    w[QZCL_PARAM_API_TIMEOUT] = p.api_timeout;
    w[QZCL_PARAM_BYPASS_CACHE_LOCK] = p.bypass_cache_lock;
    w[QZCL_PARAM_TRACE_RING] = p.no_flag_0x20;
    w[QZCL_PARAM_TRACE_RING_MIB] = p.trace_ring_mib;
}

void ops_set_params(const qz_uint32_t w[8])
{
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
};
} // namespace

void qzcl_remote_ops_core_register(void)
{
    if (qzcl_remote_core_ops_register != nullptr)
        qzcl_remote_core_ops_register(&g_core_ops);
}

void qzcl_remote_ops_core_unregister(void)
{
    if (qzcl_remote_core_ops_register != nullptr)
        qzcl_remote_core_ops_register(nullptr);
}
