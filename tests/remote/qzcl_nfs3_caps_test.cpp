// The capability record read at connect (procedure 44) against the
// simulated appliance: what each capability bit does to the connection,
// the interface-group addresses and their alternates, the information
// request as the appliance decoded it, the access-pattern words; and the
// system-information reads.
#include <arpa/inet.h>

#include "remote/qzcl_conn_fixture.h"
#include "rpc/clnt_async.h"

namespace {

// Checks how the client turns the appliance's capability reply into connection state, and how
// system information is read at different versions. The tests adjust the connection, plant reply
// values through the server's connect settings, make the call, and compare the connection, the
// slot and the logged requests. CapsTest opens just the NFS client of slot 0, so the capability
// read can be repeated by itself. What one read leaves on the connection can affect the next, so
// the order of reads counts.
qz_uint32_t inet(const char *t)
{
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    return a.s_addr;
}

class CapsTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, nullptr), nullptr);
        nc().qzr_max_version = 60;
        // High word 7, low word 3: the request test finds them again as word2 and word1.
        core->slot(0).version.v[0] = (7ull << 32) | 3u;
    }
    // Replaces the server's settings on each call, so a test that wants to keep the present ones
    // passes connect_settings_of() back in.
    qz_err_t *read(const qzsim::connect_settings &cs)
    {
        qzsim::set_connect_settings(*srv, cs);
        return qzcl_ksv2_getinfo_by_conn(handle(), 0, nullptr);
    }
};

}  // namespace

TEST_F(CapsTest, capability_bits_set_the_connection_as_the_table_says)
{
    // kept_flags is what remains recorded after the client has judged the bits. In the third row
    // 0x20000 wins over 0x40000: feature1 is 1, though both bits are kept.
    struct row {
        qz_uint32_t flags;
        qz_uint32_t conn_timeout;
        qz_uint32_t feature0, feature1, server_flags, long_timeout, anon_tls, kept_flags;
    } rows[] = {
        {0x1000, 600, 0x1, 0, 0, 0, 0, 0x1000},
        {0x3000, 600, 0x3, 0, 0, 0, 0, 0x3000},
        {0x20000 | 0x40000, 600, 0, 1, 0, 0, 0, 0x60000},
        {0x40000, 600, 0, 2, 0, 0, 0, 0x40000},
        {0x100000, 600, 0, 0, 0, 1, 0, 0x100000},
        {0x100000, 300, 0, 0, 0, 0, 0, 0},  // long time-outs need 600 s: the bit is dropped
        {0x2000000, 600, 0x4, 0, 0, 0, 0, 0x2000000},
        {0x2000000 | 0x4000000, 600, 0, 0, 0x2, 0, 0, 0x6000000},  // a cluster caches no handles
        {0x800, 600, 0, 0, 0, 0, 1, 0x800},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        // All rows share one connection, so what an earlier row set has to be cleared, or its bits
        // would show up in the next.
        nc().feature_bits[0] = nc().feature_bits[1] = nc().server_flags = nc().long_timeout = 0;
        nc().conn_timeout = r.conn_timeout;
        qzsim::connect_settings cs;
        cs.cap_flags = r.flags;
        ASSERT_EQ(read(cs), nullptr);
        EXPECT_EQ(nc().feature_bits[0], r.feature0);
        EXPECT_EQ(nc().feature_bits[1], r.feature1);
        EXPECT_EQ(nc().server_flags, r.server_flags);
        EXPECT_EQ(nc().long_timeout, r.long_timeout);
        EXPECT_EQ(nc().anon_tls_cap, r.anon_tls);
        ASSERT_NE(nc().caps, nullptr);
        EXPECT_EQ(nc().caps->cap_flags, r.kept_flags);
        EXPECT_EQ(core->slot(0).server_info->w[QZCL_SERVER_INFO_CAP_WORD], r.kept_flags);
    }
}

TEST_F(CapsTest, the_request_carries_the_client_and_the_addresses_and_the_answer_its_settings)
{
    qzsim::connect_settings cs;
    cs.cap_flags = 0x20 | 0x10000;
    cs.cap_flags2 = 4;
    cs.server_timeout = 900;
    cs.ifgroup_v4 = {{127, 0, 0, 2}, {127, 0, 0, 3}};
    // The values can be traced by position: the second word becomes the data threshold, the fourth
    // the region size, the fifth the slot's pattern, the sixth the regions, the seventh pct[0] and
    // the last the profiles.
    cs.apd = {0, 1u << 20, 0, 4096, 2, 8, 90, 10, 80, 1};
    nc().conn_timeout = 0;
    ASSERT_EQ(read(cs), nullptr);
    auto rq = qzsim::info_requests(*srv);
    ASSERT_EQ(rq.size(), 1u);
    EXPECT_EQ(rq[0].word1, 3u);
    EXPECT_EQ(rq[0].word2, 7u);
    EXPECT_FALSE(rq[0].client_host.empty());
    EXPECT_EQ(rq[0].addr4, (std::array<std::uint8_t, 4>{0, 0, 0, 30}));
    EXPECT_EQ(rq[0].addr2, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(nc().ifgroup_ipv4, inet("127.0.0.2"));
    // The first read takes the first of the two group addresses and leaves the alternate empty.
    EXPECT_EQ(nc().ifgroup_ipv4_alt, 0u);
    EXPECT_EQ(nc().ifgroup_policy[0], 0x10000u);
    EXPECT_EQ(nc().ifgroup_policy[1], 0u);
    EXPECT_EQ(nc().reconnect_timeout, 900u) << "the appliance's window when the connection has no time-out";
    EXPECT_EQ(nc().caps->log_level, 4u);
    EXPECT_EQ(nc().apd_config.data_threshold, 1u << 20);
    EXPECT_EQ(nc().apd_config.region_size_mib, 4096u);
    EXPECT_EQ(nc().apd_config.regions, 8u);
    EXPECT_EQ(nc().apd_config.pct[0], 90u);
    EXPECT_EQ(nc().apd_config.profiles, 1u);
    EXPECT_EQ(core->slot(0).apd.pattern, 2u);
    // A later read offers the alternate, and the request names the group.
    ASSERT_EQ(read(qzsim::connect_settings_of(*srv)), nullptr);
    EXPECT_EQ(nc().ifgroup_ipv4_alt, inet("127.0.0.3"));
    rq = qzsim::info_requests(*srv);
    EXPECT_EQ(rq.back().addr3, (std::array<std::uint8_t, 4>{127, 0, 0, 2}));
}

TEST_F(CapsTest, older_appliances_get_log_level_five_and_from_35_the_access_pattern_words_are_required)
{
    qzsim::connect_settings cs;
    cs.cap_flags2 = 7;
    nc().qzr_max_version = 55;
    ASSERT_EQ(read(cs), nullptr);
    // At 55 the offered 7 is ignored and 5 is used, whereas the test above took its 4 from
    // cap_flags2 at version 60.
    EXPECT_EQ(nc().caps->log_level, 5u);
    cs.send_apd = false;
    // 35 and 34 frame the rule: without the access-pattern words the first fails and the second
    // still succeeds.
    nc().qzr_max_version = 35;
    qz_err_t *e = read(cs);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_SYSTEM);
    EXPECT_STREQ(e->msg, "Cannot get APD configuration values");
    nc().qzr_max_version = 34;
    EXPECT_EQ(read(cs), nullptr);
}

TEST_F(CapsTest, a_status_from_the_appliance_fails_the_read)
{
    srv->force_status(100003, 44, 10004);
    qz_err_t *e = read({});
    ASSERT_NE(e, nullptr);
    // rfind with position 0 is a prefix test, so the text that follows the fixed part is left
    // open.
    EXPECT_EQ(std::string(e->msg).rfind("nfs qzp getinfo failed (nfs: ", 0), 0u) << e->msg;
}

TEST_F(CapsTest, system_information_by_version_and_its_own_loop)
{
    qzsim::connect_settings cs;
    cs.os_version = "QZ Namespace Redirection Service 1.0";
    cs.text2 = "NRS-ONE";
    qzsim::set_connect_settings(*srv, cs);
    struct row {
        qz_uint32_t version;
        std::uint32_t proc;
    } rows[] = {{35, 70}, {36, 163}, {40, 163}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        nc().qzr_max_version = r.version;
        // Two rows expect procedure 163, so without clearing, the last one would count 2 calls.
        srv->clear_calls();
        qzcl_system_info_t info{};
        ASSERT_EQ(qzcl_qzp_get_system_info(0, &info, 15, 1), nullptr);
        EXPECT_STREQ(info.os_version, cs.os_version.c_str());
        EXPECT_STREQ(info.text2, "NRS-ONE");
        EXPECT_EQ(calls_of(r.proc), 1);
    }
    // The redirection service is recognised from the text.
    ASSERT_EQ(qzcl_qzp_set_conn_host_qznrs(0, 1), nullptr);
    EXPECT_EQ(qzcl_qzp_is_conn_host_qznrs(0), 1);
    EXPECT_STREQ(core->slot(0).system_name, "NRS-ONE");
    // An appliance without the NFS program registered: 6035.
    srv->force_rpc_error(100003, 70, PROG_UNAVAIL);
    qzcl_system_info_t info{};
    qz_err_t *e = qzcl_nfs_get_system_info(handle(), &info, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), 6035);
}

TEST_F(CapsTest, the_own_loop_retries_on_a_clean_client_each_time)
{
    // Two answers lost: the third try is answered, on a new stream, as
    // every try starts from a client without the recorded failure.
    srv->add_rule(qzsim::fault_rule{}.call(100003, 70).first(2).answer_rpc_error(SYSTEM_ERR));
    qzcl_system_info_t info{};
    qz_int64_t t0 = now();
    ASSERT_EQ(qzcl_nfs_get_system_info(handle(), &info, 1), nullptr);
    // The two failed tries cost 2 seconds of fake time in all, and with the successful one they
    // make 3 logged calls.
    EXPECT_EQ(now() - t0, 2);
    EXPECT_EQ(calls_of(70), 3);
    EXPECT_STREQ(info.text1, "qzsim");
}
