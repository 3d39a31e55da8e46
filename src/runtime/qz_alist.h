// Atomic lists: doubly linked lists that many threads walk, append to and
// remove from at once, with per-element pins and per-link light-weight locks.
#pragma once

#include "runtime/qz_tinylock.h"
#include "runtime/qz_types.h"
#include "runtime/qz_wait.h"

// Links of an element on no list.
#define ADL_POISON ((adl_elem_t *)(uintptr_t)0xdeadbee5u)

typedef struct adl_elem adl_elem_t;
struct adl_elem {
    adl_elem_t *next;
    adl_elem_t *prev;
    union {
        qz_uint32_t aref;
        struct {
            qz_uint32_t aref_pin_count : 15;
            qz_uint32_t aref_mask : 1;
            qz_uint32_t aref_wait_id : 16;
        } fields;
    };
    qz_lwlock_t adelem_lock;
};

typedef struct adl_list {
    adl_elem_t adl_register_link;
    adl_elem_t *adl_head;
    adl_elem_t *adl_tail;
    qz_lwlock_t adl_head_lock;
    qz_lwlock_t adl_tail_lock;
    qz_uint32_t adl_count;
    qz_thread_waits_global_t *adl_waits;
    qz_lwlock_stats_t adl_stats;
    const char *adl_name;
} adl_list_t;

// An empty list: both locks fair, count 0, statistics named.
void adl_init(adl_list_t *list, const char *name);
// Checks that the list is empty and destroys its two locks.
void adl_destroy(adl_list_t *list);

// The registry of contended lists, "Registered contention alists".
void adl_registry_init(void);
void adl_registry_destroy(void);

// Wakes every waiter of the chain that starts at `first` and runs through
// the waiters' `next` ids: each one's `next` and `prev` become 0xFFFF, then
// its event is signalled with `arg`.  gd null: the process-wide descriptor.
void qz_thread_wait_wake_chain(qz_thread_waits_global_t *gd, qz_uint16_t first, void *arg);
