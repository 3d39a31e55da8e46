// Reconnect in place: the walk over the addresses a connection knows (the
// host's own, the interface group's and its alternate, the failover name),
// and after each open the system-information probe, the secure login with
// the saved credentials, TLS and the re-authenticated mount.  Also the
// cancel flag, the failover name and the interface-group move of data jobs.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_transport.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

constexpr int QZ_MOD = 2;
// Limit in seconds passed to the open for an interface-group or failover address; the host's own
// address gets host_budget instead.
constexpr qz_uint32_t QZCL_OTHER_ADDR_SECS = 30;

// An all-zero IPv6 address stands for "not known" in the address walk and in the interface-group
// move, as 0 does for IPv4.
bool all_zero(const qz_uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

// The result is used as the format string of a log call with one string argument, "redirection" or
// "reconnection", so each line must keep exactly one %s. States outside the three cases read as
// the host's own address.
const char *state_line(qz_uint32_t s)
{
    switch (s) {
    case QZCL_ADDR_IFGROUP:
        return "NFS %s with IFGROUP IP";
    case QZCL_ADDR_IFGROUP_ALT:
        return "NFS %s with IFGROUP ALT IP";
    case QZCL_ADDR_FAILOVER:
        return "NFS %s with HOST FAILOVER IP";
    default:
        return "NFS %s with HOST IP";
    }
}

// A secure login proves the appliance knows the password; nothing else does.
bool proven_login(const qzcl_nfs_conn_t *nc) { return nc->saved_auth.cred.kerberos.use_kerberos == 0; }

}  // namespace

// ---- Cancel ----

qz_uint32_t qzcl_cancel_reconnect(void)
{
    // Without a registered hook there is no flag to set, and the call still returns 0, so the
    // return value does not tell whether the request was recorded.
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->reconnect_cancel == nullptr)
        return 0;
    // The guard is taken before the flag's address is fetched and held through the write; the
    // getter below does the same for its read.
    qzcl_remote_global_guard g;
    if (qz_uint32_t *flag = ops->reconnect_cancel())
        *flag = 1;
    return 0;
}

// Reads as 0, not cancelled, when no hook is registered or the hook yields no flag.
// qzcl_nfs_ksv_reconnect asks once, before its first pass, and turns a set flag into error 5517.
qz_uint32_t qzcl_get_cancel_reconnect(void)
{
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    if (ops == nullptr || ops->reconnect_cancel == nullptr)
        return 0;
    qzcl_remote_global_guard g;
    qz_uint32_t *flag = ops->reconnect_cancel();
    return flag != nullptr ? *flag : 0;
}

// ---- The failover name ----

void qzcl_nfs_ksv_failover_name(const char *host, qzcl_nfs_conn_t *nc)
{
    // A name already set is kept. An empty failover_name is how the address walk knows that there
    // is no failover host, so the early returns below leave it empty.
    if (host == nullptr || nc == nullptr || nc->failover_name[0] != '\0')
        return;
    if (std::strchr(host, ':') != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s is an IPv6 string, can't look for failover", host);
        return;
    }
    if (const char *dot = std::strrchr(host, '.')) {
        for (const char *p = dot + 1; *p != '\0'; p++)
            if (*p >= '0' && *p <= '9') {
                qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s is an IP string, can't look for failover", host);
                return;
            }
    }
    // The suffix goes on the first label, ahead of the domain: "abc.example.com" becomes
    // "abc-failover.example.com", and plain "abc" becomes "abc-failover".
    const char *first = std::strchr(host, '.');
    size_t short_len = first != nullptr ? static_cast<size_t>(first - host) : std::strlen(host);
    const size_t suffix = std::strlen("-failover");
    // The suffix has 9 characters, so a first label of 55 passes (55 + 9 = 64) and one of 56 is
    // refused; likewise the whole host may have at most 246 characters (246 + 9 = 255).
    if (short_len + suffix > 64 || std::strlen(host) + suffix > 255) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%.*s-failover is too long a name, can't look for failover",
               static_cast<int>(short_len), host);
        return;
    }
    if (first == nullptr)
        std::snprintf(nc->failover_name, sizeof nc->failover_name, "%.*s-failover", static_cast<int>(short_len), host);
    else
        std::snprintf(nc->failover_name, sizeof nc->failover_name, "%.*s-failover.%s", static_cast<int>(short_len),
                      host, first + 1);
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Allow recovery using %s", nc->failover_name);
}

// ---- The address walk ----

void qzcl_nfs_ksv_reconnect_next_ipv4(qzcl_nfs_conn_t *nc, int *more)
{
    *more = 0;
    // One step of the walk. With group address A, alternate B and a failover name, successive
    // calls starting from HOST give IFGROUP (A), IFGROUP_ALT (B), HOST with *more = 1, FAILOVER,
    // then HOST with *more = 0. With neither a group address nor a failover name the state stays
    // at HOST.
    switch (nc->addr_state) {
    case QZCL_ADDR_HOST:
        if (nc->ifgroup_ipv4 != 0) {
            nc->addr_state = QZCL_ADDR_IFGROUP;
        } else {
            nc->ifgroup_ipv4 = 0;
            if (nc->failover_name[0] != '\0')
                nc->addr_state = QZCL_ADDR_FAILOVER;
        }
        break;
    case QZCL_ADDR_IFGROUP:
    case QZCL_ADDR_IFGROUP_ALT:
        // Copying the alternate over the group address both selects it and marks it as used: on
        // the next step the two are equal, so the walk leaves the group instead of trying the
        // alternate again. The first group address is lost by this.
        if (nc->ifgroup_ipv4_alt != 0 && nc->ifgroup_ipv4_alt != nc->ifgroup_ipv4) {
            nc->ifgroup_ipv4 = nc->ifgroup_ipv4_alt;
            nc->addr_state = QZCL_ADDR_IFGROUP_ALT;
        } else {
            // Clearing the group address keeps the next step from HOST out of the group, so the
            // walk can reach the failover name. *more tells the caller that this name is still to
            // be tried after the host.
            nc->ifgroup_ipv4 = 0;
            nc->addr_state = QZCL_ADDR_HOST;
            *more = nc->failover_name[0] != '\0' ? 1 : 0;
        }
        break;
    case QZCL_ADDR_FAILOVER:
        if (nc->ifgroup_ipv4 != 0) {
            nc->addr_state = QZCL_ADDR_IFGROUP;
        } else {
            nc->ifgroup_ipv4 = 0;
            nc->addr_state = QZCL_ADDR_HOST;
        }
        break;
    default:
        break;
    }
}

void qzcl_nfs_ksv_reconnect_next_ipv6(qzcl_nfs_conn_t *nc, int *more)
{
    *more = 0;
    // The same walk as for IPv4, with 16-byte addresses. It is worked out before the switch, so it
    // describes the group address as it was on entry.
    const bool known = !all_zero(nc->ifgroup_ipv6, 16);
    switch (nc->addr_state) {
    case QZCL_ADDR_HOST:
        if (known) {
            nc->addr_state = QZCL_ADDR_IFGROUP;
        } else if (nc->failover_name[0] != '\0') {
            nc->addr_state = QZCL_ADDR_FAILOVER;
        }
        break;
    case QZCL_ADDR_IFGROUP:
    case QZCL_ADDR_IFGROUP_ALT:
        if (!all_zero(nc->ifgroup_ipv6_alt, 16) && std::memcmp(nc->ifgroup_ipv6_alt, nc->ifgroup_ipv6, 16) != 0) {
            std::memcpy(nc->ifgroup_ipv6, nc->ifgroup_ipv6_alt, 16);
            nc->addr_state = QZCL_ADDR_IFGROUP_ALT;
        } else {
            std::memset(nc->ifgroup_ipv6, 0, 16);
            nc->addr_state = QZCL_ADDR_HOST;
            *more = nc->failover_name[0] != '\0' ? 1 : 0;
        }
        break;
    case QZCL_ADDR_FAILOVER:
        if (known) {
            nc->addr_state = QZCL_ADDR_IFGROUP;
        } else {
            std::memset(nc->ifgroup_ipv6, 0, 16);
            nc->addr_state = QZCL_ADDR_HOST;
        }
        break;
    default:
        break;
    }
}

// ---- Dropping a transport ----

void qzcl_nfs_destroy_nfs_conn_auths(qzcl_nfs_conn_t *nc)
{
    if (nc == nullptr)
        return;
    CLIENT *cl = nc->nfs_client;
    if (cl != nullptr) {
        // The client's credential is normally one of the connection's two, which are destroyed
        // further down; destroying it here as well would free it twice. Only a third, foreign one
        // is dropped at this point.
        if (cl->cl_auth != nullptr && cl->cl_auth != nc->root_auth && cl->cl_auth != nc->user_auth) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
                   "nfs_conn->nfs_client->cl_auth == NULL || nfs_conn->nfs_client->cl_auth == nfs_conn->root_auth || "
                   "nfs_conn->nfs_client->cl_auth == nfs_conn->user_auth");
            // A credential the connection does not own is the client's to drop.
            auth_destroy(cl->cl_auth);
        }
        // Cleared before the credentials go, so that the client is not left pointing at freed
        // memory and qzcl_nfsclnt_destroy finds nothing more to drop.
        cl->cl_auth = nullptr;
    }
    if (nc->root_auth != nullptr)
        auth_destroy(nc->root_auth);
    // Both fields may hold the same credential, which must be destroyed once only.
    if (nc->user_auth != nullptr && nc->user_auth != nc->root_auth)
        auth_destroy(nc->user_auth);
    nc->root_auth = nc->user_auth = nullptr;
}

// Destroys the client but leaves root_auth and user_auth to the connection, so it can also be
// called without qzcl_nfs_destroy_nfs_conn_auths. A second call does nothing, because nfs_client
// is reset to null.
void qzcl_nfsclnt_destroy(qzcl_nfs_conn_t *nc)
{
    if (nc == nullptr || nc->nfs_client == nullptr)
        return;
    CLIENT *cl = nc->nfs_client;
    if (cl->cl_auth != nullptr) {
        if (cl->cl_auth != nc->root_auth && cl->cl_auth != nc->user_auth)
            auth_destroy(cl->cl_auth);
        cl->cl_auth = nullptr;
    }
    clnt_async_destroy(cl);
    nc->nfs_client = nullptr;
}

namespace {

// Credentials go first, while the client that refers to them still exists, then the client itself.
// Resetting ssl_connect_state makes the next transport start without the old one's TLS state.
// Repeated calls are harmless, since the pointers are null after the first.
void drop_transport(qzcl_nfs_conn_t *nc)
{
    nc->ssl_connect_state = 0;
    qzcl_nfs_destroy_nfs_conn_auths(nc);
    qzcl_nfsclnt_destroy(nc);
}

}  // namespace

// ---- Storage-object relookup ----

qz_err_t *qzcl_nfs_ksv_relookup(qzcl_conn *conn)
{
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    if (nc->saved_auth.storage_object[0] == '\0') {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
               "%s(): Storage object relookup is not required in a non-TX environment, hence skipping it.", __func__);
        return nullptr;
    }
    // The location lookup itself belongs to the scale-out operations, which
    // set storage_object; until they do there is nothing to look up.
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: storage object lookup not available for %s", __func__,
                      nc->saved_auth.storage_object);
}

// ---- Reconnect ----

qz_err_t *qzcl_nfs_ksv_reconnect(qzcl_conn *conn, int redirect)
{
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    const char *word = redirect != 0 ? "redirection" : "reconnection";
    qzcl_api_clock api;
    qzcl_busy_window window;
    window.window_start = qz_time_now();
    if (qzcl_get_cancel_reconnect() != 0) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Cancel request processed in %s", __func__);
        return qz_err_fmt(5517, "Cancel request processed in %s", __func__);
    }
    // The host's own address gets the larger of the two timeouts: with reconnect_timeout 60 and
    // conn_timeout 120 the limit is 120.
    const qz_uint32_t host_budget = nc->reconnect_timeout > nc->conn_timeout ? nc->reconnect_timeout : nc->conn_timeout;
    // Appliances that never proved themselves are reconnected only at their
    // host name's own address.
    const bool proven = proven_login(nc);
    qz_err_t *err = nullptr;
    bool login_failure = false, opened = false;
    // Each pass takes one address and the inner loop works on it: open, probe, login, TLS, mount.
    // Leaving the inner loop with err null ends the reconnect; otherwise the tests at the bottom
    // decide whether another pass follows. The walk steps before the first open, so a connection
    // at HOST with a known group address tries the group first.
    for (int pass = 1;; pass++) {
        int more = 0;
        if (proven) {
            if (nc->use_ipv4 != 0)
                qzcl_nfs_ksv_reconnect_next_ipv4(nc, &more);
            else
                qzcl_nfs_ksv_reconnect_next_ipv6(nc, &more);
        } else {
            nc->addr_state = QZCL_ADDR_HOST;
        }
        const char *name;
        qz_uint32_t limit;
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, state_line(nc->addr_state), word);
        // A group address is opened under the name last connected to, which may be the failover
        // name, or under host_name if there is none yet. Setting more here and for the failover
        // name guarantees a further pass after a failure, so the walk can get back to the host.
        if (nc->addr_state == QZCL_ADDR_IFGROUP || nc->addr_state == QZCL_ADDR_IFGROUP_ALT) {
            name = nc->cur_host != nullptr ? nc->cur_host : nc->host_name;
            limit = QZCL_OTHER_ADDR_SECS;
            more = 1;
        } else if (nc->addr_state == QZCL_ADDR_FAILOVER) {
            name = nc->failover_name;
            limit = QZCL_OTHER_ADDR_SECS;
            more = 1;
        } else {
            // Also brings any state the walk does not know back to HOST. Here more keeps what the
            // walk set: 1 only when a failover name is still to come.
            nc->addr_state = QZCL_ADDR_HOST;
            name = nc->host_name;
            limit = host_budget;
        }
        // Declared per pass, so each address gets its own single retry after error 6035.
        bool retried_6035 = false;
        (void)(err);
        err = nullptr;
        login_failure = false;
        api.mark = qz_time_now();
        for (;;) {
            int busy = window.flag;
            // A pass after a failed login finds that login's transport open
            // (only one this reconnect opened: it never drops another's).
            if (opened)
                drop_transport(nc);
            err = qzcl_nfs_open_tcp(name, 0, limit, nc, nc->max_outstanding, nc->bind_type, nc->bind_param, &busy);
            opened = opened || err == nullptr;
            api.step(__func__);
            window.count();
            if (err == nullptr && api.passed()) {
                // An open after the deadline is no reconnect: drop it.
                drop_transport(nc);
                err = qz_err_fmt(5203, "QZP API timedout.");
            }
            if (err != nullptr) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "NFS %s Failed on IP %s", word, nc->host_ip);
                // A timeout on the default port may mean only that the port is blocked, so the
                // same address is tried again through the portmapper while time remains.
                // use_portmapper then stays set, which keeps a second timeout from coming back
                // here.
                if (qz_errno(err) == 5203 && nc->use_portmapper == 0 && !api.passed()) {
                    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr,
                           "Default port is blocked while reconnecting to QZ IP: %s, retry via portmapper.", nc->host_ip);
                    nc->use_portmapper = 1;
                    (void)(err);
                    continue;
                }
                // Remembers which group address could not be opened; failures on the host or
                // failover address leave the earlier value alone.
                if (nc->addr_state == QZCL_ADDR_IFGROUP || nc->addr_state == QZCL_ADDR_IFGROUP_ALT)
                    qz_safe_strncpy(nc->ifgroup_fail_ip, nc->host_ip, sizeof nc->ifgroup_fail_ip);
                break;
            }
            qzcl_system_info_t info{};
            qz_err_t *probe = qzcl_nfs_get_system_info(conn, &info, 1);
            // On the first 6035 the transport is dropped and the same address reopened through the
            // portmapper. A second 6035, like any other probe error, does not end the pass: the
            // login, TLS and mount steps below decide.
            if (probe != nullptr && qz_errno(probe) == 6035 && !retried_6035) {
                (void)(probe);
                retried_6035 = true;
                drop_transport(nc);
                nc->use_portmapper = 1;
                nc->prog_unavail = 1;
                qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "NFS %s get system info fail", word);
                continue;
            }
            (void)(probe);
            if (api.passed()) {
                // The deadline passed while the appliance was probed.
                drop_transport(nc);
                err = qz_err_fmt(5203, "QZP API timedout.");
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "NFS %s Failed on IP %s", word, nc->host_ip);
                break;
            }
            nc->reconnect_gen++;
            // Compares pointers, not text: name was set from the connection's own fields. A group
            // address reached under the failover name therefore keeps cur_host on the failover
            // name. cur_host points into the connection and owns nothing.
            nc->cur_host = name == nc->failover_name ? nc->failover_name : nc->host_name;
            nc->prog_unavail = 0;
            nc->needs_recovery = 0;
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "NFS %s Succeeded on IP %s and via %s", word, nc->host_ip,
                   nc->use_portmapper != 0 ? "portmapper" : "default_port");
            // Connections without a proven login skip the key exchange and go straight to the TLS
            // and mount steps.
            if (proven) {
                qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "calling qzcl_generate_psk_key in qzcl_nfs_reconnect");
                qzcl_ksv_querysec_data_t qs{};
                qzcl_ksv_mntsec_plain_t *reply = nullptr;
                qz_uint32_t flags = QZCL_KSV_LOGIN_RECONNECT;
                err = qzcl_ksv_generate_psk_key(nc->cd, &qs, &nc->saved_auth.cred, &reply, &flags);
                // Only the outcome in err is needed, so the exchange's secrets are released on
                // success and failure alike. The record itself is wiped last, because the releases
                // before it still need its pointers and the secret's length.
                qzcl_free_rsa_public_key(&qs);
                if (qs.dh_secret != nullptr)
                    OPENSSL_clear_free(qs.dh_secret, qs.dh_secret_len);
                OPENSSL_cleanse(&qs, sizeof qs);
                if (reply != nullptr)
                    qzcl_ksv_auth_free_cleansed_buffer(reply, sizeof *reply);
                if (err != nullptr) {
                    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "qzcl_generate_psk_key on reconnect failed (%d): %s",
                           qz_errno(err), qz_errstr(err));
                    // A timeout is not a rejected login, so it does not earn the extra pass that
                    // login_failure grants below.
                    login_failure = qz_errno(err) != 5203;
                    break;
                }
            }
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "calling qzcl_reconnect_ssl_conn in qzcl_nfs_reconnect");
            // TLS must follow the login and come before the mount is authenticated again. A
            // failure in either step counts as a login failure.
            if ((err = qzcl_reconnect_ssl_conn(nc, 1)) != nullptr) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "qzcl_reconnect_ssl_conn failed on %s (%d): %s", word,
                       qz_errno(err), qz_errstr(err));
                login_failure = true;
                break;
            }
            if ((err = qzcl_nfs_ksv_reauth(nc, redirect)) != nullptr) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "qzcl_nfs_ksv_reauth failed on %s (%d): %s", word,
                       qz_errno(err), qz_errstr(err));
                login_failure = true;
                break;
            }
            if (nc->saved_auth.storage_object[0] != '\0' && nc->qzr_max_version >= 42) {
                if ((err = qzcl_nfs_ksv_relookup(conn)) != nullptr)
                    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "qzcl_nfs_ksv_relookup failed");
            }
            break;
        }
        if (err == nullptr)
            return nullptr;
        // 5517 is the cancel error, so no further address is tried, whatever more says.
        if (qz_errno(err) == 5517)
            break;
        // With no time limit the walk ends when no address is left, except that a login failure on
        // pass 1 gets one more pass. Example: an unproven connection has more = 0, so a failed
        // open ends it at once, while a failed mount is tried a second time. With a time limit,
        // passes go on until it has run out.
        if (api.timeout == 0) {
            if (more == 0 && (pass != 1 || !login_failure))
                break;
        } else if (api.passed()) {
            break;
        }
    }
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "NFS %s on %s Failed", word, nc->host_ip);
    return err;
}

qz_err_t *qzcl_nfs_reconnect(qzcl_conn *conn, int redirect) { return qzcl_nfs_ksv_reconnect(conn, redirect); }

// ---- Interface-group move of data jobs ----

qz_err_t *qzcl_vplovi_nfs_update(qzcl_conn **conn, int *offered)
{
    // Set to 0 first, so that it reads "not offered" on each error path and when the connection
    // has no capability record.
    if (offered != nullptr)
        *offered = 0;
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    if (qz_err_t *e = qzcl_ksv2_getinfo_by_conn(*conn, 0, nullptr)) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "vplovi_nfs_update:  Failed ksv2_getinfo");
        return e;
    }
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    // Either bit is enough: cap_flags 0x400 gives 1, while 0x1 gives 0.
    if (offered != nullptr && nc->caps != nullptr)
        *offered = (nc->caps->cap_flags & (0x20u | 0x400u)) != 0 ? 1 : 0;
    return nullptr;
}

namespace {

// True for a policy such as {1, 0}, false for {1, 1} and {0, 0}. The callers use it to refuse, or
// to retry, a data job that ended up on the host's own address.
bool ifgroup_required(const qzcl_nfs_conn_t *nc) { return nc->ifgroup_policy[0] != 0 && nc->ifgroup_policy[1] == 0; }

// Asks the appliance for its group address and moves the connection there. Each way out leaves
// ifgroup_tried at 1, failures included, so the move is attempted once until
// qzcl_nfs_bounce_connection clears the mark.
qz_err_t *vplovi_nfs_connect(qzcl_conn *conn)
{
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    if (nc->ifgroup_tried != 0)
        return nullptr;
    const bool v6 = nc->use_ipv4 == 0 && nc->use_ipv6 != 0;
    // The old addresses are cleared before the query, so that an address found afterwards comes
    // from this answer and not from an earlier one.
    if (v6) {
        std::memset(nc->ifgroup_ipv6, 0, 16);
        std::memset(nc->ifgroup_ipv6_alt, 0, 16);
    } else {
        nc->ifgroup_ipv4 = nc->ifgroup_ipv4_alt = 0;
    }
    int offered = 0;
    qzcl_conn *c = conn;
    if (qz_err_t *e = qzcl_vplovi_nfs_update(&c, &offered)) {
        nc->ifgroup_tried = 1;
        return e;
    }
    if (!offered) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "vplovi_nfs_connect: ifgroup disabled");
        nc->ifgroup_tried = 1;
        return nullptr;
    }
    if (v6) {
        if (all_zero(nc->ifgroup_ipv6, 16)) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "vplovi_nfs_connect: Bad ifgroup IPv6");
            nc->ifgroup_tried = 1;
            return nullptr;
        }
        // The connection already uses the group's address, so reopening it would gain nothing.
        if (std::memcmp(nc->ifgroup_ipv6, nc->ipv6_in_use, 16) == 0) {
            nc->ifgroup_tried = 1;
            return nullptr;
        }
    } else {
        if (nc->ifgroup_ipv4 == 0) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "vplovi_nfs_connect: Bad ifgroup IPv4");
            nc->ifgroup_tried = 1;
            return nullptr;
        }
        if (nc->ifgroup_ipv4 == nc->ipv4_in_use) {
            nc->ifgroup_tried = 1;
            return nullptr;
        }
    }
    // Only an appliance that proved itself at login is followed to another address.
    if (!proven_login(nc)) {
        nc->ifgroup_tried = 1;
        return nullptr;
    }
    // The caller has to drop the old transport itself: the reconnect drops only those it has
    // opened. From HOST, the walk's first step then selects the group address just learned.
    drop_transport(nc);
    qz_err_t *err = qzcl_nfs_ksv_reconnect(conn, 0);
    nc->ifgroup_tried = 1;
    return err;
}

}  // namespace

// Does nothing for jobs other than image writes and reads, or once the move has been tried.
qz_err_t *qzcl_vplovi_connect(qzcl_conn *conn, qz_uint32_t job)
{
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    if (nc->ifgroup_tried != 0 || (job != QZCL_JOB_IMAGE_WRITE && job != QZCL_JOB_IMAGE_READ))
        return nullptr;
    qz_err_t *err = vplovi_nfs_connect(conn);
    // The move can return without error and still leave the state at HOST, for instance when the
    // group is disabled or the walk fell back to the host. If the policy requires the group, the
    // job is then stopped with 5517.
    if (err == nullptr && nc->addr_state == QZCL_ADDR_HOST && ifgroup_required(nc))
        return qz_err_fmt(5517, "Cancel job for non-ifgroup interface");
    return err;
}

// ---- Bounce ----

qz_err_t *qzcl_nfs_bounce_connection(qzcl_conn *conn)
{
    if (conn == nullptr)
        return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "nfs connection error");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    // Saved before the reconnect, which reports host_ip for whichever address it opens. With no
    // job set, the values from an earlier bounce are kept.
    if (nc->job != 0) {
        nc->saved_job = nc->job;
        qz_safe_strncpy(nc->job_ip, nc->host_ip, sizeof nc->job_ip);
    }
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "(%s) RPC failed for job = %d on %s", __func__, static_cast<int>(nc->job),
           nc->host_ip);
    drop_transport(nc);
    qz_err_t *err = qzcl_nfs_ksv_reconnect(conn, 0);
    // The data job landed on the host although the group is required, so the mark is cleared and
    // the next qzcl_vplovi_connect tries the move again. This is checked even when the reconnect
    // failed.
    if ((nc->saved_job == QZCL_JOB_IMAGE_WRITE || nc->saved_job == QZCL_JOB_IMAGE_READ) &&
        nc->addr_state == QZCL_ADDR_HOST && ifgroup_required(nc))
        nc->ifgroup_tried = 0;
    return err;
}
