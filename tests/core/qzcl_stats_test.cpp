/*
 * Checks the text made from a connection's statistics: which lines appear, in what order and with
 * what rounding, and what happens when the buffer is too small. Most tests fill a counter block by
 * hand and pass it through print(), which also checks length and termination. The RPC client's
 * counters are global and add a second part to the text when they are not zero, so the fixture
 * zeroes them around each test. The last test goes through a real connection slot instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/qzcl_test_fixture.h"
#include "rpc/clnt_async_priv.h"

namespace {

// The buffer is filled with '#' so that a missing terminator shows: the byte at len must be 0, and
// len must stay below size. The text is returned up to its first zero byte; rc is for callers that
// expect the buffer to fill up.
std::string print(const qzcl_conn_stats_t &s, size_t size = 8192, int *rc = nullptr)
{
    std::string buf(size, '#');
    size_t len = 0;
    int r = _qzcl_print_stats_internal(&s, buf.data(), size, &len);
    if (rc != nullptr)
        *rc = r;
    EXPECT_LT(len, size);
    EXPECT_EQ(buf[len], '\0');
    return std::string(buf.c_str());
}

// The asynchronous RPC counters belong to the process, not to a connection. They are zeroed before
// a test so that earlier calls add no lines, and after it so that its own values do not leak into
// others.
class QzclStats : public testing::Test {
protected:
    void SetUp() override { std::memset(&g_clnt_async_stats, 0, sizeof g_clnt_async_stats); }
    void TearDown() override { std::memset(&g_clnt_async_stats, 0, sizeof g_clnt_async_stats); }
};

// A counter at zero has no line, so an empty block leaves the heading and the blank lines. The
// exact comparisons below build on this.
TEST_F(QzclStats, ZerosPrintTheFrameOnly)
{
    qzcl_conn_stats_t s{};
    EXPECT_EQ(print(s), "\nQZCL stats:\n\n");
}

// Every counter set: the whole text in its order, names right-aligned in
// 23 columns.
TEST_F(QzclStats, AllCountersGolden)
{
    // Index i gets i + 1, so no counter is zero and a line that reads the wrong index shows a
    // wrong number.
    qzcl_conn_stats_t s{};
    for (int i = 0; i < QZCL_STAT_COUNT; i++)
        s.c[i] = static_cast<qz_uint64_t>(i + 1);
    // Values chosen for exact ratios: global 300 / (300 - 200) = 3.00, local (300 - 200) / 50 =
    // 2.00, total 300 / 50 = 6.00. In 100 microseconds, 300 bytes are 3,000,000 bytes a second or
    // 2.86 MiB, and 50 bytes are 4.00 megabits a second.
    s.c[36] = 300; // qzcp_n_bytes
    s.c[37] = 200; // qzcp_n_identical_bytes
    s.c[38] = 50;  // qzcp_n_post_lc_bytes
    s.c[67] = 100; // qzcp_total_us
    // The loop has already set these two; they are spelled out for the average, 21 / 18 = 1 in
    // whole numbers.
    s.c[17] = 18;  // n_ra_cbs
    s.c[20] = 21;  // ra_data_latency
    // A field of its own outside c, which the loop does not reach.
    s.max_outstanding_rpcs = 7;
    // The order of the lines is not that of the indexes: the first line shows index 5. Names
    // longer than the 23 columns are printed in full and push their value to the right.
    const char *want =
    "\nQZCL stats:\n"
    "       async_read_local: 6\n"
    "      async_read_remote: 7\n"
    "   async_read_completes: 8\n"
    "            async_sends: 1\n"
    "        async_completes: 2\n"
    "         async_rpc_errs: 9\n"
    "      async_rpc_retries: 10\n"
    "             async_errs: 11\n"
    "          async_commits: 3\n"
    " async_commit_completes: 4\n"
    "      async_commit_errs: 5\n"
    "         overlap_writes: 12\n"
    "              buf_waits: 13\n"
    "         buf_waits_poll: 14\n"
    "sync_commit_async_waits: 15\n"
    "              poll_errs: 16\n"
    "                  n_ras: 17\n"
    "               n_ra_cbs: 18\n"
    "         n_ra_buf_waits: 19\n"
    "       ra_buf_wait_time: 20\n"
    "        ra_data_latency: 21\n"
    "    avg_ra_data_latency: 1\n"
    "           npread_async: 22\n"
    "       pread_async_time: 23\n"
    "           n_ra_no_bufs: 24\n"
    "       n_ra_pending_max: 25\n"
    "        n_ra_out_of_seq: 26\n"
    "             n_wb_calls: 27\n"
    "  n_unstable_write_reqs: 28\n"
    "      n_unstable_writes: 29\n"
    "        n_max_rpc_waits: 30\n"
    "      max_rpc_wait_time: 31\n"
    "  qzcp_n_non_seq_writes: 32\n"
    "qzcp_n_unaligned_writes: 33\n"
    "         qzcp_n_commits: 34\n"
    "        qzcp_n_segments: 35\n"
    "qzcp_n_identical_segments: 36\n"
    "           qzcp_n_bytes: 300\n"
    " qzcp_n_identical_bytes: 200\n"
    "   qzcp_n_post_lc_bytes: 50\n"
    " qzcp_n_open_file_calls: 40\n"
    "      qzcp_open_file_us: 41\n"
    "    qzcp_n_anchor_calls: 42\n"
    "         qzcp_anchor_us: 43\n"
    "    qzcp_n_segs_natural: 44\n"
    "     qzcp_n_segs_forced: 45\n"
    "  qzcp_n_segs_t1_forced: 46\n"
    " qzcp_n_inlined_markers: 47\n"
    "qzcp_n_embedded_markers: 48\n"
    " qzcp_n_resegmentations: 49\n"
    "qzcp_n_partial_marker_not_sent: 50\n"
    "qzcp_n_forced_resegmentations: 51\n"
    "        qzcp_n_fp_calls: 52\n"
    "             qzcp_fp_us: 53\n"
    " qzcp_n_send_refs_calls: 54\n"
    "      qzcp_send_refs_us: 55\n"
    "          qzcp_n_pauses: 56\n"
    "          qzcp_pause_us: 57\n"
    " qzcp_n_recv_refs_calls: 58\n"
    "      qzcp_recv_refs_us: 59\n"
    "  qzcp_n_compress_calls: 60\n"
    "       qzcp_compress_us: 61\n"
    " qzcp_n_send_segs_calls: 62\n"
    "      qzcp_send_segs_us: 63\n"
    "     qzcp_n_write_calls: 66\n"
    "          qzcp_write_us: 67\n"
    "qzcp_n_close_file_calls: 64\n"
    "     qzcp_close_file_us: 65\n"
    "          qzcp_total_us: 100\n"
    "   max_outstanding_rpcs: 7\n"
    "       qzcp_global_comp: 3.00\n"
    "        qzcp_local_comp: 2.00\n"
    "        qzcp_total_comp: 6.00\n"
    "     qzcp_logical_MiBps: 2.86\n"
    "     qzcp_physical_Mbps: 4.00\n"
    "\n"
        ;
    EXPECT_EQ(print(s), want);
}

// The global ratio is bytes / (bytes - identical), cut to two decimals. 200 / 199 is 1.00502,
// which rounding would turn into 1.01. With 5 and 5 the divisor is 0, so the line is left out.
TEST_F(QzclStats, RatiosAreTruncated)
{
    struct row {
        qz_uint64_t bytes, identical;
        const char *line; // null: no line
    } rows[] = {
        {300, 200, "       qzcp_global_comp: 3.00\n"},
        {1, 0, "       qzcp_global_comp: 1.00\n"},
        {2, 1, "       qzcp_global_comp: 2.00\n"},
        {3, 1, "       qzcp_global_comp: 1.50\n"},
        {200, 1, "       qzcp_global_comp: 1.00\n"}, // 1.005 truncated
        {5, 5, nullptr},                             // no difference: no line
    };
    for (const row &r : rows) {
        qzcl_conn_stats_t s{};
        s.c[36] = r.bytes;
        s.c[37] = r.identical;
        std::string text = print(s);
        if (r.line == nullptr)
            EXPECT_EQ(text.find("qzcp_global_comp"), std::string::npos) << r.bytes;
        else
            EXPECT_NE(text.find(r.line), std::string::npos) << text;
    }
}

// The average is a whole-number division: 2 / 3 gives 0 and no line, 7 / 3 gives 2.
TEST_F(QzclStats, AverageOnlyWhenNotZero)
{
    qzcl_conn_stats_t s{};
    s.c[17] = 3;
    s.c[20] = 2;
    EXPECT_EQ(print(s).find("avg_ra_data_latency"), std::string::npos);
    s.c[20] = 7;
    EXPECT_NE(print(s).find("    avg_ra_data_latency: 2\n"), std::string::npos);
}

// These lines too are left out when zero, and they come in an order of their own: nxdr_data_avail
// stands before nwrite_zeros, though it is set last here.
TEST_F(QzclStats, AsyncRpcPart)
{
    g_clnt_async_stats.errs = 1;
    g_clnt_async_stats.npoll = 20;
    g_clnt_async_stats.nwrite_zeros = 3;
    g_clnt_async_stats.nxdr_data_avail = 4;
    qzcl_conn_stats_t s{};
    EXPECT_EQ(print(s), "\nQZCL stats:\n\n"
                        "\nasync RPC stats:\n"
                        "        errs: 1\n"
                        "        npoll: 20\n"
                        "        nxdr_data_avail: 4\n"
                        "        nwrite_zeros: 3\n");
}

// A full buffer stops the text cleanly, terminated, at every size.
TEST_F(QzclStats, FullBufferStopsCleanly)
{
    qzcl_conn_stats_t s{};
    // Seven-digit values make long lines, so that many of the sizes tried cut the text inside a
    // line.
    for (int i = 0; i < QZCL_STAT_COUNT; i++)
        s.c[i] = 1000000 + static_cast<qz_uint64_t>(i);
    std::string whole = print(s);
    // Starts at 1, where there is room for the terminator alone. The step of 7 keeps the number of
    // runs down while the cut falls at varying places in the lines.
    for (size_t size = 1; size < whole.size() + 2; size += 7) {
        int rc = 0;
        std::string cut = print(s, size, &rc);
        EXPECT_EQ(cut, whole.substr(0, cut.size()));
        // The terminator needs a byte as well: a buffer exactly as long as the text is still too
        // small, and success starts at one byte more.
        EXPECT_EQ(rc, size <= whole.size() ? -1 : 0) << size;
    }
}

class QzclStatsConn : public QzclCore {};

TEST_F(QzclStatsConn, OfASlot)
{
    qz_int32_t cd = connect();
    qzcl_conn_stats_t *s = qzcl_get_stats(cd);
    ASSERT_NE(s, nullptr);
    // Added through the connection and read back through its descriptor, so both must reach the
    // same block.
    qzcl_stat_add(&qzcl->conn[cd], QZCL_ST_poll_errs, 2);
    char buf[256];
    size_t len = 0;
    EXPECT_EQ(qzcl_print_stats(cd, buf, sizeof buf, &len), 0);
    EXPECT_STREQ(buf, "\nQZCL stats:\n              poll_errs: 2\n\n");
    // A descriptor without a slot has no block. Printing for one is not an error: it returns 0 and
    // a length of 0.
    EXPECT_EQ(qzcl_get_stats(2048), nullptr);
    len = 0;
    EXPECT_EQ(qzcl_print_stats(-1, buf, sizeof buf, &len), 0);
    EXPECT_EQ(len, 0u);
    // The block stays valid after the slot is closed.
    qzcl_fake_disconnect(cd);
    EXPECT_EQ(s->c[QZCL_ST_poll_errs], 2u);
}

} // namespace
