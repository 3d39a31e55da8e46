// Jobs of the asynchronous RPC client: the pool, transaction ids, reply
// buckets, the unsent list, the sticky connection error, failing all jobs
// and the overdue check.
#include <arpa/inet.h>

#include <cstring>

#include "runtime/qz_panic.h"
#include "rpc/clnt_async_jobs.h"

bool cat_buckets_empty(cat_t *cat)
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
void cat_run_callback(CLIENT *cl, qz_rpc_job_t *j, struct rpc_err err)
{
    cat_t *cat = cat_of(cl);
    const qz_rpc_job_t job = *j;
    qz_pool_free(cat->cat_job_pool, j);
    AUTH *done_with = nullptr;
    {
        cat_guard g(cat->cat_mutex);
        done_with = cat_auth_release(cat, job.auth);
        cat->cat_cv.notify_all();  // senders waiting for a free job
    }
    if (done_with) AUTH_DESTROY(done_with);
    if (job.cb) job.cb(cl, job.proc, job.args, job.res, job.cb_arg, err);
    cat_guard g(cat->cat_mutex);
    cat->cat_jobs_out--;
    cat->cat_completions++;
    cat->cat_cv.notify_all();
}

uint32_t cat_next_xid(cat_t *cat)
{
    // The header word is decremented as a little-endian integer, so
    // consecutive ids differ first in their most significant byte.
    uint32_t w = cat->cat_xid_word.fetch_sub(1, std::memory_order_relaxed) - 1;
    uint32_t net;
    std::memcpy(&net, &w, 4);
    return ntohl(net);
}

void cat_enqueue_job(cat_t *cat, qz_rpc_job_t *j)
{
    cat_guard g(cat->cat_mutex);
    cat_auth_hold(cat, j->auth);
    j->submit_ns = qz_time_now_ns();
    cat_list_append(&cat->cat_pending_reply[j->xid & 15], j);
}

void cat_reader_release(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    cat->cat_reader_busy = false;
    cat->cat_cv.notify_all();
}

qz_rpc_job_t *cat_remove_job_by_xid(cat_t *cat, uint32_t xid)
{
    cat_guard g(cat->cat_mutex);
    cat_job_list_t *l = &cat->cat_pending_reply[xid & 15];
    for (qz_rpc_job_t *j = cat_job_of(l->head); j; j = cat_job_of(j->link.next)) {
        if (j->xid == xid) {
            cat_list_unlink(l, j);
            return j;
        }
    }
    return nullptr;
}
int cat_pending_count(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    int n = 0;
    for (auto &b : cat->cat_pending_reply) n += static_cast<int>(b.count);
    return n + static_cast<int>(cat->cat_unsent.count);
}
qz_err_t *cat_err_5009(cat_t *cat, const char *fmt, const char *who, int idx)
{
    struct rpc_err e = cat_get_err(cat);
    if (idx < 0)
        return qz_err_fmt(QZ_ERR_IO, fmt, who, e.re_status, e.re_errno, e.re_errno);
    return qz_err_fmt(QZ_ERR_IO, fmt, who, idx, e.re_status, e.re_errno,
                      strerror(e.re_errno), e.re_errno);
}

int pending_count_for_test(CLIENT *cl) { return cat_pending_count(cat_of(cl)); }

bool cat_awaiting_reply(cat_t *cat)
{
    cat_guard g(cat->cat_mutex);
    return cat_awaiting_reply_locked(cat);
}

bool cat_reader_idle_stop(cat_t *cat)
{
    if (!cat->cat_rec_start) return false;
    {
        cat_guard g(cat->cat_mutex);
        if (cat->cat_err.re_status == RPC_SUCCESS && cat_awaiting_reply_locked(cat)) return false;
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
int cat_complete_taken(CLIENT *cl, cat_job_list_t *taken, struct rpc_err err)
{
    int n = 0;
    while (qz_rpc_job_t *j = cat_list_pop(taken)) {
        cat_run_callback(cl, j, err);
        n++;
    }
    return n;
}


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
            while (qz_rpc_job_t *j = cat_list_pop(l)) cat_list_append(&taken, j);
        }
    }
    return cat_complete_taken(cl, &taken, err);
}

void cat_jobs_attach_stream(cat_t *cat)
{
    cat->cat_give_up = {
        [](void *c) { return we_waited_toolong_for_reply(static_cast<cat_t *>(c)); },
        [](void *c) { return cat_reader_idle_stop(static_cast<cat_t *>(c)); },
        [](void *c, enum clnt_stat status, int detail) { set_conn_error(static_cast<cat_t *>(c), status, 0, detail); },
        cat};
}

bool we_waited_toolong_for_reply(cat_t *cat)
{
    uint64_t now = qz_time_now_ns(), tmo = 0;
    uint64_t age = 0;
    uint32_t xid = 0;
    bool late = false;
    {
        // Each job by the time-out it was sent with: a shorter one set later
        // for another call makes no older job overdue.
        // A bucket lists its jobs in the order they were sent: while every
        // job has the same time-out its head is the first to expire.
        const bool all = cat->cat_timeout_varied.load(std::memory_order_relaxed);
        cat_guard g(cat->cat_mutex);
        for (auto &b : cat->cat_pending_reply) {
            for (qz_rpc_job_t *j = cat_job_of(b.head); j && !late; j = all ? cat_job_of(j->link.next) : nullptr) {
                age = qz_time_diff_ns(now, j->submit_ns);
                if (age > j->timeout_ns) {
                    xid = j->xid;
                    tmo = j->timeout_ns;
                    late = true;
                }
            }
            if (late) break;
        }
    }
    if (late)
        cat_log(6, "%s RPC_TIMEOUT  elapsed time = %llu max_time = %llu xid=%lu", __func__,
                static_cast<unsigned long long>(age), static_cast<unsigned long long>(tmo),
                static_cast<unsigned long>(xid));
    return late;
}

// --- credentials of jobs (cat_mutex held) ------------------------------------

void cat_auth_hold(cat_t *cat, AUTH *auth)
{
    if (!auth) return;
    for (auto &u : cat->cat_auth_uses)
        if (u.auth == auth) {
            u.jobs++;
            return;
        }
    cat->cat_auth_uses.push_back({auth, 1, false});
}

AUTH *cat_auth_release(cat_t *cat, AUTH *auth)
{
    auto &v = cat->cat_auth_uses;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].auth != auth || --v[i].jobs) continue;
        const bool retired = v[i].retired;
        v.erase(v.begin() + long(i));
        return retired ? auth : nullptr;
    }
    return nullptr;
}

AUTH *clnt_async_set_auth(CLIENT *cl, AUTH *auth)
{
    cat_t *cat = cat_of(cl);
    cat_guard sg(cat->cat_send_mutex);  // no call is being encoded
    AUTH *old = cl->cl_auth;
    cl->cl_auth = auth;
    return old;
}

void clnt_async_retire_auth(CLIENT *cl, AUTH *auth)
{
    cat_t *cat = cat_of(cl);
    {
        cat_guard sg(cat->cat_send_mutex);
        cat_guard g(cat->cat_mutex);
        QZ_ASSERT(cl->cl_auth != auth);
        for (auto &u : cat->cat_auth_uses)
            if (u.auth == auth) {
                u.retired = true;  // the last of its jobs destroys it
                return;
            }
    }
    AUTH_DESTROY(auth);
}

bool clnt_async_stream_cut(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    return cat->cat_send_torn.load() || cat->cat_recv_torn.load() || cat->cat_peer_gone.load() ||
           cat->cat_state.load() != CAT_STATE_OPEN;
}
