// The Public API's active-statistics exports on the whole library against
// the simulated appliance: they reach the remote layer's statistics calls
// and hand the application the core's figures in the API's order.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <vector>

#include "api/qzp_api_sim_fixture.h"
#include "appliance/qzsim_fs.h"

namespace {

using namespace qzp_api_sim;

constexpr std::uint32_t kUid = 501, kGid = 20;

class StatsApiSim : public ApiSim {
protected:
    StatsApiSim() : ApiSim("qzcl_stats_api_sim_test", true) {}
    void tune(qzsim::options &o) override
    {
        o.prof.users.back().uid = kUid;
        o.prof.users.back().gid = kGid;
    }
    void populate() override
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        f.link(f.get(f.export_id), "su1", f.create(qzsim::T_DIR, 0777, kUid, kGid));
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", &conn), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << app_log_text();
        ApiSim::TearDown();
    }
};

// Write figures come third, fourth, first, second, fifth and sixth; the read
// record carries the four counters and read-ahead's flag.  Each export needs
// the file open in its own direction.
TEST_F(StatsApiSim, ActiveStatisticsReachTheApplication)
{
    qzp_path_t p{"su1", "s"};
    const std::vector<std::uint8_t> in(70000, 0x5C);
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_WRITE | QZP_O_CREAT | QZP_O_NO_KRN, 0644, &fd), 0);
    uint64_t done = 0;
    ASSERT_EQ(qzp_write(fd, in.data(), in.size(), 0, &done), 0);
    qzp_write_stats_t ws{};
    ASSERT_EQ(qzp_get_active_write_stats(fd, &ws), 0);
    const uint64_t n = in.size();
    const uint64_t want[6] = {0, 0, n, n, 0, n + 96};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ws.stats[i], want[i]) << i;
    qzp_read_stats_t rs{};
    EXPECT_EQ(qzp_get_active_read_stats(fd, &rs), 5034);
    ASSERT_EQ(qzp_close_file(fd), 0);

    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_RDONLY, 0, &fd), 0);
    std::vector<std::uint8_t> out(in.size());
    uint64_t got = 0;
    ASSERT_EQ(qzp_read(fd, out.data(), out.size(), 0, &got), 0);
    ASSERT_EQ(got, n);
    ASSERT_EQ(qzp_get_active_read_stats(fd, &rs), 0);
    EXPECT_EQ(rs.stats[0], 1u);
    EXPECT_EQ(rs.stats[1], n);
    EXPECT_LE(rs.flag, 1u);
    EXPECT_EQ(qzp_get_active_write_stats(fd, &ws), 5034);
    ASSERT_EQ(qzp_close_file(fd), 0);
}

}  // namespace
