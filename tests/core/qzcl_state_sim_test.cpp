// On the whole library against the simulated appliance: what the client
// core keeps and sends about a live connection beyond its files: the
// statistics text of a connection that has worked, the appliance's log
// level filtering the lines sent to it, test points and the trace
// configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_query.h"
#include "core/qzcl_log.h"
#include "remote/qzcl_nfs3_query.h"
#include "support/qzcl_core_sim.h"

namespace {

class StateSim : public qzcl_core_sim {
protected:
    StateSim() { sim_.make_su = true; }

    // The connection's slot, pinned for the duration of fn.
    template <typename F> void on_conn(F fn)
    {
        qzcl_conn_t *conn = nullptr;
        qz_err_t *err = qzcl_get_conn(cd_, &conn);
        ASSERT_EQ(err, nullptr) << qz_errstr(err);
        fn(conn);
        qzcl_put_conn(conn);
    }
    bool appliance_logged(const std::string &text)
    {
        for (auto &l : qzsim::log_lines(*srv_))
            if (l.text.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(StateSim, AWorkingConnectionsStatisticsPrintWithItsCounters)
{
    connect(40);
    for (int i = 0; i < 3; i++) {
        qzcl_stat64_t st{};
        EXPECT_EQ(qzcl_stat64(cd_, "su1", &st), nullptr);
    }
    qzcl_conn_stats_t *stats = qzcl_get_stats(cd_);
    ASSERT_NE(stats, nullptr);
    stats->c[QZCL_ST_overlap_writes] = 5;
    char text[16384];
    size_t len = 0;
    ASSERT_EQ(qzcl_print_stats(cd_, text, sizeof text, &len), 0);
    ASSERT_GT(len, 0u);
    ASSERT_LT(len, sizeof text);
    EXPECT_EQ(std::strlen(text), len);
    EXPECT_NE(std::strstr(text, "overlap_writes: 5"), nullptr) << text;
    // The RPC client's own counts of the calls made so far.
    EXPECT_NE(std::strstr(text, "async RPC stats"), nullptr) << text;
    EXPECT_EQ(std::strstr(text, "nsync_sends: 0\n"), nullptr) << text;
    // The next connect of the slot starts from zero counters.
    const qz_int32_t slot = cd_;
    disconnect();
    connect(40);
    ASSERT_EQ(cd_, slot);
    stats = qzcl_get_stats(cd_);
    ASSERT_NE(stats, nullptr);
    for (qz_uint64_t c : stats->c)
        EXPECT_EQ(c, 0u);
}

TEST_F(StateSim, LinesAboveTheAppliancesLevelAreNotSent)
{
    struct row {
        qz_uint32_t version, appliance_level, line_level;
        bool sent;
    };
    // Below 56 the appliance's level is taken as 5.
    const row rows[] = {{56, 6, 6, true}, {56, 6, 7, false}, {56, 3, 4, false}, {40, 9, 5, true}, {40, 9, 6, false}};
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "version " << r.version << " level " << r.line_level);
        qzsim::connect_settings cs = qzsim::connect_settings_of(*srv_);
        cs.cap_flags2 = r.appliance_level;
        qzsim::set_connect_settings(*srv_, cs);
        connect(r.version);
        std::string text = "line " + std::to_string(n++);
        on_conn([&](qzcl_conn_t *c) { qzcl_log_qzr(c, 0, r.line_level, "%s for the appliance", text.c_str()); });
        // The line is one-way: a call answered after it shows it has arrived.
        qzcl_stat64_t st{};
        EXPECT_EQ(qzcl_stat64(cd_, "su1", &st), nullptr);
        EXPECT_EQ(appliance_logged(text + " for the appliance"), r.sent);
        disconnect();
    }
}

TEST_F(StateSim, ATestPointReachesTheAppliance)
{
    connect(40);
    EXPECT_EQ(qzcl_remote_test_point(cd_, 3, 9, "tp-alpha"), nullptr);
    auto &q = qzsim::query(*srv_);
    std::lock_guard<std::mutex> g(q.mu);
    ASSERT_EQ(q.s.test_points.size(), 1u);
    EXPECT_EQ(q.s.test_points[0].name, "tp-alpha");
}

TEST_F(StateSim, TheTraceConfigurationComesFromVersion60)
{
    connect(59);
    unsigned char rec[QZCL_FISL_CONFIG_BYTES];
    qz_err_t *err = qzcl_get_fisl_config_by_conn(cd_, rec);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), 5045);
    disconnect();

    {
        auto &q = qzsim::query(*srv_);
        std::lock_guard<std::mutex> g(q.mu);
        q.s.fisl_comp = 5;
        q.s.fisl_value[1] = 4242;
    }
    connect(60);
    err = qzcl_get_fisl_config_by_conn(cd_, rec);
    ASSERT_EQ(err, nullptr) << qz_errstr(err);
    qzcl_fisl_config_t cfg;
    std::memcpy(&cfg, rec, sizeof cfg);
    EXPECT_EQ(cfg.comp_type, 5u);
    EXPECT_EQ(cfg.value[1], 4242u);
}

} // namespace
