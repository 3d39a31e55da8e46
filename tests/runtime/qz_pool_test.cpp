#include "runtime/qz_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

namespace {

class QzPool : public testing::Test {
protected:
    void SetUp() override
    {
        qz_cycles_set_per_msec(1000000);
        qz_init("qz_pool_test");
    }
    void TearDown() override { qz_shutdown(); }
};

qz_uint8_t *u8(void *p) { return static_cast<qz_uint8_t *>(p); }

TEST_F(QzPool, StrideAndLifoOrder)
{
    struct row {
        qz_uint32_t elem, count, align, stride;
    };
    const row rows[] = {{20, 3, 0, 32}, {1, 4, 0, 16}, {20, 2, 8, 24}, {8, 5, 4, 8}, {100, 2, 64, 128}};
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message() << c.elem << "/" << c.align);
        qz_pool_t *p = qz_pool_create("t", c.elem, c.count, c.align, QZ_POOL_FLAG_WAIT, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->aligned_size, c.stride);
        EXPECT_EQ(p->zone_bytes, static_cast<qz_uint64_t>(c.stride) * c.count);
        qz_uint8_t *base = u8(p->api.base(p));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % (c.align ? c.align : 16), 0u);
        // Elements were pushed in address order: the highest comes first.
        std::vector<void *> got;
        for (qz_uint32_t i = 0; i < c.count; i++)
            got.push_back(qz_pool_alloc(p, QZ_TRUE));
        for (qz_uint32_t i = 0; i < c.count; i++) {
            EXPECT_EQ(got[i], base + (c.count - 1 - i) * c.stride);
            EXPECT_EQ(qz_pool_ptr2idx(p, got[i]), c.count - 1 - i);
            EXPECT_EQ(qz_pool_idx2ptr(p, c.count - 1 - i), got[i]);
            std::memset(got[i], 0x5A, c.elem); // the whole element is usable
        }
        EXPECT_TRUE(qz_pool_is_empty(p));
        EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), nullptr);
        // Freed last comes out first.
        qz_pool_free(p, got[0]);
        qz_pool_free(p, got[1]);
        EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), got[1]);
        qz_pool_free(p, got[1]);
        for (qz_uint32_t i = 2; i < c.count; i++)
            qz_pool_free(p, got[i]);
        EXPECT_EQ(qz_pool_outstanding(p), 0u);
        qz_pool_destroy(p);
    }
}

TEST_F(QzPool, FreeListComesBackInReverse)
{
    qz_pool_t *p = qz_pool_create("freen", 32, 4, 0, QZ_POOL_FLAG_WAIT, 0);
    dl_list_t l;
    dl_init(&l);
    void *a = qz_pool_alloc(p, QZ_TRUE), *b = qz_pool_alloc(p, QZ_TRUE), *c = qz_pool_alloc(p, QZ_TRUE);
    for (void *e : {a, b, c})
        dl_enqueue(&l, static_cast<dl_elem_t *>(e));
    qz_pool_freen(p, &l);
    EXPECT_TRUE(dl_is_empty(&l));
    EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), c);
    EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), b);
    EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), a);
    // allocn appends n elements to the caller's list.
    dl_list_t more;
    dl_init(&more);
    EXPECT_FALSE(qz_pool_allocn(p, 2, &more, QZ_TRUE)); // only one left
    EXPECT_EQ(more.count, 0u);
    void *d = qz_pool_alloc(p, QZ_TRUE);
    for (void *e : {a, b, c, d})
        qz_pool_free(p, e);
    ASSERT_TRUE(qz_pool_allocn(p, 3, &more, QZ_TRUE));
    EXPECT_EQ(more.count, 3u);
    qz_pool_freen(p, &more);
    qz_pool_destroy(p);
}

TEST_F(QzPool, ContainsPtr)
{
    qz_pool_t *p = qz_pool_create("contains", 20, 3, 0, QZ_POOL_FLAG_WAIT, 0);
    qz_uint8_t *base = u8(p->api.base(p));
    EXPECT_TRUE(qz_pool_contains_ptr(p, base));
    EXPECT_TRUE(qz_pool_contains_ptr(p, base + 64));
    EXPECT_FALSE(qz_pool_contains_ptr(p, base + 96)); // one past the zone
    EXPECT_FALSE(qz_pool_contains_ptr(p, base - 1));
    EXPECT_FALSE(p->api.contains_ptr(p, base + 16, QZ_TRUE));
    EXPECT_DEATH(qz_pool_contains_ptr(p, base + 16), "no_panic");
    qz_pool_destroy(p);
}

TEST_F(QzPool, WaitingAllocationReturnsWhenAnElementIsFreed)
{
    qz_pool_t *p = qz_pool_create("wait", 16, 1, 0, QZ_POOL_FLAG_WAIT, 0);
    void *only = qz_pool_alloc(p, QZ_FALSE);
    ASSERT_NE(only, nullptr);
    void *got = nullptr;
    std::thread t([&] { __atomic_store_n(&got, qz_pool_alloc(p, QZ_FALSE), __ATOMIC_RELEASE); });
    while (!(qz_counter_state_bits(&p->available) & QZ_COUNTER_ALLOCS_PENDING))
        std::this_thread::yield();
    EXPECT_EQ(__atomic_load_n(&got, __ATOMIC_ACQUIRE), nullptr);
    qz_pool_free(p, only);
    t.join();
    EXPECT_EQ(got, only);
    qz_pool_free(p, got);
    qz_pool_destroy(p);
}

// The threshold of the job engine's wait for all jobs: granted only when
// every element is free.
TEST_F(QzPool, ThresholdAllocationNeedsEveryElementFree)
{
    qz_pool_t *p = qz_pool_create("thr", 16, 3, 0, QZ_POOL_FLAG_WAIT, 0);
    void *e = qz_pool_alloc(p, QZ_TRUE);
    EXPECT_EQ(qz_pool_alloc_aff(p, QZ_TRUE, 2, 0, 0), nullptr);
    qz_pool_free(p, e);
    void *all = qz_pool_alloc_aff(p, QZ_TRUE, 2, 0, 0);
    EXPECT_NE(all, nullptr);
    qz_pool_free(p, all);
    qz_pool_destroy(p);
}

// Returns elements one by one or as one list.
void give_back(qz_pool_t *p, std::initializer_list<void *> elems, bool as_list)
{
    dl_list_t l;
    dl_init(&l);
    for (void *e : elems) {
        if (as_list)
            dl_enqueue(&l, static_cast<dl_elem_t *>(e));
        else
            qz_pool_free(p, e);
    }
    if (as_list)
        qz_pool_freen(p, &l);
}

// Destroying with elements out: forgiven with keep_count 0, but the pool's
// memory stays while any is out (its holder may still use it) and goes with
// the last return, through qz_pool_free and qz_pool_freen alike.
TEST_F(QzPool, DestroyedPoolIsReleasedByTheLastReturn)
{
    for (bool as_list : {false, true}) {
        SCOPED_TRACE(as_list ? "qz_pool_freen" : "qz_pool_free");
        const qz_uint32_t before = qz_pool_registry_count();
        qz_pool_t *p = qz_pool_create("out", 64, 3, 0, QZ_POOL_FLAG_WAIT, 0);
        EXPECT_EQ(qz_pool_registry_count(), before + 1);
        void *a = qz_pool_alloc(p, QZ_TRUE), *b = qz_pool_alloc(p, QZ_TRUE), *c = qz_pool_alloc(p, QZ_TRUE);
        qz_pool_destroy2(p, 0, QZ_FALSE);
        EXPECT_EQ(qz_pool_registry_count(), before);
        const qz_uint64_t freed = qz_free_thread_count();
        std::memset(a, 0x77, 64); // still ours: ASan would report a freed zone
        give_back(p, {a}, as_list);
        EXPECT_EQ(qz_free_thread_count(), freed) << "released with elements still out";
        std::memset(b, 0x77, 64);
        std::memset(c, 0x77, 64);
        give_back(p, {b, c}, as_list);
        // The zone, the index stack's links and the record.
        EXPECT_EQ(qz_free_thread_count() - freed, 3u);
    }

    EXPECT_DEATH(
        {
            qz_pool_t *q = qz_pool_create("kept", 64, 2, 0, QZ_POOL_FLAG_WAIT, 0);
            (void)qz_pool_alloc(q, QZ_TRUE);
            qz_pool_destroy2(q, 0, QZ_TRUE);
        },
        "counter->u.fields.available == counter->max");
}

std::vector<std::string> g_lines;
void collect_line(int, const char *line) { g_lines.emplace_back(line); }

// One whose elements never come back is released at the runtime's
// shutdown, and the log says so.
TEST_F(QzPool, PoolWithElementsNeverBackIsReleasedAtShutdown)
{
    // The blocks a shutdown frees (it starts the runtime again), with a pool
    // left out or not.
    auto shutdown_frees = [](bool with_pool) {
        if (with_pool) {
            qz_pool_t *p = qz_pool_create("never back", 64, 2, 0, QZ_POOL_FLAG_WAIT, 0);
            EXPECT_NE(qz_pool_alloc(p, QZ_TRUE), nullptr);
            qz_pool_destroy2(p, 0, QZ_FALSE);
        }
        const qz_uint64_t freed = qz_free_thread_count();
        qz_shutdown();
        const qz_uint64_t n = qz_free_thread_count() - freed;
        qz_init("qz_pool_test");
        return n;
    };
    EXPECT_EQ(shutdown_frees(true) - shutdown_frees(false), 3u); // zone, links, record

    g_lines.clear();
    ASSERT_EQ(qz_log_client_register_cbfn(collect_line), 0);
    shutdown_frees(true);
    qz_log_client_deregister_cbfn(collect_line);
    ASSERT_EQ(g_lines.size(), 2u); // at the destruction and at the shutdown
    EXPECT_NE(g_lines[1].find("pool never back still had 1 elements out at shutdown"), std::string::npos)
        << g_lines[1];
}

TEST_F(QzPool, BadParametersStop)
{
    EXPECT_DEATH(qz_pool_create("a2", 20, 3, 2, 0, 0), "alignment != 0 && alignment < QZ_POOL_MIN_ALIGNMENT");
    EXPECT_DEATH(qz_pool_create("a12", 20, 3, 12, 0, 0), "\\(alignment & \\(alignment - 1\\)\\) != 0");
    EXPECT_DEATH(qz_pool_create("zero", 20, 0, 0, 0, 0), "pool_size == 0");
    EXPECT_DEATH(qz_pool_create("max", 20, 0xFFFFFFFFu, 0, 0, 0), "pool_size < \\(size_t\\)MAXUINT32");
    static qz_pool_t not_a_pool;
    EXPECT_DEATH(qz_pool_destroy(&not_a_pool), "pool->magic != QZ_POOL_ALLOC_MAGIC");
}

// A pointer that is none of the pool's elements stops the free before the
// tracking table is written for it: just before or just after the zone
// (inside a buffer of the test's own, so that chaining it writes nothing
// foreign).
TEST_F(QzPool, FreeOfAForeignPointerStopsWithoutWritingOutside)
{
    constexpr qz_uint64_t stride = 64;
    alignas(64) static qz_uint8_t buf[5 * stride];
    qz_uint64_t zsize = 3 * stride;
    qz_pool_t *p = _qz_pool_create_pc("tracked", stride, 3, 0, buf + stride, &zsize, QZ_POOL_FLAG_TRACK,
                                      QZ_NUMA_DEFAULT, 0, nullptr);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->track, nullptr);
    ASSERT_EQ(p->aligned_size, stride);
    for (qz_uint8_t *foreign : {buf, buf + 4 * stride}) {
        EXPECT_DEATH(qz_pool_free(p, foreign), "idx < sl->total_capacity");
        dl_list_t one;
        dl_init(&one);
        dl_enqueue(&one, reinterpret_cast<dl_elem_t *>(foreign));
        EXPECT_DEATH(qz_pool_freen(p, &one), "first < sl->total_capacity");
    }
    qz_pool_destroy(p);
}

// Flag 0x1000 places the record itself on the pool's node, 64-byte aligned;
// it needs a NUMA setting. The pool works as any other, and is freed through
// the allocator that placed it (also when destroyed with elements out).
TEST_F(QzPool, NumaPlacedRecord)
{
    EXPECT_DEATH(_qz_pool_create_pc("nonuma", 40, 4, 0, nullptr, nullptr, QZ_POOL_FLAG_NUMA_RECORD,
                                    QZ_NUMA_DEFAULT, 0, nullptr),
                 "numa_config > QZ_NUMA_DEFAULT");
    for (qz_bool_t keep : {QZ_TRUE, QZ_FALSE}) {
        qz_pool_t *p = _qz_pool_create_pc("numa", 40, 4, 0, nullptr, nullptr,
                                          QZ_POOL_FLAG_WAIT | QZ_POOL_FLAG_NUMA_RECORD, 0, 0, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        EXPECT_EQ(p->numa, 0);
        EXPECT_NE(p->flags & QZ_POOL_FLAG_NUMA_RECORD, 0u);
        EXPECT_EQ(p->aligned_size, 48u);
        void *a = qz_pool_alloc(p, QZ_TRUE);
        EXPECT_EQ(a, u8(p->api.base(p)) + 3 * 48);
        if (keep) {
            qz_pool_free(p, a);
            qz_pool_destroy(p);
        } else {
            qz_pool_destroy2(p, 0, QZ_FALSE); // the record waits for the last element
            qz_pool_free(p, a);
        }
    }
    // A page pool has no NUMA setting: the flag is dropped, not a stop.
    qz_pool_t *pg = qz_page_pool_create("pgnuma", 64, 2, QZ_POOL_FLAG_NUMA_RECORD, 0);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->flags & QZ_POOL_FLAG_NUMA_RECORD, 0u);
    qz_pool_destroy(pg);
}

// Zone bytes are computed in 64 bits: 65,537 elements of 64 KiB need more
// than 4 GiB, which a 32-bit product would have taken for 64 KiB.
TEST_F(QzPool, ZoneSizeDoesNotWrap)
{
    alignas(16) static qz_uint8_t zone[65536];
    size_t zsize = sizeof(zone);
    EXPECT_DEATH(_qz_pool_create_pc("big", 65536, 65537, 0, zone, &zsize, 0, QZ_NUMA_DEFAULT, 0, nullptr),
                 "zone_external_storage_size < zone_bytes");
    // A stride that does not fit 32 bits is refused.
    EXPECT_EQ(qz_pool_get_aligned_size(0xFFFFFFF0u, 32), 0u);
    EXPECT_EQ(qz_pool_create("huge", 0xFFFFFFF0u, 2, 32, 0, 0), nullptr);
    // A caller zone that fits is used as given.
    zsize = sizeof(zone);
    qz_pool_t *p = _qz_pool_create_pc("zone", 100, 10, 0, zone, &zsize, 0, QZ_NUMA_DEFAULT, 0, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zsize, 1120u);
    EXPECT_EQ(p->api.base(p), zone);
    EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), zone + 9 * 112);
    qz_pool_free(p, zone + 9 * 112);
    qz_pool_destroy(p);
}

TEST_F(QzPool, TwoMegabyteZones)
{
    for (qz_uint32_t align : {0u, 64u}) {
        qz_pool_t *p = qz_pool_create("2m", 100, 10, align, QZ_POOL_FLAG_WAIT | QZ_POOL_FLAG_2M_ZONE, 0);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->zone_bytes, 0x200000u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->api.base(p)) % (align ? align : 16), 0u);
        void *e = qz_pool_alloc(p, QZ_TRUE);
        EXPECT_EQ(e, u8(p->api.base(p)) + 9 * p->aligned_size);
        qz_pool_free(p, e);
        qz_pool_destroy(p);
    }
}

TEST_F(QzPool, PagePoolPairsHeadersAndData)
{
    qz_pool_t *p = qz_page_pool_create("pages", 4096, 3, QZ_POOL_FLAG_WAIT, 0);
    ASSERT_NE(p, nullptr);
    dl_list_t pages;
    dl_init(&pages);
    ASSERT_TRUE(qz_pool_allocn(p, 3, &pages, QZ_TRUE));
    qz_uint8_t *data_base = u8(p->api.base(p));
    for (dl_elem_t *e = pages.head; e != nullptr; e = e->next) {
        qz_page_t *pg = qz_page_from_elem(e);
        EXPECT_EQ(pg->pgpool, p);
        EXPECT_EQ(pg->size, 4096u);
        EXPECT_EQ(pg->refcnt, 1u);
        EXPECT_EQ(pg->data, data_base + qz_pool_ptr2idx(p, pg) * 4096);
        std::memset(pg->data, 1, pg->size);
    }
    EXPECT_EQ(qz_pool_alloc(p, QZ_TRUE), nullptr);
    qz_pool_freen(p, &pages);
    auto *one = static_cast<qz_page_t *>(qz_pool_alloc(p, QZ_TRUE));
    ASSERT_NE(one, nullptr);
    EXPECT_TRUE(qz_pool_contains_ptr(p, one));
    qz_pool_free(p, one);
    qz_pool_destroy(p);
}

struct observed {
    int created = 0, destroyed = 0;
};

void observer(int event, qz_pool_t *, void *arg)
{
    auto *o = static_cast<observed *>(arg);
    (event == 0 ? o->created : o->destroyed)++;
}

TEST_F(QzPool, RegistryObservers)
{
    observed o;
    qz_pool_registry_add_observer(observer, &o);
    qz_pool_t *p = qz_pool_create("obs", 16, 2, 0, 0, 0);
    EXPECT_EQ(o.created, 1);
    qz_pool_destroy(p);
    EXPECT_EQ(o.destroyed, 1);
}

// A pool that outlives a shutdown of the runtime is no longer listed: its
// destruction after the next start leaves the new registry as it is.
TEST_F(QzPool, PoolKeptOverARestartLeavesTheNewRegistryAlone)
{
    qz_pool_t *kept = qz_pool_create("kept", 16, 2, 0, 0, 0);
    qz_pool_t *gone = qz_pool_create("gone", 16, 2, 0, 0, 0);
    qz_shutdown();
    qz_init("qz_pool_test");
    const qz_uint32_t before = qz_pool_registry_count();
    qz_pool_t *fresh = qz_pool_create("fresh", 16, 2, 0, 0, 0);
    qz_pool_destroy(kept);
    qz_pool_destroy(gone);
    EXPECT_EQ(qz_pool_registry_count(), before + 1);
    qz_pool_destroy(fresh);
    EXPECT_EQ(qz_pool_registry_count(), before);
}

} // namespace
