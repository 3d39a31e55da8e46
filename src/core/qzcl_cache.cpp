/*
 * Keeps weighted entries in a hash table and in one of four lists, which decide what stays
 * resident and what lives on only as a ghost. Inserts and lookups both end in qzcl_cache_move,
 * which calls replace to push the oldest residents out to the ghost lists and then trims the
 * ghosts. A ghost stays hashed, so a later lookup can find it, shift the target p and bring it
 * back. The list weights, p and the counters are plain fields, so calls without a lock of their
 * own rely on the caller holding the cache mutex.
 */
#include "core/qzcl_cache.h"

#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"

namespace {
inline void link_init(qzcl_cache_link_t *l) { l->next = l->prev = l; }
inline bool link_empty(const qzcl_cache_link_t *h) { return h->next == h; }

inline void link_append(qzcl_cache_link_t *head, qzcl_cache_link_t *l)
{
    l->prev = head->prev;
    l->next = head;
    head->prev->next = l;
    head->prev = l;
}

// Relinking the entry to itself makes a second removal harmless.
inline void link_remove(qzcl_cache_link_t *l)
{
    l->prev->next = l->next;
    l->next->prev = l->prev;
    link_init(l);
}

inline qzcl_cache_obj_t *obj_of_link(qzcl_cache_link_t *l)
{
    return reinterpret_cast<qzcl_cache_obj_t *>(reinterpret_cast<char *>(l) - offsetof(qzcl_cache_obj_t, link));
}

inline qzcl_cache_obj_t *obj_of_hlink(qzcl_cache_link_t *l)
{
    return reinterpret_cast<qzcl_cache_obj_t *>(reinterpret_cast<char *>(l) - offsetof(qzcl_cache_obj_t, hlink));
}

inline qzcl_cache_list_t *L(qzcl_cache_t *c, int i) { return &c->lists[i]; }
inline qz_uint64_t W(const qzcl_cache_t *c, int i) { return c->lists[i].weight; }

// The modulo needs at least one bucket, which qzcl_cache_create ensures by refusing capacities
// below 40.
qzcl_cache_link_t *bucket_of(qzcl_cache_t *c, const void *key) { return &c->buckets[c->ops->hash(key) % c->nbuckets]; }

qzcl_cache_obj_t *hash_find(qzcl_cache_t *c, const void *key)
{
    qzcl_cache_link_t *b = bucket_of(c, key);
    // Walks from the tail, so the entry added last to the bucket is compared first.
    for (qzcl_cache_link_t *l = b->prev; l != b; l = l->prev) {
        qzcl_cache_obj_t *o = obj_of_hlink(l);
        if (c->ops->compare(o, key) == 0)
            return o;
    }
    return nullptr;
}

bool is_resident(const qzcl_cache_t *c, const qzcl_cache_list_t *l)
{
    return l == &c->lists[QZCL_CACHE_T1] || l == &c->lists[QZCL_CACHE_T2];
}

qzcl_cache_obj_t *first_of(qzcl_cache_t *c, int i)
{
    qzcl_cache_link_t *h = &c->lists[i].head;
    return link_empty(h) ? nullptr : obj_of_link(h->next);
}

// Makes room for an entry of `incoming` weight becoming resident.
void replace(qzcl_cache_t *c, qz_uint64_t incoming)
{
    // With c=100, p=50, T1=60, T2=40 and 10 incoming, the sum 110 is too much and T1 exceeds p, so
    // T1's oldest goes to B1. Had T1 weighed 50, T2's oldest would have gone to B2 instead.
    while (W(c, QZCL_CACHE_T1) + W(c, QZCL_CACHE_T2) + incoming > c->c) {
        qzcl_cache_obj_t *victim;
        int to;
        if (W(c, QZCL_CACHE_T1) > c->p) {
            victim = first_of(c, QZCL_CACHE_T1);
            to = QZCL_CACHE_B1;
        } else if ((victim = first_of(c, QZCL_CACHE_T2)) != nullptr) {
            to = QZCL_CACHE_B2;
        } else {
            // T1 is within its target and T2 is empty: the loop ends even if the incoming weight
            // still does not fit.
            break;
        }
        // A guarded victim cannot move; without the return the loop would pick it again forever.
        if (qzcl_cache_move(c, victim, to) == nullptr)
            return;
    }
    // Evictions only turn residents into ghosts, so the ghosts are bounded separately, to c in
    // total. Here entries are really dropped.
    while (W(c, QZCL_CACHE_B1) + W(c, QZCL_CACHE_B2) > c->c) {
        qzcl_cache_obj_t *victim;
        if (W(c, QZCL_CACHE_B2) > c->p)
            victim = first_of(c, QZCL_CACHE_B2);
        else if ((victim = first_of(c, QZCL_CACHE_B1)) == nullptr)
            return;
        if (victim == nullptr || qzcl_cache_drop(c, victim) == 0)
            return;
    }
}
} // namespace

// Sets neither magic nor guard: move and drop refuse the entry until magic holds QZCL_CACHE_MAGIC
// and guard is 0. A zero weight leaves the record untouched.
void qzcl_cache_obj_init(qzcl_cache_obj_t *entry, qz_uint64_t weight)
{
    if (entry == nullptr || weight == 0)
        return;
    entry->weight = weight;
    entry->list = nullptr;
    link_init(&entry->link);
    link_init(&entry->hlink);
}

qzcl_cache_t *qzcl_cache_create(const qzcl_cache_ops_t *ops, qz_uint64_t capacity)
{
    if (ops == nullptr || capacity < QZCL_CACHE_WEIGHT_PER_BUCKET)
        return nullptr;
    auto *c = static_cast<qzcl_cache_t *>(qz_calloc(1, sizeof(qzcl_cache_t), QZ_MTYPE_BUF));
    if (c == nullptr)
        return nullptr;
    // One bucket per 40 units of weight, rounded down: capacity 100 gives 2.
    c->nbuckets = capacity / QZCL_CACHE_WEIGHT_PER_BUCKET;
    c->buckets = static_cast<qzcl_cache_link_t *>(qz_calloc(c->nbuckets, sizeof(qzcl_cache_link_t), QZ_MTYPE_BUF));
    if (c->buckets == nullptr) {
        qz_free(c);
        return nullptr;
    }
    for (qz_uint64_t i = 0; i < c->nbuckets; i++)
        link_init(&c->buckets[i]);
    for (auto &l : c->lists) {
        l.weight = 0;
        link_init(&l.head);
    }
    qz_mutex_init(&c->lock, "qzcl_cache");
    c->ops = ops;
    c->c = capacity;
    c->c2 = 2 * capacity;
    c->p = capacity / 2;
    return c;
}

void qzcl_cache_destroy(qzcl_cache_t *cache)
{
    if (cache == nullptr)
        return;
    // The flush takes the cache mutex itself, so it has to run before the lock below.
    qzcl_cache_flush(cache);
    qz_mutex_destroy(&cache->lock);
    qz_mutex_lock(&qzcl->cache_mutex);
    qz_free(cache->buckets);
    qz_free(cache);
    qz_mutex_unlock(&qzcl->cache_mutex);
}

int qzcl_cache_drop(qzcl_cache_t *c, qzcl_cache_obj_t *e)
{
    if (e == nullptr || e->magic != QZCL_CACHE_MAGIC || e->guard != 0)
        return 0;
    if (e->list != nullptr) {
        e->list->weight -= e->weight;
        link_remove(&e->link);
        e->list = nullptr;
    }
    // Covers ghosts and entries on no list too, since both are still hashed.
    link_remove(&e->hlink);
    c->nhash--;
    if (c->ops->free != nullptr) {
        c->ops->free(e);
        c->nentries--;
    }
    return 1;
}

qzcl_cache_obj_t *qzcl_cache_move(qzcl_cache_t *c, qzcl_cache_obj_t *e, int target)
{
    if (e == nullptr || e->magic != QZCL_CACHE_MAGIC || e->guard != 0)
        return nullptr;
    // An out-of-range target drops the entry, so null here does not mean it is still there.
    if (target < 0 || target >= QZCL_CACHE_NLISTS) {
        qzcl_cache_drop(c, e);
        return nullptr;
    }
    // Only an entry joining the lists adds weight; one already on them
    // moves (or leaves) within the same total.
    if (e->list == nullptr) {
        // Residents and ghosts together may weigh at most twice the capacity; a newcomer beyond
        // that is refused before anything changes.
        qz_uint64_t total = 0;
        for (const auto &l : c->lists)
            total += l.weight;
        if (total + e->weight > c->c2)
            return nullptr;
    }
    // Unlinked before replace runs, so the entry can neither be chosen as a victim nor have its
    // old weight counted.
    qzcl_cache_list_t *from = e->list;
    if (from != nullptr) {
        from->weight -= e->weight;
        link_remove(&e->link);
        e->list = nullptr;
    }
    qzcl_cache_list_t *to = L(c, target);
    if (target == QZCL_CACHE_B1 || target == QZCL_CACHE_B2) {
        if (c->ops->on_ghost != nullptr)
            c->ops->on_ghost(e);
    } else if (from == nullptr || !is_resident(c, from)) {
        // Only an entry becoming resident needs room; T1 to T2 leaves the resident weight as it
        // was. The replace call cannot nest deeper, as its own moves target ghost lists.
        replace(c, e->weight);
        if (c->ops->reload_veto != nullptr && c->ops->reload_veto(e) != 0) {
            // A vetoed ghost returns to the tail of its old list, not its former place. A new
            // entry stays on no list, which tells add_new to free it. Evictions already made are
            // not undone.
            if (from != nullptr) {
                link_append(&from->head, &e->link);
                from->weight += e->weight;
                e->list = from;
            }
            return nullptr;
        }
    }
    link_append(&to->head, &e->link);
    to->weight += e->weight;
    e->list = to;
    return e;
}

qzcl_cache_obj_t *qzcl_cache_lookup(qzcl_cache_t *c, const void *key)
{
    if (c == nullptr || key == nullptr)
        return nullptr;
    qzcl_cache_obj_t *e = hash_find(c, key);
    if (e == nullptr) {
        c->misses++;
        return nullptr;
    }
    c->hits++;
    if (e->list == L(c, QZCL_CACHE_B1)) {
        // A hit in B1 raises p, one in B2 lowers it, by the ratio of the ghost weights but at
        // least 1. With B1=10 and B2=35, a B1 hit adds 35/10=3, capped at c; a B2 hit subtracts 1,
        // stopping at 0.
        qz_uint64_t b1 = W(c, QZCL_CACHE_B1), b2 = W(c, QZCL_CACHE_B2);
        qz_uint64_t delta = b1 != 0 && b2 / b1 > 1 ? b2 / b1 : 1;
        c->p = c->p + delta > c->c ? c->c : c->p + delta;
    } else if (e->list == L(c, QZCL_CACHE_B2)) {
        qz_uint64_t b1 = W(c, QZCL_CACHE_B1), b2 = W(c, QZCL_CACHE_B2);
        qz_uint64_t delta = b2 != 0 && b1 / b2 > 1 ? b1 / b2 : 1;
        c->p = delta > c->p ? 0 : c->p - delta;
    } else if (e->list == nullptr) {
        c->misses++;
        return nullptr;
    }
    // Gives null when the entry is guarded or its reload is vetoed, even though the key was found.
    return qzcl_cache_move(c, e, QZCL_CACHE_T2);
}

namespace {
// Links a new entry and makes it resident; false (entry freed) when the
// move is refused.
bool add_new(qzcl_cache_t *c, qzcl_cache_obj_t *e, const void *key)
{
    link_append(bucket_of(c, key), &e->hlink);
    c->nhash++;
    if (qzcl_cache_move(c, e, QZCL_CACHE_T1) == nullptr) {
        if (e->list == nullptr) {
            link_remove(&e->hlink);
            c->nhash--;
            // Freed directly because qzcl_cache_drop would also lower nentries, which has not yet
            // counted this entry.
            if (c->ops->free != nullptr)
                c->ops->free(e);
        }
        return false;
    }
    c->nentries++;
    return true;
}
} // namespace

int qzcl_cache_insert_locked(qzcl_cache_t *c, const void *key, void *value, qz_uint32_t type)
{
    if (c == nullptr || key == nullptr || value == nullptr || c->ops->create == nullptr)
        return -1;
    // A ghost with this key also blocks the insert.
    if (hash_find(c, key) != nullptr)
        return -1;
    // Ghosts count here too. With capacity 400 the limit is 10, so inserts are refused once 11
    // entries are held.
    if (c->nentries > c->c / QZCL_CACHE_WEIGHT_PER_BUCKET)
        return -1;
    qzcl_cache_obj_t *e = c->ops->create(key, value, type);
    if (e == nullptr)
        return -1;
    return add_new(c, e, key) ? 0 : -1;
}

int qzcl_cache_insert(qzcl_cache_t *c, const void *key, void *value, qz_uint32_t type)
{
    qz_mutex_lock(&qzcl->cache_mutex);
    int rc = qzcl_cache_insert_locked(c, key, value, type);
    qz_mutex_unlock(&qzcl->cache_mutex);
    return rc;
}

// Replaces an existing key only; an absent one gives -1. The new entry starts in T1 whatever list
// the old one was on, and if it cannot be created or placed the key is gone.
int qzcl_cache_update(qzcl_cache_t *c, const void *key, void *value, qz_uint32_t type)
{
    if (c == nullptr || key == nullptr || value == nullptr || c->ops->create == nullptr)
        return -1;
    qz_mutex_lock(&qzcl->cache_mutex);
    int rc = -1;
    qzcl_cache_obj_t *old = hash_find(c, key);
    if (old != nullptr && qzcl_cache_drop(c, old) != 0) {
        qzcl_cache_obj_t *e = c->ops->create(key, value, type);
        if (e != nullptr && add_new(c, e, key))
            rc = 0;
    }
    qz_mutex_unlock(&qzcl->cache_mutex);
    return rc;
}

// A guarded entry stays in place, and the caller is not told.
void qzcl_cache_remove(qzcl_cache_t *c, const void *key)
{
    if (c == nullptr || key == nullptr)
        return;
    qzcl_cache_obj_t *e = hash_find(c, key);
    if (e != nullptr)
        qzcl_cache_drop(c, e);
}

void qzcl_cache_flush_locked(qzcl_cache_t *c)
{
    if (c == nullptr)
        return;
    for (auto &l : c->lists) {
        qzcl_cache_link_t *h = &l.head;
        for (qzcl_cache_link_t *cur = h->prev; cur != h;) {
            // Read before the drop, which unlinks the entry and may free it. Guarded entries are
            // skipped and stay listed.
            qzcl_cache_link_t *prev = cur->prev;
            qzcl_cache_drop(c, obj_of_link(cur));
            cur = prev;
        }
    }
}

void qzcl_cache_flush(qzcl_cache_t *c)
{
    qz_mutex_lock(&qzcl->cache_mutex);
    qzcl_cache_flush_locked(c);
    qz_mutex_unlock(&qzcl->cache_mutex);
}
