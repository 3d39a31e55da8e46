// Asynchronous RPC client: jobs, sending, the synchronous call, replies,
// the sticky connection error, polling and destruction.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/time.h>

#include <algorithm>
#include <type_traits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_priv.h"


namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr uint64_t kPoolWaitNs = 180 * kNsPerSec;

bool is_oneway(xdrproc_t r) { return r == cat_xdrproc(xdr_qz_oneway); }

// --- job lists (cat_mutex held) ---------------------------------------------

void list_append(cat_job_list_t *l, qz_rpc_job_t *j) { dl_enqueue(l, &j->link); }

void list_unlink(cat_job_list_t *l, qz_rpc_job_t *j) { dl_remove_elem(l, &j->link); }

qz_rpc_job_t *list_pop(cat_job_list_t *l) { return cat_job_of(l->head ? _dl_dequeue(l) : nullptr); }

bool buckets_empty(cat_t *cat)
{
    for (auto &b : cat->cat_pending_reply)
        if (b.count) return false;
    return cat->cat_unsent.count == 0;
}

// --- job pool -----------------------------------------------------------------

// No wait here: a thread blocked in the pool would process no reply, and
// with every caller blocked so nothing would ever free a job.  Callers that
// find the pool empty process replies until one is free (or give up).
qz_rpc_job_t *clnt_async_job_alloc(cat_t *cat)
{
    auto *j = static_cast<qz_rpc_job_t *>(qz_pool_alloc(cat->cat_job_pool, QZ_TRUE));
    if (!j) return nullptr;
    std::memset(j, 0, sizeof(*j));
    cat_guard g(cat->cat_mutex);
    cat->cat_jobs_out++;
    return j;
}

// The job goes back to the pool before its callback runs, so that the
// callback may send on the client even when this was its last free job; it
// counts as out (a completion still to come) until the callback has run.
void run_callback(CLIENT *cl, qz_rpc_job_t *j, struct rpc_err err)
{
    cat_t *cat = cat_of(cl);
    const qz_rpc_job_t job = *j;
    qz_pool_free(cat->cat_job_pool, j);
    {
        cat_guard g(cat->cat_mutex);
        cat->cat_cv.notify_all();  // senders waiting for a free job
    }
    if (job.cb) job.cb(cl, job.proc, job.args, job.res, job.cb_arg, err);
    cat_guard g(cat->cat_mutex);
    cat->cat_jobs_out--;
    cat->cat_completions++;
    cat->cat_cv.notify_all();
}

uint32_t next_xid(cat_t *cat)
{
    // The header word is decremented as a little-endian integer, so
    // consecutive ids differ first in their most significant byte.
    uint32_t w = cat->cat_xid_word.fetch_sub(1, std::memory_order_relaxed) - 1;
    uint32_t net;
    std::memcpy(&net, &w, 4);
    return ntohl(net);
}

void enqueue_job(cat_t *cat, qz_rpc_job_t *j)
{
    cat_guard g(cat->cat_mutex);
    j->submit_ns = qz_time_now_ns();
    list_append(&cat->cat_pending_reply[j->xid & 15], j);
}

// Users counting lets destruction wait for threads still inside the client.
struct cat_user_guard {
    cat_t *cat;
    explicit cat_user_guard(cat_t *c) : cat(c)
    {
        cat_guard g(cat->cat_mutex);
        cat->cat_users++;
    }
    ~cat_user_guard()
    {
        cat_guard g(cat->cat_mutex);
        if (--cat->cat_users == 0) cat->cat_cv.notify_all();
    }
};

// Encodes one call into the send buffer behind 4 bytes of record mark.
// Returns the record length, or 0 when the call cannot be encoded.
size_t encode_call(CLIENT *cl, cat_t *cat, qz_rpc_job_t *j, uint32_t xid)
{
    constexpr size_t kMaxRecord = 64u << 20;
    bool grown = false;
    for (;;) {
        XDR xdrs;
        auto &buf = cat->cat_send_buf;
        xdrmem_create(&xdrs, buf.data() + 4, static_cast<u_int>(buf.size() - 4), XDR_ENCODE);
        uint8_t hdr[24];
        std::memcpy(hdr, cat->cat_call_hdr, sizeof(hdr));
        uint32_t nxid = htonl(xid);
        std::memcpy(hdr, &nxid, 4);
        int32_t proc = static_cast<int32_t>(j->proc);
        bool ok = XDR_PUTBYTES(&xdrs, reinterpret_cast<char *>(hdr), cat->cat_call_hdr_len) &&
                  XDR_PUTINT32(&xdrs, &proc) && AUTH_MARSHALL(cl->cl_auth, &xdrs) &&
                  (j->xdr_args ? j->xdr_args(&xdrs, j->args) : TRUE);
        size_t len = ok ? xdr_getpos(&xdrs) : 0;
        XDR_DESTROY(&xdrs);
        if (ok) return len;
        // A call larger than the buffer gets a buffer of its size and is
        // encoded again; any other failure is an encoding failure.
        if (grown) return 0;
        u_long need = j->xdr_args ? xdr_sizeof(j->xdr_args, j->args) : 0;
        size_t want = need + cat->cat_call_hdr_len + 4 + 2 * (8 + MAX_AUTH_BYTES) + 4;
        if (need == 0 || want <= buf.size() || want > kMaxRecord) return 0;
        buf.resize(want);
        grown = true;
    }
}

// Sends one job; cat_send_mutex held.  Returns true for a one-way job, whose
// completion the caller runs once it has let go of cat_send_mutex (so that
// the callback may send on this client).
bool clnt_process_a_send_job(CLIENT *cl, qz_rpc_job_t *j)
{
    cat_t *cat = cat_of(cl);
    const bool oneway = is_oneway(j->xdr_res);
    cat->cat_send_start.store(qz_time_now_ns());
    // A record cut short earlier: every call fails as if its send had, also
    // after a reset of the error.
    if (cat->cat_send_torn) set_conn_error(cat, RPC_CANTSEND, 0, 0);

    if (cat_has_err(cat) || cat->cat_state.load() != CAT_STATE_OPEN) {
        if (cat->cat_state.load() != CAT_STATE_OPEN) set_conn_error(cat, RPC_CANTSEND, 0, 0);
        cat_log(6, "%s: We have RPC error from previous RPC= %d ", __func__,
                cat_get_err(cat).re_status);
        if (oneway) return true;
        // Queued unsent: the next failing of pending jobs, or a reset,
        // completes it.
        j->xid = next_xid(cat);
        cat_guard g(cat->cat_mutex);
        j->submit_ns = qz_time_now_ns();
        list_append(&cat->cat_unsent, j);
        return false;
    }

    uint32_t xid;
    if (oneway) {
        xid = static_cast<uint32_t>(rand()) ^ static_cast<uint32_t>(getpid());
    } else {
        xid = j->xid = next_xid(cat);
        enqueue_job(cat, j);
    }

    size_t len = encode_call(cl, cat, j, xid);
    bool failed = false;
    if (len == 0) {
        // Nothing of a call that failed to encode reaches the stream.
        set_conn_error(cat, RPC_CANTENCODEARGS, 0, 0);
        CAT_COUNT(cant_encode_errs);
        failed = true;
    } else {
        uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(len));
        std::memcpy(cat->cat_send_buf.data(), &mark, 4);
        if (writetcp(cat, cat->cat_send_buf.data(), len + 4) != static_cast<ssize_t>(len + 4)) {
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
                list_unlink(l, j);
                list_append(&cat->cat_unsent, j);
                break;
            }
    }
    if (failed)
        cat_log(4, "%s RPC error, Will fail all jobs later for status=%d", __func__,
                cat_get_err(cat).re_status);
    return false;
}

// Jobs sent and waiting for their reply; cat_mutex held.
bool awaiting_reply(cat_t *cat)
{
    for (auto &b : cat->cat_pending_reply)
        if (b.count) return true;
    return false;
}

// Takes the reader role, or returns false when `done` became true first.
// With no reply awaited nobody reads: a reader would sit on a silent stream
// until the time-out, and miss the completions it is waiting for (a job
// another reader took whose callback has not run yet, unsent jobs freed by
// a reset).  If jobs are still out, `idle_wait` waits up to one slice for
// one of them to come back or be sent, and the caller looks again.
template <typename Pred>
bool reader_acquire(cat_t *cat, Pred done, bool idle_wait = true)
{
    std::unique_lock<cat_named_mutex> g(cat->cat_mutex);
    for (;;) {
        if (done()) return false;
        if (!cat->cat_reader_busy) {
            if (awaiting_reply(cat)) {
                cat->cat_reader_busy = true;
                return true;
            }
            if (!idle_wait || cat->cat_jobs_out == 0) return false;
            if (!cat->cat_cv.wait_for(g, std::chrono::milliseconds(CAT_SLICE_MS),
                                      [&] { return done() || awaiting_reply(cat); }) ||
                done())
                return false;
            continue;
        }
        cat->cat_cv.wait_for(g, std::chrono::milliseconds(CAT_SLICE_MS));
    }
}

void reader_release(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    cat->cat_reader_busy = false;
    cat->cat_cv.notify_all();
}

qz_rpc_job_t *remove_job_by_xid(cat_t *cat, uint32_t xid)
{
    cat_guard g(cat->cat_mutex);
    cat_job_list_t *l = &cat->cat_pending_reply[xid & 15];
    for (qz_rpc_job_t *j = cat_job_of(l->head); j; j = cat_job_of(j->link.next)) {
        if (j->xid == xid) {
            list_unlink(l, j);
            return j;
        }
    }
    return nullptr;
}

void count_latency(cat_t *cat, uint32_t proc, uint64_t lat)
{
    if (proc >= CAT_NPROC_STATS) return;
    std::lock_guard<cat_spinlock> g(cat->cat_stats_lock);
    int c = 0;
    while (c < 6 && lat > cat->cat_lat_limits[c]) c++;
    cat->cat_proc_stats[proc].classes[c]++;
    if (cat->cat_long_threshold && lat >= cat->cat_long_threshold) {
        cat->cat_long_counts[proc]++;
        cat->cat_long_pending = true;
    }
}

// Reads and decodes one reply while holding the reader role; returns the
// completed job (its callback still to run) or none.
qz_rpc_job_t *read_one_reply(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    cat->cat_reads = 0;
    for (;;) {
        // After a record left halfway the next bytes are no record mark:
        // nothing more is read from this stream, also after a reset.
        if (cat->cat_recv_torn) {
            set_conn_error(cat, RPC_CANTRECV, 0, 0);
            return nullptr;
        }
        if (!cat_read_record(cat)) {
            if (cat->cat_read_idle) return nullptr;  // nothing taken off the stream
            if (!cat->cat_rec_start) {
                cat->cat_recv_torn = true;
                cat_log(3, "%s: reply record left unfinished; no further reply is read", cat->cat_addr_str);
            }
            set_conn_error(cat, RPC_CANTRECV, 0, 0);
            CAT_COUNT(cant_recv_errs);
            return nullptr;
        }
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(cat->cat_record.data()),
                      static_cast<u_int>(cat->cat_record_len), XDR_DECODE);
        struct rpc_msg msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.acpted_rply.ar_verf = _null_auth;
        msg.acpted_rply.ar_results.where = nullptr;
        msg.acpted_rply.ar_results.proc = cat_xdrproc(xdr_void);
        // The verifier body is allocated by the header decoder (also when
        // the header fails after it).
        auto free_verf = [&] {
            if (msg.rm_reply.rp_stat == MSG_ACCEPTED && msg.acpted_rply.ar_verf.oa_base) {
                XDR fx;
                fx.x_op = XDR_FREE;
                xdr_opaque_auth(&fx, &msg.acpted_rply.ar_verf);
            }
        };
        if (!xdr_replymsg(&xdrs, &msg)) {
            free_verf();
            XDR_DESTROY(&xdrs);
            set_conn_error(cat, RPC_CANTDECODERES, 0, 0);
            CAT_COUNT(cant_decode_errs);
            return nullptr;
        }
        qz_rpc_job_t *j = remove_job_by_xid(cat, msg.rm_xid);
        if (!j) {
            CAT_COUNT(no_jobs);
            free_verf();
            XDR_DESTROY(&xdrs);
            // At a record boundary: stop when no reply is awaited, and a poll
            // stops when nothing more has arrived.
            if (!cat_awaiting_reply(cat)) return nullptr;
            if (cat->cat_read_nowait && !cat_input_ready(cat)) return nullptr;
            continue;
        }
        uint64_t lat = qz_time_diff_ns(qz_time_now_ns(), j->submit_ns);
        struct rpc_err e;
        clnt_async_seterr_reply(&msg, &e);
        if (e.re_status != RPC_SUCCESS) {
            cat_log(6, "RPC error from QZR = %d for proc = %d \n", e.re_status, j->proc);
            enum clnt_stat rec = e.re_status;
            if (rec != RPC_PROCUNAVAIL && rec != RPC_PROGVERSMISMATCH &&
                rec != RPC_SYSTEMERROR && rec != RPC_PROGUNAVAIL)
                rec = RPC_CANTRECV;
            set_conn_error(cat, rec, 0, static_cast<int>(j->proc));
            CAT_COUNT(cant_recv_errs);
        } else {
            if (!AUTH_VALIDATE(cl->cl_auth, &msg.acpted_rply.ar_verf)) {
                set_conn_error(cat, RPC_AUTHERROR, 0, 0);
                CAT_COUNT(autherrs);
            } else if (!(j->xdr_res ? j->xdr_res(&xdrs, j->res) : TRUE)) {
                set_conn_error(cat, RPC_CANTDECODERES, 0, static_cast<int>(j->proc));
                CAT_COUNT(cant_decode_errs);
            }
            count_latency(cat, j->proc, lat);
        }
        free_verf();
        XDR_DESTROY(&xdrs);
        return j;
    }
}

// Processes one reply, unless `done` becomes true while another thread reads.
// A poll (`polling`) waits for nothing: it reads only when input has arrived
// (another reader may have taken what its poll saw) and only what has.
template <typename Pred>
void process_reply_unless(CLIENT *cl, Pred done, uint64_t read_deadline = 0, bool polling = false)
{
    cat_t *cat = cat_of(cl);
    if (!reader_acquire(cat, done, !polling)) return;
    qz_rpc_job_t *j = nullptr;
    if (!polling || cat_input_ready(cat)) {
        cat->cat_read_deadline = read_deadline;
        cat->cat_read_nowait = polling;
        j = read_one_reply(cl);
        cat->cat_read_nowait = false;
        cat->cat_read_deadline = 0;
    }
    reader_release(cat);  // never held across a callback
    if (j) {
        CAT_COUNT(nupcalls);
        run_callback(cl, j, cat_get_err(cat));
    }
}

struct sync_ctx_t {
    enum clnt_stat status = RPC_SUCCESS;
    cat_named_mutex mu{"qz_rpc_sync_upcall_mutex"};
    qz_cond_t cv;
    std::atomic<bool> done{false};
    sync_ctx_t() { qz_cond_init(&cv, "qz_rpc_sync_upcall_cv"); }
    ~sync_ctx_t() { qz_cond_destroy(&cv); }
};

void sync_upcall(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err)
{
    auto *ctx = static_cast<sync_ctx_t *>(arg);
    ctx->status = err.re_status;
    cat_guard g(ctx->mu);
    QZ_ASSERT(!ctx->done);
    ctx->done.store(true);
    qz_cond_broadcast(&ctx->cv);
}

int pending_count(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    int n = 0;
    for (auto &b : cat->cat_pending_reply) n += static_cast<int>(b.count);
    return n + static_cast<int>(cat->cat_unsent.count);
}

qz_err_t *err_5009(cat_t *cat, const char *fmt, const char *who, int idx)
{
    struct rpc_err e = cat_get_err(cat);
    if (idx < 0)
        return qz_err_fmt(QZ_ERR_IO, fmt, who, e.re_status, e.re_errno, e.re_errno);
    return qz_err_fmt(QZ_ERR_IO, fmt, who, idx, e.re_status, e.re_errno,
                      strerror(e.re_errno), e.re_errno);
}

}  // namespace

int pending_count_for_test(CLIENT *cl) { return pending_count(cat_of(cl)); }

bool cat_awaiting_reply(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    return awaiting_reply(cat);
}

bool cat_reader_idle_stop(cat_t *cat)
{
    if (!cat->cat_rec_start) return false;
    {
        cat_guard g(cat->cat_mutex);
        if (cat->cat_err.re_status == RPC_SUCCESS && awaiting_reply(cat)) return false;
    }
    cat->cat_read_idle = true;
    return true;
}

// --- connection error -----------------------------------------------------

void set_conn_error(cat_t *cat, enum clnt_stat status, int, int detail)
{
    cat_guard g(cat->cat_mutex);
    if (cat->cat_err.re_status == RPC_SUCCESS) {
        cat->cat_err.re_status = status;
        cat->cat_err.re_errno = detail;
    }
}

struct rpc_err cat_get_err(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    return cat->cat_err;
}

bool cat_has_err(cat_t *cat) { return cat_get_err(cat).re_status != RPC_SUCCESS; }

void clnt_async_accepted(enum accept_stat s, struct rpc_err *e)
{
    switch (s) {
    case SUCCESS: e->re_status = RPC_SUCCESS; break;
    case PROG_UNAVAIL: e->re_status = RPC_PROGUNAVAIL; break;
    case PROG_MISMATCH: e->re_status = RPC_PROGVERSMISMATCH; break;
    case PROC_UNAVAIL: e->re_status = RPC_PROCUNAVAIL; break;
    case GARBAGE_ARGS: e->re_status = RPC_CANTDECODEARGS; break;
    case SYSTEM_ERR: e->re_status = RPC_SYSTEMERROR; break;
    default:
        e->re_status = RPC_FAILED;
        e->re_lb.s1 = static_cast<int32_t>(MSG_ACCEPTED);
        e->re_lb.s2 = static_cast<int32_t>(s);
        break;
    }
}

void clnt_async_seterr_reply(struct rpc_msg *msg, struct rpc_err *e)
{
    std::memset(e, 0, sizeof(*e));
    if (msg->rm_reply.rp_stat == MSG_ACCEPTED) {
        clnt_async_accepted(msg->acpted_rply.ar_stat, e);
        if (msg->acpted_rply.ar_stat == PROG_MISMATCH) {
            e->re_vers.low = msg->acpted_rply.ar_vers.low;
            e->re_vers.high = msg->acpted_rply.ar_vers.high;
        }
    } else if (msg->rm_reply.rp_stat == MSG_DENIED) {
        if (msg->rjcted_rply.rj_stat == RPC_MISMATCH) {
            e->re_status = RPC_VERSMISMATCH;
            e->re_vers.low = msg->rjcted_rply.rj_vers.low;
            e->re_vers.high = msg->rjcted_rply.rj_vers.high;
        } else if (msg->rjcted_rply.rj_stat == AUTH_ERROR) {
            e->re_status = RPC_AUTHERROR;
            e->re_why = msg->rjcted_rply.rj_why;
        } else {
            e->re_status = RPC_FAILED;
            e->re_lb.s1 = static_cast<int32_t>(MSG_DENIED);
            e->re_lb.s2 = static_cast<int32_t>(msg->rjcted_rply.rj_stat);
        }
    } else {
        e->re_status = RPC_FAILED;
        e->re_lb.s1 = static_cast<int32_t>(msg->rm_reply.rp_stat);
    }
}

namespace {

// Runs the callbacks of jobs taken off the lists, in their order.
int complete_taken(CLIENT *cl, cat_job_list_t *taken, struct rpc_err err)
{
    int n = 0;
    while (qz_rpc_job_t *j = list_pop(taken)) {
        run_callback(cl, j, err);
        n++;
    }
    return n;
}

}  // namespace

// Completes every pending job (and every job queued unsent) with the
// connection error; returns how many.  The jobs are taken while no call is
// being sent; their callbacks run after the send lock is let go, so that a
// callback may send on this client.  The error is read with the jobs taken:
// one reset since the caller saw it leaves nothing to fail them with.
int fail_all_pending_jobs(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    struct rpc_err err;
    cat_job_list_t taken;
    dl_init(&taken);
    {
        cat_guard sg(cat->cat_send_mutex);
        cat_guard g(cat->cat_mutex);
        err = cat->cat_err;
        for (int b = 0; b <= CAT_NBUCKETS && err.re_status != RPC_SUCCESS; b++) {
            cat_job_list_t *l = b < CAT_NBUCKETS ? &cat->cat_pending_reply[b] : &cat->cat_unsent;
            while (qz_rpc_job_t *j = list_pop(l)) list_append(&taken, j);
        }
    }
    return complete_taken(cl, &taken, err);
}

bool we_waited_toolong_for_reply(cat_t *cat)
{
    uint64_t now = qz_time_now_ns(), tmo = cat->cat_timeout.load();
    uint64_t age = 0;
    uint32_t xid = 0;
    bool late = false;
    {
        cat_guard g(cat->cat_mutex);
        for (auto &b : cat->cat_pending_reply) {
            if (!b.head) continue;
            age = qz_time_diff_ns(now, cat_job_of(b.head)->submit_ns);
            if (age > tmo) {
                xid = cat_job_of(b.head)->xid;
                late = true;
                break;
            }
        }
    }
    if (late)
        cat_log(6, "%s RPC_TIMEOUT  elapsed time = %llu max_time = %llu xid=%lu", __func__,
                static_cast<unsigned long long>(age), static_cast<unsigned long long>(tmo),
                static_cast<unsigned long>(xid));
    return late;
}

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
        process_reply_unless(cl, [cat] { return !qz_pool_is_empty(cat->cat_job_pool); }, deadline);
    }
    j->proc = proc;
    j->xdr_args = xdr_args;
    j->args = args;
    j->xdr_res = xdr_res;
    j->res = res;
    j->cb = cb;
    j->cb_arg = cb_arg;
    j->submit_ns = qz_time_now_ns();
    bool complete_now;
    {
        cat_guard g(cat->cat_send_mutex);
        complete_now = clnt_process_a_send_job(cl, j);
    }
    if (proc < CAT_NPROC_STATS) {
        std::lock_guard<cat_spinlock> g(cat->cat_stats_lock);
        cat->cat_proc_stats[proc].calls++;
    }
    if (complete_now) run_callback(cl, j, cat_get_err(cat));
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
        process_reply_unless(cl, [&ctx] { return ctx.done.load(); });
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
        cat->cat_timeout.store(static_cast<uint64_t>(tv->tv_sec) * kNsPerSec +
                               static_cast<uint64_t>(tv->tv_usec) * 1000);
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
    complete_taken(cl, &unsent, err);
}

// --- polling ------------------------------------------------------------------

qz_err_t *clnt_async_process_msgs(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    uint64_t seen;
    {
        cat_guard g(cat->cat_mutex);
        seen = cat->cat_completions;
    }
    // Another thread reading completes a job for us as well.
    if (!cat_has_err(cat))
        process_reply_unless(cl, [cat, seen] { return cat->cat_completions != seen; });
    struct rpc_err e = cat_get_err(cat);
    if (e.re_status == RPC_SUCCESS) return nullptr;
    CAT_COUNT(errs);
    fail_all_pending_jobs(cl);
    cat_log(6, "%s: failed  RPC re_status= %d re_why= %d errno= %d", __func__, e.re_status,
            e.re_errno, e.re_errno);
    return err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
}

qz_err_t *clnt_async_poll(CLIENT *cl, int mode, int timeout_ms)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    // Nothing pending: no reply can come, so neither mode waits for one.
    if (pending_count(cat) == 0) {
        if (mode == 1 && cat_has_err(cat))
            return err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
        return nullptr;
    }
    if (mode == 1) return clnt_async_process_msgs(cl);
    return clnt_async_poll_msgs(&cl, 1, 0, timeout_ms);
}

qz_err_t *clnt_async_poll_msgs(CLIENT **clients, int count, int, int timeout_ms)
{
    QZ_ASSERT(count >= 0 && count <= CLNT_ASYNC_POLL_MAX_SOCKETS);
    // Destruction on another thread waits until this poll has left every
    // client.
    std::optional<cat_user_guard> users[CLNT_ASYNC_POLL_MAX_SOCKETS];
    for (int i = 0; i < count; i++) users[i].emplace(cat_of(clients[i]));
    qz_err_t *err = nullptr;
    // Step 2: clients already failed or closing.
    for (int i = 0; i < count; i++) {
        cat_t *cat = cat_of(clients[i]);
        if (cat->cat_state.load() == CAT_STATE_OPEN && !cat_has_err(cat)) continue;
        CAT_COUNT(errs);
        fail_all_pending_jobs(clients[i]);
        qz_err_t *e = err_5009(cat, "%s enter conn[%d]: RPC re_status= %d re_why= %d errno=%s (%d) ",
                               __func__, i);
        if (!err) err = e;
    }
    if (err) return err;

    uint64_t start = qz_time_now_ns();
    bool progressed = false;
    for (;;) {
        // Step 3: replies already buffered are invisible to poll().
        for (int i = 0; i < count; i++) {
            CLIENT *cl = clients[i];
            cat_t *cat = cat_of(cl);
            for (;;) {
                if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) break;
                bool got = false;
                if (reader_acquire(cat, [cat] { return cat->cat_reader_busy; }, false)) {
                    qz_rpc_job_t *j = nullptr;
                    if (cat_input_buffered(cat)) {
                        CAT_COUNT(nxdr_data_avail);
                        cat->cat_read_nowait = true;
                        j = read_one_reply(cl);
                        cat->cat_read_nowait = false;
                        got = true;
                    }
                    reader_release(cat);
                    if (j) {
                        CAT_COUNT(nupcalls);
                        run_callback(cl, j, cat_get_err(cat));
                    }
                }
                if (!got) break;
                progressed = true;
            }
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) {
                CAT_COUNT(errs);
                fail_all_pending_jobs(cl);
                qz_err_t *e = err_5009(cat, "%s receive conn[%d]: RPC re_status= %d re_why= %d errno=%s (%d) ",
                                       __func__, i);
                if (!err) err = e;
            }
        }
        if (err) return err;

        // Step 4/5: once something was processed, return as soon as nothing
        // more is ready; before that, wait as long as the caller asked.
        CAT_COUNT(npoll);
        uint64_t waited_ms = qz_time_diff_ns(qz_time_now_ns(), start) / 1000000;
        int wait = progressed || timeout_ms <= 0 ? 0
                 : static_cast<int>(std::max<int64_t>(0, timeout_ms - static_cast<int64_t>(waited_ms)));
        struct pollfd fds[CLNT_ASYNC_POLL_MAX_SOCKETS];
        int map[CLNT_ASYNC_POLL_MAX_SOCKETS];
        nfds_t n = 0;
        for (int i = 0; i < count; i++) {
            cat_t *cat = cat_of(clients[i]);
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) continue;
            {
                cat_guard g(cat->cat_mutex);  // unsent jobs get no reply
                if (!awaiting_reply(cat)) continue;
            }
            fds[n].fd = cat->cat_sock;
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            map[n++] = i;
        }
        if (n == 0) return nullptr;
        int r = plat_poll(fds, n, wait);
        if (r == 0) {
            CAT_COUNT(npoll_timeouts);
            for (nfds_t k = 0; k < n; k++) {
                cat_t *cat = cat_of(clients[map[k]]);
                if (we_waited_toolong_for_reply(cat)) {
                    set_conn_error(cat, RPC_TIMEDOUT, 0, 0);
                    return qz_err_fmt(QZ_ERR_IO, "%s: poll() waited too long", __func__);
                }
            }
            return nullptr;
        }
        if (r < 0) {
            int e = errno;
            if (e == EINTR) continue;
            CAT_COUNT(npoll_errs);
            for (nfds_t k = 0; k < n; k++) {
                set_conn_error(cat_of(clients[map[k]]), RPC_CANTRECV, 0, e);
                fail_all_pending_jobs(clients[map[k]]);
                err = qz_err_fmt(QZ_ERR_IO, "%s: poll error= %s (%d)", __func__, strerror(e), e);
            }
            return err;
        }
        CAT_COUNT(npoll_data);
        for (nfds_t k = 0; k < n; k++) {
            if (!fds[k].revents) continue;
            CLIENT *cl = clients[map[k]];
            cat_t *cat = cat_of(cl);
            uint64_t seen;
            {
                cat_guard g(cat->cat_mutex);
                seen = cat->cat_completions;
            }
            process_reply_unless(cl, [cat] { return cat->cat_reader_busy; }, 0, true);
            bool mine;
            {
                std::unique_lock<cat_named_mutex> g(cat->cat_mutex);
                mine = cat->cat_completions != seen;
                if (!mine && cat->cat_reader_busy) {
                    // Another thread is reading this stream: let it, and wait
                    // for what it completes within our time rather than spin
                    // on a descriptor that stays readable.
                    uint64_t left = progressed || timeout_ms <= 0 ? 0 : static_cast<uint64_t>(wait);
                    cat->cat_cv.wait_for(g, std::chrono::milliseconds(left),
                                         [cat, seen] { return cat->cat_completions != seen; });
                    return err;
                }
            }
            progressed = true;
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) {
                fail_all_pending_jobs(cl);
                err = err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
            }
        }
        if (err) return err;
    }
}

// --- destruction --------------------------------------------------------------

void clnt_async_destroy(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    struct sockaddr_storage ss;
    socklen_t sl = sizeof(ss);
    if (getsockname(cat->cat_sock, reinterpret_cast<sockaddr *>(&ss), &sl) == 0) {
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
        QZ_ASSERT(buckets_empty(cat));
        // Every job is back: their callbacks have all run.
        qz_pool_destroy2(cat->cat_job_pool, 0, QZ_TRUE);
        cat->cat_job_pool = nullptr;
    }
    if (close(cat->cat_sock) != 0)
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
    int fl = fcntl(sock, F_GETFL, 0);
    if (fl < 0 || fcntl(sock, F_SETFL, fl | O_NONBLOCK) < 0) {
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
    cat->cat_socket_ops = &default_async_client_socket_ops;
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

    cat->cat_send_max = sendsz ? sendsz : 64 * 1024;
    cat->cat_send_buf.resize(cat->cat_send_max + 4);
    // Replies up to the receive size (the NFS client reads 1 MiB at a time
    // inside 4 MiB); anything larger than the limit is refused, not buffered.
    cat->cat_recv_max = std::max<size_t>(recvsz ? recvsz : 4u << 20, 64 * 1024) + 64 * 1024;
    cat->cat_inbuf.resize(64 * 1024);

    cl->cl_ops = &clnt_async_ops;
    cl->cl_private = cat;
    cl->cl_auth = authnone_create();
    cat->cat_max_jobs = max_jobs ? max_jobs : 200;
    cat->cat_job_pool = qz_pool_create("qz_rpc_job_pool", sizeof(qz_rpc_job_t), cat->cat_max_jobs,
                                       0, QZ_POOL_FLAG_WAIT, CAT_MTYPE_JOB_POOL);
    QZ_ASSERT(cat->cat_job_pool != nullptr);
    return cl;
}
