// Counters, per-procedure statistics, clock and log helpers of the
// asynchronous RPC client.
#include <time.h>

#include <cstdio>
#include <cstring>

#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"
#include "rpc/clnt_async_priv.h"

#include <cstddef>

clnt_async_stats_t g_clnt_async_stats;

// Printed and copied by position: the order is fixed.
static_assert(offsetof(clnt_async_stats_t, nxdr_data_avail) == 0 * 8);
static_assert(offsetof(clnt_async_stats_t, nsends) == 5 * 8);
static_assert(offsetof(clnt_async_stats_t, errs) == 9 * 8);
static_assert(offsetof(clnt_async_stats_t, nwrite_zeros) == 15 * 8);


int clnt_async_get_stats(clnt_async_stats_t *out)
{
    // Each counter by name: the record is not an array.
    static constexpr uint64_t clnt_async_stats_t::*kFields[] = {
        &clnt_async_stats_t::nxdr_data_avail, &clnt_async_stats_t::npoll,
        &clnt_async_stats_t::npoll_timeouts,  &clnt_async_stats_t::npoll_data,
        &clnt_async_stats_t::npoll_errs,      &clnt_async_stats_t::nsends,
        &clnt_async_stats_t::nsync_sends,     &clnt_async_stats_t::nupcalls,
        &clnt_async_stats_t::no_jobs,         &clnt_async_stats_t::errs,
        &clnt_async_stats_t::cant_recv_errs,  &clnt_async_stats_t::cant_send_errs,
        &clnt_async_stats_t::cant_decode_errs, &clnt_async_stats_t::autherrs,
        &clnt_async_stats_t::cant_encode_errs, &clnt_async_stats_t::nwrite_zeros,
    };
    static_assert(sizeof(kFields) / sizeof(kFields[0]) * 8 == sizeof(clnt_async_stats_t));
    clnt_async_stats_t copy;
    bool any = false;
    for (auto f : kFields) {
        copy.*f = __atomic_load_n(&(g_clnt_async_stats.*f), __ATOMIC_RELAXED);
        any = any || copy.*f != 0;
    }
    if (!any) return 0;
    *out = copy;
    return 1;
}

// Process-wide long-RPC settings (seconds); nothing in the library sets them,
// so long RPCs are never tallied.  A report, when one is due, goes to the log.
static uint32_t g_long_rpc_threshold_s = 0;
static uint32_t g_long_rpc_interval_s = 0;

void cat_init_long_rpc(cat_t *cat)
{
    cat->cat_long_threshold = uint64_t(g_long_rpc_threshold_s) * 1000000000ull;
    cat->cat_long_interval = uint64_t(g_long_rpc_interval_s) * 1000000000ull;
}

void print_long_rpc_stats(cat_t *cat)
{
    std::lock_guard<cat_spinlock> g(cat->cat_stats_lock);
    uint64_t now = qz_time_now_ns();
    if (!cat->cat_long_pending || qz_time_diff_ns(now, cat->cat_long_last) < cat->cat_long_interval)
        return;
    char buf[2048];
    size_t off = 0;
    auto put = [&](const char *fmt, auto... a) {
        int n = snprintf(buf + off, sizeof(buf) - off, fmt, a...);
        if (n < 0 || size_t(n) >= sizeof(buf) - off)
            qz_panic("%s: %s: %d: qz_printbuf() overran the buffer %p.\n", __FILE__, __func__,
                     __LINE__, static_cast<void *>(buf));
        off += size_t(n);
    };
    put("Long(>=%lus) RPCs to %s-0x%lx: ", static_cast<unsigned long>(g_long_rpc_threshold_s),
        cat->cat_addr_str, static_cast<unsigned long>(cat->cat_prog));
    for (uint32_t p = 0; p < CAT_NPROC_STATS; p++) {
        if (!cat->cat_long_counts[p]) continue;
        if (cat->cat_proc_names)
            put("%s:%u,", cat->cat_proc_names[p], cat->cat_long_counts[p]);
        else
            put("%u:%u,", p, cat->cat_long_counts[p]);
        cat->cat_long_counts[p] = 0;
    }
    if (off && buf[off - 1] == ',') buf[off - 1] = '\0';
    cat_log(6, "%s", buf);
    cat->cat_long_last = now;
    cat->cat_long_pending = false;
}

// --- API time ---------------------------------------------------------------------

uint32_t cat_api_timeout(void) { return qz_api_timeout_secs(); }

// --- log --------------------------------------------------------------------------

// Straight to the log call, which formats nothing when nobody listens.
void cat_log(int level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_vlog(CAT_LOG_MODULE, level, nullptr, fmt, ap);
    va_end(ap);
}
