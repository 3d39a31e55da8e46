#include "runtime/qz_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzAsyncMt : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_async_mt_test");
    }
    void TearDown() override { qz_shutdown(); }
    static qz_async_t *engine(qz_uint32_t entries, qz_uint32_t workers, bool serial = false, bool taskq = false)
    {
        qz_async_params_t p{"test engine", entries, workers, serial ? QZ_TRUE : QZ_FALSE, 0,
                            taskq ? QZ_TRUE : QZ_FALSE};
        qz_async_t *e = qz_async_create(&p);
        EXPECT_NE(e, nullptr);
        return e;
    }
};

// A job that wants `turns` turns, recording how many jobs run at once.
struct job {
    int turns = 1;
    std::atomic<int> ran{0};
    std::atomic<int> *running = nullptr;
    std::atomic<int> *peak = nullptr;
    std::atomic<int> *order = nullptr;
    int my_order = -1;
    static int run(qz_async_t *, qz_uint32_t, void *arg)
    {
        auto *j = static_cast<job *>(arg);
        if (j->running != nullptr) {
            int now = ++*j->running;
            int p = j->peak->load();
            while (now > p && !j->peak->compare_exchange_weak(p, now)) {
            }
            std::this_thread::yield();
            --*j->running;
        }
        if (j->order != nullptr && j->ran.load() == 0)
            j->my_order = (*j->order)++;
        return ++j->ran < j->turns ? QZ_ASYNC_AGAIN : QZ_ASYNC_DONE;
    }
};

TEST_F(QzAsyncMt, JobsRunInTurnsAndAreWaitedFor)
{
    qz_async_t *e = engine(16, 4);
    std::vector<job> jobs(40);
    std::vector<qz_async_handle_t> handles(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i].turns = 1 + static_cast<int>(i % 5);
        ASSERT_EQ(qz_async_enqueue(e, job::run, &jobs[i], &handles[i], QZ_TRUE, i, 0), nullptr);
    }
    for (size_t i = 0; i < jobs.size(); i++) {
        // A job that finished before anyone waited was freed at once: 5008.
        qz_err_t *w = qz_async_wait(e, handles[i]);
        if (w != nullptr) {
            EXPECT_EQ(qz_errno(w), QZ_ERR_INVALID_ARG);
        }
        EXPECT_EQ(jobs[i].ran.load(), jobs[i].turns);
        EXPECT_FALSE(qz_async_is_enqueued(e, handles[i]));
        // Finished and freed: the handle names no job any more.
        qz_err_t *err = qz_async_wait(e, handles[i]);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(qz_errno(err), QZ_ERR_INVALID_ARG);
    }
    EXPECT_EQ(qz_async_wait(e, qz_async_handle_none()), nullptr);
    EXPECT_FALSE(qz_async_is_enqueued(e, qz_async_handle_none()));
    qz_err_t *err = qz_async_wait(e, qz_async_handle_t{999, 0});
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), QZ_ERR_INVALID_ARG);
    qz_async_destroy(e);
}

TEST_F(QzAsyncMt, ConcurrencyLimitAndWaitAll)
{
    qz_async_t *e = engine(8, 3);
    std::atomic<int> running{0}, peak{0};
    std::vector<job> jobs(60);
    for (auto &j : jobs) {
        j.turns = 3;
        j.running = &running;
        j.peak = &peak;
        ASSERT_EQ(qz_async_enqueue(e, job::run, &j, nullptr, QZ_TRUE, 0, 0), nullptr);
    }
    qz_async_wait_all(e);
    for (auto &j : jobs)
        EXPECT_EQ(j.ran.load(), 3);
    EXPECT_LE(peak.load(), 3);
    qz_async_destroy(e);
}

TEST_F(QzAsyncMt, SerialModeRunsOneAtATimeInOrder)
{
    qz_async_t *e = engine(8, 4, true);
    std::atomic<int> running{0}, peak{0}, order{0};
    std::vector<job> jobs(30);
    for (auto &j : jobs) {
        j.turns = 2;
        j.running = &running;
        j.peak = &peak;
        j.order = &order;
        ASSERT_EQ(qz_async_enqueue(e, job::run, &j, nullptr, QZ_TRUE, 0, 0), nullptr);
    }
    qz_async_destroy(e); // waits for all jobs
    EXPECT_EQ(peak.load(), 1);
    for (size_t i = 0; i < jobs.size(); i++)
        EXPECT_EQ(jobs[i].my_order, static_cast<int>(i));
}

// A job that blocks until unblocked; the first time it unblocks itself while
// still running, which must let it run on at once.
struct blocker {
    std::atomic<bool> ready{false};
    qz_async_handle_t h;
    std::atomic<int> runs{0};
    bool self_unblock = false;
    static int run(qz_async_t *e, qz_uint32_t, void *arg)
    {
        auto *b = static_cast<blocker *>(arg);
        while (!b->ready)
            std::this_thread::yield();
        int n = ++b->runs;
        if (n == 1 && b->self_unblock) {
            EXPECT_EQ(qz_async_unblock(e, b->h), nullptr);
        }
        return n < 3 ? QZ_ASYNC_BLOCKED : QZ_ASYNC_DONE;
    }
};

void wait_state(qz_async_t *e, qz_async_handle_t h, qz_uint8_t st)
{
    auto *en = static_cast<qz_async_entry_t *>(qz_pool_idx2ptr(e->entry_pool, h.idx));
    while (__atomic_load_n(&en->ase_run_state, __ATOMIC_ACQUIRE) != st)
        std::this_thread::yield();
}

// Starts a thread that waits for the job and returns once it is waiting.
std::thread start_waiter(qz_async_t *e, qz_async_handle_t h, std::atomic<qz_errno_t> *result)
{
    std::thread t([=] {
        qz_err_t *err = qz_async_wait(e, h);
        *result = err ? qz_errno(err) : 0;
    });
    auto *en = static_cast<qz_async_entry_t *>(qz_pool_idx2ptr(e->entry_pool, h.idx));
    while (__atomic_load_n(&en->waiter, __ATOMIC_ACQUIRE) != 1)
        std::this_thread::yield();
    return t;
}

TEST_F(QzAsyncMt, BlockedJobsRunOnWhenUnblocked)
{
    qz_async_t *e = engine(4, 2, false, true);
    blocker b;
    b.self_unblock = true;
    ASSERT_EQ(qz_async_enqueue(e, blocker::run, &b, &b.h, QZ_TRUE, 0, 0), nullptr);
    b.ready = true;
    // Run 1 unblocked itself, so run 2 followed at once and blocked.
    wait_state(e, b.h, QZ_ASYNC_ENTRY_STATE_BLOCKED);
    EXPECT_EQ(b.runs.load(), 2);
    EXPECT_TRUE(qz_async_is_enqueued(e, b.h));
    EXPECT_EQ(qz_taskq_outside(e->taskq), 1u); // counted on the engine's task queue
    std::atomic<qz_errno_t> waited{-1};
    std::thread waiter = start_waiter(e, b.h, &waited);
    ASSERT_EQ(qz_async_unblock(e, b.h), nullptr);
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    EXPECT_EQ(b.runs.load(), 3);
    EXPECT_EQ(qz_taskq_outside(e->taskq), 0u);
    qz_async_destroy(e);
}

TEST_F(QzAsyncMt, SecondWaiterIsRefused)
{
    qz_async_t *e = engine(4, 1);
    blocker b;
    ASSERT_EQ(qz_async_enqueue(e, blocker::run, &b, &b.h, QZ_TRUE, 0, 0), nullptr);
    b.ready = true;
    std::atomic<qz_errno_t> first{-1};
    std::thread waiter = start_waiter(e, b.h, &first);
    qz_err_t *err = qz_async_wait(e, b.h);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), QZ_ERR_INUSE);
    for (int i = 0; i < 2; i++) {
        wait_state(e, b.h, QZ_ASYNC_ENTRY_STATE_BLOCKED);
        ASSERT_EQ(qz_async_unblock(e, b.h), nullptr);
    }
    waiter.join();
    EXPECT_EQ(first.load(), 0);
    qz_async_destroy(e);
}

TEST_F(QzAsyncMt, FullEngineRefusesOrWaits)
{
    qz_async_t *e = engine(2, 2);
    blocker a, b;
    ASSERT_EQ(qz_async_enqueue(e, blocker::run, &a, &a.h, QZ_TRUE, 0, 0), nullptr);
    ASSERT_EQ(qz_async_enqueue(e, blocker::run, &b, &b.h, QZ_TRUE, 0, 0), nullptr);
    job j;
    qz_err_t *err = qz_async_enqueue(e, job::run, &j, nullptr, QZ_FALSE, 0, 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), QZ_ERR_NOMEM);
    // The enqueue below waits for an entry: a's, freed by its waiter once done.
    std::atomic<qz_errno_t> waited{-1};
    std::thread waiter = start_waiter(e, a.h, &waited);
    std::thread finisher([&] {
        a.ready = true;
        for (int i = 0; i < 2; i++) {
            wait_state(e, a.h, QZ_ASYNC_ENTRY_STATE_BLOCKED);
            EXPECT_EQ(qz_async_unblock(e, a.h), nullptr);
        }
    });
    ASSERT_EQ(qz_async_enqueue(e, job::run, &j, nullptr, QZ_TRUE, 0, 0), nullptr);
    finisher.join();
    waiter.join();
    EXPECT_EQ(waited.load(), 0);
    while (j.ran.load() != 1) // b still holds the other entry, so no wait_all here
        std::this_thread::yield();
    b.ready = true;
    for (int i = 0; i < 2; i++) {
        wait_state(e, b.h, QZ_ASYNC_ENTRY_STATE_BLOCKED);
        ASSERT_EQ(qz_async_unblock(e, b.h), nullptr);
    }
    qz_async_destroy(e);
}

struct isr_record {
    qz_async_isr_t isr{};
    std::atomic<int> runs{0}, completions{0};
    static int run(qz_async_t *, qz_uint32_t, void *arg)
    {
        ++static_cast<isr_record *>(arg)->runs;
        return QZ_ASYNC_DONE;
    }
    static void done(qz_async_t *, qz_async_isr_t *isr)
    {
        ++static_cast<isr_record *>(isr->arg)->completions;
    }
};

TEST_F(QzAsyncMt, InterruptStyleJobsRunOnceWithCompletion)
{
    qz_async_t *e = engine(8, 3);
    std::vector<isr_record> recs(20);
    for (auto &r : recs) {
        r.isr.fn = isr_record::run;
        r.isr.arg = &r;
        r.isr.completion = isr_record::done;
        qz_async_schedule_isr(e, &r.isr);
    }
    qz_async_wait_all(e);
    for (auto &r : recs) {
        EXPECT_EQ(r.runs.load(), 1);
        EXPECT_EQ(r.completions.load(), 1);
    }
    EXPECT_EQ(e->isr_runs, recs.size());
    qz_async_destroy(e);
}

int bad_status(qz_async_t *, qz_uint32_t, void *) { return 7; }

TEST_F(QzAsyncMt, BrokenCallersStop)
{
    EXPECT_DEATH(
        {
            qz_async_t *e = engine(2, 0);
            job j;
            qz_async_enqueue(e, job::run, &j, nullptr, QZ_TRUE, 0, 0);
        },
        "Intentional panic: Cannot use async thread APIs when max concurrency is zero");
    EXPECT_DEATH(
        {
            qz_async_t *e = engine(2, 1);
            qz_async_handle_t h;
            qz_async_enqueue(e, bad_status, nullptr, &h, QZ_TRUE, 0, 0);
            qz_async_wait(e, h);
        },
        "returned unknown status 7");
}

} // namespace
