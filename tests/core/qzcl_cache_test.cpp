/*
 * Checks a weighted adaptive replacement cache by running it beside a simple reference model and
 * by fixed edge cases. Entries live on two resident lists, T1 and T2, or on two ghost lists, B1
 * and B2, and a target p shifts room between them as ghosts are hit. The fixture wraps the cache
 * calls with integer keys, and expect_same compares list order, weights, p and counters after each
 * random step. Lookups, removals, moves and drops run under cache_mutex, while the tests call
 * insert, update and flush without it.
 */
#include "core/qzcl_cache.h"

#include <gtest/gtest.h>

#include <array>
#include <list>
#include <map>
#include <random>
#include <vector>

#include "core/qzcl_test_fixture.h"

namespace {

// ---- The cache under test: integer keys, the weight passed as type. ----

struct tent {
    // Must stay the first member: the callbacks and keys_of cast between the header's address and
    // the whole entry.
    qzcl_cache_obj_t hdr;
    int key;
    int value;
};

// Counts entries freed through t_free; make sets it back to zero for each new cache.
int g_frees;

qz_uint64_t t_hash(const void *key) { return static_cast<qz_uint64_t>(*static_cast<const int *>(key)) * 7u; }
// Returns 0 for a match, as strcmp does, not a true value.
int t_compare(const qzcl_cache_obj_t *e, const void *key)
{
    return reinterpret_cast<const tent *>(e)->key == *static_cast<const int *>(key) ? 0 : 1;
}
qzcl_cache_obj_t *t_create(const void *key, void *value, qz_uint32_t weight)
{
    auto *t = new tent{};
    qzcl_cache_obj_init(&t->hdr, weight);
    // The create callback sets the magic itself after the header has been initialized, and copies
    // key and value, so the caller's variables may go away after the call.
    t->hdr.magic = QZCL_CACHE_MAGIC;
    t->key = *static_cast<const int *>(key);
    t->value = *static_cast<int *>(value);
    return &t->hdr;
}
void t_free(qzcl_cache_obj_t *e)
{
    g_frees++;
    delete reinterpret_cast<tent *>(e);
}
const qzcl_cache_ops_t t_ops = {t_hash, t_compare, t_create, nullptr, nullptr, t_free};

// Walks a circular list whose head is no entry but marks the end. Each link is turned back into
// its entry by subtracting the link's offset, and the keys come out least recent first, the order
// the model keeps.
std::vector<int> keys_of(qzcl_cache_t *c, int list)
{
    std::vector<int> out;
    qzcl_cache_link_t *h = &c->lists[list].head;
    for (qzcl_cache_link_t *l = h->next; l != h; l = l->next)
        out.push_back(reinterpret_cast<tent *>(reinterpret_cast<char *>(l) - offsetof(qzcl_cache_obj_t, link))->key);
    return out;
}

// ---- A reference model written from the description of the cache. ----

struct ref_cache {
    // The order must match the cache's own list numbers, because expect_same compares the lists by
    // index.
    enum { B1, T1, T2, B2 };
    struct ent {
        int list; // -1 none
        qz_uint64_t weight;
        int value;
    };
    qz_uint64_t c, p, hits = 0, misses = 0, nentries = 0, ghost_hits = 0, drops_by_replacement = 0;
    std::array<std::list<int>, 4> lists;
    std::array<qz_uint64_t, 4> w{};
    std::map<int, ent> ents;

    // Capacity and p are sums of weights, not entry counts; p starts at half the capacity.
    explicit ref_cache(qz_uint64_t cap) : c(cap), p(cap / 2) {}

    qz_uint64_t total() const { return w[0] + w[1] + w[2] + w[3]; }
    void unlist(int key)
    {
        ent &e = ents.at(key);
        if (e.list >= 0) {
            w[e.list] -= e.weight;
            lists[e.list].remove(key);
            e.list = -1;
        }
    }
    // The key is passed by value, so callers may pass a list's front() even though unlist then
    // removes that element.
    void drop(int key)
    {
        unlist(key);
        ents.erase(key);
        nentries--;
    }
    void place(int key, int list)
    {
        ent &e = ents.at(key);
        lists[list].push_back(key);
        w[list] += e.weight;
        e.list = list;
    }
    void replace(qz_uint64_t incoming)
    {
        // Demotes residents to ghosts until the new weight fits: from T1 while it weighs more than
        // p, otherwise from T2. With T1 within p and T2 empty it stops, and the residents may then
        // exceed c.
        while (w[T1] + w[T2] + incoming > c) {
            if (w[T1] > p) {
                int k = lists[T1].front();
                unlist(k);
                place(k, B1);
            } else if (!lists[T2].empty()) {
                int k = lists[T2].front();
                unlist(k);
                place(k, B2);
            } else {
                break;
            }
        }
        // Ghosts are held to a total weight of c as well, and those over it are dropped for good.
        while (w[B1] + w[B2] > c) {
            if (w[B2] > p)
                drop(lists[B2].front());
            else if (!lists[B1].empty())
                drop(lists[B1].front());
            else
                break;
            drops_by_replacement++;
        }
    }
    // Returns false when refused.
    bool move(int key, int target)
    {
        ent &e = ents.at(key);
        // An entry that is on no list yet is refused if all four lists together would pass twice
        // the capacity. Entries already listed are never refused.
        if (e.list < 0 && total() + e.weight > 2 * c)
            return false;
        int from = e.list;
        // Taken off its list before making room, so its weight is not counted twice and replace
        // cannot pick the very entry being moved. A move between T1 and T2 needs no room and
        // evicts nothing.
        unlist(key);
        if ((target == T1 || target == T2) && from != T1 && from != T2)
            replace(ents.at(key).weight);
        place(key, target);
        return true;
    }
    int lookup(int key) // the value, or -1
    {
        auto it = ents.find(key);
        if (it == ents.end()) {
            misses++;
            return -1;
        }
        hits++;
        if (it->second.list == B1 || it->second.list == B2)
            ghost_hits++;
        // A hit in B1 raises p and a hit in B2 lowers it, by the integer ratio of the other ghost
        // list to this one, at least 1. With B1 at 40 and B2 at 120 the step is 3. This comes
        // before the move, while the hit entry still keeps the divisor above zero.
        if (it->second.list == B1) {
            qz_uint64_t d = std::max<qz_uint64_t>(1, w[B2] / w[B1]);
            p = std::min(p + d, c);
        } else if (it->second.list == B2) {
            qz_uint64_t d = std::max<qz_uint64_t>(1, w[B1] / w[B2]);
            // p is unsigned, so the step is compared first; subtracting a larger one would wrap
            // around instead of stopping at zero.
            p = d > p ? 0 : p - d;
        }
        int v = it->second.value;
        move(key, T2);
        return v;
    }
    int add(int key, int value, qz_uint64_t weight)
    {
        ents[key] = {-1, weight, value};
        if (!move(key, T1)) {
            ents.erase(key);
            return -1;
        }
        nentries++;
        return 0;
    }
    int insert(int key, int value, qz_uint64_t weight)
    {
        // A ghost counts as present, so inserting its key is refused too. The count limit lets one
        // entry more than c / 40 in: with 2560 the check is nentries > 64, so the 65th insert
        // passes and the 66th fails.
        if (ents.count(key) || nentries > c / 40)
            return -1;
        return add(key, value, weight);
    }
    int update(int key, int value, qz_uint64_t weight)
    {
        if (!ents.count(key))
            return -1;
        // The old entry goes before the new one is tried, so a refused update leaves the key
        // absent. A successful one starts again in T1, whatever list it was on.
        drop(key);
        return add(key, value, weight);
    }
    void remove(int key)
    {
        if (ents.count(key))
            drop(key);
    }
    void flush()
    {
        for (int l : {B1, T1, T2, B2})
            while (!lists[l].empty())
                drop(lists[l].back());
    }
};

class QzclCache : public QzclCore {
protected:
    void TearDown() override
    {
        // The cache goes before the core is torn down, while the mutex that guards it still
        // exists.
        if (cache != nullptr)
            qzcl_cache_destroy(cache);
        QzclCore::TearDown();
    }
    void make(qz_uint64_t capacity)
    {
        g_frees = 0;
        cache = qzcl_cache_create(&t_ops, capacity);
        ASSERT_NE(cache, nullptr);
    }
    int insert(int key, qz_uint32_t weight = 40, int value = 0)
    {
        // A value of 0 stands for the default of key + 1000, so key 3 reads back as 1003.
        if (value == 0)
            value = key + 1000;
        return qzcl_cache_insert(cache, &key, &value, weight);
    }
    int lookup(int key)
    {
        qz_mutex_lock(&qzcl->cache_mutex);
        qzcl_cache_obj_t *e = qzcl_cache_lookup(cache, &key);
        // The value is read before the mutex is released, since the entry belongs to the cache and
        // may be freed once others can get in.
        int v = e != nullptr ? reinterpret_cast<tent *>(e)->value : -1;
        qz_mutex_unlock(&qzcl->cache_mutex);
        return v;
    }
    void expect_same(const ref_cache &ref, int step)
    {
        SCOPED_TRACE(step);
        for (int l = 0; l < 4; l++) {
            ASSERT_EQ(keys_of(cache, l), std::vector<int>(ref.lists[l].begin(), ref.lists[l].end())) << "list " << l;
            ASSERT_EQ(cache->lists[l].weight, ref.w[l]) << "list " << l;
        }
        ASSERT_EQ(cache->p, ref.p);
        ASSERT_EQ(cache->hits, ref.hits);
        ASSERT_EQ(cache->misses, ref.misses);
        ASSERT_EQ(cache->nentries, ref.nentries);
        ASSERT_EQ(cache->nhash, ref.ents.size());
    }
    qzcl_cache_t *cache = nullptr;
};

// Random operations against the reference model; results, list order,
// weights and p agree at every step.
TEST_F(QzclCache, AgreesWithTheReferenceModel)
{
    struct config {
        qz_uint64_t capacity;
        qz_uint32_t wmin, wmax;
        // Equal weights, mixed weights, single entries heavier than half the capacity, and a cache
        // with room for one resident entry.
        int keys;
    } configs[] = {{2560, 40, 40, 120}, {400, 1, 150, 60}, {1000, 1, 700, 40}, {40, 40, 40, 8}};
    for (const config &cfg : configs) {
        SCOPED_TRACE(cfg.capacity);
        make(cfg.capacity);
        ref_cache ref(cfg.capacity);
        // The seed depends on the configuration alone, so a failing step number can be reached
        // again by another run.
        std::mt19937 rng(static_cast<unsigned>(cfg.capacity * 31 + cfg.wmax));
        std::uniform_int_distribution<int> key(0, cfg.keys - 1), op(0, 99);
        std::uniform_int_distribution<qz_uint32_t> weight(cfg.wmin, cfg.wmax);
        for (int step = 0; step < 20000; step++) {
            int k = key(rng), o = op(rng);
            if (o < 45) {
                qz_uint32_t wt = weight(rng);
                // Values start at step + 1 because the helper would replace a 0 with its default
                // and the model would not.
                ASSERT_EQ(insert(k, wt, step + 1), ref.insert(k, step + 1, wt)) << step;
            } else if (o < 88) {
                ASSERT_EQ(lookup(k), ref.lookup(k)) << step;
            } else if (o < 94) {
                qz_uint32_t wt = weight(rng);
                int v = step + 1;
                ASSERT_EQ(qzcl_cache_update(cache, &k, &v, wt), ref.update(k, v, wt)) << step;
            } else if (o < 99) {
                qz_mutex_lock(&qzcl->cache_mutex);
                qzcl_cache_remove(cache, &k);
                qz_mutex_unlock(&qzcl->cache_mutex);
                ref.remove(k);
            } else {
                qzcl_cache_flush(cache);
                ref.flush();
            }
            expect_same(ref, step);
            // A failed ASSERT inside expect_same leaves just that helper, so the loop has to stop
            // here itself.
            if (HasFatalFailure())
                return;
        }
        // The walk reached the adaptive parts.
        EXPECT_GT(ref.ghost_hits, 5u);
        // With every weight at 40 and capacity 2560, at most 64 other entries exist while one is
        // being placed. As ghosts they weigh 2560, which is not over the limit, so replacement
        // never drops one and the check would fail.
        if (cfg.wmin != cfg.wmax) {
            EXPECT_GT(ref.drops_by_replacement, 50u);
        }
        qzcl_cache_destroy(cache);
        // Set to null so that TearDown does not destroy the same cache again if the test ends
        // here.
        cache = nullptr;
    }
}

TEST_F(QzclCache, EdgeCases)
{
    make(2560);
    EXPECT_EQ(cache->p, 1280u);
    EXPECT_EQ(cache->nbuckets, 64u);
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(insert(k), 0);
    EXPECT_EQ(cache->lists[QZCL_CACHE_T1].weight, 2560u);
    EXPECT_EQ(insert(3), -1); // a second insert of a key
    EXPECT_EQ(lookup(3), 1003);
    // The 65th resident entry pushes the least recent T1 entry to B1.
    ASSERT_EQ(insert(64), 0);
    EXPECT_EQ(keys_of(cache, QZCL_CACHE_B1), std::vector<int>{0});
    // 65 entries held (resident or ghost): the 66th is refused.
    EXPECT_EQ(insert(65), -1);
    EXPECT_EQ(cache->nentries, 65u);
    // A miss counts once and changes nothing else.
    qz_uint64_t hits = cache->hits;
    EXPECT_EQ(lookup(999), -1);
    EXPECT_EQ(cache->misses, 1u);
    EXPECT_EQ(cache->hits, hits);
    // A B1 ghost hit: p + max(1, B2/B1); back in T2 with its value.
    EXPECT_EQ(lookup(0), 1000);
    EXPECT_EQ(cache->p, 1281u);
    EXPECT_EQ(keys_of(cache, QZCL_CACHE_T2).back(), 0);
    // Flushing frees every entry and leaves p.
    qzcl_cache_flush(cache);
    // 65 frees for 64 residents and one ghost: a ghost is still a full entry holding its value, as
    // the lookup of key 0 showed.
    EXPECT_EQ(g_frees, 65);
    EXPECT_EQ(cache->p, 1281u);
    EXPECT_EQ(cache->nentries, 0u);
    qzcl_cache_flush(cache); // empty: nothing
    EXPECT_EQ(g_frees, 65);
}

TEST_F(QzclCache, FullTargetAddsWithoutEviction)
{
    make(2560);
    for (int k = 0; k < 64; k++)
        ASSERT_EQ(insert(k), 0);
    // With p at the full capacity T1's 2560 is not above it and T2 is empty, so there is nothing
    // to demote and the residents reach 2560 + 40 = 2600.
    cache->p = cache->c;
    ASSERT_EQ(insert(64), 0);
    EXPECT_EQ(cache->lists[QZCL_CACHE_T1].weight + cache->lists[QZCL_CACHE_T2].weight, 2600u);
    EXPECT_TRUE(keys_of(cache, QZCL_CACHE_B1).empty());
}

TEST_F(QzclCache, GhostHitInB2LowersTargetToZeroAtMost)
{
    make(80); // two entries of 40
    insert(1);
    insert(2);
    lookup(1);
    // Looking up 1 before 2 makes 1 the least recent entry of T2, and so the one demoted when 3
    // comes in.
    lookup(2); // both in T2
    cache->p = 0;
    insert(3); // T2's least recent (1) becomes a B2 ghost
    ASSERT_EQ(keys_of(cache, QZCL_CACHE_B2), std::vector<int>{1});
    cache->p = 0;
    EXPECT_EQ(lookup(1), 1001);
    EXPECT_EQ(cache->p, 0u); // not below zero
}

TEST_F(QzclCache, RefusesGuardedEntriesAndBadCapacities)
{
    EXPECT_EQ(qzcl_cache_create(nullptr, 2560), nullptr);
    EXPECT_EQ(qzcl_cache_create(&t_ops, 0), nullptr);
    // Each entry is reckoned at 40, so 39 has no room for even one and creation is refused.
    EXPECT_EQ(qzcl_cache_create(&t_ops, 39), nullptr);
    make(400);
    insert(1);
    qz_mutex_lock(&qzcl->cache_mutex);
    int k = 1;
    qzcl_cache_obj_t *e = qzcl_cache_lookup(cache, &k);
    ASSERT_NE(e, nullptr);
    // A guarded entry can be neither moved nor dropped; the guard is cleared before the mutex is
    // released so that destroying the cache meets an ordinary entry.
    e->guard = 1;
    EXPECT_EQ(qzcl_cache_move(cache, e, QZCL_CACHE_B1), nullptr);
    EXPECT_EQ(qzcl_cache_drop(cache, e), 0);
    e->guard = 0;
    qz_mutex_unlock(&qzcl->cache_mutex);
}

} // namespace
