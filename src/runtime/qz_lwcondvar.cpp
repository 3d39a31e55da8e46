// The light-weight condition variable: waiters queue on a list under a
// 2-byte guard and are woken oldest first; the caller's lock, of any kind,
// is dropped for the wait and taken again.
#include <sched.h>

#include "runtime/qz_panic.h"
#include "runtime/qz_tinylock.h"
#include "runtime/qz_tinylock_priv.h"

namespace {

void lwcv_drop_lock(void *lock, int kind, qz_lwlock_stats_t *stats)
{
    switch (kind) {
    case QZ_LWCV_LOCK_MUTEX: qz_mutex_unlock(static_cast<qz_mutex_t *>(lock)); break;
    case QZ_LWCV_LOCK_RWLOCK_READ: qz_rwlock_rdunlock(static_cast<qz_rwlock_t *>(lock)); break;
    case QZ_LWCV_LOCK_RWLOCK_WRITE: qz_rwlock_wrunlock(static_cast<qz_rwlock_t *>(lock)); break;
    case QZ_LWCV_LOCK_LWLOCK_SHARED: qz_lwlock_unlock(static_cast<qz_lwlock_t *>(lock), QZ_LWLOCK_SHARED, stats); break;
    case QZ_LWCV_LOCK_LWLOCK_EXCLUSIVE:
        qz_lwlock_unlock(static_cast<qz_lwlock_t *>(lock), QZ_LWLOCK_EXCLUSIVE, stats);
        break;
    case QZ_LWCV_LOCK_LWMUTEX: _qz_lwmutex_unlock(static_cast<qz_lwmutex_t *>(lock), stats); break;
    case QZ_LWCV_LOCK_LWMUTEX2B: _qz_lwmutex2b_unlock(static_cast<qz_lwmutex2b_t *>(lock), stats); break;
    case QZ_LWCV_LOCK_SPINLOCK: qz_spinlock_unlock(static_cast<qz_spinlock_t *>(lock)); break;
    default:
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Unknown lock type %d.\n", __FILE__, "qz_lwcondvar_drop_lock", __LINE__, kind);
    }
}

void lwcv_reacquire_lock(void *lock, int kind, qz_lwlock_stats_t *stats)
{
    qz_thread_wait_t *waiter = qz_thread_wait_self();
    qz_lwlock_t *_mutex = static_cast<qz_lwlock_t *>(lock);
    switch (kind) {
    case QZ_LWCV_LOCK_MUTEX: qz_mutex_lock(static_cast<qz_mutex_t *>(lock)); break;
    case QZ_LWCV_LOCK_RWLOCK_READ: qz_rwlock_rdlock(static_cast<qz_rwlock_t *>(lock)); break;
    case QZ_LWCV_LOCK_RWLOCK_WRITE: qz_rwlock_wrlock(static_cast<qz_rwlock_t *>(lock)); break;
    case QZ_LWCV_LOCK_LWLOCK_SHARED:
        QZ_ASSERT(qz_lwlock_lock(_mutex, QZ_LWLOCK_SHARED | QZ_LWLOCK_WAIT, waiter, stats) == 0);
        break;
    case QZ_LWCV_LOCK_LWLOCK_EXCLUSIVE:
        QZ_ASSERT(qz_lwlock_lock(_mutex, QZ_LWLOCK_EXCLUSIVE | QZ_LWLOCK_WAIT, waiter, stats) == 0);
        break;
    case QZ_LWCV_LOCK_LWMUTEX: qz_lwmutex_lock(static_cast<qz_lwmutex_t *>(lock), stats); break;
    case QZ_LWCV_LOCK_LWMUTEX2B: qz_lwmutex2b_lock(static_cast<qz_lwmutex2b_t *>(lock), stats); break;
    case QZ_LWCV_LOCK_SPINLOCK: qz_spinlock_lock(static_cast<qz_spinlock_t *>(lock)); break;
    default:
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Unknown lock type %d.\n", __FILE__, "qz_lwcondvar_reacquire_lock", __LINE__, kind);
    }
}

// Tries of the guard while it is free before a waiter on the list queues.
constexpr int kGuardTries = 16;

// Takes the guard for a waiter still on the condition variable's list,
// whose `next` link belongs to that list and must not be overwritten by
// queuing on the guard. While the guard is free it is taken at once; but it
// may pass from one queued thread straight to the next without ever being
// free, so after a few tries a waiter borrowed for the purpose queues in
// the waiter's place (the guard hands over oldest first, so its turn
// comes). Returns the waiter that holds the guard, to give back with
// lwcv_guard_unlock_listed.
qz_thread_wait_t *lwcv_guard_lock_listed(qz_lwmutex2b_t *guard, qz_thread_wait_t *w, qz_lwlock_stats_t *stats)
{
    for (int i = 0; i < kGuardTries; i++) {
        qz_uint16_t expected = NONE;
        if (cas16(guard, &expected, w->id))
            return w;
        sched_yield();
    }
    qz_thread_wait_t *proxy = qz_thread_waits->alloc(qz_thread_waits);
    QZ_ASSERT(proxy != NULL);
    qz_lw2b_lock_as(guard, proxy, stats);
    return proxy;
}

void lwcv_guard_unlock_listed(qz_lwmutex2b_t *guard, qz_thread_wait_t *w, qz_thread_wait_t *holder)
{
    qz_lw2b_unlock_as(guard, holder->id);
    if (holder != w)
        qz_thread_waits->free(qz_thread_waits, holder);
}

inline qz_uint16_t cv_list(const qz_lwcondvar_t *cv) { return load16(&cv->waiter_id_list); }
inline void cv_set_list(qz_lwcondvar_t *cv, qz_uint16_t id) { __atomic_store_n(&cv->waiter_id_list, id, __ATOMIC_RELEASE); }

} // namespace

void qz_lwcondvar_init(qz_lwcondvar_t *lwcondvar)
{
    lwcondvar->guard = NONE;
    lwcondvar->waiter_id_list = NONE;
}

int qz_lwcondvar_wait_intern(void *lock, int kind, qz_lwlock_stats_t *stats, qz_lwcondvar_t *lwcondvar,
                             const struct timespec *abstime)
{
    if (kind < QZ_LWCV_LOCK_MUTEX || kind > QZ_LWCV_LOCK_SPINLOCK) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: Unknown lock type %d.\n", __FILE__, __func__, __LINE__, kind);
    }
    qz_thread_wait_t *w = qz_thread_wait_self();
    qz_lwmutex2b_lock(&lwcondvar->guard, stats);
    qz_wait_set_next(w, NONE);
    qz_uint16_t first = cv_list(lwcondvar);
    if (first == NONE) {
        qz_wait_set_prev(w, NONE);
        cv_set_list(lwcondvar, w->id);
    } else {
        qz_uint16_t last = first;
        for (qz_uint16_t next = qz_wait_next(by_id(last)); next != NONE; next = qz_wait_next(by_id(last)))
            last = next;
        qz_wait_set_prev(w, last);
        qz_wait_set_next(by_id(last), w->id);
    }
    set_wait_src(w, lwcondvar);
    _qz_lwmutex2b_unlock(&lwcondvar->guard, stats);
    lwcv_drop_lock(lock, kind, stats);

    int ret = qz_event_wait(&w->event.base, lwcondvar, abstime);
    if (ret == QZ_EVENT_TIMEDOUT) {
        qz_thread_wait_t *holder = lwcv_guard_lock_listed(&lwcondvar->guard, w, stats);
        bool listed = qz_wait_prev(w) != NONE || cv_list(lwcondvar) == w->id;
        if (listed) {
            qz_uint16_t prev = qz_wait_prev(w), next = qz_wait_next(w);
            if (prev == NONE)
                cv_set_list(lwcondvar, next);
            else
                qz_wait_set_next(by_id(prev), next);
            if (next != NONE)
                qz_wait_set_prev(by_id(next), prev);
            qz_wait_set_next(w, NONE);
            qz_wait_set_prev(w, NONE);
        }
        lwcv_guard_unlock_listed(&lwcondvar->guard, w, holder);
        if (!listed) {
            // A signal took us off the list as the time ran out: it is on
            // its way, and it counts.
            ret = qz_event_wait(&w->event.base, lwcondvar, nullptr);
        }
    }
    QZ_ASSERT(ret == 0 || ret == QZ_EVENT_TIMEDOUT);
    lwcv_reacquire_lock(lock, kind, stats);
    return ret;
}

void qz_lwcondvar_wait(void *lock, int kind, qz_lwlock_stats_t *stats, qz_lwcondvar_t *lwcondvar)
{
    int ret = qz_lwcondvar_wait_intern(lock, kind, stats, lwcondvar, nullptr);
    QZ_ASSERT(ret == 0);
}

void qz_lwcondvar_signal(qz_lwcondvar_t *lwcondvar)
{
    if (cv_list(lwcondvar) == NONE)
        return;
    qz_lwmutex2b_lock(&lwcondvar->guard, nullptr);
    qz_uint16_t id = cv_list(lwcondvar);
    qz_thread_wait_t *w = nullptr;
    if (id != NONE) {
        w = by_id(id);
        qz_uint16_t next = qz_wait_next(w);
        cv_set_list(lwcondvar, next);
        if (next != NONE)
            qz_wait_set_prev(by_id(next), NONE);
        qz_wait_set_next(w, NONE);
        qz_wait_set_prev(w, NONE);
    }
    _qz_lwmutex2b_unlock(&lwcondvar->guard, nullptr);
    if (w != nullptr)
        w->event.base.signal(&w->event.base, lwcondvar);
}

void qz_lwcondvar_destroy(qz_lwcondvar_t *lwcondvar)
{
    QZ_ASSERT_AS(cv_list(lwcondvar) == NONE, "lwcondvar->waiter_id_list == QZ_THREAD_WAIT_ID_MAX");
}
