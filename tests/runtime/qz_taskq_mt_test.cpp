/*
 * Puts a task queue under load from several threads and checks that its groups finish in order.
 * Workers add tasks and complete them against the barrier each enqueue returned, while one closer
 * thread turns the open group into a finished one again and again. Each group's event counts
 * itself and compares that count with its group number.
 */
#include "runtime/qz_taskq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzTaskqMt : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_taskq_mt_test");
    }
    void TearDown() override { qz_shutdown(); }
};

struct counting_event {
    qz_event_t base{};
    std::atomic<long> *fired;
    std::atomic<long> *order_errors;
    static void signal(qz_event_t *e, void *arg)
    {
        // The queue passes back a pointer to base, so base has to stay the first member for this
        // cast.
        auto *ce = reinterpret_cast<counting_event *>(e);
        long idx = static_cast<long>(reinterpret_cast<intptr_t>(arg));
        // Groups finish strictly in the order their barriers were added.
        if (ce->fired->fetch_add(1) != idx)
            (*ce->order_errors)++;
    }
};

// Workers enqueue and complete tasks on barriers while one thread closes
// groups: every group's event fires once, in order, and the queue ends idle.
TEST_F(QzTaskqMt, GroupsFinishInOrderUnderLoad)
{
    constexpr int kWorkers = 6, kTasks = 3000, kGroups = 200;
    qz_taskq_t *q = qz_taskq_create(0);
    // While the queue is active, enqueue returns no barrier; the workers need one to complete
    // against.
    qz_taskq_deactivate(q);
    std::atomic<long> fired{0}, order_errors{0};
    // Sized once, because the queue keeps pointers to these events until they fire.
    std::vector<counting_event> events(kGroups);
    for (auto &e : events) {
        e.base.signal = counting_event::signal;
        e.fired = &fired;
        e.order_errors = &order_errors;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; w++)
        workers.emplace_back([&] {
            std::vector<qz_taskq_bar_t *> mine;
            for (int i = 0; i < kTasks; i++) {
                mine.push_back(qz_taskq_enqueue(q, 1));
                // Completion lags behind enqueueing, with up to four tasks held between rounds, so
                // barriers stay pending while later groups are closed.
                if (mine.size() > 4 || (i & 1)) {
                    qz_taskq_complete(q, mine.front(), 1);
                    mine.erase(mine.begin());
                }
            }
            for (qz_taskq_bar_t *b : mine)
                qz_taskq_complete(q, b, 1);
        });
    std::thread closer([&] {
        for (int g = 0; g < kGroups; g++) {
            ASSERT_TRUE(qz_taskq_add_barrier(q, &events[g].base, reinterpret_cast<void *>(static_cast<intptr_t>(g))));
            std::this_thread::yield();
        }
        stop = true;
    });
    for (auto &t : workers)
        t.join();
    closer.join();
    EXPECT_EQ(fired.load(), kGroups);
    EXPECT_EQ(order_errors.load(), 0);
    qz_taskq_reactivate(q);
    qz_taskq_destroy(q);
}

} // namespace
