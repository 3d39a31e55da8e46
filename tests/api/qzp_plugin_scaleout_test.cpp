// The storage-unit connect of a scale-out system on the core double: the
// location cache, the lookup service's answers, node picks and the budget.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/qzp_frame.h"
#include "api/qzp_location_cache.h"
#include "api/qzp_plugin.h"
#include "api/qzp_plugin_scaleout.h"
#include "qzp_plugin_test_env.h"
#include "support/qz_time_fake.h"

namespace {

using qzp_test::LibTest;

// Connects go to the host "nrs", which the double treats as the lookup service, and name the unit
// "su1". Tests queue the service's answers in the double and then read back which hosts were tried
// and with which lookup flags.
class ScaleOutTest : public LibTest {
protected:
    void SetUp() override
    {
        LibTest::SetUp();
        make_instance();
        fake->qznrs_hosts.insert("nrs");
    }
    void TearDown() override
    {
        // A test may have installed a fixed random source; clearing it here keeps that value out
        // of the next test.
        _qzp_set_rand_source(nullptr);
        LibTest::TearDown();
    }
    // Only a connect that succeeded is kept for the tear-down to close. The minutes are passed on
    // as the reconnect time, the budget for retries.
    int connect_su(qzp_descriptor_t *d, uint32_t minutes = 0)
    {
        qzp_conn_config_t c = v5("user1", "pw");
        c.v5.su_name = "su1";
        c.v5.max_reconnect_time = minutes;
        int rc = qzp_connect_with_config(inst, "nrs", nullptr, 5, &c, d);
        if (rc == 0)
            conns.push_back(*d);
        return rc;
    }
    static qzp_core_fake::lookup_answer nodes(std::vector<std::string> n)
    {
        qzp_core_fake::lookup_answer a;
        a.type = 1;
        a.nodes = std::move(n);
        return a;
    }
    // A star marks a connect made with the node flag set, so "nrs" followed by "node1*" reads as
    // the service first and then the node.
    std::vector<std::string> hosts_tried()
    {
        std::vector<std::string> h;
        for (const auto &c : fake->connects)
            h.push_back(c.host + (c.node != 0 ? "*" : ""));
        return h;
    }
    std::string host_of(qzp_descriptor_t d)
    {
        qzp_call call;
        qzp_conn_t *conn = nullptr;
        // An unresolved descriptor gives an empty name, so the caller's comparison fails instead
        // of the record being read through null.
        if (call.conn(d, &conn) != nullptr)
            return "";
        return fake->host_of(conn->cd[0]);
    }
    std::vector<qz_uint32_t> lookup_flags()
    {
        std::vector<qz_uint32_t> f;
        for (const auto &l : fake->lookup_calls)
            f.push_back(l.flags);
        return f;
    }
};

TEST_F(ScaleOutTest, LookupThenCacheHitThenRefusingCachedNode)
{
    // One answer is queued for one lookup. The second connect below finds the queue empty and can
    // succeed only through the cache.
    fake->lookups.push_back(nodes({"node1"}));
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect_su(&d), 0);
    // Service (node flag 0), then the node (node flag 1), verified there.
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"nrs", "node1*"}));
    EXPECT_EQ(lookup_flags(), (std::vector<qz_uint32_t>{QZP_LOOKUP, QZP_LOOKUP_VERIFY}));
    EXPECT_EQ(host_of(d), "node1");
    EXPECT_EQ(fake->cd_host.size(), 1u);  // the service connection was closed

    // Both records are cleared so that the next expectations cover one connect alone.
    fake->connects.clear();
    fake->lookup_calls.clear();
    qzp_descriptor_t d2 = 0;
    ASSERT_EQ(connect_su(&d2), 0);
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"node1*"}));  // from the cache
    EXPECT_EQ(lookup_flags(), (std::vector<qz_uint32_t>{QZP_LOOKUP_VERIFY}));

    // The cached node refuses: its entry goes and a forced lookup follows.
    fake->connects.clear();
    fake->lookup_calls.clear();
    fake->host_refuses["node1"] = 5010;
    fake->lookups.push_back(nodes({"node2"}));
    qzp_descriptor_t d3 = 0;
    ASSERT_EQ(connect_su(&d3), 0);
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"node1*", "nrs", "node2*"}));
    // There are three connects but two lookup calls: node1 refused at the connect itself, so no
    // verification was ever sent to it.
    EXPECT_EQ(lookup_flags(), (std::vector<qz_uint32_t>{QZP_LOOKUP_FORCED, QZP_LOOKUP_VERIFY}));
    EXPECT_EQ(host_of(d3), "node2");
    char line[QZP_LOC_STATS_LEN];
    ASSERT_EQ(qzpi_get_location_cache_stats("su1", "nrs", "user1", line), nullptr);
    // The two service connects are the first lookup and the forced one; the cache hit in between
    // needed none.
    EXPECT_NE(std::string(line).find("num_qznrs_connect: 2, num_force_lookup: 1"), std::string::npos) << line;
}

TEST_F(ScaleOutTest, ServiceHoldingTheUnitKeepsItsConnection)
{
    qzp_core_fake::lookup_answer self;
    // Type 2 is the answer of a service that holds the unit itself. It names no node, so the
    // connection already open is the one returned.
    self.type = 2;
    fake->lookups.push_back(self);
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect_su(&d), 0);
    EXPECT_EQ(host_of(d), "nrs");
    EXPECT_TRUE(fake->disconnects.empty());
}

TEST_F(ScaleOutTest, NodePicksWrapFromTheRandomFirstAndSkipOverlongNames)
{
    // A random value of 1 among three nodes starts at n1, goes on to n2 and wraps to n0.
    _qzp_set_rand_source([]() -> qz_uint32_t { return 1; });
    fake->lookups.push_back(nodes({"n0", "n1", "n2"}));
    // The two nodes refuse with different codes, and either one moves the pick on to the next
    // node.
    fake->host_refuses["n1"] = 5028;
    fake->host_refuses["n2"] = 5203;
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect_su(&d), 0);
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"nrs", "n1*", "n2*", "n0*"}));

    // A node whose name fills its field is skipped, not cut.
    _qzp_set_rand_source([]() -> qz_uint32_t { return 0; });
    (void)qzpi_invalidate_location_cache("su1", "nrs", "user1");
    // The invalidation above is needed: with n0 still cached, this connect would go straight to it
    // and never reach the new answer.
    fake->connects.clear();
    fake->lookups.push_back(nodes({std::string(300, 'x'), "okn"}));
    qzp_descriptor_t d2 = 0;
    ASSERT_EQ(connect_su(&d2), 0);
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"nrs", "okn*"}));
}

TEST_F(ScaleOutTest, NotReadyIsRetriedEverySecondWithinTheBudget)
{
    // Pauses run on the fake clock, so the waiting is measured in its seconds and takes no real
    // time.
    qz_fake_clock clock;
    qz_uint64_t t0 = clock.now_ns();
    qzp_core_fake::lookup_answer busy;
    busy.error = 6001;
    // Two busy answers cost one pause each before the third names a node, which gives the 2
    // seconds expected.
    fake->lookups = {busy, busy, nodes({"node1"})};
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect_su(&d), 0);
    EXPECT_EQ((clock.now_ns() - t0) / 1000000000ull, 2u);

    // A service that stays busy: 6001 once the 5 minutes are spent.
    (void)qzpi_invalidate_location_cache("su1", "nrs", "user1");
    // This time the error comes from the connect to the service and not from a lookup answer; the
    // same budget covers both.
    fake->host_refuses["nrs"] = 6001;
    t0 = clock.now_ns();
    qzp_descriptor_t d2 = 0;
    EXPECT_EQ(connect_su(&d2, 5), 6001);
    // Five minutes are 300 seconds, and the upper bound leaves room for one more pause of a
    // second.
    qz_uint64_t spent = (clock.now_ns() - t0) / 1000000000ull;
    EXPECT_GE(spent, 300u);
    EXPECT_LE(spent, 301u);
}

TEST_F(ScaleOutTest, NodeRetriedWithAPauseOnTransientErrors)
{
    qz_fake_clock clock;
    qz_uint64_t t0 = clock.now_ns();
    fake->lookups.push_back(nodes({"node1"}));
    // The list is used up in connect order. The fourth connect finds no entry left and succeeds,
    // after two pauses of one second.
    fake->connect_errors = {0, 5040, 5040};  // the service, then the node twice
    qzp_descriptor_t d = 0;
    ASSERT_EQ(connect_su(&d), 0);
    EXPECT_EQ(hosts_tried(), (std::vector<std::string>{"nrs", "node1*", "node1*", "node1*"}));
    EXPECT_EQ((clock.now_ns() - t0) / 1000000000ull, 2u);
}

TEST_F(ScaleOutTest, FailedVerificationDisconnectsAndInvalidNamesAreRefused)
{
    fake->lookups.push_back(nodes({"node1"}));
    // The connect to the node succeeds and its verification then returns 5034, so both the node
    // and the service connection must be closed again.
    fake->verifies.push_back(5034);
    qzp_descriptor_t d = 0;
    EXPECT_EQ(connect_su(&d), 5034);
    EXPECT_TRUE(fake->cd_host.empty());  // nothing left connected
    qzp_conn_config_t c = v5();
    for (const char *bad : {".", "..", "a\\b", "/a/b", ""}) {
        SCOPED_TRACE(bad);
        c.v5.su_name = bad;
        // The count is taken before the call to show that a bad name is refused before any host is
        // contacted.
        size_t before = fake->connects.size();
        int rc = qzp_connect_with_config(inst, "nrs", nullptr, 5, &c, &d);
        if (bad[0] == '\0') {
            EXPECT_EQ(rc, 5045);  // no unit at all: the service is refused
        } else {
            EXPECT_EQ(rc, 5008);
            EXPECT_EQ(fake->connects.size(), before);
        }
    }
}

TEST(NodePick, Validation)
{
    qz_int32_t out = 0;
    // The arguments are the node count, the index last tried and the result. A count of zero, an
    // index at or past the count, an index below -1 and a null result are refused.
    EXPECT_EQ(qz_errno(_tx_select_qzr_location_index(0, -1, &out)), 5008);
    EXPECT_EQ(qz_errno(_tx_select_qzr_location_index(3, 3, &out)), 5008);
    EXPECT_EQ(qz_errno(_tx_select_qzr_location_index(3, -2, &out)), 5008);
    EXPECT_EQ(qz_errno(_tx_select_qzr_location_index(3, 0, nullptr)), 5008);
    // Index 2 is the last of three, so the next pick wraps to 0.
    ASSERT_EQ(_tx_select_qzr_location_index(3, 2, &out), nullptr);
    EXPECT_EQ(out, 0);
}

}  // namespace
