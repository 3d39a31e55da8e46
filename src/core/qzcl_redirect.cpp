// Closing a connection slot, bouncing a failed one and recovering what was
// in flight, and moving work between the nodes of a logical connection.
#include <openssl/crypto.h>

#include <cstring>

#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {
// The referral answer, and no connection to the node named.
enum : qz_errno_t { kReferral = 5545, kNoNodeConn = 5546 };
// How a further node of a logical connection is connected: bound for a
// redirect, as a further node (flag 1), IPv4 first.
enum : qz_uint32_t { kBindRedirect = 2, kConnectFurtherNode = 0x1, kFamilyIpv4First = 2, kLogTypeDefault = 0 };
// Number of entries find_replace reads from a logical connection's descriptor array, so an array
// behind cds must have at least this many.
constexpr int kLogicalCds = 16;

// Bit 0: the namespace-redirection service (set by the connect).
qz_uint32_t g_conn_features[QZCL_MAX_CONNS];

// The count is read under the mutex that qzcl_replace_connection holds while it moves files
// between slots. It can be out of date as soon as the mutex is released, which is why
// qzcl_disconnect asks twice.
qz_int32_t open_files_of(const qzcl_conn_t *c)
{
    qz_mutex_lock(&qzcl->mutex);
    qz_int32_t n = c->num_open_files;
    qz_mutex_unlock(&qzcl->mutex);
    return n;
}

// The release store lets a reader that loads the state with acquire, without the mutex, also see
// what was written before it.
void set_nv_state(qzcl_conn_t *c, qz_uint32_t state)
{
    qz_mutex_lock(&qzcl->mutex);
    __atomic_store_n(&c->nv->state, state, __ATOMIC_RELEASE);
    qz_mutex_unlock(&qzcl->mutex);
}

void copy_loc(qzcl_location_t *dst, const qzcl_location_t &src)
{
    qz_safe_strncpy(dst->host, src.host, sizeof dst->host);
    qz_safe_strncpy(dst->ip, src.ip, sizeof dst->ip);
}

// Any kind other than exclusive or shared takes no pin and just yields the slot's address. cd is
// not checked here, so the caller must have verified its range. The pin has to be given back
// through unpin_kind with the same kind.
qz_err_t *pin_kind(qz_int32_t cd, qz_uint32_t kind, qzcl_conn_t **out)
{
    if (kind == QZCL_PIN_EXCL)
        return qzcl_get_conn_excl(cd, out);
    if (kind == QZCL_PIN_SHARED)
        return qzcl_get_conn(cd, out);
    *out = &qzcl->conn[cd];
    return nullptr;
}

void unpin_kind(qzcl_conn_t *c, qz_uint32_t kind)
{
    if (kind == QZCL_PIN_EXCL)
        qzcl_put_conn_excl(c);
    else if (kind == QZCL_PIN_SHARED)
        qzcl_put_conn(c);
}
} // namespace

// The word is found by the slot's index: for &qzcl->conn[3] it is g_conn_features[3]. A connection
// object outside the table has no word and gives null, so callers that may hold such an object
// must test the result.
qz_uint32_t *qzcl_conn_features_word(qzcl_conn_t *conn)
{
    if (conn < &qzcl->conn[0] || conn >= &qzcl->conn[QZCL_MAX_CONNS])
        return nullptr;
    return &g_conn_features[conn - &qzcl->conn[0]];
}

// Works in two rounds. The first checks for open files and marks the slot as disconnecting, then
// drops the exclusive pin so that the statistics can be gathered by descriptor. The second pins
// again, repeats the check and tears the slot down under that one pin. An open file in either
// round ends the call with an error.
qz_err_t *qzcl_disconnect(qz_int32_t cd)
{
    qz_uint32_t job = qzcl_vplovi_get_job != nullptr ? qzcl_vplovi_get_job(cd) : 0;
    qzcl_conn_t *c = nullptr;
    if (qz_err_t *err = qzcl_get_conn_excl(cd, &c))
        return err;
    if (open_files_of(c) > 0) {
        qzcl_put_conn_excl(c);
        return qz_err_fmt(QZ_ERR_ILLEGAL, "connection in use");
    }
    c->nfs_conn.disconnecting = 1;
    if (c->nfs_conn.reconnect_gen != 0) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s(): disconnecting connection to %s with num_reconnects = %llu",
               __func__, c->nfs_conn.host_ip, static_cast<unsigned long long>(c->nfs_conn.reconnect_gen));
        qzcl_log_qzr(c, kLogTypeDefault, QZ_LOG_WARNING,
                     "%s(): disconnecting connection to %s with num_reconnects = %llu", __func__,
                     c->nfs_conn.host_ip, static_cast<unsigned long long>(c->nfs_conn.reconnect_gen));
    }
    qzcl_put_conn_excl(c);

    char text[4096];
    size_t len = 0;
    text[0] = '\0';
    (void)qzcl_print_stats(cd, text, sizeof text, &len);
    // The statistics are only reported when there is text and the slot can be pinned again;
    // neither condition stops the disconnect.
    if (len > 0 && qzcl_get_conn_excl(cd, &c) == nullptr) {
        qz_log(0, QZ_LOG_INFO, nullptr, "%s() QZCL connection stats for %s: %s", __func__, c->nfs_conn.host_ip, text);
        qzcl_log_qzr(c, kLogTypeDefault, QZ_LOG_INFO,
                     job == 1 || job == 2 ? "plugin NOTIFICATION: qzcl disconnect stats: %s \n"
                                          : "plugin INFO: qzcl disconnect stats: %s \n",
                     text);
        qzcl_put_conn_excl(c);
    }
    if (job != 0 && qzcl_vplovi_set_job != nullptr)
        (void)qzcl_vplovi_set_job(cd, 0, nullptr);

    if (qz_err_t *err = qzcl_get_conn_excl(cd, &c))
        return err;
    // A file claimed since the first check keeps the connection: nothing
    // is torn down under it.
    if (open_files_of(c) > 0) {
        c->nfs_conn.disconnecting = 0;
        qzcl_put_conn_excl(c);
        return qz_err_fmt(QZ_ERR_ILLEGAL, "connection in use");
    }
    // The state goes to closing before the first resource is released and to free only after the
    // last field is cleared, so a slot seen as free carries nothing over from its previous
    // connection's locations, flags or features.
    set_nv_state(c, QZCL_NV_CONN_CLOSING);
    qz_free(c->fisl_config);
    c->fisl_config = nullptr;
    if (qzcl_nfs_disconnect != nullptr)
        qzcl_nfs_disconnect(c);
    // Like the statistics block, the server information stays with the
    // slot (the next connect fills it again): no reader meets freed memory.
    if (c->server_info != nullptr)
        std::memset(c->server_info, 0, sizeof *c->server_info);
    qzcl_ksv_ssl_ctx_free_all(&c->nfs_conn.ssl_ctx);
    std::memset(&c->md_loc, 0, sizeof c->md_loc);
    std::memset(&c->data_loc, 0, sizeof c->data_loc);
    // The file's own locations must go too: the redirect functions prefer them to the connection's
    // whenever cur_file is set, so old addresses left here would win over new ones.
    if (c->cur_file != nullptr) {
        std::memset(&c->cur_file->md_loc, 0, sizeof c->cur_file->md_loc);
        std::memset(&c->cur_file->data_loc, 0, sizeof c->cur_file->data_loc);
    }
    c->nfs_conn.server_flags = 0;
    *qzcl_conn_features_word(c) = 0;
    set_nv_state(c, QZCL_NV_CONN_FREE);
    qzcl_put_conn_excl(c);
    return nullptr;
}

// Bounces the connection only when needs_recovery is set, then logs in again where the version
// calls for it and sets the job once more. bounced may be null. It is 1 as soon as the bounce
// succeeded, so a failed re-authentication returns an error together with bounced set to 1.
qz_err_t *qzcl_reconnect_if_needed(qzcl_conn_t *conn, int *bounced)
{
    int dummy;
    if (bounced == nullptr)
        bounced = &dummy;
    *bounced = 0;
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
    qzcl_nfs_conn_t *nc = &conn->nfs_conn;
    qz_uint32_t job = qzcl_vplovi_get_job != nullptr ? qzcl_vplovi_get_job(conn->cd) : 0;
    // Testing the flag and bouncing happen under one hold of conn_mutex, so two threads cannot
    // bounce the same connection at once. async_mutex is taken inside it; other code that needs
    // both must keep this order or risk a deadlock.
    qz_mutex_lock(&nc->conn_mutex);
    if (__atomic_load_n(&nc->needs_recovery, __ATOMIC_ACQUIRE) != 0) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: calling bounce_connection to recover cd=%d job %d", __func__,
               conn->cd, static_cast<int>(job));
        qz_mutex_lock(&nc->async_mutex);
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_bounce_connection, conn);
        qz_mutex_unlock(&nc->async_mutex);
        if (err != nullptr) {
            qz_mutex_unlock(&nc->conn_mutex);
            return err;
        }
        *bounced = 1;
    }
    qz_mutex_unlock(&nc->conn_mutex);
    if (!*bounced)
        return nullptr;
    if (nc->qzr_max_version >= 21) {
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_ksv_reauth, nc, 0)) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: failed to re-authenticate connection, err = %s", __func__,
                   qz_errstr(err));
            return err;
        }
    }
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: For cd=%d updating job %d", __func__, conn->cd, static_cast<int>(job));
    if (qzcl_vplovi_set_job != nullptr)
        (void)qzcl_vplovi_set_job(conn->cd, job, nullptr);
    return nullptr;
}

// Without a current file there is nothing to recover. A KRN file on a server with the capability
// bit is handed to the qzcp recovery, or left alone if it has no context. All other cases drop the
// stored write verifiers and then write back the current file. Missing server information counts
// as no capability.
qz_err_t *qzcl_recover_stravo(qzcl_conn_t *conn)
{
    qzcl_file_t *cur = conn->cur_file;
    if (cur == nullptr)
        return nullptr;
    bool krn_stream = conn->server_info != nullptr && (conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] & 0x10u) != 0;
    if ((cur->nv->open_flags & QZCL_OF_KRN) != 0 && krn_stream) {
        if (cur->qzcp_ctx == nullptr) {
            qz_log(0, QZ_LOG_INFO, nullptr, "%s: qzcp_ctx is NULL", __func__);
            return nullptr;
        }
        return QZ_CALL_OPTIONAL(qzcl_qzcp_send_file_recover, cur, 0u);
    }
    // The appliance's write verifier changed with the reconnect: the first
    // commit of each affected file takes the new one.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_fseg_itr_t itr;
    for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr)) {
        if (__atomic_load_n(&f->nv->state, __ATOMIC_ACQUIRE) != QZCL_NV_FILE_OPEN || f->ha_enabled != 1 ||
            (f->nv->open_flags & QZCL_OF_KRN) != 0 || f->ha_include_source != 0)
            continue;
        // Files are matched by host name and not by connection, so files opened through other
        // connections to the same host lose their verifier as well.
        if (std::strcmp(qzcl_get_conn_from_file(f)->nv->host, conn->nv->host) != 0)
            continue;
        f->writeverf_valid = 0;
        std::memset(f->writeverf, 0, sizeof f->writeverf);
    }
    qz_mutex_unlock(&qzcl->mutex);
    // The mutex is released before the writeback, which is given the current file only; its result
    // is the result of the recovery.
    return qzcl_do_sync_writeback(cur);
}

// Takes a shared pin of its own for the length of the call. The redirect may exchange c for
// another connection, so the pin is released on whatever c is afterwards. *conn changes only on
// success, and the connection it then names is not pinned for the caller.
qz_err_t *qzcl_redirect_from_dispatch_unpinned(qzcl_conn_t **conn, const char *log_name, qz_uint32_t proc)
{
    qzcl_conn_t *c = nullptr;
    if (qz_err_t *err = qzcl_get_conn((*conn)->cd, &c))
        return err;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &c, log_name, proc);
    qzcl_put_conn(c);
    if (err == nullptr)
        *conn = c;
    return err;
}

// For a caller that must go on using held after a redirect moved its pin to moved. The pin on
// moved is given up whether or not held could be pinned again, so after an error the caller must
// not release either of them.
qz_err_t *qzcl_redirect_pin_back(qzcl_conn_t *held, qzcl_conn_t *moved)
{
    if (moved == held)
        return nullptr;
    qzcl_conn_t *back = nullptr;
    qz_err_t *err = qzcl_get_conn(held->cd, &back);
    qzcl_put_conn(moved);
    return err;
}

qz_err_t *qzcl_redirect_from_dispatch_keep_pin(qzcl_conn_t *held, const char *log_name, qz_uint32_t proc)
{
    qzcl_conn_t *c = held;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &c, log_name, proc);
    // Run even when the redirect failed, since c may have moved before the failure. The redirect's
    // own error takes precedence over one from pinning back.
    if (qz_err_t *perr = qzcl_redirect_pin_back(held, c); perr != nullptr && err == nullptr)
        err = perr;
    return err;
}

// Moves the caller, its pin and the current file from *conn to slot cd. kind must be the kind of
// pin the caller holds on *conn, because the old pin is released with it. Asking for the slot
// already in use succeeds and changes nothing.
qz_err_t *qzcl_replace_connection(qzcl_conn_t **conn, qz_int32_t cd, qz_uint32_t kind)
{
    if (conn == nullptr || *conn == nullptr || cd < 0 || cd >= QZCL_MAX_CONNS)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Invalid connection argument", __func__);
    qzcl_conn_t *old = *conn;
    if (old == &qzcl->conn[cd])
        return nullptr;
    // The new pin first, in the caller's own kind: when it fails the
    // caller stays pinned where it was and nothing has moved.
    qzcl_conn_t *nw = nullptr;
    if (qz_err_t *err = pin_kind(cd, kind, &nw))
        return err;
    qz_mutex_lock(&qzcl->mutex);
    qzcl_file_t *f = old->cur_file;
    // Copied by value before anything moves. The file's locations take precedence, and they end up
    // in the new connection as well.
    qzcl_location_t md = f != nullptr ? f->md_loc : old->md_loc;
    qzcl_location_t data = f != nullptr ? f->data_loc : old->data_loc;
    bool counted = false;
    if (f != nullptr) {
        // The count moves only if the file was really counted on the old slot: counts of 1 and 0
        // become 0 and 1. With a count of 0, or a file whose cd names another slot, the file still
        // moves but neither count changes, so the old one cannot go negative.
        if (old->num_open_files >= 1 && f->nv->cd == static_cast<qz_uint32_t>(old->cd)) {
            old->num_open_files--;
            counted = true;
        } else {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: old_conn->num_open_files <= 0 for old_conn=%p ", __func__,
                   static_cast<void *>(old));
        }
        old->cur_file = nullptr;
        nw->cur_file = f;
        if (counted)
            nw->num_open_files++;
        copy_loc(&f->md_loc, md);
        copy_loc(&f->data_loc, data);
        // Must follow the file, as the next move compares this value with the old slot's cd to
        // decide whether the file is counted there.
        f->nv->cd = static_cast<qz_uint32_t>(cd);
    }
    // Both slots now point to the same descriptor array, so later searches from the new slot see
    // the same nodes.
    nw->cds = old->cds;
    copy_loc(&nw->md_loc, md);
    copy_loc(&nw->data_loc, data);
    qz_safe_strncpy(nw->system_name, old->system_name, sizeof nw->system_name);
    nw->cd = cd;
    qz_mutex_unlock(&qzcl->mutex);
    unpin_kind(old, kind);
    *conn = nw;
    return nullptr;
}

namespace {
// Takes the first entry whose address or host name matches; either one is enough. Entries outside
// the slot table, such as -1, are skipped. A match on the caller's own slot ends as a successful
// call without a move.
qz_err_t *find_replace(qzcl_conn_t **conn, const char *host, const char *ip, qz_uint32_t kind)
{
    const qz_int32_t *cds = (*conn)->cds;
    for (int i = 0; cds != nullptr && i < kLogicalCds; i++) {
        qz_int32_t cd = cds[i];
        if (cd < 0 || cd >= QZCL_MAX_CONNS)
            continue;
        const qzcl_conn_t *s = &qzcl->conn[cd];
        if (std::strcmp(s->nfs_conn.host_ip, ip) == 0 || std::strcmp(s->nv->host, host) == 0) {
            qz_log(0, QZ_LOG_DEBUG, nullptr,
                   "%s: ZNL: Found existing connection to hostname=%s(ip=%s) during redirection",
                   "qzcl_find_replace_connection", host, ip);
            return qzcl_replace_connection(conn, cd, kind);
        }
    }
    // This error number tells qzcl_redirect_connection_kind that a new connection is needed; a
    // missing array gives it too.
    return qz_err_fmt(kNoNodeConn, "%s: Cannot find connection for hostname=%s", "qzcl_find_replace_connection", host);
}

// Opens the logical connection's connection to a further node with what
// its first connection logged in with: the same credentials, login mode
// and TLS settings, so that a referral can never lower the protection the
// application asked for.
qz_err_t *connect_node(qzcl_conn_t *model, qz_int32_t *cds, const char *host, const char *ip, qz_int32_t *new_cd)
{
    qzcl_nfs_conn_t *mc = &model->nfs_conn;
    // A local copy, so that changing the host and dropping the password pointer leaves the model's
    // saved login as it was.
    qzcl_ksv_auth_connection_info_t cred = mc->saved_auth.cred;
    cred.host = ip;
    cred.password = nullptr;
    qzcl_ksv_ssl_info_t tls{};
    tls.auth_mode = mc->auth_mode;
    tls.encr_strength = mc->encr_strength;
    tls.cert_verify_flag = mc->cert_verify_flag;
    // Either a TLS link or a set authentication mode is enough to pass the TLS settings on; with
    // neither, the connect gets a null pointer.
    bool use_tls = mc->ssl_link != 0 || mc->auth_mode != 0;
    // A timeout of 600 seconds is passed as 0, others as whole minutes rounded down: 300 gives 5
    // and 90 gives 1.
    qz_uint32_t minutes = mc->conn_timeout == 600 ? 0 : mc->conn_timeout / 60;
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: ZNL: Requesting New Connection redirection to hostname=%s(ip=%s)",
           "qzcl_redirect_connection", host, ip);
    void *reserved = nullptr;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_ksv2_connect_ext, use_tls ? &tls : nullptr, new_cd, &cred, &reserved,
                                     kFamilyIpv4First, cds, kConnectFurtherNode, minutes, 0u, kBindRedirect,
                                     nullptr);
    // OPENSSL_cleanse is used because a plain memset of a local that is about to go out of scope
    // may be optimised away. It clears the copied structure, not the strings its pointers lead to.
    OPENSSL_cleanse(&cred, sizeof cred);
    return err;
}
} // namespace

qz_err_t *qzcl_find_replace_connection(qzcl_conn_t **conn, const char *host, const char *ip)
{
    return find_replace(conn, host, ip, QZCL_PIN_SHARED);
}

// Looks for an existing connection to the node first and opens a new one only if there is none.
// Outside a scale-out connection it succeeds without moving. On an error *conn still names the
// connection the caller came with.
qz_err_t *qzcl_redirect_connection_kind(qzcl_conn_t **conn, const char *host, const char *ip, qz_uint32_t kind)
{
    if (host == nullptr || ip == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Invalid redirection host arguments", "qzcl_redirect_connection");
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Invalid connection argument", "qzcl_redirect_connection");
    if (!qzcl_conn_scale_out(*conn))
        return nullptr;
    qz_int32_t *cds = (*conn)->cds;
    if (cds == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG,
                          "%s: ZNL: Array of connection descriptors for the parent logical connection is NULL.",
                          "qzcl_redirect_connection");
    qz_err_t *err = find_replace(conn, host, ip, kind);
    // Success and errors such as a failed pin both end here; only the no-connection answer leads
    // on to a connect.
    if (err == nullptr || qz_errno(err) != kNoNodeConn)
        return err;
    qz_int32_t model_cd = cds[0];
    qzcl_conn_t *model = nullptr;
    bool pinned = false;
    // The login is modelled on the first connection of the array. If that is the caller's own
    // slot, no second pin is taken; if it cannot be pinned, the caller's connection serves as the
    // model instead.
    if (model_cd == (*conn)->cd)
        model = *conn;
    else if (qzcl_get_conn(model_cd, &model) == nullptr)
        pinned = true;
    else
        model = *conn;
    qz_int32_t new_cd = -1;
    err = connect_node(model, cds, host, ip, &new_cd);
    char version[128], app[128];
    // Copied while the model is still pinned, because both texts are used after its pin has been
    // released.
    qz_safe_strncpy(version, model->nfs_conn.saved_auth.cred.version_text, sizeof version);
    qz_safe_strncpy(app, model->nfs_conn.saved_auth.cred.client_info, sizeof app);
    if (pinned)
        qzcl_put_conn(model);
    if (err != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: ZNL: Connection failed for redirection to hostname=%s(ip=%s) Error(%d:%s)",
               "qzcl_redirect_connection", host, ip, qz_errno(err), qz_errstr(err));
        return err;
    }
    qz_log(0, QZ_LOG_DEBUG, nullptr, "%s: ZNL: Successfully connected for redirection to hostname=%s(ip=%s)",
           "qzcl_redirect_connection", host, ip);
    if (qzcl_send_clientinfo != nullptr)
        qzcl_send_clientinfo(new_cd, version, app[0] != '\0' ? app : nullptr);
    return qzcl_replace_connection(conn, new_cd, kind);
}

qz_err_t *qzcl_redirect_connection(qzcl_conn_t **conn, const char *host, const char *ip)
{
    return qzcl_redirect_connection_kind(conn, host, ip, QZCL_PIN_SHARED);
}

// Asks for the path's referral and moves *conn to the node it names: the metadata node if metadata
// is non-zero, else the data node. No referral means success without a move, and errors other than
// the referral answer are passed on. attr may be null, in which case a local structure takes the
// attributes.
qz_err_t *qzcl_referral_redirect_connection(qzcl_conn_t **conn, qzcl_fh_t *fh, const char *path, qzcl_stat_t *attr,
                                            int metadata)
{
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Null qzcl_conn_t structure");
    if (!qzcl_conn_scale_out(*conn))
        return nullptr;
    qzcl_stat_t local{};
    qz_err_t *err = qzcl_get_referral_info(*conn, fh, path, attr != nullptr ? attr : &local);
    if (err == nullptr || qz_errno(err) != kReferral)
        return err;
    qzcl_conn_t *c = *conn;
    const qzcl_file_t *f = c->cur_file;
    // Copies, because the redirect receives pointers to these strings while it rewrites the
    // locations of files and connections.
    qzcl_location_t md = f != nullptr ? f->md_loc : c->md_loc;
    qzcl_location_t data = f != nullptr ? f->data_loc : c->data_loc;
    if (!metadata)
        return qzcl_redirect_connection(conn, data.host, data.ip);
    // A metadata node that is this connection's own host needs no move.
    bool own = std::strcmp(md.host, c->nv->host) == 0 || std::strcmp(md.ip, c->nfs_conn.host_ip) == 0;
    if (own)
        return nullptr;
    return qzcl_redirect_connection(conn, md.host, md.ip);
}
