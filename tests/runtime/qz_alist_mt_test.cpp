/*
 * Runs several threads against one list to check that pins and removals work together. A pin keeps
 * an element in place, and a remover waits until the pins of other threads are gone. The first
 * tests force a single interleaving or a small race, while the later ones mix operations freely
 * and compare counters afterwards. Elements belong to the tests and not to the list, so a test
 * must empty the list before its locals go out of scope; the drain in TearDown comes too late for
 * that.
 */
#include "runtime/qz_alist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/qz_init.h"

namespace {

class QzAlistMt : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_alist_mt_test");
        adl_init(&list, "mt list");
    }
    void TearDown() override
    {
        while (_adl_dequeue(&list) != nullptr) {
        }
        adl_destroy(&list);
        qz_shutdown();
    }
    adl_list_t list;
};

// A dequeue of an element pinned by two other threads waits for both pins.
TEST_F(QzAlistMt, DequeueWaitsForOtherPins)
{
    adl_elem_t e;
    adl_append(&list, &e, QZ_FALSE);
    std::atomic<int> pinned{0};
    std::atomic<bool> release[2] = {false, false};
    std::vector<std::thread> pinners;
    for (int i = 0; i < 2; i++) {
        pinners.emplace_back([&, i] {
            adl_elem_t *p = adl_first_pinned(&list);
            EXPECT_EQ(p, &e);
            pinned++;
            while (!release[i])
                std::this_thread::yield();
            adl_elem_unpin(&list, p);
        });
    }
    // Both pins must stand before the dequeuer starts. Otherwise it could take the element first
    // and a pinner would find the list empty.
    while (pinned < 2)
        std::this_thread::yield();
    std::atomic<adl_elem_t *> got{nullptr};
    std::thread dq([&] { got = _adl_dequeue(&list); });
    // The remover is waiting once its waiter id stands in the reference word.
    while (adl_aref_wait_id(adl_aref_read(&e)) == QZ_THREAD_WAIT_ID_MAX)
        std::this_thread::yield();
    // Only the two pinners are counted here; the waiting remover shows up through its waiter id.
    EXPECT_EQ(adl_aref_pins(adl_aref_read(&e)), 2u);
    release[0] = true;
    pinners[0].join();
    // One pin is still held, so the dequeue must not have returned yet.
    EXPECT_EQ(got.load(), nullptr);
    release[1] = true;
    pinners[1].join();
    dq.join();
    EXPECT_EQ(got.load(), &e);
    // Removal poisons both links, so a later walk through a removed element does not look like a
    // valid one.
    EXPECT_EQ(e.next, ADL_POISON);
    EXPECT_EQ(e.prev, ADL_POISON);
    EXPECT_EQ(adl_list_count(&list), 0u);
}

// The loser of the race must come back with null, neither hanging nor returning the same element.
// Using one element for all 200 rounds also shows that it can be appended again after a dequeue.
TEST_F(QzAlistMt, TwoDequeuersOfOneElement)
{
    adl_elem_t e;
    for (int round = 0; round < 200; round++) {
        adl_append(&list, &e, QZ_FALSE);
        std::atomic<int> got{0}, none{0};
        // The conditional selects which counter to increment, so each thread adds to exactly one
        // of them.
        std::thread a([&] { (_adl_dequeue(&list) ? got : none)++; });
        std::thread b([&] { (_adl_dequeue(&list) ? got : none)++; });
        a.join();
        b.join();
        ASSERT_EQ(got.load(), 1);
        ASSERT_EQ(none.load(), 1);
    }
}

// Appenders, dequeuers, deleters and walkers (forward, backward, tail) at
// once: every element that went in comes out exactly once, pinned elements
// are always intact, and the list ends empty and consistent.
TEST_F(QzAlistMt, ConcurrentAppendWalkRemove)
{
    constexpr int kThreads = 6;
    constexpr int kPerThread = 64;
    // A thread wants up to 300 * 3 = 900 appends but owns 64 items. If none came back it would run
    // dry in its 22nd round, so most appends depend on its own removals.
    constexpr int kRounds = 300;
    constexpr qz_uint64_t kMagic = 0xA11CE5ull;
    struct item {
        adl_elem_t link; // first: an element is its item
        qz_uint64_t magic;
        // 0 is off the list, 1 is on it, 2 is being deleted. While the threads run, only the
        // owning thread writes this, even when another thread dequeues the item and puts it back.
        std::atomic<int> on_list;
    };
    std::vector<std::vector<item>> items(kThreads);
    for (auto &v : items) {
        // The new vector is moved in, as items with an atomic cannot be copied. It is not resized
        // later, so the list's pointers into it stay valid.
        v = std::vector<item>(kPerThread);
        for (auto &it : v)
            it.magic = kMagic;
    }
    std::atomic<long> appended{0}, removed{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<item *> free_items;
            for (auto &it : items[t])
                free_items.push_back(&it);
            auto check = [&](adl_elem_t *e) {
                auto *it = reinterpret_cast<item *>(e);
                // Pinned, so never yet taken off (its remover waits for us).
                if (it->magic != kMagic || it->on_list.load() == 0)
                    bad++;
            };
            for (int r = 0; r < kRounds; r++) {
                // Append a few of our own free items.
                for (int k = 0; k < 3 && !free_items.empty(); k++) {
                    item *it = free_items.back();
                    free_items.pop_back();
                    // Set before the append, because another thread can pin and check the item as
                    // soon as it is linked.
                    it->on_list = 1;
                    adl_append(&list, &it->link, QZ_FALSE);
                    appended++;
                }
                // Adding t staggers the threads: in round 0 thread 0 walks, thread 1 takes the
                // tail, thread 2 dequeues and thread 3 only appends.
                switch ((r + t) % 4) {
                case 0: { // walk forward a little, then back
                    adl_elem_t *e = adl_first_pinned(&list);
                    for (int k = 0; e != nullptr && k < 5; k++) {
                        check(e);
                        // With QZ_TRUE the step gives up the pin on the element it leaves, so only
                        // the last element reached needs an unpin, and a null result needs none.
                        e = adl_next_pinned(&list, e, QZ_TRUE);
                    }
                    if (e != nullptr) {
                        check(e);
                        e = adl_prev_pinned(&list, e, QZ_TRUE);
                        if (e != nullptr) {
                            check(e);
                            adl_elem_unpin(&list, e);
                        }
                    }
                    break;
                }
                case 1: { // the tail, deleted when it is one of ours
                    adl_elem_t *e = adl_tail_pin_wait(&list);
                    if (e == nullptr)
                        break;
                    check(e);
                    auto *it = reinterpret_cast<item *>(e);
                    if (it >= items[t].data() && it < items[t].data() + kPerThread) {
                        it->on_list = 2; // about to go: walkers may still see it pinned
                        // The delete uses up our pin whether or not it succeeds, so neither branch
                        // unpins. Only on success does the item become free for reuse.
                        if (adl_elem_delete(&list, e)) {
                            it->on_list = 0;
                            free_items.push_back(it);
                            removed++;
                        } else {
                            it->on_list = 1; // a dequeuer took it first and puts it back
                        }
                    } else {
                        adl_elem_unpin(&list, e);
                    }
                    break;
                }
                case 2: { // dequeue the oldest: keep ours, put others' back
                    adl_elem_t *e = _adl_dequeue(&list);
                    if (e == nullptr)
                        break;
                    auto *it = reinterpret_cast<item *>(e);
                    if (it->magic != kMagic)
                        bad++;
                    if (it >= items[t].data() && it < items[t].data() + kPerThread) {
                        it->on_list = 0;
                        free_items.push_back(it);
                        removed++;
                    } else {
                        // The item stays marked as on the list and appended is not raised, since
                        // this is the same stay on the list as far as the totals go.
                        adl_append(&list, e, QZ_FALSE);
                    }
                    break;
                }
                default:
                    break;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Drain from this thread: everything appended and not deleted comes out.
    long drained = 0;
    // All threads have ended and hold no pins, so these dequeues cannot block.
    while (adl_elem_t *e = _adl_dequeue(&list)) {
        auto *it = reinterpret_cast<item *>(e);
        EXPECT_EQ(it->magic, kMagic);
        EXPECT_EQ(it->on_list.load(), 1);
        it->on_list = 0;
        drained++;
    }
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(appended.load(), removed.load() + drained);
    // Guards against an empty success: with no removals at all, the sum above would hold without
    // testing any race.
    EXPECT_GT(removed.load(), 0);
    EXPECT_EQ(adl_list_count(&list), 0u);
    EXPECT_EQ(list.adl_head, nullptr);
    EXPECT_EQ(list.adl_tail, nullptr);
}

// Many threads dequeue while others append: each element comes out once.
TEST_F(QzAlistMt, ConcurrentAppendAndDequeue)
{
    constexpr int kProducers = 3, kConsumers = 3, kEach = 2000;
    struct item {
        adl_elem_t link;
        std::atomic<int> taken;
    };
    std::vector<item> all(kProducers * kEach);
    std::atomic<int> consumed{0}, dup{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
            // Each producer links its own slice, for example indexes 2000 to 3999 for p = 1, so no
            // element is appended twice.
            for (int i = 0; i < kEach; i++)
                adl_append(&list, &all[p * kEach + i].link, QZ_FALSE);
        });
    for (int c = 0; c < kConsumers; c++)
        threads.emplace_back([&] {
            // The order of the two reads matters. Once done is seen, no more appends can come, so
            // a count of 0 read after it is final.
            while (!done || adl_list_count(&list) != 0) {
                if (adl_elem_t *e = _adl_dequeue(&list)) {
                    // fetch_add returns the earlier value, so anything but 0 means the element had
                    // already come out once.
                    if (reinterpret_cast<item *>(e)->taken.fetch_add(1) != 0)
                        dup++;
                    consumed++;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    for (int p = 0; p < kProducers; p++)
        threads[p].join();
    // Set only after all producers are joined; any earlier, consumers could leave while elements
    // were still to come.
    done = true;
    for (size_t i = kProducers; i < threads.size(); i++)
        threads[i].join();
    EXPECT_EQ(dup.load(), 0);
    EXPECT_EQ(consumed.load(), kProducers * kEach);
}

} // namespace
