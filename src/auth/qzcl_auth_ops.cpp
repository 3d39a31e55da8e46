// The registered operations of the layers above the login and TLS code.
#include "auth/qzcl_auth_ops.h"

#include <atomic>

namespace {

// The acquire load pairs with the release store, so a thread that sees the pointer also sees the
// filled table. The calls below load it once into a local, so the entry tested and the entry
// called belong to the same table even if another is registered in between.
std::atomic<const qzcl_auth_ops_t *> g_ops{nullptr};

qz_err_t *unregistered(const char *what)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available (no connection layer registered)", what);
}

}  // namespace

void qzcl_auth_ops_register(const qzcl_auth_ops_t *ops)
{
    // A table with the wrong magic is stored as null, so it also withdraws the table registered
    // before it.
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
    // conn is null when a qzcl_auth_conn_pin ends its scope without having pinned anything, so
    // null is passed over here.
    if (ops && ops->put_conn && conn) ops->put_conn(conn);
}

qz_err_t *qzcl_auth_disconnect(int cd)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->disconnect) return unregistered("qzcl_disconnect");
    // The entry returns nothing, so the null result means just that the call was made.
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

// The table is kept in ops_ so that the destructor unlocks through the one that locked, even if
// another is registered meanwhile.
qzcl_ssl_ctx_guard::qzcl_ssl_ctx_guard() : ops_(qzcl_auth_ops()), err_(nullptr)
{
    if (!ops_ || !ops_->ssl_ctx_lock || !ops_->ssl_ctx_unlock) {
        // A null ops_ tells the destructor that no lock is held. A table with just one of the two
        // entries is treated as having neither.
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

qz_err_t *qzcl_auth_do_nfs_proc(qzcl_nfs_conn_t *conn, qzcl_auth_stub_t stub, void *args, void *res,
                                const char *log_name, int proc, enum clnt_stat *rpc_stat)
{
    enum clnt_stat unused;
    if (!rpc_stat) rpc_stat = &unused;
    *rpc_stat = RPC_FAILED;
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (ops && ops->do_nfs_proc_stat) return ops->do_nfs_proc_stat(conn, stub, args, res, log_name, proc, rpc_stat);
    if (!ops || !ops->do_nfs_proc) return unregistered("qzcl_do_nfs_proc");
    // This entry gives no status, so *rpc_stat stays RPC_FAILED even when the call succeeds; judge
    // the outcome by the returned error.
    return ops->do_nfs_proc(conn, stub, args, res, log_name, proc);
}

qz_err_t *qzcl_auth_set_credentials(qzcl_nfs_conn_t *conn, AUTH *user_auth, AUTH *root_auth)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->set_credentials) return unregistered("qzcl_nfs_set_credentials");
    return ops->set_credentials(conn, user_auth, root_auth);
}

qz_err_t *qzcl_auth_ksv2_log(qzcl_nfs_conn_t *conn, int level, const char *text)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    if (!ops || !ops->ksv2_log) return nullptr;
    return ops->ksv2_log(conn, level, text);
}
