// Disconnect, bounce and recovery, and redirection between the nodes of a
// logical connection, against the fake remote layer.
#include <string>

#include "core/qzcl_path_fixture.h"
#include "core/qzcl_write.h"


// The refused disconnect must change nothing: the slot stays open and its disconnecting flag stays
// 0, which the stat that follows relies on to go through. Once the file is closed, the same call
// succeeds.
TEST_F(QzclPaths, DisconnectWithAnOpenFileIsRefusedAndTheConnectionWorksOn)
{
    qz_int32_t cd = conn_at(40);
    qzcl_pfake_file("su1/f");
    qzcl_file_t *f = open_at(cd, "su1/f");
    qz_err_t *err = qzcl_disconnect(cd);
    EXPECT_EQ(code_of(err), QZ_ERR_ILLEGAL);
    EXPECT_EQ(text_of(err), "connection in use");
    EXPECT_EQ(qzcl->nv->conns[cd].state, QZCL_NV_CONN_OPEN);
    EXPECT_EQ(qzcl->conn[cd].nfs_conn.disconnecting, 0u);
    qzcl_stat_t st{};
    EXPECT_EQ(qzcl_stat(cd, "su1/f", &st), nullptr);
    close_file(f);

    // Taken before the disconnect so that the pointer can be compared with the slot's afterwards.
    qzcl_conn_stats_t *stats = qzcl->conn[cd].stats;
    // A job is set so that the disconnect has one to withdraw; it shows below as a set_job call
    // with 0.
    qzcl_pfake_set_job(cd, 1);
    ASSERT_EQ(qzcl_disconnect(cd), nullptr);
    qzcl_dec_conn_count();
    EXPECT_EQ(qzcl->nv->conns[cd].state, QZCL_NV_CONN_FREE);
    EXPECT_TRUE(has_call("nfs_disconnect " + std::to_string(cd)));
    EXPECT_TRUE(has_call("set_job " + std::to_string(cd) + " 0"));
    // The statistics block stays with the slot for the next connect.
    EXPECT_EQ(qzcl->conn[cd].stats, stats);
    // The slot is already free here, so a second disconnect is an argument error and not a silent
    // success.
    EXPECT_EQ(code_of(qzcl_disconnect(cd)), QZ_ERR_INVALID_ARG);
}

// A reconnect without needs_recovery makes no remote call. With it, the order is bounce, then the
// login again from version 21 on, then the connection's job sent once more. Versions 20 and 21
// stand on either side of that limit.
TEST_F(QzclPaths, ReauthenticationAfterABounceFromVersion21)
{
    for (qz_uint32_t version : {20u, 21u}) {
        qz_int32_t cd = conn_at(version);
        // Drops the calls recorded while connecting, because the whole call list is compared
        // below.
        qzcl_pfake_reset();
        qzcl_pfake_set_job(cd, 2);
        qzcl_conn_t *c = &qzcl->conn[cd];
        // Neither outcome yields 7, so the 0 checked below shows that the function writes the flag
        // even when it has nothing to do.
        int bounced = 7;
        ASSERT_EQ(qzcl_reconnect_if_needed(c, &bounced), nullptr);
        EXPECT_EQ(bounced, 0);
        EXPECT_TRUE(qzcl_pfake_calls().empty());
        c->nfs_conn.needs_recovery = 1;
        ASSERT_EQ(qzcl_reconnect_if_needed(c, &bounced), nullptr);
        EXPECT_EQ(bounced, 1);
        std::vector<std::string> want = {"bounce " + std::to_string(cd)};
        if (version >= 21)
            want.push_back("reauth " + std::to_string(cd));
        want.push_back("set_job " + std::to_string(cd) + " 2");
        EXPECT_EQ(qzcl_pfake_calls(), want) << version;
    }
    qz_int32_t cd = conn_at(21);
    // A failed bounce hands its error to the caller and must not report the connection as bounced.
    qzcl->conn[cd].nfs_conn.needs_recovery = 1;
    qzcl_pfake_fail("bounce", QZ_ERR_RPC_CONN_FAIL);
    int bounced = 0;
    EXPECT_EQ(code_of(qzcl_reconnect_if_needed(&qzcl->conn[cd], &bounced)), QZ_ERR_RPC_CONN_FAIL);
    EXPECT_EQ(bounced, 0);
    // A null connection gives the same error as an unreachable appliance.
    EXPECT_EQ(code_of(qzcl_reconnect_if_needed(nullptr, &bounced)), QZ_ERR_RPC_CONN_FAIL);
}

// Each file differs from the first in one condition: no_ha shares its connection but lacks HA,
// elsewhere has HA but belongs to another host. Just the first may lose its write verifier.
TEST_F(QzclPaths, RecoveryClearsTheVerifiersOfThatAppliancesHaFilesOnly)
{
    qz_int32_t cd = conn_at(40);
    qzcl_fake_conn_params other;
    other.host = "qzr9.example";
    qz_int32_t cd2 = connect(other);
    qzcl_file_t *mine = open_file(cd, "su1/a");
    qzcl_file_t *no_ha = open_file(cd, "su1/b");
    qzcl_file_t *elsewhere = open_file(cd2, "su1/c");
    for (qzcl_file_t *f : {mine, no_ha, elsewhere}) {
        f->writeverf_valid = 1;
        // A non-zero fill tells cleared bytes from kept ones, so the bytes are checked as well as
        // the valid flag.
        std::memset(f->writeverf, 0xAB, sizeof f->writeverf);
    }
    mine->ha_enabled = 1;
    elsewhere->ha_enabled = 1;
    // The current file is deliberately the one without HA: recovery has to find the connection's
    // other open files and not just look at this one.
    qzcl->conn[cd].cur_file = no_ha;
    ASSERT_EQ(qzcl_recover_stravo(&qzcl->conn[cd]), nullptr);
    EXPECT_EQ(mine->writeverf_valid, 0u);
    EXPECT_EQ(mine->writeverf[0], 0u);
    EXPECT_EQ(no_ha->writeverf_valid, 1u);
    EXPECT_EQ(elsewhere->writeverf_valid, 1u);
    EXPECT_EQ(elsewhere->writeverf[0], 0xABu);
    for (qzcl_file_t *f : {mine, no_ha, elsewhere})
        close_file(f);
}

// Two connected nodes of one logical connection. The connections share the cds array, in which -1
// marks a free entry, and redirection looks there for a node it can reuse before it connects a new
// one.
class QzclRedirect : public QzclPaths {
protected:
    qz_int32_t cds[16];
    qz_int32_t first = -1, second = -1;
    void SetUp() override
    {
        QzclPaths::SetUp();
        // Has to come before the first node(), which takes the first -1 as its place.
        for (qz_int32_t &c : cds)
            c = -1;
        first = node("qzr1.example", "10.0.0.1");
        second = node("qzr2.example", "10.0.0.2");
    }
    qz_int32_t node(const char *host, const char *ip)
    {
        qzcl_fake_conn_params p;
        p.host = host;
        p.cds = cds;
        qz_int32_t cd = connect(p);
        qzcl_conn_t *c = &qzcl->conn[cd];
        // Set by hand after the connect, so that a redirect can match the node by address as well
        // as by host name.
        qz_safe_strncpy(c->nfs_conn.host_ip, ip, sizeof c->nfs_conn.host_ip);
        c->nfs_conn.server_flags |= 0x2u;
        // Takes the first free entry and stops, so nodes stand in the order they were connected:
        // first in entry 0, second in entry 1. With no entry free, nothing is stored.
        for (qz_int32_t &e : cds)
            if (e == -1) {
                e = cd;
                break;
            }
        return cd;
    }
};

// A redirect to a known node moves three things together: the caller's pin, the current file with
// its descriptor number, and the open-file counts. A leftover on the old slot would show as a
// holder or a count there.
TEST_F(QzclRedirect, ReusesTheNodesConnectionAndMovesTheCurrentFile)
{
    qzcl_file_t *f = open_file(first, "su1/f");
    qzcl->conn[first].cur_file = f;
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(first), nullptr);
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "qzr2.example", "10.9.9.9"), nullptr);
    ASSERT_EQ(pin.c, &qzcl->conn[second]);
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[first]), 0u);
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[second]), 1u);
    EXPECT_EQ(qzcl->conn[first].num_open_files, 0);
    EXPECT_EQ(qzcl->conn[second].num_open_files, 1);
    EXPECT_EQ(qzcl->conn[first].cur_file, nullptr);
    EXPECT_EQ(qzcl->conn[second].cur_file, f);
    EXPECT_EQ(f->nv->cd, static_cast<qz_uint32_t>(second));
    EXPECT_EQ(qzcl->conn[second].cds, cds);
    EXPECT_EQ(qzcl_pfake_count("connect_ext"), 0);
    // By address as well as by name; to itself nothing moves.
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "other-name", "10.0.0.1"), nullptr);
    EXPECT_EQ(pin.c, &qzcl->conn[first]);
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "qzr1.example", "10.0.0.1"), nullptr);
    EXPECT_EQ(pin.c, &qzcl->conn[first]);
    // The file moved back once; the redirect to the connection already held did not count it
    // again.
    EXPECT_EQ(qzcl->conn[first].num_open_files, 1);
    // The pin is given back by hand, and the pointer cleared so that the pin object no longer
    // refers to a connection it does not hold.
    qzcl_put_conn(pin.c);
    pin.c = nullptr;
    close_file(f);
}

// The caller is pinned to the second node while the login and TLS settings are on the first. The
// new connection showing them proves that they come from the first connection and not from the
// caller's.
TEST_F(QzclRedirect, ConnectsANewNodeWithTheFirstConnectionsLoginAndTls)
{
    qzcl_nfs_conn_t *model = &qzcl->conn[first].nfs_conn;
    model->auth_mode = 2;
    model->encr_strength = 2;
    model->ssl_link = 1;
    qz_safe_strncpy(model->saved_auth.cred.user_name, "backup", sizeof model->saved_auth.cred.user_name);
    qz_safe_strncpy(model->saved_auth.cred.version_text, "7.13.1.10-x", sizeof model->saved_auth.cred.version_text);
    qzcl_pfake_node_host("10.0.0.3", "qzr3.example");
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(second), nullptr);
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "qzr3.example", "10.0.0.3"), nullptr);
    EXPECT_EQ(qzcl_pfake_last_connect(), "ip=10.0.0.3 user=backup tls=2/2 family=2 flags=1 minutes=0 bind=2");
    // Entries 0 and 1 were taken in SetUp, so the new node lands in entry 2.
    qz_int32_t third = cds[2];
    ASSERT_GE(third, 0);
    EXPECT_EQ(pin.c, &qzcl->conn[third]);
    EXPECT_TRUE(has_call("clientinfo " + std::to_string(third) + " 7.13.1.10-x -"));
    // A later referral to the same node reuses it.
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "qzr2.example", "10.0.0.2"), nullptr);
    ASSERT_EQ(qzcl_redirect_connection(&pin.c, "qzr3.example", "10.0.0.3"), nullptr);
    // Still one connect after the second referral to that node: it was found in the array.
    EXPECT_EQ(qzcl_pfake_count("connect_ext"), 1);
}

// SetUp fills 2 entries and the loop 14 more, i from 2 to 15, which makes 16. A further node has
// nowhere to go, and the caller stays on its own connection.
TEST_F(QzclRedirect, WithAllSixteenEntriesInUseTheConnectsErrorIsReturned)
{
    for (int i = 2; i < 16; i++)
        node(("n" + std::to_string(i)).c_str(), ("10.1.0." + std::to_string(i)).c_str());
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(first), nullptr);
    qz_err_t *err = qzcl_redirect_connection(&pin.c, "qzr99.example", "10.0.0.99");
    EXPECT_EQ(code_of(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(text_of(err), "Cannot allocate slot for a new connection descriptor");
    EXPECT_EQ(pin.c, &qzcl->conn[first]);
}

// The array still names a slot that is closed, so pinning the target fails. The old pin, its mode,
// the current file and the counts must then be as before, or the caller would go on with a
// connection it no longer holds.
TEST_F(QzclRedirect, AFailedNewPinLeavesTheCallerWhereItWas)
{
    qzcl_file_t *f = open_file(first, "su1/f");
    qzcl->conn[first].cur_file = f;
    qzcl_fake_disconnect(second); // its entry stays in the array
    // Shared and exclusive pins have their own get and put, and each must be released by its
    // matching call; hence both kinds are run.
    for (qz_uint32_t kind : {QZCL_PIN_SHARED, QZCL_PIN_EXCL}) {
        qzcl_conn_t *c = nullptr;
        ASSERT_EQ(kind == QZCL_PIN_EXCL ? qzcl_get_conn_excl(first, &c) : qzcl_get_conn(first, &c), nullptr);
        EXPECT_NE(qzcl_replace_connection(&c, second, kind), nullptr);
        EXPECT_EQ(c, &qzcl->conn[first]);
        EXPECT_EQ(qzcl_conn_pin_mode(c), kind);
        EXPECT_EQ(c->cur_file, f);
        EXPECT_EQ(c->num_open_files, 1);
        EXPECT_EQ(f->nv->cd, static_cast<qz_uint32_t>(first));
        if (kind == QZCL_PIN_EXCL)
            qzcl_put_conn_excl(c);
        else
            qzcl_put_conn(c);
    }
    close_file(f);
}

// The last argument picks the location: 1 the metadata node, here the one already pinned, so
// nothing moves; 0 the data node, which moves the pin to second.
TEST_F(QzclRedirect, ReferralsFollowTheDataNodeAndStayForTheirOwnMetadataNode)
{
    qzcl_location_t md{}, data{};
    qz_safe_strncpy(md.host, "qzr1.example", sizeof md.host);
    qz_safe_strncpy(md.ip, "10.0.0.1", sizeof md.ip);
    qz_safe_strncpy(data.host, "qzr2.example", sizeof data.host);
    qz_safe_strncpy(data.ip, "10.0.0.2", sizeof data.ip);
    qzcl_fake_set_nodes(md, data, 5545);
    qzcl_conn_pin pin;
    ASSERT_EQ(pin.get(first), nullptr);
    qzcl_fh_t fh = qzcl->conn[first].nv->root_fh;
    ASSERT_EQ(qzcl_referral_redirect_connection(&pin.c, &fh, "su1/f", nullptr, 1), nullptr);
    EXPECT_EQ(pin.c, &qzcl->conn[first]);
    ASSERT_EQ(qzcl_referral_redirect_connection(&pin.c, &fh, "su1/f", nullptr, 0), nullptr);
    EXPECT_EQ(pin.c, &qzcl->conn[second]);
    // With 5545 the locations were followed and no error returned; another status comes back to
    // the caller.
    qzcl_fake_set_nodes(md, data, QZ_ERR_IO);
    EXPECT_EQ(code_of(qzcl_referral_redirect_connection(&pin.c, &fh, "su1/f", nullptr, 0)), QZ_ERR_IO);
    qzcl_fake_set_nodes({}, {}, 0);
    EXPECT_EQ(code_of(qzcl_redirect_connection(&pin.c, nullptr, "x")), QZ_ERR_INVALID_ARG);
}

// The descriptor is passed by address: on success it names the node that made the directory, on
// failure it keeps its old value.
TEST_F(QzclRedirect, MkdirMovesToTheParentsMetadataNode)
{
    qzcl_pfake_dir("su1/d");
    qzcl_location_t md{}, data{};
    qz_safe_strncpy(md.host, "qzr2.example", sizeof md.host);
    qz_safe_strncpy(md.ip, "10.0.0.2", sizeof md.ip);
    data = md;
    qzcl_fake_set_nodes(md, data, 5545);
    qz_int32_t cd = first;
    ASSERT_EQ(qzcl_mkdir_ext(&cd, "su1/d/new", 0755), nullptr);
    EXPECT_EQ(cd, second);
    EXPECT_EQ(last_call(), "mkdir su1/d/new cd=" + std::to_string(second));
    // A referral to another node that cannot be reached fails the mkdir.
    qz_safe_strncpy(md.host, "qzr7.example", sizeof md.host);
    qz_safe_strncpy(md.ip, "10.0.0.7", sizeof md.ip);
    qzcl_fake_set_nodes(md, md, 5545);
    // qzr7 is not in the array, so reaching it needs a new connection, and that is made to fail.
    qzcl_pfake_fail("connect_ext", QZ_ERR_RPC_CONN_FAIL);
    cd = first;
    EXPECT_EQ(code_of(qzcl_mkdir_ext(&cd, "su1/d/other", 0755)), QZ_ERR_RPC_CONN_FAIL);
    EXPECT_EQ(cd, first);
    qzcl_fake_set_nodes({}, {}, 0);
}

// A close on a scale-out connection first moves to the file's data node;
// close itself holds no pin of the connection, so the move must not
// release one it never took (it stopped the process) nor leave one on the
// data node's slot (its disconnect would wait forever).
TEST_F(QzclRedirect, CloseMovedToTheDataNodeLeavesNoPinBehind)
{
    qzcl_pfake_file("su1/f");
    qzcl_file_t *f = open_at(first, "su1/f");
    // Made current because the redirect carries the connection's current file along.
    qzcl->conn[first].cur_file = f;
    qzcl_pfake_dispatch_to("qzr2.example", "10.0.0.2");
    EXPECT_EQ(qzcl_close(f->dfd), nullptr);
    EXPECT_TRUE(has_call("redirect_from_dispatch " + std::to_string(first) + " QZP_READEXT 110"));
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[first]), 0u);
    EXPECT_EQ(qzcl_conn_pin_holders(&qzcl->conn[second]), 0u);
    // The sum is checked because what matters is that neither slot still counts the file.
    EXPECT_EQ(qzcl->conn[first].num_open_files + qzcl->conn[second].num_open_files, 0);
}
