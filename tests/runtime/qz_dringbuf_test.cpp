/*
 * Tests a byte ring of variable-length records that drops its oldest records when a new one needs
 * room. A record costs its payload plus 4 header bytes, which is why the checks follow free space
 * as well as the record count. The data area lies directly behind the ring's header, and rd and wr
 * point into it and wrap at its end. Small cases pin down limits, drops, wrapping and damage by
 * hand-counted bytes; a long random run then compares the ring with a deque of strings.
 */
#include "runtime/qz_dringbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

// Lets the smart pointer release a ring through qz_dring_free, also when a failed ASSERT leaves
// the test early.
struct DringFree {
    void operator()(qz_dring_t *rb) const { qz_dring_free(rb); }
};
using ring_ptr = std::unique_ptr<qz_dring_t, DringFree>;

ring_ptr make_ring(qz_uint32_t size)
{
    ring_ptr rb(qz_dring_alloc(size));
    EXPECT_NE(rb, nullptr);
    return rb;
}

qz_int16_t enq(qz_dring_t *rb, const std::string &s)
{
    // The cast keeps 16 bits of the length, so callers must stay at or below 65535 bytes; the
    // longest string used here has 65532.
    return qz_dring_enq(rb, s.data(), static_cast<qz_uint16_t>(s.size()));
}

std::string deq_one(qz_dring_t *rb, qz_uint32_t room = 70000)
{
    // The buffer starts zeroed, and the string built below ends at the first zero byte. A payload
    // must therefore hold no zero byte and be shorter than room.
    std::vector<char> buf(room);
    qz_int16_t n = qz_dring_deq(rb, buf.data(), room);
    // Any other result comes back as text, such as <-1> for an empty ring or <0> for a record that
    // does not fit, so a failed comparison shows the code.
    if (n != 1)
        return "<" + std::to_string(n) + ">";
    return std::string(buf.data());
}

TEST(Dring, HeaderHoldsPointersAndDataFollows)
{
    auto rb = make_ring(64);
    EXPECT_EQ(rb->magic, DRNG_MAGIC);
    EXPECT_EQ(rb->start, reinterpret_cast<qz_uint8_t *>(rb.get()) + sizeof(qz_dring_t));
    EXPECT_EQ(rb->rd, rb->start);
    EXPECT_EQ(rb->wr, rb->start);
    EXPECT_EQ(qz_dring_free_space(rb.get()), 64u);
    EXPECT_EQ(qz_dring_rec_count(rb.get()), 0u);
}

TEST(Dring, EnqueueLimits)
{
    // With the 4 header bytes, 12 fills a ring of 16 exactly. A payload of 65531 makes a record of
    // 65535, the most 16 bits can hold, so 65532 is refused although the ring has room. Empty
    // payloads are refused too.
    struct Case {
        qz_uint32_t ring;
        size_t len;
        int want;
    } cases[] = {
        {16, 12, 0},  // exactly the data area with its header
        {16, 13, -1},
        {16, 0, -1},
        {70000, 65531, 0},
        {70000, 65532, -1},
    };
    for (const auto &c : cases) {
        auto rb = make_ring(c.ring);
        std::string s(c.len, 'x');
        EXPECT_EQ(enq(rb.get(), s), c.want) << c.ring << "/" << c.len;
        EXPECT_EQ(qz_dring_rec_count(rb.get()), c.want == 0 ? 1u : 0u);
        // A refused record must leave the free space as it was.
        EXPECT_EQ(qz_dring_free_space(rb.get()), c.want == 0 ? c.ring - 4 - c.len : c.ring);
    }
}

TEST(Dring, FullRingDropsJustEnoughOfTheOldest)
{
    auto rb = make_ring(40);
    ASSERT_EQ(enq(rb.get(), "aaaaaa"), 0);  // 10 bytes each
    ASSERT_EQ(enq(rb.get(), "bbbbbb"), 0);
    ASSERT_EQ(enq(rb.get(), "cccccc"), 0);
    ASSERT_EQ(enq(rb.get(), "dddddd"), 0);
    EXPECT_EQ(qz_dring_free_space(rb.get()), 0u);
    // Dropping a frees 10 bytes, too few for 16; dropping b makes 20, which leaves 4 free and
    // keeps c.
    ASSERT_EQ(enq(rb.get(), "eeeeeeeeeeee"), 0);  // 16 bytes: drops a and b
    EXPECT_EQ(qz_dring_rec_count(rb.get()), 3u);
    EXPECT_EQ(qz_dring_free_space(rb.get()), 4u);
    EXPECT_EQ(deq_one(rb.get()), "cccccc");
    EXPECT_EQ(deq_one(rb.get()), "dddddd");
    EXPECT_EQ(deq_one(rb.get()), "eeeeeeeeeeee");
}

TEST(Dring, RecordsSplitAnywhereAtTheEndReadBackIntact)
{
    // An empty ring whose positions rest at every offset: the magic, the
    // length and the payload of the next records cross the end in turn.
    for (qz_uint32_t pos = 0; pos < 32; pos++) {
        auto rb = make_ring(32);
        // Equal positions with no records mean an empty ring at any offset, so they may be moved
        // together before the first enqueue.
        rb->rd = rb->wr = rb->start + pos;
        ASSERT_EQ(enq(rb.get(), "ABCDEFGHIJK"), 0);
        ASSERT_EQ(enq(rb.get(), "lmnop"), 0);
        ASSERT_EQ(enq(rb.get(), "qrs"), 0);
        // The records take 15 + 9 + 7 = 31 of the 32 bytes.
        EXPECT_EQ(qz_dring_free_space(rb.get()), 1u) << pos;
        EXPECT_EQ(deq_one(rb.get()), "ABCDEFGHIJK") << pos;
        EXPECT_EQ(deq_one(rb.get()), "lmnop") << pos;
        EXPECT_EQ(deq_one(rb.get()), "qrs") << pos;
        // Emptied: it starts again at its beginning.
        EXPECT_EQ(rb->rd, rb->start);
        EXPECT_EQ(rb->wr, rb->start);
    }
}

TEST(Dring, DequeueIntoTooSmallBufferLeavesTheRing)
{
    auto rb = make_ring(64);
    ASSERT_EQ(enq(rb.get(), "0123456789"), 0);
    char buf[8];
    // Kept to show that a refused dequeue does not move the read position.
    qz_uint8_t *rd = rb->rd;
    EXPECT_EQ(qz_dring_deq(rb.get(), buf, sizeof(buf)), 0);
    EXPECT_EQ(rb->rd, rd);
    EXPECT_EQ(qz_dring_rec_count(rb.get()), 1u);
    EXPECT_EQ(qz_dring_free_space(rb.get()), 50u);
    // Ten payload bytes plus the zero byte that deq_one needs to end its string.
    EXPECT_EQ(deq_one(rb.get(), 11), "0123456789");
    // Taking the last record moves both positions back to the start.
    EXPECT_EQ(rb->wr, rb->start);
}

TEST(Dring, EmptyRingDequeueLeavesBuffer)
{
    auto rb = make_ring(64);
    char buf[4] = {'a', 'b', 'c', 'd'};
    // An empty ring answers -1, which sets it apart from the 0 given when the next record does not
    // fit.
    EXPECT_EQ(qz_dring_n_deq(rb.get(), buf, sizeof(buf), 3), -1);
    EXPECT_EQ(std::memcmp(buf, "abcd", 4), 0);
}

TEST(Dring, PartialMultiDequeueStopsAtTheFirstMisfit)
{
    auto rb = make_ring(128);
    for (const char *s : {"one", "two", "three", "four"})
        ASSERT_EQ(enq(rb.get(), s), 0);
    char buf[12];
    // The count of 10 is only an upper limit. Payloads are packed without headers or separators: 3
    // + 3 + 5 = 11 bytes, leaving 1 of 12.
    EXPECT_EQ(qz_dring_n_deq(rb.get(), buf, sizeof(buf), 10), 3);  // "four" has no room
    EXPECT_EQ(std::string(buf, 11), "onetwothree");
    EXPECT_EQ(qz_dring_rec_count(rb.get()), 1u);
    EXPECT_EQ(deq_one(rb.get()), "four");
}

TEST(Dring, FreeOnlyRingsWithTheMagic)
{
    qz_dring_t fake{};
    // The struct lives on the stack, so it must not be handed to the allocator.
    qz_dring_free(&fake);  // no magic: left alone
    qz_dring_free(nullptr);
}

TEST(DringDeath, WrongMagicStops)
{
    qz_dring_t fake{};
    char c = 'x';
    EXPECT_DEATH(qz_dring_enq(&fake, &c, 1), "rb->magic == DRNG_MAGIC");
}

TEST(DringDeath, DamagedRecordStops)
{
    auto rb = make_ring(32);
    ASSERT_EQ(enq(rb.get(), "abc"), 0);
    // The ring is fresh, so its first record begins at start[0], and this flips bits in that
    // record's magic.
    rb->start[0] ^= 0xFF;
    char buf[8];
    EXPECT_DEATH(qz_dring_deq(rb.get(), buf, sizeof(buf)), "magic_log.len_rec == DR_MAGIC");
}

// Random enqueues, drops and partial dequeues against a model that drops
// the oldest records while the new one does not fit.
TEST(Dring, RandomOperationsMatchModel)
{
    std::mt19937 rng(12345);
    for (qz_uint32_t size : {17u, 64u, 333u, 4096u}) {
        auto rb = make_ring(size);
        std::deque<std::string> model;
        qz_uint32_t used = 0;
        for (int step = 0; step < 20000; step++) {
            int op = static_cast<int>(rng() % 10);
            if (op < 6) {
                // Lengths up to the ring size are tried, so some are refused: a ring of 17 takes
                // at most 13 payload bytes.
                size_t len = 1 + rng() % std::min<qz_uint32_t>(size, 300);
                std::string s(len, '\0');
                for (auto &ch : s)
                    ch = static_cast<char>('a' + rng() % 26);
                qz_int16_t r = enq(rb.get(), s);
                // Refusal must come before any dropping, so the model keeps its records; the
                // checks of later steps would show a loss.
                if (len + 4 > size) {
                    ASSERT_EQ(r, -1);
                    continue;
                }
                ASSERT_EQ(r, 0);
                // This ends before the model runs empty, because len + 4 is known to fit an empty
                // ring.
                while (size - used < len + 4) {
                    used -= static_cast<qz_uint32_t>(model.front().size() + 4);
                    model.pop_front();
                }
                model.push_back(s);
                used += static_cast<qz_uint32_t>(len + 4);
            } else {
                qz_uint32_t n = 1 + rng() % 4;
                qz_uint32_t room = rng() % 400;
                // One byte more than the ring is told about, filled with a marker that must
                // survive.
                std::vector<char> buf(room + 1, '\x7f');
                qz_int16_t got = qz_dring_n_deq(rb.get(), buf.data(), room, n);
                if (model.empty()) {
                    ASSERT_EQ(got, -1);
                    continue;
                }
                std::string want;
                int take = 0;
                // Only payload bytes count against room, while used also gives back the 4 header
                // bytes. If the oldest record does not fit, take stays 0 even when a later one
                // would fit.
                while (take < static_cast<int>(n) && !model.empty() && want.size() + model.front().size() <= room) {
                    want += model.front();
                    used -= static_cast<qz_uint32_t>(model.front().size() + 4);
                    model.pop_front();
                    take++;
                }
                ASSERT_EQ(got, take);
                ASSERT_EQ(std::string(buf.data(), want.size()), want);
                ASSERT_EQ(buf[room], '\x7f');  // nothing written past the buffer
            }
            ASSERT_EQ(qz_dring_rec_count(rb.get()), model.size());
            ASSERT_EQ(qz_dring_free_space(rb.get()), size - used);
        }
    }
}

}  // namespace
