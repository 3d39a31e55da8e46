#include "runtime/qz_pool.h"
#include "runtime/qz_pool_priv.h"

#include <cstring>
#include <sched.h>
#include <x86intrin.h>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_pool_test_hooks.h"

#define QZ_MTYPE_POOL 27
#define QZ_POOL_2M 0x200000ull
#define QZ_POOL_TRACE_MASK 0x4000u
#define QZ_POOL_RECORD_ALIGN 64u

namespace {

dl_elem_t *const kPoison = reinterpret_cast<dl_elem_t *>(static_cast<uintptr_t>(0xdeadbeef));

const qz_pool_test_hooks_t *g_test_hooks = nullptr;

inline const qz_pool_test_hooks_t *test_hooks() { return __atomic_load_n(&g_test_hooks, __ATOMIC_ACQUIRE); }

qz_uint32_t g_track_threshold = 0;
const char *g_track_filter = "<no pool is tracked>";

// ---------------------------------------------------------------- simple pools

inline qz_uint64_t cycles_now() { return __rdtsc(); }

void simple_destroy(qz_pool_t *pool)
{
    if (pool->internal_zone == nullptr)
        return;
    if (pool->zone_tracked)
        qz_free(pool->internal_zone);
    else
        qz_numa_free_aligned(pool->internal_zone, pool->alignment, pool->zone_bytes, 0);
    pool->internal_zone = nullptr;
}

void *simple_alloc(qz_pool_t *pool, qz_uint64_t, qz_uint64_t) { return qz_slist_pop(&pool->free_stack); }

void simple_allocn(qz_pool_t *pool, qz_uint32_t n, dl_list_t *list, qz_uint64_t, qz_uint64_t)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        void *buf = qz_slist_pop(&pool->free_stack);
        if (buf == NULL)
            QZ_PANIC_TEXT("buf == NULL");
        dl_enqueue(list, static_cast<dl_elem_t *>(buf));
    }
}

void simple_free(qz_pool_t *pool, void *elem) { qz_slist_push(&pool->free_stack, elem); }

void simple_freen(qz_pool_t *pool, dl_list_t *list) { qz_slist_push_list(&pool->free_stack, list); }

qz_bool_t simple_contains_ptr(qz_pool_t *pool, const void *p, qz_bool_t no_panic)
{
    const qz_uint8_t *b = pool->zone_base;
    const qz_uint8_t *q = static_cast<const qz_uint8_t *>(p);
    const qz_uint64_t used = static_cast<qz_uint64_t>(pool->aligned_size) * pool->free_stack.total_capacity;
    if (q < b || q >= b + used)
        return QZ_FALSE;
    if ((q - b) % pool->aligned_size == 0)
        return QZ_TRUE;
    QZ_ASSERT_AS(no_panic, "no_panic");
    return QZ_FALSE;
}

qz_uint32_t simple_ptr2idx(qz_pool_t *pool, const void *p)
{
    return static_cast<qz_uint32_t>((static_cast<const qz_uint8_t *>(p) - pool->zone_base) / pool->aligned_size);
}

void *simple_idx2ptr(qz_pool_t *pool, qz_uint32_t idx)
{
    return pool->zone_base + static_cast<qz_uint64_t>(idx) * pool->aligned_size;
}

qz_bool_t simple_query(qz_pool_t *) { return QZ_TRUE; }
void *simple_base(qz_pool_t *pool) { return pool->zone_base; }

const qz_pool_api_t kSimpleApi = {simple_destroy, simple_alloc,   simple_allocn, simple_free,
                                  simple_freen,   simple_contains_ptr, simple_ptr2idx,
                                  simple_ptr2idx, simple_idx2ptr, simple_query,  simple_base};

// ---------------------------------------------------------------- page pools

void page_setup(qz_pool_t *pool, qz_page_t *page)
{
    qz_uint32_t idx = qz_pool_ptr2idx(pool->pg.hdr_pool, page);
    page->data = static_cast<qz_uint8_t *>(qz_pool_idx2ptr(pool->pg.data_pool, idx));
    QZ_ASSERT_AS(page->data != NULL, "page->data == NULL");
    page->dlink.next = page->dlink.prev = kPoison;
    page->pgpool = pool;
    page->size = pool->page_size;
    page->refcnt = 1;
}

void page_destroy(qz_pool_t *pool)
{
    qz_pool_destroy2(pool->pg.data_pool, 0, QZ_FALSE);
    qz_pool_destroy2(pool->pg.hdr_pool, 0, QZ_FALSE);
}

void *page_alloc(qz_pool_t *pool, qz_uint64_t a1, qz_uint64_t a2)
{
    qz_pool_t *h = pool->pg.hdr_pool;
    auto *page = static_cast<qz_page_t *>(h->api.alloc(h, a1, a2));
    if (page != nullptr)
        page_setup(pool, page);
    return page;
}

void page_allocn(qz_pool_t *pool, qz_uint32_t n, dl_list_t *list, qz_uint64_t a1, qz_uint64_t a2)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        void *buf = page_alloc(pool, a1, a2);
        if (buf == NULL)
            QZ_PANIC_TEXT("buf == NULL");
        dl_enqueue(list, &static_cast<qz_page_t *>(buf)->dlink);
    }
}

void page_free(qz_pool_t *pool, void *elem) { simple_free(pool->pg.hdr_pool, elem); }
void page_freen(qz_pool_t *pool, dl_list_t *list) { simple_freen(pool->pg.hdr_pool, list); }
qz_bool_t page_contains_ptr(qz_pool_t *pool, const void *p, qz_bool_t no_panic)
{
    return simple_contains_ptr(pool->pg.hdr_pool, p, no_panic);
}
qz_uint32_t page_ptr2idx(qz_pool_t *pool, const void *p) { return simple_ptr2idx(pool->pg.hdr_pool, p); }
qz_uint32_t page_inner_ptr2idx(qz_pool_t *, const void *) { return 0; }
void *page_idx2ptr(qz_pool_t *pool, qz_uint32_t idx) { return simple_idx2ptr(pool->pg.hdr_pool, idx); }
void *page_base(qz_pool_t *pool) { return simple_base(pool->pg.data_pool); }

const qz_pool_api_t kPageApi = {page_destroy,      page_alloc,   page_allocn,        page_free,
                                page_freen,        page_contains_ptr, page_ptr2idx,
                                page_inner_ptr2idx, page_idx2ptr, simple_query,      page_base};

// ---------------------------------------------------------------- common part

bool name_in_filter(const char *name)
{
    return g_track_filter != nullptr && name[0] != '\0' && std::strstr(g_track_filter, name) != nullptr;
}

// The record and its counter (the common part of every pool).
// Flag 0x1000 places the record itself with the NUMA allocator, 64-byte
// aligned, on the pool's node.
qz_pool_t *pool_record_alloc(qz_uint32_t flags, qz_int32_t numa, int mtype)
{
    if (!(flags & QZ_POOL_FLAG_NUMA_RECORD))
        return static_cast<qz_pool_t *>(qz_calloc(1, sizeof(qz_pool_t), QZ_MTYPE_POOL));
    void *p = qz_numa_malloc_aligned_pc(sizeof(qz_pool_t), QZ_POOL_RECORD_ALIGN, __FILE__, __LINE__, __func__,
                                        numa, mtype, 0, nullptr, 0, "pool", "pool record");
    if (p != nullptr)
        std::memset(p, 0, sizeof(qz_pool_t));
    return static_cast<qz_pool_t *>(p);
}

void pool_record_dealloc(qz_pool_t *pool)
{
    if (pool->flags & QZ_POOL_FLAG_NUMA_RECORD)
        qz_numa_free_aligned(pool, QZ_POOL_RECORD_ALIGN, sizeof(qz_pool_t), 0);
    else
        qz_free(pool);
}

qz_pool_t *pool_record_new(const char *name, qz_uint32_t elem_size, qz_uint32_t count,
                           qz_uint32_t alignment, qz_uint32_t flags, qz_int32_t numa, int mtype)
{
    QZ_ASSERT_AS(count != 0, "pool_size == 0");
    QZ_ASSERT_AS(count < 0xFFFFFFFFu, "pool_size < (size_t)MAXUINT32");
    if (elem_size < 8)
        elem_size = 8;
    const qz_uint32_t stride = qz_pool_get_aligned_size(elem_size, alignment);
    if (stride == 0)
        return nullptr; // the element size does not fit a 32-bit stride
    qz_pool_t *pool = pool_record_alloc(flags, numa, mtype);
    if (pool == nullptr)
        return nullptr;
    pool->flags = flags & QZ_POOL_FLAG_NUMA_RECORD; // how the record was placed, until the final flags
    pool->magic = QZ_POOL_ALLOC_MAGIC;
    qz_safe_strncpy(pool->name, name ? name : "", sizeof(pool->name));
    pool->elem_size = elem_size;
    pool->alignment = alignment ? alignment : QZ_POOL_DEFAULT_ALIGNMENT;
    pool->aligned_size = stride;
    pool->numa = numa;
    pool->mtype = mtype;
    qz_uint32_t cflags = QZ_COUNTER_ENFORCE_MAX | QZ_COUNTER_STATS;
    if (flags & QZ_POOL_FLAG_STRICT)
        cflags |= QZ_COUNTER_STRICT_ORDER;
    if (flags & QZ_POOL_FLAG_NO_STATS)
        cflags &= ~QZ_COUNTER_STATS;
    qz_counter_init(&pool->available, pool->name, cflags, count);

    bool track;
    if (flags & QZ_POOL_FLAG_NO_TRACK)
        track = false;
    else if (flags & QZ_POOL_FLAG_TRACK)
        track = true;
    else if ((flags & QZ_POOL_FLAG_LEAK_REPORT) || count <= g_track_threshold)
        track = true;
    else
        track = name_in_filter(pool->name);
    if (track) {
        flags = (flags & ~QZ_POOL_FLAG_NO_TRACK) | QZ_POOL_FLAG_TRACK;
        pool->track = static_cast<qz_pool_track_t *>(
            qz_calloc(count, sizeof(qz_pool_track_t), QZ_MTYPE_POOL_TRACK));
        if (pool->track == nullptr) {
            qz_counter_destroy(&pool->available);
            pool_record_dealloc(pool);
            return nullptr;
        }
        pool->track_len = count;
    } else {
        flags = (flags & ~(QZ_POOL_FLAG_TRACK | QZ_POOL_FLAG_LEAK_REPORT)) | QZ_POOL_FLAG_NO_TRACK;
    }
    pool->flags = flags;
    return pool;
}

void pool_record_free(qz_pool_t *pool)
{
    qz_counter_destroy(&pool->available);
    if (pool->track != nullptr)
        qz_free(pool->track);
    pool_record_dealloc(pool);
}

// Releases the zone (and what else is sized by it); the record stays.
void pool_release_memory(qz_pool_t *pool)
{
    qz_counter_destroy(&pool->available);
    if (pool->track != nullptr) {
        qz_free(pool->track);
        pool->track = nullptr;
    }
    pool->api.destroy(pool);
    if (pool->api.destroy == simple_destroy)
        qz_slist_destroy(&pool->free_stack);
}

void leak_report(qz_pool_t *pool)
{
    const qz_uint32_t av = qz_counter_available(&pool->available);
    if (!(pool->flags & QZ_POOL_FLAG_LEAK_REPORT) || !(pool->available.flags & 0x1u) ||
        av >= pool->available.max)
        return;
    if (qz_trace_enabled(7, QZ_POOL_TRACE_MASK, 0))
        qz_log(0, 7, nullptr, "%s: available %d != max %u dumping out alloc backtraces",
               __func__, static_cast<int>(av), pool->available.max);
    // No return addresses are captured on this platform, so no element has
    // a stack trace to list.
}

} // namespace


// ---------------------------------------------------------------- pools

qz_uint32_t qz_pool_get_aligned_size(qz_uint32_t size, qz_uint32_t alignment)
{
    if (alignment == 0)
        alignment = QZ_POOL_DEFAULT_ALIGNMENT;
    QZ_ASSERT_AS(!(alignment != 0 && alignment < QZ_POOL_MIN_ALIGNMENT),
                  "alignment != 0 && alignment < QZ_POOL_MIN_ALIGNMENT");
    QZ_ASSERT_AS(!((alignment & (alignment - 1)) != 0), "(alignment & (alignment - 1)) != 0");
    const qz_uint64_t a = (static_cast<qz_uint64_t>(size) + alignment - 1) & ~static_cast<qz_uint64_t>(alignment - 1);
    return a > 0xFFFFFFFFull ? 0 : static_cast<qz_uint32_t>(a);
}

qz_pool_t *_qz_pool_create_pc(const char *name, qz_uint32_t elem_size, qz_uint32_t count,
                              qz_uint32_t alignment, void *zone, size_t *zone_size,
                              qz_uint32_t flags, qz_int32_t numa, int mtype, void *caller)
{
    (void)caller;
    QZ_ASSERT_AS(count != 0, "pool_size == 0");
    QZ_ASSERT_AS(count < 0xFFFFFFFFu, "pool_size < (size_t)MAXUINT32");
    QZ_ASSERT_AS(!(flags & QZ_POOL_FLAG_NUMA_RECORD) || numa > QZ_NUMA_DEFAULT,
                  "numa_config > QZ_NUMA_DEFAULT");
    qz_pool_t *pool = pool_record_new(name, elem_size, count, alignment, flags, numa, mtype);
    if (pool == nullptr)
        return nullptr;

    // 64-bit arithmetic: stride x count may well pass 4 GiB.
    qz_uint64_t zone_bytes = static_cast<qz_uint64_t>(pool->aligned_size) * count;
    if (flags & QZ_POOL_FLAG_2M_ZONE)
        zone_bytes = (zone_bytes + QZ_POOL_2M - 1) & ~(QZ_POOL_2M - 1);
    if (zone_bytes > static_cast<qz_uint64_t>(PTRDIFF_MAX)) {
        pool_record_free(pool);
        return nullptr;
    }
    pool->zone_bytes = zone_bytes;
    if (zone != nullptr) {
        QZ_ASSERT_AS(reinterpret_cast<uintptr_t>(zone) % pool->alignment == 0,
                      "QZ_PTR_2_NUM(zone_external_storage, qz_uint64_t) % pool->phdr.alignment == 0");
        QZ_ASSERT_AS(zone_size != nullptr && !(*zone_size < zone_bytes),
                      "*zone_external_storage_size < zone_bytes");
        *zone_size = zone_bytes;
        pool->zone_base = static_cast<qz_uint8_t *>(zone);
    } else {
        void *z;
        // The tracked allocator aligns to 16 bytes; a stricter alignment
        // takes the aligned zone allocator even for a 2 MiB zone.
        pool->zone_tracked = (flags & QZ_POOL_FLAG_2M_ZONE) && pool->alignment <= 16;
        if (pool->zone_tracked)
            z = qz_malloc(zone_bytes, mtype);
        else
            z = qz_numa_malloc_aligned_pc(zone_bytes, pool->alignment, __FILE__, __LINE__, __func__,
                                          numa, mtype, 0, caller, 0, "pool", pool->name);
        if (z == nullptr) {
            pool_record_free(pool);
            return nullptr;
        }
        QZ_ASSERT(reinterpret_cast<uintptr_t>(z) % pool->alignment == 0);
        pool->internal_zone = z;
        pool->zone_base = static_cast<qz_uint8_t *>(z);
        if (zone_size != nullptr)
            *zone_size = zone_bytes;
    }
    if (qz_slist_init(&pool->free_stack, pool->zone_base, pool->aligned_size, count) != 0) {
        simple_destroy(pool);
        pool_record_free(pool);
        return nullptr;
    }
    // Element 0 first, so the first allocations take the highest addresses.
    for (qz_uint32_t i = 0; i < count; i++)
        qz_slist_push(&pool->free_stack, pool->zone_base + static_cast<qz_uint64_t>(i) * pool->aligned_size);
    pool->api = kSimpleApi;
    qz_pool_registry_add(pool);
    return pool;
}

qz_pool_t *qz_pool_create(const char *name, qz_uint32_t elem_size, qz_uint32_t count,
                          qz_uint32_t alignment, qz_uint32_t flags, int mtype)
{
    return _qz_pool_create_pc(name, elem_size, count, alignment, nullptr, nullptr, flags,
                              QZ_NUMA_DEFAULT, mtype, __builtin_return_address(0));
}

qz_pool_t *qz_page_pool_create(const char *name, qz_uint32_t page_size, qz_uint32_t count,
                               qz_uint32_t flags, int mtype)
{
    // A page pool has no NUMA setting, so its record is never placed by node.
    flags &= ~QZ_POOL_FLAG_NUMA_RECORD;
    qz_pool_t *pool = pool_record_new(name, sizeof(qz_page_t), count, 0, flags, QZ_NUMA_DEFAULT, mtype);
    if (pool == nullptr)
        return nullptr;
    const qz_uint32_t inner = (flags & ~QZ_POOL_FLAG_LEAK_REPORT) | QZ_POOL_FLAG_NO_TRACK;
    pool->pg.hdr_pool = _qz_pool_create_pc("pgpool hdrs", sizeof(qz_page_t), count, 0, nullptr,
                                           nullptr, inner, QZ_NUMA_DEFAULT, mtype, nullptr);
    pool->pg.data_pool = pool->pg.hdr_pool == nullptr
                             ? nullptr
                             : _qz_pool_create_pc("pgpool data", page_size ? page_size : 1, count, 0,
                                                  nullptr, nullptr, inner, QZ_NUMA_DEFAULT, mtype, nullptr);
    if (pool->pg.data_pool == nullptr) {
        if (pool->pg.hdr_pool != nullptr)
            qz_pool_destroy2(pool->pg.hdr_pool, 0, QZ_TRUE);
        pool_record_free(pool);
        return nullptr;
    }
    pool->page_size = page_size;
    pool->zone_bytes = pool->pg.data_pool->zone_bytes;
    pool->zone_base = pool->pg.data_pool->zone_base;
    pool->api = kPageApi;
    qz_pool_registry_add(pool);
    return pool;
}

void *qz_pool_alloc_aff(qz_pool_t *pool, qz_bool_t nowait, qz_uint32_t threshold, qz_uint64_t aff1,
                        qz_uint64_t aff2)
{
    if (!nowait && (pool->flags & QZ_POOL_FLAG_WAIT))
        qz_counter_reserve(&pool->available, 1, threshold);
    else if (!qz_counter_try_reserve(&pool->available, 1, threshold))
        return nullptr;
    void *buf = pool->api.alloc(pool, aff1, aff2);
    QZ_ASSERT_AS(buf != NULL, "buf != NULL");
    if (pool->track != nullptr) {
        qz_pool_track_t *t = &pool->track[pool->api.ptr2idx(pool, buf)];
        t->cycles = cycles_now();
    }
    return buf;
}

qz_bool_t qz_pool_allocn(qz_pool_t *pool, qz_uint32_t n, dl_list_t *list, qz_bool_t nowait)
{
    if (n == 0)
        return QZ_TRUE;
    if (!nowait && (pool->flags & QZ_POOL_FLAG_WAIT))
        qz_counter_reserve(&pool->available, n, 0);
    else if (!qz_counter_try_reserve(&pool->available, n, 0))
        return QZ_FALSE;
    pool->api.allocn(pool, n, list, 0, 0);
    return QZ_TRUE;
}

namespace {

void pool_track_release(qz_pool_t *pool, const void *elem)
{
    if (pool->track == nullptr)
        return;
    const qz_uint32_t idx = pool->api.ptr2idx(pool, elem);
    if (idx >= pool->track_len)
        return; // none of the pool's elements: the free itself refuses it
    qz_pool_track_t *t = &pool->track[idx];
    if (pool->flags & QZ_POOL_FLAG_LEAK_REPORT)
        t->addrs[0] = nullptr; // no longer counts as leaked
    t->cycles = cycles_now();
}

// A free reads the pool record until its very end (the counter's
// bookkeeping after the release, the doomed check), while the units it
// gives back may already let another thread through a wait for every
// element and on to destroying the pool. So every free counts itself in
// flight, and destruction waits until no free is: `self` is 1 when the
// caller counts itself in flight.
inline void free_begin(qz_pool_t *pool) { __atomic_add_fetch(&pool->frees_in_flight, 1, __ATOMIC_SEQ_CST); }

void wait_frees(qz_pool_t *pool, qz_uint32_t self)
{
    if (__atomic_load_n(&pool->frees_in_flight, __ATOMIC_ACQUIRE) == self)
        return;
    if (const qz_pool_test_hooks_t *h = test_hooks(); h != nullptr && h->destroy_waits != nullptr)
        h->destroy_waits(pool);
    // A free in flight runs without blocking: this wait is short.
    for (unsigned spin = 0; __atomic_load_n(&pool->frees_in_flight, __ATOMIC_ACQUIRE) != self; spin++) {
        if (spin < 64)
            _mm_pause();
        else
            sched_yield();
    }
}

// Claims the final release of a pool destroyed with elements out once every
// element is back: exactly one thread wins it.
bool claim_final_release(qz_pool_t *pool)
{
    // A free reads the mark after its release, the destruction the counter
    // after marking, all sequentially consistent: at least one of them sees
    // both the mark and every element back.
    if (__atomic_load_n(&pool->doomed, __ATOMIC_SEQ_CST) != 1)
        return false;
    if (qz_counter_available(&pool->available) != pool->available.max)
        return false;
    qz_uint32_t one = 1;
    return __atomic_compare_exchange_n(&pool->doomed, &one, 2, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// The end of a pool destroyed with elements out, all of them back: its
// memory and its record go once the other frees still running are over.
void final_release(qz_pool_t *pool, qz_uint32_t self)
{
    wait_frees(pool, self);
    pool_release_memory(pool);
    qz_pool_unpark(pool);
    pool_record_dealloc(pool);
}

// Ends a stretch counted in flight: its last access to the record. The
// one that finds the last element of a destroyed pool home releases it.
void in_flight_end(qz_pool_t *pool)
{
    if (claim_final_release(pool)) {
        final_release(pool, 1);
        return;
    }
    __atomic_sub_fetch(&pool->frees_in_flight, 1, __ATOMIC_RELEASE);
}

void free_end(qz_pool_t *pool)
{
    if (const qz_pool_test_hooks_t *h = test_hooks(); h != nullptr && h->free_released != nullptr)
        h->free_released(pool);
    in_flight_end(pool);
}

} // namespace

void qz_pool_free(qz_pool_t *pool, void *elem)
{
    free_begin(pool);
    pool_track_release(pool, elem);
    // Push before release: the counter never promises more than the stack holds.
    pool->api.free(pool, elem);
    qz_counter_release(&pool->available, 1);
    free_end(pool);
}

void qz_pool_freen(qz_pool_t *pool, dl_list_t *list)
{
    const qz_uint32_t n = list->count;
    if (n == 0)
        return;
    free_begin(pool);
    for (dl_elem_t *e = list->head; e != nullptr; e = e->next)
        pool_track_release(pool, e);
    pool->api.freen(pool, list);
    qz_counter_release(&pool->available, n);
    free_end(pool);
}

qz_bool_t qz_pool_contains_ptr(qz_pool_t *pool, const void *p) { return pool->api.contains_ptr(pool, p, QZ_FALSE); }

qz_bool_t qz_pool_is_empty(qz_pool_t *pool) { return qz_counter_available(&pool->available) == 0; }

qz_uint32_t qz_pool_count(qz_pool_t *pool) { return pool->available.max; }

qz_uint32_t qz_pool_outstanding(qz_pool_t *pool)
{
    return pool->available.max - qz_counter_available(&pool->available);
}

void *qz_pool_idx2ptr(qz_pool_t *pool, qz_uint32_t idx) { return pool->api.idx2ptr(pool, idx); }

qz_uint32_t qz_pool_ptr2idx(qz_pool_t *pool, const void *p) { return pool->api.ptr2idx(pool, p); }

void qz_pool_destroy2(qz_pool_t *pool, qz_uint32_t unused, qz_bool_t keep_count)
{
    (void)unused;
    QZ_ASSERT_AS(pool->magic == QZ_POOL_ALLOC_MAGIC, "pool->magic != QZ_POOL_ALLOC_MAGIC");
    pool->magic = 0;
    qz_pool_registry_remove(pool);
    leak_report(pool);
    if (!keep_count && qz_pool_outstanding(pool) != 0) {
        // Forgiven, but their holders may still write to them: the memory
        // goes with the last element's return.
        qz_log(0, 4, nullptr, "%s: pool %s destroyed with %u elements still out; its memory is released when they are returned",
               __func__, pool->name, qz_pool_outstanding(pool));
        qz_pool_park(pool);
        // From the mark on, the last return may release the record: until
        // the destruction has looked at it for the last time, it counts
        // itself in flight like a free, which that release waits for.
        free_begin(pool);
        __atomic_store_n(&pool->doomed, 1, __ATOMIC_SEQ_CST);
        if (const qz_pool_test_hooks_t *h = test_hooks(); h != nullptr && h->destroy_marked != nullptr)
            h->destroy_marked(pool);
        // Every element may have come back meanwhile.
        in_flight_end(pool);
        return;
    }
    if (pool->flags & QZ_POOL_FLAG_NUMA_RECORD) {
        QZ_ASSERT_AS(pool->api.destroy == simple_destroy, "pool->api.destroy == qz_pool_destroy_simple");
        QZ_ASSERT_AS(pool->numa > QZ_NUMA_DEFAULT, "zone_numa_config > QZ_NUMA_DEFAULT");
    }
    wait_frees(pool, 0);
    pool_release_memory(pool);
    pool_record_dealloc(pool);
}

void qz_pool_release_abandoned(qz_pool_t *pool)
{
    qz_counter_release(&pool->available, qz_pool_outstanding(pool));
    pool_release_memory(pool);
    pool_record_dealloc(pool);
}

void qz_pool_set_tracking(qz_uint32_t threshold, const char *filter)
{
    g_track_threshold = threshold;
    g_track_filter = filter;
}

void qz_pool_set_test_hooks(const qz_pool_test_hooks_t *hooks) { __atomic_store_n(&g_test_hooks, hooks, __ATOMIC_RELEASE); }
