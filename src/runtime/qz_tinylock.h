// Light-weight locks: a whole lock is one 2- or 4-byte word changed by
// compare-and-exchange.  A thread that must wait queues its waiter (see
// qz_wait.h) by id and sleeps on its event; the releasing thread hands the
// lock straight to the next waiter, so a woken thread already owns it.
#pragma once

#include <ctime>

#include "runtime/qz_mutex.h"
#include "runtime/qz_types.h"
#include "runtime/qz_wait.h"

// Modes of qz_lwlock_lock.
#define QZ_LWLOCK_SHARED 0x0
#define QZ_LWLOCK_EXCLUSIVE 0x1
#define QZ_LWLOCK_WAIT 0x0
#define QZ_LWLOCK_TRY 0x4
#define QZ_LWLOCK_DEFERRED 0x8
// Flag of qz_lwlock_init: readers may pass waiting writers.
#define QZ_LWLOCK_UNFAIR 0x1

// Results of qz_lwlock_lock besides 0.
#define QZ_LWLOCK_BUSY 16        // try mode: it would have had to wait
#define QZ_LWLOCK_QUEUED 10035   // deferred mode: queued, finish with qz_thread_wait_event_wait

// Lock kinds of the condition variable.
#define QZ_LWCV_LOCK_MUTEX 0
#define QZ_LWCV_LOCK_RWLOCK_READ 1
#define QZ_LWCV_LOCK_RWLOCK_WRITE 2
#define QZ_LWCV_LOCK_LWLOCK_SHARED 3
#define QZ_LWCV_LOCK_LWLOCK_EXCLUSIVE 4
#define QZ_LWCV_LOCK_LWMUTEX 5
#define QZ_LWCV_LOCK_LWMUTEX2B 6
#define QZ_LWCV_LOCK_SPINLOCK 7

typedef struct qz_lwlock_stats {
    qz_lock_id_t id;
    const char *name;
    qz_uint32_t contended;      // acquisitions that waited
    qz_uint32_t handoffs;       // releases that handed the lock on
    qz_uint64_t wait_cycles;
    qz_uint64_t handoff_cycles;
} qz_lwlock_stats_t;

// Used when a lock operation is given no statistics record.
extern qz_lwlock_stats_t qz_lwlock_global_stats;

typedef union qz_lwmutex {
    struct {
        qz_uint16_t owner;       // waiter id of the holder, 0xFFFF when free
        qz_uint16_t waiter_id_q; // newest queued waiter; each `next` names an older one
    };
    qz_uint32_t word;
} qz_lwmutex_t;

// 0xFFFF when free; else the newest queued waiter, whose `next` chain runs
// back to the holder.
typedef qz_uint16_t qz_lwmutex2b_t;

typedef union qz_lwlock {
    struct {
        // bit 0 unfair mode, bit 1 held exclusively, bits 2-15 shared holders
        qz_uint16_t locked;
        qz_uint16_t wait_id; // newest queued waiter
    };
    qz_uint32_t word;
} qz_lwlock_t;

typedef struct qz_lwcondvar {
    qz_lwmutex2b_t guard;
    qz_uint16_t waiter_id_list; // oldest waiting thread, then forward by `next`
} qz_lwcondvar_t;

#define QZ_LWMUTEX_INITIALIZER {{QZ_THREAD_WAIT_ID_MAX, QZ_THREAD_WAIT_ID_MAX}}
#define QZ_LWMUTEX2B_INITIALIZER QZ_THREAD_WAIT_ID_MAX
#define QZ_LWCONDVAR_INITIALIZER {QZ_THREAD_WAIT_ID_MAX, QZ_THREAD_WAIT_ID_MAX}

void qz_lwlock_stats_init(qz_lwlock_stats_t *stats, const char *name);

void qz_lwmutex_init(qz_lwmutex_t *lwmutex);
void qz_lwmutex_lock(qz_lwmutex_t *lwmutex, qz_lwlock_stats_t *stats);
void _qz_lwmutex_unlock(qz_lwmutex_t *lwmutex, qz_lwlock_stats_t *stats);
inline void qz_lwmutex_unlock(qz_lwmutex_t *lwmutex, qz_lwlock_stats_t *stats) { _qz_lwmutex_unlock(lwmutex, stats); }
void qz_lwmutex_destroy(qz_lwmutex_t *lwmutex);

void qz_lwmutex2b_init(qz_lwmutex2b_t *lwmutex2b);
void qz_lwmutex2b_lock(qz_lwmutex2b_t *lwmutex2b, qz_lwlock_stats_t *stats);
void _qz_lwmutex2b_unlock(qz_lwmutex2b_t *lwmutex2b, qz_lwlock_stats_t *stats);
inline void qz_lwmutex2b_unlock(qz_lwmutex2b_t *m, qz_lwlock_stats_t *stats) { _qz_lwmutex2b_unlock(m, stats); }
void qz_lwmutex2b_destroy(qz_lwmutex2b_t *lwmutex2b);

void qz_lwlock_init(qz_lwlock_t *lwlock, qz_uint32_t flags);
// 0 when acquired; QZ_LWLOCK_BUSY with QZ_LWLOCK_TRY when it would wait;
// QZ_LWLOCK_QUEUED with QZ_LWLOCK_DEFERRED when the waiter was queued.
// waiter: null for the caller's own.
int qz_lwlock_lock(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats);
int qz_lwlock_lock_slow(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats);
void qz_lwlock_unlock(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_lwlock_stats_t *stats);
// Completes a deferred lock: returns once the lock has been handed over.
void qz_thread_wait_event_wait(qz_lwlock_t *lwlock, qz_uint32_t mode, qz_thread_wait_t *waiter,
                               qz_lwlock_stats_t *stats);
// Unfair release: puts the detached writers (newest first) back at the old
// end of the queue.
void qz_lwlock_unlock_unfair_reinsert_waiters(qz_lwlock_t *lwlock, qz_uint16_t writers);
qz_bool_t qz_lwlock_has_waiters(const qz_lwlock_t *lwlock);
void qz_lwlock_destroy(qz_lwlock_t *lwlock);
inline qz_lwlock_t qz_lwlock_read(const qz_lwlock_t *lwlock)
{
    qz_lwlock_t v;
    v.word = __atomic_load_n(&lwlock->word, __ATOMIC_ACQUIRE);
    return v;
}

void qz_lwcondvar_init(qz_lwcondvar_t *lwcondvar);
void qz_lwcondvar_wait(void *lock, int kind, qz_lwlock_stats_t *stats, qz_lwcondvar_t *lwcondvar);
// abstime: an absolute deadline of qz_clock_deadline, or null for none.
// 0 when signalled, QZ_EVENT_TIMEDOUT when the time passed first.
int qz_lwcondvar_wait_intern(void *lock, int kind, qz_lwlock_stats_t *stats, qz_lwcondvar_t *lwcondvar,
                             const struct timespec *abstime);
void qz_lwcondvar_signal(qz_lwcondvar_t *lwcondvar);
void qz_lwcondvar_destroy(qz_lwcondvar_t *lwcondvar);
