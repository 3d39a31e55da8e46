// Shared by the stream's plain and TLS operations (clnt_async_io.cpp,
// clnt_async_tls.cpp): the errors a retry mends, the job layer's give-up
// policy, the time-out check, the failure of a send and the socket's own
// wait and close.
#pragma once

#include <cerrno>

#include "rpc/clnt_async_priv.h"

inline bool cat_is_retry(int e) { return e == EINTR || e == EWOULDBLOCK || e == EAGAIN; }

// The job layer's verdicts and the sticky error, through its policy.
inline void cat_stream_fail(cat_t *cat, enum clnt_stat status, int detail)
{
    cat->cat_give_up.fail(cat->cat_give_up.ctx, status, detail);
}

inline bool cat_stream_idle_stop(cat_t *cat) { return cat->cat_give_up.idle_stop(cat->cat_give_up.ctx); }

// Some reply waits longer than the RPC time-out: RPC_TIMEDOUT is recorded.
inline bool cat_overdue(cat_t *cat)
{
    if (!cat->cat_give_up.overdue(cat->cat_give_up.ctx)) return false;
    cat_stream_fail(cat, RPC_TIMEDOUT, 0);
    return true;
}

// True (with RPC_TIMEDOUT recorded and the line logged) once more than the
// RPC time-out has passed since `since`.
bool cat_time_exceeded(cat_t *cat, uint64_t since, int level, const char *who, const char *fmt);
// A send error that no retry mends fails the connection.
void cat_send_failed(cat_t *cat, const char *who, int e);
int cat_socket_wait(cat_t *cat, short events, uint64_t deadline_ns);
int cat_socket_close(cat_t *cat);
