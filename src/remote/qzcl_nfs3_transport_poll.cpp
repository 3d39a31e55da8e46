// Between calls: polling a connection (or every connected one) for the
// replies of asynchronous calls, the appliance's log line, and tearing a
// connection's remote state down.
#include <openssl/crypto.h>

#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_transport.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

// Drives asynchronous replies through clnt_async_poll, sends log lines to the appliance and frees
// what a connection holds. A failed poll goes through poll_failed, which counts it and rewraps its
// text; qzcl_poll_conn returns that error, while the recovering paths log it and hand the
// connection to the client core. The client core is reached through its registered table. Teardown
// leaves the conn itself in place, with ctx_pool, caps and bind_param cleared.
constexpr int QZ_MOD = 2;
constexpr size_t QZCL_POLL_TEXT_MAX = 512;

// Whatever the poll reported, the caller gets QZ_ERR_IO; only the original text is carried over,
// bounded by the buffer. The count is skipped when the client core registered no entry for it.
qz_err_t *poll_failed(qzcl_conn *conn, qz_err_t *err)
{
    char text[QZCL_POLL_TEXT_MAX];
    qz_safe_strncpy(text, qz_errstr(err), sizeof text);
    (void)(err);
    if (auto count = qzcl_remote_op(&qzcl_remote_core_ops_t::count_poll_err); count != nullptr)
        count(conn);
    return qz_err_fmt(QZ_ERR_IO, "%s:  %s", "qzcl_poll_conn", text);
}

// Polls and, on a failure, logs and runs the client core's recovery.
void poll_and_recover(qzcl_conn *conn, int mode, int *recovered)
{
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    CLIENT *cl = nc->nfs_client;
    if (cl == nullptr)
        return;
    qz_err_t *err = clnt_async_poll(cl, mode, 0);
    if (err == nullptr)
        return;
    err = poll_failed(conn, err);
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s cd %d err=%s", "qzcl_rpc_poll_conn_and_recover", nc->cd,
           qz_errstr(err));
    (void)(err);
    // The result of the recovery is dropped here, so a caller can learn of it only through
    // recovered, which is null when all connections are polled.
    if (auto recover = qzcl_remote_op(&qzcl_remote_core_ops_t::reconnect_if_needed); recover != nullptr)
        (void)(recover(conn, recovered));
}

}  // namespace

qz_err_t *qzcl_poll_conn(qzcl_conn *conn, int may_block, qz_uint32_t msec)
{
    if (conn == nullptr || qzcl_nfs_of(conn)->nfs_client == nullptr)
        return qz_err_fmt(QZ_ERR_IO, "%s:  %s", __func__, "connection no longer valid");
    qz_err_t *err = clnt_async_poll(qzcl_nfs_of(conn)->nfs_client, may_block, static_cast<int>(msec));
    return err != nullptr ? poll_failed(conn, err) : nullptr;
}

qz_err_t *qzcl_rpc_poll_conn_and_recover(qzcl_conn *conn, int flag, void *recovered)
{
    int *rec = static_cast<int *>(recovered);
    // Cleared before conn is checked, so the caller's int holds 0 even on the error return.
    if (rec != nullptr)
        *rec = 0;
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
    poll_and_recover(conn, flag, rec);
    // A failed poll was already logged and offered to the recovery, so it is not reported as an
    // error here.
    return nullptr;
}

void qzcl_poll_all_conns(void)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->slot_state == nullptr || ops->get_conn == nullptr || ops->put_conn == nullptr)
        return;
    for (int cd = 0; cd < QZCL_SLOT_COUNT; cd++) {
        // The state is read under "qzcl mutex" and the slot pinned for its
        // poll: a disconnect cannot destroy its client meanwhile.
        {
            qzcl_remote_global_guard g;
            // Leaving the block, by continue too, drops the mutex before get_conn runs. The slot
            // may change in that gap; an error from get_conn then just skips it.
            if (ops->slot_state(cd) != QZCL_SLOT_CONNECTED)
                continue;
        }
        qzcl_conn *conn = nullptr;
        if (qz_err_t *e = ops->get_conn(cd, &conn)) {
            (void)(e);
            continue;
        }
        poll_and_recover(conn, 1, nullptr);
        ops->put_conn(conn);
    }
}

// ---- The appliance's log ----

qz_err_t *qzcl_nfs_ksv2_log(qzcl_conn *conn, int kind, int level, const char *text)
{
    if (conn == nullptr || text == nullptr)
        return nullptr;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    if (nc->nfs_client == nullptr || nc->ssl_connect_state == 2)
        return nullptr;
    char *copy = qz_strdup(text);
    if (copy == nullptr)
        return nullptr;
    QZP_LOG3args args{static_cast<qz_uint32_t>(level), static_cast<qz_uint32_t>(kind), copy};
    qz_uint32_t res = 0;
    qz_err_t *err = nullptr;
    // Either flag sends the line straight through the stub instead of qzcl_do_nfs_proc; a failure
    // is then only logged locally and the function returns null.
    if (nc->disconnecting != 0 || nc->direct_log != 0) {
        enum clnt_stat st = nfsproc3_qzp_log_3(&args, &res, nc->nfs_client);
        if (st != RPC_SUCCESS)
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s: RPC failed, retval =  %d", __func__, static_cast<int>(st));
    } else {
        enum clnt_stat st;
        // qzcl_do_nfs_proc takes the address of the handle, so it gets a local copy and the
        // caller's pointer cannot change.
        qzcl_conn *c = conn;
        err = qzcl_do_nfs_proc(&c, qzcl_nfs_stub(nfsproc3_qzp_log_3), &args, &st, &res, 0, "KSV2LOG",
                               NFSPROC3_QZP_LOG);
    }
    qz_free(copy);
    return err;
}

// ---- Teardown ----

void qzcl_nfs_disconnect(qzcl_conn *conn)
{
    if (conn == nullptr)
        return;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    qzcl_nfs_destroy_nfs_conn_auths(nc);
    qzcl_nfsclnt_destroy(nc);
    if (nc->ctx_pool != nullptr) {
        // Contexts of calls whose completions never ran are forgiven.
        qz_pool_destroy2(nc->ctx_pool, 0, QZ_FALSE);
        nc->ctx_pool = nullptr;
    }
    // Works through the saved credential, so it has to run before the wipe below erases the
    // pointers in it.
    qzcl_ksv_auth_free_saved_info(&nc->saved_auth.cred);
    OPENSSL_cleanse(&nc->saved_auth, sizeof nc->saved_auth);
    OPENSSL_cleanse(&nc->auth_ctx, sizeof nc->auth_ctx);
    // Set after the wipe, which would otherwise leave 0 here; the cast stores 0xFFFFFFFF.
    nc->auth_ctx.digest_type = static_cast<qz_uint32_t>(-1);
    qz_free(nc->caps);
    nc->caps = nullptr;
    qz_free(nc->bind_param);
    nc->bind_param = nullptr;
}
