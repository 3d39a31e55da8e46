// The login's queries and mount-and-auth-secure: the secure query with its
// fall-back to the legacy query, the legacy query, and the request that
// proves the password with the opening of the appliance's answer.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_call.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

// The texts of one call for the retry loop below, in this order: an attempt starts, an attempt
// failed, the error returned at the end, the log line for it, and the timeout. The conversions in
// each text must match the arguments the loop passes, because the compiler's check is switched off
// for them.
const qzcl_ksv_retry_texts qzcl_ksv_retry_querysec = {
    "%s: Send ksv_query_secure attempts %u", "%s: number of failed ksv_query_secure attempts = %u, retval = %d",
    "Stravo KSV_QUERY_SECURE RPC failure %d ", "%s: RPC failed, procedure=KSV_QUERY_SECURE retval=%d\n",
    "QZP API timed out before calling KSV_QUERY_SECURE RPC"};
const qzcl_ksv_retry_texts qzcl_ksv_retry_mntsec = {
    "%s: Send mount_and_auth_secure attempts %u",
    "%s: number of failed mount_and_auth_secure attempts = %u, retval = %d",
    "Stravo MOUNT_AND_AUTH_SECURE RPC failure %d ", "%s: RPC failed, procedure=MOUNT_AND_AUTH_SECURE retval=%d\n",
    "QZP API timed out before calling MOUNT_AND_AUTH_SECURE RPC"};
// Used by the re-authentication in the mount code, which goes through the same loop.
const qzcl_ksv_retry_texts qzcl_ksv_retry_reauth = {
    "%s: reauthentication attempts %u", "%s: number of failed reauthentication attempts = %u, retval = %d",
    "Stravo KSV_MOUNT RPC failure %d ", "%s: RPC failed, procedure=KSV_MOUNT retval=%d\n",
    "QZP API timed out before calling KSV_MOUNT RPC"};

// The texts come from the tables above.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

qz_err_t *qzcl_ksv_direct_call(CLIENT *cl, const char *func, const qzcl_ksv_retry_texts &t, bool unavail_final,
                               const std::function<enum clnt_stat()> &call, enum clnt_stat *st)
{
    // The status starts as a failure, so a return before the first call does not leave *st unset.
    enum clnt_stat last = RPC_FAILED;
    if (st) *st = last;
    if (!cl) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): connection without an RPC client", func);
    // Up to nine calls: attempt runs from 0 to 8, with a second's sleep after each failure but the
    // last. Success is about the RPC alone; the caller still has to look at the status inside the
    // result.
    for (unsigned attempt = 0;;) {
        qz_log(2, QZ_LOG_INFO, nullptr, t.attempt, func, attempt);
        qz_uint32_t limit = qz_api_timeout_secs();
        qz_int64_t start = _qzp_api_get_time();
        // A limit or start time of zero means no deadline, and the client keeps the timeout it
        // has. With a limit of 60 and 45 seconds used, this attempt gets 15; at 60 used the loop
        // gives up. The time is worked out anew for each attempt, so retries share one budget.
        if (limit != 0 && start != 0) {
            qz_int64_t used = _qzp_api_elapsed_time(start);
            if (_qzp_api_timed_out() || used >= static_cast<qz_int64_t>(limit)) {
                qz_log(2, QZ_LOG_ERR, nullptr, "%s: %s", func, t.timeout);
                return qz_err_fmt(5203, "%s", t.timeout);
            }
            // used is below limit here, so the timeout is at least one second.
            struct timeval tv = {static_cast<time_t>(static_cast<qz_int64_t>(limit) - used), 0};
            if (!clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv)))
                return qz_err_fmt(QZ_ERR_SYSTEM, "cannot set timeout for nfs_client");
        }
        // Clears the error of the attempt before, so that the status belongs to the coming call.
        clnt_async_reset_error(cl);
        last = call();
        if (st) *st = last;
        if (last == RPC_SUCCESS) return nullptr;
        // An appliance that lacks the procedure will not gain it by retrying. The separate error
        // code, together with *st, is what the query's fall-back looks for.
        if (unavail_final && last == RPC_PROCUNAVAIL)
            return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "Stravo KSV_QUERY_SECURE RPC not available %d ",
                              static_cast<int>(last));
        if (attempt >= 8) {
            qz_log(2, QZ_LOG_ERR, nullptr, t.failure_line, func, static_cast<int>(last));
            return qz_err_fmt(QZ_ERR_SYSTEM, t.failure, static_cast<int>(last));
        }
        attempt++;
        qz_log(2, QZ_LOG_INFO, nullptr, t.failed, func, attempt, static_cast<int>(last));
        qz_sleep(1);
    }
}

// Turns an NFS status into an error through the installed hook, or into a plain system error with
// the status appended when there is none. The text is cut at 255 characters.
qz_err_t *qzcl_ksv_status_err(qz_uint32_t status, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    // Passed as an argument to "%s", since a percent sign in the finished text would otherwise be
    // read as a conversion.
    if (ops && ops->nfs_err_fmt) return ops->nfs_err_fmt(status, "%s", text);
    return qz_err_fmt(QZ_ERR_SYSTEM, "%s (nfs: %u)", text, status);
}

namespace {

// Zeroing after the free makes a second call on the same result harmless. The direct calls rely on
// that: they free before each attempt and the guard frees once more at the end.
template <typename R> void free_res(xdrproc_t x, R *res)
{
    xdr_free(x, reinterpret_cast<char *>(res));
    std::memset(res, 0, sizeof(*res));
}

// Accepts procedures of the generated stub's shape alone, then drops the types. From there on
// nothing checks that the argument and result passed along fit the procedure.
template <typename A, typename R> qzcl_auth_stub_t stub_of(enum clnt_stat (*fn)(A *, R *, CLIENT *))
{
    return reinterpret_cast<qzcl_auth_stub_t>(fn);
}

// Beyond fetching the view it makes sure the version pointer is set, so callers can store the
// appliance's version without another test.
qz_err_t *view_of(qzcl_nfs_conn_t *conn, qzcl_ksv_conn_view_t *v, const char *func)
{
    if (!conn) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", func);
    *v = qzcl_ksv_conn_view_t{};
    if (qz_err_t *e = qzcl_auth_conn_view(conn, v)) return e;
    if (!v->qzr_max_version) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): connection without a version", func);
    return nullptr;
}

// The secure query; *st the RPC status of its last call.
qz_err_t *query_secure(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version, const char *user,
                       qzcl_ksv_querysec_data_t *qs, int with_key, int direct, enum clnt_stat *st)
{
    *st = RPC_FAILED;
    // *st is set before this check, so it can be read even after an early error.
    if (!version || !user || !qs) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    if (qz_err_t *e = qzcl_ksv_auth_check_credentials(user, nullptr)) return e;
    qzcl_ksv_conn_view_t v;
    if (qz_err_t *e = view_of(conn, &v, __func__)) return e;
    KSVQUERYSEC3args args{};
    args.request_version = 1;
    // The arguments start zeroed, so a name shorter than the field is padded with zeros.
    std::memcpy(args.user_name, user, strnlen(user, sizeof(args.user_name)));
    args.client_major = version->major;
    args.client_minor = version->minor;
    KSVQUERYSEC3res res{};
    const xdrproc_t xres = reinterpret_cast<xdrproc_t>(xdr_KSVQUERYSEC3res);
    // Frees the decoded answer on every return below; what the caller needs has to be copied out
    // before that.
    struct release {
        xdrproc_t x;
        KSVQUERYSEC3res *r;
        ~release() { free_res(x, r); }
    } rel{xres, &res};
    // The normal way goes through the connection's engine. The direct way calls the stub on the
    // RPC client, as a reconnect needs, and retries by itself.
    if (!direct) {
        if (qz_err_t *e = qzcl_auth_do_nfs_proc(conn, stub_of(nfsproc3_ksvquerysec_3), &args, &res,
                                                "KSV_QUERY_SECURE", 146, st)) {
            // The engine may not tell the status: the client still does.
            if (*st == RPC_FAILED && v.nfs_client) {
                struct rpc_err re{};
                clnt_async_geterr(v.nfs_client, &re);
                *st = re.re_status;
            }
            return e;
        }
        if (res.query.status != 0)
            return qzcl_ksv_status_err(res.query.status, "Stravo KSV_QUERY_SECURE failed %d",
                                       static_cast<int>(res.query.status));
    } else {
        // The decoder fills buffers whose pointers are already set, so an answer left from a
        // failed attempt has to be freed and zeroed first.
        auto call = [&] {
            free_res(xres, &res);
            return nfsproc3_ksvquerysec_3(&args, &res, v.nfs_client);
        };
        // Here a missing procedure is final, unlike in the mount calls, so that the caller can
        // turn to the legacy query without waiting through the retries.
        if (qz_err_t *e = qzcl_ksv_direct_call(v.nfs_client, __func__, qzcl_ksv_retry_querysec, true, call, st))
            return e;
        if (res.query.status != 0) {
            qz_err_t *e = qzcl_ksv_status_err(res.query.status, "Stravo KSV_QUERY_SECURE failed");
            qz_log(2, QZ_LOG_INFO, nullptr, "%s(): KSV_QUERY_SECURE Error: %d (%s)", __func__, qz_errno(e),
                   qz_errstr(e));
            return e;
        }
    }
    *v.qzr_max_version = res.query.protocol_version;
    // The connection has its new version by now, and keeps it even if this copy fails.
    if (qz_err_t *e = qzcl_ksv_auth_copy_querysec_response(&res, with_key, qs)) {
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): KSV_QUERY_SECURE Error: %d (%s)", __func__, qz_errno(e), qz_errstr(e));
        return e;
    }
    return nullptr;
}

}  // namespace

// For callers that have no use for the RPC status, which is dropped.
qz_err_t *qzcl_nfs_ksv_query_secure_internal(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                             const char *user, qzcl_ksv_querysec_data_t *querysec, int with_key,
                                             int direct)
{
    enum clnt_stat st;
    return query_secure(conn, version, user, querysec, with_key, direct, &st);
}

// Asks for the version and, if wanted, the RSA key, without a user name. It runs through the
// engine; the reconnect paths return before they would come here.
qz_err_t *qzcl_nfs_ksv_query_internal(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                      qzcl_ksv_querysec_data_t *qs, int with_key)
{
    if (!version || !qs) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_conn_view_t v;
    if (qz_err_t *e = view_of(conn, &v, __func__)) return e;
    // The two words of this time structure carry the client's major and minor version.
    nfstime3 args = {version->major, version->minor};
    QZP_QUERY3res res{};
    const xdrproc_t xres = reinterpret_cast<xdrproc_t>(xdr_QZP_QUERY3res);
    struct release {
        xdrproc_t x;
        QZP_QUERY3res *r;
        ~release() { free_res(x, r); }
    } rel{xres, &res};
    if (qz_err_t *e = qzcl_auth_do_nfs_proc(conn, stub_of(nfsproc3_qzp_query_3), &args, &res, "KSV_QUERY", 38,
                                            nullptr))
        return e;
    // A refusing appliance sent no version and no key.
    if (res.status != 0)
        return qzcl_ksv_status_err(res.status, "Stravo KSV_QUERY failed %d", static_cast<int>(res.status));
    *v.qzr_max_version = res.protocol_version;
    qs->protocol_version = res.protocol_version;
    qs->first_version = res.first_version;
    // Without the key wanted, one left in qs from an earlier query is released, so that it cannot
    // be taken for this appliance's.
    if (with_key) return qzcl_ksv_auth_copy_rsa_key(&res.rsa_key, qs);
    qzcl_free_rsa_public_key(qs);
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_query(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                             qzcl_ksv_querysec_data_t *querysec)
{
    return qzcl_nfs_ksv_query_internal(conn, version, querysec, 0);
}

qz_err_t *qzcl_ksv_query(int cd, const qzcl_ksv_client_version_t *version, qzcl_ksv_querysec_data_t *querysec)
{
    qzcl_auth_conn_pin pin;
    if (qz_err_t *e = pin.pin(cd)) return e;
    return qzcl_nfs_ksv_query(pin.conn, version, querysec);
}

// Tries the secure query and falls back to the legacy one when the appliance lacks the procedure,
// which it reports by setting QZCL_KSV_LOGIN_LEGACY in *flags. On a reconnect no legacy query is
// sent, so a null return can leave qs unfilled.
qz_err_t *qzcl_nfs_ksv_query_with_key(qzcl_nfs_conn_t *conn, const qzcl_ksv_client_version_t *version,
                                      const char *user, qzcl_ksv_querysec_data_t *qs, int skip_secure,
                                      qz_uint32_t *flags)
{
    if (!flags) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    bool reconnect = (*flags & QZCL_KSV_LOGIN_RECONNECT) != 0;
    // A reconnect that skips the secure query asks nothing at all and leaves the flags alone; a
    // first login still needs the version and the key.
    if (skip_secure || (*flags & QZCL_KSV_LOGIN_LEGACY_ONLY)) {
        if (reconnect) return nullptr;
        return qzcl_nfs_ksv_query_internal(conn, version, qs, 1);
    }
    enum clnt_stat st;
    qz_err_t *e = query_secure(conn, version, user, qs, 1, reconnect ? 1 : 0, &st);
    // Both the error code and the RPC status must say that the procedure is missing. A timeout, a
    // refusal or an answer that could not be copied is returned as it is and does not lead to the
    // weaker login.
    if (!e || qz_errno(e) != QZ_ERR_RPC_CONN_FAIL || st != RPC_PROCUNAVAIL) return e;
    qzcl_ksv_conn_view_t v;
    if (qz_err_t *ve = view_of(conn, &v, __func__)) return ve;
    qz_log(2, QZ_LOG_ERR, nullptr,
           "%s(): KSV secure query RPC failed with %d (%s) -- RPC error %d; falling back to legacy RPC", __func__,
           qz_errno(e), qz_errstr(e), static_cast<int>(st));
    // The legacy query uses the same client and should not start with the status of the failed
    // call.
    if (v.nfs_client) clnt_async_reset_error(v.nfs_client);
    // Credentials saved from a secure login go only to an appliance that
    // proves it knows the password: one without the secure query cannot.
    if (reconnect && v.saved_auth && v.saved_auth->secure_login)
        return qz_err_fmt(QZ_ERR_PERM, "Failed to authenticate the QZR (no secure query for saved secure credentials)");
    *flags |= QZCL_KSV_LOGIN_LEGACY;
    // The flag alone tells the caller to go on without the secure part.
    if (reconnect) return nullptr;
    return qzcl_nfs_ksv_query_internal(conn, version, qs, 1);
}

// The entry for a connection descriptor. A null user skips the name check here; the secure query
// would refuse it later.
qz_err_t *qzcl_ksv_query_with_key(int cd, const qzcl_ksv_client_version_t *version, const char *user,
                                  qzcl_ksv_querysec_data_t *querysec, int skip_secure, int reconnect,
                                  qz_uint32_t *flags)
{
    if (user)
        if (qz_err_t *e = qzcl_ksv_auth_check_credentials(user, nullptr)) return e;
    qzcl_auth_conn_pin pin;
    if (qz_err_t *e = pin.pin(cd)) return e;
    // A reconnect does not touch the name kept in the connection. At a first login it is stored
    // before the query, so it stays there even if the query fails.
    if (!reconnect && user && user[0]) {
        qzcl_ksv_conn_view_t v;
        if (qz_err_t *e = view_of(pin.conn, &v, __func__)) return e;
        if (v.user_name) {
            // One byte less than the field is copied after clearing it, which keeps the stored
            // name terminated.
            std::memset(v.user_name, 0, QZCL_KSV_USER_LEN);
            std::memcpy(v.user_name, user, strnlen(user, QZCL_KSV_USER_LEN - 1));
        }
    }
    return qzcl_nfs_ksv_query_with_key(pin.conn, version, user, querysec, skip_secure, flags);
}

// Sends the request and decrypts the answer into **reply, which the caller must have allocated.
// The answer counts as proof once the caller has verified its contents; this function checks the
// status and the version and opens it.
qz_err_t *qzcl_nfs_ksv_mount_and_auth_secure(qzcl_nfs_conn_t *conn, qzp_mntsec_request *request,
                                             qzcl_ksv_mntsec_plain_t **reply, qzcl_ksv_querysec_data_t *qs,
                                             int direct)
{
    if (!request || !reply || !*reply || !qs) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    qzcl_ksv_conn_view_t v;
    if (qz_err_t *e = view_of(conn, &v, __func__)) return e;
    if (!v.auth_ctx) return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // From QZCL_KSV_VERS_DH on the second form of the request is used, which goes with the key
    // exchange. The appliance has to answer in the same form.
    qz_uint32_t version = qs->protocol_version >= QZCL_KSV_VERS_DH ? 2 : 1;
    KSVMNTSEC3args args{};
    args.request_version = version;
    args.request = *request;  // borrows the request's ciphertext
    KSVMNTSEC3res res{};
    const xdrproc_t xres = reinterpret_cast<xdrproc_t>(xdr_KSVMNTSEC3res);
    // Frees the result alone. The arguments are left out because their ciphertext belongs to the
    // caller's request.
    struct release {
        xdrproc_t x;
        KSVMNTSEC3res *r;
        ~release() { free_res(x, r); }
    } rel{xres, &res};
    if (direct) {
        auto call = [&] {
            free_res(xres, &res);
            return nfsproc3_ksvmntsec_3(&args, &res, v.nfs_client);
        };
        enum clnt_stat st;
        // A missing procedure is retried like other failures, as there is no older call to fall
        // back to at this point.
        if (qz_err_t *e = qzcl_ksv_direct_call(v.nfs_client, __func__, qzcl_ksv_retry_mntsec, false, call, &st))
            return e;
    } else if (qz_err_t *e = qzcl_auth_do_nfs_proc(conn, stub_of(nfsproc3_ksvmntsec_3), &args, &res,
                                                   "MOUNT_AND_AUTH_SECURE", 147, nullptr)) {
        return e;
    }
    if (res.status != 0) {
        qz_err_t *e = qzcl_ksv_status_err(res.status, "nfsproc3_ksvmntsec_3 failed");
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s", __func__, qz_errstr(e));
        return e;
    }
    // The version decides how the reply is opened, so a mismatch has to stop before the
    // decryption.
    if (res.reply_version != version) {
        qz_err_t *e = qz_err_fmt(QZ_ERR_SYSTEM, "RPC version mismatch");
        qz_log(2, QZ_LOG_ERR, nullptr, "%s(): %s (Actual rpc version:%d Expected rpc version:%d)", __func__,
               qz_errstr(e), static_cast<int>(res.reply_version), static_cast<int>(version));
        return e;
    }
    // The PSK is the one stored when the request was built, so both steps have to run on the same
    // connection, with no other login's request built on it in between.
    if (qz_err_t *e = qzcl_ksv_auth_open_mntsec_reply(v.auth_ctx->psk, request, &res.reply, version, *reply))
        return e;
    qz_log(2, QZ_LOG_INFO, nullptr, "%s(): Decryption of mnt_sec_response using PSK is successful", __func__);
    return nullptr;
}

qz_err_t *qzcl_ksv_mount_and_auth_secure(int cd, qzp_mntsec_request *request, qzcl_ksv_mntsec_plain_t **reply,
                                         qzcl_ksv_querysec_data_t *querysec, int direct)
{
    qzcl_auth_conn_pin pin;
    if (qz_err_t *e = pin.pin(cd)) return e;
    return qzcl_nfs_ksv_mount_and_auth_secure(pin.conn, request, reply, querysec, direct);
}
