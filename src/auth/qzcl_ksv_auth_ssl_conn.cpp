// Moving a connection's RPC client into TLS: a session of the mode's
// context, the pre-shared key of this handshake, the handshake by the RPC
// client, the server certificate's check, and the TLS state recorded.
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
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

namespace {

std::atomic<int> g_queries, g_query_call_failures, g_query_answers, g_query_refusals, g_restores;

int mode_rank(qz_uint32_t mode)
{
    static const int rank[] = {0, 3, 4, 1, 2};
    return mode <= 4 ? rank[mode] : -1;
}

// Pins a descriptor for a set-up and closes the connection when the
// set-up failed.
struct setup_pin {
    int *cd;
    const char *fail_line;
    qzcl_nfs_conn_t *conn = nullptr;
    qz_err_t *err = nullptr;
    setup_pin(int *d, const char *line) : cd(d), fail_line(line) { err = qzcl_auth_get_conn(*cd, &conn); }
    qz_err_t *finish(qz_err_t *e)
    {
        qzcl_auth_put_conn(conn);
        conn = nullptr;
        if (e) {
            qz_log(2, QZ_LOG_ERR, nullptr, "%s", fail_line);
            qzcl_auth_disconnect(*cd);
            *cd = -1;
        }
        return e;
    }
};

}  // namespace

qz_err_t *qzcl_nfs_ksv2_query_ssl(qzcl_nfs_conn_t *conn, const qzcl_ksv_ssl_params_t *request,
                                  qzcl_ksv_ssl_params_t *answer, int *skipped)
{
    if (!conn || !request || !answer || !skipped) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    *skipped = 0;
    qz_log(2, QZ_LOG_INFO, nullptr, "number of sslquery %d", ++g_queries);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    QZP_SSL_QUERY3args args;
    if (qz_err_t *e = qzcl_ksv_auth_set_ssl_query_args(&args, skipped, v.host, request)) return e;
    struct host_free {
        char **p;
        ~host_free() { qz_free(*p); }
    } free_host{&args.client_fqdn};
    if (*skipped) {
        std::memset(answer, 0, sizeof(*answer));
        return nullptr;
    }
    if (!v.nfs_client) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): connection without an RPC client", __func__);
    // Without fresh credentials no answer can be had: the query fails
    // instead of leaving a zero answer that reads as "no TLS".
    if (qz_err_t *e = qzcl_auth_refresh(conn)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Auth update failed(%s): procedure=%s retval=%d\n", __func__, "KSV_SSL_QUERY", 16);
        return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo KSV_SSL_QUERY failed %d (%s)", 16, qz_errstr(e));
    }
    QZP_SSL_QUERY3res res;
    enum clnt_stat st;
    for (int retries = 0;; retries++) {
        // A failure recorded on the client would fail every retry at once
        // without sending it.
        clnt_async_reset_error(v.nfs_client);
        std::memset(&res, 0, sizeof(res));
        st = nfsproc3_qzp_ssl_query_3(&args, &res, v.nfs_client);
        if (st == RPC_SUCCESS) break;
        int failures = ++g_query_call_failures;
        if (retries >= 8) {
            qz_log(2, QZ_LOG_ERR, nullptr, "RPC failed (%s): procedure=KSV_SSL_QUERY retval=%d\n", __func__, st);
            return qz_err_fmt(QZ_ERR_SYSTEM, "Stravo KSV_SSL_QUERY failed %d ", st);
        }
        qz_log(2, QZ_LOG_INFO, nullptr, "number of ssl_query_failed1 = %d local retries = %d", failures, retries + 1);
        qz_sleep(1);
    }
    if (res.status != 0)
        qz_log(2, QZ_LOG_ERR, nullptr, "number of ssl_query_failed2 = %d", ++g_query_refusals);
    else
        qz_log(2, QZ_LOG_INFO, nullptr, "number of ssl_query_success = %d", ++g_query_answers);
    qz_err_t *e = qzcl_ksv_auth_set_ssl_query_result(&res, request, answer);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_QZP_SSL_QUERY3res), reinterpret_cast<char *>(&res));
    return e;
}

qz_err_t *qzcl_ksv_set_ssl_anon(int *cd)
{
    if (!cd) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    setup_pin pin(cd, "qzcl_disconnect in qzcl_ksv_set_ssl_anon.");
    if (pin.err) return pin.finish(pin.err);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(pin.conn, &v)) return pin.finish(e);
    qz_uint32_t version = v.qzr_max_version ? *v.qzr_max_version : 0;
    if (version < 17) return pin.finish(nullptr);
    qzcl_ksv_ssl_params_t req{};
    if (version <= 20) {
        if (!v.anon_tls_cap || !*v.anon_tls_cap) return pin.finish(nullptr);
        qz_log(2, QZ_LOG_INFO, nullptr, "qzcl_ksv_set_ssl_anon cap is ON");
        req.auth_mode = QZCL_SSL_MODE_ANON;
    }
    qzcl_ksv_ssl_params_t ans{};
    int skipped = 0;
    qz_err_t *e = qzcl_nfs_ksv2_query_ssl(pin.conn, &req, &ans, &skipped);
    if (!e && !skipped && ans.auth_mode != QZCL_SSL_MODE_NONE) e = qzcl_ssl_client_enable(pin.conn, &ans);
    return pin.finish(e);
}

qz_err_t *qzcl_ksv_set_ssl_link(int *cd, const qzcl_ksv_ssl_info_t *info)
{
    if (!cd || !info) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    setup_pin pin(cd, "qzcl_disconnect in qzcl_ksv_set_ssl_link.");
    if (pin.err) return pin.finish(pin.err);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(pin.conn, &v)) return pin.finish(e);
    qz_uint32_t version = v.qzr_max_version ? *v.qzr_max_version : 0;
    if (version < 17) {
        qz_log(2, QZ_LOG_ERR, nullptr,
               "Stravo rejects ssl connection to incompatible QZOS Stravo RPC Version [%d]. Minimum version supported [%d]",
               static_cast<int>(version), 17);
        return pin.finish(qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible QZOS Stravo RPC Version"));
    }
    qz_log(2, QZ_LOG_INFO, nullptr, "qzcl_ksv_set_ssl_link with supported QZOS cert_verify_flag=%X",
           info->cert_verify_flag);
    if (qz_err_t *e = qzcl_ksv_load_ssl_ctx(v.ssl_ctx, info)) return pin.finish(e);
    qzcl_ksv_ssl_params_t req = {info->auth_mode, 0, info->encr_strength, 0, info->cert_verify_flag};
    qzcl_ksv_ssl_params_t ans{};
    int skipped = 0;
    qz_err_t *e = qzcl_nfs_ksv2_query_ssl(pin.conn, &req, &ans, &skipped);
    if (e) return pin.finish(e);
    // An answer weaker than the configuration is a downgrade; only the
    // namespace-redirection service may settle a one-way set-up on PSK.
    bool redirector = v.conn_features && (*v.conn_features & 1u);
    bool psk_for_redirector = redirector && info->auth_mode == QZCL_SSL_MODE_1WAY && ans.auth_mode == QZCL_SSL_MODE_PSK;
    if (!skipped && !psk_for_redirector && mode_rank(ans.auth_mode) < mode_rank(info->auth_mode))
        return pin.finish(qz_err_fmt(QZ_ERR_PRIVILEGE,
                                     "Stravo ssl query answered auth mode(%u), weaker than the configured auth mode(%u)",
                                     ans.auth_mode, info->auth_mode));
    return pin.finish(qzcl_ssl_client_enable(pin.conn, &ans));
}

qz_err_t *qzcl_ksv_set_ssl_psk(int *cd, const qzcl_ksv_ssl_params_t *request)
{
    if (!cd || !request) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    setup_pin pin(cd, "qzcl_disconnect in qzcl_ksv_set_ssl_psk.");
    if (pin.err) return pin.finish(pin.err);
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(pin.conn, &v)) return pin.finish(e);
    if (!v.qzr_max_version || *v.qzr_max_version < 17) return pin.finish(nullptr);
    qzcl_ksv_ssl_params_t ans{};
    int skipped = 0;
    qz_err_t *e = qzcl_nfs_ksv2_query_ssl(pin.conn, request, &ans, &skipped);
    if (!e && !skipped) {
        // The mode and strength asked for, not those answered.
        qzcl_ksv_ssl_params_t p = {request->auth_mode, ans.answer_word, request->encr_strength, 0,
                                   request->cert_verify_flag};
        e = qzcl_ssl_client_enable(pin.conn, &p);
    }
    return pin.finish(e);
}

qz_err_t *qzcl_reconnect_ssl_conn(qzcl_nfs_conn_t *conn, int attempt)
{
    qzcl_ksv_conn_view_t v{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, &v)) return e;
    qz_log(2, QZ_LOG_INFO, nullptr, "qzcl_reconnect_ssl_conn proc count: %d", ++g_restores);
    qz_uint32_t link = v.ssl_link ? *v.ssl_link : 0, state = v.ssl_connect_state ? *v.ssl_connect_state : 0;
    qz_log(2, QZ_LOG_INFO, nullptr, "qzcl_reconnect_ssl_conn ssl_link %d, ssl_connect_state %d", link, state);
    if (link != 1 || state == 1) return nullptr;
    qz_log(2, QZ_LOG_INFO, nullptr, "Stravo ssl try to reconnect secure link: %d", attempt);
    qzcl_ksv_ssl_params_t req = {*v.auth_mode, *v.answer_word, *v.encr_strength, 1, *v.cert_verify_flag};
    qzcl_ksv_ssl_params_t ans{};
    int skipped = 0;
    if (qz_err_t *e = qzcl_nfs_ksv2_query_ssl(conn, &req, &ans, &skipped)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl query for reconnect failed: %d", attempt);
        return e;
    }
    qz_log(2, QZ_LOG_INFO, nullptr, "Stravo ssl query for reconnect success: %d", attempt);
    // The recorded state, not the new answer.
    qz_err_t *e = qzcl_ssl_client_enable(conn, &req);
    if (e)
        qz_log(2, QZ_LOG_ERR, nullptr, "Stravo ssl enable for reconnect failed: %d", attempt);
    else
        qz_log(2, QZ_LOG_INFO, nullptr, "Stravo ssl enable for reconnect success: %d", attempt);
    return e;
}
