// The synchronous call engine: every remote procedure's call runs through
// here, bounded by the API deadline, the connection's time-out and a count
// of passes, with credentials refreshed, HA failover of the deduplicating
// writes recognised and the connection bounced after transport failures.
#include <cinttypes>
#include <cstring>

#include "proto/ksv_proc_table.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_init.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

constexpr int QZ_MOD = 2;
// The longest time-out in seconds given to one call, even when the API deadline is further away.
constexpr qz_int64_t QZCL_CALL_TIMEOUT_MAX = 330;
// Counts calls apart from those followed by a scale-out wait, so the two limits do not use each
// other up.
constexpr qz_uint32_t QZCL_MAX_CALLS = 3;
constexpr qz_uint32_t QZCL_TRANSIENT_RETRIES = 3;
// In seconds. With three waits allowed, a call can spend up to 180 seconds waiting before it is
// given up.
constexpr unsigned QZCL_TRANSIENT_WAIT = 60;
constexpr qz_uint32_t QZCL_SERVER_SCALE_OUT = 0x2;
constexpr qz_uint32_t QZCL_HA_FAILOVER_STATUS = 5549;
// Procedure numbers from here on are not redirected (nor valid).
constexpr qz_uint32_t QZCL_PROC_REDIRECT_END = 171;
constexpr qz_uint32_t QZCL_PROC_NO_REDIRECT = 0x8;
constexpr qz_uint32_t QZCL_PROC_REDIRECTABLE = 0x1;

bool same_stub(qzcl_nfs_stub_t a, qzcl_nfs_stub_t b) { return a == b; }

template <typename... S>
bool stub_is_one_of(qzcl_nfs_stub_t stub, S... stubs)
{
    // The stubs have different signatures, so each is converted to the common pointer type before
    // it is compared.
    return (same_stub(stub, qzcl_nfs_stub(stubs)) || ...);
}

// Transport failures a bounce may mend.
bool recoverable(enum clnt_stat st)
{
    switch (st) {
    case RPC_CANTSEND:
    case RPC_CANTRECV:
    case RPC_TIMEDOUT:
    case RPC_PROGUNAVAIL:
    case RPC_PROGNOTREGISTERED:
    case RPC_FAILED:
        // A bounce is tried for these only. RPC_SYSTEMERROR is missing on purpose of order: on a
        // scale-out server the caller treats it as transient before asking here.
        return true;
    default:
        return false;
    }
}

// Failures of a reply that came whole: the stream is still in step, and
// the client's sticky error would fail every later call of the connection,
// which no bounce repairs (these are not bounced).
bool reply_level(enum clnt_stat st)
{
    return st == RPC_PROCUNAVAIL || st == RPC_PROGVERSMISMATCH || st == RPC_SYSTEMERROR || st == RPC_CANTDECODERES;
}

// The login's calls: their failure lets the connect sequence connect once
// more instead of bouncing a connection that is not logged in yet.
bool login_stub(qzcl_nfs_stub_t stub)
{
    return stub_is_one_of(stub, nfsproc3_ksvquerysec_3, nfsproc3_ksvmntsec_3, nfsproc3_qzp_auth_mount_3);
}

// Seconds left before the API deadline of a call that started at `start`.
qz_int64_t api_left(qz_uint32_t api_timeout, qz_int64_t start)
{
    // Signed, so that an overrun shows as a negative number: a time-out of 30 with 35 seconds gone
    // gives -5, where unsigned arithmetic would wrap to a huge remainder.
    return static_cast<qz_int64_t>(api_timeout) - _qzp_api_elapsed_time(start);
}

// "qzcl connection %d mutex" for the length of a call, let go around the
// client core's HA and reconnect recovery.
class conn_lock {
public:
    explicit conn_lock(qz_mutex_t *m) : m_(m) { qz_mutex_lock(m_); }
    ~conn_lock() { qz_mutex_unlock(m_); }
    conn_lock(const conn_lock &) = delete;
    conn_lock &operator=(const conn_lock &) = delete;
    // What conn_mutex guards may have changed when this returns, so callers must read the client
    // pointer again and not keep one from before.
    template <typename F>
    auto unlocked(F fn)
    {
        qz_mutex_unlock(m_);
        // The destructor takes the mutex back after fn's value has been formed, so the lock is
        // held again on return without a named result, and also if fn throws.
        struct relock {
            qz_mutex_t *m;
            ~relock() { qz_mutex_lock(m); }
        } r{m_};
        return fn();
    }

private:
    qz_mutex_t *m_;
};

qz_err_t *api_timed_out(const char *func, qz_uint32_t proc, const char *log_name, qz_int64_t start)
{
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): API timeout before calling RPC:[%ld][%s], API_START_TIME:%ld", func,
           static_cast<long>(proc), log_name, static_cast<long>(start));
    return qz_err_fmt(5203, "QZP API timedout.");
}

}  // namespace

qz_err_t *qzcl_do_nfs_proc(qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args, enum clnt_stat *rpc_stat, void *res,
                           int use_root, const char *log_name, qz_uint32_t proc)
{
    // A null connection is let through here, without a deadline, and is refused later by the
    // redirect step.
    qzcl_nfs_conn_t *nc = conn != nullptr && *conn != nullptr ? qzcl_nfs_of(*conn) : nullptr;
    qz_int64_t start = _qzp_api_get_time();
    qz_uint32_t api_timeout = _get_api_timeout();
    struct timeval per_call {};
    const struct timeval *timeout = nullptr;
    // A thread outside any exported call (start 0) has no deadline.
    if (api_timeout != 0 && start != 0 && nc != nullptr) {
        // Another thread's bounce replaces the client under conn_mutex.
        bool has_client, read_ok = true;
        {
            // The block ends this lock before qzcl_do_nfs_proc_timeout is called, which takes the
            // same mutex itself.
            conn_lock lock(&nc->conn_mutex);
            has_client = nc->nfs_client != nullptr;
            struct timeval current;
            if (has_client)
                read_ok = clnt_control(nc->nfs_client, CLGET_TIMEOUT, reinterpret_cast<char *>(&current));
        }
        // Without a client no time-out is worked out; the call below reports the missing
        // connection.
        if (has_client) {
            qz_int64_t left = api_left(api_timeout, start);
            if (_qzp_api_timed_out() || left <= 0)
                return api_timed_out(__func__, proc, log_name, start);
            if (!read_ok)
                return qz_err_fmt(QZ_ERR_SYSTEM, "cannot read timeout from nfs_client");
            // With 500 seconds left the call gets 330, and with 20 left it gets 20. If no deadline
            // applies, the pointer stays null and the client keeps its own time-out.
            per_call.tv_sec = left <= QZCL_CALL_TIMEOUT_MAX ? left : QZCL_CALL_TIMEOUT_MAX;
            timeout = &per_call;
        }
    }
    // Root credentials are not used on this protocol, whatever the caller asked for.
    if (nc != nullptr && nc->nfs_protocol == 1)
        use_root = 0;
    return qzcl_do_nfs_proc_timeout(conn, stub, args, rpc_stat, res, use_root, log_name, timeout, proc);
}

qz_err_t *qzcl_do_nfs_proc_timeout(qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args, enum clnt_stat *rpc_stat,
                                   void *res, int use_root, const char *log_name, const struct timeval *timeout,
                                   qz_uint32_t proc)
{
    enum clnt_stat local_stat;
    if (rpc_stat == nullptr)
        rpc_stat = &local_stat;
    *rpc_stat = RPC_FAILED;
    if (stub == nullptr || log_name == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // Has to come before nc is read and the mutex taken, because a redirect can put another
    // connection into *conn.
    if (qz_err_t *e = qzcl_nfs_redirect_from_dispatch(conn, log_name, proc))
        return e;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    // host_ip changes with a bounce, which holds conn_mutex.
    conn_lock lock(&nc->conn_mutex);
    // Messages name the address held on entry, even after a bounce has changed host_ip.
    char server[sizeof nc->host_ip];
    qz_safe_strncpy(server, nc->host_ip, sizeof server);

    const qz_uint32_t api_timeout = _get_api_timeout();
    const qz_int64_t api_start = _qzp_api_get_time();
    const bool deadline = api_timeout != 0 && api_start != 0;
    const qz_int64_t start = qz_time_now();
    struct timeval per_call {};
    // A copy, since the remaining time may be shortened between passes while the caller's value is
    // const.
    if (timeout != nullptr)
        per_call = *timeout;

    qz_uint32_t calls = 0, transient_retries = 0;
    // Neither flag is lowered again during the call: after one transient failure, later failures
    // also take the waiting path, and after one good bounce the recovery step runs on each later
    // pass that reaches it.
    bool transient = false, bounce_ok = false;
    for (;;) {
        // Every pass after the first is bounded: by the API deadline, by
        // conn_timeout, and (apart from the scale-out waits, which have
        // their own count) by three calls.
        if (calls != 0) {
            if (deadline) {
                qz_int64_t left = api_left(api_timeout, api_start);
                if (_qzp_api_timed_out() || left <= 0) {
                    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s(): API timedout while retrying bounced RPC=%ld\n",
                           __func__, static_cast<long>(proc));
                    return qz_err_fmt(5203, "QZP API timedout.");
                }
                // The time-out only ever shrinks: a 330-second allowance with 12 seconds left
                // before the deadline becomes 12.
                if (timeout != nullptr && left < per_call.tv_sec) {
                    per_call.tv_sec = left;
                    per_call.tv_usec = 0;
                }
            }
            qz_int64_t elapsed = qz_time_now() - start;
            // With five calls made and two of them followed by a scale-out wait, the count is 3
            // and the loop ends. An open repeated after an HA failover counts as an ordinary call.
            if (elapsed >= static_cast<qz_int64_t>(nc->conn_timeout) || calls - transient_retries >= QZCL_MAX_CALLS) {
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
                       "%s(): Max retry limit reached for RPC:%ld, time elapsed:%lu secs, retry attempts:%u\n",
                       __func__, static_cast<long>(proc), static_cast<unsigned long>(elapsed), calls);
                return qz_err_fmt(5203, "Max retry limit reached for procedure=%s", log_name);
            }
        }
        // Fetched again on each pass, because a bounce or the recovery may have replaced the
        // client.
        CLIENT *cl = nc->nfs_client;
        if (cl == nullptr)
            return qz_err_fmt(QZ_ERR_SYSTEM, "connection no longer valid");
        struct timeval saved_timeout {};
        // The client's time-out is shared by later calls of the connection, so the old value is
        // saved here and put back after the stub returns.
        if (timeout != nullptr) {
            if (!clnt_control(cl, CLGET_TIMEOUT, reinterpret_cast<char *>(&saved_timeout)))
                return qz_err_fmt(QZ_ERR_SYSTEM, "cannot read timeout from nfs_client");
            if (!clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&per_call)))
                return qz_err_fmt(QZ_ERR_SYSTEM, "cannot set timeout for nfs_client");
        }
        calls++;
        bool called = true;
        // The root credentials are swapped in for this one call under the mutex and swapped out
        // straight after, so no other call goes out with them. If root was asked for but root_auth
        // is null, the call uses the client's present credentials without a refresh.
        if (use_root && nc->root_auth != nullptr) {
            AUTH *saved_auth = cl->cl_auth;
            cl->cl_auth = nc->root_auth;
            *rpc_stat = stub(args, res, cl);
            cl->cl_auth = saved_auth;
        } else if (!use_root && qzcl_nfs_auth_refresh(nc) != 0) {
            // Nothing was sent, so *rpc_stat still holds the value set before this pass. The
            // failure skips the status checks and goes to the bounce or the wait.
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Auth update failed(%s): procedure=%s retval=%d on %s\n", __func__,
                   log_name, static_cast<int>(*rpc_stat), server);
            called = false;
        } else {
            *rpc_stat = stub(args, res, cl);
        }
        if (timeout != nullptr && !clnt_control(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&saved_timeout)))
            return qz_err_fmt(QZ_ERR_SYSTEM, "cannot restore timeout for nfs_client");
        const enum clnt_stat st = *rpc_stat;

        if (called && st == RPC_SUCCESS) {
            int retry = 0;
            // Transport success is not yet the end: an HA failover is reported inside the decoded
            // result. Without one, the answer goes to the caller, whatever other status it
            // carries.
            if (!qzcl_is_ha_failover(stub, log_name, res, &retry, args))
                return nullptr;
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "(%s): HA failover error from %s, calling HA Recovery\n", __func__,
                   log_name);
            const char *host = nc->host_name;
            lock.unlocked([host] { qzcl_remote_ha_recovery(host); });
            // These five return an error, so the caller learns of the failover from it. The other
            // writes return null with the status word already zeroed by qzcl_is_ha_failover.
            if (stub_is_one_of(stub, nfsproc3_qzp_recv_refs_3, nfsproc3_qzp_send_refs_3, nfsproc3_qzp_send_segs_3,
                               nfsproc3_qzp_commit_3, nfsproc3_qzp_close_file_3))
                return qz_err_fmt(5549, "HA failover");
            if (!retry)
                return nullptr;
            // The open is sent again: its decoded answer goes first.
            xdr_free(cat_xdrproc(xdr_QZP_OPEN_FILE3res), static_cast<char *>(res));
            // Decoding again must start from null pointers, since those freed just above would
            // otherwise be reused.
            std::memset(res, 0, sizeof(QZP_OPEN_FILE3res));
            *rpc_stat = RPC_FAILED;
            continue;
        }
        if (called) {
            if ((nc->server_flags & QZCL_SERVER_SCALE_OUT) != 0 && st == RPC_SYSTEMERROR)
                transient = true;
            // A transient failure is excluded first, because RPC_SYSTEMERROR would not pass as
            // recoverable.
            if (!transient && !recoverable(st)) {
                qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
                       "Unrecoverable RPC failure (%s): procedure=%s retval=%d on %s (returning QZ_ERR_RPC_CONN_FAIL)\n",
                       __func__, log_name, static_cast<int>(st), server);
                if (reply_level(st))
                    clnt_async_reset_error(cl);
                return qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "unrecoverable rpc failure for procedure=%s, retval=%d  on %s",
                                  log_name, static_cast<int>(st), server);
            }
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "RPC failed (%s): procedure=%s retval=%d on %s\n", __func__, log_name,
                   static_cast<int>(st), server);
        }
        qz_err_t *err = nullptr;
        if (transient) {
            if (transient_retries >= QZCL_TRANSIENT_RETRIES) {
                qz_err_t *e = qzcl_nfs_err_fmt(QZ_ERR_SYSTEM, "RPC failure for procedure=%s, retval=%d on %s (%s)",
                                               log_name, static_cast<int>(st), server, __func__);
                qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
                       "RPC failure due to ZNL transient error for procedure=%s, retval=%d (%s), Max %u retries "
                       "exceeded, returning %d",
                       log_name, static_cast<int>(st), __func__, QZCL_TRANSIENT_RETRIES, qz_errno(e));
                // The error would otherwise stick to the client and fail the connection's next
                // call too.
                clnt_async_reset_error(cl);
                return e;
            }
            // The wait never runs past the API deadline nor conn_timeout.
            if (deadline && api_left(api_timeout, api_start) <= static_cast<qz_int64_t>(QZCL_TRANSIENT_WAIT))
                return api_timed_out(__func__, proc, log_name, api_start);
            qz_int64_t elapsed = qz_time_now() - start;
            // For a conn_timeout of 300, a wait that would begin at 240 seconds is refused because
            // it would end at the limit.
            if (elapsed + static_cast<qz_int64_t>(QZCL_TRANSIENT_WAIT) >= static_cast<qz_int64_t>(nc->conn_timeout))
                return qz_err_fmt(5203, "Max retry limit reached for procedure=%s", log_name);
            transient_retries++;
            qz_sleep(QZCL_TRANSIENT_WAIT);
            clnt_async_reset_error(cl);
        } else {
            if (login_stub(stub))
                return qz_err_fmt(5522,
                                  "Don't bounce the connection for RPC failure for procedure=%s, retval=%d on %s (%s)",
                                  log_name, static_cast<int>(st), server, __func__);
            // async_mutex is taken while conn_mutex is held, so code needing both must keep this
            // order to avoid a deadlock.
            qz_mutex_lock(&nc->async_mutex);
            err = qzcl_nfs_bounce_connection(*conn);
            qz_mutex_unlock(&nc->async_mutex);
            if (err == nullptr) {
                bounce_ok = true;
            } else if (qz_errno(err) == 5517) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "Breaking out of %s due to client cancel request, procedure=%s",
                       __func__, log_name);
                return err;
            } else if (qz_errno(err) == 5203) {
                qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "Breaking out of %s due to TIMEOUT error, procedure=%s",
                       __func__, log_name);
                return err;
            }
        }
        // Recovery runs when deduplicated files are open or a bounce has succeeded. If neither
        // holds, a failed bounce keeps its own error, which is returned just below; a null error
        // leads to the next pass and its limits.
        if (nc->dedup_open != 0 || bounce_ok) {
            qzcl_conn *c = *conn;
            err = lock.unlocked([c] { return qzcl_remote_recover_stravo(c); });
        }
        if (err != nullptr)
            return err;
    }
}

void qzcl_nfs_free_result(enum clnt_stat stat, xdrproc_t xdr_res, void *res)
{
    // A reply that failed while being decoded may already have allocated parts, so it is freed
    // like a complete one. For other statuses the function does nothing.
    if (res != nullptr && xdr_res != nullptr && (stat == RPC_SUCCESS || stat == RPC_CANTDECODERES))
        xdr_free(xdr_res, static_cast<char *>(res));
}

int qzcl_is_ha_failover(qzcl_nfs_stub_t stub, const char * /*log_name*/, void *res, int *retry, void * /*args*/)
{
    if (retry != nullptr)
        *retry = 0;
    // Only these procedures' results are read: each begins with its status
    // word (others, one-way calls among them, may have no such record).
    const bool open = stub_is_one_of(stub, nfsproc3_qzp_open_file_3);
    const bool close = stub_is_one_of(stub, nfsproc3_qzp_close_file_3);
    const bool write = stub_is_one_of(stub, nfsproc3_qzcp_write_3, nfsproc3_qzp_send_refs_3, nfsproc3_qzp_recv_refs_3,
                                      nfsproc3_qzp_send_segs_3, nfsproc3_qzp_syn_wr_3, nfsproc3_qzp_commit_3,
                                      nfsproc3_qzp_enhanced_write_3);
    if (res == nullptr || !(open || close || write))
        return 0;
    qz_uint32_t status;
    // The status is read as raw bytes, which serves the different result types alike because it
    // comes first in each.
    std::memcpy(&status, res, sizeof status);
    if (status != QZCL_HA_FAILOVER_STATUS)
        return 0;
    // Only an open is to be sent again; close and the writes leave *retry at 0.
    if (open && retry != nullptr)
        *retry = 1;
    // A write's status is overwritten with 0 so that its result reads as accepted. An open or a
    // close keeps 5549 in place.
    if (write) {
        const qz_uint32_t ok = 0;
        std::memcpy(res, &ok, sizeof ok);
    }
    return 1;
}

qz_err_t *qzcl_nfs_redirect_from_dispatch(qzcl_conn **conn, const char *log_name, qz_uint32_t proc)
{
    if (conn == nullptr || *conn == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    if ((nc->server_flags & QZCL_SERVER_SCALE_OUT) == 0)
        return nullptr;
    // Guards the table index below: 170 is the last procedure accepted. Connections without the
    // scale-out flag have already returned, so their numbers are not checked here.
    if (proc >= QZCL_PROC_REDIRECT_END) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Invalid rpc procedure %s(%lu) specified\n", log_name,
               static_cast<unsigned long>(proc));
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid rpc procedure %s(%lu) specified\n", log_name,
                          static_cast<unsigned long>(proc));
    }
    const nfs3_proc_t &row = nfs3_proc_table[proc];
    if ((row.flags & QZCL_PROC_NO_REDIRECT) != 0)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "rpc procedure %s(%lu) not supported for redirection\n", log_name,
                          static_cast<unsigned long>(proc));
    // Types 1 and 2 pick the first or second object location through row.type - 1. Types 0 and 3
    // stay on the present connection, as do rows without the redirectable flag.
    if ((row.flags & QZCL_PROC_REDIRECTABLE) == 0 || row.type == 0 || row.type == 3)
        return nullptr;
    if (row.type > 3) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "unhandled or invalid type value %d for dispatch entry %s\n",
               static_cast<int>(row.type), row.name);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "unhandled or invalid type value %d for dispatch entry %s\n",
                          static_cast<int>(row.type), row.name);
    }
    qzcl_location_t locs[2];
    if (qz_err_t *e = qzcl_remote_object_locations(*conn, &locs[0], &locs[1]))
        return e;
    qzcl_location_t &loc = locs[row.type - 1];
    // Both texts are terminated before they are compared, so a name that fills its whole array
    // cannot run past the end.
    loc.host[sizeof loc.host - 1] = '\0';
    loc.ip[sizeof loc.ip - 1] = '\0';
    // No redirect is made when the location is empty or is the host already connected to; a match
    // of either name or address is enough.
    if (loc.host[0] == '\0' || (nc->host_name != nullptr && std::strcmp(loc.host, nc->host_name) == 0) ||
        std::strcmp(loc.ip, nc->host_ip) == 0)
        return nullptr;
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr, "%s: ZNL: Redirecting %s(%lu) based on dispatch table to hostname=%s(ip=%s)",
           __func__, log_name, static_cast<unsigned long>(proc), loc.host, loc.ip);
    return qzcl_nfs_redirect_to_host(conn, &loc);
}

qz_err_t *qzcl_nfs_redirect_to_host(qzcl_conn **conn, const qzcl_location_t *loc)
{
    if (conn == nullptr || *conn == nullptr || loc == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid qzcl_nfs_conn_t args");
    // The order matters: the current file is resolved on the connection that the redirect leaves
    // in *conn, and is not touched if the redirect fails.
    if (qz_err_t *e = qzcl_remote_redirect_connection(conn, loc->host, loc->ip))
        return e;
    return qzcl_remote_resolve_current_file(*conn);
}
