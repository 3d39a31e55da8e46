// Procedure flags and counted fault rules, seen through the library's own
// RPC client: one-way calls get no reply, procedures outside the appliance's
// protocol versions are PROC_UNAVAIL, and each rule acts on exactly the
// calls it picks and then expires.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_server.h"
#include "appliance/qzsim_wire.h"

#include "rpc/clnt_async.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <thread>

using namespace qzsim;

namespace {

// Seconds, then microseconds.
const struct timeval TMO = {25, 0};

// The server never encodes a one-way result; the routine only types it.
bool_t xdr_qz_oneway_c(XDR *, char *) { return TRUE; }

// A call's status; an error the reply reported is cleared from the client
// (it stays recorded there otherwise and fails every later call).
enum clnt_stat call_proc(CLIENT *c, std::uint32_t proc)
{
    // Arguments and result are both void, so this serves just the procedures without a body: NULL
    // and the ones made with null_proc.
    enum clnt_stat st = clnt_async_call(c, proc, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, TMO);
    // A lost connection keeps its error, because the client is of no more use: the tests expect
    // its next call to fail and then make a new one.
    if (st != RPC_SUCCESS && st != RPC_CANTRECV && st != RPC_CANTSEND)
        clnt_async_reset_error(c);
    return st;
}

// Procedure 0 is by RPC convention the one that does nothing, which makes it a probe of the
// connection and the rules alone.
enum clnt_stat null_call(CLIENT *c) { return call_proc(c, 0); }

// Each test gets a server of its own with default options, so rules, registered procedures and
// connection ids start afresh.
class QzsimRulesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        srv = std::make_unique<server>(options{});
        std::string why;
        ASSERT_TRUE(srv->start(&why)) << why;
    }
    // Also fine after a failed start: stop returns at once when the server is not running.
    void TearDown() override { srv->stop(); }
    // Every call opens another connection, which the test has to destroy.
    CLIENT *client() { return library_client("127.0.0.1", srv->port()); }
    std::unique_ptr<server> srv;
};

// Completions in the order they ran.
struct order_log {
    std::vector<std::uintptr_t> order;
    static void cb(CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err err)
    {
        auto *self = static_cast<std::pair<order_log *, std::uintptr_t> *>(arg);
        // A failed call is logged as 1000 plus its tag, so a failure of call 2 shows up as 1002
        // and breaks the order comparison instead of passing for a reply.
        self->first->order.push_back(err.re_status == RPC_SUCCESS ? self->second : 1000 + self->second);
    }
};

// The one-way call is checked twice: through the library client and the server's call log, then on
// a raw connection where a stray reply would be the first record read.
TEST_F(QzsimRulesTest, OneWayCallsAreCarriedOutAndNeverAnswered)
{
    srv->register_proc(NFS_PROG, NFS_VERS, 52,
                       make<QZP_LOG3args, char>("NFSPROC3_QZP_LOG", xdr_QZP_LOG3args, xdr_qz_oneway_c,
                                                [](call_ctx &c, QZP_LOG3args *a, char *) {
                                                    c.arg("text", a->text ? a->text : "");
                                                    return 0;
                                                })
                           .oneway()
                           .vendor());
    CLIENT *c = client();
    ASSERT_NE(c, nullptr);
    QZP_LOG3args a{3, 77, const_cast<char *>("hello")};
    EXPECT_EQ(nfsproc3_qzp_log_3(&a, nullptr, c), RPC_SUCCESS);
    // A connection's records are handled in turn, so once this NULL is answered the one-way call
    // has been handled too, and the log can be read without waiting.
    EXPECT_EQ(null_call(c), RPC_SUCCESS);
    destroy_library_client(c);
    auto log = srv->calls();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "NFSPROC3_QZP_LOG");
    EXPECT_FALSE(log[0].replied);
    ASSERT_NE(log[0].arg("text"), nullptr);
    EXPECT_EQ(*log[0].arg("text"), "hello");
    EXPECT_TRUE(log[1].replied);

    // On the wire: the first record back answers the NULL sent after it.
    rpc_client raw;
    ASSERT_TRUE(raw.connect(srv->port()));
    raw.set_timeout_ms(10000);
    std::uint32_t one = raw.send(52, xp(xdr_QZP_LOG3args), &a);
    std::uint32_t two = raw.send(0, xp(xdr_void), nullptr);
    ASSERT_NE(one, 0u);
    std::vector<char> rec;
    ASSERT_TRUE(raw.recv_record(&rec));
    std::uint32_t xid;
    // An RPC reply opens with its xid in network byte order. It must be the second call's, since a
    // reply to the first would have come before it.
    std::memcpy(&xid, rec.data(), 4);
    EXPECT_EQ(ntohl(xid), two);
}

TEST_F(QzsimRulesTest, ProceduresOutsideTheProtocolVersionsAreUnavailable)
{
    // With one argument the range has no upper end. With two, both ends belong to it: 17 to 59
    // still serves version 59 and no longer 60.
    srv->register_proc(NFS_PROG, NFS_VERS, 140, null_proc("NEWER").vendor().versions(61));
    srv->register_proc(NFS_PROG, NFS_VERS, 141, null_proc("RETIRED").vendor().versions(17, 59));
    srv->register_proc(NFS_PROG, NFS_VERS, 142, null_proc("SPAN").vendor().versions(17, 60));
    CLIENT *c = client();
    ASSERT_NE(c, nullptr);
    // The versions sit on either side of the range ends, such as 16, 60 and 61 for the procedure
    // that spans 17 to 60.
    struct {
        std::uint32_t version, proc;
        enum clnt_stat want;
    } cases[] = {
        {60, 140, RPC_PROCUNAVAIL}, {60, 141, RPC_PROCUNAVAIL}, {60, 142, RPC_SUCCESS},
        {61, 140, RPC_SUCCESS},     {61, 142, RPC_PROCUNAVAIL}, {59, 141, RPC_SUCCESS},
        {16, 142, RPC_PROCUNAVAIL},
    };
    for (auto &k : cases) {
        // The version changes under a running server and an open connection; the next call must
        // already be judged by it.
        srv->set_protocol_version(k.version);
        EXPECT_EQ(call_proc(c, k.proc), k.want)
            << "version " << k.version << " procedure " << k.proc;
    }
    destroy_library_client(c);
}

// Which of six matching calls a rule acts on, for each way of picking.
TEST_F(QzsimRulesTest, EachRuleActsOnTheCallsItPicksThenExpires)
{
    // Matches stop counting once a rule is spent, so six calls leave "nth 2" at 2 matches, while
    // "every 3" sees all six, acts on the third and sixth and stays live.
    struct {
        const char *what;
        fault_rule pick;
        std::vector<bool> acts;  // per call
        rule_count counts;
    } picks[] = {
        {"nth 2", fault_rule{}.nth(2), {false, true, false, false, false, false}, {2, 1, true}},
        {"every 2, twice", fault_rule{}.every(2, 2), {false, true, false, true, false, false}, {4, 2, true}},
        {"first 2", fault_rule{}.first(2), {true, true, false, false, false, false}, {2, 2, true}},
        {"every 3", fault_rule{}.every(3), {false, false, true, false, false, true}, {6, 2, false}},
    };
    // Dropping after the reply still gives the caller a success; the loss of the connection shows
    // up in the following call.
    struct {
        const char *what;
        fault_action action;
        enum clnt_stat acted;   // the call's outcome when the rule acts
        bool closes;            // the connection is gone after it
    } actions[] = {
        {"system error", fault_action::rpc_error, RPC_SYSTEMERROR, false},
        {"drop before reply", fault_action::drop_before, RPC_CANTRECV, true},
        {"drop after reply", fault_action::drop_after, RPC_SUCCESS, true},
        {"cut reply", fault_action::cut_reply, RPC_CANTRECV, true},
    };
    for (auto &a : actions) {
        for (auto &p : picks) {
            SCOPED_TRACE(std::string(a.what) + ", " + p.what);
            // A copy, because each way of picking is used again with the next action.
            fault_rule r = p.pick;
            r.call(NFS_PROG, 0);
            r.action = a.action;
            r.value = SYSTEM_ERR;
            int id = srv->add_rule(r);
            CLIENT *c = client();
            ASSERT_NE(c, nullptr);
            for (std::size_t i = 0; i < p.acts.size(); i++) {
                // MOUNT's NULL does not match and is not counted.
                CLIENT *m = library_client("127.0.0.1", srv->port(), MOUNT_PROG, MOUNT_VERS);
                ASSERT_EQ(null_call(m), RPC_SUCCESS);
                destroy_library_client(m);
                EXPECT_EQ(null_call(c), p.acts[i] ? a.acted : RPC_SUCCESS) << "call " << i + 1;
                // The extra call fails on the dead connection and adds nothing to the rule's
                // matches. The rule names no connection, so its count carries on over the new
                // client.
                if (p.acts[i] && a.closes) {
                    // The client's next call finds the connection gone.
                    EXPECT_NE(null_call(c), RPC_SUCCESS);
                    destroy_library_client(c);
                    c = client();
                    ASSERT_NE(c, nullptr);
                }
            }
            destroy_library_client(c);
            rule_count n = srv->rule_counts(id);
            EXPECT_EQ(n.matched, p.counts.matched);
            EXPECT_EQ(n.acted, p.counts.acted);
            EXPECT_EQ(n.spent, p.counts.spent);
            // Without this, "every 3", which does not expire, would go on acting in the following
            // combinations.
            srv->remove_rule(id);
        }
    }
}

TEST_F(QzsimRulesTest, StatusRuleMatchesOneConnectionOnly)
{
    CLIENT *a = client(), *b = client();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A client can be back from its connect before the server has admitted it, so the ids are read
    // once both are listed.
    ASSERT_TRUE(wait_until([&] { return srv->connection_ids().size() == 2; }));
    std::uint64_t first = srv->connection_ids()[0];
    // The first connection's next two GETATTR calls are answered JUKEBOX.
    int id = srv->add_rule(fault_rule{}.call(NFS_PROG, 1).on_conn(first).first(2).answer_status(10008));
    // A handle is needed for GETATTR. This third connection and its MOUNT calls lie outside the
    // rule.
    CLIENT *mnt = library_client("127.0.0.1", srv->port(), MOUNT_PROG, MOUNT_VERS);
    char path[] = "/data/col1";
    char *pp = path;
    mountres3 mr{};
    ASSERT_EQ(mountproc3_mnt_3(&pp, &mr, mnt), RPC_SUCCESS);
    ASSERT_EQ(mr.fhs_status, 0);
    nfs_fh3 root{};
    fh_set(&root, mr.mountres3_u.mountinfo.fhandle.fhandle3_val, mr.mountres3_u.mountinfo.fhandle.fhandle3_len);
    // The decoded reply owns the handle's bytes, so it is freed after fh_set has read them.
    xdr_free(xp(xdr_mountres3), reinterpret_cast<char *>(&mr));
    destroy_library_client(mnt);
    // Connection ids count in accept order; the clients were made a then b.
    for (int i = 0; i < 3; i++) {
        // b goes first in each round: if the rule ignored the connection, b's calls would use it
        // up and a would get a 0 too early.
        for (CLIENT *c : {b, a}) {
            GETATTR3res r{};
            ASSERT_EQ(nfsproc3_getattr_3(&root, &r, c), RPC_SUCCESS);
            // a gets 10008 in rounds 0 and 1 and 0 in round 2; b gets 0 throughout.
            int want = c == a && i < 2 ? 10008 : 0;
            EXPECT_EQ(static_cast<int>(r.status), want) << "round " << i;
            xdr_free(xp(xdr_GETATTR3res), reinterpret_cast<char *>(&r));
        }
    }
    EXPECT_TRUE(srv->rule_counts(id).spent);
    destroy_library_client(a);
    destroy_library_client(b);
}

// Asynchronous NULL calls on one client and the order their replies came in.
struct async_calls {
    CLIENT *c;
    order_log log;
    // Callbacks are given pointers into this array and to the log, so the object has to stay in
    // place while calls are pending. The tag is the index and must be below 8.
    std::pair<order_log *, std::uintptr_t> tags[8];
    void send(std::uintptr_t tag)
    {
        tags[tag] = {&log, tag};
        clnt_async_send(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, order_log::cb,
                        &tags[tag]);
    }
    // Polls until at least n calls have completed or 20 seconds have passed; false means time ran
    // out.
    bool wait(std::size_t n)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (log.order.size() < n && std::chrono::steady_clock::now() < until)
            (void)clnt_async_poll(c, 1, 1000);
        return log.order.size() >= n;
    }
};

TEST_F(QzsimRulesTest, HeldReplyWaitsForItsReleaseWhileLaterCallsAreAnswered)
{
    int id = srv->add_rule(fault_rule{}.call(NFS_PROG, 0).nth(1).hold());
    async_calls a{client(), {}, {}};
    ASSERT_NE(a.c, nullptr);
    a.send(1);
    // Call 2 goes out only once reply 1 is known to be parked, so the order seen later does not
    // hang on timing.
    ASSERT_TRUE(wait_until([&] { return srv->held_replies(id) == 1; }));
    a.send(2);
    ASSERT_TRUE(a.wait(1));
    EXPECT_EQ(a.log.order, (std::vector<std::uintptr_t>{2}));
    // Answering call 2 must not let the held reply go; it takes the release below.
    EXPECT_EQ(srv->held_replies(id), 1);
    srv->release(id);
    ASSERT_TRUE(a.wait(2));
    EXPECT_EQ(a.log.order, (std::vector<std::uintptr_t>{2, 1}));
    EXPECT_EQ(srv->held_replies(id), 0);
    destroy_library_client(a.c);
}

TEST_F(QzsimRulesTest, DelayedAndReorderedRepliesGoAfterTheNextOne)
{
    // Reply 2 comes first both ways, but the rest differs: a reordered reply 1 follows right
    // behind it, giving 2, 1, 3, while a delayed one normally comes after 3. The checks therefore
    // leave the order of 1 and 3 open.
    for (fault_rule r : {fault_rule{}.delay(1500), fault_rule{}.reorder()}) {
        int id = srv->add_rule(r.call(NFS_PROG, 0).nth(1));
        async_calls a{client(), {}, {}};
        ASSERT_NE(a.c, nullptr);
        a.send(1);
        a.send(2);
        a.send(3);
        ASSERT_TRUE(a.wait(3));
        EXPECT_EQ(a.log.order[0], 2u);
        EXPECT_EQ(a.log.order.size(), 3u);
        EXPECT_NE(a.log.order[2], 2u);
        EXPECT_TRUE(srv->rule_counts(id).spent);
        destroy_library_client(a.c);
    }
}

TEST_F(QzsimRulesTest, RefusedConnectsAreCountedAndThenServed)
{
    int id = srv->add_rule(fault_rule{}.first(2).refuse_connects());
    for (int i = 0; i < 2; i++) {
        CLIENT *c = client();
        // The server accepts before it closes, so the client may be created and fail on its first
        // call, or not be created at all. Both count as refused.
        if (c != nullptr) {
            EXPECT_NE(null_call(c), RPC_SUCCESS) << "connect " << i + 1;
        }
        destroy_library_client(c);
    }
    CLIENT *c = client();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), RPC_SUCCESS);
    destroy_library_client(c);
    rule_count n = srv->rule_counts(id);
    // The third connect finds the rule spent and is served without being counted.
    EXPECT_EQ(n.acted, 2u);
    EXPECT_TRUE(n.spent);
}

// The text form of a rule, as qzsim's --fault reads it: each word lands in
// the field the builder would set, and anything it cannot take whole is
// refused with a reason.
TEST(FaultRuleText, ParsesEveryFieldAndRefusesWhatItCannotTakeWhole)
{
    fault_rule r;
    std::string why;
    ASSERT_TRUE(parse_fault_rule("prog=100003 proc=62 conn=3 node=1 every=5 limit=2 drop_before", &r, &why)) << why;
    EXPECT_EQ(r.prog, NFS_PROG);
    EXPECT_EQ(r.proc, 62u);
    EXPECT_EQ(r.conn, 3u);
    EXPECT_EQ(r.node, 1);
    EXPECT_EQ(r.how, fault_rule::pick::every);
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(r.limit, 2u);
    EXPECT_EQ(r.action, fault_action::drop_before);

    // Fields a row's text does not mention must keep their defaults: first with n = 1, and no
    // value or delay. 0x13B8 is 5048 in decimal.
    struct row {
        const char *text;
        fault_action action;
        int value, delay_ms;
        fault_rule::pick how;
        std::uint64_t n;
    } rows[] = {
        {"status=5545 proc=57 first=3", fault_action::status, 5545, 0, fault_rule::pick::first, 3},
        {"refuse=0x13B8 nth=2 proc=59", fault_action::refuse, 5048, 0, fault_rule::pick::nth, 2},
        {"rpc_error=5", fault_action::rpc_error, 5, 0, fault_rule::pick::first, 1},
        {"auth_error=0", fault_action::auth_error, 0, 0, fault_rule::pick::first, 1},
        {"delay=250", fault_action::delay, 0, 250, fault_rule::pick::first, 1},
        {"  drop_after\tnth=7 ", fault_action::drop_after, 0, 0, fault_rule::pick::nth, 7},
        {"cut_reply", fault_action::cut_reply, 0, 0, fault_rule::pick::first, 1},
        {"reorder every=2", fault_action::reorder, 0, 0, fault_rule::pick::every, 2},
        {"refuse_connect first=2", fault_action::refuse_connect, 0, 0, fault_rule::pick::first, 2},
    };
    for (const row &k : rows) {
        fault_rule x;
        ASSERT_TRUE(parse_fault_rule(k.text, &x, &why)) << k.text << ": " << why;
        EXPECT_EQ(x.action, k.action) << k.text;
        EXPECT_EQ(x.value, k.value) << k.text;
        EXPECT_EQ(x.delay_ms, k.delay_ms) << k.text;
        EXPECT_EQ(x.how, k.how) << k.text;
        EXPECT_EQ(x.n, k.n) << k.text;
    }

    // Among these, "hold" is a real action that the text form does not offer, "limit=2 nth=1"
    // pairs a limit with the wrong way of picking, and 99999999999 is above the 2147483647 a
    // status may have.
    for (const char *bad : {"", "proc=62", "proc=62 nth=2 drop_before extra", "drop_before drop_after",
                            "status=1 refuse=2", "proc=62x drop_before", "proc=-1 drop_before", "proc= drop_before",
                            "nth=0 drop_before", "nth=1 first=2 drop_before", "limit=2 nth=1 drop_before",
                            "proc=1 proc=2 drop_before", "drop_before=1", "hold", "conn=0 drop_before",
                            "status=99999999999", "refuse=0", "rpc_error=0", "0x drop_before"}) {
        why.clear();
        fault_rule untouched;
        // A marker value: if it survives, the parser wrote nothing to its output on failure.
        untouched.proc = 4242;
        EXPECT_FALSE(parse_fault_rule(bad, &untouched, &why)) << "\"" << bad << "\"";
        EXPECT_FALSE(why.empty()) << bad;
        EXPECT_EQ(untouched.proc, 4242u) << bad;
    }
}

}  // namespace
