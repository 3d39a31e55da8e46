#include "runtime/qz_alist.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzAlist : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_alist_test");
        adl_init(&list, "test list");
        elems.resize(4);
    }
    void TearDown() override
    {
        while (_adl_dequeue(&list) != nullptr) {
        }
        adl_destroy(&list);
        qz_shutdown();
    }
    std::vector<adl_elem_t *> order()
    {
        std::vector<adl_elem_t *> v;
        for (adl_elem_t *e = list.adl_head; e != nullptr; e = e->next)
            v.push_back(e);
        return v;
    }
    adl_list_t list;
    std::vector<adl_elem_t> elems;
};

TEST_F(QzAlist, AppendPinsAndCounts)
{
    adl_append(&list, &elems[0], QZ_TRUE);
    adl_append(&list, &elems[1], QZ_FALSE);
    EXPECT_EQ(adl_aref_pins(adl_aref_read(&elems[0])), 1u);
    EXPECT_EQ(adl_aref_pins(adl_aref_read(&elems[1])), 0u);
    EXPECT_EQ(adl_aref_mask(adl_aref_read(&elems[1])), 0u);
    EXPECT_EQ(adl_aref_wait_id(adl_aref_read(&elems[1])), QZ_THREAD_WAIT_ID_MAX);
    EXPECT_EQ(adl_list_count(&list), 2u);
    EXPECT_EQ(order(), (std::vector<adl_elem_t *>{&elems[0], &elems[1]}));
    EXPECT_EQ(elems[0].prev, nullptr);
    EXPECT_EQ(elems[1].prev, &elems[0]);
    adl_elem_unpin(&list, &elems[0]);

    // Dequeue takes the oldest and poisons it; it can be appended again.
    EXPECT_EQ(_adl_dequeue(&list), &elems[0]);
    EXPECT_EQ(elems[0].next, ADL_POISON);
    EXPECT_EQ(elems[0].prev, ADL_POISON);
    EXPECT_EQ(adl_list_count(&list), 1u);
    adl_append(&list, &elems[0], QZ_FALSE);
    EXPECT_EQ(order(), (std::vector<adl_elem_t *>{&elems[1], &elems[0]}));
}

TEST_F(QzAlist, WalksStepOverElementsBeingRemoved)
{
    for (auto &e : elems)
        adl_append(&list, &e, QZ_FALSE);
    // Mark the first for removal while someone else still pins it.
    ASSERT_EQ(adl_elem_pin(&elems[0]), 1);
    ASSERT_EQ(adl_elem_pin(&elems[0]), 1);
    EXPECT_EQ(adl_elem_mark_removed(&elems[0]), 2);
    EXPECT_EQ(adl_elem_pin(&elems[0]), 0);             // masked
    EXPECT_EQ(adl_elem_mark_removed(&elems[0]), 0);    // someone else removes it
    EXPECT_EQ(adl_elem_force_pin_masked(&elems[0]), 1); // still pinned: forced pin allowed
    adl_elem_unpin(&list, &elems[0]);

    adl_elem_t *first = adl_first_pinned(&list);
    EXPECT_EQ(first, &elems[1]);
    // Backwards from elems[1]: the only predecessor is being removed.
    EXPECT_EQ(adl_prev_pinned(&list, first, QZ_TRUE), nullptr);

    // Tail: mark the last one (still pinned) and the tail walk returns the one before.
    ASSERT_EQ(adl_elem_pin(&elems[3]), 1);
    ASSERT_EQ(adl_elem_pin(&elems[3]), 1);
    EXPECT_EQ(adl_elem_mark_removed(&elems[3]), 2);
    adl_elem_t *t = adl_tail_pin_wait(&list);
    EXPECT_EQ(t, &elems[2]);
    adl_elem_t *n = adl_next_pinned(&list, t, QZ_TRUE);
    EXPECT_EQ(n, nullptr);
    adl_elem_t *p = adl_prev_pinned(&list, &elems[3], QZ_FALSE);
    EXPECT_EQ(p, &elems[2]);
    adl_elem_unpin(&list, p);

    // Finish both removals: drop the extra pins, then the removers' own.
    adl_elem_unpin(&list, &elems[3]);
    adl_remove_elem_wait(&list, &elems[3], nullptr); // no other pin: returns at once
    adl_elem_unlink(&list, &elems[3]);
    adl_elem_unpin(&list, &elems[0]);
    adl_remove_elem_wait(&list, &elems[0], nullptr);
    adl_elem_unlink(&list, &elems[0]);
    EXPECT_EQ(order(), (std::vector<adl_elem_t *>{&elems[1], &elems[2]}));
    EXPECT_EQ(list.adl_tail, &elems[2]);
    // The count went down when the removals were marked by their removers
    // (the test marked by hand, so it still counts them).
    EXPECT_EQ(adl_list_count(&list), 4u);
    __atomic_store_n(&list.adl_count, 2u, __ATOMIC_RELEASE);
}

TEST_F(QzAlist, DeleteOfPinnedElement)
{
    for (auto &e : elems)
        adl_append(&list, &e, QZ_FALSE);
    ASSERT_EQ(adl_elem_pin(&elems[2]), 1);
    EXPECT_EQ(adl_elem_delete(&list, &elems[2]), 1);
    EXPECT_EQ(order(), (std::vector<adl_elem_t *>{&elems[0], &elems[1], &elems[3]}));
    EXPECT_EQ(adl_list_count(&list), 3u);
    // A second remover loses: its pin is dropped and it reports 0.
    ASSERT_EQ(adl_elem_pin(&elems[1]), 1);
    ASSERT_EQ(adl_elem_pin(&elems[1]), 1);
    EXPECT_EQ(adl_elem_mark_removed(&elems[1]), 2);
    EXPECT_EQ(adl_elem_delete(&list, &elems[1]), 0);
    EXPECT_EQ(adl_aref_pins(adl_aref_read(&elems[1])), 1u);
    adl_remove_elem_wait(&list, &elems[1], nullptr);
    adl_elem_unlink(&list, &elems[1]);
    __atomic_store_n(&list.adl_count, 2u, __ATOMIC_RELEASE);
    EXPECT_EQ(order(), (std::vector<adl_elem_t *>{&elems[0], &elems[3]}));
}

TEST_F(QzAlist, WakeChainOfNobodyAndRegistry)
{
    qz_thread_wait_wake_chain(nullptr, QZ_THREAD_WAIT_ID_MAX, nullptr);
    qz_uint32_t before = adl_registry_count();
    adlist_register(&list);
    EXPECT_EQ(adl_registry_count(), before + 1);
    adlist_unregister(&list);
    EXPECT_EQ(adl_registry_count(), before);
}

TEST_F(QzAlist, DestroyChecksEmptiness)
{
    EXPECT_DEATH(
        {
            adl_list_t l;
            adl_init(&l, "one");
            adl_elem_t e;
            adl_append(&l, &e, QZ_FALSE);
            adl_destroy(&l);
        },
        "qz_atomic32_read\\(&list->adl_count\\) == 0");
}

} // namespace
