// The registered operations of the layers above the login and TLS code.
#include "auth/qzcl_auth_ops.h"

#include <atomic>

namespace {

std::atomic<const qzcl_auth_ops_t *> g_ops{nullptr};

qz_err_t *unregistered(const char *what)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available (no connection layer registered)", what);
}

}  // namespace

void qzcl_auth_ops_register(const qzcl_auth_ops_t *ops)
{
    g_ops.store(ops && ops->magic == QZCL_AUTH_OPS_MAGIC ? ops : nullptr, std::memory_order_release);
}

const qzcl_auth_ops_t *qzcl_auth_ops(void) { return g_ops.load(std::memory_order_acquire); }

qz_err_t *qzcl_auth_get_conn(int cd, qzcl_nfs_conn_t **conn)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->get_conn) return unregistered("qzcl_get_conn");
    return ops->get_conn(cd, conn);
}

void qzcl_auth_put_conn(qzcl_nfs_conn_t *conn)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (ops && ops->put_conn && conn) ops->put_conn(conn);
}

qz_err_t *qzcl_auth_disconnect(int cd)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->disconnect) return unregistered("qzcl_disconnect");
    ops->disconnect(cd);
    return nullptr;
}

qz_err_t *qzcl_auth_conn_view(qzcl_nfs_conn_t *conn, qzcl_ksv_conn_view_t *out)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->conn_view) return unregistered("connection record");
    return ops->conn_view(conn, out);
}

qz_err_t *qzcl_auth_refresh(qzcl_nfs_conn_t *conn)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->refresh_auth) return unregistered("qzcl_nfs_auth_refresh");
    return ops->refresh_auth(conn);
}

qzcl_ssl_ctx_guard::qzcl_ssl_ctx_guard() : ops_(qzcl_auth_ops()), err_(nullptr)
{
    if (!ops_ || !ops_->ssl_ctx_lock || !ops_->ssl_ctx_unlock) {
        ops_ = nullptr;
        err_ = unregistered("qzcl ssl ctx mutex");
        return;
    }
    ops_->ssl_ctx_lock();
}

qzcl_ssl_ctx_guard::~qzcl_ssl_ctx_guard()
{
    if (ops_) ops_->ssl_ctx_unlock();
}
