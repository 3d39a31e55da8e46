// Asynchronous RPC client: its entry points (sending, the synchronous call,
// control, reset, destruction, creation around a connected stream and the
// switch to TLS).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/time.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <type_traits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_gather.h"
#include "rpc/clnt_async_jobs.h"
#include "rpc/clnt_async_qfc.h"


namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kPoolWaitNs = 180 * kNsPerSec;

bool is_oneway(xdrproc_t r) { return r == cat_xdrproc(xdr_qz_oneway); }

// Encodes one call into the send buffer behind 4 bytes of record mark, or,
// given a gathering encoder, into it over the send buffer (long byte runs
// left where the arguments hold them).  Returns the record length, or 0
// when the call cannot be encoded.
size_t encode_call(cat_t *cat, qz_rpc_job_t *j, uint32_t xid, cat_gather_t *g)
{
    constexpr size_t kMaxRecord = 64u << 20;
    bool grown = false;
    for (;;) {
        XDR mem;
        XDR *xdrs = &mem;
        auto &buf = cat->cat_send_buf;
        if (g != nullptr) {
            cat_gather_create(g, cat_send_rec(cat) + 4, cat_send_cap(cat) - 4);
            xdrs = &g->xdrs;
        } else {
            xdrmem_create(&mem, cat_send_rec(cat) + 4, static_cast<u_int>(cat_send_cap(cat) - 4), XDR_ENCODE);
        }
        uint8_t hdr[24];
        std::memcpy(hdr, cat->cat_call_hdr, sizeof(hdr));
        uint32_t nxid = htonl(xid);
        std::memcpy(hdr, &nxid, 4);
        int32_t proc = static_cast<int32_t>(j->proc);
        bool ok = XDR_PUTBYTES(xdrs, reinterpret_cast<char *>(hdr), cat->cat_call_hdr_len) &&
                  XDR_PUTINT32(xdrs, &proc) && AUTH_MARSHALL(j->auth, xdrs) &&
                  (j->xdr_args ? j->xdr_args(xdrs, j->args) : TRUE);
        size_t len = ok ? (g != nullptr ? cat_gather_len(g) : xdr_getpos(xdrs)) : 0;
        if (g == nullptr) XDR_DESTROY(&mem);
        // A gathered record is bounded like one in the buffer.
        if (ok) return len <= kMaxRecord ? len : 0;
        // A call larger than the buffer gets a buffer of its size and is
        // encoded again; any other failure is an encoding failure.
        if (grown) return 0;
        u_long need = j->xdr_args ? xdr_sizeof(j->xdr_args, j->args) : 0;
        size_t want = need + cat->cat_call_hdr_len + 4 + 2 * (8 + MAX_AUTH_BYTES) + 4;
        if (need == 0 || want <= cat_send_cap(cat) || want > kMaxRecord) return 0;
        buf.resize(want + cat->cat_send_room[0] + cat->cat_send_room[1]);
        grown = true;
    }
}

// Writes the encoded record behind its mark: whole from the send buffer, or
// as the gathered pieces.
bool send_record(cat_t *cat, size_t len, const cat_gather_t *g)
{
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(len));
    std::memcpy(cat_send_rec(cat), &mark, 4);
    if (g == nullptr || g->nruns == 0)
        return writetcp(cat, cat_send_rec(cat), len + 4) == static_cast<ssize_t>(len + 4);
    struct iovec iov[2 * CAT_GATHER_MAX_RUNS + 1];
    const int n = cat_gather_pieces(g, 4, iov);
    return writetcpv(cat, iov, n) == static_cast<ssize_t>(len + 4);
}

// Sends one job; cat_send_mutex held.  Returns true for a one-way job, whose
// completion the caller runs once it has let go of cat_send_mutex (so that
// the callback may send on this client).
bool clnt_process_a_send_job(CLIENT *cl, qz_rpc_job_t *j)
{
    cat_t *cat = cat_of(cl);
    const bool oneway = is_oneway(j->xdr_res);
    cat->cat_send_start.store(qz_time_now_ns());
    // The credential it is sent with stays the job's until it completes;
    // it is held before the job can be completed (when it is listed).
    j->auth = cl->cl_auth;
    auto hold_alone = [&] {
        cat_guard g(cat->cat_mutex);
        cat_auth_hold(cat, j->auth);
    };
    // A record cut short earlier: every call fails as if its send had, also
    // after a reset of the error.
    if (cat->cat_send_torn) set_conn_error(cat, RPC_CANTSEND, 0, 0);

    if (cat_has_err(cat) || cat->cat_state.load() != CAT_STATE_OPEN) {
        if (cat->cat_state.load() != CAT_STATE_OPEN) set_conn_error(cat, RPC_CANTSEND, 0, 0);
        cat_log(6, "%s: We have RPC error from previous RPC= %d ", __func__,
                cat_get_err(cat).re_status);
        if (oneway) {
            hold_alone();
            return true;
        }
        // Queued unsent: the next failing of pending jobs, or a reset,
        // completes it.
        j->xid = cat_next_xid(cat);
        cat_guard g(cat->cat_mutex);
        cat_auth_hold(cat, j->auth);
        j->submit_ns = qz_time_now_ns();
        cat_list_append(&cat->cat_unsent, j);
        return false;
    }

    uint32_t xid;
    if (oneway) {
        hold_alone();
        xid = static_cast<uint32_t>(rand()) ^ static_cast<uint32_t>(getpid());
    } else {
        xid = j->xid = cat_next_xid(cat);
        cat_enqueue_job(cat, j);
    }

    // Sockets take the record in pieces: a WRITE's data is not copied.
    cat_gather_t gather;
    cat_gather_t *g = cat->cat_socket_ops->writev != nullptr ? &gather : nullptr;
    size_t len = encode_call(cat, j, xid, g);
    bool failed = false;
    if (len == 0) {
        // Nothing of a call that failed to encode reaches the stream.
        set_conn_error(cat, RPC_CANTENCODEARGS, 0, 0);
        CAT_COUNT(cant_encode_errs);
        failed = true;
    } else {
        if (!send_record(cat, len, g)) {
            set_conn_error(cat, RPC_CANTSEND, 0, 0);
            CAT_COUNT(cant_send_errs);
            failed = true;
        } else if (!oneway) {
            CAT_COUNT(nsends);
            return false;
        }
    }
    if (oneway) return true;
    if (failed) {
        // Never transmitted whole, so no reply can come: it joins the calls
        // queued unsent, which a reset of the error fails too (a reply
        // bucket would hold it until the time-out).  A forged reply may have
        // taken it already (and its job be back in the pool: only our own
        // copy of its id is read).
        cat_guard g(cat->cat_mutex);
        cat_job_list_t *l = &cat->cat_pending_reply[xid & 15];
        for (dl_elem_t *e = l->head; e; e = e->next)
            if (e == &j->link) {
                cat_list_unlink(l, j);
                cat_list_append(&cat->cat_unsent, j);
                break;
            }
    }
    if (failed)
        cat_log(4, "%s RPC error, Will fail all jobs later for status=%d", __func__,
                cat_get_err(cat).re_status);
    return false;
}
// The caller processes replies itself until `done`: nobody waits on it.
struct sync_ctx_t {
    enum clnt_stat status = RPC_SUCCESS;
    cat_named_mutex mu{"qz_rpc_sync_upcall_mutex"};
    std::atomic<bool> done{false};
};

void sync_upcall(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    auto *ctx = static_cast<sync_ctx_t *>(arg);
    ctx->status = err.re_status;
    cat_guard g(ctx->mu);
    QZ_ASSERT(!ctx->done);
    ctx->done.store(true);
}
}  // namespace

// --- sending and calls ------------------------------------------------------

void clnt_async_send(CLIENT *cl, uint32_t proc, xdrproc_t xdr_args, void *args,
                     xdrproc_t xdr_res, void *res, clnt_async_cb_t cb, void *cb_arg)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    qz_rpc_job_t *j = nullptr;
    uint64_t deadline = 0;
    for (;;) {
        j = clnt_async_job_alloc(cat);
        if (j) break;
        uint64_t now = qz_time_now_ns();
        if (!deadline) {
            deadline = now + kPoolWaitNs;
            cat->cat_pool_waits.fetch_add(1);
        }
        if (now > deadline) set_conn_error(cat, RPC_TIMEDOUT, 0, 0);
        struct rpc_err e = cat_get_err(cat);
        if (e.re_status != RPC_SUCCESS) {
            cat_log(6, "%s: Max jobs queued, RPC error= %d ", __func__, e.re_status);
            CAT_COUNT(errs);
            fail_all_pending_jobs(cl);
            if (cb) cb(cl, proc, args, res, cb_arg, e);
            return;
        }
        // The reader gives up at the pool deadline too, not only at the
        // RPC time-out.
        cat_process_reply_unless(cl, [cat] { return !qz_pool_is_empty(cat->cat_job_pool); }, deadline);
    }
    j->proc = proc;
    j->xdr_args = xdr_args;
    j->args = args;
    j->xdr_res = xdr_res;
    j->res = res;
    j->cb = cb;
    j->cb_arg = cb_arg;
    j->submit_ns = qz_time_now_ns();
    j->timeout_ns = cat->cat_timeout.load();
    bool complete_now;
    {
        cat_guard g(cat->cat_send_mutex);
        complete_now = clnt_process_a_send_job(cl, j);
    }
    if (proc < CAT_NPROC_STATS) {
        std::lock_guard<cat_spinlock> g(cat->cat_stats_lock);
        cat->cat_proc_stats[proc].calls++;
    }
    if (complete_now) cat_run_callback(cl, j, cat_get_err(cat));
}

enum clnt_stat clnt_async_call(CLIENT *cl, rpcproc_t proc, xdrproc_t xdr_args, void *args,
                               xdrproc_t xdr_res, void *res, struct timeval)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    sync_ctx_t ctx;
    CAT_COUNT(nsync_sends);
    clnt_async_send(cl, static_cast<uint32_t>(proc), xdr_args, args, xdr_res, res, sync_upcall,
                    &ctx);
    for (;;) {
        struct rpc_err e = cat_get_err(cat);
        if (e.re_status != RPC_SUCCESS && !ctx.done.load()) {
            cat_log(6, "%s: RPC error= %d ", __func__, e.re_status);
            CAT_COUNT(errs);
            fail_all_pending_jobs(cl);
        }
        if (ctx.done.load()) break;
        cat_process_reply_unless(cl, [&ctx] { return ctx.done.load(); });
    }
    cat_guard g(ctx.mu);  // the completing thread has let go
    return ctx.status;
}

void clnt_async_geterr(CLIENT *cl, struct rpc_err *out)
{
    struct rpc_err e = cat_get_err(cat_of(cl));
    out->re_status = e.re_status;
    out->re_errno = e.re_errno;
}

bool_t clnt_async_freeres(CLIENT *, xdrproc_t xdr_res, void *res)
{
    XDR xdrs;
    xdrs.x_op = XDR_FREE;
    return xdr_res(&xdrs, res);
}

bool_t clnt_async_control(CLIENT *cl, u_int request, void *info)
{
    cat_t *cat = cat_of(cl);
    switch (request) {
    case CLSET_TIMEOUT: {
        auto *tv = static_cast<struct timeval *>(info);
        const uint64_t t = static_cast<uint64_t>(tv->tv_sec) * kNsPerSec + static_cast<uint64_t>(tv->tv_usec) * 1000;
        if (cat->cat_timeout.exchange(t) != t) cat->cat_timeout_varied.store(true);
        return TRUE;
    }
    case CLGET_TIMEOUT: {
        auto *tv = static_cast<struct timeval *>(info);
        uint64_t t = cat->cat_timeout.load();
        tv->tv_sec = static_cast<time_t>(t / kNsPerSec);
        tv->tv_usec = static_cast<suseconds_t>((t % kNsPerSec) / 1000);
        return TRUE;
    }
    case CLGET_SERVER_ADDR:
        std::memcpy(info, &cat->cat_addr,
                    cat->cat_addr.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        return TRUE;
    default:
        return FALSE;
    }
}

void clnt_async_reset_error(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);  // destruction waits for the callbacks below
    // Calls queued unsent while the error stood were never transmitted:
    // fail them now with that error rather than leave them to time out.
    // The list is taken and the error cleared in one step under the send
    // lock: a sender in between would queue a call that nothing then fails.
    struct rpc_err err;
    cat_job_list_t unsent;
    {
        cat_guard sg(cat->cat_send_mutex);
        cat_guard g(cat->cat_mutex);
        err = cat->cat_err;
        unsent = cat->cat_unsent;
        dl_init(&cat->cat_unsent);
        std::memset(&cat->cat_err, 0, sizeof(cat->cat_err));
    }
    cat_complete_taken(cl, &unsent, err);
}
// --- destruction --------------------------------------------------------------

void clnt_async_destroy(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    struct sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    // A Fibre-Channel circuit has no socket name to log.
    if (clnt_async_is_qfc_fd(cat->cat_sock)) {
    } else if (getsockname(cat->cat_sock, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
        char buf[INET6_ADDRSTRLEN] = "?";
        uint16_t port = 0;
        if (ss.ss_family == AF_INET6) {
            auto *s6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof(buf));
            port = ntohs(s6->sin6_port);
        } else {
            auto *s4 = reinterpret_cast<sockaddr_in *>(&ss);
            inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof(buf));
            port = ntohs(s4->sin_port);
        }
        cat_log(6, "%s: Source IP:port(%s:%u)", __func__, buf, port);
    } else {
        cat_log(3, "%s: Failed to getsocketname with ErrStr=%s Errno=%d", __func__,
                strerror(errno), errno);
    }
    cat_log(6, "%s: RPC_CANTRECV will fail all the pending jobs and close socket", __func__);
    set_conn_error(cat, RPC_CANTRECV, 0, 0);
    cat->cat_state.store(CAT_STATE_CLOSING);
    // Wake a reader blocked on the stream; it gives up within one slice.
    shutdown(cat->cat_sock, SHUT_RDWR);
    {
        std::unique_lock<cat_named_mutex> g(cat->cat_mutex);
        cat->cat_cv.wait(g, [cat] { return cat->cat_users == 0 && !cat->cat_reader_busy; });
    }
    set_conn_error(cat, RPC_CANTRECV, 0, 0);  // a reset meanwhile cleared it
    // A callback may send on the client: its call is queued and failed too.
    while (fail_all_pending_jobs(cl) > 0) {}
    {
        cat_guard g(cat->cat_mutex);
        QZ_ASSERT(cat_buckets_empty(cat));
        // Every job is back: their callbacks have all run.
        qz_pool_destroy2(cat->cat_job_pool, 0, QZ_TRUE);
        cat->cat_job_pool = nullptr;
    }
    if (cat->cat_socket_ops->close(cat) != 0)
        cat_log(3, "%s: Socket closed with error: ErrStr=%s Errno=%d", __func__, strerror(errno),
                errno);
    if (cat->cat_socket_ops) cat->cat_socket_ops->free_state(cat);
    delete cat;
    delete cl;
}

static std::remove_pointer_t<decltype(CLIENT::cl_ops)> clnt_async_ops = {
    clnt_async_call, nullptr, clnt_async_geterr, clnt_async_freeres, clnt_async_destroy,
    clnt_async_control,
};

// Builds the client around a connected stream.
CLIENT *clnt_async_create_by_sock(int sock, uint32_t prog, uint32_t vers,
                                  const struct sockaddr *addr, uint32_t timeout_s,
                                  uint32_t max_jobs, clnt_async_createerr_t *createerr,
                                  uint32_t sendsz, uint32_t recvsz)
{
    const bool qfc = clnt_async_is_qfc_fd(sock);  // a virtual circuit, no file descriptor
    int fl = qfc ? 0 : fcntl(sock, F_GETFL, 0);
    if (!qfc && (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0)) {
        createerr->cf_stat = RPC_SYSTEMERROR;
        createerr->cf_error.re_errno = errno;
        return nullptr;
    }
    auto *cl = new CLIENT();
    auto *cat = new cat_t();
    cat->cat_sock = sock;
    std::memcpy(&cat->cat_addr, addr, cat_addr_len(addr));
    cat->cat_prog = prog;
    qz_sockaddr_t qa;
    std::memset(&qa, 0, sizeof(qa));
    std::memcpy(&qa, addr, cat_addr_len(addr));
    qz_sockaddr_to_str(&qa, cat->cat_addr_str, sizeof(cat->cat_addr_str));
    static const uint64_t ms = 1000000ull;
    const uint64_t limits[6] = {ms, 10 * ms, 100 * ms, 1000 * ms, 10000 * ms, 100000 * ms};
    std::memcpy(cat->cat_lat_limits, limits, sizeof(limits));
    cat_init_long_rpc(cat);
    cat->cat_socket_ops = qfc ? clnt_async_qfc_socket_ops() : &default_async_client_socket_ops;
    cat_jobs_attach_stream(cat);
    cat->cat_timeout.store((timeout_s ? timeout_s : 30) * kNsPerSec);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct rpc_msg call;
    std::memset(&call, 0, sizeof(call));
    call.rm_xid = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(tv.tv_sec) ^
                  static_cast<uint32_t>(tv.tv_usec);
    call.rm_direction = CALL;
    call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
    call.rm_call.cb_prog = prog;
    call.rm_call.cb_vers = vers;
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char *>(cat->cat_call_hdr), sizeof(cat->cat_call_hdr),
                  XDR_ENCODE);
    if (!xdr_callhdr(&xdrs, &call)) {
        createerr->cf_stat = RPC_CANTENCODEARGS;
        createerr->cf_error.re_errno = 5;
        XDR_DESTROY(&xdrs);
        delete cat;
        delete cl;
        return nullptr;
    }
    cat->cat_call_hdr_len = xdr_getpos(&xdrs);
    XDR_DESTROY(&xdrs);
    uint32_t w;
    std::memcpy(&w, cat->cat_call_hdr, 4);
    cat->cat_xid_word.store(w);

    // The transport's room around the buffers (Fibre-Channel circuits lay
    // their headers and padding out there and move large transfers in
    // place; sockets keep none).
    if (qfc) {
        clnt_async_qfc_staging_sizes(cat->cat_send_room, cat->cat_recv_room);
    } else {
        std::memcpy(cat->cat_send_room, cat->cat_socket_ops->send_staging, sizeof(cat->cat_send_room));
        std::memcpy(cat->cat_recv_room, cat->cat_socket_ops->recv_staging, sizeof(cat->cat_recv_room));
    }
    const size_t send_room = size_t{cat->cat_send_room[0]} + cat->cat_send_room[1];
    const size_t recv_room = size_t{cat->cat_recv_room[0]} + cat->cat_recv_room[1];
    cat->cat_send_max = sendsz ? sendsz : 64 * 1024;
    cat->cat_send_buf.resize(cat->cat_send_max + 4 + send_room);
    // Replies up to the receive size (the NFS client reads 1 MiB at a time
    // inside 4 MiB); anything larger than the limit is refused, not buffered.
    cat->cat_recv_max = std::max<size_t>(recvsz ? recvsz : 4u << 20, 64 * 1024) + 64 * 1024;
    cat->cat_inbuf.resize(64 * 1024 + recv_room);

    cl->cl_ops = &clnt_async_ops;
    cl->cl_private = cat;
    cl->cl_auth = authnone_create();
    cat->cat_max_jobs = max_jobs ? max_jobs : 200;
    cat->cat_job_pool = qz_pool_create("qz_rpc_job_pool", sizeof(qz_rpc_job_t), cat->cat_max_jobs,
                                       0, QZ_POOL_FLAG_WAIT, CAT_MTYPE_JOB_POOL);
    QZ_ASSERT(cat->cat_job_pool != nullptr);
    return cl;
}

// --- switch to TLS ---------------------------------------------------------------

qz_err_t *qz_async_clnttcp_enable_ssl(CLIENT *cl, SSL *ssl)
{
    cat_t *cat = cat_of(cl);
    // The session is the client's from the call on: a refused switch frees
    // it, so that no caller has to tell which refusals left it theirs.
    if (cat->cat_sock < 0) {
        SSL_free(ssl);
        return qz_err_fmt(QZ_ERR_ABORTED, "Invalid FD value");
    }
    // The client is quiet for the switch: no call is being sent (the send
    // lock is held throughout), nobody reads, and no job is out.  Bytes the
    // peer sent in plain text before the switch (a forged reply for the
    // next, predictable transaction id) must never be taken as the first
    // reply inside the session: any input waiting refuses the switch.
    cat_guard sg(cat->cat_send_mutex);
    bool quiet;
    {
        cat_guard g(cat->cat_mutex);
        quiet = !cat->cat_reader_busy && cat->cat_jobs_out == 0;
        if (quiet) cat->cat_reader_busy = true;
    }
    struct reader_role {
        cat_t *cat;
        bool held;
        ~reader_role()
        {
            if (held) cat_reader_release(cat);
        }
    } role{cat, quiet};
    if (!quiet) {
        SSL_free(ssl);
        return qz_err_fmt(QZ_ERR_SSL, "TLS switch refused: calls in flight");
    }
    return cat_stream_switch_tls(cat, ssl);
}
