// Moving a connection's RPC client into TLS: a session of the mode's
// context, the pre-shared key of this handshake, the handshake by the RPC
// client, the server certificate's check, and the TLS state recorded.
#include <openssl/ssl.h>

#include <atomic>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_log.h"

namespace {
std::atomic<int> g_enable_tries, g_enable_ok, g_enable_failed;
}

qz_err_t *qzcl_ssl_client_enable(qzcl_nfs_conn_t *conn, const qzcl_ksv_ssl_params_t *params)
{
    if (!conn || !params) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    int n = ++g_enable_tries;
    qz_log(2, QZ_LOG_INFO, nullptr, "ssl_enable_proc_count=%d, cert_verify_flag=%X", n, params->cert_verify_flag);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    if (!v.nfs_client || !v.ssl_ctx || !v.auth_ctx || !v.qzr_max_version || !v.ssl_connect_state || !v.ssl_link)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): connection without an RPC client", __func__);

    SSL *ssl = qzcl_ksv_ssl_session_create(v.ssl_ctx, params->auth_mode);
    if (!ssl) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_SSL, "Stravo ssl failed to create ssl session");
        qz_log(2, QZ_LOG_ERR, nullptr, "%s", qz_errstr(e));
        return e;
    }
    SSL_set_connect_state(ssl);
    // The key goes with this session alone: PSK handshakes of other
    // connections need not wait for this one.
    if (params->auth_mode == QZCL_SSL_MODE_PSK) {
        if (qz_err_t *e = qzcl_ksv_auth_set_psk_credentials(ssl, v.auth_ctx, *v.qzr_max_version)) {
            SSL_free(ssl);
            g_enable_failed++;
            *v.ssl_connect_state = 2;
            qz_log(2, QZ_LOG_ERR, nullptr, "ssl_enable_fail %d, error:%s", n, qz_errstr(e));
            return e;
        }
    }
    // From here the RPC client owns the session.
    if (qz_err_t *e = qz_async_clnttcp_enable_ssl(v.nfs_client, ssl)) {
        g_enable_failed++;
        *v.ssl_connect_state = 2;
        qz_log(2, QZ_LOG_ERR, nullptr, "ssl_enable_fail %d, error:%s", n, qz_errstr(e));
        return e;
    }
    g_enable_ok++;
    qz_log(2, QZ_LOG_INFO, nullptr, "ssl_enable_success %d", n);
    qz_log(2, QZ_LOG_INFO, nullptr, "selected cipher for session is: %s", SSL_get_cipher_name(ssl));
    if (params->auth_mode != QZCL_SSL_MODE_PSK) {
        if (qz_err_t *e = qzcl_ksv_verify_server_cert(ssl, v.host, params->cert_verify_flag, params->auth_mode)) {
            qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl server cert verification failed, err_no=%d, errstr=%s",
                   qz_errno(e), qz_errstr(e));
            return e;
        }
    }
    if (v.auth_mode) *v.auth_mode = params->auth_mode;
    if (v.answer_word) *v.answer_word = params->answer_word;
    if (v.encr_strength) *v.encr_strength = params->encr_strength;
    if (v.cert_verify_flag) *v.cert_verify_flag = params->cert_verify_flag;
    *v.ssl_link = 1;
    *v.ssl_connect_state = 1;
    return nullptr;
}
