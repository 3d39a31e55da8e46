// Many threads on every lock kind: counts must come out exact, invariants
// guarded by the locks must always hold, and no wake-up may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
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

#ifdef QZ_SANITIZED
constexpr int kIters = 1000;
#else
constexpr int kIters = 5000;
#endif
constexpr int kThreads = 8;

struct LockMtFixture : ::testing::Test {
    void SetUp() override { qz_test_runtime_init(); }
    void TearDown() override { qz_test_runtime_shutdown(); }
};

// Runs body(i) on n threads started through the runtime's wrapper.
void run_threads(int n, const std::function<void(int)> &body)
{
    struct Arg {
        const std::function<void(int)> *body;
        int i;
    };
    std::vector<Arg> args(n);
    std::vector<qz_thread_tid_t *> tids(n);
    for (int i = 0; i < n; i++) {
        args[i] = {&body, i};
        ASSERT_EQ(qz_thread_create(
                      &tids[i],
                      [](void *p) -> qz_uint32_t {
                          auto *a = static_cast<Arg *>(p);
                          (*a->body)(a->i);
                          return 0;
                      },
                      &args[i], "lock stress"),
                  0);
    }
    for (qz_thread_tid_t *t : tids)
        qz_thread_join(t, nullptr);
}

// A pair of words that a writer keeps equal; `inside` tracks who is in.
struct Guarded {
    qz_uint64_t a = 0, b = 0;
    std::atomic<int> writers_inside{0};
    std::atomic<int> readers_inside{0};
    std::atomic<int> violations{0};

    void write()
    {
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0)
            violations++;
        a++;
        b++;
        writers_inside.fetch_sub(1);
    }
    void read()
    {
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || a != b)
            violations++;
        readers_inside.fetch_sub(1);
    }
};

TEST_F(LockMtFixture, MutexesCountExactly)
{
    qz_mutex_t m;
    qz_mutex_init(&m, "stress mutex");
    qz_lwmutex_t lw = QZ_LWMUTEX_INITIALIZER;
    qz_lwmutex2b_t l2 = QZ_LWMUTEX2B_INITIALIZER;
    Guarded gm, glw, gl2;
    run_threads(kThreads, [&](int) {
        for (int k = 0; k < kIters; k++) {
            qz_mutex_lock(&m);
            gm.write();
            qz_mutex_unlock(&m);
            qz_lwmutex_lock(&lw, nullptr);
            glw.write();
            qz_lwmutex_unlock(&lw, nullptr);
            qz_lwmutex2b_lock(&l2, nullptr);
            gl2.write();
            qz_lwmutex2b_unlock(&l2, nullptr);
        }
    });
    const qz_uint64_t total = static_cast<qz_uint64_t>(kThreads) * kIters;
    for (Guarded *g : {&gm, &glw, &gl2}) {
        EXPECT_EQ(g->a, total);
        EXPECT_EQ(g->violations.load(), 0);
    }
    EXPECT_EQ(m.lock_count, total);
    EXPECT_LE(m.contended, total);
    EXPECT_EQ(m.waiters, 0u);
    qz_mutex_destroy(&m);
    qz_lwmutex_destroy(&lw);
    qz_lwmutex2b_destroy(&l2);
}

TEST_F(LockMtFixture, ReadWriteLocksKeepReadersAndWritersApart)
{
    qz_rwlock_t rw;
    qz_rwlock_init(&rw, "stress rwlock");
    qz_lwlock_t fair, unfair;
    qz_lwlock_init(&fair, 0);
    qz_lwlock_init(&unfair, QZ_LWLOCK_UNFAIR);
    Guarded grw, gfair, gunfair;
    std::atomic<int> reads{0};
    run_threads(kThreads, [&](int i) {
        for (int k = 0; k < kIters; k++) {
            bool writer = (k + i) % 4 == 0;
            if (writer) {
                qz_rwlock_wrlock(&rw);
                grw.write();
                qz_rwlock_wrunlock(&rw);
            } else {
                qz_rwlock_rdlock(&rw);
                grw.read();
                qz_rwlock_rdunlock(&rw);
                reads++;
            }
            for (auto [l, g] : {std::pair{&fair, &gfair}, std::pair{&unfair, &gunfair}}) {
                qz_uint32_t mode = writer ? QZ_LWLOCK_EXCLUSIVE : QZ_LWLOCK_SHARED;
                ASSERT_EQ(qz_lwlock_lock(l, mode, nullptr, nullptr), 0);
                writer ? g->write() : g->read();
                qz_lwlock_unlock(l, mode, nullptr);
            }
        }
    });
    const qz_uint64_t writes = static_cast<qz_uint64_t>(kThreads) * kIters / 4;
    for (Guarded *g : {&grw, &gfair, &gunfair}) {
        EXPECT_EQ(g->a, writes);
        EXPECT_EQ(g->violations.load(), 0);
    }
    EXPECT_EQ(rw.read_count, static_cast<qz_uint32_t>(reads.load()));
    EXPECT_EQ(rw.waiters, 0u);
    qz_rwlock_destroy(&rw);
    qz_lwlock_destroy(&fair);
    qz_lwlock_destroy(&unfair);
}

// Producers and consumers through a queue guarded by a lock and a
// condition variable; every item must arrive, and every consumer must wake
// for the end marker.
template <typename Lock> struct Channel {
    Lock lock;
    std::deque<int> items;
    qz_uint64_t sum = 0;
};

TEST_F(LockMtFixture, CondVarsLoseNoWakeUp)
{
    constexpr int producers = 4, consumers = 4;
    const int per_producer = kIters / 4;
    // Light-weight: one condition variable, one signal per item.
    {
        Channel<qz_lwmutex_t> ch{QZ_LWMUTEX_INITIALIZER, {}, 0};
        qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
        run_threads(producers + consumers, [&](int i) {
            if (i < producers) {
                for (int k = 1; k <= per_producer; k++) {
                    qz_lwmutex_lock(&ch.lock, nullptr);
                    ch.items.push_back(k);
                    qz_lwmutex_unlock(&ch.lock, nullptr);
                    qz_lwcondvar_signal(&cv);
                }
                if (i == 0) {
                    qz_lwmutex_lock(&ch.lock, nullptr);
                    for (int c = 0; c < consumers; c++)
                        ch.items.push_back(-1);
                    qz_lwmutex_unlock(&ch.lock, nullptr);
                    for (int c = 0; c < consumers; c++)
                        qz_lwcondvar_signal(&cv);
                }
                return;
            }
            qz_lwmutex_lock(&ch.lock, nullptr);
            for (;;) {
                while (ch.items.empty())
                    qz_lwcondvar_wait(&ch.lock, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv);
                int v = ch.items.front();
                ch.items.pop_front();
                if (v < 0)
                    break;
                ch.sum += static_cast<qz_uint64_t>(v);
            }
            qz_lwmutex_unlock(&ch.lock, nullptr);
        });
        // The end markers may be consumed before every item (they were
        // queued by producer 0 alone): count what is left.
        qz_uint64_t left = 0;
        for (int v : ch.items)
            left += v > 0 ? static_cast<qz_uint64_t>(v) : 0;
        const qz_uint64_t expect = static_cast<qz_uint64_t>(producers) * per_producer * (per_producer + 1) / 2;
        EXPECT_EQ(ch.sum + left, expect);
        qz_lwcondvar_destroy(&cv);
        qz_lwmutex_destroy(&ch.lock);
    }
    // Named: broadcast-free use of qz_cond_t with a named mutex.
    {
        qz_mutex_t m;
        qz_mutex_init(&m, "channel");
        qz_cond_t cv;
        qz_cond_init(&cv, "channel cv");
        std::deque<int> items;
        qz_uint64_t sum = 0;
        std::atomic<int> done_producers{0};
        run_threads(producers + consumers, [&](int i) {
            if (i < producers) {
                for (int k = 1; k <= per_producer; k++) {
                    qz_mutex_lock(&m);
                    items.push_back(k);
                    qz_cond_signal(&cv);
                    qz_mutex_unlock(&m);
                }
                if (done_producers.fetch_add(1) + 1 == producers) {
                    qz_mutex_lock(&m);
                    for (int c = 0; c < consumers; c++)
                        items.push_back(-1);
                    qz_cond_broadcast(&cv);
                    qz_mutex_unlock(&m);
                }
                return;
            }
            qz_mutex_lock(&m);
            for (;;) {
                while (items.empty())
                    qz_cond_wait(&cv, &m);
                int v = items.front();
                items.pop_front();
                if (v < 0)
                    break;
                sum += static_cast<qz_uint64_t>(v);
            }
            qz_mutex_unlock(&m);
        });
        EXPECT_EQ(sum, static_cast<qz_uint64_t>(producers) * per_producer * (per_producer + 1) / 2);
        EXPECT_TRUE(items.empty());
        qz_cond_destroy(&cv);
        qz_mutex_destroy(&m);
    }
}

// Short timed waits against a stream of signals: a signal that takes a
// waiter off the list as its time runs out must be consumed by that wait,
// never left pending on its event.
TEST_F(LockMtFixture, TimedCondVarWaitsRacingSignals)
{
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    std::atomic<int> waiting_threads{2};
    std::atomic<int> signalled{0}, timed_out{0}, leftovers{0};
    run_threads(3, [&](int i) {
        if (i == 2) {
            while (waiting_threads.load() != 0) {
                qz_lwcondvar_signal(&cv);
                std::this_thread::yield();
            }
            return;
        }
        qz_thread_wait_t *me = qz_thread_wait_self();
        for (int k = 0; k < kIters / 10; k++) {
            struct timespec deadline;
            qz_clock_deadline(&deadline, 0);
            deadline.tv_nsec += (k % 20) * 5000;
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec++;
                deadline.tv_nsec -= 1000000000;
            }
            qz_lwmutex_lock(&m, nullptr);
            int r = qz_lwcondvar_wait_intern(&m, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv, &deadline);
            qz_lwmutex_unlock(&m, nullptr);
            (r == 0 ? signalled : timed_out)++;
            if (me->event.base.poll(&me->event.base))
                leftovers++;
        }
        waiting_threads--;
    });
    EXPECT_EQ(leftovers.load(), 0);
    EXPECT_EQ(signalled.load() + timed_out.load(), 2 * (kIters / 10));
    qz_lwcondvar_destroy(&cv);
    qz_lwmutex_destroy(&m);
}

// A waiter whose time ran out must take the condition variable's guard to
// leave its list, while threads keep passing the 2-byte guard from one
// queued thread to the next, so that it is never free: the waiter still
// gets out, in bounded time.
TEST_F(LockMtFixture, TimedOutWaiterLeavesWhileTheGuardNeverComesFree)
{
    qz_fake_clock clock;
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    qz_lwcondvar_t cv = QZ_LWCONDVAR_INITIALIZER;
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        struct timespec deadline;
        qz_clock_deadline(&deadline, 100);
        qz_lwmutex_lock(&m, nullptr);
        result = qz_lwcondvar_wait_intern(&m, QZ_LWCV_LOCK_LWMUTEX, nullptr, &cv, &deadline);
        qz_lwmutex_unlock(&m, nullptr);
    });
    EXPECT_TRUE(qz_test_wait_until([&] { return __atomic_load_n(&cv.waiter_id_list, __ATOMIC_ACQUIRE) != QZ_THREAD_WAIT_ID_MAX; }));

    // Two threads take turns on the guard; each hands it over only once the
    // other (or anyone) has queued behind it.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto pass_guard = [&] {
        const qz_uint16_t me = qz_thread_wait_self()->id;
        while (!stop.load()) {
            qz_lwmutex2b_lock(&cv.guard, nullptr);
            rounds++;
            qz_test_wait_until([&] { return __atomic_load_n(&cv.guard, __ATOMIC_ACQUIRE) != me || stop.load(); });
            qz_lwmutex2b_unlock(&cv.guard, nullptr);
        }
    };
    std::thread a(pass_guard), b(pass_guard);
    EXPECT_TRUE(qz_test_wait_until([&] { return rounds.load() > 100; }));
    clock.advance_ms(100);
    const bool left = qz_test_wait_until([&] { return result.load() != -1; }, std::chrono::seconds(10));
    EXPECT_TRUE(left) << "the timed-out waiter is still waiting for a free guard";
    stop = true;
    a.join();
    b.join();
    waiter.join();
    EXPECT_EQ(result.load(), QZ_EVENT_TIMEDOUT);
    qz_lwcondvar_destroy(&cv);
    qz_lwmutex_destroy(&m);
}

// Threads come and go while others hold their waiters: ids are reused
// from the free list and the arrays do not grow past what was in use.
TEST_F(LockMtFixture, ThreadsComeAndGo)
{
    qz_lwmutex_t m = QZ_LWMUTEX_INITIALIZER;
    qz_uint64_t count = 0;
    for (int round = 0; round < 20; round++) {
        run_threads(kThreads, [&](int) {
            for (int k = 0; k < 100; k++) {
                qz_lwmutex_lock(&m, nullptr);
                count++;
                qz_lwmutex_unlock(&m, nullptr);
            }
        });
    }
    EXPECT_EQ(count, 20u * kThreads * 100);
    EXPECT_EQ(qz_thread_waits->arrays_num, 1u);
    EXPECT_EQ(qz_thread_list_count(), 0u);
    qz_lwmutex_destroy(&m);
}

// The runtime ends and starts again between bursts of threads.
TEST(LockMtRestart, RuntimeStartsAgainAfterThreadsRan)
{
    for (int round = 0; round < 3; round++) {
        qz_test_runtime_init();
        qz_lwlock_t l;
        qz_lwlock_init(&l, 0);
        qz_mutex_t m;
        qz_mutex_init(&m, "restart");
        qz_uint64_t count = 0;
        run_threads(4, [&](int) {
            for (int k = 0; k < 200; k++) {
                ASSERT_EQ(qz_lwlock_lock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr, nullptr), 0);
                qz_mutex_lock(&m);
                count++;
                qz_mutex_unlock(&m);
                qz_lwlock_unlock(&l, QZ_LWLOCK_EXCLUSIVE, nullptr);
            }
        });
        EXPECT_EQ(count, 800u);
        qz_mutex_destroy(&m);
        qz_lwlock_destroy(&l);
        qz_test_runtime_shutdown();
    }
}

} // namespace
