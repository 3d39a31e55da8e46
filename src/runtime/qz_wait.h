// Waiters and thread events.
//
// Every thread has one waiter, named by a 16-bit id, on which it sleeps when
// a light-weight lock, counter or atomic list makes it wait.  A waiter is a
// thread event (mutex + condition variable) with queue links added; the
// event interface (signal, wait, poll) sits at the start of every event.
#pragma once

#include <cerrno>
#include <ctime>
#include <pthread.h>

#include "runtime/qz_list.h"
#include "runtime/qz_types.h"

// The id that names no waiter; never handed out.
#define QZ_THREAD_WAIT_ID_MAX 0xFFFFu
// Waiter arrays of the process, 256 waiters each.
#define QZ_THREAD_WAITS_GLOBAL_SIZE 256
#define QZ_THREAD_WAITS_PER_ARRAY 256

// The result of a wait that ran out of time (the thread library's time-out).
#define QZ_EVENT_TIMEDOUT ETIMEDOUT

typedef struct qz_event qz_event_t;
struct qz_event {
    dl_elem_t link; // 0xDEADBEEF when made
    void (*signal)(qz_event_t *event, void *arg);
    // abstime: an absolute deadline of qz_clock_deadline, or null.
    int (*wait)(qz_event_t *event, void *arg, const struct timespec *abstime);
    qz_bool_t (*poll)(qz_event_t *event);
    void *wait_src;        // what the owner waits on, null when not waiting
    uintptr_t wait_arg;    // for the light-weight locks; all ones when made
    uintptr_t wait_reserved;
};

typedef struct qz_thread_event {
    qz_event_t base;
    qz_uint32_t signal_pending; // set by signal, consumed by wait
    qz_uint32_t waiter_waiting; // set while the owner sleeps in wait
    qz_uint32_t one;            // 1 when made
    pthread_mutex_t dte_mutex;
    pthread_cond_t dte_cond;
} qz_thread_event_t;

typedef struct qz_thread_waits_global qz_thread_waits_global_t;

typedef struct qz_thread_wait {
    qz_thread_event_t event;
    qz_thread_waits_global_t *owner;
    qz_uint16_t id;   // (array << 8) | index
    qz_uint16_t next; // next waiter of a queue, QZ_THREAD_WAIT_ID_MAX for none
    qz_uint16_t prev; // second queue link of the light-weight locks
    qz_uint32_t initialized; // 1 while handed out
} qz_thread_wait_t;

struct qz_thread_waits_global {
    qz_thread_wait_t *(*alloc)(qz_thread_waits_global_t *gd);
    void (*free)(qz_thread_waits_global_t *gd, qz_thread_wait_t *waiter);
    qz_thread_wait_t *(*get)(qz_thread_waits_global_t *gd);
    qz_thread_wait_t *(*get_by_id)(qz_thread_waits_global_t *gd, qz_uint16_t id);
    qz_thread_wait_t *waiters[QZ_THREAD_WAITS_GLOBAL_SIZE];
    qz_uint32_t arrays_num;
    dl_list_t free_list;
    pthread_key_t wait_key;
};

// The process-wide waiter descriptor; every user goes through its slots.
extern qz_thread_waits_global_t *qz_thread_waits;

qz_thread_wait_t *qz_thread_wait_alloc_global(qz_thread_waits_global_t *gd);
void qz_thread_wait_free_global(qz_thread_waits_global_t *gd, qz_thread_wait_t *waiter);
qz_thread_wait_t *qz_thread_wait_get_global(qz_thread_waits_global_t *gd);
qz_thread_wait_t *qz_thread_wait_get_by_id_global(qz_thread_waits_global_t *gd, qz_uint16_t id);
void qz_thread_waits_alloc_one_array(qz_thread_waits_global_t *gd);
void qz_thread_wait_dealloc_global(void);
void qz_thread_wait_destructor(void *waiter);
void qz_thread_wait_dealloc_all(qz_thread_waits_global_t *gd);
// Layer start (called by the thread layer with _qz_global_lock held): one
// array, the key; 0 or the thread library's error from creating the key.
int qz_thread_waits_init(qz_thread_waits_global_t *gd);

// Shorthands through the process-wide descriptor.
qz_thread_wait_t *qz_thread_wait_self(void);
inline qz_thread_wait_t *qz_thread_wait_by_id(qz_uint16_t id)
{
    return qz_thread_waits->get_by_id(qz_thread_waits, id);
}

// Queue links are read by other threads while queues change: always through
// these.
inline qz_uint16_t qz_wait_next(const qz_thread_wait_t *w) { return __atomic_load_n(&w->next, __ATOMIC_ACQUIRE); }
inline void qz_wait_set_next(qz_thread_wait_t *w, qz_uint16_t v) { __atomic_store_n(&w->next, v, __ATOMIC_RELEASE); }
inline qz_uint16_t qz_wait_prev(const qz_thread_wait_t *w) { return __atomic_load_n(&w->prev, __ATOMIC_ACQUIRE); }
inline void qz_wait_set_prev(qz_thread_wait_t *w, qz_uint16_t v) { __atomic_store_n(&w->prev, v, __ATOMIC_RELEASE); }

// Thread events.
void qz_thread_event_init(qz_thread_event_t *event);
void qz_thread_event_destroy(qz_thread_event_t *event);
void qz_thread_event_signal(qz_event_t *event, void *arg);
int qz_thread_event_wait(qz_event_t *event, void *arg, const struct timespec *abstime);
qz_bool_t qz_thread_event_was_signaled(qz_event_t *event);
// Waits through the event's own slot; without a time-out the result must be 0.
int qz_event_wait(qz_event_t *event, void *arg, const struct timespec *abstime);
