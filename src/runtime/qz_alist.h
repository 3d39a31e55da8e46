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

// Appends elem at the tail; with pinned set it starts with one pin.
void adl_append(adl_list_t *list, adl_elem_t *elem, qz_bool_t pinned);
// Pins and returns the first element not being removed; NULL when none.
adl_elem_t *adl_first_pinned(adl_list_t *list);
// Pins and returns the last element not being removed, waiting while the
// tail is being unlinked; NULL for an empty list.
adl_elem_t *adl_tail_pin_wait(adl_list_t *list);
// Pins and returns the nearest predecessor of elem (which the caller has
// pinned) that is not being removed; with unpin, elem's pin is dropped.
adl_elem_t *adl_prev_pinned(adl_list_t *list, adl_elem_t *elem, qz_bool_t unpin);
// The same forwards (for walks).
adl_elem_t *adl_next_pinned(adl_list_t *list, adl_elem_t *elem, qz_bool_t unpin);
// 1 after adding a pin; 0 when elem is masked (being appended or removed).
int adl_elem_pin(adl_elem_t *elem);
// 1 after adding a pin even to a masked element that still has one; 0 when
// its pin count is 0.
int adl_elem_force_pin_masked(adl_elem_t *elem);
// Drops a pin; the last pin of an element being removed wakes its remover.
void adl_elem_unpin(adl_list_t *list, adl_elem_t *elem);
// Removes and returns the first element not being removed (waiting for its
// other pins to drain); NULL when there is none.
adl_elem_t *_adl_dequeue(adl_list_t *list);
// Removes an element the caller has pinned: 1 when removed (after other
// pins drained), 0 when someone else removes it (the caller's pin dropped).
int adl_elem_delete(adl_list_t *list, adl_elem_t *elem);
// 0 someone else removes it; 1 no pin left; 2 other pins remain.
int adl_elem_mark_removed(adl_elem_t *elem);
// Drops the remover's own pin and waits until every other pin is gone.
void adl_remove_elem_wait(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *waiter);
// Unlinks a marked, unpinned element and clears it (links poisoned, lock
// destroyed); it may be appended again afterwards.
void adl_elem_unlink(adl_list_t *list, adl_elem_t *elem);
// Waits until a masked element without pins has been unlinked; the caller
// holds elem's lock shared, which this releases.
void adl_elem_wait(adl_list_t *list, adl_elem_t *elem, qz_thread_wait_t *waiter);
// Number of elements not being removed.
qz_uint32_t adl_list_count(const adl_list_t *list);
// Registry of contended lists (nothing in the system registers one).
void adlist_register(adl_list_t *list);
void adlist_unregister(adl_list_t *list);
qz_uint32_t adl_registry_count(void);

// Fields of the reference word.
inline qz_uint32_t adl_aref_pins(qz_uint32_t aref) { return aref & 0x7FFFu; }
inline qz_uint32_t adl_aref_mask(qz_uint32_t aref) { return (aref >> 15) & 1u; }
inline qz_uint16_t adl_aref_wait_id(qz_uint32_t aref) { return static_cast<qz_uint16_t>(aref >> 16); }
inline qz_uint32_t adl_aref_read(const adl_elem_t *elem) { return __atomic_load_n(&elem->aref, __ATOMIC_ACQUIRE); }

// Wakes every waiter of the chain that starts at `first` and runs through
// the waiters' `next` ids: each one's `next` and `prev` become 0xFFFF, then
// its event is signalled with `arg`.  gd null: the process-wide descriptor.
void qz_thread_wait_wake_chain(qz_thread_waits_global_t *gd, qz_uint16_t first, void *arg);
