// Connects, disconnects and calls on other connections at once: no call
// waits on another connection's disconnect, and no descriptor outlives
// its record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"

namespace {

using qzp_test::LibTest;

TEST_F(LibTest, ConnectDisconnectAndCallsRace)
{
    make_instance();
    ASSERT_EQ(qzpi_set_max_connections(1024), 0);
    // One connection that every thread also calls on meanwhile.
    qzp_conn_config_t shared_cfg = v5();
    qzp_descriptor_t shared = 0;
    ASSERT_EQ(connect5(&shared_cfg, &shared), 0);
    constexpr int kThreads = 6, kRounds = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            qzp_conn_config_t c = v5();
            for (int i = 0; i < kRounds; i++) {
                qzp_descriptor_t d = 0;
                if (qzp_connect_with_config(inst, t % 2 == 0 ? "a1" : "a2", nullptr, 5, &c, &d) != 0) {
                    failures++;
                    continue;
                }
                qzpi_server_property_t prop{};
                if (qzpi_get_server_property(shared, &prop) != 0 || qzpi_get_server_property(d, &prop) != 0)
                    failures++;
                if (qzp_disconnect(d) != 0)
                    failures++;
                // A disconnected descriptor never resolves again.
                if (qzpi_get_server_property(d, &prop) != 5008)
                    failures++;
            }
        });
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(fake->conn_count, 1);
    EXPECT_EQ(_qzp_dt_count(), 2u);  // the instance and the shared connection
}

// A disconnect and a call on the same connection: the call either runs
// before and succeeds, or finds the record gone (5008), never a freed one.
TEST_F(LibTest, DisconnectRacingCallsOnTheSameConnection)
{
    make_instance();
    for (int round = 0; round < 40; round++) {
        qzp_conn_config_t c = v5();
        qzp_descriptor_t d = 0;
        ASSERT_EQ(qzp_connect_with_config(inst, "a1", nullptr, 5, &c, &d), 0);
        std::atomic<bool> go{false};
        std::atomic<int> bad{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < 3; t++)
            ts.emplace_back([&] {
                while (!go.load()) {
                }
                for (int i = 0; i < 20; i++) {
                    qzpi_server_property_t prop{};
                    int rc = qzpi_get_server_property(d, &prop);
                    if (rc != 0 && rc != 5008)
                        bad++;
                }
            });
        go = true;
        EXPECT_EQ(qzp_disconnect(d), 0);
        for (auto &t : ts)
            t.join();
        EXPECT_EQ(bad.load(), 0);
    }
}

}  // namespace
