/*
 * Checks the task queue's accounting from a single thread. An active queue counts tasks in one
 * word outside barriers and enqueue returns null; a deactivated one, or one created with the
 * always-barriers flag, returns the barrier that counts the task. The caller must hand that same
 * pointer back on completion. Closing a group attaches an event to its barrier, and the recorded
 * arguments show when and in what order events fire.
 */
#include "runtime/qz_taskq.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzTaskq : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_taskq_test");
    }
    void TearDown() override { qz_shutdown(); }
};

// An event that records its signals (the argument of each, in order).
struct recording_event {
    qz_event_t base{};
    std::vector<void *> *log;
    static void signal(qz_event_t *e, void *arg)
    {
        reinterpret_cast<recording_event *>(e)->log->push_back(arg);
    }
    explicit recording_event(std::vector<void *> *l) : log(l) { base.signal = signal; }
};

// New tasks join the barrier at the tail. The cast relies on the list link being at the start of
// the barrier.
qz_taskq_bar_t *open_barrier(qz_taskq_t *q) { return reinterpret_cast<qz_taskq_bar_t *>(q->bars.adl_tail); }

TEST_F(QzTaskq, ActiveQueueCountsOutsideBarriers)
{
    qz_taskq_t *q = qz_taskq_create(0);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(qz_taskq_enqueue(q, 3), nullptr);
    EXPECT_EQ(qz_taskq_outside(q), 3u);
    // The outside count sits in the upper 32 bits, so three tasks read as 3 shifted by 32.
    EXPECT_EQ(q->deactivated_cnts, 3ull << 32);
    for (int i = 0; i < 3; i++)
        qz_taskq_complete(q, nullptr, 1);
    EXPECT_EQ(q->deactivated_cnts, 0u);
    qz_taskq_destroy(q);
}

TEST_F(QzTaskq, BarriersFinishInOrderAndChain)
{
    std::vector<void *> log;
    recording_event first(&log), second(&log);
    int a1 = 1, a2 = 2;
    qz_taskq_t *q = qz_taskq_create(0);
    qz_taskq_deactivate(q);
    qz_taskq_bar_t *b1 = qz_taskq_enqueue(q, 2);
    ASSERT_EQ(b1, open_barrier(q));
    EXPECT_EQ(b1->task_cnt, 3u); // 1 of its own + 2
    ASSERT_TRUE(qz_taskq_add_barrier(q, &first.base, &a1));
    qz_taskq_bar_t *b2 = qz_taskq_enqueue(q, 1);
    ASSERT_EQ(b2, open_barrier(q));
    ASSERT_NE(b2, b1);
    ASSERT_TRUE(qz_taskq_add_barrier(q, &second.base, &a2));
    // The second group finishes first, but its barrier also waits for the first.
    qz_taskq_complete(q, b2, 1);
    // b2 has no tasks left, yet nothing may fire while b1 still has two.
    EXPECT_TRUE(log.empty());
    qz_taskq_complete(q, b1, 2); // b1 reaches 0: signals, and completes b2's wait
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], &a1);
    EXPECT_EQ(log[1], &a2);
    EXPECT_EQ(open_barrier(q)->task_cnt, 1u); // idle again
    // Finished barriers leave the list; only the open one remains.
    EXPECT_EQ(adl_list_count(&q->bars), 1u);
    qz_taskq_reactivate(q);
    qz_taskq_destroy(q);
}

TEST_F(QzTaskq, AlwaysBarriersIgnoresActivation)
{
    // This queue is never deactivated, yet enqueue must return a barrier.
    qz_taskq_t *q = qz_taskq_create(QZ_TASKQ_ALWAYS_BARRIERS);
    qz_taskq_bar_t *b = qz_taskq_enqueue(q, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(qz_taskq_outside(q), 0u);
    qz_taskq_complete(q, b, 4);
    qz_taskq_destroy(q);
}

TEST_F(QzTaskq, DestroyingABusyQueueStops)
{
    // The block runs in a child process, so the queue left busy does not reach the fixture's
    // shutdown. Here the outside count stops the destruction; in the next case it is the open
    // barrier's count, 2 where an idle one has 1.
    EXPECT_DEATH(
        {
            qz_taskq_t *q = qz_taskq_create(0);
            qz_taskq_enqueue(q, 1);
            qz_taskq_destroy(q);
        },
        "q->deactivated_cnts.val == 0");
    EXPECT_DEATH(
        {
            qz_taskq_t *q = qz_taskq_create(QZ_TASKQ_ALWAYS_BARRIERS);
            qz_taskq_enqueue(q, 1);
            qz_taskq_destroy(q);
        },
        "task_cnt\\) == 1");
}

} // namespace
