// Process-wide counters and per-procedure latency classes of the
// asynchronous RPC client.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "support/clnt_async_peer.h"
#include "support/qz_time_fake.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_test_hooks.h"

namespace {

// Handed to the synchronous calls, but it does not bound the latency cases: a reply 150 s late is
// still expected to succeed with this 25 s argument.
const struct timeval kTmo = {25, 0};

CLIENT *make_client(const clnt_async_peer &p)
{
    clnt_async_createerr_t ce{};
    return clnt_async_create(p.addr(), 400100, 1, 0, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                             nullptr, nullptr);
}

// Must run first in its process: nothing has been counted yet.
TEST(ClntAsyncStats, ZeroBeforeAnyCallLeavesRecordAlone)
{
    // Filling the record with a known byte lets the loop below prove that a return of 0 means no
    // byte of it was written, padding included.
    clnt_async_stats_t s;
    std::memset(&s, 0x5A, sizeof(s));
    if (clnt_async_test_counters().npoll || clnt_async_test_counters().nsync_sends)
        GTEST_SKIP() << "another test of this process counted first";
    EXPECT_EQ(clnt_async_get_stats(&s), 0);
    for (size_t i = 0; i < sizeof(s); i++) ASSERT_EQ(reinterpret_cast<uint8_t *>(&s)[i], 0x5A);
}

TEST(ClntAsyncStats, CountersInFixedOrder)
{
    clnt_async_peer peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 10) p.reply(c.xid, clnt_async_peer::u32(1));
    };
    CLIENT *cl = make_client(peer);
    // The counters belong to the process and may already be non-zero from earlier tests, so only
    // differences between two snapshots are checked.
    clnt_async_stats_t a{}, b{};
    clnt_async_get_stats(&a);
    uint32_t r = 0;
    ASSERT_EQ(clnt_async_call(cl, 10, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r, kTmo), RPC_SUCCESS);
    ASSERT_EQ(clnt_async_get_stats(&b), 1);
    // Reads the record as 16 consecutive 64-bit counters from nxdr_data_avail on, so moving or
    // inserting a field there shifts the indexes expected below.
    const uint64_t *pa = &a.nxdr_data_avail, *pb = &b.nxdr_data_avail;
    // nsends (5), nsync_sends (6), nupcalls (7) moved by one; nothing else.
    for (int i = 0; i < 16; i++) EXPECT_EQ(pb[i] - pa[i], (i >= 5 && i <= 7) ? 1u : 0u) << i;

    // A poll that finds the stream ready: npoll (1) and npoll_data (3).
    clnt_async_send(cl, 10, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r, nullptr, nullptr);
    // The peer's count includes the synchronous call above, so 2 means this send has arrived. The
    // snapshot follows it, leaving just the polling in the difference.
    ASSERT_TRUE(peer.wait_calls(2));
    clnt_async_get_stats(&a);
    for (int i = 0; i < 100 && pending_count_for_test(cl); i++)
        ASSERT_EQ(clnt_async_poll(cl, 0, 100), nullptr);
    clnt_async_get_stats(&b);
    // A poll may return before the reply is in and the loop then polls again, so npoll has no
    // exact value, while the single reply makes npoll_data exactly one.
    EXPECT_GE(b.npoll - a.npoll, 1u);
    EXPECT_EQ(b.npoll_data - a.npoll_data, 1u);
    // Moves although the send passed no callback.
    EXPECT_EQ(b.nupcalls - a.nupcalls, 1u);
    CLNT_DESTROY(cl);
}

struct lat_case {
    uint32_t proc;
    uint64_t delay_ms;
    int cls;  // -1: not counted per procedure
};

void PrintTo(const lat_case &c, std::ostream *os) { *os << "proc " << c.proc << " after " << c.delay_ms << " ms"; }


class ClntAsyncLatency : public ::testing::TestWithParam<lat_case> {};

TEST_P(ClntAsyncLatency, ReplyLandsInItsClass)
{
    const lat_case lc = GetParam();
    // Declared before the peer, whose handler holds a reference to it, so that it is destroyed
    // after the peer.
    qz_fake_clock clock;
    clnt_async_peer peer;
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        // The clock must move before the reply leaves; otherwise the client could take the reply
        // in at the old time and book it in class 0.
        clock.advance_ms(lc.delay_ms);
        p.reply(c.xid);
    };
    CLIENT *cl = make_client(peer);
    // The longest case takes 150 s, beyond the client's default time-out of 30 s, and would end as
    // overdue without this.
    struct timeval big = {1000, 0};
    CLNT_CONTROL(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&big));
    ASSERT_EQ(clnt_async_call(cl, lc.proc, nullptr, nullptr, cat_xdrproc(xdr_void), nullptr, kTmo),
              RPC_SUCCESS);
    if (lc.cls < 0) {
        // Goes through all slots, so a call booked under a wrong procedure shows up too.
        for (uint32_t p = 0; p < CAT_NPROC_STATS; p++) EXPECT_EQ(clnt_async_test_proc_stat(cl, p).calls, 0u);
    } else {
        EXPECT_EQ(clnt_async_test_proc_stat(cl, lc.proc).calls, 1u);
        for (int c = 0; c < CAT_NLAT; c++)
            EXPECT_EQ(clnt_async_test_proc_stat(cl, lc.proc).classes[c], c == lc.cls ? 1u : 0u) << c;
    }
    CLNT_DESTROY(cl);
}

// 5 ms and 10 ms share class 1, which pins 10 ms as still inside it.
INSTANTIATE_TEST_SUITE_P(Cases, ClntAsyncLatency,
                         ::testing::Values(lat_case{12, 5, 1}, lat_case{12, 10, 1},
                                           lat_case{12, 0, 0}, lat_case{12, 150000, 6},
                                           lat_case{50, 5, -1}));

}  // namespace
