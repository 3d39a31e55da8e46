/*
 * Registers a table of callbacks that act on one connection record kept in the double. get_conn
 * and disconnect receive only a descriptor, so they find the record through the static self_;
 * put_conn, conn_view and refresh_auth cast the handle from get_conn back to it. self_ and the
 * registration are shared, so only one double may exist at a time.
 */
#include "support/qzcl_auth_ops_fake.h"

#include <mutex>

namespace {
std::mutex g_ssl_ctx_mutex;
}

std::atomic<int> qzcl_auth_ops_fake::locks_{0};
qzcl_auth_ops_fake *qzcl_auth_ops_fake::self_ = nullptr;

qzcl_auth_ops_fake::qzcl_auth_ops_fake() : ops_{}
{
    ops_.magic = QZCL_AUTH_OPS_MAGIC;
    ops_.ssl_ctx_lock = lock;
    ops_.ssl_ctx_unlock = unlock;
    ops_.get_conn = get_conn;
    ops_.put_conn = put_conn;
    ops_.conn_view = conn_view;
    ops_.refresh_auth = refresh_auth;
    ops_.disconnect = disconnect;
    // Set before registering, because get_conn refuses every descriptor while self_ is null.
    self_ = this;
    qzcl_auth_ops_register(&ops_);
}

qzcl_auth_ops_fake::~qzcl_auth_ops_fake()
{
    qzcl_auth_ops_register(nullptr);
    qzcl_ksv_ssl_ctx_free_all(&conn_.ssl_ctx);
    qzcl_ksv_auth_free_saved_info(&conn_.saved_auth);
    self_ = nullptr;
}

void qzcl_auth_ops_fake::lock()
{
    g_ssl_ctx_mutex.lock();
    // Never reset, not even by a new double, so tests compare the count before and after.
    locks_++;
}

void qzcl_auth_ops_fake::unlock() { g_ssl_ctx_mutex.unlock(); }

qz_err_t *qzcl_auth_ops_fake::get_conn(int cd, qzcl_nfs_conn_t **out)
{
    if (cd != 0 || !self_) return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    self_->conn_.pins++;
    *out = self_->conn_ptr();
    return nullptr;
}

void qzcl_auth_ops_fake::put_conn(qzcl_nfs_conn_t *c)
{
    reinterpret_cast<connection *>(c)->pins--;
}

qz_err_t *qzcl_auth_ops_fake::conn_view(qzcl_nfs_conn_t *c, qzcl_ksv_conn_view_t *out)
{
    // The view points into the record, so values written through it show up in conn().
    auto *k = reinterpret_cast<connection *>(c);
    *out = {k->nfs_client,   &k->qzr_max_version, k->user_name,      k->host,
            &k->auth_ctx,    &k->ssl_ctx,         &k->saved_auth,    &k->auth_mode,
            &k->answer_word, &k->encr_strength,   &k->cert_verify_flag, &k->ssl_link,
            &k->ssl_connect_state, &k->conn_features, &k->anon_tls_cap};
    return nullptr;
}

qz_err_t *qzcl_auth_ops_fake::refresh_auth(qzcl_nfs_conn_t *c)
{
    auto *k = reinterpret_cast<connection *>(c);
    k->refreshes++;
    return k->refresh_error ? qz_err_fmt(k->refresh_error, "refresh failed (test)") : nullptr;
}

void qzcl_auth_ops_fake::disconnect(int cd)
{
    if (self_ && cd == 0) self_->conn_.disconnects++;
}
