// Transport set-up against the simulated appliance: named hosts through the
// resolver and the host-address cache, the interface-group substitution,
// the failover name, the port mapper and its answers, the API deadline.
#include <arpa/inet.h>
#include <rpc/rpc.h>
#include <rpc/pmap_prot.h>

#include "remote/qzcl_conn_fixture.h"
#include "rpc/clnt_async.h"

namespace {

// The result is in network byte order, as in_addr stores it, so it compares directly with the
// connection's address fields. Text that is not an IPv4 address gives 0.
qz_uint32_t inet(const char *t)
{
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a.s_addr;
}

// Reads the time-out back from the RPC client handle in whole seconds, so the tests check what is
// in force and not what was asked for.
qz_uint32_t client_timeout(CLIENT *cl)
{
    struct timeval tv {};
    clnt_control(cl, CLGET_TIMEOUT, reinterpret_cast<char *>(&tv));
    return static_cast<qz_uint32_t>(tv.tv_sec);
}

// A port nothing listens on.
std::uint16_t dead_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // Binding to port 0 makes the kernel pick a free port, and getsockname reads back which. The
    // socket is closed without listening, so a connect to that port is refused.
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST_F(ConnTest, a_named_host_opens_with_both_credentials_and_is_cached_with_its_port)
{
    int busy = 0;
    ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, &busy), nullptr);
    EXPECT_NE(nc().nfs_client, nullptr);
    EXPECT_NE(nc().user_auth, nullptr);
    EXPECT_NE(nc().root_auth, nullptr);
    // The handle starts out with the user credential; the root one is only held ready beside it.
    EXPECT_EQ(nc().nfs_client->cl_auth, nc().user_auth);
    EXPECT_NE(nc().ctx_pool, nullptr);
    EXPECT_STREQ(nc().host_ip, "127.0.0.1");
    EXPECT_EQ(nc().max_outstanding, 200u);
    EXPECT_EQ(nc().host_ipv4, inet("127.0.0.1"));
    EXPECT_EQ(client_timeout(nc().nfs_client), 330u);
    qz_sockaddr_t a{};
    qz_uint32_t type = 9;
    ASSERT_EQ(qzcl_vplovi_get_host_saddr(kHost, &a, &type), 1);
    // The open was given port 0, so the port in the cache is the one the connection really used.
    EXPECT_EQ(ntohs(a.sin.sin_port), srv->port());
    EXPECT_EQ(type, 0u);
    // A second open takes the cached address; the resolver is not asked again.
    qzcl_nfs_destroy_nfs_conn_auths(&nc());
    qzcl_nfsclnt_destroy(&nc());
    ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, &busy), nullptr);
    // The count covers both opens: one lookup from the first and none from the second.
    EXPECT_EQ(names->lookups(kHost), 1);
    // An address text never reaches the resolver.
    qzcl_nfs_destroy_nfs_conn_auths(&nc());
    qzcl_nfsclnt_destroy(&nc());
    ASSERT_EQ(qzcl_nfs_open_tcp("127.0.0.2", 0, 60, &nc(), 0, 0, nullptr, &busy), nullptr);
    EXPECT_EQ(names->lookups("127.0.0.2"), 0);
}

TEST_F(ConnTest, the_interface_group_address_is_opened_in_place_of_the_host_with_180_seconds)
{
    nc().ifgroup_ipv4 = inet("127.0.0.2");
    nc().ifgroup_ipv4_alt = inet("127.0.0.3");
    ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, nullptr), nullptr);
    EXPECT_STREQ(nc().host_ip, "127.0.0.2");
    EXPECT_EQ(nc().ipv4_in_use, inet("127.0.0.2"));
    // The substitution changes only the address in use; the host's own address stays recorded next
    // to it.
    EXPECT_EQ(nc().host_ipv4, inet("127.0.0.1"));
    EXPECT_EQ(nc().ifgroup_ipv4_alt, 0u) << "every open clears the alternate";
    // The substituted address gets 180 seconds, where the plain host open in the test above ends
    // with 330.
    EXPECT_EQ(client_timeout(nc().nfs_client), 180u);
}

TEST_F(ConnTest, a_host_that_refuses_is_reached_by_its_failover_name_unless_the_connect_flags_forbid_it)
{
    ASSERT_TRUE(srv->set_node_state(0, qzsim::node_state::refusing));
    nc().host_name = const_cast<char *>(kHost);
    ASSERT_EQ(qzcl_nfs_connect(kHost, &nc(), 63, 0, nullptr), nullptr);
    EXPECT_STREQ(nc().failover_name, kFailover);
    EXPECT_EQ(nc().addr_state, QZCL_ADDR_FAILOVER);
    // This compares pointers, not text: the current host must point at the connection's own
    // failover_name field, so it lives as long as the connection.
    EXPECT_EQ(nc().cur_host, nc().failover_name);
    EXPECT_STREQ(nc().host_ip, "127.0.0.3");

    qzcl_nfs_destroy_nfs_conn_auths(&nc(1));
    nc(1).host_name = const_cast<char *>(kHost);
    // Flag 0x1 rules out the failover name, so this connection has only the refusing host to try.
    nc(1).conn_flags = 0x1;
    // Even with 600 seconds allowed, the connect has to give up after a single pass, which the
    // limit of 61 at the end checks.
    nc(1).conn_timeout = 600;
    qz_int64_t t0 = now();
    qz_err_t *e = qzcl_nfs_connect(kHost, &nc(1), 63, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(nc(1).nfs_client, nullptr);
    EXPECT_EQ(nc(1).failover_name[0], '\0');
    // The resolver's count spans both connections, so a value of 1 means the second one did not
    // ask.
    EXPECT_EQ(names->lookups(kFailover), 1) << "only the first connect asked for the failover name";
    EXPECT_LE(now() - t0, 61) << "one pass: the host's 60 seconds";
}

TEST_F(ConnTest, with_an_api_time_out_each_open_makes_one_attempt_and_the_deadline_ends_the_passes)
{
    ASSERT_TRUE(srv->set_node_state(0, qzsim::node_state::refusing));
    names->map(kFailover, "");
    api_call(120);
    qz_int64_t t0 = now();
    // The open is allowed 60 seconds but ends after 1, because under an API time-out the retrying
    // is left to qzcl_nfs_connect.
    qz_err_t *e = qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_RPC_CONN_FAIL) << e->msg;
    EXPECT_EQ(now() - t0, 1) << "one attempt, one pause";
    nc().host_name = const_cast<char *>(kHost);
    e = qzcl_nfs_connect(kHost, &nc(), 63, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5203) << e->msg;
    // Time runs from before the first open. The API limit of 120 seconds covers both calls, and
    // the bound leaves 2 seconds of slack.
    EXPECT_LE(now() - t0, 122);
}

// Runs a second simulated server as the port mapper and points the client's well-known NFS port at
// a closed one, so an open succeeds only by asking the mapper.
class PortMapperTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        qzsim::options o;
        pm = std::make_unique<qzsim::server>(o);
        // By default the mapper gives the real server's port; a test can store another value
        // later, and the handler reads it afresh on each call.
        answer = srv->port();
        pm->register_proc(PMAPPROG, PMAPVERS, PMAPPROC_GETPORT,
                          qzsim::make<struct pmap, u_int>("PMAPPROC_GETPORT", xdr_pmap, xdr_u_int,
                                                          [this](qzsim::call_ctx &c, struct pmap *m, u_int *r) {
                                                              // The requested program number is recorded with the
                                                              // call, so a test can check what the client asked
                                                              // for.
                                                              c.arg("prog", std::to_string(m->pm_prog));
                                                              *r = answer;
                                                              return 0;
                                                          }));
        std::string why;
        ASSERT_TRUE(pm->start(&why)) << why;
        // The fixed ports are set to zero so that the well-known ports on the next line are the
        // ones the client uses.
        qzcl_nfs_set_ports(0, 0);
        qzcl_nfs_set_well_known_ports(dead_port(), pm->port());
    }
    void TearDown() override
    {
        // The pointer is still null if the base set-up threw before the mapper was made. The
        // mapper is stopped before the base class tears down the rest.
        if (pm)
            pm->stop();
        pm.reset();
        ConnTest::TearDown();
    }
    std::unique_ptr<qzsim::server> pm;
    // Atomic because the server reads it while answering and the test changes it with the server
    // running.
    std::atomic<u_int> answer{0};
};

TEST_F(PortMapperTest, a_closed_nfs_port_switches_the_connection_to_the_port_mapper_for_good)
{
    ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(nc().use_portmapper, 1u);
    auto calls = pm->calls();
    ASSERT_FALSE(calls.empty());
    // 100003 is the RPC program number of NFS.
    EXPECT_EQ(*calls.back().arg("prog"), "100003");
    qz_sockaddr_t a{};
    qz_uint32_t type = 0;
    ASSERT_EQ(qzcl_vplovi_get_host_saddr(kHost, &a, &type), 1);
    EXPECT_EQ(type, 1u) << "portmapper";
    // The cache keeps the port the mapper returned, not the closed one that was tried first.
    EXPECT_EQ(ntohs(a.sin.sin_port), srv->port());
    // Another connection to the host starts with the cached port type.
    ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(1), 0, 0, nullptr, nullptr), nullptr);
    // The flag is set on a connection that was not told about the mapper, so it comes from the
    // cached type 1.
    EXPECT_EQ(nc(1).use_portmapper, 1u);
}

TEST_F(PortMapperTest, port_mapper_answers)
{
    qz_sockaddr_t a{};
    qz_str_to_sockaddr(&a, "127.0.0.1");
    // Port 0 is "not registered".
    answer = 0;
    qz_err_t *e = qzcl_stravo_get_ports(&a, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    EXPECT_STREQ(e->msg, "Unable to look up port for program 100003");
    // A lost answer is asked again, ten times in all.
    answer = srv->port();
    // The rule drops exactly as many calls as the client makes, so no attempt gets an answer.
    pm->add_rule(qzsim::fault_rule{}.call(PMAPPROG, PMAPPROC_GETPORT).first(10).drop_before());
    qz_int64_t t0 = now();
    e = qzcl_stravo_get_ports(&a, 0, nullptr, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 5036);
    EXPECT_STREQ(e->msg, "Port look for program 100003 failed");
    // Ten attempts have nine pauses between them, one second each, and there is none after the
    // last.
    EXPECT_EQ(now() - t0, 9);
    // Nine lost answers and the tenth comes.
    pm->clear_faults();
    // One dropped call fewer leaves the tenth attempt to be answered, which fixes the limit from
    // the other side.
    pm->add_rule(qzsim::fault_rule{}.call(PMAPPROG, PMAPPROC_GETPORT).first(9).drop_before());
    ASSERT_EQ(qzcl_stravo_get_ports(&a, 0, nullptr, nullptr), nullptr);
    // The port found is written into the caller's address in network byte order, hence the ntohs.
    EXPECT_EQ(ntohs(a.sin.sin_port), srv->port());
}
