// Several threads calling, sending, polling and destroying on one client.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/plat.h"
#include "support/clnt_async_peer.h"
#include "support/qz_time_fake.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_test_hooks.h"

namespace {

const struct timeval kTmo = {25, 0};

CLIENT *make_client(const clnt_async_peer &p, uint32_t jobs, uint32_t timeout_s = 0)
{
    clnt_async_createerr_t ce{};
    return clnt_async_create(p.addr(), 400100, 1, timeout_s, jobs, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                             nullptr, nullptr);
}

void echo(clnt_async_peer &p, const clnt_async_peer_call &c)
{
    uint32_t v = ntohl(*reinterpret_cast<const uint32_t *>(c.args.data()));
    p.reply(c.xid, clnt_async_peer::u32(v ^ 0x5555));
}

struct async_slot {
    uint32_t arg, res;
    std::atomic<int> done{0};
    enum clnt_stat st;
};

void slot_cb(CLIENT *, uint32_t, void *, void *, void *a, struct rpc_err e)
{
    auto *s = static_cast<async_slot *>(a);
    s->st = e.re_status;
    s->done++;
}

TEST(ClntAsyncMt, CallersSendersAndPollersShareOneClient)
{
    clnt_async_peer peer;
    peer.on_call = echo;
    CLIENT *cl = make_client(peer, 16);
    constexpr int kSync = 4, kAsync = 2, kPer = 150;
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kSync; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                uint32_t a = uint32_t(t * 100000 + i), r = 0;
                if (clnt_async_call(cl, 7, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r,
                                    kTmo) != RPC_SUCCESS || r != (a ^ 0x5555))
                    bad++;
            }
        });
    std::vector<std::vector<async_slot>> slots(kAsync);
    for (auto &v : slots) v = std::vector<async_slot>(kPer);
    for (int t = 0; t < kAsync; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                async_slot &s = slots[t][i];
                s.arg = uint32_t(900000 + t * 1000 + i);
                clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &s.arg, cat_xdrproc(xdr_u_int),
                                &s.res, slot_cb, &s);
                if (qz_err_t *e = clnt_async_poll(cl, i % 2, 20)) (void)e, bad++;
            }
            for (int k = 0; k < 500 && pending_count_for_test(cl); k++)
                if (clnt_async_poll(cl, 0, 20)) bad++;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad, 0);
    for (auto &v : slots)
        for (auto &s : v) {
            EXPECT_EQ(s.done, 1);
            EXPECT_EQ(s.st, RPC_SUCCESS);
            EXPECT_EQ(s.res, s.arg ^ 0x5555);
        }
    CLNT_DESTROY(cl);
}

// A sender that finds every job taken while the last one's callback still
// runs must get that job once it comes back, not read a stream on which no
// reply is awaited until the RPC time-out fails the connection.
struct held_slot : async_slot {
    std::atomic<bool> entered{false}, release{false};
};

void held_cb(CLIENT *cl, uint32_t p, void *a, void *r, void *arg, struct rpc_err e)
{
    auto *s = static_cast<held_slot *>(arg);
    s->entered = true;
    while (!s->release) std::this_thread::yield();
    slot_cb(cl, p, a, r, arg, e);
}

TEST(ClntAsyncMt, SenderWaitsForAJobInItsCallbackNotForTheStream)
{
    clnt_async_peer peer;
    peer.on_call = echo;
    CLIENT *cl = make_client(peer, 1, 3);
    held_slot x;
    x.arg = 1;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &x.arg, cat_xdrproc(xdr_u_int), &x.res, held_cb, &x);
    std::thread poller([&] {
        while (!x.entered) (void)clnt_async_poll(cl, 0, 20);
    });
    while (!x.entered) std::this_thread::yield();
    async_slot y;
    y.arg = 2;
    std::thread sender([&] {
        clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &y.arg, cat_xdrproc(xdr_u_int), &y.res,
                        slot_cb, &y);
    });
    EXPECT_TRUE(peer.wait_calls(2));  // sent while the callback still holds its thread
    x.release = true;
    poller.join();
    sender.join();
    for (int k = 0; k < 500 && !y.done; k++) (void)clnt_async_poll(cl, 0, 20);
    EXPECT_EQ(x.st, RPC_SUCCESS);
    ASSERT_EQ(y.done, 1);
    EXPECT_EQ(y.st, RPC_SUCCESS);
    EXPECT_EQ(y.res, y.arg ^ 0x5555);
    CLNT_DESTROY(cl);
}

// Destroying a client while other threads wait inside calls on it: each call
// returns once, with the connection error.
TEST(ClntAsyncMt, DestroyWhileThreadsWait)
{
    clnt_async_peer peer;  // never answers
    CLIENT *cl = make_client(peer, 8);
    constexpr int kThreads = 4;
    std::atomic<int> cantrecv{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&] {
            uint32_t a = 1, r;
            if (clnt_async_call(cl, 7, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, kTmo) ==
                RPC_CANTRECV)
                cantrecv++;
        });
    async_slot s;
    s.arg = 3;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &s.arg, cat_xdrproc(xdr_u_int), &s.res, slot_cb, &s);
    ASSERT_TRUE(peer.wait_calls(kThreads + 1));
    CLNT_DESTROY(cl);
    for (auto &t : ts) t.join();
    EXPECT_EQ(cantrecv, kThreads);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.st, RPC_CANTRECV);
}

// Destroying a client while another thread waits inside a poll of it:
// destruction waits for the poll to leave, the poll reports the error and the
// pending job completes once.
TEST(ClntAsyncMt, DestroyWhileAnotherThreadPolls)
{
    clnt_async_peer peer;  // never answers
    CLIENT *cl = make_client(peer, 8);
    async_slot s;
    s.arg = 3;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &s.arg, cat_xdrproc(xdr_u_int), &s.res, slot_cb, &s);
    ASSERT_TRUE(peer.wait_calls(1));
    std::atomic<bool> started{false}, failed{false};
    std::thread poller([&] {
        started = true;
        failed = clnt_async_poll(cl, 0, 5000) != nullptr;
    });
    while (!started) std::this_thread::yield();
    ASSERT_TRUE(clnt_async_wait_until([&] { return clnt_async_test_users(cl) >= 1; }));  // inside the poll
    CLNT_DESTROY(cl);
    poller.join();
    EXPECT_TRUE(failed);
    EXPECT_EQ(s.done, 1);
    EXPECT_EQ(s.st, RPC_CANTRECV);
}

// A reset of the error completes the calls queued unsent; destroying the
// client meanwhile on another thread waits until those callbacks have run.
TEST(ClntAsyncMt, DestroyWaitsForTheCallbacksOfAReset)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 8);
    clnt_async_test_set_error(cl, RPC_CANTSEND);
    held_slot x;
    x.arg = 1;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &x.arg, cat_xdrproc(xdr_u_int), &x.res, held_cb, &x);
    std::thread resetter([&] { clnt_async_reset_error(cl); });
    while (!x.entered) std::this_thread::yield();
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        CLNT_DESTROY(cl);
        destroyed = true;
    });
    ASSERT_TRUE(clnt_async_wait_until([&] { return clnt_async_test_closing(cl); }));
    EXPECT_FALSE(destroyed) << "the client went while a reset was still inside it";
    x.release = true;
    resetter.join();
    destroyer.join();
    EXPECT_EQ(x.done, 1);
    EXPECT_EQ(x.st, RPC_CANTSEND);
}

// A poll that found the error waits for the send lock to fail the pending
// jobs; the error is reset meanwhile (as clnt_async_reset_error does, under
// that lock).  With no error left there is nothing to fail them with: a call
// still awaiting its reply must not complete with the error that was reset,
// nor with RPC_SUCCESS and no result.
TEST(ClntAsyncMt, PendingJobsAreNotFailedOnceTheErrorWasReset)
{
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer, 8);
    async_slot x;
    x.arg = 6;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &x.arg, cat_xdrproc(xdr_u_int), &x.res, slot_cb, &x);
    ASSERT_TRUE(peer.wait_calls(1));
    clnt_async_test_set_error(cl, RPC_CANTSEND);
    clnt_async_test_send_lock(cl, true);
    std::thread poller([&] { (void)clnt_async_poll(cl, 0, 0); });
    ASSERT_TRUE(clnt_async_wait_until([&] { return clnt_async_test_send_lock_waiters(cl) >= 1; }));
    clnt_async_test_clear_error(cl);
    clnt_async_test_send_lock(cl, false);
    poller.join();
    EXPECT_EQ(x.done, 0) << "completed with status " << x.st;
    peer.reply(peer.calls()[0].xid, clnt_async_peer::u32(x.arg ^ 0x5555));
    for (int k = 0; k < 500 && !x.done; k++) (void)clnt_async_poll(cl, 0, 20);
    EXPECT_EQ(x.done, 1);
    EXPECT_EQ(x.st, RPC_SUCCESS);
    EXPECT_EQ(x.res, x.arg ^ 0x5555);
    CLNT_DESTROY(cl);
}

// Errors recorded and reset while other threads send: every call completes
// exactly once, none is left queued without an error to fail it.
TEST(ClntAsyncMt, ResetWhileSendingStrandsNoCall)
{
    clnt_async_peer peer;
    peer.on_call = echo;
    CLIENT *cl = make_client(peer, 16);
    constexpr int kSenders = 3, kPer = 200;
    std::vector<std::vector<async_slot>> slots(kSenders);
    for (auto &v : slots) v = std::vector<async_slot>(kPer);
    std::atomic<bool> stop{false};
    std::thread resetter([&] {
        while (!stop) {
            clnt_async_test_set_error(cl, RPC_CANTSEND);
            std::this_thread::yield();
            clnt_async_reset_error(cl);
        }
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kSenders; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                async_slot &s = slots[t][i];
                s.arg = uint32_t(t * 1000 + i);
                clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &s.arg, cat_xdrproc(xdr_u_int),
                                &s.res, slot_cb, &s);
                (void)clnt_async_poll(cl, 0, 0);
            }
        });
    for (auto &t : ts) t.join();
    stop = true;
    resetter.join();
    clnt_async_reset_error(cl);
    for (int k = 0; k < 500 && pending_count_for_test(cl); k++) (void)clnt_async_poll(cl, 0, 20);
    EXPECT_EQ(pending_count_for_test(cl), 0);
    for (auto &v : slots)
        for (auto &s : v) EXPECT_EQ(s.done, 1);
    CLNT_DESTROY(cl);
}

bool_t encode_fails(XDR *, void *) { return FALSE; }

bool reader_busy(CLIENT *cl)
{
    return clnt_async_test_reader_busy(cl);
}

// Waits up to `real_ms` of real time for `flag`.
bool wait_flag(const std::atomic<bool> &flag, int real_ms = 5000)
{
    return clnt_async_wait_until([&] { return flag.load(); }, real_ms);
}

// A thread reading the stream for replies must leave it once the replies it
// waited for were completed elsewhere (here: another thread's call failed to
// encode and its poll failed every pending job), not sit on a silent stream
// until the RPC time-out.  The clock stands still, so only that time-out's
// passing (which the test forces at the end) would free it otherwise.
TEST(ClntAsyncMt, ReaderLeavesTheStreamWhenItsRepliesWereFailedElsewhere)
{
    qz_fake_clock clock;
    clnt_async_peer peer;  // never answers
    CLIENT *cl = make_client(peer, 8, 30);
    async_slot x;
    x.arg = 1;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &x.arg, cat_xdrproc(xdr_u_int), &x.res, slot_cb, &x);
    ASSERT_TRUE(peer.wait_calls(1));
    std::atomic<bool> back{false};
    qz_err_t *perr = nullptr;
    std::thread reader([&] {
        perr = clnt_async_poll(cl, 1, 0);
        back = true;
    });
    while (!reader_busy(cl)) std::this_thread::yield();
    async_slot y;
    clnt_async_send(cl, 9, cat_xdrproc(encode_fails), nullptr, cat_xdrproc(xdr_u_int), &y.res, slot_cb, &y);
    EXPECT_NE(clnt_async_poll(cl, 0, 0), nullptr);
    EXPECT_EQ(x.done, 1);
    EXPECT_EQ(x.st, RPC_CANTENCODEARGS);
    EXPECT_EQ(y.done, 1);
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));
    clock.advance_ms(CAT_SLICE_MS);  // the reader's wait ends well before the RPC time-out
    bool left = wait_flag(back);
    if (!left) clock.advance_sec(31);
    reader.join();
    EXPECT_TRUE(left) << "the reader stayed on the stream until the RPC time-out";
    EXPECT_NE(perr, nullptr);
    EXPECT_EQ(x.done, 1);
    CLNT_DESTROY(cl);
}

// A callback that makes a synchronous call on its own client: on a client
// of one job (as the port mapper and MOUNT clients are) the job of the call
// being completed must already be free for it, or the nested call waits for
// a job only its own caller can give back.
struct nested_call {
    CLIENT *cl;
    uint32_t arg = 41, res = 0;
    enum clnt_stat st = RPC_FAILED;
    std::atomic<bool> done{false};
};

void nested_cb(CLIENT *cl, uint32_t, void *, void *, void *a, struct rpc_err)
{
    auto *n = static_cast<nested_call *>(a);
    n->st = clnt_async_call(cl, 7, cat_xdrproc(xdr_u_int), &n->arg, cat_xdrproc(xdr_u_int), &n->res, kTmo);
    n->done = true;
}

TEST(ClntAsyncMt, CallbackMayCallOnAOneJobClient)
{
    qz_fake_clock clock;
    clnt_async_peer peer;
    peer.on_call = echo;
    CLIENT *cl = make_client(peer, 1, 30);
    nested_call n;
    n.cl = cl;
    uint32_t a = 1, r = 0;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, nested_cb, &n);
    std::thread poller([&] {
        while (!n.done) (void)clnt_async_poll(cl, 0, 20);
    });
    bool quick = wait_flag(n.done);
    if (!quick) clock.advance_sec(181);  // past the wait for a free job
    poller.join();
    EXPECT_TRUE(quick) << "the nested call waited for the job of its own callback";
    EXPECT_EQ(n.st, RPC_SUCCESS);
    EXPECT_EQ(n.res, n.arg ^ 0x5555);
    CLNT_DESTROY(cl);
}

// Callbacks run by the failing of pending jobs or by a reset of the error
// hold no lock of the client: a send they wait for (here made on another
// thread, so that the test can recover) goes ahead.  Otherwise the send
// waits for the send lock that the failing holds across the callbacks, and
// a callback that sends itself deadlocks.
struct sending_cb {
    CLIENT *cl;
    std::atomic<bool> sent{false}, in_time{false};
    async_slot follow;
    std::thread t;  // joined by the test: the callback must not wait for it
};

void sending_cb_fn(CLIENT *cl, uint32_t, void *, void *, void *a, struct rpc_err)
{
    auto *s = static_cast<sending_cb *>(a);
    s->t = std::thread([s, cl] {
        s->follow.arg = 5;
        clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &s->follow.arg, cat_xdrproc(xdr_u_int),
                        &s->follow.res, slot_cb, &s->follow);
        s->sent = true;
    });
    s->in_time = wait_flag(s->sent, 3000);
}

struct fail_trigger {
    const char *name;
    bool error_first;                 // the call is queued unsent behind an error
    void (*trigger)(CLIENT *cl);      // completes it with the error
    bool destroys;                    // the trigger is the client's destruction
};

void PrintTo(const fail_trigger &f, std::ostream *os) { *os << f.name; }

class ClntAsyncFailCallbacks : public ::testing::TestWithParam<fail_trigger> {};

TEST_P(ClntAsyncFailCallbacks, CallbackMaySend)
{
    const fail_trigger &ft = GetParam();
    clnt_async_peer peer;  // never answers
    CLIENT *cl = make_client(peer, 8, 30);
    if (ft.error_first) clnt_async_test_set_error(cl, RPC_CANTSEND);
    sending_cb s;
    s.cl = cl;
    uint32_t a = 1, r = 0;
    clnt_async_send(cl, 8, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, sending_cb_fn, &s);
    if (!ft.error_first) {
        ASSERT_TRUE(peer.wait_calls(1));
        clnt_async_test_set_error(cl, RPC_CANTSEND);
    }
    ft.trigger(cl);
    ASSERT_TRUE(s.t.joinable());
    s.t.join();
    EXPECT_TRUE(s.in_time) << "the send waited for the callbacks of " << ft.name;
    if (!ft.destroys) CLNT_DESTROY(cl);
    EXPECT_EQ(s.follow.done, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, ClntAsyncFailCallbacks,
    ::testing::Values(
        fail_trigger{"poll", false, [](CLIENT *cl) { EXPECT_NE(clnt_async_poll(cl, 0, 0), nullptr); }, false},
        fail_trigger{"reset", true, [](CLIENT *cl) { clnt_async_reset_error(cl); }, false},
        fail_trigger{"destroy", false, [](CLIENT *cl) { CLNT_DESTROY(cl); }, true}),
    [](const ::testing::TestParamInfo<fail_trigger> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A credential that sends its id as the credential's body and accepts only
// a reply verifier that carries the same id back: a reply validated with a
// credential other than its call's is counted.
struct id_auth {
    AUTH a;  // first: the client's AUTH * is this record
    uint32_t id;
    std::atomic<int> *mismatches;
    using ops_t = std::remove_pointer_t<decltype(AUTH::ah_ops)>;

    static id_auth *make(uint32_t id, std::atomic<int> *mismatches)
    {
        static const ops_t ops = init_ops();
        auto *x = new id_auth{};
        x->a = *authnone_create();
        x->a.ah_ops = const_cast<ops_t *>(&ops);
        x->id = id;
        x->mismatches = mismatches;
        return x;
    }
    static ops_t init_ops()
    {
        ops_t ops = *authnone_create()->ah_ops;
        ops.ah_marshal = [](AUTH *au, XDR *xdrs) -> bool_t {
            auto *self = reinterpret_cast<id_auth *>(au);
            int32_t w[5] = {400, 4, static_cast<int32_t>(self->id), 0, 0};  // credential, null verifier
            for (int32_t &v : w)
                if (!XDR_PUTINT32(xdrs, &v)) return FALSE;
            return TRUE;
        };
        ops.ah_validate = [](AUTH *au, struct opaque_auth *v) -> bool_t {
            auto *self = reinterpret_cast<id_auth *>(au);
            uint32_t got = 0;
            if (v->oa_length == 4) std::memcpy(&got, v->oa_base, 4);
            if (ntohl(got) != self->id) (*self->mismatches)++;
            return TRUE;
        };
        ops.ah_destroy = [](AUTH *au) { delete reinterpret_cast<id_auth *>(au); };
        return ops;
    }
};

}  // namespace

// Credentials replaced while asynchronous calls are in flight: each call is
// sent and validated with the credential it was sent with, and a retired
// credential lives until the last of its calls has completed.
TEST(ClntAsyncMt, EachCallKeepsTheCredentialItWasSentWith)
{
    clnt_async_peer peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        std::vector<uint8_t> r;
        for (uint32_t w : {c.xid, 1u, 0u, 0u, 4u}) {
            auto b = clnt_async_peer::u32(w);
            r.insert(r.end(), b.begin(), b.end());
        }
        r.insert(r.end(), c.cred.begin(), c.cred.end());  // the verifier: the call's id
        for (uint32_t w : {0u, 1u}) {
            auto b = clnt_async_peer::u32(w);
            r.insert(r.end(), b.begin(), b.end());
        }
        p.send_records({r});
    };
    CLIENT *cl = make_client(peer, 32);
    std::atomic<int> mismatches{0};
    AUTH *first = &id_auth::make(1, &mismatches)->a;
    AUTH *none = clnt_async_set_auth(cl, first);
    constexpr int kPerThread = 300;
    std::atomic<int> done{0}, failed{0};
    std::atomic<bool> stop{false};
    auto cb = [](CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e) {
        auto *c = static_cast<std::pair<std::atomic<int> *, std::atomic<int> *> *>(arg);
        if (e.re_status != RPC_SUCCESS) (*c->second)++;
        (*c->first)++;
    };
    std::pair<std::atomic<int> *, std::atomic<int> *> ctx{&done, &failed};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&] {
            std::vector<uint32_t> res(kPerThread);
            for (int i = 0; i < kPerThread; i++)
                clnt_async_send(cl, 8, nullptr, nullptr, cat_xdrproc(xdr_u_int), &res[size_t(i)], cb, &ctx);
            while (done < 2 * kPerThread && failed == 0) (void)clnt_async_poll(cl, 0, 20);
        });
    std::thread switcher([&] {
        for (uint32_t id = 2; !stop; id++) {
            AUTH *old = clnt_async_set_auth(cl, &id_auth::make(id, &mismatches)->a);
            clnt_async_retire_auth(cl, old);
            std::this_thread::yield();
        }
    });
    for (auto &t : ts) t.join();
    stop = true;
    switcher.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(done, 2 * kPerThread);
    EXPECT_EQ(mismatches, 0) << "replies validated with a credential other than their call's";
    clnt_async_retire_auth(cl, clnt_async_set_auth(cl, none));
    CLNT_DESTROY(cl);
}
