// Polling of asynchronous RPC clients: one client or several at once.
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/plat.h"
#include "runtime/qz_panic.h"
#include "rpc/clnt_async_jobs.h"
#include "rpc/clnt_async_qfc.h"

// --- polling ------------------------------------------------------------------

qz_err_t *clnt_async_process_msgs(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    uint64_t seen;
    {
        cat_guard g(cat->cat_mutex);
        // Taken before the reader role is sought, so a completion by another thread in between
        // makes the predicate true and this call returns without waiting for a second reply.
        seen = cat->cat_completions;
    }
    // Another thread reading completes a job for us as well.
    if (!cat_has_err(cat))
        cat_process_reply_unless(cl, [cat, seen] { return cat->cat_completions != seen; });
    struct rpc_err e = cat_get_err(cat);
    // The outcome is read from the client's sticky error, not from the reply, so a call that read
    // nothing on a healthy connection also returns null.
    if (e.re_status == RPC_SUCCESS) return nullptr;
    CAT_COUNT(errs);
    fail_all_pending_jobs(cl);
    cat_log(6, "%s: failed  RPC re_status= %d re_why= %d errno= %d", __func__, e.re_status,
            e.re_errno, e.re_errno);
    return cat_err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
}

// Mode 1 blocks for one completion and ignores timeout_ms; any other mode runs the multi-client
// poll on this one client. With nothing pending, only mode 1 reports a standing error.
qz_err_t *clnt_async_poll(CLIENT *cl, int mode, int timeout_ms)
{
    cat_t *cat = cat_of(cl);
    cat_user_guard ug(cat);
    // Nothing pending: no reply can come, so neither mode waits for one.
    if (cat_pending_count(cat) == 0) {
        if (mode == 1 && cat_has_err(cat))
            return cat_err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
        return nullptr;
    }
    if (mode == 1) return clnt_async_process_msgs(cl);
    return clnt_async_poll_msgs(&cl, 1, 0, timeout_ms);
}

// Returns null when replies were processed, when none is awaited or when the time ran out, so null
// alone doesn't tell the caller that a job completed. The third argument is ignored.
qz_err_t *clnt_async_poll_msgs(CLIENT **clients, int count, int, int timeout_ms)
{
    // The arrays below are sized by this limit. A count of zero is allowed and ends at the n == 0
    // return.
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
        // The loop goes on after a failure so that every failed client has its jobs failed; the
        // first error found is the one returned.
        fail_all_pending_jobs(clients[i]);
        qz_err_t *e = cat_err_5009(cat, "%s enter conn[%d]: RPC re_status= %d re_why= %d errno=%s (%d) ",
                               __func__, i);
        if (!err) err = e;
    }
    if (err) return err;

    // Taken once, so further passes and interrupted polls use up the same allowance instead of
    // starting a new one.
    uint64_t start = qz_time_now_ns();
    bool progressed = false;
    for (;;) {
        // Step 3: replies already buffered are invisible to poll().
        for (int i = 0; i < count; i++) {
            CLIENT *cl = clients[i];
            cat_t *cat = cat_of(cl);
            for (;;) {
                if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) break;
                // A busy reader makes the predicate true at once, so this never queues behind
                // another thread. The result says that a reply was read, not that it completed a
                // job.
                bool got = cat_process_reply_unless(cl, [cat] { return cat->cat_reader_busy; }, 0,
                                                    CAT_READ_BUFFERED);
                if (!got) break;
                progressed = true;
            }
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) {
                CAT_COUNT(errs);
                fail_all_pending_jobs(cl);
                qz_err_t *e = cat_err_5009(cat, "%s receive conn[%d]: RPC re_status= %d re_why= %d errno=%s (%d) ",
                                       __func__, i);
                if (!err) err = e;
            }
        }
        if (err) return err;

        // Step 4/5: once something was processed, return as soon as nothing
        // more is ready; before that, wait as long as the caller asked.
        CAT_COUNT(npoll);
        // With timeout_ms 500 and 200 ms gone, the wait is 300; after 600 ms the difference is
        // -100 and is raised to 0. A negative timeout_ms also gives 0, never an endless wait.
        uint64_t waited_ms = qz_time_diff_ns(qz_time_now_ns(), start) / 1000000;
        int wait = progressed || timeout_ms <= 0 ? 0
                 : static_cast<int>(std::max<int64_t>(0, timeout_ms - static_cast<int64_t>(waited_ms)));
        struct pollfd fds[CLNT_ASYNC_POLL_MAX_SOCKETS];
        int map[CLNT_ASYNC_POLL_MAX_SOCKETS];
        nfds_t n = 0;
        for (int i = 0; i < count; i++) {
            cat_t *cat = cat_of(clients[i]);
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) {
                // Failed since its replies were looked at (a destruction,
                // another thread's error): said now, not taken for idle.
                CAT_COUNT(errs);
                fail_all_pending_jobs(clients[i]);
                qz_err_t *e = cat_err_5009(cat, "%s receive conn[%d]: RPC re_status= %d re_why= %d errno=%s (%d) ",
                                           __func__, i);
                if (!err) err = e;
                continue;
            }
            {
                cat_guard g(cat->cat_mutex);  // unsent jobs get no reply
                if (!cat_awaiting_reply_locked(cat)) continue;
            }
            fds[n].fd = cat->cat_sock;
            fds[n].events = POLLIN;
            fds[n].revents = 0;
            // Skipped clients leave no gap in fds, so map leads back to the client: if client 1 of
            // three awaits nothing, map holds 0 and 2.
            map[n++] = i;
        }
        if (err) return err;
        if (n == 0) return nullptr;
        int r = clnt_async_qfc_poll(fds, n, wait);
        // Also the usual way out after progress, when the zero wait finds nothing more ready.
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
            // Goes back to the buffered replies and works out the remaining wait again.
            if (e == EINTR) continue;
            CAT_COUNT(npoll_errs);
            // A failed poll can't be pinned on one descriptor, so every client in the set gets the
            // error; clients left out of it are untouched.
            for (nfds_t k = 0; k < n; k++) {
                set_conn_error(cat_of(clients[map[k]]), RPC_CANTRECV, 0, e);
                fail_all_pending_jobs(clients[map[k]]);
                err = qz_err_fmt(QZ_ERR_IO, "%s: poll error= %s (%d)", __func__, strerror(e), e);
            }
            return err;
        }
        CAT_COUNT(npoll_data);
        for (nfds_t k = 0; k < n; k++) {
            // Hang-up and error bits count too, though only POLLIN was asked for: the read then
            // finds out what happened to the stream.
            if (!fds[k].revents) continue;
            CLIENT *cl = clients[map[k]];
            cat_t *cat = cat_of(cl);
            uint64_t seen;
            {
                cat_guard g(cat->cat_mutex);
                seen = cat->cat_completions;
            }
            // Readiness is checked again once the reader role is held, since another thread may
            // have consumed the input poll() reported.
            cat_process_reply_unless(cl, [cat] { return cat->cat_reader_busy; }, 0, CAT_READ_ARRIVED);
            bool mine;
            {
                std::unique_lock<cat_named_mutex> g(cat->cat_mutex);
                mine = cat->cat_completions != seen;
                if (!mine && cat->cat_reader_busy) {
                    // Another thread is reading this stream: let it, and wait
                    // for what it completes within our time rather than spin
                    // on a descriptor that stays readable.
                    uint64_t left = progressed || timeout_ms <= 0 ? 0 : static_cast<uint64_t>(wait);
                    // The wait gives up cat_mutex, which the other reader needs to record its
                    // completion. With nothing left of the time it only tests the predicate. The
                    // return leaves the remaining ready descriptors to a later call and passes on
                    // an error already found in this loop.
                    cat->cat_cv.wait_for(g, std::chrono::milliseconds(left),
                                         [cat, seen] { return cat->cat_completions != seen; });
                    return err;
                }
            }
            progressed = true;
            // Checked per client without leaving the loop, so the other ready clients are still
            // served before the error is returned.
            if (cat->cat_state.load() != CAT_STATE_OPEN || cat_has_err(cat)) {
                fail_all_pending_jobs(cl);
                err = cat_err_5009(cat, "%s: RPC re_status= %d re_why= %d errno= %d", __func__, -1);
            }
        }
        if (err) return err;
    }
}
