// The lock-free index stack under every pool (and the job engine's idle
// workers): see qz_pool.h.
#include "runtime/qz_pool.h"

#include "runtime/qz_alloc.h"
#include "runtime/qz_panic.h"

#define QZ_MTYPE_POOL 27

namespace {


inline qz_uint32_t top_of(qz_uint64_t h) { return static_cast<qz_uint32_t>(h); }
inline qz_uint32_t gen_of(qz_uint64_t h) { return static_cast<qz_uint32_t>(h >> 32); }
inline qz_uint64_t make_head(qz_uint32_t top, qz_uint32_t gen)
{
    return (static_cast<qz_uint64_t>(gen) << 32) | top;
}
// Links are spread like the elements, up to a cache line each: threads
// pushing and popping neighbouring elements would otherwise keep taking one
// line from each other between reading the head and exchanging it, and lose
// the exchange far more often. The link array is never larger than the zone.
constexpr qz_uint32_t kMaxLinkStride = 64 / sizeof(qz_uint32_t);
inline qz_uint32_t link_stride_for(qz_uint32_t elem_size)
{
    const qz_uint32_t words = elem_size / sizeof(qz_uint32_t);
    return words == 0 ? 1 : words > kMaxLinkStride ? kMaxLinkStride : words;
}
inline size_t links_bytes(const qz_slist_t *sl)
{
    return static_cast<size_t>(sl->total_capacity ? sl->total_capacity : 1) * sl->link_stride * sizeof(qz_uint32_t);
}
inline qz_uint32_t load_link(const qz_slist_t *sl, qz_uint32_t i)
{
    return __atomic_load_n(&sl->links[static_cast<size_t>(i) * sl->link_stride], __ATOMIC_RELAXED);
}
inline void store_link(qz_slist_t *sl, qz_uint32_t i, qz_uint32_t v)
{
    __atomic_store_n(&sl->links[static_cast<size_t>(i) * sl->link_stride], v, __ATOMIC_RELAXED);
}
inline qz_uint32_t slist_index(const qz_slist_t *sl, const void *elem)
{
    return static_cast<qz_uint32_t>((static_cast<const qz_uint8_t *>(elem) - sl->base) / sl->elem_size);
}

// Chains first..last (already linked among themselves) on top of the stack.
void slist_push_chain(qz_slist_t *sl, qz_uint32_t first, qz_uint32_t last)
{
    qz_uint64_t h = __atomic_load_n(&sl->head, __ATOMIC_ACQUIRE);
    for (;;) {
        store_link(sl, first, top_of(h));
        if (__atomic_compare_exchange_n(&sl->head, &h, make_head(last, gen_of(h) + 1), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return;
    }
}

} // namespace

int qz_slist_init(qz_slist_t *sl, void *base, qz_uint32_t elem_size, qz_uint32_t total_capacity)
{
    sl->head = make_head(QZ_SLIST_INVALID_ELEM, 0);
    sl->base = static_cast<qz_uint8_t *>(base);
    sl->elem_size = elem_size;
    sl->total_capacity = total_capacity;
    sl->link_stride = link_stride_for(elem_size);
    sl->links = static_cast<qz_uint32_t *>(qz_numa_malloc_aligned_pc(links_bytes(sl), 64, __FILE__, __LINE__,
                                                                     __func__, QZ_NUMA_DEFAULT, QZ_MTYPE_POOL, 0,
                                                                     nullptr, 0, "pool", "index stack links"));
    return sl->links ? 0 : -1;
}

void qz_slist_destroy(qz_slist_t *sl)
{
    if (sl->links != nullptr)
        qz_numa_free_aligned(sl->links, 64, links_bytes(sl), 0);
    sl->links = nullptr;
}

qz_uint32_t qz_slist_top(const qz_slist_t *sl) { return top_of(__atomic_load_n(&sl->head, __ATOMIC_ACQUIRE)); }

void qz_slist_push(qz_slist_t *sl, void *elem)
{
    qz_uint32_t idx = slist_index(sl, elem);
    QZ_ASSERT(idx < sl->total_capacity);
    slist_push_chain(sl, idx, idx);
}

void *qz_slist_pop(qz_slist_t *sl)
{
    qz_uint64_t h = __atomic_load_n(&sl->head, __ATOMIC_ACQUIRE);
    for (;;) {
        const qz_uint32_t top = top_of(h);
        if (top == QZ_SLIST_INVALID_ELEM)
            return nullptr;
        // A stale read of a link is harmless: the generation fails the exchange.
        const qz_uint32_t next = top < sl->total_capacity ? load_link(sl, top) : QZ_SLIST_INVALID_ELEM;
        if (__atomic_compare_exchange_n(&sl->head, &h, make_head(next, gen_of(h) + 1), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            QZ_ASSERT_AS((top < sl->total_capacity) &&
                              ((next < sl->total_capacity) || (next == QZ_SLIST_INVALID_ELEM)),
                          "(old.next < sl->total_capacity) && ((new.next < sl->total_capacity) || "
                          "(new.next == QZ_SLIST_INVALID_ELEM))");
            return sl->base + static_cast<qz_uint64_t>(top) * sl->elem_size;
        }
    }
}

void qz_slist_push_list(qz_slist_t *sl, dl_list_t *list)
{
    dl_elem_t *e = _dl_dequeue(list);
    if (e == nullptr)
        return;
    const qz_uint32_t first = slist_index(sl, e);
    QZ_ASSERT(first < sl->total_capacity);
    qz_uint32_t last = first;
    while ((e = _dl_dequeue(list)) != nullptr) {
        const qz_uint32_t idx = slist_index(sl, e);
        QZ_ASSERT(idx < sl->total_capacity);
        store_link(sl, idx, last);
        last = idx;
    }
    slist_push_chain(sl, first, last);
}
