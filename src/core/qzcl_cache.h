// A size-weighted ARC cache: two resident lists (T1 seen once, T2 seen
// more than once), two ghost lists (B1, B2) and an adaptive target p for
// T1's weight; the capacity is a sum of entry weights.  Entries are the
// user's records, beginning with qzcl_cache_obj_t, reached through a table
// of operations.  Every call is serialised by "qzcl cache mutex" (calls
// marked "locked" expect the caller to hold it).
#pragma once

#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"

#define QZCL_CACHE_MAGIC 0xBAE37528u
#define QZCL_CACHE_WEIGHT_PER_BUCKET 40u

typedef struct qzcl_cache_link {
    struct qzcl_cache_link *next, *prev;
} qzcl_cache_link_t;

typedef struct qzcl_cache_list {
    qz_uint64_t weight;
    qzcl_cache_link_t head; // circular; first = least recently placed
} qzcl_cache_list_t;

typedef struct qzcl_cache_obj {
    qz_uint64_t weight;
    qz_uint32_t magic; // QZCL_CACHE_MAGIC while valid
    qz_uint32_t guard; // 0 while the entry may be moved
    qzcl_cache_list_t *list;
    qzcl_cache_link_t link;
    qzcl_cache_link_t hlink;
} qzcl_cache_obj_t;

typedef struct qzcl_cache_ops {
    qz_uint64_t (*hash)(const void *key);
    int (*compare)(const qzcl_cache_obj_t *entry, const void *key); // 0: the entry holds key
    qzcl_cache_obj_t *(*create)(const void *key, void *value, qz_uint32_t type);
    int (*reload_veto)(qzcl_cache_obj_t *entry);
    void (*on_ghost)(qzcl_cache_obj_t *entry);
    void (*free)(qzcl_cache_obj_t *entry);
} qzcl_cache_ops_t;

enum { QZCL_CACHE_B1 = 0, QZCL_CACHE_T1, QZCL_CACHE_T2, QZCL_CACHE_B2, QZCL_CACHE_NLISTS };

typedef struct qzcl_cache {
    qz_mutex_t lock; // "qzcl_cache"; never taken
    const qzcl_cache_ops_t *ops;
    qz_uint64_t nbuckets;
    qz_uint64_t nhash;
    qzcl_cache_link_t *buckets;
    qzcl_cache_list_t lists[QZCL_CACHE_NLISTS]; // B1, T1, T2, B2
    qz_uint64_t hits, misses;
    qz_uint64_t c2, c;
    qz_uint64_t nentries;
    qz_uint64_t p;
} qzcl_cache_t;

// None when ops is missing, the capacity below 40, or memory short.
qzcl_cache_t *qzcl_cache_create(const qzcl_cache_ops_t *ops, qz_uint64_t capacity);
void qzcl_cache_destroy(qzcl_cache_t *cache);
qzcl_cache_obj_t *qzcl_cache_lookup(qzcl_cache_t *cache, const void *key); // locked
int qzcl_cache_insert(qzcl_cache_t *cache, const void *key, void *value, qz_uint32_t type);
int qzcl_cache_insert_locked(qzcl_cache_t *cache, const void *key, void *value, qz_uint32_t type);
int qzcl_cache_update(qzcl_cache_t *cache, const void *key, void *value, qz_uint32_t type);
void qzcl_cache_remove(qzcl_cache_t *cache, const void *key); // locked
// Moves an entry to a list (QZCL_CACHE_B1..B2) or drops it (-1); locked.
qzcl_cache_obj_t *qzcl_cache_move(qzcl_cache_t *cache, qzcl_cache_obj_t *entry, int target);
// Drops an entry (a move to none); 0 when it may not be moved; locked.
int qzcl_cache_drop(qzcl_cache_t *cache, qzcl_cache_obj_t *entry);
void qzcl_cache_flush(qzcl_cache_t *cache);
void qzcl_cache_flush_locked(qzcl_cache_t *cache);
void qzcl_cache_obj_init(qzcl_cache_obj_t *entry, qz_uint64_t weight);
