// Pools of fixed-size elements and lock-free index stacks.
//
// A pool cuts one zone, allocated at creation, into elements of a fixed
// stride. Free elements sit on a lock-free stack of element indices and a
// counter counts them, so that a caller who finds none either waits for one
// or is told at once. Every pool is entered in a process-wide registry.
#pragma once

#include <cstddef>

#include "runtime/qz_counter.h"
#include "runtime/qz_list.h"
#include "runtime/qz_page.h"
#include "runtime/qz_types.h"

#define QZ_POOL_ALLOC_MAGIC 0x5FDD9242u
#define QZ_SLIST_INVALID_ELEM 0xFFFFFFFFu
#define QZ_POOL_MIN_ALIGNMENT 4u
#define QZ_POOL_DEFAULT_ALIGNMENT 16u
#define QZ_NUMA_DEFAULT (-1)
#define QZ_POOL_NAME_LEN 16

// Creation flags.
#define QZ_POOL_FLAG_WAIT 0x1u        // allocation without nowait blocks
#define QZ_POOL_FLAG_2M_ZONE 0x4u     // zone rounded to 2 MiB, from the tracked allocator
#define QZ_POOL_FLAG_NO_TRACK 0x20u
#define QZ_POOL_FLAG_TRACK 0x40u
#define QZ_POOL_FLAG_STRICT 0x80u     // counter serves waiters in strict order
#define QZ_POOL_FLAG_NO_STATS 0x100u
#define QZ_POOL_FLAG_LEAK_REPORT 0x400u
#define QZ_POOL_FLAG_NUMA_RECORD 0x1000u

// Memory type of the tracking array.
#define QZ_MTYPE_POOL_TRACK 28

// The lock-free stack of element indices. top and generation form one
// 64-bit word that changes only by compare-and-exchange; the generation makes
// a stale exchange fail even when the same index is back on top. The link of
// each free element (the index of the one below it) is kept in links[], out
// of the element's own memory, which its user may be writing.
typedef struct qz_slist {
    qz_uint64_t head;         // low half: top index (QZ_SLIST_INVALID_ELEM empty); high half: generation
    qz_uint8_t *base;         // element 0
    qz_uint32_t elem_size;    // stride
    qz_uint32_t total_capacity;
    qz_uint32_t *links;       // links[i * link_stride]: the index below element i
    qz_uint32_t link_stride;  // words per link: up to a cache line, never more than the element
} qz_slist_t;

// 0 on success, -1 when the link array cannot be allocated.
int qz_slist_init(qz_slist_t *sl, void *base, qz_uint32_t elem_size, qz_uint32_t total_capacity);
void qz_slist_destroy(qz_slist_t *sl);
void qz_slist_push(qz_slist_t *sl, void *elem);
void *qz_slist_pop(qz_slist_t *sl);
// Pushes every element of a counted list (emptying it): a later pop returns
// them in reverse list order. The list's links are the elements' first bytes.
void qz_slist_push_list(qz_slist_t *sl, dl_list_t *list);
qz_uint32_t qz_slist_top(const qz_slist_t *sl);

typedef struct qz_pool qz_pool_t;

// The pool's operations, in slot order.
typedef struct qz_pool_api {
    void (*destroy)(qz_pool_t *pool);
    void *(*alloc)(qz_pool_t *pool, qz_uint64_t aff1, qz_uint64_t aff2);
    void (*allocn)(qz_pool_t *pool, qz_uint32_t n, dl_list_t *list, qz_uint64_t aff1, qz_uint64_t aff2);
    void (*free)(qz_pool_t *pool, void *elem);
    void (*freen)(qz_pool_t *pool, dl_list_t *list);
    qz_bool_t (*contains_ptr)(qz_pool_t *pool, const void *p, qz_bool_t no_panic);
    qz_uint32_t (*ptr2idx)(qz_pool_t *pool, const void *p);
    qz_uint32_t (*inner_ptr2idx)(qz_pool_t *pool, const void *p);
    void *(*idx2ptr)(qz_pool_t *pool, qz_uint32_t idx);
    qz_bool_t (*query)(qz_pool_t *pool);
    void *(*base)(qz_pool_t *pool);
} qz_pool_api_t;

// Tracking record of one element.
typedef struct qz_pool_track {
    qz_uint64_t cycles;
    void *addrs[8];
} qz_pool_track_t;

struct alignas(16) qz_pool {
    dl_elem_t link; // in the pool registry
    char name[QZ_POOL_NAME_LEN];
    qz_uint32_t magic;
    qz_uint32_t flags;
    qz_counter_t available; // free elements
    qz_uint32_t elem_size;
    qz_uint32_t alignment;
    qz_uint32_t aligned_size; // the stride
    qz_pool_track_t *track;
    qz_uint32_t track_len;
    qz_pool_api_t api;
    qz_uint64_t zone_bytes;
    union {
        qz_slist_t free_stack;        // simple pools
        struct {
            qz_pool_t *hdr_pool;      // page pools: headers and data, paired by index
            qz_pool_t *data_pool;
        } pg;
    };
    qz_uint8_t *zone_base;
    void *internal_zone; // the zone when the pool allocated it
    qz_int32_t numa;
    qz_uint32_t page_size; // page pools only
    qz_uint32_t doomed;    // 1 destroyed with elements out, 2 final release claimed
    qz_uint32_t frees_in_flight; // frees that may still read the record
    qz_bool_t parked;       // destroyed with elements out, listed until they are back
    qz_bool_t zone_tracked; // the zone came from the tracked allocator
    int mtype;
};

// Registry observers: callback(event 0 created / 1 destroyed, pool, arg).
typedef void (*qz_pool_observer_fn_t)(int event, qz_pool_t *pool, void *arg);

qz_pool_t *qz_pool_create(const char *name, qz_uint32_t elem_size, qz_uint32_t count,
                          qz_uint32_t alignment, qz_uint32_t flags, int mtype);
// zone / zone_size: a caller-supplied zone (or NULL); *zone_size is set to
// the zone bytes the pool uses.
qz_pool_t *_qz_pool_create_pc(const char *name, qz_uint32_t elem_size, qz_uint32_t count,
                              qz_uint32_t alignment, void *zone, size_t *zone_size,
                              qz_uint32_t flags, qz_int32_t numa, int mtype, void *caller);
// A pool of count pages of page_size data bytes each (headers and data in
// two inner pools paired by index).
qz_pool_t *qz_page_pool_create(const char *name, qz_uint32_t page_size, qz_uint32_t count,
                               qz_uint32_t flags, int mtype);

// One element, or NULL when none is free and the call may not wait.
void *qz_pool_alloc_aff(qz_pool_t *pool, qz_bool_t nowait, qz_uint32_t threshold,
                        qz_uint64_t aff1, qz_uint64_t aff2);
inline void *qz_pool_alloc(qz_pool_t *pool, qz_bool_t nowait)
{
    return qz_pool_alloc_aff(pool, nowait, 0, 0, 0);
}
// n elements appended to list, waiting as an allocation does; QZ_FALSE (list
// untouched) when they are not free and the call may not wait.
qz_bool_t qz_pool_allocn(qz_pool_t *pool, qz_uint32_t n, dl_list_t *list, qz_bool_t nowait);
void qz_pool_free(qz_pool_t *pool, void *elem);
// Returns every element of list (which is emptied).
void qz_pool_freen(qz_pool_t *pool, dl_list_t *list);
qz_bool_t qz_pool_contains_ptr(qz_pool_t *pool, const void *p);
qz_bool_t qz_pool_is_empty(qz_pool_t *pool);
qz_uint32_t qz_pool_count(qz_pool_t *pool);
// Elements allocated and not yet returned.
qz_uint32_t qz_pool_outstanding(qz_pool_t *pool);
void *qz_pool_idx2ptr(qz_pool_t *pool, qz_uint32_t idx);
qz_uint32_t qz_pool_ptr2idx(qz_pool_t *pool, const void *p);
// Waits for frees of the pool still running (a thread woken by the last
// element's return may call this while that free is not over yet).
// keep_count 1: every element must be back (else the process stops).
// keep_count 0: elements still out are forgiven, but the zone is not freed
// under their holders (say, contexts of pending RPC completions): the pool
// leaves the registry at once and its memory (zone, record and all) goes
// when the last element is returned with qz_pool_free or qz_pool_freen, or
// at the runtime's shutdown when they never are (logged).
void qz_pool_destroy2(qz_pool_t *pool, qz_uint32_t unused, qz_bool_t keep_count);
inline void qz_pool_destroy(qz_pool_t *pool) { qz_pool_destroy2(pool, 0, QZ_TRUE); }
qz_uint32_t qz_pool_get_aligned_size(qz_uint32_t size, qz_uint32_t alignment);

void qz_pool_registry_init(void);
void qz_pool_registry_destroy(void);
void qz_pool_registry_add_observer(qz_pool_observer_fn_t fn, void *arg);
qz_uint32_t qz_pool_registry_count(void);
// Process-wide tracking settings (none of the system's pools is tracked).
void qz_pool_set_tracking(qz_uint32_t threshold, const char *filter);
