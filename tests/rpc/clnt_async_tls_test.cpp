// The asynchronous client inside TLS 1.2 (anonymous DH, PSK, certificate)
// against an in-process OpenSSL server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/plat.h"
#include "support/clnt_async_peer.h"
#include "support/clnt_async_tls.h"
#include "support/qz_time_fake.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_test_hooks.h"

namespace {

const struct timeval kTmo = {25, 0};

CLIENT *make_client(const clnt_async_peer &p, uint32_t tmo = 0)
{
    clnt_async_createerr_t ce{};
    return clnt_async_create(p.addr(), 400100, 1, tmo, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                             nullptr, nullptr);
}

void echo(clnt_async_peer &p, const clnt_async_peer_call &c)
{
    uint32_t v = c.args.size() >= 4 ? ntohl(*reinterpret_cast<const uint32_t *>(c.args.data())) : 0;
    p.reply(c.xid, clnt_async_peer::u32(v * 3));
}

struct tls_env {
    SSL_CTX *server, *client;
    explicit tls_env(clnt_async_tls_mode m)
        : server(clnt_async_tls_server_ctx(m)), client(clnt_async_tls_client_ctx(m)) {}
    ~tls_env()
    {
        SSL_CTX_free(server);
        SSL_CTX_free(client);
    }
};

class ClntAsyncTls : public ::testing::TestWithParam<clnt_async_tls_mode> {};

TEST_P(ClntAsyncTls, CallsInsideTheSession)
{
    tls_env env(GetParam());
    clnt_async_peer peer(false, env.server);
    peer.on_call = echo;
    CLIENT *cl = make_client(peer);
    ASSERT_NE(cl, nullptr);
    qz_err_t *e = qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client));
    ASSERT_EQ(e, nullptr) << e->msg;
    EXPECT_STREQ(SSL_get_version(clnt_async_test_ssl(cl)), "TLSv1.2");
    for (uint32_t i = 0; i < 20; i++) {
        uint32_t r = 0;
        ASSERT_EQ(clnt_async_call(cl, 4, cat_xdrproc(xdr_u_int), &i, cat_xdrproc(xdr_u_int), &r, kTmo),
                  RPC_SUCCESS);
        EXPECT_EQ(r, i * 3);
    }
    CLNT_DESTROY(cl);  // frees the session
}

INSTANTIATE_TEST_SUITE_P(Modes, ClntAsyncTls,
                         ::testing::Values(CAT_TLS_ADH, CAT_TLS_PSK, CAT_TLS_CERT));

struct blob {
    char *data = nullptr;
    u_int len = 0;
    char mem[100000];
};

bool_t xdr_blob(XDR *x, void *p)
{
    auto *b = static_cast<blob *>(p);
    b->data = b->mem;
    return xdr_bytes(x, &b->data, &b->len, sizeof(b->mem));
}

struct done_t {
    std::atomic<int> n{0};
    enum clnt_stat st = RPC_SUCCESS;
};

void done_cb(CLIENT *, uint32_t, void *, void *, void *a, struct rpc_err e)
{
    auto *d = static_cast<done_t *>(a);
    d->st = e.re_status;
    d->n++;
}

// A reply left decrypted inside the session is invisible to poll(): the
// client must look at the session before it polls the socket.
TEST(ClntAsyncTlsPending, DecryptedReplyIsNotLeftBehind)
{
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer(false, env.server);
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        static uint32_t first;
        if (p.calls().size() == 1) {
            first = c.xid;
            return;
        }
        std::vector<uint8_t> big = clnt_async_peer::u32(70001);
        big.resize(4 + 70004, 'b');
        std::vector<uint8_t> small = clnt_async_peer::u32(1);
        small.resize(8, 's');
        p.send_records({clnt_async_peer::accepted(first, SUCCESS, big),
                        clnt_async_peer::accepted(c.xid, SUCCESS, small)});
    };
    CLIENT *cl = make_client(peer);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client)), nullptr);
    blob b1, b2;
    done_t d1, d2;
    clnt_async_send(cl, 30, nullptr, nullptr, cat_xdrproc(xdr_blob), &b1, done_cb, &d1);
    clnt_async_send(cl, 30, nullptr, nullptr, cat_xdrproc(xdr_blob), &b2, done_cb, &d2);
    for (int i = 0; i < 40 && d1.n + d2.n < 2; i++) ASSERT_EQ(clnt_async_poll(cl, 0, 50), nullptr);
    EXPECT_EQ(d1.n, 1);
    EXPECT_EQ(d2.n, 1);
    EXPECT_EQ(b1.len, 70001u);
    EXPECT_EQ(b2.len, 1u);
    CLNT_DESTROY(cl);
}

// With read-ahead the session takes every TLS record that has arrived off
// the socket at once: a reply in a record read but not yet decrypted
// (SSL_has_pending, while SSL_pending is 0) must be completed by the poll
// without new bytes arriving.
TEST(ClntAsyncTlsPending, ReplyInARecordReadAheadIsNotLeftBehind)
{
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer(false, env.server);
    std::atomic<bool> sent{false};
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        static uint32_t first;
        if (p.calls().size() == 1) {
            first = c.xid;
            return;
        }
        p.reply(first, clnt_async_peer::u32(1));  // two writes: two TLS records
        p.reply(c.xid, clnt_async_peer::u32(2));
        sent = true;
    };
    CLIENT *cl = make_client(peer);
    SSL *ssl = SSL_new(env.client);
    SSL_set_read_ahead(ssl, 1);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, ssl), nullptr);
    uint32_t r1 = 0, r2 = 0;
    done_t d1, d2;
    clnt_async_send(cl, 30, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r1, done_cb, &d1);
    clnt_async_send(cl, 30, nullptr, nullptr, cat_xdrproc(xdr_u_int), &r2, done_cb, &d2);
    // Both records are at the client before it reads: one read takes both.
    ASSERT_TRUE(clnt_async_wait_until([&] { return sent.load() && peer.unsent() == 0; }));
    for (int i = 0; i < 20 && d1.n + d2.n < 2; i++) ASSERT_EQ(clnt_async_poll(cl, 0, 0), nullptr);
    EXPECT_EQ(d1.n, 1);
    EXPECT_EQ(d2.n, 1) << "the reply in the record read ahead was left in the session";
    EXPECT_EQ(r1 + r2, 3u);
    CLNT_DESTROY(cl);
}

// A server that never takes part in the handshake: the switch fails
// explicitly once the RPC time-out has passed.
TEST(ClntAsyncTlsHandshake, SilentServerTimesOut)
{
    qz_fake_clock clock;
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer;  // plain TCP, never answers
    CLIENT *cl = make_client(peer, 30);
    qz_errno_t code = 0;  // error records stay with their thread
    std::atomic<bool> done{false};
    std::thread t([&] {
        code = qz_errno(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client)));
        done = true;
    });
    ASSERT_TRUE(clnt_async_waiters_saw_clock());
    EXPECT_FALSE(done);
    clock.advance_sec(31);
    t.join();
    EXPECT_EQ(code, QZ_ERR_SSL);
    CLNT_DESTROY(cl);
}

// Bytes the peer sent in plain text before the switch (a forged reply for
// the next transaction id, in the same write as the real reply) are never
// taken as a reply inside the session: the switch is refused, no handshake
// starts over them, and the client says its stream is cut.
TEST(ClntAsyncTlsSwitch, RefusedWhileInputWaitsInPlainText)
{
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer;  // plain TCP
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        // The client's next id: its header word, read little-endian, minus 1.
        uint32_t net = htonl(c.xid), w;
        std::memcpy(&w, &net, 4);
        w--;
        std::memcpy(&net, &w, 4);
        p.send_records({clnt_async_peer::accepted(c.xid, SUCCESS, clnt_async_peer::u32(1)),
                        clnt_async_peer::accepted(ntohl(net), SUCCESS, clnt_async_peer::u32(666))});
    };
    CLIENT *cl = make_client(peer, 1);
    uint32_t a = 1, r = 0;
    ASSERT_EQ(clnt_async_call(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, kTmo), RPC_SUCCESS);
    EXPECT_EQ(r, 1u);
    const size_t before = peer.bytes_received();
    EXPECT_EQ(qz_errno(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client))), QZ_ERR_SSL);
    EXPECT_EQ(peer.bytes_received(), before) << "a handshake was started";
    EXPECT_TRUE(clnt_async_stream_cut(cl));
    clnt_async_reset_error(cl);
    r = 0;
    EXPECT_NE(clnt_async_call(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, kTmo), RPC_SUCCESS);
    EXPECT_NE(r, 666u) << "the forged reply was taken";
    CLNT_DESTROY(cl);
}

// The switch needs a quiet client: with a call in flight it is refused and
// the client goes on in plain text.
TEST(ClntAsyncTlsSwitch, RefusedWithACallInFlight)
{
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer;
    CLIENT *cl = make_client(peer);
    uint32_t a = 2, r = 0;
    struct done_t1 {
        std::atomic<int> n{0};
        enum clnt_stat st = RPC_FAILED;
    } d;
    clnt_async_send(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r,
                    [](CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e) {
                        auto *x = static_cast<done_t1 *>(arg);
                        x->st = e.re_status;
                        x->n++;
                    },
                    &d);
    ASSERT_TRUE(peer.wait_calls(1));
    // The session goes with the refusal (LeakSanitizer holds that).
    EXPECT_EQ(qz_errno(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client))), QZ_ERR_SSL);
    EXPECT_FALSE(clnt_async_stream_cut(cl));
    peer.reply(peer.calls()[0].xid, clnt_async_peer::u32(5));
    for (int k = 0; k < 500 && d.n == 0; k++) (void)clnt_async_poll(cl, 0, 20);
    EXPECT_EQ(d.n, 1);
    EXPECT_EQ(d.st, RPC_SUCCESS);
    EXPECT_EQ(r, 5u);
    CLNT_DESTROY(cl);
}

TEST(ClntAsyncTlsMt, ThreadsShareTheSession)
{
    tls_env env(CAT_TLS_PSK);
    clnt_async_peer peer(false, env.server);
    peer.on_call = echo;
    CLIENT *cl = make_client(peer);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client)), nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&, t] {
            for (uint32_t i = 0; i < 100; i++) {
                uint32_t a = uint32_t(t) * 1000 + i, r = 0;
                if (clnt_async_call(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &r, kTmo) !=
                        RPC_SUCCESS || r != a * 3)
                    bad++;
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(bad, 0);
    CLNT_DESTROY(cl);
}

}  // namespace

namespace {

// Writing into a session whose peer has gone reports the error; the host
// process keeps its default SIGPIPE action and survives.
TEST(ClntAsyncTlsClosed, WriteAfterPeerCloseRaisesNoSignal)
{
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer(false, env.server);
    CLIENT *cl = make_client(peer);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, SSL_new(env.client)), nullptr);
    peer.drop_conn();
    // The close has reached the client.
    ASSERT_EQ(plat_wait_fd(clnt_async_test_sock(cl), POLLIN, qz_time_now_ns() + 10000000000ull), 1);
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    std::vector<char> big(1 << 20, 'z');
    clnt_async_bytes_arg ba(big);
    uint32_t r;
    EXPECT_EQ(clnt_async_call(cl, 4, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, cat_xdrproc(xdr_u_int), &r, kTmo),
              RPC_CANTSEND);
    sigaction(SIGPIPE, &old, nullptr);
    CLNT_DESTROY(cl);
}

}  // namespace

namespace {

// A filter under the client's session, for writing or for reading: while
// choked it lets the first bytes through and then refuses, as a full or a
// silent socket does, so that the session is inside a record.
struct choke_bio {
    std::atomic<bool> choke{false};
    std::atomic<bool> refused{false};
    int passed = 0;

    static int io(BIO *b, char *d, int n, bool reading)
    {
        auto *st = static_cast<choke_bio *>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (st->choke && st->passed > 0) {
            st->refused = true;
            if (reading) BIO_set_retry_read(b);
            else BIO_set_retry_write(b);
            return -1;
        }
        int m = st->choke ? std::min(n, 5) : n;
        int r = reading ? BIO_read(BIO_next(b), d, m) : BIO_write(BIO_next(b), d, m);
        if (r > 0 && st->choke) st->passed += r;
        BIO_copy_next_retry(b);
        return r;
    }
    static int write(BIO *b, const char *d, int n) { return io(b, const_cast<char *>(d), n, false); }
    static int read(BIO *b, char *d, int n) { return io(b, d, n, true); }
    static long ctrl(BIO *b, int cmd, long num, void *ptr) { return BIO_ctrl(BIO_next(b), cmd, num, ptr); }
    static int create(BIO *b)
    {
        BIO_set_init(b, 1);
        return 1;
    }

    // Puts the filter between the session and its socket.
    void install(SSL *ssl, bool reading)
    {
        static BIO_METHOD *meth = [] {
            BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "choke");
            BIO_meth_set_write(m, write);
            BIO_meth_set_read(m, read);
            BIO_meth_set_ctrl(m, ctrl);
            BIO_meth_set_create(m, create);
            return m;
        }();
        BIO *sock = SSL_get_rbio(ssl);
        BIO_up_ref(sock);  // now also under the filter
        BIO *f = BIO_new(meth);
        BIO_set_data(f, this);
        BIO_push(f, sock);
        if (reading) SSL_set0_rbio(ssl, f);
        else SSL_set0_wbio(ssl, f);
    }
};

// A TLS write given up while the session holds the record it has encrypted:
// the session would send that record ahead of whatever is written next and
// count it as the next call's bytes, so the call reported failed would reach
// the peer and the later one would not.  Nothing more is sent.
TEST(ClntAsyncTlsClock, NoCallFollowsAnAbandonedTlsWrite)
{
    qz_fake_clock clock;
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer(false, env.server);
    CLIENT *cl = make_client(peer, 30);
    ASSERT_NE(cl, nullptr);
    SSL *ssl = SSL_new(env.client);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, ssl), nullptr);
    choke_bio bio;
    bio.install(ssl, false);
    const xdrproc_t oneway = cat_xdrproc(xdr_qz_oneway);
    std::vector<char> data(2000, 'w');
    clnt_async_bytes_arg ba(data);
    done_t ok;
    clnt_async_send(cl, 1, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, oneway, nullptr, done_cb, &ok);
    ASSERT_TRUE(peer.wait_calls(1));
    EXPECT_EQ(ok.st, RPC_SUCCESS);

    bio.choke = true;
    done_t cut;
    std::thread sender([&] {
        clnt_async_send(cl, 2, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, oneway, nullptr, done_cb, &cut);
    });
    while (!bio.refused) std::this_thread::yield();
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));  // waiting for room
    clock.advance_ms(31000);  // the write gives up inside the record
    sender.join();
    EXPECT_EQ(cut.n, 1);
    EXPECT_NE(cut.st, RPC_SUCCESS);
    clnt_async_reset_error(cl);
    bio.choke = false;

    done_t later;  // as long as the record held: the session takes it as a retry
    clnt_async_send(cl, 3, cat_xdrproc(clnt_async_bytes_arg::xdr), &ba, oneway, nullptr, done_cb, &later);
    EXPECT_EQ(later.n, 1);
    EXPECT_EQ(later.st, RPC_CANTSEND);
    ASSERT_TRUE(clnt_async_wait_until([&] {
        int outq = 1;
        return ioctl(clnt_async_test_sock(cl), SIOCOUTQ, &outq) == 0 && outq == 0 && peer.wait_drained(0);
    }));
    auto calls = peer.calls();
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls.size(), 1u) << "the call reported failed reached the peer, as proc " << calls.back().proc;
    CLNT_DESTROY(cl);
}

}  // namespace

namespace {

// A sender waiting for a free job reads replies until the pool's deadline,
// also when the session waits for the rest of a record.
TEST(ClntAsyncTlsClock, PoolWaitEndsAtItsDeadlineInsideARecord)
{
    qz_fake_clock clock;
    tls_env env(CAT_TLS_ADH);
    clnt_async_peer peer(false, env.server);
    peer.on_call = echo;
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(peer.addr(), 400100, 1, 600, 1, &ce, 0, 0, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
    ASSERT_NE(cl, nullptr);
    SSL *ssl = SSL_new(env.client);
    ASSERT_EQ(qz_async_clnttcp_enable_ssl(cl, ssl), nullptr);
    choke_bio bio;
    bio.install(ssl, true);
    bio.choke = true;
    uint32_t a = 1, ra = 0, rb = 0;
    done_t first, second;
    clnt_async_send(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &ra, done_cb, &first);
    std::atomic<bool> back{false};
    std::thread sender([&] {  // the pool's only job is out
        clnt_async_send(cl, 4, cat_xdrproc(xdr_u_int), &a, cat_xdrproc(xdr_u_int), &rb, done_cb, &second);
        back = true;
    });
    while (!bio.refused) std::this_thread::yield();
    ASSERT_TRUE(clnt_async_waiters_saw_clock(2));  // waiting for the rest of the record
    clock.advance_sec(181);
    clnt_async_wait_until([&] { return back.load(); }, 3000);
    const bool in_time = back;
    clock.advance_sec(600);  // ends the wait either way
    sender.join();
    EXPECT_TRUE(in_time) << "the reader waited past the pool's deadline";
    EXPECT_EQ(first.n, 1);
    EXPECT_EQ(first.st, RPC_TIMEDOUT);
    EXPECT_EQ(second.n, 1);
    EXPECT_EQ(second.st, RPC_TIMEDOUT);
    CLNT_DESTROY(cl);
}

}  // namespace
