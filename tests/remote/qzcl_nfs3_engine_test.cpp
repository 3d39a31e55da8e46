// The call engine on a fake clock: per-call time-outs from the API
// deadline, the bounded passes, bounces, scale-out waits, login calls,
// credentials, against scripted statuses and the simulated appliance.
#include <cstring>

#include "remote/qzcl_engine_fixture.h"
#include "rpc/clnt_async.h"

namespace {

using qzsim::fault_rule;

// The time-out handed to the stub is the smaller of the seconds left to the API deadline and the
// client's own 330, so a long deadline never lengthens a call and a short one never lets it run
// over.
TEST_F(EngineTest, each_call_gets_the_time_left_to_the_api_deadline_at_most_330_seconds)
{
    // With a deadline of 595, 400 s spent leave 195, while 100 s spent leave 495, which is cut to
    // 330. The rows 265 and 266 sit on either side of the cap (330 and 329 left), and 594 leaves
    // the last whole second.
    struct row {
        qz_int64_t spent;
        long expect;
    } rows[] = {{400, 195}, {100, 330}, {265, 330}, {266, 329}, {594, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.spent);
        api_call(595, r.spent);
        enum clnt_stat st;
        ASSERT_EQ(probe(&st), nullptr);
        EXPECT_EQ(st, RPC_SUCCESS);
        EXPECT_EQ(qzcl_probe::seen_timeout.tv_sec, r.expect);
        EXPECT_EQ(qzcl_probe::seen_timeout.tv_usec, 0);
        // The client's own time-out is back afterwards.
        struct timeval tv {};
        // The engine sets its time-out on the shared client, so a value left behind would shorten
        // later calls that have no deadline.
        ASSERT_TRUE(clnt_control(nc().nfs_client, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv)));
        EXPECT_EQ(tv.tv_sec, 330);
    }
    // Outside an exported call, or without an API time-out: the client's own.
    qzcl_test_api::start = 0;
    enum clnt_stat st;
    ASSERT_EQ(probe(&st), nullptr);
    EXPECT_EQ(qzcl_probe::seen_timeout.tv_sec, 330);
    // A deadline of 0 means no API time-out, so the 400 s already spent must not count against the
    // call.
    api_call(0, 400);
    ASSERT_EQ(probe(&st), nullptr);
    EXPECT_EQ(qzcl_probe::seen_timeout.tv_sec, 330);
}

TEST_F(EngineTest, a_call_after_the_api_deadline_is_not_made)
{
    // Exactly nothing is left here (595 - 595 = 0), which already counts as expired: the stub is
    // not entered with a zero time-out.
    api_call(595, 595);
    // The status needs a value beforehand because the early refusal does not write it.
    enum clnt_stat st = RPC_SUCCESS;
    qz_err_t *e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "QZP API timedout.");
    EXPECT_EQ(st, RPC_SUCCESS) << "the entry's refusal leaves the status alone";
    EXPECT_EQ(qzcl_probe::calls, 0);
}

TEST_F(EngineTest, cantrecv_three_times_bounces_after_each_and_gives_up_after_the_third_call)
{
    // Five failures are queued although three are used. With a shorter script the next call would
    // succeed and hide a limit that is too high.
    qzcl_probe::push(RPC_CANTRECV, 5);
    enum clnt_stat st;
    qz_err_t *e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "Max retry limit reached for procedure=GETATTR");
    EXPECT_EQ(st, RPC_CANTRECV);
    EXPECT_EQ(qzcl_probe::calls, 3);
    // The third bounce comes after the last permitted call and no fourth call follows it, so the
    // caller gets an error but the connection is open again.
    EXPECT_EQ(bounces(), 3u);
    EXPECT_EQ(core->recovers, 3) << "the client core's recovery runs after each successful bounce";
}

TEST_F(EngineTest, a_dropped_getattr_on_the_appliance_is_bounced_and_bounded)
{
    // Three drops use up all three passes, and the rule is then spent, so the next GETATTR is
    // answered without any reset of the faults.
    int drop = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(3).drop_before());
    enum clnt_stat st;
    qz_err_t *e = getattr(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "Max retry limit reached for procedure=GETATTR");
    EXPECT_EQ(bounces(), 3u);
    EXPECT_EQ(srv->rule_counts(drop).acted, 3u);
    // The third bounce left a working connection.
    EXPECT_EQ(getattr(&st), nullptr);
    EXPECT_EQ(st, RPC_SUCCESS);

    // A single drop costs one bounce and the call goes through.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(1).drop_before());
    // The counter still holds the three bounces from above, and the check below is for exactly
    // one.
    reset_bounces();
    EXPECT_EQ(getattr(&st), nullptr);
    EXPECT_EQ(st, RPC_SUCCESS);
    EXPECT_EQ(bounces(), 1u);
}

TEST_F(EngineTest, without_an_api_time_out_conn_timeout_bounds_the_passes)
{
    // Passes stop once the time used reaches conn_timeout. The first reconnect brings the clock to
    // 60, below 100, so a second call is made; the second brings it to 120 and no third call
    // follows, although the retry limit would allow one.
    nc().conn_timeout = 100;
    qzcl_probe::push(RPC_TIMEDOUT, 5);
    // Each reconnect takes a minute: the appliance answers its probe late.
    srv->on_call([this](const qzsim::call_record &c) {
        // The reconnect sends this procedure, so moving the clock here charges the minute to the
        // bounce and not to the probe call.
        if (c.proc == NFSPROC3_QZP_SYSTEM_INFO)
            clock->advance_sec(60);
    });
    enum clnt_stat st;
    qz_err_t *e = probe(&st);
    srv->on_call(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_EQ(qzcl_probe::calls, 2);
}

TEST_F(EngineTest, statuses_outside_the_recoverable_set_fail_at_once_without_a_bounce)
{
    // RPC_SYSTEMERROR belongs in this list only while the scale-out flag is off; with the flag set
    // it is waited out instead.
    for (enum clnt_stat s : {RPC_CANTDECODEARGS, RPC_CANTDECODERES, RPC_CANTENCODEARGS, RPC_AUTHERROR,
                             RPC_PROCUNAVAIL, RPC_SYSTEMERROR, RPC_VERSMISMATCH}) {
        SCOPED_TRACE(s);
        // This drops what is left of the script and the call count of the previous status, so that
        // one call per round can be checked.
        qzcl_probe::reset();
        qzcl_probe::push(s);
        enum clnt_stat st;
        qz_err_t *e = probe(&st);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), QZ_ERR_RPC_CONN_FAIL);
        char want[200];
        // The two spaces before "on" are part of the expected text, which is compared whole.
        std::snprintf(want, sizeof want, "unrecoverable rpc failure for procedure=GETATTR, retval=%d  on 127.0.0.1",
                      static_cast<int>(s));
        EXPECT_STREQ(e->msg, want);
        EXPECT_EQ(st, s);
        EXPECT_EQ(qzcl_probe::calls, 1);
    }
    // The bounce counter is not reset between rounds, so this zero covers every status in the
    // list.
    EXPECT_EQ(bounces(), 0u);
}

TEST_F(EngineTest, the_recoverable_statuses_bounce)
{
    for (enum clnt_stat s : {RPC_CANTSEND, RPC_CANTRECV, RPC_TIMEDOUT, RPC_PROGUNAVAIL, RPC_PROGNOTREGISTERED,
                             RPC_FAILED}) {
        SCOPED_TRACE(s);
        qzcl_probe::reset();
        reset_bounces();
        // One failure is queued and an empty script answers success, so each round is a failed
        // call, a bounce and a good call: two calls in total.
        qzcl_probe::push(s);
        enum clnt_stat st;
        EXPECT_EQ(probe(&st), nullptr);
        EXPECT_EQ(st, RPC_SUCCESS);
        EXPECT_EQ(bounces(), 1u);
        EXPECT_EQ(qzcl_probe::calls, 2);
    }
}

TEST_F(EngineTest, garbage_args_from_the_appliance_reaches_the_engine_as_a_transport_failure)
{
    // A Sun RPC client normally turns GARBAGE_ARGS into RPC_CANTDECODEARGS, which the engine
    // refuses at once. Success after one bounce shows that the status arrived as one of the
    // recoverable ones.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(1).answer_rpc_error(GARBAGE_ARGS));
    enum clnt_stat st;
    EXPECT_EQ(getattr(&st), nullptr);
    EXPECT_EQ(st, RPC_SUCCESS);
    EXPECT_EQ(bounces(), 1u);
}

TEST_F(EngineTest, scale_out_system_errors_wait_a_minute_three_times_without_a_bounce)
{
    // The 0x2 flag selects the scale-out handling, in which a system error is retried on the same
    // connection after a wait.
    nc().server_flags = 0x2;
    // Four errors are the first call plus one after each of the three waits, so the fourth ends
    // the call after 3 * 60 = 180 s on the fake clock.
    int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(4).answer_rpc_error(SYSTEM_ERR));
    enum clnt_stat st;
    qz_err_t *e = getattr(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    // The message part is cut at 79 characters, then the status text.
    EXPECT_EQ(std::string(e->msg).rfind("RPC failure for procedure=GETATTR, retval=12 on 127.0.0.1 (", 0), 0u) << e->msg;
    EXPECT_NE(std::strstr(e->msg, " (nfs: Unknown error)"), nullptr) << e->msg;
    EXPECT_EQ(st, RPC_SYSTEMERROR);
    EXPECT_EQ(srv->rule_counts(rule).acted, 4u);
    EXPECT_EQ(elapsed(), 180);
    EXPECT_EQ(bounces(), 0u);

    // Three failures, then the answer.
    int rule2 = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(3).answer_rpc_error(SYSTEM_ERR));
    e = getattr(&st);
    EXPECT_EQ(e, nullptr) << qz_errstr(e);
    EXPECT_EQ(srv->rule_counts(rule2).acted, 3u);
    EXPECT_EQ(st, RPC_SUCCESS);
    // The clock runs on from the first part: 180 s there and three more waits of 60 s here.
    EXPECT_EQ(elapsed(), 360);
}

TEST_F(EngineTest, a_scale_out_wait_never_runs_past_the_api_deadline)
{
    nc().server_flags = 0x2;
    api_call(595, 500);  // 95 s left: one wait fits, the second does not
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(4).answer_rpc_error(SYSTEM_ERR));
    enum clnt_stat st;
    qz_err_t *e = getattr(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203);
    EXPECT_STREQ(e->msg, "QZP API timedout.");
    // The first wait moves the time spent from 500 to 560, which leaves 35 s. A second wait of 60
    // s would not fit, so the call ends without starting it and the clock stays at 60.
    EXPECT_EQ(elapsed(), 60);
}

TEST_F(EngineTest, a_single_appliance_system_error_is_unrecoverable)
{
    // Without the scale-out flag the same answer is neither waited out nor bounced.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(1).answer_rpc_error(SYSTEM_ERR));
    enum clnt_stat st;
    qz_err_t *e = getattr(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_RPC_CONN_FAIL);
    EXPECT_EQ(elapsed(), 0);
    EXPECT_EQ(bounces(), 0u);
    // The reply came whole: the connection serves the next call.
    EXPECT_EQ(getattr(&st), nullptr);
    EXPECT_EQ(st, RPC_SUCCESS);
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_GETATTR).first(1).answer_rpc_error(PROC_UNAVAIL));
    e = getattr(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(st, RPC_PROCUNAVAIL);
    EXPECT_EQ(getattr(&st), nullptr);
}

TEST_F(EngineTest, a_failed_login_call_is_5522_and_leaves_the_connection_alone)
{
    // A drop gives RPC_CANTRECV, which would bounce a GETATTR. For this login procedure the engine
    // returns 5522 after the first failure instead.
    srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, NFSPROC3_KSVQUERYSEC).first(1).drop_before());
    KSVQUERYSEC3args args{};
    KSVQUERYSEC3res res{};
    qzcl_conn *h = core->handle(0);
    enum clnt_stat st;
    qz_err_t *e = qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_ksvquerysec_3), &args, &st, &res, 0, "KSV_QUERY_SEC",
                                   NFSPROC3_KSVQUERYSEC);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5522);
    EXPECT_EQ(std::string(e->msg).rfind("Don't bounce the connection for RPC failure for procedure=KSV_QUERY_SEC, retval=4 on 127.0.0.1 (", 0), 0u) << e->msg;
    EXPECT_EQ(st, RPC_CANTRECV);
    EXPECT_EQ(bounces(), 0u);
    // The engine takes the address of the handle, so the caller's copy is checked too.
    EXPECT_EQ(h, core->handle(0));
}

TEST_F(EngineTest, bounce_cancel_and_time_out_end_the_call_at_once)
{
    // Cancelled reconnects: 5517 at once.
    qzcl_probe::push(RPC_CANTRECV, 3);
    // The cancel stops the reconnect itself: the one call has already failed, no second call is
    // made, and the recovery is skipped because no bounce succeeded.
    core->cancel = 1;
    enum clnt_stat st;
    qz_err_t *e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5517);
    EXPECT_EQ(qzcl_probe::calls, 1);
    EXPECT_EQ(core->recovers, 0);
    core->cancel = 0;
    ASSERT_TRUE(connect());
    // The API deadline passes while the connection is reopened: 5203, and
    // the reopened client is dropped.
    qzcl_probe::reset();
    qzcl_probe::push(RPC_CANTRECV, 3);
    // There are 90 s left when the call starts, so it is made. The reconnect then adds 200 s, and
    // the deadline is checked again before the recovery or a retry.
    api_call(100, 10);
    srv->on_call([this](const qzsim::call_record &c) {
        if (c.proc == NFSPROC3_QZP_SYSTEM_INFO)
            clock->advance_sec(200);
    });
    srv->clear_calls();
    e = probe(&st);
    srv->on_call(nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203) << e->msg;
    EXPECT_EQ(qzcl_probe::calls, 1);
    EXPECT_EQ(core->recovers, 0);
    api_call(0, 0);
    // The expired deadline must be gone before the next part, or its probe would be refused with
    // 5203 before reaching the stub.
    qzcl_test_api::start = 0;
    ASSERT_TRUE(connect());
    // An appliance that cannot be reached again: the failure is returned
    // after the call (no recovery: no bounce succeeded and no deduplicating
    // write is open).
    qzcl_probe::reset();
    qzcl_probe::push(RPC_CANTRECV, 3);
    // The node refuses only after the connect above, so the call starts on a live client and just
    // the reconnect fails.
    ASSERT_TRUE(srv->set_node_state(0, qzsim::node_state::refusing));
    e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_NE(qz_errno(e), 5517);
    EXPECT_NE(qz_errno(e), 5203);
    EXPECT_EQ(core->recovers, 0);
    EXPECT_EQ(nc().nfs_client, nullptr) << "the failed bounce leaves no client";
    // A later call finds the connection gone.
    e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->msg, "connection no longer valid");
    // With a deduplicating write open the recovery runs and its error wins.
    ASSERT_TRUE(srv->set_node_state(0, qzsim::node_state::up));
    ASSERT_TRUE(connect());
    qzcl_probe::reset();
    qzcl_probe::push(RPC_CANTRECV, 3);
    nc().dedup_open = 1;
    core->recover_error = QZ_ERR_IO;
    e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_IO);
    // The recovery's error ends the call: another successful bounce would have run the recovery
    // again and raised this count to 2.
    EXPECT_EQ(core->recovers, 1);
}

TEST_F(EngineTest, a_connection_without_a_client_is_no_longer_valid)
{
    // A missing client is reported as an error and is not reopened by the call.
    core->close_client(0);
    enum clnt_stat st;
    qz_err_t *e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    EXPECT_STREQ(e->msg, "connection no longer valid");
}

TEST_F(EngineTest, unchanged_ids_keep_the_credential_and_new_ids_make_a_new_one)
{
    qzcl_nfs_conn_t &c = nc();
    // In vendor mode the credential is built from the granted ids. It is kept with the uid and gid
    // it was made for and reused as long as both still match.
    c.nfs_protocol = 1;
    c.saved_auth.cred.granted_uid = 1234;
    c.saved_auth.cred.granted_gid = 567;
    enum clnt_stat st;
    ASSERT_EQ(probe(&st), nullptr);
    AUTH *first = c.user_auth;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(qzcl_probe::seen_auth, first);
    EXPECT_EQ(c.auth_uid, 1234u);
    EXPECT_EQ(c.auth_gid, 567u);
    ASSERT_EQ(probe(&st), nullptr);
    EXPECT_EQ(c.user_auth, first);
    EXPECT_EQ(qzcl_probe::seen_auth, first);

    // Vendor mode ignores a request for the root credential.
    ASSERT_EQ(probe(&st, 1), nullptr);
    EXPECT_EQ(qzcl_probe::seen_auth, first);

    c.saved_auth.cred.granted_uid = 4321;
    ASSERT_EQ(probe(&st), nullptr);
    EXPECT_NE(qzcl_probe::seen_auth, c.root_auth);
    EXPECT_EQ(qzcl_probe::seen_auth, c.user_auth);
    // The recorded uid proves the replacement. A comparison with the first pointer would not,
    // since a freed credential's address can be handed out again.
    EXPECT_EQ(c.auth_uid, 4321u);
}

TEST_F(EngineTest, standard_mode_root_calls_use_the_root_credential_for_that_call_only)
{
    qzcl_nfs_conn_t &c = nc();
    c.nfs_protocol = 0;  // the connect chose vendor mode, which never sends the root credential
    AUTH *user = c.nfs_client->cl_auth;
    enum clnt_stat st;
    ASSERT_EQ(probe(&st, 1), nullptr);
    EXPECT_EQ(qzcl_probe::seen_auth, c.root_auth);
    // The root credential is swapped into the client for one call. If it stayed there, later user
    // calls would go out as root.
    EXPECT_EQ(c.nfs_client->cl_auth, user);
    // The appliance sees uid 0 on the root call and the process's id on the next.
    srv->clear_calls();
    qzcl_conn *h = core->handle(0);
    nfs_fh3 fh{};
    // An empty handle is enough, because the test looks at the RPC status and the logged uid and
    // not at the GETATTR result.
    fh.data.data_val = fh.data.data_mem;
    GETATTR3res res{};
    ASSERT_EQ(qzcl_do_nfs_proc(&h, qzcl_nfs_stub(nfsproc3_getattr_3), &fh, &st, &res, 1, "GETATTR", 1), nullptr);
    qzcl_nfs_free_result(st, cat_xdrproc(xdr_GETATTR3res), &res);
    ASSERT_EQ(getattr(&st), nullptr);
    auto log = srv->calls();
    // The log was cleared just before, so index 0 is the root call and index 1 the ordinary one.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].uid, 0u);
    EXPECT_EQ(log[1].uid, static_cast<std::uint32_t>(getuid()));
}

}  // namespace
