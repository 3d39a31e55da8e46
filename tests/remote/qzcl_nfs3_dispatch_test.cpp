// Scale-out redirection by the procedure table, and HA failover of the
// deduplicating-write procedures against a scripted peer.
#include <cstring>

#include "remote/qzcl_engine_fixture.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "support/clnt_async_peer.h"

namespace {

// Tests two decisions the call engine makes around an RPC: moving it to another node before it is
// sent, and handling a reply that reports an HA failover. The redirection tests give slot 0
// locations that name the nodes in slots 1 and 2, then look at where the caller's handle points
// afterwards. The failover tests replace slot 0's client with one connected to a scripted peer
// that hands out queued status words, and count sends and recoveries. A table for the failover
// classifier and a truncated listing complete them.
void set_loc(qzcl_location_t *l, const char *host, const char *ip)
{
    std::memset(l, 0, sizeof *l);
    qz_safe_strncpy(l->host, host, sizeof l->host);
    qz_safe_strncpy(l->ip, ip, sizeof l->ip);
}

class RedirectTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // This flag turns redirection on; with 0 the engine neither moves nor refuses a call.
        nc().server_flags = 0x2;
        core->add_node("node-b", 1);
        core->add_node("node-c", 2);
        qzcl_remote_slot &s = core->slot(0);
        // The first entry serves procedures of type 1 and the second those of type 2, so the slot
        // a call lands on tells which entry was used.
        set_loc(&s.own[0], "node-b", "127.0.0.2");
        set_loc(&s.own[1], "node-c", "127.0.0.3");
    }
    // The handle is passed by address because a move is reported by rewriting it; "OP" is the name
    // that appears in error texts.
    qz_err_t *redirect(qzcl_conn **h, qz_uint32_t proc) { return qzcl_nfs_redirect_from_dispatch(h, "OP", proc); }
};

TEST_F(RedirectTest, the_procedure_table_decides_whether_and_where_a_call_moves)
{
    struct row {
        qz_uint32_t proc;
        qz_errno_t code;
        int lands_on;  // slot
    } rows[] = {
        {104, QZ_ERR_NOT_SUPPORTED, 0},  // NFSPROC3_QZP_SYNC: never redirected
        {1, 0, 0},                       // GETATTR: flags 0x2, not redirectable
        {6, 0, 0},                       // READ: not redirectable
        {26, 0, 1},                      // QZP_GETATTR: type 1, the first location
        {29, 0, 2},                      // QZP_READ: type 2, the second location
        {171, QZ_ERR_INVALID_ARG, 0},
        {5000, QZ_ERR_INVALID_ARG, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.proc);
        // Taken anew for each row, since the previous row may have moved it.
        qzcl_conn *h = core->handle(0);
        qz_err_t *e = redirect(&h, r.proc);
        EXPECT_EQ(qz_errno(e), r.code) << qz_errstr(e);
        // A refused call has to leave the handle on slot 0 as well.
        EXPECT_EQ(h, core->handle(r.lands_on));
    }
    qzcl_conn *h = core->handle(0);
    qz_err_t *e = redirect(&h, 104);
    EXPECT_STREQ(e->msg, "rpc procedure OP(104) not supported for redirection\n");
    e = redirect(&h, 171);
    EXPECT_STREQ(e->msg, "Invalid rpc procedure OP(171) specified\n");
    // Of all the calls above just two moved, and in this order; the refused ones left no trace.
    EXPECT_EQ(core->redirects(), (std::vector<std::string>{"node-b 127.0.0.2", "node-c 127.0.0.3"}));
}

TEST_F(RedirectTest, a_location_naming_this_connection_causes_no_move)
{
    qzcl_remote_slot &s = core->slot(0);
    // No move follows from an empty host, from this connection's own host name, or from a foreign
    // host name paired with this connection's own address.
    const char *cases[][2] = {{"", "127.0.0.9"}, {"qzr1.example", "127.0.0.9"}, {"node-b", "127.0.0.1"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c[0]);
        set_loc(&s.own[0], c[0], c[1]);
        qzcl_conn *h = core->handle(0);
        EXPECT_EQ(redirect(&h, 26), nullptr);
        EXPECT_EQ(h, core->handle(0));
    }
    EXPECT_TRUE(core->redirects().empty());
}

TEST_F(RedirectTest, a_file_on_another_node_moves_the_call_and_its_path_is_resolved_there)
{
    qzcl_remote_slot &s = core->slot(0);
    s.has_file = true;
    s.file_path = "/su1/f";
    // SetUp's own locations still name node-b first, so landing on slot 2 shows that the file's
    // location was used.
    set_loc(&s.file[0], "node-c", "127.0.0.3");  // the file's pair wins over the connection's
    // The moved call runs on node-c's client, which therefore has to be open beforehand.
    ASSERT_TRUE(open(2));
    qzcl_conn *h = core->handle(0);
    enum clnt_stat st;
    int res = 0;
    ASSERT_EQ(qzcl_do_nfs_proc(&h, qzcl_probe::stub, nullptr, &st, &res, 0, "QZP_GETATTR", 26), nullptr);
    EXPECT_EQ(h, core->handle(2));
    // The path has to be resolved once on the new node before the call goes out.
    EXPECT_EQ(core->slot(2).resolves, 1);
    EXPECT_EQ(qzcl_probe::seen_auth, core->slot(2).nfs.nfs_client->cl_auth) << "the call ran on the node's client";
}

TEST_F(RedirectTest, refusals_reach_the_caller_of_the_engine_before_any_call)
{
    qzcl_conn *h = core->handle(0);
    // Starts as a success, so the RPC_FAILED below proves that the engine set it although nothing
    // was sent.
    enum clnt_stat st = RPC_SUCCESS;
    int res = 0;
    qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_probe::stub, nullptr, &st, &res, 0, "QZP_SYNC", 104);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(st, RPC_FAILED);
    EXPECT_EQ(qzcl_probe::calls, 0);
    // On a single appliance nothing is redirected or refused.
    nc().server_flags = 0;
    // Both procedures would be refused on a scale-out system; here even the number outside the
    // table passes.
    EXPECT_EQ(redirect(&h, 104), nullptr);
    EXPECT_EQ(redirect(&h, 5000), nullptr);
}

// A result record of that type, empty but for its status word.
template <typename R>
std::vector<uint8_t> encode(bool_t (*xdr)(XDR *, R *), qz_uint32_t status)
{
    R r{};
    // Relies on the status being the first word of the result type; the remaining fields stay
    // zero.
    std::memcpy(&r, &status, sizeof status);
    std::vector<uint8_t> buf(64 * 1024);
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
    // The encoder writes into a fixed buffer and fails if the record does not fit.
    EXPECT_TRUE(xdr(&x, &r));
    // Cuts the buffer to the bytes really written, and has to ask for the position before the
    // stream is destroyed.
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// A scripted peer answering the deduplicating-write procedures.
class FailoverTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        peer = std::make_unique<clnt_async_peer>();
        ASSERT_TRUE(peer->listening());
        // The client opened by the base fixture is closed first, then slot 0 is reopened towards
        // the peer.
        core->close_client(0);
        ASSERT_TRUE(core->open_client(0, peer->addr()));
        peer->on_call = [this](clnt_async_peer &p, const clnt_async_peer_call &c) {
            qz_uint32_t status = 0;
            {
                std::lock_guard<std::mutex> g(mu);
                // Once the list is used up the answer is 0, a success. A test about repeated
                // failures must therefore queue more than it expects to be consumed.
                if (!statuses.empty()) {
                    status = statuses.front();
                    statuses.pop_front();
                }
            }
            // A bare status word is the default reply; the two procedures below get a whole
            // encoded record, which their result decoders expect.
            std::vector<uint8_t> body = clnt_async_peer::u32(status);
            if (c.proc == NFSPROC3_QZP_OPEN_FILE)
                body = encode<QZP_OPEN_FILE3res>(xdr_QZP_OPEN_FILE3res, status);
            if (c.proc == NFSPROC3_QZP_SYN_WR)
                body = encode<QZP_SYN_WR3res>(xdr_QZP_SYN_WR3res, status);
            p.reply(c.xid, body);
        };
    }
    void TearDown() override
    {
        // The client goes before the peer it talks to, and the peer before the base fixture is
        // taken down.
        core->close_client(0);
        peer.reset();
        EngineTest::TearDown();
    }
    void answer(std::initializer_list<qz_uint32_t> s)
    {
        // The peer's callback takes from the same list, so filling it needs the lock too.
        std::lock_guard<std::mutex> g(mu);
        statuses.assign(s.begin(), s.end());
    }
    qz_err_t *open_file(enum clnt_stat *st, QZP_OPEN_FILE3res *res)
    {
        qzcl_conn *h = core->handle(0);
        QZP_OPEN_FILE3args args{};
        // An empty file handle with a usable pointer; the peer never looks at the arguments.
        args.file.data.data_val = args.file.data.data_mem;
        return qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_qzp_open_file_3), &args, st, res, 0, "QZP_OPEN_FILE",
                                NFSPROC3_QZP_OPEN_FILE);
    }
    // Declared first and so destroyed last, after the lock and the list its callback uses, which
    // is why TearDown resets it explicitly.
    std::unique_ptr<clnt_async_peer> peer;
    std::mutex mu;
    std::deque<qz_uint32_t> statuses;
};

TEST_F(FailoverTest, a_reference_send_answered_5549_runs_the_failover_handling_and_fails)
{
    answer({5549});
    qzcl_conn *h = core->handle(0);
    QZP_SEND_REFS3args args{};
    nfsstat3 res{};
    enum clnt_stat st;
    qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_qzp_send_refs_3), &args, &st, &res, 0, "QZP_SEND_REFS",
                                   NFSPROC3_QZP_SEND_REFS);
    // The classifier clears this procedure's status word, yet the engine still returns 5549 as an
    // error and does not send the references again.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5549);
    EXPECT_STREQ(e->msg, "HA failover");
    EXPECT_EQ(core->ha_recoveries, 1);
    EXPECT_EQ(core->last_ha_host(), "qzr1.example");
    EXPECT_EQ(peer->calls().size(), 1u);
}

TEST_F(FailoverTest, an_open_answered_5549_is_sent_again_after_the_failover_handling)
{
    // The first send is answered with the failover status and the second with success, so two
    // calls and one recovery are expected.
    answer({5549, 0});
    QZP_OPEN_FILE3res res{};
    enum clnt_stat st;
    ASSERT_EQ(open_file(&st, &res), nullptr);
    EXPECT_EQ(st, RPC_SUCCESS);
    EXPECT_EQ(res.status, 0u);
    EXPECT_EQ(core->ha_recoveries, 1);
    EXPECT_EQ(peer->calls().size(), 2u);
    // The second reply was decoded into res, so what it allocated is released once the checks are
    // done.
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_OPEN_FILE3res), &res);
}

TEST_F(FailoverTest, an_open_answered_5549_for_ever_is_bounded_like_every_other_pass)
{
    // Six answers are queued and three are used, so it is the retry limit that ends the loop and
    // not an emptied list turning to success.
    answer({5549, 5549, 5549, 5549, 5549, 5549});
    QZP_OPEN_FILE3res res{};
    enum clnt_stat st;
    qz_err_t *e = open_file(&st, &res);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "Max retry limit reached for procedure=QZP_OPEN_FILE");
    EXPECT_EQ(peer->calls().size(), 3u);
    // The recovery runs after each of the three answers, the last included, while no reconnect
    // takes place.
    EXPECT_EQ(core->ha_recoveries, 3);
    EXPECT_EQ(bounces(), 0u);
}

TEST_F(FailoverTest, other_write_procedures_answered_5549_report_success_with_status_0)
{
    answer({5549});
    qzcl_conn *h = core->handle(0);
    QZP_SYN_WR3args args{};
    QZP_SYN_WR3res res{};
    enum clnt_stat st;
    ASSERT_EQ(qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_qzp_syn_wr_3), &args, &st, &res, 0, "QZP_SYN_WR",
                               NFSPROC3_QZP_SYN_WR),
              nullptr);
    qz_uint32_t first;
    // Reads the status as the first word of the record, the place where the failover handling
    // writes its 0.
    std::memcpy(&first, &res, sizeof first);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(core->ha_recoveries, 1);
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_QZP_SYN_WR3res), &res);
}

TEST(qzcl_is_ha_failover, only_the_write_stubs_and_only_5549)
{
    // Open alone asks for a retry. Open and close keep the 5549 in the result, while the other
    // write procedures have it replaced by 0. A different status or a procedure outside the set is
    // left untouched.
    struct row {
        qzcl_nfs_stub_t stub;
        qz_uint32_t status;
        int failover, retry;
        qz_uint32_t after;
    } rows[] = {
        {qzcl_nfs_stub(nfsproc3_qzp_open_file_3), 5549, 1, 1, 5549},
        {qzcl_nfs_stub(nfsproc3_qzp_close_file_3), 5549, 1, 0, 5549},
        {qzcl_nfs_stub(nfsproc3_qzcp_write_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_send_refs_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_recv_refs_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_send_segs_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_syn_wr_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_commit_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_enhanced_write_3), 5549, 1, 0, 0},
        {qzcl_nfs_stub(nfsproc3_qzp_open_file_3), 5548, 0, 0, 5548},
        {qzcl_nfs_stub(nfsproc3_getattr_3), 5549, 0, 0, 5549},
    };
    for (const row &r : rows) {
        // The sevens behind the status show that no more than the first word is changed.
        qz_uint32_t res[4] = {r.status, 7, 7, 7};
        // 9 is neither answer, so the check proves that the flag is written even when there is no
        // failover.
        int retry = 9;
        EXPECT_EQ(qzcl_is_ha_failover(r.stub, "X", res, &retry, nullptr), r.failover);
        EXPECT_EQ(retry, r.retry);
        EXPECT_EQ(res[0], r.after);
        EXPECT_EQ(res[1], 7u);
    }
}

}  // namespace

namespace {

// A listing whose reply ends before its last word: the engine reports the
// decode failure (5028, no bounce), the entries decoded so far are freed by
// the wrapper's free after RPC_CANTDECODERES, and the connection still
// serves (the reply came whole).
TEST_F(FailoverTest, a_reply_cut_inside_its_record_is_freed_after_cantdecoderes)
{
    // Replaces the callback from SetUp; the queued statuses play no part in this test.
    peer->on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        std::vector<uint8_t> body;
        auto put = [&body](std::vector<uint8_t> w) { body.insert(body.end(), w.begin(), w.end()); };
        put(clnt_async_peer::u32(0));  // NFS3_OK
        put(clnt_async_peer::u32(0));  // no directory attributes
        put(std::vector<uint8_t>(8, 0));  // cookie verifier
        put(clnt_async_peer::u32(1));  // an entry follows
        put(std::vector<uint8_t>(8, 1));  // file id
        // The name's length; four characters fill one XDR word, so no padding follows.
        put(clnt_async_peer::u32(4));
        put({'n', 'a', 'm', 'e'});
        put(std::vector<uint8_t>(8, 2));  // cookie
        // The body ends here after 48 bytes, one word short of a complete listing, so the entry is
        // decoded and allocated before decoding fails.
        put(clnt_async_peer::u32(0));  // no further entry, and no eof word
        if (c.proc != NFSPROC3_READDIR)
            body.resize(4);
        p.reply(c.xid, body);
    };
    qzcl_conn *h = core->handle(0);
    READDIR3args args{};
    args.dir.data.data_val = args.dir.data.data_mem;
    READDIR3res res{};
    enum clnt_stat st;
    qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_readdir_3), &args, &st, &res, 0, "READDIR",
                                   NFSPROC3_READDIR);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_RPC_CONN_FAIL);
    EXPECT_EQ(st, RPC_CANTDECODERES);
    EXPECT_EQ(bounces(), 0u);
    ASSERT_NE(res.READDIR3res_u.resok.reply.entries, nullptr) << "decoded before the failure";
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_READDIR3res), &res);
    // The free also clears the pointer, which makes the further free below harmless.
    EXPECT_EQ(res.READDIR3res_u.resok.reply.entries, nullptr);
    // A status the engine does not free after.
    qzcl_nfs_free_result(RPC_CANTRECV, cat_xdrproc(xdr_READDIR3res), &res);
}

}  // namespace
