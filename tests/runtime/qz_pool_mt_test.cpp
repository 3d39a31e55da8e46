#include "runtime/qz_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_pool_test_hooks.h"
#include "support/qz_pool_race.h"

namespace {

class QzPoolMt : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_pool_mt_test");
    }
    void TearDown() override { qz_shutdown(); }
};

// Many threads allocate (waiting and not), write their mark over the whole
// element, check it is still theirs and free: no element is ever handed to
// two threads at once, and the pool ends with every element back.
TEST_F(QzPoolMt, ElementsAreNeverSharedAndAllComeBack)
{
    constexpr int kThreads = 8;
    constexpr int kOps = 5000;
    constexpr qz_uint32_t kCount = 12;
    struct elem {
        qz_uint64_t owner;
        qz_uint64_t pad[3];
    };
    qz_pool_t *p = qz_pool_create("mt", sizeof(elem), kCount, 0, QZ_POOL_FLAG_WAIT, 0);
    ASSERT_NE(p, nullptr);
    std::atomic<int> clashes{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<elem *> mine;
            for (int i = 0; i < kOps; i++) {
                const bool nowait = (i % 3) == 0;
                // Hold at most one element while waiting, so waiters always
                // have someone to free for them.
                if (!nowait)
                    while (mine.size() > 1) {
                        qz_pool_free(p, mine.back());
                        mine.pop_back();
                    }
                auto *e = static_cast<elem *>(qz_pool_alloc(p, nowait ? QZ_TRUE : QZ_FALSE));
                if (e == nullptr) {
                    refused++;
                } else {
                    e->owner = static_cast<qz_uint64_t>(t) << 32 | static_cast<qz_uint32_t>(i);
                    mine.push_back(e);
                }
                if (mine.size() > 2 || (i % 2)) {
                    for (elem *m : mine)
                        if ((m->owner >> 32) != static_cast<qz_uint64_t>(t))
                            clashes++;
                    qz_pool_free(p, mine.front());
                    mine.erase(mine.begin());
                }
            }
            for (elem *m : mine)
                qz_pool_free(p, m);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
    EXPECT_EQ(qz_pool_outstanding(p), 0u);
    EXPECT_EQ(qz_counter_state_bits(&p->available), 0u);
    // Every element is on the stack exactly once.
    std::vector<void *> all;
    while (void *e = qz_pool_alloc(p, QZ_TRUE))
        all.push_back(e);
    EXPECT_EQ(all.size(), kCount);
    for (void *e : all)
        qz_pool_free(p, e);
    qz_pool_destroy(p);
}

// The free that brings the last element home wakes a thread waiting for
// every element (as the job engine's destruction does), which destroys the
// pool: the record must outlive that free. Through qz_pool_free and
// qz_pool_freen; the free is held right after its release until the
// destroyer has finished or is seen waiting for it.
TEST_F(QzPoolMt, DestructionWaitsForTheFreeThatWokeIt)
{
    for (bool as_list : {false, true}) {
        SCOPED_TRACE(as_list ? "qz_pool_freen" : "qz_pool_free");
        qz_pool_t *p = qz_pool_create("race", 32, 2, 0, QZ_POOL_FLAG_WAIT, 0);
        ASSERT_NE(p, nullptr);
        void *out = qz_pool_alloc(p, QZ_TRUE);
        qz_pool_free_race race(p);
        std::thread freer([&] {
            race.arm();
            if (as_list) {
                dl_list_t l;
                dl_init(&l);
                dl_enqueue(&l, static_cast<dl_elem_t *>(out));
                qz_pool_freen(p, &l);
            } else {
                qz_pool_free(p, out);
            }
        });
        void *all = qz_pool_alloc_aff(p, QZ_FALSE, qz_pool_count(p) - 1, 0, 0);
        qz_pool_free(p, all);
        qz_pool_destroy(p);
        race.destroy_done();
        freer.join();
        EXPECT_TRUE(race.held());
        EXPECT_TRUE(race.destroyer_waited());
        EXPECT_FALSE(race.timed_out());
    }
}

// A pool destroyed with elements out goes with the last one back; a free
// of another element that is still running then must end first.
TEST_F(QzPoolMt, FinalReleaseWaitsForAnEarlierFreeStillRunning)
{
    qz_pool_t *p = qz_pool_create("doomed race", 32, 3, 0, QZ_POOL_FLAG_WAIT, 0);
    ASSERT_NE(p, nullptr);
    void *first = qz_pool_alloc(p, QZ_TRUE);
    void *last = qz_pool_alloc(p, QZ_TRUE);
    qz_pool_destroy2(p, 0, QZ_FALSE);
    qz_pool_free_race race(p);
    std::thread freer([&] {
        race.arm();
        qz_pool_free(p, first);
    });
    EXPECT_TRUE(qz_test_wait_until([&] { return race.held(); }));
    qz_pool_free(p, last); // the last one home: releases the pool
    race.destroy_done();
    freer.join();
    EXPECT_TRUE(race.destroyer_waited());
    EXPECT_FALSE(race.timed_out());
}

// A destruction with elements out marks the pool for release by the last
// return and then looks whether they are all back. Held right after the
// mark while that return comes and claims the release: the release must
// wait for the destruction to be done with the record, and the record goes
// exactly once.
TEST_F(QzPoolMt, LastReturnRightAfterTheMarkWaitsForTheDestruction)
{
    static std::mutex m;
    static std::condition_variable cv;
    static qz_pool_t *target;
    static bool marked, free_waited, free_done;
    marked = free_waited = free_done = false;
    const qz_pool_test_hooks_t hooks{
        nullptr,
        [](qz_pool_t *pool) {
            // Only the pointer is compared: the record may already be gone.
            if (pool != target)
                return;
            std::lock_guard<std::mutex> g(m);
            free_waited = true;
            cv.notify_all();
        },
        [](qz_pool_t *pool) {
            if (pool != target)
                return;
            std::unique_lock<std::mutex> g(m);
            marked = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(20), [] { return free_waited || free_done; });
        }};
    qz_pool_t *p = qz_pool_create("marked race", 32, 2, 0, QZ_POOL_FLAG_WAIT, 0);
    ASSERT_NE(p, nullptr);
    target = p;
    void *out = qz_pool_alloc(p, QZ_TRUE);
    qz_pool_set_test_hooks(&hooks);
    const qz_uint64_t freed_before = qz_free_thread_count();
    std::thread destroyer([&] { qz_pool_destroy2(p, 0, QZ_FALSE); });
    {
        std::unique_lock<std::mutex> g(m);
        EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [] { return marked; }));
    }
    qz_pool_free(p, out); // the last one home
    {
        std::lock_guard<std::mutex> g(m);
        free_done = true;
        cv.notify_all();
    }
    destroyer.join();
    qz_pool_set_test_hooks(nullptr);
    target = nullptr;
    EXPECT_TRUE(free_waited) << "the release did not wait for the destruction";
    EXPECT_EQ(qz_free_thread_count() - freed_before, 3u); // zone, links, record
}

} // namespace
