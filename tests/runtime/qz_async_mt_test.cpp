#include "runtime/qz_async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"
#include "support/qz_pool_race.h"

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
    while ((__atomic_load_n(&en->waiter, __ATOMIC_ACQUIRE) & QZ_ASYNC_WAITER) == 0)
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

// A job that logs each call's worker and letter, asks for `turns` calls,
// and (when block_at is set) blocks once after that call.
struct logger {
    char letter = '?';
    int turns = 1;
    int block_at = 0;
    std::atomic<bool> *gate = nullptr; // the first call waits for it
    std::atomic<int> calls{0};
    std::atomic<bool> entered{false};
    std::vector<qz_uint32_t> workers; // written by the job's calls only
    std::string *log = nullptr;
    std::mutex *log_lock = nullptr;
    static int run(qz_async_t *, qz_uint32_t worker, void *arg)
    {
        auto *l = static_cast<logger *>(arg);
        l->entered = true;
        if (l->gate != nullptr && l->calls.load() == 0)
            while (!l->gate->load())
                std::this_thread::yield();
        l->workers.push_back(worker);
        if (l->log != nullptr) {
            std::lock_guard<std::mutex> g(*l->log_lock);
            *l->log += l->letter;
        }
        const int n = ++l->calls;
        if (n == l->block_at)
            return QZ_ASYNC_BLOCKED;
        return n < l->turns ? QZ_ASYNC_AGAIN : QZ_ASYNC_DONE;
    }
};

// A job bound to a worker of its own runs all its calls there, also after
// being blocked and with other jobs pending, and that worker runs nothing
// else meanwhile. Once it is done the worker serves everyone again.
TEST_F(QzAsyncMt, SpecificJobKeepsItsOwnWorker)
{
    qz_async_t *e = engine(16, 2);
    logger bound;
    bound.turns = 6;
    bound.block_at = 3;
    qz_async_handle_t hb;
    ASSERT_EQ(qz_async_enqueue_specific(e, logger::run, &bound, &hb, 0, 0), nullptr);
    wait_state(e, hb, QZ_ASYNC_ENTRY_STATE_BLOCKED);
    EXPECT_NE(e->flags & QZ_ASYNC_RUN_SPECIFIC_JOB, 0u);
    // Both workers taken (one bound, one by a job of its own): no third.
    logger other_bound;
    other_bound.turns = 2;
    std::atomic<bool> gate{false};
    other_bound.gate = &gate;
    qz_async_handle_t ho;
    ASSERT_EQ(qz_async_enqueue_specific(e, logger::run, &other_bound, &ho, 0, 0), nullptr);
    logger refused;
    qz_async_handle_t hr;
    qz_err_t *err = qz_async_enqueue_specific(e, logger::run, &refused, &hr, 0, 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), QZ_ERR_NOMEM);
    EXPECT_TRUE(qz_async_handle_is_none(hr));
    std::atomic<qz_errno_t> waited{-1};
    std::thread w1 = start_waiter(e, ho, &waited);
    gate = true;
    w1.join();
    EXPECT_EQ(waited.load(), 0);
    // Ordinary jobs, several turns each, while the bound job is blocked.
    std::vector<logger> jobs(10);
    std::vector<qz_async_handle_t> hs(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i].turns = 3;
        ASSERT_EQ(qz_async_enqueue(e, logger::run, &jobs[i], &hs[i], QZ_TRUE, 0, 0), nullptr);
    }
    for (auto &j : jobs)
        while (j.calls.load() != 3)
            std::this_thread::yield();
    waited = -1;
    std::thread w2 = start_waiter(e, hb, &waited);
    ASSERT_EQ(qz_async_unblock(e, hb), nullptr);
    w2.join();
    EXPECT_EQ(waited.load(), 0);
    ASSERT_EQ(bound.workers.size(), 6u);
    for (qz_uint32_t w : bound.workers)
        EXPECT_EQ(w, bound.workers[0]);
    for (auto &j : jobs)
        for (qz_uint32_t w : j.workers)
            EXPECT_NE(w, bound.workers[0]);
    // The worker is an ordinary one again.
    EXPECT_EQ(__atomic_load_n(&e->workers[bound.workers[0]].index, __ATOMIC_ACQUIRE), bound.workers[0]);
    qz_async_destroy(e);

    qz_async_t *serial = engine(4, 2, true);
    err = qz_async_enqueue_specific(serial, logger::run, &refused, &hr, 0, 0);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), QZ_ERR_NOT_SUPPORTED);
    qz_async_destroy(serial);
}

// A job marked to finish is done without another call of its run function,
// whether it is pending, blocked (on any worker or its own) or running.
TEST_F(QzAsyncMt, MarkedJobFinishesWithoutAnotherRun)
{
    enum class when { pending, blocked, blocked_specific, running };
    for (when w : {when::pending, when::blocked, when::blocked_specific, when::running}) {
        SCOPED_TRACE(static_cast<int>(w));
        qz_async_t *e = engine(4, 1);
        std::atomic<bool> gate{false};
        logger busy; // holds the only worker while the job is pending
        busy.gate = &gate;
        logger j;
        j.turns = 5;
        qz_async_handle_t h;
        int calls_before = 0;
        switch (w) {
        case when::pending:
            ASSERT_EQ(qz_async_enqueue(e, logger::run, &busy, nullptr, QZ_TRUE, 0, 0), nullptr);
            ASSERT_EQ(qz_async_enqueue(e, logger::run, &j, &h, QZ_TRUE, 0, 0), nullptr);
            break;
        case when::blocked:
        case when::blocked_specific:
            j.block_at = 1;
            ASSERT_EQ(w == when::blocked ? qz_async_enqueue(e, logger::run, &j, &h, QZ_TRUE, 0, 0)
                                         : qz_async_enqueue_specific(e, logger::run, &j, &h, 0, 0),
                      nullptr);
            wait_state(e, h, QZ_ASYNC_ENTRY_STATE_BLOCKED);
            calls_before = 1;
            break;
        case when::running:
            j.gate = &gate;
            ASSERT_EQ(qz_async_enqueue(e, logger::run, &j, &h, QZ_TRUE, 0, 0), nullptr);
            while (!j.entered)
                std::this_thread::yield();
            calls_before = 1; // the call in progress
            break;
        }
        std::atomic<qz_errno_t> waited{-1};
        std::thread waiter = start_waiter(e, h, &waited);
        ASSERT_EQ(qz_async_finish(e, h), nullptr);
        gate = true;
        waiter.join();
        EXPECT_EQ(waited.load(), 0);
        EXPECT_EQ(j.calls.load(), calls_before);
        qz_err_t *err = qz_async_finish(e, h); // freed by its waiter
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(qz_errno(err), QZ_ERR_INVALID_ARG);
        qz_async_destroy(e);
    }
}

// With a time slice a job gets several calls per turn; without, one call,
// so two jobs on one worker take turns.
TEST_F(QzAsyncMt, TimeSliceGivesSeveralCallsPerTurn)
{
    struct row {
        qz_uint64_t slice;
        const char *log;
    };
    for (const row &r : {row{0, "ABABABABAB"}, row{~0ull, "AAAAABBBBB"}}) {
        qz_async_set_time_slice(r.slice);
        qz_async_t *e = engine(4, 1);
        std::string log;
        std::mutex lock;
        std::atomic<bool> gate{false};
        logger a, b;
        for (logger *l : {&a, &b}) {
            l->turns = 5;
            l->log = &log;
            l->log_lock = &lock;
        }
        a.letter = 'A';
        b.letter = 'B';
        a.gate = &gate; // b is pending before a's first call returns
        ASSERT_EQ(qz_async_enqueue(e, logger::run, &a, nullptr, QZ_TRUE, 0, 0), nullptr);
        ASSERT_EQ(qz_async_enqueue(e, logger::run, &b, nullptr, QZ_TRUE, 0, 0), nullptr);
        gate = true;
        qz_async_wait_all(e);
        EXPECT_EQ(log, r.log);
        qz_async_destroy(e);
    }
    qz_async_set_time_slice(0);
    EXPECT_EQ(qz_async_time_slice(), 0u);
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

// qz_async_wait frees the entry of the job it waited for; that free wakes
// the destroying thread's wait for all jobs, and the engine (its entry pool
// with it) must not go before the free is over. The free is held right
// after its release until the destruction has finished or is seen waiting.
TEST_F(QzAsyncMt, DestroyWaitsForTheWaiterStillFreeingItsEntry)
{
    qz_async_t *e = engine(2, 1);
    std::atomic<bool> go{false};
    auto gate = [](qz_async_t *, qz_uint32_t, void *arg) -> int {
        qz_test_wait_until([arg] { return static_cast<std::atomic<bool> *>(arg)->load(); });
        return QZ_ASYNC_DONE;
    };
    qz_async_handle_t h;
    ASSERT_EQ(qz_async_enqueue(e, gate, &go, &h, QZ_TRUE, 0, 0), nullptr);
    qz_pool_free_race race(e->entry_pool);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        race.arm();
        qz_err_t *err = qz_async_wait(e, h);
        result = err ? qz_errno(err) : 0;
    });
    auto *en = static_cast<qz_async_entry_t *>(qz_pool_idx2ptr(e->entry_pool, h.idx));
    EXPECT_TRUE(qz_test_wait_until([en] { return (__atomic_load_n(&en->waiter, __ATOMIC_ACQUIRE) & QZ_ASYNC_WAITER) != 0; }));
    go = true;
    qz_async_destroy(e);
    race.destroy_done();
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(race.held());
    EXPECT_TRUE(race.destroyer_waited());
    EXPECT_FALSE(race.timed_out());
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
