// Connection statistics: the counters of a slot and their text.
#include "core/qzcl_core.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_panic.h"

// The position of a name is its counter's index, so this list has to follow the QZCL_ST_ constants
// exactly. The printing code also uses bare positions (kOrder, the range 21 to 62, and kTail);
// inserting a name in the middle means adjusting all three.
const char *const qzcl_stat_names[QZCL_STAT_COUNT] = {
    "async_sends", "async_completes", "async_commits", "async_commit_completes", "async_commit_errs",
    "async_read_local", "async_read_remote", "async_read_completes", "async_rpc_errs", "async_rpc_retries",
    "async_errs", "overlap_writes", "buf_waits", "buf_waits_poll", "sync_commit_async_waits", "poll_errs", "n_ras",
    "n_ra_cbs", "n_ra_buf_waits", "ra_buf_wait_time", "ra_data_latency", "npread_async", "pread_async_time",
    "n_ra_no_bufs", "n_ra_pending_max", "n_ra_out_of_seq", "n_wb_calls", "n_unstable_write_reqs",
    "n_unstable_writes", "n_max_rpc_waits", "max_rpc_wait_time", "qzcp_n_non_seq_writes",
    "qzcp_n_unaligned_writes", "qzcp_n_commits", "qzcp_n_segments", "qzcp_n_identical_segments", "qzcp_n_bytes",
    "qzcp_n_identical_bytes", "qzcp_n_post_lc_bytes", "qzcp_n_open_file_calls", "qzcp_open_file_us",
    "qzcp_n_anchor_calls", "qzcp_anchor_us", "qzcp_n_segs_natural", "qzcp_n_segs_forced", "qzcp_n_segs_t1_forced",
    "qzcp_n_inlined_markers", "qzcp_n_embedded_markers", "qzcp_n_resegmentations",
    "qzcp_n_partial_marker_not_sent", "qzcp_n_forced_resegmentations", "qzcp_n_fp_calls", "qzcp_fp_us",
    "qzcp_n_send_refs_calls", "qzcp_send_refs_us", "qzcp_n_pauses", "qzcp_pause_us", "qzcp_n_recv_refs_calls",
    "qzcp_recv_refs_us", "qzcp_n_compress_calls", "qzcp_compress_us", "qzcp_n_send_segs_calls",
    "qzcp_send_segs_us", "qzcp_n_close_file_calls", "qzcp_close_file_us", "qzcp_n_write_calls", "qzcp_write_us",
    "qzcp_total_us",
};

// The index is not checked and must be below QZCL_STAT_COUNT. A connection without a counter block
// is accepted and the count is dropped. Relaxed ordering is enough because no other data is
// published through these counters.
void qzcl_stat_add(qzcl_conn_t *conn, int idx, qz_uint64_t n)
{
    qzcl_conn_stats_t *s = conn->stats;
    if (s != nullptr)
        __atomic_fetch_add(&s->c[idx], n, __ATOMIC_RELAXED);
}

// Null stands both for a connection that could not be looked up and for one that has no counters.
qzcl_conn_stats_t *qzcl_get_stats(qz_int32_t cd)
{
    qzcl_conn_t *conn;
    if (qzcl_get_conn(cd, &conn) != nullptr)
        return nullptr;
    qzcl_conn_stats_t *s = conn->stats;
    qzcl_put_conn(conn);
    return s;
}

namespace {
// Printing order: the read counters first, then the write and commit ones.
constexpr int kOrder[] = {5, 6, 7, 0, 1, 8, 9, 10, 2, 3, 4, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The closing group prints the write counters (65, 66) ahead of the close-file ones (63, 64) and
// ends with the total time. Together with kOrder (0 to 20) and the loop over 21 to 62, each of the
// 68 counters is printed from exactly one place.
constexpr int kTail[] = {65, 66, 63, 64, 67};

// Appends to the caller's buffer at *len, so text already there is kept and several reports can be
// chained.
struct printer {
    char *buf;
    size_t size;
    size_t *len;
    bool full = false;

    template <typename... A> void put(const char *fmt, A... a)
    {
        // Once one piece has failed to fit, all later ones are skipped, so the text breaks off at
        // one point and has no gaps in the middle.
        if (full)
            return;
        if (*len >= size || qz_printbuf(buf, size, len, fmt, a...) != 0)
            full = true;
    }
    void counter(const char *name, qz_uint64_t v)
    {
        if (v != 0)
            put("%23s: %llu\n", name, static_cast<unsigned long long>(v));
    }
    // Prints num / den with two decimals using integers only: 1000 over 300 gives r = 333, shown
    // as 3.33, cut off and not rounded. A zero divisor or a result below 0.01 prints no line.
    void ratio(const char *label, qz_uint64_t num, qz_uint64_t den)
    {
        if (den == 0)
            return;
        qz_uint64_t r = num * 100u / den;
        if (r != 0)
            put("%23s: %llu.%02llu\n", label, static_cast<unsigned long long>(r / 100u),
                static_cast<unsigned long long>(r % 100u));
    }
};
} // namespace

int _qzcl_print_stats_internal(const qzcl_conn_stats_t *stats, char *buf, size_t size, size_t *len)
{
    if (buf == nullptr || size == 0 || len == nullptr)
        return -1;
    printer p{buf, size, len};
    // The counters are copied first, so a value printed as a line and the ratios derived from it
    // agree even while other threads keep counting. Each load is atomic, but the set as a whole is
    // not one instant.
    qz_uint64_t c[QZCL_STAT_COUNT];
    for (int i = 0; i < QZCL_STAT_COUNT; i++)
        c[i] = __atomic_load_n(&stats->c[i], __ATOMIC_RELAXED);
    p.put("%s", "\nQZCL stats:\n");
    for (int i : kOrder)
        p.counter(qzcl_stat_names[i], c[i]);
    // The sum is divided by the number of callbacks, which must be nonzero; an average that
    // truncates to 0 is left out like any zero counter.
    if (c[QZCL_ST_n_ra_cbs] != 0)
        p.counter("avg_ra_data_latency", c[QZCL_ST_ra_data_latency] / c[QZCL_ST_n_ra_cbs]);
    for (int i = 21; i <= 62; i++)
        p.counter(qzcl_stat_names[i], c[i]);
    for (int i : kTail)
        p.counter(qzcl_stat_names[i], c[i]);
    qz_uint32_t max_out = __atomic_load_n(&stats->max_outstanding_rpcs, __ATOMIC_RELAXED);
    if (max_out != 0)
        p.put("   max_outstanding_rpcs: %u\n", max_out);
    // With 1000 bytes in, 600 of them identical and 200 left after local compression, the ratios
    // are 1000/400 = 2.50 global, 400/200 = 2.00 local and 1000/200 = 5.00 total, the product of
    // the other two.
    qz_uint64_t bytes = c[QZCL_ST_qzcp_n_bytes], ident = c[QZCL_ST_qzcp_n_identical_bytes];
    qz_uint64_t post = c[QZCL_ST_qzcp_n_post_lc_bytes], us = c[QZCL_ST_qzcp_total_us];
    p.ratio("qzcp_global_comp", bytes, bytes - ident);
    p.ratio("qzcp_local_comp", bytes - ident, post);
    p.ratio("qzcp_total_comp", bytes, post);
    // Bytes are scaled up to seconds before the shift to MiB, which keeps the precision: 104857600
    // bytes in 2000000 us give 100000000 / 2000000 = 50.00.
    p.ratio("qzcp_logical_MiBps", (bytes * 1000000u) >> 20, us);
    // Bits per microsecond equal millions of bits per second: 25000000 bytes in 2000000 us give
    // 100.00.
    p.ratio("qzcp_physical_Mbps", post * 8u, us);
    p.put("%s", "\n");
    clnt_async_stats_t rs;
    // This call takes no connection, so the RPC figures are not limited to the connection being
    // printed.
    if (clnt_async_get_stats(&rs) != 0) {
        p.put("%s", "\nasync RPC stats:\n");
        const struct {
            const char *name;
            qz_uint64_t v;
        } rows[] = {{"errs", rs.errs},
                    {"cant_recv_errs", rs.cant_recv_errs},
                    {"cant_send_errs", rs.cant_send_errs},
                    {"autherrs", rs.autherrs},
                    {"cant_decode_errs", rs.cant_decode_errs},
                    {"cant_encode_errs", rs.cant_encode_errs},
                    {"no_jobs", rs.no_jobs},
                    {"npoll", rs.npoll},
                    {"npoll_data", rs.npoll_data},
                    {"npoll_errs", rs.npoll_errs},
                    {"npoll_timeouts", rs.npoll_timeouts},
                    {"nsends", rs.nsends},
                    {"nsync_sends", rs.nsync_sends},
                    {"nupcalls", rs.nupcalls},
                    {"nxdr_data_avail", rs.nxdr_data_avail},
                    {"nwrite_zeros", rs.nwrite_zeros}};
        for (const auto &r : rows)
            if (r.v != 0)
                p.put("        %s: %llu\n", r.name, static_cast<unsigned long long>(r.v));
    }
    // A result of -1 here means that the report was cut short, not that nothing was written.
    return p.full ? -1 : 0;
}

int qzcl_print_stats(qz_int32_t cd, char *buf, size_t size, size_t *len)
{
    qzcl_conn_t *conn;
    if (qzcl_get_conn(cd, &conn) != nullptr)
        return 0;
    // The pin is held while the counters are read. A connection that has none, like one that is
    // not found, returns 0 with *len unchanged, so 0 alone does not prove that text was added.
    int rc = conn->stats != nullptr ? _qzcl_print_stats_internal(conn->stats, buf, size, len) : 0;
    qzcl_put_conn(conn);
    return rc;
}
