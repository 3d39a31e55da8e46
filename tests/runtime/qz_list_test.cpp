/*
 * Checks an intrusive doubly linked list and a fixed-capacity ring buffer. The list tests link
 * fixture-owned items, change the list, then walk it through one helper that compares back links,
 * tail and count with what the walk found. Broken headers are tested separately and must end the
 * process. The ring tests follow records around the end of the storage and check that a full,
 * empty or oversized ring refuses with 0 or null.
 */
#include "runtime/qz_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/qz_alloc.h"

// An impossible ring must come back as null under the sanitizers too.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    // AddressSanitizer reads this hook at startup; by default it aborts on a request too large to
    // serve.
    return "allocator_may_return_null=1";
}

namespace {

struct Item {
    int v;
    // Since the link is not the first member, its address differs from the item's and DL_ENTRY has
    // to subtract the offset.
    dl_elem_t link;
};

class List : public ::testing::Test {
protected:
    Item items[6];
    dl_list_t l;
    void SetUp() override
    {
        dl_init(&l);
        for (int i = 0; i < 6; i++)
            items[i].v = i;
    }
    // Appends items from up to but excluding to. An item has a single link, so it must not be on
    // another list at the time.
    void fill(dl_list_t *list, int from, int to)
    {
        for (int i = from; i < to; i++)
            dl_enqueue(list, &items[i].link);
    }
    // Every walk also checks the structure: for an empty list prev stays null, so tail must be
    // null and count zero.
    static std::vector<int> values(dl_list_t *list)
    {
        std::vector<int> out;
        dl_elem_t *prev = nullptr;
        for (dl_elem_t *e = _dl_first(list); e != nullptr; e = e->next) {
            EXPECT_EQ(e->prev, prev);
            prev = e;
            out.push_back(DL_ENTRY(e, Item, link)->v);
        }
        EXPECT_EQ(list->tail, prev);
        EXPECT_EQ(list->count, out.size());
        return out;
    }
    static bool poisoned(const Item &i) { return i.link.next == DL_POISON && i.link.prev == DL_POISON; }
};

TEST_F(List, DequeueAndRemoveKeepTheInvariantAndPoison)
{
    EXPECT_EQ(_dl_dequeue(&l), nullptr);
    EXPECT_TRUE(dl_is_empty(&l));
    fill(&l, 0, 1);
    EXPECT_EQ(_dl_dequeue(&l), &items[0].link);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0u);
    EXPECT_TRUE(poisoned(items[0]));

    fill(&l, 0, 5);
    // The return value is the successor, which lets a caller go on iterating after a removal;
    // removing the tail therefore gives null.
    EXPECT_EQ(dl_remove_elem(&l, &items[0].link), &items[1].link);  // head
    EXPECT_EQ(dl_remove_elem(&l, &items[4].link), nullptr);         // tail
    EXPECT_EQ(dl_remove_elem(&l, &items[2].link), &items[3].link);  // middle
    EXPECT_EQ(values(&l), (std::vector<int>{1, 3}));
    EXPECT_TRUE(poisoned(items[0]) && poisoned(items[2]) && poisoned(items[4]));
    EXPECT_EQ(_dl_last(&l), &items[3].link);
    dl_remove_elem(&l, &items[1].link);
    EXPECT_EQ(dl_remove_elem(&l, &items[3].link), nullptr);  // the only one
    EXPECT_TRUE(dl_is_empty(&l));
    EXPECT_EQ(l.tail, nullptr);
}

TEST_F(List, ConcatAndSplit)
{
    dl_list_t other;
    dl_init(&other);
    fill(&l, 0, 3);
    dl_concat(&other, &l);  // empty source: destination untouched
    EXPECT_EQ(values(&l), (std::vector<int>{0, 1, 2}));
    dl_concat(&l, &other);  // empty destination takes the source
    EXPECT_EQ(values(&other), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.count, 0u);
    // Reusing l without dl_init works because the concatenation left it empty.
    fill(&l, 3, 6);
    dl_concat(&l, &other);
    EXPECT_EQ(values(&other), (std::vector<int>{0, 1, 2, 3, 4, 5}));

    dl_list_t tail;
    tail.head = reinterpret_cast<dl_elem_t *>(&tail);  // stale contents are forgotten
    dl_split(&other, &tail, &items[5].link);
    EXPECT_EQ(values(&tail), (std::vector<int>{5}));
    // The old content of tail is overwritten, not appended to: item 5 drops out and the result is
    // 2, 3, 4.
    dl_split(&other, &tail, &items[2].link);
    EXPECT_EQ(values(&other), (std::vector<int>{0, 1}));
    EXPECT_EQ(values(&tail), (std::vector<int>{2, 3, 4}));
    dl_split(&other, &tail, &items[0].link);  // at the head: everything moves
    EXPECT_EQ(values(&tail), (std::vector<int>{0, 1}));
    EXPECT_TRUE(dl_is_empty(&other));
}

TEST_F(List, BrokenHeadersStop)
{
    fill(&l, 0, 2);
    l.count = 0;
    // The death check runs in a child process, so the header must be repaired here before the next
    // case.
    EXPECT_DEATH(_dl_first(&l), "!\\(list->count != 0\\)");
    dl_init(&l);
    l.count = 3;
    EXPECT_DEATH(dl_is_empty(&l), "!\\(list->count == 0\\)");
    dl_init(&l);
    fill(&l, 0, 2);
    dl_list_t foreign;
    dl_init(&foreign);
    fill(&foreign, 2, 3);
    // Item 2 has no successor in its own list, but the tail of l is item 1, so the ownership check
    // fires.
    EXPECT_DEATH(dl_remove_elem(&l, &items[2].link), "!\\(list->tail == elem\\)");
}

TEST(Ring, WrapsAndRefusesWhatDoesNotFit)
{
    qz_ringbuf_t *rb = qz_ringbuf_alloc(5, sizeof(int), QZ_MTYPE_BUF);
    ASSERT_NE(rb, nullptr);
    // Header and slots share one allocation, so a single qz_free releases both.
    EXPECT_EQ(rb->buf, reinterpret_cast<qz_uint8_t *>(rb) + sizeof(qz_ringbuf_t));
    int in[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(qz_ringbuf_enq(rb, in, 3), 1);
    EXPECT_EQ(*static_cast<int *>(qz_ringbuf_deq(rb)), 1);
    EXPECT_EQ(*static_cast<int *>(qz_ringbuf_deq(rb)), 2);
    // Three free slots at the end and two at the start: four records wrap.
    int more[4] = {10, 11, 12, 13};
    ASSERT_EQ(qz_ringbuf_enq(rb, more, 4), 1);
    EXPECT_EQ(rb->count, 5u);
    EXPECT_EQ(qz_ringbuf_enq(rb, more, 1), 0);
    EXPECT_EQ(qz_ringbuf_enq_slot(rb), nullptr);
    EXPECT_EQ(rb->count, 5u);

    int out[5] = {};
    // Offset 1 skips the 3 in slot 2; the copy takes slots 3 and 4, then 0 and 1.
    ASSERT_EQ(qz_ringbuf_peek(rb, out, 1, 4), 1);  // crosses the end of the storage
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{10, 11, 12, 13}));
    // Offset 1 plus 5 records needs 6, but only 5 are queued.
    EXPECT_EQ(qz_ringbuf_peek(rb, out, 1, 5), 0);
    ASSERT_EQ(qz_ringbuf_peek(rb, out, 0, 5), 1);
    EXPECT_EQ(out[0], 3);
    qz_free(rb);

    EXPECT_EQ(qz_ringbuf_alloc(0, 4, QZ_MTYPE_BUF), nullptr);
    // The product, 2^64 - 2^33 + 1, fits 64 bits but no memory; in 32-bit arithmetic it would wrap
    // to 1 and look like a tiny request.
    EXPECT_EQ(qz_ringbuf_alloc(0xFFFFFFFFu, 0xFFFFFFFFu, QZ_MTYPE_BUF), nullptr);
}

TEST(Ring, CapacityOneReusesSlotZero)
{
    qz_ringbuf_t *rb = qz_ringbuf_alloc(1, 8, QZ_MTYPE_BUF);
    ASSERT_NE(rb, nullptr);
    void *s1 = qz_ringbuf_enq_slot(rb);
    EXPECT_EQ(s1, rb->buf);
    EXPECT_EQ(qz_ringbuf_deq(rb), rb->buf);
    // With one slot, advancing the head wraps straight back to 0.
    EXPECT_EQ(rb->head, 0u);
    EXPECT_EQ(qz_ringbuf_deq(rb), nullptr);
    EXPECT_EQ(qz_ringbuf_enq_slot(rb), rb->buf);
    EXPECT_EQ(rb->head, 0u);
    qz_free(rb);
}

}  // namespace
