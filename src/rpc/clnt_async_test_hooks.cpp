/*
 * Test hooks that go from a CLIENT handle through cat_of to its private record, to read its state
 * or force a condition. Plain fields that change under a lock are read under it and atomics are
 * loaded directly, so a returned value is a snapshot that may already be stale.
 */
#include "rpc/clnt_async_test_hooks.h"

#include <sys/socket.h>

#include "rpc/clnt_async_priv.h"

int clnt_async_test_sock(CLIENT *cl) { return cat_of(cl)->cat_sock; }
qz_pool_t *clnt_async_test_job_pool(CLIENT *cl) { return cat_of(cl)->cat_job_pool; }
uint32_t clnt_async_test_max_jobs(CLIENT *cl) { return cat_of(cl)->cat_max_jobs; }
uint64_t clnt_async_test_timeout_ns(CLIENT *cl) { return cat_of(cl)->cat_timeout.load(); }
void clnt_async_test_set_xid_word(CLIENT *cl, uint32_t w) { cat_of(cl)->cat_xid_word.store(w); }
SSL *clnt_async_test_ssl(CLIENT *cl) { return static_cast<SSL *>(cat_of(cl)->cat_socket_state); }
uint64_t clnt_async_test_send_start(CLIENT *cl) { return cat_of(cl)->cat_send_start.load(); }
uint32_t clnt_async_test_pool_waits(CLIENT *cl) { return cat_of(cl)->cat_pool_waits.load(); }

uint32_t clnt_async_test_users(CLIENT *cl)
{
    cat_guard g(cat_of(cl)->cat_mutex);
    return cat_of(cl)->cat_users;
}

bool clnt_async_test_reader_busy(CLIENT *cl)
{
    cat_guard g(cat_of(cl)->cat_mutex);
    return cat_of(cl)->cat_reader_busy;
}

bool clnt_async_test_closing(CLIENT *cl) { return cat_of(cl)->cat_state.load() == CAT_STATE_CLOSING; }

void clnt_async_test_abort(CLIENT *cl)
{
    // Stored before the shutdown, so a thread woken by it already finds the client closing. The
    // descriptor itself stays open.
    cat_of(cl)->cat_state.store(CAT_STATE_CLOSING);
    shutdown(cat_of(cl)->cat_sock, SHUT_RDWR);
}

void clnt_async_test_set_error(CLIENT *cl, enum clnt_stat st) { set_conn_error(cat_of(cl), st, 0, 0); }

void clnt_async_test_clear_error(CLIENT *cl)
{
    cat_guard g(cat_of(cl)->cat_mutex);
    cat_of(cl)->cat_err = rpc_err{};
}

bool clnt_async_test_has_error(CLIENT *cl) { return cat_has_err(cat_of(cl)); }

void clnt_async_test_send_lock(CLIENT *cl, bool lock)
{
    // The lock outlives this call: a call with true holds it until a later call with false.
    if (lock)
        cat_of(cl)->cat_send_mutex.lock();
    else
        cat_of(cl)->cat_send_mutex.unlock();
}

uint32_t clnt_async_test_send_lock_waiters(CLIENT *cl)
{
    // Read without taking the send lock, so the count can be polled while a test holds it.
    return __atomic_load_n(&cat_of(cl)->cat_send_mutex.m.waiters, __ATOMIC_ACQUIRE);
}

cat_proc_stat_t clnt_async_test_proc_stat(CLIENT *cl, uint32_t proc)
{
    std::lock_guard<cat_spinlock> g(cat_of(cl)->cat_stats_lock);
    // Copied whole under the spinlock, so calls and classes match; proc indexes directly and must
    // lie within the table.
    return cat_of(cl)->cat_proc_stats[proc];
}

clnt_async_stats_t clnt_async_test_counters(void)
{
    clnt_async_stats_t c{};
    (void)clnt_async_get_stats(&c);
    return c;
}
