/*
 * Tests the layer under the locks: the pool that hands each thread a wait record with a 16-bit id,
 * the event inside each record, and the deadlines of timed waits. An event remembers one signal
 * until a wait consumes it, and most event tests turn on that. The time tests mostly use a clock
 * they move by hand, while one runs on the system clocks to prove that waits really follow
 * monotonic time. Most tests start the runtime afresh, so ids count from 0 again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_wait.h"
#include "support/qz_pool_race.h"
#include "support/qz_time_fake.h"

namespace {

// The restart for each test is what makes fixed ids such as 0 and 256 predictable.
struct WaitFixture : ::testing::Test {
    qz_thread_waits_global_t *gd = nullptr;
    void SetUp() override
    {
        qz_test_runtime_init();
        gd = qz_thread_waits;
    }
    void TearDown() override { qz_test_runtime_shutdown(); }
};

TEST_F(WaitFixture, IdsNameArrayAndIndex)
{
    // The first waiter handed out after the start is the first record.
    qz_thread_wait_t *first = qz_thread_wait_self();
    EXPECT_EQ(first->id, 0u);
    EXPECT_EQ(first->initialized, 1u);
    EXPECT_EQ(first->next, QZ_THREAD_WAIT_ID_MAX);
    EXPECT_EQ(first->prev, QZ_THREAD_WAIT_ID_MAX);
    std::vector<qz_thread_wait_t *> more;
    // Adds 256 records, ids 1 to 256, to the one with id 0. An array holds 256, so the last of
    // them opens the second array.
    for (int i = 1; i < 257; i++)
        more.push_back(gd->alloc(gd));
    // The 257th distinct waiter starts the second array.
    EXPECT_EQ(more.back()->id, 256u);
    EXPECT_EQ(gd->arrays_num, 2u);
    // The lookup is plain index arithmetic: 258 = 1 * 256 + 2, so array 1, slot 2. It works
    // although that id has not been handed out yet.
    EXPECT_EQ(gd->get_by_id(gd, 258), gd->waiters[1] + 2);
    EXPECT_EQ(gd->get_by_id(gd, 0), first);
    EXPECT_EQ(gd->get_by_id(gd, QZ_THREAD_WAIT_ID_MAX), nullptr);
    for (qz_thread_wait_t *w : more)
        gd->free(gd, w);
}

// 0xFFFF means "none": all 65535 other ids can be handed out, never it.
TEST_F(WaitFixture, NoneIdIsNeverHandedOut)
{
    std::vector<qz_thread_wait_t *> all;
    all.push_back(qz_thread_wait_self());
    // 65534 records plus the thread's own make 65535, with ids 0 to 0xFFFE.
    for (int i = 1; i < 65535; i++) {
        qz_thread_wait_t *w = gd->alloc(gd);
        ASSERT_NE(w->id, QZ_THREAD_WAIT_ID_MAX);
        all.push_back(w);
    }
    EXPECT_EQ(gd->arrays_num, static_cast<qz_uint32_t>(QZ_THREAD_WAITS_GLOBAL_SIZE));
    EXPECT_EQ(all.back()->id, 0xFFFEu);
    // The one slot left would have the none id, so it is passed over; a further array would be
    // needed, and the table is full.
    EXPECT_DEATH(gd->alloc(gd), "!\\(gd->arrays_num < QZ_THREAD_WAITS_GLOBAL_SIZE\\)");
    // Starts at 1 because entry 0 is this thread's own record, which was not obtained through
    // alloc here.
    for (size_t i = 1; i < all.size(); i++)
        gd->free(gd, all[i]);
}

TEST_F(WaitFixture, SignalBeforeWaitReturnsAtOnce)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    qz_event_t *ev = &w->event.base;
    ev->signal(ev, nullptr);
    // Polling leaves the signal pending; the wait below consumes it, so the second poll finds
    // nothing.
    EXPECT_TRUE(ev->poll(ev));
    EXPECT_EQ(qz_event_wait(ev, nullptr, nullptr), 0);
    EXPECT_FALSE(ev->poll(ev));
    EXPECT_EQ(w->event.signal_pending, 0u);
}

TEST_F(WaitFixture, TimedWaitOnTheInjectedClock)
{
    qz_fake_clock clock;
    qz_thread_wait_t *w = qz_thread_wait_self();
    qz_event_t *ev = &w->event.base;
    // A time already passed: the time-out at once.
    struct timespec past;
    // Zero milliseconds ahead is the present moment, and the fake clock stands still: a deadline
    // equal to the current time already counts as reached.
    qz_clock_deadline(&past, 0);
    EXPECT_EQ(qz_event_wait(ev, nullptr, &past), QZ_EVENT_TIMEDOUT);

    // A time ahead: the wait ends when the clock gets there.
    struct timespec ahead;
    // Computed before the thread starts, so both advances below count towards it however late the
    // thread begins to wait.
    qz_clock_deadline(&ahead, 60000);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        qz_thread_wait_t *mine = qz_thread_wait_self();
        result = qz_event_wait(&mine->event.base, nullptr, &ahead);
    });
    clock.advance_sec(59);
    // Gives a wait that ends too early the chance to show itself. One second is still missing, so
    // the result must be untouched.
    for (int i = 0; i < 50; i++)
        std::this_thread::yield();
    EXPECT_EQ(result.load(), -1);
    // 59 + 1 = 60 s, exactly the deadline.
    clock.advance_sec(1);
    waiter.join();
    EXPECT_EQ(result.load(), QZ_EVENT_TIMEDOUT);
}

// Every timed wait of the runtime, given a deadline nobody signals before.
struct timed_wait {
    const char *name;
    std::function<int(const struct timespec *)> wait;
};
// Each entry builds or looks up what it waits on inside the call, so it can run on whichever
// thread calls it.
const timed_wait kTimedWaits[] = {
    {"thread event", [](const struct timespec *d) { return qz_event_wait(&qz_thread_wait_self()->event.base, nullptr, d); }},
    {"named condition variable",
     [](const struct timespec *d) {
         qz_mutex_t m;
         qz_cond_t c;
         qz_mutex_init(&m, "timed wait test");
         qz_cond_init(&c, "timed wait test");
         qz_mutex_lock(&m);
         int r = qz_cond_timedwait(&c, &m, d);
         qz_mutex_unlock(&m);
         qz_cond_destroy(&c);
         qz_mutex_destroy(&m);
         return r;
     }},
    {"light-weight condition variable",
     [](const struct timespec *d) {
         qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
         qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
         qz_lwmutex_lock(&m, nullptr);
         int r = qz_lwcondvar_wait_intern(&m, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv, d);
         qz_lwmutex_unlock(&m, nullptr);
         return r;
     }},
};

// Reads the system clock directly, so the deadlines of the runtime are measured against something
// independent of it.
qz_uint64_t system_monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<qz_uint64_t>(ts.tv_sec) * 1000000000u + static_cast<qz_uint64_t>(ts.tv_nsec);
}

qz_uint64_t ns_of(const struct timespec &ts)
{
    return static_cast<qz_uint64_t>(ts.tv_sec) * 1000000000u + static_cast<qz_uint64_t>(ts.tv_nsec);
}

// Setting the wall clock back an hour does not stretch a wait: it ends when
// the monotonic clock reaches its deadline.
TEST_F(WaitFixture, TimedWaitsIgnoreTheWallClockBeingSetBack)
{
    for (const timed_wait &k : kTimedWaits) {
        SCOPED_TRACE(k.name);
        qz_fake_clock clock;
        struct timespec deadline;
        qz_clock_deadline(&deadline, 100);
        // The wall clock goes back 3600 s while the monotonic clock then gains the full 100 ms, so
        // a correct wait finds its deadline reached, and one on the wall clock would have almost
        // an hour to go.
        clock.step_wall_sec(-3600);
        clock.advance_ms(100);
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = k.wait(&deadline); });
        // Bounded, so that a wrong wait is reported as a failure instead of hanging at the join.
        const bool ended = qz_test_wait_until([&] { return result.load() != -1; }, std::chrono::seconds(5));
        EXPECT_TRUE(ended) << "the wait still runs on the wall clock";
        // The net step is -3600 + 7200 = +3600 s, past the deadline on the wall clock as well;
        // without it the join would never return.
        if (!ended)
            clock.step_wall_sec(7200); // lets a wall-clock wait end too
        waiter.join();
        EXPECT_EQ(result.load(), QZ_EVENT_TIMEDOUT);
    }
}

// On the system clocks a deadline is a point of the monotonic clock, and
// the wait sleeps until then, not less (a condition variable left on the
// wall clock would find that point long past at once).
TEST_F(WaitFixture, TimedWaitsRunOnTheSystemMonotonicClock)
{
    for (const timed_wait &k : kTimedWaits) {
        SCOPED_TRACE(k.name);
        struct timespec deadline;
        const qz_uint64_t before = system_monotonic_ns();
        qz_clock_deadline(&deadline, 20);
        // 20 ms are 20000000 ns. Together with the upper limit of one second this shows that the
        // deadline was taken from the monotonic clock.
        ASSERT_GE(ns_of(deadline), before + 20000000u);
        ASSERT_LT(ns_of(deadline), system_monotonic_ns() + 1000000000u);
        EXPECT_EQ(k.wait(&deadline), QZ_EVENT_TIMEDOUT);
        EXPECT_GE(system_monotonic_ns(), ns_of(deadline));
    }
}

TEST_F(WaitFixture, WaitAfterATimeOutBlocksUntilTheNextSignal)
{
    qz_thread_wait_t *w = nullptr;
    std::atomic<int> stage{0};
    std::thread waiter([&] {
        w = qz_thread_wait_self();
        struct timespec past;
        qz_clock_deadline(&past, 0);
        EXPECT_EQ(qz_event_wait(&w->event.base, nullptr, &past), QZ_EVENT_TIMEDOUT);
        stage = 1;
        // Names what the thread waits for; the wait is given the same pointer and clears the field
        // when it ends.
        w->event.base.wait_src = &stage;
        EXPECT_EQ(qz_event_wait(&w->event.base, &stage, nullptr), 0);
        EXPECT_EQ(w->event.base.wait_src, nullptr);
        stage = 2;
    });
    // stage is tested first because w is an ordinary pointer, written before stage becomes 1 and
    // so readable only after that.
    while (stage.load() != 1 || !__atomic_load_n(&w->event.waiter_waiting, __ATOMIC_ACQUIRE))
        std::this_thread::yield();
    // Still 1: the earlier time-out left no pending signal that would let the second wait through.
    EXPECT_EQ(stage.load(), 1);
    w->event.base.signal(&w->event.base, &stage);
    waiter.join();
    EXPECT_EQ(stage.load(), 2);
}

using WaitDeathTest = WaitFixture;

TEST_F(WaitDeathTest, SignallingTwiceWithoutAWaitStops)
{
    qz_thread_wait_t *w = qz_thread_wait_self();
    w->event.base.signal(&w->event.base, nullptr);
    EXPECT_DEATH(w->event.base.signal(&w->event.base, nullptr), "!\\(!event->signal_pending\\)");
    // The second signal happened only in the child process, so here one signal is pending and one
    // wait uses it up.
    EXPECT_EQ(qz_event_wait(&w->event.base, nullptr, nullptr), 0);
}

TEST_F(WaitDeathTest, FreeingAQueuedWaiterStops)
{
    qz_thread_wait_t *w = gd->alloc(gd);
    // Makes the record look queued without a lock. The link is restored before the next check, so
    // that wait_src alone causes the second stop.
    w->next = 5;
    EXPECT_DEATH(gd->free(gd, w), "!\\(waiter->next == QZ_THREAD_WAIT_ID_MAX\\)");
    w->next = QZ_THREAD_WAIT_ID_MAX;
    w->event.base.wait_src = w;
    EXPECT_DEATH(gd->free(gd, w), "!\\(waiter->event.base.wait_src == NULL\\)");
    w->event.base.wait_src = nullptr;
    gd->free(gd, w);
}

// Runs in a process of its own in which the runtime never started.
TEST(WaitLayerDeath, BeforeTheFirstStartNothingIsHandedOut)
{
    // Death must come from the thread's request for its record, and that is reached only if alloc
    // returned null; if alloc gave a record, the block would finish and the test would fail.
    EXPECT_DEATH(
        {
            if (qz_thread_waits->alloc(qz_thread_waits) == nullptr)
                (void)qz_thread_wait_self();
        },
        "!\\(wait != NULL\\)");
}

TEST(WaitLayer, NotStartedHandsOutNothingAndRestartsAtIdZero)
{
    qz_test_runtime_init();
    EXPECT_EQ(qz_thread_wait_self()->id, 0u);
    qz_test_runtime_shutdown();
    // The table of functions can still be called after the shutdown, but it gives out nothing.
    EXPECT_EQ(qz_thread_waits->alloc(qz_thread_waits), nullptr);
    qz_test_runtime_init();
    // The thread had a record before the shutdown; it must get a new one from the restarted pool,
    // again the first.
    EXPECT_EQ(qz_thread_wait_self()->id, 0u);
    qz_test_runtime_shutdown();
}

} // namespace
