// A failover reported on one thread while others write other HA files of
// the same appliance: each writer's file is recovered by the reporter when
// it can lock it, else by its writer (at its next write, or when it reports
// the same failover); every file ends with what its writer wrote (the
// appliance answers UNSTABLE: the COMMITs' resends bring back what the
// failover lost).
#include <atomic>
#include <thread>

#include "qzcl_ha_fixture.h"

namespace {
TEST_F(QzclHa, FailoverOnOneThreadWhileOthersWrite)
{
    constexpr int kWriters = 3, kWrites = 12;
    constexpr size_t kChunk = 32768;
    std::vector<qz_int32_t> dfds;
    std::vector<std::string> want(kWriters);
    for (int w = 0; w < kWriters; w++)
        dfds.push_back(open(("su1/w" + std::to_string(w)).c_str(), kHaFlags));
    std::atomic<int> started{0};
    std::atomic<bool> failed_over{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kWrites; i++) {
                std::string bytes = pattern(kChunk, static_cast<unsigned>(w * 100 + i));
                want[w] += bytes;
                EXPECT_EQ(write(dfds[w], static_cast<qz_uint64_t>(i) * kChunk, bytes), nullptr);
                (void)qzcl_poll_conn(conn(), 0, 0);
                if (i == 2)
                    started++;
            }
            // This writer's next call reports the failover too.
            while (!failed_over.load())
                std::this_thread::yield();
            qzcl_file_t *f = nullptr;
            ASSERT_EQ(qzcl_get_file_excl(dfds[w], &f), nullptr);
            qzcl_HA_recovery(host());
            qzcl_put_file_excl(f);
        });
    }
    while (started.load() < kWriters)
        std::this_thread::yield();
    qzcl_fake_failover();
    qzcl_HA_recovery(host());
    failed_over = true;
    for (auto &t : writers)
        t.join();
    for (int w = 0; w < kWriters; w++) {
        SCOPED_TRACE(w);
        EXPECT_NE(file(dfds[w])->ha_state, 3u) << log_text();
        EXPECT_EQ(close(dfds[w]), nullptr);
        EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/w" + std::to_string(w)), want[w]));
    }
    // A file scheduled by a later report leaves the recovery at its close.
    EXPECT_EQ(busy(), 0u);
}
} // namespace
