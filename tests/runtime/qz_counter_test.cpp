#include "runtime/qz_counter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

#include "runtime/qz_init.h"

namespace {

class QzCounter : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_counter_test");
    }
    void TearDown() override { qz_shutdown(); }
};

// A queued asynchronous request whose grant the test observes by polling.
struct request {
    qz_thread_event_t ev;
    qz_counter_t *c;
    bool queued;
    request(qz_counter_t *counter, qz_uint32_t n, qz_uint32_t thr) : c(counter)
    {
        std::memset(&ev, 0, sizeof(ev));
        queued = !qz_counter_reserve_async(c, n, thr, &ev.base, QZ_FALSE);
    }
    bool granted() { return !queued || qz_thread_event_was_signaled(&ev.base); }
    // Consumes the grant signal; the request's units are then the caller's.
    void finish()
    {
        if (queued) {
            qz_counter_reserve_async_wait(c, &ev.base);
            qz_thread_event_destroy(&ev);
            queued = false;
        }
    }
    int cancel()
    {
        int answer = qz_counter_reserve_async_cancel(c, &ev.base);
        if (answer == 1) {
            qz_thread_event_destroy(&ev);
            queued = false;
        }
        return answer;
    }
};

bool idle(qz_counter_t *c) { return qz_counter_state_bits(c) == 0; }

TEST_F(QzCounter, BlockingReserveIsGrantedByRelease)
{
    qz_counter_t c;
    qz_counter_init(&c, "two", QZ_COUNTER_ENFORCE_MAX, 2);
    qz_counter_reserve(&c, 2, 0);
    EXPECT_EQ(qz_counter_available(&c), 0u);
    bool done = false;
    std::thread t([&] {
        qz_counter_reserve(&c, 1, 0);
        __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    });
    // Wait until the other thread's request is queued.
    while (!(qz_counter_state_bits(&c) & QZ_COUNTER_ALLOCS_PENDING))
        std::this_thread::yield();
    EXPECT_FALSE(__atomic_load_n(&done, __ATOMIC_ACQUIRE));
    qz_counter_release(&c, 1);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(qz_counter_available(&c), 0u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 2);
    qz_counter_destroy(&c);
}

TEST_F(QzCounter, TryReserveRefusedWhileSomeoneWaits)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX, 2);
    qz_counter_reserve(&c, 1, 0);
    request big(&c, 2, 0);
    ASSERT_TRUE(big.queued);
    EXPECT_FALSE(big.granted());
    // A unit is free, but a request waits: newcomers queue behind it.
    EXPECT_EQ(qz_counter_try_reserve(&c, 1, 0), 0);
    EXPECT_EQ(qz_counter_available(&c), 1u);
    EXPECT_EQ(qz_counter_reserve_async(&c, 1, 0, nullptr, QZ_FALSE), 0);
    qz_counter_release(&c, 1);
    ASSERT_TRUE(big.granted());
    big.finish();
    EXPECT_EQ(qz_counter_available(&c), 0u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 2);
    qz_counter_destroy(&c);
}

// Queue scenarios, step by step. Ops: 'r' reserve (granted at once),
// 'q' queue a request (named a, b, c, ... in order), 'x' release. After each
// step, `granted` lists every request granted so far and `avail` the units
// left.
struct step {
    char op;
    qz_uint32_t n, thr;
    const char *granted;
    qz_uint32_t avail;
};
struct scenario {
    const char *what;
    qz_uint32_t flags, max;
    std::vector<step> steps;
};

TEST_F(QzCounter, QueuedRequestsAreServedInOrder)
{
    const scenario scenarios[] = {
        {"a later request may not overtake an older one with the same threshold", 0, 8,
         {{'r', 5, 0, "", 3}, {'q', 5, 0, "", 3}, {'q', 1, 0, "", 3},
          {'x', 1, 0, "", 4},     // the 1 would fit but may not pass the 5
          {'x', 2, 0, "ab", 0}}}, // the 5, then the 1
        {"a lower threshold passes a request that does not fit", 0, 8,
         {{'r', 4, 0, "", 4}, {'q', 1, 4, "", 4}, // needs 5 free
          {'q', 2, 0, "b", 2},                    // queued behind a, served at once
          {'x', 2, 0, "b", 4}, {'x', 1, 0, "ab", 4}}},
        // Thresholds 3, 3, 1, 2, 0: only a (oldest), c and e are candidates
        // at first; d (2) may not pass c (1), nor b (3) pass a.
        {"the check chain", 0, 20,
         {{'r', 20, 0, "", 0}, {'q', 10, 3, "", 0}, {'q', 1, 3, "", 0}, {'q', 4, 1, "", 0},
          {'q', 1, 2, "", 0}, {'q', 2, 0, "", 0},
          {'x', 2, 0, "e", 0}, {'x', 3, 0, "e", 3}, // d fits but stands behind c
          {'x', 2, 0, "ce", 1}, {'x', 2, 0, "cde", 2},
          {'x', 11, 0, "acde", 3}, // b (1 + 3) does not fit the 3 left
          {'x', 2, 0, "abcde", 4}}},
        {"strict order serves from the head and ignores thresholds", QZ_COUNTER_STRICT_ORDER, 6,
         {{'r', 6, 100, "", 0}, {'q', 3, 0, "", 0}, {'q', 1, 5, "", 0},
          {'x', 2, 0, "", 2}, {'x', 2, 0, "ab", 0}}},
    };
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(sc.what);
        qz_counter_t c;
        qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX | sc.flags, sc.max);
        std::vector<std::unique_ptr<request>> reqs;
        for (size_t i = 0; i < sc.steps.size(); i++) {
            const step &st = sc.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            if (st.op == 'r') {
                ASSERT_EQ(qz_counter_try_reserve(&c, st.n, st.thr), 1);
            } else if (st.op == 'q') {
                reqs.push_back(std::make_unique<request>(&c, st.n, st.thr));
            } else {
                qz_counter_release(&c, st.n);
            }
            for (size_t r = 0; r < reqs.size(); r++)
                EXPECT_EQ(reqs[r]->granted(), std::strchr(st.granted, 'a' + static_cast<int>(r)) != nullptr)
                    << static_cast<char>('a' + r);
            EXPECT_EQ(qz_counter_available(&c), st.avail);
        }
        for (auto &r : reqs)
            r->finish();
        EXPECT_TRUE(idle(&c));
        qz_counter_release(&c, sc.max - qz_counter_available(&c));
        qz_counter_destroy(&c);
    }
}

TEST_F(QzCounter, CancellationAnswers)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX, 4);
    qz_counter_reserve(&c, 4, 0);
    request a(&c, 2, 0), b(&c, 1, 0);
    // Cancelling a waiting request takes it off the list; its event is not signalled.
    EXPECT_EQ(a.cancel(), 1);
    qz_counter_release(&c, 1);
    EXPECT_TRUE(b.granted()); // b no longer stands behind a
    b.finish();
    // A request granted before its cancellation arrives is not found: the
    // units belong to the requester.
    request d(&c, 1, 0);
    qz_counter_release(&c, 1);
    EXPECT_TRUE(d.granted());
    EXPECT_EQ(d.cancel(), 0);
    d.finish();
    EXPECT_EQ(qz_counter_available(&c), 0u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 4);
    qz_counter_destroy(&c);
}

TEST_F(QzCounter, DestroyChecksUnitsOnlyWithEnforceMax)
{
    qz_counter_t loose;
    qz_counter_init(&loose, "loose", 0, 3);
    qz_counter_reserve(&loose, 1, 0);
    qz_counter_destroy(&loose);
    EXPECT_EQ(loose.magic, DEAD_COUNTER_MAGIC);

    EXPECT_DEATH(
        {
            qz_counter_t c;
            qz_counter_init(&c, "strict", QZ_COUNTER_ENFORCE_MAX, 3);
            qz_counter_reserve(&c, 1, 0);
            qz_counter_destroy(&c);
        },
        "counter->u.fields.available == counter->max");
    EXPECT_DEATH(
        {
            qz_counter_t c;
            qz_counter_init(&c, "twice", 0, 1);
            qz_counter_destroy(&c);
            qz_counter_destroy(&c);
        },
        "counter->magic == LIVE_COUNTER_MAGIC");
}

} // namespace
