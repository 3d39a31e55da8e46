// The client core's operations as the remote operations call them, and the
// login layer's table that this layer fills from them and from its own.
#include "remote/qzcl_remote_ops.h"

#include <atomic>

#include "auth/qzcl_auth_ops.h"

namespace {

// Joins two layers through tables of function pointers. The client core registers its table, which
// g_core holds by pointer, and registration then offers the login layer g_auth_ops, whose
// functions convert between the login's qzcl_nfs_conn_t and the core's qzcl_conn and forward to
// the core or to this layer's RPC code. Calls that go to the core load g_core afresh and check the
// entry they need: those that return an error report it as not supported, the void ones do
// nothing. The guard and pin classes tie a lock, a slot or an open file to a scope.
std::atomic<const qzcl_remote_core_ops_t *> g_core{nullptr};

qz_err_t *absent(const char *what)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: not available (no client core registered)", what);
}

// ---- The login layer's table ----

qzcl_conn *slot_of(qzcl_nfs_conn_t *nc) { return reinterpret_cast<qzcl_conn *>(nc); }

qz_err_t *auth_get_conn(int cd, qzcl_nfs_conn_t **out)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->get_conn == nullptr)
        return absent("qzcl_get_conn");
    qzcl_conn *c = nullptr;
    qz_err_t *e = ops->get_conn(cd, &c);
    *out = e == nullptr ? qzcl_nfs_of(c) : nullptr;
    return e;
}

void auth_put_conn(qzcl_nfs_conn_t *nc)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops != nullptr && ops->put_conn != nullptr && nc != nullptr)
        ops->put_conn(slot_of(nc));
}

void auth_disconnect(int cd)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops != nullptr && ops->disconnect != nullptr)
        ops->disconnect(cd);
}

void auth_ssl_lock(void)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops != nullptr && ops->ssl_ctx_lock != nullptr)
        ops->ssl_ctx_lock();
}

// The table is looked up again rather than kept from auth_ssl_lock, so the same table has to stay
// registered between the two calls.
void auth_ssl_unlock(void)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops != nullptr && ops->ssl_ctx_unlock != nullptr)
        ops->ssl_ctx_unlock();
}

// The view holds pointers into the connection, not copies: writes through them change the
// connection, and the view must not outlive it.
qz_err_t *auth_conn_view(qzcl_nfs_conn_t *nc, qzcl_ksv_conn_view_t *out)
{
    if (nc == nullptr || out == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    qz_uint32_t *features = ops != nullptr && ops->conn_features != nullptr ? ops->conn_features(slot_of(nc)) : nullptr;
    if (features == nullptr)
        return absent("connection features");
    *out = qzcl_ksv_conn_view_t{nc->nfs_client,     &nc->qzr_max_version, nc->saved_auth.cred.user_name,
                                nc->host_name,      &nc->auth_ctx,        &nc->ssl_ctx,
                                &nc->saved_auth.cred, &nc->auth_mode,     &nc->answer_word,
                                &nc->encr_strength, &nc->cert_verify_flag, &nc->ssl_link,
                                &nc->ssl_connect_state, features,         &nc->anon_tls_cap};
    // The login layer gets root_fh->data itself, so its largest handle size has to match this
    // layer's.
    static_assert(QZCL_KSV_FH_MAX == QZCL_FH_MAX, "root file handle");
    if (nc->root_fh != nullptr) {
        out->root_fh_len = &nc->root_fh->len;
        out->root_fh_data = nc->root_fh->data;
    }
    out->mount_path = nc->mount_path;
    out->saved_mount_flags = &nc->saved_mount_flags;
    return nullptr;
}

qz_err_t *auth_do_nfs_proc_stat(qzcl_nfs_conn_t *nc, qzcl_auth_stub_t stub, void *args, void *res,
                                const char *log_name, int proc, enum clnt_stat *rpc_stat)
{
    // The call below takes the address of this local handle, so a change to it does not reach the
    // login layer, which keeps its nc.
    qzcl_conn *c = nc != nullptr ? slot_of(nc) : nullptr;
    enum clnt_stat st;
    qz_err_t *err = qzcl_do_nfs_proc(&c, stub, args, &st, res, 0, log_name, static_cast<qz_uint32_t>(proc));
    if (rpc_stat != nullptr)
        *rpc_stat = st;
    return err;
}

qz_err_t *auth_do_nfs_proc(qzcl_nfs_conn_t *nc, qzcl_auth_stub_t stub, void *args, void *res, const char *log_name,
                           int proc)
{
    return auth_do_nfs_proc_stat(nc, stub, args, res, log_name, proc, nullptr);
}

qz_err_t *auth_ksv2_log(qzcl_nfs_conn_t *nc, int level, const char *text)
{
    return qzcl_nfs_ksv2_log(nc != nullptr ? slot_of(nc) : nullptr, 2, level, text);
}

qz_err_t *auth_refresh_creds(qzcl_nfs_conn_t *nc)
{
    if (nc == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    if (qzcl_nfs_auth_refresh(nc) != 0)
        return qz_err_fmt(QZ_ERR_SYSTEM, "qzcl_nfs_auth_refresh: no RPC credential could be made");
    return nullptr;
}

// The login's new credentials become the connection's; its requests are
// the vendor procedures from now on, with the ids the mount granted.
qz_err_t *auth_set_credentials(qzcl_nfs_conn_t *nc, AUTH *user_auth, AUTH *root_auth)
{
    if (nc == nullptr || user_auth == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // The client is switched first, so it no longer points to the old credentials when they are
    // destroyed.
    if (nc->nfs_client != nullptr)
        nc->nfs_client->cl_auth = user_auth;
    // An old handle survives if it comes back in either role. With old user A and root B, and new
    // user B and root A, neither is destroyed.
    if (nc->user_auth != nullptr && nc->user_auth != user_auth && nc->user_auth != root_auth)
        auth_destroy(nc->user_auth);
    if (nc->root_auth != nullptr && nc->root_auth != root_auth && nc->root_auth != user_auth)
        auth_destroy(nc->root_auth);
    nc->user_auth = user_auth;
    nc->root_auth = root_auth;
    nc->nfs_protocol = 1;
    qzcl_nfs_set_credentials(nc);
    return nullptr;
}

// Filled by position: a new entry has to stand where qzcl_auth_ops_t declares it.
const qzcl_auth_ops_t g_auth_ops = {
    QZCL_AUTH_OPS_MAGIC, auth_get_conn,      auth_put_conn, auth_disconnect,     auth_ssl_lock,
    auth_ssl_unlock,     auth_conn_view,     auth_do_nfs_proc, qzcl_nfs_err_fmt, auth_refresh_creds,
    auth_set_credentials, auth_ksv2_log, auth_do_nfs_proc_stat,
};

}  // namespace

void qzcl_remote_core_ops_register(const qzcl_remote_core_ops_t *ops)
{
    // A table with the wrong magic is treated like null and withdraws both tables.
    bool ok = ops != nullptr && ops->magic == QZCL_REMOTE_CORE_OPS_MAGIC;
    // The core table is stored before the login layer's, so a callback reached through g_auth_ops
    // finds it. The release order pairs with the acquire load in qzcl_remote_core_ops: a reader
    // that sees the pointer also sees the contents written to the table before it was registered.
    g_core.store(ok ? ops : nullptr, std::memory_order_release);
    qzcl_auth_ops_register(ok ? &g_auth_ops : nullptr);
}

const qzcl_remote_core_ops_t *qzcl_remote_core_ops(void) { return g_core.load(std::memory_order_acquire); }

qz_err_t *qzcl_remote_redirect_connection(qzcl_conn **conn, const char *host, const char *ip)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->redirect_connection == nullptr)
        return absent("qzcl_redirect_connection");
    return ops->redirect_connection(conn, host, ip);
}

qz_err_t *qzcl_remote_resolve_current_file(qzcl_conn *conn)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->resolve_current_file == nullptr)
        return absent("qzcl_resolve_pathname");
    return ops->resolve_current_file(conn);
}

qz_err_t *qzcl_remote_object_locations(qzcl_conn *conn, qzcl_location_t *first, qzcl_location_t *second)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->object_locations == nullptr)
        return absent("object locations");
    ops->object_locations(conn, first, second);
    return nullptr;
}

void qzcl_remote_ha_recovery(const char *host_name)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops != nullptr && ops->ha_recovery != nullptr)
        ops->ha_recovery(host_name);
}

qz_err_t *qzcl_remote_recover_stravo(qzcl_conn *conn)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->recover_stravo == nullptr)
        return absent("qzcl_recover_stravo");
    return ops->recover_stravo(conn);
}

// Both entries are required, so the lock is not taken without a way to release it. The pointer is
// kept for the destructor, which unlocks through the same table even if the registration changes
// meanwhile.
qzcl_remote_global_guard::qzcl_remote_global_guard() : ops_(qzcl_remote_core_ops())
{
    if (ops_ == nullptr || ops_->global_lock == nullptr || ops_->global_unlock == nullptr) {
        ops_ = nullptr;
        return;
    }
    ops_->global_lock();
}

qzcl_remote_global_guard::~qzcl_remote_global_guard()
{
    if (ops_ != nullptr)
        ops_->global_unlock();
}

qzcl_remote_pin::qzcl_remote_pin(int cd)
{
    auto get = qzcl_remote_op(&qzcl_remote_core_ops_t::get_conn);
    // A get_conn that reports no error but gives no slot is turned into an error too, so a null c
    // comes with an err.
    if (get == nullptr)
        err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "qzcl_get_conn: not available (no client core registered)");
    else if ((err = get(cd, &c)) != nullptr)
        c = nullptr;
    else if (c == nullptr)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl_get_conn: no connection %d", cd);
}

qzcl_remote_pin::~qzcl_remote_pin()
{
    if (auto put = qzcl_remote_op(&qzcl_remote_core_ops_t::put_conn); c != nullptr && put != nullptr)
        put(c);
}

qz_err_t *qzcl_remote_file_pin::pin(int fd, use how)
{
    // Done before anything can fail, so after a failed pin the object does not still hold the
    // earlier file.
    release();
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->get_file == nullptr || ops->put_file == nullptr || ops->file_view == nullptr)
        return err = qz_err_absent("qzcl_get_file");
    qzcl_file *file = nullptr;
    if ((err = ops->get_file(fd, &file)) != nullptr)
        return err;
    qzcl_file_view_t view{};
    ops->file_view(file, &view);
    // The directory test comes first: flags 0x9 with SOURCE give the directory error although the
    // read bit is set. Flags 0x2 with SOURCE give the not-opened-for-reading error, and 0x3 passes
    // for either use.
    if (how != ANY && (view.open_flags & 0x8u))
        err = qz_err_fmt(QZ_ERR_FILE_IS_DIR, "%s is a directory", how == SOURCE ? "source" : "destination");
    else if (how == SOURCE && !(view.open_flags & 0x1u))
        err = qz_err_fmt(QZ_ERR_PRIVILEGE, "source file not opened for reading");
    else if (how == DESTINATION && !(view.open_flags & 0x2u))
        err = qz_err_fmt(QZ_ERR_PRIVILEGE, "destination file not opened for writing");
    if (err != nullptr) {
        // f is not set yet, so release() would not put this file back; it has to happen here.
        ops->put_file(file);
        return err;
    }
    f = file;
    v = view;
    ops_ = ops;
    return nullptr;
}

void qzcl_remote_file_pin::release()
{
    if (f != nullptr)
        ops_->put_file(f);
    // Cleared so that a later release or the destructor does not put the file a second time. v and
    // err keep their last values, so is_dir() still answers from the old view.
    f = nullptr;
    ops_ = nullptr;
}

void qzcl_remote_file_pin::refresh()
{
    if (f != nullptr)
        ops_->file_view(f, &v);
}

qzcl_file *qzcl_remote_file_pin::detach()
{
    qzcl_file *file = f;
    // With f null the destructor skips put_file, which the caller now owes for the returned file.
    f = nullptr;
    ops_ = nullptr;
    return file;
}
