#include "runtime/qz_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzCounterMt : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_counter_mt_test");
    }
    void TearDown() override { qz_shutdown(); }
};

struct lcg {
    qz_uint64_t s;
    qz_uint32_t next(qz_uint32_t n)
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<qz_uint32_t>(s >> 33) % n;
    }
};

// Reserve, try, asynchronous reserve with and without cancel, and release
// from many threads, with thresholds: the units handed out never exceed the
// maximum, every unit comes back, and the counter ends idle.
void stress(qz_uint32_t flags)
{
    constexpr qz_uint32_t kMax = 16;
    constexpr int kThreads = 8;
    constexpr int kOps = 4000;
    qz_counter_t c;
    qz_counter_init(&c, "stress", QZ_COUNTER_ENFORCE_MAX | QZ_COUNTER_STATS | flags, kMax);
    std::atomic<qz_int64_t> in_use{0};
    std::atomic<qz_int64_t> granted_total{0};
    std::atomic<bool> over{false};

    auto got = [&](qz_uint32_t n, qz_uint32_t &held) {
        held += n;
        granted_total += n;
        if (in_use.fetch_add(n) + n > kMax)
            over = true;
    };
    auto give_back = [&](qz_uint32_t n, qz_uint32_t &held) {
        held -= n;
        in_use.fetch_sub(n);
        qz_counter_release(&c, n);
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            lcg r{static_cast<qz_uint64_t>(t) * 7919 + 1};
            qz_uint32_t held = 0;
            for (int i = 0; i < kOps; i++) {
                const qz_uint32_t n = 1 + r.next(3);
                const qz_uint32_t thr = r.next(5);
                switch (r.next(5)) {
                case 0: // blocking: hold nothing while waiting, so no one waits on us
                    if (held)
                        give_back(held, held);
                    qz_counter_reserve(&c, n, thr);
                    got(n, held);
                    break;
                case 1:
                    if (qz_counter_try_reserve(&c, n, thr))
                        got(n, held);
                    break;
                case 2: { // queue, then change our mind
                    qz_thread_event_t ev;
                    std::memset(&ev, 0, sizeof(ev));
                    if (qz_counter_reserve_async(&c, n, thr, &ev.base, QZ_FALSE)) {
                        got(n, held);
                        break;
                    }
                    if (qz_counter_reserve_async_cancel(&c, &ev.base) == 0) {
                        qz_counter_reserve_async_wait(&c, &ev.base);
                        got(n, held);
                    }
                    qz_thread_event_destroy(&ev);
                    break;
                }
                case 3: { // queue and wait through the event
                    if (held)
                        give_back(held, held);
                    qz_thread_event_t ev;
                    std::memset(&ev, 0, sizeof(ev));
                    if (!qz_counter_reserve_async(&c, n, thr, &ev.base, QZ_FALSE)) {
                        qz_counter_reserve_async_wait(&c, &ev.base);
                        qz_thread_event_destroy(&ev);
                    }
                    got(n, held);
                    break;
                }
                default:
                    if (held)
                        give_back(1 + r.next(held), held);
                    break;
                }
            }
            if (held)
                give_back(held, held);
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_FALSE(over.load());
    EXPECT_EQ(in_use.load(), 0);
    EXPECT_GT(granted_total.load(), 0);
    EXPECT_GT(c.stats[QZ_COUNTER_STAT_WAITED], 0u); // the queues were exercised
    printf("granted %lld units, %llu queued requests, %llu holder runs\n",
           static_cast<long long>(granted_total.load()),
           static_cast<unsigned long long>(c.stats[QZ_COUNTER_STAT_WAITED]),
           static_cast<unsigned long long>(c.stats[QZ_COUNTER_STAT_HOLDER_RUNS]));
    EXPECT_EQ(qz_counter_available(&c), kMax);
    EXPECT_EQ(qz_counter_state_bits(&c), 0u);
    qz_counter_destroy(&c);
}

TEST_F(QzCounterMt, OrderedStressKeepsTotalsAndEndsIdle) { stress(0); }

TEST_F(QzCounterMt, StrictStressKeepsTotalsAndEndsIdle) { stress(QZ_COUNTER_STRICT_ORDER); }

// Many try-reservations on a counter whose one unit is mostly held: their
// cancellations often arrive while a holder is answering others. Every one
// must be answered (a lost one leaves its caller waiting for ever: the
// watchdog turns that into a failure). The watchdog looks at progress, not
// at the total time, which a slow or busy machine may stretch at will; and
// the threads go on until some cancellation has happened, which a machine
// that runs them one after the other may otherwise never show.
TEST_F(QzCounterMt, EveryQueuedCancellationIsAnswered)
{
    constexpr int kThreads = 8;
    constexpr int kOps = 20000;
    constexpr int kMostOps = 10 * kOps;  // a counter that never counts a cancellation
    constexpr int kStuckPolls = 300;  // 30 s without a single operation
    qz_counter_t c;
    qz_counter_init(&c, "cancels", QZ_COUNTER_ENFORCE_MAX | QZ_COUNTER_STATS, 1);
    std::atomic<int> finished{0};
    std::atomic<int> done_ops[kThreads] = {};
    std::atomic<bool> ended[kThreads] = {};
    std::thread watchdog([&] {
        int last[kThreads] = {};
        int still[kThreads] = {};
        while (finished.load() < kThreads) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int t = 0; t < kThreads; t++) {
                int now = done_ops[t].load(std::memory_order_relaxed);
                still[t] = now == last[t] && !ended[t].load() ? still[t] + 1 : 0;
                last[t] = now;
                if (still[t] >= kStuckPolls) {
                    fprintf(stderr, "try-reservations still waiting for their cancellation answer\n");
                    std::abort();
                }
            }
        }
    });
    auto no_cancel_yet = [&] { return __atomic_load_n(&c.stats[QZ_COUNTER_STAT_CANCELS], __ATOMIC_RELAXED) == 0; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOps || (no_cancel_yet() && i < kMostOps); i++) {
                done_ops[t].store(i, std::memory_order_relaxed);
                if (t == 0) { // the hog: holds the unit most of the time
                    qz_counter_reserve(&c, 1, 0);
                    for (int k = 0; k < 50; k++)
                        std::atomic_signal_fence(std::memory_order_seq_cst);
                    qz_counter_release(&c, 1);
                } else if (qz_counter_try_reserve(&c, 1, 0)) {
                    qz_counter_release(&c, 1);
                }
            }
            ended[t] = true;
            finished++;
        });
    }
    for (auto &th : threads)
        th.join();
    watchdog.join();
    EXPECT_GT(c.stats[QZ_COUNTER_STAT_CANCELS], 0u);
    EXPECT_EQ(qz_counter_available(&c), 1u);
    EXPECT_EQ(qz_counter_state_bits(&c), 0u);
    qz_counter_destroy(&c);
}

// Waiters queued one after another are served in arrival order.
TEST_F(QzCounterMt, BlockedThreadsAreServedInOrder)
{
    constexpr int kWaiters = 6;
    qz_counter_t c;
    qz_counter_init(&c, "order", QZ_COUNTER_ENFORCE_MAX | QZ_COUNTER_STATS, 1);
    qz_counter_reserve(&c, 1, 0);
    std::atomic<int> order[kWaiters];
    std::atomic<int> seq{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        order[i] = -1;
        threads.emplace_back([&, i] {
            qz_counter_reserve(&c, 1, 0);
            order[i] = seq++;
            qz_counter_release(&c, 1);
        });
        // Let thread i queue before thread i + 1 starts (the statistics
        // count a request once it is queued).
        while (__atomic_load_n(&c.stats[QZ_COUNTER_STAT_WAITED], __ATOMIC_ACQUIRE) !=
               static_cast<qz_uint64_t>(i + 1))
            std::this_thread::yield();
    }
    qz_counter_release(&c, 1);
    for (auto &th : threads)
        th.join();
    for (int i = 0; i < kWaiters; i++)
        EXPECT_EQ(order[i].load(), i);
    qz_counter_destroy(&c);
}

} // namespace
