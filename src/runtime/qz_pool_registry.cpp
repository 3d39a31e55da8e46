// The process-wide registry of pools: the live ones, the observers told
// of every creation and destruction, and the pools destroyed with elements
// out until those come back.
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_pool_priv.h"

#define QZ_MTYPE_POOL 27

namespace {

dl_elem_t *const kPoison = reinterpret_cast<dl_elem_t *>(static_cast<uintptr_t>(0xdeadbeef));

// Pools destroyed while elements were out, until the last one is back (or
// the runtime shuts down): under the registry's mutex.
dl_list_t g_parked;

struct pool_observer {
    dl_elem_t link;
    qz_pool_observer_fn_t fn;
    void *arg;
};

struct pool_registry {
    bool live = false;
    qz_mutex_t lock;
    dl_list_t pools;
    dl_list_t observers;
} g_registry;

void registry_notify(int event, qz_pool_t *pool)
{
    for (dl_elem_t *e = g_registry.observers.head; e != nullptr; e = e->next) {
        auto *o = reinterpret_cast<pool_observer *>(e);
        o->fn(event, pool, o->arg);
    }
}

} // namespace

void qz_pool_registry_add(qz_pool_t *pool)
{
    pool->link.next = pool->link.prev = kPoison;
    if (!g_registry.live)
        return; // a pool made before the runtime started is simply not listed
    qz_mutex_lock(&g_registry.lock);
    dl_enqueue(&g_registry.pools, &pool->link);
    registry_notify(0, pool);
    qz_mutex_unlock(&g_registry.lock);
}

void qz_pool_registry_remove(qz_pool_t *pool)
{
    if (!g_registry.live || pool->link.next == kPoison)
        return;
    qz_mutex_lock(&g_registry.lock);
    dl_remove_elem(&g_registry.pools, &pool->link);
    registry_notify(1, pool);
    qz_mutex_unlock(&g_registry.lock);
}

void qz_pool_park(qz_pool_t *pool)
{
    if (!g_registry.live)
        return;
    qz_mutex_lock(&g_registry.lock);
    dl_enqueue(&g_parked, &pool->link);
    pool->parked = QZ_TRUE;
    qz_mutex_unlock(&g_registry.lock);
}

void qz_pool_unpark(qz_pool_t *pool)
{
    if (!pool->parked || !g_registry.live)
        return;
    qz_mutex_lock(&g_registry.lock);
    dl_remove_elem(&g_parked, &pool->link);
    pool->parked = QZ_FALSE;
    qz_mutex_unlock(&g_registry.lock);
}

void qz_pool_registry_init(void)
{
    if (g_registry.live)
        return;
    qz_mutex_init(&g_registry.lock, "alloc_pool");
    dl_init(&g_registry.pools);
    dl_init(&g_registry.observers);
    dl_init(&g_parked);
    g_registry.live = true;
}

void qz_pool_registry_destroy(void)
{
    if (!g_registry.live)
        return;
    g_registry.live = false;
    // Pools still registered are left alone, but no longer listed: their
    // links would otherwise point into this list when they are destroyed
    // after the next start.
    while (dl_elem_t *e = _dl_dequeue(&g_registry.pools))
        e->next = e->prev = kPoison;
    while (dl_elem_t *e = _dl_dequeue(&g_registry.observers))
        qz_free(e);
    // Pools destroyed with elements that never came back: nothing of the
    // runtime runs after its shutdown to return them.
    while (dl_elem_t *e = _dl_dequeue(&g_parked)) {
        auto *pool = reinterpret_cast<qz_pool_t *>(e);
        qz_log(0, 4, nullptr, "%s: pool %s still had %u elements out at shutdown; released with them",
               __func__, pool->name, qz_pool_outstanding(pool));
        pool->parked = QZ_FALSE;
        qz_pool_release_abandoned(pool);
    }
    qz_mutex_destroy(&g_registry.lock);
}

void qz_pool_registry_add_observer(qz_pool_observer_fn_t fn, void *arg)
{
    QZ_ASSERT(g_registry.live);
    auto *o = static_cast<pool_observer *>(qz_calloc(1, sizeof(pool_observer), QZ_MTYPE_POOL));
    QZ_ASSERT(o != nullptr);
    o->fn = fn;
    o->arg = arg;
    qz_mutex_lock(&g_registry.lock);
    dl_enqueue(&g_registry.observers, &o->link);
    qz_mutex_unlock(&g_registry.lock);
}

qz_uint32_t qz_pool_registry_count(void)
{
    if (!g_registry.live)
        return 0;
    qz_mutex_lock(&g_registry.lock);
    qz_uint32_t n = g_registry.pools.count;
    qz_mutex_unlock(&g_registry.lock);
    return n;
}
