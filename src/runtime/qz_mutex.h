// Named locks: mutexes, read-write locks, condition variables and spin locks
// over pthreads, with contention statistics and a registry of locks.
//
// A failing lock operation, and every misuse the lock state reveals, stops
// the process: nothing here returns a locking error to its caller.
#pragma once

#include <pthread.h>

#include "runtime/qz_atomic.h"
#include "runtime/qz_list.h"
#include "runtime/qz_time.h"
#include "runtime/qz_types.h"

#define QZ_LOCK_KIND_MUTEX 1
#define QZ_LOCK_KIND_RWLOCK 2

// A lock id: 31 bits from the process-wide sequence, the top bit set.
typedef struct qz_lock_id {
    qz_uint32_t id : 31;
    qz_uint32_t valid : 1;
    qz_uint32_t reserved; // always 0
} qz_lock_id_t;

// The next id of the sequence shared by locks, condition variables, counters
// and light-weight lock statistics; ids start at 1.
qz_lock_id_t qz_lock_id_new(void);

typedef struct qz_mutex {
    dl_elem_t link; // registry membership; 0xDEADBEEF when not registered
    qz_uint32_t kind;
    pthread_mutex_t pmutex;
    union {
        qz_uint64_t lock_word;
        struct {
            qz_uint64_t lock_count : 62; // acquisitions, wrapping in 62 bits
            qz_uint64_t lock_state : 1;  // 1 while held
            qz_uint64_t lock_registered_state : 1;
        };
    };
    qz_uint32_t waiters;     // threads blocked in the lock call now
    qz_uint64_t contended;   // acquisitions that had to block
    qz_uint64_t wait_cycles; // cycles spent blocking
    qz_lock_id_t id;
    const char *name; // not copied; null prints as "NONAME"
} qz_mutex_t;

typedef struct qz_rwlock {
    dl_elem_t link;
    qz_uint32_t kind;
    pthread_rwlock_t prwlock;
    qz_uint32_t read_count; // read acquisitions so far, never counted down
    qz_uint32_t waiters;
    qz_uint32_t write_waiters;
    qz_uint64_t contended;
    qz_uint64_t wait_cycles;
    qz_lock_id_t id;
    qz_uint32_t lock_registered_state;
    const char *name;
} qz_rwlock_t;

typedef struct qz_cond {
    pthread_cond_t pcond;
    const char *name;
    qz_lock_id_t id;
} qz_cond_t;

typedef pthread_spinlock_t qz_spinlock_t;

#define QZ_LOCK_NAME(name) ((name) != nullptr ? (name) : "NONAME")

// Mutexes.
void qz_mutexattr_init(pthread_mutexattr_t *mutexattr, int mutex_kind);
void qz_mutex_with_attr_init(qz_mutex_t *mutex, pthread_mutexattr_t *mutexattr, const char *name);
void qz_mutex_init(qz_mutex_t *mutex, const char *name);
void _qz_mutex_lock(qz_mutex_t *mutex);
void _qz_mutex_unlock(qz_mutex_t *mutex);
void _qz_mutex_lock_blocking(qz_mutex_t *mutex, qz_uint64_t t0);
[[noreturn]] void _qz_mutex_unlock_not_locked(qz_mutex_t *mutex);
[[noreturn]] void _qz_mutex_call_failed(const char *func, int line, const char *call, int ret);
void qz_mutex_destroy(qz_mutex_t *mutex);
void qz_mutex_register(qz_mutex_t *mutex);
void qz_mutex_unregister(qz_mutex_t *mutex);

// The uncontended paths are inline: one try-lock and one rewrite of the
// state word by the holder.  The cycle counter is read only once the try
// has failed, so an uncontended acquisition does not pay for it.
inline void qz_mutex_lock(qz_mutex_t *mutex)
{
    int ret = pthread_mutex_trylock(&mutex->pmutex);
    if (ret != 0)
        _qz_mutex_lock_blocking(mutex, qz_get_cycles());
    mutex->lock_count = mutex->lock_count + 1;
    mutex->lock_state = 1;
}

inline void qz_mutex_unlock(qz_mutex_t *mutex)
{
    if (mutex->lock_state != 1)
        _qz_mutex_unlock_not_locked(mutex);
    mutex->lock_state = 0;
    int ret = pthread_mutex_unlock(&mutex->pmutex);
    if (ret != 0)
        _qz_mutex_call_failed("qz_mutex_unlock", __LINE__, "pthread_mutex_unlock", ret);
}

// Read-write locks.
void qz_rwlock_init(qz_rwlock_t *rwlock, const char *name);
void qz_rwlock_rdlock(qz_rwlock_t *rwlock);
void qz_rwlock_wrlock(qz_rwlock_t *rwlock);
void qz_rwlock_rdunlock(qz_rwlock_t *rwlock);
void qz_rwlock_wrunlock(qz_rwlock_t *rwlock);
void qz_rwlock_register(qz_rwlock_t *rwlock);
void qz_rwlock_unregister(qz_rwlock_t *rwlock);
void qz_rwlock_destroy(qz_rwlock_t *rwlock);

// Condition variables.
void qz_cond_init(qz_cond_t *cond, const char *name);
void _qz_cond_wait(qz_cond_t *cond, qz_mutex_t *condlock);
inline void qz_cond_wait(qz_cond_t *cond, qz_mutex_t *condlock) { _qz_cond_wait(cond, condlock); }
// Waits until signalled or until the deadline `abs` of qz_clock_deadline
// (monotonic): 0, or ETIMEDOUT once it has passed.
int qz_cond_timedwait(qz_cond_t *cond, qz_mutex_t *condlock, const struct timespec *abs);
void qz_cond_signal(qz_cond_t *cond);
void qz_cond_broadcast(qz_cond_t *cond);
void qz_cond_destroy(qz_cond_t *cond);

// Spin locks (initialised and destroyed by their users with pthreads).
void qz_spinlock_lock(qz_spinlock_t *lock);
void qz_spinlock_unlock(qz_spinlock_t *lock);

// The lock registry.
void _qz_lock_register(dl_elem_t *lock_link);
void _qz_lock_unregister(dl_elem_t *lock_link);
// Starts / ends the registry: makes "Registered_mutexes_mutex" and enters it.
void qz_lock_registry_init(void);
void qz_lock_registry_shutdown(void);
// Number of registered locks (the registry mutex included).
qz_uint32_t qz_lock_registry_count(void);
// Calls `fn` for every registered lock, under the registry mutex: `kind`
// tells whether `lock` is a qz_mutex_t or a qz_rwlock_t.  `fn` must not take
// named locks.
void qz_lock_registry_walk(void (*fn)(void *arg, qz_uint32_t kind, const void *lock), void *arg);
