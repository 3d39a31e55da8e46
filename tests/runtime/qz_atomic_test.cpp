/*
 * Checks, on one thread, what the compare-exchange, add, bit-clear and raise helpers return and
 * what they leave in memory, above all at the points where a word wraps or carries.
 */
#include "runtime/qz_atomic.h"

#include <gtest/gtest.h>

namespace {

TEST(Atomic, CompareExchangeReturnsTheValueFound)
{
    qz_uint32_t w = 7;
    // A mismatch returns the 7 it found and leaves the word alone, so a caller detects success by
    // comparing the result with the value it expected.
    EXPECT_EQ(qz_uint32_cmpxchg(&w, 6, 9), 7u);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(qz_uint32_cmpxchg(&w, 7, 9), 7u);
    EXPECT_EQ(w, 9u);
    qz_uint16_t h = 0xFFFF;
    EXPECT_EQ(qz_uint16_cmpxchg(&h, 0xFFFF, 1), 0xFFFF);
    EXPECT_EQ(h, 1);
    qz_uint64_t d = 1ull << 40;
    EXPECT_EQ(qz_uint64_cmpxchg(&d, 1, 2), 1ull << 40);
    EXPECT_EQ(qz_uint64_cmpxchg(&d, 1ull << 40, 3), 1ull << 40);
    EXPECT_EQ(d, 3u);
}

TEST(Atomic, UpdateLoopsWrapAndReturnWhatTheySay)
{
    qz_uint32_t w = 0xFFFFFFFFu;
    EXPECT_EQ(qz_uint32_fetch_add(&w, 1), 0xFFFFFFFFu);
    EXPECT_EQ(w, 0u);
    w = 1;
    EXPECT_EQ(qz_atomic32_fetch_dec(&w), 1u);
    w = 1;
    EXPECT_EQ(qz_atomic32_dec_return(&w), 0u);
    EXPECT_EQ(qz_atomic32_inc_return(&w), 1u);
    w = 240;
    // 240 is 0xF0 and 48 is 0x30: the old value comes back and 0xC0, 192, stays.
    EXPECT_EQ(qz_atomic32_clear_bits(&w, 48), 240u);
    EXPECT_EQ(w, 192u);

    qz_uint64_t d = 0xFFFFFFFFull;
    // The carry must cross from the low half into the high half.
    qz_uint64_add(&d, 1);
    EXPECT_EQ(d, 0x100000000ull);
    d = 0x1FFFFFFFFull;
    EXPECT_EQ(qz_atomic64_inc(&d), 0xFFFFFFFFu);  // low half of the old value
    EXPECT_EQ(qz_atomic64_inc_return(&d), 0x200000001ull);

    qz_uint64_t peak = 10;
    EXPECT_EQ(qz_counter_raise_to(&peak, 5), 0);
    // An equal value is no raise, so the answer is 0.
    EXPECT_EQ(qz_counter_raise_to(&peak, 10), 0);
    EXPECT_EQ(qz_counter_raise_to(&peak, 11), 1);
    EXPECT_EQ(peak, 11u);
}

}  // namespace
