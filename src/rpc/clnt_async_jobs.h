// Internals of the asynchronous RPC client shared by its jobs, replies,
// polls and entry points: the job lists and pool, the reader role and the
// one routine that processes a reply.
#pragma once

#include <chrono>
#include <mutex>

#include "rpc/clnt_async_priv.h"

// --- job lists (cat_mutex held) ---------------------------------------------

inline void cat_list_append(cat_job_list_t *l, qz_rpc_job_t *j) { dl_enqueue(l, &j->link); }
inline void cat_list_unlink(cat_job_list_t *l, qz_rpc_job_t *j) { dl_remove_elem(l, &j->link); }
inline qz_rpc_job_t *cat_list_pop(cat_job_list_t *l) { return cat_job_of(l->head ? _dl_dequeue(l) : nullptr); }

// Jobs sent and waiting for their reply; cat_mutex held.
inline bool cat_awaiting_reply_locked(cat_t *cat)
{
    for (auto &b : cat->cat_pending_reply)
        if (b.count) return true;
    return false;
}

// Gives the client's stream the job layer's give-up policy (at creation).
void cat_jobs_attach_stream(cat_t *cat);
bool cat_buckets_empty(cat_t *cat);
qz_rpc_job_t *clnt_async_job_alloc(cat_t *cat);
void cat_run_callback(CLIENT *cl, qz_rpc_job_t *j, struct rpc_err err);
uint32_t cat_next_xid(cat_t *cat);
void cat_enqueue_job(cat_t *cat, qz_rpc_job_t *j);
void cat_reader_release(cat_t *cat);
qz_rpc_job_t *cat_remove_job_by_xid(cat_t *cat, uint32_t xid);
int cat_pending_count(cat_t *cat);
// Runs the callbacks of jobs taken off the lists, in their order.
int cat_complete_taken(CLIENT *cl, cat_job_list_t *taken, struct rpc_err err);
// Reads and decodes one reply while holding the reader role; returns the
// completed job (its callback still to run) or none.
qz_rpc_job_t *cat_read_one_reply(CLIENT *cl);
// Jobs in flight per credential: one more sent with `auth`; one fewer,
// returning the credential when it was retired and this was its last job
// (the caller destroys it once it has let go of cat_mutex).
void cat_auth_hold(cat_t *cat, AUTH *auth);
AUTH *cat_auth_release(cat_t *cat, AUTH *auth);
qz_err_t *cat_err_5009(cat_t *cat, const char *fmt, const char *who, int idx);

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
// Takes the reader role, or returns false when `done` became true first.
// With no reply awaited nobody reads: a reader would sit on a silent stream
// until the time-out, and miss the completions it is waiting for (a job
// another reader took whose callback has not run yet, unsent jobs freed by
// a reset).  If jobs are still out, `idle_wait` waits up to one slice for
// one of them to come back or be sent, and the caller looks again.
template <typename Pred>
bool cat_reader_acquire(cat_t *cat, Pred done, bool idle_wait = true)
{
    std::unique_lock<cat_named_mutex> g(cat->cat_mutex);
    for (;;) {
        if (done()) return false;
        if (!cat->cat_reader_busy) {
            if (cat_awaiting_reply_locked(cat)) {
                cat->cat_reader_busy = true;
                return true;
            }
            if (!idle_wait || cat->cat_jobs_out == 0) return false;
            if (!cat->cat_cv.wait_for(g, std::chrono::milliseconds(CAT_SLICE_MS),
                                      [&] { return done() || cat_awaiting_reply_locked(cat); }) ||
                done())
                return false;
            continue;
        }
        cat->cat_cv.wait_for(g, std::chrono::milliseconds(CAT_SLICE_MS));
    }
}

// How a reader takes its reply: waiting for it; only when input has arrived
// (a poll: another reader may have taken what its poll saw); only when
// input is buffered already (invisible to poll(2)).  The last two take only
// what has arrived.
enum cat_read_mode_t { CAT_READ_WAIT, CAT_READ_ARRIVED, CAT_READ_BUFFERED };

// Processes one reply, unless `done` becomes true while another thread
// reads.  The one reply-processing routine of the calls and the polls;
// returns whether it read.
template <typename Pred>
bool cat_process_reply_unless(CLIENT *cl, Pred done, uint64_t read_deadline = 0,
                              cat_read_mode_t mode = CAT_READ_WAIT)
{
    cat_t *cat = cat_of(cl);
    if (!cat_reader_acquire(cat, done, mode == CAT_READ_WAIT)) return false;
    qz_rpc_job_t *j = nullptr;
    bool read = mode == CAT_READ_WAIT || (mode == CAT_READ_ARRIVED ? cat_input_ready(cat) : cat_input_buffered(cat));
    if (read) {
        if (mode == CAT_READ_BUFFERED) CAT_COUNT(nxdr_data_avail);
        cat->cat_read_deadline = read_deadline;
        cat->cat_read_nowait = mode != CAT_READ_WAIT;
        j = cat_read_one_reply(cl);
        cat->cat_read_nowait = false;
        cat->cat_read_deadline = 0;
    }
    cat_reader_release(cat);  // never held across a callback
    if (j) {
        CAT_COUNT(nupcalls);
        cat_run_callback(cl, j, cat_get_err(cat));
    }
    return read;
}
