// Between the files of the light-weight locks (qz_tinylock.cpp, the
// condition variable in qz_lwcondvar.cpp): queue-word access and the 2-byte
// mutex taken on behalf of a given waiter.
#pragma once

#include "runtime/qz_atomic.h"
#include "runtime/qz_tinylock.h"

#define NONE QZ_THREAD_WAIT_ID_MAX

namespace {

inline qz_thread_wait_t *by_id(qz_uint16_t id) { return qz_thread_wait_by_id(id); }

inline qz_uint32_t load32(const qz_uint32_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline qz_uint16_t load16(const qz_uint16_t *w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
inline bool cas32(qz_uint32_t *w, qz_uint32_t *expected, qz_uint32_t desired)
{
    qz_uint32_t seen = qz_uint32_cmpxchg(w, *expected, desired);
    bool ok = seen == *expected;
    *expected = seen;
    return ok;
}
inline bool cas16(qz_uint16_t *w, qz_uint16_t *expected, qz_uint16_t desired)
{
    qz_uint16_t seen = qz_uint16_cmpxchg(w, *expected, desired);
    bool ok = seen == *expected;
    *expected = seen;
    return ok;
}

inline void set_wait_src(qz_thread_wait_t *w, void *src) { w->event.base.wait_src = src; }

// Wakes one waiter that has been given the lock.
inline void hand_to(qz_thread_wait_t *w, void *lock)
{
    qz_wait_set_next(w, NONE);
    qz_wait_set_prev(w, NONE);
    w->event.base.wait_arg = 0;
    w->event.base.wait_reserved = 0;
    w->event.base.signal(&w->event.base, lock);
}

} // namespace

// The 2-byte mutex taken and given back on behalf of a given waiter (the
// caller's own, or one borrowed for the condition variable's guard).
void qz_lw2b_lock_as(qz_lwmutex2b_t *lwmutex2b, qz_thread_wait_t *waiter, qz_lwlock_stats_t *stats);
void qz_lw2b_unlock_as(qz_lwmutex2b_t *lwmutex2b, qz_uint16_t owner_id);
