// Stream information, a file's location and a registry value through the
// whole library against the simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_query.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

const std::string kLibKey = "protocol.ksv.d4.client_library_pathname";

// Sets the appliance's figures to known values before the tests ask for them, so that each number
// in an answer can be traced to the counter it came from.
class InfoSim : public ApiSim {
protected:
    InfoSim() : ApiSim("qzp_info_sim_test", false) {}
    void populate() override
    {
        // This is a copy; nothing reaches the appliance until set_connect_settings hands it back.
        qzsim::connect_settings cs = qzsim::connect_settings_of(*srv);
        cs.node_name = "node-9";
        cs.node_id = 9;
        cs.conn_xattrs["plain.registry.key"] = "plain value";
        // The name the library asks for, as the application would compute
        // it: its host name and its description.
        char host[256] = "";
        ASSERT_EQ(qzp_gethostname(host), 0);
        // Stored under the full name only. A lookup of the bare key can succeed only if the
        // library adds the host and the description itself.
        cs.conn_xattrs[kLibKey + "::" + host + "::sim app 1.0"] = "C:\\Program Files\\lib.dll";
        qzsim::set_connect_settings(*srv, cs);
        qzsim::query_state &q = qzsim::query(*srv);
        std::lock_guard<std::mutex> g(q.mu);
        // Plain counters get 100 to 114 and extended ones 200 to 208, so the two sets can't be
        // confused in the checks.
        for (int i = 0; i < 15; i++)
            q.s.counts[i] = 100 + static_cast<std::uint32_t>(i);
        for (int i = 0; i < 9; i++)
            q.s.ext_counts[i] = 200 + static_cast<std::uint32_t>(i);
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so this one must stop by
        // itself before it uses the connection.
        if (HasFatalFailure())
            return;
        connect_with_config();
        qzsim::node *su = add_unit("su1");
        qzsim::fs &f = srv->namespace_();
        // Held over both create and link, as the name space belongs to the running appliance.
        std::lock_guard<std::mutex> g(f.mu);
        f.link(su, "f", f.create(qzsim::T_REG, 0644, 0, 0));
    }
    // The appliance's own figures as the record carries them.
    static void expect_counts(const qzp_stream_counts_t &sc)
    {
        // The first 14 counters are carried over as they are. Slots 14 and 15 are sums of two
        // extended counters, 200 + 204 = 404 and 201 + 205 = 406, and slots 16 and 17 are extended
        // counters 6 and 7. The last plain counter, 114, has its own field c14, and the last
        // extended one, 208, is in e8.
        for (int i = 0; i < 14; i++)
            EXPECT_EQ(sc.counts.counts[i], 100u + static_cast<uint32_t>(i)) << i;
        EXPECT_EQ(sc.counts.counts[14], 200u + 204u);
        EXPECT_EQ(sc.counts.counts[15], 201u + 205u);
        EXPECT_EQ(sc.counts.counts[16], 206u);
        EXPECT_EQ(sc.counts.counts[17], 207u);
        EXPECT_EQ(sc.c14, 114u);
        EXPECT_EQ(sc.e8, 208u);
        EXPECT_EQ(sc.node_id, 9u);
        EXPECT_STREQ(sc.node_name, "node-9");
    }
};

TEST_F(InfoSim, StreamInfoOfTheConnectionAPathAndATag)
{
    qzp_stream_counts_t sc{};
    // The caller has to set the version before the call; 3 is the one that brings the node's
    // number and name.
    sc.version = 3;
    ASSERT_EQ(qzp_get_file_stream_info(conn, nullptr, nullptr, &sc), 0);
    expect_counts(sc);

    qzp_path_t p{"su1", "f"};
    // Cleared before each call so that figures from the call before can't satisfy the checks.
    sc = qzp_stream_counts_t{};
    sc.version = 3;
    ASSERT_EQ(qzp_get_file_stream_info(conn, &p, nullptr, &sc), 0);
    expect_counts(sc);
    qzp_path_t missing{"su1", "nothing-here"};
    EXPECT_NE(qzp_get_file_stream_info(conn, &missing, nullptr, &sc), 0);

    // Not a scale-out appliance: the tag moves nothing, the connection
    // answers.
    qzp_path_t su{"su1", nullptr};
    qzp_file_tag_t tag{0, "placement-a"};
    sc = qzp_stream_counts_t{};
    sc.version = 3;
    ASSERT_EQ(qzp_get_file_stream_info(conn, &su, &tag, &sc), 0);
    expect_counts(sc);
}

TEST_F(InfoSim, LocationOfAFileOnASingleNode)
{
    qzp_path_t p{"su1", "f"};
    qzp_file_location_t loc{};
    ASSERT_EQ(qzp_get_file_location(conn, &p, &loc), 0);
    EXPECT_EQ(loc.is_local, 1u);
    EXPECT_STREQ(loc.location_1, "127.0.0.1");  // the address qzr1.test resolves to
    // With a single node both locations name the same address.
    EXPECT_STREQ(loc.location_1, loc.location_2);
    qzp_path_t missing{"su1", "nothing-here"};
    EXPECT_NE(qzp_get_file_location(conn, &missing, &loc), 0);
}

TEST_F(InfoSim, RegistryValues)
{
    char *value = nullptr;
    ASSERT_EQ(qzpi_get_registry_value(conn, "plain.registry.key", &value), 0);
    EXPECT_STREQ(value, "plain value");
    // The value is a block handed to the caller, who gives it back with qzpi_free.
    EXPECT_EQ(qzpi_free(value), 0);
    value = nullptr;
    ASSERT_EQ(qzpi_get_registry_value(conn, kLibKey.c_str(), &value), 0);
    EXPECT_STREQ(value, "C:\\Program Files\\lib.dll");
    EXPECT_EQ(qzpi_free(value), 0);
    // The pointer still holds the freed block here; it is cleared so that the check after the
    // failed call means something.
    value = nullptr;
    EXPECT_NE(qzpi_get_registry_value(conn, "no.such.key", &value), 0);
    EXPECT_EQ(value, nullptr);
}

}  // namespace
