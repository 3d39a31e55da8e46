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

// A later request may not overtake an older one with the same threshold.
TEST_F(QzCounter, OrderedModeKeepsArrivalOrderForEqualThresholds)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX, 8);
    qz_counter_reserve(&c, 5, 0); // available 3
    request five(&c, 5, 0), one(&c, 1, 0);
    ASSERT_TRUE(five.queued && one.queued);
    qz_counter_release(&c, 1); // 4: the 1 would fit but may not pass the 5
    EXPECT_FALSE(five.granted());
    EXPECT_FALSE(one.granted());
    EXPECT_EQ(qz_counter_available(&c), 4u);
    qz_counter_release(&c, 2); // 6: the 5, then the 1
    EXPECT_TRUE(five.granted());
    EXPECT_TRUE(one.granted());
    five.finish();
    one.finish();
    EXPECT_EQ(qz_counter_available(&c), 0u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 8);
    qz_counter_destroy(&c);
}

// A request with a lower threshold may pass one that does not fit.
TEST_F(QzCounter, OrderedModeLowerThresholdOvertakes)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX, 8);
    qz_counter_reserve(&c, 4, 0); // available 4
    request keep4(&c, 1, 4);      // needs 5 free
    ASSERT_TRUE(keep4.queued);
    request two(&c, 2, 0); // queued (someone waits), then served at once
    EXPECT_TRUE(two.granted());
    EXPECT_FALSE(keep4.granted());
    EXPECT_EQ(qz_counter_available(&c), 2u);
    two.finish();
    qz_counter_release(&c, 2); // 4: still short of 5
    EXPECT_FALSE(keep4.granted());
    qz_counter_release(&c, 1); // 5
    EXPECT_TRUE(keep4.granted());
    keep4.finish();
    EXPECT_EQ(qz_counter_available(&c), 4u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 4);
    qz_counter_destroy(&c);
}

// The check chain: with thresholds 3, 3, 1, 2, 0 only 3(oldest), 1 and 0
// are candidates; the 2 may not pass the older 1.
TEST_F(QzCounter, OrderedModeCheckChain)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX, 20);
    qz_counter_reserve(&c, 20, 0);
    request a(&c, 10, 3), b(&c, 1, 3), d(&c, 4, 1), e(&c, 1, 2), f(&c, 2, 0);
    qz_counter_release(&c, 2); // f fits (2 + 0)
    EXPECT_TRUE(f.granted());
    EXPECT_FALSE(a.granted() || b.granted() || d.granted() || e.granted());
    qz_counter_release(&c, 3); // 3: e (1 + 2) fits but stands behind d
    EXPECT_FALSE(e.granted());
    qz_counter_release(&c, 2); // 5: d (4 + 1) fits, then e (1 + 2)? only 1 left: no
    EXPECT_TRUE(d.granted());
    EXPECT_FALSE(e.granted());
    qz_counter_release(&c, 2); // 3: e fits now, leaving 2
    EXPECT_TRUE(e.granted());
    EXPECT_FALSE(b.granted()); // b stands behind a
    qz_counter_release(&c, 11); // 13: a (10 + 3) fits; b (1 + 3) not with 3 left
    EXPECT_TRUE(a.granted());
    EXPECT_FALSE(b.granted());
    qz_counter_release(&c, 2); // f's units: 5
    EXPECT_TRUE(b.granted());
    for (request *r : {&a, &b, &d, &e, &f})
        r->finish();
    EXPECT_EQ(qz_counter_available(&c), 4u);
    EXPECT_TRUE(idle(&c));
    qz_counter_release(&c, 16);
    qz_counter_destroy(&c);
}

TEST_F(QzCounter, StrictOrderServesFromTheHeadIgnoringThresholds)
{
    qz_counter_t c;
    qz_counter_init(&c, "c", QZ_COUNTER_ENFORCE_MAX | QZ_COUNTER_STRICT_ORDER, 6);
    qz_counter_reserve(&c, 6, 100); // threshold ignored
    request a(&c, 3, 0), b(&c, 1, 5);
    qz_counter_release(&c, 2);
    EXPECT_FALSE(a.granted() || b.granted());
    qz_counter_release(&c, 2); // 4: a then b
    EXPECT_TRUE(a.granted());
    EXPECT_TRUE(b.granted());
    a.finish();
    b.finish();
    EXPECT_EQ(qz_counter_available(&c), 0u);
    qz_counter_release(&c, 6);
    qz_counter_destroy(&c);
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
