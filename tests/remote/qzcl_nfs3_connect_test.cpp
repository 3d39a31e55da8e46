// The connect sequence end to end against the simulated appliance with its
// login: slot, transport, secure login, TLS by the appliance's version and
// the configuration, the authenticated mount, the capability record, the
// feature toggle, and what a failure leaves behind.
#include <cstring>

#include "appliance/qzsim_login.h"
#include "remote/qzcl_conn_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

// Connects through one helper that hands fixture-owned credentials, descriptor array and output
// descriptor to the client, then judges the result by the slot table, the connection counters and
// the calls the simulated appliance logged. SetUp leaves the slots free and the descriptor array
// empty, so a first connect is expected in slot 0. Appliance version, login reply and settings
// must be changed before the connect that is to see them. Tests that connect a second time on a
// clean table disconnect, free the slots and reset the count themselves, since the counters are
// plain shared state.
class ConnectTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        // Clears the table after the base setup, because the tests name slot 0 outright as the one
        // a connect takes.
        core->free_all();
        // Setting all bytes to 0xFF makes each 32-bit entry -1, the value that marks a free place
        // in the descriptor array.
        std::memset(cds, -1, sizeof cds);
        password = kPassword;
        qz_safe_strncpy(cred.user_name, kUser, sizeof cred.user_name);
        // The credentials borrow this pointer from the string member, so password must not be
        // changed or go away while cred is in use.
        cred.password = password.c_str();
        cred.host = kHost;
        cred.version = {3, 0};
    }
    void TearDown() override
    {
        qzcl_ksv_auth_free_saved_info(&cred);
        ConnTest::TearDown();
    }
    qz_err_t *connect(qzcl_ksv_ssl_info_t *ssl = nullptr, qz_uint32_t flags = 0)
    {
        // Lives on the stack of this helper, so the address passed below is good for the duration
        // of the call.
        void *reserved = this;
        return qzcl_ksv2_connect_ext(ssl, &cd, &cred, &reserved, 2, cds, flags, 0, 0, 0, nullptr);
    }
    void version(qz_uint32_t v) { srv->set_protocol_version(v); }
    void login(std::function<void(qzsim::login_settings &)> fn)
    {
        // Reads the current settings, lets the test edit them and writes them back, so a test that
        // changes one field keeps the rest.
        qzsim::login_settings l = qzsim::get_login(*srv);
        fn(l);
        qzsim::set_login(*srv, l);
    }
    int tls_mode_of_last_call() const
    {
        auto calls = srv->calls();
        // An empty log gives -1, so that no traffic at all cannot pass for a call made in clear,
        // which is 0.
        return calls.empty() ? -1 : calls.back().tls_mode;
    }

    // Starts at -2, which neither a success (0 here) nor a failure (-1) produces, so a check on it
    // also proves that the connect wrote it.
    int cd = -2;
    qz_int32_t cds[16];
    std::string password;
    qzcl_ksv_auth_connection_info_t cred{};
};

}  // namespace

TEST_F(ConnectTest, a_connect_logs_in_mounts_and_reads_the_capability_record)
{
    qzsim::connect_settings cs;
    cs.cap_flags = 0x20000000u;
    // The attribute travels with the connection's settings and has to surface as spec_features 1
    // on the slot.
    cs.conn_xattrs["protocol.ksv.feature_toggle_disable_write_commit_error_as_fatal"] = "TRUE";
    qzsim::set_connect_settings(*srv, cs);
    qz_err_t *e = connect();
    ASSERT_EQ(e, nullptr) << e->msg;
    EXPECT_EQ(cd, 0);
    EXPECT_EQ(cds[0], 0);
    EXPECT_EQ(core->slot(0).state, QZCL_SLOT_CONNECTED);
    EXPECT_EQ(core->conn_count, 1);
    EXPECT_EQ(core->ha_inserts, 1);
    EXPECT_EQ(nc().nfs_protocol, 1u);
    EXPECT_EQ(nc().saved_auth.cred.granted_uid, 501u);
    // The granted uid is written both to the copy saved on the connection and to the caller's own
    // record.
    EXPECT_EQ(cred.granted_uid, 501u);
    EXPECT_GT(nc().root_fh->len, 0u);
    EXPECT_STREQ(nc().mount_path, "/data/col1/");
    EXPECT_EQ(nc().qzr_max_version, 60u);
    ASSERT_NE(nc().caps, nullptr);
    EXPECT_EQ(core->slot(0).spec_features, 1u) << "the toggle";
    EXPECT_EQ(core->slot(0).version.v[0], 3u);
    // The saved copy keeps no clear password and the caller's buffers are gone.
    EXPECT_EQ(nc().saved_auth.cred.password, nullptr);
    EXPECT_EQ(cred.enc_user, nullptr);
    EXPECT_EQ(cred.enc_password, nullptr);
    // Calls go on as the granted user.
    qzcl_system_info_t info{};
    ASSERT_EQ(qzcl_nfs_get_system_info(handle(), &info, 0), nullptr);
    // The uid is read from the last logged call, so the system-info request must come directly
    // before this check.
    EXPECT_EQ(srv->calls().back().uid, 501u);
}

TEST_F(ConnectTest, an_appliance_with_a_first_version_word_above_60_is_refused_after_the_login)
{
    // 61 is the first value past the highest accepted one; a good connect stores 60 as its
    // maximum.
    version(61);
    qz_err_t *e = connect();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    EXPECT_STREQ(e->msg, "Incompatible version");
    EXPECT_EQ(cd, -1);
    // A refusal has to undo everything taken on the way: slot free, count back to 0 and no RPC
    // client left.
    EXPECT_EQ(core->slot(0).state, QZCL_SLOT_FREE);
    EXPECT_EQ(core->conn_count, 0);
    EXPECT_EQ(nc().nfs_client, nullptr);
}

TEST_F(ConnectTest, the_connection_limit_counts_primary_connections_only)
{
    // Sets the counter by hand instead of opening 128 connections; the limit check reads this
    // number.
    core->conn_count = 128;
    qz_err_t *e = connect();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
    EXPECT_STREQ(e->msg, "max allowed connections exceeded");
    // A refused connect neither adds to the count nor takes one off while cleaning up.
    EXPECT_EQ(core->conn_count, 128);
    EXPECT_EQ(cd, -1);
    // A further node of a logical connection (connected with the model
    // connection's saved credentials) is not counted.
    core->conn_count = 127;
    // 127 plus this connect makes 128, so the node below starts with the count exactly at the
    // limit.
    ASSERT_EQ(connect(), nullptr);
    ASSERT_EQ(core->conn_count, 128);
    qzcl_ksv_auth_connection_info_t node{};
    // Copies the model connection's saved credentials into a record of its own, which has to be
    // released separately after the connect.
    ASSERT_EQ(qzcl_ksv_auth_save_auth_connection_info(&nc(0).saved_auth.cred, nc(0).saved_mount_flags, &node), nullptr);
    node.host = kHost;
    int ncd = -2;
    void *reserved = nullptr;
    e = qzcl_ksv2_connect_ext(nullptr, &ncd, &node, &reserved, 2, cds, QZCL_CONNECT_NODE, 0, 0, 2, nullptr);
    qzcl_ksv_auth_free_saved_info(&node);
    // The node's slot was taken past the limit; its login needs the model
    // connection's password hash, which the client core hands over.
    EXPECT_GT(calls_of(146), 1);
    // Both outcomes of the node's login are accepted. In either the count must stay at 128, and
    // slot 1 must be connected or given back, never left half set up.
    EXPECT_EQ(core->conn_count, 128) << (e != nullptr ? e->msg : "");
    EXPECT_EQ(core->slot(1).state, e == nullptr ? QZCL_SLOT_CONNECTED : QZCL_SLOT_FREE);
}

TEST_F(ConnectTest, a_full_descriptor_array_fails_after_the_login_and_frees_the_slot)
{
    // Any entry other than -1 is taken, so 100 to 115 leave no place for the new descriptor.
    for (int i = 0; i < 16; i++)
        cds[i] = 100 + i;
    qz_err_t *e = connect();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_INVALID_ARG);
    EXPECT_STREQ(e->msg, "Cannot allocate slot for a new connection descriptor");
    EXPECT_GT(calls_of(51), 0) << "after the whole login";
    EXPECT_EQ(cd, -1);
    EXPECT_EQ(core->slot(0).state, QZCL_SLOT_FREE);
    // The failure comes after the mount, so the count is back at 0 through a real disconnect,
    // which the next check expects once.
    EXPECT_EQ(core->conn_count, 0);
    EXPECT_EQ(core->disconnects, 1);
}

TEST_F(ConnectTest, requested_tls_is_never_dropped_for_an_older_appliance)
{
    // Pairs a requested mode with an appliance version that cannot serve it; the second row relies
    // on the first having released slot 0.
    struct row {
        qz_uint32_t mode, version;
    } rows[] = {{QZCL_SSL_MODE_PSK, 31}, {QZCL_SSL_MODE_1WAY, 16}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        version(r.version);
        qzcl_ksv_ssl_info_t ssl{};
        ssl.auth_mode = r.mode;
        ssl.encr_strength = 2;
        qz_err_t *e = connect(&ssl);
        ASSERT_NE(e, nullptr);
        // The connect has to fail instead of going on without TLS, and it must do so before
        // procedure 51, the mount, is sent.
        EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED) << e->msg;
        EXPECT_EQ(cd, -1);
        EXPECT_EQ(core->slot(0).state, QZCL_SLOT_FREE);
        EXPECT_EQ(calls_of(51), 0) << "no mount in clear";
    }
}

TEST_F(ConnectTest, without_a_configuration_tls_follows_the_appliance_version)
{
    struct row {
        qz_uint32_t version;
        qz_uint32_t reply_mode;
        qz_uint32_t want_state;  // ssl_connect_state after the connect
    } rows[] = {{16, 0, 0}, {31, QZCL_SSL_MODE_PSK, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        version(r.version);
        // In the second row the login reply names the PSK mode, yet the caller passed no TLS
        // configuration, so the connection is expected to stay in clear.
        login([&](qzsim::login_settings &l) { l.auth_mode = r.reply_mode; });
        qz_err_t *e = connect();
        // Ends the test on failure, because cd would then be -1 and could not serve as an index
        // below.
        ASSERT_EQ(e, nullptr) << e->msg;
        EXPECT_EQ(nc(cd).ssl_connect_state, r.want_state);
        EXPECT_EQ(tls_mode_of_last_call(), 0);
        // Disconnects while the slot still exists, then clears table, count and descriptors so
        // that the next row starts like the first.
        qzcl_nfs_disconnect(handle(cd));
        core->free_all();
        core->conn_count = 0;
        std::memset(cds, -1, sizeof cds);
    }
}

TEST_F(ConnectTest, tokens_are_bounded_by_their_own_text)
{
    // A token opens with its own length in decimal. Five digits and 20,475 filler characters make
    // exactly 20,480 bytes, the longest accepted.
    std::string big = "20480" + std::string(20480 - 5, 'x');
    // Consistent with its stated length but one byte over the bound.
    std::string over = "20481" + std::string(20481 - 5, 'x');
    // States 300 bytes while holding 6; believing the number would read past the end of the
    // string.
    std::string shorter = "300abc";
    struct row {
        const std::string *token;
        qz_errno_t code;
    } rows[] = {{&over, QZ_ERR_INVALID_ARG}, {&shorter, QZ_ERR_INVALID_ARG}};
    login([&](qzsim::login_settings &l) { l.tokens[big] = "alice"; });
    // The internal connect below works on an existing slot, so slot 0 has to be connected first.
    ASSERT_EQ(connect(), nullptr);
    for (const row &r : rows) {
        qzcl_ksv_auth_connection_info_t t{};
        t.version = {3, 0};
        t.password = r.token->c_str();
        qz_err_t *e = qzcl_ksv_connect_internal(0, &t, "/data/col1/", 2, nullptr, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(qz_errno(e), r.code) << e->msg;
        EXPECT_EQ(t.enc_password, nullptr);
    }
    // The whole token of 20,480 bytes goes to the authenticated mount.
    qzcl_ksv_auth_connection_info_t t{};
    t.version = {3, 0};
    t.password = big.c_str();
    // Starts the log afresh, so the search below sees this mount and not the one from the first
    // connect.
    srv->clear_calls();
    qz_uint32_t flags = 0;
    // The authentication flags are derived from the credentials and must be ready before the
    // internal connect receives them.
    qzcl_ksv_auth_set_auth_flags(&t, nullptr, 0, &flags);
    (void)qzcl_ksv_connect_internal(0, &t, "/data/col1/", 2, nullptr, flags);
    EXPECT_EQ(t.enc_password, nullptr) << "freed after the mount";
    // The connect's own result is dropped; the verdict is whether a procedure 51 call with mode
    // "token" reached the appliance. The argument is tested for null before it is read.
    bool token_mount = false;
    for (auto &c : srv->calls())
        if (c.proc == 51 && c.arg("mode") != nullptr && *c.arg("mode") == "token")
            token_mount = true;
    EXPECT_TRUE(token_mount);
    qzcl_ksv_auth_free_saved_info(&t);
}

TEST_F(ConnectTest, a_connect_without_credentials_sends_the_legacy_query)
{
    int ncd = -2;
    qzcl_ksv_client_version_t v{3, 0};
    ASSERT_EQ(qzcl_ksv2_connect_no_cred(kHost, &v, nullptr, &ncd), nullptr);
    EXPECT_EQ(ncd, 0);
    EXPECT_EQ(calls_of(38), 1);
    EXPECT_EQ(calls_of(51), 0);
    // Frees slot 0 and the count, so the checks after the refused attempt speak of that attempt
    // alone.
    qzcl_nfs_disconnect(handle(0));
    core->free_all();
    core->conn_count = 0;
    version(61);
    qz_err_t *e = qzcl_ksv2_connect_no_cred(kHost, &v, nullptr, &ncd);
    ASSERT_NE(e, nullptr);
    // This path spells the message with a capital V, unlike the connect with credentials, and the
    // comparison is exact.
    EXPECT_STREQ(e->msg, "Incompatible Version");
    EXPECT_EQ(core->slot(0).state, QZCL_SLOT_FREE);
    EXPECT_EQ(core->conn_count, 0);
}
