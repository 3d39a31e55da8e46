// The client core's side of the remote layer's operations table: slots,
// pins, the global and TLS-context mutexes, the feature word, locations,
// redirection, re-resolution of the current file and reconnect recovery.
// Members whose part of the core is not built stay empty (5045).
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
    nullptr, // ha_recovery: the HA failover recovery is not part of this core yet
    ops_recover,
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
