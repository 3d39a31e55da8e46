// Asynchronous RPC client over TCP against a scripted loopback peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <type_traits>

#include "platform/plat.h"
#include "support/clnt_async_peer.h"
#include "runtime/qz_init.h"
#include "support/qz_time_fake.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_test_hooks.h"

namespace {

constexpr uint32_t kProg = 400100, kVers = 1;

CLIENT *make_client(const clnt_async_peer &p, uint32_t max_jobs = 0, uint32_t tmo = 0)
{
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(p.addr(), kProg, kVers, tmo, max_jobs, &ce, 0, 0, nullptr,
                                   nullptr, nullptr, 0, nullptr, nullptr);
    EXPECT_NE(cl, nullptr) << ce.cf_stat << " " << ce.cf_error.re_errno;
    return cl;
}

struct done_rec {
    std::atomic<int> calls{0};
    enum clnt_stat status = RPC_SUCCESS;
    int detail = 0;
};

void count_cb(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e)
{
    auto *d = static_cast<done_rec *>(arg);
    d->status = e.re_status;
    d->detail = e.re_errno;
    d->calls++;
}

const struct timeval kStubTimeout = {25, 0};

enum clnt_stat call_u32(CLIENT *cl, uint32_t proc, uint32_t arg, uint32_t *res)
{
    return clnt_async_call(cl, proc, cat_xdrproc(xdr_u_int), &arg, cat_xdrproc(xdr_u_int), res,
                           kStubTimeout);
}

// Replies with the argument plus one.
void echo_plus_one(clnt_async_peer &p, const clnt_async_peer_call &c)
{
    uint32_t v = c.args.size() >= 4 ? ntohl(*reinterpret_cast<const uint32_t *>(c.args.data())) : 0;
    p.reply(c.xid, clnt_async_peer::u32(v + 1));
}

void poll_until(CLIENT *cl, const std::function<bool()> &done)
{
    for (int i = 0; i < 200 && !done(); i++) {
        qz_err_t *e = clnt_async_poll(cl, 0, 50);
        ASSERT_EQ(e, nullptr) << e->msg;
    }
    ASSERT_TRUE(done());
}

TEST(ClntAsyncTcp, SyncCallAndDefaults)
{
    clnt_async_peer peer;
    peer.on_call = echo_plus_one;
    CLIENT *cl = make_client(peer);
    uint32_t res = 0;
    EXPECT_EQ(call_u32(cl, 3, 41, &res), RPC_SUCCESS);
    EXPECT_EQ(res, 42u);
    struct timeval tv{};
    ASSERT_TRUE(CLNT_CONTROL(cl, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv)));
    EXPECT_EQ(tv.tv_sec, 30);  // timeout_s 0
    EXPECT_EQ(clnt_async_test_max_jobs(cl), 200u);  // max_jobs 0
    ASSERT_NE(clnt_async_test_job_pool(cl), nullptr);  // a runtime pool of that many jobs
    EXPECT_STREQ(clnt_async_test_job_pool(cl)->name, "qz_rpc_job_pool");
    EXPECT_EQ(qz_pool_count(clnt_async_test_job_pool(cl)), 200u);
    EXPECT_EQ(qz_pool_outstanding(clnt_async_test_job_pool(cl)), 0u);
    ASSERT_TRUE(peer.wait_calls(1));
    EXPECT_EQ(peer.calls()[0].prog, kProg);
    EXPECT_EQ(peer.calls()[0].proc, 3u);
    EXPECT_FALSE(CLNT_CONTROL(cl, 4, nullptr));
    CLNT_DESTROY(cl);
}

TEST(ClntAsyncTcp, ControlServerAddrIPv6CopiesWholeAddress)
{
    clnt_async_peer peer(true);
    CLIENT *cl = make_client(peer);
    struct sockaddr_in6 out;
    std::memset(&out, 0xAB, sizeof(out));
    ASSERT_TRUE(CLNT_CONTROL(cl, CLGET_SERVER_ADDR, reinterpret_cast<char *>(&out)));
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(ntohs(out.sin6_port), peer.port());
    EXPECT_EQ(std::memcmp(&out.sin6_addr, &in6addr_loopback, 16), 0);
    EXPECT_EQ(out.sin6_scope_id, 0u);  // the last bytes were copied too
    struct timeval tv = {7, 500000};
    ASSERT_TRUE(CLNT_CONTROL(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv)));
    EXPECT_EQ(clnt_async_test_timeout_ns(cl), 7500000000ull);
    CLNT_DESTROY(cl);
}

TEST(ClntAsyncTcp, XidSequenceAndOneWayCalls)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    const uint8_t start[4] = {1, 2, 3, 4};
    uint32_t w;
    std::memcpy(&w, start, 4);
    clnt_async_test_set_xid_word(cl, w);
    done_rec a, b, one, c;
    uint32_t ra = 0, rb = 0, rc = 0;
    clnt_async_send(cl, 1, nullptr, nullptr, cat_xdrproc(xdr_u_int), &ra, count_cb, &a);
    clnt_async_send(cl, 52, nullptr, nullptr, cat_xdrproc(xdr_qz_oneway), nullptr, count_cb, &one);
    EXPECT_EQ(one.calls, 1);  // completes as soon as it is sent
    EXPECT_EQ(one.status, RPC_SUCCESS);
    clnt_async_send(cl, 2, nullptr, nullptr, cat_xdrproc(xdr_u_int), &rb, count_cb, &b);
    uint64_t nsends_before = clnt_async_test_counters().nsends;
    EXPECT_EQ(clnt_async_call(cl, 53, nullptr, nullptr, cat_xdrproc(xdr_qz_oneway), nullptr,
                              kStubTimeout), RPC_SUCCESS);
    EXPECT_EQ(clnt_async_test_counters().nsends, nsends_before);  // one-way calls are not counted
    clnt_async_send(cl, 3, nullptr, nullptr, cat_xdrproc(xdr_u_int), &rc, count_cb, &c);
    ASSERT_TRUE(peer.wait_calls(5));
    auto calls = peer.calls();
    EXPECT_EQ(calls[0].xid, 0x00020304u);
    EXPECT_EQ(calls[2].xid, 0xFF010304u);
    EXPECT_EQ(calls[4].xid, 0xFE010304u);
    EXPECT_NE(calls[1].xid, 0xFF010304u);
    EXPECT_EQ(calls[1].proc, 52u);
    EXPECT_EQ(calls[3].proc, 53u);
    for (int i : {0, 2, 4}) peer.reply(calls[i].xid, clnt_async_peer::u32(i));
    poll_until(cl, [&] { return a.calls + b.calls + c.calls == 3; });
    EXPECT_EQ(rb, 2u);
    EXPECT_EQ(rc, 4u);
    CLNT_DESTROY(cl);
    EXPECT_EQ(a.calls + b.calls + c.calls + one.calls, 4);
}

// The whole pool in flight, answered in reverse order, plus an unknown xid.
TEST(ClntAsyncTcp, OutOfOrderRepliesFullPoolExactlyOnce)
{
    constexpr int kJobs = 79;
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, kJobs);
    done_rec d[kJobs];
    uint32_t res[kJobs] = {};
    uint32_t args[kJobs];
    for (int i = 0; i < kJobs; i++) {
        args[i] = uint32_t(i * 10);
        clnt_async_send(cl, 6, cat_xdrproc(xdr_u_int), &args[i], cat_xdrproc(xdr_u_int), &res[i],
                        count_cb, &d[i]);
    }
    EXPECT_TRUE(qz_pool_is_empty(clnt_async_test_job_pool(cl)));
    ASSERT_TRUE(peer.wait_calls(kJobs));
    auto calls = peer.calls();
    uint64_t nojobs = clnt_async_test_counters().no_jobs;
    std::vector<std::vector<uint8_t>> recs;
    recs.push_back(clnt_async_peer::accepted(0x12345678, SUCCESS, clnt_async_peer::u32(1)));
    for (int i = kJobs - 1; i >= 0; i--) {
        uint32_t v = ntohl(*reinterpret_cast<const uint32_t *>(calls[i].args.data()));
        recs.push_back(clnt_async_peer::accepted(calls[i].xid, SUCCESS, clnt_async_peer::u32(v + 1)));
    }
    peer.send_records(recs);
    poll_until(cl, [&] {
        int n = 0;
        for (auto &x : d) n += x.calls;
        return n == kJobs;
    });
    for (int i = 0; i < kJobs; i++) {
        EXPECT_EQ(d[i].calls, 1);
        EXPECT_EQ(d[i].status, RPC_SUCCESS);
        EXPECT_EQ(res[i], uint32_t(i * 10 + 1));
    }
    EXPECT_EQ(clnt_async_test_counters().no_jobs, nojobs + 1);
    EXPECT_EQ(qz_pool_outstanding(clnt_async_test_job_pool(cl)), 0u);
    CLNT_DESTROY(cl);
}

// A send that finds no free job processes replies until one is free.
TEST(ClntAsyncTcp, PoolExhaustionWaitsForAReply)
{
    clnt_async_peer peer;
    peer.on_call = echo_plus_one;
    CLIENT *cl = make_client(peer, 2);
    done_rec d[6];
    uint32_t res[6] = {}, args[6];
    for (int i = 0; i < 6; i++) {
        args[i] = uint32_t(i);
        clnt_async_send(cl, 6, cat_xdrproc(xdr_u_int), &args[i], cat_xdrproc(xdr_u_int), &res[i],
                        count_cb, &d[i]);
    }
    poll_until(cl, [&] {
        int n = 0;
        for (auto &x : d) n += x.calls;
        return n == 6;
    });
    for (int i = 0; i < 6; i++) EXPECT_EQ(res[i], uint32_t(i + 1));
    CLNT_DESTROY(cl);
}

struct reply_case {
    const char *name;
    std::function<void(clnt_async_peer &, uint32_t xid)> answer;
    enum clnt_stat want;
    int want_detail;  // -1: the procedure number
};

void PrintTo(const reply_case &c, std::ostream *os) { *os << c.name; }


class ClntAsyncReplyErrors : public ::testing::TestWithParam<reply_case> {};

TEST_P(ClntAsyncReplyErrors, StickyUntilReset)
{
    const reply_case &rc = GetParam();
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    // The client's own AUTH_NONE accepts any verifier; reject non-null ones
    // here to see the verifier check.
    static std::remove_pointer_t<decltype(AUTH::ah_ops)> strict_ops;
    AUTH *orig = cl->cl_auth;
    AUTH strict = *orig;
    strict_ops = *orig->ah_ops;
    strict_ops.ah_validate = [](AUTH *, struct opaque_auth *v) -> int { return v->oa_flavor == 0; };
    strict.ah_ops = &strict_ops;
    cl->cl_auth = &strict;

    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 120) rc.answer(p, c.xid); else echo_plus_one(p, c);
    };
    uint32_t res = 0;
    EXPECT_EQ(call_u32(cl, 120, 1, &res), rc.want) << rc.name;
    struct rpc_err e{};
    CLNT_GETERR(cl, &e);
    EXPECT_EQ(e.re_status, rc.want);
    EXPECT_EQ(e.re_errno, rc.want_detail < 0 ? 120 : rc.want_detail);
    if (rc.want != RPC_CANTRECV || rc.want_detail == -1) {
        // The connection still works, but the error sticks: nothing is sent.
        size_t before = peer.calls().size();
        EXPECT_EQ(call_u32(cl, 7, 1, &res), rc.want);
        EXPECT_EQ(peer.calls().size(), before);
        clnt_async_reset_error(cl);
        EXPECT_EQ(call_u32(cl, 7, 5, &res), RPC_SUCCESS);
        EXPECT_EQ(res, 6u);
    }
    cl->cl_auth = orig;
    CLNT_DESTROY(cl);
}

std::vector<uint8_t> garbage() { return {0xFF, 0xFF, 0xFF}; }

// A reply header of the words given, as a peer may send any of them.
void send_words(clnt_async_peer &p, std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> r;
    for (uint32_t x : w) {
        auto b = clnt_async_peer::u32(x);
        r.insert(r.end(), b.begin(), b.end());
    }
    p.send_records({r});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClntAsyncReplyErrors,
    ::testing::Values(
        reply_case{"proc_unavail", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, PROC_UNAVAIL)}); }, RPC_PROCUNAVAIL, -1},
        reply_case{"garbage_args", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, GARBAGE_ARGS)}); }, RPC_CANTRECV, -1},
        reply_case{"system_err", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, SYSTEM_ERR)}); }, RPC_SYSTEMERROR, -1},
        reply_case{"prog_unavail", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, PROG_UNAVAIL)}); }, RPC_PROGUNAVAIL, -1},
        reply_case{"prog_mismatch", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, PROG_MISMATCH)}); }, RPC_PROGVERSMISMATCH, -1},
        reply_case{"denied_auth", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::denied_auth(x, AUTH_BADCRED)}); }, RPC_CANTRECV, -1},
        reply_case{"bad_verifier", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, SUCCESS, clnt_async_peer::u32(9), 1)}); }, RPC_AUTHERROR, 0},
        reply_case{"short_result", [](clnt_async_peer &p, uint32_t x) { p.send_records({clnt_async_peer::accepted(x, SUCCESS)}); }, RPC_CANTDECODERES, -1},
        reply_case{"garbage_header", [](clnt_async_peer &p, uint32_t) { p.send_records({garbage()}); }, RPC_CANTDECODERES, 0},
        reply_case{"cut_after_verifier", [](clnt_async_peer &p, uint32_t x) {
            auto r = clnt_async_peer::accepted(x, SUCCESS, {}, 1);
            r.resize(r.size() - 4);  // the accept status is missing
            p.send_records({r}); }, RPC_CANTDECODERES, 0},
        // Status words outside their enumerations: read as integers.
        reply_case{"accept_stat_77", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 0, 0, 0, 77}); }, RPC_CANTRECV, -1},
        reply_case{"accept_stat_negative", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 0, 0, 0, 0xFFFFFFFFu}); }, RPC_CANTRECV, -1},
        reply_case{"reply_stat_77", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 77, 0, 0, 0}); }, RPC_CANTDECODERES, 0},
        reply_case{"reject_stat_999", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 1, 999, 0}); }, RPC_CANTDECODERES, 0},
        reply_case{"auth_reason_999", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 1, 1, 999}); }, RPC_CANTRECV, -1},
        reply_case{"auth_reason_negative", [](clnt_async_peer &p, uint32_t x) { send_words(p, {x, 1, 1, 1, 0xFFFFFFF9u}); }, RPC_CANTRECV, -1},
        reply_case{"close_mid_record", [](clnt_async_peer &p, uint32_t x) {
            auto r = clnt_async_peer::accepted(x, SUCCESS, clnt_async_peer::u32(1));
            std::vector<uint8_t> part = {0x80, 0, 0, uint8_t(r.size())};
            part.insert(part.end(), r.begin(), r.begin() + 6);
            p.send_raw(part);
            p.close_conn(); }, RPC_CANTRECV, ECONNRESET}),
    [](const ::testing::TestParamInfo<reply_case> &i) { return std::string(i.param.name); });

TEST(ClntAsyncTcp, JobSucceedingAfterAnotherErrorReportsThatError)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    done_rec bad, good;
    uint32_t r1 = 0, r2 = 0;
    clnt_async_send(cl, 120, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r1, count_cb, &bad);
    clnt_async_send(cl, 5, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r2, count_cb, &good);
    ASSERT_TRUE(peer.wait_calls(2));
    auto calls = peer.calls();
    peer.send_records({clnt_async_peer::accepted(calls[0].xid, PROC_UNAVAIL)});
    EXPECT_NE(clnt_async_poll(cl, 1, 0), nullptr);  // 5009, and pending jobs failed
    EXPECT_EQ(bad.calls, 1);
    EXPECT_EQ(bad.status, RPC_PROCUNAVAIL);
    EXPECT_EQ(good.calls, 1);
    EXPECT_EQ(good.status, RPC_PROCUNAVAIL);
    CLNT_DESTROY(cl);
    EXPECT_EQ(good.calls, 1);
}

// Calls queued while an error stands complete when the error is reset.
TEST(ClntAsyncTcp, ResetErrorFailsQueuedUnsentJobs)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    clnt_async_test_set_error(cl, RPC_CANTSEND);
    done_rec d;
    uint32_t r = 0;
    clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r, count_cb, &d);
    EXPECT_EQ(d.calls, 0);
    clnt_async_reset_error(cl);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, RPC_CANTSEND);
    EXPECT_EQ(peer.bytes_received(), 0u);
    CLNT_DESTROY(cl);
    EXPECT_EQ(d.calls, 1);
}

bool_t half_then_fail(XDR *xdrs, void *)
{
    uint32_t v = 7;
    xdr_u_int(xdrs, &v);
    return FALSE;
}

TEST(ClntAsyncTcp, EncodeFailureSendsNothing)
{
    clnt_async_peer peer;
    peer.on_call = echo_plus_one;
    CLIENT *cl = make_client(peer);
    uint32_t res = 0;
    uint64_t enc = clnt_async_test_counters().cant_encode_errs;
    EXPECT_EQ(clnt_async_call(cl, 9, cat_xdrproc(half_then_fail), nullptr, cat_xdrproc(xdr_u_int),
                              &res, kStubTimeout), RPC_CANTENCODEARGS);
    EXPECT_EQ(clnt_async_test_counters().cant_encode_errs, enc + 1);
    clnt_async_reset_error(cl);
    EXPECT_EQ(call_u32(cl, 9, 1, &res), RPC_SUCCESS);  // the stream is intact
    ASSERT_TRUE(peer.wait_calls(1));
    EXPECT_EQ(peer.calls().size(), 1u);
    CLNT_DESTROY(cl);
}

// An asynchronous call that failed to encode was never sent: resetting the
// error (as the call engine does before its next call) completes it at once
// instead of leaving it to the reply time-out.
TEST(ClntAsyncTcp, ResetErrorCompletesCallThatFailedToEncode)
{
    clnt_async_peer peer;
    peer.on_call = echo_plus_one;
    CLIENT *cl = make_client(peer);
    done_rec d;
    uint32_t r = 0;
    clnt_async_send(cl, 9, cat_xdrproc(half_then_fail), nullptr, cat_xdrproc(xdr_u_int), &r,
                    count_cb, &d);
    EXPECT_EQ(d.calls, 0);
    clnt_async_reset_error(cl);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, RPC_CANTENCODEARGS);
    EXPECT_EQ(pending_count_for_test(cl), 0);
    EXPECT_EQ(call_u32(cl, 9, 1, &r), RPC_SUCCESS);
    EXPECT_EQ(peer.calls().size(), 1u);
    CLNT_DESTROY(cl);
    EXPECT_EQ(d.calls, 1);
}

TEST(ClntAsyncTcp, LargeCallGrowsTheSendBuffer)
{
    clnt_async_peer peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.reply(c.xid, clnt_async_peer::u32(uint32_t(c.args.size())));
    };
    CLIENT *cl = make_client(peer);
    std::vector<char> big(300000, 'x');
    clnt_async_bytes_arg ba(big);
    uint32_t res = 0;
    EXPECT_EQ(clnt_async_call(cl, 7, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, cat_xdrproc(xdr_u_int), &res,
                              kStubTimeout), RPC_SUCCESS);
    EXPECT_EQ(res, 300004u);
    CLNT_DESTROY(cl);
}

class ClntAsyncClock : public ::testing::Test {
protected:
    qz_fake_clock clock_;
};

// A synchronous call running on its own thread.
struct bg_call {
    std::atomic<bool> done{false};
    enum clnt_stat st = RPC_SUCCESS;
    std::thread t;
    explicit bg_call(CLIENT *cl)
        : t([this, cl] {
              uint32_t res;
              st = call_u32(cl, 3, 1, &res);
              done = true;
          })
    {
    }
};

// A silent peer: the call gives up once the injected clock passes the RPC
// time-out, noticed within one slice.
TEST_F(ClntAsyncClock, SilentPeerTimesOut)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 0, 30);
    bg_call c(cl);
    ASSERT_TRUE(peer.wait_calls(1));
    clock_.advance_ms(29000);
    ASSERT_TRUE(clnt_async_waiters_saw_clock());
    EXPECT_FALSE(c.done);
    clock_.advance_ms(1500);
    auto t0 = std::chrono::steady_clock::now();
    c.t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2 * CAT_SLICE_MS + 200));
    EXPECT_EQ(c.st, RPC_TIMEDOUT);
    CLNT_DESTROY(cl);
}

// A peer that keeps the stream busy without ever answering the call (replies
// for no job, empty fragments): the reader still notices the overdue reply.
TEST_F(ClntAsyncClock, BusyPeerThatNeverAnswersTimesOut)
{
    std::vector<uint8_t> unknown = {0x80, 0, 0, 0};
    auto rec = clnt_async_peer::accepted(0x0BADBAD0, SUCCESS, clnt_async_peer::u32(1));
    unknown[3] = uint8_t(rec.size());
    unknown.insert(unknown.end(), rec.begin(), rec.end());
    const std::vector<uint8_t> chatter[] = {unknown, {0, 0, 0, 0}};
    for (const auto &bytes : chatter) {
        clnt_async_peer peer;
        CLIENT *cl = make_client(peer, 0, 30);
        std::atomic<bool> stop{false};
        bg_call c(cl);
        ASSERT_TRUE(peer.wait_calls(1));
        std::thread noise([&] {
            while (!stop) {
                peer.send_raw(bytes);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        clock_.advance_ms(31000);
        clnt_async_wait_until([&] { return c.done.load(); }, 3000);
        EXPECT_TRUE(c.done) << "chatter of " << bytes.size() << " bytes";
        stop = true;
        noise.join();
        if (!c.done) {
            // Unblocks the reader: the test ends either way.
            clnt_async_test_abort(cl);
        }
        c.t.join();
        EXPECT_EQ(c.st, RPC_TIMEDOUT);
        CLNT_DESTROY(cl);
    }
}

// A poll processes what has arrived and returns: a reply for no job does not
// keep it on the stream waiting for the reply of a call still pending.
TEST_F(ClntAsyncClock, PollReturnsAfterAReplyForNoJob)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 0, 30);
    done_rec d;
    uint32_t r = 0;
    clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r, count_cb, &d);
    ASSERT_TRUE(peer.wait_calls(1));
    uint64_t stray = clnt_async_test_counters().no_jobs;
    peer.send_records({clnt_async_peer::accepted(peer.calls()[0].xid ^ 0x00F0F000u, SUCCESS,
                                                 clnt_async_peer::u32(1))});
    std::atomic<bool> back{false};
    qz_err_t *e = nullptr;
    std::thread poller([&] {
        e = clnt_async_poll(cl, 0, 2000);
        back = true;
    });
    clnt_async_wait_until([&] { return back.load(); }, 3000);
    bool returned = back;
    if (!returned) {
        clnt_async_test_abort(cl);  // frees the poll: the test ends
    }
    poller.join();
    ASSERT_TRUE(returned) << "the poll waited on the stream for the pending reply";
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(clnt_async_test_counters().no_jobs, stray + 1);
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(pending_count_for_test(cl), 1);
    peer.reply(peer.calls()[0].xid, clnt_async_peer::u32(8));
    poll_until(cl, [&] { return d.calls == 1; });
    EXPECT_EQ(d.status, RPC_SUCCESS);
    EXPECT_EQ(r, 8u);
    CLNT_DESTROY(cl);
}

// A call whose record was cut short by a failed write leaves the peer
// waiting for the rest of it: after a reset of the error, the bytes of a
// later call would complete that record in its place (a write's data
// replaced by another call).  Nothing more is sent on such a stream.
TEST_F(ClntAsyncClock, NoCallFollowsARecordCutShort)
{
    std::atomic<bool> release{false};
    clnt_async_peer peer;
    peer.on_call = [&](clnt_async_peer &, const clnt_async_peer_call &c) {
        while (c.proc == 1 && !release) std::this_thread::yield();
    };
    CLIENT *cl = make_client(peer, 8, 30);
    done_rec first, big, later;
    uint32_t r1 = 0, r2 = 0, r3 = 0;
    clnt_async_send(cl, 1, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r1, count_cb, &first);
    ASSERT_TRUE(peer.wait_calls(1));  // the peer reads no further for now
    EXPECT_FALSE(clnt_async_stream_cut(cl));
    std::vector<char> data(32u << 20, 'w');
    clnt_async_bytes_arg ba(data);
    clock_.advance_ms(1);  // the big call's send gets a time of its own
    const uint64_t first_send = clnt_async_test_send_start(cl);
    std::thread sender([&] {
        clnt_async_send(cl, 2, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, cat_xdrproc(xdr_u_int), &r2, count_cb, &big);
    });
    while (clnt_async_test_send_start(cl) == first_send) std::this_thread::yield();
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));  // the socket is full: it waits for room
    clock_.advance_ms(31000);  // its write gives up once the socket is full
    sender.join();
    EXPECT_TRUE(clnt_async_test_has_error(cl));
    EXPECT_TRUE(clnt_async_stream_cut(cl)) << "the client does not say it must be recreated";
    clnt_async_reset_error(cl);
    EXPECT_TRUE(clnt_async_stream_cut(cl));
    EXPECT_EQ(big.calls, 1);
    release = true;
    // The peer reads all that was written: nothing left on either side.
    ASSERT_TRUE(clnt_async_wait_until([&] {
        int outq = 1;
        return ioctl(clnt_async_test_sock(cl), SIOCOUTQ, &outq) == 0 && outq == 0 && peer.wait_drained(0);
    }));
    const size_t seen = peer.bytes_received();
    ASSERT_GT(seen, 1u << 20);
    ASSERT_LT(seen, 32u << 20);  // the record is incomplete at the peer
    clnt_async_send(cl, 7, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r3, count_cb, &later);
    int outq = 0;  // bytes written since: read, arrived or still on their way
    ASSERT_EQ(ioctl(clnt_async_test_sock(cl), SIOCOUTQ, &outq), 0);
    EXPECT_EQ(peer.bytes_received() + size_t(peer.unread()) + size_t(outq), seen)
        << "a call was written into the cut record";
    struct rpc_err e{};
    CLNT_GETERR(cl, &e);
    EXPECT_EQ(e.re_status, RPC_CANTSEND);
    CLNT_DESTROY(cl);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(later.calls, 1);
    EXPECT_EQ(later.status, RPC_CANTSEND);
}

// A reply record the reader gave up on halfway leaves the stream inside that
// record: after a reset of the error, its rest must not be read as the next
// record.  Here the rest looks like a reply to the next call.
TEST_F(ClntAsyncClock, NoReplyIsReadFromTheRestOfAnAbandonedRecord)
{
    auto tail_for = [](uint32_t xid) {
        auto rec = clnt_async_peer::accepted(xid, SUCCESS, clnt_async_peer::u32(666));
        std::vector<uint8_t> t = {0x80, 0, 0, uint8_t(rec.size())};
        t.insert(t.end(), rec.begin(), rec.end());
        return t;
    };
    const size_t tail_len = tail_for(0).size();
    std::atomic<bool> head_sent{false};
    clnt_async_peer peer;
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 3) {  // a record of 8 + tail_len bytes, of which 8 come now
            std::vector<uint8_t> head = {0x80, 0, 0, uint8_t(8 + tail_len), 1, 2, 3, 4, 5, 6, 7, 8};
            p.send_raw(head);
            head_sent = true;
        } else {  // the rest of that record, then the real reply
            p.send_raw(tail_for(c.xid));
            p.reply(c.xid, clnt_async_peer::u32(7));
        }
    };
    CLIENT *cl = make_client(peer, 0, 30);
    bg_call c(cl);
    while (!head_sent) std::this_thread::yield();
    for (int unread = 1; unread > 0;) {  // the reader has taken the head: it is inside the record
        ASSERT_EQ(ioctl(clnt_async_test_sock(cl), FIONREAD, &unread), 0);
        std::this_thread::yield();
    }
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));  // and waits for the rest
    clock_.advance_ms(31000);
    c.t.join();
    EXPECT_EQ(c.st, RPC_TIMEDOUT);
    clnt_async_reset_error(cl);
    uint32_t res = 0;
    enum clnt_stat st = call_u32(cl, 4, 1, &res);
    EXPECT_NE(res, 666u) << "the rest of the abandoned record was read as a reply";
    EXPECT_EQ(st, RPC_CANTRECV);
    CLNT_DESTROY(cl);
}

TEST_F(ClntAsyncClock, PoolExhaustedWithSilentPeerFailsEveryCallOnce)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 1, 600);
    done_rec first;
    uint32_t r1 = 0, r2 = 0;
    clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r1, count_cb, &first);
    enum clnt_stat st = RPC_SUCCESS;
    std::thread t([&] { st = clnt_async_call(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r2, kStubTimeout); });
    ASSERT_TRUE(peer.wait_calls(1));
    ASSERT_TRUE(clnt_async_wait_until([&] { return clnt_async_test_pool_waits(cl) == 1; }));
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));  // reading, for the reply that frees a job
    clock_.advance_ms(181000);
    t.join();
    EXPECT_EQ(st, RPC_TIMEDOUT);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(first.status, RPC_TIMEDOUT);
    CLNT_DESTROY(cl);
    EXPECT_EQ(first.calls, 1);
}

// A shorter time-out set for one call: older asynchronous jobs keep the
// time-out they were sent with, and are not made overdue by it.
TEST_F(ClntAsyncClock, ShorterTimeoutForOneCallLeavesOlderJobsTheirOwn)
{
    clnt_async_peer peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 7) p.reply(c.xid, clnt_async_peer::u32(1));  // the rest stay unanswered
    };
    CLIENT *cl = make_client(peer, 0, 30);
    done_rec older;
    uint32_t r1 = 0, r2 = 0;
    clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r1, count_cb, &older);
    struct timeval shorter = {5, 0};
    ASSERT_TRUE(CLNT_CONTROL(cl, CLSET_TIMEOUT, reinterpret_cast<char *>(&shorter)));
    EXPECT_EQ(clnt_async_call(cl, 7, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r2, kStubTimeout), RPC_SUCCESS);
    clock_.advance_sec(10);
    EXPECT_EQ(clnt_async_poll(cl, 0, 0), nullptr) << "the older job was judged by the later time-out";
    EXPECT_EQ(older.calls, 0);
    clock_.advance_sec(21);  // past its own 30 s
    EXPECT_NE(clnt_async_poll(cl, 0, 0), nullptr);
    EXPECT_NE(clnt_async_poll(cl, 0, 0), nullptr);  // fails the pending jobs
    EXPECT_EQ(older.calls, 1);
    EXPECT_EQ(older.status, RPC_TIMEDOUT);
    CLNT_DESTROY(cl);
}

TEST_F(ClntAsyncClock, PollModes)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    // Nothing pending: both modes return at once, without an error.
    EXPECT_EQ(clnt_async_poll(cl, 1, 0), nullptr);
    EXPECT_EQ(clnt_async_poll(cl, 0, 500), nullptr);
    EXPECT_FALSE(clnt_async_test_has_error(cl));
    done_rec d;
    uint32_t r = 0;
    clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r, count_cb, &d);
    ASSERT_TRUE(peer.wait_calls(1));
    // A pending call and nothing arrived: the poll waits as long as asked.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(clnt_async_poll(cl, 0, 300), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
    // Past the RPC time-out, the poll reports the overdue reply.
    clock_.advance_ms(31000);
    qz_err_t *e = clnt_async_poll(cl, 0, 10);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, QZ_ERR_IO);
    EXPECT_EQ(d.calls, 0);  // failed at the next poll entry
    EXPECT_NE(clnt_async_poll(cl, 0, 10), nullptr);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, RPC_TIMEDOUT);
    CLNT_DESTROY(cl);
}

TEST(ClntAsyncTcp, ClosingPeerGivesCantRecv)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &) { p.close_conn(); };
    uint32_t r;
    EXPECT_EQ(call_u32(cl, 3, 1, &r), RPC_CANTRECV);
    struct rpc_err e{};
    CLNT_GETERR(cl, &e);
    EXPECT_EQ(e.re_errno, ECONNRESET);
    CLNT_DESTROY(cl);
}

TEST(ClntAsyncTcp, DestroyFailsJobsInFlightOnce)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    done_rec d[5];
    uint32_t r[5];
    for (int i = 0; i < 5; i++)
        clnt_async_send(cl, 4, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r[i], count_cb, &d[i]);
    ASSERT_TRUE(peer.wait_calls(5));
    CLNT_DESTROY(cl);
    for (auto &x : d) {
        EXPECT_EQ(x.calls, 1);
        EXPECT_EQ(x.status, RPC_CANTRECV);
    }
}

TEST(ClntAsyncTcp, GarbageRecordMarkIsRefused)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &) {
        p.send_raw({0xFF, 0xFF, 0xFF, 0xF0, 1, 2, 3});  // a 2 GiB "record"
    };
    uint32_t r;
    EXPECT_EQ(call_u32(cl, 3, 1, &r), RPC_CANTRECV);
    CLNT_DESTROY(cl);
}

// The API call of this thread started 20 s ago (wall clock) and may take
// 600 s.
TEST(ClntAsyncCreate, ApiTimeLeftBecomesRpcTimeout)
{
    qz_fake_clock clock(1700000000);
    static qz_int64_t start;
    static qz_bool_t expired;
    start = qz_time_now() - 20;
    expired = QZ_FALSE;
    static const qz_api_timeout_source_t src = {[](qz_int64_t *s, qz_bool_t *e) {
                                                    *s = start;
                                                    *e = expired;
                                                    return 1;
                                                },
                                                [] { return 600u; }};
    qz_api_timeout_set_source(&src);
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 0, 60);
    struct timeval tv{};
    CLNT_CONTROL(cl, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv));
    EXPECT_EQ(tv.tv_sec, 580);
    CLNT_DESTROY(cl);
    // Once the API call has run out of time nothing is created and the
    // creation error is left as it was.
    expired = QZ_TRUE;
    clnt_async_createerr_t ce{};
    ce.cf_stat = RPC_PMAPFAILURE;
    EXPECT_EQ(clnt_async_create(peer.addr(), kProg, kVers, 60, 0, &ce, 0, 0, nullptr, nullptr,
                                nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ce.cf_stat, RPC_PMAPFAILURE);
    qz_api_timeout_set_source(nullptr);
}

TEST(ClntAsyncCreate, FailuresFillTheCreationError)
{
    // Nobody listens on this port.
    qz_sockaddr_t a{};
    {
        clnt_async_peer gone;
        a = *gone.addr();
    }
    clnt_async_createerr_t ce{};
    EXPECT_EQ(clnt_async_create(&a, kProg, kVers, 5, 0, &ce, 0, 0,
                                nullptr, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ce.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce.cf_error.re_errno, ECONNREFUSED);
    // A QFC pseudo address: no QFC target is registered.
    qz_sockaddr_t q{};
    q.sin.sin_family = AF_INET;
    q.sin.sin_port = htons(2049);
    q.sin.sin_addr.s_addr = htonl(0x7F800001);
    ce = {};
    EXPECT_EQ(clnt_async_create(&q, kProg, kVers, 5, 0, &ce, 0, 0,
                                nullptr, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(ce.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce.cf_error.re_errno, EHOSTUNREACH);
}

}  // namespace

namespace {

// A one-way call completes outside the send lock: its callback may send on
// the same client.
struct chain_ctx {
    CLIENT *cl;
    std::atomic<int> n{0};
};

void chain_cb(CLIENT *cl, uint32_t, void *, void *, void *a, struct rpc_err)
{
    auto *c = static_cast<chain_ctx *>(a);
    if (c->n++ < 3)
        clnt_async_send(cl, 52, nullptr, nullptr, cat_xdrproc(xdr_qz_oneway), nullptr, chain_cb, c);
}

TEST(ClntAsyncTcp, OneWayCallbackMaySend)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    chain_ctx c{cl};
    clnt_async_send(cl, 52, nullptr, nullptr, cat_xdrproc(xdr_qz_oneway), nullptr, chain_cb, &c);
    EXPECT_EQ(c.n, 4);
    ASSERT_TRUE(peer.wait_calls(4));
    CLNT_DESTROY(cl);
}

}  // namespace

namespace {

// A listener whose accept queue is full drops new connection requests, so a
// connect to it stays pending: the connect gives up when its time is used,
// and a ::1 address is tried a second time.
TEST(ClntAsyncCreateClock, PendingConnectIsBoundedAndRetriedOnceForV6Loopback)
{
    int lfd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    qz_sockaddr_t a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(a.sin6);
    ASSERT_EQ(bind(lfd, &a.sa, len), 0);
    ASSERT_EQ(listen(lfd, 0), 0);
    getsockname(lfd, &a.sa, &len);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int f = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, &a.sa, len);
        fillers.push_back(f);
    }
    // The first fills the backlog; those after it stay pending.
    ASSERT_EQ(plat_wait_fd(fillers[0], POLLOUT, qz_time_now_ns() + 10000000000ull), 1);
    qz_fake_clock clock;
    clnt_async_createerr_t ce{};
    std::atomic<bool> done{false};
    CLIENT *cl = nullptr;
    std::thread t([&] {
        cl = clnt_async_create(&a, kProg, kVers, 5, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                               nullptr, nullptr);
        done = true;
    });
    ASSERT_TRUE(clnt_async_waiters_saw_clock());
    ASSERT_FALSE(done) << "the connect did not stay pending";
    clock.advance_sec(6);  // first attempt's time is used up
    ASSERT_TRUE(clnt_async_waiters_saw_clock());
    EXPECT_FALSE(done);    // second attempt under way
    clock.advance_sec(6);
    t.join();
    EXPECT_EQ(cl, nullptr);
    EXPECT_EQ(ce.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(ce.cf_error.re_errno, ETIMEDOUT);
    for (int f : fillers) close(f);
    close(lfd);
}

}  // namespace
