// Several appliance nodes over one namespace: each its own listener, name
// and state; writes through one are seen through the other; a refusing or
// dropping node fails while the others serve; the lookup service says which
// node holds a storage unit.
#include "appliance/qzsim_client.h"
#include "appliance/qzsim_nfs_session.h"
#include "appliance/qzsim_server.h"

#include "rpc/clnt_async.h"

#include <gtest/gtest.h>

using namespace qzsim;

namespace {

// Passed to each null_call, so a node that never answers fails its test after 25 seconds instead
// of hanging it.
const struct timeval TMO = {25, 0};

// Procedure 0 carries no arguments or results, so the status that comes back speaks only for the
// connection and the RPC layer: RPC_SUCCESS when the node answered, RPC_CANTRECV when the
// connection went away before the reply.
enum clnt_stat null_call(CLIENT *c)
{
    return clnt_async_call(c, 0, cat_xdrproc(xdr_void), nullptr, cat_xdrproc(xdr_void), nullptr, TMO);
}

// Starts a fresh three-node server for each test, so node states, fault rules and the call log
// don't carry over from one test to the next.
class QzsimNodesTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        options o;
        o.nodes = 3;
        // Two names for three nodes on purpose: node 2 has to fall back to a name made from its
        // index, "qzsim-2".
        o.prof.node_names = {"alpha", "beta"};
        storage_unit su;
        su.name = "su-b";
        // Node numbers count from 0, so the unit sits on "beta", the second node.
        su.node = 1;
        o.prof.units.push_back(su);
        srv = std::make_unique<server>(o);
        std::string why;
        ASSERT_TRUE(srv->start(&why)) << why;
    }
    // GoogleTest runs this even when the start in SetUp failed; srv is already set by then.
    void TearDown() override { srv->stop(); }
    std::string addr(int i) const { return srv->node(i).address; }
    std::unique_ptr<server> srv;
};

TEST_F(QzsimNodesTest, NodesHaveTheirOwnAddressesAndNames)
{
    auto n = srv->nodes();
    ASSERT_EQ(n.size(), 3u);
    const char *names[] = {"alpha", "beta", "qzsim-2"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(n[i].name, names[i]);
        EXPECT_EQ(n[i].address, "127.0.0." + std::to_string(i + 1));
        EXPECT_EQ(n[i].port, srv->port());
        EXPECT_EQ(n[i].state, node_state::up);
        CLIENT *c = library_client(n[i].address, n[i].port);
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(null_call(c), RPC_SUCCESS);
        destroy_library_client(c);
    }
    // The log holds just the three NULL calls, in the order they were made, so entry i must name
    // node i. Connecting and disconnecting add no entries.
    auto log = srv->calls();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(log[i].node, i);
}

TEST_F(QzsimNodesTest, TwoNodesSeeEachOthersWrites)
{
    // Both sessions use the same port number; only the address decides which node each one talks
    // to.
    nfs_session a, b;
    ASSERT_TRUE(a.open(srv->port(), srv->port(), rpc_transport::library, addr(0)));
    ASSERT_TRUE(b.open(srv->port(), srv->port(), rpc_transport::library, addr(1)));
    fh ra, rb, fa, fb;
    ASSERT_EQ(a.mount("/data/col1", &ra), 0);
    ASSERT_EQ(b.mount("/data/col1", &rb), 0);
    EXPECT_EQ(ra, rb) << "one namespace, one handle";
    ASSERT_EQ(a.create(ra, "from-a", 1, &fa), 0);
    ASSERT_EQ(a.write(fa, 0, "written through alpha", 2), 0);
    ASSERT_EQ(b.lookup(rb, "from-a", &fb), 0);
    std::string data;
    bool eof = false;
    ASSERT_EQ(b.read(fb, 0, 100, &data, &eof), 0);
    EXPECT_EQ(data, "written through alpha");
    // Overwrites the first 7 of the file's 21 bytes. The read through the other node must then
    // show the new start and the old tail, which a stale or truncated copy would not.
    ASSERT_EQ(b.write(fb, 0, "WRITTEN", 2), 0);
    ASSERT_EQ(a.read(fa, 0, 100, &data, &eof), 0);
    EXPECT_EQ(data, "WRITTEN through alpha");
}

// Refusing acts at connect time: no client comes back at all, unlike a dropping node, where the
// connect succeeds and the call fails.
TEST_F(QzsimNodesTest, ARefusingNodeRefusesAndTheOthersServe)
{
    ASSERT_TRUE(srv->set_node_state(1, node_state::refusing));
    EXPECT_EQ(srv->node(1).state, node_state::refusing);
    CLIENT *refused = library_client(addr(1), srv->port());
    // Only an EXPECT, so that a client that did come back is still destroyed below.
    EXPECT_EQ(refused, nullptr) << "connect to a refusing node";
    destroy_library_client(refused);
    for (int i : {0, 2}) {
        CLIENT *c = library_client(addr(i), srv->port());
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(null_call(c), RPC_SUCCESS);
        destroy_library_client(c);
    }
    ASSERT_TRUE(srv->set_node_state(1, node_state::up));
    CLIENT *c = library_client(addr(1), srv->port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), RPC_SUCCESS);
    destroy_library_client(c);
}

// Connects once before the state change and once after it, because dropping has to hit connections
// that are already open as well as new ones. Both calls lose their connection before a reply,
// while node 0 goes on serving.
TEST_F(QzsimNodesTest, ADroppingNodeClosesEveryCallsConnection)
{
    CLIENT *open_before = library_client(addr(2), srv->port());
    ASSERT_NE(open_before, nullptr);
    ASSERT_TRUE(srv->set_node_state(2, node_state::dropping));
    EXPECT_EQ(null_call(open_before), RPC_CANTRECV);
    destroy_library_client(open_before);
    CLIENT *c = library_client(addr(2), srv->port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), RPC_CANTRECV);
    destroy_library_client(c);
    CLIENT *other = library_client(addr(0), srv->port());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(null_call(other), RPC_SUCCESS);
    destroy_library_client(other);
}

TEST_F(QzsimNodesTest, RulesCanMatchOneNode)
{
    // With every(1) the rule fires on each call it matches, and on_node(1) limits the matching to
    // node 1. The matched count of 1 below proves that the call to node 0 was passed over, not
    // just left unanswered by the rule.
    int id = srv->add_rule(fault_rule{}.on_node(1).every(1).answer_rpc_error(SYSTEM_ERR));
    CLIENT *a = library_client(addr(0), srv->port());
    CLIENT *b = library_client(addr(1), srv->port());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(null_call(a), RPC_SUCCESS);
    EXPECT_EQ(null_call(b), RPC_SYSTEMERROR);
    EXPECT_EQ(srv->rule_counts(id).matched, 1u);
    destroy_library_client(a);
    destroy_library_client(b);
}

TEST_F(QzsimNodesTest, LookupServiceAnswersWhichNodeHoldsAUnit)
{
    srv->set_lookup_service(0, true);
    EXPECT_TRUE(srv->node(0).lookup_service);
    EXPECT_FALSE(srv->node(1).lookup_service);
    node_info n = srv->unit_location("su-b");
    EXPECT_EQ(n.index, 1);
    EXPECT_EQ(n.name, "beta");
    EXPECT_EQ(n.address, "127.0.0.2");
    // A unit nobody has placed is reported on node 0, until set_unit_node moves it to node 2.
    EXPECT_EQ(srv->unit_location("elsewhere").index, 0);
    srv->set_unit_node("elsewhere", 2);
    EXPECT_EQ(srv->unit_location("elsewhere").address, "127.0.0.3");
    // The profile's unit exists in the shared namespace.
    nfs_session s;
    // Mounts through node 1 with the libtirpc client, so the unit's path is also reached by the
    // second transport.
    ASSERT_TRUE(s.open(srv->port(), srv->port(), rpc_transport::tirpc, addr(1)));
    fh su;
    EXPECT_EQ(s.mount("/data/col1/su-b", &su), 0);
}

// The state is set while the server isn't running yet, and the start must keep it instead of
// bringing the node up.
TEST(QzsimNodesStart, ANodeSetToRefuseBeforeTheStartStartsRefusing)
{
    options o;
    o.nodes = 2;
    server s(o);
    ASSERT_TRUE(s.set_node_state(1, node_state::refusing));
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    CLIENT *refused = library_client("127.0.0.2", s.port());
    EXPECT_EQ(refused, nullptr);
    destroy_library_client(refused);
    ASSERT_TRUE(s.set_node_state(1, node_state::up));
    CLIENT *c = library_client("127.0.0.2", s.port());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(null_call(c), RPC_SUCCESS);
    destroy_library_client(c);
}

// IPv6 has a single loopback address, so the nodes can't be told apart by address as on IPv4 and
// each needs its own port.
TEST(QzsimNodesIpv6, NodesOnIpv6ListenOnPortsOfTheirOwn)
{
    options o;
    o.ipv6 = true;
    o.nodes = 2;
    server s(o);
    std::string why;
    ASSERT_TRUE(s.start(&why)) << why;
    auto n = s.nodes();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_NE(n[0].port, n[1].port);
    for (auto &k : n) {
        EXPECT_EQ(k.address, "::1");
        CLIENT *c = library_client(k.address, k.port);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(null_call(c), RPC_SUCCESS);
        destroy_library_client(c);
    }
}

}  // namespace
