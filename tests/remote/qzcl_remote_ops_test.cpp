// The client core's table as this layer registers it, and the login
// layer's table filled from it: the login code reaches slots, the engine,
// the error map and the credentials through them, and 5045 without them.
#include "auth/qzcl_auth_ops.h"
#include "remote/qzcl_engine_fixture.h"

namespace {

TEST_F(EngineTest, the_login_layer_reaches_the_engine_and_the_slots_through_its_table)
{
    const qzcl_auth_ops_t *ops = qzcl_auth_ops();
    ASSERT_NE(ops, nullptr);
    qzcl_nfs_conn_t *c = nullptr;
    ASSERT_EQ(qzcl_auth_get_conn(0, &c), nullptr);
    EXPECT_EQ(c, &nc());
    qzcl_ksv_conn_view_t v{};
    ASSERT_EQ(qzcl_auth_conn_view(c, &v), nullptr);
    EXPECT_EQ(v.nfs_client, nc().nfs_client);
    EXPECT_EQ(v.qzr_max_version, &nc().qzr_max_version);
    EXPECT_EQ(v.saved_auth, &nc().saved_auth.cred);
    EXPECT_EQ(v.user_name, nc().saved_auth.cred.user_name);
    EXPECT_STREQ(v.host, "qzr1.example");
    EXPECT_EQ(v.conn_features, &core->slot(0).features);
    qzcl_auth_put_conn(c);

    int res = 0;
    EXPECT_EQ(ops->do_nfs_proc(c, qzcl_probe::stub, nullptr, &res, "KSV_QUERY", 38), nullptr);
    EXPECT_EQ(qzcl_probe::calls, 1);
    qz_err_t *e = ops->nfs_err_fmt(70, "get system info failed");
    EXPECT_EQ(qz_errno(e), QZ_ERR_STALE);
    EXPECT_EQ(qzcl_auth_refresh(c), nullptr);

    // The login's renewed credentials become the connection's, in vendor mode.
    c->saved_auth.cred.granted_uid = 77;
    c->saved_auth.cred.granted_gid = 78;
    AUTH *user = authunix_create(const_cast<char *>("client"), 77, 78, 0, nullptr);
    AUTH *root = authunix_create(const_cast<char *>("localhost"), 0, 0, 0, nullptr);
    ASSERT_EQ(ops->set_credentials(c, user, root), nullptr);
    EXPECT_EQ(c->nfs_client->cl_auth, user);
    EXPECT_EQ(c->user_auth, user);
    EXPECT_EQ(c->root_auth, root);
    EXPECT_EQ(c->nfs_protocol, 1u);
    EXPECT_EQ(c->auth_uid, 77u);
    EXPECT_EQ(c->auth_gid, 78u);
    // Those ids are current: the next call keeps them.
    EXPECT_EQ(ops->do_nfs_proc(c, qzcl_probe::stub, nullptr, &res, "KSV_QUERY", 38), nullptr);
    EXPECT_EQ(qzcl_probe::seen_auth, user);
}

TEST_F(EngineTest, without_the_client_core_the_upward_calls_report_5045)
{
    core.reset();
    EXPECT_EQ(qzcl_auth_ops(), nullptr);
    qzcl_nfs_conn_t *c = nullptr;
    EXPECT_EQ(qz_errno(qzcl_auth_get_conn(0, &c)), QZ_ERR_NOT_SUPPORTED);
    qzcl_location_t a, b;
    EXPECT_EQ(qz_errno(qzcl_remote_object_locations(nullptr, &a, &b)), QZ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(qz_errno(qzcl_remote_recover_stravo(nullptr)), QZ_ERR_NOT_SUPPORTED);
    qzcl_conn *h = nullptr;
    EXPECT_EQ(qz_errno(qzcl_remote_redirect_connection(&h, "h", "1.2.3.4")), QZ_ERR_NOT_SUPPORTED);
    qzcl_remote_ha_recovery("h");
    // A table of the wrong kind is not taken.
    qzcl_remote_core_ops_t bad{};
    qzcl_remote_core_ops_register(&bad);
    EXPECT_EQ(qzcl_remote_core_ops(), nullptr);
}

TEST_F(EngineTest, a_bounce_without_the_client_core_reports_5045_from_its_login)
{
    // The slot outlives the table: the reconnect opens a transport again,
    // but its login cannot pin the slot; a first pass that failed at the
    // login gets one more.
    reset_bounces();
    qzcl_remote_core_ops_register(nullptr);
    qz_err_t *e = qzcl_nfs_bounce_connection(core->handle(0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED) << e->msg;
    EXPECT_EQ(bounces(), 2u);
    // A failed call bounces the same way and hands that error back.
    qzcl_probe::push(RPC_CANTRECV);
    enum clnt_stat st;
    e = probe(&st);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED) << e->msg;
    EXPECT_EQ(qzcl_probe::calls, 1);
    EXPECT_EQ(bounces(), 4u);
}

}  // namespace
