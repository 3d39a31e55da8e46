/*
 * Runs the atomic helpers and the page-size lookup from many threads at once and checks the
 * results after joining them. The workers share their counters by reference, so a lost update
 * shows as a wrong final total.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"

namespace {

TEST(AtomicMt, ManyThreadsAddingLeaveExactlyTheSum)
{
    constexpr int kThreads = 8, kEach = 20000;
    qz_uint32_t w32 = 0;
    // The high half starts as all ones, so an add that touched only 32 bits and lost the rest
    // would show; 160000 additions stay clear of wrapping.
    qz_uint64_t w64 = 0xFFFFFFFF00000000ull;
    qz_uint64_t peak = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; i++) {
                qz_atomic32_inc(&w32);
                qz_uint64_add(&w64, 1);
                qz_counter_raise_to(&peak, static_cast<qz_uint64_t>(t) * kEach + i);
                // A CAS loop by hand, as the lock words use them.
                qz_uint32_t old;
                do
                    old = qz_atomic32_read(&w32);
                while (qz_uint32_cmpxchg(&w32, old, old + 2) != old);
            }
        });
    for (auto &t : ts)
        t.join();
    // Each pass adds 1 by increment and 2 by the CAS loop: 3 * 8 * 20000 = 480000.
    EXPECT_EQ(w32, 3u * kThreads * kEach);
    EXPECT_EQ(w64, 0xFFFFFFFF00000000ull + static_cast<qz_uint64_t>(kThreads) * kEach);
    // Thread 7 offers the largest value on its last pass: 7 * 20000 + 19999 = 159999.
    EXPECT_EQ(peak, static_cast<qz_uint64_t>(kThreads - 1) * kEach + kEach - 1);
}

TEST(AtomicMt, PageSizeIsLearntOnceFromManyThreads)
{
    std::vector<std::thread> ts;
    std::vector<size_t> got(16);
    for (int t = 0; t < 16; t++)
        ts.emplace_back([&, t] { got[t] = _qz_get_system_page_size(); });
    for (auto &t : ts)
        t.join();
    for (size_t g : got)
        EXPECT_EQ(g, got[0]);
}

}  // namespace
