// What the RPC client's tests may look at and set inside a client: the
// tests reach the private record only through these.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>

#include "rpc/clnt_async.h"
#include "runtime/qz_pool.h"

// The length of the stream's waits (ms), after which a waiter looks at its
// time-outs and at a closing client.
enum { CAT_SLICE_MS = 400 };
enum { CAT_NPROC_STATS = 50, CAT_NLAT = 7 };

struct cat_proc_stat_t {
    uint64_t calls;
    uint64_t classes[CAT_NLAT];
};

int clnt_async_test_sock(CLIENT *cl);
qz_pool_t *clnt_async_test_job_pool(CLIENT *cl);
uint32_t clnt_async_test_max_jobs(CLIENT *cl);
uint64_t clnt_async_test_timeout_ns(CLIENT *cl);
// Sets the word from which transaction ids are counted down.
void clnt_async_test_set_xid_word(CLIENT *cl, uint32_t w);
SSL *clnt_async_test_ssl(CLIENT *cl);
// When the call being sent started (runtime clock).
uint64_t clnt_async_test_send_start(CLIENT *cl);
// Senders that found no free job; threads inside the client; the reader role.
uint32_t clnt_async_test_pool_waits(CLIENT *cl);
uint32_t clnt_async_test_users(CLIENT *cl);
bool clnt_async_test_reader_busy(CLIENT *cl);
bool clnt_async_test_closing(CLIENT *cl);
// Marks the client closing and shuts its stream down: a waiter leaves.
void clnt_async_test_abort(CLIENT *cl);
// The sticky error: set (as a failure would), cleared without failing
// anything, and asked.
void clnt_async_test_set_error(CLIENT *cl, enum clnt_stat st);
void clnt_async_test_clear_error(CLIENT *cl);
bool clnt_async_test_has_error(CLIENT *cl);
// The send lock, and the threads blocked on it.
void clnt_async_test_send_lock(CLIENT *cl, bool lock);
uint32_t clnt_async_test_send_lock_waiters(CLIENT *cl);
// Jobs awaiting a reply or queued unsent.
int pending_count_for_test(CLIENT *cl);
cat_proc_stat_t clnt_async_test_proc_stat(CLIENT *cl, uint32_t proc);
// The process-wide counters as they are now (zeros included).
clnt_async_stats_t clnt_async_test_counters(void);
