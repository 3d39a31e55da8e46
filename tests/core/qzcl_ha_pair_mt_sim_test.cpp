// A failover of the simulated HA pair met on one thread (inside its
// INCLUDE) while other threads write their own HA files over the same
// connection: the reporter recovers each file it can lock, the others are
// recovered by their writers at their next write, and every file the
// appliance holds ends with what its writer wrote.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "qzcl_ha_pair_fixture.h"
#include "support/qzcl_file_holder.h"

namespace {
using namespace ha_pair_sim;

TEST_F(HaPairSim, FailoverMetOnOneThreadWhileOthersWrite)
{
    constexpr int kWriters = 3, kWrites = 16;
    constexpr size_t kChunk = 64 * KiB;
    qz_int32_t base = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    qz_int32_t u = open_ha("su1/u");
    ASSERT_EQ(include(base, u, 0, 0, 4 * KiB), nullptr);
    std::vector<qz_int32_t> dfds;
    for (int w = 0; w < kWriters; w++)
        dfds.push_back(open_ha(("su1/w" + std::to_string(w)).c_str()));
    std::vector<std::string> want(kWriters);
    std::atomic<int> started{0};
    std::atomic<bool> failed_over{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; i++) {
                const std::string bytes = seeded_bytes(kChunk, static_cast<unsigned>(w * 100 + i));
                want[w] += bytes;
                qz_err_t *err = write(dfds[w], static_cast<qz_uint64_t>(i) * kChunk, bytes);
                EXPECT_EQ(err, nullptr) << qz_errstr(err);
                if (i == 3)
                    started++;
                // Half of the writes after the failover.
                if (i == kWrites / 2)
                    while (!failed_over.load())
                        std::this_thread::yield();
            }
            qz_err_t *err = qzcl_fsync(dfds[w], 0);
            EXPECT_EQ(err, nullptr) << qz_errstr(err);
        });
    }
    while (started.load() < kWriters)
        std::this_thread::yield();
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    qz_err_t *err = include(base, u, 4 * KiB, 4 * KiB, 4 * KiB);
    EXPECT_EQ(err, nullptr) << qz_errstr(err);
    failed_over = true;
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    for (int w = 0; w < kWriters; w++) {
        SCOPED_TRACE(w);
        EXPECT_EQ(file(dfds[w])->ha_state, 0u) << log_text();
        EXPECT_EQ(file(dfds[w])->ha_recoveries, 1u) << log_text();
        expect_pool_whole(dfds[w]);
        EXPECT_EQ(qzcl_close(dfds[w]), nullptr);
        EXPECT_TRUE(same_bytes(held("w" + std::to_string(w)), want[w]));
    }
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_HA_get_qzr_list_entry(kHost)->busy, 0u) << "every scheduled file left the recovery";
    qz_mutex_unlock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_EQ(qzcl_close(base), nullptr);
    EXPECT_TRUE(same_bytes(held("u"), base_bytes.substr(0, 8 * KiB)));
}

// A file whose write lock another thread holds when the failover is
// reported: the reporter's try-lock fails and skips it (it stays
// scheduled, `busy` counts it); the next write on it, once the holder let
// go, recovers it first, and `busy` comes back to 0.
TEST_F(HaPairSim, FileSkippedByTheTryLockIsRecoveredByItsNextWrite)
{
    qz_int32_t base = -1;
    ASSERT_EQ(qzcl_open(cd_, "su1/base", 0, 0644, 0, &base), nullptr);
    qz_int32_t u = open_ha("su1/u"), dfd = open_ha("su1/t");
    ASSERT_EQ(include(base, u, 0, 0, 4 * KiB), nullptr);
    const std::string a = seeded_bytes(64 * KiB, 51), b = seeded_bytes(32 * KiB, 52);
    put(dfd, 0, a);
    qzcl_file_holder holder(dfd);
    std::vector<int> rules = qzsim::failover(*srv_, qzsim::failover_plan{{55}, true});
    qz_err_t *err = include(base, u, 4 * KiB, 4 * KiB, 4 * KiB);
    EXPECT_EQ(err, nullptr) << qz_errstr(err);
    EXPECT_EQ(srv_->rule_counts(rules[0]).acted, 1u);
    EXPECT_TRUE(logged("TryLock failed for su1/t so skip it")) << log_text();
    EXPECT_EQ(file(dfd)->ha_state, 1u);
    EXPECT_EQ(file(u)->ha_recoveries, 1u);
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_HA_get_qzr_list_entry(kHost)->busy, 1u);
    qz_mutex_unlock(&qzcl->ha_mutex);
    holder.release();
    EXPECT_FALSE(same_bytes(held("t"), a)) << "not recovered yet";
    put(dfd, a.size(), b);
    EXPECT_EQ(file(dfd)->ha_state, 0u);
    EXPECT_EQ(file(dfd)->ha_recoveries, 1u) << log_text();
    qz_mutex_lock(&qzcl->ha_mutex);
    EXPECT_EQ(qzcl_HA_get_qzr_list_entry(kHost)->busy, 0u);
    qz_mutex_unlock(&qzcl->ha_mutex);
    EXPECT_TRUE(logged("Finished HA Recovery for QZR " + std::string(kHost)));
    EXPECT_EQ(qzcl_fsync(dfd, 0), nullptr);
    expect_pool_whole(dfd);
    expect_pool_whole(u);
    EXPECT_EQ(qzcl_close(dfd), nullptr);
    EXPECT_EQ(qzcl_close(u), nullptr);
    EXPECT_EQ(qzcl_close(base), nullptr);
    EXPECT_TRUE(same_bytes(held("t"), a + b));
    EXPECT_TRUE(same_bytes(held("u"), base_bytes.substr(0, 8 * KiB)));
}
} // namespace
