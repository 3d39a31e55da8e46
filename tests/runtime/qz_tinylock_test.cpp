/*
 * Checks the runtime's shared/exclusive lock, its two small mutexes and its condition variable,
 * mostly by who gets the lock next and in what order. The shared/exclusive tests run largely on
 * one thread: the fixture lends out extra wait records, each queues a deferred request, and the
 * queue links and events are examined between releases. A release grants the lock before the
 * waiter runs, so holder counts can be checked before the request is completed. Tests with real
 * threads first spin until a thread's id shows up in the lock or list, because only then is the
 * arrival order fixed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_wait.h"
#include "support/qz_time_fake.h"

namespace {

// Serves both as the end of a queue (a record's next) and as the mark of an empty one (a lock's
// wait_id or a list head).
constexpr qz_uint16_t NONE = QZ_THREAD_WAIT_ID_MAX;

// Has no time limit, so a condition that never comes true hangs the test instead of failing it.
// The predicates run while other threads write, hence the atomic loads in them.
template <typename Pred> void wait_until(Pred pred)
{
    while (!pred())
        std::this_thread::yield();
}

// Each test gets a freshly started runtime. Records borrowed through waiter() belong to the
// fixture, so a test must complete each request it queued before it ends: a record still linked
// into a queue may not be freed.
struct LwFixture : ::testing::Test {
    qz_thread_waits_global_t *gd = nullptr;
    std::vector<qz_thread_wait_t *> extra;

    void SetUp() override
    {
        qz_test_runtime_init();
        gd = qz_thread_waits;
    }
    void TearDown() override
    {
        // Records go back while the runtime is still up, since they belong to its pool.
        for (qz_thread_wait_t *w : extra)
            gd->free(gd, w);
        qz_test_runtime_shutdown();
    }
    // A waiter of its own, so that one thread can queue several requests.
    qz_thread_wait_t *waiter()
    {
        extra.push_back(gd->alloc(gd));
        return extra.back();
    }
    // Polling only looks at the event and leaves the signal in place, so a test may ask repeatedly
    // and the later wait still finds it.
    static bool signalled(qz_thread_wait_t *w) { return w->event.base.poll(&w->event.base); }
    // Queues a deferred request for w; it must have to wait.
    static void queue(qz_lwlock_t *l, qz_uint32_t mode, qz_thread_wait_t *w)
    {
        // A request granted at once would return 0 and fail here. ASSERT leaves only this helper,
        // so the calling test carries on after a failure.
        ASSERT_EQ(qz_lwlock_lock(l, mode | QZ_LWLOCK_DEFERRED, w, nullptr), QZ_LWLOCK_QUEUED);
    }
    // Completes a deferred request that has been granted.
    static void take(qz_lwlock_t *l, qz_uint32_t mode, qz_thread_wait_t *w)
    {
        // Checked first because the wait below has no deadline: without a signal it would block
        // forever, while a failed ASSERT returns before reaching it.
        ASSERT_TRUE(signalled(w));
        // The releasing side has already recorded the grant in the lock word, so this does not
        // compete for the lock; it consumes the signal and leaves the record ready for use again.
        qz_thread_wait_event_wait(l, mode, w, nullptr);
        EXPECT_EQ(w->next, NONE);
    }
};

// In locked, bit 0 is the unfair flag, bit 1 the exclusive holder, and the shared count starts at
// bit 2. An unfair lock with two readers reads 2 * 4 + 1 = 9: 9 >> 2 gives 2, and 9 & 2 gives 0,
// so no exclusive holder.
qz_uint16_t shared_holders(const qz_lwlock_t *l) { return static_cast<qz_uint16_t>(qz_lwlock_read(l).locked >> 2); }
bool held_exclusive(const qz_lwlock_t *l) { return (qz_lwlock_read(l).locked & 2) != 0; }

// Fair lock held exclusively, queue (oldest first) R1, R2, W, R3.
TEST_F(LwFixture, FairLockGrantsInArrivalOrderBatchingReaders)
{
    qz_lwlock_t l;
    qz_lwlock_init(&l, 0);
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
    qz_thread_wait_t *r1 = waiter(), *r2 = waiter(), *w = waiter(), *r3 = waiter();
    queue(&l, QZ_LWLOCK_SHARED, r1);
    queue(&l, QZ_LWLOCK_SHARED, r2);
    queue(&l, QZ_LWLOCK_EXCLUSIVE, w);
    queue(&l, QZ_LWLOCK_SHARED, r3);
    // wait_id names the newest waiter and each next leads to an older one, so the queue reads R3,
    // W, R2, R1.
    EXPECT_EQ(l.wait_id, r3->id);

    // The release walks from the oldest end and grants the run of readers R1 and R2 together,
    // stopping at W. R3 could share the lock with them but came after W, so it stays.
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    EXPECT_EQ(shared_holders(&l), 2u);
    EXPECT_FALSE(held_exclusive(&l));
    EXPECT_TRUE(signalled(r1));
    EXPECT_TRUE(signalled(r2));
    EXPECT_FALSE(signalled(w));
    EXPECT_FALSE(signalled(r3));
    // The granted readers were cut from the old end, so the newest waiter is still R3, and W is
    // now the last link.
    EXPECT_EQ(l.wait_id, r3->id);
    EXPECT_EQ(r3->next, w->id);
    EXPECT_EQ(w->next, NONE);
    take(&l, QZ_LWLOCK_SHARED, r1);
    take(&l, QZ_LWLOCK_SHARED, r2);

    // The count drops from 2 to 1, and W can't be let in while a reader remains.
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr); // R1 leaves
    EXPECT_FALSE(signalled(w));
    // The count reaches 0, so this release hands the lock straight to W: the exclusive bit is set
    // before W completes its request.
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr); // R2, the last reader
    EXPECT_TRUE(held_exclusive(&l));
    EXPECT_EQ(shared_holders(&l), 0u);
    EXPECT_FALSE(signalled(r3));
    take(&l, QZ_LWLOCK_EXCLUSIVE, w);

    // R3 is alone in the queue, so it is granted and the queue becomes empty.
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr); // W
    EXPECT_EQ(shared_holders(&l), 1u);
    EXPECT_EQ(l.wait_id, NONE);
    take(&l, QZ_LWLOCK_SHARED, r3);
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    qz_lwlock_destroy(&l);
}

// Unfair lock held exclusively, queue (oldest first) R1, W, R2.
TEST_F(LwFixture, UnfairLockLetsEveryReaderPastTheWriter)
{
    qz_lwlock_t l;
    qz_lwlock_init(&l, QZ_LWLOCK_UNFAIR);
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
    qz_thread_wait_t *r1 = waiter(), *w = waiter(), *r2 = waiter();
    queue(&l, QZ_LWLOCK_SHARED, r1);
    queue(&l, QZ_LWLOCK_EXCLUSIVE, w);
    queue(&l, QZ_LWLOCK_SHARED, r2);

    // Unlike the fair lock, this release picks the readers out from both sides of W, and W is left
    // as the sole entry.
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    EXPECT_EQ(shared_holders(&l), 2u);
    EXPECT_TRUE(signalled(r1));
    EXPECT_TRUE(signalled(r2));
    EXPECT_FALSE(signalled(w));
    EXPECT_EQ(l.wait_id, w->id); // the only waiter
    EXPECT_EQ(w->next, NONE);
    // The flag shares its word with the holder bits, so the hand-over must rewrite those without
    // clearing it.
    EXPECT_EQ(l.locked & 1, 1); // still unfair
    take(&l, QZ_LWLOCK_SHARED, r1);
    take(&l, QZ_LWLOCK_SHARED, r2);

    // Unfair: a new reader gets in although the writer waits.
    EXPECT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_SHARED | QZ_LWLOCK_TRY, nullptr, nullptr), 0);
    // The two readers granted from the queue plus the one that just came in.
    EXPECT_EQ(shared_holders(&l), 3u);
    // The count goes 3, 2, 1, 0, and only the last release can hand the lock to W, which take()
    // then finds signalled.
    for (int i = 0; i < 3; i++)
        qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    take(&l, QZ_LWLOCK_EXCLUSIVE, w);
    EXPECT_TRUE(held_exclusive(&l));
    EXPECT_EQ(l.wait_id, NONE);
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    qz_lwlock_destroy(&l);
}

// Unfair exclusive release with readers and writers mixed: the writers go
// back into the queue in their order, behind any waiter that came meanwhile.
TEST_F(LwFixture, UnfairReleaseKeepsTheWritersInOrder)
{
    qz_lwlock_t l;
    qz_lwlock_init(&l, QZ_LWLOCK_UNFAIR);
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
    qz_thread_wait_t *r1 = waiter(), *w1 = waiter(), *r2 = waiter(), *w2 = waiter();
    queue(&l, QZ_LWLOCK_SHARED, r1);
    queue(&l, QZ_LWLOCK_EXCLUSIVE, w1);
    queue(&l, QZ_LWLOCK_SHARED, r2);
    queue(&l, QZ_LWLOCK_EXCLUSIVE, w2);
    // Both readers are granted at once, which takes entries out of the middle of the queue; the
    // writers must be linked to each other again.
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    EXPECT_EQ(shared_holders(&l), 2u);
    // Newest first, so W2 at the head pointing to W1 means that W1 is still the next to be served.
    EXPECT_EQ(l.wait_id, w2->id);
    EXPECT_EQ(w2->next, w1->id);
    EXPECT_EQ(w1->next, NONE);
    take(&l, QZ_LWLOCK_SHARED, r1);
    take(&l, QZ_LWLOCK_SHARED, r2);
    // The readers leave, 2 to 1 to 0, and the second release passes the lock to W1. From there
    // each writer's release serves the next one.
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    take(&l, QZ_LWLOCK_EXCLUSIVE, w1);
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    take(&l, QZ_LWLOCK_EXCLUSIVE, w2);
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    qz_lwlock_destroy(&l);
}

// Fair lock held shared with a writer queued: a new reader queues behind
// the writer and is granted at the writer's release.
TEST_F(LwFixture, FairLockQueuesReadersBehindAWaitingWriter)
{
    qz_lwlock_t l;
    qz_lwlock_init(&l, 0);
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_SHARED, nullptr, nullptr), 0);
    qz_thread_wait_t *w = waiter(), *r = waiter();
    queue(&l, QZ_LWLOCK_EXCLUSIVE, w);
    // A shared request would fit beside the present reader, but on a fair lock the queued writer
    // alone makes it busy. Otherwise a steady stream of readers could keep the writer out forever.
    EXPECT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_SHARED | QZ_LWLOCK_TRY, nullptr, nullptr), QZ_LWLOCK_BUSY);
    queue(&l, QZ_LWLOCK_SHARED, r);
    // The only holder leaves, and the writer is oldest, so it gets the lock alone although a
    // reader waits too.
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    take(&l, QZ_LWLOCK_EXCLUSIVE, w);
    EXPECT_FALSE(signalled(r));
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    take(&l, QZ_LWLOCK_SHARED, r);
    EXPECT_EQ(shared_holders(&l), 1u);
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);
    qz_lwlock_destroy(&l);
}

// A try passes no wait record and must leave no trace in the lock, or a later release would hand
// the lock to a waiter that does not exist.
TEST_F(LwFixture, TryOnAHeldLockReturnsBusyAndQueuesNothing)
{
    qz_lwlock_t l;
    qz_lwlock_init(&l, 0);
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
    // An exclusive holder shuts out both modes, so both have to report busy.
    for (qz_uint32_t mode : {QZ_LWLOCK_SHARED, QZ_LWLOCK_EXCLUSIVE}) {
        EXPECT_EQ(qz_lwlock_lock(&l, mode | QZ_LWLOCK_TRY, nullptr, nullptr), QZ_LWLOCK_BUSY);
        EXPECT_EQ(l.wait_id, NONE);
    }
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    // The refused attempts left nothing behind, so the free lock can be had at the first try.
    EXPECT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE | QZ_LWLOCK_TRY, nullptr, nullptr), 0);
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    qz_lwlock_destroy(&l);
}

TEST_F(LwFixture, ContendedAcquisitionsAndHandoffsAreCounted)
{
    qz_lwlock_stats_t stats;
    qz_lwlock_stats_init(&stats, "test lwlock");
    EXPECT_EQ(stats.id.valid, 1u);
    qz_lwlock_t l;
    qz_lwlock_init(&l, 0);
    // Taken while free, so it must not count as contended although it passes the same stats.
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, &stats), 0);
    std::thread t([&] {
        EXPECT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, &stats), 0);
        qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, &stats);
    });
    // Without this wait the release could come before the thread asks for the lock; the thread
    // would then get it free and both counters would stay 0.
    wait_until([&] { return qz_lwlock_has_waiters(&l); });
    qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, &stats);
    t.join();
    // One contended acquisition, the thread's, and one hand-over, made by the main thread's
    // release. The thread's own release finds nobody waiting and adds nothing.
    EXPECT_EQ(stats.contended, 1u);
    EXPECT_EQ(stats.handoffs, 1u);
    qz_lwlock_destroy(&l);
}

// Threads queued on a held 4-byte mutex in the order A, B, C get it in
// that order, each finding itself the owner when it wakes.
TEST_F(LwFixture, LwMutexHandsOverInArrivalOrder)
{
    qz_lwmutex_t m;
    qz_lwmutex_init(&m);
    qz_lwmutex_lock(&m, nullptr);
    // The mutex records its owner by wait id, not by a system thread id.
    qz_uint16_t me = qz_thread_wait_self()->id;
    EXPECT_EQ(m.owner, me);
    std::vector<int> order;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        // Lives for one round of the loop only. That is enough: the thread writes it once before
        // it locks, and the round does not end until that write has been seen.
        std::atomic<qz_uint16_t> id{NONE};
        ts.emplace_back([&, i] {
            qz_thread_wait_t *w = qz_thread_wait_self();
            id = w->id;
            qz_lwmutex_lock(&m, nullptr);
            EXPECT_EQ(m.owner, w->id);
            // The vector has no lock of its own; m guards it here, and the main thread reads it
            // after the joins.
            order.push_back(i);
            qz_lwmutex_unlock(&m, nullptr);
        });
        // Next thread only once this one is queued.
        wait_until([&] { return id.load() != NONE && __atomic_load_n(&m.waiter_id_q, __ATOMIC_ACQUIRE) == id.load(); });
    }
    // Starts the chain: this release hands m to thread 0, whose release hands it to thread 1, and
    // so on.
    qz_lwmutex_unlock(&m, nullptr);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    qz_lwmutex_destroy(&m);
}

// Same order rule as for the larger mutex, but here the whole mutex is one id word with no owner
// field to look at.
TEST_F(LwFixture, LwMutex2bHandsOverInArrivalOrder)
{
    qz_lwmutex2b_t m = QZ_LWMUTEX2B_INITIALIZER;
    qz_lwmutex2b_lock(&m, nullptr);
    std::vector<int> order;
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        std::atomic<qz_uint16_t> id{NONE};
        ts.emplace_back([&, i] {
            id = qz_thread_wait_self()->id;
            qz_lwmutex2b_lock(&m, nullptr);
            order.push_back(i);
            qz_lwmutex2b_unlock(&m, nullptr);
        });
        // The main thread holds the mutex throughout the loop, so a thread's id in the word can
        // only mean that it has queued, not that it got the lock.
        wait_until([&] { return id.load() != NONE && __atomic_load_n(&m, __ATOMIC_ACQUIRE) == id.load(); });
    }
    qz_lwmutex2b_unlock(&m, nullptr);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    qz_lwmutex2b_destroy(&m);
}

// Condition variable: waiters are woken oldest first, one per signal.
TEST_F(LwFixture, CondVarWakesInWaitingOrder)
{
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    std::vector<int> woken;
    std::vector<std::thread> ts;
    std::atomic<int> waiting{0};
    for (int i = 0; i < 3; i++) {
        ts.emplace_back([&, i] {
            qz_lwmutex_lock(&m, nullptr);
            // Counted while m is held. Once the main thread sees the count, it can get m only
            // after the wait has given it up, which puts the threads in line one at a time.
            waiting++;
            qz_lwcondvar_wait(&m, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv);
            // The wait returns with m held again, so the vector is guarded.
            woken.push_back(i);
            qz_lwmutex_unlock(&m, nullptr);
        });
        wait_until([&] { return waiting.load() == i + 1; });
        // Its wait has begun once the mutex is free again.
        qz_lwmutex_lock(&m, nullptr);
        qz_lwmutex_unlock(&m, nullptr);
    }
    for (size_t i = 0; i < 3; i++) {
        qz_lwcondvar_signal(&cv);
        // One signal wakes one waiter: wait for it before the next.
        size_t n = 0;
        // woken is read under m, as the waiters write it under m. The loop ends only when waiter i
        // has reported, so the next signal can't overtake it.
        while (n != i + 1) {
            qz_lwmutex_lock(&m, nullptr);
            n = woken.size();
            qz_lwmutex_unlock(&m, nullptr);
            // Catches a signal that wakes more than one: after the first signal, for example, n
            // may be 0 or 1 but not 2.
            EXPECT_LE(n, i + 1);
        }
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
    qz_lwcondvar_signal(&cv); // nobody waits: nothing happens
    qz_lwcondvar_destroy(&cv);
    qz_lwmutex_destroy(&m);
}

TEST_F(LwFixture, CondVarTimedWaitRunsOnTheInjectedClock)
{
    qz_fake_clock clock;
    qz_lwlock_t l;
    qz_lwlock_init(&l, 0);
    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    std::atomic<int> result{-1};
    std::thread t([&] {
        struct timespec deadline;
        // 5000 ms from the fake clock's present time, which stands still until the test moves it.
        qz_clock_deadline(&deadline, 5000);
        ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
        result = qz_lwcondvar_wait_intern(&l, QZ_LWCV_LOCK_LWLOCK_EXCLUSIVE, nullptr, &cv, &deadline);
        // The wait takes the lock back in the mode it was given, even when it ends by time-out.
        EXPECT_TRUE(held_exclusive(&l));
        qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
    });
    // Being on the list proves that the deadline was already computed. Had the clock moved before
    // that, the deadline would lie 5 s past the new time and the wait would never end.
    wait_until([&] { return __atomic_load_n(&cv.waiter_id_list, __ATOMIC_ACQUIRE) != NONE; });
    clock.advance_sec(5);
    t.join();
    EXPECT_EQ(result.load(), QZ_EVENT_TIMEDOUT);
    EXPECT_EQ(cv.waiter_id_list, NONE); // the timed-out waiter took itself off
    qz_lwcondvar_destroy(&cv);
    qz_lwlock_destroy(&l);
}

// A timed wait that runs out just as a signal takes it off the list
// reports success and consumes the signal.  The guard is held while the
// signaller queues on it and then while the time runs out and the waiter
// queues behind, so that the signal is sure to come first.
TEST_F(LwFixture, CondVarSignalRacingATimeOutIsNotLost)
{
    qz_fake_clock clock;
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    std::atomic<qz_thread_wait_t *> waiter_rec{nullptr};
    std::atomic<int> result{-1};
    std::thread waiter_thread([&] {
        struct timespec deadline;
        qz_clock_deadline(&deadline, 1000);
        qz_lwmutex_lock(&m, nullptr);
        waiter_rec = qz_thread_wait_self();
        result = qz_lwcondvar_wait_intern(&m, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv, &deadline);
        qz_lwmutex_unlock(&m, nullptr);
    });
    // The record is published before the wait starts, so both conditions are needed: the pointer
    // is there, and its owner is asleep in the timed wait.
    wait_until([&] {
        qz_thread_wait_t *w = waiter_rec.load();
        return w != nullptr && __atomic_load_n(&w->event.waiter_waiting, __ATOMIC_ACQUIRE) == 1;
    });
    // Stays valid for the checks below because its thread is joined only at the end.
    qz_thread_wait_t *w = waiter_rec.load();

    std::atomic<int> guard_held{0};
    std::atomic<bool> release_guard{false};
    // Keeps the guard until told to let go, so that the signaller and then the waiter have to
    // queue for it in a known order.
    std::thread holder([&] {
        qz_lwmutex2b_lock(&cv.guard, nullptr);
        guard_held = 1;
        wait_until([&] { return release_guard.load(); });
        qz_lwmutex2b_unlock(&cv.guard, nullptr);
    });
    wait_until([&] { return guard_held.load() == 1; });
    std::atomic<qz_uint16_t> signaller_id{NONE};
    std::thread signaller([&] {
        signaller_id = qz_thread_wait_self()->id;
        qz_lwcondvar_signal(&cv);
    });
    // The guard word holds the id of the newest in line. With the guard held by another thread,
    // seeing the signaller's id there means it has queued.
    wait_until([&] {
        return signaller_id.load() != NONE && __atomic_load_n(&cv.guard, __ATOMIC_ACQUIRE) == signaller_id.load();
    });
    // The deadline was 1 s ahead, so two seconds take the clock safely past it.
    clock.advance_sec(2);
    // The wait has run out and the waiter now queues for the guard.
    wait_until([&] { return __atomic_load_n(&w->event.waiter_waiting, __ATOMIC_ACQUIRE) == 0; });
    // The word moves on from the signaller's id when the waiter queues behind it. The line is now
    // holder, signaller, waiter.
    wait_until([&] { return __atomic_load_n(&cv.guard, __ATOMIC_ACQUIRE) != signaller_id.load(); });
    // The guard passes to the signaller first, which takes the waiter off the list; when the
    // waiter gets the guard it finds itself already chosen.
    release_guard = true;
    holder.join();
    signaller.join();
    waiter_thread.join();
    // Success, not QZ_EVENT_TIMEDOUT, although the time did run out: the signal was spent on this
    // waiter, and reporting a time-out would lose it.
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(cv.waiter_id_list, NONE);
    qz_lwcondvar_destroy(&cv);
    qz_lwmutex_destroy(&m);
}

// The wait gets the lock as an untyped pointer with a kind number and must release it and take it
// again by that number, in the same mode.
TEST_F(LwFixture, CondVarWorksWithEveryLockKind)
{
    qz_mutex_t mx;
    qz_mutex_init(&mx, "cv kind 0");
    qz_rwlock_t rw;
    qz_rwlock_init(&rw, "cv kinds 1 2");
    qz_lwlock_t lw;
    qz_lwlock_init(&lw, 0);
    qz_lwmutex_t lm = QZ_LWMUTEX_INITIALIZER;
    qz_lwmutex2b_t l2 = QZ_LWMUTEX2B_INITIALIZER;
    qz_spinlock_t sp;
    ASSERT_EQ(pthread_spin_init(&sp, PTHREAD_PROCESS_PRIVATE), 0);
    // take and drop must match kind: the wait gives up the lock that take obtained, and drop
    // releases what the wait took back. A shared kind paired with an exclusive drop would upset
    // the holder count.
    struct Kind {
        void *lock;
        int kind;
        std::function<void()> take, drop;
    } kinds[] = {
        {&mx, QZ_LWCV_LOCK_MUTEX, [&] { qz_mutex_lock(&mx); }, [&] { qz_mutex_unlock(&mx); }},
        {&rw, QZ_LWCV_LOCK_RWLOCK_READ, [&] { qz_rwlock_rdlock(&rw); }, [&] { qz_rwlock_rdunlock(&rw); }},
        {&rw, QZ_LWCV_LOCK_RWLOCK_WRITE, [&] { qz_rwlock_wrlock(&rw); }, [&] { qz_rwlock_wrunlock(&rw); }},
        {&lw, QZ_LWCV_LOCK_LWLOCK_SHARED, [&] { qz_lwlock_lock(&lw, QZ_LWLOCK_SHARED, nullptr, nullptr); },
         [&] { qz_lwlock_unlock(&lw, QZ_LWLOCK_SHARED, nullptr); }},
        {&lw, QZ_LWCV_LOCK_LWLOCK_EXCLUSIVE, [&] { qz_lwlock_lock(&lw, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr); },
         [&] { qz_lwlock_unlock(&lw, QZ_LWLOCK_EXCLUSIVE, nullptr); }},
        {&lm, QZ_LWCV_LOCK_LWMUTEX, [&] { qz_lwmutex_lock(&lm, nullptr); }, [&] { qz_lwmutex_unlock(&lm, nullptr); }},
        {&l2, QZ_LWCV_LOCK_LWMUTEX2B, [&] { qz_lwmutex2b_lock(&l2, nullptr); },
         [&] { qz_lwmutex2b_unlock(&l2, nullptr); }},
        {const_cast<int *>(&sp), QZ_LWCV_LOCK_SPINLOCK, [&] { qz_spinlock_lock(&sp); }, [&] { qz_spinlock_unlock(&sp); }},
    };
    for (Kind &k : kinds) {
        // A new condition variable for each kind, so a waiter left over from one can't disturb the
        // next.
        qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
        std::atomic<bool> woke{false};
        std::thread t([&] {
            k.take();
            qz_lwcondvar_wait(k.lock, k.kind, nullptr, &cv);
            woke = true;
            k.drop();
        });
        // A signal sent before the thread is on the list would find nobody and be lost, and the
        // join would hang.
        wait_until([&] { return __atomic_load_n(&cv.waiter_id_list, __ATOMIC_ACQUIRE) != NONE; });
        // Wait for the lock to be dropped, then signal under it.
        k.take();
        qz_lwcondvar_signal(&cv);
        k.drop();
        // The thread must be gone before the condition variable is destroyed, as both last for
        // this round only.
        t.join();
        EXPECT_TRUE(woke.load()) << "lock kind " << k.kind;
        qz_lwcondvar_destroy(&cv);
    }
    pthread_spin_destroy(&sp);
    qz_lwmutex_destroy(&lm);
    qz_lwmutex2b_destroy(&l2);
    qz_lwlock_destroy(&lw);
    qz_rwlock_destroy(&rw);
    qz_mutex_destroy(&mx);
}

using LwDeathTest = LwFixture;

// EXPECT_DEATH runs its statement in a child process, so the locks in this process keep their
// state and can be used for the next check.
TEST_F(LwDeathTest, MisuseStopsTheProcess)
{
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    // The mutex is free, so its owner is the none id, which can't match the caller.
    EXPECT_DEATH(qz_lwmutex_unlock(&m, nullptr), "!\\(old.owner == wait_tls->id\\)");
    qz_lwmutex_lock(&m, nullptr);
    // Without this check the owner would queue behind itself and wait forever.
    EXPECT_DEATH(qz_lwmutex_lock(&m, nullptr), "!\\(old.owner != wait_tls->id\\)");
    EXPECT_DEATH(qz_lwmutex_destroy(&m), "!\\(lwmutex->owner == QZ_THREAD_WAIT_ID_MAX\\)");
    // The mutex is held, but by the main thread: being locked is not enough, the caller must be
    // the owner.
    std::thread([&] { EXPECT_DEATH(qz_lwmutex_unlock(&m, nullptr), "!\\(old.owner == wait_tls->id\\)"); }).join();
    qz_lwmutex_unlock(&m, nullptr);

    qz_lwlock_t l;
    qz_lwlock_init(&l, QZ_LWLOCK_UNFAIR);
    qz_lwlock_destroy(&l); // the unfair bit alone is fine
    ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_SHARED, nullptr, nullptr), 0);
    // With one reader the word is 4 + 1 = 5. Destroy accepts the 1, the unfair flag, but not the
    // 4.
    EXPECT_DEATH(qz_lwlock_destroy(&l), "!\\(!lwlock->locked\\)");
    qz_lwlock_unlock(&l, QZ_LWLOCK_SHARED, nullptr);

    qz_lwmutex2b_t m2 = QZ_LWMUTEX2B_INITIALIZER;
    qz_lwmutex2b_lock(&m2, nullptr);
    EXPECT_DEATH(qz_lwmutex2b_destroy(&m2), "!\\(\\*lwmutex2b == QZ_THREAD_WAIT_ID_MAX\\)");
    qz_lwmutex2b_unlock(&m2, nullptr);

    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    // A kind outside the known ones stops the process, as the wait would not know how to release
    // the lock.
    EXPECT_DEATH(qz_lwcondvar_wait(&m, 8, nullptr, &cv), "Unknown lock type 8\\.");
    // Written by hand so that the list looks occupied; no real waiter is needed for the check.
    cv.waiter_id_list = 3;
    EXPECT_DEATH(qz_lwcondvar_destroy(&cv), "!\\(lwcondvar->waiter_id_list == QZ_THREAD_WAIT_ID_MAX\\)");
}

} // namespace
