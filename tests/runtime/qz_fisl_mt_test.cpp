/*
 * Races four recording threads against two threads that each stop and restart the line log 200
 * times. The recorders also ship their own lines, and the send callback drains the ring and logs
 * again from inside the shipment. How many lines or stops succeed depends on timing, so the test
 * asks only that there were some.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/qz_fisl.h"

namespace {

std::atomic<long> g_sent{0};

int count_send(void *, qz_dring_t *ring)
{
    char buf[QZ_FISL_LINE_MAX + 1] = {};  // the last byte stays the terminator
    while (qz_dring_deq(ring, buf, QZ_FISL_LINE_MAX) == 1)
        g_sent++;
    qz_fisl_log(1, 1, 0, 0, "from the callback");
    return 1;
}

// Recorders, shippers, stoppers and restarts at once: no freed ring or
// configuration is touched (ASan), no access races (TSan), no deadlock.
TEST(FislMt, RecordsShipmentsStopsAndRestartsRace)
{
    qz_fisl_config_t cfg{};
    cfg.kind = QZ_FISL_KIND_SMS;
    cfg.buffer_size = QZ_FISL_MIN_SIZE;
    cfg.mode = 1;
    cfg.send_cb = count_send;
    ASSERT_EQ(qz_fisl_init(&cfg), 1);
    std::atomic<bool> stop{false};
    std::atomic<long> recorded{0};
    // Only the addresses serve, as distinct connection tags; the values are never read.
    int tags[4];
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            qz_fisl_set_thread_tag(&tags[i]);
            for (int n = 0; !stop.load(); n++) {
                // Adds 1 for a line that was kept and 0 for one that met a stopped log.
                recorded += qz_fisl_log(1, 1, 0, 0, "[%5u] line %d of %d", 1u, n, i);
                if (n % 64 == 0)
                    qz_fisl_dump_conn(&tags[i]);
            }
        });
    std::atomic<int> stopped{0};
    std::thread stopper([&] {
        for (int r = 0; r < 200; r++) {
            stopped += qz_fisl_shutdown(0);
            // The result is ignored because the other stopper may have started the log first,
            // which makes this start a refused one.
            qz_fisl_init(&cfg);
        }
    });
    std::thread second_stopper([&] {
        for (int r = 0; r < 200; r++) {
            stopped += qz_fisl_shutdown(0);
            qz_fisl_init(&cfg);
        }
    });
    stopper.join();
    second_stopper.join();
    // Set only after both stoppers are done, so the recorders keep running through all the
    // restarts.
    stop = true;
    for (auto &t : threads)
        t.join();
    qz_fisl_shutdown(0);
    EXPECT_GT(recorded.load(), 0);
    EXPECT_GT(stopped.load(), 0);
}

}  // namespace
