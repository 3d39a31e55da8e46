// Waits for outstanding asynchronous calls: the client core has no thread
// of its own, so a thread that needs replies polls the connection itself
// until they are in, the time limit passes (5009) or the API deadline of
// the current exported call passes (5203).
#include <cstring>

#include "core/qzcl_log.h"
#include "core/qzcl_read.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {
// Each wait here tests a count, polls the connection so that arriving replies can lower that
// count, and tests it again. qzcl_wait_all_rpcs and qzcl_wait_all_rpcs_conn drive the shared loop
// poll_until with their own finish test. qzcl_wait_max_rpcs has a loop of its own, which ends once
// the connection has room for more calls, and qzcl_wait_for_rpc makes one poll and leaves any
// looping to its caller. Errors are handed back as they occur, and nothing here cancels a call
// that is still outstanding.
constexpr qz_uint64_t kNsPerSec = 1000000000ull;
constexpr qz_uint32_t kPollMs = 500;

// An atomic snapshot: completions run on whichever thread polls the connection, so the value may
// be out of date as soon as it is returned.
inline qz_uint32_t outstanding(const qzcl_conn_t *conn)
{
    return __atomic_load_n(&conn->outstanding_rpcs, __ATOMIC_ACQUIRE);
}

// The file's own calls: WRITE bytes in flight and read-ahead bytes.
qz_uint32_t file_in_flight(qzcl_file_t *file)
{
    qz_mutex_lock(&file->async_mutex);
    qz_uint32_t n = file->async_pending_count;
    qz_mutex_unlock(&file->async_mutex);
    // Added after the async mutex is dropped, so the sum is not one consistent snapshot; the
    // callers here only compare it with zero.
    n += qzcl_ra_outstanding(file);
    return n;
}

// One poll; its failure as the wait's 5009.
qz_err_t *poll_once(qzcl_conn_t *conn, const char *func)
{
    // kPollMs applies to this one poll. The longer limits are judged by the calling loops between
    // polls, so a wait can overrun them by about the length of a poll.
    qz_err_t *perr = QZ_CALL_OPTIONAL(qzcl_poll_conn, conn, 0, kPollMs);
    if (perr == nullptr)
        return nullptr;
    // The message goes to the stack first, so that qz_err_fmt does not read perr's text while it
    // builds the new error.
    char text[512];
    qz_safe_strncpy(text, perr->msg, sizeof text);
    return qz_err_fmt(QZ_ERR_IO, "%s:  %s", func, text);
}

qz_err_t *api_deadline_passed(const char *func)
{
    if (_qzp_api_timed_out())
        return qz_err_fmt(5203, "%s(): QZP API timedout.", func);
    return nullptr;
}

// Polls until done() or a limit; the caller logs the closing line.
template <typename Done>
qz_err_t *poll_until(qzcl_conn_t *conn, const char *func, qz_uint32_t start_count, qz_uint64_t start, Done done)
{
    // Tested before the first poll, so a wait with nothing left to wait for costs no poll.
    while (!done()) {
        if (qz_err_t *err = poll_once(conn, func))
            return err;
        // Tested again before the limits, so that a last reply arriving late still counts as
        // success: if it comes in at 301 seconds, the result is null and not a timeout.
        if (done())
            break;
        // The product is 300 * 1000000000 = 300000000000, which needs the 64-bit constant. The
        // remain-count in the text is the connection's, so it can include calls of other files.
        if (qz_time_diff_ns(qz_clock_monotonic_ns(), start) > QZCL_RPC_WAIT_SECS * kNsPerSec)
            return qz_err_fmt(QZ_ERR_IO, "%s(): qzcl_poll_conn timed out; start-count= %d  remain-count= %d", func,
                              static_cast<int>(start_count), static_cast<int>(outstanding(conn)));
        if (qz_err_t *err = api_deadline_passed(func))
            return err;
    }
    return nullptr;
}

// Whole seconds, rounded down: a wait of 1.9 seconds is logged as 1 and one under a second as 0.
qz_uint64_t secs_since(qz_uint64_t start) { return qz_time_diff_ns(qz_clock_monotonic_ns(), start) / kNsPerSec; }
} // namespace

qz_err_t *qzcl_wait_all_rpcs(qzcl_file_t *file)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    qz_uint32_t start_count = outstanding(conn);
    if (__atomic_load_n(&conn->max_async_rpcs, __ATOMIC_ACQUIRE) == 0 || file_in_flight(file) == 0)
        return nullptr;
    qz_uint64_t start = qz_clock_monotonic_ns();
    qz_err_t *err;
    // A KRN file's stream calls are not counted on the file: it waits for
    // the connection.  An NFS file waits for its own calls only, so that
    // other files' traffic cannot hold up its flush.
    if (qzcl_nv_flags(file) & QZCL_OF_KRN)
        err = poll_until(conn, __func__, start_count, start, [conn] { return outstanding(conn) == 0; });
    else
        err = poll_until(conn, __func__, start_count, start, [file] { return file_in_flight(file) == 0; });
    // Reached after a failed wait too. The count logged is the connection's at the start, not the
    // number of calls that finished.
    if (start_count > 1) {
        qz_uint64_t secs = secs_since(start);
        qz_log(0, QZ_LOG_INFO, nullptr, "qzcl_wait_all_rpcs count = %d in %llu seconds", static_cast<int>(start_count),
               static_cast<unsigned long long>(secs));
        qzcl_log_qzr(conn, 2, 6, "qzcl_wait_all_rpcs count = %d in %llu seconds", static_cast<int>(start_count),
                     static_cast<unsigned long long>(secs));
    }
    return err;
}

// Waits for the calls of every file on the connection, so calls that other threads add meanwhile
// prolong it.
qz_err_t *qzcl_wait_all_rpcs_conn(qzcl_conn_t *conn)
{
    qz_uint32_t start_count = outstanding(conn);
    if (__atomic_load_n(&conn->max_async_rpcs, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    qz_uint64_t start = qz_clock_monotonic_ns();
    qz_err_t *err = poll_until(conn, __func__, start_count, start, [conn] { return outstanding(conn) == 0; });
    if (start_count > 1) {
        qz_uint64_t secs = secs_since(start);
        qz_log(0, QZ_LOG_INFO, nullptr, "%s: count = %d in %llu seconds", __func__, static_cast<int>(start_count),
               static_cast<unsigned long long>(secs));
        qzcl_log_qzr(conn, 2, 6, "%s: count = %d in %llu seconds", __func__, static_cast<int>(start_count),
                     static_cast<unsigned long long>(secs));
    }
    return err;
}

// A null result means only that the poll did not fail; neither the 300 second limit nor the API
// deadline is looked at here.
qz_err_t *qzcl_wait_for_rpc(qzcl_conn_t *conn)
{
    qz_err_t *perr = QZ_CALL_OPTIONAL(qzcl_poll_conn, conn, 1, 0);
    if (perr == nullptr)
        return nullptr;
    char text[512];
    qz_safe_strncpy(text, perr->msg, sizeof text);
    return qz_err_fmt(QZ_ERR_IO, "%s:  %s", __func__, text);
}

qz_err_t *qzcl_wait_max_rpcs(qzcl_file_t *file)
{
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    if (conn == nullptr || conn->nfs_conn.nfs_client == nullptr)
        return qz_err_fmt(QZ_ERR_SYSTEM, "connection no longer valid");
    qz_uint32_t max = __atomic_load_n(&conn->max_async_rpcs, __ATOMIC_ACQUIRE);
    if (max == 0)
        return nullptr;
    // Taken before the reconnect below, so the time spent there counts towards the limit and the
    // wait statistic.
    qz_uint64_t start = qz_clock_monotonic_ns();
    qz_uint32_t start_count = outstanding(conn);
    struct rpc_err rerr;
    // CLNT_GETERR reports the error of the client's last call and sends nothing; zeroing first
    // gives re_status a defined value.
    std::memset(&rerr, 0, sizeof rerr);
    CLNT_GETERR(conn->nfs_conn.nfs_client, &rerr);
    if (qzcl_rpc_recoverable(static_cast<int>(rerr.re_status))) {
        // The synchronous engine bounces a failed connection before it sends.
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_ksv2_log, conn, 2, 4,
                                         "qzcl_wait_max_rpcs: detected recoverable connection error");
        if (err != nullptr) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: failed to reconnect after detecting connection error %d", __func__,
                   static_cast<int>(rerr.re_status));
            return err;
        }
    }
    bool polled = false;
    qz_err_t *err = nullptr;
    // Stops short of the full limit: with max 64 it polls while 61 or more calls are outstanding
    // and lets the caller go at 60.
    while (static_cast<qz_int64_t>(outstanding(conn)) >= static_cast<qz_int64_t>(max) - 3) {
        polled = true;
        if ((err = poll_once(conn, __func__)) != nullptr)
            break;
        qz_uint64_t waited = qz_time_diff_ns(qz_clock_monotonic_ns(), start);
        if (waited > QZCL_RPC_WAIT_SECS * kNsPerSec) {
            err = qz_err_fmt(QZ_ERR_IO, "%s(): qzcl_poll_conn timed out waiting for rpc completions (%ld secs)",
                             __func__, static_cast<long>(waited / kNsPerSec));
            break;
        }
        if ((err = api_deadline_passed(__func__)) != nullptr)
            break;
        // Counted once per completed pass, so one long wait adds several; a pass that ends in an
        // error is not counted.
        qzcl_stat_add(conn, QZCL_ST_n_max_rpc_waits, 1);
    }
    qz_uint32_t now = outstanding(conn);
    if (now < start_count && now > 1)
        qzcl_log_qzr(conn, 2, 6, "qzcl_wait_max_rpcs exit count %d", static_cast<int>(now));
    // In microseconds, and only when the loop ran, so writes that found room at once add nothing.
    if (polled)
        qzcl_stat_add(conn, QZCL_ST_max_rpc_wait_time, qz_time_diff_ns(qz_clock_monotonic_ns(), start) / 1000u);
    return err;
}
